// Quantiser steps, boost tables, superblock weights and the rate and quality models.
#include <gtest/gtest.h>

#include <cmath>

#include "ratecontrol/rc_model.h"
#include "ratecontrol/rc_quant.h"

namespace {

TEST(RcQuant, StepAndIndexAreInverse)
{
    EXPECT_EQ(lumo_rc_qval(0), 1.0);
    EXPECT_EQ(lumo_rc_qval(108), 32.0);
    EXPECT_EQ(lumo_rc_qval(255), 457.0);
    for (int q = 0; q < 256; q++) {
        EXPECT_EQ(lumo_rc_qindex(lumo_rc_qval(q), 0, 256), q);
        // a hair above a step needs the next index
        EXPECT_EQ(lumo_rc_qindex(lumo_rc_qval(q) + 1e-9, 0, 256), q + 1);
    }
    EXPECT_EQ(lumo_rc_qindex(0.5, 40, 200), 40);    // below every step: the lower bound
    EXPECT_EQ(lumo_rc_qindex(500.0, 40, 200), 200); // above every step in range: hi
    EXPECT_EQ(lumo_rc_qindex(500.0, 5, 254), 254);
}

// Entries worked out by hand from the cubic of each table: at base 108 the step is 32.
TEST(RcQuant, BoostTables)
{
    struct {
        int table, q, expect;
    } cases[] = {
        {LUMO_RC_ARF_LOW, 108, 28},  // 8.7276 -> ac_q >= 34.9 -> 35
        {LUMO_RC_ARF_HIGH, 108, 59}, // 16.389 -> ac_q >= 65.6 -> 66
        {LUMO_RC_KEY_LOW, 108, 11},  // 4.4232 -> ac_q >= 17.7 -> 18
        {LUMO_RC_KEY_HIGH, 108, 46}, // 13.189 -> ac_q >= 52.8 -> 53
        {LUMO_RC_ARF_LOW, 0, 0},     // target 0.3: at most 2.0 gives 0
        {LUMO_RC_KEY_HIGH, 5, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo_rc_minq(c.table, c.q), c.expect) << "table " << c.table << " q " << c.q;
    // every entry lies at or below its base, and the low tables boost more than the high ones
    for (int q = 0; q < 256; q++) {
        for (int t = 0; t < LUMO_RC_MINQ_TABLES; t++)
            EXPECT_LE(lumo_rc_minq(t, q), q);
        EXPECT_LE(lumo_rc_minq(LUMO_RC_ARF_LOW, q), lumo_rc_minq(LUMO_RC_ARF_HIGH, q));
        EXPECT_LE(lumo_rc_minq(LUMO_RC_KEY_LOW, q), lumo_rc_minq(LUMO_RC_KEY_HIGH, q));
    }
}

TEST(RcQuant, SuperblockLambda)
{
    struct {
        int qp, bframes, level, idr;
        int64_t expect;
    } cases[] = {
        {108, 1, 0, 1, 40425}, // dc_q(108) = 105: 105^2 * 88 / 24
        {108, 1, 4, 0, 60637}, // times 192 / 128
        {108, 0, 1, 0, 50531}, // times 160 / 128
        {20, 1, 0, 1, 1323},   // index 14: dc_q 19
        {20, 0, 0, 1, 718},    // index 9: dc_q 14
        {5, 1, 0, 1, 234},     // index 2: dc_q 8
        {0, 0, 6, 0, 409},     // index 2: 234, times 224 / 128
    };
    for (const auto &c : cases)
        EXPECT_EQ(lumo_rc_sb_lambda(c.qp, c.bframes, c.level, c.idr), c.expect) << "qp " << c.qp;
}

TEST(RcModel, EstimatesFollowTheStep)
{
    lumo_rc_model_t m;
    lumo_rc_model_init(&m, 3);
    EXPECT_EQ(m.i_set, 3);
    const int n = 396;
    for (int l = 0; l < LUMO_RC_LEVELS; l++) {
        double prev_bits = 1e300, prev_score = 1e300;
        for (int q = 4; q < 256; q += 16) {
            const double s = lumo_rc_qval(q);
            const double bits = lumo_rc_model_bits(&m, l, s, 20.0, n);
            const double score = lumo_rc_model_score(&m, l, s, 20.0);
            EXPECT_LE(bits, prev_bits);
            EXPECT_LT(score, prev_score);
            EXPECT_GE(bits, 0.004 * n);
            prev_bits = bits, prev_score = score;
        }
    }
    // the quality model itself: (q / D0)^(1 / gamma) * x at level 1 of set 3, whose D0 starts at
    // 12 times the table's (this encoder's anchors)
    EXPECT_NEAR(lumo_rc_model_mse(&m, 1, 20.031 * 12.0, 7.0), 7.0, 1e-9);
    EXPECT_DOUBLE_EQ(lumo_rc_psnr_of_mse(0), 100.0);
    EXPECT_NEAR(lumo_rc_psnr_of_mse(lumo_rc_mse_of_psnr(37.5)), 37.5, 1e-9);
}

// Frames whose bits follow the rate law with another scale pull R0 to that scale; with steps and
// complexities that vary from frame to frame it stays near it (the fit of averages is not exact).
TEST(RcModel, RateUpdateConverges)
{
    for (int level : {0, 1, 5}) {
        lumo_rc_model_t m;
        lumo_rc_model_init(&m, 3);
        lumo_rc_model_acc_t a;
        lumo_rc_model_acc_init(&a);
        const double truth = m.lv[level].d_r0 * 1.6, rho = m.lv[level].d_rho;
        const int n = 396;
        for (int i = 0; i < 200; i++) {
            const double q = lumo_rc_qval(120), x = 14.0;
            lumo_rc_model_obs_t o{level, level == 0, q, x, truth * std::pow(q / x, rho) * n, 35.0};
            lumo_rc_model_update_rate(&m, &a, &o, n, 0.1);
        }
        EXPECT_NEAR(m.lv[level].d_r0, truth, 0.01 * truth) << "level " << level;
        double sum = 0;
        for (int i = 0; i < 400; i++) {
            const double q = lumo_rc_qval(60 + (i * 37) % 150), x = 10.0 + (i * 13) % 30;
            lumo_rc_model_obs_t o{level, level == 0, q, x, truth * std::pow(q / x, rho) * n, 35.0};
            lumo_rc_model_update_rate(&m, &a, &o, n, 0.1);
            sum += m.lv[level].d_r0;
        }
        EXPECT_NEAR(sum / 400, truth, 0.1 * truth) << "level " << level;
        EXPECT_EQ(m.lv[level].d_rho, rho); // the exponent is not fitted
    }
}

TEST(RcModel, RatePeriodAdapts)
{
    lumo_rc_model_t m;
    lumo_rc_model_init(&m, 3);
    lumo_rc_model_acc_t a;
    lumo_rc_model_acc_init(&a);
    EXPECT_EQ(a.i_rate_period[5], 8);
    const double q = 40, x = 10;
    // the first update of a level takes the fit of its frames
    for (int i = 0; i < 8; i++) {
        lumo_rc_model_obs_t o{5, 0, q, x, 2 * lumo_rc_model_bits(&m, 5, q, x, 100), 35};
        lumo_rc_model_update_rate(&m, &a, &o, 100, 0.1);
    }
    // (level 5 starts at 0.07 times the table's R0)
    EXPECT_NEAR(lumo_rc_model_bits(&m, 5, q, x, 100), 2 * 100 * 177.63 * 0.07 * std::pow(q / x, -1.482),
                1e-6);
    EXPECT_EQ(a.i_rate_period[5], 8);
    // eight frames far off the model: one bounded update, and the period halves
    const double r0 = m.lv[5].d_r0;
    for (int i = 0; i < 8; i++) {
        lumo_rc_model_obs_t o{5, 0, q, x, 4 * lumo_rc_model_bits(&m, 5, q, x, 100), 35};
        lumo_rc_model_update_rate(&m, &a, &o, 100, 0.1);
    }
    EXPECT_EQ(a.i_rate_period[5], 4);
    EXPECT_NEAR(m.lv[5].d_r0, r0 + 0.4 * 25.74 * 0.07, 1e-9); // the largest step of level 5
    // frames on the model: the period doubles back, up to twice its start
    for (int round = 0; round < 4; round++)
        for (int i = 0; i < a.i_rate_period[5]; i++) {
            lumo_rc_model_obs_t o{5, 0, q, x, lumo_rc_model_bits(&m, 5, q, x, 100), 35};
            lumo_rc_model_update_rate(&m, &a, &o, 100, 0.1);
        }
    EXPECT_EQ(a.i_rate_period[5], 16);
    // level 0 keeps a period of one
    lumo_rc_model_obs_t o{0, 1, q, x, 1e6, 35};
    lumo_rc_model_update_rate(&m, &a, &o, 100, 0.1);
    EXPECT_EQ(a.i_rate_period[0], 1);
}

// IDR frames measured against a quality law with another scale pull their D0 there; the levels
// above move only when a frame of level 0 or 1 ends their collection.
TEST(RcModel, QualityUpdate)
{
    lumo_rc_model_t m;
    lumo_rc_model_init(&m, 3);
    lumo_rc_model_acc_t a;
    lumo_rc_model_acc_init(&a);
    lumo_rc_model_t truth = m;
    truth.lv[0].d_d0 *= 0.7;
    truth.lv[3].d_d0 *= 1.3;
    for (int i = 0; i < 200; i++) {
        const double q = lumo_rc_qval(50 + (i * 31) % 160), x = 5.0 + (i % 7);
        lumo_rc_model_obs_t o{0, 1, q, x, 1000, lumo_rc_model_score(&truth, 0, q, x)};
        lumo_rc_model_update_quality(&m, &a, &o);
    }
    EXPECT_NEAR(m.lv[0].d_d0, truth.lv[0].d_d0, 0.03 * truth.lv[0].d_d0);

    const double before = m.lv[3].d_d0;
    lumo_rc_model_obs_t o3{3, 0, 40, 8, 1000, lumo_rc_model_score(&truth, 3, 40, 8)};
    lumo_rc_model_update_quality(&m, &a, &o3);
    EXPECT_EQ(m.lv[3].d_d0, before); // only collected
    for (int i = 0; i < 60; i++) {
        lumo_rc_model_update_quality(&m, &a, &o3);
        lumo_rc_model_obs_t anchor{1, 0, 40, 8, 1000, lumo_rc_model_score(&m, 1, 40, 8)};
        lumo_rc_model_update_quality(&m, &a, &anchor);
    }
    EXPECT_NEAR(m.lv[3].d_d0, truth.lv[3].d_d0, 0.03 * truth.lv[3].d_d0);
    EXPECT_EQ(m.lv[3].d_gamma, truth.lv[3].d_gamma);
}

// What the PSNR planner adds to its estimates: per level the mean miss of the remembered frames
// under the current model; levels without frames take the predicted frames' mean (not the key
// frame's); the oldest frames are forgotten.
TEST(RcModel, ScoreBias)
{
    lumo_rc_model_t m;
    lumo_rc_model_init(&m, 3);
    lumo_rc_score_history_t h{};
    double bias[LUMO_RC_LEVELS];
    lumo_rc_score_bias(&h, &m, bias);
    for (double b : bias)
        EXPECT_EQ(b, 0.0);
    auto add = [&](int level, double q, double miss) {
        const lumo_rc_model_obs_t o{level, level == 0, q,
                                    6.0,   1000,       lumo_rc_model_score(&m, level, q, 6.0) + miss};
        lumo_rc_score_history_add(&h, &o);
    };
    add(0, 20, -3.0);
    add(2, 30, 1.0);
    add(2, 50, 2.0);
    add(6, 70, 3.0);
    lumo_rc_score_bias(&h, &m, bias);
    EXPECT_NEAR(bias[0], -3.0, 1e-9);
    EXPECT_NEAR(bias[2], 1.5, 1e-9);
    EXPECT_NEAR(bias[6], 3.0, 1e-9);
    EXPECT_NEAR(bias[1], 2.0, 1e-9); // the mean of levels 2 and 6
    for (int i = 0; i < LUMO_RC_SCORE_HISTORY; i++)
        add(4, 40, 0.5);
    lumo_rc_score_bias(&h, &m, bias);
    EXPECT_NEAR(bias[4], 0.5, 1e-9);
    EXPECT_NEAR(bias[2], 0.5, 1e-9); // its own frames forgotten
    EXPECT_NEAR(bias[0], 0.0, 1e-9);
}

} // namespace
