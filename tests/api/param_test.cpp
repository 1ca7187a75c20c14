// Parameter record: preset defaults, the by-name parser's value rules and text ownership.
#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"

namespace {

// Holds one record for the length of a test: the constructor fills it through lumo_param_default
// and the destructor calls lumo_param_cleanup, so texts that lumo_param_parse copies in are
// released when the holder leaves scope. With no arguments it builds preset 9, tune 0.
struct Param {
    lumo_param_t p;
    explicit Param(int preset = 9, int tune = 0) { lumo_param_default(&p, preset, tune); }
    ~Param() { lumo_param_cleanup(&p); }
};

// The first two rows show the clamping: preset 12 becomes 9 and -4 becomes 0, while tune -3
// becomes 0 and 9 becomes 3. The remaining rows give in-range presets, where only the tool fields
// that each preset fills change.
TEST(ParamDefault, ClampsPresetAndTuneAndFillsPresetTools)
{
    struct Case {
        // Columns: requested preset and tune, the preset and tune expected to be stored, then the
        // expected b_ref_frame_mvs, i_me_range, b_rdoq and i_lr.
        int preset_in, tune_in, preset, tune, mvs, range, rdoq, lr;
    };
    const Case cases[] = {
        {12, -3, 9, 0, 1, 128, 1, -1}, {-4, 9, 0, 3, 0, 32, 0, 0},  {1, 1, 1, 1, 0, 64, 0, 0},
        {2, 2, 2, 2, 0, 64, 1, -1},    {4, 0, 4, 0, 0, 64, 1, -1},  {5, 0, 5, 0, 0, 128, 1, -1},
        {6, 0, 6, 0, 0, 128, 1, -1},   {7, 0, 7, 0, 1, 128, 1, -1}, {8, 0, 8, 0, 1, 128, 1, -1},
    };
    for (const Case &c : cases) {
        // Every requested preset in the table is different, so this trace is enough to tell which
        // row failed.
        SCOPED_TRACE(c.preset_in);
        Param d(c.preset_in, c.tune_in);
        EXPECT_EQ(d.p.i_preset, c.preset);
        EXPECT_EQ(d.p.i_tune, c.tune);
        EXPECT_EQ(d.p.b_ref_frame_mvs, c.mvs);
        EXPECT_EQ(d.p.i_me_range, c.range);
        EXPECT_EQ(d.p.b_rdoq, c.rdoq);
        EXPECT_EQ(d.p.i_lr, c.lr);
    }
}

// Preset 5 is used to check fields that no preset tool sets. The value -1 marks each HDR metadata
// field as not given until the max-cll or master-display parser writes it.
TEST(ParamDefault, AbsentMetadataAndDocumentedValues)
{
    Param d(5, 0);
    const lumo_param_t &p = d.p;
    // The default carries the CPU flags detected at run time, so the expected value is whatever
    // lumo_cpu_detect returns on this machine.
    EXPECT_EQ(p.i_cpu, lumo_cpu_detect());
    EXPECT_EQ(p.i_max_cll, -1);
    EXPECT_EQ(p.i_max_fall, -1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.i_display_primaries_x[i], -1);
        EXPECT_EQ(p.i_display_primaries_y[i], -1);
    }
    EXPECT_EQ(p.i_white_point_x, -1);
    EXPECT_EQ(p.i_white_point_y, -1);
    EXPECT_EQ(p.i_max_luminance, -1);
    EXPECT_EQ(p.i_min_luminance, -1);
    EXPECT_EQ(p.rc.i_qp, 108);
    EXPECT_EQ(p.rc.i_qp_min, 5);
    EXPECT_EQ(p.rc.i_qp_max, 255);
    EXPECT_EQ(p.rc.i_rc_mode, LUMO_RC_ABR);
    EXPECT_EQ(p.rc.i_br_dec_level, -1);
    EXPECT_DOUBLE_EQ(p.rc.d_score_avg, 40.5);
    EXPECT_DOUBLE_EQ(p.rc.d_score_min, 38.5);
    EXPECT_DOUBLE_EQ(p.rc.d_score_max, 58.0);
    EXPECT_EQ(p.i_reserved0, 1);
    EXPECT_EQ(p.i_fps_num, 25u);
    EXPECT_EQ(p.i_fps_den, 1u);
    EXPECT_EQ(p.i_width, 1920);
    EXPECT_EQ(p.i_height, 1080);
    EXPECT_EQ(p.i_stream, 1);
    EXPECT_EQ(p.i_bitdepth, 8);
    EXPECT_EQ(p.i_csp, LUMO_CSP_I420);
    EXPECT_EQ(p.i_colorprim, 2);
    EXPECT_EQ(p.i_transfer, 2);
    EXPECT_EQ(p.i_colormatrix, 2);
    EXPECT_EQ(p.i_keyframe_min, 1);
    EXPECT_EQ(p.i_keyframe_max, 128);
    EXPECT_EQ(p.i_bframes, 15);
    EXPECT_EQ(p.b_scc_tool, 1);
    EXPECT_EQ(p.b_deblock, 1);
    EXPECT_EQ(p.b_cdef, 1);
    EXPECT_EQ(p.rc.b_mbtree, 1);
    // Text fields start as null pointers; they own memory only after a parse stores a copy.
    EXPECT_EQ(p.p_input_res, nullptr);
    EXPECT_EQ(p.rc.p_stat_in, nullptr);
}

