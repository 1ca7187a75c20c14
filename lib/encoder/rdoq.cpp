// Coefficient rate from the bit-cost tables and rate-distortion optimised quantisation.
#include "encoder/rdoq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bitstream/ctx_tables.h"
#include "bitstream/frame_header.h"
#include "encoder/syntax.h"
#include "encoder/tx_enc.h"

using namespace lumo_tab;

namespace {

inline int floor_log2(uint32_t x)
{
    return 31 - __builtin_clz(x);
}

// Transform set of an intra unit, as the residual syntax chooses it.
int intra_tx_set(int tx, int reduced)
{
    const int sqr = tx_size_sqr[tx], up = tx_size_sqr_up[tx];
    if (up >= LUMO_TX_32X32)
        return TX_SET_DCTONLY;
    if (reduced || sqr == LUMO_TX_16X16)
        return TX_SET_INTRA_2;
    return TX_SET_INTRA_1;
}

// Geometry of the coded area and the neighbour rules of the level contexts. Levels live in a
// buffer padded by PAD zero columns and rows, so the neighbour reads need no bounds checks.
constexpr int PAD = 4;
constexpr int LV_SIZE = (32 + PAD) * (32 + PAD);

struct area_t {
    int bwl, width, height, area, cls, tx, stride;
    int base_off[5], br_off[3];

    area_t(int tx_size, int type)
    {
        const int adj = adjusted_tx_size[tx_size];
        tx = tx_size;
        bwl = lumo_tx_w_log2[adj], width = 1 << bwl, height = lumo_tx_h(adj), area = width * height;
        cls = tx_class(type);
        stride = width + PAD;
        for (int i = 0; i < 5; i++)
            base_off[i] = sig_ref_diff_offset[cls][i][0] * stride + sig_ref_diff_offset[cls][i][1];
        for (int i = 0; i < 3; i++)
            br_off[i] = mag_ref_offset[cls][i][0] * stride + mag_ref_offset[cls][i][1];
    }

    void clear(uint8_t *lv) const { memset(lv, 0, (size_t)((height + PAD) * stride)); }
    int at(int pos) const { return (pos >> bwl) * stride + (pos & (width - 1)); }

    int base_ctx(const uint8_t *lv, int pos) const
    {
        const uint8_t *l = lv + at(pos);
        int mag = 0;
        for (int i = 0; i < 5; i++)
            mag += std::min<int>(l[base_off[i]], 3);
        const int ctx = std::min((mag + 1) >> 1, 4);
        const int row = pos >> bwl, cl = pos & (width - 1);
        if (cls == TX_CLASS_2D) {
            if (pos == 0)
                return 0;
            return ctx + coeff_base_ctx_offset[tx][std::min(row, 4)][std::min(cl, 4)];
        }
        const int idx = cls == TX_CLASS_VERT ? row : cl;
        return ctx + coeff_base_pos_ctx_offset[std::min(idx, 2)];
    }

    int br_mag(const uint8_t *lv, int pos) const
    {
        const uint8_t *l = lv + at(pos);
        const int mag = l[br_off[0]] + l[br_off[1]] + l[br_off[2]]; // levels are stored up to 15
        return std::min((mag + 1) >> 1, 6);
    }

    int br_ctx(int mag, int pos) const
    {
        if (pos == 0)
            return mag;
        const int row = pos >> bwl, cl = pos & (width - 1);
        if (cls == TX_CLASS_2D)
            return row < 2 && cl < 2 ? mag + 7 : mag + 14;
        if (cls == TX_CLASS_HORIZ)
            return cl == 0 ? mag + 7 : mag + 14;
        return row == 0 ? mag + 7 : mag + 14;
    }

