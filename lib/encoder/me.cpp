// Motion estimation: integer-pel search methods, the final integer refinement and the sub-pel
// stages, over the distortion and sub-pel kernels.
#include "encoder/me.h"

#include <algorithm>
#include <cstdlib>

#include "bitstream/bitcost.h"
#include "bitstream/block.h"
#include "common/av1_consts.h"
#include "common/log.h"
#include "dsp/dist.h"
#include "dsp/mc.h"
#include "dsp/quant.h"

namespace {

// Sentinel cost for a point that has not been measured; every measured cost compares below it, so
// the first real candidate always replaces it.
constexpr int64_t kNoCost = INT64_MAX / 4;
// Row stride of the local sub-pel prediction buffers, which hold LUMO_MC_MAX_SIZE rows of this
// stride.
constexpr int kPredStride = LUMO_MC_MAX_SIZE;

// Finds the transform-size index whose width and height both equal w and h, since the distortion
// kernels are indexed that way. Returns -1 when no size matches, and callers then fall back to
// plain loops.
int slot_of(int w, int h)
{
    for (int t = 0; t < LUMO_TX_SIZES_ALL; t++)
        if (lumo_tx_w(t) == w && (1 << lumo_tx_h_log2[t]) == h)
            return t;
    return -1;
}

// Scalar SAD used when no kernel fits. With step 2 it reads rows 0, 2, 4 and so on, so the result
// is about half of the full SAD.
uint64_t sad_plain(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h, int step)
{
    uint64_t s = 0;
    for (int y = 0; y < h; y += step)
        for (int x = 0; x < w; x++)
            s += (uint64_t)std::abs(a[y * as + x] - b[y * bs + x]);
    return s;
}

// SAD of every row, or of every second row (step 2), through the kernels where a slot fits
// (blocks beyond 64 samples are tiled by 64).
uint64_t block_sad(const lumo_dist_fns_t *d, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                   int w, int h, int step)
{
    // Blocks wider or taller than 64 are measured as 64-wide or 64-tall tiles through one kernel
    // slot. The tiles' SADs are added together.
    const int tw = std::min(w, 64), th = std::min(h, 64);
    const int slot = slot_of(tw, th);
    // The half-row kernels need at least two rows, so a one-row tile with step 2 goes through the
    // scalar path.
    if (slot < 0 || (step == 2 && th < 2))
        return sad_plain(a, as, b, bs, w, h, step);
    uint64_t s = 0;
    for (int y = 0; y < h; y += th)
        for (int x = 0; x < w; x += tw)
            s += (step == 2 ? d->sad_half[slot] : d->sad[slot])(a + y * as + x, as, b + y * bs + x, bs);
    return s;
}

// Variance of the difference a - b, that is SSE minus sum squared over the sample count. It is 0
// when b equals a plus a constant offset.
uint64_t block_var(const lumo_dist_fns_t *d, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                   int w, int h)
{
    const int slot = slot_of(w, h);
    if (slot >= 0) {
        uint32_t sse;
        // The kernel also writes the SSE, but only its returned variance is used here.
        return d->var[slot](a, as, b, bs, &sse);
    }
    int64_t sum = 0;
    uint64_t sse = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int v = a[y * as + x] - b[y * bs + x];
            sum += v;
            sse += (uint64_t)(v * v);
        }
    // Example: a 2x2 block with differences 1, 1, 1, 3 has sum 6 and SSE 12. The result is 12 -
    // 36/4 = 3.
    return sse - (uint64_t)((sum * sum) / ((int64_t)w * h));
}

struct point_t {
    int x, y; // integer pels
};

// Search state shared by the integer methods. The limits are the eighth-pel MV bounds converted to
// whole pels, rounded inward.
struct search_t {
    const lumo_me_kernels_t *k;
    lumo_me_params_t *p;
    int min_x, max_x, min_y, max_y; // integer-pel limits
};