// Each row parses one pair into a fresh record and checks all four rate and size fields, so a row
// also pins what a rejected value leaves behind. A decimal rate is stored over 1000: "29.97" gives
// 29970/1000 and "50" gives 50000/1000, but "3000000" stays 3000000/1. Negative rates store 0/1
// and still return 0. A value with trailing text still keeps what was read, as "30/1x" leaves
// 30/1.
TEST(ParamParse, NumericValueRules)
{
    struct Case {
        const char *name, *value;
        int result;
        unsigned fps_num, fps_den;
        int width, height;
    };
    // Fields not named keep their defaults (25/1, 1920x1080).
    const Case cases[] = {
        {"fps", "29.97", 0, 29970, 1000, 1920, 1080},
        {"fps", "30000/1001", 0, 30000, 1001, 1920, 1080},
        {"fps", "0", 0, 0, 1, 1920, 1080},
        {"fps", "50", 0, 50000, 1000, 1920, 1080},
        {"fps", "3000000", 0, 3000000, 1, 1920, 1080},
        {"fps", "-30", 0, 0, 1, 1920, 1080},
        {"fps", "-30/1", 0, 0, 1, 1920, 1080},
        {"fps", "junk", -2, 0, 1, 1920, 1080},
        {"fps", "30/1x", -2, 30, 1, 1920, 1080},
        {"fps", "25 fps", -2, 25000, 1000, 1920, 1080},
        {"input-res", "1280x720", 0, 25, 1, 1280, 720},
        {"input-res", "1280", -2, 25, 1, 1280, 1080},
        {"input-res", "x720", -2, 25, 1, 1920, 1080},
        // Not the pattern: what was read is stored, and the value is reported.
        {"input-res", "352*288", -2, 25, 1, 352, 1080},
        {"input-res", "352x288p", -2, 25, 1, 352, 288},
        // Too large to be an int: saturated, so validation refuses it instead of a wrapped 64x48.
        {"input-res", "4294967360x48", 0, 25, 1, INT_MAX, 48},
        {"input-res", "64x-99999999999", 0, 25, 1, 64, INT_MIN},
        {"fps", "99999999999/1", 0, UINT_MAX, 1, 1920, 1080},
        {"fps", "-99999999999/1", 0, 0, 1, 1920, 1080},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        // A new record for each row means a field written by one row cannot leak into the next.
        Param d;
        EXPECT_EQ(lumo_param_parse(&d.p, c.name, c.value), c.result);
        EXPECT_EQ(d.p.i_fps_num, c.fps_num);
        EXPECT_EQ(d.p.i_fps_den, c.fps_den);
        EXPECT_EQ(d.p.i_width, c.width);
        EXPECT_EQ(d.p.i_height, c.height);
        // A malformed size is still copied into p_input_res, so it counts as given even though it
        // is reported with -2.
        if (std::strcmp(c.name, "input-res") == 0) {
            ASSERT_NE(d.p.p_input_res, nullptr); // counts as given even when malformed
            EXPECT_STREQ(d.p.p_input_res, c.value);
        }
    }
}

