// Distortion kernels: SAD, variance, SSE, SATD, SSIM window statistics and the lookahead's comb
// measure.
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
// One source block against n candidates at once (n = 4 or 8 by slot), on every second row as the
// half-row SAD: sads[k] gets the SAD of cand[k]. All candidates share one stride.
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
// Vertical comb statistics of a w x h block (h >= 3): sums[0] = sum |x(r, c) - x(r + 1, c)| and
// sums[1] = sum |x(r, c) - x(r + 2, c)| over rows 0..h-3 and all columns.
typedef void (*lumo_comb_fn_t)(const uint8_t *src, ptrdiff_t stride, int w, int h, uint32_t sums[2]);

struct lumo_dist_fns_t {
    lumo_sad_fn_t sad[LUMO_TX_SIZES_ALL];               // 1
    lumo_sad_fn_t sad_half[LUMO_TX_SIZES_ALL];          // 2
    lumo_var_fn_t var[LUMO_TX_SIZES_ALL];               // 3
    lumo_sse_fn_t sse;                                  // 4
    lumo_sad_fn_t satd[LUMO_TX_SIZES_ALL];              // 5
    lumo_sad_multi_fn_t sad_half_x4[LUMO_TX_SIZES_ALL]; // 6
    lumo_sad_multi_fn_t sad_half_x8[LUMO_TX_SIZES_ALL]; // 7
    lumo_ssim_stats_fn_t ssim_stats;                    // 8
    lumo_ssim_end_fn_t ssim_end;                        // 9
    lumo_comb_fn_t comb;                                // 10
};

// Plain kernels in every slot, then the SSSE3 (LUMO_SIMD_SSSE3) and AVX2 (LUMO_SIMD_AVX2) overrides.
void lumo_dist_init(lumo_dist_fns_t *t, uint32_t i_cpu);
void lumo_dist_init_ssse3(lumo_dist_fns_t *t);      // dist_ssse3.cpp
void lumo_dist_init_avx2(lumo_dist_fns_t *t);       // dist_avx2.cpp
void lumo_dist_stats_init_avx2(lumo_dist_fns_t *t); // dist_stats_avx2.cpp: the comb slot

// SSIM of one window from its summed statistics (s1 = sum a, s2 = sum b, ss = sum a^2 + b^2,
// s12 = sum a * b over 64 sample pairs), in single precision after the integer products.
float lumo_ssim_window(int32_t s1, int32_t s2, int32_t ss, int32_t s12);
