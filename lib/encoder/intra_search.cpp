// Intra partition search and intra block mode decision. Every candidate is coded for real
// (prediction, transform, quantisation, reconstruction) and costed with the row context's
// rate model: J = 128 * D + ((lambda * R + 256) >> 9), R in 1/512 bits, D the weighted SSE.
#include "encoder/intra_search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/mem.h"
#include "encoder/ctx_tables.h"
#include "encoder/rdoq.h"
#include "encoder/intra_tools.h"

using namespace lumo_tab;

namespace {

constexpr int64_t COST_MAX = 0x1FFFFFFFFFFFFFFFLL;

int mi_w_log2(int bs) { return lumo_block_w_log2[bs] - 2; }
int mi_h_log2(int bs) { return lumo_block_h_log2[bs] - 2; }

struct ctx_span_t {
    int x0[3], x1[3], y0[3], y1[3];
};

// Coefficient-context span of an area in 4x4 units of each plane.
ctx_span_t span_of(const lumo_frame_enc_t *fe, int mi_row, int mi_col, int w4, int h4)
{
    ctx_span_t sp{};
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        sp.x0[p] = mi_col >> sx, sp.x1[p] = (mi_col + w4 + sx) >> sx;
        sp.y0[p] = mi_row >> sy, sp.y1[p] = (mi_row + h4 + sy) >> sy;
    }
    return sp;
}

void ctx_save(const lumo_frame_enc_t *fe, const lumo_syntax_tile_t *t, const ctx_span_t &sp, uint8_t *buf)
{
    for (int p = 0; p < fe->i_planes; p++) {
        const size_t nx = (size_t)(sp.x1[p] - sp.x0[p]), ny = (size_t)(sp.y1[p] - sp.y0[p]);
        memcpy(buf, t->p_above_level[p] + sp.x0[p], nx), buf += nx;
        memcpy(buf, t->p_above_dc[p] + sp.x0[p], nx), buf += nx;
        memcpy(buf, t->p_left_level[p] + sp.y0[p], ny), buf += ny;
        memcpy(buf, t->p_left_dc[p] + sp.y0[p], ny), buf += ny;
    }
}

void ctx_load(const lumo_frame_enc_t *fe, lumo_syntax_tile_t *t, const ctx_span_t &sp, const uint8_t *buf)
{
    for (int p = 0; p < fe->i_planes; p++) {
        const size_t nx = (size_t)(sp.x1[p] - sp.x0[p]), ny = (size_t)(sp.y1[p] - sp.y0[p]);
        memcpy(t->p_above_level[p] + sp.x0[p], buf, nx), buf += nx;
        memcpy(t->p_above_dc[p] + sp.x0[p], buf, nx), buf += nx;
        memcpy(t->p_left_level[p] + sp.y0[p], buf, ny), buf += ny;
        memcpy(t->p_left_dc[p] + sp.y0[p], buf, ny), buf += ny;
    }
}

bool directional(int m) { return m >= LUMO_V_PRED && m <= LUMO_D67_PRED; }

// Sum over the area of the squared deviation from its mean (width x height x variance).
int64_t area_variance(const uint8_t *p, ptrdiff_t stride, int w, int h)
{
    int64_t sum = 0, sq = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int v = p[y * stride + x];
            sum += v, sq += v * v;
        }
    return sq - (sum * sum) / (w * h);
}

// Sum of absolute 4x4 Hadamard coefficients of a - b, over a w x h area (multiples of 4).
int64_t satd(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    int64_t total = 0;
    for (int y0 = 0; y0 < h; y0 += 4)
        for (int x0 = 0; x0 < w; x0 += 4) {
            int d[16], t[16];
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) d[i * 4 + j] = a[(y0 + i) * as + x0 + j] - b[(y0 + i) * bs + x0 + j];
            for (int i = 0; i < 4; i++) {
                const int s0 = d[i * 4] + d[i * 4 + 1], s1 = d[i * 4] - d[i * 4 + 1];
                const int s2 = d[i * 4 + 2] + d[i * 4 + 3], s3 = d[i * 4 + 2] - d[i * 4 + 3];
                t[i * 4] = s0 + s2, t[i * 4 + 1] = s1 + s3, t[i * 4 + 2] = s0 - s2, t[i * 4 + 3] = s1 - s3;
            }
            for (int j = 0; j < 4; j++) {
                const int s0 = t[j] + t[4 + j], s1 = t[j] - t[4 + j];
                const int s2 = t[8 + j] + t[12 + j], s3 = t[8 + j] - t[12 + j];
                total += std::abs(s0 + s2) + std::abs(s1 + s3) + std::abs(s0 - s2) + std::abs(s1 - s3);
            }
        }
    return total;
}
bool smooth_mode(int m) { return m == LUMO_SMOOTH_PRED || m == LUMO_SMOOTH_V_PRED || m == LUMO_SMOOTH_H_PRED; }

struct searcher {
    lumo_search_t *s;
    lumo_frame_enc_t *fe;
    lumo_syntax_tile_t *t;
    lumo_frame_state_t *fs;
    int mi_rows, mi_cols;
    lumo_tu_pos_t lay[3 * 256];

    bool inside(int r, int c) const
    {
        return c >= t->i_mi_col_start && c < t->i_mi_col_end && r >= t->i_mi_row_start && r < t->i_mi_row_end;
    }

    int64_t rd(int64_t dist, int64_t rate) const { return 128 * dist + ((fe->i_lambda * rate + 256) >> 9); }

    int64_t weighted(const int64_t sse[3]) const
    {
        const int w = fe->i_chroma_weight;
        return 16 * sse[0] + ((w * 16 * sse[1]) >> 8) + ((w * 16 * sse[2]) >> 8);
    }

    // ---- availability ----

    // Whether the plane's 4x4 unit (ly, lx), relative to the SB, holds rebuilt samples, as the
    // decoder's per-SB decoded flags say.
    bool decoded(int p, int ly, int lx) const
    {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int sbw = fe->i_sb_mi >> sx, sbh = fe->i_sb_mi >> sy;
        if (lx < 0 && ly == sbh) return false;
        if (ly < 0) return lx < ((t->i_mi_col_end - s->i_sb_mi_col) >> sx);
        if (lx < 0) return ly < ((t->i_mi_row_end - s->i_sb_mi_row) >> sy);
        if (ly >= sbh || lx >= sbw) return false;
        const int ay = ly + (s->i_sb_mi_row >> sy), ax = lx + (s->i_sb_mi_col >> sx);
        const int by = ay - s->i_by4[p], bx = ax - s->i_bx4[p];
        if (by >= 0 && bx >= 0 && by < s->i_bh4[p] && bx < s->i_bw4[p]) return s->cur_dec[p][by][bx] != 0;
        const int r = (ay << sy) + sy, c = (ax << sx) + sx;
        if (r >= mi_rows || c >= mi_cols) return false;
        return fs->pp_mi[r * fs->i_mi_stride + c] != nullptr;
    }

