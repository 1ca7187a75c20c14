// Rate, quality and VMAF models: estimates and the updates after each frame.
#include "ratecontrol/rc_model.h"

#include <algorithm>
#include <cmath>

#include "ratecontrol/rc_model_tables.h"

namespace {

constexpr double kPeak2 = 65025.0; // 255^2

// Frames of each level collected before a rate update, at the start.
constexpr int kRatePeriod[LUMO_RC_LEVELS] = {1, 1, 2, 2, 4, 8, 8};
// Weight of the rate error by level, and how far one update may move R0 (the R0 of set 2).
constexpr double kRateErrScale[LUMO_RC_LEVELS] = {0.015, 0.03, 0.03, 0.05, 0.05, 0.25, 0.25};
constexpr double kRateStep[LUMO_RC_LEVELS] = {8.4403, 13.605, 51.623, 50.56, 45.084, 25.74, 25.74};
// How far one quality update may move D0: the IDR's, then levels 1..6 (the D0 of set 2).
constexpr double kIdrQualStep = 52.889;
constexpr double kQualStep[LUMO_RC_LEVELS] = {0, 17.841, 24.324, 32.074, 38.588, 46.065, 46.065};
// How far one VMAF update may move V1 and V0 (set 2).
constexpr double kVmafSlopeStep[LUMO_RC_LEVELS] = {-1.3553, -1.5508, -1.0448, -0.6475,
                                                   -0.7263, -0.7797, -0.7797};
constexpr double kVmafOffsetStep[LUMO_RC_LEVELS] = {97.687, 98.175, 97.078, 95.716, 95.799, 95.646, 95.646};

// The starting sets were fitted to another coder's complexity scale. Key frames of this
// encoder, on the eight camera, animation and screen clips of the media folder at presets 3 and 7
// (QPs 100 to 180), spend about 3 times the bits the sets' level-0 rate model gives for their
// complexity (geometric mean 2.7, 2.5 to 6 on every clip but a dark animation at 0.4), and need
// a level-0 quality scale about 7 times the sets' (4.7 times for the complexity classes' sets,
// whose exponents differ). Without these the first key frame of a stream, planned before any
// frame was coded, misses its target by a factor of three in bits or by ten decibels.
// Inter frames (mini-GOPs of 16 on the camera clips, QPs 100 to 200) differ more by level: the
// anchor, 16 pictures from its reference, spends about 6 times the level-1 rate model's bits, while
// the B levels below spend 0.6, 0.33, 0.11 and 0.05 times theirs (level 5, rarely used, between);
// their quality scales are 7 to 18 times the sets'. A period is planned before its frames are
// coded, so these scales decide how far its first mini-GOP lands from the target.
constexpr double kRateScale[LUMO_RC_LEVELS] = {3.0, 5.7, 0.61, 0.33, 0.11, 0.07, 0.05};
constexpr double kQualityScale[2][LUMO_RC_LEVELS] = {
    {7.0, 12.0, 7.3, 11.4, 11.7, 10.0, 8.9}, // scene-class sets 0..6
    {4.7, 7.9, 10.5, 13.8, 15.8, 17.0, 17.9} // complexity classes 7..11
};
// Those scales were fitted to key frames coded alone and to inter frames of the presets whose
// analysis blocks cover 32x32 source samples. The analysis grid changes what a block's
// complexity means: a 32x32 block of the halved picture has its costs tripled, a 16x16 block of the
// full picture (the faster presets' inter frames) has about a third of that and there are four
// times as many. The same frames then show a complexity per block near a third, and the quality
// model, whose error is proportional to it, gave the 16x16 grid about 5 dB too much PSNR; the rate
// model, whose exponent is near -1, moves less. The inter coder has also grown more efficient
// since the fit. Factors on the scales above, per grid and level, from constant-QP streams of the
// current coder (geometric means over a slow and a fast camera clip, each weighted alike: carphone
// 33 and foreman 17 pictures, QPs 80 to 200, presets 3 and 5 for the 32x32 grid, 7 for 16x16; the
// two clips differ by up to a factor of two in the B levels' rates, which the updates then follow).
// Streams of key frames alone keep the scales as they are.
constexpr double kRateRefit[3][LUMO_RC_LEVELS] = {
    {1, 1, 1, 1, 1, 1, 1},                      // all-intra
    {1.08, 0.80, 0.89, 0.88, 0.87, 0.85, 0.82}, // inter frames, 32x32 analysis blocks
    {0.89, 0.44, 0.87, 1.02, 1.29, 1.36, 1.44}, // inter frames, 16x16
};
constexpr double kQualityRefit[3][LUMO_RC_LEVELS] = {
    {1, 1, 1, 1, 1, 1, 1},
    {1.34, 1.02, 0.84, 0.86, 0.85, 0.86, 0.87},
    {0.69, 0.62, 0.59, 0.50, 0.46, 0.47, 0.48},
};

void clamp_params(lumo_rc_level_model_t *p)
{
    p->d_r0 = std::clamp(p->d_r0, 0.05, 500.0);
    p->d_rho = std::clamp(p->d_rho, -5.0, -0.1);
}

void clamp_quality(lumo_rc_level_model_t *p)
{
    p->d_d0 = std::clamp(p->d_d0, 0.05, 2000.0);
    p->d_gamma = std::clamp(p->d_gamma, 0.1, 3.0);
}

} // namespace

