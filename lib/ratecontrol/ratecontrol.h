// The rate-control record of an encoder: created at open with its side files, it plans each
// lookahead batch, gives every frame its QP and superblock map just before coding, and takes
// each frame's bits and quality after coding (on the caller's thread, in coded order).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ratecontrol/rc_log.h"
#include "ratecontrol/rc_model.h"
#include "ratecontrol/rc_plan.h"
#include "ratecontrol/rc_sidefile.h"

struct lumo_settings_t;
struct lumo_pic_quality_t;

// What rate control needs of the stream beyond the parameters.
struct lumo_rc_geom_t {
    int i_blocks;  // analysis blocks per frame
    int i_sb_size; // 64 or 128
    int i_sb_cols; // superblocks per row and column
    int i_sb_rows;
    int b_chroma;   // the pictures have chroma planes
    int b_measure;  // the per-frame line is printed (by mode; "psnr not measured" for unmeasured frames)
    int b_allintra; // all frames are IDR frames by configuration
    int i_la_shift; // 1: the analysis blocks are 32x32 source samples (of the halved picture), 0: 16x16
};

// A frame's superblock QPs, as the frame encoder takes them.
struct lumo_rc_sb_map_t {
    int b_active;      // the QPs differ: the frame signals delta-q at this resolution
    int i_res_log2;    // 0..2
    uint8_t *p_qp;     // per superblock, raster order (i_sb_cols x i_sb_rows)
    int64_t *p_lambda; // Lagrange weight of each superblock
};

// What a coded frame reports back.
struct lumo_rc_frame_result_t {
    int64_t i_bits;
    const lumo_pic_quality_t *p_quality; // measured PSNR (and SSIM, VMAF)
    int b_measured;                      // p_quality holds this frame's measures
    double d_qpa;                        // average superblock QP
    int b_fg;                            // film grain signalled
    int b_shown;                         // the frame's packet displays it
};

struct lumo_rc_t {
    const lumo_settings_t *p_param; // the encoder's completed parameters
    lumo_rc_geom_t geom;
    int i_score_type; // 0 PSNR, 1 SSIM, 2 block weights
    FILE *p_trace;    // planning reports (standard output)

    lumo_rc_qpfile_t qpfile, deltaq;
    int b_qpfile, b_deltaq;
    FILE *p_stat_out;
    int b_stat_failed; // writing the statistics failed (reported once)
    lumo_rc_log_t log;

    double d_frame_bits; // target bits per frame
    double d_bpp;        // bits-per-pixel factor of the models' updates
    double d_idr_ratio;  // largest period bitrate over the target
    int b_bframes;       // the stream may code B frames (superblock weights)

    lumo_rc_model_t model[3]; // 0: planning, 1: sequence estimates, 2: updated after each frame
    lumo_rc_model_acc_t acc;
    lumo_rc_score_history_t scores;      // constant PSNR: recent frames and their PSNR
    double d_score_bias[LUMO_RC_LEVELS]; // constant PSNR: what the quality model misses, per level
    double d_buffer;                     // allocated minus spent bits
    double d_debt;       // all-IDR bit-rate modes: target minus spent bits, paid back over the next frames
    double d_score_debt; // all-IDR constant PSNR: target minus measured PSNR, summed

    // the current period
    int i_base, i_arf_qp;
    int i_period;                          // periods planned so far
    int i_frames_left;                     // frames of the period still to code
    int i_frames_coded;                    // frames of the period coded
    int i_period_frames;                   // frames in the period
    double d_period_target, d_period_left; // bits: target of the period and what is left of it
    double d_period_bits, d_period_score;  // spent bits and summed scores of the period's frames
    int i_last_reinit_poc;                 // last display number that reset the sequence models

    // planners kept from period to period
    lumo_rc_oabr_t oabr;
    lumo_rc_mabr_t mabr;
    int i_class;     // complexity class of the last batch (7..11), -1 before any
    int i_prev_base; // base of the previous period, -1 before any
    int b_first_period;
    double d_max_buf_ratio;
    int i_lookahead_frames; // pictures the lookahead holds (input and decided lists), set by the caller

    // superblock maps
    int i_sb_count;
    lumo_rc_sb_map_t map;
    int *p_offsets; // delta-q file offsets of the current frame
};

// Opens rate control for a completed parameter record: the QP file, the delta-q file and the
// statistics output (whose header is written), and the models. *prc is null after a failure,
// which has been reported.
int lumo_rc_open(lumo_rc_t **prc, const lumo_settings_t *p, const lumo_rc_geom_t *g);
// Closes every file and frees the record; accepts null and a half-opened record.
void lumo_rc_close(lumo_rc_t *rc);

// Plans a lookahead batch (display order, batch statistics already gathered): the new-period
// mark, then the planner of the mode.
void lumo_rc_plan_batch(lumo_rc_t *rc, lumo_frame_t *const *f, int n);

// The QP of a frame about to be coded, with its superblock map (valid until the next call).
// next[0..n_next) are the decided frames that follow it in coded order.
int lumo_rc_frame_qp(lumo_rc_t *rc, lumo_frame_t *f, lumo_frame_t *const *next, int n_next,
                     const lumo_rc_sb_map_t **map);

// Accounts a coded frame: bit buffer, model updates, period accounting, the per-frame line and
// the statistics line. -1 when the statistics file could not be written (reported once).
int lumo_rc_frame_done(lumo_rc_t *rc, lumo_frame_t *f, const lumo_rc_frame_result_t *r);
