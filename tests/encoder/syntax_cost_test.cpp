// The block syntax's per-symbol cost rule: exact values of the rule, the floor for improbable
// values, certain values, and agreement with the rate model's cost tables for the same CDFs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bitstream/bitcost.h"
#include "encoder/syntax.h"

namespace {

// Two-value inverse CDF giving value 0 probability p (of 32768).
std::vector<uint16_t> two(int p)
{
    return {(uint16_t)(32768 - p), 0, 0};
}

TEST(SyntaxCost, RuleValues)
{
    struct case_t {
        int p, cost;
    } const cases[] = {
        {16384, 512},             // one bit
        {8192, 1024},             // two bits
        {4096, 1536}, {32767, 3}, // nearly certain: T[256]
        {4, 6656},                // 13 bits: the smallest probability costed
        {1, 6656},                // below 4/32768: costed as 4/32768
        {0, 6656},                // impossible value: still the floor, no overflow
        {24576, 212},             // log2(4/3) * 512 = 212.5 -> T[192] = 212
    };
    for (const case_t &k : cases) {
        const std::vector<uint16_t> c = two(k.p);
        EXPECT_EQ(lumo_syntax_symbol_cost(c.data(), 2, 0), k.cost) << "probability " << k.p;
    }
}

TEST(SyntaxCost, CertainValueCostsLikeNearlyCertain)
{
    const uint16_t cdf[4] = {0, 0, 0, 0}; // value 0 takes all the probability
    EXPECT_EQ(lumo_syntax_symbol_cost(cdf, 3, 0), 3);
    EXPECT_EQ(lumo_syntax_symbol_cost(cdf, 3, 2), 6656);
}

TEST(SyntaxCost, AgreesWithTheCostTables)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 2000; iter++) {
        const int n = 2 + (int)(rng() % 15);
        std::vector<int> cuts(n - 1);
        for (int &x : cuts)
            x = rng() % 4 == 0 ? (int)(rng() % 3) * 16384 : (int)(rng() % 32769);
        std::sort(cuts.begin(), cuts.end());
        std::vector<uint16_t> cdf(n + 1, 0);
        for (int i = 0; i < n - 1; i++)
            cdf[i] = (uint16_t)(32768 - cuts[i]);
        std::vector<int32_t> costs(n);
        lumo_bit_cost_cdf(costs.data(), cdf.data(), n);
        for (int s = 0; s < n; s++)
            ASSERT_EQ(lumo_syntax_symbol_cost(cdf.data(), n, s), costs[s]) << "n " << n << " value " << s;
    }
}

} // namespace
