// The VMAF library against the reference tool's values on the shared picture pairs, its model
// and model-file reader, and the rules of its ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "quality/vmaf.h"
#include "quality/vmaf_enc.h"
#include "quality/vmaf_features.h"
#include "quality/vmaf_model.h"

namespace {

// The source tree comes from LUMO_SOURCE_DIR, or the current directory when it is unset.
std::string source_dir()
{
    const char *s = getenv("LUMO_SOURCE_DIR");
    return s ? s : ".";
}
// The shared data folder is taken to be the sibling "shared" of the source tree.
std::string shared_dir()
{
    return source_dir() + "/../shared";
}

// ---- Reference pairs ----

struct Clip {
    // Only the luma plane of each frame is kept, one vector per frame.
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> luma;
};

// Reads an xz-packed 8-bit 4:2:0 Y4M file (the reference pairs) through the xz program.
bool read_xz_y4m(const std::string &path, Clip *c)
{
    // The file is decompressed by running xz through the shell, and its whole output is held in
    // memory.
    const std::string cmd = "xz -dc '" + path + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return false;
    std::vector<uint8_t> all;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        all.insert(all.end(), buf, buf + n);
    // A nonzero exit from xz counts as failure even when some data was read.
    if (pclose(f) != 0)
        return false;
    // The header line must end within the first 256 bytes and start with YUV4MPEG2.
    const std::string text(all.begin(), all.begin() + std::min<size_t>(all.size(), 256));
    const size_t eol = text.find('\n');
    if (text.rfind("YUV4MPEG2", 0) != 0 || eol == std::string::npos)
        return false;
    std::istringstream hs(text.substr(0, eol));
    std::string tok;
    // Only the W and H tags are read; every other tag is ignored.
    while (hs >> tok) {
        if (tok[0] == 'W')
            c->w = atoi(tok.c_str() + 1);
        if (tok[0] == 'H')
            c->h = atoi(tok.c_str() + 1);
    }
    // Frame size for 4:2:0 with chroma rounded up. For 250x138 it is 34500 + 2*125*69 = 51750
    // bytes.
    const size_t fsize = (size_t)c->w * c->h + 2 * (size_t)((c->w + 1) / 2) * ((c->h + 1) / 2);
    // Each frame must be a bare "FRAME\n" marker followed by exactly fsize bytes. A marker with
    // parameters fails, and a partial frame at the end is dropped.
    for (size_t pos = eol + 1; pos + 6 + fsize <= all.size(); pos += 6 + fsize) {
        if (memcmp(&all[pos], "FRAME\n", 6))
            return false;
        // Only the first w*h bytes, the luma, are copied; the chroma is skipped.
        c->luma.emplace_back(all.begin() + pos + 6, all.begin() + pos + 6 + (size_t)c->w * c->h);
    }
    return !c->luma.empty();
}

// Per-frame values of the reference tool (tests/quality/vmaf_reference.txt).
struct RefFrame {
    double feat[6]; // adm2, motion2, vif0..3
    // The scores of model 0 and model 1.
    double score[2];
    // Per-scale numerator and denominator sums of ADM and VIF, for four scales each.
    double adm_num[4], adm_den[4], vif_num[4], vif_den[4];
};

// Each data line holds a pair name, a frame index, six features, two scores and sixteen per-scale
// sums. The index is read but not used, so frames must appear in file order. A missing file gives
// an empty map.
std::map<std::string, std::vector<RefFrame>> load_reference()
{
    std::map<std::string, std::vector<RefFrame>> out;
    std::ifstream in(source_dir() + "/tests/quality/vmaf_reference.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string pair;
        int frame;
        RefFrame r;
        ls >> pair >> frame;
        for (double &v : r.feat)
            ls >> v;
        ls >> r.score[0] >> r.score[1];
        for (double *a : {r.adm_num, r.adm_den, r.vif_num, r.vif_den})
            for (int k = 0; k < 4; k++)
                ls >> a[k];
        out[pair].push_back(r);
    }
    return out;
}

// Describes an 8-bit picture with only plane 0 set. The key names the picture in the library's
// ring.
lumo_vmaf_pic_t pic_of(const uint8_t *luma, int w, int h, int64_t key)
{
    lumo_vmaf_pic_t p{};
    p.i_key = key;
    p.i_width = w;
    p.i_height = h;
    p.i_bitdepth = 8;
    p.i_stride[0] = w;
    p.p_plane[0] = luma;
    return p;
}

// Runs a clip pair through the library in sequence mode (references in order, each distorted
// picture measured after its reference) and returns each frame's result.
std::vector<lumo_vmaf_result_t> score_clip(const Clip &ref, const Clip &dis, int model,
                                           const lumo_vmaf_fns_t *f)
{
    // Positional config: size, bit depth 8, sequence mode on, a fifth value of 0, the model index,
    // a seventh value of 1 (sub in the open test), and 2 for the eighth value, which the
    // concurrent test sets to its thread count.
    const lumo_vmaf_config_t cfg{ref.w, ref.h, 8, 1, 0, model, 1, 2, nullptr};
    lumo_ivqa_t *h = lumo_ivqa_open(&cfg, f);
    EXPECT_NE(nullptr, h);
    std::vector<lumo_vmaf_result_t> out(ref.luma.size());
    if (!h)
        return out;
    for (size_t i = 0; i < ref.luma.size(); i++) {
        const lumo_vmaf_pic_t r = pic_of(ref.luma[i].data(), ref.w, ref.h, (int64_t)i);
        const lumo_vmaf_pic_t d = pic_of(dis.luma[i].data(), ref.w, ref.h, (int64_t)i);
        EXPECT_EQ(0, lumo_ivqa_add_reference_frame(h, &r));
        EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(h, &d));
    }
    // A null reference ends the sequence. Before that the last picture's score is refused, because
    // its motion is still open.
    EXPECT_EQ(0, lumo_ivqa_add_reference_frame(h, nullptr));
    for (size_t i = 0; i < ref.luma.size(); i++) {
        // Scores are read only after the end of the sequence, and each key is released after its
        // score is read.
        EXPECT_EQ(0, lumo_ivqa_get_score(h, &out[i], (int64_t)i));
        lumo_ivqa_release_frame(h, (int64_t)i);
    }
    lumo_ivqa_close(h);
    return out;
}