// A value that stops matching its pattern returns -2 but keeps each number read before the
// mismatch; fields past that point keep their earlier values. Tile "8" sets 8 columns and leaves
// the 2 rows from the previous call, and max-cll "900" leaves the fall value at 400.
TEST(ParamParse, FixedFormatsKeepWhatWasRead)
{
    Param d;
    lumo_param_t &p = d.p;
    EXPECT_EQ(lumo_param_parse(&p, "tile", "4x2"), 0);
    EXPECT_EQ(p.i_tile_columns, 4);
    EXPECT_EQ(p.i_tile_rows, 2);
    EXPECT_EQ(lumo_param_parse(&p, "tile", "8"), -2);
    EXPECT_EQ(p.i_tile_columns, 8);
    EXPECT_EQ(p.i_tile_rows, 2);

    EXPECT_EQ(lumo_param_parse(&p, "max-cll", "1000,400"), 0);
    EXPECT_EQ(p.i_max_cll, 1000);
    EXPECT_EQ(p.i_max_fall, 400);
    EXPECT_EQ(lumo_param_parse(&p, "max-cll", "900"), -2);
    EXPECT_EQ(p.i_max_cll, 900);
    EXPECT_EQ(p.i_max_fall, 400);

    // Every field matches here, but the trailing x makes the value reported. The next call
    // overwrites all of these fields, so the test relies on nothing this call stored.
    EXPECT_EQ(lumo_param_parse(&p, "master-display", "G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)x"), -2);
    EXPECT_EQ(lumo_param_parse(&p, "master-display",
                               "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)"),
              0);
    // The primaries are stored in the order they are written in the text: index 0 is G, 1 is B and
    // 2 is R.
    const int x[3] = {13250, 7500, 34000}, y[3] = {34500, 3000, 16000};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.i_display_primaries_x[i], x[i]);
        EXPECT_EQ(p.i_display_primaries_y[i], y[i]);
    }
    EXPECT_EQ(p.i_white_point_x, 15635);
    EXPECT_EQ(p.i_white_point_y, 16450);
    EXPECT_EQ(p.i_max_luminance, 10000000);
    EXPECT_EQ(p.i_min_luminance, 1);

    // Numbers past int range saturate, so validation sees them as out of range.
    EXPECT_EQ(lumo_param_parse(&p, "master-display",
                               "G(99999999999,1)B(1,-99999999999)R(1,1)WP(1,1)L(18446744073709551616,1)"),
              0);
    // The first number in L is 2^64, which is past even 64-bit unsigned range, and it still
    // saturates to INT_MAX. The call returns 0, which leaves the range check to validation.
    EXPECT_EQ(p.i_display_primaries_x[0], INT_MAX);
    EXPECT_EQ(p.i_display_primaries_y[1], INT_MIN);
    EXPECT_EQ(p.i_max_luminance, INT_MAX);
    EXPECT_EQ(p.i_min_luminance, 1);

    // A fresh record shows a truncated value: G, B and R's x are stored, while R's y and the
    // luminances keep their -1 defaults.
    Param e;
    EXPECT_EQ(lumo_param_parse(&e.p, "master-display", "G(1,2)B(3,4)R(5"), -2);
    EXPECT_EQ(e.p.i_display_primaries_x[0], 1);
    EXPECT_EQ(e.p.i_display_primaries_y[1], 4);
    EXPECT_EQ(e.p.i_display_primaries_x[2], 5);
    EXPECT_EQ(e.p.i_display_primaries_y[2], -1);
    EXPECT_EQ(e.p.i_max_luminance, -1);
}

