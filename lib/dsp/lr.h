// Loop-restoration kernels: the AV1 Wiener filter and the AV1 self-guided filter (box filters of
// radius 2 and 1, then the projection of the two outputs).
#pragma once

#include <cstddef>
#include <cstdint>

// Inputs are 8-bit blocks padded by this many samples on every side; the caller fills the padding
// the way AV1 fetches samples beyond the unit (frame edges clamped, stripe boundary rows).
constexpr int LUMO_LR_PAD = 3;
// Widest block a kernel accepts: a restoration unit may reach 1.5 times the 256-sample maximum.
constexpr int LUMO_LR_MAX_W = 384;
// Tallest block: one stripe of 64 rows.
constexpr int LUMO_LR_MAX_H = 64;

// AV1 Wiener filter of a w x h block: the horizontal taps, rounding by 3 with the intermediate
// clip, then the vertical taps and rounding by 11. Taps are the full 7-tap filters (sum 128).
// src points at the block's first sample; rows -3..h+2 and columns -3..w+2 are read.
typedef void (*lumo_lr_wiener_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                    ptrdiff_t src_stride, int w, int h, const int16_t hf[7],
                                    const int16_t vf[7]);
// AV1 box filter of one self-guided pass over a w x h block (radius 2 for pass 0, 1 for pass 1),
// eps from the parameter set: writes the filtered values with 4 extra fraction bits to flt
// (stride flt_stride, in elements). Reads rows -3..h+2 and columns -3..w+2 of src.
typedef void (*lumo_lr_box_fn_t)(int32_t *flt, ptrdiff_t flt_stride, const uint8_t *src, ptrdiff_t src_stride,
                                 int w, int h, int eps);
// AV1 self-guided projection: dst = Clip1(Round2(w1 * u + w0 * f0 + w2 * f1, 11)), u = src << 4,
// w2 = 128 - w0 - w1; a null f0 or f1 (pass with radius 0) stands for u.
typedef void (*lumo_lr_sgr_mix_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                     ptrdiff_t src_stride, const int32_t *f0, const int32_t *f1,
                                     ptrdiff_t flt_stride, int w, int h, int w0, int w1);

// Wiener statistics of a w x h unit for the encoder's filter search: with a = the truncated mean
// of the reconstruction block and the win x win window (7 luma, 5 chroma) of reconstruction samples
// around each sample (rec padded by 3), M[i] = sum (src - a) * (window[i] - a) and
// H[i * win * win + j] = sum (window[i] - a) * (window[j] - a), windows in raster order.
typedef void (*lumo_lr_wiener_stats_fn_t)(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec,
                                          ptrdiff_t rec_stride, int w, int h, int win, int64_t *M,
                                          int64_t *H);
// Self-guided projection statistics: with u = 16 * rec, s = 16 * src - u, g0 = f0 - u, g1 = f1 - u,
// H[0] = sum g0^2, H[1] = sum g0 * g1, H[2] = sum g1^2, C[0] = sum g0 * s, C[1] = sum g1 * s (a null
// f0 or f1 makes its terms 0). Sums, not means.
typedef void (*lumo_lr_proj_stats_fn_t)(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec,
                                        ptrdiff_t rec_stride, const int32_t *f0, const int32_t *f1,
                                        ptrdiff_t flt_stride, int w, int h, int64_t H[3], int64_t C[2]);
// Sum of squared differences of two w x h blocks (the unit error).
typedef uint64_t (*lumo_lr_sse_fn_t)(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b,
                                     ptrdiff_t b_stride, int w, int h);

struct lumo_lr_fns_t {
    lumo_lr_wiener_fn_t wiener;
    lumo_lr_box_fn_t box[2]; // radius 2, radius 1
    lumo_lr_sgr_mix_fn_t sgr_mix;
    lumo_lr_wiener_stats_fn_t wiener_stats;
    lumo_lr_proj_stats_fn_t proj_stats;
    lumo_lr_sse_fn_t sse;
};

void lumo_lr_init(lumo_lr_fns_t *t, uint32_t i_cpu);
void lumo_lr_init_sse42(lumo_lr_fns_t *t); // lr_sse42.cpp
void lumo_lr_init_avx2(lumo_lr_fns_t *t);  // lr_avx2.cpp

// AV1 self-guided parameter sets: r0, eps0, r1, eps1.
extern const uint8_t lumo_sgr_params[16][4];
