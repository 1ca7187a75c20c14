// Intra partition search: preset shortcut flags, per-SB speed, work units, tune lambda, the
// pruning rules, and whole-frame searches that must use the partitions the rules leave open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "bitstream/cdf.h"
#include "common/av1_consts.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"
#include "encoder/part_rules.h"
#include "encoder/speed.h"
#include "encoder/syntax.h"

namespace {

// Turns a partition type into its bit of a candidate mask, so the masks below can be built as
// constant unions and compared with what the rules return.
constexpr uint32_t bit(int p)
{
    return lumo_part_bit(p);
}
// Single-type masks. The expected masks in the rule tests are unions of these and the rectangle
// groups from part_rules.
constexpr uint32_t NONE = bit(LUMO_PARTITION_NONE), SPLIT = bit(LUMO_PARTITION_SPLIT);
constexpr uint32_t HORZ = bit(LUMO_PARTITION_HORZ), VERT = bit(LUMO_PARTITION_VERT);

// The shortcut word of a frame at a preset and resolution class.
uint64_t frame_flags(int preset, int res_class)
{
    // Only the preset and the resolution class vary here. The other two inputs stay at zero in
    // every call, so each expected word depends on those two alone.
    return lumo_speed_derive(preset, 0, res_class, 0).i_sf_flags;
}

TEST(SpeedFlags, PresetsCollectTheLevelsAboveThem)
{
    // preset 9 has no shortcut; preset 0 has every one of the table
    EXPECT_EQ(frame_flags(9, 0), lumo_sf_level_bits(10));
    // Preset 9's word is the level-10 table entry alone, which is one bit at position 6.
    EXPECT_EQ(frame_flags(9, 0), 1ULL << 6);
    uint64_t all = 0;
    for (int k = 0; k <= 10; k++)
        all |= lumo_sf_level_bits(k);
    // Preset 0 collects all eleven levels, 0 through 10, and together they hold 24 distinct flags.
    EXPECT_EQ(frame_flags(0, 0), all);
    EXPECT_EQ(__builtin_popcountll(all), 24);
    // each faster preset keeps every shortcut of the slower one
    for (int p = 0; p < 9; p++) {
        // Resolution class 1 is used here. Going from preset p+1 to p must keep every flag and add
        // exactly level p+1's bits; for example, preset 8 is preset 9's word plus level 9.
        const uint64_t slow = frame_flags(p + 1, 1), fast = frame_flags(p, 1);
        EXPECT_EQ(fast & slow, slow) << p;
        EXPECT_EQ(fast & ~slow, lumo_sf_level_bits(p + 1)) << p;
    }
    // the flags the partition search tests, by preset
    struct {
        // A flag is expected at every preset below first_preset_without and at none from there up.
        // For example, NO_RECT is set at presets 0 to 2 and absent at 3 to 9.
        int bit, first_preset_without;
    } cases[] = {{LUMO_SF_NO_RECT, 3}, {LUMO_SF_SPARSE_ADAPT, 3}, {LUMO_SF_NO_EXT_RECT, 5}};
    for (auto c : cases)
        for (int p = 0; p <= 9; p++)
            EXPECT_EQ(lumo_sf_has(frame_flags(p, 0), c.bit), p < c.first_preset_without) << c.bit << " " << p;
    // no 4x4 blocks only at the largest resolution class
    EXPECT_TRUE(lumo_sf_has(frame_flags(9, 3), LUMO_SF_NO_4X4));
    EXPECT_FALSE(lumo_sf_has(frame_flags(0, 2), LUMO_SF_NO_4X4));
}

TEST(SpeedFlags, SpeedMapLowersBusySuperblocksOneLevel)
{
    const uint64_t f5 = frame_flags(5, 0);
    // no map: the preset as it is
    lumo_sb_speed_t s = lumo_sb_speed(5, f5, 1, nullptr);
    EXPECT_EQ(s.i_speed, 5);
    EXPECT_EQ(s.i_sf_flags, f5);
    EXPECT_EQ(s.b_rdoq, 1);
    struct {
        int preset;
        uint8_t byte;
        int speed;
        uint8_t after;
        int rdoq;
    } cases[] = {{5, 122, 4, 100, 1}, {5, 123, 5, 128, 1}, {2, 0, 1, 100, 0},  {1, 50, 1, 100, 1},
                 {0, 200, 0, 128, 1}, {9, 255, 9, 128, 1}, {3, 100, 2, 100, 1}};
    for (auto c : cases) {
        uint8_t byte = c.byte;
        const uint64_t f = frame_flags(c.preset, 0);
        // The map byte is passed by address because the call rewrites it; the checks below read it
        // back.
        s = lumo_sb_speed(c.preset, f, 1, &byte);
        EXPECT_EQ(s.i_speed, c.speed) << c.preset << " " << (int)c.byte;
        EXPECT_EQ(byte, c.after) << c.preset << " " << (int)c.byte;
        EXPECT_EQ(s.b_rdoq, c.rdoq) << c.preset << " " << (int)c.byte;
        // a lowered SB carries the shortcuts of the preset it fell to
        EXPECT_EQ(s.i_sf_flags, c.speed < c.preset ? frame_flags(c.speed, 0) : f);
    }
}

TEST(SpeedFlags, WorkUnitsAndAdaptationRule)
{
    struct {
        int bs, units;
    } units[] = {{LUMO_BLOCK_4X4, 1},    {LUMO_BLOCK_8X8, 3},    {LUMO_BLOCK_16X16, 5},
                 {LUMO_BLOCK_32X32, 10}, {LUMO_BLOCK_64X64, 20}, {LUMO_BLOCK_128X128, 40},
                 {LUMO_BLOCK_64X16, 10}, {LUMO_BLOCK_4X16, 3},   {LUMO_BLOCK_128X64, 30},
                 {LUMO_BLOCK_INVALID, 0}};
    // Square sizes from 32x32 up double at each step (10, 20, 40). An invalid size yields 0 units.
    for (auto u : units)
        EXPECT_EQ(lumo_block_work_units(u.bs), u.units) << u.bs;
    const uint64_t sparse = frame_flags(2, 0), dense = frame_flags(5, 0);
    // The arguments are preset, resolution class, flags, column, then two position values. With
    // the dense flags of preset 5 the SB adapts. Preset 1 adapts at class 2 but not at class 3.
    EXPECT_TRUE(lumo_sb_adapts(5, 3, dense, 2, 7, 10));
    EXPECT_FALSE(lumo_sb_adapts(1, 3, dense, 1, 7, 10)); // fast speed at the largest class: never
    EXPECT_TRUE(lumo_sb_adapts(1, 2, dense, 2, 7, 10));
    // With sparse flags, only columns that are 1 mod 4 adapt among SBs that are not last. Columns
    // 1 and 5 pass; 0, 2, 3, 4, 6, 7 and 8 do not.
    for (int col = 0; col < 9; col++)
        EXPECT_EQ(lumo_sb_adapts(2, 0, sparse, col, 20 + col, 10), col % 4 == 1) << col;
    // Column 8 is not 1 mod 4, but its fifth argument 9 is one below the sixth (10), and that
    // alone makes it adapt.
    EXPECT_TRUE(lumo_sb_adapts(2, 0, sparse, 8, 9, 10)); // the SB closing the first row of the first tile
}

TEST(SpeedFlags, TuneLambdaFollowsTheWeightsTheNodeOverlaps)
{
    // 3 x 2 cells of 64x64 (16 4x4 units each)
    const double wts[6] = {1.0, 2.0, 0.5, 1.5, 0.25, 4.0};
    // The map has 3 columns and 2 rows of weights in row-major order. The node is given as first
    // row, first column, end row and end column, in 4x4 units; each cell of this map spans 16
    // units.
    const lumo_tune_map_t map{wts, 3, 2, 4};
    EXPECT_EQ(lumo_tune_lambda(1000, 0, &map, 0, 0, 16, 16), 1000);    // PSNR tune ignores the map
    EXPECT_EQ(lumo_tune_lambda(1000, 1, nullptr, 0, 0, 16, 16), 1000); // no map
    EXPECT_EQ(lumo_tune_lambda(1000, 1, &map, 0, 0, 16, 16), 1000);
    // Rows 0 to 8 and columns 16 to 24 lie in cell (row 0, column 1), whose weight is 2.0, so 1000
    // becomes 2000. Tune 3 weights the same way as tune 1.
    EXPECT_EQ(lumo_tune_lambda(1000, 3, &map, 0, 16, 8, 24), 2000);
    // The node overlaps the four cells 1.0, 2.0, 1.5 and 0.25. Their mean is 4.75 / 4 = 1.1875,
    // and 1187.5 is rounded to 1188.
    EXPECT_EQ(lumo_tune_lambda(1000, 1, &map, 0, 0, 32, 32), 1188);   // 128x128: mean of 4 = 1.1875
    // The node reaches rows 16 to 48 and columns 40 to 72. Only cell (1, 2), weight 4.0, lies
    // inside the 2 x 3 map; the overhang is ignored, not counted as weight.
    EXPECT_EQ(lumo_tune_lambda(1000, 1, &map, 16, 40, 48, 72), 4000); // clipped to the picture
    // This node is in cell (1, 1), weight 0.25: 3 × 0.25 = 0.75, which rounds up to 1, while 1 ×
    // 0.25 rounds to 0.
    EXPECT_EQ(lumo_tune_lambda(3, 1, &map, 16, 16, 20, 20), 1);       // 0.75 rounds to 1
    EXPECT_EQ(lumo_tune_lambda(1, 1, &map, 16, 16, 20, 20), 0);       // 0.25 is below 1
    const double logs[2] = {0.0, std::log(2.0)};
    // Tune 2 reads log weights. This map has two cells of 4 units each in one row.
    const lumo_tune_map_t lmap{logs, 2, 1, 2};
    EXPECT_EQ(lumo_tune_lambda(1000, 2, &lmap, 0, 4, 4, 8), 2000);
    // Covering both cells averages the logs, (0 + ln2) / 2, and then exponentiates. The result is
    // a geometric mean, √2, so 1000 becomes 1414.
    EXPECT_EQ(lumo_tune_lambda(1000, 2, &lmap, 0, 0, 4, 8), 1414); // exp(ln2 / 2)
}

lumo_part_in_t node(int w, int speed, int64_t var, int64_t thr)
{
    // Builds the input of a node of width w that lies fully inside the picture, with the preset's
    // own flags, variance var and threshold thr. The cases below change one field at a time from
    // this base.
    return lumo_part_in_t{w, speed, frame_flags(speed, 0), 1, 1, var, 0, thr, 100, 100, 0};
}

TEST(PartitionRules, CandidateMask)
{
    // The threshold grows with block width from 4000 at qindex 100. The shift is 2 at width 8, 4
    // at width 32 and 6 at width 128, so a 32x32 node compares against 64000.
    const int64_t thr = lumo_part_var_thr(100, 32);
    EXPECT_EQ(thr, 4000LL << 4);
    EXPECT_EQ(lumo_part_var_thr(100, 8), 4000LL << 2);
    EXPECT_EQ(lumo_part_var_thr(100, 128), 4000LL << 6);
    // Every type the rules can leave open. Each expected mask below is this set or a subset of it.
    const uint32_t all = NONE | SPLIT | LUMO_PART_RECT_ALL;
    struct case_t {
        const char *name;
        lumo_part_in_t in;
        uint32_t mask;
    };
    // Takes the node by value and applies the edit to that copy, so every case starts from an
    // unchanged base node.
    auto with = [](lumo_part_in_t in, const std::function<void(lumo_part_in_t &)> &f) {
        f(in);
        return in;
    };
    // Variance below thr drops SPLIT unless the node is mixed; a mixed 32x32 node drops NONE
    // instead, and an 8x8 node is never treated as mixed. A 64x64 node at 5·thr keeps only SPLIT
    // unless screen content is set. At speed 1 a 32x32 node at 42·thr splits, but an 8x8 node is
    // exempt. A missing bottom edge leaves SPLIT and HORZ, a missing right edge leaves SPLIT and
    // VERT, and a corner leaves SPLIT.
    const case_t cases[] = {
        {"busy 32", node(32, 9, thr, thr), all},
        {"flat 32 keeps no split", node(32, 9, thr - 1, thr), NONE | LUMO_PART_RECT_ALL},
        {"flat but mixed 32 splits", with(node(32, 9, thr - 1, thr), [](auto &i) { i.b_mixed = 1; }),
         SPLIT | LUMO_PART_RECT_ALL},
        {"mixed 8 is not mixed", with(node(8, 9, 5, 1000), [](auto &i) { i.b_mixed = 1; }),
         NONE | LUMO_PART_RECT_ALL},
        {"busy 64", node(64, 9, 5 * thr - 1, thr), all},
        {"very busy 64 only splits", node(64, 9, 5 * thr, thr), SPLIT},
        {"4x4", node(4, 9, 0, thr), NONE | LUMO_PART_RECT_ALL},
        {"fast 32 busy for its qindex",
         with(node(32, 1, 42 * thr, thr), [](auto &i) { i.i_sb_qindex = 100; }), SPLIT},
        {"fast 32 below that", with(node(32, 1, 42 * thr - 1, thr), [](auto &i) { i.i_sb_qindex = 100; }),
         all},
        {"fast 8 is exempt", node(8, 1, 1000 * thr, thr), all},
        {"screen content keeps NONE", with(node(64, 9, 5 * thr, thr), [](auto &i) { i.b_scc = 1; }), all},
        {"bottom edge", with(node(32, 9, thr, thr), [](auto &i) { i.b_has_rows = 0; }), SPLIT | HORZ},
        {"right edge", with(node(32, 9, thr, thr), [](auto &i) { i.b_has_cols = 0; }), SPLIT | VERT},
        {"corner", with(node(32, 9, thr, thr), [](auto &i) { i.b_has_cols = 0, i.b_has_rows = 0; }), SPLIT},
        {"128 slow speeds always split", node(128, 1, 0, thr), SPLIT},
        {"128 flat", node(128, 4, thr / 2 - 1, thr), NONE | SPLIT | LUMO_PART_RECT_EXT},
        {"128 busy", node(128, 4, thr / 2, thr), SPLIT},
        {"128 slowest", node(128, 8, thr * 100, thr), NONE | SPLIT | LUMO_PART_RECT_EXT},
        {"128 flat but mixed", with(node(128, 4, 0, thr), [](auto &i) { i.b_mixed = 1; }),
         SPLIT | LUMO_PART_RECT_EXT},
        {"128 bottom edge", with(node(128, 9, 0, thr), [](auto &i) { i.b_has_rows = 0; }), SPLIT | HORZ},
        {"8 without 4x4", with(node(8, 9, thr, thr), [](auto &i) { i.i_sf_flags |= 1ULL << LUMO_SF_NO_4X4; }),
         NONE | LUMO_PART_RECT_ALL},
        {"8 without 4x4 in the corner",
         with(node(8, 9, thr, thr),
              [](auto &i) { i.i_sf_flags |= 1ULL << LUMO_SF_NO_4X4, i.b_has_rows = 0, i.b_has_cols = 0; }),
         SPLIT},
    };
    // The 128x128 cases follow separate rules. Speed 1 only splits. Speed 4 keeps NONE with the
    // extended rectangles below thr/2 and only splits at thr/2. Speed 8 keeps NONE even at
    // 100·thr. Without 4x4 blocks an 8x8 node cannot split, except in a corner, where SPLIT is the
    // one type left.
    for (const case_t &c : cases)
        EXPECT_EQ(lumo_intra_part_mask(&c.in), c.mask) << c.name;
}

TEST(PartitionRules, MixedBlocks)
{
    // A block counts as mixed only when the first value is small (4 passes, 6 fails) and the
    // second is large (16·300 passes, 16·200 fails).
    EXPECT_TRUE(lumo_part_mixed(0, 16 * 300));    // flat next to busy
    EXPECT_FALSE(lumo_part_mixed(0, 16 * 200));   // not busy enough
    EXPECT_FALSE(lumo_part_mixed(6, 16 * 10000)); // nothing flat
    EXPECT_TRUE(lumo_part_mixed(4, 16 * 10000));
}

TEST(PartitionRules, PruningAfterNoneAndSplit)
{
    const int64_t zero[4] = {0, 0, 0, 0};
    const uint32_t all = NONE | SPLIT | LUMO_PART_RECT_ALL;
    // flat with even quadrants: no rectangles (8..32 only)
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 10, 109, 2000, 9, 0, zero, 16, 16), NONE | SPLIT);
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 10, 110, 2000, 9, 0, zero, 16, 16), all);
    // Width 64 is outside the 8 to 32 range, so the same inputs drop nothing.
    EXPECT_EQ(lumo_part_prune_after_none(all, 64, 1600, 10, 20, 2000, 9, 0, zero, 64, 64), all);
    // low speeds of all-intra coding: the NONE error decides the direction
    const int64_t rows_differ[4] = {0, 300, 1000, 1300}; // mostly top vs bottom
    // The quadrant errors give top 0 + 300 = 300 against bottom 1000 + 1300 = 2300, and left 1000
    // against right 1600. With the last two arguments at 4, 4 both HORZ and VERT go; at 64, 64
    // only VERT goes.
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 0, 1000, 2000, 3, 1, rows_differ, 4, 4),
              all & ~VERT & ~HORZ);
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 0, 1000, 2000, 3, 1, rows_differ, 64, 64),
              all & ~VERT);
    const int64_t cols_differ[4] = {10, 500, 10, 500};
    // Here left is 10 + 10 = 20 and right is 1000, while top and bottom are both 510, so HORZ is
    // dropped instead.
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 0, 1000, 2000, 3, 1, cols_differ, 64, 64),
              all & ~HORZ);
    // Speed 4, or the all-intra argument at 0, turns the directional rule off and keeps the mask
    // whole.
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 0, 1000, 2000, 4, 1, cols_differ, 64, 64), all);
    EXPECT_EQ(lumo_part_prune_after_none(all, 16, 1600, 0, 1000, 2000, 3, 0, cols_differ, 64, 64), all);

    const uint8_t distinct[4] = {0, 1, 2, 3}, pair[4] = {0, 9, 2, 9}, invalid[4] = {255, 255, 1, 2};
    const uint64_t f9 = frame_flags(9, 0), f2 = frame_flags(2, 0);
    // The arguments after the flags are three switches, the four child indices, a cost and 100. At
    // speed 9 nothing is pruned.
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 9, f9, 1, 1, 1, distinct, 1 << 30, 100), all);
    // At speed 2 with preset-2 flags, the second switch decides: set, the rectangles go; clear,
    // they stay.
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 2, f2, 0, 1, 0, distinct, 1 << 30, 100), NONE | SPLIT);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 2, f2, 0, 0, 0, distinct, 1 << 30, 100), all);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 3, f9, 1, 1, 1, distinct, 1 << 30, 100), NONE | SPLIT);
    // At speed 3 with the first switch set, four distinct indices or entries of 255 drop the
    // rectangles. A repeated value (9 twice) keeps them.
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 3, f9, 1, 1, 1, pair, 1 << 30, 100), all);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 3, f9, 1, 1, 1, invalid, 1 << 30, 100), NONE | SPLIT);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 16, 3, f9, 0, 1, 1, distinct, 1 << 30, 100), all);
    // cheap 8x8 blocks skip HORZ and VERT below speed 5
    const int64_t cheap = 140 * 100 + 0x50000 - 1;
    // One unit more, or speed 5, keeps HORZ and VERT.
    EXPECT_EQ(lumo_part_prune_before_rect(all, 8, 4, f9, 0, 1, 1, distinct, cheap, 100), all & ~HORZ & ~VERT);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 8, 4, f9, 0, 1, 1, distinct, cheap + 1, 100), all);
    EXPECT_EQ(lumo_part_prune_before_rect(all, 8, 5, f9, 0, 1, 1, distinct, cheap, 100), all);

    // Masks of the three-block and four-way types, grouped by direction, for checking what each
    // winner removes.
    const uint32_t ha = bit(LUMO_PARTITION_HORZ_A), hb = bit(LUMO_PARTITION_HORZ_B),
                   h4 = bit(LUMO_PARTITION_HORZ_4);
    const uint32_t va = bit(LUMO_PARTITION_VERT_A), vb = bit(LUMO_PARTITION_VERT_B),
                   v4 = bit(LUMO_PARTITION_VERT_4);
    // A HORZ win removes the vertical extended types, and a VERT win removes the horizontal ones.
    // A SPLIT win removes every extended type.
    EXPECT_EQ(lumo_part_prune_after_hv(all, LUMO_PARTITION_HORZ, f9), all & ~va & ~vb & ~v4);
    EXPECT_EQ(lumo_part_prune_after_hv(all, LUMO_PARTITION_VERT, f9), all & ~ha & ~hb & ~h4);
    EXPECT_EQ(lumo_part_prune_after_hv(all, LUMO_PARTITION_SPLIT, f9), all & ~LUMO_PART_RECT_EXT);
    // Preset 4's flags remove all extended types whatever won, which matches NO_EXT_RECT being set
    // below preset 5.
    EXPECT_EQ(lumo_part_prune_after_hv(all, LUMO_PARTITION_HORZ, frame_flags(4, 0)),
              all & ~LUMO_PART_RECT_EXT);

    // With the first argument 0 the check always passes. With it set, 1501 against 1600 passes and
    // 1500, which is 15/16 of 1600, fails.
    EXPECT_TRUE(lumo_part_three_worth(0, LUMO_PART_COST_MAX * 3, 5));
    EXPECT_TRUE(lumo_part_three_worth(1, 1600, 1501));
    EXPECT_FALSE(lumo_part_three_worth(1, 1600, 1500));
    // A second cost of LUMO_PART_COST_MAX fails even against three times that maximum.
    EXPECT_FALSE(lumo_part_three_worth(1, LUMO_PART_COST_MAX * 3, LUMO_PART_COST_MAX));
    EXPECT_FALSE(lumo_part_half_abandon(0, 1 << 30, 0, 0));
    // The boundary of the abandon rule is 1220 against 1219, with the other two values at 640 and
    // 1000.
    EXPECT_TRUE(lumo_part_half_abandon(1, 1220, 640, 1000));
    EXPECT_FALSE(lumo_part_half_abandon(1, 1219, 640, 1000));
}

