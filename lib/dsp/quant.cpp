// Quantiser tables, the plain quantisers and the decoder-exact dequantisation.
#include "dsp/quant.h"

#include "common/av1_consts.h"
#include "common/cpu.h"

namespace {

// Returns the index of the highest set bit for x >= 1; for example, 20 gives 4. Both 0 and 1 give
// 0.
int floor_log2(int x)
{
    int l = 0;
    while (x >> (l + 1))
        l++;
    return l;
}

// Fills one entry of each table for step q. dcq only chooses the zbin factor, so AC entries follow
// the plane's DC step. Example with q = 20 at qindex > 0 and dcq below 148: l = 4, quant = 1 +
// 52428 - 65536 = -13107, quant_shift = 4096, zbin = (84 * 20 + 64) >> 7 = 13, round = 960 >> 7 =
// 7.
void fill_row(lumo_quant_tables_t *t, int qindex, int e, int q, int dcq)
{
    const int l = floor_log2(q);
    const int z = qindex == 0 ? 64 : (dcq < 148 ? 84 : 80);
    const int r = qindex == 0 ? 64 : 48;
    t->i_quant[qindex][e] = (int16_t)(1 + (1 << (16 + l)) / q - 65536);
    t->i_quant_shift[qindex][e] = (int16_t)(1 << (16 - l));
    t->i_zbin[qindex][e] = (int16_t)((z * q + 64) >> 7);
    t->i_round[qindex][e] = (int16_t)((r * q) >> 7);
    t->i_quant_fp[qindex][e] = (int16_t)(65536 / q);
    t->i_round_fp[qindex][e] = (int16_t)(q >> 1);
    t->i_dequant[qindex][e] = (int16_t)q;
}

// e selects the DC entry for coefficient 0 and entry 1, the shared AC value, for every other
// coefficient. With the example row and K = 0, c = -30 gives a' = 37 and tmp = 37 - 8 = 29. Then
// level = (29 * 4096) >> 16 = 1, so qcoeff is -1 and dqcoeff is -20.
template <int K>
int quantize_c(const int16_t *coeff, int n, const int16_t *iscan, const lumo_qparam_t *qp, int16_t *qcoeff,
               int16_t *dqcoeff)
{
    constexpr int half = (1 << K) >> 1;
    int eob = 0;
    for (int i = 0; i < n; i++) {
        const int e = i == 0 ? 0 : 1;
        const int c = coeff[i];
        const int a = c < 0 ? -c : c;
        int level = 0, dq = 0;
        if (a >= (qp->p_zbin[e] + half) >> K) {
            int ap = a + ((qp->p_round[e] + half) >> K);
            ap = ap < 32767 ? ap : 32767;
            const int tmp = ap + ((ap * qp->p_quant[e]) >> 16);
            level = (tmp * qp->p_quant_shift[e]) >> (16 - K);
            dq = (level * qp->p_dequant[e]) >> K;
        }
        qcoeff[i] = (int16_t)(c < 0 ? -level : level);
        dqcoeff[i] = (int16_t)(c < 0 ? -dq : dq);
        if (level && iscan[i] + 1 > eob)
            eob = iscan[i] + 1;
    }
    return eob;
}

} // namespace

void lumo_quant_tables_init(lumo_quant_tables_t *t, int dc_delta, int ac_delta)
{
    // qindex plus a delta can fall outside 0..255; lumo_dc_q and lumo_ac_q clamp it.
    for (int qi = 0; qi < 256; qi++) {
        const int dcq = lumo_dc_q(qi + dc_delta), acq = lumo_ac_q(qi + ac_delta);
        fill_row(t, qi, 0, dcq, dcq);
        for (int e = 1; e < 8; e++)
            fill_row(t, qi, e, acq, dcq);
    }
}

lumo_qparam_t lumo_quant_param(const lumo_quant_tables_t *t, int qindex)
{
    // An out-of-range qindex is clamped. The returned pointers refer into t, so t must outlive the
    // result.
    const int q = qindex < 0 ? 0 : (qindex > 255 ? 255 : qindex);
    return lumo_qparam_t{t->i_zbin[q], t->i_round[q], t->i_quant[q], t->i_quant_shift[q], t->i_dequant[q]};
}

int lumo_tx_size_class(int tx)
{
    const int n = lumo_tx_w(tx) * lumo_tx_h(tx);
    // For example, 16x16 (256 samples) is class 0, 32x32 (1024) is class 1, and 64x64 is class 2.
    return n <= 256 ? 0 : (n <= 1024 ? 1 : 2);
}

void lumo_dequant(const int16_t *qcoeff, int tx, int dc_q, int ac_q, int16_t *dqcoeff)
{
    // At most 32x32 coefficients are read and written, whatever the transform size.
    const int tw = lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32;
    const int th = lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32;
    const int denom = 1 << lumo_tx_size_class(tx);
    for (int i = 0; i < tw * th; i++) {
        const int64_t dq = (int64_t)qcoeff[i] * (i == 0 ? dc_q : ac_q);
        // Example: level -3 with ac_q 1000 in class 1 gives dq = -3000, magnitude 3000 / 2 = 1500,
        // and output -1500.
        const int64_t mag = ((dq < 0 ? -dq : dq) & 0xFFFFFF) / denom;
        int64_t v = dq < 0 ? -mag : mag;
        v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
        dqcoeff[i] = (int16_t)v;
    }
}

// scan must contain each of 0..n-1 exactly once; otherwise some iscan entries are never written.
void lumo_scan_invert(const int16_t *scan, int n, int16_t *iscan)
{
    for (int i = 0; i < n; i++)
        iscan[scan[i]] = (int16_t)i;
}

namespace {

int64_t error_c(const int16_t *coeff, const int16_t *dqcoeff, int n)
{
    int64_t e = 0;
    for (int i = 0; i < n; i++) {
        const int d = coeff[i] - dqcoeff[i];
        e += (int64_t)d * d;
    }
    return e;
}

} // namespace

// The plain versions are set first, then each SIMD init overwrites them, with AVX2 last. The
// widest supported set therefore wins.
void lumo_quant_init(lumo_quant_fns_t *t, uint32_t i_cpu)
{
    t->error = error_c;
    t->quantize[0] = quantize_c<0>;
    t->quantize[1] = quantize_c<1>;
    t->quantize[2] = quantize_c<2>;
    if (i_cpu & LUMO_SIMD_SSE42)
        lumo_quant_init_sse42(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_quant_init_avx2(t);
}
