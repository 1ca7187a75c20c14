// Adaptive CDF sets of the AV1 entropy coder: layout, defaults, adaptation, save and load.
#pragma once

#include <cstdint>

// Layout of every CDF in this file. A syntax element with N possible values owns
// N + 1 16-bit words:
//   cdf[0 .. N-2]  inverse cumulative probabilities, 32768 - P(value <= i) in 1/32768,
//                  non-increasing (the AV1 table value v is stored as 32768 - v)
//   cdf[N-1]       always 0 (the cumulative 32768 of the last value)
//   cdf[N]         adaptation counter, 0..32
// so an element with N values is passed around as (uint16_t *cdf, int n = N); the
// array dimensions below are exactly those of the AV1 default tables, the innermost
// dimension being N + 1. Storing the inverse moves the subtraction out of the coder's
// inner loop.

// Dimensions of the AV1 CDF arrays, with their AV1 constant names.
constexpr int LUMO_CDF_INTRA_MODE_CONTEXTS = 5;
constexpr int LUMO_CDF_BLOCK_SIZE_GROUPS = 4;
constexpr int LUMO_CDF_INTRA_MODES = 13;
constexpr int LUMO_CDF_UV_MODES_CFL = 14;
constexpr int LUMO_CDF_DIRECTIONAL_MODES = 8;
constexpr int LUMO_CDF_ANGLE_DELTAS = 7;
constexpr int LUMO_CDF_PARTITION_CONTEXTS = 4;
constexpr int LUMO_CDF_TX_SIZE_CONTEXTS = 3;
constexpr int LUMO_CDF_TXFM_PARTITION_CONTEXTS = 21;
constexpr int LUMO_CDF_BLOCK_SIZES = 22;
constexpr int LUMO_CDF_SEGMENT_ID_CONTEXTS = 3;
constexpr int LUMO_CDF_NEW_MV_CONTEXTS = 6;
constexpr int LUMO_CDF_ZERO_MV_CONTEXTS = 2;
constexpr int LUMO_CDF_REF_MV_CONTEXTS = 6;
constexpr int LUMO_CDF_DRL_MODE_CONTEXTS = 3;
constexpr int LUMO_CDF_IS_INTER_CONTEXTS = 4;
constexpr int LUMO_CDF_COMP_INTER_CONTEXTS = 5;
constexpr int LUMO_CDF_SKIP_MODE_CONTEXTS = 3;
constexpr int LUMO_CDF_SKIP_CONTEXTS = 3;
constexpr int LUMO_CDF_REF_CONTEXTS = 3;
constexpr int LUMO_CDF_FWD_REFS = 4;
constexpr int LUMO_CDF_BWD_REFS = 3;
constexpr int LUMO_CDF_SINGLE_REFS = 7;
constexpr int LUMO_CDF_UNIDIR_COMP_REFS = 4;
constexpr int LUMO_CDF_COMP_REF_TYPE_CONTEXTS = 5;
constexpr int LUMO_CDF_COMPOUND_MODE_CONTEXTS = 8;
constexpr int LUMO_CDF_COMPOUND_MODES = 8;
constexpr int LUMO_CDF_INTERP_FILTER_CONTEXTS = 16;
constexpr int LUMO_CDF_INTERP_FILTERS = 3;
constexpr int LUMO_CDF_MOTION_MODES = 3;
constexpr int LUMO_CDF_MV_CONTEXTS = 2; // 0 regular motion vectors, 1 intra block copy
constexpr int LUMO_CDF_MV_INTRABC_CONTEXT = 1;
constexpr int LUMO_CDF_MV_JOINTS = 4;
constexpr int LUMO_CDF_MV_CLASSES = 11;
constexpr int LUMO_CDF_CLASS0_SIZE = 2;
constexpr int LUMO_CDF_MV_OFFSET_BITS = 10;
constexpr int LUMO_CDF_PALETTE_BSIZE_CONTEXTS = 7;
constexpr int LUMO_CDF_PALETTE_Y_MODE_CONTEXTS = 3;
constexpr int LUMO_CDF_PALETTE_UV_MODE_CONTEXTS = 2;
constexpr int LUMO_CDF_PALETTE_SIZES = 7;
constexpr int LUMO_CDF_PALETTE_COLOR_CONTEXTS = 5;
constexpr int LUMO_CDF_DELTA_Q_SMALL = 3;
constexpr int LUMO_CDF_DELTA_LF_SMALL = 3;
constexpr int LUMO_CDF_FRAME_LF_COUNT = 4;
constexpr int LUMO_CDF_COMPOUND_IDX_CONTEXTS = 6;
constexpr int LUMO_CDF_COMP_GROUP_IDX_CONTEXTS = 6;
constexpr int LUMO_CDF_COMPOUND_TYPES = 2;
constexpr int LUMO_CDF_INTERINTRA_CONTEXTS = 3; // BLOCK_SIZE_GROUPS - 1
constexpr int LUMO_CDF_INTERINTRA_MODES = 4;
constexpr int LUMO_CDF_WEDGE_TYPES = 16;
constexpr int LUMO_CDF_CFL_JOINT_SIGNS = 8;
constexpr int LUMO_CDF_CFL_ALPHA_CONTEXTS = 6;
constexpr int LUMO_CDF_CFL_ALPHABET_SIZE = 16;
constexpr int LUMO_CDF_RESTORE_SWITCHABLE = 3;
constexpr int LUMO_CDF_COEFF_Q_CTXS = 4; // coefficient default classes by base qindex
constexpr int LUMO_CDF_TX_SIZES = 5;     // txSzCtx: 4x4 .. 64x64
constexpr int LUMO_CDF_PLANE_TYPES = 2;
constexpr int LUMO_CDF_TXB_SKIP_CONTEXTS = 13;
constexpr int LUMO_CDF_EOB_COEF_CONTEXTS = 9;
constexpr int LUMO_CDF_DC_SIGN_CONTEXTS = 3;
constexpr int LUMO_CDF_SIG_COEF_CONTEXTS_EOB = 4;
constexpr int LUMO_CDF_SIG_COEF_CONTEXTS = 42;
constexpr int LUMO_CDF_LEVEL_CONTEXTS = 21;
constexpr int LUMO_CDF_BR_CDF_SIZE = 4;
constexpr int LUMO_CDF_EOB_MULTISIZES = 7; // eob_pt_16 .. eob_pt_1024