bool inside(const search_t &s, int x, int y)
{
    return x >= s.min_x && x <= s.max_x && y >= s.min_y && y <= s.max_y;
}

// Returns the MV rate in the same units as lumo_me_mv_cost.
int64_t mv_rate(const lumo_me_params_t *p, int32_t mv)
{
    return lumo_me_mv_cost(p, mv);
}

// Cost of an integer point in the method searches: half-row SAD doubled, plus the MV rate in the
// extended search.
int64_t int_cost(const search_t &s, int x, int y)
{
    // x and y are whole-pel offsets from the block's position in the reference. The reference
    // pointer is offset directly, with no interpolation.
    const lumo_me_params_t *p = s.p;
    const uint8_t *ref = p->p_ref + (ptrdiff_t)y * p->i_ref_stride + x;
    // The half-row SAD is doubled so that its scale matches a full-block SAD.
    int64_t c = 2 * (int64_t)block_sad(s.k->p_dist, p->p_src, p->i_src_stride, ref, p->i_ref_stride, p->i_w,
                                       p->i_h, 2);
    if (p->b_extended)
        c += mv_rate(p, lumo_mv_pack(y * 8, x * 8));
    return c;
}

// Costs of n points (4 or 8) in one call of the multi-candidate half-row kernel, which reads every
// candidate: only where all of them lie inside the limits and the block has a slot of its own.
// false otherwise (the caller measures them one by one). Each cost equals int_cost's.
bool int_costs(const search_t &s, const point_t *pts, int n, int64_t *cost)
{
    const lumo_me_params_t *p = s.p;
    // The multi-candidate kernels exist only for blocks of at most 64x64 with at least two rows
    // and an exact slot. Larger or odd sizes return false before anything is read.
    const int slot = p->i_w <= 64 && p->i_h <= 64 && p->i_h >= 2 ? slot_of(p->i_w, p->i_h) : -1;
    if (slot < 0)
        return false;
    const uint8_t *cand[8];
    for (int i = 0; i < n; i++) {
        // One point outside the limits makes the whole call fail, because the kernel would read
        // all n candidates.
        if (!inside(s, pts[i].x, pts[i].y))
            return false;
        cand[i] = p->p_ref + (ptrdiff_t)pts[i].y * p->i_ref_stride + pts[i].x;
    }
    uint32_t sad[8];
    const lumo_dist_fns_t *d = s.k->p_dist;
    (n == 8 ? d->sad_half_x8 : d->sad_half_x4)[slot](p->p_src, p->i_src_stride, cand, p->i_ref_stride, sad);
    for (int i = 0; i < n; i++) {
        cost[i] = 2 * (int64_t)sad[i];
        if (p->b_extended)
            cost[i] += mv_rate(p, lumo_mv_pack(pts[i].y * 8, pts[i].x * 8));
    }
    return true;
}

// The prediction at an eighth-pel vector: the reference itself at whole pels, the regular AV1
// sub-pel filter otherwise.
const uint8_t *predict(const lumo_me_kernels_t *k, const lumo_me_params_t *p, int32_t mv, uint8_t *buf,
                       ptrdiff_t *stride)
{
    const int vx = lumo_mv_x(mv), vy = lumo_mv_y(mv);
    // The arithmetic shift takes the floor for negative components and & 7 gives the non-negative
    // fraction. Example: vx = -3 gives a whole part of -1 and a fraction of 5, that is -1 + 5/8.
    const uint8_t *ref = p->p_ref + (ptrdiff_t)(vy >> 3) * p->i_ref_stride + (vx >> 3);
    // At whole-pel vectors the reference is returned in place, so callers must read through the
    // returned pointer and stride rather than buf.
    if (!((vx | vy) & 7)) {
        *stride = p->i_ref_stride;
        return ref;
    }
    k->p_mc->put8[LUMO_MC_REGULAR](buf, kPredStride, ref, p->i_ref_stride, p->i_w, p->i_h, vx & 7, vy & 7);
    *stride = kPredStride;
    return buf;
}

