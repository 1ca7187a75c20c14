// Picture quality measures, run statistics by frame class and the report lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "dsp/dsp.h"
#include "quality/psnr.h"
#include "quality/report.h"

namespace {

// A source plane and its reconstruction, both w by h and stored with no padding, so the row stride
// of each is w.
struct plane_pair_t {
    int w, h;
    std::vector<uint8_t> src, rec;
};

// Returns a function table filled by lumo_quality_fns_plain, which holds the non-vector kernels;
// the later tests compare the vector kernels against it.
lumo_quality_fns_t plain()
{
    lumo_quality_fns_t f;
    lumo_quality_fns_plain(&f);
    return f;
}

// The pair stores pointers into p's vectors, not copies. It stays valid only while p lives and its
// vectors keep their size, and in-place edits to p.rec show up in the next measure.
lumo_quality_pair_t pair_of(plane_pair_t *p, int chroma)
{
    lumo_quality_pair_t q{};
    for (int i = 0; i < 3; i++) {
        q.p_src[i] = p->src.data();
        q.p_rec[i] = p->rec.data();
        q.i_src_stride[i] = q.i_rec_stride[i] = p->w;
    }
    q.i_width = p->w;
    q.i_height = p->h;
    q.b_chroma = chroma;
    return q; // chroma planes read the luma arrays with shift 0: same size, enough for the checks
}

TEST(Psnr, IdenticalKnownAndMonochrome)
{
    // Both planes are flat 100, so every error is 0.
    plane_pair_t p{16, 16, std::vector<uint8_t>(256, 100), std::vector<uint8_t>(256, 100)};
    const lumo_quality_fns_t f = plain();
    lumo_pic_quality_t q{};
    lumo_quality_pair_t pr = pair_of(&p, 1);
    lumo_measure_psnr(&q, &pr, 64, &f);
    for (int i = 0; i < 3; i++) {
        // With zero error the PSNR is the fixed ceiling LUMO_PSNR_MAX rather than an infinite
        // value.
        EXPECT_EQ(LUMO_PSNR_MAX, q.d_psnr[i]);
        EXPECT_EQ(0.0, q.d_mse[i]);
    }
    // Every reconstructed sample is now exactly 1 above its source, so the MSE is 1. The PSNR is
    // then 10*log10(255*255/1) = 10*log10(65025) ≈ 48.1308.
    for (auto &v : p.rec)
        v++;
    lumo_measure_psnr(&q, &pr, 64, &f);
    EXPECT_DOUBLE_EQ(1.0, q.d_mse[0]);
    EXPECT_NEAR(48.1308, q.d_psnr[0], 1e-4);
    EXPECT_NEAR(48.1308, q.d_psnr_cap[0], 1e-4) << "a 16x16 picture is all caption window";

    // The chroma pointers still read the offset planes, so the ceiling PSNR and zero MSE expected
    // for planes 1 and 2 must come from the monochrome flag and not from a measurement.
    pr.b_chroma = 0;
    lumo_measure_psnr(&q, &pr, 64, &f);
    EXPECT_EQ(LUMO_PSNR_MAX, q.d_psnr[1]);
    EXPECT_EQ(0.0, q.d_mse[2]);
    EXPECT_EQ(LUMO_PSNR_MAX, q.d_psnr_cap[2]);
}

TEST(Psnr, CaptionWindowSnapsToSuperblocks)
{
    // Each case gives a picture size, a grid g and the expected window corners.
    struct {
        int w, h, g;
        lumo_rect_t r;
    } cases[] = {
        {1920, 1080, 64, {64, 896, 1856, 1080}},
        {1920, 1080, 128, {0, 896, 1920, 1080}},
        {100, 50, 64, {0, 0, 100, 50}},
        {1280, 720, 64, {64, 576, 1280, 704}},
    };
    // Every expected corner is either a picture edge or a multiple of g. For example, 896 = 14*64
    // = 7*128, 1856 = 29*64, 576 = 9*64 and 704 = 11*64. The 100x50 picture gets the whole frame.
    for (auto &c : cases) {
        const lumo_rect_t r = lumo_caption_window(c.w, c.h, c.g);
        EXPECT_EQ(c.r.x0, r.x0) << c.w << "x" << c.h << " g" << c.g;
        EXPECT_EQ(c.r.y0, r.y0) << c.w << "x" << c.h << " g" << c.g;
        EXPECT_EQ(c.r.x1, r.x1) << c.w << "x" << c.h << " g" << c.g;
        EXPECT_EQ(c.r.y1, r.y1) << c.w << "x" << c.h << " g" << c.g;
    }
}

// SSIM of every 8x8 window on the 4-sample grid, computed from the samples directly.
double ssim_direct(const plane_pair_t &p, int64_t *windows)
{
    // Windows start every 4 samples, and x+1 < bw keeps an 8-wide window inside 4*bw <= w. For
    // 37x23, bw=9 and bh=5 give 8*4 = 32 windows, which cover columns 0..35 and rows 0..19. The
    // leftover samples fall in no window.
    const int bw = p.w / 4, bh = p.h / 4;
    double sum = 0;
    for (int y = 0; y + 1 < bh; y++)
        for (int x = 0; x + 1 < bw; x++) {
            // The int sums cannot overflow. Over 64 samples s1 and s2 reach at most 16320, so
            // 2*s1*s2 and 64*ss stay below about 5.4e8.
            int s1 = 0, s2 = 0, ss = 0, s12 = 0;
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++) {
                    const int a = p.src[(4 * y + j) * p.w + 4 * x + i],
                              b = p.rec[(4 * y + j) * p.w + 4 * x + i];
                    s1 += a, s2 += b, ss += a * a + b * b, s12 += a * b;
                }
            // Each factor is rounded to float before the division, so every window carries
            // single-precision rounding. The tolerance of 1e-5 per window in the test allows for
            // this.
            const float v =
                ((float)(2 * s1 * s2 + 416) * (float)(2 * (64 * s12 - s1 * s2) + 235963)) /
                ((float)(s1 * s1 + s2 * s2 + 416) * (float)(64 * ss - s1 * s1 - s2 * s2 + 235963));
            sum += v;
        }
    *windows = (int64_t)(bw - 1) * (bh - 1);
    return sum;
}