// A per-scale sum is compared relative to its size: the reference tool adds up to two million
// single-precision terms per scale, so its own sums carry a rounding error that grows with them.
double rel_gap(double a, double b)
{
    // Gives the absolute difference when |b| < 1 and the relative one otherwise. For example, a
    // sum of 2e6 off by 100 gives 5e-5, which is within the 1e-4 bound.
    return std::fabs(a - b) / std::max(1.0, std::fabs(b));
}

class VmafReference : public ::testing::TestWithParam<const char *> {};

TEST_P(VmafReference, FeaturesSumsAndScoresMatchTheReferenceTool)
{
    // Static, so the reference file is read once for every pair of the suite.
    static const std::map<std::string, std::vector<RefFrame>> ref_values = load_reference();
    const std::string pair = GetParam();
    ASSERT_TRUE(ref_values.count(pair)) << "no reference values for " << pair;
    const std::vector<RefFrame> &want = ref_values.at(pair);
    Clip ref, dis;
    const std::string base = shared_dir() + "/vmaf/reference/" + pair;
    ASSERT_TRUE(read_xz_y4m(base + "_ref.y4m.xz", &ref)) << base;
    ASSERT_TRUE(read_xz_y4m(base + "_dist.y4m.xz", &dis)) << base;
    ASSERT_EQ(want.size(), ref.luma.size());
    ASSERT_EQ(ref.luma.size(), dis.luma.size());

    lumo_vmaf_fns_t plain, vec;
    lumo_vmaf_dsp_init(&plain, 0);
    lumo_vmaf_dsp_init(&vec, lumo_cpu_detect());
    // Both runs use model 0, so the plain and vector results can be compared byte for byte.
    const std::vector<lumo_vmaf_result_t> m0 = score_clip(ref, dis, 0, &plain);
    lumo_vmaf_model_t model1;
    ASSERT_EQ(0, lumo_vmaf_model_builtin(&model1, 1));
    const std::vector<lumo_vmaf_result_t> mv = score_clip(ref, dis, 0, &vec);

    lumo_vmaf_scratch_t s;
    ASSERT_EQ(0, lumo_vmaf_scratch_alloc(&s, ref.w, ref.h));
    double gap_feat = 0, gap_sum = 0, gap_score = 0;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(pair + " frame " + std::to_string(i));
        const RefFrame &w = want[i];
        const double got[6] = {m0[i].d_adm,    m0[i].d_motion, m0[i].d_vif[0],
                               m0[i].d_vif[1], m0[i].d_vif[2], m0[i].d_vif[3]};
        for (int k = 0; k < 6; k++) {
            EXPECT_NEAR(w.feat[k], got[k], 1e-4) << "feature " << k;
            gap_feat = std::max(gap_feat, std::fabs(w.feat[k] - got[k]));
        }
        EXPECT_NEAR(w.score[0], m0[i].d_score, 0.01);
        // Model 1 from the same features (the library runs one model per instance).
        const double s1 = lumo_vmaf_model_predict(&model1, got, nullptr);
        EXPECT_NEAR(w.score[1], s1, 0.01);
        gap_score = std::max({gap_score, std::fabs(w.score[0] - m0[i].d_score), std::fabs(w.score[1] - s1)});
        // Vector kernels give the plain kernels' results exactly.
        EXPECT_EQ(0, memcmp(&m0[i], &mv[i], sizeof m0[i]));

        // Measures the pair directly to get the per-scale sums, which the ring's results do not
        // carry. ADM must equal the ring's value exactly.
        const lumo_vmaf_plane_t rp{ref.luma[i].data(), ref.w, 8}, dp{dis.luma[i].data(), dis.w, 8};
        lumo_vmaf_features_t f;
        lumo_vmaf_measure(&plain, &s, &rp, &dp, &f);
        EXPECT_EQ(f.d_adm, m0[i].d_adm);
        for (int k = 0; k < 4; k++) {
            const double pairs[4][2] = {{w.adm_num[k], f.d_adm_num[k]},
                                        {w.adm_den[k], f.d_adm_den[k]},
                                        {w.vif_num[k], f.d_vif_num[k]},
                                        {w.vif_den[k], f.d_vif_den[k]}};
            for (const auto &p : pairs) {
                EXPECT_LE(rel_gap(p[1], p[0]), 1e-4) << "scale " << k << ": " << p[1] << " against " << p[0];
                gap_sum = std::max(gap_sum, rel_gap(p[1], p[0]));
            }
        }
    }
    lumo_vmaf_scratch_free(&s);
    // Prints the largest gaps seen, for information; these do not decide pass or fail.
    printf("%s: largest gap of a feature %.2e, of a per-scale sum (relative) %.2e, of a score %.4f\n",
           pair.c_str(), gap_feat, gap_sum, gap_score);
}

