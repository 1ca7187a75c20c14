// Motion estimation on synthetic pictures: known whole- and sub-pel translations, the exhaustive
// search as a bound, the limits, and the start-point failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/bitcost.h"
#include "bitstream/block.h"
#include "bitstream/cdf.h"
#include "common/cpu.h"
#include "dsp/dist.h"
#include "dsp/mc.h"
#include "encoder/me.h"

namespace {

constexpr int kBorder = 160;

// A picture with a replicated border, as the encoder's references have.
struct Plane {
    int w, h;
    ptrdiff_t stride;
    std::vector<uint8_t> mem;
    Plane(int w_, int h_)
        : w(w_), h(h_), stride(w_ + 2 * kBorder), mem((size_t)(w_ + 2 * kBorder) * (h_ + 2 * kBorder))
    {
    }
    uint8_t *at(int x, int y) { return mem.data() + (ptrdiff_t)(y + kBorder) * stride + x + kBorder; }
    void extend()
    {
        for (int y = 0; y < h; y++) {
            std::memset(at(-kBorder, y), *at(0, y), kBorder);
            std::memset(at(w, y), *at(w - 1, y), kBorder);
        }
        for (int y = 1; y <= kBorder; y++) {
            std::memcpy(at(-kBorder, -y), at(-kBorder, 0), (size_t)stride);
            std::memcpy(at(-kBorder, h - 1 + y), at(-kBorder, h - 1), (size_t)stride);
        }
    }
};

// Smooth content: a cone with slow waves and a finer but still smooth detail on top.
Plane smooth_picture(int w, int h, uint32_t seed, int texture)
{
    Plane p(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ph(0, 6.28);
    const double a = ph(rng), b = ph(rng), c = ph(rng);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // a cone around the picture centre: coarse steps see where the match lies
            const double r = std::hypot(x - w / 2.0, y - h / 2.0);
            double v = 230 - 2.5 * r + 10 * std::sin(x * 0.03 + a) * std::cos(y * 0.025 + b);
            // correlated detail: descents can follow it, and only the true vector matches exactly
            v += texture *
                 (std::sin(x * 0.31 + c) * std::sin(y * 0.27 + a) + std::sin(x * 0.17 - y * 0.23 + b));
            *p.at(x, y) = (uint8_t)std::clamp((int)std::lround(v), 0, 255);
        }
    p.extend();
    return p;
}

struct Me : public ::testing::Test {
    void SetUp() override
    {
        lumo_dist_init(&dist, lumo_cpu_all());
        lumo_mc_init(&mc, lumo_cpu_all());
        k = {&dist, &mc};
    }
    static uint32_t lumo_cpu_all() { return lumo_cpu_detect(); }

    // A w x h block at (x, y) of pic searched in ref with the limits of a picture of ref's size.
    lumo_me_params_t params(Plane &pic, Plane &ref, int x, int y, int w, int h, int method, int level,
                            int range)
    {
        lumo_me_params_t p{};
        p.i_range = range;
        p.i_method = method;
        p.i_caller = LUMO_ME_BLOCK;
        p.i_level = level;
        p.i_w = w, p.i_h = h;
        p.p_src = pic.at(x, y), p.i_src_stride = pic.stride;
        p.p_ref = ref.at(x, y), p.i_ref_stride = ref.stride;
        p.b_allow_hp = 1;
        p.b_extended = level > 2;
        p.b_subpel_sad = method == 3;
        p.i_lambda = 4;
        lumo_me_set_limits(&p, x, y, ref.w, ref.h);
        return p;
    }

