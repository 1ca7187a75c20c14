// Bit-cost tables of the rate model: symbol costs from CDFs, derived coefficient, delta
// and reference costs, motion-vector component cost tables. Costs are in 1/512 bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/cdf.h"

namespace lumo_bitcost_detail {
// int32_t array with the dimensions of a CDF array, innermost N + 1 -> N values.
template <typename T> struct cost_of;
template <size_t N> struct cost_of<uint16_t[N]> {
    using type = int32_t[N - 1];
};
template <typename T, size_t N> struct cost_of<T[N]> {
    using type = typename cost_of<T>::type[N];
};
} // namespace lumo_bitcost_detail

// Cost array mirroring member m of lumo_cdf_set_t: costs.m[ctx...][value].
#define LUMO_COST_OF(m) lumo_bitcost_detail::cost_of<decltype(lumo_cdf_set_t::m)>::type m

constexpr int LUMO_COEFF_BASE_RANGE = 12;  // levels above 2 coded by coeff_br symbols
constexpr int LUMO_DELTA_Q_COST_MAX = 256; // |reduced delta qindex| 0..255
constexpr int LUMO_DELTA_LF_COST_MAX = 64; // |reduced delta loop filter| 0..63

// Coefficient costs of one transform-size context (txSzCtx) and plane type.
struct lumo_coeff_costs_t {
    int32_t txb_skip[LUMO_CDF_TXB_SKIP_CONTEXTS][2];           // all_zero 0/1
    int32_t base_eob[LUMO_CDF_SIG_COEF_CONTEXTS_EOB][3];       // last coefficient, level 1..3 at [level - 1]
    int32_t base[LUMO_CDF_SIG_COEF_CONTEXTS][4];               // coeff_base 0..3
    int32_t br[LUMO_CDF_LEVEL_CONTEXTS][LUMO_CDF_BR_CDF_SIZE]; // one coeff_br symbol 0..3
    // All coeff_br symbols of a level above 2: [ctx][min(level - 3, 12)]; levels above 14
    // add lumo_bit_cost_golomb(level - 15).
    int32_t br_rem[LUMO_CDF_LEVEL_CONTEXTS][LUMO_COEFF_BASE_RANGE + 1];
    int32_t eob_extra[LUMO_CDF_EOB_COEF_CONTEXTS][2];
    int32_t dc_sign[LUMO_CDF_DC_SIGN_CONTEXTS][2];
};

// Costs of every syntax element and context of a lumo_cdf_set_t, plus derived tables.
struct lumo_bit_costs_t {
    LUMO_COST_OF(kf_y_mode);
    LUMO_COST_OF(y_mode);
    LUMO_COST_OF(uv_mode_cfl_not_allowed);
    LUMO_COST_OF(uv_mode_cfl_allowed);
    LUMO_COST_OF(angle_delta);
    LUMO_COST_OF(intrabc);
    LUMO_COST_OF(filter_intra_mode);
    LUMO_COST_OF(filter_intra); // by block size
    LUMO_COST_OF(cfl_sign);
    LUMO_COST_OF(cfl_alpha);
    LUMO_COST_OF(partition_w8);
    LUMO_COST_OF(partition_w16);
    LUMO_COST_OF(partition_w32);
    LUMO_COST_OF(partition_w64);
    LUMO_COST_OF(partition_w128);
    LUMO_COST_OF(tx_8x8); // by transform size (largest of the block)
    LUMO_COST_OF(tx_16x16);
    LUMO_COST_OF(tx_32x32);
    LUMO_COST_OF(tx_64x64);
    LUMO_COST_OF(txfm_split);
    LUMO_COST_OF(intra_tx_type_set1); // by transform size (Tx_Size_Sqr)
    LUMO_COST_OF(intra_tx_type_set2);
    LUMO_COST_OF(inter_tx_type_set1);
    LUMO_COST_OF(inter_tx_type_set2);
    LUMO_COST_OF(inter_tx_type_set3);
    LUMO_COST_OF(segment_id);
    LUMO_COST_OF(segment_id_predicted);
    LUMO_COST_OF(skip_mode);
    LUMO_COST_OF(skip);
    LUMO_COST_OF(delta_q);
    LUMO_COST_OF(delta_lf);
    LUMO_COST_OF(delta_lf_multi);
    LUMO_COST_OF(is_inter);
    LUMO_COST_OF(new_mv);
    LUMO_COST_OF(zero_mv);
    LUMO_COST_OF(ref_mv);
    LUMO_COST_OF(drl_mode);
    LUMO_COST_OF(compound_mode);
    LUMO_COST_OF(comp_mode);
    LUMO_COST_OF(comp_ref_type);
    LUMO_COST_OF(comp_ref);
    LUMO_COST_OF(comp_bwd_ref);
    LUMO_COST_OF(single_ref);
    LUMO_COST_OF(uni_comp_ref);
    LUMO_COST_OF(interp_filter);
    LUMO_COST_OF(motion_mode); // by block size
    LUMO_COST_OF(use_obmc);    // by block size
    LUMO_COST_OF(compound_idx);
    LUMO_COST_OF(comp_group_idx);
    LUMO_COST_OF(compound_type); // by block size
    LUMO_COST_OF(inter_intra);
    LUMO_COST_OF(inter_intra_mode);
    LUMO_COST_OF(wedge_index);       // by block size
    LUMO_COST_OF(wedge_inter_intra); // by block size
    int32_t mv_joint[LUMO_CDF_MV_CONTEXTS][LUMO_CDF_MV_JOINTS];
    LUMO_COST_OF(palette_y_mode);
    LUMO_COST_OF(palette_uv_mode);
    LUMO_COST_OF(palette_y_size);
    LUMO_COST_OF(palette_uv_size);
    // Palette colour indices: [plane type][palette size - 2][ctx][index], unused tail 0.
    int32_t palette_color[LUMO_CDF_PLANE_TYPES][7][LUMO_CDF_PALETTE_COLOR_CONTEXTS][8];
    LUMO_COST_OF(use_wiener);
    LUMO_COST_OF(use_sgrproj);
    LUMO_COST_OF(restoration_type);

