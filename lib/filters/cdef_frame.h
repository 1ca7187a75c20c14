// Frame-level CDEF: the AV1 constrained directional enhancement of every 8x8 block, reading the
// deblocked frame and writing the filtered samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/deblock_frame.h"

struct lumo_cdef_fns_t;

// The deblocked samples CDEF reads; the filtered samples go to the planes of lumo_lf_frame_t,
// which may alias these only outside the block being filtered (use a separate copy for whole
// frames).
struct lumo_cdef_src_t {
    const uint8_t *p_plane[3];
    ptrdiff_t i_stride[3];
};

// Strengths of one CDEF list entry as the filter uses them.
struct lumo_cdef_strength_t {
    int i_y_pri, i_y_sec; // 0..15; 0, 1, 2, 4
    int i_uv_pri, i_uv_sec;
};

// Filters the 8x8 blocks of the 64x64 luma block (fbr, fbc) (in 64-sample units) with the given
// strengths: 8x8 blocks whose four 4x4 units are all skipped stay unfiltered. plane_mask selects
// the planes (bit 0 luma, bits 1-2 chroma).
// dirs, when given, keeps the directions and variances of the 8x8 blocks for a caller that
// filters the same block of the same input with several strengths (they depend on the input
// alone): they are computed on the first call for a block and read on the next ones.
struct lumo_cdef_dirs_t {
    int i_fbr = -1, i_fbc = -1; // the 64x64 block they belong to (-1: none yet)
    uint8_t dir[64];
    uint32_t var[64];
};
void lumo_cdef_block64(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f, const lumo_cdef_src_t *src,
                       int fbr, int fbc, const lumo_cdef_strength_t *s, int plane_mask,
                       lumo_cdef_dirs_t *dirs = nullptr);

// The whole-frame AV1 CDEF with the frame's strength list and the per-64x64 indices of the
// frame state (-1: not filtered). Nothing happens when CDEF is off for the frame (sequence
// switch, coded lossless, intra block copy). Copies the deblocked frame aside first; returns 0,
// or -1 when that copy cannot be allocated (the frame is then left deblocked).
[[nodiscard]] int lumo_cdef_frame(const lumo_cdef_fns_t *dsp, const lumo_lf_frame_t *f);