// Each pair name becomes the test name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pairs, VmafReference,
                         ::testing::Values("a_foreman_crf36", "b_sintel_blur", "c_carphone_same",
                                           "e_driving_crf44", "f_pdfscroll_still", "g_mobile248x136_noise"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// The 250x138 pair, which the reference tool scores, is refused at open: the library needs
// sizes that are multiples of 8.
TEST(VmafLibrary, OpenRefusesWhatItCannotMeasure)
{
    // Refused cases: width 250 or height 138 (not multiples of 8), width 0, sequence mode off with
    // sub 2, depth 7, and model 2.
    struct Case {
        int w, h, seq, sub, depth, model;
    } cases[] = {{250, 136, 1, 1, 8, 0}, {248, 138, 1, 1, 8, 0}, {0, 64, 1, 1, 8, 0},
                 {64, 64, 0, 2, 8, 0},   {64, 64, 1, 1, 7, 0},   {64, 64, 1, 1, 8, 2}};
    for (const Case &c : cases) {
        const lumo_vmaf_config_t cfg{c.w, c.h, c.depth, c.seq, 0, c.model, c.sub, 1, nullptr};
        lumo_ivqa_t *h = lumo_ivqa_open(&cfg, nullptr);
        EXPECT_EQ(nullptr, h) << c.w << "x" << c.h;
        // close is called on each null handle, so it must accept null.
        lumo_ivqa_close(h);
    }
}

// A smooth sine and cosine pattern around 128, plus uniform noise in [-10, 10], clamped. The seed
// shifts the phase and seeds the noise, so each seed gives one fixed plane.
std::vector<uint8_t> random_luma(int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            v[(size_t)y * w + x] = (uint8_t)std::clamp(
                128 + (int)(60 * std::sin(x * 0.3 + seed) * std::cos(y * 0.2)) + (int)(rng() % 21) - 10, 0,
                255);
    return v;
}

TEST(VmafLibrary, RingAnswersByTheStateOfAKey)
{
    const int w = 64, h = 48;
    const lumo_vmaf_config_t cfg{w, h, 8, 1, 1, 0, 1, 1, nullptr};
    lumo_ivqa_t *v = lumo_ivqa_open(&cfg, nullptr);
    ASSERT_NE(nullptr, v);
    std::vector<uint8_t> a = random_luma(w, h, 1), b = random_luma(w, h, 2);
    lumo_vmaf_result_t r;
    const lumo_vmaf_pic_t p0 = pic_of(a.data(), w, h, 0), p1 = pic_of(b.data(), w, h, 1);
    // A distorted picture with no reference under its key gives NO_KEY.
    EXPECT_EQ(LUMO_VMAF_NO_KEY, lumo_ivqa_measure_distortion_frame(v, &p0));
    ASSERT_EQ(0, lumo_ivqa_add_reference_frame(v, &p0));
    EXPECT_EQ(LUMO_VMAF_ERR, lumo_ivqa_add_reference_frame(v, &p0)); // key already in the ring
    EXPECT_EQ(LUMO_VMAF_ERR, lumo_ivqa_get_score(v, &r, 0));         // nothing known yet
    ASSERT_EQ(0, lumo_ivqa_add_reference_frame(v, &p1));
    // Once the next reference is present, key 0's motion is known but its distortion is not yet
    // measured.
    EXPECT_EQ(LUMO_VMAF_NOT_READY, lumo_ivqa_get_score(v, &r, 0)); // motion known, not measured
    // The copy was taken: changing the caller's plane afterwards changes nothing.
    const std::vector<uint8_t> keep = a;
    a.assign(a.size(), 0);
    const lumo_vmaf_pic_t d0 = pic_of(keep.data(), w, h, 0);
    // The ring's reference must be an untouched copy. The distorted picture equals it, which gives
    // the exact ADM of 1.0 checked below.
    EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &d0));
    // p0 now points at zeros. An ADM still at 1.0 shows that a second measure of a key is ignored,
    // not redone.
    EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &p0)); // measured already: not again
    ASSERT_EQ(0, lumo_ivqa_get_score(v, &r, 0));
    EXPECT_EQ(0.0, r.d_key);
    EXPECT_EQ(0.0, r.d_motion); // the first picture of a sequence
    EXPECT_DOUBLE_EQ(1.0, r.d_adm);
    lumo_ivqa_release_frame(v, 0);
    // A released key is gone entirely.
    EXPECT_EQ(LUMO_VMAF_NO_KEY, lumo_ivqa_get_score(v, &r, 0));
    // An all-zero picture against reference b, so ADM falls below 1.
    const lumo_vmaf_pic_t d1 = pic_of(a.data(), w, h, 1);
    EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &d1));
    EXPECT_EQ(LUMO_VMAF_ERR, lumo_ivqa_get_score(v, &r, 1)); // measured, motion still open
    EXPECT_EQ(0, lumo_ivqa_add_reference_frame(v, nullptr));
    EXPECT_EQ(LUMO_VMAF_ERR, lumo_ivqa_add_reference_frame(v, nullptr)); // ended once
    ASSERT_EQ(0, lumo_ivqa_get_score(v, &r, 1));
    EXPECT_GT(r.d_motion, 0.0); // the last picture: its motion to the one before
    EXPECT_LT(r.d_adm, 1.0);
    lumo_ivqa_close(v);
}