    void avail(const lumo_block_rec_t *b, int p, int *au, int *al) const
    {
        const int r = b->i_mi_row, c = b->i_mi_col;
        *au = inside(r - 1, c), *al = inside(r, c - 1);
        if (p > 0) {
            const int bw4 = lumo_block_w(b->i_bsize) >> 2, bh4 = lumo_block_h(b->i_bsize) >> 2;
            if (fe->i_ss_y && bh4 == 1) *au = inside(r - 2, c);
            if (fe->i_ss_x && bw4 == 1) *al = inside(r, c - 2);
        }
    }

    void begin_block(const lumo_block_rec_t *b)
    {
        const int bw4 = lumo_block_w(b->i_bsize) >> 2, bh4 = lumo_block_h(b->i_bsize) >> 2;
        for (int p = 0; p < fe->i_planes; p++) {
            const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
            s->i_bx4[p] = b->i_mi_col >> sx, s->i_by4[p] = b->i_mi_row >> sy;
            s->i_bw4[p] = std::max(1, bw4 >> sx), s->i_bh4[p] = std::max(1, bh4 >> sy);
            int au, al;
            avail(b, p, &au, &al);
            int sm = 0;
            if (au) {
                int r = b->i_mi_row - 1, c = b->i_mi_col;
                if (p > 0) {
                    if (fe->i_ss_x && !(b->i_mi_col & 1)) c++;
                    if (fe->i_ss_y && (b->i_mi_row & 1)) r--;
                }
                const lumo_block_rec_t *n = fs->pp_mi[r * fs->i_mi_stride + c];
                if (n) sm |= smooth_mode(p ? n->i_uv_mode : n->i_y_mode);
            }
            if (al) {
                int r = b->i_mi_row, c = b->i_mi_col - 1;
                if (p > 0) {
                    if (fe->i_ss_x && (b->i_mi_col & 1)) c--;
                    if (fe->i_ss_y && !(b->i_mi_row & 1)) r++;
                }
                const lumo_block_rec_t *n = fs->pp_mi[r * fs->i_mi_stride + c];
                if (n) sm |= smooth_mode(p ? n->i_uv_mode : n->i_y_mode);
            }
            s->b_smooth_nb[p] = sm;
        }
        memset(s->cur_dec, 0, sizeof(s->cur_dec));
        rdoq_bound[0] = rdoq_bound[1] = COST_MAX;
    }

    // ---- one transform block ----

    // Predicts, codes and rebuilds one transform block of rec; appends its record and levels.
    // Returns false when the prediction or the transform refused the description.
    bool code_tu(lumo_block_rec_t *b, const lumo_tu_pos_t &lp, int luma_type, int64_t sse[3], int64_t *rate)
    {
        const int p = lp.i_plane, tx = lp.i_tx_size;
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        const int x = lp.i_x4 * 4, y = lp.i_y4 * 4;
        lumo_fe_plane_t &rp = fe->rec[p];
        const lumo_fe_plane_t &sp = fe->src[p];
        uint8_t *dst = rp.p + (ptrdiff_t)y * rp.i_stride + x;
        const bool lossless = fe->hdr.d.b_lossless[0] != 0;

        lumo_ipred_block_t ib{};
        ib.p_src = dst;
        ib.i_stride = rp.i_stride;
        ib.i_plane = p, ib.i_x = x, ib.i_y = y, ib.i_w = w, ib.i_h = h;
        ib.i_plane_w = (mi_cols * 4) >> sx, ib.i_plane_h = (mi_rows * 4) >> sy;
        int au, al;
        avail(b, p, &au, &al);
        ib.b_have_left = al || lp.i_x4 > s->i_bx4[p];
        ib.b_have_above = au || lp.i_y4 > s->i_by4[p];
        const int ly = lp.i_y4 - (s->i_sb_mi_row >> sy), lx = lp.i_x4 - (s->i_sb_mi_col >> sx);
        ib.b_have_above_right = decoded(p, ly - 1, lx + (w >> 2));
        ib.b_have_below_left = decoded(p, ly + (h >> 2), lx - 1);
        const int mode = p ? b->i_uv_mode : b->i_y_mode;
        ib.i_mode = mode;
        ib.i_angle_delta = p ? b->i_angle_uv : b->i_angle_y;
        ib.b_smooth_neighbour = s->b_smooth_nb[p] != 0;
        ib.b_edge_filter = fe->seq.b_enable_intra_edge_filter != 0;
        ib.i_filter_mode = -1;
        alignas(32) int16_t cfl[32 * 32];
        if (p > 0 && mode == LUMO_UV_CFL_PRED) {
            const lumo_fe_plane_t &lpn = fe->rec[0];
            const int lxs = x << sx, lys = y << sy;
            const int sum = fe->k.ipred.cfl_luma(cfl, lpn.p + (ptrdiff_t)lys * lpn.i_stride + lxs, lpn.i_stride, w, h,
                                                 sx, sy, s->i_max_luma_w - lxs, s->i_max_luma_h - lys);
            const int sh = lumo_tx_w_log2[tx] + lumo_tx_h_log2[tx];
            ib.p_cfl_luma = cfl;
            ib.i_cfl_avg = (sum + (1 << (sh - 1))) >> sh;
            ib.i_cfl_alpha = p == 1 ? b->i_cfl_alpha_u : b->i_cfl_alpha_v;
        }
        alignas(32) uint8_t pred[LUMO_IPRED_STRIDE * 64];
        const int tool = lumo_intra_tools_predict(fe, b, p, x, y, w, h, &ib, pred);
        if (tool < 0 || (tool == 0 && lumo_ipred_predict(&fe->k.ipred, pred, &ib))) return false;
        for (int i = 0; i < h; i++) memcpy(dst + (ptrdiff_t)i * rp.i_stride, pred + i * LUMO_IPRED_STRIDE, (size_t)w);

        int type = LUMO_DCT_DCT;
        if (p == 0) type = luma_type;
        else type = lumo_syntax_chroma_tx_type(t, b, tx, lp.i_x4, lp.i_y4, t->i_tx_types);
        if (s->i_tu >= s->i_tu_end || s->i_coef + 1024 > s->i_coef_end) return false;
        lumo_tu_rec_t *tu = &fs->p_tus[s->i_tu];
        memset(tu, 0, sizeof(*tu));
        tu->i_coeff = s->i_coef;
        tu->i_tx_size = (uint8_t)tx, tu->i_plane = (uint8_t)p, tu->i_x4 = lp.i_x4, tu->i_y4 = lp.i_y4;
        const int vis_w = ib.i_plane_w - x, vis_h = ib.i_plane_h - y;
        lumo_tu_out_t o{};
        // coefficient contexts and costs from the row context's tables: RDOQ and the rate
        lumo_coef_ctx_t cx;
        const bool tables = lumo_coef_ctx_init(t, s->p_costs, b, p, tx, lp.i_x4, lp.i_y4, &cx) == 0;
        const lumo_tx_rdoq_t rq{&cx, p ? fe->i_lambda * 256 / std::max(1, fe->i_chroma_weight) : fe->i_lambda,
                                rdoq_bound[p > 0]};
        if (lumo_tx_encode(&fe->k, sp.p + (ptrdiff_t)y * sp.i_stride + x, sp.i_stride, dst, rp.i_stride, tx, type,
                           b->i_qindex, p > 0, lossless, vis_w, vis_h, fs->p_coeffs + s->i_coef, &o,
                           tables && s->b_rdoq ? &rq : nullptr))
            return false;
        tu->i_eob = (uint16_t)o.i_eob;
        tu->i_tx_type = (uint8_t)(o.i_eob ? type : (p ? type : LUMO_DCT_DCT));
        s->i_coef += (uint32_t)o.i_eob;
        s->i_tu++;
        b->i_tu_count++;
        sse[p] += o.i_sse;
        if (tables) {
            int cul = 0, dc_cat = 0;
            *rate += lumo_coef_rate(&cx, fs->p_coeffs + tu->i_coeff, tu->i_eob, tu->i_tx_type, &cul, &dc_cat);
            lumo_coef_ctx_store(t, p, tx, lp.i_x4, lp.i_y4, cul, dc_cat);
        } else {
            *rate += lumo_syntax_coeff_rate(t, b, tu);
        }
        s->i_work++;
        for (int i = 0; i < (h >> 2); i++)
            for (int j = 0; j < (w >> 2); j++) {
                const int by = lp.i_y4 - s->i_by4[p] + i, bx = lp.i_x4 - s->i_bx4[p] + j;
                if (by >= 0 && bx >= 0 && by < 32 && bx < 32) s->cur_dec[p][by][bx] = 1;
            }
        if (p == 0) s->i_max_luma_w = x + w, s->i_max_luma_h = y + h;
        return true;
    }

