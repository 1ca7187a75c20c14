// The rate-control record driven by a simulated coder whose bits and quality follow laws the
// models do not start from: the per-frame paths and the updates must find the targets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/convert.h"
#include "api/param.h"
#include "quality/psnr.h"
#include "ratecontrol/ratecontrol.h"
#include "ratecontrol/rc_quant.h"

namespace {

constexpr int kBlocks = 396; // 352x288 in 16x16 blocks

// A coder: bits = scale * (step / x)^rho * N and error power (step / d0)^(1 / gamma) * x.
struct sim_coder_t {
    double scale = 200, rho = -0.9, d0 = 150, gamma = 0.7; // about the scales of this encoder
    double bits(double step, double x) const { return scale * std::pow(step / x, rho) * kBlocks; }
    double psnr(double step, double x) const
    {
        return 10 * std::log10(65025 / (std::pow(step / d0, 1 / gamma) * x));
    }
};

lumo_param_t intra_param(int mode, int bitrate, double score)
{
    lumo_param_t p;
    lumo_param_default(&p, 5, 0);
    p.i_width = 352, p.i_height = 288, p.i_fps_num = 30, p.i_fps_den = 1;
    p.b_allintra = 1, p.i_keyframe_max = 1, p.rc.b_mbtree = 0;
    p.rc.i_rc_mode = mode, p.rc.i_bitrate = bitrate, p.rc.d_score_avg = score;
    return p;
}

struct run_t {
    double kbps = 0, psnr = 0;
    double kbps_tail = 0, psnr_last = 0; // from the second period on; of the last period
    std::vector<int> qps;
};

// Codes `frames` all-intra frames whose complexity moves through a few scenes.
run_t run_intra(const lumo_param_t &p, const sim_coder_t &coder, int frames)
{
    lumo_rc_geom_t g{kBlocks, 64, 6, 5, 1, 0, 1};
    lumo_rc_t *rc = nullptr;
    const lumo_settings_t settings = lumo_settings_of(p);
    EXPECT_EQ(lumo_rc_open(&rc, &settings, &g), 0);
    rc->p_trace = nullptr;
    run_t out;
    double bits = 0;
    for (int i = 0; i < frames; i++) {
        lumo_frame_t f{};
        f.i_poc = i, f.i_state = 0, f.i_type = LUMO_TYPE_IDR, f.i_level = 0, f.d_poise = 1;
        const double x = i < frames / 3 ? 12 : i < 2 * frames / 3 ? 30 + (i % 5) : 20;
        f.i_comp = (int64_t)(x * kBlocks);
        for (int &b : f.i_boost)
            b = 1;
        lumo_frame_t *list[1] = {&f};
        lumo_rc_plan_batch(rc, list, 1);
        const int qp = lumo_rc_frame_qp(rc, &f, nullptr, 0, nullptr);
        out.qps.push_back(qp);
        const double step = lumo_rc_qval(qp);
        lumo_pic_quality_t q{};
        q.d_psnr[0] = q.d_psnr[1] = q.d_psnr[2] = coder.psnr(step, x);
        q.d_vmaf = -1;
        const lumo_rc_frame_result_t r{(int64_t)coder.bits(step, x), &q, 1, (double)qp, 0, 1};
        EXPECT_EQ(lumo_rc_frame_done(rc, &f, &r), 0);
        if (getenv("SIM_TRACE"))
            printf("%d x %.0f qp %d bits %.0f psnr %.2f r0 %.3f d0 %.3f\n", i, x, qp, (double)r.i_bits,
                   q.d_psnr[0], rc->model[0].lv[0].d_r0, rc->model[0].lv[0].d_d0);
        bits += (double)r.i_bits;
        out.psnr += q.d_psnr[0];
    }
    lumo_rc_close(rc);
    out.kbps = bits / frames * 30 / 1000;
    out.psnr /= frames;
    return out;
}

// Targets within what QP 60..240 can reach; the quality target of OABR (the highest allowed) does
// not hold the rate back.
TEST(RcSim, AllIntraBitrateModesReachTheirTarget)
{
    for (int mode : {LUMO_RC_OABR, LUMO_RC_MABR})
        for (int kbps : {600, 900, 1500}) {
            sim_coder_t coder;
            const run_t r = run_intra(intra_param(mode, kbps, 50), coder, 120);
            EXPECT_NEAR(r.kbps, kbps, 0.05 * kbps) << "mode " << mode << " target " << kbps;
        }
}

TEST(RcSim, AllIntraConstantPsnr)
{
    for (double target : {34.0, 38.0, 42.0}) {
        sim_coder_t coder;
        const run_t r = run_intra(intra_param(LUMO_RC_CPSNR, 0, target), coder, 120);
        EXPECT_NEAR(r.psnr, target, 0.3) << "target " << target;
    }
}

TEST(RcSim, ConstantQpKeepsTheQp)
{
    lumo_param_t p = intra_param(LUMO_RC_CQP, 0, 40);
    p.rc.i_qp = 77;
    const run_t r = run_intra(p, sim_coder_t{}, 10);
    for (int qp : r.qps)
        EXPECT_EQ(qp, 77);
    // the highest QP of the range is never a frame's
    p.rc.i_qp = 255;
    for (int qp : run_intra(p, sim_coder_t{}, 3).qps)
        EXPECT_EQ(qp, 254);
}

} // namespace

