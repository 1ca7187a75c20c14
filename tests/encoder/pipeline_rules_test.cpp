// The pipeline rules: rows of a reference in flight a frame needs, the reach of its vectors into
// them, and the rows of a frame being filtered that are final.
#include <gtest/gtest.h>

#include <climits>

#include "encoder/pipeline_rules.h"

namespace {

// Whatever a block of SB row r predicts from a reference in flight lies inside the rows its job
// waits for: the block's bottom, the vector's largest reach and the interpolation taps below it.
TEST(PipelineRules, VectorsStayInsideTheRowsWaitedFor)
{
    for (int sb : {64, 128})
        for (int sb_ref = 0; sb_ref <= 9; sb_ref++)
            for (int r = 0; r < 6; r++) {
                const int bottom = (r + 1) * sb;
                const int reach = lumo_pipeline_mv_reach(sb_ref, sb);
                // luma: 4 rows of taps below the last row, plus one row for the sub-pel stages
                EXPECT_LE(bottom + reach / 8 + 4 + 1, lumo_pipeline_rows_needed(r, sb_ref, sb));
                // 4:2:0 chroma: 4 chroma rows of taps below
                EXPECT_LE((bottom + reach / 8) / 2 + 4, lumo_pipeline_rows_needed(r, sb_ref, sb) / 2);
                EXPECT_GT(reach, 0);
            }
    EXPECT_EQ(lumo_pipeline_rows_needed(0, 1, 64), 128);
    EXPECT_EQ(lumo_pipeline_rows_needed(2, 8, 64), 704);
    EXPECT_EQ(lumo_pipeline_rows_needed(2, 20, 64), 704); // 8 at most
}

TEST(PipelineRules, FinalRowsFollowTheFilters)
{
    struct {
        int r, rf, sb, unfiltered, lr, rows;
    } cases[] = {
        {0, 2, 64, 0, INT_MAX, 0},    // deblocking and CDEF are settled at the decision row
        {1, 2, 64, 0, INT_MAX, 0},    //
        {2, 2, 64, 0, INT_MAX, 128},  // the decision row's own rows wait for CDEF
        {5, 2, 64, 0, INT_MAX, 320},  //
        {5, 2, 64, 0, 248, 248},      // restoration behind
        {5, 4, 128, 0, 504, 504},     //
        {0, 2, 64, 1, INT_MAX, 64},   // nothing filters: every row as it is rebuilt
        {3, 4, 128, 1, INT_MAX, 512}, //
    };
    for (auto &t : cases)
        EXPECT_EQ(t.rows, lumo_pipeline_final_rows(t.r, t.rf, t.sb, t.unfiltered, t.lr))
            << t.r << " " << t.rf << " " << t.sb << " " << t.unfiltered << " " << t.lr;
}

} // namespace
