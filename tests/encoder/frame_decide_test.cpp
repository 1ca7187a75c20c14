// Frame-level decisions taken once a frame's superblocks are coded.
#include <gtest/gtest.h>

#include <vector>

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

// Block copy stays only where a block used it, palette where a block used palette or block copy;
// the reconstruction is screen content only above a twentieth of the frame (the test is strict).
TEST(ScreenContentDecision, KeepsWhatTheBlocksUsed)
{
    struct {
        int tool;
        int64_t area;
        int ibc, sct; // switches before
        int mi_cols, mi_rows;
        lumo_scc_choice_t want;
    } cases[] = {
        // a block copied: both stay
        {2, 100, 1, 1, 40, 40, {1, 1, 2}},
        // palette only: block copy off
        {1, 100, 1, 1, 40, 40, {0, 1, 2}},
        // nothing used: both off
        {0, 0, 1, 1, 40, 40, {0, 0, 1}},
        // exactly 5 % is not screen content
        {1, 80, 1, 1, 40, 40, {0, 1, 1}},
        // an inter frame (no block copy allowed) just above 5 %
        {1, 81, 0, 1, 40, 40, {0, 1, 2}},
        {0, 0, 0, 1, 40, 40, {0, 0, 1}},
        // without palette allowed nothing is gathered
        {0, 500, 0, 0, 40, 40, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        const lumo_scc_choice_t r = lumo_scc_choose({c.tool, c.area}, c.ibc, c.sct, c.mi_cols, c.mi_rows);
        EXPECT_EQ(r.b_intrabc, c.want.b_intrabc) << c.tool << " " << c.area;
        EXPECT_EQ(r.b_screen_content_tools, c.want.b_screen_content_tools) << c.tool << " " << c.area;
        EXPECT_EQ(r.i_rec_state, c.want.i_rec_state) << c.tool << " " << c.area;
    }
}

// The dominant vector: nothing below a tenth of the frame's weight; otherwise the mean of the
// samples near the weighted mean, narrowed down while they keep a tenth of the weight.
TEST(DominantMotion, ClusterOfTheLargestWeight)
{
    std::vector<lumo_motion_sample_t> s;
    EXPECT_EQ(lumo_dominant_motion(s.data(), 0, 100, 176), 0);
    s.push_back({-24, 16, 9});
    EXPECT_EQ(lumo_dominant_motion(s.data(), s.size(), 100, 176), 0) << "9 of 100 units";
    s.push_back({-24, 16, 1});
    // (y << 16) | (x & 0xFFFF) of (-24, 16)
    EXPECT_EQ(lumo_dominant_motion(s.data(), s.size(), 100, 176), (int32_t)(16u << 16 | 0xFFE8u));
    // a camera pan on most of the picture and a few blocks following an object the other way
    s.clear();
    for (int i = 0; i < 40; i++)
        s.push_back({(int16_t)(i % 2 ? 95 : 97), (int16_t)(i % 4 < 2 ? -66 : -62), 4});
    for (int i = 0; i < 6; i++)
        s.push_back({-400, 300, 4});
    const int32_t v = lumo_dominant_motion(s.data(), s.size(), 1000, 176);
    EXPECT_EQ(lumo_mv_x(v), 96);
    EXPECT_EQ(lumo_mv_y(v), -64);
}

// Translation global motion from a recorded vector: clamped to 64 pels, at the frame's precision,
// the vertical component first; a zero vector keeps the identity.
TEST(DominantMotion, TranslationGlobalMotion)
{
    auto pack = [](int x, int y) { return (int32_t)((uint32_t)(uint16_t)y << 16 | (uint16_t)x); };
    lumo_gm_t g = lumo_gm_translation(pack(40, -12), 1);
    EXPECT_EQ(g.i_type, LUMO_WM_TRANSLATION);
    EXPECT_EQ(g.i_params[0], -12 * 8192);
    EXPECT_EQ(g.i_params[1], 40 * 8192);
    EXPECT_EQ(g.i_params[2], 1 << 16);
    g = lumo_gm_translation(pack(-700, 7), 0);
    EXPECT_EQ(g.i_params[0], 3 * 16384);
    EXPECT_EQ(g.i_params[1], -256 * 16384);
    EXPECT_EQ(lumo_gm_translation(0, 1).i_type, LUMO_WM_IDENTITY);
}

} // namespace
