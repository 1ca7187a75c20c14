// Intra prediction kernels (AV1 intra, chroma-from-luma and palette prediction) and the complete
// AV1 intra prediction of one transform block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av1_consts.h"

// Row stride, in bytes, of every prediction buffer the kernels write.
constexpr int LUMO_IPRED_STRIDE = 128;
// Row stride, in elements, of the subsampled-luma buffer of chroma-from-luma (blocks up to 32x32).
constexpr int LUMO_CFL_STRIDE = 32;
// Largest edge the intra edge filter handles: a 64-sample side plus 64 more plus the corner.
constexpr int LUMO_IPRED_MAX_EDGE = 129;

// Edge conventions shared by the kernels below. `top` points at AboveRow[0] of the AV1 process:
// top[-1] is the top-left corner and top[0..w+h-1] the row above (already extended to the right).
// `left` points at LeftCol[0]: left[-1] is the corner as seen by the left edge (it may differ from
// top[-1] once the edges were upsampled) and left[0..w+h-1] the column to the left.
// Every kernel writes w x h samples to `dst` with row stride LUMO_IPRED_STRIDE.

// Per-size predictors; the size is the slot (lumo_txsize_e order).
typedef void (*lumo_ipred_fn_t)(uint8_t *dst, const uint8_t *top, const uint8_t *left);
// Fills the block with v (0..255), the result of DC prediction.
typedef void (*lumo_ipred_fill_fn_t)(uint8_t *dst, int v);
// Directional prediction for an AV1 prediction angle in degrees (a directional mode's nominal
// angle plus 3 * delta, delta -3..3: 36..212), with the edges upsampled to half-sample positions
// where upsample_above / upsample_left is 1 (the edge then holds 2*(w+h)-1 samples from index -2).
// 90 copies the row above, 180 the column to the left.
typedef void (*lumo_ipred_dir_fn_t)(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h,
                                    int angle, int upsample_above, int upsample_left);
// Recursive filter intra, mode 0..4 (lumo_filter_intra_mode_e), w and h 4..32.
typedef void (*lumo_ipred_filter_fn_t)(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h,
                                       int mode);
// Chroma-from-luma luma subsampling for a w x h chroma block (4..32). `luma` points at the luma
// sample co-located with the block's top-left chroma sample; luma_w and luma_h (multiples of 4, at
// least 4) count the reconstructed luma columns and rows available from there, and positions past
// them repeat the last available one. Each output (stride LUMO_CFL_STRIDE) is the 2x2, 2x1, 1x2 or
// 1x1 luma sum scaled to 8 times the sample value. Returns the sum of all outputs.
typedef int (*lumo_cfl_luma_fn_t)(int16_t *dst, const uint8_t *luma, ptrdiff_t stride, int w, int h, int ss_x,
                                  int ss_y, int luma_w, int luma_h);
// Chroma-from-luma prediction in place: dst holds the DC prediction and becomes
// clip(dc + round2signed(alpha * (luma - avg), 6)); alpha -16..16, avg the rounded luma average.
typedef void (*lumo_cfl_pred_fn_t)(uint8_t *dst, const int16_t *luma, int avg, int alpha, int w, int h);
// AV1 intra edge filter of strength 1..3 over sz (2..LUMO_IPRED_MAX_EDGE) samples: reads
// src[0..sz-1], writes dst[1..sz-1]; dst[0] (the corner) is left alone. dst and src do not overlap.
typedef void (*lumo_edge_filter_fn_t)(uint8_t *dst, const uint8_t *src, int sz, int strength);
// AV1 edge upsampling of num_px (1..16) samples: reads src[-1..num_px-1], writes
// dst[-2..2*num_px-2]. dst and src do not overlap.
typedef void (*lumo_edge_upsample_fn_t)(uint8_t *dst, const uint8_t *src, int num_px);
// Palette prediction: dst = pal[map] for a w x h block (4..64); map indices are 0..7.
typedef void (*lumo_pal_pred_fn_t)(uint8_t *dst, const uint8_t *pal, const uint8_t *map, ptrdiff_t map_stride,
                                   int w, int h);
// Palette prediction of both chroma planes from one index map.
typedef void (*lumo_pal_pred2_fn_t)(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *pal_u,
                                    const uint8_t *pal_v, const uint8_t *map, ptrdiff_t map_stride, int w,
                                    int h);

struct lumo_ipred_fns_t {
    lumo_ipred_fn_t smooth[LUMO_TX_SIZES_ALL];
    lumo_ipred_fn_t smooth_v[LUMO_TX_SIZES_ALL];
    lumo_ipred_fn_t smooth_h[LUMO_TX_SIZES_ALL];
    lumo_ipred_fn_t paeth[LUMO_TX_SIZES_ALL];
    lumo_ipred_fill_fn_t fill[LUMO_TX_SIZES_ALL];
    lumo_ipred_dir_fn_t dir;
    lumo_ipred_filter_fn_t filter;
    lumo_cfl_luma_fn_t cfl_luma;
    lumo_cfl_pred_fn_t cfl_pred;
    lumo_edge_filter_fn_t edge_filter;
    lumo_edge_upsample_fn_t edge_upsample;
    lumo_pal_pred_fn_t pal_pred;
    lumo_pal_pred2_fn_t pal_pred2;
};

