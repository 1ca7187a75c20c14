// The rate-control record: open and close with the side files, batch planning by mode, the
// per-frame QP paths with the superblock map, and the accounting after each frame.
#include "ratecontrol/ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"
#include "common/settings.h"
#include "quality/report.h"
#include "ratecontrol/rc_quant.h"
#include "ratecontrol/rc_rules.h"
#include "ratecontrol/rc_sbmap.h"

namespace {

constexpr double kBufferLimit = 8589934592.0; // 2^33 bits
constexpr int kChunkFrames = 10350;           // display numbers of chunk boundaries
constexpr int kModelSetSequence = 2;          // set the sequence estimates restart from
constexpr int kModelSetOpen = 3;
// All-IDR streams: frames over which a bit-rate miss is paid back, and the most a period may owe.
constexpr double kDebtFrames = 8;

enum { M_PLAN = 0, M_SEQ = 1, M_UPD = 2 }; // the three model instances

bool mode_is(const lumo_rc_t *rc, int m)
{
    return rc->p_param->rc.i_rc_mode == m;
}
int mode(const lumo_rc_t *rc)
{
    return rc->p_param->rc.i_rc_mode;
}
// Modes whose models follow the coded frames (instance 3 copied into the others). The
// constant-PSNR mode is among them: its class sets are fitted to another coder's complexity
// scale, so planning from them alone misses the target by decibels.
bool follows_frames(int m)
{
    return m >= 1 && m <= 7;
}
bool is_overlay(const lumo_frame_t *f)
{
    return f->i_type == LUMO_TYPE_O || f->i_type == LUMO_TYPE_SHOW;
}
double x_of(const lumo_rc_t *rc, const lumo_frame_t *f)
{
    return std::max((double)f->i_comp / rc->geom.i_blocks, 1e-6);
}
int level_of(const lumo_frame_t *f)
{
    return lumo_rc_is_idr(f) ? 0 : std::min<int>(f->i_level, 6);
}

// What the models' starting scales are fitted to: key frames alone, or video analysed on the
// 32x32 grid of the halved picture or on the 16x16 grid of the full one.
int model_grid(const lumo_rc_t *rc)
{
    if (rc->geom.b_allintra)
        return 0;
    return rc->geom.i_la_shift ? 1 : 2;
}

lumo_rc_plan_ctx_t plan_ctx(const lumo_rc_t *rc, int instance, double anchor_weight)
{
    const lumo_settings_t *p = rc->p_param;
    const double w = lumo_rc_tune_weight(p->i_tune);
    // with every frame an IDR the bit-rate and PSNR modes plan each one at its base, as constant
    // QP codes them at the QP: the key tables would boost a frame against a base no other frame
    // uses, and keep every frame below the key-table QP of the highest base (about 189)
    const int m = p->rc.i_rc_mode;
    const int at_base = p->i_keyframe_max == 1 && m != LUMO_RC_MODE_CQP && m != LUMO_RC_MODE_ABR &&
                        m != LUMO_RC_MODE_CABR && m != LUMO_RC_MODE_CVMAF;
    return {&rc->model[instance], rc->geom.i_blocks, w, anchor_weight, rc->p_trace, at_base, nullptr};
}

// The PSNR planners, whose estimates are corrected by what the model missed on recent frames.
bool plans_psnr(const lumo_rc_t *rc)
{
    return mode(rc) == LUMO_RC_MODE_CPSNR || mode(rc) == LUMO_RC_MODE_CPSNR2;
}

int count_frames(lumo_frame_t *const *f, int n)
{
    int k = 0;
    for (int i = 0; i < n; i++)
        k += f[i]->i_type != LUMO_TYPE_O;
    return k;
}

// Every frame an IDR in a bit-rate mode: each period is one frame, planned before the last one's
// bits are known to the models that planned it, so nothing else brings the rate back after a miss
// (the first frame is planned with models made for another coder).
bool pays_debt(const lumo_rc_t *rc)
{
    const int m = mode(rc);
    return rc->p_param->i_keyframe_max == 1 && (m == LUMO_RC_MODE_OABR || m == LUMO_RC_MODE_MABR);
}

// All-IDR constant PSNR: the same for the PSNR target, within 1.5 dB of it, so that quality stays
// near constant while the mean reaches the target.
bool pays_score_debt(const lumo_rc_t *rc)
{
    const int m = mode(rc);
    return rc->p_param->i_keyframe_max == 1 && (m == LUMO_RC_MODE_CPSNR || m == LUMO_RC_MODE_CPSNR2);
}
constexpr double kScoreDebtMax = 1.5; // dB

// The bit target of a period of `frames` frames, with the debt's share in all-IDR streams.
double period_bits(const lumo_rc_t *rc, int frames)
{
    const lumo_settings_t *p = rc->p_param;
    const double t = lumo_rc_period_target(p->rc.i_bitrate, frames, p->i_fps_num, p->i_fps_den);
    if (!pays_debt(rc))
        return t;
    return t + std::clamp(rc->d_debt / kDebtFrames, -0.5 * t, t);
}

// Records the planned period on its first frame.
void set_period(lumo_rc_t *rc, lumo_frame_t *const *f, int n, int base, const lumo_rc_plan_sum_t &s)
{
    lumo_frame_t *first = f[0];
    const lumo_settings_t *p = rc->p_param;
    first->rc.i_period_base = base;
    first->rc.i_period_frames = s.i_frames;
    first->rc.i_period_bits =
        (int64_t)lumo_rc_period_target(p->rc.i_bitrate, s.i_frames, p->i_fps_num, p->i_fps_den);
    first->rc.d_period_score = s.i_frames ? s.d_score / s.i_frames : 0;
    (void)n;
}

double est_kbps(const lumo_rc_t *rc, const lumo_rc_plan_sum_t &s)
{
    const double fps = (double)rc->p_param->i_fps_num / rc->p_param->i_fps_den;
    return s.i_frames ? s.d_bits / s.i_frames * fps / 1000.0 : 0;
}

void plan_cqp(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    const int base = rc->b_qpfile ? lumo_rc_qpfile_max_left(&rc->qpfile) : rc->p_param->rc.i_qp;
    const lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, lumo_rc_tune_weight(rc->p_param->i_tune));
    lumo_rc_plan_sum_t s;
    lumo_rc_plan_at_base(f, n, base, &c, &s);
    set_period(rc, f, n, base, s);
}

