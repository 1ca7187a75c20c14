// Temporal filter of hidden copies: neighbour choice, block motion search against each neighbour,
// per-pixel weights and the weighted average written back into the copy's picture.
#include "lookahead/tfilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bitstream/block.h"
#include "common/log.h"
#include "common/mem.h"
#include "common/picture.h"
#include "common/settings.h"
#include "dsp/dsp.h"
#include "dsp/quant.h"
#include "encoder/me.h"

namespace {

constexpr int B = LUMO_TF_BLOCK;
constexpr int H = B / 2; // quadrant side
constexpr int ST = LUMO_TF_STRIDE;
// Slots in the order their neighbours are weighed: nearest first, alternating sides.
constexpr int kOrder[12] = {5, 7, 4, 8, 3, 9, 2, 10, 1, 11, 0, 12};
constexpr int kCentreWeight = 1000;
constexpr int kBrefCentreWeight = 2000;

bool is_end(const lumo_frame_t *f)
{
    return f->i_state == LUMO_STATE_EOS || f->i_state == LUMO_STATE_MARKER;
}

// One plane of the centre block and of a prediction, 32-stride.
struct plane_blk_t {
    int w, h; // 32 >> shift
    int sx, sy;
};

// Everything one block needs while its neighbours are weighed in.
struct block_ctx_t {
    const lumo_tf_cfg_t *c;
    const lumo_tf_frame_t *t;
    int x0, y0; // luma position
    int planes;
    plane_blk_t pl[3];
    alignas(32) uint8_t src[3][B * ST];  // the centre's samples
    alignas(32) uint8_t pred[3][B * ST]; // the neighbour's motion-compensated prediction
    alignas(32) uint16_t d[3][B * ST];   // squared prediction errors
    alignas(32) uint16_t wt[B * ST];
    alignas(32) uint32_t extra[B * ST];
    alignas(32) uint32_t sum[3][B * ST];
    alignas(32) uint16_t cnt[3][B * ST];
};

// The result of the searches against one neighbour: a vector and a weight class per quadrant.
struct block_motion_t {
    int32_t mv[4];
    uint8_t cls[4];
};

void copy_block(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int w, int h)
{
    for (int y = 0; y < h; y++)
        std::memcpy(dst + y * ST, src + y * stride, (size_t)w);
}

// Sub-sample prediction of a w x h block at luma-scale vector mv (eighth pels of luma) from a plane
// whose samples are shifted by (sx, sy) against luma; ref points at the block's co-located sample.
void predict(const lumo_dsp_t *dsp, uint8_t *dst, const uint8_t *ref, ptrdiff_t stride, int w, int h,
             int32_t mv, int sx, int sy)
{
    // positions in sixteenths of the plane's samples
    const int vx = lumo_mv_x(mv) * (2 >> sx), vy = lumo_mv_y(mv) * (2 >> sy);
    const uint8_t *s = ref + (ptrdiff_t)(vy >> 4) * stride + (vx >> 4);
    dsp->mc.put16[LUMO_MC_REGULAR](dst, ST, s, stride, w, h, vx & 15, vy & 15);
}

// Motion search of the w x w centre block at (x, y) in the neighbour's luma from the predictor;
// returns the vector (eighth pels) and the squared error of its prediction.
int64_t search(const block_ctx_t &b, const lumo_frame_t *nb, const uint8_t *src, int x, int y, int w,
               int32_t pred, int method, int range, int32_t *mv)
{
    const lumo_tf_cfg_t *c = b.c;
    const lumo_dsp_t *dsp = c->p_dsp;
    const ptrdiff_t rs = nb->pic.i_stride[0];
    const uint8_t *ref = nb->pic.p_plane[0] + (ptrdiff_t)y * rs + x;
    lumo_me_kernels_t k{&dsp->dist, &dsp->mc};
    lumo_me_params_t p{};
    p.i_range = range;
    p.i_method = method;
    p.i_caller = LUMO_ME_TFILTER;
    p.i_level = c->i_me_level;
    p.i_w = p.i_h = w;
    p.p_src = src, p.i_src_stride = ST;
    p.p_ref = ref, p.i_ref_stride = rs;
    p.i_pred = pred;
    p.b_allow_hp = 1;
    p.b_subpel_sad = method == 3;
    p.b_extended = c->i_me_level > 2;
    // the block may reach into the extended border, less the interpolation footprint
    p.i_mv_min_x = -(x + c->i_reach_x) * 8;
    p.i_mv_max_x = (c->i_width - w - x + c->i_reach_x) * 8;
    p.i_mv_min_y = -(y + c->i_reach_y) * 8;
    p.i_mv_max_y = (c->i_height - w - y + c->i_reach_y) * 8;
    *mv = lumo_motion_search(&k, &p, nullptr, 0) == 0 ? p.i_best_mv : 0;
    alignas(32) uint8_t out[B * ST];
    predict(dsp, out, ref, rs, w, w, *mv, 0, 0);
    return (int64_t)dsp->dist.sse(src, ST, out, ST, w, w);
}

// Weight class of an error: 2 up to good, 1 below fair, else 0.
uint8_t weight_class(int64_t e, int64_t good, int64_t fair)
{
    return e <= good ? 2 : e < fair ? 1 : 0;
}

// The 32x32 search and the four 16x16 searches against one neighbour, and the vector and class
// each quadrant keeps.
block_motion_t block_motion(const block_ctx_t &b, const lumo_frame_t *nb)
{
    const lumo_tf_cfg_t *c = b.c;
    block_motion_t m{};
    int32_t mv32;
    const int64_t e32 = search(b, nb, b.src[0], b.x0, b.y0, B, 0, c->i_me_method, c->i_me_range, &mv32);
    const uint8_t cls32 = weight_class(e32, 39999, 80000);
    if (c->b_one_vector) {
        for (int q = 0; q < 4; q++)
            m.mv[q] = mv32, m.cls[q] = cls32;
        return m;
    }
    // the fastest speeds only look around the block's own vector
    const bool fast = c->b_local_16;
    int64_t e16[4];
    for (int q = 0; q < 4; q++) {
        const int ox = (q & 1) * H, oy = (q >> 1) * H;
        e16[q] = search(b, nb, b.src[0] + oy * ST + ox, b.x0 + ox, b.y0 + oy, H, mv32,
                        fast ? 1 : c->i_me_method, fast ? 1 : c->i_me_range, &m.mv[q]);
    }
    const int64_t sum = e16[0] + e16[1] + e16[2] + e16[3];
    const int64_t spread = *std::max_element(e16, e16 + 4) - *std::min_element(e16, e16 + 4);
    if ((15 * e32 < 16 * sum && spread < 12000) || (14 * e32 < 16 * sum && spread < 6000)) {
        for (int q = 0; q < 4; q++)
            m.mv[q] = mv32, m.cls[q] = cls32;
        return m;
    }
    for (int q = 0; q < 4; q++)
        m.cls[q] = weight_class(e16[q], 9999, 20000);
    return m;
}

// The neighbour's prediction of every plane, quadrant by quadrant.
void predict_block(block_ctx_t &b, const lumo_frame_t *nb, const block_motion_t &m)
{
    for (int i = 0; i < b.planes; i++) {
        const plane_blk_t &p = b.pl[i];
        const ptrdiff_t rs = nb->pic.i_stride[i];
        const int qw = p.w / 2, qh = p.h / 2;
        const uint8_t *ref = nb->pic.p_plane[i] + (ptrdiff_t)(b.y0 >> p.sy) * rs + (b.x0 >> p.sx);
        for (int q = 0; q < 4; q++) {
            const int ox = (q & 1) * qw, oy = (q >> 1) * qh;
            predict(b.c->p_dsp, b.pred[i] + oy * ST + ox, ref + oy * rs + ox, rs, qw, qh, m.mv[q], p.sx,
                    p.sy);
        }
    }
}

// Strength mode: every plane's window error also counts the errors of the other planes at the
// same place (the chroma errors at a luma sample, the luma errors under a chroma sample).
void weigh_strength(block_ctx_t &b, const block_motion_t &m)
{
    const lumo_tf_fns_t &k = b.c->p_dsp->tf;
    for (int i = 0; i < b.planes; i++) {
        const plane_blk_t &p = b.pl[i];
        int n_extra = 0;
        if (i == 0 && b.planes > 1) {
            const plane_blk_t &cp = b.pl[1];
            for (int y = 0; y < B; y++)
                for (int x = 0; x < B; x++) {
                    const int ci = (y >> cp.sy) * ST + (x >> cp.sx);
                    b.extra[y * ST + x] = (uint32_t)b.d[1][ci] + b.d[2][ci];
                }
            n_extra = 2;
        } else if (i > 0) {
            n_extra = (1 << p.sx) << p.sy;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++) {
                    uint32_t s = 0;
                    for (int dy = 0; dy < 1 << p.sy; dy++)
                        for (int dx = 0; dx < 1 << p.sx; dx++)
                            s += b.d[0][((y << p.sy) + dy) * ST + (x << p.sx) + dx];
                    b.extra[y * ST + x] = s;
                }
        }
        k.strength(b.wt, b.d[i], b.extra, n_extra, p.w, p.h, b.t->i_strength, m.cls);
        k.accum(b.sum[i], b.cnt[i], b.wt, b.pred[i], p.w, p.h);
    }
}

