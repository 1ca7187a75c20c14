// Per-SB speed, work units, tune lambda.
#include "encoder/speed.h"

#include <algorithm>
#include <cmath>

#include "common/av1_consts.h"

// Returns the speed settings for one superblock; a map byte below 123 lowers a speed above 1 by
// one step. The byte is always rewritten to 100 or 128, so a later call on the same byte makes the
// same choice. Example: byte 50 with speed 3 gives speed 2 and the level-3 flag bits.
lumo_sb_speed_t lumo_sb_speed(int level, uint64_t frame_flags, int b_rdoq, uint8_t *map_byte)
{
    lumo_sb_speed_t s{level, frame_flags, b_rdoq};
    if (!map_byte)
        return s;
    const bool asks = *map_byte < 123;
    if (asks && s.i_speed > 1) {
        const int old = s.i_speed--;
        s.i_sf_flags |= lumo_sf_level_bits(old);
        // Stepping down from speed 2 also turns RDOQ off.
        if (old == 2)
            s.b_rdoq = 0;
    }
    *map_byte = asks ? 100 : 128;
    return s;
}

int lumo_block_work_units(int bsize)
{
    static const uint8_t units[LUMO_BLOCK_SIZES] = {1,  2,  2,  3,  4,  4, 5, 7, 7, 10, 15,
                                                    15, 20, 30, 30, 40, 3, 3, 5, 5, 10, 10};
    // Block sizes out of range count as zero work.
    return bsize >= 0 && bsize < LUMO_BLOCK_SIZES ? units[bsize] : 0;
}

bool lumo_sb_adapts(int speed, int res_class, uint64_t flags, int col_in_tile, int sb_index, int tile_w)
{
    if (res_class > 2 && !lumo_block_rules(speed).b_adapt_largest)
        return false;
    // With sparse adaptation, only columns where col % 4 == 1 and the last superblock index adapt.
    return !lumo_sf_has(flags, LUMO_SF_SPARSE_ADAPT) || col_in_tile % 4 == 1 || sb_index == tile_w - 1;
}

int64_t lumo_tune_lambda(int64_t lambda2, int tune, const lumo_tune_map_t *map, int mi_row0, int mi_col0,
                         int mi_row1, int mi_col1)
{
    if (tune < 1 || tune > 3 || !map || !map->p || map->i_cols <= 0 || map->i_rows <= 0)
        return lambda2;
    const int sh = map->i_cell_log2;
    // cells the node overlaps, clipped to the picture's cells
    const int x0 = std::clamp(mi_col0 >> sh, 0, map->i_cols - 1);
    const int y0 = std::clamp(mi_row0 >> sh, 0, map->i_rows - 1);
    // Clamping to x0 keeps at least one cell even when the node's end does not lie past its start.
    const int x1 = std::clamp((mi_col1 - 1) >> sh, x0, map->i_cols - 1);
    const int y1 = std::clamp((mi_row1 - 1) >> sh, y0, map->i_rows - 1);
    double sum = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            sum += map->p[(size_t)y * map->i_cols + x];
    const double m = sum / (double)((x1 - x0 + 1) * (y1 - y0 + 1));
    // Tune 2 scales by exp(mean), so a mean of 0 leaves lambda unchanged; the other tunes scale by
    // the mean itself. Adding 0.5 rounds.
    const double scaled = (double)lambda2 * (tune == 2 ? std::exp(m) : m) + 0.5;
    // NaN and results below 1 both give 0.
    if (!(scaled >= 1.0))
        return 0;
    return scaled > 9.0e18 ? (int64_t)9.0e18 : (int64_t)scaled;
}