// One motion-vector component (comp 0 vertical, 1 horizontal).
struct lumo_mv_comp_cdf_t {
    uint16_t sign[3];
    uint16_t classes[LUMO_CDF_MV_CLASSES + 1];
    uint16_t class0_bit[3];
    uint16_t class0_fr[LUMO_CDF_CLASS0_SIZE][4 + 1]; // indexed by mv_class0_bit
    uint16_t fr[4 + 1];
    uint16_t class0_hp[3];
    uint16_t bits[LUMO_CDF_MV_OFFSET_BITS][3];
    uint16_t hp[3];
};

// The CDFs of one motion-vector context (regular or intra block copy).
struct lumo_mv_cdf_t {
    uint16_t joint[LUMO_CDF_MV_JOINTS + 1];
    lumo_mv_comp_cdf_t comp[2];
};

// Every adaptive CDF of one AV1 entropy context (the Tile* arrays of the AV1 decoding
// process plus the key-frame luma mode CDF). Plain data: copy with lumo_cdf_copy or
// memcpy. Members are named after the AV1 default tables.
struct lumo_cdf_set_t {
    // Intra modes.
    uint16_t kf_y_mode[LUMO_CDF_INTRA_MODE_CONTEXTS][LUMO_CDF_INTRA_MODE_CONTEXTS][LUMO_CDF_INTRA_MODES + 1];
    uint16_t y_mode[LUMO_CDF_BLOCK_SIZE_GROUPS][LUMO_CDF_INTRA_MODES + 1];
    uint16_t uv_mode_cfl_not_allowed[LUMO_CDF_INTRA_MODES][LUMO_CDF_UV_MODES_CFL - 1 + 1];
    uint16_t uv_mode_cfl_allowed[LUMO_CDF_INTRA_MODES][LUMO_CDF_UV_MODES_CFL + 1];
    uint16_t angle_delta[LUMO_CDF_DIRECTIONAL_MODES][LUMO_CDF_ANGLE_DELTAS + 1];
    uint16_t intrabc[3];
    uint16_t filter_intra_mode[5 + 1];
    uint16_t filter_intra[LUMO_CDF_BLOCK_SIZES][3];
    uint16_t cfl_sign[LUMO_CDF_CFL_JOINT_SIGNS + 1];
    uint16_t cfl_alpha[LUMO_CDF_CFL_ALPHA_CONTEXTS][LUMO_CDF_CFL_ALPHABET_SIZE + 1];