    // Codes the transform blocks of planes lo..hi of b in coding order (records appended from
    // the cursors; b->i_tu_first/i_tu_count describe them). -1 on failure.
    int code_planes(lumo_block_rec_t *b, int lo, int hi, int luma_type, int64_t sse[3], int64_t *rate)
    {
        const int skip = b->b_skip;
        b->b_skip = 0;
        const int n = lumo_syntax_tu_layout(t, b, lay, (int)(sizeof(lay) / sizeof(lay[0])));
        b->b_skip = (uint8_t)skip;
        if (n < 0) return -1;
        b->i_tu_first = (uint32_t)s->i_tu;
        b->i_tu_count = 0;
        for (int p = lo; p <= hi; p++)
            for (int by = 0; by < 32; by++) memset(s->cur_dec[p][by], 0, 32);
        for (int i = 0; i < n; i++) {
            if (lay[i].i_plane < lo || lay[i].i_plane > hi) continue;
            if (!code_tu(b, lay[i], luma_type, sse, rate)) return -1;
        }
        return 0;
    }

    // Cost of coding planes lo..hi of b as it stands; state (cursors, contexts) rolled back.
    // Best trial cost of the block so far, luma and chroma: RDOQ skips units whose plain
    // quantisation error alone cannot compete with it.
    int64_t rdoq_bound[2] = {COST_MAX, COST_MAX};

