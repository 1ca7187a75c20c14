// Readiness of the filter-stage jobs of a frame and the check of the filter geometry at open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/frame_enc.h"

namespace {

constexpr int D = LUMO_ROW_DONE;

struct ready_case_t {
    const char *what;
    int rows, lr_wide;     // 4 SB columns, decision row 2
    int enc_done;          // last column encoded in the job's row
    std::vector<int> filt; // filter progress per row
    int c, r;
    bool ready;
};

TEST(FilterSched, ReadinessFollowsTheLagRules)
{
    const ready_case_t cases[] = {
        {"own encode stage not done", 6, 1, 0, {0, -1, -1, -1, -1, -1}, 1, 0, false},
        {"left neighbour not filtered", 6, 1, D, {-1, -1, -1, -1, -1, -1}, 1, 0, false},
        {"first row after its left neighbour", 6, 1, D, {0, -1, -1, -1, -1, -1}, 1, 0, true},
        {"above-right neighbour not filtered", 6, 1, D, {0, -1, -1, -1, -1, -1}, 0, 1, false},
        {"above-right neighbour filtered", 6, 1, D, {1, -1, -1, -1, -1, -1}, 0, 1, true},
        {"below the decision row before it is complete", 6, 1, D, {D, D, 3, -1, -1, -1}, 0, 3, false},
        {"below the decision row once it is complete", 6, 1, D, {D, D, D, -1, -1, -1}, 0, 3, true},
        {"ordinary row two columns behind", 6, 1, D, {D, D, D, 2, 0, -1}, 1, 4, true},
        {"last of even rows, wide units, one column behind", 6, 1, D, {D, D, D, D, 2, 0}, 1, 5, false},
        {"last of even rows, wide units, two columns behind", 6, 1, D, {D, D, D, D, 3, 0}, 1, 5, true},
        {"last of even rows, units of one SB", 6, 0, D, {D, D, D, D, 2, 0}, 1, 5, true},
        {"last of odd rows, wide units", 7, 1, D, {D, D, D, D, D, 2, 0}, 1, 6, true},
        {"last of even rows, next to last column", 6, 1, D, {D, D, D, D, 3, 1}, 2, 5, false},
        {"last of even rows, row above complete", 6, 1, D, {D, D, D, D, D, 2}, 3, 5, true},
    };
    for (const ready_case_t &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ((int)k.filt.size(), k.rows);
        const lumo_filt_grid_t g{4, k.rows, 2, k.lr_wide};
        EXPECT_EQ(lumo_filter_job_ready(&g, k.enc_done, k.filt.data(), k.c, k.r), k.ready);
    }
}

TEST(FilterSched, GeometryCheckAtOpen)
{
    // every decision row the encoder chooses leaves room for its units
    for (int res = 0; res < 4; res++)
        for (int preset = 0; preset <= 9; preset++)
            for (int sb : {64, 128})
                for (int ai : {0, 1}) {
                    const int rf =
                        lumo_filter_decision_row(lumo_speed_derive(preset, 0, res, ai).i_filter_rows, sb, ai);
                    testing::internal::CaptureStderr();
                    EXPECT_TRUE(lumo_filter_config_check(1, 256, sb, rf))
                        << res << " " << preset << " " << sb;
                    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                }
    // a decision row of 1 with units of two SBs is refused with the message; without restoration
    // or with units of one SB it is fine
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lumo_filter_config_check(1, 128, 64, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong cdef & lr configuration!!\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(lumo_filter_config_check(0, 128, 64, 1));
    EXPECT_TRUE(lumo_filter_config_check(1, 64, 64, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
