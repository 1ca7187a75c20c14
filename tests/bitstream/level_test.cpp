// Level and tier choice: the AV1 level table's example formats, exact limits, bitrate estimates.
#include <gtest/gtest.h>

#include <string>

#include "api/convert.h"
#include "api/param.h"
#include "bitstream/level.h"

namespace {

// A low-rate constant-QP stream, so only size and sample rate decide.
int level_of(int w, int h, unsigned num, unsigned den, int *tier)
{
    int idx = -1;
    // A fixed 0.1 Mbit/s estimate keeps bitrate limits out of the choice. idx is returned even
    // when the call fails, so the caller's check reports the level too.
    EXPECT_EQ(lumo_level_choose(w, h, num, den, 0.1f, &idx, tier), 0);
    return idx;
}

TEST(Level, ExampleFormatsOfTheLevelTable)
{
    struct Case {
        int w, h;
        unsigned fps;
        const char *level;
    };
    const Case cases[] = {
        {426, 240, 30, "2.0"},    {640, 360, 30, "2.1"},   {854, 480, 30, "3.0"},   {1280, 720, 30, "3.1"},
        {1920, 1080, 30, "4.0"},  {1920, 1080, 60, "4.1"}, {3840, 2160, 30, "5.0"}, {3840, 2160, 60, "5.1"},
        {3840, 2160, 120, "5.2"}, {7680, 4320, 30, "6.0"}, {7680, 4320, 60, "6.1"}, {7680, 4320, 120, "6.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps));
        int tier = -1;
        EXPECT_STREQ(lumo_level_name(level_of(c.w, c.h, c.fps, 1, &tier)), c.level);
        EXPECT_EQ(tier, 0);
    }
}

TEST(Level, ExactLimitsAndBeyond)
{
    struct Case {
        int w, h;
        unsigned num, den;
        int idx;
    };
    // Each limit comes in a pair: the exact limit stays at the lower level, and one unit more
    // moves up a level. Level 2.0 has index 0 and 2.1 has index 1.
    const Case cases[] = {
        {2048, 72, 30, 1, 0},  // width at the 2.0 limit
        {2049, 72, 30, 1, 1},  // one more: 2.1
        {128, 1152, 30, 1, 0}, // height at the 2.0 limit
        {128, 1153, 30, 1, 1},
        {384, 384, 30, 1, 0}, // 147456 samples: the 2.0 picture size
        {385, 384, 30, 1, 1},
        {384, 384, 4423680, 147456, 0}, // exactly the 2.0 display rate (30 fps)
        {384, 384, 4423681, 147456, 1}, // one sample per second more
        {1920, 1080, 30000, 1001, 8},
        {8192, 4352, 1, 1, 16}, // 35651584 samples: largest defined picture
        {16385, 64, 1, 1, LUMO_LEVEL_MAX_PARAMETERS},
        {64, 8705, 1, 1, LUMO_LEVEL_MAX_PARAMETERS},
        {7680, 4320, 240, 1, LUMO_LEVEL_MAX_PARAMETERS}, // beyond 6.3: no undefined 7.x level
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.num) + "/" +
                     std::to_string(c.den));
        int tier = -1;
        EXPECT_EQ(level_of(c.w, c.h, c.num, c.den, &tier), c.idx);
        EXPECT_EQ(tier, 0);
    }
}