// Decay mode: weights fall with the window error, the block error and the motion length.
void weigh_decay(block_ctx_t &b, const block_motion_t &m)
{
    const lumo_tf_cfg_t *c = b.c;
    const lumo_tf_fns_t &k = c->p_dsp->tf;
    const double unit = std::max(1.0, 0.1 * std::min(c->i_width, c->i_height));
    float dq[4], et[4];
    for (int q = 0; q < 4; q++) {
        const int ox = (q & 1) * H, oy = (q >> 1) * H;
        int64_t e = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < H; x++)
                e += b.d[0][(oy + y) * ST + ox + x];
        const double len = std::hypot((double)lumo_mv_x(m.mv[q]), (double)lumo_mv_y(m.mv[q]));
        dq[q] = (float)std::max(1.0, len / unit);
        et[q] = (float)((e + 128) >> 8) / 120.0f;
    }
    for (int i = 0; i < b.planes; i++) {
        const plane_blk_t &p = b.pl[i];
        float ud[4];
        for (int q = 0; q < 4; q++)
            ud[q] = b.t->d_decay[i] * dq[q];
        k.decay(b.wt, b.d[i], p.w, p.h, ud, et, i ? 696.0f : 600.0f);
        k.accum(b.sum[i], b.cnt[i], b.wt, b.pred[i], p.w, p.h);
    }
}

