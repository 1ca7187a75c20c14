// Batch statistics: per-frame statistics, mbtree propagation, complexity, poise, frame and batch
// flags, and the boost of every frame of a decided batch.
#include "ratecontrol/batch_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"
#include "common/picture.h"
#include "common/settings.h"
#include "lookahead/la_analysis.h"
#include "ratecontrol/rc_log.h"
#include "ratecontrol/rc_quant.h"

namespace {

// The number of i_boost entries per frame. In CQP mode the bucket is qindex >> 4, so bucket k
// covers qindex 16k..16k+15. The other modes evaluate 8 + 16k.
constexpr int kBuckets = 16;

bool is_idr(const lumo_frame_t *f)
{
    return f->i_state == LUMO_STATE_IDR;
}

bool is_copy(const lumo_frame_t *f)
{
    return f->p_source != nullptr;
}

bool is_overlay(const lumo_frame_t *f)
{
    return f->i_type == LUMO_TYPE_O;
}

// Ceiling division on both axes. For example, 1920x1080 with 64-sample superblocks gives 30
// columns by 17 rows, 510 in all.
int sb_count(const lumo_batch_cfg_t *c, int *cols)
{
    *cols = (c->i_width + c->i_sb_size - 1) / c->i_sb_size;
    return *cols * ((c->i_height + c->i_sb_size - 1) / c->i_sb_size);
}

// The buffers are allocated on the first call and reused later. They are zeroed on every call, so
// propagation always starts from 0. Returns -1 when either allocation failed.
int prepare_prop(const lumo_batch_cfg_t *c, lumo_frame_t *f)
{
    int cols;
    const int n = sb_count(c, &cols);
    if (!f->p_prop)
        f->p_prop = static_cast<int64_t *>(lumo_malloc(sizeof(int64_t) * (size_t)n));
    if (!f->p_sb_cost)
        f->p_sb_cost = static_cast<int64_t *>(lumo_malloc(sizeof(int64_t) * (size_t)n));
    if (!f->p_prop || !f->p_sb_cost)
        return -1;
    std::memset(f->p_prop, 0, sizeof(int64_t) * (size_t)n);
    std::memset(f->p_sb_cost, 0, sizeof(int64_t) * (size_t)n);
    return 0;
}

// With 32x32 analysis blocks the block costs are scaled to the source's sample count once, and
// the vectors to source eighth pels.
void scale_blocks(const lumo_batch_cfg_t *c, lumo_frame_t *f)
{
    // The cost factor is 3 for 32-sample analysis blocks and 1 otherwise, and with 1 nothing is
    // changed.
    const int t = c->i_block == 32 ? 3 : 1;
    if (t == 1 || !f->p_la_blocks)
        return;
    // For IDRs only the intra and best costs are scaled, and no b_la_scaled mark is set.
    if (is_idr(f)) {
        for (int i = 0; i < f->i_la_blocks; i++)
            f->p_la_blocks[i].i_intra *= t, f->p_la_blocks[i].i_best *= t;
        return;
    }
    // The mark keeps a record that comes back in a later batch from being scaled a second time.
    if (f->b_la_scaled)
        return;
    f->b_la_scaled = 1;
    for (int i = 0; i < f->i_la_blocks; i++) {
        lumo_la_block_t &b = f->p_la_blocks[i];
        b.i_intra *= t, b.i_best *= t, b.i_zero *= t;
        // The LUMO_LA_NO_COST marker is left unscaled so it can still be recognised.
        if (b.i_second != LUMO_LA_NO_COST)
            b.i_second *= t;
        b.mv[0] *= 2, b.mv[1] *= 2;
        for (auto &v : b.mv_ref)
            v[0] *= 2, v[1] *= 2;
    }
}

// Overlays are skipped, so a reference POC resolves to the non-overlay record that shares it.
int find_poc(lumo_frame_t **list, int n, int poc)
{
    for (int i = 0; i < n; i++)
        if (list[i]->i_poc == poc && !is_overlay(list[i]))
            return i;
    return -1;
}

// Spreads one block's share into the superblocks of its reference that the displaced block
// overlaps.
void propagate(const lumo_batch_cfg_t *c, lumo_frame_t *ref, int x0, int y0, int side, int mvx, int mvy,
               double u, double pb)
{
    int cols;
    const int n = sb_count(c, &cols);
    const int rows = n / cols;
    const int x = std::clamp(x0 + (mvx >> 3), 0, c->i_width - 1);
    const int y = std::clamp(y0 + (mvy >> 3), 0, c->i_height - 1);
    const double v = std::pow((double)side / c->i_sb_size, 2);
    const int sx = x / c->i_sb_size, sy = y / c->i_sb_size;
    for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) {
            const int cx = sx + dx, cy = sy + dy;
            // Superblocks past the right or bottom edge of the grid are skipped.
            if (cx >= cols || cy >= rows)
                continue;
            const int ox = std::min(x + side, (cx + 1) * c->i_sb_size) - std::max(x, cx * c->i_sb_size);
            const int oy = std::min(y + side, (cy + 1) * c->i_sb_size) - std::max(y, cy * c->i_sb_size);
            if (ox <= 0 || oy <= 0)
                continue;
            ref->p_prop[cy * cols + cx] += (int64_t)(((double)ox * oy + pb * v) * u);
        }
}