// First pass of the bit-rate modes: a fixed base, anchors without the tune weight.
void plan_first_pass(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    const int base = mode_is(rc, LUMO_RC_MODE_CABR) ? 100 : rc->p_param->rc.i_bitrate > 3999 ? 160 : 200;
    const lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, 1.0);
    lumo_rc_plan_sum_t s;
    lumo_rc_plan_at_base(f, n, base, &c, &s);
    set_period(rc, f, n, base, s);
}

// OABR: the scene class follows the last period's quality and bits, then the lowest base whose
// estimated bits fit the period (and whose quality does not exceed the target below the class's
// middle QP).
void plan_oabr(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    const lumo_settings_t *p = rc->p_param;
    lumo_rc_oabr_t &o = rc->oabr;
    if (o.b_started && rc->i_period_frames > 0) {
        const double mean = rc->d_period_score / std::max(rc->i_frames_coded, 1);
        const double target = lumo_rc_period_target(p->rc.i_bitrate, std::max(rc->i_frames_coded, 1),
                                                    p->i_fps_num, p->i_fps_den);
        const double r =
            0.5 * (std::pow(10.0, (p->rc.d_score_avg - mean) / 10.0) + rc->d_period_bits / target);
        lumo_rc_oabr_update_class(&o, r);
        if (rc->p_trace)
            lumo_log(rc->p_trace, "[prealloc] bit reduce : %.4lf  | scene : %s %.2lf\n", r,
                     lumo_rc_scene_short_names[o.i_class], o.d_frac);
    } else if (!o.b_started) {
        o.i_class = 3, o.d_frac = 0.5;
    }
    o.b_started = 1;
    const int frames = count_frames(f, n);
    const double target = period_bits(rc, frames);
    const int lo = std::max(p->rc.i_qp_min, 60), hi = std::min(p->rc.i_qp_max, 240);
    const int mid = lumo_rc_oabr_mid(o.i_class, o.d_frac);
    const lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, lumo_rc_tune_weight(p->i_tune));
    const int base = lumo_rc_search_base(lo, hi, [&](int b) {
        lumo_rc_plan_sum_t s;
        lumo_rc_plan_at_base(f, n, b, &c, &s);
        const bool too_good = b < mid && s.d_score > s.i_frames * p->rc.d_score_avg;
        return !too_good && s.d_bits <= 0.99 * target && s.d_bits >= 0;
    });
    if (rc->p_trace)
        lumo_log(rc->p_trace, "[prealloc] idr %d i_qp_base alloc %d, mid %d, prev %d\n", rc->i_period, base,
                 mid, rc->i_prev_base);
    lumo_rc_plan_sum_t s;
    lumo_rc_plan_at_base(f, n, base, &c, &s);
    set_period(rc, f, n, base, s);
    if (rc->p_trace)
        lumo_log(rc->p_trace, "[prealloc] idr %d alloc bitrate %.2lf score %.2lf\n", rc->i_period,
                 est_kbps(rc, s) / 1.0, s.i_frames ? s.d_score / s.i_frames : 0.0);
}

// Complexity class of a batch: the mean complexity per block (the IDR's alone in all-intra).
int batch_class(const lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    double sum = 0;
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (rc->geom.b_allintra && !lumo_rc_is_idr(f[i]))
            continue;
        sum += (double)f[i]->i_comp / rc->geom.i_blocks;
        k++;
    }
    return lumo_rc_complexity_class(k ? sum / k : 0, rc->geom.b_allintra);
}

void plan_mabr(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    const lumo_settings_t *p = rc->p_param;
    rc->i_class = batch_class(rc, f, n);
    const int frames = count_frames(f, n);
    const double target = period_bits(rc, frames);
    const int lo = std::max(p->rc.i_qp_min, 60), hi = std::min(p->rc.i_qp_max, 240);
    const lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, lumo_rc_tune_weight(p->i_tune));
    const int base = lumo_rc_search_base(lo, hi, [&](int b) {
        lumo_rc_plan_sum_t s;
        lumo_rc_plan_at_base(f, n, b, &c, &s);
        return s.d_bits <= 0.99 * target && s.d_bits >= 0;
    });
    if (rc->p_trace)
        lumo_log(rc->p_trace, "IDR start_poc %d i_qp_base alloc %d, prev %d\n", f[0]->i_poc, base,
                 rc->i_prev_base);
    lumo_rc_plan_sum_t s;
    lumo_rc_plan_at_base(f, n, base, &c, &s);
    set_period(rc, f, n, base, s);
}

// CPSNR: the lowest base whose estimated quality does not exceed the target.
void plan_cpsnr(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    const lumo_settings_t *p = rc->p_param;
    rc->i_class = batch_class(rc, f, n);
    // the class's set is the prior until coded frames have fitted the quality model
    bool fitted = false;
    for (uint8_t b : rc->acc.b_qual_fitted)
        fitted |= b != 0;
    if (!fitted && rc->model[M_PLAN].i_set != rc->i_class) {
        lumo_rc_model_init(&rc->model[M_PLAN], rc->i_class, model_grid(rc));
        rc->model[M_UPD] = rc->model[M_PLAN];
    }
    const int lo = std::max(p->rc.i_qp_min, 25), hi = std::min(p->rc.i_qp_max, 250);
    lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, lumo_rc_tune_weight(p->i_tune));
    lumo_rc_score_bias(&rc->scores, &rc->model[M_PLAN], rc->d_score_bias);
    c.p_score_bias = rc->d_score_bias;
    double target = p->rc.d_score_avg;
    if (pays_score_debt(rc))
        target += std::clamp(rc->d_score_debt / kDebtFrames, -kScoreDebtMax, kScoreDebtMax);
    const int base = lumo_rc_search_base(lo, hi, [&](int b) {
        lumo_rc_plan_sum_t s;
        lumo_rc_plan_at_base(f, n, b, &c, &s);
        return s.d_score <= s.i_frames * target;
    });
    lumo_rc_plan_sum_t s;
    lumo_rc_plan_at_base(f, n, base, &c, &s);
    set_period(rc, f, n, base, s);
}

} // namespace