    int eob_ctx(int ci) const { return ci == 0 ? 0 : ci <= area / 8 ? 1 : ci <= area / 4 ? 2 : 3; }
};

int64_t eob_cost(const lumo_coef_ctx_t *c, int cls, int eob)
{
    if (eob <= 0)
        return 0;
    const int pt = eob <= 2 ? eob : floor_log2((uint32_t)(eob - 1)) + 2;
    int64_t r = c->p_eob_pt[cls != TX_CLASS_2D][pt - 1];
    if (pt >= 3)
        r += c->p_cc->eob_extra[pt - 3][((eob - 1) >> (pt - 3)) & 1];
    return r;
}

// Rate of everything a level costs beyond its base symbol: range symbols, Golomb bits, sign.
int64_t level_tail(const lumo_coef_ctx_t *c, int br_ctx, int level, int ci, int neg)
{
    int64_t r = 0;
    if (level > 2) {
        r += c->p_cc->br_rem[br_ctx][std::min(level - 3, LUMO_COEFF_BASE_RANGE)];
        if (level > 14)
            r += lumo_bit_cost_golomb(level - 15);
    }
    if (level)
        r += ci == 0 ? c->p_cc->dc_sign[c->i_dc_sign_ctx][neg] : 512;
    return r;
}

} // namespace

int lumo_coef_ctx_init(const lumo_syntax_tile_t *t, const lumo_bit_costs_t *bc, const lumo_block_rec_t *b,
                       int plane, int tx, int x4, int y4, lumo_coef_ctx_t *c)
{
    if (lumo_rec_is_inter(b))
        return -1;
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int sx = plane ? t->i_ss_x : 0, sy = plane ? t->i_ss_y : 0;
    const int max_x4 = h->d.i_mi_cols >> sx, max_y4 = h->d.i_mi_rows >> sy;
    const int w4 = lumo_tx_w(tx) >> 2, h4 = lumo_tx_h(tx) >> 2;
    const int ptype = plane > 0;
    const int tx_ctx = lumo_tx_size_ctx(tx);
    c->p_cc = &bc->coeff[tx_ctx][ptype];
    const int ms = std::min<int>(lumo_tx_w_log2[tx], 5) + std::min<int>(lumo_tx_h_log2[tx], 5) - 4;
    c->p_eob_pt[0] = bc->eob_pt[ms][ptype][0];
    c->p_eob_pt[1] = bc->eob_pt[ms][ptype][1];
    c->i_tx = tx, c->i_plane = plane;

    const int pbs = subsampled_size[b->i_bsize][sx][sy];
    const int bw = lumo_block_w(pbs), bh = lumo_block_h(pbs), w = lumo_tx_w(tx), hh = lumo_tx_h(tx);
    int ctx;
    if (plane == 0) {
        int top = 0, lft = 0;
        for (int k = 0; k < w4; k++)
            if (x4 + k < max_x4)
                top = std::max<int>(top, t->p_above_level[0][x4 + k]);
        for (int k = 0; k < h4; k++)
            if (y4 + k < max_y4)
                lft = std::max<int>(lft, t->p_left_level[0][y4 + k]);
        if (bw == w && bh == hh)
            ctx = 0;
        else if (top == 0 && lft == 0)
            ctx = 1;
        else if (top == 0 || lft == 0)
            ctx = 2 + (std::max(top, lft) > 3);
        else if (std::max(top, lft) <= 3)
            ctx = 4;
        else if (std::min(top, lft) <= 3)
            ctx = 5;
        else
            ctx = 6;
    } else {
        int a = 0, l = 0;
        for (int i = 0; i < w4; i++)
            if (x4 + i < max_x4)
                a |= t->p_above_level[plane][x4 + i] | t->p_above_dc[plane][x4 + i];
        for (int i = 0; i < h4; i++)
            if (y4 + i < max_y4)
                l |= t->p_left_level[plane][y4 + i] | t->p_left_dc[plane][y4 + i];
        ctx = 7 + (a != 0) + (l != 0) + (bw * bh > w * hh ? 3 : 0);
    }
    c->i_skip_ctx = ctx;

    int dc_sign = 0;
    for (int k = 0; k < w4; k++)
        if (x4 + k < max_x4) {
            const int sgn = t->p_above_dc[plane][x4 + k];
            dc_sign += sgn == 1 ? -1 : sgn == 2 ? 1 : 0;
        }
    for (int k = 0; k < h4; k++)
        if (y4 + k < max_y4) {
            const int sgn = t->p_left_dc[plane][y4 + k];
            dc_sign += sgn == 1 ? -1 : sgn == 2 ? 1 : 0;
        }
    c->i_dc_sign_ctx = dc_sign < 0 ? 1 : dc_sign > 0 ? 2 : 0;

    memset(c->i_type_cost, 0, sizeof(c->i_type_cost));
    const int qidx = h->seg.b_enabled ? h->d.i_seg_qindex[b->i_seg_id] : h->i_base_q_idx;
    const int set = intra_tx_set(tx, h->b_reduced_tx_set);
    if (plane == 0 && set > 0 && qidx > 0) {
        const int dir = (b->i_flags & LUMO_BF_FILTER_INTRA)
                            ? filter_intra_mode_to_intra_dir[b->i_filter_intra_mode]
                            : b->i_y_mode;
        const int sqr = tx_size_sqr[tx];
        if (set == TX_SET_INTRA_1) {
            for (int k = 0; k < 7; k++)
                c->i_type_cost[tx_type_intra_inv_set1[k]] = bc->intra_tx_type_set1[sqr][dir][k];
        } else {
            for (int k = 0; k < 5; k++)
                c->i_type_cost[tx_type_intra_inv_set2[k]] = bc->intra_tx_type_set2[sqr][dir][k];
        }
    }
    return 0;
}