// Sums, for each block, intra, best + intra, and intra minus 1024t clamped to 100..600000. Each
// sum is shifted right by 8 and gets an offset of 200 * trunc(sqrt(blocks)): 8160 blocks give sqrt
// 90.3, so 90 and an offset of 18000.
void gather_idr(const lumo_batch_cfg_t *c, lumo_frame_t *f, lumo_frame_stats_t *s)
{
    const int t = c->i_block == 32 ? 3 : 1;
    int64_t si = 0, sp = 0, sc = 0;
    for (int i = 0; i < f->i_la_blocks; i++) {
        const lumo_la_block_t &b = f->p_la_blocks[i];
        si += b.i_intra;
        sp += b.i_best + b.i_intra;
        sc += std::clamp<int64_t>(b.i_intra - 1024 * t, 100, 600000);
        s->i_m += b.b_comb, s->i_k += b.b_homog, s->i_j += b.b_few;
    }
    const int64_t off = 200 * (int64_t)std::trunc(std::sqrt((double)c->i_blocks));
    s->i_I = (si >> 8) + off, s->i_P = (sp >> 8) + off, s->i_C = (sc >> 8) + off;
}

void gather_inter(const lumo_batch_cfg_t *c, lumo_frame_t **list, int n, int idx, bool b_prop,
                  lumo_frame_stats_t *s)
{
    lumo_frame_t *f = list[idx];
    int64_t si = 0, sp = 0, sc = 0, sx = 0, sy = 0, sax = 0, say = 0, sxx = 0, syy = 0;
    lumo_frame_t *refs[2] = {nullptr, nullptr};
    if (b_prop)
        for (int r = 0; r < 2; r++) {
            // References are found by POC inside this batch only, and a frame never propagates
            // into itself.
            const int at = f->i_ref_poc[r] >= 0 ? find_poc(list, n, f->i_ref_poc[r]) : -1;
            refs[r] = at >= 0 && list[at] != f ? list[at] : nullptr;
        }
    int sb_cols;
    sb_count(c, &sb_cols);
    for (int i = 0; i < f->i_la_blocks; i++) {
        const lumo_la_block_t &b = f->p_la_blocks[i];
        const int row = i / c->i_cols, col = i % c->i_cols;
        si += b.i_intra, sp += b.i_best;
        const bool inter = b.i_ref != 0;
        const bool mv_nz = b.mv[0] != 0 || b.mv[1] != 0;
        // The block term 0.1 * intra + best is raised to at least 60000 for combed blocks, unless
        // the block is inter with a horizontal mv of at most 16. It is then capped at 100000 and
        // floored at 8000 for moving blocks or 1000 for the rest.
        int64_t o = (int64_t)std::trunc(0.1 * (double)b.i_intra + (double)b.i_best);
        if (b.b_comb && !(inter && b.mv[0] <= 16))
            o = std::max<int64_t>(o, 60000);
        sc += std::max<int64_t>(mv_nz ? 8000 : 1000, std::min<int64_t>(o, 100000));
        s->i_m += b.b_comb, s->i_k += b.b_homog, s->i_j += b.b_few;
        if (inter) {
            s->i_n_inter++;
            sx += b.mv[0], sy += b.mv[1];
            sax += std::abs(b.mv[0]), say += std::abs(b.mv[1]);
            sxx += b.mv[0] * b.mv[0], syy += b.mv[1] * b.mv[1];
            // Counts inter blocks whose second-reference cost equals the best and beats intra.
            if (b.i_second < b.i_intra && b.i_second == b.i_best)
                s->i_n_second++;
            if (mv_nz) {
                s->i_n_moving++;
                // Adds +1 per axis for a vector that points away from the centre and -1 for one
                // that points toward it. A block in the top-left with mv (-8, -8) adds +2. The
                // middle row or column adds nothing on that axis.
                if (row < c->i_rows / 2)
                    s->i_z += b.mv[1] > 0 ? -1 : b.mv[1] < 0 ? 1 : 0;
                else if (row > c->i_rows / 2)
                    s->i_z += b.mv[1] > 0 ? 1 : b.mv[1] < 0 ? -1 : 0;
                if (col < c->i_cols / 2)
                    s->i_z += b.mv[0] > 0 ? -1 : b.mv[0] < 0 ? 1 : 0;
                else if (col > c->i_cols / 2)
                    s->i_z += b.mv[0] > 0 ? 1 : b.mv[0] < 0 ? -1 : 0;
            }
        }
        // superblock sums of this frame, and what its blocks hand on to their references
        const int x0 = col * c->i_block, y0 = row * c->i_block;
        // The superblock that holds the block's top-left sample.
        const int own = (y0 / c->i_sb_size) * sb_cols + x0 / c->i_sb_size;
        if (f->p_sb_cost)
            f->p_sb_cost[own] += std::min(b.i_intra, b.i_best);
        // i_ref 1 or 2 selects refs[0] or refs[1], and missing references are skipped.
        if (b_prop && (b.i_ref == 1 || b.i_ref == 2) && refs[b.i_ref - 1]) {
            const double mx = (double)std::max(b.i_intra, b.i_best);
            // u = ((max - best) / (max + 1))², the part that the reference explains. It is 0 when
            // best is at least intra, and intra 1000 with best 250 gives (750/1001)² ≈ 0.56.
            const double u = std::pow((mx - (double)b.i_best) / (mx + 1), 2);
            // pb is what this frame has itself received at its own superblock. The leaves-first
            // order in lumo_batch_gather fills it before this frame hands it on.
            propagate(c, refs[b.i_ref - 1], x0, y0, c->i_block, b.mv[0], b.mv[1], u, (double)f->p_prop[own]);
        }
    }
    if (s->i_n_moving > 0 && s->i_n_inter > 0) {
        const int64_t ni = s->i_n_inter;
        s->i_ax = (int)(sax / ni), s->i_ay = (int)(say / ni);
        // Variance as the mean square minus the squared mean, in integer division.
        s->i_vx = (sxx - sx * sx / ni) / ni, s->i_vy = (syy - sy * sy / ni) / ni;
        const double mx = (double)sx / ni, my = (double)sy / ni;
        // The mean absolute vector over the absolute mean: about 1 for a uniform pan and large
        // when vectors cancel out. A zero mean uses i_ax itself.
        s->d_rx = mx != 0 ? s->i_ax / std::fabs(mx) : s->i_ax;
        s->d_ry = my != 0 ? s->i_ay / std::fabs(my) : s->i_ay;
    } else {
        // With no movement the moving and zoom counts are cleared, so later averages skip this
        // frame.
        s->i_n_moving = 0, s->i_z = 0;
    }
    s->i_I = (si >> 8) + 200, s->i_P = (sp >> 8) + 200;
    // Slow frames use 3sc >> 10, about three quarters of sc >> 8. Either way C is at least half of
    // P.
    s->i_C = s->i_ax + s->i_ay > 160 ? std::max(s->i_P >> 1, (sc >> 8) + 200)
                                     : std::max(s->i_P >> 1, ((3 * sc) >> 10) + 200);
}

