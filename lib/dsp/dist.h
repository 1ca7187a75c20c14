// Distortion and block statistics kernels: SAD, variance, SSE, SATD, SSIM window statistics and
// the small analysis measures of motion search, partition pruning and the lookahead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av1_consts.h"

// Per-size slots follow lumo_txsize_e (4x4, 8x8, ..., 64x16). Samples are 8-bit.

// Sum of |a - b| over the block (every row, or rows 0, 2, 4, ... for the half-row slots).
typedef uint32_t (*lumo_sad_fn_t)(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride);
// Difference variance with d = a - b: returns sum(d^2) - sum(d)^2 / (w * h) (integer division)
// and stores sum(d^2) in *p_sse.
typedef uint32_t (*lumo_var_fn_t)(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride,
                                  uint32_t *p_sse);
// Sum of (a - b)^2 over any w x h area (w, h >= 0), for whole planes too.
typedef uint64_t (*lumo_sse_fn_t)(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride,
                                  int w, int h);
// Sum of (x - y)^2 over n 16-bit values (n >= 0).
typedef uint64_t (*lumo_coef_sse_fn_t)(const int16_t *x, const int16_t *y, int n);
// One source block against n candidates at once (n = 4 or 8 by slot); sads[k] gets the SAD of
// cand[k]. All candidates share one stride.
typedef void (*lumo_sad_multi_fn_t)(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *const *cand,
                                    ptrdiff_t cand_stride, uint32_t *sads);
// SSIM statistics of two horizontally adjacent 4x4 blocks: sums[k] = {sum a, sum b,
// sum a^2 + b^2, sum a * b} of block k (a at columns 4k..4k+3).
typedef void (*lumo_ssim_stats_fn_t)(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b,
                                     ptrdiff_t b_stride, int32_t sums[2][4]);
// Sum of the SSIM values of n (1..4) windows, added in window order in single precision: window i
// adds up the block statistics s0[i], s0[i + 1], s1[i], s1[i + 1] (two rows of block statistics,
// n + 1 entries each).
typedef float (*lumo_ssim_end_fn_t)(const int32_t (*s0)[4], const int32_t (*s1)[4], int n);
// Number of coefficients with |c| >= thr in a w x h block of row stride 128 (w, h 1..128).
typedef int (*lumo_coef_count_fn_t)(const int16_t *c, int w, int h, int thr);
// Activity of a w x h block (1..128 each) by type: LUMO_ACT_VARIANCE gives
// sum(x^2) - sum(x)^2 / (w * h) (w * h times the variance, integer division), LUMO_ACT_GRADIENT
// the sum of |x(r, c + 1) - x(r, c)| and |x(r + 1, c) - x(r, c)| inside the block.
typedef uint64_t (*lumo_activity_fn_t)(const uint8_t *src, ptrdiff_t stride, int w, int h, int type);
// Largest minus smallest sample of a w x h block (1..128 each).
typedef int (*lumo_range_fn_t)(const uint8_t *src, ptrdiff_t stride, int w, int h);
// Sums over the 13 rows around src (rows -6..6) for w consecutive columns (w 1..128):
// dst[c] = sum x(r, c), or sum x(r, c)^2 for the squares slot.
typedef void (*lumo_col_sums_fn_t)(uint32_t *dst, const uint8_t *src, ptrdiff_t stride, int w);
// Vertical comb statistics of a w x h block (h >= 3): sums[0] = sum |x(r, c) - x(r + 1, c)| and
// sums[1] = sum |x(r, c) - x(r + 2, c)| over rows 0..h-3 and all columns.
typedef void (*lumo_comb_fn_t)(const uint8_t *src, ptrdiff_t stride, int w, int h, uint32_t sums[2]);
// Sums of the 4x4 blocks of a w x h area (multiples of 4, w <= 128): dst[(y / 4) * 32 + x / 4].
typedef void (*lumo_sums4x4_fn_t)(uint16_t *dst, const uint8_t *src, ptrdiff_t stride, int w, int h);
// Smallest and largest entry of bw x bh 4x4 sums (row stride 32), as floats; bw, bh >= 1.
typedef void (*lumo_sums_minmax_fn_t)(const uint16_t *sums, int bw, int bh, float *p_min, float *p_max);

enum lumo_activity_type_e { LUMO_ACT_VARIANCE = 0, LUMO_ACT_GRADIENT = 1 };

constexpr int LUMO_SUMS4X4_STRIDE = 32;
constexpr int LUMO_COEF_STRIDE = 128;

struct lumo_dist_fns_t {
    lumo_sad_fn_t sad[LUMO_TX_SIZES_ALL];               // 1
    lumo_sad_fn_t sad_half[LUMO_TX_SIZES_ALL];          // 2
    lumo_var_fn_t var[LUMO_TX_SIZES_ALL];               // 3
    lumo_sse_fn_t sse;                                  // 4
    lumo_sad_fn_t satd[LUMO_TX_SIZES_ALL];              // 5
    lumo_coef_sse_fn_t coef_sse;                        // 6
    lumo_sad_multi_fn_t sad_x4[LUMO_TX_SIZES_ALL];      // 7
    lumo_sad_multi_fn_t sad_x8[LUMO_TX_SIZES_ALL];      // 8
    lumo_sad_multi_fn_t sad_half_x4[LUMO_TX_SIZES_ALL]; // 9
    lumo_sad_multi_fn_t sad_half_x8[LUMO_TX_SIZES_ALL]; // 10
    lumo_ssim_stats_fn_t ssim_stats;                    // 11
    lumo_ssim_end_fn_t ssim_end;                        // 12
    lumo_coef_count_fn_t coef_count;                    // 13
    lumo_activity_fn_t activity;                        // 14
    lumo_range_fn_t block_range;                        // 15
    lumo_col_sums_fn_t col_sum13;                       // 16
    lumo_col_sums_fn_t col_sqsum13;                     // 17
    lumo_comb_fn_t comb;                                // 18
    lumo_sums4x4_fn_t sums4x4;                          // 19
    lumo_sums_minmax_fn_t sums_minmax;                  // 20
};

// Plain kernels in every slot, then the SSSE3 (LUMO_SIMD_SSSE3) and AVX2 (LUMO_SIMD_AVX2) overrides.
void lumo_dist_init(lumo_dist_fns_t *t, uint32_t i_cpu);
void lumo_dist_init_ssse3(lumo_dist_fns_t *t);      // dist_ssse3.cpp
void lumo_dist_init_avx2(lumo_dist_fns_t *t);       // dist_avx2.cpp
void lumo_dist_stats_init_avx2(lumo_dist_fns_t *t); // dist_stats_avx2.cpp: slots 13 to 19

// SSIM of one window from its summed statistics (s1 = sum a, s2 = sum b, ss = sum a^2 + b^2,
// s12 = sum a * b over 64 sample pairs), in single precision after the integer products.
float lumo_ssim_window(int32_t s1, int32_t s2, int32_t ss, int32_t s12);
