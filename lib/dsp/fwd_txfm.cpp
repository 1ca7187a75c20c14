// Plain forward transforms: the reference for the vector variants.
#include "dsp/fwd_txfm.h"

#include "common/cpu.h"
#include "dsp/itx_tmpl.h"

namespace {

struct OpsC {
    using V = int32_t;
    static constexpr int kLanes = 1;
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, int c) { return a * c; }
    static V rnd12(V a) { return (a + 2048) >> 12; }
    static V shl(V a, int n) { return a * (1 << n); }
    static V clamp(V a, V lo, V hi) { return a < lo ? lo : (a > hi ? hi : a); }
    static V zero() { return 0; }
    static V set1(int32_t v) { return v; }
    static V load(const int32_t *p) { return *p; }
    static void store(int32_t *p, V v) { *p = v; }
};

constexpr lumo_txfm1d_fn_t kFwd1dC[LUMO_TXFM1D_COUNT] = {
    fwd_1d_lanes<OpsC, 0>,  fwd_1d_lanes<OpsC, 1>,  fwd_1d_lanes<OpsC, 2>,  fwd_1d_lanes<OpsC, 3>,
    fwd_1d_lanes<OpsC, 4>,  fwd_1d_lanes<OpsC, 5>,  fwd_1d_lanes<OpsC, 6>,  fwd_1d_lanes<OpsC, 7>,
    fwd_1d_lanes<OpsC, 8>,  fwd_1d_lanes<OpsC, 9>,  fwd_1d_lanes<OpsC, 10>, fwd_1d_lanes<OpsC, 11>,
    fwd_1d_lanes<OpsC, 12>, fwd_1d_lanes<OpsC, 13>, fwd_1d_lanes<OpsC, 14>};

struct FwdC {
    static void run(int kind, int32_t *p, int lanes, int r) { kFwd1dC[kind](p, lanes, r); }
};

// Undoes the AV1 inverse Walsh-Hadamard lifting step by step, so the pair is exact: the input
// (A, B, C, D) comes out as the (a, c, d, b) that the inverse maps back to (A, B, C, D).
void fwht4(int32_t *t)
{
    const int32_t A = t[0], B = t[1], C = t[2], D = t[3];
    const int32_t a1 = A + B, d1 = D - C;
    const int32_t e = (a1 - d1) >> 1;
    const int32_t b0 = e - B, c0 = e - C;
    t[0] = a1 - c0;
    t[1] = c0;
    t[2] = d1 + b0;
    t[3] = b0;
}

// Columns first, then rows (the inverse runs rows first); the coefficients are scaled by 4 to
// undo the inverse's row pre-shift, which also makes them quantise losslessly with step 4.
void fwd_wht_c(const int16_t *res, ptrdiff_t rs, int16_t *coef)
{
    int32_t m[16];
    for (int j = 0; j < 4; j++) {
        int32_t t[4] = {res[j], res[rs + j], res[2 * rs + j], res[3 * rs + j]};
        fwht4(t);
        for (int i = 0; i < 4; i++)
            m[i * 4 + j] = t[i];
    }
    for (int i = 0; i < 4; i++) {
        fwht4(m + i * 4);
        for (int j = 0; j < 4; j++)
            coef[i * 4 + j] = (int16_t)clamp16(m[i * 4 + j] * 4);
    }
}

} // namespace

void lumo_fwd_txfm_init(lumo_fwd_txfm_fns_t *t, uint32_t i_cpu)
{
    for (int k = 0; k < LUMO_TXFM1D_COUNT; k++)
        t->fwd1d[k] = kFwd1dC[k];
    fill_types<lumo_fwd_txfm_fn_t, FwdMaker, FwdC>(t->fwd_txfm, std::make_index_sequence<LUMO_TX_TYPES>{});
    t->fwd_wht = fwd_wht_c;
    if (i_cpu & LUMO_SIMD_SSE42)
        lumo_fwd_txfm_init_sse42(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_fwd_txfm_init_avx2(t);
}