void frame_comp(const lumo_batch_cfg_t *c, const lumo_frame_t *f, lumo_frame_stats_t *s, int64_t *comp)
{
    const double n = c->i_blocks;
    if (is_idr(f)) {
        // IDR: C * 1.3^(k/n) / base^(j/n), where base becomes 1.5 once more than 20% of blocks
        // carry b_few.
        const double base = (double)s->i_j / n > 0.2 ? 1.5 : 1.3;
        *comp = (int64_t)std::trunc((double)s->i_C * std::pow(1.3, s->i_k / n) / std::pow(base, s->i_j / n));
        return;
    }
    double v = (double)s->i_C;
    // With noise above 0.8 and 32-sample blocks, w·h·g·0.02 is added at level ≤ 1 and w·h·g·0.01
    // at level 2. For 1920x1080 and G = 2 at level 1 that adds 82944.
    if (c->i_block == 32 && s->d_G > 0.8) {
        const double g = std::clamp(s->d_G, 1.0, 3.0);
        if (s->i_level <= 1)
            v += std::trunc((double)c->i_width * c->i_height * g * 0.02);
        else if (s->i_level == 2)
            v += std::trunc((double)c->i_width * c->i_height * g * 0.01);
    }
    // With no combing and G = 0, k is 1 and comp is min(C/n, 404) * n, a per-block cap of 404.
    const double k = std::pow(1.2, std::min(25.0 * s->i_m / n, 1.5)) * std::pow(1.3, std::min(s->d_G, 2.5));
    *comp = (int64_t)std::trunc(std::min(k * v / n, 404.0) * n);
}

