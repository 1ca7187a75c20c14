// Partition search and block mode decisions of one SB: the search state every decision of the
// worker shares (records, snapshots, contexts, availability) and the searches themselves. Internal
// to the frame encoder: the intra decisions live in intra_search.cpp, the inter ones in
// inter_search.cpp.
#pragma once

#include "bitstream/ctx_tables.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/intra_search.h"
#include "encoder/intra_tools.h"
#include "encoder/mode_rules.h"
#include "encoder/part_rules.h"
#include "encoder/rdoq.h"
#include "encoder/speed.h"
#include "encoder/tx_search.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace lumo_search_impl {

using namespace lumo_tab;

constexpr int64_t COST_MAX = 0x1FFFFFFFFFFFFFFFLL;

inline int mi_w_log2(int bs)
{
    return lumo_block_w_log2[bs] - 2;
}
inline int mi_h_log2(int bs)
{
    return lumo_block_h_log2[bs] - 2;
}

struct ctx_span_t {
    int x0[3], x1[3], y0[3], y1[3];
};

// Coefficient-context span of an area in 4x4 units of each plane.
inline ctx_span_t span_of(const lumo_frame_enc_t *fe, int mi_row, int mi_col, int w4, int h4)
{
    ctx_span_t sp{};
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        sp.x0[p] = mi_col >> sx, sp.x1[p] = (mi_col + w4 + sx) >> sx;
        sp.y0[p] = mi_row >> sy, sp.y1[p] = (mi_row + h4 + sy) >> sy;
    }
    return sp;
}

inline void ctx_save(const lumo_frame_enc_t *fe, const lumo_syntax_tile_t *t, const ctx_span_t &sp,
                     uint8_t *buf)
{
    for (int p = 0; p < fe->i_planes; p++) {
        const size_t nx = (size_t)(sp.x1[p] - sp.x0[p]), ny = (size_t)(sp.y1[p] - sp.y0[p]);
        memcpy(buf, t->p_above_level[p] + sp.x0[p], nx), buf += nx;
        memcpy(buf, t->p_above_dc[p] + sp.x0[p], nx), buf += nx;
        memcpy(buf, t->p_left_level[p] + sp.y0[p], ny), buf += ny;
        memcpy(buf, t->p_left_dc[p] + sp.y0[p], ny), buf += ny;
    }
}

inline void ctx_load(const lumo_frame_enc_t *fe, lumo_syntax_tile_t *t, const ctx_span_t &sp,
                     const uint8_t *buf)
{
    for (int p = 0; p < fe->i_planes; p++) {
        const size_t nx = (size_t)(sp.x1[p] - sp.x0[p]), ny = (size_t)(sp.y1[p] - sp.y0[p]);
        memcpy(t->p_above_level[p] + sp.x0[p], buf, nx), buf += nx;
        memcpy(t->p_above_dc[p] + sp.x0[p], buf, nx), buf += nx;
        memcpy(t->p_left_level[p] + sp.y0[p], buf, ny), buf += ny;
        memcpy(t->p_left_dc[p] + sp.y0[p], buf, ny), buf += ny;
    }
}

inline bool directional(int m)
{
    return m >= LUMO_V_PRED && m <= LUMO_D67_PRED;
}

// Sum of the 4x4 Hadamard magnitudes over a w x h area (multiples of 4), through the kernel
// slots whose 4-sided sizes tile exactly that way.
inline int64_t satd(const lumo_dist_fns_t &d, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                    int w, int h)
{
    int64_t total = 0;
    for (int y0 = 0; y0 < h; y0 += 4) {
        const uint8_t *ra = a + (ptrdiff_t)y0 * as, *rb = b + (ptrdiff_t)y0 * bs;
        int x0 = 0;
        for (; x0 + 16 <= w; x0 += 16)
            total += d.satd[LUMO_TX_16X4](ra + x0, as, rb + x0, bs);
        if (x0 + 8 <= w)
            total += d.satd[LUMO_TX_8X4](ra + x0, as, rb + x0, bs), x0 += 8;
        if (x0 + 4 <= w)
            total += d.satd[LUMO_TX_4X4](ra + x0, as, rb + x0, bs);
    }
    return total;
}
inline bool smooth_mode(int m)
{
    return m == LUMO_SMOOTH_PRED || m == LUMO_SMOOTH_V_PRED || m == LUMO_SMOOTH_H_PRED;
}

struct searcher {
    lumo_search_t *s;
    lumo_frame_enc_t *fe;
    lumo_syntax_tile_t *t;
    lumo_frame_state_t *fs;
    int mi_rows, mi_cols;
    lumo_tu_pos_t lay[3 * 256];
    // What lay holds: the units of the intra block state lay_key describes (0: none kept). An
    // intra block's units follow from its size, place, segment and transform size alone, and the
    // candidates of one block ask for the same units again and again.
    uint64_t lay_key = 0;
    int lay_n = -1;
    // Chroma-from-luma's subsampled luma of the unit in cfl_key (size, place, luma extent), reused
    // while cfl_keep is set: the alpha walk codes chroma alone, so the luma it reads stays put
    // and both chroma planes read the same.
    int64_t trial_mode_rate = 0; // the mode and palette-map rate the last trial() counted
    bool cfl_keep = false;
    int cfl_key[5] = {}, cfl_sum = 0;
    alignas(32) int16_t cfl_buf[32 * 32];

    // The transform units of b in coding order, into lay; their count or -1.
    int layout(const lumo_block_rec_t *b)
    {
        uint64_t key = 0;
        if (!lumo_rec_is_inter(b))
            key = 1 | (uint64_t)b->i_bsize << 1 | (uint64_t)b->i_tx_size << 9 |
                  (uint64_t)(b->i_seg_id & 7) << 17 | (uint64_t)b->i_mi_row << 20 |
                  (uint64_t)b->i_mi_col << 42;
        if (key && key == lay_key)
            return lay_n;
        lay_n = lumo_syntax_tu_layout(t, b, lay, (int)(sizeof(lay) / sizeof(lay[0])));
        lay_key = key;
        return lay_n;
    }

    bool inside(int r, int c) const
    {
        return c >= t->i_mi_col_start && c < t->i_mi_col_end && r >= t->i_mi_row_start && r < t->i_mi_row_end;
    }