TEST(VmafLibrary, FullRingRefusesWithoutLosingEntries)
{
    // Keys 0 up to LUMO_VMAF_RING-2 are accepted, so the ring holds LUMO_VMAF_RING-1 entries
    // before it refuses.
    const int w = 16, h = 16;
    const lumo_vmaf_config_t cfg{w, h, 8, 1, 0, 0, 1, 1, nullptr};
    lumo_ivqa_t *v = lumo_ivqa_open(&cfg, nullptr);
    ASSERT_NE(nullptr, v);
    const std::vector<uint8_t> a = random_luma(w, h, 3);
    int64_t key = 0;
    for (; key < LUMO_VMAF_RING - 1; key++) {
        const lumo_vmaf_pic_t p = pic_of(a.data(), w, h, key);
        ASSERT_EQ(0, lumo_ivqa_add_reference_frame(v, &p)) << key;
    }
    const lumo_vmaf_pic_t over = pic_of(a.data(), w, h, key);
    EXPECT_EQ(LUMO_VMAF_RING_FULL, lumo_ivqa_add_reference_frame(v, &over));
    // The oldest entry is still there and can be measured; once released, a new one fits.
    const lumo_vmaf_pic_t first = pic_of(a.data(), w, h, 0);
    EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &first));
    lumo_ivqa_release_frame(v, 0);
    // Releasing key 0 frees the slot that the refused key now takes.
    EXPECT_EQ(0, lumo_ivqa_add_reference_frame(v, &over));
    lumo_ivqa_close(v);
}

