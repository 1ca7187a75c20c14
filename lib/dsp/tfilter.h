// Temporal-filter kernels: the per-pixel weights a motion-compensated neighbour gets in one block
// (window error sums turned into weights, two ways) and their accumulation.
#pragma once

#include <cstddef>
#include <cstdint>

// Row stride, in elements, of every per-pixel array of a filter block (blocks are at most 32x32).
constexpr int LUMO_TF_STRIDE = 32;
// Terms a strength-mode window may hold: 3x3 in the block plus up to 4 from other planes.
constexpr int LUMO_TF_MAX_TERMS = 13;

// d[y * 32 + x] = (a - b)^2 over a w x h area (w 16 or 32, h 16 or 32).
typedef void (*lumo_tf_sqdiff_fn_t)(uint16_t *d, const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b,
                                    ptrdiff_t b_stride, int w, int h);
// Strength-mode weights of a w x h block (w, h 16 or 32): per pixel S = the sum of d over its 3x3
// neighbourhood inside the block plus extra[i], n = the terms of that window inside the block plus
// n_extra (0..4), m = (((min(S, 65535) * mult[n]) >> 16) + (1 << strength >> 1)) >> strength with
// mult[n] = 3 * 65536 / n rounded, and wt = ((16 - min(m, 16)) * cls * 250) >> 3 where cls is
// the class of the pixel's quadrant (cls[0] top left, [1] top right, [2] bottom left, [3] bottom
// right; 0..2). strength 0..6. extra is read only when n_extra > 0.
typedef void (*lumo_tf_strength_fn_t)(uint16_t *wt, const uint16_t *d, const uint32_t *extra, int n_extra,
                                      int w, int h, int strength, const uint8_t cls[4]);
// Decay-mode weights of a w x h block (w, h 16 or 32): per pixel W = the sum of d over its 5x5
// neighbourhood with coordinates clamped to the block (always 25 terms), in float
// l = ud[q] * ((float)W / div + et[q]) for the pixel's quadrant q, x = -min(l, 7) * 1.442695,
// r = x rounded to the nearest integer (ties to even), f = x - r,
// wt = (int)((((0.23842894 * f + 0.703448) * f + 1.0004431) * 2^r) * 1000), all in float.
// ud[q] >= 0, et[q] >= 0, div > 0.
typedef void (*lumo_tf_decay_fn_t)(uint16_t *wt, const uint16_t *d, int w, int h, const float ud[4],
                                   const float et[4], float div);
// sum[i] += wt[i] * pred[i], cnt[i] += wt[i] over a w x h block (w 16 or 32, h 16 or 32).
typedef void (*lumo_tf_accum_fn_t)(uint32_t *sum, uint16_t *cnt, const uint16_t *wt, const uint8_t *pred,
                                   int w, int h);

struct lumo_tf_fns_t {
    lumo_tf_sqdiff_fn_t sqdiff;
    lumo_tf_strength_fn_t strength;
    lumo_tf_decay_fn_t decay;
    lumo_tf_accum_fn_t accum;
};

void lumo_tf_dsp_init(lumo_tf_fns_t *t, uint32_t i_cpu);
void lumo_tf_dsp_init_avx2(lumo_tf_fns_t *t); // tfilter_avx2.cpp

// The strength-mode multiplier of n terms: 3 * 65536 / n rounded to the nearest integer (n 1..13).
int lumo_tf_term_mult(int n);
