// AV1 syntax constants and block/transform geometry shared by every subsystem.
#pragma once

#include <cstdint>

// Block sizes in AV1 order.
enum lumo_bsize_e : uint8_t {
    // Values 0..21 follow AV1 order; LUMO_BLOCK_INVALID equals the count, so it must not index a
    // table of LUMO_BLOCK_SIZES entries.
    LUMO_BLOCK_4X4,
    LUMO_BLOCK_4X8,
    LUMO_BLOCK_8X4,
    LUMO_BLOCK_8X8,
    LUMO_BLOCK_8X16,
    LUMO_BLOCK_16X8,
    LUMO_BLOCK_16X16,
    LUMO_BLOCK_16X32,
    LUMO_BLOCK_32X16,
    LUMO_BLOCK_32X32,
    LUMO_BLOCK_32X64,
    LUMO_BLOCK_64X32,
    LUMO_BLOCK_64X64,
    LUMO_BLOCK_64X128,
    LUMO_BLOCK_128X64,
    LUMO_BLOCK_128X128,
    // The 4:1 and 1:4 shapes come after 128X128, so the index does not grow with area.
    LUMO_BLOCK_4X16,
    LUMO_BLOCK_16X4,
    LUMO_BLOCK_8X32,
    LUMO_BLOCK_32X8,
    LUMO_BLOCK_16X64,
    LUMO_BLOCK_64X16,
    LUMO_BLOCK_SIZES,
    LUMO_BLOCK_INVALID = LUMO_BLOCK_SIZES
};

// Transform sizes in AV1 order; the per-size kernel tables use the same order.
enum lumo_txsize_e : uint8_t {
    // Square sizes take 0..4, then the 2:1 pairs take 5..12, then the 4:1 pairs take 13..18.
    LUMO_TX_4X4,
    LUMO_TX_8X8,
    LUMO_TX_16X16,
    LUMO_TX_32X32,
    LUMO_TX_64X64,
    LUMO_TX_4X8,
    LUMO_TX_8X4,
    LUMO_TX_8X16,
    LUMO_TX_16X8,
    LUMO_TX_16X32,
    LUMO_TX_32X16,
    LUMO_TX_32X64,
    LUMO_TX_64X32,
    LUMO_TX_4X16,
    LUMO_TX_16X4,
    LUMO_TX_8X32,
    LUMO_TX_32X8,
    LUMO_TX_16X64,
    LUMO_TX_64X16,
    LUMO_TX_SIZES_ALL
};

enum lumo_txtype_e : uint8_t {
    // Sixteen types, 0..15, with LUMO_TX_TYPES = 16 as the count.
    LUMO_DCT_DCT,
    LUMO_ADST_DCT,
    LUMO_DCT_ADST,
    LUMO_ADST_ADST,
    LUMO_FLIPADST_DCT,
    LUMO_DCT_FLIPADST,
    LUMO_FLIPADST_FLIPADST,
    LUMO_ADST_FLIPADST,
    LUMO_FLIPADST_ADST,
    LUMO_IDTX,
    LUMO_V_DCT,
    LUMO_H_DCT,
    LUMO_V_ADST,
    LUMO_H_ADST,
    LUMO_V_FLIPADST,
    LUMO_H_FLIPADST,
    LUMO_TX_TYPES
};

// Values 0..2 in the order of the frame header's TxMode.
enum lumo_txmode_e : uint8_t { LUMO_ONLY_4X4, LUMO_TX_MODE_LARGEST, LUMO_TX_MODE_SELECT };

// Luma prediction modes (intra 0..12, UV_CFL shares 13 with NEARESTMV), then inter modes.
enum lumo_pred_mode_e : uint8_t {
    LUMO_DC_PRED,
    LUMO_V_PRED,
    LUMO_H_PRED,
    LUMO_D45_PRED,
    LUMO_D135_PRED,
    LUMO_D113_PRED,
    LUMO_D157_PRED,
    LUMO_D203_PRED,
    LUMO_D67_PRED,
    LUMO_SMOOTH_PRED,
    LUMO_SMOOTH_V_PRED,
    LUMO_SMOOTH_H_PRED,
    LUMO_PAETH_PRED,
    LUMO_INTRA_MODES,
    LUMO_UV_CFL_PRED = LUMO_INTRA_MODES,
    LUMO_UV_INTRA_MODES_CFL_ALLOWED = 14,
    // NEARESTMV is set back to 13 after the chroma count of 14, so single-reference modes are
    // 13..16, compound modes are 17..24, and LUMO_MB_MODE_COUNT is 25.
    LUMO_NEARESTMV = 13,
    LUMO_NEARMV,
    LUMO_GLOBALMV,
    LUMO_NEWMV,
    LUMO_NEAREST_NEARESTMV,
    LUMO_NEAR_NEARMV,
    LUMO_NEAREST_NEWMV,
    LUMO_NEW_NEARESTMV,
    LUMO_NEAR_NEWMV,
    LUMO_NEW_NEARMV,
    LUMO_GLOBAL_GLOBALMV,
    LUMO_NEW_NEWMV,
    LUMO_MB_MODE_COUNT
};