namespace {

// A video of periods of one IDR and mini-GOPs of eight (anchor coded first as a hidden copy,
// shown later by its overlay), coded by a simulated coder whose rate scale grows with the level.
struct sim_video_t {
    std::vector<lumo_frame_t> rec;         // every record of the stream, display order per batch
    std::vector<std::vector<int>> batches; // display order, indices into rec
    std::vector<int> coded;                // coded order of the whole stream
};

lumo_frame_t make_frame(int poc, int poc_idr, int type, int level, int state, double x, int boost)
{
    lumo_frame_t f{};
    f.i_poc = poc, f.i_poc_idr = poc_idr, f.i_state = state;
    f.i_type = (uint8_t)type, f.i_level = (uint8_t)level;
    f.i_comp = (int64_t)(x * kBlocks), f.d_poise = 1;
    for (int &b : f.i_boost)
        b = boost;
    return f;
}

sim_video_t make_video(int periods, int gops_per_period)
{
    sim_video_t v;
    v.rec.reserve((size_t)periods * (1 + gops_per_period * 9));
    int poc = 0;
    for (int p = 0; p < periods; p++) {
        std::vector<int> batch;
        const int idr_poc = poc;
        const double scene = p % 2 ? 2.0 : 1.0; // every other period twice as complex
        auto add = [&](int type, int level, int state, double x, int boost, int shown_poc) {
            v.rec.push_back(make_frame(shown_poc, shown_poc - idr_poc, type, level, state, x * scene, boost));
            return (int)v.rec.size() - 1;
        };
        const int idr = add(0, 0, 0, 400, 3000, poc++);
        batch.push_back(idr);
        v.coded.push_back(idr);
        for (int g = 0; g < gops_per_period; g++) {
            const int base = poc;
            int d[9];
            d[1] = add(1, 6, 1, 20, -1, base + 0);
            d[2] = add(9, 3, 1, 40, 400, base + 1);
            d[3] = add(1, 6, 1, 20, -1, base + 2);
            d[4] = add(9, 2, 1, 60, 800, base + 3);
            d[5] = add(1, 6, 1, 20, -1, base + 4);
            d[6] = add(9, 3, 1, 40, 400, base + 5);
            d[7] = add(1, 6, 1, 20, -1, base + 6);
            const int anchor = add(3, 1, 1, 120, 1500, base + 7);
            d[8] = add(4, 6, 1, 20, -1, base + 7);
            for (int k = 1; k <= 7; k++)
                batch.push_back(d[k]);
            batch.push_back(anchor);
            batch.push_back(d[8]);
            for (int k : {anchor, d[4], d[2], d[1], d[3], d[6], d[5], d[7], d[8]})
                v.coded.push_back(k);
            poc += 8;
        }
        v.batches.push_back(batch);
    }
    for (size_t i = 0, co = 0; i < v.coded.size(); i++) {
        lumo_frame_t &f = v.rec[(size_t)v.coded[i]];
        co = f.i_type == 0 ? 0 : co + 1;
        f.i_coded_order = (int)co;
    }
    return v;
}

// The coder's rate law is that of the models' starting set 3 (for video analysed on the 32x32
// grid) times a factor.
struct video_coder_t {
    lumo_rc_model_t law;
    double factor;
    explicit video_coder_t(double k) : factor(k) { lumo_rc_model_init(&law, 3, 1); }
    double bits(int level, double step, double x) const
    {
        return factor * lumo_rc_model_bits(&law, level, step, x, kBlocks);
    }
    double psnr(double step, double x) const
    {
        return 10 * std::log10(65025 / (std::pow(step / 30, 1 / 0.7) * x / 20));
    }
};

// Codes the video: a batch is planned when its first frame is next in coded order.
run_t run_video(const lumo_param_t &p, sim_video_t &v, double rate_factor)
{
    lumo_rc_geom_t g{kBlocks, 64, 6, 5, 1, 0, 0, 1};
    lumo_rc_t *rc = nullptr;
    const lumo_settings_t settings = lumo_settings_of(p);
    EXPECT_EQ(lumo_rc_open(&rc, &settings, &g), 0);
    if (!rc)
        return {};
    rc->p_trace = nullptr;
    run_t out;
    double bits = 0;
    int shown = 0, counted = 0;
    size_t batch = 0;
    const video_coder_t coder(rate_factor);
    double tail_bits = 0, last_psnr = 0;
    int tail_shown = 0, last_counted = 0;
    for (size_t i = 0; i < v.coded.size(); i++) {
        lumo_frame_t *f = &v.rec[(size_t)v.coded[i]];
        if (batch < v.batches.size() && &v.rec[(size_t)v.batches[batch][0]] == f) {
            std::vector<lumo_frame_t *> list;
            for (int k : v.batches[batch])
                list.push_back(&v.rec[(size_t)k]);
            lumo_rc_plan_batch(rc, list.data(), (int)list.size());
            batch++;
        }
        std::vector<lumo_frame_t *> next;
        for (size_t k = i + 1; k < v.coded.size() && next.size() < 40; k++)
            next.push_back(&v.rec[(size_t)v.coded[k]]);
        rc->i_lookahead_frames = (int)next.size();
        const int qp = lumo_rc_frame_qp(rc, f, next.data(), (int)next.size(), nullptr);
        out.qps.push_back(qp);
        const double step = lumo_rc_qval(qp), x = (double)f->i_comp / kBlocks;
        const bool overlay = f->i_type == 4;
        lumo_pic_quality_t q{};
        q.d_psnr[0] = q.d_psnr[1] = q.d_psnr[2] = coder.psnr(step, x);
        q.d_vmaf = -1;
        const int64_t b = overlay ? 200 : (int64_t)coder.bits(f->i_type == 0 ? 0 : f->i_level, step, x);
        const lumo_rc_frame_result_t r{b, &q, 1, (double)qp, 0, f->i_type != 3};
        EXPECT_EQ(lumo_rc_frame_done(rc, f, &r), 0);
        if (getenv("SIM_TRACE"))
            printf("%zu poc %d %c l%d qp %d base %d bits %lld est %lld buf %.0f psnr %.2f est %.2f\n", i,
                   f->i_poc, "IbGPO???oB"[f->i_type], f -> i_level, qp, rc -> i_base, (long long)b,
                   (long long)f -> rc.i_bit_target, rc->d_buffer, q.d_psnr[0], f->rc.d_score_target);
        bits += (double)b;
        if (f->i_type != 3)
            shown++;
        if (!overlay) { // the frames the planners count
            out.psnr += q.d_psnr[0];
            counted++;
        }
        if (batch > 1) {
            tail_bits += (double)b;
            tail_shown += f->i_type != 3;
        }
        if (batch == v.batches.size()) {
            last_psnr += overlay ? 0 : q.d_psnr[0];
            last_counted += !overlay;
        }
    }
    lumo_rc_close(rc);
    out.kbps = bits / shown * 30 / 1000;
    out.psnr /= counted;
    out.kbps_tail = tail_bits / std::max(tail_shown, 1) * 30 / 1000;
    out.psnr_last = last_psnr / std::max(last_counted, 1);
    return out;
}

lumo_param_t video_param(int mode, int bitrate, double score)
{
    lumo_param_t p;
    lumo_param_default(&p, 5, 0);
    p.i_width = 352, p.i_height = 288, p.i_fps_num = 30, p.i_fps_den = 1;
    p.i_keyframe_max = 65, p.i_bframes = 7, p.rc.b_mbtree = 0;
    p.rc.i_rc_mode = mode, p.rc.i_bitrate = bitrate, p.rc.d_score_avg = score;
    return p;
}

// With the models' starting rates right, the bit-rate modes land on their targets; with rates
// half again as high, from the second period on (the first is planned before anything was
// coded). Targets within what bases 60..240 can reach (the higher rates reach no lower than about
// 540 kbps, the starting rates no higher than about 1700) and below the quality that holds OABR
// back.
TEST(RcSim, VideoBitrateModesReachTheirTarget)
{
    for (int mode : {LUMO_RC_OABR, LUMO_RC_MABR})
        for (int kbps : {600, 900, 1500}) {
            sim_video_t v = make_video(6, 8);
            const run_t r = run_video(video_param(mode, kbps, 50), v, 1.0);
            EXPECT_NEAR(r.kbps, kbps, 0.05 * kbps) << "mode " << mode << " target " << kbps;
            sim_video_t w = make_video(6, 8);
            const run_t s = run_video(video_param(mode, kbps, 50), w, 1.5);
            EXPECT_NEAR(s.kbps_tail, kbps, 0.05 * kbps) << "mode " << mode << " target " << kbps;
        }
}

// Constant PSNR once the quality models have followed a few periods (the class sets are priors
// made for another coder).
TEST(RcSim, VideoConstantPsnr)
{
    for (double target : {33.0, 37.0, 41.0}) {
        sim_video_t v = make_video(6, 8);
        const run_t r = run_video(video_param(LUMO_RC_CPSNR, 0, target), v, 1.0);
        EXPECT_NEAR(r.psnr_last, target, 0.3) << "target " << target;
    }
}

} // namespace

