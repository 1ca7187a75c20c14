// Residual and reconstruction helpers and coefficient statistics around the transforms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av1_consts.h"

// res = src - pred over a transform-size block.
typedef void (*lumo_residual_fn_t)(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *pred,
                                   ptrdiff_t pred_stride, int16_t *res, ptrdiff_t res_stride);
// dst = clip(pred + res) to 8 bits; dst may equal pred.
typedef void (*lumo_recon_fn_t)(const uint8_t *pred, ptrdiff_t pred_stride, const int16_t *res,
                                ptrdiff_t res_stride, uint8_t *dst, ptrdiff_t dst_stride);
// Number of samples with |res| > thr (residual values within +-32767, thr >= 0).
typedef int (*lumo_count_above_fn_t)(const int16_t *res, ptrdiff_t res_stride, int thr);
// End of block of n coefficients (a multiple of 16): one past the largest iscan[i] with a
// non-zero coef[i], 0 when all are zero.
typedef int (*lumo_eob_fn_t)(const int16_t *coef, int n, const int16_t *iscan);
// Sum of |coef| over n coefficients (a multiple of 16).
typedef uint32_t (*lumo_coef_abs_sum_fn_t)(const int16_t *coef, int n);

struct lumo_residual_fns_t {
    lumo_residual_fn_t residual[LUMO_TX_SIZES_ALL];
    lumo_recon_fn_t recon[LUMO_TX_SIZES_ALL];
    lumo_count_above_fn_t count_above[LUMO_TX_SIZES_ALL];
    lumo_eob_fn_t eob;
    lumo_coef_abs_sum_fn_t coef_abs_sum;
};

void lumo_residual_init(lumo_residual_fns_t *t, uint32_t i_cpu);
void lumo_residual_init_sse42(lumo_residual_fns_t *t); // residual_sse42.cpp
void lumo_residual_init_avx2(lumo_residual_fns_t *t);  // residual_avx2.cpp
