// Rate and quality models of rate control: per hierarchy level a quality model (step to error),
// a rate model (step and complexity to bits) and a VMAF model, their starting sets and the
// updates after each coded frame.
#pragma once

#include <cstdint>

constexpr int LUMO_RC_LEVELS = 7;      // hierarchy levels 0 (IDR) .. 6 (leaves and overlays)
constexpr int LUMO_RC_MODEL_SETS = 12; // 0..6 scene classes, 7..11 complexity classes

// Parameters of one level.
struct lumo_rc_level_model_t {
    double d_d0;    // quality scale
    double d_gamma; // quality exponent
    double d_r0;    // rate scale
    double d_rho;   // rate exponent (negative)
    double d_v1;    // VMAF slope
    double d_v0;    // VMAF offset
};

struct lumo_rc_model_t {
    lumo_rc_level_model_t lv[LUMO_RC_LEVELS];
    int i_set;  // the starting set these parameters came from
    int i_grid; // what the scales were fitted to (lumo_rc_model_init)
    // per level, how far the starting R0 and D0 were scaled from the set's: the updates' steps
    // are in these units
    double d_rate_unit[LUMO_RC_LEVELS];
    double d_qual_unit[LUMO_RC_LEVELS];
};

// Loads starting set 0..11 (clamped), scaled to this encoder's frames: grid 0 for streams of key
// frames alone, 1 for video whose analysis blocks are 32x32 blocks of the halved picture (presets
// up to 5), 2 for video analysed on 16x16 blocks of the full picture.
void lumo_rc_model_init(lumo_rc_model_t *m, int set, int grid = 0);

// Quality of a frame of `level` coded at step q with complexity per analysis block x = comp / N:
// error power (q / D0)^(1 / gamma) * x, and its PSNR 10 log10(65025 / mse) (100 for no error).
double lumo_rc_model_mse(const lumo_rc_model_t *m, int level, double q, double x);
double lumo_rc_model_score(const lumo_rc_model_t *m, int level, double q, double x);
// Bits of such a frame: max(R0 * (q / x)^rho, 0.004) * n_blocks.
double lumo_rc_model_bits(const lumo_rc_model_t *m, int level, double q, double x, int n_blocks);

// PSNR of an error power (100 for none); error power of a PSNR.
double lumo_rc_psnr_of_mse(double mse);
double lumo_rc_mse_of_psnr(double psnr);

// What the updates after each frame remember between frames.
struct lumo_rc_model_acc_t {
    // levels whose rate or quality scale was already fitted to a coded frame
    uint8_t b_rate_fitted[LUMO_RC_LEVELS];
    uint8_t b_qual_fitted[LUMO_RC_LEVELS];
    // rate model: frames of each level collected before an update, and their sums
    int i_rate_period[LUMO_RC_LEVELS];
    int i_rate_count[LUMO_RC_LEVELS];
    double d_rate_bits[LUMO_RC_LEVELS];
    double d_rate_x[LUMO_RC_LEVELS];
    double d_rate_inv_q[LUMO_RC_LEVELS];
    // quality model: sums per level between two frames of level 0 or 1
    int i_qual_count[LUMO_RC_LEVELS];
    double d_qual_score[LUMO_RC_LEVELS];
    double d_qual_log_x[LUMO_RC_LEVELS];
    double d_qual_log_q[LUMO_RC_LEVELS];
};

void lumo_rc_model_acc_init(lumo_rc_model_acc_t *a);

// One coded frame as the updates see it.
struct lumo_rc_model_obs_t {
    int i_level;    // 0..6
    int b_idr;      // the frame is an IDR
    double d_q;     // step the frame was coded with
    double d_x;     // complexity per analysis block (comp / N), above 0
    double d_bits;  // bits spent
    double d_score; // measured PSNR (weighted over the planes)
};

// Rate-model update: collects the frame and, once its level's period is full, moves R0 towards
// the fit of the collected frames. n_blocks: N; bpp: the bits-per-pixel factor of the target.
// The first update of a level takes the fit itself: the starting sets were made for another
// coder's complexity scale, and bounded steps from them would take dozens of frames.
void lumo_rc_model_update_rate(lumo_rc_model_t *m, lumo_rc_model_acc_t *a, const lumo_rc_model_obs_t *o,
                               int n_blocks, double bpp);
// Quality-model update: IDR frames move their level's D0 at once; every frame is collected, and a
// frame of level 0 or 1 moves the D0 of every level 1..6 that collected frames, then clears the sums.
// As for the rate, a level's first update takes the fit of D0 itself.
void lumo_rc_model_update_quality(lumo_rc_model_t *m, lumo_rc_model_acc_t *a, const lumo_rc_model_obs_t *o);
// VMAF-model update of a displayed frame whose VMAF was measured.
void lumo_rc_model_update_vmaf(lumo_rc_model_t *m, const lumo_rc_model_obs_t *o, double vmaf);

// The most recent coded frames with their measured PSNR. The quality model moves its scale in
// bounded steps, the scales of levels 1..6 only when a frame of level 0 or 1 ends, and never its
// exponent, so on a clip unlike its starting set it stays decibels away for most of a period; the
// PSNR planner corrects its estimates by what the model missed on these frames.
constexpr int LUMO_RC_SCORE_HISTORY = 48;
struct lumo_rc_score_history_t {
    struct {
        int i_level;
        double d_q, d_x, d_score;
    } obs[LUMO_RC_SCORE_HISTORY];
    int i_count, i_next;
};
void lumo_rc_score_history_add(lumo_rc_score_history_t *h, const lumo_rc_model_obs_t *o);
// Per level, the mean of measured minus estimated PSNR over the remembered frames of that level
// under model m. A level with none takes the mean over the remembered frames of levels 1..6 (the
// key frame's miss says little of predicted frames), 0 when there are none either.
void lumo_rc_score_bias(const lumo_rc_score_history_t *h, const lumo_rc_model_t *m,
                        double bias[LUMO_RC_LEVELS]);