TEST(Level, BitrateEstimateDecidesTierAndLevel)
{
    struct Case {
        int w, h;
        unsigned fps;
        int mode, qp, bitrate, bitrate_max;
        const char *level;
        int tier;
    };
    // Constant-QP estimates are sample rate × bits per sample. For example, 1920×1080 at 25 fps is
    // 51840000 samples/s, and × 0.1 this gives 5.184 Mbit/s. At qp 40 the factor 0.3 gives 15.55.
    // ABR estimates from bitrate_max, OABR without one gives 0, and MABR is 2.45 × bitrate.
    const Case cases[] = {
        {1920, 1080, 25, LUMO_RC_CQP, 108, 0, 0, "4.0", 0},        // 5.184 Mbit/s
        {3840, 2160, 60, LUMO_RC_CQP, 108, 0, 0, "5.1", 1},        // 49.77 > 40
        {1920, 1080, 25, LUMO_RC_CQP, 40, 0, 0, "4.0", 1},         // 0.3 bit/sample: 15.55 > 12
        {1920, 1080, 25, LUMO_RC_CPSNR, 20, 0, 0, "5.0", 1},       // 1 bit/sample: 51.84 above 4.1 high tier
        {1920, 1080, 25, LUMO_RC_ABR, 108, 5000, 35000, "4.1", 1}, // 35 Mbit/s: above 4.0 high tier
        {1920, 1080, 25, LUMO_RC_OABR, 108, 5000, 0, "4.0", 0},    // no maximum: estimate 0
        {1920, 1080, 25, LUMO_RC_MABR, 108, 20000, 0, "4.1", 1},   // 20000 * 2.45 = 49 Mbit/s
        {1920, 1080, 25, 9, 108, 20000, 0, "4.1", 1},              // unknown modes estimate like MABR
        {426, 240, 30, LUMO_RC_CQP, 4, 0, 0, "3.1", 0},            // 2 bit/sample: 6.13 Mbit/s above 3.0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " mode " + std::to_string(c.mode));
        // w × h × num / den samples per second, before the Mbit/s estimate.
        uint64_t rate = lumo_level_sample_rate(c.w, c.h, c.fps, 1);
        float mbps = lumo_level_estimate_mbps(c.mode, c.qp, c.bitrate, c.bitrate_max, rate);
        int idx = -1, tier = -1;
        EXPECT_EQ(lumo_level_choose(c.w, c.h, c.fps, 1, mbps, &idx, &tier), 0);
        EXPECT_STREQ(lumo_level_name(idx), c.level);
        EXPECT_EQ(tier, c.tier);
    }
}

TEST(Level, FromParameterRecordAndBadInput)
{
    lumo_param_t p;
    lumo_param_default(&p, 5, 0);
    p.rc.i_rc_mode = LUMO_RC_CQP;
    int idx = -1, tier = -1;
    const lumo_settings_t settings = lumo_settings_of(p);
    EXPECT_EQ(lumo_level_choose_param(&settings, &idx, &tier), 0);
    // Index 8 is the level the 1920×1080 at 30000/1001 case above gets.
    EXPECT_EQ(idx, 8);
    EXPECT_EQ(tier, 0);
    EXPECT_EQ(lumo_level_sample_rate(1920, 1080, 25, 1), 51840000u);
    // 2073600 × 30000 / 1001 = 62145854.15, truncated.
    EXPECT_EQ(lumo_level_sample_rate(1920, 1080, 30000, 1001), 62145854u);

    struct Bad {
        int w, h;
        unsigned num, den;
    };
    // Zero width, negative height and zero den are each refused, with idx set to
    // LUMO_LEVEL_MAX_PARAMETERS and tier to 0.
    for (const Bad &b : {Bad{0, 1080, 25, 1}, Bad{1920, -1, 25, 1}, Bad{1920, 1080, 25, 0}}) {
        EXPECT_EQ(lumo_level_choose(b.w, b.h, b.num, b.den, 1.0f, &idx, &tier), -1);
        EXPECT_EQ(idx, LUMO_LEVEL_MAX_PARAMETERS);
        EXPECT_EQ(tier, 0);
    }
    // 2^32 × (2^32 - 1) = 2^64 - 2^32, which still fits 64 bits exactly.
    EXPECT_EQ(lumo_level_sample_rate(65536, 65536, 4294967295u, 1), 18446744069414584320ull);
    // Index (major - 2) × 4 + minor names a level, so 23 is 7.3 and 16 is 6.0. 31 names "max", and
    // an index out of range gives "?".
    EXPECT_STREQ(lumo_level_name(0), "2.0");
    EXPECT_STREQ(lumo_level_name(23), "7.3");
    EXPECT_STREQ(lumo_level_name(31), "max");
    EXPECT_STREQ(lumo_level_name(-1), "?");
}

} // namespace