// Full measure of the refinement stages: SAD or variance, plus the MV rate.
int64_t fine_cost(const search_t &s, int32_t mv)
{
    const lumo_me_params_t *p = s.p;
    alignas(32) uint8_t buf[kPredStride * LUMO_MC_MAX_SIZE];
    ptrdiff_t stride;
    const uint8_t *pred = predict(s.k, p, mv, buf, &stride);
    // b_subpel_sad selects the full-row SAD. Otherwise the mean-removed variance is used, so a
    // constant brightness offset costs nothing.
    const uint64_t d =
        p->b_subpel_sad ? block_sad(s.k->p_dist, p->p_src, p->i_src_stride, pred, stride, p->i_w, p->i_h, 1)
                        : block_var(s.k->p_dist, p->p_src, p->i_src_stride, pred, stride, p->i_w, p->i_h);
    return (int64_t)d + mv_rate(p, mv);
}

// Best point so far together with the cost that int_cost gave it.
struct best_t {
    point_t pt;
    int64_t cost;
};

// Tries (x, y); true when it became the best.
bool try_point(const search_t &s, best_t *b, int x, int y)
{
    // The current best is never re-measured, and points outside the limits are skipped.
    if (!inside(s, x, y) || (x == b->pt.x && y == b->pt.y))
        return false;
    const int64_t c = int_cost(s, x, y);
    // The comparison is strict, so on equal costs the earlier point is kept.
    if (c < b->cost) {
        *b = {{x, y}, c};
        return true;
    }
    return false;
}

// Tries the n points of a pattern (4 or 8) in order, as try_point does, their costs measured
// together where int_costs can.
void try_points(const search_t &s, best_t *b, const point_t *pts, int n)
{
    int64_t cost[8];
    if (!int_costs(s, pts, n, cost)) {
        for (int i = 0; i < n; i++)
            try_point(s, b, pts[i].x, pts[i].y);
        return;
    }
    // The same rule as try_point applies, with points visited in pattern order. The first of
    // several equally cheap points wins.
    for (int i = 0; i < n; i++)
        if (!(pts[i].x == b->pt.x && pts[i].y == b->pt.y) && cost[i] < b->cost)
            *b = {pts[i], cost[i]};
}

// The points of a pattern around c, its offsets scaled by d.
template <int N> void pattern_at(const point_t (&offsets)[N], point_t c, int d, point_t *pts)
{
    for (int i = 0; i < N; i++)
        pts[i] = {c.x + offsets[i].x * d, c.y + offsets[i].y * d};
}

// kCross and kSquare are unit offsets; pattern_at scales them by the step.
constexpr point_t kCross[4] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
constexpr point_t kSquare[8] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};

// Eight neighbours at distance d around the current best until it stops moving.
void square_descent(const search_t &s, best_t *b, int d, int max_iter)
{
    // Each iteration re-centres on the best point; max_iter caps how far the descent can walk.
    for (int it = 0; it < max_iter; it++) {
        const point_t c = b->pt;
        point_t pts[8];
        pattern_at(kSquare, c, d, pts);
        try_points(s, b, pts, 8);
        if (b->pt.x == c.x && b->pt.y == c.y)
            break;
    }
}

void method_cross(const search_t &s, best_t *b)
{
    // The cross walks one pel per iteration, so the range bounds how far it can travel. The loop
    // runs at least once even when the range is 0.
    for (int it = 0; it < std::max(1, s.p->i_range); it++) {
        const point_t c = b->pt;
        point_t pts[4];
        pattern_at(kCross, c, 1, pts);
        try_points(s, b, pts, 4);
        if (b->pt.x == c.x && b->pt.y == c.y)
            break;
    }
}

// Returns the largest power of two not above v, for example 20 gives 16. Values below 2 give 1.
int pow2_floor(int v)
{
    int s = 1;
    while (s * 2 <= v)
        s *= 2;
    return s;
}