void lumo_rc_model_init(lumo_rc_model_t *m, int set, int grid)
{
    set = std::clamp(set, 0, LUMO_RC_MODEL_SETS - 1);
    const lumo_rc_model_set_t &s = lumo_rc_model_sets[set];
    for (int l = 0; l < LUMO_RC_LEVELS; l++)
        m->lv[l] = {s.d0[l], s.gamma[l], s.r0[l], s.rho[l], s.v1[l], s.v0[l]};
    const int g = std::clamp(grid, 0, 2);
    for (int l = 0; l < LUMO_RC_LEVELS; l++) {
        m->d_rate_unit[l] = kRateScale[l] * kRateRefit[g][l];
        m->d_qual_unit[l] = kQualityScale[set >= 7][l] * kQualityRefit[g][l];
        m->lv[l].d_r0 *= m->d_rate_unit[l];
        m->lv[l].d_d0 *= m->d_qual_unit[l];
    }
    m->i_set = set;
    m->i_grid = g;
}

double lumo_rc_psnr_of_mse(double mse)
{
    return mse > 0 ? 10.0 * std::log10(kPeak2 / mse) : 100.0;
}

double lumo_rc_mse_of_psnr(double psnr)
{
    return kPeak2 / std::pow(10.0, psnr / 10.0);
}

double lumo_rc_model_mse(const lumo_rc_model_t *m, int level, double q, double x)
{
    const lumo_rc_level_model_t &p = m->lv[std::clamp(level, 0, LUMO_RC_LEVELS - 1)];
    return std::pow(q / p.d_d0, 1.0 / p.d_gamma) * x;
}

double lumo_rc_model_score(const lumo_rc_model_t *m, int level, double q, double x)
{
    return lumo_rc_psnr_of_mse(lumo_rc_model_mse(m, level, q, x));
}

double lumo_rc_model_bits(const lumo_rc_model_t *m, int level, double q, double x, int n_blocks)
{
    const lumo_rc_level_model_t &p = m->lv[std::clamp(level, 0, LUMO_RC_LEVELS - 1)];
    return std::max(p.d_r0 * std::pow(q / x, p.d_rho), 0.004) * n_blocks;
}

void lumo_rc_model_acc_init(lumo_rc_model_acc_t *a)
{
    *a = {};
    for (int l = 0; l < LUMO_RC_LEVELS; l++)
        a->i_rate_period[l] = kRatePeriod[l];
}

void lumo_rc_model_update_rate(lumo_rc_model_t *m, lumo_rc_model_acc_t *a, const lumo_rc_model_obs_t *o,
                               int n_blocks, double bpp)
{
    const int l = std::clamp(o->i_level, 0, LUMO_RC_LEVELS - 1);
    a->d_rate_bits[l] += o->d_bits;
    a->d_rate_x[l] += o->d_x;
    a->d_rate_inv_q[l] += 1.0 / o->d_q;
    if (++a->i_rate_count[l] < a->i_rate_period[l])
        return;
    const double n = a->i_rate_count[l];
    const double bits = a->d_rate_bits[l] / n / n_blocks; // per analysis block
    const double x = a->d_rate_x[l] / n;
    const double q = n / a->d_rate_inv_q[l]; // the steps' harmonic mean
    a->i_rate_count[l] = 0;
    a->d_rate_bits[l] = a->d_rate_x[l] = a->d_rate_inv_q[l] = 0;

    lumo_rc_level_model_t &p = m->lv[l];
    const double shape = std::pow(q / x, p.d_rho);
    if (!a->b_rate_fitted[l]) {
        a->b_rate_fitted[l] = 1;
        p.d_r0 = bits / shape;
        clamp_params(&p);
        return;
    }
    const double err = (bits - p.d_r0 * shape) / bpp * kRateErrScale[l];
    const double mag = std::fabs(err);
    if (l > 0) {
        int &period = a->i_rate_period[l];
        if (mag > 0.4)
            period = period < 4 ? 1 : period / 2;
        else if (mag < 0.05)
            period = std::min(2 * period, 2 * kRatePeriod[l]);
    }
    if (mag < 0.005)
        return;
    const double h = mag < 0.05 ? 0.1 : mag < 0.1 ? 0.2 : 0.4;
    // steps in the units of the level's starting scale
    const double step = kRateStep[l] * m->d_rate_unit[l];
    const double cand = p.d_r0 + h * std::clamp(err, -1.0, 1.0) * step;
    const double fit = bits / shape;
    const bool between = (fit > p.d_r0 && fit < cand) || (fit < p.d_r0 && fit > cand);
    if (between) {
        // past the fit by half the way there, but no further than the step allows
        const double r = fit + (fit - p.d_r0) / 2;
        p.d_r0 = cand > p.d_r0 ? std::min(r, cand) : std::max(r, cand);
    } else {
        p.d_r0 = cand;
    }
    clamp_params(&p);
}

