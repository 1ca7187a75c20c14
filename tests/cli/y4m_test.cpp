// Y4M stream and frame headers: tags read, tags refused, headers arriving in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/param.h"
#include "y4m.h"

namespace {

// Runs the stream header parser on the bytes of s and returns its result unchanged; when err is
// given, it also copies out the refusal text.
int parse(const std::string &s, lumo_y4m_info_t *info, std::string *err = nullptr)
{
    // Zeroed so that err reads as an empty string when the parser writes no message.
    char buf[256] = {};
    int r =
        lumo_y4m_parse_header(reinterpret_cast<const uint8_t *>(s.data()), s.size(), info, buf, sizeof(buf));
    if (err)
        *err = buf;
    return r;
}

TEST(Y4mHeader, TagsReachTheirFields)
{
    struct Case {
        const char *header;
        int width, height;
        unsigned fps_num, fps_den;
        int csp;
        char interlace;
        unsigned sar_num, sar_den;
    };
    // Leaving out a tag leaves its field at zero, and leaving out C gives I420: "YUV4MPEG2\n"
    // alone is accepted with width 0. An explicit W0 is refused in the next test.
    const Case cases[] = {
        {"YUV4MPEG2 W1920 H1080 F30000:1001 Ip A1:1 C420jpeg\n", 1920, 1080, 30000, 1001, LUMO_CSP_I420, 'p',
         1, 1},
        {"YUV4MPEG2 W352 H288 F25:1 C420paldv\n", 352, 288, 25, 1, LUMO_CSP_I420, 0, 0, 0},
        {"YUV4MPEG2 W352 H288 C420mpeg2 XYSCSS=420MPEG2\n", 352, 288, 0, 0, LUMO_CSP_I420, 0, 0, 0},
        {"YUV4MPEG2 W352 H288 C420\n", 352, 288, 0, 0, LUMO_CSP_I420, 0, 0, 0},
        {"YUV4MPEG2 C422 W2 H1\n", 2, 1, 0, 0, LUMO_CSP_I422, 0, 0, 0},
        {"YUV4MPEG2 W65536 H16 C444 It A0:0\n", 65536, 16, 0, 0, LUMO_CSP_I444, 't', 0, 0},
        {"YUV4MPEG2   W8  H8  Cmono \n", 8, 8, 0, 0, LUMO_CSP_I400, 0, 0, 0},
        {"YUV4MPEG2 W8 H8 C444 W16 Ab:c\n", 16, 8, 0, 0, LUMO_CSP_I444, 0, 0,
         0}, // last W wins; bad A ignored
        {"YUV4MPEG2\n", 0, 0, 0, 0, LUMO_CSP_I420, 0, 0, 0},
        {"YUV4MPEG2 H64 F4294967295:1\n", 0, 64, 4294967295u, 1, LUMO_CSP_I420, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        lumo_y4m_info_t info;
        const std::string s = c.header;
        // The frame marker and two payload bytes follow each header, so the result must count only
        // the header's own bytes, up to and including its line feed.
        ASSERT_EQ(parse(s + "FRAME\n\x10\x10", &info), static_cast<int>(s.size()));
        EXPECT_EQ(info.i_header_size, static_cast<int>(s.size()));
        EXPECT_EQ(info.i_width, c.width);
        EXPECT_EQ(info.i_height, c.height);
        EXPECT_EQ(info.i_fps_num, c.fps_num);
        EXPECT_EQ(info.i_fps_den, c.fps_den);
        EXPECT_EQ(info.i_csp, c.csp);
        EXPECT_EQ(info.c_interlace, c.interlace);
        EXPECT_EQ(info.i_sar_num, c.sar_num);
        EXPECT_EQ(info.i_sar_den, c.sar_den);
    }
}

// Each refusal returns -1 and writes a message that quotes the offending tag where shown.
TEST(Y4mHeader, RefusedHeadersSayWhy)
{
    struct Case {
        std::string header;
        const char *reason_has;
    };
    const Case cases[] = {
        {"YUV4MPEG2 W352 H288 C420p10\n", "'C420p10' is not supported"},
        {"YUV4MPEG2 W352 H288 C422p12\n", "'C422p12' is not supported"},
        {"YUV4MPEG2 W352 H288 C444alpha\n", "'C444alpha' is not supported"},
        {"YUV4MPEG2 W352 H288 C\n", "'C' is not supported"},
        {"YUV4MPEG2 W0 H288\n", "bad width 'W0'"},
        {"YUV4MPEG2 W H288\n", "bad width"},
        {"YUV4MPEG2 W65537 H288\n", "bad width"},
        {"YUV4MPEG2 W352 H-288\n", "bad height"},
        {"YUV4MPEG2 W352 H288x\n", "bad height"},
        {"YUV4MPEG2 W352 H4294967297\n", "bad height"},
        {"YUV4MPEG2 W352 H288 F30\n", "bad frame rate 'F30'"},
        {"YUV4MPEG2 W352 H288 F0:1\n", "bad frame rate"},
        {"YUV4MPEG2 W352 H288 F25:0\n", "bad frame rate"},
        {"YUV4MPEG2 W352 H288 F4294967296:1\n", "bad frame rate"},
        {"YUV4MPEG W352 H288\n", "signature is missing"},
        {"YUV4MPEG2W352 H288\n", "signature is missing"},
        {"yuv4mpeg2 W352\n", "signature is missing"},
        {"RIFF", "signature is missing"},
        {"YUV4MPEG2 X" + std::string(LUMO_Y4M_MAX_HEADER, 'x') + "\n", "longer than 4096 bytes"},
    };
    for (const Case &c : cases) {
        // Only the first 40 characters are traced, because the over-long header case is more than
        // 4096 bytes.
        SCOPED_TRACE(c.header.substr(0, 40));
        lumo_y4m_info_t info;
        std::string err;
        EXPECT_EQ(parse(c.header, &info, &err), -1);
        EXPECT_NE(err.find(c.reason_has), std::string::npos) << err;
        // The message must carry no line feed of its own.
        EXPECT_EQ(err.find('\n'), std::string::npos) << "the caller ends the line";
    }
}

// A header cut anywhere before its line feed asks for more bytes, never for a refusal,
// and a header cut after it reads the same as the whole one.
TEST(Y4mHeader, EveryPrefixAsksForMore)
{
    const std::string s = "YUV4MPEG2 W352 H288 F30:1 C444\n";
    // Every prefix from 0 up to the full length minus one lacks the line feed, so each must return
    // 0, meaning more bytes are needed.
    for (size_t n = 0; n < s.size(); n++) {
        SCOPED_TRACE(n);
        lumo_y4m_info_t info;
        EXPECT_EQ(parse(s.substr(0, n), &info), 0);
    }
    lumo_y4m_info_t info;
    EXPECT_EQ(parse(s, &info), static_cast<int>(s.size()));
    EXPECT_EQ(info.i_csp, LUMO_CSP_I444);

    // Right at the length limit: the line feed must lie inside it.
    std::string fits = "YUV4MPEG2 X" + std::string(LUMO_Y4M_MAX_HEADER - 12, 'x') + "\n";
    // The signature and the space make 10 bytes, plus X, plus MAX-12 filler bytes, plus the line
    // feed: 11 + (MAX-12) + 1 = MAX, so the line feed is the last byte allowed.
    ASSERT_EQ(fits.size(), LUMO_Y4M_MAX_HEADER);
    EXPECT_EQ(parse(fits, &info), static_cast<int>(LUMO_Y4M_MAX_HEADER));
    // One filler byte more puts the line feed at index MAX, one byte past the limit.
    std::string over = "YUV4MPEG2 X" + std::string(LUMO_Y4M_MAX_HEADER - 11, 'x') + "\n";
    // The first MAX-1 bytes contain no line feed yet are still within the limit, so the parser
    // asks for more rather than refusing.
    EXPECT_EQ(parse(over.substr(0, LUMO_Y4M_MAX_HEADER - 1), &info), 0);
    // Once the buffer passes the limit with no line feed inside it, the header is refused.
    EXPECT_EQ(parse(over, &info), -1);
}

TEST(Y4mFrameHeader, MarkerWithAndWithoutParameters)
{
    struct Case {
        std::string bytes;
        int result;
    };
    // The result is the marker's length including any parameters: "FRAME Ip XFOO=1\n" is 5 + 1 + 2
    // + 1 + 6 + 1 = 16 bytes. An unterminated marker asks for more with 0, while a wrong word, a
    // NUL or an over-long parameter line gives -1.
    const Case cases[] = {
        {"FRAME\n\x01\x02", LUMO_Y4M_FRAME_MARKER_SIZE},
        {"FRAME Ip XFOO=1\nabc", 16},
        {"FRAME", 0},
        {"FRA", 0},
        {"", 0},
        {"FRAME Ip", 0},
        {"FRAMES\n", -1},
        {"FRAMX\n", -1},
        {"frame\n", -1},
        {std::string("FRAME\0\n", 7), -1},
        {"FRAME " + std::string(2000, 'x') + "\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        // The frame marker parser takes raw bytes and a length, so the embedded NUL case is passed
        // with its full size of 7.
        EXPECT_EQ(lumo_y4m_frame_header(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()),
                  c.result);
    }
}

} // namespace