// Hierarchical square search from every start; at levels above 2 the best point found at a
// scale joins the starts of the next.
void method_hier(const search_t &s, best_t *b, const best_t *starts, int n_starts, int top)
{
    best_t pts[4];
    // At most three starts are used; the fourth slot is left for the best point added at level 3
    // and above.
    int n = std::min(n_starts, 3);
    for (int i = 0; i < n; i++)
        pts[i] = starts[i];
    // The step halves each scale, for example top 8 gives 8, 4, 2, 1. Each start resumes from
    // where its previous scale ended.
    for (int step = top; step >= 1; step /= 2) {
        for (int i = 0; i < n; i++) {
            best_t local = pts[i];
            square_descent(s, &local, step, s.p->i_range + 1);
            pts[i] = local;
            if (local.cost < b->cost)
                *b = local;
        }
        // The best point joins the starts only while a slot is free and only when it differs from
        // the first start's current point, so at most one is added.
        if (s.p->i_level > 2 && n < 4 && (b->pt.x != pts[0].pt.x || b->pt.y != pts[0].pt.y))
            pts[n++] = *b;
    }
}

// Ring search around the start with cost bounds, then method-2 refinement of the best candidates.
void method_ring(const search_t &s, best_t *b, const best_t *starts, int n_starts)
{
    const int range = std::max(1, s.p->i_range);
    // g is the ring spacing. Example: range 64 gives g = 5, so rings run at 5, 10, ..., 30 under
    // the first bound, at 35 ... 60 under the second, and once at 128.
    const int g = range < 16 ? 2 : range < 112 ? 5 : range / 16 - 1;
    const int64_t lambda = s.p->i_lambda;
    best_t cand[LUMO_ME_CANDIDATES];
    int n = 0;
    // Adds a candidate unless its point is already listed; once LUMO_ME_CANDIDATES are held, later
    // ones are dropped.
    auto add = [&](const best_t &c) {
        for (int i = 0; i < n; i++)
            if (cand[i].pt.x == c.pt.x && cand[i].pt.y == c.pt.y)
                return;
        if (n < LUMO_ME_CANDIDATES)
            cand[n++] = c;
    };
    add(starts[0]);
    if (s.p->i_method == 4 && n_starts > 1)
        add(starts[1]);
    const point_t o = starts[0].pt;
    // Each ring contributes only its cheapest point, and only when that point beats the bound. The
    // bound starts at 1.2 times the first start's cost plus 4 lambda and is loosened twice for the
    // outer rings.
    double bound = 1.2 * (double)starts[0].cost + 4.0 * (double)lambda;
    auto ring = [&](int d) {
        best_t rb{{0, 0}, kNoCost};
        point_t pts[8];
        pattern_at(kSquare, o, d, pts);
        int64_t cost[8];
        const bool together = int_costs(s, pts, 8, cost);
        for (int i = 0; i < 8; i++) {
            const int x = pts[i].x, y = pts[i].y;
            // Without the joint measure, outside points are skipped one by one. With it, all eight
            // points are known to be inside.
            if (!together && !inside(s, x, y))
                continue;
            const int64_t c = together ? cost[i] : int_cost(s, x, y);
            if (c < rb.cost)
                rb = {{x, y}, c};
        }
        if (rb.cost < (int64_t)bound)
            add(rb);
    };
    int d = g;
    for (; d < range / 2; d += g)
        ring(d);
    bound = 1.3 * bound + 6.0 * (double)lambda;
    for (; d <= range; d += g)
        ring(d);
    bound = 1.3 * bound + 8.0 * (double)lambda;
    ring(2 * range);
    // Sorting by cost makes the first three candidates the cheapest for the refinement below.
    std::sort(cand, cand + n, [](const best_t &a, const best_t &c) { return a.cost < c.cost; });
    for (int i = 0; i < n; i++)
        if (cand[i].cost < b->cost)
            *b = cand[i];
    // the three best candidates are refined with the hierarchical pattern below the ring step
    const int top = pow2_floor(std::max(1, g / 2));
    for (int i = 0; i < std::min(n, 3); i++) {
        best_t local = cand[i];
        for (int step = top; step >= 1; step /= 2)
            square_descent(s, &local, step, range + 1);
        if (local.cost < b->cost)
            *b = local;
    }
}

