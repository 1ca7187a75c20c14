// Reconstruction driver: the decoder's view of a frame's decisions, rebuilt transform block by
// transform block in coding order.
#include "encoder/recon.h"

#include <cstdio>
#include <cstring>

#include "bitstream/ctx_tables.h"
#include "bitstream/frame_header.h"
#include "common/mem.h"
#include "dsp/ipred.h"
#include "dsp/itx.h"
#include "dsp/mask.h"
#include "dsp/mc_pred.h"
#include "dsp/obmc.h"
#include "dsp/quant.h"
#include "dsp/warp.h"
#include "encoder/mvpred.h"
#include "encoder/qm_tables.h"
#include "encoder/scan_tables.h"
#include "encoder/syntax.h"

namespace {

constexpr int kPredStride = 128;

// Scratch owned by one reconstructor: allocated in lumo_recon_open, reached through r->p_layout
// and freed in lumo_recon_close. It is reused by every block, so only one block's prediction lives
// in it at a time.
struct layout_t {
    // Syntax tile used for the transform layout and the motion vector stack. Its bounds are
    // rewritten for each superblock in lumo_recon_begin_sb.
    lumo_syntax_tile_t tile;
    lumo_frame_hdr_t spatial_hdr; // the header without projected motion (warp samples)
    // Receives lumo_syntax_tu_layout's list of transform block positions for one block. Its
    // element count is passed as the limit, so a layout needing more entries fails instead of
    // overflowing.
    lumo_tu_pos_t pos[4 * 1024 + 64];
    lumo_mc_scratch_t mc;
    alignas(32) uint8_t pred[128 * 128];               // a plane's block prediction, stride kPredStride
    alignas(32) uint16_t inter16[2][128 * 128];        // compound intermediates, stride kPredStride
    alignas(32) uint8_t mask[128 * 128];               // the block's luma blend mask, stride kPredStride
    alignas(32) uint8_t nb[128 * 128];                 // an OBMC neighbour's prediction, stride kPredStride
    alignas(32) uint8_t intra[LUMO_IPRED_STRIDE * 64]; // inter-intra's intra prediction
};

// Writes the message, prefixed with the block's 4x4 row and column (-1, -1 when b is null), into
// r->p_error and returns -1. Callers can therefore write `return fail(...)`. snprintf truncates
// long messages to the buffer.
int fail(lumo_recon_t *r, const lumo_block_rec_t *b, const char *what)
{
    snprintf(r->p_error, sizeof(r->p_error), "block at 4x4 (%d, %d): %s", b ? b->i_mi_row : -1,
             b ? b->i_mi_col : -1, what);
    return -1;
}

bool smooth_mode(int m)
{
    return m == LUMO_SMOOTH_PRED || m == LUMO_SMOOTH_V_PRED || m == LUMO_SMOOTH_H_PRED;
}

// Tile bounds are half-open ranges in 4x4 units, set by lumo_recon_begin_sb. A neighbour outside
// the current tile counts as unavailable even when it lies inside the frame.
bool inside_tile(const lumo_recon_t *r, int row, int col)
{
    return row >= r->i_tile_row_start && row < r->i_tile_row_end && col >= r->i_tile_col_start &&
           col < r->i_tile_col_end;
}

// AvailU / AvailL of the block for a plane (chroma looks one more 4x4 unit away for 4-sample sides).
void availability(const lumo_recon_t *r, const lumo_block_rec_t *b, int p, bool *au, bool *al)
{
    // Example: a 4-high block at mi_row 5 with vertical subsampling shares its chroma with row 4,
    // so the row above its chroma is 3 = mi_row - 2, not 4.
    int up = b->i_mi_row - 1, lc = b->i_mi_col - 1;
    if (p > 0) {
        if (r->i_ss_y && lumo_block_h(b->i_bsize) == 4)
            up = b->i_mi_row - 2;
        if (r->i_ss_x && lumo_block_w(b->i_bsize) == 4)
            lc = b->i_mi_col - 2;
    }
    *au = inside_tile(r, up, b->i_mi_col);
    *al = inside_tile(r, b->i_mi_row, lc);
}

// Whether the block above or left (as the edge filter looks at them) uses a smooth mode.
bool smooth_neighbour(const lumo_recon_t *r, const lumo_block_rec_t *b, int p, bool au, bool al)
{
    // Reads the neighbour's record from the frame's 4x4 map; an empty entry counts as not smooth.
    // Luma checks the neighbour's luma mode and chroma checks its chroma mode, and inter
    // neighbours count as not smooth in both cases.
    const lumo_frame_state_t *fs = r->p_fs;
    auto is_smooth = [&](int row, int col) {
        const lumo_block_rec_t *n = fs->pp_mi[row * fs->i_mi_stride + col];
        if (!n)
            return false;
        if (p == 0)
            return !lumo_rec_is_inter(n) && smooth_mode(n->i_y_mode);
        // An intra block copy block counts as DC on chroma; other inter blocks are never smooth.
        if (lumo_rec_is_inter(n))
            return false;
        return smooth_mode(n->i_uv_mode);
    };
    // On subsampled chroma both adjustments below move the sampled position onto the odd row and
    // odd column of a 2x2 pair. Example: mi_row 5 gives row 4, then row-- gives 3; mi_col 6 gives
    // col 7.
    bool sm = false;
    if (au) {
        int row = b->i_mi_row - 1, col = b->i_mi_col;
        if (p > 0) {
            if (r->i_ss_x && !(b->i_mi_col & 1))
                col++;
            if (r->i_ss_y && (b->i_mi_row & 1))
                row--;
        }
        sm |= is_smooth(row, col);
    }
    if (al) {
        // The left neighbour follows the same rule. Odd mi_col 7 gives col 6, then col-- gives 5,
        // and even mi_row 4 becomes row 5.
        int row = b->i_mi_row, col = b->i_mi_col - 1;
        if (p > 0) {
            if (r->i_ss_x && (b->i_mi_col & 1))
                col--;
            if (r->i_ss_y && !(b->i_mi_row & 1))
                row++;
        }
        sm |= is_smooth(row, col);
    }
    return sm;
}

// The block's qindex as the dequantiser uses it (segment feature and block deltas included).
int block_qindex(const lumo_recon_t *r, const lumo_block_rec_t *b)
{
    // Uses the block's own qindex only when the frame codes delta q, otherwise the frame's base
    // index. The segment's ALT_Q offset is then added and the sum clamped to 0..255. Example: base
    // 250 with offset +20 gives 270, clamped to 255.
    const lumo_frame_hdr_t *h = r->p_hdr;
    const bool deltas = h->b_delta_q_present != 0;
    int q = deltas ? b->i_qindex : h->i_base_q_idx;
    if (h->seg.b_enabled && h->seg.b_feature_enabled[b->i_seg_id][LUMO_SEG_LVL_ALT_Q])
        q += h->seg.i_feature_data[b->i_seg_id][LUMO_SEG_LVL_ALT_Q];
    return q < 0 ? 0 : q > 255 ? 255 : q;
}

// Vertical one-dimensional types (V_*) read the MROW scan and horizontal ones (H_*) the MCOL scan.
// All other types use the default scan.
int scan_kind(int type)
{
    if (type == LUMO_V_DCT || type == LUMO_V_ADST || type == LUMO_V_FLIPADST)
        return LUMO_SCAN_MROW;
    if (type == LUMO_H_DCT || type == LUMO_H_ADST || type == LUMO_H_FLIPADST)
        return LUMO_SCAN_MCOL;
    return LUMO_SCAN_DEFAULT;
}

// Dequantisation with quantiser-matrix weights (32 is neutral), else as lumo_dequant.
void dequant_qm(const int16_t *levels, int tx, int dc_q, int ac_q, const uint8_t *w, int16_t *dq)
{
    // Only the coded area is processed, at most 32 per side, so 64-sample transforms use their
    // top-left 32x32. Index 0 is DC and takes dc_q; every other index takes ac_q. The weights are
    // read in the same raster layout as the levels.
    const int tw = lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32, th = lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32;
    const int denom = 1 << lumo_tx_size_class(tx);
    for (int i = 0; i < tw * th; i++) {
        // Weighted step with 32 as unity. Example: ac_q 100 with weight 40 gives (4000 + 16) >> 5
        // = 125.
        const int64_t q2 = ((int64_t)(i ? ac_q : dc_q) * w[i] + 16) >> 5;
        const int64_t v = (int64_t)levels[i] * q2;
        // The magnitude is masked to 24 bits, divided by the size-class denominator, then the sign
        // is restored and the result clamped to int16. Example: level -3, step 125, class 1 gives
        // v = -375, mag = 187, result -187.
        const int64_t mag = ((v < 0 ? -v : v) & 0xFFFFFF) / denom;
        const int64_t c = v < 0 ? -mag : mag;
        dq[i] = (int16_t)(c < -32768 ? -32768 : c > 32767 ? 32767 : c);
    }
}

// Dequantisation and inverse transform of one transform unit into dst (prediction in place).
int residual(lumo_recon_t *r, const lumo_block_rec_t *b, const lumo_tu_rec_t *tu, uint8_t *dst,
             ptrdiff_t stride)
{
    const int tx = tu->i_tx_size, p = tu->i_plane;
    // Lossless segments always use DCT_DCT as the type, are accepted only at 4x4, and are inverted
    // with the Walsh-Hadamard transform instead of the table.
    const bool lossless = r->p_hdr->d.b_lossless[b->i_seg_id] != 0;
    const int type = lossless ? (int)LUMO_DCT_DCT : (int)tu->i_tx_type;
    const int tw = lumo_tx_w(tx) < 32 ? lumo_tx_w(tx) : 32, th = lumo_tx_h(tx) < 32 ? lumo_tx_h(tx) : 32;
    const bool big = lumo_tx_w(tx) == 64 || lumo_tx_h(tx) == 64;
    // 64-sample transforms always read the default scan, whatever their type.
    const uint16_t *scan = lumo_scan_table(big ? LUMO_SCAN_DEFAULT : scan_kind(type), tw, th);
    // An eob larger than the coded area would index past the scan, so it is refused here.
    if (!scan || tu->i_eob > tw * th)
        return fail(r, b, "transform unit without a scan");
    if (lossless ? tx != LUMO_TX_4X4 : !r->p_itx->inv_txfm_add[type][tx])
        return fail(r, b, "transform type and size AV1 does not code");
    alignas(32) int16_t levels[32 * 32];
    // Only the tw x th coded area is cleared, matching what dequantisation reads.
    memset(levels, 0, sizeof(int16_t) * (size_t)(tw * th));
    // The range check is done in 64 bits so that a large first index plus eob cannot wrap.
    if ((int64_t)tu->i_coeff + tu->i_eob > r->p_fs->i_coeff_count)
        return fail(r, b, "coefficients beyond the frame's pool");
    const int32_t *c = r->p_fs->p_coeffs + tu->i_coeff;
    // Coefficients are stored in the pool in scan order. Each one is placed at its raster
    // position, and values outside int16 abort the block.
    for (int i = 0; i < tu->i_eob; i++) {
        if (c[i] < -32768 || c[i] > 32767)
            return fail(r, b, "coefficient beyond 16 bits");
        levels[scan[i]] = (int16_t)c[i];
    }
    const lumo_frame_hdr_t *h = r->p_hdr;
    const int q = block_qindex(r, b);
    // Per-plane quantiser deltas, indexed by plane. Luma has no AC delta, so its AC entry is 0.
    const int dc_delta[3] = {h->i_delta_q_y_dc, h->i_delta_q_u_dc, h->i_delta_q_v_dc};
    const int ac_delta[3] = {0, h->i_delta_q_u_ac, h->i_delta_q_v_ac};
    alignas(32) int16_t dq[32 * 32];
    // Level 15 means no quantiser matrix; it is used when matrices are off or the segment is
    // lossless.
    const int qm_level = !h->b_using_qmatrix || lossless ? 15
                         : p == 0                        ? h->i_qm_y
                         : p == 1                        ? h->i_qm_u
                                                         : h->i_qm_v;
    // Matrices apply only to types ordered before IDTX; the identity-based types take the flat
    // lumo_dequant path.
    if (qm_level < 15 && type < LUMO_IDTX)
        dequant_qm(levels, tx, lumo_dc_q(q + dc_delta[p]), lumo_ac_q(q + ac_delta[p]),
                   lumo_qm_weights[qm_level][p > 0] + lumo_qm_offset[tx], dq);
    else
        lumo_dequant(levels, tx, lumo_dc_q(q + dc_delta[p]), lumo_ac_q(q + ac_delta[p]), dq);
    // Both inverse paths add the residual onto dst, which already holds the prediction, and write
    // the result back in place.
    if (lossless)
        r->p_itx->inv_wht_add(dq, tu->i_eob, dst, stride, dst, stride);
    else
        r->p_itx->inv_txfm_add[type][tx](dq, tu->i_eob, dst, stride, dst, stride);
    return 0;
}

// The residual of the next transform unit of the block, which must sit at lp.
int residual_tu(lumo_recon_t *r, const lumo_block_rec_t *b, const lumo_tu_rec_t *tus, int *next,
                const lumo_tu_pos_t &lp, uint8_t *dst)
{
    // Skipped blocks, and blocks whose records are exhausted, leave the prediction untouched and
    // consume nothing.
    if (b->b_skip || *next >= b->i_tu_count)
        return 0;
    const lumo_tu_rec_t *tu = &tus[*next];
    // Records must match the layout entry exactly (plane, position, size). A mismatch means the
    // stored units are not in coding order, so the index is advanced only after the check.
    if (tu->i_plane != lp.i_plane || tu->i_x4 != lp.i_x4 || tu->i_y4 != lp.i_y4 ||
        tu->i_tx_size != lp.i_tx_size)
        return fail(r, b, "transform units out of coding order");
    ++*next;
    // A unit with eob 0 still consumes its record but adds no residual.
    return tu->i_eob ? residual(r, b, tu, dst, r->i_stride[lp.i_plane]) : 0;
}

// Intra block copy: every plane predicted whole from the frame rebuilt so far with the block's
// vector and the bilinear filter (the block itself counts as intra, so chroma of blocks narrower
// than the subsampling is one prediction with this block's vector).
int predict_intrabc(lumo_recon_t *r, layout_t *lay, const lumo_block_rec_t *b)
{
    // The reference is the current frame itself, with sizes rounded up to whole 4x4 units and a
    // border of 0. Predictions can therefore only read samples already rebuilt.
    const int mi_w = r->p_hdr->d.i_mi_cols * 4, mi_h = r->p_hdr->d.i_mi_rows * 4;
    const int planes = b->b_has_chroma ? r->i_planes : 1;
    for (int p = 0; p < planes; p++) {
        const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
        // Plane block size after subsampling, which gives the prediction width and height.
        const int ps = lumo_tab::subsampled_size[b->i_bsize][sx][sy];
        lumo_mc_ref_t ref{r->p_plane[p], r->i_stride[p], mi_w, mi_h, 0};
        lumo_mc_block_t mb{};
        mb.i_x = (b->i_mi_col >> sx) * 4, mb.i_y = (b->i_mi_row >> sy) * 4;
        mb.i_w = lumo_block_w(ps), mb.i_h = lumo_block_h(ps);
        mb.i_ss_x = sx, mb.i_ss_y = sy;
        mb.i_mv_x = lumo_mv_x(b->i_mv[0]), mb.i_mv_y = lumo_mv_y(b->i_mv[0]);
        mb.i_filter_x = mb.i_filter_y = LUMO_MC_BILINEAR;
        mb.i_cur_w = mi_w, mb.i_cur_h = mi_h;
        // The prediction goes to lay->pred with stride 128 (equal to kPredStride). It is then
        // copied whole into the frame, without the edge clipping the inter path applies.
        if (lumo_mc_predict(r->p_mc, &ref, &mb, lay->pred, nullptr, 128, &lay->mc))
            return fail(r, b, "intra block copy prediction refused");
        uint8_t *dst = r->p_plane[p] + (ptrdiff_t)mb.i_y * r->i_stride[p] + mb.i_x;
        for (int k = 0; k < mb.i_h; k++)
            memcpy(dst + (ptrdiff_t)k * r->i_stride[p], lay->pred + k * 128, (size_t)mb.i_w);
    }
    return 0;
}

// ---- inter prediction ----

// What one block's prediction shares across planes and predict_inter calls.
struct inter_ctx_t {
    // Shared state of one block's prediction, kept across planes and predict_inter calls.
    const lumo_block_rec_t *b;
    // Zero from value-initialisation unless local_warp succeeded, so the local parameters are used
    // only for LOCALWARP blocks with a valid model.
    int local_valid;  // LocalValid of a LOCALWARP block
    int32_t local[6]; // LocalWarpParams
    // Set by the luma DIFFWTD pass. Chroma needs it because it blends with the luma mask, which
    // relies on planes being predicted from 0 upward.
    bool mask_ready;  // the luma difference mask was built (chroma reuses it)
};

// Signed order-hint distance, wrapped to the hint's bit width; 0 when order hints are disabled.
int rel_dist(const lumo_seq_hdr_t *q, int a, int b)
{
    if (!q->b_enable_order_hint || q->i_order_hint_bits <= 0)
        return 0;
    const int bits = q->i_order_hint_bits, m = 1 << (bits - 1);
    int diff = a - b;
    // Keeps the low bits and sign-extends bit (bits-1). Example with 7 bits (m = 64): a = 2, b =
    // 126 gives diff -124, -124 & 63 = 4, -124 & 64 = 0, so the result is 4.
    diff = (diff & (m - 1)) - (diff & m);
    return diff;
}

// The reference picture a reference frame (LAST..ALTREF) of the current frame reads.
const lumo_recon_ref_t *ref_of(const lumo_recon_t *r, int ref_frame)
{
    // Frames LAST..ALTREF map through the header's ref_frame_idx to one of 8 slots. Null is
    // returned for an out-of-range frame or slot, and for a slot with no luma plane or a
    // non-positive size.
    if (ref_frame < LUMO_LAST_FRAME || ref_frame > LUMO_ALTREF_FRAME)
        return nullptr;
    const int slot = r->p_hdr->i_ref_frame_idx[ref_frame - LUMO_LAST_FRAME];
    if (slot < 0 || slot >= 8 || !r->refs[slot].p_plane[0] || r->refs[slot].i_width <= 0 ||
        r->refs[slot].i_height <= 0)
        return nullptr;
    return &r->refs[slot];
}

// A reference of a size AV1 cannot predict from (more than twice or under a sixteenth of the frame).
bool bad_scale(const lumo_recon_t *r, const lumo_recon_ref_t *ref)
{
    // Example: for a 1920-wide frame, a 3841-wide reference fails because 2 * 1920 < 3841. A
    // 119-wide reference fails because 1920 > 16 * 119 = 1904; 120 passes.
    const int64_t fw = r->p_hdr->d.i_frame_width, fh = r->p_hdr->d.i_frame_height;
    return 2 * fw < ref->i_width || 2 * fh < ref->i_height || fw > 16 * (int64_t)ref->i_width ||
           fh > 16 * (int64_t)ref->i_height;
}

bool is_scaled(const lumo_recon_t *r, const lumo_recon_ref_t *ref)
{
    const int64_t fw = r->p_hdr->d.i_frame_width, fh = r->p_hdr->d.i_frame_height;
    // Scale in 14-bit fixed point, rounded. Any ratio other than exactly 1 << 14 counts as scaled.
    // Example: reference 1921 against frame 1920 gives (1921 * 16384 + 960) / 1920 = 16393, which
    // counts as scaled.
    const int64_t xs = (((int64_t)ref->i_width << 14) + fw / 2) / fw;
    const int64_t ys = (((int64_t)ref->i_height << 14) + fh / 2) / fh;
    return xs != (1 << 14) || ys != (1 << 14);
}

// One predict_inter call: the w x h region at (x, y) of plane p, with the motion, references and
// filters of the block cand covers (the block itself, or a neighbour for chroma of small blocks),
// written as final samples to dst. Blends inside the block (compound, inter-intra) are done
// here; OBMC is done by the caller over the whole block.
int predict_inter(lumo_recon_t *r, layout_t *lay, inter_ctx_t *ic, const lumo_block_rec_t *cand, int p, int x,
                  int y, int w, int h, uint8_t *dst, ptrdiff_t ds)
{
    const lumo_block_rec_t *b = ic->b;
    const lumo_frame_hdr_t *hdr = r->p_hdr;
    const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
    // Compound-ness comes from cand, which may be a neighbour for small chroma, while inter-intra
    // and the blend type come from the block itself.
    const bool comp = cand->i_ref[1] > LUMO_INTRA_FRAME;
    const bool ii = (b->i_flags & LUMO_BF_INTERINTRA) != 0;
    const int ym = b->i_y_mode;
    // One pass per reference: a single prediction, or two for compound.
    for (int l = 0; l < 1 + comp; l++) {
        const int rf = cand->i_ref[l];
        const lumo_recon_ref_t *ref = ref_of(r, rf);
        if (!ref || !ref->p_plane[p])
            return fail(r, b, "reference picture missing");
        if (bad_scale(r, ref))
            return fail(r, b, "reference scale AV1 does not allow");
        const bool scaled = is_scaled(r, ref);
        int use_warp = 0;
        const int32_t *params = nullptr;
        // Warps are tried only for regions of at least 8x8 and only when the frame does not force
        // integer motion. Local warp wins when its model is valid. Otherwise global warp is used
        // for GLOBALMV modes with a non-translational model on an unscaled reference whose shear
        // setup succeeds. The values 1 and 2 only tell the two kinds apart for the statistics.
        if (w >= 8 && h >= 8 && !hdr->b_force_integer_mv) {
            lumo_warp_shear_t shear;
            if (b->i_motion_mode == LUMO_LOCALWARP && ic->local_valid) {
                use_warp = 1, params = ic->local;
            } else if ((ym == LUMO_GLOBALMV || ym == LUMO_GLOBAL_GLOBALMV) &&
                       hdr->gm[rf].i_type > LUMO_WM_TRANSLATION && !scaled &&
                       lumo_warp_setup_shear(hdr->gm[rf].i_params, &shear)) {
                use_warp = 2, params = hdr->gm[rf].i_params;
            }
        }
        const lumo_mc_ref_t mr{ref->p_plane[p], ref->i_stride[p], ref->i_width, ref->i_height, ref->i_border};
        lumo_mc_block_t mb{};
        mb.i_x = x, mb.i_y = y, mb.i_w = w, mb.i_h = h, mb.i_ss_x = sx, mb.i_ss_y = sy;
        mb.i_mv_x = lumo_mv_x(cand->i_mv[l]), mb.i_mv_y = lumo_mv_y(cand->i_mv[l]);
        mb.i_filter_x = lumo_rec_interp(cand, 1), mb.i_filter_y = lumo_rec_interp(cand, 0);
        mb.i_cur_w = hdr->d.i_frame_width, mb.i_cur_h = hdr->d.i_frame_height;
        // A single reference writes final 8-bit samples straight into dst. Compound writes 16-bit
        // intermediates into inter16[l] at kPredStride, which the switch below blends into dst.
        uint8_t *o8 = comp ? nullptr : dst;
        uint16_t *o16 = comp ? lay->inter16[l] : nullptr;
        const ptrdiff_t os = comp ? kPredStride : ds;
        const int rc = use_warp ? lumo_mc_predict_warp(&mr, &mb, params, o8, o16, os, &lay->mc)
                                : lumo_mc_predict(r->p_mc, &mr, &mb, o8, o16, os, &lay->mc);
        if (rc)
            return fail(r, b, "inter prediction refused the block (size or filter)");
        // Warp statistics count each block once: luma only, the block's own record, first
        // reference only. Scaled predictions are counted on every pass.
        if (p == 0 && cand == b) {
            r->stats.i_local_warp += use_warp == 1 && l == 0;
            r->stats.i_global_warp += use_warp == 2 && l == 0;
        }
        r->stats.i_scaled_preds += scaled;
    }
    if (!comp)
        return 0;
    const lumo_mc_fns_t *t = r->p_mc;
    switch (b->i_compound_type) {
    case LUMO_COMPOUND_AVERAGE:
        lumo_mc_blend_average(t, dst, ds, lay->inter16[0], lay->inter16[1], kPredStride, w, h);
        return 0;
    case LUMO_COMPOUND_DISTANCE: {
        int dist[2];
        for (int l = 0; l < 2; l++) {
            // Absolute distance of each reference's order hint from the current frame, clamped to
            // 31, gives the distance weights. Only fwd is handed to the blend.
            const int d = rel_dist(r->p_seq, hdr->d.i_order_hints[cand->i_ref[l]], hdr->i_order_hint);
            dist[l] = d < 0 ? -d : d;
            if (dist[l] > 31)
                dist[l] = 31;
        }
        int fwd, bck;
        lumo_dist_weights(dist[0], dist[1], &fwd, &bck);
        lumo_mc_blend_distance(t, dst, ds, lay->inter16[0], lay->inter16[1], kPredStride, w, h, fwd,
                               &lay->mc);
        return 0;
    }
    case LUMO_COMPOUND_WEDGE: {
        // The mask is chosen by block size, the sign in bit 4 of i_wedge and the index in its low
        // 4 bits. Its stride is the luma block width, and sx and sy subsample it for chroma.
        const uint8_t *m = lumo_wedge_mask(b->i_bsize, (b->i_wedge >> 4) & 1, b->i_wedge & 15);
        if (!m || ii)
            return fail(r, b, "wedge compound on a size without wedges");
        lumo_mc_blend_masked(t, dst, ds, lay->inter16[0], lay->inter16[1], kPredStride, m,
                             lumo_block_w(b->i_bsize), w, h, sx, sy, &lay->mc);
        return 0;
    }
    case LUMO_COMPOUND_DIFFWTD:
        // Luma builds the difference mask from the two intermediates, with bit 5 of i_wedge passed
        // to diffwtd. Chroma reuses that mask subsampled, so it never rebuilds it.
        if (p == 0) {
            t->diffwtd(lay->mask, kPredStride, lay->inter16[0], lay->inter16[1], kPredStride, w, h,
                       (b->i_wedge >> 5) & 1);
            ic->mask_ready = true;
        }
        if (!ic->mask_ready)
            return fail(r, b, "difference-weighted compound without a luma prediction");
        lumo_mc_blend_masked(t, dst, ds, lay->inter16[0], lay->inter16[1], kPredStride, lay->mask,
                             kPredStride, w, h, sx, sy, &lay->mc);
        return 0;
    default:
        return fail(r, b, "compound type AV1 does not code for two references");
    }
}

// The AV1 local warp model of a LOCALWARP block from its neighbours' motion.
int local_warp(lumo_recon_t *r, layout_t *lay, inter_ctx_t *ic)
{
    // Runs once per LOCALWARP block before any plane is predicted. It returns 0 even when no model
    // is found, and predict_inter then falls back to the other prediction paths.
    const lumo_block_rec_t *b = ic->b;
    // The samples come from spatial neighbours only: the projected motion field is not needed.
    lumo_syntax_tile_t t = lay->tile;
    // A copy of the tile pointed at the header copy with ref_frame_mvs off, so the stack search
    // sees no projected motion.
    t.p_hdr = &lay->spatial_hdr;
    lumo_mv_stack_t st;
    if (lumo_mvpred_find_stack(nullptr, &t, b, 0, &st))
        return fail(r, b, "warp samples unavailable");
    // The sample count is clamped to 0..LUMO_WARP_SAMPLES_MAX before copying, so a bad count
    // cannot overrun cand.
    const int n = st.i_num_samples < 0                       ? 0
                  : st.i_num_samples > LUMO_WARP_SAMPLES_MAX ? LUMO_WARP_SAMPLES_MAX
                                                             : st.i_num_samples;
    int cand[LUMO_WARP_SAMPLES_MAX][4];
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 4; k++)
            cand[i][k] = st.i_cand_list[i][k];
    // Valid only with at least one sample and a successful estimate. The motion vector is passed
    // as (y, x).
    ic->local_valid = n > 0 && lumo_warp_estimate(cand, n, b->i_mi_row, b->i_mi_col, b->i_bsize,
                                                  lumo_mv_y(b->i_mv[0]), lumo_mv_x(b->i_mv[0]), ic->local);
    r->stats.i_local_invalid += !ic->local_valid;
    return 0;
}

