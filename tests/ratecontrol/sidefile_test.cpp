// The statistics log, the QP file and the delta-q file: round trips, refusals with the file and
// line named, and the behaviour past the end of a file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ratecontrol/rc_log.h"
#include "ratecontrol/rc_sidefile.h"

namespace {

// Writes the text byte for byte (binary mode) to a file named with the prefix lumo_rc_ under the
// test framework's temporary directory and returns its path, so the loader can be tested on a real
// file.
std::string temp_file(const std::string &name, const std::string &text)
{
    const std::string path = testing::TempDir() + "lumo_rc_" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

// The current configuration in positional order: 352x288, fps 30/1, keyint 128, 15 B frames and
// preset 5; the header writes the preset as "rdo_level 5", and reading it back gives
// i_preset_pass1 5.
const lumo_rc_stat_cfg_t kCfg = {352, 288, 30, 1, 128, 15, 5};

// Builds entry i deterministically so written and read-back values can be compared: i = 0..5 gives
// POCs 0, 1, 16, 17, 32, 33, types I, B, P, B, P, B and GMV counts 0, 1, 2, 0, 1, 2.
lumo_rce_t sample_entry(int i)
{
    lumo_rce_t e{};
    // 16 * (i / 2) + (i & 1): i = 3 gives 16 * 1 + 1 = 17.
    e.i_poc = 16 * (i / 2) + (i & 1);
    e.i_coded_order = i;
    e.i_type = (uint8_t)(i == 0 ? 0 : i & 1 ? 9 : 3);
    e.i_level = (int8_t)(i == 0 ? 0 : i & 1 ? 2 : 1);
    e.b_last_gop = (int8_t)(i == 5);
    e.i_qp = 100 + i;
    e.d_qval = 27.25 + i;
    e.d_poise = 0.75;
    // Above the 32-bit range, so the round trip checks that comp keeps 64 bits.
    e.i_comp = 123456789012LL + i;
    e.d_score = 38.123456;
    e.d_vmaf = 91.5;
    e.i_bits = 40000 - i;
    for (int k = 0; k < 6; k++)
        e.d_model[k] = -1.5 + k * 10.25;
    // Only entry 3 has boost -1, so a negative boost is round-tripped too.
    e.i_boost = i == 3 ? -1 : 1200;
    e.i_qp_base = 110;
    e.b_pre_difficult = (int8_t)(i & 1);
    e.d_vigil_delta = 100;
    e.b_fg = 0;
    e.i_gmv_count = i % 3;
    for (int k = 0; k < e.i_gmv_count; k++) {
        e.i_gmv_ref[k] = k * 8;
        // Negative x values test signed coordinates in the "ref(x,y)" text.
        e.i_gmv_xy[k][0] = (int16_t)(-512 + k);
        e.i_gmv_xy[k][1] = (int16_t)(300 - k);
    }
    return e;
}

// Writes the header and the first frames entries of sample_entry into a POSIX memory stream and
// returns the text.
std::string write_log(const lumo_rc_stat_cfg_t &c, int frames)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    EXPECT_EQ(lumo_rc_stat_write_header(f, &c), 0);
    for (int i = 0; i < frames; i++) {
        const lumo_rce_t e = sample_entry(i);
        EXPECT_EQ(lumo_rc_stat_write_entry(f, &e), 0);
    }
    // open_memstream sets buf and size only on flush or close, so the stream is closed before the
    // string is made; buf is the caller's to free.
    std::fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// Reads logs given as texts; returns the result and what went to stderr.
int read_logs(lumo_rc_log_t *log, const std::vector<std::string> &texts, std::string *err,
              const lumo_rc_stat_cfg_t &cur = kCfg)
{
    // Each text is opened read-only in memory and named log0, log1, and so on; these names are
    // what the reader's messages quote.
    std::vector<FILE *> files;
    std::vector<std::string> names;
    for (size_t i = 0; i < texts.size(); i++) {
        files.push_back(fmemopen((void *)texts[i].data(), texts[i].size(), "rb"));
        names.push_back("log" + std::to_string(i));
    }
    // The C-string pointers point into names, which stays alive until the read returns.
    std::vector<const char *> pn;
    for (auto &n : names)
        pn.push_back(n.c_str());
    // Capture starts before the read so every message it prints lands in *err.
    testing::internal::CaptureStderr();
    const int r = lumo_rc_stat_read(log, files.data(), pn.data(), (int)files.size(), &cur);
    *err = testing::internal::GetCapturedStderr();
    for (FILE *f : files)
        std::fclose(f);
    return r;
}

TEST(RcStatLog, RoundTrip)
{
    const std::string text = write_log(kCfg, 6);
    // The header is exactly the five lines before the first frame line, which starts "0 0 I " (POC
    // 0, coded order 0, type I).
    EXPECT_EQ(text.substr(0, text.find("0 0 I ")),
              "Resolution 352x288\nFps 30/1\nkeyint 128\nBframes 15\nrdo_level 5\n");
    // the line of one frame, character by character
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // Only GMV entry 1 is set, so entry 0 prints as 0(0,0), and every unset real prints as
    // 0.000000.
    lumo_rce_t e{};
    e.i_poc = 17, e.i_coded_order = 3, e.i_type = 9, e.i_level = 2, e.i_qp = 100, e.d_qval = 27.25;
    e.d_poise = 0.75, e.i_boost = 1200, e.i_comp = 123, e.d_score = 38.5, e.i_bits = 4000, e.i_qp_base = 110;
    e.d_vigil_delta = 100, e.i_gmv_count = 2, e.i_gmv_ref[1] = 8, e.i_gmv_xy[1][0] = -512,
    e.i_gmv_xy[1][1] = 3;
    EXPECT_EQ(lumo_rc_stat_write_entry(f, &e), 0);
    std::fclose(f);
    // The line is POC, coded order and type letter, then labelled fields; reals have six decimals,
    // the six model values are labelled a to f, and each GMV entry ends with ", ".
    EXPECT_EQ(std::string(buf, size),
              "17 3 B level 2 qp 100 q_val 27.250000 poise 0.750000 boost 1200 last_gop 0 comp 123 fg 0 "
              "a 0.000000 b 0.000000 c 0.000000 d 0.000000 e 0.000000 f 0.000000 score 38.500000 "
              "vmaf 0.000000 bits 4000 qp_base 110 pre-difficult 0 vigil_delta 100.000000 "
              "gmv 2: 0(0,0), 8(-512,3), \n");
    free(buf);
    lumo_rc_log_t log;
    std::string err;
    ASSERT_EQ(read_logs(&log, {text}, &err), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(log.i_count, 6);
    // The preset comes from the header's rdo_level line.
    EXPECT_EQ(log.i_preset_pass1, 5);
    for (int i = 0; i < 6; i++) {
        const lumo_rce_t w = sample_entry(i), &r = log.p_rce[i];
        EXPECT_EQ(r.i_poc, w.i_poc);
        EXPECT_EQ(r.i_coded_order, w.i_coded_order);
        EXPECT_EQ(r.i_type, w.i_type);
        EXPECT_EQ(r.i_level, w.i_level);
        EXPECT_EQ(r.b_last_gop, w.b_last_gop);
        EXPECT_EQ(r.i_qp, w.i_qp);
        EXPECT_DOUBLE_EQ(r.d_qval_pass1, w.d_qval); // the step column comes back as the first pass's
        EXPECT_DOUBLE_EQ(r.d_poise, w.d_poise);
        EXPECT_EQ(r.i_comp, w.i_comp);
        EXPECT_DOUBLE_EQ(r.d_score, w.d_score);
        EXPECT_DOUBLE_EQ(r.d_vmaf, w.d_vmaf);
        EXPECT_EQ(r.i_bits, w.i_bits);
        for (int k = 0; k < 6; k++)
            EXPECT_DOUBLE_EQ(r.d_model[k], w.d_model[k]);
        EXPECT_EQ(r.i_boost, w.i_boost);
        EXPECT_EQ(r.i_qp_base, w.i_qp_base);
        EXPECT_EQ(r.b_pre_difficult, w.b_pre_difficult);
        EXPECT_EQ(r.i_gmv_count, w.i_gmv_count);
        for (int k = 0; k < w.i_gmv_count; k++) {
            EXPECT_EQ(r.i_gmv_ref[k], w.i_gmv_ref[k]);
            EXPECT_EQ(r.i_gmv_xy[k][0], w.i_gmv_xy[k][0]);
            EXPECT_EQ(r.i_gmv_xy[k][1], w.i_gmv_xy[k][1]);
        }
    }
    lumo_rc_log_free(&log);
}

// Two files with matching headers: frames come from the first, the preset from the last.
TEST(RcStatLog, SecondFileGivesOnlyItsHeader)
{
    lumo_rc_stat_cfg_t other = kCfg;
    other.i_preset = 2;
    lumo_rc_log_t log;
    std::string err;
    // The second log has nine frames and preset 2; the count of 3 and preset 2 show that its
    // entries are not appended.
    ASSERT_EQ(read_logs(&log, {write_log(kCfg, 3), write_log(other, 9)}, &err, kCfg), 0) << err;
    EXPECT_EQ(log.i_count, 3);
    EXPECT_EQ(log.i_preset_pass1, 2);
    lumo_rc_log_free(&log);
}

TEST(RcStatLog, HeaderMustMatch)
{
    // Fps 60/2 with preset 3 is accepted, so fps is compared as a ratio and the preset does not
    // have to match.
    struct {
        const char *what;
        lumo_rc_stat_cfg_t written;
        bool ok;
    } cases[] = {
        {"same", kCfg, true},
        {"fps as another fraction", {352, 288, 60, 2, 128, 15, 3}, true},
        {"bframes", {352, 288, 30, 1, 128, 7, 5}, false},
        {"keyint", {352, 288, 30, 1, 64, 15, 5}, false},
        {"width", {176, 288, 30, 1, 128, 15, 5}, false},
        {"fps", {352, 288, 25, 1, 128, 15, 5}, false},
    };
    for (const auto &c : cases) {
        lumo_rc_log_t log;
        std::string err;
        const int r = read_logs(&log, {write_log(c.written, 2)}, &err);
        EXPECT_EQ(r == 0, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_NE(err.find("stat-in log0 was written for"), std::string::npos) << err;
            EXPECT_NE(err.find("stat-in init fail!\n"), std::string::npos) << err;
        }
        // Freed on every path: a refused read leaves the log freeable.
        lumo_rc_log_free(&log);
    }
}

// Damaged logs are refused with the file and the line named, then "stat-in init fail!".
TEST(RcStatLog, DamagedLogsAreRefused)
{
    const std::string good = write_log(kCfg, 2);
    const size_t body = good.find("0 0 I");
    const std::string first = good.substr(body, good.find('\n', body) + 1 - body);
    auto with_field = [&](const char *from, const char *to) {
        std::string s = good;
        const size_t at = s.find(from, body);
        return s.replace(at, std::strlen(from), to);
    };
    struct {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        {"empty", "", "line 1: expected \"Resolution WxH\""},
        {"header cut", good.substr(0, 30), "line 3: expected \"keyint N\""},
        {"garbage header", "Resolution 352x288\nFps thirty\n", "line 2: expected \"Fps NUM/DEN\""},
        {"level out of range", with_field("level 0", "level 7"), "line 6: cannot read \"level\""},
        {"qp out of range", with_field("qp 100", "qp 256"), "line 6: cannot read \"qp\""},
        {"negative bits", with_field("bits 40000", "bits -1"), "line 6: cannot read \"bits\""},
        {"huge comp", with_field("comp 123456789012", "comp 99999999999999999999"), "cannot read \"comp\""},
        {"nan score", with_field("score 38.123456", "score nan"), "cannot read \"score\""},
        {"overflowing real", with_field("vmaf 91.5", "vmaf 1e999"), "cannot read \"vmaf\""},
        {"gmv count", with_field("gmv 0:", "gmv 5:"), "cannot read \"gmv\""},
        {"gmv entry missing", with_field("gmv 1: 0(-512,300), ", "gmv 1: "), "cannot read \"gmv entry\""},
        {"gmv x overflow", with_field("0(-512,300)", "0(-40000,300)"), "cannot read \"gmv entry\""},
        {"trailing garbage", good + first.substr(0, first.size() - 1) + " extra\n",
         "line 8: cannot read \"end"},
        {"line cut", good + first.substr(0, 40), "line 8: cannot read"},
        {"long line", good + std::string(2000, '1') + "\n", "line 8: line too long"},
        {"zero byte", good + std::string("0 0 I\0", 6) + "\n", "line 8: zero byte in line"},
    };
    for (const auto &c : cases) {
        lumo_rc_log_t log;
        std::string err;
        EXPECT_EQ(read_logs(&log, {c.text}, &err), -1) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("stat-in init fail!\n"), std::string::npos) << c.what;
        // A refused read leaves the log empty with no entries held.
        EXPECT_EQ(log.i_count, 0);
        EXPECT_EQ(log.p_rce, nullptr);
    }
    lumo_rc_log_t log;
    std::string err;
    // A header with no frames is also refused, but its whole output is the single message below,
    // without "stat-in init fail!".
    EXPECT_EQ(read_logs(&log, {good.substr(0, body)}, &err), -1);
    EXPECT_EQ(err, "No rce is read from log0\n");
}

TEST(RcStatLog, OpenFailures)
{
    lumo_rc_log_t log;
    const char *names[] = {"/nonexistent/dir/pass1.log"};
    testing::internal::CaptureStderr();
    // stat_load opens its files by path; a failed open names the path, then prints the general
    // failure line.
    EXPECT_EQ(lumo_rc_stat_load(&log, names, 1, &kCfg), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't open stat_in : /nonexistent/dir/pass1.log\nstat-in init fail!\n");
    // The same log read from a real file on disk.
    const std::string good = temp_file("good.log", write_log(kCfg, 4));
    const char *ok[] = {good.c_str()};
    ASSERT_EQ(lumo_rc_stat_load(&log, ok, 1, &kCfg), 0);
    EXPECT_EQ(log.i_count, 4);
    lumo_rc_log_free(&log);
}

// A log from a fast first pass (preset 3 or below) read by a pass more than 2 presets slower.
TEST(RcStatLog, FastFirstPassIsAdjusted)
{
    lumo_rce_t e{};
    e.d_score = 40.0, e.d_vmaf = 98.0, e.i_bits = 1001;
    lumo_rce_t same = e;
    // Argument order is current preset, then first-pass preset; 5 is only 2 above 3, so nothing
    // changes.
    lumo_rc_log_adjust_entry(&same, 5, 3); // only 2 above
    EXPECT_EQ(same.d_score, 40.0);
    lumo_rc_log_adjust_entry(&same, 9, 4); // first pass above 3
    EXPECT_EQ(same.i_bits, 1001);
    // 6 is 3 above a first pass at preset 3: the score rises by 10 * log10(1 / 0.9), about 0.458;
    // vmaf becomes 100; bits become 900, which is 1001 x 0.9 = 900.9 cut to an integer.
    lumo_rc_log_adjust_entry(&e, 6, 3);
    EXPECT_NEAR(e.d_score, 40.0 + 10 * std::log10(1 / 0.9), 1e-9);
    EXPECT_EQ(e.d_vmaf, 100.0);
    EXPECT_EQ(e.i_bits, 900);
}

TEST(RcStatLog, TypeLetters)
{
    EXPECT_EQ(lumo_rc_type_code('I'), 0);
    EXPECT_EQ(lumo_rc_type_code('B'), 9);
    EXPECT_EQ(lumo_rc_type_code('o'), 8);
    // The mapping is not symmetric: '?' reads as code 5, while the unknown code is written as '?'.
    EXPECT_EQ(lumo_rc_type_code('?'), 5); // the first of the unused positions
    EXPECT_EQ(lumo_rc_type_code('X'), LUMO_RC_TYPE_UNKNOWN);
    EXPECT_EQ(lumo_rc_type_letter(3), 'P');
    EXPECT_EQ(lumo_rc_type_letter(LUMO_RC_TYPE_UNKNOWN), '?');
}

int open_side(lumo_rc_qpfile_t *q, const std::string &text, int b_deltaq, std::string *err)
{
    // The file reader gets a stdio stream; for empty text, /dev/null is used in its place so the
    // reader sees an empty file.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    if (text.empty()) {
        std::fclose(f);
        f = std::fopen("/dev/null", "r");
    }
    testing::internal::CaptureStderr();
    // "side.txt" is the name quoted in every message; b_deltaq picks the four-field delta-q format
    // over the three-field QP format.
    const int r = lumo_rc_qpfile_read(q, f, "side.txt", b_deltaq);
    *err = testing::internal::GetCapturedStderr();
    std::fclose(f);
    return r;
}

TEST(RcQpFile, SteersFramesThenKeepsTheLastQp)
{
    lumo_rc_qpfile_t q;
    std::string err;
    ASSERT_EQ(open_side(&q, "0, 40, 0x0\n1, 90, 0x1f\n\n2,  200 ,0XaB\n", 0, &err), 0) << err;
    // The largest QP among the lines not yet consumed: 200 before any call and after two calls,
    // and 1 once all are used.
    EXPECT_EQ(lumo_rc_qpfile_max_left(&q), 200);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 0, 0), 40);
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 1, 1), 90);
    EXPECT_EQ(lumo_rc_qpfile_max_left(&q), 200);
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 2, 2), 200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lumo_rc_qpfile_max_left(&q), 1);
    // past the end every frame says so and keeps the last QP
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 3, 3), 200);
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 4, 4), 200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "side.txt ends after line 4: the remaining frames keep 200\nEnd of qp file!\n"
              "Frame structure is different from qp_file at poc 3!\n"
              "End of qp file!\nFrame structure is different from qp_file at poc 4!\n");
    lumo_rc_qpfile_close(&q);
}

