// Plain inverse transforms: the reference every vector variant must equal bit for bit.
#include "dsp/itx.h"

#include "common/cpu.h"
#include "dsp/itx_tmpl.h"
#include "dsp/quant.h"

namespace {

// One lane of 32-bit integers. Every intermediate of the networks stays below 2^31 for inputs
// within int16, so plain and vector code compute the same values without widening.
struct OpsC {
    using V = int32_t;
    static constexpr int kLanes = 1;
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, int c) { return a * c; }
    // Adds half of 2^12 before the arithmetic shift, so results round half up: 2047 gives 0, 2048
    // gives 1, and -2049 gives -1.
    static V rnd12(V a) { return (a + 2048) >> 12; }
    // Multiplies instead of shifting, so negative values are never left-shifted.
    static V shl(V a, int n) { return a * (1 << n); }
    static V clamp(V a, V lo, V hi) { return a < lo ? lo : (a > hi ? hi : a); }
    static V zero() { return 0; }
    static V set1(int32_t v) { return v; }
    static V load(const int32_t *p) { return *p; }
    static void store(int32_t *p, V v) { *p = v; }
};

// Indexed by lumo_txfm1d_e, so entry k must instantiate kind k in enum order.
constexpr lumo_txfm1d_fn_t kInv1dC[LUMO_TXFM1D_COUNT] = {
    inv_1d_lanes<OpsC, 0>,  inv_1d_lanes<OpsC, 1>,  inv_1d_lanes<OpsC, 2>,  inv_1d_lanes<OpsC, 3>,
    inv_1d_lanes<OpsC, 4>,  inv_1d_lanes<OpsC, 5>,  inv_1d_lanes<OpsC, 6>,  inv_1d_lanes<OpsC, 7>,
    inv_1d_lanes<OpsC, 8>,  inv_1d_lanes<OpsC, 9>,  inv_1d_lanes<OpsC, 10>, inv_1d_lanes<OpsC, 11>,
    inv_1d_lanes<OpsC, 12>, inv_1d_lanes<OpsC, 13>, inv_1d_lanes<OpsC, 14>};

struct InvC {
    static void run(int kind, int32_t *p, int lanes, int r) { kInv1dC[kind](p, lanes, r); }
};

// AV1 inverse Walsh-Hadamard 1-D step with its input pre-shift.
void iwht4(int32_t *t, int shift)
{
    // Every input is arithmetic-shifted first; t[1] feeds c and t[3] feeds b, while the outputs
    // are written back in a, b, c, d order.
    int32_t a = t[0] >> shift, c = t[1] >> shift, d = t[2] >> shift, b = t[3] >> shift;
    a += c;
    d -= b;
    // The halved difference e is shared by both of the following updates.
    const int32_t e = (a - d) >> 1;
    b = e - b;
    c = e - c;
    a -= b;
    d += c;
    t[0] = a;
    t[1] = b;
    t[2] = c;
    t[3] = d;
}

// Lossless 4x4: rows with the pre-shift of 2, the 16-bit clamp between passes, columns unshifted.
void inv_wht_2d(const int16_t *coef, int32_t *out)
{
    // The row pass writes clamped values into out, and the column pass then overwrites out in
    // place, column by column.
    for (int i = 0; i < 4; i++) {
        int32_t t[4] = {coef[i * 4], coef[i * 4 + 1], coef[i * 4 + 2], coef[i * 4 + 3]};
        iwht4(t, 2);
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = clamp16(t[j]);
    }
    for (int j = 0; j < 4; j++) {
        int32_t t[4] = {out[j], out[4 + j], out[8 + j], out[12 + j]};
        iwht4(t, 0);
        for (int i = 0; i < 4; i++)
            out[i * 4 + j] = t[i];
    }
}

void inv_wht_add_c(const int16_t *coef, int eob, const uint8_t *pred, ptrdiff_t ps, uint8_t *dst,
                   ptrdiff_t ds)
{
    // Zero-initialised so that eob 0 leaves out all zero and dst becomes exactly the prediction.
    int32_t out[16] = {};
    if (eob > 0)
        inv_wht_2d(coef, out);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            dst[i * ds + j] = clip_pixel(pred[i * ps + j] + out[i * 4 + j]);
}

