// Frame-level decisions taken once a frame's superblocks are coded.
#include <gtest/gtest.h>

#include "encoder/frame_decide.h"

namespace {

// The overlay is written unless showing its hidden copy again costs strictly less: the coded
// picture pays its distortion, its rate and a fixed 160 bits at the frame's Lagrange weight.
TEST(OverlayDecision, CostRule)
{
    struct {
        uint64_t sse[3];
        double rate;
        int64_t lambda;
        uint64_t sse_shown[3];
        int64_t coded, shown;
        bool shows;
    } cases[] = {
        // rate 0: 2048 * 10 + (81920 * 512 + 256) >> 9 = 20480 + 81920
        {{10, 0, 0}, 0, 512, {50, 0, 0}, 102400, 102400, false}, // equal: the coded overlay
        {{10, 0, 0}, 0, 512, {49, 0, 0}, 102400, 100352, true},
        {{1, 2, 3}, 1024, 1, {0, 0, 0}, 12288 + 162, 0, true},
        // a lambda below 1 counts as 1
        {{0, 0, 0}, 0, 0, {0, 0, 40}, 160, 81920, false},
        {{100000, 5000, 5000}, 51200, 97077, {2000000, 0, 0}, 225280000 + 25240020, 4096000000, false},
    };
    for (const auto &c : cases) {
        const lumo_overlay_costs_t r = lumo_overlay_costs(c.sse, c.rate, c.lambda, c.sse_shown);
        EXPECT_EQ(r.i_coded, c.coded);
        EXPECT_EQ(r.i_shown, c.shown);
        EXPECT_EQ(lumo_overlay_shows(r), c.shows);
    }
}

} // namespace