int64_t lumo_coef_rate(const lumo_coef_ctx_t *c, const int32_t *q, int eob, int type, int *cul, int *dc_cat)
{
    const lumo_coeff_costs_t *cc = c->p_cc;
    int64_t rate = cc->txb_skip[c->i_skip_ctx][eob == 0];
    *cul = 0, *dc_cat = 0;
    if (eob == 0)
        return rate;
    rate += c->i_type_cost[type];
    const area_t ar(c->i_tx, type);
    const uint16_t *scan = lumo_tx_scan(c->i_tx, type);
    rate += eob_cost(c, ar.cls, eob);
    uint8_t lv[LV_SIZE];
    ar.clear(lv);
    int cul_level = 0;
    for (int ci = eob - 1; ci >= 0; ci--) {
        const int pos = scan[ci];
        const int v = q[ci];
        const int mag = std::abs(v), level = std::min(mag, 15);
        if (ci == eob - 1)
            rate += cc->base_eob[ar.eob_ctx(ci)][std::min(level, 3) - 1];
        else
            rate += cc->base[ar.base_ctx(lv, pos)][std::min(level, 3)];
        if (level > 2)
            rate +=
                cc->br_rem[ar.br_ctx(ar.br_mag(lv, pos), pos)][std::min(level - 3, LUMO_COEFF_BASE_RANGE)];
        if (mag > 14)
            rate += lumo_bit_cost_golomb(mag - 15);
        if (v)
            rate += ci == 0 ? cc->dc_sign[c->i_dc_sign_ctx][v < 0] : 512;
        lv[ar.at(pos)] = (uint8_t)level;
        cul_level = std::min(63, cul_level + (mag & 0xFFFFF));
    }
    *cul = cul_level;
    if (q[0])
        *dc_cat = q[0] < 0 ? 1 : 2;
    return rate;
}

void lumo_coef_ctx_store(lumo_syntax_tile_t *t, int plane, int tx, int x4, int y4, int cul, int dc_cat)
{
    const int w4 = lumo_tx_w(tx) >> 2, h4 = lumo_tx_h(tx) >> 2;
    memset(t->p_above_level[plane] + x4, cul, (size_t)w4);
    memset(t->p_above_dc[plane] + x4, dc_cat, (size_t)w4);
    memset(t->p_left_level[plane] + y4, cul, (size_t)h4);
    memset(t->p_left_dc[plane] + y4, dc_cat, (size_t)h4);
}

