// Planning of an IDR period at a base QP, and the single-pass planners' rules.
#include "ratecontrol/rc_plan.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "ratecontrol/rc_quant.h"
#include "ratecontrol/rc_rules.h"

// Indexed by scene class 0..6, the range lumo_rc_oabr_t::i_class and lumo_rc_oabr_mid use; each
// long name ends in a space.
const char *const lumo_rc_scene_short_names[7] = {"static",  "simple",  "low",  "high",
                                                  "dynamic", "complex", "extre"};
const char *const lumo_rc_scene_names[7] = {"STATIC_SCENE ",       "SIMPLE_SCENE ",  "COMMON_SCENE_LOW ",
                                            "COMMON_SCENE_HIGH ",  "DYNAMIC_SCENE ", "COMPLEX_SCENE ",
                                            "EXTRE_COMPLEX_SCENE "};

namespace {

// The QP below which a period must not exceed the quality target, per scene class.
constexpr int kMidSlope[7] = {20, 20, 0, 20, 20, 0, 20};
// Read with kMidSlope as slope * frac + base: class 4 at frac 0.5 gives 20 * 0.5 + 130 = 140,
// while classes 2 and 5 have slope 0, so their frac never moves the QP.
constexpr int kMidBase[7] = {70, 90, 110, 110, 130, 150, 150};

// The end of the mini-GOP that frame i belongs to: the next frame of level 0 or 1 that is not
// an IDR, or the last frame.
int minigop_end(lumo_frame_t *const *f, int n, int i)
{
    // The scan starts at i itself, so a non-IDR frame of level 0 or 1 closes its own mini-GOP, and
    // an IDR joins the mini-GOP after it.
    for (int j = i; j < n; j++)
        if (f[j]->i_level <= 1 && !lumo_rc_is_idr(f[j]))
            return j;
    // When no frame qualifies, the last frame closes the mini-GOP even if it is not a P, and the
    // caller then plans with no anchor QP (-1).
    return n - 1;
}

// QP and step of one frame planned at a base (poise not yet applied).
double frame_step(lumo_frame_t *const *f, int i, int base, int arf_qp, const lumo_rc_plan_ctx_t *c,
                  int *no_arf)
{
    const lumo_frame_t *r = f[i];
    const int boost = lumo_rc_boost_at(r, base);
    const int p = r->i_flags[LUMO_FLAG_PRE_DIFFICULT] ? 1 : 0;
    // The tests run in order: IDR state before type, then P anchors, then an overlay right after a
    // P in this batch (i > 0 keeps f[-1] out), then the level rule for everything else.
    if (lumo_rc_is_idr(r))
        return c->b_idr_at_base ? lumo_rc_qval(base) : lumo_rc_idr_step(base, boost, c->d_tune_weight);
    if (r->i_type == LUMO_TYPE_P)
        return lumo_rc_qval(lumo_rc_anchor_qp(base, boost, r->rc.b_key_table, c->d_anchor_weight));
    if (r->i_type == LUMO_TYPE_O && i > 0 && f[i - 1]->i_type == LUMO_TYPE_P)
        return lumo_rc_qval(lumo_rc_overlay_qp(base, p));
    const lumo_rc_level_in_t in{base, arf_qp, r->i_type, r->i_level, boost, p};
    int miss = 0;
    // The miss flag is ORed across frames, so the caller logs a missing anchor QP only once per
    // plan.
    const int q = lumo_rc_level_qp(&in, &miss);
    *no_arf |= miss;
    return lumo_rc_qval(q);
}

} // namespace

void lumo_rc_plan_at_base(lumo_frame_t *const *f, int n, int base, const lumo_rc_plan_ctx_t *c,
                          lumo_rc_plan_sum_t *sum)
{
    *sum = {};
    // end = -1 makes frame 0 open the first mini-GOP, and arf is recomputed each time i passes
    // end.
    int end = -1, arf = -1, no_arf = 0;
    for (int i = 0; i < n; i++) {
        lumo_frame_t *r = f[i];
        if (i > end) {
            end = minigop_end(f, n, i);
            const lumo_frame_t *a = f[end];
            // Only a P that ends the mini-GOP yields an anchor QP; otherwise -1 goes to
            // lumo_rc_level_qp, which falls back to the base.
            arf = a->i_type == LUMO_TYPE_P ? lumo_rc_anchor_qp(base, lumo_rc_boost_at(a, base),
                                                               a->rc.b_key_table, c->d_anchor_weight)
                                           : -1;
        }
        // Poise scales the step after the QP rules, so every frame records the base as its planned
        // QP even when its step differs.
        const double step = frame_step(f, i, base, arf, c, &no_arf) * r->d_poise;
        const int level = lumo_rc_model_level(r);
        // The floor keeps the complexity per block above 0, as the model estimates require, even
        // when a frame's complexity is 0.
        const double x = std::max((double)r->i_comp / c->i_blocks, 1e-6);
        r->rc.i_planned_qp = base;
        r->rc.d_planned_step = step;
        r->rc.d_score_target = lumo_rc_model_score(c->p_model, level, step, x) +
                               (c->p_score_bias ? c->p_score_bias[level] : 0.0);
        r->rc.i_bit_target = (int64_t)lumo_rc_model_bits(c->p_model, level, step, x, c->i_blocks);
        // Overlays still receive targets but stay out of the frame count and both sums.
        if (r->i_type == LUMO_TYPE_O)
            continue;
        sum->i_frames++;
        sum->d_score += r->rc.d_score_target;
        sum->d_bits += (double)r->rc.i_bit_target;
    }
    if (no_arf)
        lumo_log(stderr, "i_arf_qp is not init!\n");
}

