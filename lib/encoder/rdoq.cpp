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

// The AV1 transform set of an inter block's luma unit.
int inter_tx_set(int tx, int reduced)
{
    const int sqr = tx_size_sqr[tx], up = tx_size_sqr_up[tx];
    if (up > LUMO_TX_32X32)
        return TX_SET_DCTONLY;
    if (reduced || up == LUMO_TX_32X32)
        return TX_SET_INTER_3;
    return sqr == LUMO_TX_16X16 ? TX_SET_INTER_2 : TX_SET_INTER_1;
}

// Geometry of the coded area and the neighbour rules of the level contexts, per transform size
// and class, built once. Levels live in a buffer padded by PAD zero columns and rows, so the
// neighbour reads need no bounds checks. Each entry of the buffer packs min(level, 3) in its
// low byte and the level (at most 15) in its high byte: one sum over the neighbours gives both
// the base-level magnitude (low byte, five neighbours) and the range magnitude (high byte, the
// first three neighbours, which are the same for both in every class).
constexpr int PAD = 4;
constexpr int LV_SIZE = (32 + PAD) * (32 + PAD);

struct geom_t {
    int bwl, width, height, area, stride, cls;
    int off[5];            // neighbour offsets in the padded buffer, range neighbours first
    const uint16_t *p_pad; // padded index of each position (raster order of the coded area)
    const uint8_t *p_base; // base-level context offset of each position (2D class: position 0 unused)
    const uint8_t *p_br;   // range context offset of each position: 0, 7 or 14

    void clear(uint16_t *lv) const { memset(lv, 0, sizeof(uint16_t) * (size_t)((height + PAD) * stride)); }
    int eob_ctx(int ci) const { return ci == 0 ? 0 : ci <= area / 8 ? 1 : ci <= area / 4 ? 2 : 3; }
};

constexpr uint16_t pack_level(int level)
{
    return (uint16_t)(std::min(level, 3) | level << 8);
}

struct geom_set_t {
    geom_t g[LUMO_TX_SIZES_ALL][3];
    uint16_t pad[LUMO_TX_SIZES_ALL][3][1024];
    uint8_t base[LUMO_TX_SIZES_ALL][3][1024];
    uint8_t br[LUMO_TX_SIZES_ALL][3][1024];

    geom_set_t()
    {
        for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
            for (int cls = 0; cls < 3; cls++) {
                const int adj = adjusted_tx_size[tx];
                geom_t &e = g[tx][cls];
                e.bwl = lumo_tx_w_log2[adj], e.width = 1 << e.bwl, e.height = lumo_tx_h(adj);
                e.area = e.width * e.height, e.stride = e.width + PAD, e.cls = cls;
                for (int i = 0; i < 5; i++)
                    e.off[i] = sig_ref_diff_offset[cls][i][0] * e.stride + sig_ref_diff_offset[cls][i][1];
                for (int pos = 0; pos < e.area; pos++) {
                    const int row = pos >> e.bwl, cl = pos & (e.width - 1);
                    pad[tx][cls][pos] = (uint16_t)(row * e.stride + cl);
                    if (cls == TX_CLASS_2D)
                        base[tx][cls][pos] = coeff_base_ctx_offset[tx][std::min(row, 4)][std::min(cl, 4)];
                    else
                        base[tx][cls][pos] =
                            coeff_base_pos_ctx_offset[std::min(cls == TX_CLASS_VERT ? row : cl, 2)];
                    const bool near = cls == TX_CLASS_2D      ? row < 2 && cl < 2
                                      : cls == TX_CLASS_HORIZ ? cl == 0
                                                              : row == 0;
                    br[tx][cls][pos] = (uint8_t)(pos == 0 ? 0 : near ? 7 : 14);
                }
                e.p_pad = pad[tx][cls], e.p_base = base[tx][cls], e.p_br = br[tx][cls];
            }
    }
};

const geom_t &geom(int tx, int cls)
{
    static const geom_set_t set; // built once, on first use, by whichever thread
    return set.g[tx][cls];
}

