// Encoder lifecycle through the function table: open and its refusals (also of what cannot be
// coded yet), derived constants, the input-copy pipeline at every stream depth, drain requests,
// frames in flight and flushing, close statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/encoder.h"
#include "api/la_bridge.h"
#include "lumo/lumo.h"
#include "quality/report.h"
#include "quality/vmaf.h"

namespace {

class EncoderTest : public testing::Test {
  protected:
    void SetUp() override
    {
        lumo_api_get(&api);
        reset(0);
    }
    // Defaults of a preset with the fixture's picture format and coding mode.
    void reset(int preset)
    {
        api.param_default(&param, preset, 0);
        param.i_width = 64;
        param.i_height = 48;
        param.i_fps_num = 25;
        param.i_fps_den = 1;
        param.rc.i_rc_mode = LUMO_RC_CQP;
        param.rc.i_qp = 120;
        param.i_keyframe_max = 1; // every picture a key frame: what the encoder codes
    }
    void TearDown() override { api.param_cleanup(&param); }

    // Opens quietly; the version line, parameter print and open messages are returned.
    lumo_t *open(std::string *log = nullptr)
    {
        testing::internal::CaptureStderr();
        lumo_t *h = api.encoder_open(&param);
        const std::string s = testing::internal::GetCapturedStderr();
        if (log)
            *log = s;
        return h;
    }
    static lumo_enc_t *ctx(lumo_t *h) { return static_cast<lumo_enc_t *>(h->p_ctx); }

    // A caller-side picture of the record's format whose samples identify it.
    struct Source {
        std::vector<uint8_t> data;
        lumo_picture_t pic;
    };
    Source source(int id)
    {
        Source s;
        const int w = param.i_width, h = param.i_height;
        s.data.assign(size_t(w) * h * 3 / 2, static_cast<uint8_t>(id));
        memset(&s.pic, 0, sizeof(s.pic));
        s.pic.i_frame = id;
        s.pic.i_csp = LUMO_CSP_I420;
        s.pic.i_planes = 3;
        s.pic.i_type = LUMO_PIC_NORMAL;
        s.pic.i_bitdepth = 8;
        const int ws[3] = {w, w / 2, w / 2}, hs[3] = {h, h / 2, h / 2};
        size_t off = 0;
        for (int i = 0; i < 3; i++) {
            s.pic.i_width[i] = s.pic.i_stride[i] = ws[i];
            s.pic.i_height[i] = hs[i];
            s.pic.p_plane[i] = s.data.data() + off;
            off += size_t(ws[i]) * hs[i];
        }
        return s;
    }
    // Calls encode; a call either outputs one packet with its recon picture (the result is its
    // size) or nothing at all. Output timestamps are appended to *stamps.
    int encode(lumo_t *h, lumo_picture_t *in, std::vector<int64_t> *stamps = nullptr)
    {
        lumo_packet_t *packets = reinterpret_cast<lumo_packet_t *>(1);
        int count = -1;
        lumo_picture_t recon;
        memset(&recon, 0, sizeof(recon));
        const int r = api.encoder_encode(h, &packets, &count, &recon, in);
        if (r > 0) {
            EXPECT_EQ(count, 1);
            EXPECT_NE(packets, nullptr);
            if (packets) {
                EXPECT_EQ(packets[0].i_size, r);
                EXPECT_EQ(recon.i_frame, packets[0].i_timestamp);
                if (stamps)
                    stamps->push_back(packets[0].i_timestamp);
            }
            EXPECT_NE(recon.p_plane[0], nullptr);
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(packets, nullptr);
            EXPECT_EQ(recon.p_plane[0], nullptr);
        }
        return r;
    }