TEST(RcQpFile, MismatchAndShortLastLine)
{
    lumo_rc_qpfile_t q;
    std::string err;
    // a file cut inside its last line keeps what that line holds
    ASSERT_EQ(open_side(&q, "0, 40, 0x0\n5, 60, 0x0\n2, 70", 0, &err), 0) << err;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 0, 0), 40);
    // A POC mismatch is reported, but the line's QP 60 is still returned.
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 129, 129), 60); // 129 & 0x7F = 1, the file says 5
    EXPECT_EQ(lumo_rc_qpfile_next(&q, 130, 2), 70);   // short line: used all the same
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "side.txt, line 2: POC 5, expected 1\nFrame structure is different from qp_file at poc 129!\n"
              "End of qp file!\nFrame structure is different from qp_file at poc 130!\n");
    lumo_rc_qpfile_close(&q);
}

TEST(RcSideFiles, DamagedFilesAreRefused)
{
    // Every line is checked: the flag value 0x123456789 is above 0xFFFFFFFF and is refused, and a
    // bad first line fails even when later lines are good.
    struct {
        const char *what;
        std::string text;
        int deltaq;
        const char *message;
    } cases[] = {
        {"empty", "", 0, "qp file side.txt, line 1: no QP in the file"},
        {"only blank lines", "\n  \n", 0, "no QP in the file"},
        {"only a POC", "3\n", 0, "no QP in the file"},
        {"garbage", "0, 40, 0x0\nhello\n", 0, "line 2: unreadable line"},
        {"qp above 255", "0, 256, 0x0\n", 0, "line 1: QP out of range"},
        {"negative qp", "0, -1, 0x0\n", 0, "line 1: QP out of range"},
        {"overflowing number", "0, 99999999999999999999, 0x0\n", 0, "line 1: unreadable line"},
        {"flag word too wide", "0, 4, 0x123456789\n", 0, "line 1: unreadable line"},
        {"missing flag word", "0, 40\n1, 40, 0x0\n", 0, "line 1: incomplete line"},
        {"trailing garbage", "0, 40, 0x0 junk\n", 0, "line 1: unreadable line"},
        {"long line", std::string(1500, ' ') + "0, 40, 0x0\n", 0, "line 1: line too long"},
        {"zero byte", std::string("0, 40, 0x0\0\n", 12), 0, "line 1: zero byte in line"},
        {"offset out of range", "0, 0, 0, 300\n", 1, "delta q file side.txt, line 1: offset out of range"},
        {"delta-q garbage", "0, 0, 0, 3\n0, 0, x, 3\n", 1, "line 2: unreadable line"},
        {"delta-q incomplete", "0, 0, 0\n0, 0, 0, 1\n", 1, "line 1: incomplete line"},
        {"delta-q empty", "", 1, "no offset in the file"},
    };
    for (const auto &c : cases) {
        lumo_rc_qpfile_t q;
        std::string err;
        EXPECT_EQ(open_side(&q, c.text, c.deltaq, &err), -1) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // A refused file leaves no lines held.
        EXPECT_EQ(q.p_lines, nullptr);
    }
    lumo_rc_qpfile_t q;
    testing::internal::CaptureStderr();
    // Each open names its path, with wording that depends on the file kind.
    EXPECT_EQ(lumo_rc_qpfile_open(&q, "/nonexistent/qp.txt"), -1);
    EXPECT_EQ(lumo_rc_deltaq_open(&q, "/nonexistent/dq.txt"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't open qpfile /nonexistent/qp.txt\nCan't open delta q file /nonexistent/dq.txt\n");
}

TEST(RcDeltaQFile, OffsetsPerSuperblock)
{
    lumo_rc_qpfile_t q;
    std::string err;
    // two frames of three superblocks; the second frame says POC 9 where 1 is expected
    ASSERT_EQ(
        open_side(&q, "0, 0, 0, -4\n0, 1, 0, 0\n0, 2, 0, 12\n9, 0, 1, 1\n9, 1, 1, 2\n9, 2, 1, 3\n", 1, &err),
        0)
        << err;
    int off[3];
    testing::internal::CaptureStderr();
    // Fills three superblock offsets for the frame, taken from consecutive lines.
    lumo_rc_deltaq_next(&q, 0, 0, 3, off);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(off[0], -4);
    EXPECT_EQ(off[1], 0);
    EXPECT_EQ(off[2], 12);
    testing::internal::CaptureStderr();
    lumo_rc_deltaq_next(&q, 1, 1, 3, off);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "side.txt, line 4: POC 9, expected 1\nFrame structure is different from delta_q_file at poc 1!\n");
    EXPECT_EQ(off[2], 3);
    // past the end: the last offset, and each message once for the frame
    testing::internal::CaptureStderr();
    // Past the end every superblock gets the last offset, 3, and each message appears once for the
    // frame, not once per superblock.
    lumo_rc_deltaq_next(&q, 2, 2, 3, off);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "side.txt ends after line 6: the remaining frames keep 3\nEnd of delta_q file!\n"
              "Frame structure is different from delta_q_file at poc 2!\n");
    EXPECT_EQ(off[0], 3);
    lumo_rc_qpfile_close(&q);
}

} // namespace