// Unknown names, a name in the wrong case and a null name return -1. Front-end names such as help,
// input and frames return 0 without writing anything. A null value is accepted for help but
// rejected with -2 for qp.
TEST(ParamParse, DecimalRealAndNameRules)
{
    struct Case {
        const char *name, *value;
        int result;
    };
    const Case cases[] = {
        {nullptr, "1", -1},     {"no-such", "1", -1},  {"QP", "1", -1},        {"help", nullptr, 0},
        {"version", "x", 0},    {"input", "a.yuv", 0}, {"output", "b.ivf", 0}, {"frames", "9", 0},
        {"frame-skip", "3", 0}, {"csv", "c", 0},       {"recon", "r", 0},      {"recursive", "1", 0},
        {"qp", nullptr, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        Param d;
        lumo_param_t before;
        // The whole record is snapshotted byte for byte, so a write to any field, text pointer
        // included, makes the memcmp fail.
        std::memcpy(&before, &d.p, sizeof(before));
        EXPECT_EQ(lumo_param_parse(&d.p, c.name, c.value), c.result);
        EXPECT_EQ(std::memcmp(&before, &d.p, sizeof(before)), 0) << "front-end names store nothing";
    }
    // A null record is refused with the same -1 as an unknown name.
    EXPECT_EQ(lumo_param_parse(nullptr, "qp", "1"), -1);

    Param d;
    lumo_param_t &p = d.p;
    // Text that is not a number is reported (-2) but read the lenient way all the same.
    EXPECT_EQ(lumo_param_parse(&p, "qp", " 17 "), 0);
    EXPECT_EQ(p.rc.i_qp, 17);
    EXPECT_EQ(lumo_param_parse(&p, "qp", "  -17abc"), -2);
    EXPECT_EQ(p.rc.i_qp, -17);
    EXPECT_EQ(lumo_param_parse(&p, "keyint", "junk"), -2);
    EXPECT_EQ(p.i_keyframe_max, 0);
    EXPECT_EQ(lumo_param_parse(&p, "qp", "30.5"), -2);
    EXPECT_EQ(lumo_param_parse(&p, "qp", ""), -2);
    // Unlike input-res, where saturation returns 0, bitrate saturates to INT_MAX and is also
    // reported with -2.
    EXPECT_EQ(lumo_param_parse(&p, "bitrate", "99999999999999"), -2);
    EXPECT_EQ(p.rc.i_bitrate, 2147483647);
    EXPECT_EQ(lumo_param_parse(&p, "preset", "42"), 0);
    EXPECT_EQ(p.i_preset, 42) << "by name the preset is stored as given";
    EXPECT_EQ(lumo_param_parse(&p, "tune", "vmaf"), -2);
    EXPECT_EQ(p.i_tune, 0);
    // Reals follow the same rule: "41.25x" stores 41.25 and reports -2. Exponent form such as
    // "1e3" is accepted, but "nan" is not.
    EXPECT_EQ(lumo_param_parse(&p, "score-avg", "41.25x"), -2);
    EXPECT_DOUBLE_EQ(p.rc.d_score_avg, 41.25);
    EXPECT_EQ(lumo_param_parse(&p, "score-avg", "nan"), -2);
    EXPECT_EQ(lumo_param_parse(&p, "score-avg", "1e3"), 0);
    EXPECT_EQ(lumo_param_parse(&p, "caption-improve", "1"), 0);
    EXPECT_EQ(p.rc.b_caption_improve, 1);
    EXPECT_EQ(lumo_param_parse(&p, "idr_movback", "2"), 0);
    EXPECT_EQ(p.i_idr_movback, 2);
    EXPECT_EQ(lumo_param_parse(&p, "rc-mode", "3"), 0);
    EXPECT_EQ(p.rc.i_rc_mode, 3);
    EXPECT_EQ(lumo_param_parse(&p, "input-csp", "3"), 0);
    EXPECT_EQ(p.i_csp, 3);
}

// For every text option, the stored value is a copy independent of the caller's buffer. A second
// parse replaces it, and cleanup resets the pointer to null.
TEST(ParamParse, TextsAreOwnedCopiesReplacedAndReleased)
{
    struct Case {
        const char *name;
        char *lumo_param_t::*field;
        char *lumo_rc_param_t::*rc_field;
    };
    const Case cases[] = {
        {"lumocuva-file", &lumo_param_t::p_cuva_file, nullptr},
        {"mode-in", &lumo_param_t::p_mode_in, nullptr},
        {"mode-out", &lumo_param_t::p_mode_out, nullptr},
        {"arf-yuv", &lumo_param_t::p_arf_yuv, nullptr},
        {"qpfile", nullptr, &lumo_rc_param_t::p_qpfile},
        {"deltaqfile", nullptr, &lumo_rc_param_t::p_deltaqfile},
        {"stat-out", nullptr, &lumo_rc_param_t::p_stat_out},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Param d;
        // Each row sets exactly one of the two member pointers; get reads the top-level field when
        // it is set, and the rc field otherwise.
        auto get = [&]() { return c.field ? d.p.*c.field : d.p.rc.*c.rc_field; };
        char buf[16] = "first";
        EXPECT_EQ(lumo_param_parse(&d.p, c.name, buf), 0);
        ASSERT_NE(get(), nullptr);
        // Storing a different address than buf, together with the unchanged text after the strcpy,
        // shows that the parser made its own copy.
        EXPECT_NE(get(), buf);
        std::strcpy(buf, "changed");
        EXPECT_STREQ(get(), "first");
        EXPECT_EQ(lumo_param_parse(&d.p, c.name, "second"), 0); // the first copy is released (ASan)
        EXPECT_STREQ(get(), "second");
        lumo_param_cleanup(&d.p);
        EXPECT_EQ(get(), nullptr);
    }
}

// stat-in splits on commas and keeps empty pieces: "" gives one empty name, "," gives two, and a
// trailing comma adds one. Each row first stores four names, so a shorter count proves the new
// list replaces the old one instead of extending it.
TEST(ParamParse, StatInListKeepsEmptyPieces)
{
    struct Case {
        const char *value;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}}, {"one", {"one"}}, {"", {""}}, {",", {"", ""}}, {"x,y,", {"x", "y", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Param d;
        ASSERT_EQ(lumo_param_parse(&d.p, "stat-in", "old1,old2,old3,old4"), 0);
        ASSERT_EQ(lumo_param_parse(&d.p, "stat-in", c.value), 0);
        ASSERT_EQ(d.p.rc.i_stat_in, static_cast<int>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_EQ(std::string(d.p.rc.p_stat_in[i]), c.names[i]);
    }
}

// Cleanup frees the texts, null-terminates nothing and sets text pointers to null, and sets
// i_stat_in to 0. It can be called again and accepts a null record. Numeric fields stay as they
// were, so the 640 width set by input-res survives.
TEST(ParamCleanup, ReleasesEverythingAndIsRepeatable)
{
    Param d;
    ASSERT_EQ(lumo_param_parse(&d.p, "stat-in", "a.log,b.log"), 0);
    ASSERT_EQ(lumo_param_parse(&d.p, "input-res", "640x480"), 0);
    ASSERT_EQ(lumo_param_parse(&d.p, "qpfile", "q.txt"), 0);
    lumo_param_cleanup(&d.p);
    EXPECT_EQ(d.p.rc.i_stat_in, 0);
    EXPECT_EQ(d.p.rc.p_stat_in, nullptr);
    EXPECT_EQ(d.p.p_input_res, nullptr);
    EXPECT_EQ(d.p.rc.p_qpfile, nullptr);
    lumo_param_cleanup(&d.p);
    lumo_param_cleanup(nullptr);
    EXPECT_EQ(d.p.i_width, 640) << "cleanup releases texts only";
}

} // namespace