// Magnitude sums of the neighbours of the entry at l.
inline int base_mag_ctx(int sum5)
{
    return std::min(((sum5 & 0xFF) + 1) >> 1, 4);
}
inline int br_mag_ctx(int sum3)
{
    return std::min(((sum3 >> 8) + 1) >> 1, 6);
}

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
    if (lumo_rec_is_intrabc(b))
        return -1;
    const bool inter = lumo_rec_is_inter(b);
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
    if (inter) {
        const int set = inter_tx_set(tx, h->b_reduced_tx_set);
        if (plane == 0 && set > 0 && qidx > 0) {
            const int sqr = tx_size_sqr[tx];
            if (set == TX_SET_INTER_1) {
                for (int k = 0; k < 16; k++)
                    c->i_type_cost[tx_type_inter_inv_set1[k]] = bc->inter_tx_type_set1[sqr][k];
            } else if (set == TX_SET_INTER_2) {
                for (int k = 0; k < 12; k++)
                    c->i_type_cost[tx_type_inter_inv_set2[k]] = bc->inter_tx_type_set2[k];
            } else {
                for (int k = 0; k < 2; k++)
                    c->i_type_cost[tx_type_inter_inv_set3[k]] = bc->inter_tx_type_set3[sqr][k];
            }
        }
        return 0;
    }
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
    const int cls = tx_class(type);
    const geom_t &g = geom(c->i_tx, cls);
    const uint16_t *scan = lumo_tx_scan(c->i_tx, type);
    rate += eob_cost(c, cls, eob);
    uint16_t lv[LV_SIZE];
    g.clear(lv);
    const int o0 = g.off[0], o1 = g.off[1], o2 = g.off[2], o3 = g.off[3], o4 = g.off[4];
    int64_t sum = 0; // of the magnitudes (masked as the context value takes them)
    int nz_ac = 0;
    // The last coefficient: its neighbours are all zero.
    {
        const int ci = eob - 1, pos = scan[ci];
        const int mag = std::abs(q[ci]), level = std::min(mag, 15);
        rate += cc->base_eob[g.eob_ctx(ci)][std::min(level, 3) - 1];
        if (level > 2)
            rate += cc->br_rem[g.p_br[pos]][std::min(level - 3, LUMO_COEFF_BASE_RANGE)];
        if (mag > 14)
            rate += lumo_bit_cost_golomb(mag - 15);
        nz_ac += ci > 0 && mag;
        lv[g.p_pad[pos]] = pack_level(level);
        sum += mag & 0xFFFFF;
    }
    for (int ci = eob - 2; ci > 0; ci--) {
        const int pos = scan[ci];
        const int mag = std::abs(q[ci]), level = std::min(mag, 15);
        uint16_t *l = lv + g.p_pad[pos];
        const int s3 = l[o0] + l[o1] + l[o2], s5 = s3 + l[o3] + l[o4];
        rate += cc->base[base_mag_ctx(s5) + g.p_base[pos]][std::min(level, 3)];
        if (level > 2) {
            rate += cc->br_rem[br_mag_ctx(s3) + g.p_br[pos]][std::min(level - 3, LUMO_COEFF_BASE_RANGE)];
            if (mag > 14)
                rate += lumo_bit_cost_golomb(mag - 15);
        }
        nz_ac += mag != 0;
        *l = pack_level(level);
        sum += mag & 0xFFFFF;
    }
    rate += 512 * (int64_t)nz_ac;
    if (eob > 1) {
        // DC: the two-dimensional class codes it in context 0 whatever its neighbours
        const int mag = std::abs(q[0]), level = std::min(mag, 15);
        const uint16_t *l = lv;
        const int s3 = l[o0] + l[o1] + l[o2], s5 = s3 + l[o3] + l[o4];
        const int ctx = cls == TX_CLASS_2D ? 0 : base_mag_ctx(s5) + g.p_base[0];
        rate += cc->base[ctx][std::min(level, 3)];
        if (level > 2) {
            rate += cc->br_rem[br_mag_ctx(s3)][std::min(level - 3, LUMO_COEFF_BASE_RANGE)];
            if (mag > 14)
                rate += lumo_bit_cost_golomb(mag - 15);
        }
        sum += mag & 0xFFFFF;
    }
    if (q[0])
        rate += cc->dc_sign[c->i_dc_sign_ctx][q[0] < 0];
    *cul = (int)std::min<int64_t>(63, sum);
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