    int64_t trial(lumo_block_rec_t *b, int lo, int hi, int luma_type, const ctx_span_t &sp, const uint8_t *ctx0,
                  bool *coded = nullptr)
    {
        const int tu0 = s->i_tu;
        const uint32_t c0 = s->i_coef;
        int64_t sse[3] = {0, 0, 0}, rate = lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b);
        const int rc = code_planes(b, lo, hi, luma_type, sse, &rate);
        if (coded) *coded = s->i_coef != c0;
        s->i_tu = tu0, s->i_coef = c0;
        ctx_load(fe, t, sp, ctx0);
        if (rc) return COST_MAX;
        const int64_t cost = rd(weighted(sse), rate);
        rdoq_bound[lo > 0] = std::min(rdoq_bound[lo > 0], cost);
        return cost;
    }

    // Luma estimate of b's mode: predicts every luma transform block from the neighbours
    // without coding a residual (transform blocks inside the block see the prediction, not a
    // reconstruction), SATD against the source plus the mode rate.
    double estimate_luma(lumo_block_rec_t *b) { return estimate(b, 0, 0); }
    double estimate_chroma(lumo_block_rec_t *b) { return estimate(b, 1, fe->i_planes - 1); }

    // Prediction-only estimate of planes lo..hi (not for chroma-from-luma).
    double estimate(lumo_block_rec_t *b, int lo, int hi)
    {
        const int n = lumo_syntax_tu_layout(t, b, lay, (int)(sizeof(lay) / sizeof(lay[0])));
        if (n < 0) return 1e300;
        int64_t sad = 0;
        for (int i = 0; i < n; i++) {
            const lumo_tu_pos_t &lp = lay[i];
            const int p = lp.i_plane;
            if (p < lo || p > hi) continue;
            const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
            const int tx = lp.i_tx_size, w = lumo_tx_w(tx), h = lumo_tx_h(tx);
            const int x = lp.i_x4 * 4, y = lp.i_y4 * 4;
            lumo_ipred_block_t ib{};
            lumo_fe_plane_t &rp = fe->rec[p];
            ib.p_src = rp.p + (ptrdiff_t)y * rp.i_stride + x;
            ib.i_stride = rp.i_stride;
            ib.i_plane = p, ib.i_x = x, ib.i_y = y, ib.i_w = w, ib.i_h = h;
            ib.i_plane_w = (mi_cols * 4) >> sx, ib.i_plane_h = (mi_rows * 4) >> sy;
            int au, al;
            avail(b, p, &au, &al);
            ib.b_have_left = al || lp.i_x4 > s->i_bx4[p];
            ib.b_have_above = au || lp.i_y4 > s->i_by4[p];
            const int ly = lp.i_y4 - (s->i_sb_mi_row >> sy), lx = lp.i_x4 - (s->i_sb_mi_col >> sx);
            ib.b_have_above_right = decoded(p, ly - 1, lx + (w >> 2));
            ib.b_have_below_left = decoded(p, ly + (h >> 2), lx - 1);
            ib.i_mode = p ? b->i_uv_mode : b->i_y_mode;
            ib.i_angle_delta = p ? b->i_angle_uv : b->i_angle_y;
            ib.b_smooth_neighbour = s->b_smooth_nb[p] != 0;
            ib.b_edge_filter = fe->seq.b_enable_intra_edge_filter != 0;
            ib.i_filter_mode = -1;
            alignas(32) uint8_t pred[LUMO_IPRED_STRIDE * 64];
            if (lumo_ipred_predict(&fe->k.ipred, pred, &ib)) return 1e300;
            const lumo_fe_plane_t &spl = fe->src[p];
            sad += satd(spl.p + (ptrdiff_t)y * spl.i_stride + x, spl.i_stride, pred, LUMO_IPRED_STRIDE, w, h);
        }
        const double lambda_sad = std::sqrt((double)fe->i_lambda / 2048.0);
        return (double)sad + lambda_sad * (double)lumo_syntax_mode_rate(t, b) / 512.0;
    }

    bool cfl_allowed(const lumo_block_rec_t *b) const
    {
        if (fe->hdr.d.b_lossless[0]) return subsampled_size[b->i_bsize][fe->i_ss_x][fe->i_ss_y] == LUMO_BLOCK_4X4;
        return std::max(lumo_block_w(b->i_bsize), lumo_block_h(b->i_bsize)) <= 32;
    }

    // Screen-content and filter-intra family searches cost their candidates through trial().
    struct tool_eval_t {
        searcher *w;
        const ctx_span_t *sp;
        const uint8_t *ctx0;
        lumo_mode_eval_t ev;
    };
    static int64_t tool_cost(void *o, lumo_block_rec_t *b, int lo, int hi)
    {
        tool_eval_t *e = (tool_eval_t *)o;
        return e->w->trial(b, lo, hi, e->ev.i_luma_type, *e->sp, e->ctx0);
    }

    // Full intra decision for one block; the block is coded and stored. Returns its cost.
    int64_t block_decision(lumo_block_rec_t *b)
    {
        const int bs = b->i_bsize;
        const int preset = fe->cfg.i_preset;
        const int bw4 = lumo_block_w(bs) >> 2, bh4 = lumo_block_h(bs) >> 2;
        const ctx_span_t sp = span_of(fe, b->i_mi_row, b->i_mi_col, bw4, bh4);
        uint8_t ctx0[4 * 3 * 2 * 32 + 64];
        ctx_save(fe, t, sp, ctx0);
        begin_block(b);
        const bool lossless = fe->hdr.d.b_lossless[0] != 0;
        b->i_tx_size = lossless ? LUMO_TX_4X4 : max_tx_size_rect[bs];
        b->i_qindex = (uint8_t)fe->hdr.i_base_q_idx;
        b->i_ref[0] = LUMO_INTRA_FRAME, b->i_ref[1] = LUMO_NONE_FRAME;
        b->b_has_chroma = (uint8_t)lumo_syntax_has_chroma(t, bs, b->i_mi_row, b->i_mi_col);
        b->i_uv_mode = LUMO_DC_PRED;
        const bool big = lumo_block_w(bs) == 128 || lumo_block_h(bs) == 128;
        const bool angles = bs >= LUMO_BLOCK_8X8 && !big && preset >= 2;

        // luma mode
        static const uint8_t all_modes[13] = {LUMO_DC_PRED,   LUMO_V_PRED,    LUMO_H_PRED,        LUMO_D45_PRED,
                                              LUMO_D135_PRED, LUMO_D113_PRED, LUMO_D157_PRED,     LUMO_D203_PRED,
                                              LUMO_D67_PRED,  LUMO_SMOOTH_PRED, LUMO_SMOOTH_V_PRED,
                                              LUMO_SMOOTH_H_PRED, LUMO_PAETH_PRED};
        static const uint8_t few_modes[7] = {LUMO_DC_PRED, LUMO_SMOOTH_PRED, LUMO_PAETH_PRED, LUMO_V_PRED,
                                             LUMO_H_PRED,  LUMO_D45_PRED,    LUMO_D135_PRED};
        const uint8_t *modes = (big || preset == 0) ? few_modes : all_modes;
        const int n_modes = (big || preset == 0) ? 7 : 13;
        int64_t best = COST_MAX;
        int best_mode = LUMO_DC_PRED, best_angle = 0;
        // palette first (screen-content tools); the normal modes must beat it strictly
        tool_eval_t te{this, &sp, ctx0, {fe, t, s->i_sb_mi_row, s->i_sb_mi_col, LUMO_DCT_DCT, nullptr, tool_cost}};
        te.ev.p_opaque = &te;
        lumo_block_rec_t pal_rec;
        const bool pal = !big && lumo_palette_search_luma(&te.ev, b, &best);
        const int64_t pal_cost = best;
        if (pal) pal_rec = *b, b->i_pal_size_y = 0;
        // Cheap ranking first (SATD of the prediction error plus the mode rate); only the best
        // few modes get a full transform, quantisation and reconstruction.
        const int keep = preset >= 8 ? n_modes : preset >= 5 ? 4 : preset >= 2 ? 3 : 2;
        // modes the block's gradients rule out
        const uint32_t gate = big ? 0 : lumo_intra_mode_gate(fe, b);
        int order[13];
        for (int i = 0; i < n_modes; i++) order[i] = i;
        if (keep < n_modes) {
            double est[13];
            for (int i = 0; i < n_modes; i++) {
                b->i_y_mode = modes[i], b->i_angle_y = 0;
                est[i] = (gate >> modes[i] & 1) ? 1e300 : estimate_luma(b);
            }
            std::stable_sort(order, order + n_modes, [&](int x, int y) { return est[x] < est[y]; });
        }
        bool best_coded = true;
        for (int k = 0; k < std::min(keep, n_modes); k++) {
            const int i = order[k];
            if (gate >> modes[i] & 1) continue;
            b->i_y_mode = modes[i], b->i_angle_y = 0;
            bool coded = true;
            const int64_t c = trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, &coded);
            if (c < best) best = c, best_mode = modes[i], best_coded = coded;
        }
        if (angles && directional(best_mode)) {
            b->i_y_mode = (uint8_t)best_mode;
            static const int8_t order[6] = {-2, 2, -3, -1, 1, 3};
            for (int d : order) {
                if (preset < 5 && (d == -3 || d == 3)) continue;
                b->i_angle_y = (int8_t)d;
                bool coded = true;
                const int64_t c = trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, &coded);
                if (c < best) best = c, best_angle = d, best_coded = coded;
            }
        }
        b->i_y_mode = (uint8_t)best_mode, b->i_angle_y = (int8_t)best_angle;
        if (pal && best == pal_cost) *b = pal_rec, best_coded = true;
        if (!big && lumo_filter_intra_search(&te.ev, b, &best)) best_coded = true;

        // luma transform type
        int best_type = LUMO_DCT_DCT;
        if (preset >= 1 && !lossless && best_coded) {
            // the search stops once the best type codes nothing; fast presets try the four
            // types intra blocks use most
            static const uint8_t common[4] = {LUMO_ADST_ADST, LUMO_ADST_DCT, LUMO_DCT_ADST, LUMO_IDTX};
            const int n_types = preset >= 4 ? LUMO_TX_TYPES - 1 : 4;
            for (int k = 0; k < n_types && best_coded; k++) {
                const int type = preset >= 4 ? k + 1 : common[k];
                if (!lumo_syntax_tx_type_allowed(t, b, b->i_tx_size, type)) continue;
                if (!lumo_txfm_allowed(b->i_tx_size, type)) continue;
                bool coded = true;
                const int64_t c = trial(b, 0, 0, type, sp, ctx0, &coded);
                if (c < best) best = c, best_type = type, best_coded = coded;
            }
        }

        // chroma mode, against the final luma reconstruction
        if (b->b_has_chroma) {
            {
                const int tu0 = s->i_tu;
                const uint32_t c0 = s->i_coef;
                int64_t sse[3] = {0, 0, 0}, rate = 0;
                if (code_planes(b, 0, 0, best_type, sse, &rate)) return -1;
                s->i_tu = tu0, s->i_coef = c0;
                ctx_load(fe, t, sp, ctx0);
            }
            int64_t best_uv = COST_MAX;
            int uv_mode = LUMO_DC_PRED, uv_angle = 0;
            static const uint8_t few_uv[5] = {LUMO_DC_PRED, LUMO_V_PRED, LUMO_H_PRED, LUMO_SMOOTH_PRED,
                                              LUMO_PAETH_PRED};
            const uint8_t *uvm = preset < 3 ? few_uv : all_modes;
            const int n_uv = preset < 3 ? 5 : 13;
            // chroma modes ranked by a prediction-only estimate; the best few are coded
            const int keep_uv = preset >= 8 ? n_uv : preset >= 5 ? 4 : 3;
            int uorder[13];
            for (int i = 0; i < n_uv; i++) uorder[i] = i;
            if (keep_uv < n_uv) {
                double est[13];
                for (int i = 0; i < n_uv; i++) {
                    b->i_uv_mode = uvm[i], b->i_angle_uv = 0;
                    est[i] = estimate_chroma(b);
                }
                std::stable_sort(uorder, uorder + n_uv, [&](int x, int y) { return est[x] < est[y]; });
            }
            for (int k = 0; k < std::min(keep_uv, n_uv); k++) {
                const int i = uorder[k];
                b->i_uv_mode = uvm[i], b->i_angle_uv = 0;
                const int64_t c = trial(b, 1, 2, best_type, sp, ctx0);
                if (c < best_uv) best_uv = c, uv_mode = uvm[i];
            }
            if (angles && directional(uv_mode)) {
                b->i_uv_mode = (uint8_t)uv_mode;
                static const int8_t order[6] = {-2, 2, -3, -1, 1, 3};
                for (int d : order) {
                    if (preset < 5 && (d == -3 || d == 3)) continue;
                    b->i_angle_uv = (int8_t)d;
                    const int64_t c = trial(b, 1, 2, best_type, sp, ctx0);
                    if (c < best_uv) best_uv = c, uv_angle = d;
                }
            }
            b->i_uv_mode = (uint8_t)uv_mode, b->i_angle_uv = (int8_t)uv_angle;
            if (preset >= 1 && cfl_allowed(b) && fe->i_planes > 1) {
                // one plane at a time: alpha magnitudes grow until the cost has risen twice
                int alpha[2] = {0, 0};
                for (int pl = 1; pl <= 2; pl++) {
                    int64_t plane_best = COST_MAX, prev = COST_MAX;
                    int worse = 0;
                    for (int m = 1; m <= 16 && worse < 2; m++) {
                        int64_t step_best = COST_MAX;
                        for (int sg = -1; sg <= 1; sg += 2) {
                            b->i_uv_mode = LUMO_UV_CFL_PRED, b->i_angle_uv = 0;
                            b->i_cfl_alpha_u = (int8_t)(pl == 1 ? sg * m : alpha[0]);
                            b->i_cfl_alpha_v = (int8_t)(pl == 2 ? sg * m : 0);
                            const int64_t c = trial(b, pl, pl, best_type, sp, ctx0);
                            if (c < step_best) step_best = c;
                            if (c < plane_best) plane_best = c, alpha[pl - 1] = sg * m;
                        }
                        if (step_best >= prev) worse++;
                        prev = step_best;
                    }
                }
                if (alpha[0] || alpha[1]) {
                    b->i_uv_mode = LUMO_UV_CFL_PRED, b->i_angle_uv = 0;
                    b->i_cfl_alpha_u = (int8_t)alpha[0], b->i_cfl_alpha_v = (int8_t)alpha[1];
                    const int64_t c = trial(b, 1, 2, best_type, sp, ctx0);
                    if (c < best_uv) {
                        best_uv = c;
                        uv_mode = LUMO_UV_CFL_PRED, uv_angle = 0;
                    }
                }
            }
            b->i_uv_mode = (uint8_t)uv_mode, b->i_angle_uv = (int8_t)uv_angle;
            if (uv_mode != LUMO_UV_CFL_PRED) b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
            te.ev.i_luma_type = best_type;
            lumo_palette_search_chroma(&te.ev, b, &best_uv);
        }

        // intra block copy against the whole intra choice
        if (fe->p_tools && fe->hdr.b_allow_intrabc) {
            te.ev.i_luma_type = best_type;
            int64_t whole = trial(b, 0, fe->i_planes - 1, best_type, sp, ctx0);
            if (lumo_intrabc_search(&te.ev, b, &whole)) best_type = LUMO_DCT_DCT;
        }

        // final encode of every plane
        int64_t sse[3] = {0, 0, 0}, rate = 0;
        if (code_planes(b, 0, fe->i_planes - 1, best_type, sse, &rate)) return -1;
        int coded = 0;
        for (int i = 0; i < b->i_tu_count; i++) coded |= fs->p_tus[b->i_tu_first + i].i_eob != 0;
        if (!coded) {
            // nothing to code: the skip flag replaces the all-zero flags
            s->i_tu = (int)b->i_tu_first, s->i_coef = fs->p_tus[b->i_tu_first].i_coeff;
            b->i_tu_count = 0;
            b->b_skip = 1;
            rate = 0;
        }
        rate += lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b);
        if (b->b_skip) {
            // contexts as the walk leaves them after a skipped block
            ctx_load(fe, t, sp, ctx0);
            for (int p = 0; p < 1 + 2 * b->b_has_chroma; p++) {
                const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
                const int x0 = b->i_mi_col >> sx, x1 = (b->i_mi_col + bw4) >> sx;
                const int y0 = b->i_mi_row >> sy, y1 = (b->i_mi_row + bh4) >> sy;
                memset(t->p_above_level[p] + x0, 0, (size_t)(x1 - x0));
                memset(t->p_above_dc[p] + x0, 0, (size_t)(x1 - x0));
                memset(t->p_left_level[p] + y0, 0, (size_t)(y1 - y0));
                memset(t->p_left_dc[p] + y0, 0, (size_t)(y1 - y0));
            }
        }
        lumo_syntax_store_block(t, b);
        return rd(weighted(sse), rate);
    }

    // ---- partition search ----

    lumo_block_rec_t *new_block(int r, int c, int bs)
    {
        if (s->i_blk >= s->i_blk_end) return nullptr;
        lumo_block_rec_t *b = &fs->p_blocks[s->i_blk++];
        memset(b, 0, sizeof(*b));
        b->i_bsize = (uint8_t)bs, b->i_mi_row = (uint16_t)r, b->i_mi_col = (uint16_t)c;
        return b;
    }

    static int cdf_prob(const uint16_t *cdf, int v) { return (v ? cdf[v - 1] : 32768) - cdf[v]; }

    // Rate of partition p at a square node (1/512 bits); -1 when p cannot be coded there.
    int64_t partition_rate(int r, int c, int bsize, int p)
    {
        if (bsize == LUMO_BLOCK_4X4) return p == LUMO_PARTITION_NONE ? 0 : -1;
        const int num4 = lumo_block_w(bsize) >> 2, half = num4 >> 1;
        const int has_rows = r + half < mi_rows, has_cols = c + half < mi_cols;
        const int bsl = mi_w_log2(bsize);
        const int au = inside(r - 1, c), al = inside(r, c - 1);
        const int ctx = (al && mi_h_log2(fs->pp_mi[r * fs->i_mi_stride + c - 1]->i_bsize) < bsl) * 2 +
                        (au && mi_w_log2(fs->pp_mi[(r - 1) * fs->i_mi_stride + c]->i_bsize) < bsl);
        int n = 0;
        const uint16_t *cdf = lumo_cdf_partition(t->p_cdf, bsl - 1, ctx, &n);
        if (has_rows && has_cols) return p < n ? lumo_syntax_symbol_cost(cdf, n, p) : -1;
        if (has_cols || has_rows) {
            static constexpr int horz_set[] = {LUMO_PARTITION_VERT, LUMO_PARTITION_SPLIT, LUMO_PARTITION_HORZ_A,
                                               LUMO_PARTITION_VERT_A, LUMO_PARTITION_VERT_B, LUMO_PARTITION_VERT_4};
            static constexpr int vert_set[] = {LUMO_PARTITION_HORZ, LUMO_PARTITION_SPLIT, LUMO_PARTITION_HORZ_A,
                                               LUMO_PARTITION_HORZ_B, LUMO_PARTITION_VERT_A, LUMO_PARTITION_HORZ_4};
            const int *set = has_cols ? horz_set : vert_set;
            const int other = has_cols ? LUMO_PARTITION_HORZ : LUMO_PARTITION_VERT;
            if (p != LUMO_PARTITION_SPLIT && p != other) return -1;
            int psum = 0;
            for (int i = 0; i < 6; i++)
                if (i < 5 || bsize != LUMO_BLOCK_128X128) psum += cdf_prob(cdf, set[i]);
            const uint16_t tmp[3] = {(uint16_t)psum, 0, 0};
            return lumo_syntax_symbol_cost(tmp, 2, p == LUMO_PARTITION_SPLIT);
        }
        return p == LUMO_PARTITION_SPLIT ? 0 : -1;
    }

    bool partition_ok(int p, int bsize) const
    {
        const int sub = partition_subsize[p][bsize];
        return sub != LUMO_BLOCK_INVALID && subsampled_size[sub][fe->i_ss_x][fe->i_ss_y] != LUMO_BLOCK_INVALID;
    }

    void snap_save(int depth, lumo_sb_tree_t *node, int r, int c, int bsize, int blk0, int tu0, uint32_t c0,
                   const ctx_span_t &sp)
    {
        lumo_snap_t &sn = s->snap[depth];
        memcpy(sn.p_blocks, fs->p_blocks + blk0, (size_t)(s->i_blk - blk0) * sizeof(lumo_block_rec_t));
        memcpy(sn.p_tus, fs->p_tus + tu0, (size_t)(s->i_tu - tu0) * sizeof(lumo_tu_rec_t));
        memcpy(sn.p_coeffs, fs->p_coeffs + c0, (size_t)(s->i_coef - c0) * sizeof(int32_t));
        area_copy(sn, r, c, bsize, true);
        ctx_save(fe, t, sp, sn.p_ctx);
        (void)node;
    }

    void snap_load(int depth, int r, int c, int bsize, int blk0, int blk1, int tu0, int tu1, uint32_t c0, uint32_t c1,
                   const ctx_span_t &sp)
    {
        lumo_snap_t &sn = s->snap[depth];
        memcpy(fs->p_blocks + blk0, sn.p_blocks, (size_t)(blk1 - blk0) * sizeof(lumo_block_rec_t));
        memcpy(fs->p_tus + tu0, sn.p_tus, (size_t)(tu1 - tu0) * sizeof(lumo_tu_rec_t));
        memcpy(fs->p_coeffs + c0, sn.p_coeffs, (size_t)(c1 - c0) * sizeof(int32_t));
        s->i_blk = blk1, s->i_tu = tu1, s->i_coef = c1;
        area_copy(sn, r, c, bsize, false);
        ctx_load(fe, t, sp, sn.p_ctx);
    }

    // Copies the node's reconstruction and per-4x4 state into (save) or out of the snapshot.
    void area_copy(lumo_snap_t &sn, int r, int c, int bsize, bool save)
    {
        const int n4 = lumo_block_w(bsize) >> 2;
        const int rows = std::min(n4, mi_rows - r), cols = std::min(n4, mi_cols - c);
        for (int y = 0; y < rows; y++) {
            lumo_block_rec_t **mi = fs->pp_mi + (size_t)(r + y) * fs->i_mi_stride + c;
            uint8_t *tx = fs->p_inter_tx_size + (size_t)(r + y) * fs->i_mi_stride + c;
            if (save) {
                memcpy(sn.pp_mi + y * n4, mi, (size_t)cols * sizeof(*mi));
                memcpy(sn.p_txs + y * n4, tx, (size_t)cols);
            } else {
                memcpy(mi, sn.pp_mi + y * n4, (size_t)cols * sizeof(*mi));
                memcpy(tx, sn.p_txs + y * n4, (size_t)cols);
            }
        }
        for (int p = 0; p < fe->i_planes; p++) {
            const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
            const int w = std::max(4, (n4 * 4) >> sx), h = std::max(4, (n4 * 4) >> sy);
            const int x = ((c * 4) >> sx), y = ((r * 4) >> sy);
            lumo_fe_plane_t &rp = fe->rec[p];
            for (int i = 0; i < h; i++) {
                uint8_t *row = rp.p + (ptrdiff_t)(y + i) * rp.i_stride + x;
                if (save) memcpy(sn.p_rec[p] + i * w, row, (size_t)w);
                else memcpy(row, sn.p_rec[p] + i * w, (size_t)w);
            }
        }
    }

    void clear_area(int r, int c, int bsize)
    {
        const int n4 = lumo_block_w(bsize) >> 2;
        const int rows = std::min(n4, mi_rows - r), cols = std::min(n4, mi_cols - c);
        for (int y = 0; y < rows; y++)
            memset(fs->pp_mi + (size_t)(r + y) * fs->i_mi_stride + c, 0, (size_t)cols * sizeof(lumo_block_rec_t *));
    }

    // Variance rules of the intra partition search: flat blocks are not split, busy 64x64
    // blocks are not coded whole, blocks mixing flat and busy areas are not coded whole, and
    // flat blocks with even quadrants skip the rectangles.
    void prune(int *cands, int *nc, int r, int c, int bsize)
    {
        const int w = lumo_block_w(bsize);
        if (w < 8 || w > 64) return;
        bool has_none = false, has_split = false;
        for (int i = 0; i < *nc; i++) {
            has_none |= cands[i] == LUMO_PARTITION_NONE;
            has_split |= cands[i] == LUMO_PARTITION_SPLIT;
        }
        if (!has_none || !has_split) return;
        const lumo_fe_plane_t &sp = fe->src[0];
        const uint8_t *src = sp.p + (ptrdiff_t)r * 4 * sp.i_stride + c * 4;
        const int64_t var = area_variance(src, sp.i_stride, w, w);
        const int64_t h40 = 40LL * lumo_ac_q(fe->hdr.i_base_q_idx);
        const int64_t thr = h40 << (lumo_block_w_log2[bsize] - 1);
        bool mixed = false;
        if (w >= 16) {
            int64_t mn = INT64_MAX, mx = 0;
            for (int y = 0; y < w; y += 4)
                for (int x = 0; x < w; x += 4) {
                    const int64_t v = area_variance(src + (ptrdiff_t)y * sp.i_stride + x, sp.i_stride, 4, 4);
                    mn = std::min(mn, v), mx = std::max(mx, v);
                }
            const double a = std::log(1.0 + (double)mn / 16.0), bb = std::log(1.0 + (double)mx / 16.0);
            mixed = a < 0.272 && bb - a > 5.5;
        }
        auto drop = [&](int p) {
            int k = 0;
            for (int i = 0; i < *nc; i++)
                if (cands[i] != p) cands[k++] = cands[i];
            *nc = k;
        };
        if (w < 64 && !mixed && var < thr) drop(LUMO_PARTITION_SPLIT);
        if (w == 64 && var >= 5 * thr) {
            drop(LUMO_PARTITION_NONE), drop(LUMO_PARTITION_HORZ), drop(LUMO_PARTITION_VERT);
        }
        if (mixed && *nc > 1) drop(LUMO_PARTITION_NONE);
        if (w <= 32 && var < thr) {
            int64_t q[4];
            const int hw = w / 2;
            for (int i = 0; i < 4; i++)
                q[i] = area_variance(src + (ptrdiff_t)(i >> 1) * hw * sp.i_stride + (i & 1) * hw, sp.i_stride, hw, hw);
            const int64_t qmax = *std::max_element(q, q + 4), qmin = *std::min_element(q, q + 4);
            if (qmax - qmin < var / 16) drop(LUMO_PARTITION_HORZ), drop(LUMO_PARTITION_VERT);
        }
    }

    // Searches one square node; returns its cost (COST_MAX when nothing could be coded).
    int64_t node_search(lumo_sb_tree_t *node, int r, int c, int bsize, int depth)
    {
        node->i_partition = LUMO_PARTITION_NOTHING;
        for (int i = 0; i < 4; i++) node->p_blocks[i] = nullptr;
        if (r >= mi_rows || c >= mi_cols) return 0;
        const int num4 = lumo_block_w(bsize) >> 2, half = num4 >> 1;
        const int has_rows = r + half < mi_rows, has_cols = c + half < mi_cols;
        const int preset = fe->cfg.i_preset;
        int cands[4], nc = 0;
        const bool w128 = bsize == LUMO_BLOCK_128X128;
        if (bsize == LUMO_BLOCK_4X4) {
            cands[nc++] = LUMO_PARTITION_NONE;
        } else if (has_rows && has_cols) {
            if (!w128) cands[nc++] = LUMO_PARTITION_NONE;
            if (partition_ok(LUMO_PARTITION_SPLIT, bsize)) cands[nc++] = LUMO_PARTITION_SPLIT;
            if (!w128 && preset >= 4) {
                if (partition_ok(LUMO_PARTITION_HORZ, bsize)) cands[nc++] = LUMO_PARTITION_HORZ;
                if (partition_ok(LUMO_PARTITION_VERT, bsize)) cands[nc++] = LUMO_PARTITION_VERT;
            }
        } else if (has_cols) {
            cands[nc++] = LUMO_PARTITION_SPLIT;
            if (!w128 && partition_ok(LUMO_PARTITION_HORZ, bsize)) cands[nc++] = LUMO_PARTITION_HORZ;
        } else if (has_rows) {
            cands[nc++] = LUMO_PARTITION_SPLIT;
            if (!w128 && partition_ok(LUMO_PARTITION_VERT, bsize)) cands[nc++] = LUMO_PARTITION_VERT;
        } else {
            cands[nc++] = LUMO_PARTITION_SPLIT;
        }
        prune(cands, &nc, r, c, bsize);
        const ctx_span_t sp = span_of(fe, r, c, num4, num4);
        uint8_t ctx0[4 * 3 * 2 * 32 + 64];
        ctx_save(fe, t, sp, ctx0);
        const int blk0 = s->i_blk, tu0 = s->i_tu;
        const uint32_t c0 = s->i_coef;
        int64_t best = COST_MAX;
        int best_i = -1, best_blk = 0, best_tu = 0;
        uint32_t best_coef = 0;
        lumo_block_rec_t *best_blocks[4] = {};
        for (int ci = 0; ci < nc; ci++) {
            const int p = cands[ci];
            if (ci > 0) {
                s->i_blk = blk0, s->i_tu = tu0, s->i_coef = c0;
                ctx_load(fe, t, sp, ctx0);
                clear_area(r, c, bsize);
            }
            const int64_t prate = partition_rate(r, c, bsize, p);
            if (prate < 0) continue;
            int64_t cost = rd(0, prate);
            node->i_partition = (uint8_t)p;
            for (int i = 0; i < 4; i++) node->p_blocks[i] = nullptr;
            const int sub = partition_subsize[p][bsize];
            bool ok = true;
            if (p == LUMO_PARTITION_SPLIT) {
                for (int i = 0; i < 4 && ok; i++) {
                    const int64_t cc = node_search(node->p_child[i], r + (i >> 1) * half, c + (i & 1) * half, sub,
                                                   depth + 1);
                    if (cc == COST_MAX || cc < 0) ok = false;
                    else cost += cc;
                }
            } else {
                int pos[2][2] = {{0, 0}, {0, 0}}, nb = 1;
                if (p == LUMO_PARTITION_HORZ && has_rows) pos[1][0] = half, nb = 2;
                if (p == LUMO_PARTITION_VERT && has_cols) pos[1][1] = half, nb = 2;
                for (int i = 0; i < nb && ok; i++) {
                    lumo_block_rec_t *b = new_block(r + pos[i][0], c + pos[i][1], sub);
                    if (!b) {
                        ok = false;
                        break;
                    }
                    node->p_blocks[i] = b;
                    const int64_t cc = block_decision(b);
                    if (cc < 0) ok = false;
                    else cost += cc;
                }
            }
            if (!ok) continue;
            if (cost < best) {
                best = cost, best_i = ci;
                best_blk = s->i_blk, best_tu = s->i_tu, best_coef = s->i_coef;
                for (int i = 0; i < 4; i++) best_blocks[i] = node->p_blocks[i];
                if (ci < nc - 1) snap_save(depth, node, r, c, bsize, blk0, tu0, c0, sp);
            }
        }
        if (best_i < 0) {
            fprintf(stderr, "Invalid mode is chosen at poc %d sb %d cu (%d, %d) bsize %d\n", fe->i_frame_count,
                    s->i_sb_index, (c - s->i_sb_mi_col) * 4, (r - s->i_sb_mi_row) * 4, bsize);
            return COST_MAX;
        }
        if (best_i != nc - 1) {
            clear_area(r, c, bsize);
            snap_load(depth, r, c, bsize, blk0, best_blk, tu0, best_tu, c0, best_coef, sp);
        }
        node->i_partition = (uint8_t)cands[best_i];
        for (int i = 0; i < 4; i++) node->p_blocks[i] = best_blocks[i];
        return best;
    }
};

} // namespace

