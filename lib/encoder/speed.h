// Speed levels of the encoder: the shortcut flags each preset switches on, the per-SB speed
// adjustment, the work units the search counts, and the tune-dependent lambda of a search node.
#pragma once

#include <cstdint>

// Flag bits that the intra partition search and the encode stage test.
enum lumo_sf_bit_e {
    LUMO_SF_FAST_INTER = 0,          // inter blocks take the shortened decision
    LUMO_SF_FAST_INTER_SEARCH = 1,   // the full inter decision searches modes as the shortened one does
    LUMO_SF_ME_128 = 10,             // 128-wide blocks search with the SB's method (else a 3x3 square)
    LUMO_SF_NO_GLOBAL_COMPOUND = 11, // compound search leaves out GLOBAL_GLOBALMV
    LUMO_SF_COMPOUND_PAIRS = 14,     // no compound trial of pairs whose references both searched poorly
    LUMO_SF_NO_EXT_RECT = 17,        // no three-block or four-strip partitions
    LUMO_SF_TYPE_ESTIMATE = 22,      // inter frames: one further transform type, by its coefficient sum
    LUMO_SF_UV_FULL = 23,            // every chroma mode coded in full (no prediction-only ranking)
    LUMO_SF_CFL_CHEAP = 24,          // chroma-from-luma alphas costed with the plain quantiser
    LUMO_SF_DIRECT_EVAL = 25,        // luma candidates by one DCT_DCT encode, types searched once
    LUMO_SF_SPARSE_ADAPT = 26,       // rate-model adaptation only on every fourth SB of a tile row
    LUMO_SF_FAMILY_REUSE = 27,       // a block met again in the SB searches only its earlier family
    LUMO_SF_NO_RECT = 32,            // no rectangular partitions once NONE or SPLIT was evaluated
    LUMO_SF_NO_4X4 = 63,             // no 4x4 blocks (largest pictures)
};

inline bool lumo_sf_has(uint64_t flags, int bit)
{
    return (flags >> bit) & 1;
}

// Flags that preset level k adds for every faster preset (k = 0..10).
uint64_t lumo_sf_level_bits(int k);

// Frame flags of a preset (0 fastest .. 9 slowest): the OR of the level bits of every level above
// it, and the no-4x4 flag for the largest pictures (resolution class 3, lumo_resolution_class).
uint64_t lumo_sf_frame_flags(int preset, int res_class);

// Speed of one SB. A map byte below 123 (complexity control asks for a cheaper SB) lowers the
// speed by one level while it is above 1, adding that level's shortcuts; at level 2 RDOQ is also
// switched off for the SB. The byte is then rewritten (100 when it asked, 128 otherwise).
// map_byte is nullptr when no speed map is active for the picture.
struct lumo_sb_speed_t {
    int i_speed;
    uint64_t i_sf_flags;
    int b_rdoq;
};
lumo_sb_speed_t lumo_sb_speed(int preset, uint64_t frame_flags, int b_rdoq, uint8_t *map_byte);

// Work units of one evaluated block, by AV1 block size.
int lumo_block_work_units(int bsize);

// Whether the encode stage adapts the rate model after this SB: cheap speeds on large pictures
// never do, the sparse-adaptation flag keeps it to columns 1 mod 4 of the tile (and the SB that
// closes the first row of the first tile).
bool lumo_sb_adapts(int speed, int res_class, uint64_t flags, int col_in_tile, int sb_index, int tile_w);

// Lambda of a search node covering the 4x4 units [mi_col0, mi_col1) x [mi_row0, mi_row1) under
// the encoding tune. Tune 1 (subjective) and 3 (VMAF): lambda2 scaled by the mean of the
// picture's block weights (one per 64x64 block) that the node overlaps; tune 2 (SSIM): by the
// exponential of the mean of the log weights (one per 16x16 cell); tune 0, or no map: lambda2.
// Rounded to nearest; a result below 1 becomes 0.
struct lumo_tune_map_t {
    const double *p;    // cell values, row-major
    int i_cols, i_rows; // cells per row and rows of cells
    int i_cell_log2;    // cell side in 4x4 units: 4 for 64x64 blocks, 2 for 16x16 cells
};
int64_t lumo_tune_lambda(int64_t lambda2, int tune, const lumo_tune_map_t *map, int mi_row0, int mi_col0,
                         int mi_row1, int mi_col1);