int lumo_rc_open(lumo_rc_t **prc, const lumo_settings_t *p, const lumo_rc_geom_t *g)
{
    *prc = nullptr;
    lumo_rc_t *rc = static_cast<lumo_rc_t *>(lumo_malloc(sizeof(lumo_rc_t)));
    if (!rc)
        return -1;
    rc->p_param = p;
    rc->geom = *g;
    rc->geom.i_blocks = std::max(g->i_blocks, 1);
    rc->i_score_type = p->i_tune == LUMO_TUNING_SUBJECT || p->i_tune == LUMO_TUNING_VMAF ? 2
                       : p->i_tune == LUMO_TUNING_SSIM                                   ? 1
                                                                                         : 0;
    rc->p_trace = stdout;
    bool ok = true;
    if (p->rc.p_qpfile) {
        ok = lumo_rc_qpfile_open(&rc->qpfile, p->rc.p_qpfile) == 0;
        rc->b_qpfile = ok;
    }
    if (ok && p->rc.p_deltaqfile) {
        ok = lumo_rc_deltaq_open(&rc->deltaq, p->rc.p_deltaqfile) == 0;
        rc->b_deltaq = ok;
    }
    const lumo_rc_stat_cfg_t sc = {p->i_width,        p->i_height,  p->i_fps_num, p->i_fps_den,
                                   p->i_keyframe_max, p->i_bframes, p->i_preset};
    if (ok && p->rc.p_stat_out) {
        rc->p_stat_out = std::fopen(p->rc.p_stat_out, "w");
        if (!rc->p_stat_out)
            lumo_log(stderr, "Can't open stat_out : %s\n", p->rc.p_stat_out);
        ok = rc->p_stat_out && lumo_rc_stat_write_header(rc->p_stat_out, &sc) == 0;
    }
    if (ok && p->rc.i_stat_in > 0)
        ok = lumo_rc_stat_load(&rc->log, p->rc.p_stat_in, p->rc.i_stat_in, &sc) == 0;
    rc->i_sb_count = g->i_sb_cols * g->i_sb_rows;
    if (ok) {
        rc->map.p_qp = static_cast<uint8_t *>(lumo_malloc((size_t)rc->i_sb_count));
        rc->map.p_lambda = static_cast<int64_t *>(lumo_malloc(sizeof(int64_t) * (size_t)rc->i_sb_count));
        rc->p_offsets = static_cast<int *>(lumo_malloc(sizeof(int) * (size_t)rc->i_sb_count));
        ok = rc->map.p_qp && rc->map.p_lambda && rc->p_offsets;
    }
    if (!ok) {
        lumo_rc_close(rc);
        return -1;
    }
    const double frame_bits = (double)p->rc.i_bitrate * 1000.0 * p->i_fps_den / p->i_fps_num;
    rc->d_frame_bits = frame_bits;
    rc->d_bpp = std::clamp(frame_bits * 16 / ((double)p->i_width * p->i_height), 0.004, 16.0) / 16;
    rc->d_idr_ratio =
        p->rc.i_bitrate_max && p->rc.i_bitrate ? (double)p->rc.i_bitrate_max / p->rc.i_bitrate : 2.35;
    rc->b_bframes = p->i_bframes > 0 && p->i_keyframe_max > 1;
    for (lumo_rc_model_t &m : rc->model)
        lumo_rc_model_init(&m, kModelSetOpen, model_grid(rc));
    lumo_rc_model_acc_init(&rc->acc);
    rc->i_base = p->rc.i_qp;
    rc->i_arf_qp = -1;
    rc->i_class = -1;
    rc->i_prev_base = -1;
    rc->i_last_reinit_poc = -1;
    rc->b_first_period = 1;
    rc->oabr = {3, 0.5, 0};
    *prc = rc;
    return 0;
}

void lumo_rc_close(lumo_rc_t *rc)
{
    if (!rc)
        return;
    lumo_rc_qpfile_close(&rc->qpfile);
    lumo_rc_qpfile_close(&rc->deltaq);
    if (rc->p_stat_out && std::fclose(rc->p_stat_out) != 0 && !rc->b_stat_failed)
        lumo_log(stderr, "Can't write stat_out : %s\n", rc->p_param->rc.p_stat_out);
    lumo_rc_log_free(&rc->log);
    lumo_free(rc->map.p_qp);
    lumo_free(rc->map.p_lambda);
    lumo_free(rc->p_offsets);
    lumo_free(rc);
}

void lumo_rc_plan_batch(lumo_rc_t *rc, lumo_frame_t *const *f, int n)
{
    if (n <= 0)
        return;
    for (int i = 0; i < n; i++)
        f[i]->b_new_period = 0;
    int mark = lumo_rc_is_idr(f[0]) ? 0 : -1;
    for (int i = 1; mark < 0 && i < n; i++)
        if (f[i]->i_level < 2)
            mark = i;
    if (mark < 0)
        mark = 0;
    f[mark]->b_new_period = 1;
    const lumo_settings_t *p = rc->p_param;
    const int m = mode(rc);
    // every frame an IDR: constant QP (and the first passes) code them at the QP asked for; the
    // bit-rate and quality modes still plan each one
    if (p->i_keyframe_max == 1 && (m == LUMO_RC_MODE_CQP || m == LUMO_RC_MODE_ABR || m == LUMO_RC_MODE_CABR ||
                                   m == LUMO_RC_MODE_CVMAF)) {
        for (int i = 0; i < n; i++) {
            f[i]->rc.i_planned_qp = p->rc.i_qp;
            f[i]->rc.d_planned_step = lumo_rc_qval(p->rc.i_qp);
            f[i]->rc.i_bit_target = (int64_t)rc->d_frame_bits;
            f[i]->rc.d_score_target = p->rc.d_score_avg;
        }
        f[mark]->rc.i_period_base = p->rc.i_qp;
        f[mark]->rc.i_period_frames = count_frames(f, n);
        return;
    }
    // frames before the mark end the period being coded: they keep its base
    if (mark > 0) {
        const lumo_rc_plan_ctx_t c = plan_ctx(rc, M_PLAN, lumo_rc_tune_weight(p->i_tune));
        lumo_rc_plan_sum_t s;
        lumo_rc_plan_at_base(f, mark, rc->i_base, &c, &s);
    }
    lumo_frame_t *const *pf = f + mark;
    const int pn = n - mark;
    switch (m) {
    case LUMO_RC_MODE_CQP:
        plan_cqp(rc, pf, pn);
        break;
    case LUMO_RC_MODE_ABR:
    case LUMO_RC_MODE_CABR:
    case LUMO_RC_MODE_CVMAF:
        plan_first_pass(rc, pf, pn);
        break;
    case LUMO_RC_MODE_OABR:
        plan_oabr(rc, pf, pn);
        break;
    case LUMO_RC_MODE_MABR:
        plan_mabr(rc, pf, pn);
        break;
    default: // CPSNR, and CPSNR2 without a log
        plan_cpsnr(rc, pf, pn);
        break;
    }
    rc->i_period++;
}

