// All-intra frame encoder: every coded frame must decode in libdav1d to exactly the encoder's
// reconstruction, the reconstruction must follow the source, and the bytes must not depend on
// the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "../e2e/dav1d_util.h"
#include "encoder/frame_enc.h"

namespace {

using lumo_test::pic_t;

lumo_seq_hdr_t make_seq(int w, int h, int csp, int sb128)
{
    lumo_seq_hdr_t s{};
    s.i_profile = csp == 2 ? 2 : csp == 3 ? 1 : 0;
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    auto bits = [](int v) { int b = 1; while ((1 << b) < v) b++; return b; };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = sb128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = csp == 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = csp == 3 ? 0 : 1;
    s.i_subsampling_y = csp == 1 || csp == 0 ? 1 : 0;
    return s;
}

struct run_t {
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
};

// Encodes the pictures; the reconstruction of every frame is captured.
bool encode(const lumo_seq_hdr_t &seq, const lumo_frame_enc_cfg_t &cfg, const std::vector<pic_t> &pics, run_t *out)
{
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe) return false;
    bool ok = true;
    for (size_t f = 0; ok && f < pics.size(); f++) {
        const pic_t &p = pics[f];
        lumo_fe_plane_t src[3] = {};
        for (int i = 0; i < p.planes; i++) src[i] = {const_cast<uint8_t *>(p.p[i].data()), p.pw[i], p.pw[i], p.ph[i]};
        ok = lumo_frame_enc_encode(fe, src, f == 0) == 0;
        if (!ok) break;
        out->tus.push_back(fe->tu);
        pic_t r = lumo_test::make_pic(p.w, p.h, p.planes, p.ss_x, p.ss_y);
        for (int i = 0; i < p.planes; i++)
            for (int y = 0; y < r.ph[i]; y++)
                memcpy(&r.p[i][(size_t)y * r.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)r.pw[i]);
        out->recs.push_back(std::move(r));
    }
    lumo_frame_enc_close(fe);
    return ok;
}

double psnr(const pic_t &a, const pic_t &b, int plane)
{
    double se = 0;
    for (size_t i = 0; i < a.p[plane].size(); i++) {
        const double d = (double)a.p[plane][i] - b.p[plane][i];
        se += d * d;
    }
    const double mse = se / (double)a.p[plane].size();
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct case_t {
    const char *name;
    int w, h, csp, sb128, qindex, preset, tile_cols, tile_rows;
    double min_psnr_y; // floor of the luma PSNR against the source
};

const case_t kCases[] = {
    {"420 64x64 q100 p4", 64, 64, 1, 0, 100, 4, 1, 1, 30},
    {"420 odd 17x9", 17, 9, 1, 0, 80, 9, 1, 1, 30},
    {"1x1", 1, 1, 1, 0, 100, 9, 1, 1, 20},
    {"420 130x66 tiles", 130, 66, 1, 0, 120, 5, 2, 2, 28},
    {"400 odd", 99, 75, 0, 0, 60, 6, 1, 1, 32},
    {"422 odd", 131, 70, 2, 0, 100, 7, 1, 1, 29},
    {"444 sb128", 90, 111, 3, 1, 100, 9, 1, 1, 29},
    {"420 sb128 tiles", 300, 200, 1, 1, 160, 3, 2, 1, 25},
    {"420 preset 0 high q", 96, 80, 1, 0, 255, 0, 1, 1, 18},
    {"420 low q", 72, 40, 1, 0, 8, 8, 1, 1, 40},
};

TEST(IntraEncoder, Dav1dRebuildsTheReconstructionExactly)
{
    for (const case_t &k : kCases) {
        SCOPED_TRACE(k.name);
        const lumo_seq_hdr_t seq = make_seq(k.w, k.h, k.csp, k.sb128);
        lumo_frame_enc_cfg_t cfg{k.qindex, k.preset, k.tile_cols, k.tile_rows, 1, 0};
        const int planes = k.csp ? 3 : 1;
        std::vector<pic_t> pics = {lumo_test::synth(k.w, k.h, planes, seq.i_subsampling_x, seq.i_subsampling_y, 7),
                                   lumo_test::synth(k.w, k.h, planes, seq.i_subsampling_x, seq.i_subsampling_y, 8)};
        run_t run;
        ASSERT_TRUE(encode(seq, cfg, pics, &run));
        std::vector<pic_t> dec;
        std::string err;
        ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
        ASSERT_EQ(dec.size(), pics.size());
        for (size_t f = 0; f < pics.size(); f++) {
            ASSERT_EQ(dec[f].w, k.w);
            ASSERT_EQ(dec[f].h, k.h);
            ASSERT_EQ(dec[f].planes, planes);
            for (int i = 0; i < planes; i++) {
                size_t bad = 0, first = 0;
                for (size_t j = 0; j < dec[f].p[i].size(); j++)
                    if (dec[f].p[i][j] != run.recs[f].p[i][j] && !bad++) first = j;
                EXPECT_EQ(bad, 0u) << "frame " << f << " plane " << i << " first mismatch at x "
                                   << first % dec[f].pw[i] << " y " << first / dec[f].pw[i];
            }
            EXPECT_GE(psnr(pics[f], run.recs[f], 0), k.min_psnr_y) << "frame " << f;
        }
    }
}

TEST(IntraEncoder, LosslessRebuildsTheSource)
{
    const lumo_seq_hdr_t seq = make_seq(40, 24, 1, 0);
    lumo_frame_enc_cfg_t cfg{0, 5, 1, 1, 1, 0};
    std::vector<pic_t> pics = {lumo_test::synth(40, 24, 3, 1, 1, 3)};
    run_t run;
    ASSERT_TRUE(encode(seq, cfg, pics, &run));
    std::vector<pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), 1u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run.recs[0].p[i], pics[0].p[i]) << "plane " << i;
        EXPECT_EQ(dec[0].p[i], pics[0].p[i]) << "plane " << i;
    }
}