    lumo_dist_fns_t dist;
    lumo_mc_fns_t mc;
    lumo_me_kernels_t k;
};

// Source = reference displaced by a whole-pel vector: every method reaches it from zero.
TEST_F(Me, WholePelTranslationsFound)
{
    Plane ref = smooth_picture(160, 128, 1, 3);
    struct M {
        int method, level, range, reach;
    };
    const M methods[] = {{0, 1, 8, 3},   {1, 1, 16, 1},  {2, 1, 16, 12}, {3, 1, 48, 12},
                         {4, 4, 48, 12}, {5, 4, 16, 10}, {6, 4, 16, 10}, {7, 4, 16, 16}};
    for (const M &m : methods)
        for (int dy = -m.reach; dy <= m.reach; dy += std::max(1, m.reach / 3))
            for (int dx = -m.reach; dx <= m.reach; dx += std::max(1, m.reach / 2)) {
                SCOPED_TRACE(testing::Message() << "method " << m.method << " dx " << dx << " dy " << dy);
                Plane src(160, 128);
                for (int y = 48; y < 64; y++)
                    for (int x = 64; x < 80; x++)
                        *src.at(x, y) = *ref.at(x + dx, y + dy);
                lumo_me_params_t p = params(src, ref, 64, 48, 16, 16, m.method, m.level, m.range);
                ASSERT_EQ(lumo_motion_search(&k, &p, nullptr, 0), 0);
                // the variance is blind to the near-constant offset an eighth-pel shift of a smooth
                // ramp makes, so with the MV rate it may settle one eighth off; the SAD may not
                const int tol = !p.b_subpel_sad && m.level >= 3 ? 1 : 0;
                EXPECT_NEAR(lumo_mv_x(p.i_best_mv), dx * 8, tol);
                EXPECT_NEAR(lumo_mv_y(p.i_best_mv), dy * 8, tol);
            }
}

// Source = the reference filtered at a sub-pel phase: the refinement lands on the exact phase.
TEST_F(Me, SubPelTranslationsFound)
{
    Plane ref = smooth_picture(128, 128, 2, 6);
    for (int level : {0, 1, 3})
        for (int fy : {0, 2, 4, 6, 3})
            for (int fx : {0, 4, 2, 6, 5}) {
                const int step = level == 0 ? 4 : level <= 2 ? 2 : 1;
                if (fx % step || fy % step)
                    continue;
                SCOPED_TRACE(testing::Message() << "level " << level << " fx " << fx << " fy " << fy);
                const int dx = 8 * 3 + fx, dy = -8 * 2 + fy; // eighth pels
                Plane src(128, 128);
                mc.put8[LUMO_MC_REGULAR](src.at(48, 48), src.stride, ref.at(48 + (dx >> 3), 48 + (dy >> 3)),
                                         ref.stride, 16, 16, dx & 7, dy & 7);
                lumo_me_params_t p = params(src, ref, 48, 48, 16, 16, 2, level, 16);
                p.b_subpel_sad = 0;
                ASSERT_EQ(lumo_motion_search(&k, &p, nullptr, 0), 0);
                EXPECT_EQ(lumo_mv_x(p.i_best_mv), dx);
                EXPECT_EQ(lumo_mv_y(p.i_best_mv), dy);
                EXPECT_EQ(lumo_me_var(&k, &p, p.i_best_mv), 0u);
            }
}

// On content whose rows come in equal pairs the half-row measure equals the full SAD, so the
// exhaustive method must end no worse than an independent exhaustive scan of its window; every
// method ends no worse than the zero vector.
TEST_F(Me, NeverWorseThanTheStartOrTheExhaustiveSearch)
{
    lumo_cdf_set_t *cdf = new lumo_cdf_set_t;
    lumo_cdf_init_non_coeff(cdf);
    lumo_mv_costs_t *mvc = new lumo_mv_costs_t;
    lumo_build_mv_costs(&cdf->mv[0], mvc, LUMO_MV_PREC_EPEL);
    std::mt19937 rng(7);
    for (int trial = 0; trial < 24; trial++) {
        Plane ref(96, 96), src(96, 96);
        for (int y = 0; y < 96; y += 2)
            for (int x = 0; x < 96; x++) {
                *ref.at(x, y) = *ref.at(x, y + 1) = (uint8_t)(rng() & 255);
                *src.at(x, y) = *src.at(x, y + 1) = (uint8_t)(rng() & 255);
            }
        ref.extend(), src.extend();
        const int method = trial % 8;
        lumo_me_params_t p = params(src, ref, 40, 40, 8, 8, method, 4, 6);
        p.p_mv_costs = mvc;
        p.i_pred = lumo_mv_pack((int)(rng() % 33) - 16, (int)(rng() % 33) - 16);
        p.b_subpel_sad = 1;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " method " << method);
        ASSERT_EQ(lumo_motion_search(&k, &p, nullptr, 0), 0);
        auto full = [&](int32_t mv) { return (int64_t)lumo_me_sad(&k, &p, mv) + lumo_me_mv_cost(&p, mv); };
        EXPECT_EQ(p.i_best_cost, full(p.i_best_mv));
        EXPECT_LE(p.i_best_cost, full(0));
        if (method == 7) {
            // the window around the start (zero or the rounded predictor, whichever was cheaper)
            int64_t best = INT64_MAX;
            const int starts[2][2] = {{0, 0},
                                      {(lumo_mv_x(p.i_pred) + (lumo_mv_x(p.i_pred) >= 0 ? 4 : -4)) / 8,
                                       (lumo_mv_y(p.i_pred) + (lumo_mv_y(p.i_pred) >= 0 ? 4 : -4)) / 8}};
            const int s = full(lumo_mv_pack(starts[0][1] * 8, starts[0][0] * 8)) <=
                                  full(lumo_mv_pack(starts[1][1] * 8, starts[1][0] * 8))
                              ? 0
                              : 1;
            for (int y = starts[s][1] - 6; y <= starts[s][1] + 6; y++)
                for (int x = starts[s][0] - 6; x <= starts[s][0] + 6; x++)
                    best = std::min(best, full(lumo_mv_pack(y * 8, x * 8)));
            EXPECT_LE(p.i_best_cost, best);
        }
    }
    delete mvc;
    delete cdf;
}