    // Partition, indexed by partition context; W8 has 4 values, W128 8, the others 10.
    uint16_t partition_w8[LUMO_CDF_PARTITION_CONTEXTS][4 + 1];
    uint16_t partition_w16[LUMO_CDF_PARTITION_CONTEXTS][10 + 1];
    uint16_t partition_w32[LUMO_CDF_PARTITION_CONTEXTS][10 + 1];
    uint16_t partition_w64[LUMO_CDF_PARTITION_CONTEXTS][10 + 1];
    uint16_t partition_w128[LUMO_CDF_PARTITION_CONTEXTS][8 + 1];

    // Transform size and transform partition; tx_8x8 has 2 values (depth 0..1), the others 3.
    uint16_t tx_8x8[LUMO_CDF_TX_SIZE_CONTEXTS][2 + 1];
    uint16_t tx_16x16[LUMO_CDF_TX_SIZE_CONTEXTS][3 + 1];
    uint16_t tx_32x32[LUMO_CDF_TX_SIZE_CONTEXTS][3 + 1];
    uint16_t tx_64x64[LUMO_CDF_TX_SIZE_CONTEXTS][3 + 1];
    uint16_t txfm_split[LUMO_CDF_TXFM_PARTITION_CONTEXTS][3];

    // Transform types, first index Tx_Size_Sqr of the transform size.
    uint16_t intra_tx_type_set1[2][LUMO_CDF_INTRA_MODES][7 + 1];
    uint16_t intra_tx_type_set2[3][LUMO_CDF_INTRA_MODES][5 + 1];
    uint16_t inter_tx_type_set1[2][16 + 1];
    uint16_t inter_tx_type_set2[12 + 1];
    uint16_t inter_tx_type_set3[4][2 + 1];

    // Segmentation, skip, delta q / delta loop filter.
    uint16_t segment_id[LUMO_CDF_SEGMENT_ID_CONTEXTS][8 + 1];
    uint16_t segment_id_predicted[LUMO_CDF_SEGMENT_ID_CONTEXTS][3];
    uint16_t skip_mode[LUMO_CDF_SKIP_MODE_CONTEXTS][3];
    uint16_t skip[LUMO_CDF_SKIP_CONTEXTS][3];
    uint16_t delta_q[LUMO_CDF_DELTA_Q_SMALL + 2];
    uint16_t delta_lf[LUMO_CDF_DELTA_LF_SMALL + 2];
    uint16_t delta_lf_multi[LUMO_CDF_FRAME_LF_COUNT][LUMO_CDF_DELTA_LF_SMALL + 2];