// Distorted pictures measured on several threads at once, in any order, give the results of
// measuring them one by one.
TEST(VmafLibrary, ConcurrentMeasurementsMatchSequentialOnes)
{
    const int w = 96, h = 64, n = 8;
    std::vector<std::vector<uint8_t>> ref, dis;
    for (int i = 0; i < n; i++) {
        ref.push_back(random_luma(w, h, 10 + i));
        dis.push_back(random_luma(w, h, 100 + i));
    }
    auto run = [&](int threads) {
        const lumo_vmaf_config_t cfg{w, h, 8, 1, 0, 0, 1, threads, nullptr};
        lumo_ivqa_t *v = lumo_ivqa_open(&cfg, nullptr);
        std::vector<lumo_vmaf_result_t> out(n);
        for (int i = 0; i < n; i++) {
            const lumo_vmaf_pic_t p = pic_of(ref[i].data(), w, h, i);
            EXPECT_EQ(0, lumo_ivqa_add_reference_frame(v, &p));
        }
        // All references are added and the sequence ended before any measure, so no measure waits
        // on motion.
        EXPECT_EQ(0, lumo_ivqa_add_reference_frame(v, nullptr));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                for (int i = n - 1 - t; i >= 0; i -= threads) {
                    const lumo_vmaf_pic_t d = pic_of(dis[i].data(), w, h, i);
                    EXPECT_EQ(0, lumo_ivqa_measure_distortion_frame(v, &d));
                }
            });
        for (std::thread &th : pool)
            th.join();
        for (int i = 0; i < n; i++)
            EXPECT_EQ(0, lumo_ivqa_get_score(v, &out[i], i));
        lumo_ivqa_close(v);
        return out;
    };
    const std::vector<lumo_vmaf_result_t> one = run(1), four = run(4);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(0, memcmp(&one[i], &four[i], sizeof one[i])) << i;
}

// ---- Model ----

TEST(VmafModel, BuiltInModelsGiveTheCheckPoints)
{
    // Feature rows in the model's order: adm2, motion2, vif0..3.
    const double x[3][6] = {{1, 0, 1, 1, 1, 1},
                            {0.950769, 0, 0.632523, 0.876279, 0.920075, 0.942483},
                            {0.5, 5, 0.3, 0.5, 0.6, 0.7}};
    const double want[2][3] = {{97.428043, 78.736569, -10.398966}, {100.893774, 86.066494, 14.918219}};
    for (int m = 0; m < 2; m++) {
        lumo_vmaf_model_t model;
        ASSERT_EQ(0, lumo_vmaf_model_builtin(&model, m));
        EXPECT_EQ(m ? 262 : 211, model.i_sv);
        for (int i = 0; i < 3; i++) {
            double raw;
            const double s = lumo_vmaf_model_predict(&model, x[i], &raw);
            EXPECT_NEAR(want[m][i], raw, 2e-4) << "model " << m << " point " << i;
            // The returned score is the raw prediction clamped to [0, 100]. Model 0's third point,
            // raw -10.4, becomes 0.
            EXPECT_EQ(std::clamp(raw, 0.0, 100.0), s);
        }
    }
}

