// Transform-type search of one transform unit: every candidate type is transformed and
// quantised against the same prediction and costed with its coefficient rate and its
// transform-domain error, so no candidate needs an inverse transform; the caller rebuilds the
// winner only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/tx_enc.h"

struct lumo_coef_ctx_t;

// Types of the intra transform sets that an intra prediction mode (AV1 numbering, 0..12) keeps
// in the type search outside screen content, as a mask over transform types (bit t for type t).
// DCT_DCT is always in it.
uint16_t lumo_intra_mode_tx_mask(int mode);

struct lumo_tx_search_in_t {
    const lumo_tx_kernels_t *k;
    const uint8_t *p_src;
    ptrdiff_t i_src_stride;
    const uint8_t *p_pred;
    ptrdiff_t i_pred_stride;
    int i_tx;
    int i_qindex;
    // Candidates after DCT_DCT, which always comes first; each is kept only when strictly
    // cheaper than the best so far.
    const uint8_t *p_types;
    int i_types;
    const lumo_coef_ctx_t *p_ctx; // rate tables of the unit (required)
    const lumo_tx_rdoq_t *p_rdoq; // RDOQ set-up, nullptr for the plain quantiser
    int64_t i_lambda;
    int64_t i_rate;  // rate outside the unit's coefficients, added to every candidate
    int64_t i_bound; // the search ends after DCT_DCT when its cost exceeds this
    // Only the candidate whose forward transform has the smallest sum of absolute coefficients
    // is coded after DCT_DCT (a cheap ranking that needs no quantisation).
    bool b_estimate = false;
};

// The winner: its type (DCT_DCT when it codes nothing), cost 128 x D + ((lambda x R + 256) >> 9)
// with D the transform-domain distortion and R the given rate plus the coefficient rate, the
// coefficient rate alone, the neighbour context values it leaves, its quantised result and its
// levels in scan order. i_tried counts the candidates coded.
struct lumo_tx_search_out_t {
    int i_type;
    int64_t i_cost;
    int64_t i_coef_rate;
    int i_cul, i_dc_cat;
    int i_tried;
    lumo_tx_quant_t q;
    int32_t levels[32 * 32];
};

// Sum of the absolute forward-transform coefficients of src - pred for a transform of size tx and
// type (the coded area of 64-sample sides); -1 when the transform refuses the description.
int64_t lumo_tx_abs_sum(const lumo_tx_kernels_t *k, const uint8_t *src, ptrdiff_t src_stride,
                        const uint8_t *pred, ptrdiff_t pred_stride, int tx, int type);

// DCT_DCT first (stops when its cost exceeds the bound), then the candidates in order; stops
// early once the best codes no coefficient. 0, or -1 when a transform refused the description.
[[nodiscard]] int lumo_tx_type_search(const lumo_tx_search_in_t *in, lumo_tx_search_out_t *out);
