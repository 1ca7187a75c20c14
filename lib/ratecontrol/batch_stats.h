// Batch statistics: the lookahead analysis of a decided batch condensed into per-frame
// statistics, frame and batch flags, complexity, poise, mbtree propagation and boost.
#pragma once

#include <cstdint>

struct lumo_frame_t;

// One record of the batch, built at the start of planning and dropped at its end.
struct lumo_frame_stats_t {
    int i_poc;
    int i_coded_order;
    int i_level;
    int64_t i_I; // intra cost sum, normalised
    int64_t i_P; // best cost sum, normalised
    int64_t i_C; // capped cost, normalised
    int i_n_inter;
    int i_n_second; // inter blocks whose second-reference cost is their best and below intra
    int i_m, i_k, i_j;
    int i_ax, i_ay;     // mean absolute vector components over the inter blocks
    int64_t i_vx, i_vy; // their variances
    double d_rx, d_ry;
    int i_n_moving;
    int i_z;    // vector components pointing away from the centre minus those pointing towards it
    double d_G; // noise level
    uint8_t i_type;
    double d_chain; // chain weight of the boost
};

// What the statistics need of the configuration.
struct lumo_batch_cfg_t {
    int i_blocks;       // N: analysis blocks per frame
    int i_cols, i_rows; // analysis block grid
    int i_block;        // analysis block side in source samples (16 or 32)
    int i_width, i_height;
    int i_sb_size;
    int b_texture_class; // measure the texture class (else it stays 80)
    int i_keyframe_max;
    int i_rc_mode;
    int i_tune;
    int i_qp;
    int i_res_class;
    int b_mbtree;
};

// Algorithms of one batch in order: per-frame statistics (with mbtree propagation), complexity,
// poise, frame flags, batch flags and boost. list[0 .. n) in display order, the first n_carried
// records carried over from the previous batch; stats holds n entries. Results land in the frame
// records. 0, or -1 when the propagation buffers cannot be had.
[[nodiscard]] int lumo_batch_gather(const lumo_batch_cfg_t *cfg, lumo_frame_t **list, int n, int n_carried,
                                    lumo_frame_stats_t *stats);

// ---- helpers of the boost, exposed for tests (s: the batch's statistics, f: a position) ----

// Predicted share psi(f), with the batch's static-background and motion-class flags.
double lumo_boost_share(const lumo_batch_cfg_t *cfg, const lumo_frame_stats_t *s,
                        const lumo_frame_t *const *list, int f);
// Benefit beta(f, Q).
double lumo_boost_benefit(const lumo_batch_cfg_t *cfg, const lumo_frame_stats_t *s,
                          const lumo_frame_t *const *list, int f, int qindex);