// The AV1 overlapped motion compensation of plane p of an OBMC block (prediction in pred).
int obmc(lumo_recon_t *r, layout_t *lay, const lumo_block_rec_t *b, int p, int w, int h, uint8_t *pred)
{
    // Blends each available inter neighbour's prediction into the edge of pred. The above row is
    // pass 0 and the left column is pass 1.
    const lumo_frame_hdr_t *hdr = r->p_hdr;
    const lumo_frame_state_t *fs = r->p_fs;
    const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
    const int mi_row = b->i_mi_row, mi_col = b->i_mi_col, bs = b->i_bsize;
    // Plane-sample origin of the block. It makes each neighbour's overlap position relative to
    // pred.
    const int bx = (mi_col >> sx) * 4, by = (mi_row >> sy) * 4;
    // Predicts the neighbour's first reference with the neighbour's own motion and filters into
    // lay->nb. The result is blended into pred at the overlap's offset from the block origin.
    auto one = [&](int pass, const lumo_block_rec_t *n, int x4, int y4, int pw, int ph) {
        const lumo_recon_ref_t *ref = ref_of(r, n->i_ref[0]);
        if (!ref || !ref->p_plane[p])
            return fail(r, b, "reference picture missing");
        if (bad_scale(r, ref))
            return fail(r, b, "reference scale AV1 does not allow");
        const lumo_mc_ref_t mr{ref->p_plane[p], ref->i_stride[p], ref->i_width, ref->i_height, ref->i_border};
        lumo_mc_block_t mb{};
        mb.i_x = (x4 * 4) >> sx, mb.i_y = (y4 * 4) >> sy, mb.i_w = pw, mb.i_h = ph, mb.i_ss_x = sx,
        mb.i_ss_y = sy;
        mb.i_mv_x = lumo_mv_x(n->i_mv[0]), mb.i_mv_y = lumo_mv_y(n->i_mv[0]);
        mb.i_filter_x = lumo_rec_interp(n, 1), mb.i_filter_y = lumo_rec_interp(n, 0);
        mb.i_cur_w = hdr->d.i_frame_width, mb.i_cur_h = hdr->d.i_frame_height;
        if (lumo_mc_predict(r->p_mc, &mr, &mb, lay->nb, nullptr, kPredStride, &lay->mc))
            return fail(r, b, "OBMC neighbour prediction refused");
        lumo_obmc_blend(r->p_mc, pass, pred + (ptrdiff_t)(mb.i_y - by) * kPredStride + (mb.i_x - bx),
                        kPredStride, lay->nb, kPredStride, pw, ph);
        r->stats.i_obmc_overlaps++;
        return 0;
    };
    bool au, al;
    // For this blend, availability uses the luma 4x4 neighbours for every plane.
    au = inside_tile(r, mi_row - 1, mi_col);
    al = inside_tile(r, mi_row, mi_col - 1);
    // The above pass runs only when the plane's block is at least 8x8.
    if (au && lumo_tab::subsampled_size[bs][sx][sy] >= LUMO_BLOCK_8X8) {
        const int w4 = lumo_block_w(bs) >> 2;
        // At most log2(width) - 2 inter neighbours, capped at 4. Example: a 16-wide block allows
        // 2; a 128-wide block gives 5, capped to 4.
        const int limit = lumo_block_w_log2[bs] - 2 < 4 ? lumo_block_w_log2[bs] - 2 : 4;
        // The scan stops at the frame's last 4x4 column, even inside the block's width.
        const int end = hdr->d.i_mi_cols < mi_col + w4 ? hdr->d.i_mi_cols : mi_col + w4;
        for (int x4 = mi_col, count = 0; count < limit && x4 < end;) {
            // Reads the odd 4x4 column of each pair.
            const lumo_block_rec_t *n = fs->pp_mi[(mi_row - 1) * fs->i_mi_stride + (x4 | 1)];
            if (!n)
                return fail(r, b, "OBMC neighbour missing");
            // The step is clamped to 2..16 4x4 units, so narrow neighbours still advance by 8
            // samples and wide ones by at most 64. Intra neighbours are stepped over without using
            // up the limit.
            int step4 = lumo_block_w(n->i_bsize) >> 2;
            step4 = step4 < 2 ? 2 : step4 > 16 ? 16 : step4;
            if (n->i_ref[0] > LUMO_INTRA_FRAME) {
                count++;
                int pw, ph;
                lumo_obmc_overlap_size(0, w, h, step4, sx, sy, &pw, &ph);
                if (one(0, n, x4, mi_row, pw, ph))
                    return -1;
            }
            x4 += step4;
        }
    }
    if (al) {
        const int h4 = lumo_block_h(bs) >> 2;
        // Same rule for the left column, by height. Example: a 32-high block allows 3 neighbours.
        const int limit = lumo_block_h_log2[bs] - 2 < 4 ? lumo_block_h_log2[bs] - 2 : 4;
        const int end = hdr->d.i_mi_rows < mi_row + h4 ? hdr->d.i_mi_rows : mi_row + h4;
        for (int y4 = mi_row, count = 0; count < limit && y4 < end;) {
            // Reads the odd 4x4 row of each pair in the column to the left.
            const lumo_block_rec_t *n = fs->pp_mi[(y4 | 1) * fs->i_mi_stride + mi_col - 1];
            if (!n)
                return fail(r, b, "OBMC neighbour missing");
            int step4 = lumo_block_h(n->i_bsize) >> 2;
            step4 = step4 < 2 ? 2 : step4 > 16 ? 16 : step4;
            if (n->i_ref[0] > LUMO_INTRA_FRAME) {
                count++;
                int pw, ph;
                lumo_obmc_overlap_size(1, w, h, step4, sx, sy, &pw, &ph);
                if (one(1, n, mi_col, y4, pw, ph))
                    return -1;
            }
            y4 += step4;
        }
    }
    return 0;
}

