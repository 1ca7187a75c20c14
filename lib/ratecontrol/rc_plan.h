// Planning of an IDR period: every frame of a batch planned at a base QP with its model estimates,
// and the planners that choose the base: constant QP, the first pass of the bit-rate modes, the
// online bit-rate planner with its complexity classes, the MABR planner and its re-planning inside
// a period, and the constant-PSNR planner.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/picture.h"
#include "ratecontrol/rc_model.h"

// The boost of a frame in the bucket of a QP.
inline int lumo_rc_boost_at(const lumo_frame_t *f, int qp)
{
    const int b = qp >> 4;
    return f->i_boost[b < 0 ? 0 : b > 15 ? 15 : b];
}
// IDR-state frames: the lookahead's IDRs (and their hidden copies).
inline bool lumo_rc_is_idr(const lumo_frame_t *f)
{
    return f->i_state == 0 || f->i_state == 2;
}

// The level whose models estimate and follow a frame: IDR-state frames level 0; a B frame no frame
// references the leaves' level 6 whatever its place in the mini-GOP (a short last mini-GOP codes
// its pictures as unreferenced B frames of level 1, each one picture from its reference: priced
// as the anchors of level 1 are, 16 pictures from theirs, they would take their share of the
// period's bits and leave it unspent); every other frame its hierarchy level.
inline int lumo_rc_model_level(const lumo_frame_t *f)
{
    if (lumo_rc_is_idr(f))
        return 0;
    return f->i_type == LUMO_TYPE_B ? 6 : f->i_level < 6 ? f->i_level : 6;
}

// What planning at a base needs besides the frames.
struct lumo_rc_plan_ctx_t {
    const lumo_rc_model_t *p_model; // the models the estimates come from
    int i_blocks;                   // analysis blocks per frame (N)
    double d_tune_weight;           // weight of the boost of IDRs (lumo_rc_tune_weight)
    double d_anchor_weight;         // weight of the boost of anchors (the tune weight; 1 in the first pass)
    FILE *p_trace;                  // where planning reports go (standard output), or nullptr
    int b_idr_at_base;              // IDRs take the base itself (every frame an IDR: nothing to boost)
    const double *p_score_bias;     // per level, added to the PSNR estimates; nullptr for none
};

// Sums of a plan over the frames that count (overlays do not).
struct lumo_rc_plan_sum_t {
    int i_frames;
    double d_score; // sum of the estimated scores
    double d_bits;  // sum of the estimated bits
};

// Plans frames[0..n) (display order) at base B: IDR-state frames the IDR step, each anchor the
// QP from its boost, the overlay right after an anchor the base, every other frame its level QP
// from the base and its mini-GOP's anchor QP; all steps times poise. Writes each frame's planned
// QP (the base), step and estimates and returns the sums.
void lumo_rc_plan_at_base(lumo_frame_t *const *f, int n, int base, const lumo_rc_plan_ctx_t *c,
                          lumo_rc_plan_sum_t *sum);

// Period bit target of `frames` frames: bitrate (kbps) * 1000 * frames * fps_den / fps_num.
double lumo_rc_period_target(int i_bitrate, int frames, unsigned fps_num, unsigned fps_den);

// The halving search shared by the planners: from hi, the candidate B - s is tried while
// lo <= B - s <= hi and becomes B when accept(B - s) says so; s starts at (hi - lo) / 2 + 1 and
// halves (rounding up) until a pass with s = 1 has run.
template <typename F> int lumo_rc_search_base(int lo, int hi, F accept)
{
    int b = hi, s = (hi - lo) / 2 + 1;
    for (;;) {
        const int cand = b - s;
        if (cand >= lo && cand <= hi && accept(cand))
            b = cand;
        if (s <= 1)
            return b;
        s = (s + 1) / 2;
    }
}

// Complexity class 7..11 of a batch from the mean complexity per analysis block (the IDR's alone
// in all-intra coding, with its own thresholds).
int lumo_rc_complexity_class(double x_mean, int b_allintra);

// Online bit-rate planner state, kept from period to period.
struct lumo_rc_oabr_t {
    int i_class;   // scene class 0..6
    double d_frac; // position inside the class, 0..1
    int b_started; // a period was planned before
};
// The class after a period whose quality and bits gave ratio r (half the sum of the quality
// shortfall factor and the bits-over-target factor): at most one class per period.
void lumo_rc_oabr_update_class(lumo_rc_oabr_t *o, double r);
// The QP below which a period must not exceed the quality target: slope * frac + base of the class.
int lumo_rc_oabr_mid(int cls, double frac);
extern const char *const lumo_rc_scene_short_names[7];
extern const char *const lumo_rc_scene_names[7];

// MABR controller state (kept across periods) and the re-planning window's bits estimate.
struct lumo_rc_mabr_t {
    double d_k1, d_k2, d_k3; // gains, 0 at open
    double d_x_prev, d_delta_prev;
    int i_anchor;  // anchors of the current period so far
    int i_replans; // re-plannings of the current period so far
};
// Re-planning interval: 4, or in the first period of the stream 2, 3 or 4 by its mini-GOP count.
int lumo_rc_mabr_interval(int b_first_period, int frames_coded, int frames_left, int bframes);
// The controller: from the bit buffer and the target per frame, the exponent u of the window's
// bit change (0 inside the dead band). Updates the previous values.
double lumo_rc_mabr_control(lumo_rc_mabr_t *m, double buffer, double target_per_frame);
// The window's new bit target from its estimate f at the current base.
int64_t lumo_rc_mabr_window_target(double u, int64_t f, double buffer, double target_per_frame,
                                   int frames_coded, int frames_left);
// The new base from a search near the current base e against the window target F; est(b) gives
// the window's bits at base b.
template <typename F> int lumo_rc_mabr_search(int e, int64_t target, F est)
{
    const int lo = e - 32 > 50 ? e - 32 : 50, hi = e + 32 < 250 ? e + 32 : 250;
    const int d = lumo_rc_search_base(lo, hi, [&](int b) {
        const double bits = est(b);
        return bits >= 0 && bits <= (double)target;
    });
    return (e + 2 * d + 1) / 3;
}