int lumo_rdoq(const lumo_rdoq_in_t *in, int eob, int16_t *qc, int16_t *dq)
{
    if (eob <= 0)
        return 0;
    const lumo_coef_ctx_t *c = in->p_ctx;
    const lumo_coeff_costs_t *cc = c->p_cc;
    const area_t ar(c->i_tx, in->i_type);
    const uint16_t *scan = in->p_scan;
    const int k = in->i_log_scale, s = 5 + 2 * k;
    const int64_t lam = in->i_lambda;
    const auto J = [&](int64_t err2, int64_t rate) { return (err2 << s) + ((lam * rate + 256) >> 9); };
    uint8_t lv[LV_SIZE];
    ar.clear(lv);

    struct cand_t {
        int level;
        int64_t cost;
    };
    // Best of the truncated level and one more (the higher only when strictly cheaper); as the
    // unit's last coefficient the level is at least 1 and the neighbours are zero.
    const auto decide = [&](int ci, int pos, int a, int neg, int q, bool last) {
        const int lt = (int)((uint32_t)(a << k) / (uint32_t)q);
        const int lo = last ? std::max(lt, 1) : lt;
        // the range context matters only to levels above 2
        const int bctx = lt + 1 <= 2 ? 0 : last ? ar.br_ctx(0, pos) : ar.br_ctx(ar.br_mag(lv, pos), pos);
        const int base = last ? 0 : ar.base_ctx(lv, pos);
        cand_t best{0, INT64_MAX};
        for (int l = lo; l <= lt + 1; l++) {
            const int64_t e = (int64_t)a - (((int64_t)l * q) >> k);
            int64_t r = level_tail(c, bctx, l, ci, neg);
            r += last ? cc->base_eob[ar.eob_ctx(ci)][std::min(l, 3) - 1] : cc->base[base][std::min(l, 3)];
            const int64_t j = J(e * e, r);
            if (j < best.cost)
                best = {l, j};
        }
        return best;
    };
    const auto set = [&](int pos, int level, int neg, int q) {
        lv[ar.at(pos)] = (uint8_t)std::min(level, 15);
        const int d = (int)(((int64_t)level * q) >> k);
        qc[pos] = (int16_t)(neg ? -level : level);
        dq[pos] = (int16_t)(neg ? -d : d);
    };

    const int start = eob - 1;
    int cur_eob = eob;
    int64_t tail = 0, full = 0; // chosen and uncoded cost of the positions from the current one on
    bool big = false;
    int dc_level = 0;
    int64_t dc_full = 0;
    for (int ci = start; ci >= 0; ci--) {
        const int pos = scan[ci];
        const int v = in->p_coeff[pos], a = std::abs(v), neg = v < 0;
        const int q = in->p_qp->p_dequant[pos ? 1 : 0];
        const int64_t d0 = J((int64_t)a * a, 0);
        cand_t ch = decide(ci, pos, a, neg, q, ci == cur_eob - 1);
        set(pos, ch.level, neg, q);
        tail += ch.cost, full += d0;
        if (ci > 0 && ci < cur_eob - 1 && !big && ch.level) {
            // ending the unit here: the positions after it left uncoded
            const cand_t last = decide(ci, pos, a, neg, q, true);
            const int64_t keep = tail + eob_cost(c, ar.cls, cur_eob);
            const int64_t end = full - d0 + last.cost + eob_cost(c, ar.cls, ci + 1);
            if (end < keep) {
                for (int j = ci + 1; j < cur_eob; j++) {
                    const int p = scan[j];
                    lv[ar.at(p)] = 0, qc[p] = 0, dq[p] = 0;
                }
                cur_eob = ci + 1;
                tail = end - eob_cost(c, ar.cls, cur_eob);
                ch = last;
                set(pos, ch.level, neg, q);
            }
        }
        if (ch.level >= 14)
            big = true;
        if (ci == 0)
            dc_level = ch.level, dc_full = d0;
    }
    if (cur_eob > 0 && !qc[scan[cur_eob - 1]]) {
        // the last position kept level 0 only when it is the DC of a unit with nothing else
        cur_eob = 0;
    }

    // Keep the AC levels, or clear them (DC alone, or nothing).
    const int64_t skip_delta =
        (int64_t)cc->txb_skip[c->i_skip_ctx][1] - cc->txb_skip[c->i_skip_ctx][0] - c->i_type_cost[in->i_type];
    const int64_t keep = tail + eob_cost(c, ar.cls, cur_eob);
    int64_t clear;
    const int v0 = in->p_coeff[0], neg0 = v0 < 0;
    const int q0 = in->p_qp->p_dequant[0];
    if (dc_level) {
        const int64_t e = (int64_t)std::abs(v0) - (((int64_t)dc_level * q0) >> k);
        const int64_t r =
            cc->base_eob[0][std::min(dc_level, 3) - 1] + level_tail(c, ar.br_ctx(0, 0), dc_level, 0, neg0);
        clear = full - dc_full + J(e * e, r) + eob_cost(c, ar.cls, 1);
    } else {
        clear = full + J(0, skip_delta);
    }
    if (clear < keep) {
        for (int j = 1; j < cur_eob; j++) {
            const int p = scan[j];
            qc[p] = 0, dq[p] = 0;
        }
        cur_eob = dc_level ? 1 : 0;
        if (!dc_level)
            qc[0] = 0, dq[0] = 0;
    }
    return cur_eob;
}