    // Coefficients, by txSzCtx and plane type (by transform size).
    lumo_coeff_costs_t coeff[LUMO_CDF_TX_SIZES][LUMO_CDF_PLANE_TYPES];
    // End-of-block class eob_pt (symbol value = eobPt - 1) by eobMultisize, plane type and
    // context, including the eobPt - 3 literal extra bits after eob_extra (by transform size).
    int32_t eob_pt[LUMO_CDF_EOB_MULTISIZES][LUMO_CDF_PLANE_TYPES][2][11];

    // Whole delta syntax of a block for |reduced delta| k: symbol, remainder bits, sign.
    int32_t delta_q_abs[LUMO_DELTA_Q_COST_MAX];
    int32_t delta_lf_abs[1 + LUMO_CDF_FRAME_LF_COUNT][LUMO_DELTA_LF_COST_MAX]; // [0] single, [1 + i] multi
};

#undef LUMO_COST_OF

// Cost of value s of an n-value CDF: with c = max(probability of s, 4) out of 32768
// and e = 14 - floor(log2 c), 512 * e + T[((c << e) + 64) >> 7], T[i] = -512 log2(i / 256)
// rounded, T[256] = 3. A certain value (c = 32768) costs T[256].
int lumo_bit_cost_symbol(const uint16_t *cdf, int n, int s);
// costs[0..n-1] of every value of an n-value CDF.
void lumo_bit_cost_cdf(int32_t *costs, const uint16_t *cdf, int n);
// Exp-Golomb code of x >= 0 as the AV1 residual codes levels above 14 (x = level - 15).
int lumo_bit_cost_golomb(int x);

// Derives the cost tables from the CDFs. block_size_mask (bit per lumo_bsize_e) and
// tx_size_mask (bit per lumo_txsize_e) name the block and transform sizes used since
// the last rebuild: the parts indexed by block size or transform size are rebuilt only
// for those sizes, everything else always. reset_all rebuilds every part (frame set-up).
// Intra frames skip the inter-only parts, inter frames kf_y_mode; palette parts are
// built only when palette_allowed.
void lumo_build_bit_costs(const lumo_cdf_set_t *cdf, lumo_bit_costs_t *costs, uint32_t block_size_mask,
                          uint32_t tx_size_mask, int reset_all, int intra_frame, int palette_allowed);

// Full cost of an end-of-block position eob (1..1024) of a transform of size tx_size:
// eob_pt, eob_extra and the literal extra bits. eob_ctx is the eob_pt context (0 for
// 2D transform classes, 1 otherwise).
int lumo_bit_cost_eob(const lumo_bit_costs_t *c, int tx_size, int ptype, int eob_ctx, int eob);
// txSzCtx of a transform size (the coefficient-table index of lumo_bit_costs_t::coeff).
int lumo_tx_size_ctx(int tx_size);

// Contexts of the reference-frame symbols of one block (the AV1 neighbour counts); a
// negative comp_mode context means comp_mode is not coded (single reference only).
struct lumo_ref_ctx_t {
    int8_t i_comp_mode;
    uint8_t i_comp_ref_type;
    uint8_t i_uni_comp_ref[3]; // uni_comp_ref, _p1, _p2
    uint8_t i_comp_ref[3];     // comp_ref, _p1, _p2
    uint8_t i_comp_bwdref[2];  // comp_bwdref, _p1
    uint8_t i_single_ref[6];   // single_ref_p1 .. _p6
};
// Cost of the reference pair (ref1 LUMO_NONE_FRAME for single reference), or -1 when the
// pair cannot be coded.
int lumo_bit_cost_ref_frames(const lumo_bit_costs_t *c, const lumo_ref_ctx_t *ctx, int ref0, int ref1);

// Motion-vector precision of a frame.
enum lumo_mv_prec_e { LUMO_MV_PREC_INT = 0, LUMO_MV_PREC_QPEL = 1, LUMO_MV_PREC_EPEL = 2 };

// Largest magnitude of a coded MV difference component, in eighth pels.
constexpr int LUMO_MV_COST_MAX = 1 << 14;
constexpr int LUMO_MV_COST_SIZE = 2 * LUMO_MV_COST_MAX + 1;
// Cost of a component difference that the frame's precision cannot code.
constexpr int32_t LUMO_MV_COST_INVALID = 1 << 20;

// One MV cost table: the joint costs and, per component (0 vertical, 1 horizontal),
// the cost of coding difference v (eighth pels) at comp[c][LUMO_MV_COST_MAX + v];
// comp[c][LUMO_MV_COST_MAX] (v = 0) is 0, the joint telling the component is zero.
struct lumo_mv_costs_t {
    int32_t joint[LUMO_CDF_MV_JOINTS];
    int32_t comp[2][LUMO_MV_COST_SIZE];
};

void lumo_build_mv_costs(const lumo_mv_cdf_t *mv, lumo_mv_costs_t *table, int precision);
// Cost of a whole difference (joint plus both components); dy, dx in eighth pels.
int lumo_mv_cost(const lumo_mv_costs_t *table, int dy, int dx);
