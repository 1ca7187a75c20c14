// Temporal filter: denoising of a static noisy scene, no smearing of what the centre does not
// show, the QP and centre guards, stripe independence, and the choice of neighbours.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/convert.h"
#include "api/param.h"
#include "common/picture.h"
#include "dsp/dsp.h"
#include "dsp/quant.h"
#include "lookahead/tfilter.h"

namespace {

struct Lcg {
    uint32_t s;
    int next(int lo, int hi) // lo..hi
    {
        s = s * 1664525u + 1013904223u;
        return lo + (int)((s >> 8) % (uint32_t)(hi - lo + 1));
    }
};

// Textured content without noise: smooth ramps with a few edges.
int clean(int p, int x, int y)
{
    if (p)
        return 128 + ((x / 7 + y / 5) % 3) * 10 - 10;
    return 60 + (x * 3 + y * 2) % 90 + ((x / 9 + y / 11) & 1) * 40;
}

struct TfFixture : ::testing::Test {
    lumo_param_t param{};
    lumo_dsp_t dsp{};
    lumo_pic_pool_t pool{};
    lumo_tf_cfg_t cfg{};
    std::vector<lumo_frame_t *> held;

    void open(int w, int h, int preset, int res_class = -1)
    {
        lumo_param_default(&param, preset, 0);
        param.i_width = w, param.i_height = h, param.i_sb_size = 64;
        lumo_dsp_init(&dsp, 0);
        lumo_pic_geom_t g{w, h, LUMO_CSP_I420, 64, 1, 1};
        ASSERT_EQ(0, lumo_pool_open(&pool, LUMO_POOL_SOURCE, &g));
        const lumo_settings_t settings = lumo_settings_of(param);
        lumo_tf_cfg_init(&cfg, &settings, &dsp);
        if (res_class >= 0) {
            // the modes of that picture size, on this small picture
            const lumo_speed_t sp = lumo_speed_derive(preset, 0, res_class, 0);
            cfg.b_decay = sp.b_tf_decay, cfg.b_one_vector = sp.b_tf_one_vector,
            cfg.b_local_16 = sp.b_tf_local_16;
        }
    }
    void TearDown() override
    {
        for (lumo_frame_t *f : held)
            lumo_pic_release(f);
        lumo_pool_close(&pool);
    }
    // Frees everything so that one test can open the filter again with other settings.
    void start_over()
    {
        TearDown();
        held.clear();
        pool = {};
    }
    // A picture of fill(plane, x, y) plus uniform noise of +-amp per term (three terms).
    lumo_frame_t *picture(int (*fill)(int, int, int), int amp, uint32_t seed)
    {
        lumo_frame_t *f = lumo_pic_take(&pool);
        Lcg r{seed};
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < f->pic.i_height[p]; y++)
                for (int x = 0; x < f->pic.i_width[p]; x++) {
                    const int n = amp ? r.next(-amp, amp) + r.next(-amp, amp) + r.next(-amp, amp) : 0;
                    f->pic.p_plane[p][y * f->pic.i_stride[p] + x] =
                        (uint8_t)std::clamp(fill(p, x, y) + n, 0, 255);
                }
        lumo_pic_extend_borders(f);
        held.push_back(f);
        return f;
    }
    // A hidden copy of src planned at qp.
    lumo_frame_t *copy_of(lumo_frame_t *src, int qp, double sigma)
    {
        lumo_frame_t *c = lumo_pic_take(&pool);
        EXPECT_EQ(0, lumo_pic_copy(c, src, 0));
        c->p_source = src;
        c->i_type = LUMO_TYPE_P;
        c->i_level = 1;
        c->rc.i_planned_qp = qp;
        c->rc.d_planned_step = lumo_ac_q(qp) / 4.0;
        for (int i = 0; i < 3; i++)
            c->d_sigma[i] = sigma;
        for (int32_t &b : c->i_boost)
            b = 2000;
        held.push_back(c);
        return c;
    }
    void run(lumo_frame_t *centre, const std::vector<lumo_frame_t *> &nbs, int stripes = 0)
    {
        lumo_frame_t *slots[LUMO_TF_SLOTS] = {};
        slots[LUMO_TF_CENTRE] = centre;
        static const int order[] = {5, 7, 4, 8, 3, 9};
        for (size_t i = 0; i < nbs.size(); i++)
            slots[order[i]] = nbs[i];
        lumo_tf_frame_t t;
        lumo_tf_frame_setup(&cfg, centre, &t);
        if (stripes)
            cfg.i_stripes = stripes;
        for (int s = 0; s < cfg.i_stripes; s++)
            lumo_tf_filter_stripe(&cfg, &t, slots, s);
    }
    // Mean squared difference of the visible planes against the clean content.
    double mse(const lumo_frame_t *f, int plane)
    {
        double e = 0;
        const int w = f->pic.i_width[plane], h = f->pic.i_height[plane];
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int d = f->pic.p_plane[plane][y * f->pic.i_stride[plane] + x] - clean(plane, x, y);
                e += d * d;
            }
        return e / (w * h);
    }
};