TEST(Ssim, WindowsTileThePlaneWhateverItsSize)
{
    // A fixed seed makes the planes, and so any failure, the same on each run.
    std::mt19937 rng(7);
    const lumo_quality_fns_t f = plain();
    // the encoder's kernels (vector ones where the processor has them) give the same value to the bit
    static lumo_dsp_t dsp;
    lumo_dsp_init(&dsp, lumo_cpu_detect());
    const lumo_quality_fns_t fv = lumo_quality_fns_of(&dsp);
    // The sizes include the smallest one that holds a window (8x8), and sizes that are not
    // multiples of 4 or 8 (37x23, 44x9), so the partial edges are tested.
    for (auto [w, h] : {std::pair{8, 8}, {20, 12}, {37, 23}, {64, 36}, {130, 66}, {44, 9}}) {
        plane_pair_t p{w, h, std::vector<uint8_t>(w * h), std::vector<uint8_t>(w * h)};
        for (int i = 0; i < w * h; i++) {
            p.src[i] = (uint8_t)(rng() & 255);
            // The reconstruction is the source plus noise in [-20, 20], clamped to 8 bits.
            p.rec[i] = (uint8_t)std::clamp((int)p.src[i] + (int)(rng() % 41) - 20, 0, 255);
        }
        int64_t n_want, n_got;
        const double want = ssim_direct(p, &n_want);
        const double got = lumo_ssim_plane(p.src.data(), w, p.rec.data(), w, w, h, &f, &n_got);
        EXPECT_EQ(n_want, n_got) << w << "x" << h;
        // The allowed error grows with the window count, because the float rounding is summed once
        // per window.
        EXPECT_NEAR(want, got, 1e-5 * n_want) << w << "x" << h;
        int64_t n_vec;
        // The vector table must give exactly the same double, not just a close one.
        EXPECT_EQ(got, lumo_ssim_plane(p.src.data(), w, p.rec.data(), w, w, h, &fv, &n_vec)) << w << "x" << h;
    }
}

