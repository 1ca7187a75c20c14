// CDEF kernels: directions of oriented patterns, filter invariants, and every vector kernel
// against its plain twin with unusable border samples in every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/cdef.h"

namespace {

// Seed for every random stream in this file. LUMO_SEED is parsed with base 0, so decimal, 0x hex
// and leading-0 octal all work; without it a fixed value is used. Each test adds its own offset
// (+1, +16 + size, +99) so the tests draw separate sequences from one run seed.
uint32_t base_seed()
{
    const char *s = getenv("LUMO_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0xcdefu;
}

// Lines of constant value along a direction make that direction the strongest.
TEST(Cdef, DirectionOfOrientedPatterns)
{
    // value(i, j) gives the sample at row i, column j of an 8x8 block; dir is the index t.dir must
    // return for that pattern.
    struct Case {
        const char *name;
        int (*value)(int i, int j);
        int dir;
    };
    // The columns pattern alternates 0 and 200 by column, so every column is constant and the
    // expected index is 6. The diagonal patterns step by 60 with period 4, so samples are equal
    // wherever i + j (or i - j) is equal.
    const Case cases[] = {
        {"vertical lines", [](int, int j) { return (j & 1) * 200; }, 6},
        {"horizontal lines", [](int i, int) { return (i & 1) * 200; }, 2},
        {"up-right diagonals", [](int i, int j) { return ((i + j) & 3) * 60; }, 0},
        {"down-right diagonals", [](int i, int j) { return ((i - j) & 3) * 60; }, 4},
    };
    lumo_cdef_fns_t t;
    // Flags 0 fill the table with the plain kernels only, the same table CdefSimd uses as its
    // reference.
    lumo_cdef_init(&t, 0);
    for (const Case &c : cases) {
        uint8_t b[64];
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                b[i * 8 + j] = (uint8_t)c.value(i, j);
        uint32_t var = 0;
        EXPECT_EQ(t.dir(b, 8, &var), c.dir) << c.name;
        EXPECT_GT(var, 0u) << c.name;
    }
    uint8_t flat[64];
    memset(flat, 77, sizeof(flat));
    // var starts at 1 so the check proves dir stores 0 for a flat block. Direction 0 is what the
    // kernel returns when no direction wins.
    uint32_t var = 1;
    EXPECT_EQ(t.dir(flat, 8, &var), 0);
    EXPECT_EQ(var, 0u);
}

// Padded input: a random block whose unusable sides are set to the marker.
void make_input(std::vector<uint16_t> &tmp, std::mt19937 &rng, int mode, int w, int h)
{
    // The block sits at (2, 2) of a (w + 4) x (h + 4) area, with two border samples on each side.
    // That is why every caller passes tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2.
    tmp.assign(LUMO_CDEF_TMP_STRIDE * LUMO_CDEF_TMP_ROWS, 0);
    const int base = (int)(rng() % 256);
    for (int i = 0; i < h + 4; i++)
        for (int j = 0; j < w + 4; j++) {
            int v;
            // Mode 0 is uniform noise, mode 1 is only 0 or 255, and any other mode stays within 10
            // of one base level, clamped to 0..255.
            switch (mode) {
            case 0:
                v = (int)(rng() % 256);
                break;
            case 1:
                v = (rng() & 1) ? 255 : 0;
                break;
            default:
                v = base + (int)(rng() % 21) - 10;
                v = v < 0 ? 0 : v > 255 ? 255 : v;
                break;
            }
            tmp[i * LUMO_CDEF_TMP_STRIDE + j] = (uint16_t)v;
        }
    // Each of the four bits turns one two-sample strip into LUMO_CDEF_NONE. For example, sides = 5
    // marks rows 0-1 and columns 0-1, and 0 leaves every border usable.
    const int sides = (int)(rng() % 16); // top, bottom, left, right unusable
    for (int i = 0; i < h + 4; i++)
        for (int j = 0; j < w + 4; j++)
            if (((sides & 1) && i < 2) || ((sides & 2) && i >= h + 2) || ((sides & 4) && j < 2) ||
                ((sides & 8) && j >= w + 2))
                tmp[i * LUMO_CDEF_TMP_STRIDE + j] = LUMO_CDEF_NONE;
}

// Width and height of each filter size index: 0 is 8x8, 1 is 4 wide and 8 tall, 2 is 4x4. The
// 8-byte output stride and 64-byte dst fit the largest.
constexpr int kW[LUMO_CDEF_SIZES] = {8, 4, 4}, kH[LUMO_CDEF_SIZES] = {8, 8, 4};

// A constant block stays constant, and zero strengths copy the block.
TEST(Cdef, FilterInvariants)
{
    lumo_cdef_fns_t t;
    lumo_cdef_init(&t, 0);
    std::mt19937 rng(base_seed());
    for (int s = 0; s < LUMO_CDEF_SIZES; s++) {
        std::vector<uint16_t> tmp(LUMO_CDEF_TMP_STRIDE * LUMO_CDEF_TMP_ROWS, 93);
        uint8_t dst[64];
        // The whole tmp, borders included, holds 93. Every tap difference is then zero, so even
        // pri 15, sec 4 must leave 93.
        t.filter[s](dst, 8, tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2, 15, 4, 3, 6);
        for (int i = 0; i < kH[s]; i++)
            for (int j = 0; j < kW[s]; j++)
                EXPECT_EQ(dst[i * 8 + j], 93);
        make_input(tmp, rng, 0, kW[s], kH[s]);
        // Both strengths are zero, with random content and random unusable sides. The output must
        // equal the interior at (2, 2) whatever dir and damping are.
        t.filter[s](dst, 8, tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2, 0, 0, 5, 3);
        for (int i = 0; i < kH[s]; i++)
            for (int j = 0; j < kW[s]; j++)
                EXPECT_EQ(dst[i * 8 + j], tmp[(i + 2) * LUMO_CDEF_TMP_STRIDE + j + 2]);
    }
}

struct Level {
    const char *name;
    uint32_t cpu;
};
class CdefSimd : public ::testing::TestWithParam<Level> {
  protected:
    void SetUp() override
    {
        // A level is run only when the host reports every flag in its mask; otherwise the whole
        // fixture is skipped.
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "host lacks the level";
        lumo_cdef_init(&ref, 0);
        lumo_cdef_init(&opt, GetParam().cpu);
    }
    lumo_cdef_fns_t ref{}, opt{};
};

TEST_P(CdefSimd, DirectionMatchesPlain)
{
    // A level that installs no vector dir leaves the plain pointer in place, so there is nothing
    // to compare.
    if (opt.dir == ref.dir)
        return;
    std::mt19937 rng(base_seed() + 1);
    // Stride 13 plus a start offset of 0..3 keeps rows off any alignment. The furthest read is 3 +
    // 7 * 13 + 7 = 101, inside the 104-byte buffer.
    constexpr int kStride = 13;
    for (int iter = 0; iter < 3000; iter++) {
        uint8_t b[8 * kStride];
        const int mode = iter % 3, base = (int)(rng() % 256);
        for (uint8_t &v : b)
            v = mode == 0   ? (uint8_t)rng()
                : mode == 1 ? ((rng() & 1) ? 255 : 0)
                            : (uint8_t)((base + (int)(rng() % 9)) & 255);
        uint32_t va = 0, vb = 0;
        const int da = ref.dir(b + (iter & 3), kStride, &va), db = opt.dir(b + (iter & 3), kStride, &vb);
        ASSERT_EQ(da, db) << GetParam().name << " iter " << iter << " seed " << base_seed();
        ASSERT_EQ(va, vb) << GetParam().name << " iter " << iter << " seed " << base_seed();
    }
}

TEST_P(CdefSimd, FilterMatchesPlain)
{
    static const int kSec[4] = {0, 1, 2, 4};
    for (int s = 0; s < LUMO_CDEF_SIZES; s++) {
        // Sizes without a vector kernel are skipped. Each other size gets its own seed, so a
        // failure reproduces per size.
        if (opt.filter[s] == ref.filter[s])
            continue;
        std::mt19937 rng(base_seed() + 16 + s);
        for (int iter = 0; iter < 4000; iter++) {
            std::vector<uint16_t> tmp;
            make_input(tmp, rng, iter % 3, kW[s], kH[s]);
            const int pri = (int)(rng() % 16), sec = kSec[rng() % 4], dir = (int)(rng() % 8);
            const int damping = 2 + (int)(rng() % 5);
            constexpr int kStride = 11;
            // The block is written at (1, 1) of a 10-row, 11-stride area that starts as 0xa5.
            // Comparing every byte also catches stray writes around the block.
            uint8_t a[10 * kStride], b[10 * kStride];
            memset(a, 0xa5, sizeof(a));
            memset(b, 0xa5, sizeof(b));
            const uint16_t *in = tmp.data() + 2 * LUMO_CDEF_TMP_STRIDE + 2;
            ref.filter[s](a + kStride + 1, kStride, in, pri, sec, dir, damping);
            opt.filter[s](b + kStride + 1, kStride, in, pri, sec, dir, damping);
            for (size_t i = 0; i < sizeof(a); i++)
                if (a[i] != b[i]) {
                    // FAIL returns from the test at the first mismatch. The reported x, y count
                    // from the area's corner, one more than block coordinates.
                    FAIL() << GetParam().name << " size " << s << " pri " << pri << " sec " << sec << " dir "
                           << dir << " damping " << damping << " iter " << iter << " seed " << base_seed()
                           << ": first difference at (" << i % kStride << ", " << i / kStride << ")";
                }
        }
    }
}

// The masks are cumulative, so each level also requires and enables every lower one.
const Level kLevels[] = {{"SSSE3", LUMO_SIMD_SSSE3},
                         {"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
INSTANTIATE_TEST_SUITE_P(Levels, CdefSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// Joint strength selection: one pair is the exhaustive optimum; more pairs never cost more, the
// returned total is the blocks' best errors with the chosen pairs, and a hand-made case where
// each block wants its own pair gets exactly those pairs.
TEST(Cdef, JointSelection)
{
    lumo_cdef_fns_t t;
    lumo_cdef_init(&t, 0);
    std::mt19937 rng(base_seed() + 99);
    for (int iter = 0; iter < 20; iter++) {
        // Tables are indexed [block * nc + candidate]. nb ranges 1..12 and nc ranges 1..9, and
        // scratch gives select one entry per block.
        const int nb = 1 + (int)(rng() % 12), nc = 1 + (int)(rng() % 9);
        std::vector<uint64_t> ey((size_t)nb * nc), euv((size_t)nb * nc), scratch(nb);
        for (auto &v : ey)
            v = rng() % 1000;
        for (auto &v : euv)
            v = rng() % 1000;
        uint64_t exhaustive = UINT64_MAX;
        // The exhaustive optimum tries all nc * nc luma/chroma pairs, each applied to every block.
        // With n = 1, select must reach exactly this.
        for (int l = 0; l < nc; l++)
            for (int c = 0; c < nc; c++) {
                uint64_t s = 0;
                for (int b = 0; b < nb; b++)
                    s += ey[b * nc + l] + euv[b * nc + c];
                exhaustive = std::min(exhaustive, s);
            }
        uint64_t prev = UINT64_MAX;
        for (int n = 1; n <= 4; n++) {
            uint8_t l[8], c[8];
            const uint64_t total = t.select(ey.data(), euv.data(), nb, nc, n, l, c, scratch.data());
            if (n == 1) {
                EXPECT_EQ(total, exhaustive);
            }
            EXPECT_LE(total, prev);
            prev = total;
            // The total is recomputed: each block takes its cheapest chosen pair i, with cost
            // ey[l[i]] + euv[c[i]].
            uint64_t check = 0;
            for (int b = 0; b < nb; b++) {
                uint64_t best = UINT64_MAX;
                for (int i = 0; i < n; i++)
                    best = std::min(best, ey[b * nc + l[i]] + euv[b * nc + c[i]]);
                check += best;
            }
            EXPECT_EQ(total, check);
        }
    }
    // three blocks, three candidates: block k is cheap only with luma k and chroma 2 - k
    std::vector<uint64_t> ey(9, 100), euv(9, 100), scratch(3);
    // Pair (k, 2 - k) costs 0 only for block k and at least 100 for the others. A total of 0
    // therefore needs all three such pairs, each with l + c = 2.
    for (int k = 0; k < 3; k++)
        ey[k * 3 + k] = 0, euv[k * 3 + 2 - k] = 0;
    uint8_t l[3], c[3];
    EXPECT_EQ(t.select(ey.data(), euv.data(), 3, 3, 3, l, c, scratch.data()), 0u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(l[i] + c[i], 2);
}

} // namespace
