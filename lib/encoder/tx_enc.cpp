// Transform-unit encode.
#include "encoder/tx_enc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bitstream/ctx_tables.h"
#include "common/mem.h"
#include "dsp/dsp.h"
#include "encoder/rdoq.h"
#include "encoder/scan_tables.h"

using namespace lumo_tab;

namespace {

// Picks the scan kind for a size and type: the 64-sample sizes (16x64, 64x16 and any size whose
// square-up is 64x64) and IDTX take the default scan. The vertical one-dimensional types take
// LUMO_SCAN_MROW, the horizontal ones LUMO_SCAN_MCOL, and every other type the default.
int scan_kind(int tx, int type)
{
    // The size test comes first, so a one-dimensional type on a 64-sample transform still gets the
    // default scan.
    if (tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16 || tx_size_sqr_up[tx] == LUMO_TX_64X64 ||
        type == LUMO_IDTX)
        return LUMO_SCAN_DEFAULT;
    if (type == LUMO_V_DCT || type == LUMO_V_ADST || type == LUMO_V_FLIPADST)
        return LUMO_SCAN_MROW;
    if (type == LUMO_H_DCT || type == LUMO_H_ADST || type == LUMO_H_FLIPADST)
        return LUMO_SCAN_MCOL;
    return LUMO_SCAN_DEFAULT;
}

// Whether RDOQ may improve on the plain levels: not for busy residuals at low qindex (the
// plain quantiser is as good there and much cheaper), nor when the plain quantisation error
// (dist, transform domain) alone, less an eighth, already costs the bound.
bool rdoq_wanted(const lumo_tx_kernels_t *k, const int16_t *res, int tx, int qindex, int64_t dist,
                 int64_t bound)
{
    // The count comes from the kernel's count_above with threshold 5. Example: on an 8x8 unit, 4
    // counted samples give 20 * 4 = 80 > 64, so at qindex 40 or below RDOQ is skipped.
    if (qindex <= 40 &&
        20 * k->p_dsp->residual.count_above[tx](res, lumo_tx_w(tx), 5) > lumo_tx_w(tx) * lumo_tx_h(tx))
        return false;
    // Example: dist 800 loses an eighth to 700, and 128 * 700 = 89600, so RDOQ runs only when the
    // bound is above 89600.
    return 128 * (dist - dist / 8) < bound;
}

} // namespace

// Builds the luma tables with no AC delta and the chroma tables with both deltas. It then builds
// an inverse scan for every scan kind and coded area from 4 to 32 per side that has a scan table.
int lumo_tx_kernels_init(lumo_tx_kernels_t *k, const lumo_dsp_t *dsp, int y_dc_delta, int uv_dc_delta,
                         int uv_ac_delta)
{
    // Zeroing first leaves every inverse-scan slot that is not yet built null, so the free after a
    // failed allocation meets only built tables or null.
    memset(k, 0, sizeof(*k));
    k->p_dsp = dsp;
    lumo_quant_tables_init(&k->qt[0], y_dc_delta, 0);
    lumo_quant_tables_init(&k->qt[1], uv_dc_delta, uv_ac_delta);
    k->i_dc_delta[0] = y_dc_delta, k->i_ac_delta[0] = 0;
    k->i_dc_delta[1] = uv_dc_delta, k->i_ac_delta[1] = uv_ac_delta;
    for (int kind = 0; kind < 3; kind++)
        for (int lw = 0; lw < 4; lw++)
            for (int lh = 0; lh < 4; lh++) {
                const int w = 4 << lw, h = 4 << lh;
                const uint16_t *scan = lumo_scan_table(kind, w, h);
                if (!scan)
                    continue;
                int16_t *is = (int16_t *)lumo_malloc((size_t)w * h * sizeof(int16_t));
                if (!is) {
                    lumo_tx_kernels_free(k);
                    return -1;
                }
                // Inverts the scan, mapping coefficient position to scan index. Example: scan[3] =
                // 8 gives is[8] = 3.
                for (int i = 0; i < w * h; i++)
                    is[scan[i]] = (int16_t)i;
                k->p_iscan[kind][lw][lh] = is;
            }
    return 0;
}

void lumo_tx_kernels_free(lumo_tx_kernels_t *k)
{
    // Visits all 3 x 4 x 4 slots and nulls each one, so a repeated call passes only null pointers.
    for (auto &a : k->p_iscan)
        for (auto &b : a)
            for (int16_t *&p : b) {
                lumo_free(p);
                p = nullptr;
            }
}

// The scan is looked up by the coded area of adjusted_tx_size, not the full size, so a 64-sample
// side reads a table of at most 32.
const uint16_t *lumo_tx_scan(int tx, int type)
{
    const int adj = adjusted_tx_size[tx];
    return lumo_scan_table(scan_kind(tx, type), lumo_tx_w(adj), lumo_tx_h(adj));
}