TEST(Ssim, IdenticalFlatAndMonochrome)
{
    const lumo_quality_fns_t f = plain();
    plane_pair_t p{24, 16, std::vector<uint8_t>(384, 100), std::vector<uint8_t>(384, 100)};
    lumo_pic_quality_t q{};
    // Chroma is off here, so chroma reports a fixed value.
    lumo_quality_pair_t pr = pair_of(&p, 0);
    ASSERT_EQ(lumo_measure_ssim(&q, &pr, &f), 0);
    EXPECT_FLOAT_EQ(100.0, q.d_ssim[0]);
    // Monochrome chroma SSIM is exactly 99.99, which differs from the 100 of a perfect luma match.
    EXPECT_EQ(99.99, q.d_ssim[1]);
    EXPECT_EQ(99.99, q.d_ssim[2]);
    // Flat planes 100 and 110: only the luminance term remains.
    for (auto &v : p.rec)
        v = 110;
    ASSERT_EQ(lumo_measure_ssim(&q, &pr, &f), 0);
    // Flat planes give s1 = 64*100 and s2 = 64*110 in every window. 2*s1*s2 becomes 8192*100*110,
    // and s1^2+s2^2 becomes 4096*(100^2+110^2). The contrast factor cancels to exactly 1, because
    // 64*s12 equals s1*s2. The ratio is (90112000+416)/(90521600+416) ≈ 0.995475, so about 99.548
    // is expected.
    const double lum = (8192.0 * 100 * 110 + 416) / (4096.0 * (100 * 100 + 110 * 110) + 416);
    EXPECT_NEAR(100.0 * lum, q.d_ssim[0], 1e-4);
}

// Builds a synthetic picture quality. Each caption PSNR is one below its plane's PSNR, and a VMAF
// of -1 stands for no score.
lumo_pic_quality_t quality(double y, double u, double v)
{
    lumo_pic_quality_t q{};
    q.d_psnr[0] = y, q.d_psnr[1] = u, q.d_psnr[2] = v;
    q.d_psnr_cap[0] = y - 1, q.d_psnr_cap[1] = u - 1, q.d_psnr_cap[2] = v - 1;
    q.d_mse[0] = 4, q.d_mse[1] = 2, q.d_mse[2] = 2;
    q.d_ssim[0] = 99, q.d_ssim[1] = 98, q.d_ssim[2] = 97;
    q.d_vmaf = -1;
    return q;
}

// Builds a frame record whose base QP is 100 plus its type, so the QP minimum and maximum in the
// statistics show which types were counted. Each frame adds 1 to partition slot 0.
lumo_frame_account_t frame(int type, int shown, int key_dist, const lumo_pic_quality_t *q)
{
    lumo_frame_account_t f{};
    f.i_type = type;
    f.b_shown = shown;
    f.i_key_dist = key_dist;
    f.i_overlaid_type = -1;
    f.i_qp_base = 100 + type;
    f.p_quality = q;
    f.i_weighted_blocks = 10;
    f.d_part[0] = 1;
    return f;
}

TEST(RunStats, FrameClassesFollowTypeShowAndKeyDistance)
{
    lumo_run_stats_t s;
    lumo_run_stats_clear(&s);
    const lumo_pic_quality_t q = quality(40, 42, 44);
    struct {
        // Columns: frame type, shown flag, key distance, coded bytes and the expected class.
        int type, shown, key_dist, bytes, cls; // cls -1: no class
    } frames[] = {
        {0, 1, 0, 1000, LUMO_CLASS_I}, {3, 1, 0, 500, LUMO_CLASS_I}, // P on a key distance of 0 counts as I
        {3, 1, 8, 400, LUMO_CLASS_P},  {9, 0, 4, 300, LUMO_CLASS_BREF}, // hidden: bytes only
        {2, 1, 2, 200, LUMO_CLASS_B},  {1, 1, 1, 100, LUMO_CLASS_B},    {6, 1, 3, 50, -1},
    };
    for (auto &fr : frames) {
        lumo_frame_account_t f = frame(fr.type, fr.shown, fr.key_dist, &q);
        lumo_run_stats_accumulate(&s, &f, fr.bytes);
    }
    // Only the six shown frames are counted. The bytes total 1000+500+400+300+200+100+50 = 2550,
    // so the hidden frame and the frame with no class still add their bytes.
    EXPECT_EQ(6, s.i_count_all);
    EXPECT_EQ(2550, s.i_bytes_all);
    EXPECT_EQ(2, s.i_count_class[LUMO_CLASS_I]);
    EXPECT_EQ(1500, s.i_bytes_class[LUMO_CLASS_I]);
    EXPECT_EQ(1, s.i_count_class[LUMO_CLASS_P]);
    EXPECT_EQ(0, s.i_count_class[LUMO_CLASS_BREF]);
    EXPECT_EQ(300, s.i_bytes_class[LUMO_CLASS_BREF]);
    EXPECT_EQ(2, s.i_count_class[LUMO_CLASS_B]);
    // The base QPs are 100, 103, 103, 109, 102, 101 and 106. A minimum of 102 and a maximum of 103
    // with a count of 3 mean only the two type-3 frames and the type-2 frame add a QP.
    EXPECT_EQ(3, s.i_qp_count) << "base QPs of P and G frames";
    EXPECT_EQ(102, s.i_qp_min);
    EXPECT_EQ(103, s.i_qp_max);
    // Both type-3 frames add their d_part[0] of 1 to class P, so the total is 2.
    EXPECT_DOUBLE_EQ(2.0, s.d_part_class[LUMO_CLASS_P][0])
        << "a P at key distance 0 still adds its layers to P";

    lumo_run_stats_t t;
    lumo_run_stats_clear(&t);
    lumo_frame_account_t f = frame(2, 1, 1, &q);
    f.i_qp_base = 7;
    lumo_run_stats_accumulate(&t, &f, 10);
    // Merging adds the counts (6+1 = 7 frames, 3+1 = 4 QPs). The QP minimum becomes the smaller of
    // the two runs, 7, and the maximum stays 103.
    lumo_run_stats_merge(&s, &t);
    EXPECT_EQ(7, s.i_count_all);
    EXPECT_EQ(7, s.i_qp_min);
    EXPECT_EQ(103, s.i_qp_max);
    EXPECT_EQ(4, s.i_qp_count);
}