// compute_prediction of an inter block (not intra block copy): every plane predicted into the
// block buffer, then copied into the frame as far as the transform blocks may reach.
int predict_inter_block(lumo_recon_t *r, layout_t *lay, const lumo_block_rec_t *b, const bool *au,
                        const bool *al, const bool *sm, uint8_t *const *out = nullptr,
                        const ptrdiff_t *out_stride = nullptr)
{
    // Predicts every plane into lay->pred: intra part, then motion, then the inter-intra blend,
    // then OBMC. Each plane is then written to the caller's buffers or into the frame.
    const lumo_frame_state_t *fs = r->p_fs;
    inter_ctx_t ic{};
    ic.b = b;
    r->stats.i_inter_blocks++;
    // The first reference must be LAST..ALTREF, and a second reference may not exceed ALTREF.
    if (b->i_ref[0] < LUMO_LAST_FRAME || b->i_ref[0] > LUMO_ALTREF_FRAME || b->i_ref[1] > LUMO_ALTREF_FRAME)
        return fail(r, b, "inter block without a reference frame");
    const bool ii = (b->i_flags & LUMO_BF_INTERINTRA) != 0;
    if (ii && b->i_ref[1] != LUMO_INTRA_FRAME)
        return fail(r, b, "inter-intra block with a second reference");
    // The local warp model is estimated once here and shared by all planes through ic.
    if (b->i_motion_mode == LUMO_LOCALWARP && local_warp(r, lay, &ic))
        return -1;
    const int planes = b->b_has_chroma ? r->i_planes : 1;
    // Mask for the position within the superblock, used to index the decoded map.
    const int sb_mask = r->i_sb_mi - 1;
    for (int p = 0; p < planes; p++) {
        const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
        const int psz = lumo_tab::subsampled_size[b->i_bsize][sx][sy];
        // An index of LUMO_BLOCK_SIZES or more means no plane size exists for this block and
        // subsampling.
        if (psz >= LUMO_BLOCK_SIZES)
            return fail(r, b, "block size without a plane size");
        const int pw = lumo_block_w(psz), ph = lumo_block_h(psz);
        const int base_x = (b->i_mi_col >> sx) * 4, base_y = (b->i_mi_row >> sy) * 4;
        uint8_t *pred = lay->pred;
        if (ii) {
            static const uint8_t kModes[4] = {LUMO_DC_PRED, LUMO_V_PRED, LUMO_H_PRED, LUMO_SMOOTH_PRED};
            // Position within the superblock in plane 4x4 units. decoded is indexed one further
            // on, because entry 0 of each row and column stands for -1.
            const int sbr = (b->i_mi_row & sb_mask) >> sy, sbc = (b->i_mi_col & sb_mask) >> sx;
            lumo_ipred_block_t ib{};
            ib.p_src = r->p_plane[p] + (ptrdiff_t)base_y * r->i_stride[p] + base_x;
            ib.i_stride = r->i_stride[p];
            ib.i_plane = p, ib.i_x = base_x, ib.i_y = base_y, ib.i_w = pw, ib.i_h = ph;
            ib.i_plane_w = (r->p_hdr->d.i_mi_cols * 4) >> sx,
            ib.i_plane_h = (r->p_hdr->d.i_mi_rows * 4) >> sy;
            ib.b_have_left = al[p], ib.b_have_above = au[p];
            // Above-right is the entry just past the block's right edge on the row above.
            // Below-left is the entry just below the block in the column to the left.
            ib.b_have_above_right = r->decoded[p][sbr][sbc + (pw >> 2) + 1] != 0;
            ib.b_have_below_left = r->decoded[p][sbr + (ph >> 2) + 1][sbc] != 0;
            // The low two bits of the inter-intra mode pick DC, V, H or SMOOTH.
            ib.i_mode = kModes[b->i_interintra_mode & 3];
            ib.b_smooth_neighbour = sm[p];
            ib.b_edge_filter = r->p_seq->b_enable_intra_edge_filter != 0;
            ib.i_filter_mode = -1;
            if (lumo_ipred_predict(r->p_ipred, lay->intra, &ib))
                return fail(r, b, "inter-intra prediction refused");
        }
        // The block's own size in plane samples, which for chroma of small blocks falls under the
        // plane block size. Example: a 4x4 luma block at 4:2:0 gives 2x2, while the chroma block
        // is 4x4.
        const int full_w = lumo_block_w(b->i_bsize) >> sx, full_h = lumo_block_h(b->i_bsize) >> sy;
        int pred_w = full_w, pred_h = full_h;
        // Rounded down to the 2x2 (or 2x1, 1x2) group of 4x4 units that shares this chroma block.
        int cand_row = (b->i_mi_row >> sy) << sy, cand_col = (b->i_mi_col >> sx) << sx;
        bool some_intra = false;
        // Checks every 4x4 of the group. A missing or intra member makes the whole plane block be
        // predicted from this block alone with its own motion.
        for (int y = 0; y < (ph >> 2) << sy; y++)
            for (int x = 0; x < (pw >> 2) << sx; x++) {
                const int rr = cand_row + y, cc = cand_col + x;
                const lumo_block_rec_t *n =
                    rr < fs->i_mi_rows && cc < fs->i_mi_cols ? fs->pp_mi[rr * fs->i_mi_stride + cc] : nullptr;
                if (!n || n->i_ref[0] <= LUMO_INTRA_FRAME)
                    some_intra = true;
            }
        if (some_intra)
            pred_w = pw, pred_h = ph, cand_row = b->i_mi_row, cand_col = b->i_mi_col;
        if (pred_w < pw || pred_h < ph)
            r->stats.i_sub8x8_chroma += p == 1;
        // Tiles the plane block with pieces of each group member's size, each predicted with that
        // member's motion. It runs once when a piece covers the whole block.
        for (int y = 0, rr = 0; y < ph; y += pred_h, rr++)
            for (int x = 0, cc = 0; x < pw; x += pred_w, cc++) {
                const lumo_block_rec_t *cand = fs->pp_mi[(cand_row + rr) * fs->i_mi_stride + cand_col + cc];
                if (!cand)
                    return fail(r, b, "prediction block without a record");
                if (predict_inter(r, lay, &ic, cand, p, base_x + x, base_y + y, pred_w, pred_h,
                                  pred + (ptrdiff_t)y * kPredStride + x, kPredStride))
                    return -1;
            }
        if (ii) {
            // The wedge inter-intra mask uses sign 0 and the low 4 bits of i_wedge. The other
            // modes build a smooth weight mask in lay->mask.
            if (b->i_flags & LUMO_BF_WEDGE_II) {
                const uint8_t *m = lumo_wedge_mask(b->i_bsize, 0, b->i_wedge & 15);
                if (!m)
                    return fail(r, b, "wedge inter-intra on a size without wedges");
                lumo_mc_interintra(r->p_mc, pred, kPredStride, lay->intra, LUMO_IPRED_STRIDE, m,
                                   lumo_block_w(b->i_bsize), pw, ph, sx, sy, &lay->mc);
            } else {
                lumo_ii_mask(lay->mask, kPredStride, b->i_interintra_mode & 3, pw, ph);
                lumo_mc_interintra(r->p_mc, pred, kPredStride, lay->intra, LUMO_IPRED_STRIDE, lay->mask,
                                   kPredStride, pw, ph, 0, 0, &lay->mc);
            }
        }
        // OBMC works on the already blended prediction, as the last step before output.
        if (b->i_motion_mode == LUMO_OBMC && obmc(r, lay, b, p, pw, ph, pred))
            return -1;
        // The caller's buffers receive the full pw x ph. Nothing is written to the frame, and no
        // clipping is applied.
        if (out) {
            for (int k = 0; k < ph; k++)
                memcpy(out[p] + (ptrdiff_t)k * out_stride[p], pred + k * kPredStride, (size_t)pw);
            continue;
        }
        // Samples past the frame are kept only as far as a transform block that starts inside
        // it reaches.
        const int lim_w = ((r->p_hdr->d.i_mi_cols * 4) >> sx) + LUMO_RECON_MARGIN - base_x;
        const int lim_h = ((r->p_hdr->d.i_mi_rows * 4) >> sy) + LUMO_RECON_MARGIN - base_y;
        const int cw = pw < lim_w ? pw : lim_w, ch = ph < lim_h ? ph : lim_h;
        uint8_t *dst = r->p_plane[p] + (ptrdiff_t)base_y * r->i_stride[p] + base_x;
        for (int k = 0; k < ch; k++)
            memcpy(dst + (ptrdiff_t)k * r->i_stride[p], pred + k * kPredStride, (size_t)cw);
    }
    return 0;
}

} // namespace