int64_t lumo_rdoq_cost(const lumo_rdoq_in_t *in, const int16_t *qc, const int16_t *dq, int eob)
{
    const area_t ar(in->p_ctx->i_tx, in->i_type);
    int32_t lev[1024];
    for (int i = 0; i < eob; i++)
        lev[i] = qc[in->p_scan[i]];
    int cul, dcc;
    const int64_t rate = lumo_coef_rate(in->p_ctx, lev, eob, in->i_type, &cul, &dcc);
    int64_t e = 0;
    for (int i = 0; i < ar.area; i++) {
        const int64_t d = (int64_t)in->p_coeff[i] - dq[i];
        e += d * d;
    }
    return (e << (5 + 2 * in->i_log_scale)) + ((in->i_lambda * rate + 256) >> 9);
}

int lumo_tx_depth_rate(const lumo_syntax_tile_t *t, const lumo_bit_costs_t *bc, const lumo_block_rec_t *b,
                       int depth)
{
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int bs = b->i_bsize;
    if (h->d.i_tx_mode != LUMO_TX_MODE_SELECT || bs == LUMO_BLOCK_4X4 || h->d.b_lossless[b->i_seg_id & 7])
        return 0;
    const lumo_frame_state_t *fs = t->p_fs;
    const int r = b->i_mi_row, col = b->i_mi_col;
    const bool in_cols = col >= t->i_mi_col_start && col < t->i_mi_col_end;
    const bool au = in_cols && r - 1 >= t->i_mi_row_start && r - 1 < t->i_mi_row_end;
    const bool al = r >= t->i_mi_row_start && r < t->i_mi_row_end && col - 1 >= t->i_mi_col_start &&
                    col - 1 < t->i_mi_col_end;
    const int max_rect = max_tx_size_rect[bs], max_depth = max_tx_depth[bs];
    int aw = 0, lh = 0;
    if (au) {
        const lumo_block_rec_t *a = fs->pp_mi[(r - 1) * fs->i_mi_stride + col];
        if (a)
            aw = lumo_rec_is_inter(a) ? lumo_block_w(a->i_bsize)
                                      : lumo_tx_w(fs->p_inter_tx_size[(r - 1) * fs->i_mi_stride + col]);
    }
    if (al) {
        const lumo_block_rec_t *l = fs->pp_mi[r * fs->i_mi_stride + col - 1];
        if (l)
            lh = lumo_rec_is_inter(l) ? lumo_block_h(l->i_bsize)
                                      : lumo_tx_h(fs->p_inter_tx_size[r * fs->i_mi_stride + col - 1]);
    }
    const int ctx = (aw >= lumo_tx_w(max_rect)) + (lh >= lumo_tx_h(max_rect));
    depth = std::min(depth, max_depth > 1 ? 2 : 1);
    return max_depth >= 4   ? bc->tx_64x64[ctx][depth]
           : max_depth == 3 ? bc->tx_32x32[ctx][depth]
           : max_depth == 2 ? bc->tx_16x16[ctx][depth]
                            : bc->tx_8x8[ctx][depth];
}
