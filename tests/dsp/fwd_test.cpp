// Forward transforms: the inverse of the same type and size must give the residual back (the
// measured worst error is printed), the lossless Walsh-Hadamard pair must be exact, and every
// vector slot must equal its plain twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/fwd_txfm.h"
#include "dsp/itx.h"

namespace {

uint32_t base_seed()
{
    const char *s = std::getenv("LUMO_TEST_SEED");
    return s ? (uint32_t)std::strtoul(s, nullptr, 0) : 20261213u;
}

constexpr int kResStride = 72; // wider than any block: rows are not packed

enum Fill { kNoise, kSmooth, kExtremes, kFillCount };
const char *const kFillNames[kFillCount] = {"noise", "smooth", "extremes"};

// Residuals a predictor leaves: white noise, a smooth surface (bilinear through a coarse random
// grid, the common case and the only one a 64-point transform can keep after dropping its upper
// 32 frequencies) and +-255 patterns that maximise every stage.
void make_residual(int w, int h, Fill f, std::mt19937 &rng, int16_t *res)
{
    std::uniform_int_distribution<int> v(-255, 255), b(0, 1);
    if (f == kNoise) {
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                res[i * kResStride + j] = (int16_t)v(rng);
    } else if (f == kExtremes) { // random signs, a checkerboard, or one sign everywhere (largest DC)
        const int mode = std::uniform_int_distribution<int>(0, 2)(rng);
        const int flat = b(rng) ? 255 : -255;
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                res[i * kResStride + j] = (int16_t)(mode == 0   ? (b(rng) ? 255 : -255)
                                                    : mode == 1 ? (((i ^ j) & 1) ? 255 : -255)
                                                                : flat);
    } else {
        int g[3][3];
        for (auto &r : g)
            for (int &x : r)
                x = v(rng);
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                const double y = 2.0 * i / (h - 1), x = 2.0 * j / (w - 1);
                const int yi = y >= 2 ? 1 : (int)y, xi = x >= 2 ? 1 : (int)x;
                const double fy = y - yi, fx = x - xi;
                const double top = g[yi][xi] * (1 - fx) + g[yi][xi + 1] * fx;
                const double bot = g[yi + 1][xi] * (1 - fx) + g[yi + 1][xi + 1] * fx;
                res[i * kResStride + j] = (int16_t)std::lround(top * (1 - fy) + bot * fy);
            }
    }
}

bool has_64(int tx)
{
    return lumo_tx_w(tx) == 64 || lumo_tx_h(tx) == 64;
}

// Bounds on |inverse(forward(r)) - r|, from the measured worst cases with a margin of one: the
// 12-bit rotations and the row/column shifts round differently in the two directions, more so
// as the networks get deeper.
int error_bound(int tx)
{
    const int lw = lumo_tx_w_log2[tx], lh = lumo_tx_h_log2[tx];
    const int s = lw + lh;
    return s <= 6 ? 2 : (s <= 8 ? 3 : 4);
}

TEST(FwdTxfm, InverseOfForwardGivesTheResidualBack)
{
    lumo_fwd_txfm_fns_t f;
    lumo_itx_fns_t inv;
    lumo_fwd_txfm_init(&f, 0);
    lumo_itx_init(&inv, 0);
    std::vector<int16_t> res(64 * kResStride), back(64 * 64), coef(32 * 32);
    std::string report;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        int worst[kFillCount] = {};
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            ASSERT_EQ(f.fwd_txfm[type][tx] == nullptr, inv.inv_txfm[type][tx] == nullptr);
            if (!f.fwd_txfm[type][tx])
                continue;
            for (int fill = 0; fill < kFillCount; fill++) {
                // Noise above frequency 31 is dropped by the 64-point transforms, by design.
                if (has_64(tx) && fill != kSmooth)
                    continue;
                for (int rep = 0; rep < 8; rep++) {
                    const uint32_t seed = base_seed() + tx * 1000 + type * 50 + fill * 10 + rep;
                    std::mt19937 rng(seed);
                    make_residual(w, h, (Fill)fill, rng, res.data());
                    f.fwd_txfm[type][tx](res.data(), kResStride, coef.data());
                    inv.inv_txfm[type][tx](coef.data(), 32 * 32, back.data(), 64);
                    int e = 0;
                    for (int i = 0; i < h; i++)
                        for (int j = 0; j < w; j++)
                            e = std::max(e, std::abs(back[i * 64 + j] - res[i * kResStride + j]));
                    worst[fill] = std::max(worst[fill], e);
                    const int bound = has_64(tx) ? 8 : error_bound(tx);
                    ASSERT_LE(e, bound) << lumo_tx_names[tx] << " type " << type << " fill "
                                        << kFillNames[fill] << " seed " << seed;
                }
            }
        }
        char line[96];
        std::snprintf(line, sizeof line, "%-6s noise %d smooth %d extremes %d\n", lumo_tx_names[tx],
                      worst[kNoise], worst[kSmooth], worst[kExtremes]);
        report += line;
    }
    std::printf("worst |inverse(forward(r)) - r| by size:\n%s", report.c_str());
}