    // Inter modes and references.
    uint16_t is_inter[LUMO_CDF_IS_INTER_CONTEXTS][3];
    uint16_t new_mv[LUMO_CDF_NEW_MV_CONTEXTS][3];
    uint16_t zero_mv[LUMO_CDF_ZERO_MV_CONTEXTS][3];
    uint16_t ref_mv[LUMO_CDF_REF_MV_CONTEXTS][3];
    uint16_t drl_mode[LUMO_CDF_DRL_MODE_CONTEXTS][3];
    uint16_t compound_mode[LUMO_CDF_COMPOUND_MODE_CONTEXTS][LUMO_CDF_COMPOUND_MODES + 1];
    uint16_t comp_mode[LUMO_CDF_COMP_INTER_CONTEXTS][3];
    uint16_t comp_ref_type[LUMO_CDF_COMP_REF_TYPE_CONTEXTS][3];
    uint16_t comp_ref[LUMO_CDF_REF_CONTEXTS][LUMO_CDF_FWD_REFS - 1][3];
    uint16_t comp_bwd_ref[LUMO_CDF_REF_CONTEXTS][LUMO_CDF_BWD_REFS - 1][3];
    uint16_t single_ref[LUMO_CDF_REF_CONTEXTS][LUMO_CDF_SINGLE_REFS - 1][3];
    uint16_t uni_comp_ref[LUMO_CDF_REF_CONTEXTS][LUMO_CDF_UNIDIR_COMP_REFS - 1][3];
    uint16_t interp_filter[LUMO_CDF_INTERP_FILTER_CONTEXTS][LUMO_CDF_INTERP_FILTERS + 1];
    uint16_t motion_mode[LUMO_CDF_BLOCK_SIZES][LUMO_CDF_MOTION_MODES + 1];
    uint16_t use_obmc[LUMO_CDF_BLOCK_SIZES][3];
    uint16_t compound_idx[LUMO_CDF_COMPOUND_IDX_CONTEXTS][3];
    uint16_t comp_group_idx[LUMO_CDF_COMP_GROUP_IDX_CONTEXTS][3];
    uint16_t compound_type[LUMO_CDF_BLOCK_SIZES][LUMO_CDF_COMPOUND_TYPES + 1];
    uint16_t inter_intra[LUMO_CDF_INTERINTRA_CONTEXTS][3];
    uint16_t inter_intra_mode[LUMO_CDF_INTERINTRA_CONTEXTS][LUMO_CDF_INTERINTRA_MODES + 1];
    uint16_t wedge_index[LUMO_CDF_BLOCK_SIZES][LUMO_CDF_WEDGE_TYPES + 1];
    uint16_t wedge_inter_intra[LUMO_CDF_BLOCK_SIZES][3];

    // Motion vectors, [LUMO_CDF_MV_INTRABC_CONTEXT] for intra block copy.
    lumo_mv_cdf_t mv[LUMO_CDF_MV_CONTEXTS];

    // Palette; colour CDFs per palette size n = 2..8 (n values each).
    uint16_t palette_y_mode[LUMO_CDF_PALETTE_BSIZE_CONTEXTS][LUMO_CDF_PALETTE_Y_MODE_CONTEXTS][3];
    uint16_t palette_uv_mode[LUMO_CDF_PALETTE_UV_MODE_CONTEXTS][3];
    uint16_t palette_y_size[LUMO_CDF_PALETTE_BSIZE_CONTEXTS][LUMO_CDF_PALETTE_SIZES + 1];
    uint16_t palette_uv_size[LUMO_CDF_PALETTE_BSIZE_CONTEXTS][LUMO_CDF_PALETTE_SIZES + 1];
    uint16_t palette_size_2_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][3];
    uint16_t palette_size_3_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][4];
    uint16_t palette_size_4_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][5];
    uint16_t palette_size_5_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][6];
    uint16_t palette_size_6_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][7];
    uint16_t palette_size_7_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][8];
    uint16_t palette_size_8_y_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][9];
    uint16_t palette_size_2_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][3];
    uint16_t palette_size_3_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][4];
    uint16_t palette_size_4_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][5];
    uint16_t palette_size_5_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][6];
    uint16_t palette_size_6_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][7];
    uint16_t palette_size_7_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][8];
    uint16_t palette_size_8_uv_color[LUMO_CDF_PALETTE_COLOR_CONTEXTS][9];

    // Loop restoration (per restoration unit).
    uint16_t use_wiener[3];
    uint16_t use_sgrproj[3];
    uint16_t restoration_type[LUMO_CDF_RESTORE_SWITCHABLE + 1];

    // Coefficients; first index txSzCtx where present (coeff_br uses Min(txSzCtx, 3)).
    uint16_t txb_skip[LUMO_CDF_TX_SIZES][LUMO_CDF_TXB_SKIP_CONTEXTS][3];
    uint16_t eob_pt_16[LUMO_CDF_PLANE_TYPES][2][5 + 1];
    uint16_t eob_pt_32[LUMO_CDF_PLANE_TYPES][2][6 + 1];
    uint16_t eob_pt_64[LUMO_CDF_PLANE_TYPES][2][7 + 1];
    uint16_t eob_pt_128[LUMO_CDF_PLANE_TYPES][2][8 + 1];
    uint16_t eob_pt_256[LUMO_CDF_PLANE_TYPES][2][9 + 1];
    uint16_t eob_pt_512[LUMO_CDF_PLANE_TYPES][10 + 1];
    uint16_t eob_pt_1024[LUMO_CDF_PLANE_TYPES][11 + 1];
    uint16_t eob_extra[LUMO_CDF_TX_SIZES][LUMO_CDF_PLANE_TYPES][LUMO_CDF_EOB_COEF_CONTEXTS][3];
    uint16_t dc_sign[LUMO_CDF_PLANE_TYPES][LUMO_CDF_DC_SIGN_CONTEXTS][3];
    uint16_t coeff_base_eob[LUMO_CDF_TX_SIZES][LUMO_CDF_PLANE_TYPES][LUMO_CDF_SIG_COEF_CONTEXTS_EOB][3 + 1];
    uint16_t coeff_base[LUMO_CDF_TX_SIZES][LUMO_CDF_PLANE_TYPES][LUMO_CDF_SIG_COEF_CONTEXTS][4 + 1];
    uint16_t coeff_br[LUMO_CDF_TX_SIZES][LUMO_CDF_PLANE_TYPES][LUMO_CDF_LEVEL_CONTEXTS]
                     [LUMO_CDF_BR_CDF_SIZE + 1];
};