void frame_flags(const lumo_batch_cfg_t *c, lumo_frame_t *f, const lumo_frame_stats_t *s)
{
    const double t = c->i_block == 32 ? 3 : 1, n = c->i_blocks;
    const double I = (double)s->i_I, P = (double)s->i_P;
    const bool idr = is_idr(f);
    std::memset(f->i_flags, 0, sizeof(f->i_flags));
    // batch_flags overwrites this default texture class for the whole batch.
    f->i_flags[LUMO_FLAG_TEXTURE] = 80;
    f->i_flags[LUMO_FLAG_STATIC_SCENE] =
        f->p_fp_entry && static_cast<const lumo_rce_t *>(f->p_fp_entry)->b_static;
    // Thresholds are per-block costs times the block count, scaled by t for 32-sample blocks.
    f->i_flags[LUMO_FLAG_LOW_INTRA] = I < 20 * t * n;
    f->i_flags[LUMO_FLAG_LOW_INTER] = !idr && P < 10 * t * n;
    f->i_flags[LUMO_FLAG_VERY_LOW_INTER] = !idr && P < 5 * t * n;
    f->i_flags[LUMO_FLAG_STILL_CHANGE] = !idr && s->i_ax + s->i_ay <= 160 && P > 5 * t * n;
    f->i_flags[LUMO_FLAG_PRE_DIFFICULT] = P > 5.05 * n && I / P < 2;
    f->i_flags[LUMO_FLAG_COMB] = s->i_m > 0.05 * n;
}

void batch_flags(const lumo_batch_cfg_t *c, lumo_frame_t **list, int n, const lumo_frame_stats_t *st)
{
    const double t = c->i_block == 32 ? 3 : 1, nb = c->i_blocks;
    int both = 0, low = 0, very = 0, comb = 0, copies_noisy = 0, overlays = 0, deep = 0, deep_still = 0;
    double sigma = 0;
    for (int i = 0; i < n; i++) {
        const lumo_frame_t *f = list[i];
        both += f->i_flags[LUMO_FLAG_LOW_INTRA] && f->i_flags[LUMO_FLAG_LOW_INTER];
        low += f->i_flags[LUMO_FLAG_LOW_INTER];
        very += f->i_flags[LUMO_FLAG_VERY_LOW_INTER];
        comb += f->i_flags[LUMO_FLAG_COMB];
        overlays += is_overlay(f);
        if (is_copy(f)) {
            const double sy = f->d_sigma[0];
            sigma += sy;
            // A copy counts as noisy when sigma is above 3, or when it lies in (1, 3] with a low P
            // and slow motion.
            copies_noisy += sy > 3 || (sy > 1 && sy <= 3 && (double)st[i].i_P < 68 * t * nb &&
                                       st[i].i_ax + st[i].i_ay <= 384);
        }
        // Counts deep non-overlay records and excludes level 255.
        if (f->i_level >= 4 && f->i_level != 255 && !is_overlay(f)) {
            deep++;
            deep_still += f->i_flags[LUMO_FLAG_STILL_CHANGE];
        }
    }
    // motion class over the records that are not overlays
    double rxy = 0, vx = 0, vy = 0, u = 0;
    int64_t moving = 0;
    int m = 0;
    for (int i = 0; i < n; i++)
        if (!is_overlay(list[i])) {
            rxy += st[i].d_rx + st[i].d_ry, vx += (double)st[i].i_vx, vy += (double)st[i].i_vy;
            u += list[i]->d_u, moving += st[i].i_n_moving, m++;
        }
    int motion = 0;
    if (m > 0) {
        const double lim = c->i_block == 32 ? 150000 : 90000;
        // Motion needs a mean ratio above 15, a mean variance above the limit, and over 60% of
        // blocks moving. The class then comes from the mean d_u: 1 above 0.75, 2 above 0.55, else
        // 3.
        if (rxy / m > 15 && (vx / m > lim || vy / m > lim) && moving / m > (int64_t)std::trunc(0.6 * nb))
            motion = u / m > 0.75 ? 1 : u / m > 0.55 ? 2 : 3;
    }
    int texture = 80;
    if (c->b_texture_class) {
        // a is the pixel count relative to 1920x1080. texture = clamp(32 * log2(max(e·fm·10000,
        // 4000) / 4000), 80, 140): e·fm = 4 gives log2 10 ≈ 3.32, so 106. Anything at 0.4 or below
        // stays at 80.
        const double a = (double)c->i_width * c->i_height / 2073600.0;
        double sum_p = 0;
        for (int i = 0; i < n; i++)
            if (!is_overlay(list[i]))
                sum_p += (double)st[i].i_P;
        const double b = sum_p / std::max(1, m);
        const double e = std::log2(b / std::sqrt(a)) - 12;
        // max(1, ...) keeps the division defined when the batch has no overlays.
        const double fm = std::pow(1.5, sigma / std::max(1, overlays));
        texture =
            (int)std::trunc(std::clamp(32 * std::log2(std::max(e * fm * 10000, 4000.0) / 4000), 80.0, 140.0));
    }
    const uint8_t bflags[LUMO_FLAGS - 8] = {
        (uint8_t)(both > 0.9 * n),
        (uint8_t)(low > 0.9 * n),
        (uint8_t)(low > 0.9 * n),
        (uint8_t)(very > 0.85 * n),
        (uint8_t)(copies_noisy > 0.55 * overlays),
        (uint8_t)(overlays > 0 && deep_still > 0.7 * deep && sigma / overlays > 0.8),
        (uint8_t)texture,
        (uint8_t)motion,
        (uint8_t)(comb > 0.3 * n),
    };
    // The batch-wide flags from index 8 onward are the same in every frame.
    for (int i = 0; i < n; i++)
        std::memcpy(list[i]->i_flags + 8, bflags, sizeof(bflags));
}