void filter_block(block_ctx_t &b, lumo_frame_t *centre, lumo_frame_t *const *nbs, int n_nb)
{
    const lumo_tf_fns_t &k = b.c->p_dsp->tf;
    for (int i = 0; i < b.planes; i++) {
        const plane_blk_t &p = b.pl[i];
        const ptrdiff_t s = centre->pic.i_stride[i];
        copy_block(b.src[i], centre->pic.p_plane[i] + (ptrdiff_t)(b.y0 >> p.sy) * s + (b.x0 >> p.sx), s, p.w,
                   p.h);
        std::memset(b.sum[i], 0, sizeof(b.sum[i]));
        std::memset(b.cnt[i], 0, sizeof(b.cnt[i]));
    }
    for (int n = 0; n < n_nb; n++) {
        const block_motion_t m = block_motion(b, nbs[n]);
        predict_block(b, nbs[n], m);
        for (int i = 0; i < b.planes; i++)
            k.sqdiff(b.d[i], b.pred[i], ST, b.src[i], ST, b.pl[i].w, b.pl[i].h);
        if (b.t->b_decay)
            weigh_decay(b, m);
        else
            weigh_strength(b, m);
    }
    const uint32_t cw = (uint32_t)b.t->i_centre_weight;
    for (int i = 0; i < b.planes; i++) {
        const plane_blk_t &p = b.pl[i];
        const ptrdiff_t s = centre->pic.i_stride[i];
        uint8_t *out = centre->pic.p_plane[i] + (ptrdiff_t)(b.y0 >> p.sy) * s + (b.x0 >> p.sx);
        const int vw = std::min(p.w, centre->pic.i_width[i] - (b.x0 >> p.sx));
        const int vh = std::min(p.h, centre->pic.i_height[i] - (b.y0 >> p.sy));
        for (int y = 0; y < vh; y++)
            for (int x = 0; x < vw; x++) {
                const int j = y * ST + x;
                const uint32_t cnt = b.cnt[i][j] + cw;
                out[y * s + x] = (uint8_t)((b.sum[i][j] + cw * b.src[i][j] + cnt / 2) / cnt);
            }
    }
}

} // namespace