// Zeroes r, stores the function tables, and records the plane pointers and strides only for the
// planes present (1 when monochrome). It then sets up the scratch. Returns 0, or -1 with "out of
// memory" in r->p_error.
int lumo_recon_open(lumo_recon_t *r, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                    lumo_frame_state_t *fs, const lumo_ipred_fns_t *ipred, const lumo_itx_fns_t *itx,
                    const lumo_mc_fns_t *mc, uint8_t *const planes[3], const ptrdiff_t strides[3])
{
    memset(r, 0, sizeof(*r));
    r->p_seq = seq, r->p_hdr = hdr, r->p_fs = fs, r->p_ipred = ipred, r->p_itx = itx, r->p_mc = mc;
    r->i_planes = seq->b_mono_chrome ? 1 : 3;
    r->i_ss_x = seq->i_subsampling_x, r->i_ss_y = seq->i_subsampling_y;
    // Superblock side in 4x4 units: 32 for 128x128 superblocks, 16 for 64x64.
    r->i_sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
    for (int p = 0; p < r->i_planes; p++)
        r->p_plane[p] = planes[p], r->i_stride[p] = strides[p];
    layout_t *lay = (layout_t *)lumo_malloc(sizeof(layout_t));
    if (!lay)
        return snprintf(r->p_error, sizeof(r->p_error), "out of memory"), -1;
    memset(&lay->tile, 0, sizeof(lay->tile));
    // If the tile cannot open, the scratch is freed so that a failed open leaves p_layout null.
    if (lumo_syntax_tile_open(&lay->tile, seq, hdr, fs)) {
        lumo_free(lay);
        return snprintf(r->p_error, sizeof(r->p_error), "out of memory"), -1;
    }
    // Copy of the header with reference-frame motion off, used only for local warp samples.
    lay->spatial_hdr = *hdr;
    lay->spatial_hdr.b_use_ref_frame_mvs = 0;
    r->p_layout = lay;
    return 0;
}

