// Inter block mode decision: motion search per reference, the single-reference modes and the
// skip candidate, then the intra families bounded by the inter result, and the winner's final
// encode. Every candidate is predicted exactly as a decoder predicts it and coded for real.
#include <algorithm>
#include <cstring>

#include "bitstream/bitcost.h"
#include "encoder/me.h"
#include "encoder/mvpred.h"
#include "encoder/recon.h"
#include "encoder/search_impl.h"

namespace lumo_search_impl {

namespace {

// Blocks may reach this far beyond the picture edges (pels): the reference pictures keep their
// edge samples repeated at least this far plus the interpolation filter's reach.
constexpr int kRefMargin = 128;
constexpr int kMvMax = 8184;

// A candidate's coded form: its record, its cost and whether it is coded without residual.
struct cand_t {
    lumo_block_rec_t rec;
    int64_t cost = COST_MAX;
    bool skip = false;
    int luma_type = LUMO_DCT_DCT;
    bool b_unit_types = false; // luma types per transform unit in coding order
    uint8_t unit_types[256];
};

// What the motion search found for one reference.
struct ref_search_t {
    bool b_active = false;
    lumo_mv_stack_t stack;
    int32_t mv = 0;
    int64_t cost = COST_MAX;
    bool b_found = false;
};

int64_t weighted_of(const searcher &w, const int64_t sse[3])
{
    return w.weighted(sse);
}

// Names b in the frame's 4x4 map over its visible area: the chroma of small blocks is predicted
// from the records found there.
void mark_block(searcher &w, lumo_block_rec_t *b)
{
    lumo_frame_state_t *fs = w.fs;
    const int bs = b->i_bsize;
    const int rows = std::min(lumo_block_h(bs) >> 2, w.mi_rows - b->i_mi_row);
    const int cols = std::min(lumo_block_w(bs) >> 2, w.mi_cols - b->i_mi_col);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++)
            fs->pp_mi[(size_t)(b->i_mi_row + y) * fs->i_mi_stride + b->i_mi_col + x] = b;
}

// Forms b's prediction into the search's prediction buffers. false when it cannot be formed.
bool predict(searcher &w, lumo_block_rec_t *b)
{
    mark_block(w, b);
    const ptrdiff_t st[3] = {LUMO_INTER_PRED_STRIDE, LUMO_INTER_PRED_STRIDE, LUMO_INTER_PRED_STRIDE};
    return lumo_recon_predict_inter(w.s->p_recon, b, w.s->p_inter_pred, st) == 0;
}

// Geometry of plane p of b's prediction: top-left sample, size, and the part inside the coded area.
struct plane_area_t {
    int x, y, w, h, vw, vh;
};
plane_area_t plane_area(const searcher &w, const lumo_block_rec_t *b, int p)
{
    const int sx = p ? w.fe->i_ss_x : 0, sy = p ? w.fe->i_ss_y : 0;
    const int psz = subsampled_size[b->i_bsize][sx][sy];
    plane_area_t a;
    a.x = (b->i_mi_col >> sx) * 4, a.y = (b->i_mi_row >> sy) * 4;
    a.w = lumo_block_w(psz), a.h = lumo_block_h(psz);
    a.vw = std::min(a.w, ((w.mi_cols * 4) >> sx) - a.x);
    a.vh = std::min(a.h, ((w.mi_rows * 4) >> sy) - a.y);
    return a;
}

// SSE of the prediction against the source, per plane, over the coded area.
void pred_sse(const searcher &w, const lumo_block_rec_t *b, int64_t sse[3])
{
    sse[0] = sse[1] = sse[2] = 0;
    const int planes = b->b_has_chroma ? w.fe->i_planes : 1;
    for (int p = 0; p < planes; p++) {
        const plane_area_t a = plane_area(w, b, p);
        if (a.vw <= 0 || a.vh <= 0)
            continue;
        const lumo_fe_plane_t &sp = w.fe->src[p];
        sse[p] = (int64_t)w.fe->p_dsp->dist.sse(sp.p + (ptrdiff_t)a.y * sp.i_stride + a.x, sp.i_stride,
                                                w.s->p_inter_pred[p], LUMO_INTER_PRED_STRIDE, a.vw, a.vh);
    }
}

// The record of an inter candidate of reference ref (single prediction) with default tools.
void set_single(lumo_block_rec_t *b, int ref, int mode, int32_t mv, int ref_mv_idx)
{
    b->i_flags = LUMO_BF_INTER;
    b->i_ref[0] = (int8_t)ref, b->i_ref[1] = LUMO_NONE_FRAME;
    b->i_y_mode = (uint8_t)mode, b->i_uv_mode = LUMO_DC_PRED;
    b->i_angle_y = b->i_angle_uv = 0;
    b->i_filter_intra_mode = 0;
    b->i_pal_size_y = b->i_pal_size_uv = 0;
    b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
    b->i_interp_filter = LUMO_EIGHTTAP | LUMO_EIGHTTAP << 4;
    b->i_motion_mode = LUMO_SIMPLE;
    b->i_compound_type = LUMO_COMPOUND_AVERAGE;
    b->i_interintra_mode = 0, b->i_wedge = 0;
    b->i_ref_mv_idx = (uint8_t)ref_mv_idx;
    b->i_mv[0] = mv, b->i_mv[1] = 0;
    b->b_skip = 0, b->b_skip_mode = 0;
    b->i_txfm_split = 0;
}

// Reach of a local warp model below the block's translated position: the model moves no sample
// by more than a quarter of its distance from the block centre (at most 16 rows in a 128 block),
// and the warp filter reads up to 8 rows further.
constexpr int kWarpReach = 32;

// Whether the vector of b towards its reference l keeps the block within the part of the
// reference that the search may read: the padded picture, and of a reference still being coded
// the rows that are final by the time the block's SB runs.
bool mv_allowed(const searcher &w, const lumo_block_rec_t *b, int l)
{
    const int32_t mv = b->i_mv[l];
    const int x = b->i_mi_col * 4, y = b->i_mi_row * 4;
    const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
    const int mx = lumo_mv_x(mv), my = lumo_mv_y(mv);
    if (std::abs(mx) > kMvMax || std::abs(my) > kMvMax)
        return false;
    const int ref = b->i_ref[l];
    if (ref >= LUMO_LAST_FRAME && ref <= LUMO_ALTREF_FRAME) {
        const int reach = w.fe->i_mv_reach_y[ref - LUMO_LAST_FRAME];
        if (reach != INT32_MAX && my > reach - (b->i_motion_mode == LUMO_LOCALWARP ? kWarpReach * 8 : 0))
            return false;
    }
    const int W = w.fe->hdr.d.i_frame_width, H = w.fe->hdr.d.i_frame_height;
    return x * 8 + mx >= -kRefMargin * 8 && (x + bw) * 8 + mx <= (W + kRefMargin) * 8 &&
           y * 8 + my >= -kRefMargin * 8 && (y + bh) * 8 + my <= (H + kRefMargin) * 8;
}

// The AV1 reference-MV stack of b for its references as they stand.
bool find_stack(searcher &w, const lumo_block_rec_t *b, int compound, lumo_mv_stack_t *st)
{
    const lumo_mvpred_t &mp = w.t->mvpred;
    return mp.find_stack && mp.find_stack(mp.p_opaque, w.t, b, compound, st) == 0;
}

// Rounds a vector to the precision the frame codes (quarter pels without high precision).
int32_t lower_precision(const lumo_frame_hdr_t &h, int32_t mv)
{
    if (h.b_allow_high_precision_mv)
        return mv;
    auto low = [](int v) { return (v & 1) ? v + (v > 0 ? -1 : 1) : v; };
    return lumo_mv_pack(low(lumo_mv_y(mv)), low(lumo_mv_x(mv)));
}

// Integer and sub-pel motion search of b against reference ref from the predictor pred.
bool motion_search(searcher &w, const lumo_block_rec_t *b, int ref, int32_t pred, int range, int32_t *mv,
                   int64_t *cost)
{
    lumo_frame_enc_t *fe = w.fe;
    const int slot = fe->hdr.i_ref_frame_idx[ref - LUMO_LAST_FRAME];
    const lumo_recon_ref_t &rr = fe->refs[slot];
    if (!rr.p_plane[0])
        return false;
    const int x = b->i_mi_col * 4, y = b->i_mi_row * 4;
    const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
    lumo_me_params_t p{};
    p.i_level = fe->speed.i_me_level;
    p.i_range = std::max(1, range);
    p.i_method =
        bw == 128 && !lumo_sf_has(w.s->i_sf_flags, LUMO_SF_ME_128) ? 1 : lumo_me_method(p.i_level, p.i_range);
    p.i_caller = LUMO_ME_BLOCK;
    p.i_w = bw, p.i_h = bh;
    const lumo_fe_plane_t &sp = fe->src[0];
    p.p_src = sp.p + (ptrdiff_t)y * sp.i_stride + x;
    p.i_src_stride = sp.i_stride;
    p.p_ref = rr.p_plane[0] + (ptrdiff_t)y * rr.i_stride[0] + x;
    p.i_ref_stride = rr.i_stride[0];
    p.i_pred = pred;
    p.i_lambda = lumo_me_lambda(w.s->i_qindex);
    p.p_mv_costs = fe->p_mv_costs;
    p.b_allow_hp = fe->hdr.b_allow_high_precision_mv;
    p.b_subpel_sad = p.i_method == 3;
    p.b_extended = p.i_level > 2;
    const int W = fe->hdr.d.i_frame_width, H = fe->hdr.d.i_frame_height;
    const int px = lumo_mv_x(pred), py = lumo_mv_y(pred);
    p.i_mv_min_x = std::max({-kMvMax, (-x - kRefMargin) * 8, px - LUMO_ME_WINDOW});
    p.i_mv_max_x = std::min({kMvMax, (W + kRefMargin - x - bw) * 8, px + LUMO_ME_WINDOW});
    p.i_mv_min_y = std::max({-kMvMax, (-y - kRefMargin) * 8, py - LUMO_ME_WINDOW});
    p.i_mv_max_y = std::min({kMvMax, (H + kRefMargin - y - bh) * 8, py + LUMO_ME_WINDOW,
                             fe->i_mv_reach_y[ref - LUMO_LAST_FRAME] - 8});
    if (p.i_mv_min_x > p.i_mv_max_x || p.i_mv_min_y > p.i_mv_max_y)
        return false;
    const lumo_me_kernels_t k{&fe->p_dsp->dist, &fe->p_dsp->mc};
    if (lumo_motion_search(&k, &p, nullptr, 0) || !p.b_found)
        return false;
    *mv = lower_precision(fe->hdr, p.i_best_mv);
    *cost = p.i_best_cost;
    return true;
}

// Search range towards a reference: the configured range scaled by the reference's temporal
// distance over that of the nearest reference.
int range_of(const searcher &w, int ref)
{
    const lumo_frame_enc_t *fe = w.fe;
    const int base = std::min(fe->cfg.i_me_range > 0 ? fe->cfg.i_me_range : 64, 256);
    auto dist = [fe](int r) {
        const int slot = fe->hdr.i_ref_frame_idx[r - LUMO_LAST_FRAME];
        return std::max(1, std::abs(fe->i_poc - fe->i_ref_poc[slot]));
    };
    int nearest = 1 << 30;
    for (int r = LUMO_LAST_FRAME; r <= LUMO_ALTREF_FRAME; r++)
        if (fe->i_ref_mask >> (r - LUMO_LAST_FRAME) & 1)
            nearest = std::min(nearest, dist(r));
    return std::min(256, base * dist(ref) / std::max(1, std::min(nearest, dist(ref))));
}

} // namespace