// ---- boost ----

struct boost_t {
    const lumo_batch_cfg_t *c;
    lumo_frame_t **list;
    lumo_frame_stats_t *s;
    int n;
};

// The inter-block fraction times (I - P)/(I + 1). It is raised ×1.8 for a static background or
// ×1.4 for motion class 2, capped at 1.
double share(const boost_t &b, int f)
{
    const lumo_frame_stats_t &s = b.s[f];
    const double n = b.c->i_blocks;
    double psi = (s.i_n_inter / n) * (double)(s.i_I - s.i_P) / (double)(s.i_I + 1);
    const lumo_frame_t *fr = b.list[f];
    if (fr->i_flags[LUMO_FLAG_STATIC_BACKGROUND])
        psi = std::min(psi * 1.8, 1.0);
    else if (fr->i_flags[LUMO_FLAG_MOTION_CLASS] == 2)
        psi = std::min(psi * 1.4, 1.0);
    return psi;
}

// Frames flagged low in intra, inter and very low inter get a flatter slope at qindex ≤ 100. Both
// results are capped at 1.5.
double step_e(const boost_t &b, int f, int qindex)
{
    const double q = lumo_rc_qval(qindex);
    const uint8_t *fl = b.list[f]->i_flags;
    if (qindex <= 100 && fl[LUMO_FLAG_LOW_INTRA] && fl[LUMO_FLAG_LOW_INTER] && fl[LUMO_FLAG_VERY_LOW_INTER])
        return std::min(1.5, 0.00375 * q + 0.25);
    return std::min(1.5, 0.0115 * q + 0.5);
}

// 90 * e * (I - P)/(I + 1) * (1 + z). A positive zoom is divided by n and a negative one by 4n, so
// shrinking weighs less. For example, I = 1000, P = 200, e = 1, z = 0 give 71.9, below the cap of
// 90e.
double benefit(const boost_t &b, int f, int qindex)
{
    const lumo_frame_stats_t &s = b.s[f];
    const double n = b.c->i_blocks;
    const double e = step_e(b, f, qindex);
    const double z = s.i_z > 0 ? s.i_z / n : s.i_z / (4 * n);
    return std::min(90 * e * (double)(s.i_I - s.i_P) / (double)(s.i_I + 1) * (1 + z), 90 * e);
}

int level_of(const boost_t &b, int f)
{
    return b.s[f].i_level;
}

// Two-sided chain of f from a start of level e, from the chains stored so far.
double chain_two_sided(const boost_t &b, int f, int e)
{
    const int lvl = level_of(b, f);
    int l = 0, r = b.n - 1;
    for (int i = f - 1; i >= 0; i--)
        if (level_of(b, i) < lvl) {
            l = i;
            break;
        }
    for (int i = f + 1; i < b.n; i++)
        if (level_of(b, i) < lvl) {
            r = i;
            break;
        }
    const lumo_frame_stats_t &s = b.s[f];
    const double phi = s.i_n_inter ? (double)s.i_n_second / s.i_n_inter : 0.0;
    const double cr = level_of(b, r) >= e ? b.s[r].d_chain : 0.0;
    const double cl = level_of(b, l) >= e ? b.s[l].d_chain : 0.0;
    return share(b, f) * (phi * cr + (1 - phi) * cl);
}