// Captures the report in memory through open_memstream. The buffer is only complete after fclose,
// and the caller must free it. The report's other output, cx, is dropped.
std::string report_text(const lumo_run_stats_t &s, const lumo_report_cfg_t &cfg, double *rate)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    int64_t cx;
    *rate = lumo_run_stats_report(m, &s, &cfg, &cx);
    fclose(m);
    std::string r(buf, len);
    free(buf);
    return r;
}

TEST(RunReport, MonochromeRunPrintsNeutralChroma)
{
    lumo_run_stats_t s;
    lumo_run_stats_clear(&s);
    // A monochrome picture: chroma carries the ceiling PSNR, zero MSE and 99.99 SSIM, as the
    // measures give them.
    lumo_pic_quality_t q = quality(40, LUMO_PSNR_MAX, LUMO_PSNR_MAX);
    q.d_psnr_cap[1] = q.d_psnr_cap[2] = LUMO_PSNR_MAX;
    q.d_mse[1] = q.d_mse[2] = 0;
    q.d_ssim[1] = q.d_ssim[2] = 99.99;
    for (int i = 0; i < 2; i++) {
        lumo_frame_account_t f = frame(0, 1, 0, &q);
        lumo_run_stats_accumulate(&s, &f, 1250);
    }
    lumo_report_cfg_t cfg{};
    cfg.i_width = 64, cfg.i_height = 64, cfg.i_fps_num = 25, cfg.i_fps_den = 1, cfg.b_print_ssim = 1;
    cfg.b_psnr_measured = 1;
    double rate;
    const std::string r = report_text(s, cfg, &rate);
    EXPECT_DOUBLE_EQ(250.0, rate); // 2500 bytes over 2 pictures at 25 per second
    // The monochrome chroma columns print as 99.9999, and the rate column is in kbps: 2500*8 bits
    // over 2/25 s = 250 kbps.
    EXPECT_NE(std::string::npos,
              r.find("I Frame   :      2  40.0000  99.9999  99.9999   40.0000     250.00\n"))
        << r;
    // The caption row shows the luma caption PSNR, 40 - 1 = 39.
    EXPECT_NE(std::string::npos, r.find("Cap    rec:      2  39.0000  99.9999  99.9999   39.0000     0.00\n"))
        << r;
    EXPECT_NE(std::string::npos,
              r.find("Summary   :      2  40.0000  99.9999  99.9999   40.0000     250.00\n"))
        << r;
    // 10*log10(65025*4096 / (4*4096))
    EXPECT_NE(std::string::npos,
              r.find("PSNR avg MSE :      2  42.1102   99.9999   99.9999    Global 42.1102\n"))
        << r;
    // The SSIM row prints per-picture values divided by 100: 99 becomes 0.990000 and 99.99 becomes
    // 0.999900.
    EXPECT_NE(std::string::npos,
              r.find("SSIM         :      2  0.990000  0.999900  0.999900   Global 0.990000\n"))
        << r;
    EXPECT_NE(std::string::npos, r.find("razav1 Frame total      2    Average bitrate: 250.00 kbps\n")) << r;
    // The final summary line comes right after a rule of 104 dashes. It reports the luma PSNR and
    // SSIM to two decimals.
    EXPECT_NE(
        std::string::npos,
        r.find(std::string(104, '-') + "\nfinal Encode feature:PSNR(db)=40.00,SSIM=99.00,VMAF=not measured,"))
        << r;
    EXPECT_EQ(std::string::npos, r.find("VMAF_Y")) << r;
    EXPECT_EQ(std::string::npos, r.find("P Frame   ")) << "empty classes print no row";
}

