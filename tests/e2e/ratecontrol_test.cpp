// Rate control through the public function table: a QP file gives the frames their QPs and a
// delta-q file their superblock QPs (dav1d reads the frames' base index and delta-q signalling
// and rebuilds the encoder's reconstruction exactly), a first pass writes a statistics line per
// frame, and every single-pass mode codes all-intra streams that decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dav1d_util.h"
#include "lumo/lumo.h"
#include "ratecontrol/rc_log.h"

namespace {

using lumo_test::pic_t;
using lumo_test::quant_header_t;

constexpr int kW = 192, kH = 136; // 3 x 3 superblocks of 64, the last row partial

struct run_t {
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
    std::string log; // standard error
    double kbps = 0;
};

std::string temp_path(const std::string &name)
{
    return testing::TempDir() + "lumo_rce2e_" + name;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Codes `frames` all-intra frames of moving synthetic content at preset 1 (`set` may ask for
// video instead); `set` changes the parameters. Returns false with the log when the encoder refuses or fails.
bool encode(int frames, const std::function<void(lumo_api_t &, lumo_param_t *)> &set, run_t *out)
{
    lumo_api_t api;
    lumo_api_get(&api);
    lumo_param_t p;
    api.param_default(&p, 1, 0);
    p.i_width = kW, p.i_height = kH, p.i_csp = LUMO_CSP_I420, p.i_fps_num = 25, p.i_fps_den = 1;
    p.b_allintra = 1, p.i_keyframe_max = 1;
    p.rc.i_rc_mode = LUMO_RC_CQP;
    set(api, &p);
    testing::internal::CaptureStderr();
    lumo_t *h = api.encoder_open(&p);
    bool ok = h != nullptr;
    int64_t bytes = 0;
    for (int f = 0; ok && f <= frames; f++) {
        const pic_t src = lumo_test::synth(kW, kH, 3, 1, 1, 40 + (uint32_t)(f / 4));
        for (;;) {
            lumo_picture_t in{}, rec{};
            lumo_packet_t *pk = nullptr;
            int n = 0;
            if (f < frames) {
                in.i_frame = f, in.i_csp = LUMO_CSP_I420, in.i_planes = 3, in.i_type = LUMO_PIC_NORMAL;
                in.i_bitdepth = 8;
                for (int i = 0; i < 3; i++) {
                    in.i_width[i] = src.pw[i], in.i_height[i] = src.ph[i], in.i_stride[i] = src.pw[i];
                    in.p_plane[i] = const_cast<uint8_t *>(src.p[i].data());
                }
            }
            const int r = api.encoder_encode(h, &pk, &n, &rec, f < frames ? &in : nullptr);
            if (r < 0) {
                ok = false;
                break;
            }
            if (r > 0) {
                for (int i = 0; i < n; i++) {
                    out->tus.emplace_back(pk[i].p_data, pk[i].p_data + pk[i].i_size);
                    bytes += pk[i].i_size;
                }
                pic_t rp = lumo_test::make_pic(kW, kH, 3, 1, 1);
                for (int i = 0; i < 3; i++)
                    for (int y = 0; y < rp.ph[i]; y++)
                        memcpy(&rp.p[i][(size_t)y * rp.pw[i]],
                               rec.p_plane[i] + (ptrdiff_t)y * rec.i_stride[i], (size_t)rp.pw[i]);
                out->recs.push_back(std::move(rp));
            }
            if (f < frames || api.encoder_delayed_frames(h) == 0)
                break;
        }
    }
    if (h)
        api.encoder_close(h, nullptr);
    out->log = testing::internal::GetCapturedStderr();
    api.param_cleanup(&p);
    out->kbps = bytes * 8.0 / (frames / 25.0) / 1000;
    return ok && (int)out->tus.size() == frames;
}

void expect_rebuilt(const run_t &r, std::vector<quant_header_t> *hdrs)
{
    std::vector<pic_t> dec;
    ASSERT_TRUE(lumo_test::dav1d_decode_quant(r.tus, &dec, hdrs));
    ASSERT_EQ(dec.size(), r.recs.size());
    for (size_t f = 0; f < dec.size(); f++)
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(dec[f].p[p], r.recs[f].p[p]) << "frame " << f << " plane " << p;
}

TEST(RateControl, QpFileAndDeltaQFileSteerTheStream)
{
    const std::string qpf = temp_path("qp.txt"), dqf = temp_path("dq.txt");
    const int qps[6] = {30, 200, 120, 64, 250, 90};
    std::string q, dq;
    for (int f = 0; f < 6; f++)
        q += "0, " + std::to_string(qps[f]) + ", 0x0\n";
    // frames 0, 2 and 4: a spread of 20 (steps of 4) in the superblocks; 1 and 3: all +6; 5: all 0
    const int spread[9] = {-10, 0, 10, 10, 0, -10, -10, 10, 0};
    for (int f = 0; f < 6; f++)
        for (int i = 0; i < 9; i++)
            dq += "0, " + std::to_string(i) + ", 0, " +
                  std::to_string(f % 2 == 0 && f < 5 ? spread[i]
                                 : f % 2             ? 6
                                                     : 0) +
                  "\n";
    write_file(qpf, q);
    write_file(dqf, dq);
    run_t r;
    ASSERT_TRUE(encode(
        6,
        [&](lumo_api_t &api, lumo_param_t *p) {
            ASSERT_EQ(api.param_parse(p, "qpfile", qpf.c_str()), 0);
            ASSERT_EQ(api.param_parse(p, "deltaqfile", dqf.c_str()), 0);
        },
        &r))
        << r.log;
    std::vector<quant_header_t> hdrs;
    expect_rebuilt(r, &hdrs);
    ASSERT_EQ(hdrs.size(), 6u);
    // every frame is its own IDR period: its POC within the period is 0, as the files say
    EXPECT_EQ(r.log.find("Frame structure is different"), std::string::npos) << r.log;
    for (int f = 0; f < 6; f++) {
        const bool spread_frame = f % 2 == 0 && f < 5;
        const int base = qps[f] + (f % 2 ? 6 : 0);
        EXPECT_EQ(hdrs[(size_t)f].base_q_idx, std::min(base, 254)) << f;
        EXPECT_EQ(hdrs[(size_t)f].delta_q_present, spread_frame) << f;
        EXPECT_EQ(hdrs[(size_t)f].delta_q_res, spread_frame ? 2 : 0) << f;
        // the per-frame line shows the QP the frame carries
        const std::string line = "RC " + std::string(f < 10 ? " " : "") + std::to_string(f) + "I  qp " +
                                 std::to_string(hdrs[(size_t)f].base_q_idx) + " ";
        EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
    }
}

TEST(RateControl, ShortQpFileKeepsItsLastQp)
{
    const std::string qpf = temp_path("short_qp.txt");
    write_file(qpf, "0, 77, 0x0\n0, 99, 0x0\n");
    run_t r;
    ASSERT_TRUE(encode(
        4, [&](lumo_api_t &api, lumo_param_t *p) { ASSERT_EQ(api.param_parse(p, "qpfile", qpf.c_str()), 0); },
        &r))
        << r.log;
    std::vector<quant_header_t> hdrs;
    expect_rebuilt(r, &hdrs);
    const int expect[4] = {77, 99, 99, 99};
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(hdrs[(size_t)f].base_q_idx, expect[f]) << f;
    EXPECT_NE(r.log.find("End of qp file!\nFrame structure is different from qp_file at poc 2!\n"),
              std::string::npos)
        << r.log;
}

TEST(RateControl, BadSideFilesRefuseTheOpen)
{
    const std::string bad = temp_path("bad_qp.txt");
    write_file(bad, "0, 40, 0x0\n0, forty, 0x0\n");
    run_t r;
    EXPECT_FALSE(encode(
        2, [&](lumo_api_t &api, lumo_param_t *p) { ASSERT_EQ(api.param_parse(p, "qpfile", bad.c_str()), 0); },
        &r));
    EXPECT_NE(r.log.find("qp file " + bad + ", line 2: unreadable line"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Encoder open failed\n"), std::string::npos) << r.log;
    run_t s;
    EXPECT_FALSE(encode(
        2,
        [&](lumo_api_t &api, lumo_param_t *p) {
            p->rc.i_rc_mode = LUMO_RC_ABR, p->rc.i_bitrate = 500, p->rc.i_pass = 1;
            ASSERT_EQ(api.param_parse(p, "stat-out", "/nonexistent/dir/pass1.log"), 0);
        },
        &s));
    EXPECT_NE(s.log.find("Can't open stat_out : /nonexistent/dir/pass1.log\n"), std::string::npos) << s.log;
}

TEST(RateControl, FirstPassWritesItsStatistics)
{
    const std::string out = temp_path("pass1.log");
    run_t r;
    ASSERT_TRUE(encode(
        5,
        [&](lumo_api_t &api, lumo_param_t *p) {
            p->rc.i_rc_mode = LUMO_RC_ABR, p->rc.i_bitrate = 500, p->rc.i_pass = 1, p->rc.i_qp = 111;
            ASSERT_EQ(api.param_parse(p, "stat-out", out.c_str()), 0);
        },
        &r))
        << r.log;
    std::vector<quant_header_t> hdrs;
    expect_rebuilt(r, &hdrs);
    const lumo_rc_stat_cfg_t cfg = {kW, kH, 25, 1, 1, 15, 1};
    const char *names[] = {out.c_str()};
    lumo_rc_log_t log;
    ASSERT_EQ(lumo_rc_stat_load(&log, names, 1, &cfg), 0);
    ASSERT_EQ(log.i_count, 5);
    for (int f = 0; f < 5; f++) {
        const lumo_rce_t &e = log.p_rce[f];
        EXPECT_EQ(e.i_poc, f);
        EXPECT_EQ(e.i_type, 0);
        EXPECT_EQ(e.i_qp, hdrs[(size_t)f].base_q_idx); // every frame an IDR: the QP asked for
        EXPECT_EQ(e.i_qp, 111);
        EXPECT_GT(e.i_comp, 0);
        EXPECT_NEAR(e.i_bits, (double)r.tus[(size_t)f].size() * 8, 0.5);
        EXPECT_GT(e.d_score, 20);
    }
    lumo_rc_log_free(&log);
}

// Every single-pass mode codes all-intra streams that decode to the reconstruction, and lands
// near its target on this small clip (the real clips' accuracy is measured by tools/rc_accuracy.py).
TEST(RateControl, SinglePassModesCodeAllIntraStreams)
{
    struct {
        const char *name;
        int mode, kbps;
        double score;
    } cases[] = {
        {"OABR", LUMO_RC_OABR, 700, 50}, {"MABR", LUMO_RC_MABR, 700, 40.5}, {"CPSNR", LUMO_RC_CPSNR, 0, 36}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_t r;
        ASSERT_TRUE(encode(
            16,
            [&](lumo_api_t &, lumo_param_t *p) {
                p->rc.i_rc_mode = c.mode, p->rc.i_bitrate = c.kbps, p->rc.d_score_avg = c.score;
            },
            &r))
            << r.log;
        std::vector<quant_header_t> hdrs;
        expect_rebuilt(r, &hdrs);
        if (c.kbps)
            EXPECT_NEAR(r.kbps, c.kbps, 0.15 * c.kbps);
        else
            EXPECT_NE(r.log.find("RC 15I"), std::string::npos) << r.log;
    }
}

// Video: every frame's QP comes from rate control, key, anchor and B frames alike, and is the
// one its header carries (hidden anchors included: dav1d shows them through show-existing
// headers, with the coded frame's header).
run_t encode_video(int frames, const std::function<void(lumo_param_t *)> &set)
{
    run_t r;
    EXPECT_TRUE(encode(
        frames,
        [&](lumo_api_t &, lumo_param_t *p) {
            p->b_allintra = 0, p->i_keyframe_max = 64, p->i_bframes = 15;
            set(p);
        },
        &r))
        << r.log;
    return r;
}

// The per-frame lines of rate control: display number -> (type letter, QP).
std::map<int, std::pair<char, int>> frame_lines(const std::string &log)
{
    std::map<int, std::pair<char, int>> out;
    const std::regex line(R"(RC +(\d+)(\w) +qp (\d+) )");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        out[std::stoi((*it)[1])] = {(*it)[2].str()[0], std::stoi((*it)[3])};
    return out;
}

// Constant QP on video follows the levels: the key frame and the anchor below the base (the key
// and ARF boost tables), every other frame between its anchor's QP and the base, the pyramid's
// leaves at the base itself (or 20/255 of it below when the lookahead finds them difficult).
TEST(RateControl, ConstantQpVideoFollowsTheLevels)
{
    constexpr int kBase = 120, kFrames = 17; // a key frame and a mini-GOP of 16
    const run_t r = encode_video(kFrames, [](lumo_param_t *p) { p->rc.i_qp = kBase, p->rc.b_mbtree = 0; });
    ASSERT_EQ((int)r.tus.size(), kFrames);
    std::vector<quant_header_t> hdrs;
    expect_rebuilt(r, &hdrs);
    ASSERT_EQ((int)hdrs.size(), kFrames);
    const auto lines = frame_lines(r.log);
    ASSERT_EQ((int)lines.size(), kFrames) << r.log;
    for (const auto &[poc, tq] : lines) {
        SCOPED_TRACE("frame " + std::to_string(poc) + tq.first);
        const int qp = hdrs[(size_t)poc].base_q_idx;
        EXPECT_EQ(qp, tq.second); // the line says what the frame carries
        EXPECT_LE(qp, kBase);
        if (poc == 0 || poc == 16) {
            EXPECT_EQ(tq.first, poc ? 'P' : 'I');
            EXPECT_LT(qp, kBase - 20);
        }
        if (tq.first == 'b')
            EXPECT_TRUE(qp == kBase || qp == kBase - kBase * 20 / 255) << qp;
        else if (poc % 16)
            EXPECT_GE(qp, hdrs[16].base_q_idx);
    }
}

// Every single-pass mode codes video that decodes to the reconstruction and lands near its target
// on this small clip (the real clips' accuracy is measured by tools/rc_accuracy.py).
TEST(RateControl, SinglePassModesCodeVideo)
{
    struct {
        const char *name;
        int mode, kbps;
        double score;
    } cases[] = {
        {"OABR", LUMO_RC_OABR, 200, 50}, {"MABR", LUMO_RC_MABR, 200, 0}, {"CPSNR", LUMO_RC_CPSNR, 0, 38}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const run_t r = encode_video(33, [&](lumo_param_t *p) {
            p->rc.i_rc_mode = c.mode, p->rc.i_bitrate = c.kbps;
            if (c.score > 0)
                p->rc.d_score_avg = c.score;
        });
        ASSERT_EQ(r.tus.size(), 33u);
        std::vector<quant_header_t> hdrs;
        expect_rebuilt(r, &hdrs);
        if (c.kbps) {
            // the period is planned from the starting models before any picture was coded
            EXPECT_NEAR(r.kbps, c.kbps, 0.15 * c.kbps);
            continue;
        }
        // the mean of the frames' (6 Y + U + V) / 8 PSNR, from rate control's per-frame lines
        const std::regex psnr(R"(RC +\d+\w .* psnr ([0-9.]+) )");
        double sum = 0;
        int n = 0;
        for (auto it = std::sregex_iterator(r.log.begin(), r.log.end(), psnr); it != std::sregex_iterator();
             ++it)
            sum += std::stod((*it)[1]), n++;
        ASSERT_EQ(n, 33) << r.log;
        EXPECT_NEAR(sum / n, c.score, 0.5);
    }
}

} // namespace
