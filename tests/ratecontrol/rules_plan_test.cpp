// The QP rules and the planners, on values worked out by hand. At base 108 the boost tables give
// ARF-low 28, ARF-high 59, key-low 11 and key-high 46.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ratecontrol/rc_plan.h"
#include "ratecontrol/rc_quant.h"
#include "ratecontrol/rc_rules.h"

namespace {

TEST(RcRules, IdrAnchorAndLevelQps)
{
    // IDR: 0.9 x key-low = 9 above boost 5800; the step is 1.05 x the step of the QP
    EXPECT_EQ(lumo_rc_idr_qp(108, 6000, 1.0), 9);
    EXPECT_EQ(lumo_rc_idr_qp(108, 2900, 1.0), 28); // 9 + (37 * 2900 + 2900) / 5800
    EXPECT_EQ(lumo_rc_idr_qp(108, 0, 1.0), 46);    // key-high
    EXPECT_EQ(lumo_rc_idr_qp(108, 6000, 0.8), 29); // 108 - trunc(99 * 0.8)
    EXPECT_EQ(lumo_rc_idr_qp(24, 6000, 1.0), 15);  // low base: not below 5/8 of it
    EXPECT_DOUBLE_EQ(lumo_rc_idr_step(108, 6000, 1.0), 1.05 * 4.0);
    // anchors: 0.95 x ARF-low = 26 above boost 2500, up to 0.95 x ARF-high = 56
    EXPECT_EQ(lumo_rc_anchor_qp(108, 3000, 0, 1.0), 26);
    EXPECT_EQ(lumo_rc_anchor_qp(108, 1250, 0, 1.0), 41); // 26 + (30 * 1250 + 1250) / 2500
    EXPECT_EQ(lumo_rc_anchor_qp(108, 1250, 0, 0.8), 55); // 108 - trunc(67 * 0.8)
    EXPECT_EQ(lumo_rc_anchor_qp(108, 0, 0, 1.0), 59);    // the high table alone
    EXPECT_EQ(lumo_rc_anchor_qp(108, 6000, 1, 1.0), 9);  // key tables: 0.9 x key-low
    EXPECT_EQ(lumo_rc_anchor_qp(108, 2900, 1, 1.0), 28);

    struct {
        int type, level, boost, pre, arf, expect;
    } cases[] = {
        {9, 2, 800, 0, 41, 73},  // d = trunc(0.9 * 68) = 61, e = 84: 61 + (23 * 800 + 800) / 1600
        {9, 2, 2000, 0, 41, 61}, // above 1600: d
        {9, 3, 400, 0, 41, 87}, // d = 68, e = 105 (59 four times halfway to 108): 68 + (37 * 400 + 400) / 800
        {9, 3, 400, 1, 41, 85}, // pre-difficult: - 108 * 5 / 255
        {9, 3, 0, 0, 26, 88},   // no boost: the anchor QP halfway to the base twice (67, 88)
        {9, 3, 0, 1, 26, 83},   // - 108 * 14 / 255
        {1, 6, -1, 0, 41, 108}, // leaves keep the base
        {1, 6, -1, 1, 41, 100}, // - 108 * 20 / 255
        {2, 1, 0, 0, -1, 108},  // flat frame without boost
    };
    for (const auto &c : cases) {
        const lumo_rc_level_in_t in{108, c.arf, c.type, c.level, c.boost, c.pre};
        int no_arf = 0;
        EXPECT_EQ(lumo_rc_level_qp(&in, &no_arf), c.expect) << c.type << " " << c.level << " " << c.boost;
        EXPECT_EQ(no_arf, 0);
    }
    const lumo_rc_level_in_t orphan{108, -1, 9, 3, 0, 0};
    int no_arf = 0;
    EXPECT_EQ(lumo_rc_level_qp(&orphan, &no_arf), 108);
    EXPECT_EQ(no_arf, 1);
    EXPECT_EQ(lumo_rc_overlay_qp(108, 1), 100);
}

// Frames of a batch in display order, as the lookahead hands them over.
struct batch_t {
    std::vector<lumo_frame_t> rec;
    std::vector<lumo_frame_t *> ptr;
    void add(int type, int level, int boost, int state = 1, int pre = 0)
    {
        lumo_frame_t f{};
        f.i_poc = (int)rec.size();
        f.i_state = state;
        f.i_type = (uint8_t)type;
        f.i_level = (uint8_t)level;
        f.i_comp = 4000;
        f.d_poise = 1.0;
        for (int &b : f.i_boost)
            b = boost;
        f.i_flags[LUMO_FLAG_PRE_DIFFICULT] = (uint8_t)pre;
        rec.push_back(f);
    }
    lumo_frame_t *const *frames()
    {
        ptr.clear();
        for (auto &r : rec)
            ptr.push_back(&r);
        return ptr.data();
    }
};

// Constant QP 108 over an IDR and a mini-GOP of eight with an ARF overlay: each frame's QP is
// the index of its planned step, as the coded frames take it.
TEST(RcPlan, ConstantQpBatch)
{
    batch_t b;
    b.add(0, 0, 6000, 0); // IDR
    b.add(1, 6, -1);
    b.add(9, 3, 400);
    b.add(1, 6, -1);
    b.add(9, 2, 800);
    b.add(1, 6, -1);
    b.add(9, 3, 0); // no boost: from the anchor's QP
    b.add(1, 6, -1, 1, 1);
    b.add(3, 1, 1250); // the anchor (hidden copy)
    b.add(4, 6, -1);   // its overlay
    const int expect[] = {10, 108, 87, 108, 73, 108, 92, 100, 41, 108};
    lumo_rc_model_t m;
    lumo_rc_model_init(&m, 3);
    lumo_rc_plan_ctx_t c{&m, 99, 1.0, 1.0, nullptr, 0, nullptr};
    lumo_rc_plan_sum_t sum;
    lumo_rc_plan_at_base(b.frames(), 10, 108, &c, &sum);
    EXPECT_EQ(sum.i_frames, 9); // the overlay does not count
    double bits = 0;
    for (int i = 0; i < 10; i++) {
        const lumo_frame_t &f = b.rec[i];
        EXPECT_EQ(lumo_rc_qindex(f.rc.d_planned_step, 5, 254), expect[i]) << "frame " << i;
        EXPECT_EQ(f.rc.i_planned_qp, 108);
        EXPECT_GT(f.rc.i_bit_target, 0);
        bits += i == 9 ? 0 : (double)f.rc.i_bit_target;
    }
    EXPECT_NEAR(sum.d_bits, bits, 1e-6);
    // poise scales the steps
    b.rec[5].d_poise = 1.5;
    lumo_rc_plan_at_base(b.frames(), 10, 108, &c, &sum);
    EXPECT_DOUBLE_EQ(b.rec[5].rc.d_planned_step, 1.5 * lumo_rc_qval(108));
}

// Base 20, a mini-GOP of 8: the anchor is lower than 20 by at most (20 - ARF-low(20)) * w, and
// the leaves keep 20.
TEST(RcPlan, LowBaseAnchorBound)
{
    for (double w : {1.0, 0.8})
        for (int boost : {1, 500, 2500, 9000}) {
            batch_t b;
            for (int i = 0; i < 7; i++)
                b.add(1, 6, -1);
            b.add(3, 1, boost);
            lumo_rc_model_t m;
            lumo_rc_model_init(&m, 3);
            lumo_rc_plan_ctx_t c{&m, 99, w, w, nullptr, 0, nullptr};
            lumo_rc_plan_sum_t sum;
            lumo_rc_plan_at_base(b.frames(), 8, 20, &c, &sum);
            const int anchor = lumo_rc_qindex(b.rec[7].rc.d_planned_step, 1, 254);
            EXPECT_LE(anchor, 20);
            EXPECT_GE(anchor, 20 - (int)((20 - lumo_rc_minq(LUMO_RC_ARF_LOW, 20)) * w));
            for (int i = 0; i < 7; i++)
                EXPECT_EQ(lumo_rc_qindex(b.rec[i].rc.d_planned_step, 1, 254), 20);
        }
}

TEST(RcRules, MbtreeAndDeltaQ)
{
    // the offset lowers the QP of superblocks that propagate more than the frame's mean
    const double k = lumo_rc_mbtree_scale(108, 0); // (59 - 28) / 2
    EXPECT_DOUBLE_EQ(k, 15.5);
    EXPECT_DOUBLE_EQ(lumo_rc_mbtree_scale(108, 1), 17.5); // (46 - 11) / 2
    EXPECT_DOUBLE_EQ(lumo_rc_mbtree_offset(3, 3, k), 0);
    EXPECT_LT(lumo_rc_mbtree_offset(10, 3, k), 0);
    EXPECT_GT(lumo_rc_mbtree_offset(0, 3, k), 0);
    EXPECT_GT(lumo_rc_mbtree_offset(1000, 0, k), -0.5 * k - 1e-9);
    // texture term: weight 2 for anchors, 0 for referenced B frames, bounded by 0.2 k
    EXPECT_DOUBLE_EQ(lumo_rc_texture_offset(3, 10, 150, 100, 50, 150), 2.0);
    EXPECT_DOUBLE_EQ(lumo_rc_texture_offset(1, 10, 75, 100, 50, 150), -1.0);
    EXPECT_DOUBLE_EQ(lumo_rc_texture_offset(9, 10, 150, 100, 50, 150), 0.0);
    int lo, hi;
    lumo_rc_mbtree_bounds(108, 5, 255, 0, &lo, &hi);
    EXPECT_EQ(lo, 97);  // 0.9 x 108
    EXPECT_EQ(hi, 124); // 1.15 x 108
    lumo_rc_mbtree_bounds(200, 5, 210, 1, &lo, &hi);
    EXPECT_EQ(lo, 140); // caption band from 121 up: 0.7 x 200
    EXPECT_EQ(hi, 210);
    lumo_rc_mbtree_bounds(20, 5, 255, 0, &lo, &hi);
    EXPECT_EQ(lo, 18);
    EXPECT_EQ(hi, 23);
    EXPECT_EQ(lumo_rc_caption_qp(200), 182);
    EXPECT_EQ(lumo_rc_caption_qp(164), 164);

    EXPECT_EQ(lumo_rc_deltaq_res_log2(3), 0);
    EXPECT_EQ(lumo_rc_deltaq_res_log2(4), 1);
    EXPECT_EQ(lumo_rc_deltaq_res_log2(11), 1);
    EXPECT_EQ(lumo_rc_deltaq_res_log2(12), 2);
    struct {
        int qp, base, res, lo, hi, expect;
    } r[] = {
        {103, 100, 2, 1, 255, 104}, // nearest of 100, 104
        {102, 100, 2, 1, 255, 104}, // tie: upwards
        {101, 100, 2, 1, 255, 100}, {97, 100, 2, 1, 255, 96},
        {98, 100, 2, 1, 255, 100},                          // tie below the base: upwards
        {99, 100, 1, 1, 255, 100},  {7, 10, 2, 7, 255, 10}, // 8 is below the floor: one step up
        {254, 100, 2, 1, 253, 252},                         // 256 is above the ceiling: one step down
        {77, 100, 0, 1, 255, 77},
    };
    for (const auto &c : r)
        EXPECT_EQ(lumo_rc_deltaq_round(c.qp, c.base, c.res, c.lo, c.hi), c.expect) << c.qp << " " << c.res;
}

TEST(RcPlan, BaseSearch)
{
    // the search finds the lowest base that is accepted when acceptance is monotonic
    for (int limit : {60, 61, 100, 177, 239, 240})
        EXPECT_EQ(lumo_rc_search_base(60, 240, [&](int b) { return b >= limit; }), limit) << limit;
    EXPECT_EQ(lumo_rc_search_base(60, 240, [](int) { return false; }), 240);
    // every candidate tried lies within the range
    lumo_rc_search_base(25, 250, [](int b) {
        EXPECT_GE(b, 25);
        EXPECT_LE(b, 250);
        return b > 130;
    });
}

TEST(RcPlan, OnlineClass)
{
    lumo_rc_oabr_t o{3, 0.5, 1};
    lumo_rc_oabr_update_class(&o, 2.4); // overspent: class 6 is the target, one step only
    EXPECT_EQ(o.i_class, 4);
    EXPECT_DOUBLE_EQ(o.d_frac, 0.999);
    lumo_rc_oabr_update_class(&o, 1.0); // 4 with (1.0 - 0.8) / 0.4
    EXPECT_EQ(o.i_class, 4);
    EXPECT_DOUBLE_EQ(o.d_frac, 0.5);
    lumo_rc_oabr_update_class(&o, 0.1); // far below: one step down with fraction 0
    EXPECT_EQ(o.i_class, 3);
    EXPECT_DOUBLE_EQ(o.d_frac, 0);
    lumo_rc_oabr_update_class(&o, 0.55);
    EXPECT_EQ(o.i_class, 2); // target 1 is two below: one step down
    o.i_class = 1;
    lumo_rc_oabr_update_class(&o, 0.4);
    EXPECT_EQ(o.i_class, 0);
    EXPECT_NEAR(o.d_frac, 0.5, 1e-12);
    EXPECT_EQ(lumo_rc_oabr_mid(0, 0.5), 80);
    EXPECT_EQ(lumo_rc_oabr_mid(2, 0.9), 110);
    EXPECT_EQ(lumo_rc_oabr_mid(6, 0.999), 169);
}

TEST(RcPlan, ComplexityClass)
{
    struct {
        double x;
        int intra, expect;
    } c[] = {{0.5, 0, 7}, {0.7, 0, 8}, {2.0, 0, 9}, {4.4, 0, 10}, {4.5, 0, 11},
             {1.9, 1, 7}, {6.8, 1, 9}, {14, 1, 9},  {29, 1, 10},  {100, 1, 11}};
    for (const auto &k : c)
        EXPECT_EQ(lumo_rc_complexity_class(k.x, k.intra), k.expect) << k.x << " " << k.intra;
}

TEST(RcPlan, MabrController)
{
    EXPECT_EQ(lumo_rc_mabr_interval(1, 10, 50, 15), 2);   // 60 / 16 = 3 mini-GOPs
    EXPECT_EQ(lumo_rc_mabr_interval(1, 100, 380, 15), 3); // 30
    EXPECT_EQ(lumo_rc_mabr_interval(1, 100, 400, 15), 4);
    EXPECT_EQ(lumo_rc_mabr_interval(0, 0, 8, 15), 4);

    lumo_rc_mabr_t m{};
    EXPECT_EQ(lumo_rc_mabr_control(&m, 5000, 1000), 0.0); // no gains yet
    m = {0.005, 0.0015, 0.0002, 0, 0, 0, 0};
    // x = 4, delta = 4: u = 0.0015 * 4 + 0.005 * 4 + 0.0002 * 4 = 0.0268, halved
    EXPECT_NEAR(lumo_rc_mabr_control(&m, 4000, 1000), 0.0134, 1e-12);
    EXPECT_EQ(m.d_x_prev, 4);
    EXPECT_EQ(m.d_delta_prev, 4);
    m.d_x_prev = 0, m.d_delta_prev = 0;
    EXPECT_EQ(lumo_rc_mabr_control(&m, -1e9, 1000), -1.0); // bounded below by -1
    m.d_x_prev = 0, m.d_delta_prev = 0;
    EXPECT_EQ(lumo_rc_mabr_control(&m, 1e9, 1000), 0.6); // and above by 0.6

    // window targets: a small buffer and a small u keep the estimate
    EXPECT_EQ(lumo_rc_mabr_window_target(0.05, 100000, 1000, 1000, 100, 200), 100000);
    // near the end: within 1/1.2 .. 1.2 of the estimate
    EXPECT_EQ(lumo_rc_mabr_window_target(0.5, 100000, 50000, 1000, 100, 20), 120000);
    EXPECT_EQ(lumo_rc_mabr_window_target(-1, 100000, -50000, 1000, 100, 20), 83333);
    // far from the end with a big buffer: the move against the buffer's sign is dropped
    EXPECT_EQ(lumo_rc_mabr_window_target(-0.5, 100000, 80000, 1000, 100, 200), 100000);
    EXPECT_EQ(lumo_rc_mabr_window_target(1.0, 100000, 80000, 1000, 100, 200), 200000);
    EXPECT_EQ(lumo_rc_mabr_window_target(-1.0, 100000, -80000, 1000, 100, 200), 50000);

    // one re-planning moves the base by at most 21
    for (int e : {50, 100, 180, 250})
        for (int64_t target : {int64_t(0), int64_t(1000), int64_t(1) << 40}) {
            const int b = lumo_rc_mabr_search(e, target, [](int q) { return 1e7 / q; });
            EXPECT_LE(std::abs(b - e), 21) << e << " " << target;
        }
    // bits falling with the base: the lowest base within the target, averaged 1:2 with the current
    EXPECT_EQ(lumo_rc_mabr_search(100, 100000, [](int q) { return 1e7 / q; }), (100 + 2 * 100 + 1) / 3);
    EXPECT_EQ(lumo_rc_mabr_search(120, 100000, [](int q) { return 1e7 / q; }), (120 + 2 * 100 + 1) / 3);
}

} // namespace