// Vectors stay inside the limits at picture corners, in a picture one sample wide and in narrow
// windows around far predictors; without any start inside the limits the search refuses.
TEST_F(Me, LimitsHold)
{
    Plane ref = smooth_picture(64, 64, 3, 20);
    Plane src = smooth_picture(64, 64, 4, 20);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 64; trial++) {
        const int x = trial % 2 ? 0 : 48, y = trial % 4 < 2 ? 0 : 48;
        lumo_me_params_t p = params(src, ref, x, y, 16, 16, trial % 8, 4, 32);
        p.i_pred = lumo_mv_pack((int)(rng() % 4001) - 2000, (int)(rng() % 4001) - 2000);
        lumo_me_set_limits(&p, x, y, 64, 64);
        // a tighter window than the border allows, as callers with a superblock reach set
        p.i_mv_min_x = std::max(p.i_mv_min_x, -80), p.i_mv_max_x = std::min(p.i_mv_max_x, 120);
        p.i_mv_min_y = std::max(p.i_mv_min_y, -100), p.i_mv_max_y = std::min(p.i_mv_max_y, 60);
        if (lumo_motion_search(&k, &p, nullptr, 0) < 0)
            continue;
        EXPECT_GE(lumo_mv_x(p.i_best_mv), p.i_mv_min_x);
        EXPECT_LE(lumo_mv_x(p.i_best_mv), p.i_mv_max_x);
        EXPECT_GE(lumo_mv_y(p.i_best_mv), p.i_mv_min_y);
        EXPECT_LE(lumo_mv_y(p.i_best_mv), p.i_mv_max_y);
    }
    // one sample wide: the 4x4 block lives in the replicated border
    Plane thin(1, 32), thin_src(1, 32);
    for (int yy = 0; yy < 32; yy++)
        *thin.at(0, yy) = (uint8_t)(yy * 7), *thin_src.at(0, yy) = (uint8_t)(yy * 7 + 14);
    thin.extend(), thin_src.extend();
    lumo_me_params_t p = params(thin_src, thin, 0, 8, 4, 4, 2, 1, 16);
    lumo_me_set_limits(&p, 0, 8, 1, 32);
    p.b_subpel_sad = 1; // the rows differ by a constant: only the SAD tells the shift
    ASSERT_EQ(lumo_motion_search(&k, &p, nullptr, 0), 0);
    EXPECT_GE(lumo_mv_x(p.i_best_mv), p.i_mv_min_x);
    EXPECT_LE(lumo_mv_x(p.i_best_mv), p.i_mv_max_x);
    EXPECT_EQ(lumo_mv_y(p.i_best_mv), 16); // two rows further down
    // neither zero nor the predictor inside
    p.i_mv_min_x = 64, p.i_mv_max_x = 128, p.i_mv_min_y = 64, p.i_mv_max_y = 128;
    p.i_pred = lumo_mv_pack(-64, -64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_motion_search(&k, &p, nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No initial mv found!\n");
}

TEST(MeRules, MethodsAndLambda)
{
    EXPECT_EQ(lumo_me_method(4, 8), 0);
    EXPECT_EQ(lumo_me_method(4, 9), 1);
    EXPECT_EQ(lumo_me_method(4, 32), 1);
    EXPECT_EQ(lumo_me_method(1, 64), 2);
    EXPECT_EQ(lumo_me_method(4, 64), 3);
    EXPECT_EQ(lumo_me_helper_method(0, 0), 1);
    EXPECT_EQ(lumo_me_helper_method(1, 0), 2);
    EXPECT_EQ(lumo_me_helper_method(3, 0), 3);
    EXPECT_EQ(lumo_me_helper_method(4, 1), 4);
    EXPECT_EQ(lumo_me_lambda(0), 2);    // 4 * 0.01045 + 2.4107
    EXPECT_EQ(lumo_me_lambda(255), 21); // 1828 * 0.01045 + 2.4107
}

} // namespace