namespace {

// A new period starts at its marked frame: the base, the targets and the accounting restart.
void start_period(lumo_rc_t *rc, const lumo_frame_t *f)
{
    rc->i_prev_base = rc->i_frames_coded || rc->i_period > 1 ? rc->i_base : -1;
    if (rc->i_period_frames > 0)
        rc->b_first_period = 0;
    rc->i_base = f->rc.i_planned_qp;
    rc->i_period_frames = std::max<int>(f->rc.i_period_frames, 1);
    rc->i_frames_left = rc->i_period_frames;
    rc->i_frames_coded = 0;
    rc->d_period_target = (double)f->rc.i_period_bits;
    rc->d_period_left = rc->d_period_target - (double)f->rc.i_bit_target;
    rc->d_period_bits = rc->d_period_score = 0;
    rc->mabr.i_anchor = rc->mabr.i_replans = 0;
    rc->i_arf_qp = -1;
}

// The frames of an anchor's mini-GOP: those that follow it in coded order up to the next
// overlay, at most frames_left - 1.
int minigop_after(const lumo_rc_t *rc, lumo_frame_t *const *next, int n_next)
{
    int k = 0;
    const int cap = std::max(rc->i_frames_left - 1, 0);
    while (k < n_next && k < cap && !is_overlay(next[k]))
        k++;
    return k;
}

// Steps of an anchor and its mini-GOP at base b: the anchor's QP from its boost, the others their
// level QP from (b, anchor QP); all times poise. Returns the anchor's QP.
int replan_minigop(const lumo_rc_t *rc, lumo_frame_t *a, lumo_frame_t *const *g, int n, int b,
                   const lumo_rc_model_t *est, bool b_bits)
{
    const double w = lumo_rc_tune_weight(rc->p_param->i_tune);
    const int aq = lumo_rc_anchor_qp(b, lumo_rc_boost_at(a, b), a->rc.b_key_table, w);
    a->rc.d_planned_step = lumo_rc_qval(aq) * a->d_poise;
    int miss = 0;
    for (int i = 0; i < n; i++) {
        lumo_frame_t *r = g[i];
        const lumo_rc_level_in_t in{
            b, aq, r->i_type, r->i_level, lumo_rc_boost_at(r, b), r->i_flags[LUMO_FLAG_PRE_DIFFICULT]};
        r->rc.d_planned_step = lumo_rc_qval(lumo_rc_level_qp(&in, &miss)) * r->d_poise;
        if (est) {
            r->rc.d_score_target =
                lumo_rc_model_score(est, lumo_rc_model_level(r), r->rc.d_planned_step, x_of(rc, r));
            if (b_bits)
                r->rc.i_bit_target = (int64_t)lumo_rc_model_bits(
                    est, lumo_rc_model_level(r), r->rc.d_planned_step, x_of(rc, r), rc->geom.i_blocks);
        }
    }
    if (est) {
        a->rc.d_score_target =
            lumo_rc_model_score(est, lumo_rc_model_level(a), a->rc.d_planned_step, x_of(rc, a));
        if (b_bits)
            a->rc.i_bit_target = (int64_t)lumo_rc_model_bits(
                est, lumo_rc_model_level(a), a->rc.d_planned_step, x_of(rc, a), rc->geom.i_blocks);
    }
    if (miss)
        lumo_log(stderr, "i_arf_qp is not init!\n");
    return aq;
}

// Estimates of a window of records (an anchor and the records after it in coded order) planned
// at base e from the planning models; overlays are not counted.
struct window_est_t {
    double d_bits, d_score;
    int i_frames;
};
// aq: the QP of the anchor of the first record's mini-GOP when that anchor was coded before.
window_est_t window_estimate(const lumo_rc_t *rc, lumo_frame_t *anchor, lumo_frame_t *const *w, int n, int e,
                             int aq = -1)
{
    const lumo_rc_model_t *m = &rc->model[M_PLAN];
    const double tw = lumo_rc_tune_weight(rc->p_param->i_tune);
    const bool psnr = plans_psnr(rc);
    window_est_t est{0, 0, 0};
    for (int i = -1; i < n; i++) {
        const lumo_frame_t *r = i < 0 ? anchor : w[i];
        if (r->i_type == LUMO_TYPE_O)
            continue;
        const int boost = lumo_rc_boost_at(r, e);
        double step;
        if (lumo_rc_is_idr(r)) {
            step = lumo_rc_idr_step(e, boost, tw);
        } else if (r->i_type == LUMO_TYPE_P) {
            aq = lumo_rc_anchor_qp(e, boost, r->rc.b_key_table, tw);
            step = lumo_rc_qval(aq);
        } else {
            const lumo_rc_level_in_t in{e,          aq,    r->i_type,
                                        r->i_level, boost, r->i_flags[LUMO_FLAG_PRE_DIFFICULT]};
            int miss;
            step = lumo_rc_qval(lumo_rc_level_qp(&in, &miss));
        }
        step *= r->d_poise;
        est.d_bits += lumo_rc_model_bits(m, lumo_rc_model_level(r), step, x_of(rc, r), rc->geom.i_blocks);
        const int level = lumo_rc_model_level(r);
        est.d_score +=
            lumo_rc_model_score(m, level, step, x_of(rc, r)) + (psnr ? rc->d_score_bias[level] : 0.0);
        est.i_frames++;
    }
    return est;
}

// Estimated bits of the MABR re-planning window at base e.
double window_bits(const lumo_rc_t *rc, lumo_frame_t *anchor, lumo_frame_t *const *w, int n, int e)
{
    return window_estimate(rc, anchor, w, n, e).d_bits;
}

// The single-pass modes at an anchor (MABR at those where its own re-planning does not run), and
// at the B frames of levels 2 to 4 inside its mini-GOP: the base of what is left of the period, searched
// again with the models the coded frames have fitted, against what is left of the period's bits or the PSNR
// the coded frames still owe the target. A period is planned before any of its frames is coded, from starting
// models that may sit far from this clip; without this its whole length would keep the first plan's miss.
// Returns whether the base changed.
bool replan_rest(lumo_rc_t *rc, lumo_frame_t *a, lumo_frame_t *const *next, int n_next)
{
    if (rc->i_frames_coded == 0 || rc->i_frames_left <= 1)
        return false;
    const lumo_settings_t *p = rc->p_param;
    const int n = std::min(n_next, rc->i_frames_left - 1);
    const bool psnr = mode_is(rc, LUMO_RC_MODE_CPSNR), oabr = mode_is(rc, LUMO_RC_MODE_OABR);
    const int lo = std::max(p->rc.i_qp_min, psnr ? 25 : 60), hi = std::min(p->rc.i_qp_max, psnr ? 250 : 240);
    const double left = rc->d_period_target - rc->d_period_bits;
    if (plans_psnr(rc))
        lumo_rc_score_bias(&rc->scores, &rc->model[M_PLAN], rc->d_score_bias);
    const int mid = lumo_rc_oabr_mid(rc->oabr.i_class, rc->oabr.d_frac);
    const int aq = a->i_type == LUMO_TYPE_P ? -1 : rc->i_arf_qp;
    const int before = rc->i_base;
    rc->i_base = lumo_rc_search_base(lo, hi, [&](int b) {
        const window_est_t e = window_estimate(rc, a, next, n, b, aq);
        const double frames = rc->i_frames_coded + e.i_frames;
        const double score = rc->d_period_score + e.d_score;
        if (psnr)
            return score <= frames * p->rc.d_score_avg;
        const bool too_good = oabr && b < mid && score > frames * p->rc.d_score_avg;
        return !too_good && e.d_bits <= left && e.d_bits >= 0;
    });
    if (rc->p_trace && rc->i_base != before)
        lumo_log(rc->p_trace, "[replan] poc %d i_qp_base %d -> %d\n", a->i_poc, before, rc->i_base);
    return rc->i_base != before;
}

// Re-planning points inside a mini-GOP: the B frames of levels 2 to 4, whose QPs follow the base.
bool replans_inside(const lumo_frame_t *f)
{
    return f->i_type == LUMO_TYPE_BREF && f->i_level >= 2 && f->i_level <= 4;
}

// Steps of f and the frames after it at base b, the coded anchor's QP kept: up to the next anchor
// or IDR, past the overlay that ends the mini-GOP (the frames of a short last mini-GOP come after
// it without an anchor of their own), within the period.
void replan_inside(const lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next, int b)
{
    int miss = 0, counted = 0;
    for (int i = -1; i < n_next && counted < rc->i_frames_left; i++) {
        lumo_frame_t *r = i < 0 ? f : next[i];
        if (r->i_type == LUMO_TYPE_P || lumo_rc_is_idr(r))
            break;
        if (is_overlay(r))
            continue;
        counted++;
        const lumo_rc_level_in_t in{b,          rc->i_arf_qp,           r->i_type,
                                    r->i_level, lumo_rc_boost_at(r, b), r->i_flags[LUMO_FLAG_PRE_DIFFICULT]};
        r->rc.d_planned_step = lumo_rc_qval(lumo_rc_level_qp(&in, &miss)) * r->d_poise;
    }
}

// MABR re-planning of the period's base at an anchor.
void mabr_replan(lumo_rc_t *rc, lumo_frame_t *a, lumo_frame_t *const *next, int n_next)
{
    lumo_rc_mabr_t &m = rc->mabr;
    const int k = m.i_anchor++;
    const int c = lumo_rc_mabr_interval(rc->b_first_period, rc->i_frames_coded, rc->i_frames_left,
                                        rc->p_param->i_bframes);
    if (k == 0 || k % c != 0)
        return;
    // the window: c mini-GOPs, each ending where the next record of level 0 or 1 starts another
    int n = 0, gops = 1;
    const int cap = std::max(rc->i_frames_left - 1, 0);
    while (n < n_next && n < cap) {
        if (next[n]->i_level <= 1 && ++gops > c)
            break;
        n++;
    }
    const int e = rc->i_base;
    const double f = window_bits(rc, a, next, n, e);
    if (m.i_replans == 0 || (m.i_replans == 1 && rc->i_frames_coded > rc->i_frames_left)) {
        if (rc->i_lookahead_frames <= rc->p_param->i_keyframe_max) {
            if (rc->i_lookahead_frames <= 300)
                m.d_k1 = 0.005, m.d_k2 = 0.0015, m.d_k3 = 0.0002;
            else
                m.d_k1 = 0.003, m.d_k2 = 0.001, m.d_k3 = 0.0001;
        }
    }
    m.i_replans++;
    const double u = lumo_rc_mabr_control(&m, rc->d_buffer, rc->d_frame_bits);
    if (u < -0.01 || u > 0.01) {
        const int64_t fi = (int64_t)f;
        const int64_t target = lumo_rc_mabr_window_target(u, fi, rc->d_buffer, rc->d_frame_bits,
                                                          rc->i_frames_coded, rc->i_frames_left);
        if (rc->p_trace)
            lumo_log(rc->p_trace, "bits delta %lld, alloc %lld, target %lld --> %lld\n",
                     (long long)rc->d_buffer, 0LL, (long long)fi, (long long)target);
        if (target != fi)
            rc->i_base =
                lumo_rc_mabr_search(e, target, [&](int b) { return window_bits(rc, a, next, n, b); });
    }
    if (rc->p_trace)
        lumo_log(rc->p_trace, "i_qp_base adjust %d\n", rc->i_base);
}

// Per-frame path of the online planners (OABR and MABR): the step of each frame follows the
// period's base, re-planned mini-GOP by mini-GOP at the anchors.
double online_step(lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next)
{
    if (f->i_type == LUMO_TYPE_P) {
        const int n = minigop_after(rc, next, n_next);
        double bits = (double)f->rc.i_bit_target;
        for (int i = 0; i < n; i++)
            bits += (double)next[i]->rc.i_bit_target;
        rc->d_period_left -= bits;
        const int replans = rc->mabr.i_replans;
        if (mode_is(rc, LUMO_RC_MODE_MABR))
            mabr_replan(rc, f, next, n_next);
        if (rc->mabr.i_replans == replans)
            (void)replan_rest(rc, f, next, n_next);
        const bool mabr = mode_is(rc, LUMO_RC_MODE_MABR);
        rc->i_arf_qp = replan_minigop(rc, f, next, n, rc->i_base, mabr ? &rc->model[M_PLAN] : nullptr, mabr);
    } else if (replans_inside(f) && rc->i_arf_qp >= 0 && replan_rest(rc, f, next, n_next)) {
        replan_inside(rc, f, next, n_next, rc->i_base);
    }
    return f->rc.d_planned_step;
}

// Per-frame path of constant PSNR: the planned step, the base searched again at each anchor.
double cpsnr_step(lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next)
{
    if (f->i_type == LUMO_TYPE_P) {
        (void)replan_rest(rc, f, next, n_next);
        rc->i_arf_qp = replan_minigop(rc, f, next, minigop_after(rc, next, n_next), rc->i_base,
                                      &rc->model[M_PLAN], false);
    } else if (replans_inside(f) && rc->i_arf_qp >= 0 && replan_rest(rc, f, next, n_next)) {
        replan_inside(rc, f, next, n_next, rc->i_base);
    }
    return f->rc.d_planned_step;
}

// Per-frame path of the first pass of the bit-rate modes: the IDR's base holds for its period;
// each anchor re-plans its mini-GOP with the sequence estimates.
double nolog_step(lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next)
{
    if (lumo_rc_is_idr(f)) {
        const int chunk = f->i_poc / kChunkFrames;
        if (chunk > rc->i_last_reinit_poc) {
            lumo_rc_model_init(&rc->model[M_SEQ], kModelSetSequence, model_grid(rc));
            rc->i_last_reinit_poc = chunk;
        }
    }
    if (f->i_type == LUMO_TYPE_P) {
        const int n = minigop_after(rc, next, n_next);
        rc->i_arf_qp = replan_minigop(rc, f, next, n, rc->i_base, &rc->model[M_SEQ], true);
        int64_t gop_bits = f->rc.i_bit_target;
        double gop_score = f->rc.d_score_target;
        for (int i = 0; i < n; i++)
            gop_bits += next[i]->rc.i_bit_target, gop_score += next[i]->rc.d_score_target;
        if (rc->p_trace)
            // display number : base, anchor QP, mini-GOP bits, period target, left, spent, buffer,
            // frame target, frame bits estimate, mean scores (mini-GOP, period), model of level 1,
            // frames in the mini-GOP, left in the period, coded in the period
            lumo_log(rc->p_trace,
                     "start %d : %d, %d, %lld, %lld, %lld, %lld, %lld, %lld, %lld, %f, %f, %f, %f, %f, %f, "
                     "%f, %d, %d, "
                     "%d\n",
                     f->i_poc, rc->i_base, rc->i_arf_qp, (long long)gop_bits, (long long)rc->d_period_target,
                     (long long)rc->d_period_left, (long long)rc->d_period_bits, (long long)rc->d_buffer,
                     (long long)rc->d_frame_bits, (long long)f->rc.i_bit_target, gop_score / (n + 1),
                     rc->i_frames_coded ? rc->d_period_score / rc->i_frames_coded : 0.0,
                     rc->model[M_SEQ].lv[1].d_d0, rc->model[M_SEQ].lv[1].d_gamma, rc->model[M_SEQ].lv[1].d_r0,
                     rc->model[M_SEQ].lv[1].d_rho, f->d_poise, n + 1, rc->i_frames_left, rc->i_frames_coded);
    }
    return f->rc.d_planned_step;
}

// The superblock map from the delta-q file: frame QP plus each superblock's offset.
bool deltaq_map(lumo_rc_t *rc, const lumo_frame_t *f, int qp)
{
    if (!rc->b_deltaq || is_overlay(f))
        return false;
    const lumo_settings_t *p = rc->p_param;
    lumo_rc_deltaq_next(&rc->deltaq, f->i_poc, f->i_poc_idr, rc->i_sb_count, rc->p_offsets);
    for (int i = 0; i < rc->i_sb_count; i++)
        rc->map.p_qp[i] = (uint8_t)std::clamp(qp + rc->p_offsets[i], p->rc.i_qp_min, p->rc.i_qp_max);
    return true;
}

// The mbtree map: frames of level 2 or below above QP 30 whose propagation was gathered.
bool mbtree_map(lumo_rc_t *rc, const lumo_frame_t *f, int qp)
{
    const lumo_settings_t *p = rc->p_param;
    if (!p->rc.b_mbtree || level_of(f) > 2 || qp <= 30 || !f->p_prop)
        return false;
    const lumo_rc_mbtree_in_t in{qp,
                                 lumo_rc_is_idr(f),
                                 f->i_type,
                                 rc->i_score_type == 0,
                                 p->rc.i_qp_min,
                                 p->rc.i_qp_max,
                                 p->rc.b_caption_improve,
                                 rc->geom.i_sb_size,
                                 rc->geom.i_sb_cols,
                                 rc->geom.i_sb_rows,
                                 p->i_width,
                                 p->i_height,
                                 f->p_prop,
                                 f->p_sb_cost};
    lumo_rc_mbtree_map(&in, rc->map.p_qp);
    return true;
}

// Settles a superblock map around frame QP *qp: one shared QP becomes the frame's; otherwise the
// resolution follows the spread and every QP moves onto the grid. Fills the weights.
void settle_map(lumo_rc_t *rc, const lumo_frame_t *f, bool have, int *qp)
{
    const lumo_settings_t *p = rc->p_param;
    lumo_rc_sb_map_t &m = rc->map;
    m.b_active = 0;
    m.i_res_log2 = 0;
    if (have) {
        const auto [lo, hi] = std::minmax_element(m.p_qp, m.p_qp + rc->i_sb_count);
        if (*lo == *hi) {
            *qp = std::clamp<int>(*lo, p->rc.i_qp_min, p->rc.i_qp_max - 1);
        } else {
            m.b_active = 1;
            m.i_res_log2 = lumo_rc_deltaq_res_log2(*hi - *lo);
            for (int i = 0; i < rc->i_sb_count; i++)
                m.p_qp[i] = (uint8_t)lumo_rc_deltaq_round(m.p_qp[i], *qp, m.i_res_log2, p->rc.i_qp_min,
                                                          p->rc.i_qp_max);
        }
    }
    if (!m.b_active)
        std::memset(m.p_qp, *qp, (size_t)rc->i_sb_count);
    for (int i = 0; i < rc->i_sb_count; i++)
        m.p_lambda[i] = lumo_rc_sb_lambda(m.p_qp[i], rc->b_bframes, level_of(f), lumo_rc_is_idr(f));
}

} // namespace