TEST(IntraEncoder, QualityAndSizeFollowTheQuantiser)
{
    const lumo_seq_hdr_t seq = make_seq(128, 96, 1, 0);
    std::vector<pic_t> pics = {lumo_test::synth(128, 96, 3, 1, 1, 11)};
    double prev_psnr = 1e9;
    size_t prev_size = 0;
    for (int q : {20, 80, 160, 240}) {
        lumo_frame_enc_cfg_t cfg{q, 4, 1, 1, 1, 0};
        run_t run;
        ASSERT_TRUE(encode(seq, cfg, pics, &run));
        const double p = psnr(pics[0], run.recs[0], 0);
        EXPECT_LT(p, prev_psnr) << "qindex " << q;
        if (prev_size) {
            EXPECT_LT(run.tus[0].size(), prev_size) << "qindex " << q;
        }
        prev_psnr = p, prev_size = run.tus[0].size();
    }
}

TEST(IntraEncoder, SameBytesForAnyThreadCount)
{
    struct tcase { int w, h, csp, sb128, tc, tr; };
    const tcase cases[] = {{200, 136, 1, 0, 1, 1}, {300, 260, 1, 1, 2, 2}, {260, 70, 3, 0, 4, 1}};
    for (const tcase &c : cases) {
        const lumo_seq_hdr_t seq = make_seq(c.w, c.h, c.csp, c.sb128);
        std::vector<pic_t> pics = {lumo_test::synth(c.w, c.h, 3, seq.i_subsampling_x, seq.i_subsampling_y, 5)};
        std::vector<uint8_t> ref;
        for (int threads : {1, 2, 8}) {
            lumo_frame_enc_cfg_t cfg{110, 3, c.tc, c.tr, threads, 0};
            run_t run;
            ASSERT_TRUE(encode(seq, cfg, pics, &run));
            if (threads == 1) ref = run.tus[0];
            else EXPECT_EQ(run.tus[0], ref) << c.w << "x" << c.h << " with " << threads << " threads";
        }
    }
}

TEST(IntraEncoder, RefusesWhatItCannotCode)
{
    lumo_seq_hdr_t seq = make_seq(64, 64, 1, 0);
    lumo_frame_enc_cfg_t cfg{300, 4, 1, 1, 1, 0};
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    cfg.i_qindex = 100, cfg.i_threads = 0;
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    cfg.i_threads = 1;
    seq.i_bit_depth = 10;
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    seq.i_bit_depth = 8;
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    ASSERT_NE(fe, nullptr);
    std::vector<uint8_t> y(32 * 32);
    lumo_fe_plane_t src[3] = {{y.data(), 32, 32, 32}, {y.data(), 16, 16, 16}, {y.data(), 16, 16, 16}};
    EXPECT_NE(lumo_frame_enc_encode(fe, src, 1), 0) << "a picture of the wrong size must be refused";
    lumo_frame_enc_close(fe);
}

} // namespace