TEST(PartitionRules, SplitFirstChildrenRuleOutTheWholeBlock)
{
    using C = lumo_part_child_t;
    // Each child is given as its partition, a flag, and its cost.
    constexpr int N = LUMO_PARTITION_NONE, S = LUMO_PARTITION_SPLIT, H = LUMO_PARTITION_HORZ;
    constexpr int X = LUMO_PARTITION_NOTHING;
    struct case_t {
        const char *name;
        C ch[4];
        int none_open;
        bool prunes;
    };
    const case_t cases[] = {
        {"even children", {{N, 0, 100}, {H, 0, 120}, {N, 0, 90}, {N, 0, 110}}, 1, false},
        {"a child coded nothing", {{N, 0, 100}, {X, 0, 0}, {N, 0, 90}, {N, 0, 110}}, 1, true},
        {"a child clearly better split", {{N, 0, 100}, {N, 1, 120}, {N, 0, 90}, {N, 0, 110}}, 1, true},
        {"a child chose SPLIT", {{N, 0, 100}, {N, 0, 120}, {N, 0, 90}, {S, 0, 110}}, 1, true},
        {"one child half the total", {{N, 0, 300}, {N, 0, 100}, {N, 0, 100}, {N, 0, 100}}, 0, true},
        {"one child just below half", {{N, 0, 299}, {N, 0, 100}, {N, 0, 100}, {N, 0, 100}}, 0, false},
        {"uneven children, NONE open", {{N, 0, 49}, {N, 0, 200}, {N, 0, 150}, {N, 0, 150}}, 1, true},
        {"uneven children, NONE closed", {{N, 0, 49}, {N, 0, 200}, {N, 0, 150}, {N, 0, 150}}, 0, false},
        {"a quarter exactly", {{N, 0, 50}, {N, 0, 200}, {N, 0, 150}, {N, 0, 150}}, 1, false},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(lumo_part_split_first_prunes(c.ch, c.none_open), c.prunes) << c.name;
}

TEST(PartitionRules, FinalChoiceNeverSplitsOnATie)
{
    int better = -1;
    // A tie keeps the node whole, and better is reset to 0 on every call, including a false one.
    EXPECT_FALSE(lumo_part_final(32, 1000, 1000, &better));
    EXPECT_EQ(better, 0);
    EXPECT_TRUE(lumo_part_final(32, 1000, 999, &better));
    EXPECT_EQ(better, 0);
    // SPLIT at 666 against 1000 is enough to set better, while 999 only wins the choice. At width
    // 8 better stays 0 even at 10.
    EXPECT_TRUE(lumo_part_final(32, 1000, 666, &better));
    EXPECT_EQ(better, 1);
    EXPECT_TRUE(lumo_part_final(8, 1000, 10, &better));
    EXPECT_EQ(better, 0); // too small to be flagged
    // A split cost of COST_MAX never wins. A NONE cost of COST_MAX makes any split win and sets
    // better.
    EXPECT_FALSE(lumo_part_final(32, 1000, LUMO_PART_COST_MAX, &better));
    EXPECT_EQ(better, 0);
    EXPECT_TRUE(lumo_part_final(32, LUMO_PART_COST_MAX, 5, &better));
    EXPECT_EQ(better, 1);
}

// ---- whole frames ----

lumo_seq_hdr_t seq_420(int w, int h)
{
    // An 8-bit 4:2:0 sequence header whose maximum size is the picture size.
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    // The smallest bit count b, at least 1, with 2^b ≥ v. For example, 160 gives 8 and 96 gives 7.
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    // Screen content tools and integer motion vectors are left for each frame to choose.
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = s.i_subsampling_y = 1;
    return s;
}

// One all-intra picture through the frame encoder on a pool of its own; the stream must decode
// in libdav1d to the reconstruction.
struct intra_frame_t {
    lumo_seq_hdr_t seq;
    lumo_thread_pool_t *pool = nullptr;
    lumo_frame_enc_t *fe = nullptr;

    intra_frame_t(int w, int h, int qindex, int preset, int threads) : seq(seq_420(w, h))
    {
        lumo_frame_enc_cfg_t cfg{};
        cfg.i_qindex = qindex, cfg.i_preset = preset, cfg.i_tile_cols = 1, cfg.i_tile_rows = 1;
        cfg.i_threads = threads;
        // The pool is opened first. If that fails, fe stays null, and the tests assert on it
        // before coding.
        pool = lumo_frame_enc_pool_open(threads);
        if (pool)
            fe = lumo_frame_enc_open_on(&seq, &cfg, pool, 1);
    }
    ~intra_frame_t()
    {
        // fe is closed before the pool it runs on.
        lumo_frame_enc_close(fe);
        lumo_frame_enc_pool_close(pool);
    }
    void set_net(const lumo_part_net_t *net)
    {
        // Every worker's search gets the same network. The tests that install one use a single
        // thread, so the hook's sets are not shared across threads.
        for (int i = 0; i < fe->i_workers; i++)
            fe->pp_search[i]->p_net = net;
    }
    lumo_sb_tree_t *root(int col, int row) const
    {
        // SB trees are stored in raster order with i_nodes_per_sb nodes each, and each SB's block
        // starts with its root.
        return fe->p_nodes + (size_t)(row * fe->i_sb_cols + col) * fe->i_nodes_per_sb;
    }
    // Codes pic; false when coding fails or libdav1d does not rebuild the reconstruction.
    bool code(const lumo_test::pic_t &pic, std::string *why)
    {
        lumo_fe_plane_t src[3] = {};
        for (int i = 0; i < 3; i++)
            src[i] = {const_cast<uint8_t *>(pic.p[i].data()), pic.pw[i], pic.pw[i], pic.ph[i]};
        if (lumo_frame_enc_encode(fe, src, 1) != 0)
            return *why = "encode failed", false;
        std::vector<lumo_test::pic_t> dec;
        // The whole temporal unit goes to libdav1d as a single packet, and exactly one picture
        // must come out.
        if (!lumo_test::dav1d_decode({std::vector<uint8_t>(fe->tu.begin(), fe->tu.end())}, &dec, why))
            return false;
        if (dec.size() != 1)
            return *why = "no picture", false;
        // The comparison runs row by row because the reconstruction has its own stride; only the
        // pw bytes of each row are compared.
        for (int i = 0; i < 3; i++)
            for (int y = 0; y < dec[0].ph[i]; y++)
                if (memcmp(&dec[0].p[i][(size_t)y * dec[0].pw[i]],
                           fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride, (size_t)dec[0].pw[i]))
                    return *why = "plane " + std::to_string(i) + " row " + std::to_string(y) + " differs",
                           false;
        return true;
    }
    int64_t reused() const
    {
        int64_t n = 0;
        // Blocks taken over by the three-block types, summed over all workers.
        for (int i = 0; i < fe->i_workers; i++)
            n += fe->pp_search[i]->i_reused_blocks;
        return n;
    }
};

// A stand-in for the partition network: one answer for every node, the 64x64 blocks it ran on
// and the nodes it was asked about (each after the run of its 64x64 block).
struct order_hook_t {
    // The first field of answer chooses SPLIT first, and the second is the mask of types the
    // network drops. Every node gets this same answer.
    lumo_part_order_t answer;
    std::set<std::tuple<int, int, int>> asked;
    std::set<std::pair<int, int>> runs;
    int i_unrun = 0; // nodes asked before their 64x64 block ran
    // The callbacks receive this hook as their opaque pointer.
    lumo_part_net_t net{run, order, this};
    static void run(void *o, int mi_row, int mi_col)
    {
        static_cast<order_hook_t *>(o)->runs.insert({mi_row, mi_col});
    }
    static void order(void *o, int mi_row, int mi_col, int bsize, lumo_part_order_t *out)
    {
        order_hook_t *h = static_cast<order_hook_t *>(o);
        h->asked.insert({mi_row, mi_col, bsize});
        // Masking the mi position to a multiple of 16 gives the 64x64 block that holds the node
        // (16 units of 4 pixels). A count above zero means a node was asked before its block ran.
        h->i_unrun += !h->runs.count({mi_row & ~15, mi_col & ~15});
        *out = h->answer;
    }
};

// Visits every searched node of the frame's trees that the hook was asked about.
void asked_nodes(const intra_frame_t &f, const order_hook_t &h,
                 const std::function<void(const lumo_sb_tree_t *)> &visit)
{
    // Only nodes whose position and size match a question are visited. The walk goes down only
    // through SPLIT nodes larger than 4x4.
    std::function<void(const lumo_sb_tree_t *, int, int)> go = [&](const lumo_sb_tree_t *n, int r, int c) {
        if (h.asked.count({r, c, n->i_bsize}))
            visit(n);
        if (n->i_bsize == LUMO_BLOCK_4X4 || n->i_partition != LUMO_PARTITION_SPLIT)
            return;
        // Half the node's side, in mi units. A 32x32 node spans 8 units, so its children start 4
        // units apart.
        const int half = (lumo_block_w(n->i_bsize) >> 2) >> 1;
        // Children come in raster order: i >> 1 picks the lower row and i & 1 the right column.
        for (int i = 0; i < 4; i++)
            go(n->p_child[i], r + (i >> 1) * half, c + (i & 1) * half);
    };
    for (int row = 0; row < f.fe->i_sb_rows; row++)
        for (int col = 0; col < f.fe->i_sb_cols; col++)
            go(f.root(col, row), row * f.fe->i_sb_mi, col * f.fe->i_sb_mi);
}

TEST(PartitionSearch, NetworkOrderAndDropsAreFollowed)
{
    // 160x96 gives 3 x 2 SBs of 64x64, so 6 blocks for the network to run on.
    const int w = 160, h = 96;
    const lumo_test::pic_t pic = lumo_test::synth(w, h, 3, 1, 1, 33);
    std::string why;
    std::vector<uint8_t> plain;
    {
        intra_frame_t f(w, h, 100, 9, 1);
        ASSERT_NE(f.fe, nullptr);
        ASSERT_TRUE(f.code(pic, &why)) << why;
        plain.assign(f.fe->tu.begin(), f.fe->tu.end());
    }
    // NONE first keeping every candidate is what the search does without a network
    {
        intra_frame_t f(w, h, 100, 9, 1);
        order_hook_t hook{{0, 0}};
        f.set_net(&hook.net);
        ASSERT_TRUE(f.code(pic, &why)) << why;
        EXPECT_GT(hook.asked.size(), 10u);
        EXPECT_EQ(hook.runs.size(), 6u); // every 64x64 SB: SPLIT is open at each
        EXPECT_EQ(hook.i_unrun, 0);
        // NONE first with nothing dropped must give the same stream, byte for byte, as no network.
        EXPECT_EQ(std::vector<uint8_t>(f.fe->tu.begin(), f.fe->tu.end()), plain);
    }
    // SPLIT first: a node that ends up whole or rectangular had no child that chose SPLIT or
    // coded nothing (those rule out everything but SPLIT)
    for (int preset : {3, 9}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        intra_frame_t f(w, h, 100, preset, 1);
        order_hook_t hook{{1, 0}};
        f.set_net(&hook.net);
        ASSERT_TRUE(f.code(pic, &why)) << why;
        int whole = 0, split = 0, faults = 0;
        asked_nodes(f, hook, [&](const lumo_sb_tree_t *n) {
            if (n->i_partition == LUMO_PARTITION_SPLIT) {
                split++;
                return;
            }
            whole++;
            // For a node that stayed whole, the children still hold the results of the SPLIT
            // search that ran first.
            for (int i = 0; i < 4; i++) {
                const int cp = n->p_child[i]->i_partition;
                faults += cp == LUMO_PARTITION_SPLIT || cp == LUMO_PARTITION_NOTHING;
            }
        });
        EXPECT_GT(whole, 0);
        EXPECT_GT(split, 0);
        EXPECT_EQ(faults, 0);
        // Searching SPLIT first must change the stream; otherwise the order would not have been
        // followed.
        EXPECT_NE(std::vector<uint8_t>(f.fe->tu.begin(), f.fe->tu.end()), plain);
    }
    // what the network drops is never chosen
    struct drop_t {
        const char *name;
        lumo_part_order_t answer;
        uint32_t banned;
    } drops[] = {
        {"no NONE, split first", {1, NONE}, NONE},
        {"no rectangles", {0, LUMO_PART_RECT_ALL}, LUMO_PART_RECT_ALL},
        {"no SPLIT", {0, SPLIT}, SPLIT},
    };
    for (const drop_t &d : drops) {
        SCOPED_TRACE(d.name);
        intra_frame_t f(w, h, 100, 9, 1);
        order_hook_t hook{d.answer};
        f.set_net(&hook.net);
        ASSERT_TRUE(f.code(pic, &why)) << why;
        int banned = 0, seen = 0;
        asked_nodes(f, hook,
                    [&](const lumo_sb_tree_t *n) { seen++, banned += (d.banned >> n->i_partition) & 1; });
        EXPECT_GT(seen, 0);
        EXPECT_EQ(banned, 0);
    }
}

TEST(PartitionSearch, ThreeBlockTypesTakeOverEarlierDecisions)
{
    // preset 9 searches the three-block types; their square quarters and halves come from SPLIT
    // and HORZ/VERT, re-encoded, and the stream must still rebuild exactly
    for (int q : {40, 140}) {
        // 200x136 is not a multiple of 64, so the right and bottom SBs are partial and the edge
        // rules apply there.
        const lumo_test::pic_t pic = lumo_test::synth(200, 136, 3, 1, 1, 40 + q);
        intra_frame_t f(200, 136, q, 9, 1);
        ASSERT_NE(f.fe, nullptr);
        std::string why;
        ASSERT_TRUE(f.code(pic, &why)) << why;
        // At both a low and a high qindex, some blocks must be taken over.
        EXPECT_GT(f.reused(), 0) << "qindex " << q;
    }
    // below preset 5 no three-block type is searched, so nothing is taken over
    const lumo_test::pic_t pic = lumo_test::synth(200, 136, 3, 1, 1, 7);
    // At preset 4 the flags drop every extended type, so none can take a block over.
    intra_frame_t f(200, 136, 100, 4, 1);
    std::string why;
    ASSERT_TRUE(f.code(pic, &why)) << why;
    EXPECT_EQ(f.reused(), 0);
}

// The encode stage adapts the row's rate model with a walk of the SB's decisions from the
// contexts the SB started with: the first row's CDFs must be those of a fresh walk over its
// decisions (the final writer's view), every SB adapting, or with sparse adaptation only the
// SBs of columns 1 mod 4 and the row's last. The picture's rate model is that state too.
TEST(FrameDriver, RowRateModelFollowsTheWriter)
{
    // The 352 columns fill 5.5 SBs and the 144 rows fill 2.25 SBs, so both edges are partial.
    const int w = 352, h = 144; // 6 x 3 SBs of 64x64
    const lumo_test::pic_t pic = lumo_test::synth(w, h, 3, 1, 1, 12);
    for (int preset : {1, 2, 3, 6}) {
        for (int threads : {1, 2}) {
            SCOPED_TRACE("preset " + std::to_string(preset) + " threads " + std::to_string(threads));
            intra_frame_t f(w, h, 120, preset, threads);
            ASSERT_NE(f.fe, nullptr);
            std::string why;
            ASSERT_TRUE(f.code(pic, &why)) << why;
            lumo_frame_enc_t *fe = f.fe;
            const uint64_t flags = frame_flags(preset, 0);
            // Sparse adaptation exists only below preset 3, which matches the preset table checked
            // above.
            EXPECT_EQ(lumo_sf_has(flags, LUMO_SF_SPARSE_ADAPT), preset < 3);

            lumo_syntax_tile_t t;
            ASSERT_EQ(lumo_syntax_tile_open(&t, &fe->seq, &fe->hdr_enc, &fe->fs), 0);
            // The running set, a copy saved before each SB, and the untouched default for the
            // final check.
            lumo_cdf_set_t *cdf = new lumo_cdf_set_t, *keep = new lumo_cdf_set_t, *start = new lumo_cdf_set_t;
            lumo_cdf_init_default(cdf, fe->hdr_enc.i_base_q_idx);
            lumo_cdf_copy(start, cdf);
            lumo_syntax_tile_start(&t, 0, 0, cdf);
            int adapted = 0;
            for (int col = 0; col < fe->i_sb_cols; col++) {
                // For 6 columns with sparse flags, only columns 1 and 5 adapt, and 5 is also the
                // last. Without sparse flags all 6 adapt.
                const bool adapt = lumo_sb_adapts(preset, 0, flags, col, col, fe->i_sb_cols);
                adapted += adapt;
                lumo_cdf_copy(keep, cdf);
                // The walk runs for every SB so the tile's contexts advance, whether or not the SB
                // adapts.
                ASSERT_EQ(lumo_syntax_adapt_sb(&t, f.root(col, 0), 0, col * fe->i_sb_mi), 0) << t.p_error;
                if (!adapt)
                    lumo_cdf_copy(cdf, keep); // contexts move on, the rate model does not
            }
            EXPECT_EQ(adapted, preset < 3 ? 2 : 6);
            // The CDFs from this fresh walk must match row 0's stored model and the picture's rate
            // model byte for byte.
            EXPECT_EQ(memcmp(cdf, fe->p_rows[0].p_cdf, sizeof(*cdf)), 0);
            EXPECT_EQ(memcmp(cdf, fe->p_rate_cdf, sizeof(*cdf)), 0);
            // The walk must have moved the CDFs away from the defaults, or the matches above would
            // hold trivially.
            EXPECT_NE(memcmp(cdf, start, sizeof(*cdf)), 0);
            delete cdf, delete keep, delete start;
            lumo_syntax_tile_close(&t);
        }
    }
}

} // namespace