// Re-copies the header that r->p_hdr points to into the warp-sample copy and clears the
// statistics. Does nothing before a successful open.
void lumo_recon_refresh(lumo_recon_t *r)
{
    layout_t *lay = (layout_t *)r->p_layout;
    if (!lay)
        return;
    lay->spatial_hdr = *r->p_hdr;
    lay->spatial_hdr.b_use_ref_frame_mvs = 0;
    memset(&r->stats, 0, sizeof(r->stats));
}

// Clearing p_layout makes a second close a no-op.
void lumo_recon_close(lumo_recon_t *r)
{
    layout_t *lay = (layout_t *)r->p_layout;
    if (lay) {
        lumo_syntax_tile_close(&lay->tile);
        lumo_free(lay);
    }
    r->p_layout = nullptr;
}

// Finds the tile holding the superblock by walking the start tables. It stores the tile's bounds
// for availability checks and the tile copy, then resets the decoded map.
void lumo_recon_begin_sb(lumo_recon_t *r, int mi_row, int mi_col)
{
    const lumo_frame_hdr_t *h = r->p_hdr;
    r->i_sb_row = mi_row, r->i_sb_col = mi_col;
    int tc = 0, tr = 0;
    while (tc + 1 < h->tile.i_cols && mi_col >= h->d.i_mi_col_starts[tc + 1])
        tc++;
    while (tr + 1 < h->tile.i_rows && mi_row >= h->d.i_mi_row_starts[tr + 1])
        tr++;
    r->i_tile_col_start = h->d.i_mi_col_starts[tc], r->i_tile_col_end = h->d.i_mi_col_starts[tc + 1];
    r->i_tile_row_start = h->d.i_mi_row_starts[tr], r->i_tile_row_end = h->d.i_mi_row_starts[tr + 1];
    layout_t *lay = (layout_t *)r->p_layout;
    lay->tile.i_mi_row_start = r->i_tile_row_start, lay->tile.i_mi_row_end = r->i_tile_row_end;
    lay->tile.i_mi_col_start = r->i_tile_col_start, lay->tile.i_mi_col_end = r->i_tile_col_end;
    for (int p = 0; p < r->i_planes; p++) {
        const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
        // Distance to the tile's right and bottom edges, in plane 4x4 units, measured from the
        // superblock origin.
        const int w4 = (r->i_tile_col_end - mi_col) >> sx, h4 = (r->i_tile_row_end - mi_row) >> sy;
        // Row -1 is marked available only for columns inside the tile, and column -1 only for rows
        // inside it. Everything inside the superblock starts at 0 and is set as transform blocks
        // finish.
        for (int y = -1; y <= (r->i_sb_mi >> sy); y++)
            for (int x = -1; x <= (r->i_sb_mi >> sx); x++)
                r->decoded[p][y + 1][x + 1] = (y < 0 && x < w4) || (x < 0 && y < h4);
        // Clears the entry below the superblock's last row in column -1, so below-left never
        // reaches past the superblock.
        r->decoded[p][(r->i_sb_mi >> sy) + 1][0] = 0;
    }
}