enum lumo_filter_intra_mode_e : uint8_t {
    LUMO_FILTER_DC,
    LUMO_FILTER_V,
    LUMO_FILTER_H,
    LUMO_FILTER_D157,
    LUMO_FILTER_PAETH,
    LUMO_FILTER_INTRA_MODES
};

enum lumo_partition_e : uint8_t {
    LUMO_PARTITION_NONE,
    LUMO_PARTITION_HORZ,
    LUMO_PARTITION_VERT,
    LUMO_PARTITION_SPLIT,
    LUMO_PARTITION_HORZ_A,
    LUMO_PARTITION_HORZ_B,
    LUMO_PARTITION_VERT_A,
    LUMO_PARTITION_VERT_B,
    LUMO_PARTITION_HORZ_4,
    LUMO_PARTITION_VERT_4,
    LUMO_PARTITION_TYPES,
    // 255 lies outside 0..9, so it serves as a marker that no partition type uses.
    LUMO_PARTITION_NOTHING = 255
};

// The signed type holds NONE as -1. LAST..ALTREF are 1..7, so index i in a LUMO_REFS_PER_FRAME
// array is reference LAST + i.
enum lumo_ref_frame_e : int8_t {
    LUMO_NONE_FRAME = -1,
    LUMO_INTRA_FRAME = 0,
    LUMO_LAST_FRAME,
    LUMO_LAST2_FRAME,
    LUMO_LAST3_FRAME,
    LUMO_GOLDEN_FRAME,
    LUMO_BWDREF_FRAME,
    LUMO_ALTREF2_FRAME,
    LUMO_ALTREF_FRAME
};
constexpr int LUMO_REFS_PER_FRAME = 7;
// Eight counts INTRA_FRAME at 0 along with the seven references.
constexpr int LUMO_TOTAL_REFS_PER_FRAME = 8;
constexpr int LUMO_NUM_REF_FRAMES = 8;

enum lumo_interp_filter_e : uint8_t {
    LUMO_EIGHTTAP,
    LUMO_EIGHTTAP_SMOOTH,
    LUMO_EIGHTTAP_SHARP,
    LUMO_BILINEAR,
    // SWITCHABLE is 4, right after the four filters.
    LUMO_SWITCHABLE
};

enum lumo_motion_mode_e : uint8_t { LUMO_SIMPLE, LUMO_OBMC, LUMO_LOCALWARP };

enum lumo_compound_type_e : uint8_t {
    LUMO_COMPOUND_WEDGE,
    LUMO_COMPOUND_DIFFWTD,
    LUMO_COMPOUND_AVERAGE,
    LUMO_COMPOUND_INTRA,
    LUMO_COMPOUND_DISTANCE
};

enum lumo_interintra_mode_e : uint8_t {
    LUMO_II_DC_PRED,
    LUMO_II_V_PRED,
    LUMO_II_H_PRED,
    LUMO_II_SMOOTH_PRED
};

enum lumo_frame_type_e : uint8_t {
    LUMO_KEY_FRAME,
    LUMO_INTER_FRAME,
    LUMO_INTRA_ONLY_FRAME,
    LUMO_SWITCH_FRAME
};

enum lumo_restoration_type_e : uint8_t {
    LUMO_RESTORE_NONE,
    LUMO_RESTORE_WIENER,
    LUMO_RESTORE_SGRPROJ,
    LUMO_RESTORE_SWITCHABLE
};

enum lumo_warp_model_e : uint8_t { LUMO_WM_IDENTITY, LUMO_WM_TRANSLATION, LUMO_WM_ROTZOOM, LUMO_WM_AFFINE };

enum lumo_obu_type_e : uint8_t {
    // Values are set explicitly to the AV1 obu_type codes; 9..14 have no name here.
    LUMO_OBU_SEQUENCE_HEADER = 1,
    LUMO_OBU_TEMPORAL_DELIMITER = 2,
    LUMO_OBU_FRAME_HEADER = 3,
    LUMO_OBU_TILE_GROUP = 4,
    LUMO_OBU_METADATA = 5,
    LUMO_OBU_FRAME = 6,
    LUMO_OBU_REDUNDANT_FRAME_HEADER = 7,
    LUMO_OBU_TILE_LIST = 8,
    LUMO_OBU_PADDING = 15
};

