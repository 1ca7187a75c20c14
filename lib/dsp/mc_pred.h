// Block-level AV1 inter prediction for the reconstruction driver and mode decision: one block
// from one reference (translation, scaled references, warp), compound blends, inter-intra.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/mc.h"

struct lumo_warp_shear_t;

// A reference plane as the prediction reads it.
struct lumo_mc_ref_t {
    const uint8_t *p_plane; // sample (0, 0) of the plane
    ptrdiff_t i_stride;
    // Luma size of the reference frame (AV1 RefUpscaledWidth, RefFrameHeight); positions beyond
    // the plane's last sample ((size + ss) >> ss) - 1 read the edge sample, as AV1 clamps them.
    // Intra block copy passes MiCols * 4 and MiRows * 4 here and in i_cur_w/i_cur_h.
    int i_frame_w, i_frame_h;
    // Samples beyond each plane edge that are known to repeat the edge sample (0 if unknown).
    // Within that border the kernels read the plane directly, beyond it a clamped copy is built.
    int i_border;
};

// One prediction: what the caller derives from the mode-info map for a plane.
struct lumo_mc_block_t {
    int i_x, i_y;         // top-left sample of the block in the plane
    int i_w, i_h;         // size in plane samples: 2..128 each (w even)
    int i_ss_x, i_ss_y;   // plane subsampling (0 for luma)
    int i_mv_x, i_mv_y;   // motion vector in 1/8 luma sample (AV1 Mv[..][1], Mv[..][0])
    int i_filter_x;       // interpolation filter of the horizontal pass (InterpFilters[..][1])
    int i_filter_y;       // of the vertical pass (InterpFilters[..][0]); intra block copy: bilinear
    int i_cur_w, i_cur_h; // luma size of the current frame (FrameWidth, FrameHeight)
};

// Caller-owned scratch, one per worker (large enough for a 2:1 scaled 128x128 block).
constexpr int LUMO_MC_EMU_STRIDE = 272;
struct lumo_mc_scratch_t {
    uint8_t emu[LUMO_MC_EMU_STRIDE * LUMO_MC_EMU_STRIDE];
    uint8_t mask[LUMO_MC_MAX_SIZE * LUMO_MC_MAX_SIZE];
};

// The AV1 block inter prediction of one block from one reference (motion vector scaling and
// the block inter prediction process). dst8 not null: the final 8-bit prediction of a single
// reference (also intra block copy and OBMC neighbours); otherwise dst16 receives the compound
// intermediate (LUMO_MC_PREP_BIAS added). Returns 0, or -1 for sizes or reference scales AV1
// does not allow (nothing written).
[[nodiscard]] int lumo_mc_predict(const lumo_mc_fns_t *t, const lumo_mc_ref_t *ref, const lumo_mc_block_t *b,
                                  uint8_t *dst8, uint16_t *dst16, ptrdiff_t dst_stride,
                                  lumo_mc_scratch_t *scratch);

// The AV1 block warp of a whole block (w, h multiples of 8) with a warp model whose shears are
// valid (lumo_warp_setup_shear returned 1); b's motion vector and filters are not used.
// Output as lumo_mc_predict. Returns 0, or -1 when the model is not valid or sizes are wrong.
// With a kernel table t the units go through its warp slot, else through the plain filter.
[[nodiscard]] int lumo_mc_predict_warp(const lumo_mc_ref_t *ref, const lumo_mc_block_t *b,
                                       const int32_t params[6], uint8_t *dst8, uint16_t *dst16,
                                       ptrdiff_t dst_stride, lumo_mc_scratch_t *scratch,
                                       const lumo_mc_fns_t *t = nullptr);

// Compound blends of two intermediates a and b (stride ab_stride) into the 8-bit dst:
// COMPOUND_AVERAGE.
void lumo_mc_blend_average(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint16_t *a,
                           const uint16_t *b, ptrdiff_t ab_stride, int w, int h);
// COMPOUND_DISTANCE with FwdWeight fwd (lumo_dist_weights) applied to a.
void lumo_mc_blend_distance(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint16_t *a,
                            const uint16_t *b, ptrdiff_t ab_stride, int w, int h, int fwd,
                            lumo_mc_scratch_t *scratch);
// COMPOUND_WEDGE / COMPOUND_DIFFWTD: mask holds the luma-size weights of a (wedge mask, or the
// luma difference mask from lumo_mc_fns_t::diffwtd); w, h are the plane's block size and the
// mask is subsampled for chroma planes as AV1 does.
void lumo_mc_blend_masked(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint16_t *a,
                          const uint16_t *b, ptrdiff_t ab_stride, const uint8_t *mask, ptrdiff_t mask_stride,
                          int w, int h, int ss_x, int ss_y, lumo_mc_scratch_t *scratch);
// Inter-intra: dst holds the 8-bit inter prediction and receives the blend with the intra
// prediction; mask weighs intra. Smooth inter-intra passes the plane-size lumo_ii_mask with
// ss 0; wedge inter-intra passes the luma wedge mask (sign 0) with the plane's subsampling.
void lumo_mc_interintra(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *intra,
                        ptrdiff_t intra_stride, const uint8_t *mask, ptrdiff_t mask_stride, int w, int h,
                        int ss_x, int ss_y, lumo_mc_scratch_t *scratch);