int lumo_tf_stripe_count(int height)
{
    return height >= 720 ? 4 : height >= 256 ? 2 : 1;
}

void lumo_tf_stripe_rows(int height, int s, int n, int *first, int *end)
{
    const int rows = (height + B - 1) / B;
    const int per = (rows + n - 1) / n;
    *first = std::min(s * per, rows);
    *end = std::min((s + 1) * per, rows);
}

void lumo_tf_cfg_init(lumo_tf_cfg_t *c, const lumo_settings_t *p, const lumo_dsp_t *dsp)
{
    std::memset(c, 0, sizeof(*c));
    c->i_width = p->i_width, c->i_height = p->i_height;
    c->b_chroma = p->i_csp != LUMO_PIX_I400;
    c->i_shift_x = p->i_csp == LUMO_PIX_I444 ? 0 : 1;
    c->i_shift_y = p->i_csp == LUMO_PIX_I420 || p->i_csp == LUMO_PIX_I400 ? 1 : 0;
    c->b_decay = p->speed.b_tf_decay;
    c->b_one_vector = p->speed.b_tf_one_vector;
    c->b_local_16 = p->speed.b_tf_local_16;
    c->i_me_level = p->speed.i_me_level;
    c->i_me_method = lumo_me_helper_method(c->i_me_level, 1);
    c->i_me_range = std::max(1, p->i_me_range / 2);
    // a block and its 8-tap footprint stay inside the extended border of every plane
    const int sb = p->i_sb_size == 128 ? 128 : 64;
    const int luma = lumo_pic_extend_width(sb, 0) - 8;
    c->i_reach_x = std::min(luma, (lumo_pic_extend_width(sb, c->i_shift_x) - 6) << c->i_shift_x);
    c->i_reach_y = std::min(luma, (lumo_pic_extend_width(sb, c->i_shift_y) - 6) << c->i_shift_y);
    c->i_stripes = lumo_tf_stripe_count(p->i_height);
    c->p_dsp = dsp;
}

void lumo_tf_frame_setup(const lumo_tf_cfg_t *c, const lumo_frame_t *f, lumo_tf_frame_t *t)
{
    std::memset(t, 0, sizeof(*t));
    if (!f->p_source) {
        // Filtering in place would change the displayed picture (and what its quality is
        // measured against): only hidden copies are filtered.
        lumo_log(stderr, "Temporal Filter Ref Error!\n");
        return;
    }
    const int qp = std::clamp(f->rc.i_planned_qp, 0, 255);
    if (qp < LUMO_TF_MIN_QP)
        return;
    t->b_filter = 1;
    const double q = f->rc.d_planned_step > 0 ? f->rc.d_planned_step : lumo_ac_q(qp) / 4.0;
    t->b_decay = c->b_decay;
    t->i_centre_weight = f->i_type == LUMO_TYPE_BREF && f->i_level >= 2 ? kBrefCentreWeight : kCentreWeight;
    const double sy = f->d_sigma[0];
    int s = sy > 0 && sy < 0.75 ? 3 : sy < 1.75 ? 4 : sy < 4 ? 5 : 6;
    s -= std::max(0, (16 - (int)q) / 2);
    if (sy < 0.75 && (!f->i_flags[LUMO_FLAG_BATCH_LOW_INTER_TF] || qp >= 101))
        s = std::min(s, f->i_boost[qp >> 4] / 400);
    t->i_strength = std::clamp(s, 0, 6);
    double qd = std::clamp((q / 20) * (q / 20), 0.00001, 1.0);
    if (q >= 128)
        qd = 0.5 * (q / 64) * (q / 64);
    for (int i = 0; i < 3; i++)
        t->d_decay[i] = (float)(0.46 / (qd * (0.5 + std::log(2 * f->d_sigma[i] + 5))));
}