TEST(VmafModel, ModelFilesReadAsTheBuiltInModels)
{
    const char *files[2] = {"vmaf_v0.6.1.json", "vmaf_4k_v0.6.1.json"};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int m = 0; m < 2; m++) {
        lumo_vmaf_model_t file, builtin;
        ASSERT_EQ(0, lumo_vmaf_model_read(&file, (shared_dir() + "/vmaf/" + files[m]).c_str()));
        ASSERT_EQ(0, lumo_vmaf_model_builtin(&builtin, m));
        ASSERT_EQ(builtin.i_sv, file.i_sv);
        // Each support vector is 7 doubles: a coefficient, then six features.
        EXPECT_EQ(0, memcmp(builtin.p_sv, file.p_sv, sizeof(double) * 7 * file.i_sv));
        for (int i = 0; i < 20; i++) {
            // motion2 is drawn in [0, 20) and the other features in [0, 1).
            const double x[6] = {u(rng), 20 * u(rng), u(rng), u(rng), u(rng), u(rng)};
            EXPECT_EQ(lumo_vmaf_model_predict(&builtin, x, nullptr),
                      lumo_vmaf_model_predict(&file, x, nullptr));
        }
        lumo_vmaf_model_free(&file);
    }
}

// Builds a minimal model document. The text is pasted in unescaped, so callers write \\n to get
// JSON newline escapes. Seven slopes and seven zero intercepts are the default.
std::string model_json(const std::string &names, const std::string &text, const std::string &slopes = "")
{
    const std::string s = slopes.empty() ? "[0.01, 1, 1, 1, 1, 1, 1]" : slopes;
    return "{\"model_dict\": {\"feature_names\": " + names + ", \"slopes\": " + s +
           ", \"intercepts\": [0, 0, 0, 0, 0, 0, 0], \"model\": \"" + text + "\"}}";
}

TEST(VmafModel, ReaderRefusesMalformedModels)
{
    const std::string names =
        "[\"adm2\", \"motion2\", \"vif_scale0\", \"vif_scale1\", \"vif_scale2\", \"vif_scale3\"]";
    const std::string head = "svm_type nu_svr\\nkernel_type rbf\\ngamma 0.04\\nnr_class 2\\n";
    // Two support vectors, one listed sparsely. The first becomes {4, 0.5, 0, 0.25, 0, 0, 0} and
    // the second starts at index 7 with -4.
    const std::string good = head + "total_sv 2\\nrho -1.5\\nSV\\n4 1:0.5 3:0.25 \\n-4 2:1\\n";
    {
        lumo_vmaf_model_t m;
        char err[128];
        const std::string j = model_json(names, good);
        ASSERT_EQ(0, lumo_vmaf_model_parse(&m, j.data(), j.size(), err, sizeof err)) << err;
        EXPECT_EQ(2, m.i_sv);
        EXPECT_EQ(-1.5, m.d_rho);
        EXPECT_EQ(0.25, m.p_sv[3]); // sparse line: feature 3 given, feature 2 left at 0
        EXPECT_EQ(0.0, m.p_sv[2]);
        EXPECT_EQ(-4.0, m.p_sv[7]);
        lumo_vmaf_model_free(&m);
    }
    // Refused in order: empty, unterminated, a non-object model_dict, trailing text, two feature
    // names, reordered names, three slopes, a zero first slope, total_sv above the lines given,
    // feature index 7, decreasing indices, a NaN rho, a linear kernel, a bad escape, and 100
    // nested arrays.
    const std::string bad[] = {
        "",
        "{",
        "{\"model_dict\": 1}",
        model_json(names, good) + "x",
        model_json("[\"adm2\", \"motion2\"]", good),
        model_json("[\"vif_scale0\", \"motion2\", \"adm2\", \"vif_scale1\", \"vif_scale2\", \"vif_scale3\"]",
                   good),
        model_json(names, good, "[1, 2, 3]"),
        model_json(names, good, "[0, 1, 1, 1, 1, 1, 1]"),
        model_json(names, head + "total_sv 3\\nrho -1.5\\nSV\\n4 1:0.5\\n-4 2:1\\n"),
        model_json(names, head + "total_sv 1\\nrho -1.5\\nSV\\n4 7:0.5\\n"),
        model_json(names, head + "total_sv 1\\nrho -1.5\\nSV\\n4 2:0.5 1:0.5\\n"),
        model_json(names, head + "total_sv 1\\nrho nan\\nSV\\n4 1:0.5\\n"),
        model_json(names,
                   "svm_type nu_svr\\nkernel_type linear\\ngamma 0.04\\ntotal_sv 1\\nrho 1\\nSV\\n4 1:1\\n"),
        model_json(names, good + "\\q"),
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const std::string &j : bad) {
        lumo_vmaf_model_t m;
        char err[128] = "";
        EXPECT_EQ(-1, lumo_vmaf_model_parse(&m, j.data(), j.size(), err, sizeof err)) << j;
        EXPECT_NE('\0', err[0]) << j;
        // m is uninitialised before the call, so every failure must set p_owned to null itself,
        // leaving nothing to free.
        EXPECT_EQ(nullptr, m.p_owned);
    }
    lumo_vmaf_model_t m;
    EXPECT_EQ(-1, lumo_vmaf_model_read(&m, (shared_dir() + "/vmaf/no_such_model.json").c_str()));
}

} // namespace