// Codes the inter block b with the prediction already formed: prediction only when skip,
// otherwise the residual (final encode).
int64_t searcher::inter_reencode(lumo_block_rec_t *b, int luma_type, bool skip, const ctx_span_t &sp,
                                 const uint8_t *ctx0)
{
    if (!predict(*this, b))
        return -1;
    if (!skip) {
        const int rdoq = s->b_rdoq;
        s->b_rdoq = 1; // the final encode of inter frames always optimises the levels
        const int64_t c = final_encode(b, luma_type, sp, ctx0);
        s->b_rdoq = rdoq;
        return c;
    }
    const int planes = b->b_has_chroma ? fe->i_planes : 1;
    for (int p = 0; p < planes; p++) {
        const plane_area_t a = plane_area(*this, b, p);
        lumo_fe_plane_t &rp = fe->rec[p];
        for (int i = 0; i < a.h; i++)
            memcpy(rp.p + (ptrdiff_t)(a.y + i) * rp.i_stride + a.x,
                   s->p_inter_pred[p] + (ptrdiff_t)i * LUMO_INTER_PRED_STRIDE, (size_t)a.w);
    }
    int64_t sse[3];
    pred_sse(*this, b, sse);
    b->b_skip = 1;
    b->i_tu_first = (uint32_t)s->i_tu, b->i_tu_count = 0;
    const int64_t rate = lumo_syntax_mode_rate(t, b);
    // contexts as the walk leaves them after a skipped block
    ctx_load(fe, t, sp, ctx0);
    const int bw4 = lumo_block_w(b->i_bsize) >> 2, bh4 = lumo_block_h(b->i_bsize) >> 2;
    for (int p = 0; p < 1 + 2 * b->b_has_chroma && p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int x0 = b->i_mi_col >> sx, x1 = (b->i_mi_col + bw4) >> sx;
        const int y0 = b->i_mi_row >> sy, y1 = (b->i_mi_row + bh4) >> sy;
        memset(t->p_above_level[p] + x0, 0, (size_t)(x1 - x0));
        memset(t->p_above_dc[p] + x0, 0, (size_t)(x1 - x0));
        memset(t->p_left_level[p] + y0, 0, (size_t)(y1 - y0));
        memset(t->p_left_dc[p] + y0, 0, (size_t)(y1 - y0));
    }
    lumo_syntax_store_block(t, b);
    return rd(weighted_of(*this, sse), rate);
}