// Rebuilds one block in place. Intra block copy and inter blocks are predicted first, then each
// layout entry adds its residual; intra predicts each transform block from its rebuilt neighbours
// just before its residual. The decoded map is marked after each entry, which makes later blocks'
// above-right and below-left checks depend on this order.
int lumo_recon_block(lumo_recon_t *r, const lumo_block_rec_t *b)
{
    const bool intrabc = lumo_rec_is_intrabc(b);
    const bool inter = lumo_rec_is_inter(b);
    layout_t *lay = (layout_t *)r->p_layout;
    if (inter && !intrabc && r->p_hdr->d.b_frame_is_intra)
        return fail(r, b, "inter block in an intra frame");
    if (intrabc && predict_intrabc(r, lay, b))
        return -1;
    lumo_block_rec_t tmp = *b;
    // The layout is computed as if the block had a residual, so skipped blocks still get
    // prediction-sized transform blocks.
    tmp.b_skip = 0; // the layout of the prediction does not depend on the residual
    const int n =
        lumo_syntax_tu_layout(&lay->tile, &tmp, lay->pos, (int)(sizeof(lay->pos) / sizeof(lay->pos[0])));
    if (n < 0)
        return fail(r, b, "transform layout refused");
    const lumo_frame_state_t *fs = r->p_fs;
    // Skipped blocks use no records, so the range is checked only for coded ones.
    if (!b->b_skip && (int64_t)b->i_tu_first + b->i_tu_count > fs->i_tu_count)
        return fail(r, b, "transform units beyond the frame's records");
    const lumo_tu_rec_t *tus = fs->p_tus + b->i_tu_first;
    int next_tu = 0;
    const int sb_mask = r->i_sb_mi - 1;
    const uint8_t *maps = fs->p_palette_maps ? fs->p_palette_maps + b->i_palette_map : nullptr;
    const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
    // Chroma map sides under 4 get 2 added. Example: a 4x4 block at 4:2:0 gives 2x2, which becomes
    // a 4x4 map.
    int cbw = bw >> r->i_ss_x, cbh = bh >> r->i_ss_y;
    if (cbw < 4)
        cbw += 2;
    if (cbh < 4)
        cbh += 2;
    // Luma map then chroma map, each counted only when that palette is used. Together they must
    // fit in the frame's map pool.
    const int64_t map_need = (b->i_pal_size_y ? bw * bh : 0) + (b->i_pal_size_uv ? cbw * cbh : 0);
    if (map_need && (!maps || (int64_t)b->i_palette_map + map_need > fs->i_map_count))
        return fail(r, b, "palette map beyond the frame's records");
    bool au[3], al[3], sm[3];
    for (int p = 0; p < r->i_planes; p++) {
        availability(r, b, p, &au[p], &al[p]);
        sm[p] = smooth_neighbour(r, b, p, au[p], al[p]);
    }
    // Inter blocks are predicted whole before the loop. Inside it they only add residuals.
    if (inter && !intrabc && predict_inter_block(r, lay, b, au, al, sm))
        return -1;
    for (int i = 0; i < n; i++) {
        const lumo_tu_pos_t &lp = lay->pos[i];
        const int p = lp.i_plane, tx = lp.i_tx_size;
        const int sx = p ? r->i_ss_x : 0, sy = p ? r->i_ss_y : 0;
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        const int x = lp.i_x4 * 4, y = lp.i_y4 * 4;
        uint8_t *dst = r->p_plane[p] + (ptrdiff_t)y * r->i_stride[p] + x;
        const int bx4 = b->i_mi_col >> sx, by4 = b->i_mi_row >> sy;
        const int ox = lp.i_x4 - bx4, oy = lp.i_y4 - by4; // offset in the block, 4x4 units
        // Position within the superblock in plane 4x4 units. Example: chroma i_y4 = 10, sy = 1,
        // 16-unit superblocks gives ((20 & 15) >> 1) = 2.
        const int sbr = (((lp.i_y4 << sy) & sb_mask) >> sy), sbc = (((lp.i_x4 << sx) & sb_mask) >> sx);
        const int step_x = w >> 2, step_y = h >> 2;
        if (inter) {
            if (residual_tu(r, b, tus, &next_tu, lp, dst))
                return -1;
            for (int k = 0; k < step_y; k++)
                for (int j = 0; j < step_x; j++)
                    r->decoded[p][sbr + k + 1][sbc + j + 1] = 1;
            continue;
        }

        lumo_ipred_block_t ib{};
        ib.p_src = dst;
        ib.i_stride = r->i_stride[p];
        ib.i_plane = p, ib.i_x = x, ib.i_y = y, ib.i_w = w, ib.i_h = h;
        ib.i_plane_w = (r->p_hdr->d.i_mi_cols * 4) >> sx, ib.i_plane_h = (r->p_hdr->d.i_mi_rows * 4) >> sy;
        // A transform block not on the block's left or top edge always has its inner neighbour,
        // which is rebuilt earlier in the same block.
        ib.b_have_left = al[p] || ox > 0;
        ib.b_have_above = au[p] || oy > 0;
        ib.b_have_above_right = r->decoded[p][sbr][sbc + step_x + 1] != 0;
        ib.b_have_below_left = r->decoded[p][sbr + step_y + 1][sbc] != 0;
        ib.i_mode = p ? b->i_uv_mode : b->i_y_mode;
        ib.i_angle_delta = p ? b->i_angle_uv : b->i_angle_y;
        ib.b_smooth_neighbour = sm[p];
        ib.b_edge_filter = r->p_seq->b_enable_intra_edge_filter != 0;
        ib.i_filter_mode = (p == 0 && (b->i_flags & LUMO_BF_FILTER_INTRA)) ? b->i_filter_intra_mode : -1;
        const int pal_n = p ? b->i_pal_size_uv : b->i_pal_size_y;
        if (pal_n) {
            if (!maps)
                return fail(r, b, "palette map missing");
            // When a luma palette exists, the chroma map follows its bw * bh entries. The pointer
            // is then moved to this transform block's offset within the block.
            const uint8_t *m = maps + (p && b->i_pal_size_y ? bw * bh : 0);
            const int ms = p ? cbw : bw;
            ib.p_palette = b->i_pal_colors[p];
            ib.p_pal_map = m + oy * 4 * ms + ox * 4;
            ib.i_pal_stride = ms;
        }
        alignas(32) int16_t cfl[32 * 32];
        if (!pal_n && p > 0 && ib.i_mode == LUMO_UV_CFL_PRED) {
            // Luma position covering this chroma block. The remaining width and height up to the
            // last luma transform block's edge tell cfl_luma how far valid luma extends.
            const int lx = x << sx, ly = y << sy;
            const uint8_t *luma = r->p_plane[0] + (ptrdiff_t)ly * r->i_stride[0] + lx;
            if (w > 32 || h > 32)
                return fail(r, b, "chroma-from-luma on a block over 32 samples");
            const int sum = r->p_ipred->cfl_luma(cfl, luma, r->i_stride[0], w, h, sx, sy,
                                                 r->i_max_luma_w - lx, r->i_max_luma_h - ly);
            const int sh = lumo_tx_w_log2[tx] + lumo_tx_h_log2[tx];
            ib.p_cfl_luma = cfl;
            // Rounded average over the w * h samples. Example: 16x8 gives sh = 7, so (sum + 64) >>
            // 7.
            ib.i_cfl_avg = (sum + (1 << (sh - 1))) >> sh;
            ib.i_cfl_alpha = p == 1 ? b->i_cfl_alpha_u : b->i_cfl_alpha_v;
        }
        alignas(32) uint8_t pred[LUMO_IPRED_STRIDE * 64];
        if (lumo_ipred_predict(r->p_ipred, pred, &ib))
            return fail(r, b, "intra prediction refused the block");
        for (int k = 0; k < h; k++)
            memcpy(dst + (ptrdiff_t)k * r->i_stride[p], pred + k * LUMO_IPRED_STRIDE, (size_t)w);
        // Records the right and bottom edge of the latest luma transform block, for later
        // chroma-from-luma reads.
        if (p == 0)
            r->i_max_luma_w = x + w, r->i_max_luma_h = y + h;

        // The residual is added only after the prediction is in the frame, because the inverse
        // transform adds in place.
        if (residual_tu(r, b, tus, &next_tu, lp, dst))
            return -1;
        for (int k = 0; k < step_y; k++)
            for (int j = 0; j < step_x; j++)
                r->decoded[p][sbr + k + 1][sbc + j + 1] = 1;
    }
    // Every record of a coded block must be used by the layout; leftovers mean the layout and the
    // stored units disagree.
    if (!b->b_skip && next_tu != b->i_tu_count)
        return fail(r, b, "transform units left over");
    return 0;
}