#include "ratecontrol/rc_sbmap.h"

namespace {

// A frame of 4 x 2 superblocks whose left half propagates far more than its right half.
TEST(RcSbMap, MbtreeLowersWhatLaterFramesInherit)
{
    int64_t prop[8], cost[8];
    for (int i = 0; i < 8; i++) {
        prop[i] = (i % 4) < 2 ? 64 * 64 * 20 : 0; // 20 per pixel against 0
        cost[i] = 1000;
    }
    lumo_rc_mbtree_in_t in{108, 0, 3, 1, 5, 255, 0, 64, 4, 2, 256, 128, prop, cost};
    uint8_t qp[8];
    lumo_rc_mbtree_map(&in, qp);
    // mean 10 per pixel: offsets (1 / (1 + e^5) - 0.5) * 15.5 = -7.65 and +7.65
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(qp[i], (i % 4) < 2 ? 100 : 116) << i;
    // the offset stays within half the tables' spread whatever the propagation
    prop[0] = 64LL * 64 * 100000;
    lumo_rc_mbtree_map(&in, qp);
    EXPECT_EQ(qp[0], 100);
    // a uniform frame keeps its QP; texture moves superblocks of costlier texture up for anchors
    for (int i = 0; i < 8; i++)
        prop[i] = 5000, cost[i] = i == 7 ? 4000 : 1000;
    lumo_rc_mbtree_map(&in, qp);
    EXPECT_EQ(qp[0], 105); // 2 * 15.5 * 0.2 * (1000 - 1375) / (1375 - 1000) = -6.2, bounded to -0.2 k
    EXPECT_EQ(qp[7], 111); // +6.2, bounded to +3.1
    in.i_type = 9;         // referenced B frames take no texture term
    lumo_rc_mbtree_map(&in, qp);
    EXPECT_EQ(qp[7], 108);
}

} // namespace