struct ModeCase {
    const char *name;
    int preset, res_class; // decay mode from preset 2 and resolution class 1
};

TEST_F(TfFixture, StaticNoisySceneGetsLessNoisy)
{
    for (const ModeCase m : {ModeCase{"strength", 1, 0}, ModeCase{"decay", 5, 1}}) {
        SCOPED_TRACE(m.name);
        open(96, 64, m.preset, m.res_class);
        lumo_frame_t *src = picture(clean, 2, 1);
        lumo_frame_t *centre = copy_of(src, 120, 3.0);
        std::vector<lumo_frame_t *> nbs;
        for (int k = 0; k < 4; k++)
            nbs.push_back(picture(clean, 2, 100 + k));
        const double before[3] = {mse(centre, 0), mse(centre, 1), mse(centre, 2)};
        run(centre, nbs);
        for (int p = 0; p < 3; p++)
            EXPECT_LT(mse(centre, p), 0.6 * before[p]) << "plane " << p;
        // the displayed source keeps its samples
        EXPECT_DOUBLE_EQ(before[0], mse(src, 0));
        start_over();
    }
}

// An object that only the neighbours show (it moved in from outside the block) must not leak into
// the centre.
int with_square(int p, int x, int y)
{
    if (!p && x >= 40 && x < 64 && y >= 20 && y < 44)
        return 250;
    return clean(p, x, y);
}

TEST_F(TfFixture, ObjectTheCentreDoesNotShowDoesNotSmear)
{
    for (const ModeCase m : {ModeCase{"strength", 1, 0}, ModeCase{"decay", 5, 1}}) {
        SCOPED_TRACE(m.name);
        open(96, 64, m.preset, m.res_class);
        lumo_frame_t *src = picture(clean, 0, 1);
        lumo_frame_t *centre = copy_of(src, 120, 3.0);
        run(centre, {picture(with_square, 0, 2), picture(with_square, 0, 3)});
        int worst = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 96; x++)
                worst = std::max(worst, std::abs(centre->pic.p_plane[0][y * centre->pic.i_stride[0] + x] -
                                                 clean(0, x, y)));
        EXPECT_LE(worst, 2);
        start_over();
    }
}

