// Inter prediction kernels: sub-sample interpolation, compound averages and blends, masks, OBMC.
#pragma once

#include <cstddef>
#include <cstdint>

// The compound intermediate ("prep") holds the AV1 prediction of one reference before the
// final rounding (4 fractional bits for 8-bit video) plus this bias, so it is never negative:
// every value an 8-bit reference can produce lies in [1013, 15356].
constexpr int LUMO_MC_PREP_BIAS = 6144;

// Interpolation filter types of the kernels, equal to the AV1 interp_filter values.
constexpr int LUMO_MC_REGULAR = 0;
constexpr int LUMO_MC_SMOOTH = 1;
constexpr int LUMO_MC_SHARP = 2;
constexpr int LUMO_MC_BILINEAR = 3;

// Largest block side a kernel accepts.
constexpr int LUMO_MC_MAX_SIZE = 128;

// Sub-sample prediction of a w x h block (w 2..128 even, h 1..128). src points at the integer
// sample position of the block's top-left sample; the kernel reads the AV1 filter footprint
// around it (3 samples before, 4 after, in each filtered dimension) and never beyond it.
// mx/my: horizontal/vertical phase, in 1/8 sample for the "8" slots and 1/16 for the others;
// a zero phase skips that pass exactly as the AV1 rounding allows. Dimensions of 4 or less use
// the 4-tap filters (sharp falls back to regular 4-tap). Strides are in elements.
typedef void (*lumo_mc_put_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                                 int w, int h, int mx, int my);
typedef void (*lumo_mc_prep_fn_t)(uint16_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                  ptrdiff_t src_stride, int w, int h, int mx, int my);
// The same with separate horizontal and vertical filter types (AV1 dual filter); phases in 1/16.
typedef void (*lumo_mc_put_dual_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                      ptrdiff_t src_stride, int w, int h, int mx, int my, int filter_x,
                                      int filter_y);
typedef void (*lumo_mc_prep_dual_fn_t)(uint16_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                       ptrdiff_t src_stride, int w, int h, int mx, int my, int filter_x,
                                       int filter_y);
// Prediction from a reference of another size: positions and steps in 1/1024 sample, the AV1
// process transcribed (no pass is skipped). src points at the integer start position; x_frac and
// y_frac are the start's fractional parts (0..1023), step_x/step_y 64..2048. Writes dst8 (final
// 8-bit) when not null, otherwise dst16 (compound intermediate).
typedef void (*lumo_mc_scaled_fn_t)(uint8_t *dst8, uint16_t *dst16, ptrdiff_t dst_stride, const uint8_t *src,
                                    ptrdiff_t src_stride, int w, int h, int x_frac, int y_frac, int step_x,
                                    int step_y, int filter_x, int filter_y);
typedef void (*lumo_mc_copy_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                  ptrdiff_t src_stride, int w, int h);
// The kernels below that read intermediates take them as the prep kernels and the warp write
// them (within the range above); the vector variants rely on that range.
// AV1 compound average of two intermediates: Round2(A + B, 5) clipped, A/B without the bias.
typedef void (*lumo_mc_avg_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint16_t *a, const uint16_t *b,
                                 ptrdiff_t ab_stride, int w, int h);
// (a + b + 1) >> 1 of two 8-bit predictions.
typedef void (*lumo_mc_avg8_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *a, ptrdiff_t a_stride,
                                  const uint8_t *b, ptrdiff_t b_stride, int w, int h);
// AV1 mask blend of two intermediates: Clip1(Round2(m * A + (64 - m) * B, 10)), m 0..64 per
// sample. A mask stride of 0 repeats the first mask row (distance weights: m = 4 * FwdWeight).
typedef void (*lumo_mc_blend_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint16_t *a, const uint16_t *b,
                                   ptrdiff_t ab_stride, const uint8_t *mask, ptrdiff_t mask_stride, int w,
                                   int h);
// Blend of two 8-bit predictions: (a * (64 - m) + b * m + 32) >> 6 (inter-intra: a inter, b intra).
typedef void (*lumo_mc_blend8_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *a, ptrdiff_t a_stride,
                                    const uint8_t *b, ptrdiff_t b_stride, const uint8_t *mask,
                                    ptrdiff_t mask_stride, int w, int h);
// AV1 difference-weighted mask from two intermediates: min(64, 38 + ((|a - b| + 8) >> 8)),
// or 64 minus that when inverse is set (mask_type 1).
typedef void (*lumo_mc_diffwtd_fn_t)(uint8_t *mask, ptrdiff_t mask_stride, const uint16_t *a,
                                     const uint16_t *b, ptrdiff_t ab_stride, int w, int h, int inverse);
// The encoder's estimate from 8-bit predictions: min(64, 38 + (|a - b| >> 4)), optionally inverted.
typedef void (*lumo_mc_diffwtd8_fn_t)(uint8_t *mask, ptrdiff_t mask_stride, const uint8_t *a,
                                      ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride, int w, int h,
                                      int inverse);
