// Search rules of the intra mode decision: which angle deltas are tried for given costs, how the
// chroma-from-luma alpha walk narrows its signs and stops, and which joint-sign pair it keeps.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "encoder/mode_rules.h"

namespace {

constexpr int64_t MAX = LUMO_MODE_COST_MAX;

TEST(ModeRules, BoundKeepsUnboundedCosts)
{
    EXPECT_EQ(lumo_mode_bound(1000, 6, 5), 1200);
    EXPECT_EQ(lumo_mode_bound(1000, 5, 4), 1250);
    EXPECT_EQ(lumo_mode_bound(MAX, 6, 5), MAX);
    EXPECT_EQ(lumo_mode_bound(MAX / 2 + 1, 5, 4), MAX); // no overflow near the top
}

// Costs per delta; the running best follows every tried delta.
struct delta_run_t {
    std::map<int, int64_t> cost;
    int64_t best;
    std::vector<int> tried;
};

int64_t try_delta(void *o, int d)
{
    delta_run_t *r = (delta_run_t *)o;
    r->tried.push_back(d);
    const int64_t c = r->cost.at(d);
    if (c < r->best)
        r->best = c;
    return c;
}

TEST(ModeRules, AngleDeltasFollowTheQuarterRule)
{
    struct case_t {
        const char *name;
        int64_t c0, best0, cm2, cp2;
        std::vector<int> expect;
    };
    const case_t cases[] = {
        // both +-2 within 1.25 x best: every delta, in the fixed order
        {"both near", 1000, 1000, 1100, 1200, {-2, 2, -3, -1, 1, 3}},
        // -2 far, +2 near: -1 still comes from the delta-0 cost
        {"minus far", 1000, 1000, 2000, 1100, {-2, 2, -1, 1, 3}},
        // both far but delta 0 is the best: only the odd neighbours of 0
        {"both far", 1000, 1000, 2000, 2000, {-2, 2, -1, 1}},
        // a better mode elsewhere makes everything here too dear
        {"all far", 5000, 1000, 5000, 5000, {-2, 2}},
        // -2 becomes the new best: the bound follows it (1.25 x 800 = 1000 reaches c0 and -2)
        {"new best", 1000, 1000, 800, 1400, {-2, 2, -3, -1, 1}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        delta_run_t r;
        r.cost = {{-3, 3000}, {-2, c.cm2}, {-1, 3000}, {1, 3000}, {2, c.cp2}, {3, 3000}};
        r.best = c.best0;
        lumo_angle_delta_search(c.c0, &r.best, try_delta, &r);
        EXPECT_EQ(r.tried, c.expect);
    }
}

// Plane cost as a function of the alpha; the context term adds o to every price.
struct walk_run_t {
    std::map<int, int64_t> cost; // by alpha; absent: cannot be coded
    std::vector<int> tried;
};

bool walk_cost(void *o, int a, int64_t out[3])
{
    walk_run_t *r = (walk_run_t *)o;
    r->tried.push_back(a);
    auto it = r->cost.find(a);
    if (it == r->cost.end())
        return false;
    for (int k = 0; k < 3; k++)
        out[k] = it->second + k;
    return true;
}

TEST(ModeRules, CflWalkNarrowsToTheWinningSignAndStops)
{
    // positive alphas win from the start; costs fall to +4 then rise
    walk_run_t r;
    for (int m = 1; m <= 16; m++) {
        r.cost[m] = m <= 4 ? 1000 - 10 * m : 960 + 15 * (m - 4);
        r.cost[-m] = 2000 + m;
    }
    lumo_cfl_plane_t p;
    lumo_cfl_alpha_walk(2, 1500, walk_cost, &r, &p);
    // steps 1 and 2 try both signs, then only the positive one; the walk stops at the second rise
    EXPECT_EQ(r.tried, (std::vector<int>{-1, 1, -2, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p.alpha[2][0], 4);
    EXPECT_EQ(p.best[2][0], 960);
    EXPECT_EQ(p.best[2][2], 962);
    EXPECT_EQ(p.alpha[1][1], -1); // the cheapest negative alpha seen
    EXPECT_EQ(p.best[0][1], 1500);

    // with a limit of three rises the walk goes one step further
    walk_run_t r3 = r;
    r3.tried.clear();
    lumo_cfl_alpha_walk(3, 1500, walk_cost, &r3, &p);
    EXPECT_EQ(r3.tried.size(), r.tried.size() + 1);

    // a tie in won steps keeps both signs; on equal costs the negative alpha (tried first) wins
    walk_run_t t;
    for (int m = 1; m <= 16; m++)
        t.cost[m] = t.cost[-m] = 100 + m;
    t.cost[1] = 90;  // step 1: positive
    t.cost[-2] = 50; // step 2: negative
    lumo_cfl_alpha_walk(2, 1000, walk_cost, &t, &p);
    EXPECT_EQ(t.tried, (std::vector<int>{-1, 1, -2, 2, -3, 3, -4}));
    EXPECT_EQ(p.alpha[1][0], -2);
    EXPECT_EQ(p.alpha[2][0], 1);

    // alphas that cannot be coded leave their sign untouched
    walk_run_t none;
    lumo_cfl_alpha_walk(2, 700, walk_cost, &none, &p);
    EXPECT_EQ(p.best[1][0], MAX);
    EXPECT_EQ(p.best[2][2], MAX);
    EXPECT_EQ(p.best[0][2], 700);
}

TEST(ModeRules, CflPickTakesTheCheapestJointSigns)
{
    lumo_cfl_plane_t u, v;
    for (int s = 0; s < 3; s++)
        for (int o = 0; o < 3; o++)
            u.best[s][o] = v.best[s][o] = MAX, u.alpha[s][o] = v.alpha[s][o] = 0;
    const int64_t sign[8] = {10, 10, 10, 10, 10, 10, 10, 10};
    int au = 9, av = 9;
    EXPECT_EQ(lumo_cfl_pick(&u, &v, sign, &au, &av), MAX) << "nothing coded";
    for (int o = 0; o < 3; o++)
        u.best[0][o] = 500, v.best[0][o] = 400; // zero alphas
    EXPECT_EQ(lumo_cfl_pick(&u, &v, sign, &au, &av), MAX) << "both zero is no combination";
    u.best[2][0] = 300, u.alpha[2][0] = 3;  // U positive, V zero
    u.best[2][1] = 320, u.alpha[2][1] = 2;  // U positive, V negative
    v.best[1][2] = 400, v.alpha[1][2] = -5; // the pair (+2, -5) costs 320 + 400 + 10
    EXPECT_EQ(lumo_cfl_pick(&u, &v, sign, &au, &av), 300 + 400 + 10);
    EXPECT_EQ(au, 3);
    EXPECT_EQ(av, 0);
    v.best[1][2] = 300; // now the pair (+2, -5) is cheaper, with its own sign price (index 2 * 3 + 1 - 1)
    const int64_t sign2[8] = {10, 10, 10, 10, 10, 10, 5, 10};
    EXPECT_EQ(lumo_cfl_pick(&u, &v, sign2, &au, &av), 320 + 300 + 5);
    EXPECT_EQ(au, 2);
    EXPECT_EQ(av, -5);
}

} // namespace