// Example: a raw error of 400 becomes 100 in class 0, 400 in class 1 and 1600 in class 2.
int64_t lumo_tx_domain_dist(const lumo_tx_kernels_t *k, const int16_t *coef, const int16_t *dq, int n,
                            int cls)
{
    const int64_t e = k->p_dsp->quant.error(coef, dq, n);
    return cls == 0 ? e / 4 : cls == 2 ? e * 4 : e;
}

// A plain scalar loop over bytes; d * d fits in int because |d| <= 255.
int64_t lumo_tx_sse(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    int64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * as + x] - b[y * bs + x];
            s += d * d;
        }
    return s;
}

namespace {

// The quantisation half; the transform-domain error is measured only when want_dist asks for
// it or the RDOQ gate needs it (q->i_dist is -1 otherwise).
int quantize_unit(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride, const uint8_t *pred,
                  ptrdiff_t pred_stride, int tx, int type, int qindex, int chroma, bool lossless,
                  int32_t *levels, lumo_tx_quant_t *q, const lumo_tx_rdoq_t *rdoq, bool want_dist)
{
    // w x h is the full transform and cw x ch the coded area. This is why res holds 64x64 while
    // coef and dq hold only 32x32.
    const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
    const int adj = adjusted_tx_size[tx];
    const int cw = lumo_tx_w(adj), ch = lumo_tx_h(adj), n = cw * ch;
    alignas(32) int16_t res[64 * 64];
    alignas(32) int16_t coef[32 * 32], dq[32 * 32];
    int16_t *qc = q->qc;
    // The residual covers the full w x h with stride w; the transform later keeps only the coded
    // area.
    k->p_dsp->residual.residual[tx](src, src_stride, pred, pred_stride, res, w);
    const int kind = scan_kind(tx, type);
    // The table is indexed by the coded area's log2 less 2. Example: a 16x8 area uses
    // [kind][2][1].
    const int16_t *iscan = k->p_iscan[kind][lumo_tx_w_log2[adj] - 2][lumo_tx_h_log2[adj] - 2];
    const uint16_t *scan = lumo_scan_table(kind, cw, ch);
    lumo_fwd_txfm_fn_t fwd = lossless ? k->p_dsp->fwd.fwd_wht : k->p_dsp->fwd.fwd_txfm[type][tx];
    // Lossless coding accepts only 4x4 DCT_DCT, which runs through the WHT. On any refusal -1
    // returns before q's size fields are touched.
    if (!iscan || !scan || !fwd || (lossless && (tx != LUMO_TX_4X4 || type != LUMO_DCT_DCT)))
        return -1;
    fwd(res, w, coef);
    const int pl = chroma ? 1 : 0;
    const lumo_qparam_t qp = lumo_quant_param(&k->qt[pl], qindex);
    const int cls = lumo_tx_size_class(tx);
    // The quantiser returns the eob and fills qc and dq in coefficient layout.
    int eob = k->p_dsp->quant.quantize[cls](coef, n, iscan, &qp, qc, dq);
    q->b_rdoq = 0;
    // a 64-sample side drops the coefficients outside the coded 32x32 area: their energy, the
    // residual's less the kept coefficients' (the transform keeps the energy), is error too
    int64_t dropped = 0;
    // Residual energy times 16 matches the 16 x pixel SSE scale. The kept coefficients' energy is
    // scaled by class as in lumo_tx_domain_dist, and the difference is clamped at 0.
    if (want_dist && (w == 64 || h == 64)) {
        int64_t er = 0, ec = 0;
        for (int i = 0; i < w * h; i++)
            er += res[i] * res[i];
        for (int i = 0; i < n; i++)
            ec += coef[i] * coef[i];
        dropped = std::max<int64_t>(0, 16 * er - (cls == 0 ? ec / 4 : cls == 2 ? ec * 4 : ec));
    }
    // RDOQ is tried only with settings given, outside lossless coding and with at least one
    // nonzero level.
    const bool gate = rdoq && !lossless && eob > 0;
    q->i_dist = want_dist || gate ? lumo_tx_domain_dist(k, coef, dq, n, cls) : -1;
    if (gate && rdoq_wanted(k, res, tx, qindex, q->i_dist, rdoq->i_bound)) {
        // Luma units of a type other than DCT_DCT must not end all-zero under RDOQ.
        const bool fallback = !chroma && type != LUMO_DCT_DCT;
        const lumo_rdoq_in_t in{coef, scan, &qp, cls, type, rdoq->i_lambda, rdoq->p_ctx};
        lumo_coef_rate_t rate;
        const int e = lumo_rdoq(&in, eob, qc, dq, &rate);
        // lumo_rdoq has already overwritten qc and dq, so quantising again restores the plain
        // levels. In that case eob and b_rdoq keep their plain values.
        if (e == 0 && fallback) {
            // a zeroed unit of another type than DCT keeps the plain levels: the type would
            // not be coded and the search would compare DCT under another name (quantised
            // again, which is rare, rather than copied aside before every RDOQ)
            k->p_dsp->quant.quantize[cls](coef, n, iscan, &qp, qc, dq);
        } else {
            eob = e;
            q->b_rdoq = 1;
            q->i_rate = rate.i_rate, q->i_cul = rate.i_cul, q->i_dc_cat = rate.i_dc_cat;
            // The distortion is measured again from RDOQ's dequantised values.
            if (want_dist)
                q->i_dist = lumo_tx_domain_dist(k, coef, dq, n, cls);
        }
    }
    if (want_dist)
        q->i_dist += dropped;
    // levels receives qc read in scan order up to the eob; it is left unwritten beyond that point.
    for (int i = 0; i < eob; i++)
        levels[i] = qc[scan[i]];
    q->i_eob = eob;
    return 0;
}

} // namespace

