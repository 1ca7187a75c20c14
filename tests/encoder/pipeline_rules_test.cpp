// The pipeline lag rules: reference distance, restoration and filter row; filter-unit rounding.
#include <gtest/gtest.h>

#include "encoder/pipeline_rules.h"

namespace {

TEST(PipelineLag, FollowsReferenceDistanceRestorationAndFilterRow)
{
    struct {
        int sb_ref, lr, rf, h, v;
    } cases[] = {
        {1, 0, 0, 2, 2},  {2, 1, 0, 4, 3},  {2, 1, 5, 4, 6}, {4, 0, 1, 5, 4},
        {8, 1, 2, 10, 7}, {8, 0, 9, 9, 10}, {5, 0, 0, 6, 4},
    };
    for (auto &t : cases) {
        lumo_pipeline_lag_t lag = lumo_pipeline_lag(t.sb_ref, t.lr, t.rf);
        EXPECT_EQ(t.h, lag.i_h) << t.sb_ref << " " << t.lr << " " << t.rf;
        EXPECT_EQ(t.v, lag.i_v) << t.sb_ref << " " << t.lr << " " << t.rf;
    }
}

TEST(PipelineLag, ReferenceProgressNeededRoundsUpToFilterUnits)
{
    const lumo_pipeline_lag_t lag{3, 2};
    // One superblock per unit, 30x17 superblocks.
    EXPECT_EQ(3, lumo_pipeline_ref_need(0, 0, lag, 0, 1, 30, 17, 30, 17).i_col);
    EXPECT_EQ(2, lumo_pipeline_ref_need(0, 0, lag, 0, 1, 30, 17, 30, 17).i_row);
    // Near the right and bottom edges the whole row or column is needed.
    EXPECT_EQ(29, lumo_pipeline_ref_need(27, 15, lag, 0, 1, 30, 17, 30, 17).i_col);
    EXPECT_EQ(16, lumo_pipeline_ref_need(27, 15, lag, 0, 1, 30, 17, 30, 17).i_row);
    // Units of 2x2 superblocks: positions move to unit boundaries.
    lumo_sb_pos_t p = lumo_pipeline_ref_need(1, 1, lag, 1, 2, 15, 9, 30, 17);
    EXPECT_EQ(4, p.i_col);
    EXPECT_EQ(4, p.i_row);
}

} // namespace
