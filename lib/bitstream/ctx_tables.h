// AV1 lookup tables used by the block syntax: partition and transform geometry, contexts, sets.
#pragma once

#include <cstdint>

#include "common/av1_consts.h"

namespace lumo_tab {

// B_INV marks combinations that have no block size, such as a partition applied to a non-square
// size or a subsampling that yields no shape, so a result equal to it should not be used to index
// the other per-size tables.
constexpr uint8_t B_INV = LUMO_BLOCK_INVALID;

// The LUMO_BLOCK order these tables use can be read from max_tx_size_rect: 4x4, 4x8, 8x4, 8x8 and
// so on up to 128x128 at index 15, then 4x16, 16x4, 8x32, 32x8, 16x64, 64x16. The group is log2 of
// the shorter side minus 2, capped at 3. For example, 4x16 gives 0, 8x32 gives 1, 16x64 gives 2,
// and 32x32 or larger gives 3.
constexpr uint8_t size_group[LUMO_BLOCK_SIZES] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3,
                                                  3, 3, 3, 3, 3, 0, 0, 1, 1, 2, 2};

// The largest transform is the block's own shape with each side capped at 64, so 64x128, 128x64
// and 128x128 all give TX_64X64.
constexpr uint8_t max_tx_size_rect[LUMO_BLOCK_SIZES] = {
    LUMO_TX_4X4,   LUMO_TX_4X8,   LUMO_TX_8X4,   LUMO_TX_8X8,   LUMO_TX_8X16,  LUMO_TX_16X8,
    LUMO_TX_16X16, LUMO_TX_16X32, LUMO_TX_32X16, LUMO_TX_32X32, LUMO_TX_32X64, LUMO_TX_64X32,
    LUMO_TX_64X64, LUMO_TX_64X64, LUMO_TX_64X64, LUMO_TX_64X64, LUMO_TX_4X16,  LUMO_TX_16X4,
    LUMO_TX_8X32,  LUMO_TX_32X8,  LUMO_TX_16X64, LUMO_TX_64X16};

// The depth is log2 of the longer side minus 2, capped at 4. For example, 4x4 gives 0, 8x8 gives
// 1, 4x16 gives 2, 8x32 gives 3, and any size with a 64 or 128 side gives 4.
constexpr uint8_t max_tx_depth[LUMO_BLOCK_SIZES] = {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4,
                                                    4, 4, 4, 4, 4, 2, 2, 3, 3, 4, 4};

// This table gives the transform one split level down, in the transform-size order 4x4, 8x8 to
// 64x64, then 4x8, 8x4, 8x16 and so on. Squares halve both sides and 1:2 rectangles become the
// square of their shorter side. 1:4 rectangles halve only the longer side, so 16x64 gives 16x32.
// TX_4X4 maps to itself, so repeated splitting stops there.
constexpr uint8_t split_tx_size[LUMO_TX_SIZES_ALL] = {
    LUMO_TX_4X4, LUMO_TX_4X4,  LUMO_TX_8X8,   LUMO_TX_16X16, LUMO_TX_32X32, LUMO_TX_4X4,   LUMO_TX_4X4,
    LUMO_TX_8X8, LUMO_TX_8X8,  LUMO_TX_16X16, LUMO_TX_16X16, LUMO_TX_32X32, LUMO_TX_32X32, LUMO_TX_4X8,
    LUMO_TX_8X4, LUMO_TX_8X16, LUMO_TX_16X8,  LUMO_TX_16X32, LUMO_TX_32X16};

// Each entry is log2 of the transform's shorter side minus 2, in the range 0..4. For example,
// 16x64 gives 2.
constexpr uint8_t tx_size_sqr[LUMO_TX_SIZES_ALL] = {0, 1, 2, 3, 4, 0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2};
// Each entry is log2 of the longer side minus 2. For example, 4x16 gives 2 and 64x16 gives 4.
constexpr uint8_t tx_size_sqr_up[LUMO_TX_SIZES_ALL] = {0, 1, 2, 3, 4, 1, 1, 2, 2, 3,
                                                       3, 4, 4, 2, 2, 3, 3, 4, 4};