// The quantise-only entry always asks for the distortion.
int lumo_tx_quantize(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride,
                     const uint8_t *pred, ptrdiff_t pred_stride, int tx, int type, int qindex, int chroma,
                     bool lossless, int32_t *levels, lumo_tx_quant_t *q, const lumo_tx_rdoq_t *rdoq)
{
    return quantize_unit(k, src, src_stride, pred, pred_stride, tx, type, qindex, chroma, lossless, levels, q,
                         rdoq, true);
}

int lumo_tx_rebuild(const lumo_tx_kernels_t *k, uint8_t *dst, ptrdiff_t dst_stride, int tx, int type,
                    int qindex, int chroma, bool lossless, const lumo_tx_quant_t *q)
{
    // With no levels, dst keeps the prediction untouched.
    if (q->i_eob == 0)
        return 0;
    const int pl = chroma ? 1 : 0;
    // The step sizes come from qindex plus the plane's frame deltas; the luma AC delta is always
    // 0.
    const int dc_q = lumo_dc_q(qindex + k->i_dc_delta[pl]);
    const int ac_q = lumo_ac_q(qindex + k->i_ac_delta[pl]);
    return lumo_itx_reconstruct(&k->p_dsp->itx, dst, dst_stride, q->qc, q->i_eob, tx, type, dc_q, ac_q,
                                lossless)
               ? -1
               : 0;
}

// Prediction and reconstruction share dst. The unit is quantised without distortion, rebuilt in
// place, and then measured by pixel SSE.
int lumo_tx_encode(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride, uint8_t *dst,
                   ptrdiff_t dst_stride, int tx, int type, int qindex, int chroma, bool lossless, int vis_w,
                   int vis_h, int32_t *levels, lumo_tu_out_t *out, const lumo_tx_rdoq_t *rdoq)
{
    const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
    lumo_tx_quant_t q;
    // dst serves as the prediction here: the residual is formed before lumo_tx_rebuild overwrites
    // it.
    if (quantize_unit(k, src, src_stride, dst, dst_stride, tx, type, qindex, chroma, lossless, levels, &q,
                      rdoq, false) ||
        lumo_tx_rebuild(k, dst, dst_stride, tx, type, qindex, chroma, lossless, &q))
        return -1;
    out->b_rdoq = q.b_rdoq;
    out->i_eob = q.i_eob;
    out->i_rate = q.i_rate, out->i_cul = q.i_cul, out->i_dc_cat = q.i_dc_cat;
    // The SSE area is the visible part clipped to the transform. Example: a 16x16 unit with vis_w
    // 10 is measured over 10 x 16 samples.
    out->i_sse = (int64_t)k->p_dsp->dist.sse(src, src_stride, dst, dst_stride, vis_w < w ? vis_w : w,
                                             vis_h < h ? vis_h : h);
    return 0;
}

// Returns the sum of the absolute forward-transform coefficients over the coded area, with no
// quantisation. It returns -1 when the type has no kernel for the size.
int64_t lumo_tx_abs_sum(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride,
                        const uint8_t *pred, ptrdiff_t pred_stride, int tx, int type)
{
    const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
    const int adj = adjusted_tx_size[tx];
    const int n = lumo_tx_w(adj) * lumo_tx_h(adj);
    alignas(32) int16_t res[64 * 64];
    alignas(32) int16_t coef[32 * 32];
    const lumo_fwd_txfm_fn_t fwd = k->p_dsp->fwd.fwd_txfm[type][tx];
    if (!fwd)
        return -1;
    // The residual is formed inline with stride w rather than through the residual kernel.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            res[y * w + x] = (int16_t)(src[y * src_stride + x] - pred[y * pred_stride + x]);
    fwd(res, w, coef);
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += coef[i] < 0 ? -coef[i] : coef[i];
    return sum;
}