TEST(RunReport, VmafWithoutScoresAndLogLine)
{
    lumo_run_stats_t s;
    lumo_run_stats_clear(&s);
    lumo_report_cfg_t cfg{};
    // An empty run with VMAF enabled: no pictures were added.
    cfg.b_chroma = 1, cfg.i_width = 64, cfg.i_height = 64, cfg.i_fps_num = 30, cfg.i_fps_den = 1,
    cfg.b_vmaf = 1, cfg.b_psnr_measured = 1;
    double rate;
    const std::string r = report_text(s, cfg, &rate);
    // With no scores the VMAF average prints as -1.00, and the rate is 0 rather than a division by
    // zero.
    EXPECT_NE(std::string::npos, r.find("AVG_VMAF:-1.00\n")) << r;
    EXPECT_NE(std::string::npos, r.find("VMAF=-1.00,")) << r;
    EXPECT_EQ(0.0, rate);

    // The log line weighs the planes 6:1:1 for PSNR and MSE and 4:1:1 for SSIM. PSNR is
    // (6*40+48+48)/8 = 42 and MSE is (6*4+2+2)/8 = 3.5. SSIM is (4*99+98+97)/6 = 98.5.
    const lumo_pic_quality_t q = quality(40, 48, 48);
    lumo_frame_log_t l{};
    // Type 9 prints as B, and the qpa of 118.26 rounds to one decimal, 118.3.
    l.i_poc = 3, l.i_type = 9, l.i_qp = 120, l.d_qpa = 118.26, l.i_level = 2, l.i_bits = 4321,
    l.p_quality = &q;
    l.b_chroma = 1, l.b_print_ssim = 1, l.b_psnr_measured = 1;
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    lumo_frame_log_print(m, &l);
    fclose(m);
    EXPECT_EQ(
        std::string(
            "RC  3B  qp 120 qpa 118.3 level 2 enh 0 fg 0 bits   4321 psnr 42.0000 mse 3.5000 ssim 98.500\n"),
        std::string(buf, len));
    free(buf);
}

// The fastest preset takes no PSNR: nothing pretends it did (no 0.0000 or 99.9999), while the
// counts and rates are still there.
TEST(RunReport, UnmeasuredPsnrIsSaidNotPrinted)
{
    lumo_run_stats_t s;
    lumo_run_stats_clear(&s);
    // All quality fields are zero, and the config leaves b_psnr_measured at 0.
    const lumo_pic_quality_t q{};
    for (int i = 0; i < 2; i++) {
        lumo_frame_account_t f = frame(0, 1, 0, &q);
        lumo_run_stats_accumulate(&s, &f, 1250);
    }
    lumo_report_cfg_t cfg{};
    cfg.b_chroma = 1, cfg.i_width = 64, cfg.i_height = 64, cfg.i_fps_num = 25, cfg.i_fps_den = 1;
    double rate;
    const std::string r = report_text(s, cfg, &rate);
    EXPECT_NE(std::string::npos, r.find("I Frame   :      2  PSNR not measured     250.00\n")) << r;
    EXPECT_NE(std::string::npos, r.find("Summary   :      2  PSNR not measured     250.00\n")) << r;
    EXPECT_NE(std::string::npos, r.find("PSNR avg MSE :      2  not measured\n")) << r;
    EXPECT_NE(std::string::npos,
              r.find("final Encode feature:PSNR(db)=not measured,SSIM=not measured,VMAF=not measured,"))
        << r;
    // An unmeasured run prints no caption row at all.
    EXPECT_EQ(std::string::npos, r.find("Cap    rec")) << r;
    EXPECT_EQ(std::string::npos, r.find("99.9999")) << r;
    EXPECT_EQ(std::string::npos, r.find("0.0000")) << r;

    lumo_frame_log_t l{};
    // i_type is left at 0, which prints as I, and the PSNR flag is left unset.
    l.i_poc = 1, l.i_qp = 120, l.d_qpa = 120, l.i_bits = 800, l.p_quality = &q, l.b_chroma = 1;
    char *buf = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    lumo_frame_log_print(m, &l);
    fclose(m);
    EXPECT_EQ(std::string("RC  1I  qp 120 qpa 120.0 level 0 enh 0 fg 0 bits    800 psnr not measured\n"),
              std::string(buf, len));
    free(buf);
}

} // namespace
