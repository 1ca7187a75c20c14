// Speed of the search below the frame: the per-SB speed adjustment, the work units the search
// counts, and the tune-dependent lambda of a search node. What a frame's speed level switches on
// is the speed record's (common/speed_record.h).
#pragma once

#include <cstdint>

#include "common/speed_record.h"

// Speed of one SB. A map byte below 123 (complexity control asks for a cheaper SB) lowers the
// speed by one level while it is above 1, adding that level's shortcuts; at level 2 RDOQ is also
// switched off for the SB. The byte is then rewritten (100 when it asked, 128 otherwise).
// map_byte is nullptr when no speed map is active for the picture.
struct lumo_sb_speed_t {
    int i_speed;
    uint64_t i_sf_flags;
    int b_rdoq;
};
lumo_sb_speed_t lumo_sb_speed(int level, uint64_t frame_flags, int b_rdoq, uint8_t *map_byte);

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
