// Transform-unit encode: residual, forward transform, quantisation, the decoder's dequantisation
// and inverse transform, and the distortion of the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/quant.h"

struct lumo_dsp_t;

// The encoder's kernel table and the frame's quantiser tables, shared read-only by every worker.
struct lumo_tx_kernels_t {
    const lumo_dsp_t *p_dsp;
    lumo_quant_tables_t qt[2];        // luma, chroma (the frame's delta-q applied)
    int i_dc_delta[2], i_ac_delta[2]; // delta-q of luma DC, chroma DC and AC
    // Inverse scans by scan kind and coded area (log2 width - 2, log2 height - 2, both up to 32).
    int16_t *p_iscan[3][4][4];
};

// Builds the tables for frame delta-q values (luma DC, chroma DC, chroma AC). 0, or -1 when an
// allocation failed (the record is then empty and may be freed).
[[nodiscard]] int lumo_tx_kernels_init(lumo_tx_kernels_t *k, const lumo_dsp_t *dsp, int y_dc_delta,
                                       int uv_dc_delta, int uv_ac_delta);
void lumo_tx_kernels_free(lumo_tx_kernels_t *k);

// Scan order (positions of the coded area in raster order) that the AV1 residual syntax uses for
// a transform of this size and type.
const uint16_t *lumo_tx_scan(int tx, int type);

// One transform unit. On entry dst holds the prediction; on return the reconstruction exactly as
// a decoder rebuilds it from the levels. The levels are written in scan order to levels (room for
// the coded area, at most 1024); the distortion is the SSE over the visible vis_w x vis_h part.
struct lumo_tu_out_t {
    int i_eob;
    int64_t i_sse;
    int b_rdoq; // the levels come from RDOQ
    // with b_rdoq: the levels' coefficient rate and the neighbour context values they leave
    int64_t i_rate;
    int i_cul, i_dc_cat;
};
struct lumo_coef_ctx_t;
// Rate-distortion optimised quantisation of a unit (plain quantisation when absent): the
// unit's coefficient contexts, the plane's lambda (chroma scaled by its weight) and the
// block's best cost so far for the plane; a unit whose plain quantisation error alone,
// less an eighth, costs at least the bound keeps the plain levels.
struct lumo_tx_rdoq_t {
    const lumo_coef_ctx_t *p_ctx;
    int64_t i_lambda;
    int64_t i_bound;
};
[[nodiscard]] int lumo_tx_encode(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride,
                                 uint8_t *dst, ptrdiff_t dst_stride, int tx, int type, int qindex, int chroma,
                                 bool lossless, int vis_w, int vis_h, int32_t *levels, lumo_tu_out_t *out,
                                 const lumo_tx_rdoq_t *rdoq = nullptr);

// The two halves of lumo_tx_encode, for searches that compare several transform types of one
// prediction before rebuilding only the winner. lumo_tx_quantize forms the residual of src
// against pred, transforms and quantises it (RDOQ under the same rules) and measures the
// quantisation error in the transform domain, scaled to the block decisions' 16 x pixel SSE
// (divided by 4 for size class 0, times 4 for class 2); for a 64-sample side the energy of the
// coefficients it never codes is added. Levels go to levels in scan order as lumo_tx_encode writes them.
struct lumo_tx_quant_t {
    alignas(32) int16_t qc[32 * 32]; // levels in the coefficient layout
    int i_eob;
    int b_rdoq;
    int64_t i_dist;
    // with b_rdoq: the levels' coefficient rate and the neighbour context values they leave
    int64_t i_rate;
    int i_cul, i_dc_cat;
};
[[nodiscard]] int lumo_tx_quantize(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride,
                                   const uint8_t *pred, ptrdiff_t pred_stride, int tx, int type, int qindex,
                                   int chroma, bool lossless, int32_t *levels, lumo_tx_quant_t *q,
                                   const lumo_tx_rdoq_t *rdoq = nullptr);
// Adds the decoder's reconstruction of q's levels to the prediction in dst (nothing when the
// unit has no coefficients). 0, or -1 when the transform refuses the description.
[[nodiscard]] int lumo_tx_rebuild(const lumo_tx_kernels_t *k, uint8_t *dst, ptrdiff_t dst_stride, int tx,
                                  int type, int qindex, int chroma, bool lossless, const lumo_tx_quant_t *q);

// Squared error between n coefficients and their dequantised values, scaled by the size class
// to the scale of 16 x pixel SSE (coefficients are about 8x, 4x, 2x orthonormal).
int64_t lumo_tx_domain_dist(const lumo_tx_kernels_t *k, const int16_t *coef, const int16_t *dq, int n,
                            int cls);

// Sum of squared differences of a w x h area.
int64_t lumo_tx_sse(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h);