TEST_F(TfFixture, CentresThatStayUnchanged)
{
    open(96, 64, 1);
    lumo_frame_t *src = picture(clean, 2, 1);
    std::vector<lumo_frame_t *> nbs = {picture(clean, 2, 5), picture(clean, 2, 6)};
    const auto same_as_src = [&](const lumo_frame_t *f) {
        for (int y = 0; y < 64; y++)
            if (memcmp(f->pic.p_plane[0] + y * f->pic.i_stride[0],
                       src->pic.p_plane[0] + y * src->pic.i_stride[0], 96))
                return false;
        return true;
    };
    // planned at QP 40: fine enough to keep its noise
    lumo_frame_t *fine = copy_of(src, 40, 3.0);
    run(fine, nbs);
    EXPECT_TRUE(same_as_src(fine));
    lumo_frame_t *coarse = copy_of(src, 41, 3.0);
    run(coarse, nbs);
    EXPECT_FALSE(same_as_src(coarse));
    // a displayed picture (no source) is never filtered in place; the message says so
    lumo_frame_t *shown = picture(clean, 2, 1);
    shown->rc.i_planned_qp = 120;
    ::testing::internal::CaptureStderr();
    run(shown, nbs);
    EXPECT_EQ("Temporal Filter Ref Error!\n", ::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(same_as_src(shown));
}

TEST_F(TfFixture, StripesGiveTheOneStripeResult)
{
    open(80, 200, 5, 1); // 7 block rows: stripes of 2, 2, 2, 1 and of 4, 3
    lumo_frame_t *src = picture(clean, 3, 1);
    std::vector<lumo_frame_t *> nbs = {picture(clean, 3, 7), picture(clean, 3, 8), picture(clean, 3, 9)};
    std::vector<std::vector<uint8_t>> out;
    for (int stripes : {1, 2, 4}) {
        lumo_frame_t *c = copy_of(src, 150, 4.0);
        run(c, nbs, stripes);
        out.emplace_back(c->p_block, c->p_block + c->i_block_size);
    }
    EXPECT_TRUE(out[0] == out[1]);
    EXPECT_TRUE(out[0] == out[2]);
    EXPECT_FALSE(out[0] == std::vector<uint8_t>(src->p_block, src->p_block + src->i_block_size));
}

TEST(TfStripes, RowsCoverThePictureOnce)
{
    EXPECT_EQ(1, lumo_tf_stripe_count(255));
    EXPECT_EQ(2, lumo_tf_stripe_count(256));
    EXPECT_EQ(4, lumo_tf_stripe_count(720));
    for (int h : {32, 33, 200, 719, 1080})
        for (int n = 1; n <= 4; n++) {
            int next = 0;
            for (int s = 0; s < n; s++) {
                int a, e;
                lumo_tf_stripe_rows(h, s, n, &a, &e);
                EXPECT_EQ(next, a) << h << " " << n << " " << s;
                next = std::max(next, e);
            }
            EXPECT_EQ((h + 31) / 32, next) << h << " " << n;
        }
}

// The walks for neighbours, on lists of records with only their similarity and links set.
struct PickCase {
    const char *name;
    std::vector<double> sim; // d_sim per record; negative: a hidden copy of the next record
    int centre;
    int b_idr, max;
    std::vector<int> slots; // expected, slot order 0..12
};

TEST(TfPick, WalksStopAtDissimilarFramesAndSkipCopies)
{
    const std::vector<PickCase> cases = {
        {"IDR: alternating 5, 7, 4, 8, stops at 0.79",
         {1, 0.9, 0.9, 0.9, 0.9, 0.79, 0.9},
         0,
         1,
         12,
         {-1, -1, -1, -1, 3, 1, 0, 2, 4, -1, -1, -1, -1}},
        {"IDR copy: its overlay is no neighbour",
         {-1, 1, 0.95, 0.95},
         0,
         1,
         12,
         {-1, -1, -1, -1, -1, 2, 0, 3, -1, -1, -1, -1, -1}},
        {"ARF copy: back and forth, copies stepped over",
         {1, 0.9, -1, 0.9, 0.85, -1, 0.9, 0.9},
         5,
         0,
         12,
         // back from the copy at 5: 4, 3, 1 (2 is a copy), 0; forward: 7 (6 is its overlay)
         {-1, -1, 0, 1, 3, 4, 5, 7, -1, -1, -1, -1, -1}},
        {"Bref copy: two at most",
         {1, 0.9, 0.9, -1, 0.9, 0.9, 0.9},
         3,
         0,
         2,
         {-1, -1, -1, -1, -1, 2, 3, 5, -1, -1, -1, -1, -1}},
        {"back walk stops at a dissimilar link",
         {1, 0.5, -1, 0.9, 0.9, 0.9},
         2,
         0,
         12,
         {-1, -1, -1, -1, -1, 1, 2, 4, 5, -1, -1, -1, -1}},
    };
    for (const PickCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.sim.size();
        std::vector<lumo_frame_t> rec((size_t)n);
        std::vector<lumo_frame_t *> list((size_t)n);
        for (int i = 0; i < n; i++) {
            std::memset(&rec[i], 0, sizeof(lumo_frame_t));
            list[i] = &rec[i];
        }
        for (int i = 0; i < n; i++) {
            rec[i].d_sim = c.sim[i];
            if (c.sim[i] < 0) { // hidden copy of the next record, which becomes its overlay
                rec[i].p_source = &rec[i + 1];
                rec[i + 1].p_overlay = &rec[i];
                rec[i].d_sim = c.sim[i + 1];
            }
        }
        int slots[LUMO_TF_SLOTS];
        lumo_tf_pick(list.data(), n, c.centre, c.b_idr, c.max, slots);
        EXPECT_EQ(c.slots, std::vector<int>(slots, slots + LUMO_TF_SLOTS));
    }
}

} // namespace