namespace {

// Whether AV1 codes an interpolation filter for b (otherwise it is the frame's, or EIGHTTAP in
// switchable frames).
bool needs_filter(const searcher &w, const lumo_block_rec_t *b)
{
    const lumo_frame_hdr_t &h = w.fe->hdr;
    if (h.i_interpolation_filter != LUMO_SWITCHABLE || b->b_skip_mode || b->i_motion_mode == LUMO_LOCALWARP)
        return false;
    const bool large = std::min(lumo_block_w(b->i_bsize), lumo_block_h(b->i_bsize)) >= 8;
    if (large && b->i_y_mode == LUMO_GLOBALMV)
        return h.gm[b->i_ref[0]].i_type == LUMO_WM_TRANSLATION;
    if (large && b->i_y_mode == LUMO_GLOBAL_GLOBALMV)
        return h.gm[b->i_ref[0]].i_type == LUMO_WM_TRANSLATION ||
               h.gm[b->i_ref[1]].i_type == LUMO_WM_TRANSLATION;
    return true;
}

// Whether some plane of b reads its references at a fractional position (the filter matters).
bool fractional(const searcher &w, const lumo_block_rec_t *b)
{
    const int n = b->i_ref[1] > LUMO_INTRA_FRAME ? 2 : 1;
    const int cx = b->b_has_chroma && w.fe->i_planes > 1 && w.fe->i_ss_x ? 15 : 7;
    const int cy = b->b_has_chroma && w.fe->i_planes > 1 && w.fe->i_ss_y ? 15 : 7;
    for (int i = 0; i < n; i++)
        if ((lumo_mv_x(b->i_mv[i]) & cx) || (lumo_mv_y(b->i_mv[i]) & cy))
            return true;
    return false;
}

// Cost of the inter candidate b as it stands: coded with its residual, or prediction only (the
// skip flag), whichever is cheaper. State rolled back; the choice lands in out when cheaper
// than what out holds.
int64_t eval_inter(searcher &w, lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0, cand_t *out)
{
    if (!mv_allowed(w, b, 0) || (b->i_ref[1] > LUMO_INTRA_FRAME && !mv_allowed(w, b, 1)) || !predict(w, b))
        return COST_MAX;
    bool coded = true;
    b->b_skip = 0;
    int64_t res = w.trial(b, 0, w.fe->i_planes - 1, LUMO_DCT_DCT, sp, ctx0, &coded);
    if (res != COST_MAX) {
        const int64_t txr = lumo_syntax_tx_size_rate(w.t, b);
        res = txr < 0 ? COST_MAX : res + w.rd(0, txr);
    }
    int64_t sse[3];
    pred_sse(w, b, sse);
    b->b_skip = 1;
    const int64_t skip = w.rd(weighted_of(w, sse), lumo_syntax_mode_rate(w.t, b));
    b->b_skip = 0;
    const bool use_skip = skip <= res;
    const int64_t c = use_skip ? skip : res;
    if (c < out->cost) {
        out->cost = c, out->rec = *b, out->skip = use_skip, out->luma_type = LUMO_DCT_DCT;
        out->rec.b_skip = 0;
    }
    return c;
}

// The candidate b with its interpolation filter chosen: when the filter matters, EIGHTTAP,
// SMOOTH and then SHARP (only when SMOOTH did not beat EIGHTTAP, and not on the largest
// pictures), the cheapest winning; otherwise the filter whose symbol costs least.
int64_t eval_filtered(searcher &w, lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0,
                      cand_t *out)
{
    auto set = [b](int f) { b->i_interp_filter = (uint8_t)(f | f << 4); };
    if (!needs_filter(w, b)) {
        set(w.fe->hdr.i_interpolation_filter == LUMO_SWITCHABLE ? LUMO_EIGHTTAP
                                                                : w.fe->hdr.i_interpolation_filter);
        return eval_inter(w, b, sp, ctx0, out);
    }
    if (!fractional(w, b)) {
        int cheapest = LUMO_EIGHTTAP;
        int64_t least = INT64_MAX;
        for (int f = LUMO_EIGHTTAP; f <= LUMO_EIGHTTAP_SHARP; f++) {
            set(f);
            const int64_t r = lumo_syntax_mode_rate(w.t, b);
            if (r < least)
                least = r, cheapest = f;
        }
        set(cheapest);
        return eval_inter(w, b, sp, ctx0, out);
    }
    set(LUMO_EIGHTTAP);
    const int64_t regular = eval_inter(w, b, sp, ctx0, out);
    set(LUMO_EIGHTTAP_SMOOTH);
    const int64_t smooth = eval_inter(w, b, sp, ctx0, out);
    int64_t best = std::min(regular, smooth);
    if (!(smooth < regular) && w.fe->i_res_class < 3) {
        set(LUMO_EIGHTTAP_SHARP);
        best = std::min(best, eval_inter(w, b, sp, ctx0, out));
    }
    return best;
}

// The record of a compound candidate of the reference pair (r0, r1), averaged.
void set_compound(lumo_block_rec_t *b, int r0, int r1, int mode, int32_t mv0, int32_t mv1, int ref_mv_idx)
{
    set_single(b, r0, mode, mv0, ref_mv_idx);
    b->i_ref[1] = (int8_t)r1;
    b->i_mv[1] = mv1;
}

// The AV1 compound reference pairs: the four forward references each with the three backward
// ones, then the one-sided pairs.
constexpr int8_t kPairs[16][2] = {
    {LUMO_LAST_FRAME, LUMO_BWDREF_FRAME},    {LUMO_LAST_FRAME, LUMO_ALTREF2_FRAME},
    {LUMO_LAST_FRAME, LUMO_ALTREF_FRAME},    {LUMO_LAST2_FRAME, LUMO_BWDREF_FRAME},
    {LUMO_LAST2_FRAME, LUMO_ALTREF2_FRAME},  {LUMO_LAST2_FRAME, LUMO_ALTREF_FRAME},
    {LUMO_LAST3_FRAME, LUMO_BWDREF_FRAME},   {LUMO_LAST3_FRAME, LUMO_ALTREF2_FRAME},
    {LUMO_LAST3_FRAME, LUMO_ALTREF_FRAME},   {LUMO_GOLDEN_FRAME, LUMO_BWDREF_FRAME},
    {LUMO_GOLDEN_FRAME, LUMO_ALTREF2_FRAME}, {LUMO_GOLDEN_FRAME, LUMO_ALTREF_FRAME},
    {LUMO_LAST_FRAME, LUMO_LAST2_FRAME},     {LUMO_LAST_FRAME, LUMO_LAST3_FRAME},
    {LUMO_LAST_FRAME, LUMO_GOLDEN_FRAME},    {LUMO_BWDREF_FRAME, LUMO_ALTREF_FRAME}};

// Masked compound types of the candidate b (coded as average) where the sequence allows them:
// difference-weighted with both mask polarities and, for the sizes that have wedges, the wedge
// whose prediction error is smallest, each coded in full; the cheapest lands in out.
void eval_masked(searcher &w, lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0, cand_t *out)
{
    if (!w.fe->seq.b_enable_masked_compound)
        return;
    const lumo_block_rec_t avg = *b;
    for (int mask = 0; mask < 2; mask++) {
        *b = avg;
        b->i_compound_type = LUMO_COMPOUND_DIFFWTD;
        b->i_wedge = (uint8_t)(mask << 5);
        eval_inter(w, b, sp, ctx0, out);
    }
    if (!wedge_bits[avg.i_bsize])
        return;
    int64_t least = INT64_MAX;
    int pick = -1;
    for (int k = 0; k < 32; k++) {
        *b = avg;
        b->i_compound_type = LUMO_COMPOUND_WEDGE;
        b->i_wedge = (uint8_t)((k >> 1) | (k & 1) << 4);
        if (!predict(w, b))
            continue;
        int64_t sse[3];
        pred_sse(w, b, sse);
        const int64_t e = weighted_of(w, sse);
        if (e < least)
            least = e, pick = k;
    }
    if (pick < 0)
        return;
    *b = avg;
    b->i_compound_type = LUMO_COMPOUND_WEDGE;
    b->i_wedge = (uint8_t)((pick >> 1) | (pick & 1) << 4);
    eval_inter(w, b, sp, ctx0, out);
}

// Split flags of a var-tx block whose every max-size unit splits depth times (0..2).
uint32_t uniform_split(int bs, int depth)
{
    const int max_tx = max_tx_size_rect[bs];
    if (depth == 0 || max_tx == LUMO_TX_4X4)
        return 0;
    const int units = (lumo_block_w(bs) / lumo_tx_w(max_tx)) * (lumo_block_h(bs) / lumo_tx_h(max_tx));
    const bool deeper = depth > 1 && split_tx_size[max_tx] != LUMO_TX_4X4;
    uint32_t m = 0;
    for (int u = 0; u < units && u < 6; u++)
        m |= (deeper ? 0x1Fu : 1u) << (5 * u);
    return m;
}

// Transform of the inter winner c (coded with its residual): every depth of the transform tree
// the frame and block allow, split uniformly, each unit with its own type search; the best
// layout replaces c's when strictly cheaper.
void refine_transform(searcher &w, lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0, cand_t *c)
{
    const int bs = c->rec.i_bsize;
    if (c->skip || w.fe->hdr.d.b_lossless[0])
        return;
    *b = c->rec;
    if (!predict(w, b))
        return;
    const bool vartx = w.fe->hdr.d.i_tx_mode == LUMO_TX_MODE_SELECT && lumo_block_w(bs) < 128 &&
                       lumo_block_h(bs) < 128 && bs != LUMO_BLOCK_4X4;
    const int max_depth = vartx ? 2 : 0;
    int tx = max_tx_size_rect[bs];
    uint8_t types[256];
    for (int d = 0; d <= max_depth; d++) {
        if (d > 0) {
            if (tx == LUMO_TX_4X4)
                break;
            tx = split_tx_size[tx];
        }
        b->i_tx_size = (uint8_t)tx;
        b->i_txfm_split = uniform_split(bs, d);
        searcher::unit_search_t ls;
        ls.n = w.luma_tx_candidates(b, tx, ls.types);
        if (d == 0 && ls.n == 0)
            continue; // the candidate was coded this way already
        ls.p_record = types;
        w.unit_search = &ls;
        w.use_unit_types = false;
        int64_t cost = w.trial(b, 0, w.fe->i_planes - 1, LUMO_DCT_DCT, sp, ctx0);
        w.unit_search = nullptr;
        if (cost == COST_MAX)
            continue;
        const int64_t txr = lumo_syntax_tx_size_rate(w.t, b);
        if (txr < 0)
            continue;
        cost += w.rd(0, txr);
        if (cost < c->cost) {
            c->cost = cost, c->rec = *b, c->luma_type = LUMO_DCT_DCT;
            c->b_unit_types = true;
            memcpy(c->unit_types, types, sizeof(types));
        }
    }
}

// The skip candidate: the frame's skip mode (the nearest vectors of its reference pair, no
// residual) where the frame has it, otherwise NEARESTMV of the first active reference without
// residual. COST_MAX when it cannot be formed.
int64_t eval_skip(searcher &w, lumo_block_rec_t *b, const lumo_block_rec_t &base, cand_t *out)
{
    lumo_frame_enc_t *fe = w.fe;
    *b = base;
    lumo_mv_stack_t st;
    if (fe->hdr.b_skip_mode_present) {
        set_single(b, fe->hdr.d.i_skip_mode_frame[0], LUMO_NEAREST_NEARESTMV, 0, 0);
        b->i_ref[1] = (int8_t)fe->hdr.d.i_skip_mode_frame[1];
        b->b_skip_mode = 1;
        if (!find_stack(w, b, 1, &st))
            return COST_MAX;
        b->i_mv[0] = st.i_ref_stack_mv[0][0], b->i_mv[1] = st.i_ref_stack_mv[0][1];
        if (!mv_allowed(w, b, 1))
            return COST_MAX;
    } else {
        int ref = LUMO_LAST_FRAME;
        while (ref <= LUMO_ALTREF_FRAME && !(fe->i_ref_mask >> (ref - LUMO_LAST_FRAME) & 1))
            ref++;
        if (ref > LUMO_ALTREF_FRAME)
            return COST_MAX;
        set_single(b, ref, LUMO_NEARESTMV, 0, 0);
        if (!find_stack(w, b, 0, &st))
            return COST_MAX;
        b->i_mv[0] = st.i_ref_stack_mv[0][0];
        if (needs_filter(w, b)) {
            int cheapest = LUMO_EIGHTTAP;
            int64_t least = INT64_MAX;
            for (int f = LUMO_EIGHTTAP; f <= LUMO_EIGHTTAP_SHARP; f++) {
                b->i_interp_filter = (uint8_t)(f | f << 4);
                const int64_t r = lumo_syntax_mode_rate(w.t, b);
                if (r < least)
                    least = r, cheapest = f;
            }
            b->i_interp_filter = (uint8_t)(cheapest | cheapest << 4);
        } else {
            const int f = fe->hdr.i_interpolation_filter == LUMO_SWITCHABLE ? LUMO_EIGHTTAP
                                                                            : fe->hdr.i_interpolation_filter;
            b->i_interp_filter = (uint8_t)(f | f << 4);
        }
    }
    if (!mv_allowed(w, b, 0) || !predict(w, b))
        return COST_MAX;
    int64_t sse[3];
    pred_sse(w, b, sse);
    b->b_skip = 1;
    const int64_t d = weighted_of(w, sse);
    const int64_t c = w.rd(d, lumo_syntax_mode_rate(w.t, b));
    b->b_skip = 0;
    // without residual only where the quantiser is coarse or the prediction already close
    const int pels_log2 = lumo_block_w_log2[b->i_bsize] + lumo_block_h_log2[b->i_bsize];
    if (w.s->i_qindex <= 40 && (d >> (pels_log2 + 4)) > 6)
        return COST_MAX;
    if (c < out->cost) {
        out->cost = c, out->rec = *b, out->skip = true, out->luma_type = LUMO_DCT_DCT;
        out->rec.b_skip = 0;
    }
    return c;
}

// The above and left neighbours of b inside its tile (null where there is none).
void neighbours(const searcher &w, const lumo_block_rec_t *b, const lumo_block_rec_t *nb[2])
{
    int au, al;
    w.avail(b, 0, &au, &al);
    const size_t stride = w.fs->i_mi_stride;
    nb[0] = au ? w.fs->pp_mi[(size_t)(b->i_mi_row - 1) * stride + b->i_mi_col] : nullptr;
    nb[1] = al ? w.fs->pp_mi[(size_t)b->i_mi_row * stride + b->i_mi_col - 1] : nullptr;
}

bool is_intra(const lumo_block_rec_t *b)
{
    return b && !lumo_rec_is_inter(b);
}

// Quick intra estimate of a block where intra is unlikely: DC and the modes of intra neighbours,
// one DCT_DCT encode each; the best gets the transform-type search, ended by the inter cost.
// Leaves the winner in b, its luma type in *type; false when nothing could be coded.
bool quick_intra_luma(searcher &w, lumo_block_rec_t *b, const lumo_block_rec_t *const nb[2],
                      const ctx_span_t &sp, const uint8_t *ctx0, int64_t inter_cost, int *type)
{
    uint8_t modes[3] = {LUMO_DC_PRED};
    int8_t deltas[3] = {0};
    int n = 1;
    for (int i = 0; i < 2; i++) {
        // a palette or intra-copy neighbour has no mode worth repeating
        if (!is_intra(nb[i]) || lumo_rec_is_intrabc(nb[i]) || nb[i]->i_pal_size_y)
            continue;
        bool seen = false;
        for (int k = 0; k < n; k++)
            seen |= modes[k] == nb[i]->i_y_mode && deltas[k] == nb[i]->i_angle_y;
        if (!seen)
            modes[n] = nb[i]->i_y_mode, deltas[n] = nb[i]->i_angle_y, n++;
    }
    searcher::luma_base(b);
    int64_t best = COST_MAX;
    int win = -1;
    bool win_coded = true;
    for (int k = 0; k < n; k++) {
        b->i_y_mode = modes[k], b->i_angle_y = deltas[k];
        bool coded = true;
        const int64_t c = w.trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, &coded);
        if (c < best)
            best = c, win = k, win_coded = coded;
    }
    if (win < 0)
        return false;
    b->i_y_mode = modes[win], b->i_angle_y = deltas[win];
    bool coded = win_coded;
    w.type_search(b, inter_cost, sp, ctx0, type, &coded, best);
    return true;
}

} // namespace

