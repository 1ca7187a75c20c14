// VMAF in the encoder: the per-picture score of every output picture (references in display
// order, reconstructions as frames end, scores fetched at output), and the 64x64 block weights
// of the perceptual tunes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/analysis.h"
#include "dsp/vmaf.h"

struct lumo_ivqa_t;

// Per-picture VMAF of one encoder.
struct lumo_vmaf_ctx_t {
    lumo_ivqa_t *p_lib;
    int i_sequence; // 1: pictures of a video
    int i_planes;   // 3: the pictures passed carry three planes
    int i_width, i_height;
    int b_ended; // the end of the references was passed
    double d_min, d_max, d_sum;
    int64_t i_count;
};

// Opens the per-picture VMAF for w x h 4:2:0 pictures (model 1 above 1920x1080 samples), with
// `workers` worker contexts. Result -1 (with "Can't calc vmaf, because csp is not CSP_I420\n")
// when the pictures are not 4:2:0: the encoder cannot open. When the library cannot open,
// "failed to init lumovmaf\n" is printed, *out stays nullptr and the result is 0: the encoder
// codes without VMAF.
[[nodiscard]] int lumo_vmaf_ctx_open(lumo_vmaf_ctx_t **out, int w, int h, int b_i420, int workers,
                                     const lumo_vmaf_fns_t *fns);
void lumo_vmaf_ctx_close(lumo_vmaf_ctx_t *c);
// A source picture in display order (its luma must stay valid until its score is fetched);
// luma nullptr ends the sequence. 0, or -1 with the message.
[[nodiscard]] int lumo_vmaf_ctx_add(lumo_vmaf_ctx_t *c, int64_t poc, const uint8_t *luma, ptrdiff_t stride);
// A reconstruction at the end of its frame; prints the failure and carries on.
void lumo_vmaf_ctx_submit(lumo_vmaf_ctx_t *c, int64_t poc, const uint8_t *luma, ptrdiff_t stride);
// The score of an output picture (clipped to 100, counted into minimum, maximum and sum), or -1
// when it cannot be had; the picture's entry is freed either way.
double lumo_vmaf_ctx_fetch(lumo_vmaf_ctx_t *c, int64_t poc);

// Block weights of the perceptual tunes: a single-picture VMAF instance for b x b blocks.
[[nodiscard]] lumo_ivqa_t *lumo_block_weights_open(int b, const lumo_vmaf_fns_t *fns);

// Weights of the b x b blocks (C = ceil(w / b) columns, R = ceil(h / b) rows, row-major) of a
// w x h luma plane readable 2 samples beyond every edge: each block is scored against its
// low-passed copy, and the blocks that score well below the picture's mean (under its 5th
// percentile) get a weight above 1, up to 1.35. Overlays, levels above 2 and pictures of fewer
// than two block rows or columns get weight 1 everywhere, as does a picture whose scoring fails
// ("IVQA ERROR at %d %d!\n" on standard output). Blocks at the right and bottom edge are scored
// over the b x b window that ends at the picture's edge. lowpass: a w x h buffer of the caller.
void lumo_block_weights(lumo_ivqa_t *inst, const lumo_analysis_fns_t *af, int b, const uint8_t *luma,
                        ptrdiff_t stride, int w, int h, int64_t poc, int b_overlay, int level,
                        uint8_t *lowpass, double *weights);