namespace {

// A log from tokens in coded order: type letter, display number, and ":level" where the letter's
// usual level does not hold (I 0, P and G 1, B 2, b and O 6).
lumo_rc_log_t log_of(const char *text, std::vector<lumo_rce_t> *store)
{
    // The returned log points into store's buffer, so store must outlive it and must not grow
    // while it is used.
    store->clear();
    std::string t = text;
    for (size_t at = 0; at < t.size();) {
        // The last token has no space after it; find gives npos, so min clips end to the string's
        // size.
        const size_t end = std::min(t.find(' ', at), t.size());
        const std::string tok = t.substr(at, end - at);
        // Steps past the space; after the last token at exceeds the size, which ends the loop.
        at = end + 1;
        lumo_rce_t e{};
        e.i_type = (uint8_t)lumo_rc_type_code(tok[0]);
        const size_t colon = tok.find(':');
        // With no colon, colon - 1 is a huge count, so substr takes the rest of the token.
        e.i_poc = std::stoi(tok.substr(1, colon - 1));
        e.i_level = (int8_t)(colon != std::string::npos       ? std::stoi(tok.substr(colon + 1))
                             : tok[0] == 'I'                  ? 0
                             : tok[0] == 'P' || tok[0] == 'G' ? 1
                             : tok[0] == 'B'                  ? 2
                                                              : 6);
        // Coded order is the token's position in the text.
        e.i_coded_order = (int)store->size();
        store->push_back(e);
    }
    lumo_rc_log_t log{};
    log.p_rce = store->data();
    log.i_count = (int)store->size();
    return log;
}

TEST(RcLog, MiniGopStructureForTheLookahead)
{
    // Sizes are gaps between anchor display numbers: in "I0 P4 b1 b2 b3 I5 P9 b6", P4 - I0 = 4,
    // and after the IDR at 5, P9 - I5 = 4.
    struct {
        const char *log;
        std::vector<int> sizes;
        const char *message;
    } cases[] = {
        // hidden IDR and ARF copies with their overlays, a referenced B with its own
        {"I0 O0 P16 B8 B4:3 b1 b2 O8 b9 O16 P24 b17 b20 O24", {16, 8}, ""},
        // flat frames are mini-GOPs of one
        {"I0 G1 G2 G3", {1, 1, 1}, ""},
        // an IDR starts the count again
        {"I0 P4 b1 b2 b3 I5 P9 b6", {4, 4}, ""},
        {"I0 B2 P4", {}, "Wrong frame structure at rce 1 poc 2\n"},
        {"P4 b1", {}, "Wrong frame structure at rce 0 poc 4\n"},
        {"I0 P4 b1 b2 b3 G4", {4}, "GOP size must be positive at rce 5 poc 4\n"},
    };
    std::vector<lumo_rce_t> store;
    for (const auto &c : cases) {
        const lumo_rc_log_t log = log_of(c.log, &store);
        // Filled with -1 so unwritten slots would show; a negative result is clamped to 0 before
        // resizing.
        std::vector<int> sizes(8, -1);
        testing::internal::CaptureStderr();
        const int n = lumo_rc_log_gop_sizes(&log, sizes.data(), (int)sizes.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.log;
        sizes.resize((size_t)std::max(n, 0));
        EXPECT_EQ(sizes, c.sizes) << c.log;
    }
    // at most max sizes
    const lumo_rc_log_t log = log_of("I0 G1 G2 G3", &store);
    int two[2];
    // Three flat frames would give three sizes; the output stops at max, 2.
    EXPECT_EQ(lumo_rc_log_gop_sizes(&log, two, 2), 2);
}

TEST(RcLog, EntryOfACodedOrderFromTheCursorOn)
{
    std::vector<lumo_rce_t> store;
    lumo_rc_log_t log = log_of("I0 P2 b1 I3 P5 b4", &store);
    for (int i = 3; i < 6; i++)
        store[(size_t)i].i_coded_order = i - 3; // the second period counts from its IDR again
    // Searching from the cursor, the first entry with coded order 1 is store[1].
    EXPECT_EQ(lumo_rc_log_find(&log, 0, 1), &store[1]);
    // From cursor 3, store[1] is skipped and store[4] matches.
    EXPECT_EQ(lumo_rc_log_find(&log, 3, 1), &store[4]);
    // From cursor 5 only store[5], with coded order 2, is left, so there is no match.
    EXPECT_EQ(lumo_rc_log_find(&log, 5, 1), nullptr);
}

} // namespace