    int64_t rd(int64_t dist, int64_t rate) const { return 128 * dist + ((s->i_lambda * rate + 256) >> 9); }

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
        if (lx < 0 && ly == sbh)
            return false;
        if (ly < 0)
            return lx < ((t->i_mi_col_end - s->i_sb_mi_col) >> sx);
        if (lx < 0)
            return ly < ((t->i_mi_row_end - s->i_sb_mi_row) >> sy);
        if (ly >= sbh || lx >= sbw)
            return false;
        const int ay = ly + (s->i_sb_mi_row >> sy), ax = lx + (s->i_sb_mi_col >> sx);
        const int by = ay - s->i_by4[p], bx = ax - s->i_bx4[p];
        if (by >= 0 && bx >= 0 && by < s->i_bh4[p] && bx < s->i_bw4[p])
            return s->cur_dec[p][by][bx] != 0;
        const int r = (ay << sy) + sy, c = (ax << sx) + sx;
        if (r >= mi_rows || c >= mi_cols)
            return false;
        return fs->pp_mi[r * fs->i_mi_stride + c] != nullptr;
    }

    void avail(const lumo_block_rec_t *b, int p, int *au, int *al) const
    {
        const int r = b->i_mi_row, c = b->i_mi_col;
        *au = inside(r - 1, c), *al = inside(r, c - 1);
        if (p > 0) {
            const int bw4 = lumo_block_w(b->i_bsize) >> 2, bh4 = lumo_block_h(b->i_bsize) >> 2;
            if (fe->i_ss_y && bh4 == 1)
                *au = inside(r - 2, c);
            if (fe->i_ss_x && bw4 == 1)
                *al = inside(r, c - 2);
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
                    if (fe->i_ss_x && !(b->i_mi_col & 1))
                        c++;
                    if (fe->i_ss_y && (b->i_mi_row & 1))
                        r--;
                }
                const lumo_block_rec_t *n = fs->pp_mi[r * fs->i_mi_stride + c];
                if (n)
                    sm |= smooth_mode(p ? n->i_uv_mode : n->i_y_mode);
            }
            if (al) {
                int r = b->i_mi_row, c = b->i_mi_col - 1;
                if (p > 0) {
                    if (fe->i_ss_x && (b->i_mi_col & 1))
                        c--;
                    if (fe->i_ss_y && !(b->i_mi_row & 1))
                        r++;
                }
                const lumo_block_rec_t *n = fs->pp_mi[r * fs->i_mi_stride + c];
                if (n)
                    sm |= smooth_mode(p ? n->i_uv_mode : n->i_y_mode);
            }
            s->b_smooth_nb[p] = sm;
        }
        memset(s->cur_dec, 0, sizeof(s->cur_dec));
        rdoq_bound[0] = rdoq_bound[1] = COST_MAX;
        use_unit_types = false;
    }

    // Luma transform types per transform unit (in coding order) once the block's transform
    // is split; otherwise every unit takes the type the caller names.
    uint8_t unit_types[256] = {};
    // Luma transform types of the inter block being coded, per 4x4 unit of the block (stride
    // 32): its chroma units derive theirs from them.
    uint8_t inter_types[32 * 32] = {};
    bool use_unit_types = false;
    int unit_next = 0;
    int last_luma_type = LUMO_DCT_DCT; // luma type of the last code_planes over luma

    // Luma type search of the units code_tu codes while it is set: the candidates after
    // DCT_DCT, the rate outside the coefficients, the bound of the DCT_DCT cost; the winner of
    // the last unit lands in out.
    struct unit_search_t {
        uint8_t types[16];
        int n = 0;
        int64_t rate = 0, bound = COST_MAX;
        uint8_t *p_record = nullptr; // when set, every unit's winner is appended in coding order
        int i_recorded = 0;
        lumo_tx_search_out_t out;
    };
    unit_search_t *unit_search = nullptr;

    // Luma types a unit of size tx tries after DCT_DCT, in type order: those of the AV1 set the
    // block may code, or only those of the reduced intra set as the speed says; outside screen
    // content only those the block's prediction mode keeps. None when the speed tries DCT_DCT only.
    int luma_tx_candidates(const lumo_block_rec_t *b, int tx, uint8_t *list) const
    {
        const int types = fe->speed.i_tx_types;
        if (types == LUMO_TX_TYPES_DCT)
            return 0;
        const int dir = (b->i_flags & LUMO_BF_FILTER_INTRA)
                            ? filter_intra_mode_to_intra_dir[b->i_filter_intra_mode]
                            : b->i_y_mode;
        const bool scc = fe->hdr.b_allow_screen_content_tools != 0;
        const uint16_t keep = scc || dir > LUMO_PAETH_PRED ? 0xFFFF : lumo_intra_mode_tx_mask(dir);
        constexpr uint16_t reduced =
            (1 << LUMO_ADST_DCT) | (1 << LUMO_DCT_ADST) | (1 << LUMO_ADST_ADST) | (1 << LUMO_IDTX);
        int n = 0;
        for (int type = 1; type < LUMO_TX_TYPES; type++) {
            if ((types == LUMO_TX_TYPES_REDUCED && !(reduced >> type & 1)) || !(keep >> type & 1))
                continue;
            if (!lumo_syntax_tx_type_allowed(t, b, tx, type) || !lumo_txfm_allowed(tx, type))
                continue;
            list[n++] = (uint8_t)type;
        }
        return n;
    }

    // Transform-type search of a block coded as one luma transform unit: one prediction,
    // DCT_DCT and the candidate types costed in the transform domain (DCT_DCT above the bound
    // ends it), the winner rebuilt and costed by its pixel error like any trial. Its cost, or
    // COST_MAX when there is nothing to search; its type in *type.
    int64_t tx_type_search(lumo_block_rec_t *b, int64_t bound, const ctx_span_t &sp, const uint8_t *ctx0,
                           int *type, bool *coded)
    {
        const int bs = b->i_bsize, tx = b->i_tx_size;
        if (fe->hdr.d.b_lossless[0] || lumo_tx_w(tx) != lumo_block_w(bs) || lumo_tx_h(tx) != lumo_block_h(bs))
            return COST_MAX;
        unit_search_t ls;
        ls.n = luma_tx_candidates(b, tx, ls.types);
        if (ls.n == 0)
            return COST_MAX;
        ls.rate = lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b);
        ls.bound = bound;
        ls.out.i_type = LUMO_DCT_DCT;
        unit_search = &ls;
        const int64_t c = trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, coded);
        unit_search = nullptr;
        *type = ls.out.i_type;
        return c;
    }

    // Intra transform split: the luma transform one size down, each unit in coding order with
    // its own type search against the prediction from the units rebuilt before it, against the
    // unsplit cost, both with their tx_depth rate. The split stays when strictly cheaper.
    void tx_split_search(lumo_block_rec_t *b, int64_t unsplit, const ctx_span_t &sp, const uint8_t *ctx0)
    {
        const int full = b->i_tx_size, sub = split_tx_size[full];
        if (sub == full ||
            (lumo_tx_depth_rate(t, s->p_costs, b, 0) == 0 && lumo_tx_depth_rate(t, s->p_costs, b, 1) == 0))
            return;
        unsplit += rd(0, lumo_tx_depth_rate(t, s->p_costs, b, 0));
        b->i_tx_size = (uint8_t)sub;
        const int n = layout(b);
        const int tu0 = s->i_tu;
        const uint32_t c0 = s->i_coef;
        b->i_tu_first = (uint32_t)s->i_tu, b->i_tu_count = 0;
        for (int by = 0; by < 32; by++)
            memset(s->cur_dec[0][by], 0, 32);
        int64_t sse[3] = {0, 0, 0};
        int64_t rate = lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b) +
                       lumo_tx_depth_rate(t, s->p_costs, b, 1);
        unit_search_t ls;
        ls.n = luma_tx_candidates(b, sub, ls.types);
        uint8_t types[256];
        int nu = 0;
        bool ok = n >= 0;
        for (int i = 0; ok && i < n; i++) {
            if (lay[i].i_plane != 0)
                continue;
            ls.out.i_type = LUMO_DCT_DCT;
            unit_search = &ls;
            ok = code_tu(b, lay[i], LUMO_DCT_DCT, sse, &rate);
            unit_search = nullptr;
            types[nu++ & 255] = (uint8_t)ls.out.i_type;
            if (rd(16 * sse[0], rate) >= unsplit)
                ok = false; // already dearer than the whole transform
        }
        const int64_t split = ok ? rd(16 * sse[0], rate) : COST_MAX;
        s->i_tu = tu0, s->i_coef = c0;
        ctx_load(fe, t, sp, ctx0);
        if (split < unsplit) {
            memcpy(unit_types, types, sizeof(types));
            use_unit_types = true;
            rdoq_bound[0] = std::min(rdoq_bound[0], split);
        } else {
            b->i_tx_size = (uint8_t)full;
        }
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
        uint8_t *dst = rp.p + (ptrdiff_t)y * rp.i_stride + x;
        const bool inter_pred = lumo_rec_is_inter(b) && !lumo_rec_is_intrabc(b);
        lumo_ipred_block_t ib{};
        ib.p_src = dst;
        ib.i_stride = rp.i_stride;
        ib.i_plane = p, ib.i_x = x, ib.i_y = y, ib.i_w = w, ib.i_h = h;
        ib.i_plane_w = (mi_cols * 4) >> sx, ib.i_plane_h = (mi_rows * 4) >> sy;
        if (inter_pred) {
            // the block's prediction was formed whole before its transform blocks
            const int bx = (b->i_mi_col >> sx) * 4, by = (b->i_mi_row >> sy) * 4;
            const uint8_t *ip = s->p_inter_pred[p] + (ptrdiff_t)(y - by) * LUMO_INTER_PRED_STRIDE + (x - bx);
            for (int i = 0; i < h; i++)
                memcpy(dst + (ptrdiff_t)i * rp.i_stride, ip + (ptrdiff_t)i * LUMO_INTER_PRED_STRIDE,
                       (size_t)w);
        } else if (!intra_predict(b, lp, dst, &ib)) {
            return false;
        }

        int type = LUMO_DCT_DCT;
        if (p == 0)
            type = use_unit_types ? unit_types[unit_next++ & 255] : luma_type;
        else
            type = lumo_syntax_chroma_tx_type(t, b, tx, lp.i_x4, lp.i_y4,
                                              inter_pred ? inter_types : t->i_tx_types);
        return code_residual(b, lp, type, dst, ib.i_plane_w, ib.i_plane_h, sse, rate, inter_pred);
    }

    // Intra prediction of one transform block of b into dst (ib carries the block geometry).
    bool intra_predict(lumo_block_rec_t *b, const lumo_tu_pos_t &lp, uint8_t *dst, lumo_ipred_block_t *pib)
    {
        lumo_ipred_block_t &ib = *pib;
        const int p = lp.i_plane, tx = lp.i_tx_size;
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        const int x = lp.i_x4 * 4, y = lp.i_y4 * 4;
        lumo_fe_plane_t &rp = fe->rec[p];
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
        if (p > 0 && mode == LUMO_UV_CFL_PRED) {
            const lumo_fe_plane_t &lpn = fe->rec[0];
            const int lxs = x << sx, lys = y << sy;
            const int key[5] = {tx, lp.i_x4, lp.i_y4, s->i_max_luma_w - lxs, s->i_max_luma_h - lys};
            if (!cfl_keep || memcmp(key, cfl_key, sizeof(key))) {
                cfl_sum = fe->p_dsp->ipred.cfl_luma(cfl_buf, lpn.p + (ptrdiff_t)lys * lpn.i_stride + lxs,
                                                    lpn.i_stride, w, h, sx, sy, key[3], key[4]);
                memcpy(cfl_key, key, sizeof(key));
            }
            const int sh = lumo_tx_w_log2[tx] + lumo_tx_h_log2[tx];
            ib.p_cfl_luma = cfl_buf;
            ib.i_cfl_avg = (cfl_sum + (1 << (sh - 1))) >> sh;
            ib.i_cfl_alpha = p == 1 ? b->i_cfl_alpha_u : b->i_cfl_alpha_v;
        }
        alignas(32) uint8_t pred[LUMO_IPRED_STRIDE * 64];
        const int tool = lumo_intra_tools_predict(fe, b, p, x, y, w, h, &ib, pred);
        if (tool < 0 || (tool == 0 && lumo_ipred_predict(&fe->p_dsp->ipred, pred, &ib)))
            return false;
        for (int i = 0; i < h; i++)
            memcpy(dst + (ptrdiff_t)i * rp.i_stride, pred + i * LUMO_IPRED_STRIDE, (size_t)w);
        return true;
    }

    // Residual of one transform block against the prediction in dst, quantised, rebuilt and
    // costed; its record and levels are appended. plane_w x plane_h: the plane's coded area.
    bool code_residual(lumo_block_rec_t *b, const lumo_tu_pos_t &lp, int type, uint8_t *dst, int plane_w,
                       int plane_h, int64_t sse[3], int64_t *rate, bool inter_pred)
    {
        const int p = lp.i_plane, tx = lp.i_tx_size;
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        const int x = lp.i_x4 * 4, y = lp.i_y4 * 4;
        lumo_fe_plane_t &rp = fe->rec[p];
        const lumo_fe_plane_t &sp = fe->src[p];
        const bool lossless = fe->hdr.d.b_lossless[0] != 0;
        if (s->i_tu >= s->i_tu_end || s->i_coef + 1024 > s->i_coef_end)
            return false;
        lumo_tu_rec_t *tu = &fs->p_tus[s->i_tu];
        memset(tu, 0, sizeof(*tu));
        tu->i_coeff = s->i_coef;
        tu->i_tx_size = (uint8_t)tx, tu->i_plane = (uint8_t)p, tu->i_x4 = lp.i_x4, tu->i_y4 = lp.i_y4;
        const int vis_w = plane_w - x, vis_h = plane_h - y;
        lumo_tu_out_t o{};
        // coefficient contexts and costs from the row context's tables: RDOQ and the rate
        lumo_coef_ctx_t cx;
        const bool tables = lumo_coef_ctx_init(t, s->p_costs, b, p, tx, lp.i_x4, lp.i_y4, &cx) == 0;
        const lumo_tx_rdoq_t rq{&cx, p ? s->i_lambda * 256 / std::max(1, fe->i_chroma_weight) : s->i_lambda,
                                rdoq_bound[p > 0]};
        const uint8_t *src = sp.p + (ptrdiff_t)y * sp.i_stride + x;
        const lumo_tx_search_out_t *searched = nullptr; // the type search rated the winner already
        if (p == 0 && unit_search && tables && !lossless) {
            // the unit's own type search against this prediction; only the winner is rebuilt
            const lumo_tx_search_in_t si{&fe->k,
                                         src,
                                         sp.i_stride,
                                         dst,
                                         rp.i_stride,
                                         tx,
                                         b->i_qindex,
                                         unit_search->types,
                                         unit_search->n,
                                         &cx,
                                         s->b_rdoq ? &rq : nullptr,
                                         s->i_lambda,
                                         unit_search->rate,
                                         unit_search->bound,
                                         lumo_sf_has(s->i_sf_flags, LUMO_SF_TYPE_ESTIMATE) &&
                                             !fe->hdr.d.b_frame_is_intra};
            lumo_tx_search_out_t &so = unit_search->out;
            if (lumo_tx_type_search(&si, &so) ||
                lumo_tx_rebuild(&fe->k, dst, rp.i_stride, tx, so.i_type, b->i_qindex, 0, false, &so.q))
                return false;
            memcpy(fs->p_coeffs + s->i_coef, so.levels, sizeof(int32_t) * (size_t)so.q.i_eob);
            type = so.i_type;
            o.i_eob = so.q.i_eob, o.b_rdoq = so.q.b_rdoq;
            o.i_sse = (int64_t)fe->p_dsp->dist.sse(src, sp.i_stride, dst, rp.i_stride, std::min(vis_w, w),
                                                   std::min(vis_h, h));
            s->i_work += so.i_tried - 1;
            searched = &so;
        } else if (lumo_tx_encode(&fe->k, src, sp.i_stride, dst, rp.i_stride, tx, type, b->i_qindex, p > 0,
                                  lossless, vis_w, vis_h, fs->p_coeffs + s->i_coef, &o,
                                  tables && s->b_rdoq ? &rq : nullptr)) {
            return false;
        }
        if (p == 0 && unit_search && unit_search->p_record)
            unit_search->p_record[unit_search->i_recorded++ & 255] = (uint8_t)type;
        tu->i_eob = (uint16_t)o.i_eob;
        tu->i_tx_type = (uint8_t)(o.i_eob ? type : (p ? type : LUMO_DCT_DCT));
        s->i_coef += (uint32_t)o.i_eob;
        s->i_tu++;
        b->i_tu_count++;
        sse[p] += o.i_sse;
        if (inter_pred && p == 0) {
            // chroma of an inter block takes its type from the luma unit it lies in
            const int oy = lp.i_y4 - b->i_mi_row, ox = lp.i_x4 - b->i_mi_col;
            for (int i = 0; i < (h >> 2) && oy + i < 32; i++)
                memset(inter_types + (oy + i) * 32 + ox, tu->i_tx_type, (size_t)std::min(w >> 2, 32 - ox));
        }
        if (tables) {
            int cul = 0, dc_cat = 0;
            if (searched)
                *rate += searched->i_coef_rate, cul = searched->i_cul, dc_cat = searched->i_dc_cat;
            else if (o.b_rdoq)
                *rate += o.i_rate, cul = o.i_cul, dc_cat = o.i_dc_cat;
            else
                *rate +=
                    lumo_coef_rate(&cx, fs->p_coeffs + tu->i_coeff, tu->i_eob, tu->i_tx_type, &cul, &dc_cat);
            lumo_coef_ctx_store(t, p, tx, lp.i_x4, lp.i_y4, cul, dc_cat);
        } else {
            *rate += lumo_syntax_coeff_rate(t, b, tu);
        }
        s->i_work++;
        for (int i = 0; i < (h >> 2); i++)
            for (int j = 0; j < (w >> 2); j++) {
                const int by = lp.i_y4 - s->i_by4[p] + i, bx = lp.i_x4 - s->i_bx4[p] + j;
                if (by >= 0 && bx >= 0 && by < 32 && bx < 32)
                    s->cur_dec[p][by][bx] = 1;
            }
        if (p == 0)
            s->i_max_luma_w = x + w, s->i_max_luma_h = y + h;
        return true;
    }

    // Codes the transform blocks of planes lo..hi of b in coding order (records appended from
    // the cursors; b->i_tu_first/i_tu_count describe them). -1 on failure.
    int code_planes(lumo_block_rec_t *b, int lo, int hi, int luma_type, int64_t sse[3], int64_t *rate)
    {
        const int skip = b->b_skip;
        b->b_skip = 0;
        const int n = layout(b);
        b->b_skip = (uint8_t)skip;
        if (n < 0)
            return -1;
        b->i_tu_first = (uint32_t)s->i_tu;
        b->i_tu_count = 0;
        unit_next = 0;
        if (lo == 0)
            memset(inter_types, LUMO_DCT_DCT, sizeof(inter_types));
        if (lo == 0)
            last_luma_type = luma_type;
        for (int p = lo; p <= hi; p++)
            for (int by = 0; by < 32; by++)
                memset(s->cur_dec[p][by], 0, 32);
        for (int i = 0; i < n; i++) {
            if (lay[i].i_plane < lo || lay[i].i_plane > hi)
                continue;
            if (!code_tu(b, lay[i], luma_type, sse, rate))
                return -1;
        }
        return 0;
    }

    // Cost of coding planes lo..hi of b as it stands; state (cursors, contexts) rolled back.
    // Best trial cost of the block so far, luma and chroma: RDOQ skips units whose plain
    // quantisation error alone cannot compete with it.
    int64_t rdoq_bound[2] = {COST_MAX, COST_MAX};

    int64_t trial(lumo_block_rec_t *b, int lo, int hi, int luma_type, const ctx_span_t &sp,
                  const uint8_t *ctx0, bool *coded = nullptr)
    {
        const int tu0 = s->i_tu;
        const uint32_t c0 = s->i_coef;
        int64_t sse[3] = {0, 0, 0}, rate = lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b);
        trial_mode_rate = rate;
        const int rc = code_planes(b, lo, hi, luma_type, sse, &rate);
        if (coded)
            *coded = s->i_coef != c0;
        s->i_tu = tu0, s->i_coef = c0;
        ctx_load(fe, t, sp, ctx0);
        if (rc)
            return COST_MAX;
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
        const int n = layout(b);
        if (n < 0)
            return 1e300;
        int64_t sad = 0;
        for (int i = 0; i < n; i++) {
            const lumo_tu_pos_t &lp = lay[i];
            const int p = lp.i_plane;
            if (p < lo || p > hi)
                continue;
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
            if (lumo_ipred_predict(&fe->p_dsp->ipred, pred, &ib))
                return 1e300;
            const lumo_fe_plane_t &spl = fe->src[p];
            sad += satd(fe->p_dsp->dist, spl.p + (ptrdiff_t)y * spl.i_stride + x, spl.i_stride, pred,
                        LUMO_IPRED_STRIDE, w, h);
        }
        const double lambda_sad = std::sqrt((double)s->i_lambda / 2048.0);
        return (double)sad + lambda_sad * (double)lumo_syntax_mode_rate(t, b) / 512.0;
    }

    bool cfl_allowed(const lumo_block_rec_t *b) const
    {
        if (fe->hdr.d.b_lossless[0])
            return subsampled_size[b->i_bsize][fe->i_ss_x][fe->i_ss_y] == LUMO_BLOCK_4X4;
        return std::max(lumo_block_w(b->i_bsize), lumo_block_h(b->i_bsize)) <= 32;
    }

    // ---- block mode decision ----

    // Luma mode families in search order. The family a block ended in is remembered for the SB:
    // the same block met again in another partition candidate may search only that family.
    enum { FAM_NONE = 0, FAM_PALETTE = 1, FAM_DIRECTIONAL = 2, FAM_DC = 3, FAM_SMOOTH = 4 };

    static int family_of(const lumo_block_rec_t *b)
    {
        if (b->i_pal_size_y)
            return FAM_PALETTE;
        if (directional(b->i_y_mode))
            return FAM_DIRECTIONAL;
        if (smooth_mode(b->i_y_mode) || b->i_y_mode == LUMO_PAETH_PRED)
            return FAM_SMOOTH;
        return FAM_DC;
    }

    uint8_t &family_slot(const lumo_block_rec_t *b) const
    {
        return s->i_family[b->i_bsize][b->i_mi_row - s->i_sb_mi_row][b->i_mi_col - s->i_sb_mi_col];
    }

    static int64_t bound_of(int64_t best, int num, int den) { return lumo_mode_bound(best, num, den); }

    // Luma transform-type search of b as it stands (one transform unit): DCT_DCT first, whose
    // cost ends the search when it is above bound (dct_cost >= 0 gives that cost without a new
    // encode), then the other types the block may use, each kept when strictly cheaper, until
    // the best one codes nothing; types are ranked in the transform domain (tx_type_search).
    // Returns the winner's cost; its type in *type.
    int64_t type_search(lumo_block_rec_t *b, int64_t bound, const ctx_span_t &sp, const uint8_t *ctx0,
                        int *type, bool *coded, int64_t dct_cost = -1)
    {
        *type = LUMO_DCT_DCT;
        if (dct_cost >= 0 && (dct_cost > bound || !*coded))
            return dct_cost;
        int tt = LUMO_DCT_DCT;
        bool cd = true;
        const int64_t c = tx_type_search(b, dct_cost >= 0 ? COST_MAX : bound, sp, ctx0, &tt, &cd);
        if (c == COST_MAX) // nothing beyond DCT_DCT to search
            return dct_cost >= 0 ? dct_cost : trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, coded);
        if (dct_cost >= 0 && !(c < dct_cost))
            return dct_cost;
        *type = tt, *coded = cd;
        return c;
    }

    // One luma candidate: a direct DCT_DCT encode under the direct-evaluation shortcut,
    // otherwise the type search bounded at 1.2 times the block's best cost so far.
    int64_t eval_luma(lumo_block_rec_t *b, int64_t best, const ctx_span_t &sp, const uint8_t *ctx0, int *type,
                      bool *coded)
    {
        *coded = true;
        if (lumo_sf_has(s->i_sf_flags, LUMO_SF_DIRECT_EVAL)) {
            *type = LUMO_DCT_DCT;
            return trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, coded);
        }
        return type_search(b, bound_of(best, 6, 5), sp, ctx0, type, coded);
    }

    // Angle deltas around a directional mode (see lumo_angle_delta_search); try_delta(d)
    // evaluates one delta and returns its cost.
    template <class F> static void angle_search(int64_t c0, const int64_t &best, F &&try_delta)
    {
        using fn_t = std::remove_reference_t<F>;
        lumo_angle_delta_search(
            c0, &best, [](void *o, int d) -> int64_t { return (*(fn_t *)o)(d); }, (void *)&try_delta);
    }

    // Screen-content and filter-intra family searches cost their candidates through eval_luma
    // (luma) or trial (chroma, intra block copy). seen follows the tool's own best so that the
    // luma type of the candidate it keeps is known.
    struct tool_eval_t {
        searcher *w;
        const ctx_span_t *sp;
        const uint8_t *ctx0;
        lumo_mode_eval_t ev;
        int64_t seen = COST_MAX;
        int type = LUMO_DCT_DCT;
        bool coded = true;

        // The families call back through ev with the record itself as the opaque pointer, so the
        // record is built in place and never copied.
        tool_eval_t(searcher *ws, const ctx_span_t *span, const uint8_t *c0) : w(ws), sp(span), ctx0(c0)
        {
            const lumo_search_t *sb = ws->s;
            ev = {ws->fe,      ws->t, sb->i_sb_mi_row, sb->i_sb_mi_col, LUMO_DCT_DCT,
                  sb->i_speed, this,  tool_cost,       sb->i_lambda};
        }
        tool_eval_t(const tool_eval_t &) = delete;
        tool_eval_t &operator=(const tool_eval_t &) = delete;
    };
    static int64_t tool_cost(void *o, lumo_block_rec_t *b, int lo, int hi)
    {
        tool_eval_t *e = (tool_eval_t *)o;
        if (lo == 0 && hi == 0) {
            int type = LUMO_DCT_DCT;
            bool coded = true;
            const int64_t c = e->w->eval_luma(b, e->seen, *e->sp, e->ctx0, &type, &coded);
            if (c < e->seen)
                e->seen = c, e->type = type, e->coded = coded;
            return c;
        }
        return e->w->trial(b, lo, hi, e->ev.i_luma_type, *e->sp, e->ctx0);
    }

    // The best luma candidate of the block so far (replaced only by a strictly cheaper one).
    struct luma_best_t {
        int64_t cost = COST_MAX;
        lumo_block_rec_t rec{};
        int type = LUMO_DCT_DCT;
        bool coded = true;
        void offer(const lumo_block_rec_t *b, int64_t c, int ty, bool cd)
        {
            if (c < cost)
                cost = c, rec = *b, type = ty, coded = cd;
        }
    };

    // A block's luma state before a family tries its candidates.
    static void luma_base(lumo_block_rec_t *b)
    {
        b->i_y_mode = LUMO_DC_PRED, b->i_angle_y = 0;
        b->i_flags &= (uint8_t)~LUMO_BF_FILTER_INTRA;
        b->i_filter_intra_mode = 0;
        b->i_pal_size_y = 0;
    }

    // Luma search of a block below 128x128: the families palette, directional, DC and filter
    // intra, smooth and Paeth, then the winner's refinement. Leaves the winner in b, its luma
    // type in *type; false when no candidate could be coded.
    // In inter frames inter_cost is the inter winner's cost: the search then ends after the
    // directional family when its best is above 1.5 times that, and after DC and filter intra when
    // above 1.25 times.
    bool luma_search(lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0, tool_eval_t &te,
                     int *type, int64_t inter_cost = COST_MAX)
    {
        auto beyond = [inter_cost](int64_t c, int num, int den) {
            return inter_cost != COST_MAX && c != COST_MAX && (double)c * den > (double)inter_cost * num;
        };
        const int bs = b->i_bsize, speed = s->i_speed;
        const uint64_t flags = s->i_sf_flags;
        const bool lossless = fe->hdr.d.b_lossless[0] != 0;
        const bool scc = fe->hdr.b_allow_screen_content_tools != 0;
        const bool angles = bs >= LUMO_BLOCK_8X8;
        const bool small = lumo_block_w(bs) <= 32 && lumo_block_h(bs) <= 32;
        bool fam_pal = true, fam_dir = small || scc || s->rules.b_dir_large, fam_dc = true, fam_smooth = true;
        bool dc_fallback = false;
        const int known = family_slot(b);
        if (lumo_sf_has(flags, LUMO_SF_FAMILY_REUSE) && known != FAM_NONE) {
            fam_pal = known == FAM_PALETTE, fam_dir = known == FAM_DIRECTIONAL;
            fam_dc = known == FAM_DC, fam_smooth = known == FAM_SMOOTH;
            dc_fallback = fam_pal || fam_dir;
        }
        const uint32_t gate = lumo_intra_mode_gate(fe, b, speed);
        luma_best_t best;
        int ty = LUMO_DCT_DCT;
        bool cd = true;
        luma_base(b);

        if (fam_pal) {
            te.seen = best.cost, te.type = LUMO_DCT_DCT, te.coded = true;
            int64_t c = best.cost;
            if (lumo_palette_search_luma(&te.ev, b, &c))
                best.offer(b, c, te.type, te.coded);
            luma_base(b);
        }

        if (fam_dir) {
            auto try_mode = [&](int m, int d) {
                b->i_y_mode = (uint8_t)m, b->i_angle_y = (int8_t)d;
                const int64_t c = eval_luma(b, best.cost, sp, ctx0, &ty, &cd);
                best.offer(b, c, ty, cd);
                return c;
            };
            auto deltas = [&](int m, int64_t c0) {
                if (angles)
                    angle_search(c0, best.cost, [&](int d) { return try_mode(m, d); });
            };
            if (s->rules.i_dir_search == LUMO_DIR_EACH) {
                for (int m = LUMO_V_PRED; m <= LUMO_D67_PRED; m++) {
                    if (gate >> m & 1)
                        continue;
                    deltas(m, try_mode(m, 0));
                }
            } else {
                // the eight modes ranked with delta 0; the winner alone gets the deltas
                const bool full = s->rules.i_dir_search == LUMO_DIR_RANK_SMALL && lumo_block_w(bs) <= 16 &&
                                  lumo_block_h(bs) <= 16;
                double best_est = 0;
                int win = -1;
                for (int m = LUMO_V_PRED; m <= LUMO_D67_PRED; m++) {
                    if (gate >> m & 1)
                        continue;
                    b->i_y_mode = (uint8_t)m, b->i_angle_y = 0;
                    const double e = full ? (double)trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0) : estimate_luma(b);
                    if (win < 0 || e < best_est)
                        best_est = e, win = m;
                }
                if (win >= 0)
                    deltas(win, try_mode(win, 0));
            }
            luma_base(b);
        }

        if (dc_fallback && best.cost == COST_MAX)
            fam_dc = true;
        if (beyond(best.cost, 3, 2))
            fam_dc = fam_smooth = false;
        if (fam_dc) {
            best.offer(b, eval_luma(b, best.cost, sp, ctx0, &ty, &cd), ty, cd);
            if (!dc_fallback) {
                te.seen = best.cost, te.type = LUMO_DCT_DCT, te.coded = true;
                int64_t c = best.cost;
                if (lumo_filter_intra_search(&te.ev, b, &c))
                    best.offer(b, c, te.type, te.coded);
            }
            luma_base(b);
            if (beyond(best.cost, 5, 4))
                fam_smooth = false;
        }

        if (fam_smooth) {
            static const uint8_t fam4[4] = {LUMO_SMOOTH_PRED, LUMO_SMOOTH_V_PRED, LUMO_SMOOTH_H_PRED,
                                            LUMO_PAETH_PRED};
            const bool each = s->rules.b_smooth_each || lumo_sf_has(flags, LUMO_SF_DIRECT_EVAL);
            int64_t win_cost = COST_MAX;
            int win = -1;
            bool win_coded = true;
            for (int m : fam4) {
                if (gate >> m & 1)
                    continue;
                b->i_y_mode = (uint8_t)m;
                if (each) {
                    best.offer(b, eval_luma(b, best.cost, sp, ctx0, &ty, &cd), ty, cd);
                } else {
                    // compared by one encode each; the winner gets the type search
                    bool c_cd = true;
                    const int64_t c = trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0, &c_cd);
                    if (c < win_cost)
                        win_cost = c, win = m, win_coded = c_cd;
                }
            }
            if (win >= 0) {
                b->i_y_mode = (uint8_t)win;
                cd = win_coded;
                const int64_t c = type_search(b, bound_of(std::min(best.cost, win_cost), 6, 5), sp, ctx0, &ty,
                                              &cd, win_cost);
                best.offer(b, c, ty, cd);
            }
            luma_base(b);
        }

        if (best.cost == COST_MAX)
            return false;
        *b = best.rec;
        *type = best.type;
        if (lumo_sf_has(flags, LUMO_SF_DIRECT_EVAL)) {
            // the winner's transform type, within 1.2 times its cost
            if (best.coded) {
                cd = true;
                type_search(b, bound_of(best.cost, 6, 5), sp, ctx0, type, &cd, best.cost);
            }
        } else if (best.coded && !lossless) {
            tx_split_search(b, best.cost, sp, ctx0);
        }
        return true;
    }

    // Luma search of a block with a side of 128: a few modes by one encode each, the first
    // strictly cheapest kept.
    bool luma_search_big(lumo_block_rec_t *b, const ctx_span_t &sp, const uint8_t *ctx0)
    {
        static const uint8_t modes[7] = {LUMO_DC_PRED, LUMO_SMOOTH_PRED, LUMO_PAETH_PRED, LUMO_V_PRED,
                                         LUMO_H_PRED,  LUMO_D45_PRED,    LUMO_D135_PRED};
        luma_base(b);
        int64_t best = COST_MAX;
        int win = -1;
        for (int m : modes) {
            b->i_y_mode = (uint8_t)m;
            const int64_t c = trial(b, 0, 0, LUMO_DCT_DCT, sp, ctx0);
            if (c < best)
                best = c, win = m;
        }
        if (win < 0)
            return false;
        b->i_y_mode = (uint8_t)win;
        return true;
    }

    // Cost of one chroma plane of b without the mode syntax (chroma-from-luma alpha search).
    int64_t cfl_plane_cost(lumo_block_rec_t *b, int pl, int luma_type, const ctx_span_t &sp,
                           const uint8_t *ctx0)
    {
        const int64_t c = trial(b, pl, pl, luma_type, sp, ctx0);
        if (c == COST_MAX)
            return COST_MAX;
        return c - rd(0, trial_mode_rate);
    }

    // Chroma-from-luma: the alpha walk of U, then of V (lumo_cfl_alpha_walk: the step limit is
    // two rises at fast speeds, three otherwise), each alpha priced in every joint-sign context,
    // then the cheapest joint-sign combination. Under the shortcut the planes are costed with
    // the plain quantiser and the combination is coded again normally. Leaves the alphas in b;
    // returns the cost of both chroma planes with the block's mode rate.
    int64_t cfl_search(lumo_block_rec_t *b, int luma_type, const ctx_span_t &sp, const uint8_t *ctx0)
    {
        const bool cheap = lumo_sf_has(s->i_sf_flags, LUMO_SF_CFL_CHEAP);
        const int rdoq = s->b_rdoq;
        // the luma of an earlier walk may have been rebuilt since: nothing kept is trusted
        struct keep_t {
            searcher *w;
            explicit keep_t(searcher *ws) : w(ws) { w->cfl_keep = true, w->cfl_key[0] = -1; }
            ~keep_t() { w->cfl_keep = false; }
        } keep(this);
        if (cheap)
            s->b_rdoq = 0;
        const int limit = s->rules.i_cfl_rises;
        const lumo_cdf_set_t *cdf = t->p_cdf;
        struct walk_t {
            searcher *w;
            lumo_block_rec_t *b;
            int pl, luma_type;
            const ctx_span_t *sp;
            const uint8_t *ctx0;
        };
        auto cost = [](void *o, int a, int64_t out[3]) {
            walk_t *k = (walk_t *)o;
            // the other plane's alpha only keeps the mode syntax valid; its cost is taken out
            k->b->i_cfl_alpha_u = (int8_t)(k->pl == 1 ? a : 0),
            k->b->i_cfl_alpha_v = (int8_t)(k->pl == 2 ? a : 0);
            const int64_t base = k->w->cfl_plane_cost(k->b, k->pl, k->luma_type, *k->sp, k->ctx0);
            if (base == COST_MAX)
                return false;
            const int sg = a < 0 ? 1 : 2;
            for (int o = 0; o < 3; o++)
                out[o] =
                    base + k->w->rd(0, lumo_syntax_symbol_cost(k->w->t->p_cdf->cfl_alpha[(sg - 1) * 3 + o],
                                                               16, std::abs(a) - 1));
            return true;
        };
        lumo_cfl_plane_t planes[2];
        for (int pl = 1; pl <= 2; pl++) {
            b->i_cfl_alpha_u = (int8_t)(pl == 1 ? 0 : 1), b->i_cfl_alpha_v = (int8_t)(pl == 1 ? 1 : 0);
            const int64_t zero = cfl_plane_cost(b, pl, luma_type, sp, ctx0);
            walk_t k{this, b, pl, luma_type, &sp, ctx0};
            lumo_cfl_alpha_walk(limit, zero, cost, &k, &planes[pl - 1]);
        }
        s->b_rdoq = rdoq;
        int64_t sign_cost[8];
        for (int i = 0; i < 8; i++)
            sign_cost[i] = rd(0, lumo_syntax_symbol_cost(cdf->cfl_sign, 8, i));
        int au = 0, av = 0;
        const int64_t best = lumo_cfl_pick(&planes[0], &planes[1], sign_cost, &au, &av);
        if (best == COST_MAX)
            return COST_MAX;
        b->i_cfl_alpha_u = (int8_t)au, b->i_cfl_alpha_v = (int8_t)av;
        if (cheap)
            return trial(b, 1, 2, luma_type, sp, ctx0);
        // the alpha and sign symbols priced above give way to the whole mode syntax
        const int su = au == 0 ? 0 : au < 0 ? 1 : 2, sv = av == 0 ? 0 : av < 0 ? 1 : 2;
        int64_t priced = sign_cost[su * 3 + sv - 1];
        if (su)
            priced += rd(0, lumo_syntax_symbol_cost(cdf->cfl_alpha[(su - 1) * 3 + sv], 16, std::abs(au) - 1));
        if (sv)
            priced += rd(0, lumo_syntax_symbol_cost(cdf->cfl_alpha[(sv - 1) * 3 + su], 16, std::abs(av) - 1));
        return best - priced + rd(0, lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b));
    }

    // Chroma search against the final luma reconstruction: DC and the modes 1..12 (all coded
    // under the full-chroma shortcut, otherwise ranked by a prediction-only estimate and the
    // best few coded), the winner's angle deltas, chroma palette, then chroma-from-luma.
    bool chroma_search(lumo_block_rec_t *b, int luma_type, const ctx_span_t &sp, const uint8_t *ctx0,
                       tool_eval_t &te)
    {
        const int bs = b->i_bsize;
        const bool big = lumo_block_w(bs) == 128 || lumo_block_h(bs) == 128;
        {
            const int tu0 = s->i_tu;
            const uint32_t c0 = s->i_coef;
            int64_t sse[3] = {0, 0, 0}, rate = 0;
            if (code_planes(b, 0, 0, luma_type, sse, &rate))
                return false;
            s->i_tu = tu0, s->i_coef = c0;
            ctx_load(fe, t, sp, ctx0);
        }
        int64_t best_uv = COST_MAX;
        int uv_mode = LUMO_DC_PRED, uv_angle = 0;
        b->i_pal_size_uv = 0, b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
        const int n_uv = LUMO_UV_CFL_PRED; // DC, then 1..12
        int order[LUMO_UV_CFL_PRED];
        for (int i = 0; i < n_uv; i++)
            order[i] = i;
        int keep = n_uv;
        if (!lumo_sf_has(s->i_sf_flags, LUMO_SF_UV_FULL)) {
            keep = s->rules.i_uv_ranked;
            double est[LUMO_UV_CFL_PRED];
            for (int i = 0; i < n_uv; i++) {
                b->i_uv_mode = (uint8_t)i, b->i_angle_uv = 0;
                est[i] = estimate_chroma(b);
            }
            std::stable_sort(order, order + n_uv, [&](int x, int y) { return est[x] < est[y]; });
        }
        for (int k = 0; k < keep; k++) {
            b->i_uv_mode = (uint8_t)order[k], b->i_angle_uv = 0;
            const int64_t c = trial(b, 1, 2, luma_type, sp, ctx0);
            if (c < best_uv)
                best_uv = c, uv_mode = order[k];
        }
        if (!big && bs >= LUMO_BLOCK_8X8 && directional(uv_mode)) {
            b->i_uv_mode = (uint8_t)uv_mode;
            angle_search(best_uv, best_uv, [&](int d) {
                b->i_angle_uv = (int8_t)d;
                const int64_t c = trial(b, 1, 2, luma_type, sp, ctx0);
                if (c < best_uv)
                    best_uv = c, uv_angle = d;
                return c;
            });
        }
        b->i_uv_mode = (uint8_t)uv_mode, b->i_angle_uv = (int8_t)uv_angle;
        te.ev.i_luma_type = luma_type;
        lumo_palette_search_chroma(&te.ev, b, &best_uv);
        if (cfl_allowed(b) && fe->i_planes > 1) {
            const lumo_block_rec_t keep_rec = *b;
            b->i_uv_mode = LUMO_UV_CFL_PRED, b->i_angle_uv = 0, b->i_pal_size_uv = 0;
            const int64_t c = cfl_search(b, luma_type, sp, ctx0);
            if (!(c < best_uv))
                *b = keep_rec;
        }
        if (b->i_uv_mode != LUMO_UV_CFL_PRED)
            b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
        return true;
    }

    // Final encode of every plane with b's choices; the block is stored. Returns its cost.
    int64_t final_encode(lumo_block_rec_t *b, int luma_type, const ctx_span_t &sp, const uint8_t *ctx0)
    {
        const int bw4 = lumo_block_w(b->i_bsize) >> 2, bh4 = lumo_block_h(b->i_bsize) >> 2;
        int64_t sse[3] = {0, 0, 0}, rate = 0;
        if (code_planes(b, 0, fe->i_planes - 1, luma_type, sse, &rate))
            return -1;
        int coded = 0;
        for (int i = 0; i < b->i_tu_count; i++)
            coded |= fs->p_tus[b->i_tu_first + i].i_eob != 0;
        if (!coded) {
            // nothing to code: the skip flag replaces the all-zero flags
            s->i_tu = (int)b->i_tu_first, s->i_coef = fs->p_tus[b->i_tu_first].i_coeff;
            b->i_tu_count = 0;
            b->b_skip = 1;
            rate = 0;
            if (lumo_rec_is_inter(b) && !lumo_rec_is_intrabc(b) && !fe->hdr.d.b_lossless[0]) {
                // a skipped inter block codes no transform tree: it takes the largest size
                b->i_txfm_split = 0;
                b->i_tx_size = max_tx_size_rect[b->i_bsize];
            }
        }
        rate += lumo_syntax_mode_rate(t, b) + lumo_intra_tools_map_rate(t, b);
        if (!lumo_rec_is_inter(b))
            rate +=
                lumo_tx_depth_rate(t, s->p_costs, b, b->i_tx_size == max_tx_size_rect[b->i_bsize] ? 0 : 1);
        else if (!lumo_rec_is_intrabc(b) && !b->b_skip)
            rate += std::max<int64_t>(0, lumo_syntax_tx_size_rate(t, b));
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

    // Block set-up shared by the decision and the re-encode: contexts saved, availability,
    // intra defaults.
    void block_setup(lumo_block_rec_t *b, ctx_span_t *sp, uint8_t *ctx0)
    {
        const int bs = b->i_bsize;
        *sp = span_of(fe, b->i_mi_row, b->i_mi_col, lumo_block_w(bs) >> 2, lumo_block_h(bs) >> 2);
        ctx_save(fe, t, *sp, ctx0);
        begin_block(b);
        b->i_tx_size = fe->hdr.d.b_lossless[0] ? LUMO_TX_4X4 : max_tx_size_rect[bs];
        b->i_qindex = (uint8_t)s->i_qindex;
        b->i_ref[0] = LUMO_INTRA_FRAME, b->i_ref[1] = LUMO_NONE_FRAME;
        b->b_has_chroma = (uint8_t)lumo_syntax_has_chroma(t, bs, b->i_mi_row, b->i_mi_col);
        b->i_uv_mode = LUMO_DC_PRED;
    }

    // Full intra decision for one block; the block is coded and stored. Returns its cost.
    int64_t block_decision(lumo_block_rec_t *b)
    {
        const int bs = b->i_bsize;
        ctx_span_t sp;
        uint8_t ctx0[4 * 3 * 2 * 32 + 64];
        block_setup(b, &sp, ctx0);
        const bool big = lumo_block_w(bs) == 128 || lumo_block_h(bs) == 128;
        tool_eval_t te(this, &sp, ctx0);

        int luma_type = LUMO_DCT_DCT;
        if (!(big ? luma_search_big(b, sp, ctx0) : luma_search(b, sp, ctx0, te, &luma_type)))
            return -1;
        if (b->b_has_chroma && !chroma_search(b, luma_type, sp, ctx0, te))
            return -1;

        // intra block copy against the whole intra choice
        if (fe->p_tools && fe->hdr.b_allow_intrabc) {
            te.ev.i_luma_type = luma_type;
            int64_t whole = trial(b, 0, fe->i_planes - 1, luma_type, sp, ctx0);
            if (lumo_intrabc_search(&te.ev, b, &whole))
                luma_type = LUMO_DCT_DCT;
        }
        const int64_t cost = final_encode(b, luma_type, sp, ctx0);
        if (cost >= 0 && !big)
            family_slot(b) = (uint8_t)family_of(b);
        return cost;
    }

    // ---- inter frames (inter_search.cpp) ----

    // Full decision of one block of an inter frame: inter candidates, then intra ones; the
    // winner is coded and stored. hint: the same block decided in another partition candidate
    // (or nullptr). Returns its cost, -1 on failure.
    int64_t inter_block_decision(lumo_block_rec_t *b, const lumo_block_rec_t *hint);
    // Codes the inter block b with its decisions as they stand (prediction, then the residual
    // unless skip); the block is stored. Returns its cost, -1 on failure.
    int64_t inter_reencode(lumo_block_rec_t *b, int luma_type, bool skip, const ctx_span_t &sp,
                           const uint8_t *ctx0);

    // ---- partition search ----

    lumo_block_rec_t *new_block(int r, int c, int bs)
    {
        if (s->i_blk >= s->i_blk_end)
            return nullptr;
        lumo_block_rec_t *b = &fs->p_blocks[s->i_blk++];
        memset(b, 0, sizeof(*b));
        b->i_bsize = (uint8_t)bs, b->i_mi_row = (uint16_t)r, b->i_mi_col = (uint16_t)c;
        return b;
    }

    static int cdf_prob(const uint16_t *cdf, int v) { return (v ? cdf[v - 1] : 32768) - cdf[v]; }

    // Rate of partition p at a square node (1/512 bits); -1 when p cannot be coded there.
    int64_t partition_rate(int r, int c, int bsize, int p)
    {
        if (bsize == LUMO_BLOCK_4X4)
            return p == LUMO_PARTITION_NONE ? 0 : -1;
        const int num4 = lumo_block_w(bsize) >> 2, half = num4 >> 1;
        const int has_rows = r + half < mi_rows, has_cols = c + half < mi_cols;
        const int bsl = mi_w_log2(bsize);
        const int au = inside(r - 1, c), al = inside(r, c - 1);
        const int ctx = (al && mi_h_log2(fs->pp_mi[r * fs->i_mi_stride + c - 1]->i_bsize) < bsl) * 2 +
                        (au && mi_w_log2(fs->pp_mi[(r - 1) * fs->i_mi_stride + c]->i_bsize) < bsl);
        int n = 0;
        const uint16_t *cdf = lumo_cdf_partition(t->p_cdf, bsl - 1, ctx, &n);
        if (has_rows && has_cols)
            return p < n ? lumo_syntax_symbol_cost(cdf, n, p) : -1;
        if (has_cols || has_rows) {
            static constexpr int horz_set[] = {LUMO_PARTITION_VERT,   LUMO_PARTITION_SPLIT,
                                               LUMO_PARTITION_HORZ_A, LUMO_PARTITION_VERT_A,
                                               LUMO_PARTITION_VERT_B, LUMO_PARTITION_VERT_4};
            static constexpr int vert_set[] = {LUMO_PARTITION_HORZ,   LUMO_PARTITION_SPLIT,
                                               LUMO_PARTITION_HORZ_A, LUMO_PARTITION_HORZ_B,
                                               LUMO_PARTITION_VERT_A, LUMO_PARTITION_HORZ_4};
            const int *set = has_cols ? horz_set : vert_set;
            const int other = has_cols ? LUMO_PARTITION_HORZ : LUMO_PARTITION_VERT;
            if (p != LUMO_PARTITION_SPLIT && p != other)
                return -1;
            int psum = 0;
            for (int i = 0; i < 6; i++)
                if (i < 5 || bsize != LUMO_BLOCK_128X128)
                    psum += cdf_prob(cdf, set[i]);
            const uint16_t tmp[3] = {(uint16_t)psum, 0, 0};
            return lumo_syntax_symbol_cost(tmp, 2, p == LUMO_PARTITION_SPLIT);
        }
        return p == LUMO_PARTITION_SPLIT ? 0 : -1;
    }

    bool partition_ok(int p, int bsize) const
    {
        const int sub = partition_subsize[p][bsize];
        return sub != LUMO_BLOCK_INVALID &&
               subsampled_size[sub][fe->i_ss_x][fe->i_ss_y] != LUMO_BLOCK_INVALID;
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
        pal_maps_copy(sn, blk0, s->i_blk, true);
        (void)node;
    }

    // Colour-index maps of the kept blocks: a later candidate may code a block of the same size
    // at the same place (three-block partitions repeat SPLIT quarters and HORZ/VERT halves) and
    // reuse its map slot.
    void pal_maps_copy(lumo_snap_t &sn, int blk0, int blk1, bool save)
    {
        if (!fs->p_palette_maps)
            return;
        size_t off = 0;
        for (int i = blk0; i < blk1; i++) {
            const lumo_block_rec_t &b = fs->p_blocks[i];
            if (!b.i_pal_size_y && !b.i_pal_size_uv)
                continue;
            const int w = lumo_block_w(b.i_bsize), h = lumo_block_h(b.i_bsize);
            const size_t n =
                (size_t)w * h + (fe->i_planes > 1 ? (size_t)(w >> fe->i_ss_x) * (h >> fe->i_ss_y) : 0);
            uint8_t *m = fs->p_palette_maps + b.i_palette_map;
            if (save)
                memcpy(sn.p_maps + off, m, n);
            else
                memcpy(m, sn.p_maps + off, n);
            off += n;
        }
    }

    void snap_load(int depth, int r, int c, int bsize, int blk0, int blk1, int tu0, int tu1, uint32_t c0,
                   uint32_t c1, const ctx_span_t &sp)
    {
        lumo_snap_t &sn = s->snap[depth];
        memcpy(fs->p_blocks + blk0, sn.p_blocks, (size_t)(blk1 - blk0) * sizeof(lumo_block_rec_t));
        memcpy(fs->p_tus + tu0, sn.p_tus, (size_t)(tu1 - tu0) * sizeof(lumo_tu_rec_t));
        memcpy(fs->p_coeffs + c0, sn.p_coeffs, (size_t)(c1 - c0) * sizeof(int32_t));
        s->i_blk = blk1, s->i_tu = tu1, s->i_coef = c1;
        area_copy(sn, r, c, bsize, false);
        ctx_load(fe, t, sp, sn.p_ctx);
        pal_maps_copy(sn, blk0, blk1, false);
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
                if (save)
                    memcpy(sn.p_rec[p] + i * w, row, (size_t)w);
                else
                    memcpy(row, sn.p_rec[p] + i * w, (size_t)w);
            }
        }
    }

    void clear_area(int r, int c, int bsize)
    {
        const int n4 = lumo_block_w(bsize) >> 2;
        const int rows = std::min(n4, mi_rows - r), cols = std::min(n4, mi_cols - c);
        for (int y = 0; y < rows; y++)
            memset(fs->pp_mi + (size_t)(r + y) * fs->i_mi_stride + c, 0,
                   (size_t)cols * sizeof(lumo_block_rec_t *));
    }

    // ---- partition search: variances, candidates, pruning, final choice ----

    // Variance of the luma source over a square of n4 x n4 4x4 units at (r, c), from the SB's
    // per-4x4 sums (sum of squared deviations from the block mean).
    int64_t map_var(int r, int c, int n4) const
    {
        const int y0 = r - s->i_sb_mi_row, x0 = c - s->i_sb_mi_col;
        int64_t sum = 0, sq = 0;
        for (int y = y0; y < y0 + n4; y++)
            for (int x = x0; x < x0 + n4; x++)
                sum += s->i_var_sum[y][x], sq += s->i_var_sq[y][x];
        return sq - sum * sum / (16LL * n4 * n4);
    }

    void map_minmax(int r, int c, int n4, int64_t *mn, int64_t *mx) const
    {
        const int y0 = r - s->i_sb_mi_row, x0 = c - s->i_sb_mi_col;
        *mn = INT64_MAX, *mx = 0;
        for (int y = y0; y < y0 + n4; y++)
            for (int x = x0; x < x0 + n4; x++) {
                const int64_t v = s->i_var_sq[y][x] - (int64_t)s->i_var_sum[y][x] * s->i_var_sum[y][x] / 16;
                *mn = std::min(*mn, v), *mx = std::max(*mx, v);
            }
    }

    // Per-4x4 luma sums of the SB's source (the source is padded to whole SBs).
    void fill_var_map()
    {
        const lumo_fe_plane_t &sp = fe->src[0];
        const int n = fe->i_sb_mi;
        const uint8_t *base = sp.p + (ptrdiff_t)s->i_sb_mi_row * 4 * sp.i_stride + s->i_sb_mi_col * 4;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                const uint8_t *p = base + (ptrdiff_t)y * 4 * sp.i_stride + x * 4;
                int sum = 0, sq = 0;
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++) {
                        const int v = p[i * sp.i_stride + j];
                        sum += v, sq += v * v;
                    }
                s->i_var_sum[y][x] = sum, s->i_var_sq[y][x] = sq;
            }
    }

    // Luma SSE of the node's reconstruction against the source in its four visible quadrants.
    void quadrant_sse(int r, int c, int w, int64_t sse[4]) const
    {
        const lumo_fe_plane_t &sp = fe->src[0], &rp = fe->rec[0];
        const int vw = std::min(w, (mi_cols - c) * 4), vh = std::min(w, (mi_rows - r) * 4), hw = w / 2;
        for (int q = 0; q < 4; q++)
            sse[q] = 0;
        for (int y = 0; y < vh; y++) {
            const uint8_t *a = sp.p + (ptrdiff_t)(r * 4 + y) * sp.i_stride + c * 4;
            const uint8_t *b = rp.p + (ptrdiff_t)(r * 4 + y) * rp.i_stride + c * 4;
            for (int x = 0; x < vw; x++) {
                const int d = a[x] - b[x];
                sse[(y >= hw) * 2 + (x >= hw)] += d * d;
            }
        }
    }

    // A block's decision as a later candidate may take it over: the mode record and the luma
    // transform types its final encode used.
    struct reuse_t {
        bool b_valid = false;
        lumo_block_rec_t rec;
        int i_luma_type = LUMO_DCT_DCT;
        bool b_unit_types = false;
        uint8_t unit_types[256];
    };

    void keep_result(const lumo_block_rec_t *b, reuse_t *out) const
    {
        out->b_valid = true;
        out->rec = *b;
        out->i_luma_type = last_luma_type;
        out->b_unit_types = use_unit_types;
        if (use_unit_types)
            memcpy(out->unit_types, unit_types, sizeof(unit_types));
    }

    // Codes b with the mode record of an earlier decision of the same block (same size and
    // place, same neighbours): only the transform, quantisation and reconstruction run. The
    // block is stored; returns its cost, -1 on failure.
    int64_t block_reencode(lumo_block_rec_t *b, const reuse_t &m)
    {
        const uint16_t row = b->i_mi_row, col = b->i_mi_col;
        *b = m.rec;
        b->i_mi_row = row, b->i_mi_col = col;
        b->b_skip = 0, b->i_tu_first = 0, b->i_tu_count = 0;
        const ctx_span_t sp = span_of(fe, b->i_mi_row, b->i_mi_col, lumo_block_w(b->i_bsize) >> 2,
                                      lumo_block_h(b->i_bsize) >> 2);
        uint8_t ctx0[4 * 3 * 2 * 32 + 64];
        ctx_save(fe, t, sp, ctx0);
        begin_block(b);
        if (m.b_unit_types) {
            memcpy(unit_types, m.unit_types, sizeof(unit_types));
            use_unit_types = true;
        }
        if (lumo_rec_is_inter(b) && !lumo_rec_is_intrabc(b))
            return inter_reencode(b, m.i_luma_type, m.rec.b_skip != 0, sp, ctx0);
        return final_encode(b, m.i_luma_type, sp, ctx0);
    }

    // What a node tells its parent.
    struct node_res_t {
        int64_t none_cost = COST_MAX; // the node coded as one block (NONE evaluation)
        uint8_t none_mode = 255;      // luma mode of that block
        int split_better = 0;         // SPLIT was clearly cheaper than anything else
        int partition = LUMO_PARTITION_NOTHING;
        reuse_t none; // the NONE block's decision
    };

    // Codes the blocks from..to-1 of a non-SPLIT partition, each with a full block decision or,
    // where use[i] holds one, with that earlier decision; cost of each block in costs[]. A
    // non-null keep[i] receives block i's decision. false when a block could not be coded.
    bool code_blocks(lumo_sb_tree_t *node, int p, int r, int c, int bsize, int64_t costs[4], int *n, int from,
                     int to, const reuse_t *const use[4] = nullptr, reuse_t *const keep[4] = nullptr)
    {
        lumo_part_block_t pb[4];
        *n = lumo_syntax_partition_blocks(p, bsize, r, c, mi_rows, mi_cols, pb);
        if (*n < 0)
            return false;
        static const uint8_t kind[LUMO_PARTITION_TYPES] = {0, 1, 1, 3, 2, 2, 2, 2, 3, 3};
        for (int i = from; i < std::min(*n, to); i++) {
            lumo_block_rec_t *b = new_block(pb[i].i_mi_row, pb[i].i_mi_col, pb[i].i_bsize);
            if (!b)
                return false;
            node->p_blocks[i] = b;
            const int bw4 = lumo_block_w(pb[i].i_bsize) >> 2, bh4 = lumo_block_h(pb[i].i_bsize) >> 2;
            s->i_part_area[kind[p]] +=
                (int64_t)std::min(bw4, mi_cols - pb[i].i_mi_col) * std::min(bh4, mi_rows - pb[i].i_mi_row);
            s->i_work_units += lumo_block_work_units(pb[i].i_bsize);
            const reuse_t *u = use ? use[i] : nullptr;
            if (u && u->b_valid && u->rec.i_bsize == pb[i].i_bsize) {
                costs[i] = block_reencode(b, *u);
                s->i_reused_blocks++;
            } else {
                costs[i] = fe->hdr.d.b_frame_is_intra ? block_decision(b) : inter_block_decision(b, nullptr);
            }
            if (costs[i] < 0)
                return false;
            if (keep && keep[i])
                keep_result(b, keep[i]);
        }
        return true;
    }

    // Searches one square node; returns its cost (COST_MAX when nothing could be coded).
    int64_t node_search(lumo_sb_tree_t *node, int r, int c, int bsize, int depth, node_res_t *res)
    {
        res->none_cost = COST_MAX, res->none_mode = 255, res->split_better = 0;
        res->partition = LUMO_PARTITION_NOTHING, res->none.b_valid = false;
        node->i_partition = LUMO_PARTITION_NOTHING;
        for (int i = 0; i < 4; i++)
            node->p_blocks[i] = nullptr;
        if (r >= mi_rows || c >= mi_cols)
            return 0;
        const int num4 = lumo_block_w(bsize) >> 2, half = num4 >> 1, w = num4 * 4;
        const int has_rows = r + half < mi_rows, has_cols = c + half < mi_cols;
        // The node's lambda, used in every cost of the node and its blocks; children set their
        // own, so it is set again after each of them.
        const int64_t node_lambda =
            lumo_tune_lambda(s->i_sb_lambda, fe->i_tune, &fe->tune_map, r, c, r + num4, c + num4);
        s->i_lambda = node_lambda;
        const int speed = s->i_speed;
        const uint64_t flags = s->i_sf_flags;
        const int allintra = fe->b_allintra;
        const int qidx = fe->hdr.i_base_q_idx;
        const bool inter = !fe->hdr.d.b_frame_is_intra;
        const int64_t thr = lumo_part_var_thr(lumo_ac_q(qidx), w);
        constexpr uint32_t NONE_BIT = lumo_part_bit(LUMO_PARTITION_NONE);
        constexpr uint32_t SPLIT_BIT = lumo_part_bit(LUMO_PARTITION_SPLIT);

        // candidate mask
        uint32_t mask = NONE_BIT;
        int64_t var = 0, qmin = 0, qmax = 0;
        if (w >= 8) {
            var = map_var(r, c, num4);
            bool mixed = false;
            if (w >= 16) {
                int64_t mn, mx;
                map_minmax(r, c, num4, &mn, &mx);
                mixed = lumo_part_mixed(mn, mx);
            }
            if (w <= 64) {
                int64_t q[4];
                for (int i = 0; i < 4; i++)
                    q[i] = map_var(r + (i >> 1) * half, c + (i & 1) * half, half);
                qmin = *std::min_element(q, q + 4), qmax = *std::max_element(q, q + 4);
            }
            const lumo_part_in_t in{w, speed, flags, has_rows, has_cols, var, mixed, thr, qidx, qidx, 0};
            mask = inter ? lumo_inter_part_mask(&in, fe->i_la_type == 3) : lumo_intra_part_mask(&in);
        }
        for (int p = 0; p < LUMO_PARTITION_TYPES; p++)
            if ((mask & lumo_part_bit(p)) && !partition_ok(p, bsize))
                mask &= ~lumo_part_bit(p);
        // the partition network (when there is one) orders NONE and SPLIT and may drop candidates
        bool split_first = false;
        const lumo_part_net_t *net = allintra ? s->p_net : nullptr;
        if (net && w == 64 && (mask & SPLIT_BIT))
            net->run(net->opaque, r, c);
        if (net && w >= 8 && w <= 64 && (mask & NONE_BIT) && (mask & SPLIT_BIT)) {
            lumo_part_order_t ord{0, 0};
            net->order(net->opaque, r, c, bsize, &ord);
            split_first = ord.b_split_first != 0;
            mask &= ~ord.i_drop;
        }

        const ctx_span_t sp = span_of(fe, r, c, num4, num4);
        uint8_t ctx0[4 * 3 * 2 * 32 + 64];
        ctx_save(fe, t, sp, ctx0);
        const int blk0 = s->i_blk, tu0 = s->i_tu;
        const uint32_t c0 = s->i_coef;

        // Candidates in evaluation order. The best is kept in the depth's snapshot while later
        // candidates may still run; ties keep the earlier candidate, and SPLIT never wins a tie.
        static const uint8_t kNoneFirst[LUMO_PARTITION_TYPES] = {
            LUMO_PARTITION_NONE,   LUMO_PARTITION_SPLIT,  LUMO_PARTITION_HORZ,   LUMO_PARTITION_VERT,
            LUMO_PARTITION_HORZ_A, LUMO_PARTITION_HORZ_B, LUMO_PARTITION_VERT_A, LUMO_PARTITION_VERT_B,
            LUMO_PARTITION_HORZ_4, LUMO_PARTITION_VERT_4};
        static const uint8_t kSplitFirst[LUMO_PARTITION_TYPES] = {
            LUMO_PARTITION_SPLIT,  LUMO_PARTITION_NONE,   LUMO_PARTITION_HORZ,   LUMO_PARTITION_VERT,
            LUMO_PARTITION_HORZ_A, LUMO_PARTITION_HORZ_B, LUMO_PARTITION_VERT_A, LUMO_PARTITION_VERT_B,
            LUMO_PARTITION_HORZ_4, LUMO_PARTITION_VERT_4};
        const uint8_t *order = split_first ? kSplitFirst : kNoneFirst;
        int64_t best = COST_MAX, best_nonsplit = COST_MAX, split_total = COST_MAX;
        int best_p = -1, in_place = -1, evaluated = 0;
        int best_blk = 0, best_tu = 0;
        uint32_t best_coef = 0;
        lumo_block_rec_t *best_blocks[4] = {};
        auto later_open = [&](int pos) {
            for (int k = pos + 1; k < LUMO_PARTITION_TYPES; k++)
                if (mask & lumo_part_bit(order[k]))
                    return true;
            return false;
        };
        auto begin = [&](int p) {
            if (evaluated++) {
                s->i_blk = blk0, s->i_tu = tu0, s->i_coef = c0;
                ctx_load(fe, t, sp, ctx0);
                clear_area(r, c, bsize);
            }
            in_place = -1;
            node->i_partition = (uint8_t)p;
            for (int i = 0; i < 4; i++)
                node->p_blocks[i] = nullptr;
        };
        auto finish = [&](int p, int pos, int64_t cost) {
            in_place = p;
            const bool better = p == LUMO_PARTITION_SPLIT
                                    ? cost < best
                                    : cost < best || (best_p == LUMO_PARTITION_SPLIT && cost <= best);
            if (p != LUMO_PARTITION_SPLIT)
                best_nonsplit = std::min(best_nonsplit, cost);
            if (!better)
                return;
            best = cost, best_p = p;
            best_blk = s->i_blk, best_tu = s->i_tu, best_coef = s->i_coef;
            for (int i = 0; i < 4; i++)
                best_blocks[i] = node->p_blocks[i];
            if (later_open(pos))
                snap_save(depth, node, r, c, bsize, blk0, tu0, c0, sp);
        };
        auto prate_of = [&](int p) { return partition_rate(r, c, bsize, p); };

        int64_t sub_cost[4];
        bool none_done = false;
        auto eval_none = [&](int pos) {
            const int64_t pr = prate_of(LUMO_PARTITION_NONE);
            begin(LUMO_PARTITION_NONE);
            none_done = true;
            int n = 0;
            reuse_t *const keep[4] = {&res->none, nullptr, nullptr, nullptr};
            if (pr < 0 ||
                !code_blocks(node, LUMO_PARTITION_NONE, r, c, bsize, sub_cost, &n, 0, 1, nullptr, keep)) {
                res->none.b_valid = false;
                return;
            }
            const int64_t cost = rd(0, pr) + sub_cost[0];
            res->none_cost = cost, res->none_mode = node->p_blocks[0]->i_y_mode;
            finish(LUMO_PARTITION_NONE, pos, cost);
            if (inter) {
                if (w == 128)
                    mask &= ~LUMO_PART_RECT_ALL;
            } else if (mask & LUMO_PART_RECT_ALL) {
                int64_t q[4] = {0, 0, 0, 0};
                if (s->rules.b_rect_by_quadrants && allintra)
                    quadrant_sse(r, c, w, q);
                mask = lumo_part_prune_after_none(mask, w, var, qmin, qmax, thr, speed, allintra, q,
                                                  std::min(w, (mi_cols - c) * 4),
                                                  std::min(w, (mi_rows - r) * 4));
            }
        };
        node_res_t cres[4];
        int64_t child_sum = COST_MAX, child_node[4] = {0, 0, 0, 0};
        auto eval_split = [&](int pos) {
            const int64_t pr = prate_of(LUMO_PARTITION_SPLIT);
            begin(LUMO_PARTITION_SPLIT);
            if (pr < 0)
                return;
            const int sub = partition_subsize[LUMO_PARTITION_SPLIT][bsize];
            int64_t sum = 0;
            for (int i = 0; i < 4; i++) {
                const int64_t cc = node_search(node->p_child[i], r + (i >> 1) * half, c + (i & 1) * half, sub,
                                               depth + 1, &cres[i]);
                s->i_lambda = node_lambda;
                if (cc == COST_MAX || cc < 0)
                    return;
                sum += cc, child_node[i] = cc;
            }
            child_sum = sum;
            split_total = rd(0, pr) + sum;
            finish(LUMO_PARTITION_SPLIT, pos, split_total);
        };

        if (split_first) {
            if (mask & SPLIT_BIT)
                eval_split(0);
            if (child_sum != COST_MAX) {
                lumo_part_child_t ch[4];
                for (int i = 0; i < 4; i++)
                    ch[i] = {cres[i].partition, cres[i].split_better, child_node[i]};
                if (lumo_part_split_first_prunes(ch, (mask & NONE_BIT) != 0))
                    mask &= ~(NONE_BIT | LUMO_PART_RECT_ALL);
            }
            if (mask & NONE_BIT)
                eval_none(1);
        } else {
            if (mask & NONE_BIT)
                eval_none(0);
            if (mask & SPLIT_BIT)
                eval_split(1);
        }
        const int split_done = child_sum != COST_MAX;

        // rectangles
        if (inter && (mask & LUMO_PART_RECT_ALL)) {
            mask = lumo_inter_prune_after_split(mask, speed, res->none_cost, split_total);
            mask = lumo_inter_prune_before_rect(mask, w, speed, flags, fe->i_la_level >= 6, none_done,
                                                split_done, best, s->i_lambda);
        } else if (mask & LUMO_PART_RECT_ALL) {
            const uint8_t modes[4] = {cres[0].none_mode, cres[1].none_mode, cres[2].none_mode,
                                      cres[3].none_mode};
            mask = lumo_part_prune_before_rect(mask, w, speed, flags, allintra, none_done, split_done, modes,
                                               best, s->i_lambda);
        }
        int64_t halves[2][2] = {{COST_MAX, COST_MAX},
                                {COST_MAX, COST_MAX}}; // HORZ top/bottom, VERT left/right
        reuse_t first_half[2];                         // HORZ top, VERT left
        int64_t child_cost[4];
        for (int i = 0; i < 4; i++)
            child_cost[i] = split_done ? cres[i].none_cost : COST_MAX;
        for (int pos = 2; pos < LUMO_PARTITION_TYPES; pos++) {
            const int p = order[pos];
            if (pos == 4)
                mask = inter ? lumo_inter_prune_after_hv(mask, best_p, flags, speed,
                                                         best_p >= 0 && best_p != LUMO_PARTITION_SPLIT &&
                                                             best<split_total, var> 32LL * w * w)
                             : lumo_part_prune_after_hv(mask, best_p, flags);
            if (!(mask & lumo_part_bit(p)))
                continue;
            if (p >= LUMO_PARTITION_HORZ_A && p <= LUMO_PARTITION_VERT_B && split_done) {
                int64_t known = 0;
                switch (p) {
                case LUMO_PARTITION_HORZ_A:
                    known = child_cost[0] + child_cost[1] + halves[0][1];
                    break;
                case LUMO_PARTITION_HORZ_B:
                    known = child_cost[2] + child_cost[3] + halves[0][0];
                    break;
                case LUMO_PARTITION_VERT_A:
                    known = child_cost[0] + child_cost[2] + halves[1][1];
                    break;
                default:
                    known = child_cost[1] + child_cost[3] + halves[1][0];
                    break;
                }
                if (!lumo_part_three_worth(split_done, known, best))
                    continue;
            }
            const int64_t pr = prate_of(p);
            if (pr < 0)
                continue;
            begin(p);
            int n = 0;
            bool ok;
            if (p == LUMO_PARTITION_HORZ || p == LUMO_PARTITION_VERT) {
                const int d = p == LUMO_PARTITION_VERT;
                reuse_t *const keep[4] = {&first_half[d], nullptr, nullptr, nullptr};
                first_half[d].b_valid = false;
                ok = code_blocks(node, p, r, c, bsize, sub_cost, &n, 0, 1, nullptr, keep);
                if (ok) {
                    halves[d][0] = sub_cost[0];
                    const int64_t pair_cost = split_done ? child_node[0] + child_node[d ? 2 : 1] : 0;
                    if (lumo_part_half_abandon(split_done, sub_cost[0], child_sum, pair_cost))
                        continue;
                    if (n > 1) {
                        ok = code_blocks(node, p, r, c, bsize, sub_cost, &n, 1, 2);
                        if (ok)
                            halves[d][1] = sub_cost[1];
                    }
                }
            } else {
                // Three-block types take over the decisions of blocks an earlier candidate coded
                // at the same place with the same neighbours.
                const reuse_t *use[4] = {nullptr, nullptr, nullptr, nullptr};
                const reuse_t *q0 = split_done && cres[0].none.b_valid ? &cres[0].none : nullptr;
                switch (p) {
                case LUMO_PARTITION_HORZ_A:
                    use[0] = q0;
                    if (q0 && cres[0].partition == LUMO_PARTITION_NONE && cres[1].none.b_valid)
                        use[1] = &cres[1].none;
                    break;
                case LUMO_PARTITION_VERT_A:
                    use[0] = q0;
                    break;
                case LUMO_PARTITION_HORZ_B:
                    use[0] = halves[0][0] != COST_MAX ? &first_half[0] : nullptr;
                    break;
                case LUMO_PARTITION_VERT_B:
                    use[0] = halves[1][0] != COST_MAX ? &first_half[1] : nullptr;
                    break;
                default:
                    break;
                }
                ok = code_blocks(node, p, r, c, bsize, sub_cost, &n, 0, 4, use);
            }
            if (!ok)
                continue;
            int64_t cost = rd(0, pr);
            for (int i = 0; i < n; i++)
                cost += sub_cost[i];
            finish(p, pos, cost);
        }

        int split_better = 0;
        lumo_part_final(w, best_nonsplit, split_total, &split_better);
        res->split_better = split_better;
        if (best_p < 0) {
            lumo_log(stderr, "Invalid mode is chosen at poc %d sb %d cu (%d, %d) bsize %d\n",
                     fe->i_frame_count, s->i_sb_index, (c - s->i_sb_mi_col) * 4, (r - s->i_sb_mi_row) * 4,
                     bsize);
            return COST_MAX;
        }
        if (best_p != in_place) {
            clear_area(r, c, bsize);
            snap_load(depth, r, c, bsize, blk0, best_blk, tu0, best_tu, c0, best_coef, sp);
        }
        node->i_partition = (uint8_t)best_p;
        res->partition = best_p;
        for (int i = 0; i < 4; i++)
            node->p_blocks[i] = best_blocks[i];
        return best;
    }
};

} // namespace lumo_search_impl