int64_t searcher::inter_block_decision(lumo_block_rec_t *b, const lumo_block_rec_t *hint)
{
    (void)hint;
    ctx_span_t sp;
    uint8_t ctx0[4 * 3 * 2 * 32 + 64];
    block_setup(b, &sp, ctx0);
    const lumo_block_rec_t base = *b;
    const int bs = b->i_bsize;
    const int bw = lumo_block_w(bs), bh = lumo_block_h(bs);
    cand_t best;
    // The shortened decision (faster presets, and small blocks of the largest pictures): its
    // skip shortcut needs a quantiser above the finest, it explores fewer compound candidates,
    // and it searches intra only where inter found nothing or had to code a residual.
    const lumo_inter_rules_t &rules = s->inter;
    const bool fast =
        lumo_sf_has(s->i_sf_flags, LUMO_SF_FAST_INTER) || (rules.b_fast_small && (bw < 16 || bh < 16));
    const bool fast_search = fast || lumo_sf_has(s->i_sf_flags, LUMO_SF_FAST_INTER_SEARCH);

    // the skip candidate, which ends the search when the prediction alone is already good
    if (bw >= 8 && bh >= 8) {
        const int64_t c = eval_skip(*this, b, base, &best);
        const int64_t vis =
            (int64_t)std::min(bw, (mi_cols - b->i_mi_col) * 4) * std::min(bh, (mi_rows - b->i_mi_row) * 4);
        const int64_t per_pel = fast ? rules.i_skip_per_pel : 1536;
        if (c != COST_MAX && c < vis * per_pel + 25 * s->i_lambda && (!fast || s->i_qindex >= 41)) {
            *b = best.rec;
            use_unit_types = false;
            return inter_reencode(b, best.luma_type, true, sp, ctx0);
        }
    }

    // motion search per active reference
    ref_search_t rs[LUMO_REFS_PER_FRAME];
    for (int ref = LUMO_LAST_FRAME; ref <= LUMO_ALTREF_FRAME; ref++) {
        ref_search_t &r = rs[ref - LUMO_LAST_FRAME];
        if (!(fe->i_ref_mask >> (ref - LUMO_LAST_FRAME) & 1))
            continue;
        set_single(b, ref, LUMO_NEWMV, 0, 0);
        if (!find_stack(*this, b, 0, &r.stack))
            continue;
        r.b_active = true;
        r.b_found =
            motion_search(*this, b, ref, r.stack.i_ref_stack_mv[0][0], range_of(*this, ref), &r.mv, &r.cost);
    }
    int64_t dmin = COST_MAX;
    for (const ref_search_t &r : rs)
        if (r.b_found)
            dmin = std::min(dmin, r.cost);
    // a whole 128x128 block that no reference predicts well is left to its split
    if (bw == 128 && bh == 128 && dmin != COST_MAX && dmin >= 64LL * bw * bh) {
        if (best.cost == COST_MAX)
            return -1;
        *b = best.rec;
        use_unit_types = false;
        return inter_reencode(b, best.luma_type, true, sp, ctx0);
    }

    // single-reference candidates of the references whose search came close to the best one
    for (int ref = LUMO_LAST_FRAME; ref <= LUMO_ALTREF_FRAME; ref++) {
        ref_search_t &r = rs[ref - LUMO_LAST_FRAME];
        if (!r.b_active)
            continue;
        const bool every = fast_search && rules.b_every_single;
        if (!every && dmin != COST_MAX && r.b_found && (double)r.cost > 1.25 * (double)dmin + 4.0 * bw * bh)
            continue;
        const lumo_mv_stack_t &st = r.stack;
        set_single(b, ref, LUMO_GLOBALMV, st.i_global_mv[0], 0);
        eval_filtered(*this, b, sp, ctx0, &best);
        set_single(b, ref, LUMO_NEARESTMV, st.i_ref_stack_mv[0][0], 0);
        eval_filtered(*this, b, sp, ctx0, &best);
        for (int idx = 1; idx <= 2 && idx < st.i_num_mv_found; idx++) {
            set_single(b, ref, LUMO_NEARMV, st.i_ref_stack_mv[idx][0], idx);
            eval_filtered(*this, b, sp, ctx0, &best);
        }
        if (r.b_found)
            for (int idx = 0; idx < 3 && (idx == 0 || st.i_num_mv_found > idx); idx++) {
                set_single(b, ref, LUMO_NEWMV, r.mv, idx);
                eval_filtered(*this, b, sp, ctx0, &best);
            }
    }

    // motion modes of the best single-reference candidate: overlapped blocks, then local warp
    if (best.cost != COST_MAX && fe->hdr.b_is_motion_mode_switchable && bw >= 8 && bh >= 8 &&
        best.rec.i_ref[1] <= LUMO_INTRA_FRAME && !best.rec.b_skip_mode &&
        best.rec.i_y_mode != LUMO_GLOBALMV) {
        const lumo_block_rec_t single = best.rec;
        *b = single;
        lumo_mv_stack_t st;
        if (find_stack(*this, b, 0, &st) && st.b_overlappable) {
            b->i_motion_mode = LUMO_OBMC;
            eval_inter(*this, b, sp, ctx0, &best);
            if (fe->hdr.b_allow_warped_motion && st.i_num_samples > 0 && !fe->hdr.b_force_integer_mv) {
                *b = single;
                b->i_motion_mode = LUMO_LOCALWARP;
                const int f = fe->hdr.i_interpolation_filter == LUMO_SWITCHABLE
                                  ? LUMO_EIGHTTAP
                                  : fe->hdr.i_interpolation_filter;
                b->i_interp_filter = (uint8_t)(f | f << 4);
                eval_inter(*this, b, sp, ctx0, &best);
            }
        }
    }

    // compound prediction from the pairs the single-reference searches make promising
    if (fe->hdr.b_reference_select && bw >= 8 && bh >= 8) {
        struct pair_t {
            int r0, r1;
            int64_t cost;
        };
        pair_t pairs[16];
        int np = 0;
        for (const auto &pr : kPairs) {
            const ref_search_t &a = rs[pr[0] - LUMO_LAST_FRAME], &c = rs[pr[1] - LUMO_LAST_FRAME];
            if (a.b_found && c.b_found)
                pairs[np++] = {pr[0], pr[1], a.cost + c.cost};
        }
        // the pairs to explore: after a NEW_NEWMV trial of each in the upper hierarchy levels,
        // otherwise by the sum of their single-reference search costs
        pair_t explore[2];
        int ne = 0;
        if (fe->i_la_level >= 2) {
            const bool drop_weak = lumo_sf_has(s->i_sf_flags, LUMO_SF_COMPOUND_PAIRS);
            for (int i = 0; i < np; i++) {
                pair_t &pr = pairs[i];
                const ref_search_t &a = rs[pr.r0 - LUMO_LAST_FRAME], &c = rs[pr.r1 - LUMO_LAST_FRAME];
                if (drop_weak && dmin != COST_MAX && (double)a.cost >= 1.1 * (double)dmin &&
                    (double)c.cost >= 1.1 * (double)dmin) {
                    pr.cost = COST_MAX;
                    continue;
                }
                set_compound(b, pr.r0, pr.r1, LUMO_NEW_NEWMV, a.mv, c.mv, 0);
                lumo_mv_stack_t st;
                pr.cost = find_stack(*this, b, 1, &st) ? eval_filtered(*this, b, sp, ctx0, &best) : COST_MAX;
            }
        }
        std::stable_sort(pairs, pairs + np, [](const pair_t &x, const pair_t &y) { return x.cost < y.cost; });
        const int max_pairs = fast_search ? rules.i_compound_pairs : 2;
        for (int i = 0; i < np && ne < max_pairs; i++) {
            if (pairs[i].cost == COST_MAX)
                break;
            if (i == 1 && fe->i_la_level >= 2 && (double)pairs[1].cost >= 1.25 * (double)pairs[0].cost)
                break;
            explore[ne++] = pairs[i];
        }
        for (int e = 0; e < ne; e++) {
            const int r0 = explore[e].r0, r1 = explore[e].r1;
            const int32_t s0 = rs[r0 - LUMO_LAST_FRAME].mv, s1 = rs[r1 - LUMO_LAST_FRAME].mv;
            set_compound(b, r0, r1, LUMO_NEAREST_NEARESTMV, 0, 0, 0);
            lumo_mv_stack_t st;
            if (!find_stack(*this, b, 1, &st))
                continue;
            cand_t pair_best;
            auto cand = [&](int mode, int32_t m0, int32_t m1, int idx) {
                set_compound(b, r0, r1, mode, m0, m1, idx);
                eval_filtered(*this, b, sp, ctx0, &pair_best);
            };
            if (!lumo_sf_has(s->i_sf_flags, LUMO_SF_NO_GLOBAL_COMPOUND))
                cand(LUMO_GLOBAL_GLOBALMV, st.i_global_mv[0], st.i_global_mv[1], 0);
            cand(LUMO_NEAREST_NEARESTMV, st.i_ref_stack_mv[0][0], st.i_ref_stack_mv[0][1], 0);
            const int near_max =
                fast_search && !rules.b_near_near ? 0 : std::min(2, std::max(1, st.i_num_mv_found - 1));
            for (int idx = 1; idx <= near_max; idx++)
                cand(LUMO_NEAR_NEARMV, st.i_ref_stack_mv[idx][0], st.i_ref_stack_mv[idx][1], idx);
            cand(LUMO_NEW_NEARESTMV, s0, st.i_ref_stack_mv[0][1], 0);
            cand(LUMO_NEW_NEARMV, s0, st.i_ref_stack_mv[1][1], 1);
            cand(LUMO_NEAREST_NEWMV, st.i_ref_stack_mv[0][0], s1, 0);
            cand(LUMO_NEAR_NEWMV, st.i_ref_stack_mv[1][0], s1, 1);
            if (fe->i_la_level < 2)
                cand(LUMO_NEW_NEWMV, s0, s1, 0);
            if (pair_best.cost == COST_MAX)
                continue;
            *b = pair_best.rec;
            eval_masked(*this, b, sp, ctx0, &pair_best);
            if (pair_best.cost < best.cost)
                best = pair_best;
        }
    }

    if (best.cost != COST_MAX)
        refine_transform(*this, b, sp, ctx0, &best);

    // intra candidates
    cand_t intra;
    const bool overlay = fe->i_la_type == 4;
    // a narrow block inside an 8x8 area follows the area's first block when that one is inter
    bool follow_inter = false;
    if ((bw == 4 && (b->i_mi_col & 1)) || (bh == 4 && (b->i_mi_row & 1))) {
        const lumo_block_rec_t *first =
            fs->pp_mi[(size_t)(b->i_mi_row & ~1) * fs->i_mi_stride + (b->i_mi_col & ~1)];
        follow_inter = first && first != b && lumo_rec_is_inter(first) && !lumo_rec_is_intrabc(first);
    }
    const bool intra_wanted = !fast || best.cost == COST_MAX || !best.skip;
    if (intra_wanted && !overlay && !follow_inter && bs >= LUMO_BLOCK_8X8 && bw <= 64 && bh <= 64) {
        *b = base;
        tool_eval_t te(this, &sp, ctx0);
        int luma_type = LUMO_DCT_DCT;
        // intra is worth the whole search only next to intra blocks; elsewhere a quick estimate
        const lumo_block_rec_t *nb[2];
        neighbours(*this, b, nb);
        const bool likely = is_intra(nb[0]) || is_intra(nb[1]);
        const bool found = likely ? luma_search(b, sp, ctx0, te, &luma_type, best.cost)
                                  : quick_intra_luma(*this, b, nb, sp, ctx0, best.cost, &luma_type);
        if (found && (!b->b_has_chroma || chroma_search(b, luma_type, sp, ctx0, te))) {
            int64_t c = trial(b, 0, fe->i_planes - 1, luma_type, sp, ctx0);
            if (c != COST_MAX)
                c +=
                    rd(0, lumo_tx_depth_rate(t, s->p_costs, b, b->i_tx_size == max_tx_size_rect[bs] ? 0 : 1));
            intra.cost = c, intra.rec = *b, intra.luma_type = luma_type;
        }
    }

    if (intra.cost < best.cost) {
        *b = intra.rec;
        const int64_t c = final_encode(b, intra.luma_type, sp, ctx0);
        if (c >= 0)
            family_slot(b) = (uint8_t)family_of(b);
        return c;
    }
    if (best.cost == COST_MAX)
        return -1;
    *b = best.rec;
    use_unit_types = best.b_unit_types;
    if (use_unit_types)
        memcpy(unit_types, best.unit_types, sizeof(unit_types));
    return inter_reencode(b, best.luma_type, best.skip, sp, ctx0);
}

} // namespace lumo_search_impl