// Chroma mask from a luma mask, w x h chroma samples: the rounded average of each 2x2 group
// (ss_y 1) or 2x1 pair (ss_y 0), optionally inverted (64 - m).
typedef void (*lumo_mc_mask_sub_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                      ptrdiff_t src_stride, int w, int h, int ss_y, int inverse);
// Motion-search bilinear interpolation in 1/8 sample: (a * (8 - f) + b * f + 4) >> 3 per pass,
// horizontal then vertical on the rounded 8-bit result; fx/fy 0..7 (0 skips the pass).
typedef void (*lumo_mc_bilin_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                   ptrdiff_t src_stride, int w, int h, int fx, int fy);
// Compound mask search input, w * h values each in raster order without gaps:
//   t = 32 * src - (A + B), the residual of the plain average in 1/32 sample,
//   d = A - B, the difference of the two predictions in 1/16 sample.
typedef void (*lumo_mc_mask_target_fn_t)(int16_t *t, int16_t *d, const uint8_t *src, ptrdiff_t src_stride,
                                         const uint16_t *a, const uint16_t *b, ptrdiff_t ab_stride, int w,
                                         int h);
// Sum over n values of (32 * t - (m - 32) * d)^2: the squared error of the mask blend
// before its final rounding, in (1/1024 sample)^2.
typedef uint64_t (*lumo_mc_mask_sse_fn_t)(const int16_t *t, const int16_t *d, const uint8_t *mask, int n);
// OBMC blend in place: dst = (m * dst + (64 - m) * nb + 32) >> 6 with the AV1 mask of the
// overlap length: rows weighted by the h-length mask (from above) or columns by the w-length
// mask (from the left). Lengths 2..32 (powers of two), the other side a power of two 2..128:
// AV1 only blends whole neighbour prediction widths, and the vector variants rely on it.
typedef void (*lumo_mc_obmc_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *nb, ptrdiff_t nb_stride,
                                  int w, int h);

// The inter family's function table.
struct lumo_warp_shear_t; // dsp/warp.h
// The AV1 warp filter of one 8x8 output unit, as lumo_warp8x8 (dsp/warp.h) describes it.
typedef void (*lumo_mc_warp_fn_t)(uint8_t *dst8, uint16_t *dst16, ptrdiff_t dst_stride, const uint8_t *src,
                                  ptrdiff_t src_stride, int sx4, int sy4, const lumo_warp_shear_t *s, int w,
                                  int h);

struct lumo_mc_fns_t {
    lumo_mc_put_fn_t put8[4];             // 1..4: 8-bit, 1/8 phases: regular, smooth, sharp, bilinear
    lumo_mc_put_fn_t put16[4];            // 5..8: the same with 1/16 phases
    lumo_mc_prep_fn_t prep8[3];           // 9..11: compound intermediate, 1/8 phases: regular, smooth, sharp
    lumo_mc_prep_fn_t prep16[3];          // 12..14: the same with 1/16 phases
    lumo_mc_copy_fn_t copy;               // 15
    lumo_mc_put_dual_fn_t put_dual;       // 16: two filter types, 1/16 phases (motion search filter trials)
    lumo_mc_scaled_fn_t scaled;           // 17: scaled references
    lumo_mc_avg_fn_t avg;                 // 18
    lumo_mc_avg8_fn_t avg8;               // 19
    lumo_mc_blend_fn_t blend;             // 20
    lumo_mc_blend8_fn_t blend8;           // 21
    lumo_mc_diffwtd_fn_t diffwtd;         // 22
    lumo_mc_diffwtd8_fn_t diffwtd8;       // 23
    lumo_mc_mask_sub_fn_t mask_sub;       // 24
    lumo_mc_bilin_fn_t bilin;             // 25
    lumo_mc_mask_target_fn_t mask_target; // 26 (plain only)
    lumo_mc_mask_sse_fn_t mask_sse;       // 27 (plain only)
    lumo_mc_obmc_fn_t obmc_v;             // 28: neighbour above
    lumo_mc_obmc_fn_t obmc_h;             // 29: neighbour to the left
    lumo_mc_prep_dual_fn_t prep_dual;     // compound with two filter types (and bilinear), 1/16 phases
    lumo_mc_warp_fn_t warp;               // the AV1 warp filter of one 8x8 unit (lumo_warp8x8)
};

void lumo_mc_init(lumo_mc_fns_t *t, uint32_t i_cpu);
void lumo_mc_init_ssse3(lumo_mc_fns_t *t);       // mc_ssse3.cpp
void lumo_mc_init_avx2(lumo_mc_fns_t *t);        // mc_avx2.cpp
void lumo_mc_init_scaled_avx2(lumo_mc_fns_t *t); // mc_scaled_avx2.cpp: block copy, scaled references
void lumo_mc_init_warp_ssse3(lumo_mc_fns_t *t);  // mc_warp_ssse3.cpp