lumo_search_t *lumo_search_create(lumo_frame_enc_t *fe)
{
    lumo_search_t *s = (lumo_search_t *)lumo_malloc(sizeof(lumo_search_t));
    if (!s) return nullptr;
    s->fe = fe;
    s->p_costs = new (std::nothrow) lumo_bit_costs_t;
    if (!s->p_costs) {
        lumo_free(s);
        return nullptr;
    }
    const int m = fe->i_sb_mi;
    for (int d = 0; d < 6; d++) {
        const int n4 = std::max(1, m >> d), n = n4 * 4;
        lumo_snap_t &sn = s->snap[d];
        sn.p_blocks = (lumo_block_rec_t *)lumo_malloc((size_t)n4 * n4 * sizeof(lumo_block_rec_t));
        sn.p_tus = (lumo_tu_rec_t *)lumo_malloc((size_t)n4 * n4 * 3 * sizeof(lumo_tu_rec_t));
        sn.p_coeffs = (int32_t *)lumo_malloc((size_t)n * n * 3 * sizeof(int32_t) + 4096 * sizeof(int32_t));
        for (int p = 0; p < 3; p++) sn.p_rec[p] = (uint8_t *)lumo_malloc((size_t)n * n);
        sn.p_ctx = (uint8_t *)lumo_malloc(4 * 3 * 2 * 32 + 64);
        sn.pp_mi = (lumo_block_rec_t **)lumo_malloc((size_t)n4 * n4 * sizeof(lumo_block_rec_t *));
        sn.p_txs = (uint8_t *)lumo_malloc((size_t)n4 * n4);
        if (!sn.p_blocks || !sn.p_tus || !sn.p_coeffs || !sn.p_rec[0] || !sn.p_rec[1] || !sn.p_rec[2] || !sn.p_ctx ||
            !sn.pp_mi || !sn.p_txs) {
            lumo_search_destroy(s);
            return nullptr;
        }
    }
    return s;
}