int lumo_rdoq(const lumo_rdoq_in_t *in, int eob, int16_t *qc, int16_t *dq, lumo_coef_rate_t *rate)
{
    if (eob <= 0) {
        if (rate)
            *rate = {in->p_ctx->p_cc->txb_skip[in->p_ctx->i_skip_ctx][1], 0, 0};
        return 0;
    }
    const lumo_coef_ctx_t *c = in->p_ctx;
    const lumo_coeff_costs_t *cc = c->p_cc;
    const int cls = tx_class(in->i_type);
    const geom_t &g = geom(c->i_tx, cls);
    const uint16_t *scan = in->p_scan;
    const int k = in->i_log_scale, s = 5 + 2 * k;
    const int64_t lam = in->i_lambda;
    const auto J = [&](int64_t err2, int64_t rate) { return (err2 << s) + ((lam * rate + 256) >> 9); };
    const int o0 = g.off[0], o1 = g.off[1], o2 = g.off[2], o3 = g.off[3], o4 = g.off[4];
    const int q_dc = in->p_qp->p_dequant[0], q_ac = in->p_qp->p_dequant[1];
    // Truncating division by the step as a multiply: with m = 2^40 / q + 1 the product
    // x * m / 2^40 exceeds x / q by less than x / 2^40 < 2^-22 for x = |c| << k < 2^18, less
    // than the 1 / q that separates x / q from the next whole number while q < 2^22.
    const uint64_t m_dc = (1ull << 40) / (uint32_t)q_dc + 1, m_ac = (1ull << 40) / (uint32_t)q_ac + 1;
    uint16_t lv[LV_SIZE];
    g.clear(lv);

    // One position's quantisation problem: the truncated level lt and one more, their squared
    // errors scaled to J, the magnitude's own error as if uncoded, and the sign cost.
    struct pos_t {
        int pos, a, neg, q, lt;
        int64_t d_lo, d_hi, d0, sign;
    };
    const auto prepare = [&](int ci) {
        pos_t p;
        p.pos = scan[ci];
        const int v = in->p_coeff[p.pos];
        p.a = std::abs(v), p.neg = v < 0;
        p.q = p.pos ? q_ac : q_dc;
        p.lt = (int)(((uint64_t)(uint32_t)(p.a << k) * (p.pos ? m_ac : m_dc)) >> 40);
        const int64_t e_lo = (int64_t)p.a - (((int64_t)p.lt * p.q) >> k);
        const int64_t e_hi = (int64_t)p.a - (((int64_t)(p.lt + 1) * p.q) >> k);
        p.d_lo = (e_lo * e_lo) << s, p.d_hi = (e_hi * e_hi) << s;
        p.d0 = ((int64_t)p.a * p.a) << s;
        p.sign = ci == 0 ? cc->dc_sign[c->i_dc_sign_ctx][p.neg] : 512;
        return p;
    };
    // Rate of a level beyond its base symbol (range symbols, Golomb bits, sign).
    const auto tail_rate = [&](const int32_t *br_row, int level, int64_t sign) -> int64_t {
        if (level <= 2)
            return level ? sign : 0;
        int64_t r = br_row[std::min(level - 3, LUMO_COEFF_BASE_RANGE)] + sign;
        if (level > 14)
            r += lumo_bit_cost_golomb(level - 15);
        return r;
    };
    struct cand_t {
        int level;
        int64_t cost, rate;
    };
    // Best of the truncated level and one more, the higher only when strictly cheaper, with the
    // base costs of a coefficient inside the unit (neighbours from lv).
    const auto decide_inner = [&](const pos_t &p) {
        const uint16_t *l = lv + g.p_pad[p.pos];
        const int s3 = l[o0] + l[o1] + l[o2], s5 = s3 + l[o3] + l[o4];
        const int bctx = (cls == TX_CLASS_2D && p.pos == 0) ? 0 : base_mag_ctx(s5) + g.p_base[p.pos];
        const int32_t *base = cc->base[bctx];
        const int lt = p.lt;
        // the range context matters only to levels above 2
        const int32_t *br_row = cc->br_rem[lt + 1 <= 2 ? 0 : br_mag_ctx(s3) + g.p_br[p.pos]];
        const int64_t r_lo = tail_rate(br_row, lt, p.sign) + base[std::min(lt, 3)];
        const int64_t r_hi = tail_rate(br_row, lt + 1, p.sign) + base[std::min(lt + 1, 3)];
        const int64_t j_lo = p.d_lo + ((lam * r_lo + 256) >> 9);
        const int64_t j_hi = p.d_hi + ((lam * r_hi + 256) >> 9);
        return j_hi < j_lo ? cand_t{lt + 1, j_hi, r_hi} : cand_t{lt, j_lo, r_lo};
    };
    // The same as the unit's last coefficient: the level is at least 1 and the neighbours zero.
    const auto decide_last = [&](int ci, const pos_t &p) {
        const int32_t *base_eob = cc->base_eob[g.eob_ctx(ci)];
        const int lt = p.lt;
        const int32_t *br_row = cc->br_rem[lt + 1 <= 2 ? 0 : g.p_br[p.pos]];
        const int64_t r_hi = tail_rate(br_row, lt + 1, p.sign) + base_eob[std::min(lt + 1, 3) - 1];
        const int64_t j_hi = p.d_hi + ((lam * r_hi + 256) >> 9);
        if (lt == 0)
            return cand_t{1, j_hi, r_hi};
        const int64_t r_lo = tail_rate(br_row, lt, p.sign) + base_eob[std::min(lt, 3) - 1];
        const int64_t j_lo = p.d_lo + ((lam * r_lo + 256) >> 9);
        return j_hi < j_lo ? cand_t{lt + 1, j_hi, r_hi} : cand_t{lt, j_lo, r_lo};
    };
    const auto set = [&](const pos_t &p, int level) {
        lv[g.p_pad[p.pos]] = pack_level(std::min(level, 15));
        const int d = (int)(((int64_t)level * p.q) >> k);
        qc[p.pos] = (int16_t)(p.neg ? -level : level);
        dq[p.pos] = (int16_t)(p.neg ? -d : d);
    };

    const int start = eob - 1;
    int cur_eob = eob;
    int64_t cur_eob_cost = eob_cost(c, cls, cur_eob);
    int64_t tail = 0, full = 0; // chosen and uncoded cost of the positions from the current one on
    int64_t tail_rate_sum = 0;  // the rate part of tail
    int64_t level_sum = 0;      // of the levels kept from the current position on
    bool big = false;
    int dc_level = 0;
    int64_t dc_full = 0;
    // One position's decision and its effect on the running sums; ci > 0 may end the unit.
    const auto step = [&](int ci, const pos_t &p, cand_t ch) __attribute__((always_inline))
    {
        set(p, ch.level);
        tail += ch.cost, full += p.d0;
        tail_rate_sum += ch.rate, level_sum += ch.level;
        if (ci > 0 && ci < cur_eob - 1 && !big && ch.level) {
            // ending the unit here: the positions after it left uncoded
            const cand_t last = decide_last(ci, p);
            const int64_t keep = tail + cur_eob_cost;
            const int64_t here_cost = eob_cost(c, cls, ci + 1);
            const int64_t end = full - p.d0 + last.cost + here_cost;
            if (end < keep) {
                for (int j = ci + 1; j < cur_eob; j++) {
                    const int q = scan[j];
                    lv[g.p_pad[q]] = 0, qc[q] = 0, dq[q] = 0;
                }
                cur_eob = ci + 1, cur_eob_cost = here_cost;
                tail = end - here_cost;
                ch = last;
                set(p, ch.level);
                tail_rate_sum = last.rate, level_sum = last.level;
            }
        }
        if (ch.level >= 14)
            big = true;
        return ch.level;
    };
    {
        const pos_t p = prepare(start);
        const int level = step(start, p, decide_last(start, p));
        if (start == 0)
            dc_level = level, dc_full = p.d0;
    }
    // Every scan starts at position 0, so the positions between the last and the DC are AC
    // positions: the AC step, a sign of one bit, and no DC context. Most of them keep level 0 or
    // 1, which need no range symbols.
    const int64_t r_sign = 512;
    const int64_t e1 = q_ac >> k; // the error of level 1 is |c| - e1
    for (int ci = start - 1; ci > 0; ci--) {
        pos_t p;
        p.pos = scan[ci];
        const int v = in->p_coeff[p.pos];
        p.a = std::abs(v), p.neg = v < 0;
        p.q = q_ac;
        p.lt = (int)(((uint64_t)(uint32_t)(p.a << k) * m_ac) >> 40);
        p.d0 = ((int64_t)p.a * p.a) << s;
        p.sign = r_sign;
        if (p.lt == 0) {
            const uint16_t *l = lv + g.p_pad[p.pos];
            const int s5 = l[o0] + l[o1] + l[o2] + l[o3] + l[o4];
            const int32_t *base = cc->base[base_mag_ctx(s5) + g.p_base[p.pos]];
            const int64_t eh = (int64_t)p.a - e1;
            p.d_lo = p.d0, p.d_hi = (eh * eh) << s;
            const int64_t r_lo = base[0], r_hi = r_sign + base[1];
            const int64_t j_lo = p.d_lo + ((lam * r_lo + 256) >> 9);
            const int64_t j_hi = p.d_hi + ((lam * r_hi + 256) >> 9);
            step(ci, p, j_hi < j_lo ? cand_t{1, j_hi, r_hi} : cand_t{0, j_lo, r_lo});
        } else {
            const int64_t e_lo = (int64_t)p.a - (((int64_t)p.lt * p.q) >> k);
            const int64_t e_hi = (int64_t)p.a - (((int64_t)(p.lt + 1) * p.q) >> k);
            p.d_lo = (e_lo * e_lo) << s, p.d_hi = (e_hi * e_hi) << s;
            step(ci, p, decide_inner(p));
        }
    }
    if (start > 0) {
        const pos_t p = prepare(0);
        dc_level = step(0, p, decide_inner(p)), dc_full = p.d0;
    }
    if (cur_eob > 0 && !qc[scan[cur_eob - 1]]) {
        // the last position kept level 0 only when it is the DC of a unit with nothing else
        cur_eob = 0;
    }

    // Keep the AC levels, or clear them (DC alone, or nothing).
    const int64_t skip_delta =
        (int64_t)cc->txb_skip[c->i_skip_ctx][1] - cc->txb_skip[c->i_skip_ctx][0] - c->i_type_cost[in->i_type];
    const int64_t keep = tail + eob_cost(c, cls, cur_eob);
    int64_t clear;
    const int v0 = in->p_coeff[0], neg0 = v0 < 0;
    if (dc_level) {
        const int64_t e = (int64_t)std::abs(v0) - (((int64_t)dc_level * q_dc) >> k);
        const int64_t r = cc->base_eob[0][std::min(dc_level, 3) - 1] + level_tail(c, 0, dc_level, 0, neg0);
        clear = full - dc_full + J(e * e, r) + eob_cost(c, cls, 1);
    } else {
        clear = full + J(0, skip_delta);
    }
    const int64_t coded_base = cc->txb_skip[c->i_skip_ctx][0] + c->i_type_cost[in->i_type];
    int64_t rate_sum = coded_base + eob_cost(c, cls, cur_eob) + tail_rate_sum;
    if (clear < keep) {
        for (int j = 1; j < cur_eob; j++) {
            const int p = scan[j];
            qc[p] = 0, dq[p] = 0;
        }
        cur_eob = dc_level ? 1 : 0;
        if (!dc_level)
            qc[0] = 0, dq[0] = 0;
        else
            rate_sum = coded_base + eob_cost(c, cls, 1) + cc->base_eob[0][std::min(dc_level, 3) - 1] +
                       level_tail(c, 0, dc_level, 0, neg0);
        level_sum = dc_level;
    }
    if (rate) {
        if (cur_eob == 0)
            *rate = {cc->txb_skip[c->i_skip_ctx][1], 0, 0};
        else
            *rate = {rate_sum, (int)std::min<int64_t>(63, level_sum),
                     qc[scan[0]] ? (qc[scan[0]] < 0 ? 1 : 2) : 0};
    }
    return cur_eob;
}

int64_t lumo_rdoq_cost(const lumo_rdoq_in_t *in, const int16_t *qc, const int16_t *dq, int eob)
{
    const geom_t &g = geom(in->p_ctx->i_tx, tx_class(in->i_type));
    int32_t lev[1024];
    for (int i = 0; i < eob; i++)
        lev[i] = qc[in->p_scan[i]];
    int cul, dcc;
    const int64_t rate = lumo_coef_rate(in->p_ctx, lev, eob, in->i_type, &cul, &dcc);
    int64_t e = 0;
    for (int i = 0; i < g.area; i++) {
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