    lumo_api_t api;
    lumo_param_t param;
};

TEST_F(EncoderTest, TableIsFilled)
{
    EXPECT_EQ(api.handle, nullptr);
    const void *slots[] = {(void *)api.param_default,      (void *)api.param_cleanup,
                           (void *)api.param_parse,        (void *)api.encoder_open,
                           (void *)api.encoder_parameters, (void *)api.encoder_headers,
                           (void *)api.encoder_encode,     (void *)api.encoder_delayed_frames,
                           (void *)api.encoder_close,      (void *)api.mdate,
                           (void *)api.lumo_malloc,        (void *)api.lumo_free};
    for (const void *s : slots)
        EXPECT_NE(s, nullptr);
    const int64_t t0 = api.mdate();
    EXPECT_GT(t0, 1600000000LL * 1000000);
    EXPECT_EQ(t0 % 1000, 0) << "millisecond resolution";
    EXPECT_GE(api.mdate(), t0);
}

TEST_F(EncoderTest, OpenWithoutRecordPrintsVersionOnly)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(api.encoder_open(nullptr), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("lumo encoder 8bit library version : 2.0.0.12352 (", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 10), ") RELEASE\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(EncoderTest, OpenRefusesInvalidRecords)
{
    struct Case {
        const char *name;
        void (*change)(lumo_param_t *);
    } const cases[] = {
        {"stream depth", [](lumo_param_t *p) { p->i_stream = 5; }},
        {"zero width", [](lumo_param_t *p) { p->i_width = 0; }},
        {"absurd height", [](lumo_param_t *p) { p->i_height = 1 << 20; }},
        {"colour space", [](lumo_param_t *p) { p->i_csp = 7; }},
        {"sb size", [](lumo_param_t *p) { p->i_sb_size = 32; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo_param_t saved = param;
        c.change(&param);
        std::string log;
        EXPECT_EQ(open(&log), nullptr);
        EXPECT_NE(log.find("Encoder open failed\n"), std::string::npos) << log;
        param = saved;
    }
}

// Configurations the encoder cannot code yet are refused at open with a message naming what is
// missing, never coded some other way.
TEST_F(EncoderTest, OpenRefusesWhatCannotBeCodedYet)
{
    struct Case {
        const char *name;
        void (*change)(lumo_param_t *);
        const char *what;
    } const cases[] = {
        {"inter frames coded by parallel GOPs",
         [](lumo_param_t *p) { p->i_keyframe_max = 8, p->i_parallel_gop = 2; }, "parallel GOP"},
        {"pass reading statistics",
         [](lumo_param_t *p) {
             p->rc.i_rc_mode = LUMO_RC_ABR, p->rc.i_bitrate = 500, p->rc.i_pass = 2;
             (void)lumo_param_parse(p, "stat-in", "first.log");
         },
         "reads statistics"},
        {"bit-rate control on parallel GOP coders",
         [](lumo_param_t *p) {
             p->rc.i_rc_mode = LUMO_RC_MABR, p->rc.i_bitrate = 500, p->i_parallel_gop = 2;
         },
         "parallel GOP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo_param_t saved = param;
        c.change(&param);
        std::string log;
        EXPECT_EQ(open(&log), nullptr);
        EXPECT_NE(log.find(c.what), std::string::npos) << log;
        EXPECT_NE(log.find("is not available yet"), std::string::npos) << log;
        EXPECT_NE(log.find("Encoder open failed\n"), std::string::npos) << log;
        api.param_cleanup(&param); // texts a case parsed (stat-in) are not in the saved copy
        param = saved;
    }
    std::string log;
    lumo_t *h = open(&log);
    ASSERT_NE(h, nullptr) << "all-intra constant QP opens: " << log;
    api.encoder_close(h, nullptr);
}

// Open completes the record (what encoder_parameters hands back) and derives the geometry.
TEST_F(EncoderTest, DerivedConstants)
{
    struct Case {
        int w, h, csp, sb, tiles_c, tiles_r;
        int res_class, sb_cols, sb_rows, sx, sy, tile_w, tile_h;
    } const cases[] = {
        {1920, 1080, LUMO_CSP_I420, 0, 0, 0, 2, 15, 9, 1, 1, 15, 9},
        {1920, 1080, LUMO_CSP_I422, 64, 4, 2, 2, 30, 17, 1, 0, 8, 9},
        {352, 288, LUMO_CSP_I444, 0, 0, 0, 0, 6, 5, 0, 0, 6, 5},
        {640, 480, LUMO_CSP_I400, 64, 0, 0, 1, 10, 8, 1, 1, 10, 8},
        {3840, 2160, LUMO_CSP_I420, 0, 0, 0, 3, 30, 17, 1, 1, 30, 17},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        param.i_width = c.w, param.i_height = c.h, param.i_csp = c.csp, param.i_sb_size = c.sb;
        param.i_tile_columns = c.tiles_c, param.i_tile_rows = c.tiles_r;
        std::string log;
        lumo_t *h = open(&log);
        ASSERT_NE(h, nullptr) << log;
        lumo_enc_t *e = ctx(h);
        EXPECT_EQ(e->p_handle, h);
        EXPECT_EQ(static_cast<void *>(e), static_cast<void *>(&e->param)) << "the record starts the context";
        lumo_param_t done;
        api.encoder_parameters(h, &done);
        EXPECT_TRUE(done.i_sb_size == 64 || done.i_sb_size == 128);
        EXPECT_EQ(e->i_sb_size, done.i_sb_size);
        EXPECT_EQ(e->i_res_class, c.res_class);
        EXPECT_EQ(e->i_sb_cols, (c.w + e->i_sb_size - 1) / e->i_sb_size);
        EXPECT_EQ(e->i_sb_rows, (c.h + e->i_sb_size - 1) / e->i_sb_size);
        EXPECT_EQ(1 << e->i_sb_log2, e->i_sb_size);
        if (c.sb) {
            EXPECT_EQ(e->i_sb_cols, c.sb_cols);
            EXPECT_EQ(e->i_sb_rows, c.sb_rows);
            EXPECT_EQ(e->i_tile_w_sb, c.tile_w);
            EXPECT_EQ(e->i_tile_h_sb, c.tile_h);
        }
        EXPECT_EQ(1 << e->i_tile_cols_log2, done.i_tile_columns);
        EXPECT_EQ(1 << e->i_tile_rows_log2, done.i_tile_rows);
        EXPECT_EQ(e->i_shift_x, c.sx);
        EXPECT_EQ(e->i_shift_y, c.sy);
        EXPECT_EQ(e->i_lookahead_depth, lumo_lookahead_depth(&done));
        EXPECT_EQ(log.find("not available yet"), std::string::npos) << log;
        api.encoder_close(h, nullptr);
    }
}

TEST(EncoderRules, DurationClassAndDepth)
{
    EXPECT_EQ(lumo_packet_duration(25, 1), 400000);
    EXPECT_EQ(lumo_packet_duration(30000, 1001), 333666);
    EXPECT_EQ(lumo_packet_duration(0, 1), 0);
    const int sides[][3] = {{479, 4000, 0}, {480, 480, 1},   {1280, 719, 1},
                            {720, 720, 2},  {1599, 3000, 2}, {1600, 1600, 3}};
    for (const auto &s : sides)
        EXPECT_EQ(lumo_resolution_class(s[0], s[1]), s[2]) << s[0] << "x" << s[1];
    lumo_param_t p;
    memset(&p, 0, sizeof(p));
    p.i_keyframe_max = 128, p.i_keyframe_margin = 2, p.i_parallel_frames = 4, p.i_parallel_gop = 1;
    EXPECT_EQ(lumo_lookahead_depth(&p), 128 + 2 + 3 + 4);
    p.i_parallel_gop = 3;
    EXPECT_EQ(lumo_lookahead_depth(&p), 384);
    p.i_keyframe_max = 1000;
    EXPECT_EQ(lumo_lookahead_depth(&p), 770);
}

// Pictures are held up to the lookahead depth plus the frames in flight, then every call returns
// one packet, oldest first; draining returns the rest one call at a time.
TEST_F(EncoderTest, HoldsToDepthThenCodesInOrder)
{
    struct Case {
        int w, h, threads, frames;
    } const cases[] = {
        {64, 48, 1, 1},   // one SB: one worker, one frame at a time
        {200, 136, 2, 3}, // three frames in flight on two workers
        {200, 136, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " threads " +
                     std::to_string(c.threads) + " frames " + std::to_string(c.frames));
        param.i_width = c.w, param.i_height = c.h, param.i_threads = c.threads,
        param.i_parallel_frames = c.frames;
        lumo_t *h = open();
        ASSERT_NE(h, nullptr);
        const int depth = ctx(h)->i_lookahead_depth;
        ASSERT_EQ(depth, 1 + 0 + 3 + c.frames);
        const int delay = depth + c.frames - 1; // pictures taken before the first packet appears
        EXPECT_GT(api.encoder_headers(h, nullptr), 0) << "the sequence header";
        std::vector<int64_t> stamps;
        const int n = delay + 4;
        for (int i = 0; i < n; i++) {
            Source s = source(i);
            const int r = encode(h, &s.pic, &stamps);
            EXPECT_EQ(r > 0, i >= delay) << "call " << i;
            EXPECT_EQ(api.encoder_delayed_frames(h), i < delay ? i + 1 : delay);
        }
        int calls = 0;
        while (api.encoder_delayed_frames(h) > 0 && calls < 1000) {
            EXPECT_GT(encode(h, nullptr, &stamps), 0);
            calls++;
        }
        EXPECT_EQ(calls, delay);
        ASSERT_EQ(stamps.size(), size_t(n));
        for (int i = 0; i < n; i++)
            EXPECT_EQ(stamps[i], i) << "packets leave in coding order";
        Source late = source(99);
        testing::internal::CaptureStderr();
        EXPECT_EQ(api.encoder_encode(h, nullptr, nullptr, nullptr, &late.pic), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << "a picture after the flush is refused aloud";
        lumo_stats_t st = {0, 0};
        testing::internal::CaptureStderr();
        api.encoder_close(h, &st);
        testing::internal::GetCapturedStderr();
        EXPECT_GT(st.d_bitrate, 0);
    }
}

// The run statistics count every picture in the class of its frame type: the key frame, the
// hidden anchors (shown later by overlays), the referenced and the unreferenced B frames; the
// bytes of a hidden frame go to its own class, not to the picture whose packet carries them.
TEST_F(EncoderTest, RunStatisticsCountFrameClasses)
{
    reset(1);
    param.i_keyframe_max = 64, param.i_bframes = 7;
    lumo_t *h = open();
    ASSERT_NE(h, nullptr);
    std::vector<int64_t> sizes;
    auto take = [&](lumo_picture_t *in) {
        testing::internal::CaptureStderr(); // the per-frame lines
        const int n = encode(h, in);
        testing::internal::GetCapturedStderr();
        ASSERT_GE(n, 0);
        if (n > 0)
            sizes.push_back(n);
    };
    for (int i = 0; i < 17; i++) {
        Source s = source(i);
        for (size_t k = 0; k < s.data.size(); k++)
            s.data[k] = static_cast<uint8_t>((k % 64) * 3 + i * 2 + ((k / 64) * (k / 64) >> 4));
        take(&s.pic);
    }
    while (api.encoder_delayed_frames(h) > 0 && sizes.size() < 100)
        take(nullptr);
    ASSERT_EQ(sizes.size(), 17u);
    const lumo_run_stats_t st = *ctx(h)->p_run_stats;
    testing::internal::CaptureStderr();
    api.encoder_close(h, nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.i_count_all, 17);
    EXPECT_EQ(st.i_count_class[LUMO_CLASS_I], 1);
    EXPECT_EQ(st.i_count_class[LUMO_CLASS_P], 2); // the anchors of both mini-GOPs
    EXPECT_EQ(st.i_count_class[LUMO_CLASS_BREF], 6);
    EXPECT_EQ(st.i_count_class[LUMO_CLASS_B], 8);
    int64_t total = 0, classes = 0;
    for (int64_t v : sizes)
        total += v;
    for (int64_t v : st.i_bytes_class)
        classes += v;
    EXPECT_EQ(st.i_bytes_all, total);
    EXPECT_EQ(classes, total);
    EXPECT_EQ(st.i_bytes_class[LUMO_CLASS_I], sizes[0]) << "the key frame's unit holds it alone";
    EXPECT_GT(st.i_bytes_class[LUMO_CLASS_P], st.i_bytes_class[LUMO_CLASS_B]);
    for (const char *row :
         {"I Frame   :      1", "P Frame   :      2", "Bref Frame:      6", "B Frame   :      8"})
        EXPECT_NE(report.find(row), std::string::npos) << row << "\n" << report;
}

// The same pictures give the same packets and reconstructions whatever the number of workers,
// of frames in flight and of intra periods coded side by side.
TEST_F(EncoderTest, OutputDoesNotDependOnParallelism)
{
    reset(3);
    param.i_width = 264, param.i_height = 200;
    std::vector<Source> src;
    for (int i = 0; i < 5; i++) {
        Source s = source(i);
        for (size_t k = 0; k < s.data.size(); k++)
            s.data[k] = static_cast<uint8_t>((k * 7 + (k / 264) * (3 + i) + (k * k >> 9)) & 0xff);
        src.push_back(std::move(s));
    }
    std::vector<std::vector<uint8_t>> ref;
    struct Par {
        int threads, frames, gops;
    } const pars[] = {{1, 1, 1}, {2, 1, 1}, {2, 4, 1}, {5, 3, 1}, {1, 1, 2}, {2, 1, 3}, {3, 2, 8}};
    for (const Par &pf : pars) {
        SCOPED_TRACE("threads " + std::to_string(pf.threads) + " frames " + std::to_string(pf.frames) +
                     " GOPs " + std::to_string(pf.gops));
        param.i_threads = pf.threads, param.i_parallel_frames = pf.frames, param.i_parallel_gop = pf.gops;
        lumo_t *h = open();
        ASSERT_NE(h, nullptr);
        std::vector<std::vector<uint8_t>> out;
        auto take = [&](lumo_picture_t *in) {
            lumo_packet_t *pk = nullptr;
            int count = 0;
            lumo_picture_t recon;
            memset(&recon, 0, sizeof(recon));
            const int r = api.encoder_encode(h, &pk, &count, &recon, in);
            ASSERT_GE(r, 0);
            if (r > 0) {
                std::vector<uint8_t> v(pk[0].p_data, pk[0].p_data + pk[0].i_size);
                for (int y = 0; y < param.i_height; y++)
                    v.insert(v.end(), recon.p_plane[0] + y * recon.i_stride[0],
                             recon.p_plane[0] + y * recon.i_stride[0] + param.i_width);
                out.push_back(std::move(v));
            }
        };
        int first = -1; // the call that returned the first packet
        for (size_t i = 0; i < src.size(); i++) {
            take(&src[i].pic);
            EXPECT_EQ(api.encoder_delayed_frames(h) + (int)out.size(), int(i) + 1);
            if (first < 0 && !out.empty())
                first = int(i);
        }
        if (pf.gops > 1) {
            // one picture per intra period: the first packet waits until every coder has one
            EXPECT_EQ(first, pf.gops < int(src.size()) ? pf.gops : -1);
        }
        while (api.encoder_delayed_frames(h) > 0)
            take(nullptr);
        testing::internal::CaptureStderr();
        api.encoder_close(h, nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), src.size());
        if (ref.empty())
            ref = out;
        for (size_t i = 0; i < out.size(); i++)
            EXPECT_TRUE(out[i] == ref[i]) << "frame " << i;
    }
}

TEST_F(EncoderTest, FlushWithoutPicturesAndAbsentHandles)
{
    lumo_t *h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(encode(h, nullptr), 0);
    EXPECT_EQ(api.encoder_delayed_frames(h), 0);
    EXPECT_EQ(encode(h, nullptr), 0);
    lumo_stats_t st = {5, 5};
    api.encoder_close(h, &st);
    EXPECT_EQ(st.d_bitrate, 0);
    EXPECT_EQ(st.i_complexity, 0);
    st = {5, 5};
    api.encoder_close(nullptr, &st);
    EXPECT_EQ(st.d_bitrate, 0);
    api.encoder_close(nullptr, nullptr);
    EXPECT_EQ(api.encoder_encode(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(api.encoder_delayed_frames(nullptr), 0);
}

// Input copies at every stream depth: with depth d the first d-1 calls only queue copies, the
// d-th hands the first copy to the lookahead, and pictures keep their submission order.
TEST_F(EncoderTest, StreamDepthPipeline)
{
    constexpr int N = 5; // the lookahead depth: nothing is coded before the flush
    for (int depth = 1; depth <= 4; depth++) {
        SCOPED_TRACE("stream " + std::to_string(depth));
        param.i_stream = depth;
        lumo_t *h = open();
        ASSERT_NE(h, nullptr);
        lumo_enc_t *e = ctx(h);
        std::vector<Source> src;
        for (int i = 0; i < N; i++)
            src.push_back(source(i + 1));
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(encode(h, &src[i].pic), 0);
            const int held = i + 1 - (depth - 1) > 0 ? i + 1 - (depth - 1) : 0;
            EXPECT_EQ(e->p_la->la.i_in, held) << "call " << i;
            EXPECT_EQ(api.encoder_delayed_frames(h), i + 1);
        }
        // Flushing hands out the pending copies first, in order.
        while (e->p_la->la.i_in < N && api.encoder_delayed_frames(h) > 0)
            EXPECT_EQ(encode(h, nullptr), 0);
        ASSERT_EQ(e->p_la->la.i_in, N);
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(e->p_la->la.p_in[i]->i_poc, i);
            EXPECT_EQ(e->p_la->la.p_in[i]->pic.i_frame, i + 1);
            EXPECT_EQ(e->p_la->la.p_in[i]->pic.p_plane[2][0], i + 1);
        }
        ASSERT_EQ(e->i_lookahead_depth, N);
        int packets = 0;
        while (api.encoder_delayed_frames(h) > 0 && packets <= N)
            packets += encode(h, nullptr) > 0;
        EXPECT_EQ(packets, N);
        testing::internal::CaptureStderr();
        api.encoder_close(h, nullptr);
        testing::internal::GetCapturedStderr();
    }
}

// A drain request (type -2) with a stream depth above 1 finishes every pending copy without
// submitting anything, so the caller may then reuse the memory of the pictures it submitted.
TEST_F(EncoderTest, DrainRequestFinishesPendingCopies)
{
    param.i_stream = 3;
    lumo_t *h = open();
    ASSERT_NE(h, nullptr);
    Source a = source(10), b = source(20);
    EXPECT_EQ(encode(h, &a.pic), 0);
    EXPECT_EQ(encode(h, &b.pic), 0);
    Source req = source(0);
    req.pic.i_type = LUMO_PIC_DRAIN;
    testing::internal::CaptureStderr();
    EXPECT_EQ(api.encoder_encode(h, nullptr, nullptr, nullptr, &req.pic), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(api.encoder_delayed_frames(h), 2) << "the request itself is no picture";
    // The caller overwrites its buffers, as the front end does when its input window moves.
    std::fill(a.data.begin(), a.data.end(), 0xff);
    std::fill(b.data.begin(), b.data.end(), 0xff);
    while (ctx(h)->p_la->la.i_in < 2)
        EXPECT_EQ(encode(h, nullptr), 0);
    EXPECT_EQ(ctx(h)->p_la->la.p_in[0]->pic.p_plane[0][0], 10);
    EXPECT_EQ(ctx(h)->p_la->la.p_in[1]->pic.p_plane[1][5], 20);
    api.encoder_close(h, nullptr);
}

// Picture types below -1 other than a drain request are reported and coded as normal pictures;
// at stream depth 1 even -2 is such a picture.
TEST_F(EncoderTest, InvalidPictureTypes)
{
    struct Case {
        int stream, type;
        const char *message;
        int delayed;
    } const cases[] = {
        {1, -5, "Invalid input picture type : -5\n", 1},
        {1, -2, "Invalid input picture type : -2\n", 1},
        {2, -7, "Invalid input picture type : -7\n", 1},
        {2, -2, "", 0},
        {1, 3, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stream) + " " + std::to_string(c.type));
        param.i_stream = c.stream;
        lumo_t *h = open();
        ASSERT_NE(h, nullptr);
        Source s = source(1);
        s.pic.i_type = c.type;
        testing::internal::CaptureStderr();
        EXPECT_EQ(api.encoder_encode(h, nullptr, nullptr, nullptr, &s.pic), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(api.encoder_delayed_frames(h), c.delayed);
        api.encoder_close(h, nullptr);
    }
}

// A picture that does not match the encoder's format fails the call and is not taken.
TEST_F(EncoderTest, MismatchedPictureFailsTheCall)
{
    for (int stream : {1, 3}) {
        param.i_stream = stream;
        lumo_t *h = open();
        ASSERT_NE(h, nullptr);
        Source s = source(1);
        s.pic.i_csp = LUMO_CSP_I444;
        testing::internal::CaptureStderr();
        EXPECT_EQ(api.encoder_encode(h, nullptr, nullptr, nullptr, &s.pic), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input color space 3 is not supported!\n");
        s = source(1);
        s.pic.i_width[0] = 32;
        testing::internal::CaptureStderr();
        EXPECT_EQ(api.encoder_encode(h, nullptr, nullptr, nullptr, &s.pic), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(api.encoder_delayed_frames(h), 0);
        api.encoder_close(h, nullptr);
    }
}

// Closing with pictures still queued or held releases them all (the sanitizer build checks
// that nothing leaks and that the copy helper stops).
TEST_F(EncoderTest, CloseWhileBusy)
{
    param.i_stream = 4;
    lumo_t *h = open();
    ASSERT_NE(h, nullptr);
    std::vector<Source> src;
    for (int i = 0; i < 6; i++)
        src.push_back(source(i));
    for (Source &s : src)
        EXPECT_EQ(encode(h, &s.pic), 0);
    api.encoder_close(h, nullptr);
}

} // namespace

namespace {

// With print-vmaf every reconstructed picture carries the VMAF score that the library gives its
// source and reconstruction, and the report closes with the minimum, maximum and average.
TEST_F(EncoderTest, PrintVmafScoresEveryPicture)
{
    reset(3);
    param.i_width = 128, param.i_height = 96, param.b_print_vmaf = 1;
    std::vector<Source> src;
    for (int i = 0; i < 4; i++) {
        Source s = source(i);
        for (size_t k = 0; k < s.data.size(); k++)
            s.data[k] = static_cast<uint8_t>((k * 5 + (k / 128) * (7 + i) + (k * k >> 10)) & 0xff);
        src.push_back(std::move(s));
    }
    std::string log;
    lumo_t *h = open(&log);
    ASSERT_NE(h, nullptr) << log;
    std::vector<std::vector<uint8_t>> rec;
    std::vector<double> scores;
    auto take = [&](lumo_picture_t *in) {
        lumo_packet_t *pk = nullptr;
        int count = 0;
        lumo_picture_t r;
        memset(&r, 0, sizeof(r));
        testing::internal::CaptureStderr();
        const int n = api.encoder_encode(h, &pk, &count, &r, in);
        const std::string lines = testing::internal::GetCapturedStderr();
        ASSERT_GE(n, 0);
        if (n > 0) {
            std::vector<uint8_t> y;
            for (int row = 0; row < param.i_height; row++)
                y.insert(y.end(), r.p_plane[0] + row * r.i_stride[0],
                         r.p_plane[0] + row * r.i_stride[0] + 128);
            rec.push_back(std::move(y));
            scores.push_back(r.d_vmaf);
            EXPECT_NE(lines.find(" vmaf "), std::string::npos) << lines;
        }
    };
    for (Source &s : src)
        take(&s.pic);
    while (api.encoder_delayed_frames(h) > 0)
        take(nullptr);
    testing::internal::CaptureStderr();
    api.encoder_close(h, nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    ASSERT_EQ(4u, scores.size());
    // The same pairs through the library directly.
    const lumo_vmaf_config_t cfg{128, 96, 8, 1, 1, 0, 1, 1, nullptr};
    lumo_ivqa_t *v = lumo_ivqa_open(&cfg, nullptr);
    ASSERT_NE(v, nullptr);
    double lo = 100, hi = 0, sum = 0;
    for (int i = 0; i < 4; i++) {
        lumo_vmaf_pic_t p{};
        p.i_key = i, p.i_width = 128, p.i_height = 96, p.i_bitdepth = 8, p.i_stride[0] = 128;
        p.p_plane[0] = src[i].data.data();
        ASSERT_EQ(0, lumo_ivqa_add_reference_frame(v, &p));
        p.p_plane[0] = rec[i].data();
        ASSERT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &p));
    }
    ASSERT_EQ(0, lumo_ivqa_add_reference_frame(v, nullptr));
    for (int i = 0; i < 4; i++) {
        lumo_vmaf_result_t r;
        ASSERT_EQ(0, lumo_ivqa_get_score(v, &r, i));
        EXPECT_EQ(std::min(r.d_score, 100.0), scores[i]) << i;
        lo = std::min(lo, scores[i]), hi = std::max(hi, scores[i]), sum += scores[i];
    }
    lumo_ivqa_close(v);
    char want[128];
    snprintf(want, sizeof want, "min VMAF Y:%.2f max VMAF Y:%.2f AVG_VMAF:%.2f\n", lo, hi, sum / 4);
    EXPECT_NE(report.find(want), std::string::npos) << report;
}

// VMAF takes 4:2:0 only (the encoder cannot open otherwise); a size the library refuses leaves
// the encoder without VMAF, every picture's score at -1.
TEST_F(EncoderTest, PrintVmafRefusals)
{
    param.b_print_vmaf = 1;
    param.i_csp = LUMO_CSP_I422;
    std::string log;
    EXPECT_EQ(open(&log), nullptr);
    EXPECT_NE(log.find("Can't calc vmaf, because csp is not CSP_I420\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Encoder open failed\n"), std::string::npos) << log;

    param.i_csp = LUMO_CSP_I420;
    param.i_width = 66;
    lumo_t *h = open(&log);
    ASSERT_NE(h, nullptr) << log;
    EXPECT_NE(log.find("failed to init lumovmaf\n"), std::string::npos) << log;
    Source s = source(3);
    lumo_packet_t *pk = nullptr;
    int count = 0;
    lumo_picture_t r;
    memset(&r, 0, sizeof(r));
    testing::internal::CaptureStderr();
    int n = api.encoder_encode(h, &pk, &count, &r, &s.pic);
    while (n == 0 && api.encoder_delayed_frames(h) > 0)
        n = api.encoder_encode(h, &pk, &count, &r, nullptr);
    api.encoder_close(h, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(n, 0);
    EXPECT_EQ(-1.0, r.d_vmaf);
}

} // namespace
