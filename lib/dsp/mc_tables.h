// Constant tables of AV1 inter prediction (interpolation and warp filters, masks, weights).
#pragma once

#include <cstdint>

// Interpolation filters [type][phase][tap]: 0 regular, 1 smooth, 2 sharp, 3 bilinear,
// 4 regular 4-tap, 5 smooth 4-tap (the 4-tap kernels serve dimensions of 4 samples or less).
extern const int16_t lumo_mc_subpel_filters[6][16][8];
// Warp filters indexed by the rounded sub-sample offset 0..192.
extern const int16_t lumo_warp_filters[193][8];
// Reciprocal table for the warp divisions, 14 fractional bits.
extern const uint16_t lumo_warp_div_lut[257];
// Overlapped prediction weights of the current block by overlap length.
extern const uint8_t lumo_obmc_mask_2[2];
extern const uint8_t lumo_obmc_mask_4[4];
extern const uint8_t lumo_obmc_mask_8[8];
extern const uint8_t lumo_obmc_mask_16[16];
extern const uint8_t lumo_obmc_mask_32[32];
// One-dimensional wedge master profiles.
extern const uint8_t lumo_wedge_master_oblique_odd[64];
extern const uint8_t lumo_wedge_master_oblique_even[64];
extern const uint8_t lumo_wedge_master_vertical[64];
// Wedge codebook [shape: tall, wide, square][wedge index] = {direction, x offset, y offset}.
extern const uint8_t lumo_wedge_codebook[3][16][3];
// Wedge index bits per block size (lumo_bsize_e order); 0 means no wedge for that size.
extern const uint8_t lumo_wedge_bits_table[22];
// Smooth inter-intra weights by distance from the block edge (scaled to 128 samples).
extern const uint8_t lumo_ii_weights_1d[128];
// Distance-weighted compound: thresholds and weight pairs.
extern const uint8_t lumo_quant_dist_weight[4][2];
extern const uint8_t lumo_quant_dist_lookup[4][2];