// Each side is capped at 32 and smaller sizes are kept. So 64x64, 32x64 and 64x32 all give 32x32,
// and 16x64 gives 16x32.
constexpr uint8_t adjusted_tx_size[LUMO_TX_SIZES_ALL] = {
    LUMO_TX_4X4,  LUMO_TX_8X8,  LUMO_TX_16X16, LUMO_TX_32X32, LUMO_TX_32X32, LUMO_TX_4X8,   LUMO_TX_8X4,
    LUMO_TX_8X16, LUMO_TX_16X8, LUMO_TX_16X32, LUMO_TX_32X16, LUMO_TX_32X32, LUMO_TX_32X32, LUMO_TX_4X16,
    LUMO_TX_16X4, LUMO_TX_8X32, LUMO_TX_32X8,  LUMO_TX_16X32, LUMO_TX_32X16};

// partition_subsize[p][square bsize]
constexpr uint8_t partition_subsize[LUMO_PARTITION_TYPES][LUMO_BLOCK_SIZES] = {
    {LUMO_BLOCK_4X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X64,
     B_INV,
     B_INV,
     LUMO_BLOCK_128X128,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_128X64,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_4X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X64,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X128,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_4X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X64,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_128X64,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_128X64,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_4X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X64,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X128,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_4X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X64,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X128,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X4,
     B_INV,
     B_INV,
     LUMO_BLOCK_32X8,
     B_INV,
     B_INV,
     LUMO_BLOCK_64X16,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
    {B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     LUMO_BLOCK_4X16,
     B_INV,
     B_INV,
     LUMO_BLOCK_8X32,
     B_INV,
     B_INV,
     LUMO_BLOCK_16X64,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV,
     B_INV},
};

// subsampled_size[bsize][ss_x][ss_y]
constexpr uint8_t subsampled_size[LUMO_BLOCK_SIZES][2][2] = {
    {{LUMO_BLOCK_4X4, LUMO_BLOCK_4X4}, {LUMO_BLOCK_4X4, LUMO_BLOCK_4X4}},
    {{LUMO_BLOCK_4X8, LUMO_BLOCK_4X4}, {B_INV, LUMO_BLOCK_4X4}},
    {{LUMO_BLOCK_8X4, B_INV}, {LUMO_BLOCK_4X4, LUMO_BLOCK_4X4}},
    {{LUMO_BLOCK_8X8, LUMO_BLOCK_8X4}, {LUMO_BLOCK_4X8, LUMO_BLOCK_4X4}},
    {{LUMO_BLOCK_8X16, LUMO_BLOCK_8X8}, {B_INV, LUMO_BLOCK_4X8}},
    {{LUMO_BLOCK_16X8, B_INV}, {LUMO_BLOCK_8X8, LUMO_BLOCK_8X4}},
    {{LUMO_BLOCK_16X16, LUMO_BLOCK_16X8}, {LUMO_BLOCK_8X16, LUMO_BLOCK_8X8}},
    {{LUMO_BLOCK_16X32, LUMO_BLOCK_16X16}, {B_INV, LUMO_BLOCK_8X16}},
    {{LUMO_BLOCK_32X16, B_INV}, {LUMO_BLOCK_16X16, LUMO_BLOCK_16X8}},
    {{LUMO_BLOCK_32X32, LUMO_BLOCK_32X16}, {LUMO_BLOCK_16X32, LUMO_BLOCK_16X16}},
    {{LUMO_BLOCK_32X64, LUMO_BLOCK_32X32}, {B_INV, LUMO_BLOCK_16X32}},
    {{LUMO_BLOCK_64X32, B_INV}, {LUMO_BLOCK_32X32, LUMO_BLOCK_32X16}},
    {{LUMO_BLOCK_64X64, LUMO_BLOCK_64X32}, {LUMO_BLOCK_32X64, LUMO_BLOCK_32X32}},
    {{LUMO_BLOCK_64X128, LUMO_BLOCK_64X64}, {B_INV, LUMO_BLOCK_32X64}},
    {{LUMO_BLOCK_128X64, B_INV}, {LUMO_BLOCK_64X64, LUMO_BLOCK_64X32}},
    {{LUMO_BLOCK_128X128, LUMO_BLOCK_128X64}, {LUMO_BLOCK_64X128, LUMO_BLOCK_64X64}},
    {{LUMO_BLOCK_4X16, LUMO_BLOCK_4X8}, {B_INV, LUMO_BLOCK_4X8}},
    {{LUMO_BLOCK_16X4, B_INV}, {LUMO_BLOCK_8X4, LUMO_BLOCK_8X4}},
    {{LUMO_BLOCK_8X32, LUMO_BLOCK_8X16}, {B_INV, LUMO_BLOCK_4X16}},
    {{LUMO_BLOCK_32X8, B_INV}, {LUMO_BLOCK_16X8, LUMO_BLOCK_16X4}},
    {{LUMO_BLOCK_16X64, LUMO_BLOCK_16X32}, {B_INV, LUMO_BLOCK_8X32}},
    {{LUMO_BLOCK_64X16, B_INV}, {LUMO_BLOCK_32X16, LUMO_BLOCK_32X8}},
};

// Each of the LUMO_INTRA_MODES intra modes is folded to one of five contexts, 0..4. Several modes
// share a context; for example, indices 4 through 7 all give 4.
constexpr uint8_t intra_mode_context[LUMO_INTRA_MODES] = {0, 1, 2, 3, 4, 4, 4, 4, 3, 0, 1, 2, 0};

// The table has fourteen prediction-mode entries, indices 0..13. Only DCT and ADST pairings
// appear, with no identity or flipped types.
constexpr uint8_t mode_to_txfm[14] = {LUMO_DCT_DCT,   LUMO_ADST_DCT,  LUMO_DCT_ADST, LUMO_DCT_DCT,
                                      LUMO_ADST_ADST, LUMO_ADST_DCT,  LUMO_DCT_ADST, LUMO_DCT_ADST,
                                      LUMO_ADST_DCT,  LUMO_ADST_ADST, LUMO_ADST_DCT, LUMO_DCT_ADST,
                                      LUMO_ADST_ADST, LUMO_DCT_DCT};

// The five filter-intra modes are mapped to a plain intra direction. Modes 0 and 4 both give
// DC_PRED.
constexpr uint8_t filter_intra_mode_to_intra_dir[5] = {LUMO_DC_PRED, LUMO_V_PRED, LUMO_H_PRED, LUMO_D157_PRED,
                                                       LUMO_DC_PRED};

// Wedge bits are 4 for sizes 8x8 through 32x32 (indices 3..9) and for 8x32 and 32x8. Every size
// with a 4 or 64 side, and every larger size, gets 0. In AV1, wedge masks are only available where
// this is nonzero.
constexpr uint8_t wedge_bits[LUMO_BLOCK_SIZES] = {0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 4, 4, 0, 0};

// The table is indexed by a palette hash in the range 0..8. Only hashes 2, 5, 6, 7 and 8 have a
// context, giving 0, 4, 3, 2 and 1 respectively. A -1 marks indices with no context.
constexpr int8_t palette_color_context[9] = {-1, -1, 0, -1, -1, 4, 3, 2, 1};
// These are the per-position weights whose weighted sum forms the palette_color_context index.
// That sum has to stay within 0..8.
constexpr uint8_t palette_color_hash_mul[3] = {1, 2, 2};

// The map has three rows of five columns and yields contexts 0..7. For example, [1][3] gives 4,
// and every column of row 2 at or above index 2 gives a distinct value, 5, 6 or 7.
constexpr uint8_t compound_mode_ctx_map[3][5] = {{0, 1, 1, 1, 1}, {1, 2, 3, 4, 4}, {4, 4, 5, 6, 7}};

// Transform sets.
enum { TX_SET_DCTONLY, TX_SET_INTRA_1, TX_SET_INTRA_2 };
// The inter sets start at 1 so that TX_SET_INTER_n names row n of tx_type_in_set_inter. Row 0 is
// then the DCT-only row in both tables, matching TX_SET_DCTONLY.
enum { TX_SET_INTER_1 = 1, TX_SET_INTER_2, TX_SET_INTER_3 };
// A 1 at [set][type] allows that transform type in the set. Intra set 1 has seven ones and set 2
// has five, equal to the lengths of tx_type_intra_inv_set1 and tx_type_intra_inv_set2, so each set
// and its inverse table must change together.
constexpr uint8_t tx_type_in_set_intra[3][LUMO_TX_TYPES] = {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                            {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
                                                            {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}};
// The inter rows hold 1, 16, 12 and 2 allowed types. The last three counts equal the lengths of
// the three tx_type_inter_inv_set tables.
constexpr uint8_t tx_type_in_set_inter[4][LUMO_TX_TYPES] = {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                            {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                                            {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
                                                            {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}};
// This table maps a coded symbol 0..6 to a transform type. The order of its entries sets which
// symbol stands for which type.
constexpr uint8_t tx_type_intra_inv_set1[7] = {LUMO_IDTX,      LUMO_DCT_DCT,  LUMO_V_DCT,   LUMO_H_DCT,
                                               LUMO_ADST_ADST, LUMO_ADST_DCT, LUMO_DCT_ADST};
constexpr uint8_t tx_type_intra_inv_set2[5] = {LUMO_IDTX, LUMO_DCT_DCT, LUMO_ADST_ADST, LUMO_ADST_DCT,
                                               LUMO_DCT_ADST};
// This table lists all sixteen types, matching the all-ones row TX_SET_INTER_1.
constexpr uint8_t tx_type_inter_inv_set1[16] = {LUMO_IDTX,          LUMO_V_DCT,
                                                LUMO_H_DCT,         LUMO_V_ADST,
                                                LUMO_H_ADST,        LUMO_V_FLIPADST,
                                                LUMO_H_FLIPADST,    LUMO_DCT_DCT,
                                                LUMO_ADST_DCT,      LUMO_DCT_ADST,
                                                LUMO_FLIPADST_DCT,  LUMO_DCT_FLIPADST,
                                                LUMO_ADST_ADST,     LUMO_FLIPADST_FLIPADST,
                                                LUMO_ADST_FLIPADST, LUMO_FLIPADST_ADST};
constexpr uint8_t tx_type_inter_inv_set2[12] = {
    LUMO_IDTX,          LUMO_V_DCT,        LUMO_H_DCT,        LUMO_DCT_DCT,   LUMO_ADST_DCT,
    LUMO_DCT_ADST,      LUMO_FLIPADST_DCT, LUMO_DCT_FLIPADST, LUMO_ADST_ADST, LUMO_FLIPADST_FLIPADST,
    LUMO_ADST_FLIPADST, LUMO_FLIPADST_ADST};
// This set has two members, matching the two ones in row TX_SET_INTER_3.
constexpr uint8_t tx_type_inter_inv_set3[2] = {LUMO_IDTX, LUMO_DCT_DCT};

// Coefficient contexts.
enum { TX_CLASS_2D, TX_CLASS_HORIZ, TX_CLASS_VERT };
// The 42 significance contexts begin with 26 for the 2D class. coeff_base_pos_ctx_offset places
// three further bands of five at 26, 31 and 36.
constexpr int SIG_COEF_CONTEXTS = 42, SIG_COEF_CONTEXTS_2D = 26, SIG_COEF_CONTEXTS_EOB = 4;
// This table lists five neighbour offsets per class, indexed by TX_CLASS_*. The 2D row stays
// within two steps on a diagonal. The HORIZ row extends the second component up to 4, and the VERT
// row extends the first component up to 4.
constexpr int8_t sig_ref_diff_offset[3][5][2] = {{{0, 1}, {1, 0}, {1, 1}, {0, 2}, {2, 0}},
                                                 {{0, 1}, {1, 0}, {0, 2}, {0, 3}, {0, 4}},
                                                 {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}};
// Each class row here is exactly the first three offsets of the same row in sig_ref_diff_offset.
constexpr int8_t mag_ref_offset[3][3][2] = {
    {{0, 1}, {1, 0}, {1, 1}}, {{0, 1}, {1, 0}, {0, 2}}, {{0, 1}, {1, 0}, {2, 0}}};
// The table is indexed by TX_CLASS_*, so 2D starts at 26, HORIZ at 31 and VERT at 36.
constexpr uint8_t coeff_base_pos_ctx_offset[3] = {SIG_COEF_CONTEXTS_2D, SIG_COEF_CONTEXTS_2D + 5,
                                                  SIG_COEF_CONTEXTS_2D + 10};
// The table is declared extern, so there is one shared definition of its per-transform-size 5x5
// window rather than a copy in every includer.
extern const uint8_t coeff_base_ctx_offset[LUMO_TX_SIZES_ALL][5][5];

// tx_class returns 0..2, which matches the first dimension of the three class-indexed tables
// above. Being constexpr, it can also be evaluated at compile time.
constexpr int tx_class(int tx_type)
{
    if (tx_type == LUMO_V_DCT || tx_type == LUMO_V_ADST || tx_type == LUMO_V_FLIPADST)
        return TX_CLASS_VERT;
    if (tx_type == LUMO_H_DCT || tx_type == LUMO_H_ADST || tx_type == LUMO_H_FLIPADST)
        return TX_CLASS_HORIZ;
    // Every other value, including IDTX, every two-dimensional pairing and any out-of-range
    // integer, returns TX_CLASS_2D.
    return TX_CLASS_2D;
}

} // namespace lumo_tab
