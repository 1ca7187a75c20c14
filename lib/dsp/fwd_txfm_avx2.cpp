// Forward transforms, AVX2: eight 32-bit lanes, four for a remainder; the 2-D drivers run on these 1-D
// kernels.
#include "dsp/fwd_txfm.h"
#include "dsp/itx_simd.h"
#include "dsp/itx_tmpl.h"

namespace {

// Builds the 1-D kernel table at compile time with one fwd_1d_lanes2 instantiation per kind K, so
// entry k serves the same kind index as slot k of fwd1d.
template <size_t... K> constexpr auto make_fwd1d(std::index_sequence<K...>)
{
    struct Table {
        lumo_txfm1d_fn_t f[LUMO_TXFM1D_COUNT];
    };
    return Table{{fwd_1d_lanes2<OpsA, OpsS, (int)K>...}};
}
constexpr auto kFwd1d = make_fwd1d(std::make_index_sequence<LUMO_TXFM1D_COUNT>{});

// Adapter handed to fill_types with FwdMaker: run dispatches a 1-D pass by kind through kFwd1d,
// and the two glue hooks forward to the shared fwd_cols_to_lanes and fwd_lanes_to_coefs helpers.
struct Fwd1d {
    static void run(int kind, int32_t *p, int lanes, int r) { kFwd1d.f[kind](p, lanes, r); }
    static constexpr bool kTransposeGlue = true;
    static void cols_to_lanes(const int32_t *cbuf, int th, int w, int n, int32_t *rbuf)
    {
        fwd_cols_to_lanes(cbuf, th, w, n, rbuf);
    }
    static void lanes_to_coefs(const int32_t *rbuf, int th, int tw, bool rect, int n, int16_t *coef)
    {
        fwd_lanes_to_coefs(rbuf, th, tw, rect, n, coef);
    }
};

} // namespace

// Runs after the plain and SSE4.2 fills and overwrites every fwd1d and fwd_txfm slot; fwd_wht
// keeps the kernel set before.
void lumo_fwd_txfm_init_avx2(lumo_fwd_txfm_fns_t *t)
{
    for (int k = 0; k < LUMO_TXFM1D_COUNT; k++)
        t->fwd1d[k] = kFwd1d.f[k];
    fill_types<lumo_fwd_txfm_fn_t, FwdMaker, Fwd1d>(t->fwd_txfm, std::make_index_sequence<LUMO_TX_TYPES>{});
}
