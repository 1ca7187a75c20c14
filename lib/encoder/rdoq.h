// Coefficient rate from the bit-cost tables and rate-distortion optimised quantisation of one
// transform unit. Costs are in 1/512 bit; a unit's cost is J = 2^s * E + ((lambda * R + 256) >> 9)
// with E the transform-domain squared error and s = 5, 7, 9 for the size classes 0, 1, 2 (the
// same scale as 128 * D of the block decisions, D = 16 * pixel SSE).
#pragma once

#include <cstdint>

#include "bitstream/bitcost.h"
#include "bitstream/block.h"
#include "dsp/quant.h"

struct lumo_syntax_tile_t;

// Everything the coefficient syntax of one transform unit costs that does not depend on its
// levels: the tables of its transform-size context and plane type, and the contexts the walk
// derives from the neighbours (all-zero flag, DC sign) and from the block (transform type).
struct lumo_coef_ctx_t {
    const lumo_coeff_costs_t *p_cc;
    const int32_t *p_eob_pt[2]; // eob class costs for the two-dimensional and the one-dimensional classes
    int32_t i_type_cost[16];    // cost of each transform type of the unit's set (0 when none is coded)
    int i_tx;                   // transform size
    int i_plane;
    int i_skip_ctx; // all-zero flag context
    int i_dc_sign_ctx;
};

// Fills c for a transform unit of block b (not for intra block copy, which returns -1) at plane
// 4x4 position (x4, y4), from the walk's current neighbour contexts. 0 or -1.
int lumo_coef_ctx_init(const lumo_syntax_tile_t *t, const lumo_bit_costs_t *bc, const lumo_block_rec_t *b,
                       int plane, int tx, int x4, int y4, lumo_coef_ctx_t *c);

// Rate of the unit's coefficient syntax (all-zero flag, type, end of block, levels, signs) for
// levels in scan order (eob of them) and transform type; equal to the walk's rate pass for the
// same CDFs. *cul and *dc_cat receive the neighbour context values the unit leaves.
int64_t lumo_coef_rate(const lumo_coef_ctx_t *c, const int32_t *levels, int eob, int type, int *cul,
                       int *dc_cat);

// Stores the neighbour context values a coded unit leaves (what the walk does after a unit).
void lumo_coef_ctx_store(lumo_syntax_tile_t *t, int plane, int tx, int x4, int y4, int cul, int dc_cat);

// One unit's quantisation problem. coeff, qcoeff and dqcoeff are in the transform's coefficient
// layout (n = coded width x height), scan lists the positions in coding order.
struct lumo_rdoq_in_t {
    const int16_t *p_coeff;
    const uint16_t *p_scan;
    const lumo_qparam_t *p_qp;
    int i_log_scale; // size class of the transform
    int i_type;      // transform type (class and scan)
    int64_t i_lambda;
    const lumo_coef_ctx_t *p_ctx;
};

// The coefficient rate of a unit's levels and the neighbour context values they leave, as
// lumo_coef_rate gives them.
struct lumo_coef_rate_t {
    int64_t i_rate;
    int i_cul, i_dc_cat;
};

// Optimises the plain quantiser's result (qcoeff, dqcoeff and its eob) in place: per position the
// truncated level or one more, end-of-block moves while no level of 14 or more was chosen, the DC
// last, then the choice between keeping and clearing the AC levels. Levels never grow beyond the
// plain level plus one nor change sign. Returns the new eob. When rate is given it receives the
// rate of the result with the unit's own transform type (the walk prices every level it keeps,
// so the callers need no second pass over the levels).
int lumo_rdoq(const lumo_rdoq_in_t *in, int eob, int16_t *qcoeff, int16_t *dqcoeff,
              lumo_coef_rate_t *rate = nullptr);

// Cost J of a unit's quantised result (levels in the coefficient layout) against its
// coefficients, with the rate of lumo_coef_rate: what RDOQ minimises.
int64_t lumo_rdoq_cost(const lumo_rdoq_in_t *in, const int16_t *qcoeff, const int16_t *dqcoeff, int eob);

// Rate of the tx_depth symbol of an intra block for the given depth at the walk's current
// neighbour state; 0 when the frame does not code it (no transform-size selection, 4x4 blocks,
// lossless).
int lumo_tx_depth_rate(const lumo_syntax_tile_t *t, const lumo_bit_costs_t *bc, const lumo_block_rec_t *b,
                       int depth);