void lumo_search_destroy(lumo_search_t *s)
{
    if (!s) return;
    for (lumo_snap_t &sn : s->snap) {
        lumo_free(sn.p_blocks), lumo_free(sn.p_tus), lumo_free(sn.p_coeffs);
        for (uint8_t *p : sn.p_rec) lumo_free(p);
        lumo_free(sn.p_ctx), lumo_free(sn.pp_mi), lumo_free(sn.p_txs);
    }
    delete s->p_costs;
    lumo_free(s);
}

int64_t lumo_search_sb(lumo_search_t *s, lumo_syntax_tile_t *syn, lumo_sb_tree_t *root, int sb_index, int mi_row,
                       int mi_col)
{
    lumo_frame_enc_t *fe = s->fe;
    s->syn = syn;
    // coefficient costs at the row context's CDF state (the adaptation after every SB moves it)
    lumo_build_bit_costs(syn->p_cdf, s->p_costs, 0, (1u << LUMO_TX_SIZES_ALL) - 1, 0, 1, 0);
    const int rdoq = fe->cfg.i_rdoq;
    s->b_rdoq = rdoq == 1 || (rdoq == 0 && fe->cfg.i_preset >= 2);
    s->i_sb_mi_row = mi_row, s->i_sb_mi_col = mi_col;
    s->i_sb_index = sb_index;
    const int m = fe->i_sb_mi;
    s->i_blk = sb_index * m * m, s->i_blk_end = s->i_blk + m * m;
    s->i_tu = sb_index * m * m * 3, s->i_tu_end = s->i_tu + m * m * 3;
    s->i_coef = (uint32_t)sb_index * fe->i_coeffs_per_sb, s->i_coef_end = s->i_coef + fe->i_coeffs_per_sb;
    searcher w{s, fe, syn, &fe->fs, fe->i_mi_rows, fe->i_mi_cols, {}};
    const int sb_bs = m == 32 ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64;
    const int64_t c = w.node_search(root, mi_row, mi_col, sb_bs, 0);
    return c == COST_MAX ? -1 : c;
}