// Prediction only, into the caller's buffers: nothing is written to the frame and the decoded map
// is left alone. Availability comes from the tile of the latest lumo_recon_begin_sb.
int lumo_recon_predict_inter(lumo_recon_t *r, const lumo_block_rec_t *b, uint8_t *const out[3],
                             const ptrdiff_t out_stride[3])
{
    if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b))
        return fail(r, b, "not an inter block");
    layout_t *lay = (layout_t *)r->p_layout;
    bool au[3], al[3], sm[3];
    for (int p = 0; p < r->i_planes; p++) {
        availability(r, b, p, &au[p], &al[p]);
        sm[p] = smooth_neighbour(r, b, p, au[p], al[p]);
    }
    return predict_inter_block(r, lay, b, au, al, sm, out, out_stride);
}

namespace {

// A null node or PARTITION_NOTHING adds nothing. SPLIT recurses into its four children in order.
// Other partitions rebuild up to four block records, skipping nulls. The first failure stops the
// walk.
int recon_node(lumo_recon_t *r, const lumo_sb_tree_t *node)
{
    if (!node || node->i_partition == LUMO_PARTITION_NOTHING)
        return 0;
    if (node->i_partition == LUMO_PARTITION_SPLIT) {
        for (int i = 0; i < 4; i++)
            if (recon_node(r, node->p_child[i]))
                return -1;
        return 0;
    }
    for (int i = 0; i < 4; i++)
        if (node->p_blocks[i] && lumo_recon_block(r, node->p_blocks[i]))
            return -1;
    return 0;
}

} // namespace

int lumo_recon_sb(lumo_recon_t *r, const lumo_sb_tree_t *tree, int mi_row, int mi_col)
{
    // Tile bounds and the decoded map must be reset before any block of the superblock is rebuilt.
    lumo_recon_begin_sb(r, mi_row, mi_col);
    return recon_node(r, tree);
}

int lumo_recon_frame(lumo_recon_t *r, const lumo_sb_tree_t *const *sbs)
{
    // Superblocks are counted by rounding up, and sbs is read row-major with that column count.
    // Example: 30 4x4 columns with 16-unit superblocks give 2 columns.
    const int cols = (r->p_hdr->d.i_mi_cols + r->i_sb_mi - 1) / r->i_sb_mi;
    const int rows = (r->p_hdr->d.i_mi_rows + r->i_sb_mi - 1) / r->i_sb_mi;
    for (int sr = 0; sr < rows; sr++)
        for (int sc = 0; sc < cols; sc++)
            if (lumo_recon_sb(r, sbs[sr * cols + sc], sr * r->i_sb_mi, sc * r->i_sb_mi))
                return -1;
    return 0;
}