void method_full(const search_t &s, best_t *b)
{
    // Exhaustive search of the (2r+1)^2 square centred on the starting point, clipped to the
    // limits by try_point.
    const point_t o = b->pt;
    const int r = std::max(0, s.p->i_range);
    for (int y = o.y - r; y <= o.y + r; y++)
        for (int x = o.x - r; x <= o.x + r; x++)
            try_point(s, b, x, y);
}

// Method 5: descent over the eight neighbours at distance 1; method 6: those neighbours once,
// then a hexagon of radius 2 until it settles, then the descent at distance 1. Both stay within
// the range around the start.
void method_pattern(const search_t &s, best_t *b, int method)
{
    const int range = std::max(1, s.p->i_range);
    const point_t o = b->pt;
    // near bounds every tried point to the range around the start o, not around the moving best
    // point.
    auto near = [&](int x, int y) { return std::abs(x - o.x) <= range && std::abs(y - o.y) <= range; };
    auto square = [&]() {
        const point_t c = b->pt;
        point_t pts[8];
        pattern_at(kSquare, c, 1, pts);
        bool all_near = true;
        for (const point_t &q : pts)
            all_near = all_near && near(q.x, q.y);
        // The joint measure is used only when the whole ring of eight is within the range.
        // Otherwise only the near points are tried, one at a time.
        if (all_near) {
            try_points(s, b, pts, 8);
        } else {
            for (const point_t &q : pts)
                if (near(q.x, q.y))
                    try_point(s, b, q.x, q.y);
        }
        return b->pt.x != c.x || b->pt.y != c.y;
    };
    if (method == 6) {
        square();
        static constexpr point_t kHex[6] = {{-2, 0}, {-1, -2}, {1, -2}, {2, 0}, {1, 2}, {-1, 2}};
        for (int it = 0; it < range; it++) {
            const point_t c = b->pt;
            for (const point_t &q : kHex)
                if (near(c.x + q.x, c.y + q.y))
                    try_point(s, b, c.x + q.x, c.y + q.y);
            if (b->pt.x == c.x && b->pt.y == c.y)
                break;
        }
    }
    // The distance-1 descent runs until the best point stops moving, capped at 2 * range
    // iterations.
    for (int it = 0; it < 2 * range && square(); it++) {
    }
}

int round_pel(int v8)
{
    // Rounds eighth pels to the nearest whole pel, halves away from zero. Example: 12 gives 2, -12
    // gives -2, 11 gives 1.
    return (v8 >= 0 ? v8 + 4 : v8 - 4) / 8;
}

// Example: -9 gives -1, the ceiling of -1.125, so a lower bound in eighth pels becomes the nearest
// whole pel inside it.
int ceil_div8(int v)
{
    return v >= 0 ? (v + 7) / 8 : -((-v) / 8);
}

// Example: -9 gives -2, the floor of -1.125, so an upper bound stays inside after conversion.
int floor_div8(int v)
{
    return v >= 0 ? v / 8 : -((-v + 7) / 8);
}

bool inside8(const lumo_me_params_t *p, int x8, int y8)
{
    return x8 >= p->i_mv_min_x && x8 <= p->i_mv_max_x && y8 >= p->i_mv_min_y && y8 <= p->i_mv_max_y;
}