double lumo_rc_period_target(int i_bitrate, int frames, unsigned fps_num, unsigned fps_den)
{
    // Example: 2000 kbps over 60 frames at 30/1 fps is 2000 * 1000 * 60 / 30 = 4,000,000 bits.
    return (double)i_bitrate * 1000.0 * frames * fps_den / fps_num;
}

int lumo_rc_complexity_class(double x, int b_allintra)
{
    static const double kVideo[4] = {0.7, 1.5, 2.3, 4.5};
    static const double kIntra[4] = {2, 6.8, 15, 30};
    const double *t = b_allintra ? kIntra : kVideo;
    // Each threshold that x reaches (inclusive) moves the class up by one: video x = 2.0 passes
    // 0.7 and 1.5 but not 2.3, giving 9; x >= 4.5 gives 11.
    int c = 7;
    while (c < 11 && x >= t[c - 7])
        c++;
    return c;
}

void lumo_rc_oabr_update_class(lumo_rc_oabr_t *o, double r)
{
    // g is the position inside the target class; class 6 stops at 0.999 from r = 4, and class 0
    // starts at r = 0.3. Example: r = 0.95 gives class 4 with g = 0.15 / 0.4 = 0.375.
    int target;
    double g;
    if (r >= 2)
        target = 6, g = std::min((r - 2) / 2, 0.999);
    else if (r >= 1.2)
        target = 5, g = (r - 1.2) / 0.8;
    else if (r >= 0.8)
        target = 4, g = (r - 0.8) / 0.4;
    else if (r >= 0.7)
        target = 3, g = (r - 0.7) / 0.1;
    else if (r >= 0.6)
        target = 2, g = (r - 0.6) / 0.1;
    else if (r >= 0.5)
        target = 1, g = (r - 0.5) / 0.1;
    else
        target = 0, g = std::max((r - 0.3) / 0.2, 0.0);
    // A target two or more classes away moves only one class, landing at the near edge of that
    // class: from class 2, r = 2.5 gives class 3 with frac 0.999.
    if (target >= o->i_class + 2)
        o->i_class++, o->d_frac = 0.999;
    else if (target <= o->i_class - 2)
        o->i_class--, o->d_frac = 0;
    else
        o->i_class = target, o->d_frac = g;
}

int lumo_rc_oabr_mid(int cls, double frac)
{
    cls = std::clamp(cls, 0, 6);
    // Both the class and the result are clamped, so the QP stays within 60..240.
    return std::clamp((int)(kMidSlope[cls] * frac + kMidBase[cls]), 60, 240);
}

int lumo_rc_mabr_interval(int b_first_period, int frames_coded, int frames_left, int bframes)
{
    if (!b_first_period)
        return 4;
    // n counts the stream's mini-GOPs: 90 frames with 15 B frames gives 90 / 16 = 5, so the
    // interval is 2.
    const int n = (frames_coded + frames_left) / (bframes + 1);
    return n <= 14 ? 2 : n <= 30 ? 3 : 4;
}

double lumo_rc_mabr_control(lumo_rc_mabr_t *m, double buffer, double target_per_frame)
{
    // x is the buffer measured in frames of target, so target_per_frame must not be 0; gain k2
    // acts on x, k1 on its change and k3 on the change of that change.
    const double x = buffer / target_per_frame;
    const double delta = x - m->d_x_prev;
    double u = m->d_k2 * x + m->d_k1 * delta + m->d_k3 * (delta - m->d_delta_prev);
    m->d_x_prev = x;
    m->d_delta_prev = delta;
    // The output is asymmetric: positive u is halved and capped at 0.6 (u = 0.8 gives 0.4), while
    // negative u only stops at -1.
    return u > 0 ? std::min(0.5 * u, 0.6) : std::max(u, -1.0);
}

int64_t lumo_rc_mabr_window_target(double u, int64_t f, double buffer, double target_per_frame,
                                   int frames_coded, int frames_left)
{
    // The frame count is divided by 35 in integers, then clamped to 3..16 frames of target: 200
    // frames gives 5, 700 gives 16.
    const double a = std::clamp((frames_coded + frames_left) / 35, 3, 16) * target_per_frame;
    const double mag = std::fabs(buffer);
    if (mag < a && std::fabs(u) < 0.1)
        return f;
    // Since u lies in [-1, 0.6], e lies between f / 2 and about 1.52 f.
    const int64_t e = (int64_t)(std::pow(2.0, u) * (double)f);
    if (frames_left <= 24 || mag < 3 * a)
        return std::clamp(e, (int64_t)(f / 1.2), (int64_t)(1.2 * f));
    int64_t g = e;
    // An estimate that moves against the sign of the buffer (below f with a positive buffer, above
    // f with a negative one) is dropped for f.
    if ((buffer > 0 && e < f) || (buffer < 0 && e > f))
        g = f;
    return std::clamp(g, f / 2, 2 * f);
}