int lumo_rc_frame_qp(lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next,
                     const lumo_rc_sb_map_t **map)
{
    const lumo_settings_t *p = rc->p_param;
    if (f->b_new_period)
        start_period(rc, f);
    if (rc->log.i_count > 0 && !f->p_fp_entry)
        lumo_log(stderr, "2pass log error : log file is not complete (POC %d use pass1 code)\n", f->i_poc);
    const int m = mode(rc);
    int qp;
    int qp_base = rc->i_base;
    if (rc->b_qpfile) {
        qp = is_overlay(f) ? f->rc.i_planned_qp : lumo_rc_qpfile_next(&rc->qpfile, f->i_poc, f->i_poc_idr);
    } else {
        double step = f->rc.d_planned_step;
        if (m == LUMO_RC_MODE_OABR || m == LUMO_RC_MODE_MABR)
            step = online_step(rc, f, next, n_next);
        else if (m == LUMO_RC_MODE_ABR || m == LUMO_RC_MODE_CABR || m == LUMO_RC_MODE_CVMAF)
            step = nolog_step(rc, f, next, n_next);
        else if (m == LUMO_RC_MODE_CPSNR)
            step = cpsnr_step(rc, f, next, n_next);
        else
            qp_base = p->rc.i_qp;
        const bool base_qp =
            is_overlay(f) && (m == LUMO_RC_MODE_OABR || m == LUMO_RC_MODE_MABR || m == LUMO_RC_MODE_ABR ||
                              m == LUMO_RC_MODE_CABR || m == LUMO_RC_MODE_CVMAF);
        qp = base_qp ? rc->i_base : lumo_rc_qindex(step, p->rc.i_qp_min, p->rc.i_qp_max - 1);
    }
    qp = std::clamp(qp, p->rc.i_qp_min, p->rc.i_qp_max - 1);
    // the delta-q file, when given, takes the place of the mbtree map
    const bool have = rc->b_deltaq ? deltaq_map(rc, f, qp) : mbtree_map(rc, f, qp);
    settle_map(rc, f, have, &qp);
    qp = std::clamp(qp, p->rc.i_qp_min, p->rc.i_qp_max - 1);
    f->rc.i_qp = qp;
    f->rc.i_qp_base = qp_base;
    if (map)
        *map = &rc->map;
    return qp;
}