// Eight neighbours at each sub-pel step around the best; variant B at levels above 1 first
// lets the predictor compete as the centre.
void subpel_refine(const search_t &s, int32_t *best, int64_t *cost)
{
    const lumo_me_params_t *p = s.p;
    // Level 0 refines only at half pel (step 4). Levels 1 and 2 add quarter pel. Above that,
    // eighth pel is added only when high precision is allowed.
    const int stages = p->i_level == 0 ? 1 : p->i_level <= 2 ? 2 : (p->b_allow_hp ? 3 : 2);
    // With the variance measure at levels above 1, the predictor competes before the first stage
    // so that the stages can centre on it.
    if (!p->b_subpel_sad && p->i_level > 1 && p->i_pred != *best &&
        inside8(p, lumo_mv_x(p->i_pred), lumo_mv_y(p->i_pred))) {
        const int64_t c = fine_cost(s, p->i_pred);
        if (c < *cost)
            *best = p->i_pred, *cost = c;
    }
    // Steps are in eighth pels (4, 2, 1). Each stage tests the eight neighbours of the centre it
    // started from, not of points found during the stage.
    for (int st = 0, step = 4; st < stages; st++, step /= 2) {
        const int32_t c0 = *best;
        for (const point_t &o : kSquare) {
            const int x = lumo_mv_x(c0) + o.x * step, y = lumo_mv_y(c0) + o.y * step;
            if (!inside8(p, x, y))
                continue;
            const int32_t mv = lumo_mv_pack(y, x);
            const int64_t c = fine_cost(s, mv);
            if (c < *cost)
                *best = mv, *cost = c;
        }
    }
}

} // namespace

int lumo_me_method(int level, int range)
{
    // Ranges up to 8 use the cross, up to 32 a single square step, and beyond that the
    // hierarchical method at levels 0 and 1 or the ring method above.
    if (range <= 8)
        return 0;
    if (range <= 32)
        return 1;
    return level <= 1 ? 2 : 3;
}

int lumo_me_helper_method(int level, int b_tfilter)
{
    if (level == 0)
        return 1;
    if (level == 1)
        return 2;
    // Method 4 keeps a second start in the ring search; it is picked only with b_tfilter at levels
    // 4 and up.
    if (b_tfilter && level >= 4)
        return 4;
    return 3;
}

int lumo_me_lambda(int qindex)
{
    // Linear map from the quantizer's AC step, truncated. Example: an AC step of 100 gives 100 *
    // 0.0418 * 0.25 + 2.4107 = 3.46, returned as 3.
    return (int)(lumo_ac_q(qindex) * 0.0418 * 0.25 + 2.4107);
}

void lumo_me_set_limits(lumo_me_params_t *p, int x, int y, int pic_w, int pic_h)
{
    const int px = lumo_mv_x(p->i_pred), py = lumo_mv_y(p->i_pred);
    // the block may start up to LUMO_ME_BORDER pels before the picture and end as far beyond it
    const int lo_x = std::max(LUMO_ME_MV_MIN, -(x + p->i_w + LUMO_ME_BORDER) * 8 + 8);
    const int lo_y = std::max(LUMO_ME_MV_MIN, -(y + p->i_h + LUMO_ME_BORDER) * 8 + 8);
    const int hi_x = (pic_w - x + LUMO_ME_BORDER) * 8 - 8;
    const int hi_y = (pic_h - y + LUMO_ME_BORDER) * 8 - 8;
    // Picture bounds are further clipped to LUMO_ME_WINDOW eighth pels around the predictor.
    p->i_mv_min_x = std::max(lo_x, px - LUMO_ME_WINDOW);
    p->i_mv_max_x = std::min(hi_x, px + LUMO_ME_WINDOW);
    p->i_mv_min_y = std::max(lo_y, py - LUMO_ME_WINDOW);
    p->i_mv_max_y = std::min(hi_y, py + LUMO_ME_WINDOW);
}

