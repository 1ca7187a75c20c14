// The lag rules that let frames overlap in the pipeline.
#include "encoder/pipeline_rules.h"

#include <algorithm>

lumo_pipeline_lag_t lumo_pipeline_lag(int i_sb_ref, int b_lr, int i_filter_row)
{
    static constexpr int kRows[8] = {1, 1, 2, 3, 3, 4, 4, 5};
    const int ref = std::clamp(i_sb_ref, 1, 8);
    lumo_pipeline_lag_t lag;
    lag.i_h = ref + 1 + (b_lr ? 1 : 0);
    lag.i_v = std::max(kRows[ref - 1] + (b_lr ? 1 : 0), i_filter_row) + 1;
    return lag;
}

lumo_sb_pos_t lumo_pipeline_ref_need(int c, int r, lumo_pipeline_lag_t lag, int unit_log2, int unit_sb,
                                     int units_x, int units_y, int sb_cols, int sb_rows)
{
    // Restoration reads whole filter units, so progress is asked for up to the end of the unit
    // that the lagged position falls in.
    int col = ((c + lag.i_h - 1) >> unit_log2) + 1;
    int row = ((r + lag.i_v - 1) >> unit_log2) + 1;
    col = col < units_x ? col * unit_sb : sb_cols - 1;
    row = row < units_y ? row * unit_sb : sb_rows - 1;
    return {std::min(col, sb_cols - 1), std::min(row, sb_rows - 1)};
}