void lumo_tf_filter_stripe(const lumo_tf_cfg_t *c, const lumo_tf_frame_t *t, lumo_frame_t *const *slots,
                           int s)
{
    lumo_frame_t *centre = slots[LUMO_TF_CENTRE];
    if (!t->b_filter || !centre)
        return;
    lumo_frame_t *nbs[LUMO_TF_SLOTS - 1];
    int n_nb = 0;
    for (int k : kOrder)
        if (slots[k] && !slots[k]->p_source)
            nbs[n_nb++] = slots[k];
    if (n_nb == 0)
        return;
    block_ctx_t *b = static_cast<block_ctx_t *>(lumo_malloc(sizeof(block_ctx_t)));
    if (!b)
        return;
    b->c = c, b->t = t;
    b->planes = c->b_chroma ? 3 : 1;
    for (int i = 0; i < 3; i++) {
        const int sx = i ? c->i_shift_x : 0, sy = i ? c->i_shift_y : 0;
        b->pl[i] = {B >> sx, B >> sy, sx, sy};
    }
    int first, end;
    lumo_tf_stripe_rows(c->i_height, s, c->i_stripes, &first, &end);
    const int cols = (c->i_width + B - 1) / B;
    for (int by = first; by < end; by++)
        for (int bx = 0; bx < cols; bx++) {
            b->x0 = bx * B, b->y0 = by * B;
            filter_block(*b, centre, nbs, n_nb);
        }
    lumo_free(b);
}

void lumo_tf_pick(lumo_frame_t *const *list, int n, int c, int b_idr, int max, int slots[LUMO_TF_SLOTS])
{
    for (int k = 0; k < LUMO_TF_SLOTS; k++)
        slots[k] = -1;
    slots[LUMO_TF_CENTRE] = c;
    const lumo_frame_t *centre = list[c];
    max = std::min(max, LUMO_TF_SLOTS - 1);
    int left = 0, right = 0;
    bool back_done = b_idr != 0, fwd_done = false;
    int bi = c - 1, fi = c + 1;
    // the displayed frame after the next backward candidate: its similarity links the two
    const lumo_frame_t *after = centre->p_source ? centre->p_source : centre;
    while (left + right < max && !(back_done && fwd_done)) {
        // IDR centres fill both sides from the forward walk alone
        const bool back = !back_done && (fwd_done || left <= right);
        if (back) {
            while (bi >= 0 && list[bi]->p_source)
                bi--;
            if (bi < 0 || left >= LUMO_TF_CENTRE || after->d_sim < LUMO_TF_MIN_SIM) {
                back_done = true;
                continue;
            }
            slots[LUMO_TF_CENTRE - 1 - left++] = bi;
            after = list[bi--];
            continue;
        }
        while (fi < n && (list[fi]->p_source || list[fi]->p_overlay == centre))
            fi++;
        const int taken = left + right;
        const bool full = b_idr ? taken >= max : right >= LUMO_TF_CENTRE;
        if (fi >= n || is_end(list[fi]) || full || list[fi]->d_sim < LUMO_TF_MIN_SIM) {
            fwd_done = true;
            continue;
        }
        if (b_idr && !(taken & 1))
            slots[LUMO_TF_CENTRE - 1 - left++] = fi++;
        else
            slots[LUMO_TF_CENTRE + 1 + right++] = fi++;
    }
}