namespace {

// A 640x640 picture of 100 blocks: smooth content everywhere except five blocks of fine detail,
// which the low-pass filter removes: those score lowest against their filtered copies.
TEST(VmafBlockWeights, BlocksLosingTheirDetailWeighMore)
{
    // The picture sits inside a 2-sample border. Coordinates are clamped, so the border repeats
    // the edge samples.
    const int w = 640, h = 640, pad = 2, stride = w + 2 * pad;
    std::vector<uint8_t> mem((size_t)stride * (h + 2 * pad));
    uint8_t *pic = mem.data() + pad * stride + pad;
    const int detail[5] = {0, 13, 47, 58, 99};
    std::mt19937 rng(5);
    for (int y = -pad; y < h + pad; y++)
        for (int x = -pad; x < w + pad; x++) {
            const int cx = std::clamp(x, 0, w - 1), cy = std::clamp(y, 0, h - 1);
            // Blocks are 64x64 and numbered row by row, 10 per row.
            const int blk = (cy / 64) * 10 + cx / 64;
            const bool fine = std::find(std::begin(detail), std::end(detail), blk) != std::end(detail);
            // Detail blocks are a one-sample checkerboard of 40 and 200. The rest is a gentle ramp
            // plus noise of 0 to 2.
            pic[y * stride + x] = fine ? (uint8_t)(((cx + cy) & 1) ? 200 : 40)
                                       : (uint8_t)(60 + cx / 8 + cy / 10 + (int)(rng() % 3));
        }
    lumo_vmaf_fns_t vf;
    lumo_vmaf_dsp_init(&vf, lumo_cpu_detect());
    lumo_analysis_fns_t af;
    lumo_analysis_init(&af, 0);
    lumo_ivqa_t *inst = lumo_block_weights_open(64, &vf);
    ASSERT_NE(nullptr, inst);
    std::vector<uint8_t> low((size_t)w * h);
    std::vector<double> wt(100);
    lumo_block_weights(inst, &af, 64, pic, stride, w, h, 7, 0, 0, low.data(), wt.data());
    for (int j = 0; j < 100; j++) {
        const bool fine = std::find(std::begin(detail), std::end(detail), j) != std::end(detail);
        // The five lowest are below the score at sorted index 5 (the sixth lowest).
        if (fine) {
            // Weights of detail blocks lie in (1, 1.35], and all others stay exactly 1.
            EXPECT_GT(wt[j], 1.0) << j;
            EXPECT_LE(wt[j], 1.35) << j;
        } else {
            EXPECT_EQ(1.0, wt[j]) << j;
        }
    }
    // Overlays, levels above 2 and pictures of a single block column or row keep weight 1.
    struct Case {
        int w, h, overlay, level;
    } flat[] = {{w, h, 1, 0}, {w, h, 0, 3}, {64, h, 0, 0}, {w, 64, 0, 2}};
    for (const Case &c : flat) {
        // Block count with partial blocks rounded up.
        const int n = ((c.w + 63) / 64) * ((c.h + 63) / 64);
        // -5 marks slots the call never wrote.
        std::vector<double> f(n, -5.0);
        lumo_block_weights(inst, &af, 64, pic, stride, c.w, c.h, 8, c.overlay, c.level, low.data(), f.data());
        for (double v : f)
            EXPECT_EQ(1.0, v) << c.w << "x" << c.h;
    }
    // Edge blocks of a size that is no multiple of 64 are scored over the window ending at the edge.
    std::vector<double> edge(4 * 3);
    // 200x150 gives ceil(200/64) = 4 by ceil(150/64) = 3 blocks.
    lumo_block_weights(inst, &af, 64, pic, stride, 200, 150, 9, 0, 0, low.data(), edge.data());
    for (double v : edge)
        EXPECT_TRUE(v >= 1.0 && v <= 1.35);
    lumo_ivqa_close(inst);
}

} // namespace