// The result is stored in d_chain, which later calls read through their neighbours. The call order
// therefore decides which chains are already updated, and the others still hold the 1.0 set in
// lumo_batch_gather.
double chain_of(const boost_t &b, int f, int e)
{
    const double v = level_of(b, f) == 0 ? share(b, f) : chain_two_sided(b, f, e);
    b.s[f].d_chain = v;
    return v;
}

// Position of the record with coded order c among positions lo .. hi, or -1.
int find_coded(const boost_t &b, int c, int lo, int hi)
{
    lo = std::max(lo, 1), hi = std::min(hi, b.n - 1);
    for (int i = lo; i <= hi; i++)
        if (b.s[i].i_coded_order == c)
            return i;
    return -1;
}

// Chain of a level-1 record through the nearest earlier record of its level.
double chain_same_level(const boost_t &b, int f, int min_level, bool *ok)
{
    int p = 0;
    for (int i = f - 1; i >= 0; i--)
        if (level_of(b, i) == level_of(b, f)) {
            p = i;
            break;
        }
    *ok = level_of(b, p) >= min_level;
    const double v = share(b, f) * (*ok ? b.s[p].d_chain : 1.0);
    b.s[f].d_chain = v;
    return v;
}

// Visits records in coded order 1..n-1 with weight h = clamp(2n, 80, 128). Overlays and shown
// records are skipped. w tracks the lowest static or share value seen.
int idr_boost(const boost_t &b, int q0)
{
    const double h = std::clamp(2 * b.n, 80, 128);
    double w = 1, sum = 0;
    for (int c = 1; c < b.n; c++) {
        const int f = find_coded(b, c, 1, b.n - 1);
        if (f < 0 || b.s[f].i_type == LUMO_TYPE_O || b.s[f].i_type == LUMO_TYPE_SHOW)
            continue;
        const lumo_frame_stats_t &s = b.s[f];
        const double sf = (double)(s.i_n_inter - s.i_n_moving) / b.c->i_blocks;
        const double psi = share(b, f);
        w = f == 1 ? sf : std::min({w, psi, sf});
        double ch;
        if (level_of(b, f) > 1) {
            ch = chain_of(b, f, 0);
        } else {
            bool ok;
            ch = chain_same_level(b, f, 0, &ok);
        }
        // Chains below 0.3 add nothing to the sum.
        if (std::max(ch, 0.01) >= 0.3) {
            const double e = step_e(b, f, q0);
            sum +=
                std::min(h * e * (double)(s.i_I - s.i_P) / (double)(s.i_I + 1), h * e) * std::max(ch, 0.01);
        }
    }
    // Nearly static batches of more than 8 records get a floor of 5400. Otherwise the floor is 1.
    return std::max((int)std::trunc(sum), w > 0.99 && b.n > 8 ? 5400 : 1);
}

// The left anchor is the nearest earlier record of level ≤ lvl. a counts the coded records between
// the anchor's source and this copy's source: cm = 20 and cp = 12 give a = 7. g is the coded
// distance to the second later anchor.
int copy_boost(const boost_t &b, int s, int lvl, int first, int q)
{
    // the IDR at position 0 is the left anchor of the first mini-GOP's copies
    (void)first;
    int left = -1;
    for (int i = s - 1; i >= 0; i--)
        if (level_of(b, i) <= lvl) {
            left = i;
            break;
        }
    // Without a left anchor the boost is 1.
    if (left < 0) {
        lumo_log(stderr, "boost error!");
        return 1;
    }
    const lumo_frame_t *fs = b.list[s], *fl = b.list[left];
    const int cs = b.s[s].i_coded_order;
    const int cm = fs->p_source ? fs->p_source->i_coded_order : cs;
    // an IDR without a hidden copy, or a carried anchor, counts with its own coded order
    const int cp = fl->p_source && left > 0 ? fl->p_source->i_coded_order : b.s[left].i_coded_order;
    const int a = cm - cp - 1;
    double sum_a = 0, sum_b = 0;
    int found = 0;
    for (int c = cs + 1; c <= cs + a; c++) {
        const int f = find_coded(b, c, s - a, s - 1);
        if (f < 0)
            continue;
        found++;
        if (b.s[f].i_type == LUMO_TYPE_O)
            continue;
        const double ch = chain_of(b, f, lvl);
        sum_a += benefit(b, f, q) * std::max(ch, 0.01);
    }
    int g = 0, seen = 0;
    for (int i = s + 2; i < b.n; i++)
        if (level_of(b, i) <= lvl && ++seen == 2) {
            g = b.s[i].i_coded_order - cm;
            break;
        }
    for (int c = cs + found; c <= cs + found + g; c++) {
        const int f = find_coded(b, c, s + 1, s + g);
        if (f < 0 || b.s[f].i_type == LUMO_TYPE_O)
            continue;
        double ch;
        if (level_of(b, f) > 1) {
            ch = chain_of(b, f, lvl);
        } else {
            bool ok;
            ch = chain_same_level(b, f, lvl, &ok);
            // Level-1 records without a same-level anchor of level ≥ lvl are skipped.
            if (!ok)
                continue;
        }
        sum_b += benefit(b, f, q) * std::max(ch, 0.01);
    }
    return std::max(1, (int)std::trunc(sum_a) + (int)std::trunc(sum_b));
}

