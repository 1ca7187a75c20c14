// Deblocking kernels: the limit table, known filter outputs, and every vector kernel against
// its plain twin over random, flat-step and extreme edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/deblock.h"

namespace {

uint32_t base_seed()
{
    const char *s = getenv("LUMO_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0xdb10u;
}

// Filter limits of a few (sharpness, level) pairs, worked out from the AV1 rules by hand.
TEST(Deblock, LimitTable)
{
    struct Case {
        int sharp, lvl, limit, blimit, thresh;
    };
    const Case cases[] = {{0, 0, 1, 5, 0},    {0, 63, 63, 193, 3}, {1, 63, 8, 138, 3}, {5, 20, 4, 48, 1},
                          {7, 63, 2, 132, 3}, {3, 1, 1, 7, 0},     {4, 17, 5, 43, 1},  {0, 15, 15, 49, 0}};
    lumo_deblock_fns_t t;
    lumo_deblock_init(&t, 0);
    for (const Case &c : cases) {
        const lumo_lf_lim_t &L = t.lim[c.sharp][c.lvl];
        EXPECT_EQ(L.i_limit, c.limit) << c.sharp << "/" << c.lvl;
        EXPECT_EQ(L.i_blimit, c.blimit) << c.sharp << "/" << c.lvl;
        EXPECT_EQ(L.i_thresh, c.thresh) << c.sharp << "/" << c.lvl;
    }
}

// A flat step of 4 across the edge takes the widest filter the length allows; a step above the
// edge limit is left alone; a noisy side falls back to the narrow filter (two samples a side).
TEST(Deblock, KnownOutputs)
{
    lumo_deblock_fns_t t;
    lumo_deblock_init(&t, 0);
    struct Case {
        int len, p, q, lvl;
        int expect[14]; // samples at offsets -7..6 after filtering
    };
    const Case cases[] = {
        {LUMO_LF_16, 100, 104, 63, {100, 100, 101, 101, 101, 101, 102, 102, 103, 103, 103, 104, 104, 104}},
        {LUMO_LF_8, 100, 104, 63, {100, 100, 100, 100, 101, 101, 102, 103, 103, 104, 104, 104, 104, 104}},
        {LUMO_LF_16, 100, 140, 10, {100, 100, 100, 100, 100, 100, 100, 140, 140, 140, 140, 140, 140, 140}},
    };
    for (const Case &c : cases) {
        uint8_t line[16 * 14];
        for (int r = 0; r < 4; r++)
            for (int k = -7; k < 7; k++)
                line[r * 14 + k + 7] = (uint8_t)(k < 0 ? c.p : c.q);
        const uint8_t lvl = (uint8_t)c.lvl;
        t.edge[LUMO_LF_VERT][c.len](line + 7, 14, &lvl, 1, t.lim[0]);
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 14; k++)
                EXPECT_EQ(line[r * 14 + k], c.expect[k]) << "len " << c.len << " k " << k;
    }
    // narrow filter with high edge variance: only p0 and q0 move
    uint8_t line[14] = {0, 0, 0, 0, 90, 110, 100, 110, 100, 120, 0, 0, 0, 0};
    const uint8_t lvl = 40;
    uint8_t seg[4 * 14];
    for (int r = 0; r < 4; r++)
        memcpy(seg + r * 14, line, 14);
    t.edge[LUMO_LF_VERT][LUMO_LF_4](seg + 7, 14, &lvl, 1, t.lim[0]);
    EXPECT_EQ(seg[5], 110);
    EXPECT_EQ(seg[8], 100);
    EXPECT_NE(seg[6], 100);
    EXPECT_NE(seg[7], 110);
}

struct Level {
    const char *name;
    uint32_t cpu;
};

class DeblockSimd : public ::testing::TestWithParam<Level> {};

enum Fill { kRandom, kSteps, kExtremes, kFills };
const char *const kFillNames[kFills] = {"random", "flat-steps", "extremes"};

// Fills a plane whose edges at multiples of 8 separate flat areas (small noise, small steps).
void fill(std::vector<uint8_t> &buf, int stride, Fill f, std::mt19937 &rng)
{
    int base = 128;
    for (size_t i = 0; i < buf.size(); i++) {
        const int x = (int)(i % stride), y = (int)(i / stride);
        switch (f) {
        case kRandom:
            buf[i] = (uint8_t)rng();
            break;
        case kExtremes:
            buf[i] = (rng() & 1) ? 255 : 0;
            break;
        default:
            if ((x % 8) == 0 || (y % 8) == 0)
                base = 20 + (int)(rng() % 216);
            buf[i] = (uint8_t)(base + ((x / 8 + y / 8) & 1) * (int)(rng() % 5) + (int)(rng() % 2));
            break;
        }
    }
}

TEST_P(DeblockSimd, EdgeKernelsMatchPlain)
{
    const uint32_t cpu = GetParam().cpu;
    if ((lumo_cpu_detect() & cpu) != cpu)
        GTEST_SKIP() << "host lacks " << GetParam().name;
    lumo_deblock_fns_t ref, opt;
    lumo_deblock_init(&ref, 0);
    lumo_deblock_init(&opt, cpu);
    constexpr int kStride = 67, kRows = 64; // odd stride: unaligned rows
    for (int dir = 0; dir < LUMO_LF_DIRS; dir++)
        for (int len = 0; len < LUMO_LF_LENS; len++) {
            if (opt.edge[dir][len] == ref.edge[dir][len])
                continue;
            std::mt19937 rng(base_seed() + 16 * dir + len);
            for (int f = 0; f < kFills; f++)
                for (int n = 1; n <= 9; n++)
                    for (int iter = 0; iter < 24; iter++) {
                        std::vector<uint8_t> a((size_t)kStride * kRows), b;
                        fill(a, kStride, (Fill)f, rng);
                        b = a;
                        uint8_t lvl[9];
                        for (int k = 0; k < n; k++)
                            lvl[k] = (uint8_t)(rng() % 4 == 0 ? 0 : rng() % 64);
                        const int sharp = rng() % 8;
                        // the edge sits at x = 16 (vertical) or y = 16 (horizontal), segments start at 8 + 4
                        // * off
                        const int off = rng() % 2;
                        const size_t at = dir == LUMO_LF_VERT ? (size_t)(8 + 4 * off) * kStride + 16
                                                              : (size_t)16 * kStride + 8 + 4 * off;
                        ref.edge[dir][len](a.data() + at, kStride, lvl, n, ref.lim[sharp]);
                        opt.edge[dir][len](b.data() + at, kStride, lvl, n, opt.lim[sharp]);
                        for (size_t i = 0; i < a.size(); i++)
                            if (a[i] != b[i]) {
                                ADD_FAILURE()
                                    << GetParam().name << " dir " << dir << " len " << len << " fill "
                                    << kFillNames[f] << " n " << n << " sharp " << sharp << " seed "
                                    << base_seed() << ": first difference at (" << i % kStride << ", "
                                    << i / kStride << ") " << (int)a[i] << " vs " << (int)b[i];
                                return;
                            }
                    }
        }
}

const Level kLevels[] = {{"SSSE3", LUMO_SIMD_SSSE3},
                         {"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
INSTANTIATE_TEST_SUITE_P(Levels, DeblockSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