namespace {

double weighted_psnr(const lumo_pic_quality_t *q, int b_chroma)
{
    return b_chroma ? (6.0 * q->d_psnr[0] + q->d_psnr[1] + q->d_psnr[2]) / 8.0 : q->d_psnr[0];
}

// The models after a coded frame: instance 3 follows the frame, and the others follow it in the
// modes that plan from what was coded.
void update_models(lumo_rc_t *rc, const lumo_frame_t *f, const lumo_rc_frame_result_t *r, double score)
{
    const int m = mode(rc);
    if (rc->log.i_count > 0 && m != LUMO_RC_MODE_CABR)
        return;
    lumo_rc_model_t &up = rc->model[M_UPD];
    const lumo_rc_model_obs_t o{lumo_rc_model_level(f),   lumo_rc_is_idr(f),
                                lumo_rc_qval(f->rc.i_qp), x_of(rc, f),
                                (double)r->i_bits,        score};
    if (!is_overlay(f))
        lumo_rc_model_update_rate(&up, &rc->acc, &o, rc->geom.i_blocks, rc->d_bpp);
    if (plans_psnr(rc) && r->b_measured && !is_overlay(f))
        lumo_rc_score_history_add(&rc->scores, &o);
    if (r->b_measured) {
        lumo_rc_model_update_quality(&up, &rc->acc, &o);
        if (r->b_shown && r->p_quality->d_vmaf >= 0)
            lumo_rc_model_update_vmaf(&up, &o, r->p_quality->d_vmaf);
    }
    if (follows_frames(m)) {
        rc->model[M_PLAN] = up;
        rc->model[M_SEQ] = up;
    }
}

void write_stats(lumo_rc_t *rc, const lumo_frame_t *f, const lumo_rc_frame_result_t *r, double score)
{
    if (!rc->p_stat_out || rc->b_stat_failed)
        return;
    const lumo_rc_level_model_t &lv = rc->model[M_UPD].lv[level_of(f)];
    lumo_rce_t e{};
    e.i_poc = f->i_poc;
    e.i_coded_order = f->i_coded_order;
    e.i_type = f->i_type;
    e.i_level = (int8_t)level_of(f);
    e.b_last_gop = (int8_t)f->b_last_gop;
    e.i_qp = f->rc.i_qp;
    e.d_qval = lumo_rc_qval(f->rc.i_qp);
    e.d_poise = f->d_poise;
    e.i_comp = f->i_comp;
    e.d_score = score;
    e.d_vmaf = r->b_measured && r->p_quality->d_vmaf >= 0 ? r->p_quality->d_vmaf : 0;
    e.i_bits = (int32_t)std::min<int64_t>(r->i_bits, INT32_MAX);
    const double model[6] = {lv.d_d0, lv.d_gamma, lv.d_r0, lv.d_rho, lv.d_v1, lv.d_v0};
    std::memcpy(e.d_model, model, sizeof(model));
    e.i_boost = lumo_rc_boost_at(f, f->rc.i_qp);
    e.i_qp_base = f->rc.i_qp_base;
    e.b_pre_difficult = (int8_t)(f->i_flags[LUMO_FLAG_PRE_DIFFICULT] ? 1 : 0);
    e.d_vigil_delta = 100;
    e.b_fg = (int8_t)(r->b_fg ? 1 : 0);
    e.i_gmv_count = std::clamp(f->i_gmv_count, 0, LUMO_RC_GMV_MAX);
    for (int i = 0; i < e.i_gmv_count; i++) {
        e.i_gmv_ref[i] = f->i_gmv_poc[i];
        e.i_gmv_xy[i][0] = (int16_t)(f->i_gmv[i] & 0xFFFF);
        e.i_gmv_xy[i][1] = (int16_t)((uint32_t)f->i_gmv[i] >> 16);
    }
    if (lumo_rc_stat_write_entry(rc->p_stat_out, &e) < 0) {
        rc->b_stat_failed = 1;
        lumo_log(stderr, "Can't write stat_out : %s\n", rc->p_param->rc.p_stat_out);
    }
}

// The end of a period: its rate against the target, in the modes that report it.
void period_report(lumo_rc_t *rc)
{
    const lumo_settings_t *p = rc->p_param;
    const int m = mode(rc);
    const double fps = (double)p->i_fps_num / p->i_fps_den;
    const double frames = std::max(rc->i_frames_coded, 1);
    const double target =
        lumo_rc_period_target(p->rc.i_bitrate, rc->i_frames_coded, p->i_fps_num, p->i_fps_den);
    const double ratio = target > 0 ? rc->d_period_bits / (target * rc->d_idr_ratio) : 0;
    rc->d_max_buf_ratio = std::max(rc->d_max_buf_ratio, ratio);
    const bool report =
        m >= 1 && m <= 5 && rc->i_frames_coded > 32 && (rc->log.i_count > 0 || m == LUMO_RC_MODE_OABR);
    if (!report)
        return;
    lumo_log(stderr, "IDR-R %.2lf ratio %.2lf\n", rc->d_period_bits / frames * fps, ratio);
    if (rc->p_trace)
        lumo_log(rc->p_trace, "idr %d real bitrate %.2lf score %.2lf\n", rc->i_period - 1,
                 rc->d_period_bits / frames * fps / 1000.0, rc->d_period_score / frames);
}

} // namespace