// Sums over a = 2^(7-d) - 2 following coded records, 62 at d = 1 and 14 at d = 3. The sum stops at
// the first record that is missing, at level ≤ d, or an overlay.
int ref_boost(const boost_t &b, int s, int d, int q)
{
    const int a = (1 << (7 - d)) - 2;
    const int cs = b.s[s].i_coded_order;
    double sum = 0;
    for (int c = cs + 1; c <= cs + a; c++) {
        const int f = find_coded(b, c, s - a / 2, s + a / 2);
        if (f < 0 || level_of(b, f) <= d || b.s[f].i_type == LUMO_TYPE_O)
            break;
        sum += benefit(b, f, q) * std::max(chain_of(b, f, d), 0.01);
    }
    return std::max(1, (int)std::trunc(sum));
}

void boost(const lumo_batch_cfg_t *c, lumo_frame_t **list, int n, lumo_frame_stats_t *st)
{
    boost_t b{c, list, st, n};
    const bool cqp = c->i_rc_mode == LUMO_RC_MODE_CQP;
    int qs[kBuckets], buckets[kBuckets], nq = 0;
    if (cqp) {
        // CQP fills one bucket only, clamp(qp) >> 4, so qp 100 fills bucket 6. The rest stay 0.
        qs[0] = c->i_qp, buckets[0] = std::clamp(c->i_qp, 0, 255) >> 4, nq = 1;
    } else {
        // The other modes evaluate qindex 8, 24, ..., 248, one per bucket.
        for (int k = 0; k < kBuckets; k++)
            qs[k] = 8 + 16 * k, buckets[k] = k;
        nq = kBuckets;
    }
    for (int i = 0; i < n; i++)
        for (int k = 0; k < kBuckets; k++)
            list[i]->i_boost[k] = 0;
    const bool b_idr = n > 0 && is_idr(list[0]);
    if (b_idr) {
        // Every bucket of the IDR gets the same value, computed at the CQP qp, or at 220 for
        // resolution class 3 and 127 otherwise.
        const int q0 = cqp ? c->i_qp : c->i_res_class == 3 ? 220 : 127;
        const int v = idr_boost(b, q0);
        for (int k = 0; k < kBuckets; k++)
            list[0]->i_boost[k] = v;
    }
    const int first = b_idr ? 1 : 0;
    // Levels run from 1 upward, so lower-level chains are stored before records of higher levels
    // read them.
    for (int lvl = 1; lvl <= 6; lvl++)
        for (int i = first; i < n; i++) {
            if (level_of(b, i) != lvl)
                continue;
            lumo_frame_t *f = list[i];
            // Non-copy records at level 6 get -1 in every bucket.
            if (lvl == 6 && !is_copy(f)) {
                for (int k = 0; k < kBuckets; k++)
                    f->i_boost[k] = -1;
                continue;
            }
            for (int k = 0; k < nq; k++)
                f->i_boost[buckets[k]] =
                    is_copy(f) ? copy_boost(b, i, lvl, first, qs[k]) : ref_boost(b, i, lvl, qs[k]);
        }
}

} // namespace

double lumo_boost_share(const lumo_batch_cfg_t *cfg, const lumo_frame_stats_t *s,
                        const lumo_frame_t *const *list, int f)
{
    // n = f + 1 makes only positions 0..f visible. share reads only record f.
    boost_t b{cfg, const_cast<lumo_frame_t **>(list), const_cast<lumo_frame_stats_t *>(s), f + 1};
    return share(b, f);
}

