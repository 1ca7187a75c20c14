// Inverse transforms, SSE4.2: four 32-bit lanes; the 2-D drivers run on these 1-D kernels.
#include "dsp/itx.h"
#include "dsp/itx_simd.h"
#include "dsp/itx_tmpl.h"

namespace {

// Builds at compile time a table of four-lane inverse 1-D kernels indexed by transform kind, and
// pairs it with transposing glue for the inverse 2-D drivers. lumo_itx_init_sse42 copies the table
// and fills the per-type, per-size tables, null where AV1 disallows the pair.
template <size_t... K> constexpr auto make_inv1d(std::index_sequence<K...>)
{
    struct Table {
        lumo_txfm1d_fn_t f[LUMO_TXFM1D_COUNT];
    };
    // The pack expansion puts kind K's kernel at index K, so f[kind] follows the kind enumeration.
    return Table{{inv_1d_lanes<OpsS, (int)K>...}};
}
constexpr auto kInv1d = make_inv1d(std::make_index_sequence<LUMO_TXFM1D_COUNT>{});

struct Inv1d {
    static void run(int kind, int32_t *p, int lanes, int r) { kInv1d.f[kind](p, lanes, r); }
    // inv_2d only checks that this member exists, then calls rows_in and rows_out instead of its
    // scalar loops.
    static constexpr bool kTransposeGlue = true;
    static void rows_in(const int16_t *coef, int tw, int rows, bool rect, int32_t *rbuf)
    {
        itx_rows_in(coef, tw, rows, rect, rbuf);
    }
    static void rows_out(const int32_t *rbuf, int rows, int w, int rs, int32_t *out)
    {
        itx_rows_out(rbuf, rows, w, rs, out);
    }
};

} // namespace

void lumo_itx_init_sse42(lumo_itx_fns_t *t)
{
    for (int k = 0; k < LUMO_TXFM1D_COUNT; k++)
        t->inv1d[k] = kInv1d.f[k];
    fill_types<lumo_inv_txfm_add_fn_t, InvAddMaker, Inv1d>(t->inv_txfm_add,
                                                           std::make_index_sequence<LUMO_TX_TYPES>{});
    fill_types<lumo_inv_txfm_fn_t, InvMaker, Inv1d>(t->inv_txfm, std::make_index_sequence<LUMO_TX_TYPES>{});
}
