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
    int i_set; // the starting set these parameters came from
};

// Loads starting set 0..11 (clamped).
void lumo_rc_model_init(lumo_rc_model_t *m, int set);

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