constexpr int LUMO_MAX_SEGMENTS = 8;
constexpr int LUMO_SEG_LVL_MAX = 8;
constexpr int LUMO_MAX_TILE_COLS = 64;
constexpr int LUMO_MAX_TILE_ROWS = 64;
constexpr int LUMO_MAX_SB_SIZE = 128;
// One mode-info unit is 4 pixels, so a 64-pixel width spans 64 >> 2 = 16 units.
constexpr int LUMO_MI_SIZE = 4;
constexpr int LUMO_MI_SIZE_LOG2 = 2;
constexpr int LUMO_PALETTE_MAX_SIZE = 8;
constexpr int LUMO_PALETTE_COLORS_CACHE = 16;

// Geometry of the block sizes, indexed by lumo_bsize_e.
constexpr uint8_t lumo_block_w_log2[LUMO_BLOCK_SIZES] = {2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5,
                                                         6, 6, 6, 7, 7, 2, 4, 3, 5, 4, 6};
// For example, LUMO_BLOCK_64X16 (index 21) has w_log2 6 and h_log2 4, which gives 64x16.
constexpr uint8_t lumo_block_h_log2[LUMO_BLOCK_SIZES] = {2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 6,
                                                         5, 6, 7, 6, 7, 4, 2, 5, 3, 6, 4};
// For example, LUMO_BLOCK_16X32 (index 7) has w_log2 4, which gives a width of 16.
constexpr int lumo_block_w(int bs)
{
    return 1 << lumo_block_w_log2[bs];
}
constexpr int lumo_block_h(int bs)
{
    return 1 << lumo_block_h_log2[bs];
}
// Names in enum order, for printing a size index.
inline constexpr const char *lumo_block_names[LUMO_BLOCK_SIZES] = {
    "4x4",   "4x8",   "8x4",    "8x8",    "8x16",    "16x8", "16x16", "16x32", "32x16", "32x32", "32x64",
    "64x32", "64x64", "64x128", "128x64", "128x128", "4x16", "16x4",  "8x32",  "32x8",  "16x64", "64x16"};

// Geometry of the transform sizes, indexed by lumo_txsize_e.
constexpr uint8_t lumo_tx_w_log2[LUMO_TX_SIZES_ALL] = {2, 3, 4, 5, 6, 2, 3, 3, 4, 4,
                                                       5, 5, 6, 2, 4, 3, 5, 4, 6};
// For example, LUMO_TX_16X4 (index 14) has w_log2 4 and h_log2 2, which gives 16x4.
constexpr uint8_t lumo_tx_h_log2[LUMO_TX_SIZES_ALL] = {2, 3, 4, 5, 6, 3, 2, 4, 3, 5,
                                                       4, 6, 5, 4, 2, 5, 3, 6, 4};
constexpr int lumo_tx_w(int tx)
{
    return 1 << lumo_tx_w_log2[tx];
}
constexpr int lumo_tx_h(int tx)
{
    return 1 << lumo_tx_h_log2[tx];
}
inline constexpr const char *lumo_tx_names[LUMO_TX_SIZES_ALL] = {
    "4x4",   "8x8",   "16x16", "32x32", "64x64", "4x8",  "8x4",  "8x16",  "16x8", "16x32",
    "32x16", "32x64", "64x32", "4x16",  "16x4",  "8x32", "32x8", "16x64", "64x16"};

// Coding ranges of the loop-restoration coefficients.
constexpr int LUMO_WIENER_TAPS_MIN[3] = {-5, -23, -17};
// Per Wiener coefficient 0..2: tap 0 spans -5..10 (16 values), tap 1 spans -23..8 (32), and tap 2
// spans -17..46 (64). Each MID value lies inside its range.
constexpr int LUMO_WIENER_TAPS_MAX[3] = {10, 8, 46};
constexpr int LUMO_WIENER_TAPS_MID[3] = {3, -7, 15};
// Both self-guided coefficients span 128 values: -96..31 and -32..95. Each MID value lies inside
// its range.
constexpr int LUMO_SGRPROJ_XQD_MIN[2] = {-96, -32};
constexpr int LUMO_SGRPROJ_XQD_MAX[2] = {31, 95};
constexpr int LUMO_SGRPROJ_XQD_MID[2] = {-32, 31};