// Plain kernels for every slot, then SSSE3 (LUMO_SIMD_SSSE3) and AVX2 (LUMO_SIMD_AVX2) overrides.
void lumo_ipred_init(lumo_ipred_fns_t *t, uint32_t i_cpu);
void lumo_ipred_init_ssse3(lumo_ipred_fns_t *t); // ipred_ssse3.cpp
void lumo_ipred_init_avx2(lumo_ipred_fns_t *t);  // ipred_avx2.cpp
void lumo_cfl_init_c(lumo_ipred_fns_t *t);       // cfl.cpp
void lumo_cfl_init_ssse3(lumo_ipred_fns_t *t);   // cfl_ssse3.cpp
void lumo_cfl_init_avx2(lumo_ipred_fns_t *t);    // cfl_avx2.cpp
void lumo_pal_init_c(lumo_ipred_fns_t *t);       // pal.cpp
void lumo_pal_init_ssse3(lumo_ipred_fns_t *t);   // pal_ssse3.cpp
void lumo_pal_init_avx2(lumo_ipred_fns_t *t);    // pal_avx2.cpp

// AV1 constants (ipred_tables.cpp, generated).
extern const uint8_t lumo_sm_weights[128];         // weights of size n start at n - 4
extern const int16_t lumo_dr_intra_derivative[90]; // by angle in degrees
extern const int8_t lumo_filter_intra_taps[5][8][7];
extern const uint8_t lumo_mode_to_angle[13];
extern const uint8_t lumo_intra_edge_kernel[3][5];

// Transform-size slot of a w x h block, or -1 when no transform has that size.
int lumo_ipred_tx_slot(int w, int h);
// AV1 DC prediction value from the w and h edge samples that are available; 128 without any.
// Blocks with sides 2:1 or 4:1 divide by w + h through a multiply, exactly as integer division.
int lumo_ipred_dc_value(const uint8_t *top, const uint8_t *left, int w_log2, int h_log2, bool b_have_top,
                        bool b_have_left);
// AV1 intra edge filter strength (0..3) and upsampling decision for a w x h transform block whose
// prediction angle differs by `delta` degrees from the edge's direction; smooth is the filter type
// (1 when the block above or left uses a SMOOTH, SMOOTH_V or SMOOTH_H mode).
int lumo_ipred_edge_strength(int w, int h, bool b_smooth, int delta);
bool lumo_ipred_use_upsample(int w, int h, bool b_smooth, int delta);

// One transform block for the complete AV1 intra prediction process.
//
// The caller derives the availability from its mode-info map exactly as the AV1 decoder does
// (haveLeft = left neighbour available or the block is not in the first column of the block's
// transform blocks, ...); this function does everything from the edge arrays on.
struct lumo_ipred_block_t {
    const uint8_t *p_src;     // reconstructed plane at the block's top-left sample; neighbours
    ptrdiff_t i_stride;       // are read at rows y-1 .. y+2h-1 and columns x-1 .. x+2w-1
    int i_plane;              // 0 luma, 1 and 2 chroma
    int i_x, i_y;             // block position in the plane, in samples
    int i_w, i_h;             // transform block size, a size of lumo_txsize_e
    int i_plane_w, i_plane_h; // (MiCols * 4) >> ss_x and (MiRows * 4) >> ss_y: samples past them
                              // are never read; edges repeat the last one as AV1 does
    bool b_have_left, b_have_above, b_have_above_right, b_have_below_left;
    int i_mode;              // LUMO_DC_PRED..LUMO_PAETH_PRED; LUMO_UV_CFL_PRED on chroma
    int i_angle_delta;       // -3..3, directional modes only
    bool b_smooth_neighbour; // the block above or left uses a smooth mode (edge filter type)
    bool b_edge_filter;      // enable_intra_edge_filter of the sequence
    int i_filter_mode;       // -1 none, 0..4 filter intra (luma only, blocks up to 32x32)
    // Chroma-from-luma (i_mode LUMO_UV_CFL_PRED, blocks up to 32x32): the cfl_luma output for this
    // block, its rounded average Round2(sum, log2(w) + log2(h)), and alpha -16..16.
    const int16_t *p_cfl_luma;
    int i_cfl_avg;
    int i_cfl_alpha;
    // Palette (blocks up to 64x64): when p_palette is set, dst = p_palette[p_pal_map[..]] and all
    // of the above except the size is ignored. p_pal_map points at this block's first index.
    const uint8_t *p_palette;
    const uint8_t *p_pal_map;
    ptrdiff_t i_pal_stride;
};

// Writes the prediction of the block to dst (row stride LUMO_IPRED_STRIDE, i_w x i_h samples).
// Returns 0, or -1 (with a message) when the description is not one AV1 can produce.
[[nodiscard]] int lumo_ipred_predict(const lumo_ipred_fns_t *t, uint8_t *dst, const lumo_ipred_block_t *b);