// Coefficient default class of a base qindex: <= 20 -> 0, <= 60 -> 1, <= 120 -> 2, else 3.
int lumo_cdf_coeff_qctx(int base_qindex);

// The AV1 defaults of a frame without a primary reference: every non-coefficient
// CDF, the coefficient CDFs of base_qindex's class, and kf_y_mode. Counters are 0.
void lumo_cdf_init_default(lumo_cdf_set_t *s, int base_qindex);
void lumo_cdf_init_non_coeff(lumo_cdf_set_t *s); // includes kf_y_mode
void lumo_cdf_init_coeff(lumo_cdf_set_t *s, int base_qindex);

void lumo_cdf_copy(lumo_cdf_set_t *dst, const lumo_cdf_set_t *src);

// Sets the adaptation counter of every CDF of the set to 0.
void lumo_cdf_clear_counts(lumo_cdf_set_t *s);

// End of the tile whose CDFs the frame keeps: stores the tile's final CDFs with all
// counters cleared, ready to be kept with the picture.
void lumo_cdf_save(lumo_cdf_set_t *saved, const lumo_cdf_set_t *tile_final);

// Start of a frame with a primary reference: the reference's saved CDFs with all
// counters cleared (coefficient CDFs are taken as saved, not re-chosen by qindex) and
// kf_y_mode reset to its default, as AV1 does at every tile start.
void lumo_cdf_load(lumo_cdf_set_t *dst, const lumo_cdf_set_t *saved);

// CDF of a partition symbol for a square block of 8 << bsl_minus_1 samples
// (bsl_minus_1 0 = 8x8 .. 4 = 128x128); *n receives the number of values.
uint16_t *lumo_cdf_partition(lumo_cdf_set_t *s, int bsl_minus_1, int ctx, int *n);

// CDF of eob_pt for eobMultisize 0 (16 positions) .. 6 (1024); ctx ignored for 5 and 6.
// *n receives the number of values (5 + eobMultisize).
uint16_t *lumo_cdf_eob_pt(lumo_cdf_set_t *s, int eob_multisize, int ptype, int ctx, int *n);

// CDF of a palette colour index for palette size n (2..8), plane type 0 luma, 1 chroma.
uint16_t *lumo_cdf_palette_color(lumo_cdf_set_t *s, int ptype, int n, int ctx);

// The AV1 adaptation of one CDF after coding value s (0 <= s < n): moves the
// probabilities towards s at rate 3 + (count > 15) + (count > 31) + min(floor(log2 n), 2)
// and counts up to 32. Works on the inverse layout above.
inline void lumo_cdf_adapt(uint16_t *cdf, int n, int s)
{
    const int count = cdf[n];
    const int rate = 3 + (count > 15) + (count > 31) + (n > 3 ? 2 : n > 1 ? 1 : 0);
    for (int i = 0; i < n - 1; i++) {
        if (i < s)
            cdf[i] = (uint16_t)(cdf[i] + ((32768 - cdf[i]) >> rate));
        else
            cdf[i] = (uint16_t)(cdf[i] - (cdf[i] >> rate));
    }
    cdf[n] = (uint16_t)(count + (count < 32));
}