int lumo_rc_frame_done(lumo_rc_t *rc, lumo_frame_t *f, const lumo_rc_frame_result_t *r)
{
    const lumo_settings_t *p = rc->p_param;
    const int m = mode(rc);
    const double bits = (double)r->i_bits;
    const double score = r->b_measured ? weighted_psnr(r->p_quality, rc->geom.b_chroma) : 0;
    if ((m >= 1 && m <= 5) || m == 7) {
        rc->d_buffer += (is_overlay(f) ? 0.0 : (double)f->rc.i_bit_target) - bits;
        rc->d_buffer = std::clamp(rc->d_buffer, -kBufferLimit, kBufferLimit);
    }
    if (pays_score_debt(rc) && r->b_measured && !is_overlay(f)) {
        const double cap = kDebtFrames * kScoreDebtMax;
        rc->d_score_debt = std::clamp(rc->d_score_debt + p->rc.d_score_avg - score, -cap, cap);
    }
    if (pays_debt(rc)) {
        const double cap = kDebtFrames * rc->d_frame_bits;
        rc->d_debt = std::clamp(rc->d_debt + rc->d_frame_bits - bits, -cap, cap);
    }
    update_models(rc, f, r, score);
    rc->d_period_bits += bits;
    if (!is_overlay(f)) {
        rc->d_period_score += score;
        rc->i_frames_coded++;
        rc->i_frames_left--;
    }
    const bool line =
        m != LUMO_RC_MODE_OABR && m != LUMO_RC_MODE_MABR && p->i_parallel_gop <= 1 && rc->geom.b_measure;
    if (line) {
        lumo_frame_log_t l{};
        l.i_poc = f->i_poc;
        l.i_type = f->i_type;
        l.b_static = f->p_fp_entry && static_cast<const lumo_rce_t *>(f->p_fp_entry)->b_static;
        l.i_qp = f->rc.i_qp;
        l.d_qpa = r->d_qpa;
        l.i_level = f->i_level;
        l.b_fg = r->b_fg;
        l.i_bits = (int)std::min<int64_t>(r->i_bits, INT32_MAX);
        l.p_quality = r->p_quality;
        l.b_chroma = rc->geom.b_chroma;
        l.b_print_ssim = p->b_print_ssim;
        l.b_psnr_measured = r->b_measured;
        l.b_print_vmaf = r->p_quality->d_vmaf >= 0 && r->b_shown;
        lumo_frame_log_print(stderr, &l);
    }
    if (rc->i_frames_left == 0 && !is_overlay(f))
        period_report(rc);
    write_stats(rc, f, r, score);
    return rc->b_stat_failed ? -1 : 0;
}
