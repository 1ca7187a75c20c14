// Screen-content and extra intra tools of the block mode decision: palette coding (k-means
// colours, colour cache, index maps), intra block copy (hash of the source's 8x8 blocks, the
// AV1 vector constraints and the SB wavefront's coded area) and filter intra, plus the frame
// state they need (palette map pool layout, the MV predictor of the block-vector syntax).
#pragma once

#include <cstdint>

#include "dsp/ipred.h"
#include "encoder/frame_enc.h"

// ---- frame level ----

// Opens the tool state when cfg.i_scc_tools is set and the sequence lets frames use screen
// content tools (frames then allow them, and intra block copy at level 2); *out stays nullptr
// otherwise. 0, or -1 when memory runs out.
[[nodiscard]] int lumo_intra_tools_open(lumo_frame_enc_t *fe, lumo_intra_tools_t **out);
void lumo_intra_tools_close(lumo_intra_tools_t *t);
// Bytes of the palette map pool the frame state needs (0 when the tools are off).
size_t lumo_palette_map_bytes(const lumo_frame_enc_t *fe);
// Before the SBs of a frame (header derived, source copied): frame switches, the map pool,
// the source hash and the MV predictor. 0, or -1 with a message.
[[nodiscard]] int lumo_intra_tools_frame_begin(lumo_frame_enc_t *fe);
// Gives a walk the MV predictor that intra block copy needs (no-op when the tools are off).
void lumo_intra_tools_bind(const lumo_frame_enc_t *fe, lumo_syntax_tile_t *t);

// ---- block level ----

// Prediction of one transform block of b for the tools it uses. Returns 1 when pred (stride
// LUMO_IPRED_STRIDE) was written (intra block copy), 0 when ib was completed for palette or
// filter intra or needs nothing (the caller predicts), -1 when the block cannot be predicted.
int lumo_intra_tools_predict(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, int plane, int x, int y,
                             int w, int h, lumo_ipred_block_t *ib, uint8_t *pred);

// Cost callback of the search: J of coding planes lo..hi of b as it stands (mode rate, palette
// maps and residual, luma transform type i_luma_type), with all coding state rolled back.
struct lumo_mode_eval_t {
    lumo_frame_enc_t *fe;
    lumo_syntax_tile_t *t;
    int i_sb_mi_row, i_sb_mi_col; // SB being searched
    int i_luma_type;
    int i_speed; // the SB's speed (0 fastest .. 9 slowest)
    void *p_opaque;
    int64_t (*cost)(void *opaque, lumo_block_rec_t *b, int lo, int hi);
    int64_t i_lambda; // the SB's Lagrange weight
};

// Rate (1/512 bits) of b's palette colour-index maps; 0 without palette.
int64_t lumo_intra_tools_map_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *b);

// Family searches. Each tries its candidates on b and, when one is strictly cheaper than *best,
// leaves b holding it and lowers *best (returns true); otherwise b is restored.
bool lumo_palette_search_luma(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best);
bool lumo_palette_search_chroma(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best);
bool lumo_filter_intra_search(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best);
// *best is the cost of all planes of the intra choice.
bool lumo_intrabc_search(const lumo_mode_eval_t *ev, lumo_block_rec_t *b, int64_t *best);

// Whether filter intra may be tried on b (sequence switch, size).
bool lumo_filter_intra_allowed(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b);

// ---- kernels (exposed for tests) ----

// k-means of 8-bit values given as a 256-bin histogram: refines k colours in place (at most
// 50 iterations, stopping when the squared error stops decreasing, keeping the better set).
// Returns the squared error of the colours kept.
int64_t lumo_kmeans_1d(const uint32_t hist[256], int k, int *colors);
// Index of the nearest colour (the lowest index on ties).
int lumo_palette_nearest(const uint8_t *colors, int n, int v);
// Whether an intra block copy vector (whole luma samples) may be used by b: the AV1 validity
// rule plus the area the SB wavefront has finished (row r-k done up to SB column c+k).
bool lumo_intrabc_dv_ok(const lumo_frame_enc_t *fe, const lumo_syntax_tile_t *t, const lumo_block_rec_t *b,
                        int dy, int dx);

// ---- gradient pre-filters of the luma mode search ----

// Dominant direction of the block's luma source in AV1 prediction angles (degrees in
// [22.5, 202.5): 90 vertical structures, 180 horizontal ones), from the structure tensor of its
// Sobel gradients; negative when undefined (flat, or no direction stands out).
double lumo_gradient_angle(const uint8_t *src, ptrdiff_t stride, int w, int h);
// Gradient histogram over the eight directional modes (V, H, D45, D135, D113, D157, D203, D67 in
// mode order 1..8): each sample's gradient magnitude lands in the mode whose angle is closest to
// the sample's edge direction; a mode's score is its bin over the mean bin, minus one (-1: no
// gradient along it, 0: average). Returns false when the block has no gradient.
bool lumo_gradient_mode_scores(const uint8_t *src, ptrdiff_t stride, int w, int h, double score[8]);
// Luma modes the search may leave out for b (bit per mode): SMOOTH_V unless the dominant angle is
// undefined or within 10 degrees of vertical, SMOOTH_H likewise for horizontal; at presets 8 and
// up, directional modes whose gradient score is below -0.8.
uint32_t lumo_intra_mode_gate(const lumo_frame_enc_t *fe, const lumo_block_rec_t *b, int speed);