double lumo_boost_benefit(const lumo_batch_cfg_t *cfg, const lumo_frame_stats_t *s,
                          const lumo_frame_t *const *list, int f, int qindex)
{
    boost_t b{cfg, const_cast<lumo_frame_t **>(list), const_cast<lumo_frame_stats_t *>(s), f + 1};
    return benefit(b, f, qindex);
}

int lumo_batch_gather(const lumo_batch_cfg_t *cfg, lumo_frame_t **list, int n, int n_carried,
                      lumo_frame_stats_t *stats)
{
    for (int i = 0; i < n; i++) {
        stats[i] = {};
        stats[i].i_poc = list[i]->i_poc;
        stats[i].i_coded_order = list[i]->i_coded_order;
        // Level 255 is treated as 6, the deepest level the passes visit.
        stats[i].i_level = list[i]->i_level == 255 ? 6 : list[i]->i_level;
        stats[i].i_type = list[i]->i_type;
        stats[i].d_chain = 1.0;
        // The propagation buffers of every record must be zeroed before any record propagates into
        // them.
        if (cfg->b_mbtree && prepare_prop(cfg, list[i]) < 0)
            return -1;
    }
    // leaves first, so that propagation reaches the anchors complete
    for (int lvl = 6; lvl >= 0; lvl--)
        for (int i = 0; i < n; i++) {
            if (stats[i].i_level != lvl)
                continue;
            lumo_frame_t *f = list[i];
            if (!f->p_la_blocks)
                continue;
            // Carried records that are not IDRs are not scaled again here.
            if (i >= n_carried || is_idr(f))
                scale_blocks(cfg, f);
            if (is_idr(f)) {
                gather_idr(cfg, f, &stats[i]);
                continue;
            }
            // Only new, non-overlay records with a positive reference distance propagate.
            const bool prop = cfg->b_mbtree && i >= n_carried && !is_overlay(f) && f->i_ref_dist[0] > 0;
            gather_inter(cfg, list, n, i, prop, &stats[i]);
        }
    if (cfg->b_mbtree) {
        int cols;
        const int sbs = sb_count(cfg, &cols);
        for (int i = 0; i < n; i++) {
            int64_t sum = 0;
            for (int k = 0; k < sbs; k++)
                sum += list[i]->p_prop[k];
            list[i]->d_prop_mean = (double)sum / sbs;
        }
    }
    // noise level: a hidden copy's own, inherited by the records after it
    double g = 0;
    for (int i = 0; i < n; i++) {
        const lumo_frame_t *f = list[i];
        // G = sigma0 + 0.3 * (sigma1 + sigma2), with negatives taken as 0, so sigma (2, 1, 1)
        // gives 2.6. The value holds until the next copy.
        if (is_copy(f))
            g = std::max(0.0, f->d_sigma[0]) +
                0.3 * (std::max(0.0, f->d_sigma[1]) + std::max(0.0, f->d_sigma[2]));
        stats[i].d_G = g;
    }
    double mean_i = 0;
    for (int i = 0; i < n; i++)
        mean_i += (double)stats[i].i_I;
    mean_i /= std::max(1, n);
    const double nb = cfg->i_blocks;
    const bool flat_poise = cfg->i_keyframe_max == 1 || cfg->i_rc_mode == LUMO_RC_MODE_CPSNR ||
                            cfg->i_rc_mode == LUMO_RC_MODE_CPSNR2 || cfg->i_tune != 0 || mean_i / nb > 3;
    for (int i = 0; i < n; i++) {
        lumo_frame_t *f = list[i];
        const lumo_frame_stats_t &s = stats[i];
        frame_comp(cfg, f, &stats[i], &f->i_comp);
        // A logistic curve of (I - mean)/n with a range of (0.5, 1.5). A frame exactly at the mean
        // gets 1.0.
        f->d_poise = flat_poise ? 1.0 : 1.0 / (1.0 + std::exp(-0.1 * ((double)s.i_I - mean_i) / nb)) + 0.5;
        const bool idr = is_idr(f);
        f->d_u = idr ? 0.0 : (double)(s.i_I - s.i_P) / (double)(s.i_I + 1);
        f->d_rx = idr ? 0 : s.d_rx, f->d_ry = idr ? 0 : s.d_ry;
        f->i_vx = idr ? 0 : s.i_vx, f->i_vy = idr ? 0 : s.i_vy;
        f->i_n_moving = idr ? 0 : s.i_n_moving;
        frame_flags(cfg, f, &s);
    }
    // batch_flags needs every frame's flags. boost then reads the batch's static-background and
    // motion-class flags through share.
    batch_flags(cfg, list, n, stats);
    boost(cfg, list, n, stats);
    return 0;
}
