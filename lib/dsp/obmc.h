// AV1 overlapped block motion compensation: masks, overlap geometry and blending.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumo_mc_fns_t;

// The AV1 weights of the current prediction for an overlap of the given length (2, 4, 8, 16;
// any other length gets the 32-entry mask, as AV1 does). Index 0 is next to the neighbour.
const uint8_t *lumo_obmc_mask(int length);

// Size of one neighbour's overlap region, in plane samples, as AV1 derives it.
// pass 0: neighbour above; pass 1: neighbour to the left. w, h: the block in plane samples;
// step4: the neighbour's extent along the shared edge in 4x4 luma units, already clipped to
// 2..16 by the caller's scan. ss_x/ss_y: the plane's subsampling.
void lumo_obmc_overlap_size(int pass, int w, int h, int step4, int ss_x, int ss_y, int *pred_w, int *pred_h);

// Blends one neighbour's 8-bit prediction nb (pred_w x pred_h, the region's top-left at dst)
// into the block's prediction in place, with the mask of the overlap length.
void lumo_obmc_blend(const lumo_mc_fns_t *t, int pass, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *nb,
                     ptrdiff_t nb_stride, int pred_w, int pred_h);