// Forward coefficients come out at the scale the quantiser assumes: a flat residual puts
// everything into DC, at 8x, 4x or 2x the orthonormal DC (log-scale 0, 1, 2 by sample count).
TEST(FwdTxfm, FlatResidualGivesOnlyDcAtTheQuantiserScale)
{
    lumo_fwd_txfm_fns_t f;
    lumo_fwd_txfm_init(&f, 0);
    std::vector<int16_t> res(64 * kResStride, 100), coef(32 * 32);
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx), n = w * h;
        f.fwd_txfm[LUMO_DCT_DCT][tx](res.data(), kResStride, coef.data());
        const double scale = n <= 256 ? 8 : (n <= 1024 ? 4 : 2);
        const double want = 100.0 * std::sqrt((double)n) * scale; // orthonormal DC of a flat block
        EXPECT_NEAR(coef[0], want, want * 0.01) << lumo_tx_names[tx];
        const int tw = std::min(w, 32), th = std::min(h, 32);
        for (int i = 1; i < tw * th; i++)
            ASSERT_LE(std::abs(coef[i]), 1) << lumo_tx_names[tx] << " coefficient " << i;
    }
}

TEST(FwdTxfm, LosslessWalshHadamardIsExact)
{
    lumo_fwd_txfm_fns_t f;
    lumo_itx_fns_t inv;
    lumo_fwd_txfm_init(&f, 0);
    lumo_itx_init(&inv, 0);
    for (int rep = 0; rep < 2000; rep++) {
        std::mt19937 rng(base_seed() + rep);
        int16_t res[4 * kResStride], coef[16], back[16];
        make_residual(4, 4, (Fill)(rep % kFillCount), rng, res);
        f.fwd_wht(res, kResStride, coef);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(coef[i] % 4, 0) << "lossless step 4 must divide every coefficient";
        inv.inv_wht(coef, 16, back, 4);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(back[i], res[(i / 4) * kResStride + i % 4])
                << "seed " << base_seed() + rep << " at " << i;
    }
}

struct Level {
    const char *name;
    uint32_t cpu;
};
const Level kLevels[] = {{"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};

class FwdSimd : public ::testing::TestWithParam<Level> {
  protected:
    void SetUp() override
    {
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "processor lacks " << GetParam().name;
    }
};

TEST_P(FwdSimd, EverySlotEqualsPlain)
{
    lumo_fwd_txfm_fns_t ref, opt;
    lumo_fwd_txfm_init(&ref, 0);
    lumo_fwd_txfm_init(&opt, GetParam().cpu);
    std::vector<int16_t> res(64 * kResStride), c0(32 * 32 + 16), c1(32 * 32 + 16);
    int vector_slots = 0;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        for (int type = 0; type < LUMO_TX_TYPES; type++) {
            ASSERT_EQ(ref.fwd_txfm[type][tx] == nullptr, opt.fwd_txfm[type][tx] == nullptr);
            if (!ref.fwd_txfm[type][tx])
                continue;
            vector_slots += ref.fwd_txfm[type][tx] != opt.fwd_txfm[type][tx];
            for (int fill = 0; fill < kFillCount; fill++)
                for (int rep = 0; rep < 4; rep++) {
                    const uint32_t seed = base_seed() + 3 + tx * 1000 + type * 50 + fill * 10 + rep;
                    std::mt19937 rng(seed);
                    make_residual(lumo_tx_w(tx), lumo_tx_h(tx), (Fill)fill, rng, res.data());
                    std::fill(c0.begin(), c0.end(), (int16_t)0x5A5A);
                    std::fill(c1.begin(), c1.end(), (int16_t)0x5A5A);
                    ref.fwd_txfm[type][tx](res.data(), kResStride, c0.data());
                    opt.fwd_txfm[type][tx](res.data(), kResStride, c1.data());
                    for (size_t i = 0; i < c0.size(); i++)
                        ASSERT_EQ(c0[i], c1[i])
                            << lumo_tx_names[tx] << " type " << type << " fill " << kFillNames[fill]
                            << " seed " << seed << " coefficient " << i;
                }
        }
    EXPECT_GT(vector_slots, 0);

    // The 1-D kernels alone. The 2-D drivers scale their input so that an N-point kernel never
    // sees more than 2^18 / N (the 64x64 DC of a flat +-255 residual reaches about 2900 of the
    // 4096 allowed there); within that the 32-bit products cannot overflow.
    for (int kind = 0; kind < LUMO_TXFM1D_COUNT; kind++)
        for (int lanes : {4, 8, 12, 64}) {
            const int n = lumo_txfm1d_len(kind);
            std::mt19937 rng(base_seed() + kind * 10 + lanes);
            std::uniform_int_distribution<int> v(-(1 << 18) / n, (1 << 18) / n);
            std::vector<int32_t> a(n * lanes);
            for (auto &x : a)
                x = v(rng);
            std::vector<int32_t> b = a;
            ref.fwd1d[kind](a.data(), lanes, 16);
            opt.fwd1d[kind](b.data(), lanes, 16);
            ASSERT_EQ(a, b) << "kind " << kind << " lanes " << lanes;
        }
}

INSTANTIATE_TEST_SUITE_P(Levels, FwdSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