int64_t lumo_me_mv_cost(const lumo_me_params_t *p, int32_t mv)
{
    const int dx = lumo_mv_x(mv) - lumo_mv_x(p->i_pred);
    const int dy = lumo_mv_y(mv) - lumo_mv_y(p->i_pred);
    // Without a cost table the rate is the L1 distance to the predictor in eighth pels.
    if (!p->p_mv_costs)
        return std::abs(dx) + std::abs(dy);
    const int cx = std::clamp(dx, -LUMO_MV_COST_MAX, LUMO_MV_COST_MAX);
    const int cy = std::clamp(dy, -LUMO_MV_COST_MAX, LUMO_MV_COST_MAX);
    // The table rate is scaled by lambda and rounded from 1/512 units. Example: lambda 4 and a
    // rate of 1000 give (4000 + 256) >> 9 = 8. Differences beyond LUMO_MV_COST_MAX cost the same
    // as the clamp.
    return ((int64_t)p->i_lambda * lumo_mv_cost(p->p_mv_costs, cy, cx) + 256) >> 9;
}

// Full-row SAD at an eighth-pel vector, without MV rate.
uint64_t lumo_me_sad(const lumo_me_kernels_t *k, const lumo_me_params_t *p, int32_t mv)
{
    alignas(32) uint8_t buf[kPredStride * LUMO_MC_MAX_SIZE];
    ptrdiff_t stride;
    const uint8_t *pred = predict(k, p, mv, buf, &stride);
    return block_sad(k->p_dist, p->p_src, p->i_src_stride, pred, stride, p->i_w, p->i_h, 1);
}

uint64_t lumo_me_var(const lumo_me_kernels_t *k, const lumo_me_params_t *p, int32_t mv)
{
    alignas(32) uint8_t buf[kPredStride * LUMO_MC_MAX_SIZE];
    ptrdiff_t stride;
    const uint8_t *pred = predict(k, p, mv, buf, &stride);
    return block_var(k->p_dist, p->p_src, p->i_src_stride, pred, stride, p->i_w, p->i_h);
}

