// Loop-restoration kernels: Wiener and self-guided invariants, and the vector Wiener filter
// against its plain twin for every width up to the widest unit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/lr.h"

namespace {

uint32_t base_seed()
{
    // The seed comes from LUMO_SEED, parsed with base 0. Without it, a fixed default is used.
    const char *s = getenv("LUMO_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0x1e57u;
}

// The stride is the widest unit plus padding on both sides, plus 5, so it does not fall on an
// aligned boundary.
constexpr int kPadStride = LUMO_LR_MAX_W + 2 * LUMO_LR_PAD + 5;

struct Input {
    // Rows cover the tallest unit plus LUMO_LR_PAD rows above and below.
    std::vector<uint8_t> buf = std::vector<uint8_t>((size_t)kPadStride * (LUMO_LR_MAX_H + 2 * LUMO_LR_PAD));
    // at() returns the unit's top-left sample. Filter reads up to LUMO_LR_PAD samples outside the
    // unit stay inside buf.
    uint8_t *at() { return buf.data() + LUMO_LR_PAD * kPadStride + LUMO_LR_PAD; }
};

// Random taps within the ranges AV1 codes (outer -5..10, middle -23..8, inner -17..46).
void random_taps(std::mt19937 &rng, int16_t f[7], bool chroma)
{
    // The values span outer -5..10, middle -23..8 and inner -17..46. In chroma, the outer tap is
    // 0.
    const int o = chroma ? 0 : (int)(rng() % 16) - 5, m = (int)(rng() % 32) - 23, i = (int)(rng() % 64) - 17;
    f[0] = f[6] = (int16_t)o;
    f[1] = f[5] = (int16_t)m;
    f[2] = f[4] = (int16_t)i;
    // The centre tap makes all seven sum to 128. For example, o=2, m=-4, i=10 gives 2*8=16 for the
    // other six, so the centre is 112.
    f[3] = (int16_t)(128 - 2 * (o + m + i));
}

// Taps summing to 128 keep a constant area constant; the identity filter copies; the
// self-guided projection with all weight on the input copies too.
TEST(Lr, Invariants)
{
    lumo_lr_fns_t t;
    lumo_lr_init(&t, 0);
    std::mt19937 rng(base_seed());
    Input in;
    // Padding is also 201, so taps reaching outside the unit see the same constant.
    memset(in.buf.data(), 201, in.buf.size());
    std::vector<uint8_t> out((size_t)64 * 64);
    int16_t hf[7], vf[7];
    for (int k = 0; k < 20; k++) {
        // Odd iterations use chroma taps, with the outer tap 0.
        random_taps(rng, hf, k & 1);
        random_taps(rng, vf, k & 1);
        t.wiener(out.data(), 64, in.at(), kPadStride, 64, 64, hf, vf);
        for (uint8_t v : out)
            ASSERT_EQ(v, 201);
    }
    // From here the whole buffer, padding included, is random.
    for (uint8_t &v : in.buf)
        v = (uint8_t)rng();
    const int16_t id[7] = {0, 0, 0, 128, 0, 0, 0};
    t.wiener(out.data(), 64, in.at(), kPadStride, 64, 64, id, id);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(out[y * 64 + x], in.at()[y * kPadStride + x]);
    std::vector<int32_t> f0((size_t)64 * 64), f1((size_t)64 * 64);
    t.box[0](f0.data(), 64, in.at(), kPadStride, 64, 64, lumo_sgr_params[0][1]);
    t.box[1](f1.data(), 64, in.at(), kPadStride, 64, 64, lumo_sgr_params[0][3]);
    // out is cleared first, so leftover values from the Wiener checks cannot make the copy check
    // pass.
    std::fill(out.begin(), out.end(), 0);
    t.sgr_mix(out.data(), 64, in.at(), kPadStride, f0.data(), f1.data(), 64, 64, 64, 0, 128);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(out[y * 64 + x], in.at()[y * kPadStride + x]);
}

struct Level {
    const char *name;
    uint32_t cpu;
};
class LrSimd : public ::testing::TestWithParam<Level> {};

TEST_P(LrSimd, WienerMatchesPlain)
{
    const uint32_t cpu = GetParam().cpu;
    if ((lumo_cpu_detect() & cpu) != cpu)
        GTEST_SKIP() << "host lacks " << GetParam().name;
    lumo_lr_fns_t ref, opt;
    lumo_lr_init(&ref, 0);
    lumo_lr_init(&opt, cpu);
    // If the pointers are equal, this level has no vector Wiener filter and there is nothing to
    // compare.
    if (ref.wiener == opt.wiener)
        return;
    std::mt19937 rng(base_seed() + 7);
    // The output buffer has one guard row and column around the written area. Writing starts at
    // kOut + 1, which is row 1, col 1.
    constexpr int kOut = LUMO_LR_MAX_W + 9;
    std::vector<uint8_t> a((size_t)kOut * (LUMO_LR_MAX_H + 2)), b;
    // Widths 1..39 are tried one by one, then every 13th: 40, 53, 66, and so on.
    for (int w = 1; w <= LUMO_LR_MAX_W; w += (w < 40 ? 1 : 13))
        for (int iter = 0; iter < 3; iter++) {
            // The first iteration uses the full height. The others draw a height from
            // 1..LUMO_LR_MAX_H.
            const int h = iter == 0 ? LUMO_LR_MAX_H : 1 + (int)(rng() % LUMO_LR_MAX_H);
            Input in;
            // Mode 0 is random samples, mode 1 is a 0/255 pattern, and mode 2 is a flat 128.
            const int mode = (w + iter) % 3;
            for (uint8_t &v : in.buf)
                v = mode == 0 ? (uint8_t)rng() : mode == 1 ? ((rng() & 1) ? 255 : 0) : 128;
            int16_t hf[7], vf[7];
            random_taps(rng, hf, iter == 2);
            random_taps(rng, vf, iter == 2);
            if (mode == 1) { // extreme taps drive the intermediate clip
                // Inner 46, middle -23 and outer 10 sum to 33 per side, leaving a centre of 62.
                hf[2] = hf[4] = 46, hf[1] = hf[5] = -23, hf[0] = hf[6] = 10, hf[3] = (int16_t)(128 - 2 * 33);
            }
            // Both outputs start with the same filler, so a stray write outside w x h shows up as
            // a difference.
            std::fill(a.begin(), a.end(), 0x5a);
            b = a;
            ref.wiener(a.data() + kOut + 1, kOut, in.at(), kPadStride, w, h, hf, vf);
            opt.wiener(b.data() + kOut + 1, kOut, in.at(), kPadStride, w, h, hf, vf);
            // The whole buffer is compared, guard bytes included.
            for (size_t i = 0; i < a.size(); i++)
                if (a[i] != b[i])
                    FAIL() << GetParam().name << " w " << w << " h " << h << " iter " << iter << " seed "
                           << base_seed() << ": first difference at (" << i % kOut << ", " << i / kOut << ")";
        }
}

// Unlike the transform suite, SSSE3 alone is also a level here.
const Level kLevels[] = {{"SSSE3", LUMO_SIMD_SSSE3},
                         {"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
                         {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2}};
INSTANTIATE_TEST_SUITE_P(Levels, LrSimd, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// Statistics for the encoder's restoration search, checked on inputs whose sums are known.
TEST(Lr, SearchStatistics)
{
    lumo_lr_fns_t t;
    lumo_lr_init(&t, 0);
    std::mt19937 rng(base_seed() + 5);
    // W and H are small enough that the sums can be recomputed directly below.
    constexpr int W = 24, H = 20;
    Input rec;
    for (uint8_t &v : rec.buf)
        v = (uint8_t)rng();
    // source equal to the reconstruction: the centre statistic M equals the centre variance H_cc,
    // H is symmetric, and the centre row of H is M
    for (int win : {7, 5}) {
        // For example, a 7x7 window gives n = 49 taps with the centre at index 24.
        const int n = win * win, c = n / 2;
        std::vector<int64_t> M(n), Hm((size_t)n * n);
        // Source and reconstruction are the same buffer.
        t.wiener_stats(rec.at(), kPadStride, rec.at(), kPadStride, W, H, win, M.data(), Hm.data());
        EXPECT_EQ(M[c], Hm[(size_t)c * n + c]);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(Hm[(size_t)c * n + i], M[i]);
            for (int j = 0; j < n; j++)
                ASSERT_EQ(Hm[(size_t)i * n + j], Hm[(size_t)j * n + i]);
        }
        int64_t total = 0, sq = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                total += rec.at()[y * kPadStride + x];
        // The mean is truncated to an integer, and the centre statistic must equal the squared
        // deviations from that truncated mean.
        const int a = (int)(total / (W * H));
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                sq += (int64_t)(rec.at()[y * kPadStride + x] - a) * (rec.at()[y * kPadStride + x] - a);
        EXPECT_EQ(M[c], sq);
    }
    // projection: f0 = u + 1 and f1 = u - 2 everywhere, source = reconstruction + 1
    std::vector<uint8_t> src((size_t)W * H);
    std::vector<int32_t> f0((size_t)W * H), f1((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Reducing modulo 255 keeps r + 1 within 8 bits. A sample of 255 becomes r = 0 with
            // source 1.
            const int r = rec.at()[y * kPadStride + x] % 255;
            rec.at()[y * kPadStride + x] = (uint8_t)r;
            src[y * W + x] = (uint8_t)(r + 1);
            // In units of 16 per sample, f0 is one above the reconstruction and f1 two below. The
            // source is one sample, or 16 units, above.
            f0[y * W + x] = 16 * r + 1;
            f1[y * W + x] = 16 * r - 2;
        }
    int64_t Hp[3], C[2];
    t.proj_stats(src.data(), W, rec.at(), kPadStride, f0.data(), f1.data(), W, W, H, Hp, C);
    const int64_t N = W * H;
    // From those per-pixel offsets: Hp[0] sums 1*1, Hp[1] sums 1*(-2), Hp[2] sums 4. C[0] sums
    // 16*1 and C[1] sums 16*(-2), each over N = 480 pixels.
    EXPECT_EQ(Hp[0], N);
    EXPECT_EQ(Hp[1], -2 * N);
    EXPECT_EQ(Hp[2], 4 * N);
    EXPECT_EQ(C[0], 16 * N);
    EXPECT_EQ(C[1], -32 * N);
    // With f0 null, its terms must come out as zero.
    t.proj_stats(src.data(), W, rec.at(), kPadStride, nullptr, f1.data(), W, W, H, Hp, C);
    EXPECT_EQ(Hp[0], 0);
    EXPECT_EQ(C[0], 0);
    // Every pixel differs by exactly 1, so the squared error is N.
    EXPECT_EQ(t.sse(src.data(), W, rec.at(), kPadStride, W, H), (uint64_t)N);
}

} // namespace