void inv_wht_c(const int16_t *coef, int eob, int16_t *res, ptrdiff_t rs)
{
    int32_t out[16] = {};
    if (eob > 0)
        inv_wht_2d(coef, out);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            res[i * rs + j] = (int16_t)out[i * 4 + j];
}

// K is the right shift for the size class, matching the dequant slot index.
template <int K> void dequant_c(const int16_t *levels, int n, int dc_q, int ac_q, int16_t *dq)
{
    for (int i = 0; i < n; i++) {
        // Computed in 64 bits because a level of 32767 times a step of 65535 overflows int32.
        const int64_t v = (int64_t)levels[i] * (i == 0 ? dc_q : ac_q);
        // The magnitude is masked to 24 bits and then shifted. For example, v = -1000 with K = 1
        // gives mag 500, and s becomes -500.
        const int64_t mag = ((v < 0 ? -v : v) & 0xFFFFFF) >> K;
        const int64_t s = v < 0 ? -mag : mag;
        dq[i] = (int16_t)(s < -32768 ? -32768 : (s > 32767 ? 32767 : s));
    }
}

} // namespace

void lumo_itx_init(lumo_itx_fns_t *t, uint32_t i_cpu)
{
    // The plain versions fill every slot first, and the SIMD inits may then replace entries; AVX2
    // runs last, so its entries win.
    for (int k = 0; k < LUMO_TXFM1D_COUNT; k++)
        t->inv1d[k] = kInv1dC[k];
    fill_types<lumo_inv_txfm_add_fn_t, InvAddMaker, InvC>(t->inv_txfm_add,
                                                          std::make_index_sequence<LUMO_TX_TYPES>{});
    fill_types<lumo_inv_txfm_fn_t, InvMaker, InvC>(t->inv_txfm, std::make_index_sequence<LUMO_TX_TYPES>{});
    t->inv_wht_add = inv_wht_add_c;
    t->inv_wht = inv_wht_c;
    t->dequant[0] = dequant_c<0>;
    t->dequant[1] = dequant_c<1>;
    t->dequant[2] = dequant_c<2>;
    if (i_cpu & LUMO_SIMD_SSE42) {
        lumo_itx_init_sse42(t);
        lumo_dequant_init_sse42(t);
    }
    if (i_cpu & LUMO_SIMD_AVX2) {
        lumo_itx_init_avx2(t);
        lumo_dequant_init_avx2(t);
    }
}

int lumo_itx_reconstruct(const lumo_itx_fns_t *t, uint8_t *dst, ptrdiff_t stride, const int16_t *levels,
                         int eob, int tx, int type, int dc_q, int ac_q, bool lossless)
{
    // Bounds are checked before the size or type indexes any table.
    if (tx < 0 || tx >= LUMO_TX_SIZES_ALL || type < 0 || type >= LUMO_TX_TYPES)
        return -1;
    // Lossless accepts only 4x4 with DCT_DCT. Otherwise a null entry rejects pairs AV1 never
    // codes.
    if (lossless ? (tx != LUMO_TX_4X4 || type != LUMO_DCT_DCT) : !t->inv_txfm_add[type][tx])
        return -1;
    // With no coefficients, dst already holds the reconstruction.
    if (eob <= 0)
        return 0;
    alignas(32) int16_t dq[32 * 32];
    // n is min(w, 32) times min(h, 32). For example, 64x16 gives 32 * 16 = 512 levels.
    const int n = (lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32) * (lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32);
    t->dequant[lumo_tx_size_class(tx)](levels, n, dc_q, ac_q, dq);
    // dst is passed as both prediction and destination, so the sum is written in place.
    if (lossless)
        t->inv_wht_add(dq, eob, dst, stride, dst, stride);
    else
        t->inv_txfm_add[type][tx](dq, eob, dst, stride, dst, stride);
    return 0;
}