int lumo_motion_search(const lumo_me_kernels_t *k, lumo_me_params_t *p, const int32_t *starts, int n_starts)
{
    // Integer limits are rounded inward, so every whole-pel point tried also lies within the
    // eighth-pel bounds.
    search_t s{k,
               p,
               ceil_div8(p->i_mv_min_x),
               floor_div8(p->i_mv_max_x),
               ceil_div8(p->i_mv_min_y),
               floor_div8(p->i_mv_max_y)};
    p->b_found = 0;
    p->i_best_mv = 0;
    // The outputs are reset first, so a failed search leaves b_found at 0 and no best vector.
    p->i_best_cost = kNoCost;
    // start points: zero, the predictor rounded to whole pels (kept inside when it was inside),
    // then the extra starts
    best_t zero{{0, 0}, kNoCost}, pred{{0, 0}, kNoCost};
    const bool zero_in = inside(s, 0, 0);
    if (zero_in)
        zero.cost = int_cost(s, 0, 0);
    const int px8 = lumo_mv_x(p->i_pred), py8 = lumo_mv_y(p->i_pred);
    // The predictor is used only when it lies within the bounds and the integer window is not
    // empty. The rounded point is then clamped into that window.
    const bool pred_in = inside8(p, px8, py8) && s.min_x <= s.max_x && s.min_y <= s.max_y;
    if (pred_in) {
        pred.pt = {std::clamp(round_pel(px8), s.min_x, s.max_x),
                   std::clamp(round_pel(py8), s.min_y, s.max_y)};
        pred.cost = int_cost(s, pred.pt.x, pred.pt.y);
    }
    best_t st[4];
    int n_st = 0;
    // The cheaper of zero and the predictor always starts. The other one joins only when the
    // predictor is more than 16 pels away on an axis and costs at most 1.25 times as much.
    if (zero_in && pred_in && (zero.pt.x != pred.pt.x || zero.pt.y != pred.pt.y)) {
        const best_t &lo = zero.cost <= pred.cost ? zero : pred;
        const best_t &hi = zero.cost <= pred.cost ? pred : zero;
        st[n_st++] = lo;
        const bool far = std::abs(pred.pt.x) > 16 || std::abs(pred.pt.y) > 16;
        if (far && (double)hi.cost <= 1.25 * (double)lo.cost)
            st[n_st++] = hi;
    } else if (zero_in || pred_in) {
        st[n_st++] = pred_in ? pred : zero;
    }
    // Extra starts outside the bounds are ignored. An inside one becomes the only start when none
    // exists yet, and otherwise replaces the first start only when it is strictly cheaper.
    for (int i = 0; i < n_starts; i++) {
        const int x8 = lumo_mv_x(starts[i]), y8 = lumo_mv_y(starts[i]);
        if (!inside8(p, x8, y8))
            continue;
        best_t e{{std::clamp(round_pel(x8), s.min_x, s.max_x), std::clamp(round_pel(y8), s.min_y, s.max_y)},
                 0};
        e.cost = int_cost(s, e.pt.x, e.pt.y);
        if (n_st == 0)
            st[n_st++] = e;
        else if (e.cost < st[0].cost)
            st[0] = e;
    }
    if (n_st == 0) {
        lumo_log(stderr, "No initial mv found!\n");
        return -1;
    }
    best_t b = st[0];
    for (int i = 1; i < n_st; i++)
        if (st[i].cost < b.cost)
            b = st[i];
    const int range = std::max(0, p->i_range);
    const int method = p->i_method;
    const bool ext_only = method >= 4 && method <= 6;
    // An invalid method, or an extended-only method without b_extended, is logged. The search then
    // goes on from the best start alone.
    if ((ext_only && !p->b_extended) || method < 0 || method > 7 || (method == 7 && !p->b_extended)) {
        lumo_log(stderr, "Invalid ME Method!\n");
    } else if (method == 0) {
        method_cross(s, &b);
    } else if (method == 1) {
        square_descent(s, &b, 1, 1);
    } else if (method == 2) {
        // With two starts, the hierarchy starts at a scale set by their Chebyshev distance, capped
        // at the range. Example: a range of 20 and a distance of 5 give top 4.
        int top = pow2_floor(std::max(1, range));
        if (n_st > 1) {
            const int dist = std::max(std::abs(st[0].pt.x - st[1].pt.x), std::abs(st[0].pt.y - st[1].pt.y));
            top = pow2_floor(std::max(1, std::min(dist, range)));
        }
        method_hier(s, &b, st, n_st, top);
    } else if (method == 3 || method == 4) {
        method_ring(s, &b, st, n_st);
    } else if (method == 7) {
        method_full(s, &b);
    } else {
        method_pattern(s, &b, method);
    }
    // final integer refinement with the full measure: distance 2, then distance 1
    int32_t mv = lumo_mv_pack(b.pt.y * 8, b.pt.x * 8);
    // From here every point is re-measured with fine_cost, the full-row SAD or variance plus MV
    // rate. Costs are therefore no longer comparable with those of the method stage.
    int64_t cost = fine_cost(s, mv);
    for (int d = 2; d >= 1; d--) {
        const int32_t c0 = mv;
        for (const point_t &o : kSquare) {
            // mv is always whole-pel here, so the division by 8 is exact.
            const int x = lumo_mv_x(c0) / 8 + o.x * d, y = lumo_mv_y(c0) / 8 + o.y * d;
            if (!inside(s, x, y))
                continue;
            const int32_t m = lumo_mv_pack(y * 8, x * 8);
            const int64_t c = fine_cost(s, m);
            if (c < cost)
                mv = m, cost = c;
        }
    }
    // Sub-pel refinement starts from the integer result and its cost. It only ever lowers the
    // cost.
    subpel_refine(s, &mv, &cost);
    p->i_best_mv = mv;
    p->i_best_cost = cost;
    p->b_found = 1;
    return 0;
}