namespace {

std::string write_temp(const std::string &name, const std::string &text)
{
    const std::string path = testing::TempDir() + "lumo_rcsim_" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

// The first pass of a bit-rate mode writes a line per coded frame that reads back as the frames
// were coded.
TEST(RcSim, FirstPassWritesTheLog)
{
    const std::string path = testing::TempDir() + "lumo_rcsim_pass1.log";
    lumo_param_t p = video_param(LUMO_RC_ABR, 800, 40);
    p.rc.i_pass = 1;
    std::string name = path;
    p.rc.p_stat_out = name.data();
    sim_video_t v = make_video(2, 3);
    const run_t r = run_video(p, v, 1.0);
    const lumo_rc_stat_cfg_t cfg = {352, 288, 30, 1, 65, 7, 5};
    const char *names[] = {path.c_str()};
    lumo_rc_log_t log;
    ASSERT_EQ(lumo_rc_stat_load(&log, names, 1, &cfg), 0);
    ASSERT_EQ(log.i_count, (int)v.coded.size());
    for (int i = 0; i < log.i_count; i++) {
        const lumo_frame_t &f = v.rec[(size_t)v.coded[(size_t)i]];
        const lumo_rce_t &e = log.p_rce[i];
        EXPECT_EQ(e.i_poc, f.i_poc);
        EXPECT_EQ(e.i_coded_order, f.i_coded_order);
        EXPECT_EQ(e.i_type, f.i_type);
        EXPECT_EQ(e.i_qp, r.qps[(size_t)i]);
        EXPECT_EQ(e.i_comp, f.i_comp);
        EXPECT_EQ(e.i_qp_base, f.rc.i_qp_base);
        EXPECT_GT(e.i_bits, 0);
    }
    // the first pass plans at base 200 (160 from 4000 kbps up)
    EXPECT_EQ(log.p_rce[0].i_qp_base, 200);
    lumo_rc_log_free(&log);
}

// A QP file gives the frame QPs; a delta-q file the superblock QPs around them.
TEST(RcSim, SideFilesSteerTheFrames)
{
    const std::string qpf = write_temp("qp.txt", "0, 30, 0x0\n1, 200, 0x0\n2, 77, 0x0\n");
    // 6x5 superblocks: frame 0 one offset for all, frame 1 a spread of 20, frame 2 all zero
    std::string dq;
    for (int f = 0; f < 3; f++)
        for (int i = 0; i < 30; i++)
            dq += std::to_string(f) + ", 0, 0, " +
                  std::to_string(f == 0   ? 6
                                 : f == 1 ? (i % 3) * 10 - 10
                                          : 0) +
                  "\n";
    const std::string dqf = write_temp("dq.txt", dq);
    lumo_param_t p = intra_param(LUMO_RC_CQP, 0, 40);
    std::string a = qpf, b = dqf;
    p.rc.p_qpfile = a.data();
    p.rc.p_deltaqfile = b.data();
    lumo_rc_geom_t g{kBlocks, 64, 6, 5, 1, 0, 1};
    lumo_rc_t *rc = nullptr;
    const lumo_settings_t settings = lumo_settings_of(p);
    ASSERT_EQ(lumo_rc_open(&rc, &settings, &g), 0);
    rc->p_trace = nullptr;
    const int expect_qp[3] = {36, 200, 77};
    for (int i = 0; i < 3; i++) {
        lumo_frame_t f = make_frame(i, i, 0, 0, 0, 10, 1);
        lumo_frame_t *list[1] = {&f};
        lumo_rc_plan_batch(rc, list, 1);
        const lumo_rc_sb_map_t *map = nullptr;
        EXPECT_EQ(lumo_rc_frame_qp(rc, &f, nullptr, 0, &map), expect_qp[i]) << i;
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->b_active, i == 1) << i;
        if (i == 1) {
            EXPECT_EQ(map->i_res_log2, 2); // spread 20: steps of 4 from 200, ties upwards
            const int grid[3] = {192, 200, 212};
            for (int k = 0; k < 30; k++)
                EXPECT_EQ(map->p_qp[k], grid[k % 3]) << k;
        }
        for (int k = 0; k < 30; k++)
            EXPECT_EQ(map->p_lambda[k], lumo_rc_sb_lambda(map->p_qp[k], 0, 0, 1));
    }
    lumo_rc_close(rc);
}

// Opening refuses damaged side files and an unwritable statistics file.
TEST(RcSim, OpenRefusesBadFiles)
{
    const std::string bad = write_temp("bad_qp.txt", "0, 300, 0x0\n");
    struct {
        const char *what;
        std::string qp, dq, out;
        const char *message;
    } cases[] = {
        {"qp file", bad, "", "", "qp file "},
        {"missing delta-q file", "", "/nonexistent/dq.txt", "",
         "Can't open delta q file /nonexistent/dq.txt\n"},
        {"stat-out", "", "", "/nonexistent/dir/out.log", "Can't open stat_out : /nonexistent/dir/out.log\n"},
    };
    for (auto &c : cases) {
        lumo_param_t p = intra_param(LUMO_RC_CQP, 0, 40);
        p.rc.p_qpfile = c.qp.empty() ? nullptr : c.qp.data();
        p.rc.p_deltaqfile = c.dq.empty() ? nullptr : c.dq.data();
        p.rc.p_stat_out = c.out.empty() ? nullptr : c.out.data();
        lumo_rc_geom_t g{kBlocks, 64, 6, 5, 1, 0, 1};
        lumo_rc_t *rc = reinterpret_cast<lumo_rc_t *>(1);
        testing::internal::CaptureStderr();
        const lumo_settings_t settings = lumo_settings_of(p);
        EXPECT_EQ(lumo_rc_open(&rc, &settings, &g), -1) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(rc, nullptr);
    }
}

} // namespace