void lumo_rc_model_update_quality(lumo_rc_model_t *m, lumo_rc_model_acc_t *a, const lumo_rc_model_obs_t *o)
{
    const int l = std::clamp(o->i_level, 0, LUMO_RC_LEVELS - 1);
    if (o->b_idr) {
        lumo_rc_level_model_t &p = m->lv[l];
        // the step the model gives for the error measured, against the step used
        const double mse = lumo_rc_mse_of_psnr(o->d_score);
        const double fit = o->d_q / std::pow(mse / o->d_x, p.d_gamma);
        const double err = std::clamp(0.1 * (o->d_q - p.d_d0 * std::pow(mse / o->d_x, p.d_gamma)), -1.0, 1.0);
        if (!a->b_qual_fitted[l]) {
            a->b_qual_fitted[l] = 1;
            p.d_d0 = fit;
            clamp_quality(&p);
        } else if (std::fabs(err) >= 0.005) {
            p.d_d0 += 0.2 * kIdrQualStep * m->d_qual_unit[0] * err;
            clamp_quality(&p);
        }
    }
    a->d_qual_score[l] += o->d_score;
    a->d_qual_log_x[l] += std::log(o->d_x);
    a->d_qual_log_q[l] += std::log(o->d_q);
    a->i_qual_count[l]++;
    if (l > 1)
        return;
    for (int k = 1; k < LUMO_RC_LEVELS; k++) {
        const int n = a->i_qual_count[k];
        if (!n)
            continue;
        lumo_rc_level_model_t &p = m->lv[k];
        const double x = std::exp(a->d_qual_log_x[k] / n);
        const double q = std::exp(a->d_qual_log_q[k] / n);
        const double predicted = x * std::pow(q / p.d_d0, 1.0 / p.d_gamma);
        const double measured = lumo_rc_mse_of_psnr(a->d_qual_score[k] / n);
        const double err = 1.5 * (std::log(predicted) - std::log(measured));
        if (!a->b_qual_fitted[k]) {
            a->b_qual_fitted[k] = 1;
            p.d_d0 = q / std::pow(measured / x, p.d_gamma);
            clamp_quality(&p);
        } else if (std::fabs(err) >= 0.005) {
            p.d_d0 += 0.2 * std::clamp(err, -1.0, 1.0) * kQualStep[k] * m->d_qual_unit[k];
            clamp_quality(&p);
        }
    }
    for (int k = 0; k < LUMO_RC_LEVELS; k++) {
        a->i_qual_count[k] = 0;
        a->d_qual_score[k] = a->d_qual_log_x[k] = a->d_qual_log_q[k] = 0;
    }
}

void lumo_rc_model_update_vmaf(lumo_rc_model_t *m, const lumo_rc_model_obs_t *o, double vmaf)
{
    const int l = std::clamp(o->i_level, 0, LUMO_RC_LEVELS - 1);
    lumo_rc_level_model_t &p = m->lv[l];
    double mse = lumo_rc_mse_of_psnr(o->d_score);
    if (l == 0)
        mse /= o->d_x;
    const double predicted = std::clamp((std::min(p.d_v0, mse) - p.d_v0) / p.d_v1, 0.0, 100.0);
    // a score of 0 on either side would make the error unbounded
    constexpr double kFloor = 0.01;
    const double err = 0.1 * (std::log(std::max(vmaf, kFloor)) - std::log(std::max(predicted, kFloor)));
    p.d_v1 = std::clamp(p.d_v1 - err * kVmafSlopeStep[l], -10.0, -0.001);
    p.d_v0 = std::clamp(p.d_v0 + err * kVmafOffsetStep[l], 1.0, 150.0);
}

void lumo_rc_score_history_add(lumo_rc_score_history_t *h, const lumo_rc_model_obs_t *o)
{
    h->obs[h->i_next] = {std::clamp(o->i_level, 0, LUMO_RC_LEVELS - 1), o->d_q, o->d_x, o->d_score};
    h->i_next = (h->i_next + 1) % LUMO_RC_SCORE_HISTORY;
    h->i_count = std::min(h->i_count + 1, LUMO_RC_SCORE_HISTORY);
}

void lumo_rc_score_bias(const lumo_rc_score_history_t *h, const lumo_rc_model_t *m,
                        double bias[LUMO_RC_LEVELS])
{
    double sum[LUMO_RC_LEVELS] = {}, inter = 0;
    int n[LUMO_RC_LEVELS] = {}, n_inter = 0;
    for (int i = 0; i < h->i_count; i++) {
        const auto &o = h->obs[i];
        const double miss = o.d_score - lumo_rc_model_score(m, o.i_level, o.d_q, o.d_x);
        sum[o.i_level] += miss, n[o.i_level]++;
        if (o.i_level > 0)
            inter += miss, n_inter++;
    }
    for (int l = 0; l < LUMO_RC_LEVELS; l++)
        bias[l] = n[l] ? sum[l] / n[l] : l > 0 && n_inter ? inter / n_inter : 0.0;
}
