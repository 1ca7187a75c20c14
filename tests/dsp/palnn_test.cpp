// Palette assignment, network helpers and picture-analysis kernels: plain results on hand-made
// inputs, and the vector-versus-plain checkers of both tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "checkasm.h"

namespace {

using checkasm::Rng;

// The error is the sum of squared distances to the chosen colours. Row 0: 0 + 25 + 16 + 8100 (110
// ties between 20 and 200 at 90 and takes index 1). Row 1: 55² + 10² + 1² + 85² (105 lies 85 from
// 20 and 95 from 200).
TEST(PalNearestPlain, PicksTheClosestColourAndTheFirstOnTies)
{
    lumo_palnn_fns_t t;
    lumo_palnn_init(&t, 0);
    const uint8_t colors[3] = {10, 20, 200};
    // 15 lies halfway between 10 and 20 and 110 halfway between 20 and 200: the first index wins.
    const uint8_t src[2][4] = {{10, 15, 16, 110}, {255, 0, 199, 105}};
    uint8_t map[2][4];
    const uint64_t err = t.pal_nearest(&src[0][0], 4, 4, 2, colors, 3, &map[0][0], 4);
    const uint8_t want[2][4] = {{0, 0, 1, 1}, {2, 0, 2, 1}};
    EXPECT_EQ(0, memcmp(map, want, sizeof map));
    EXPECT_EQ(0u + 25 + 16 + 8100 + 3025 + 100 + 1 + 7225, err);
}

// Each pixel (u, v) is scored against colour i by (u − cu[i])² + (v − cv[i])². The first pixel
// scores 5000 against both colours and keeps index 0. (60, 40) scores 3200 against (100, 0). (0,
// 90) scores 100 against (0, 100).
TEST(PalNearestPlain, ChromaPairsUseTheSumOfBothDistances)
{
    lumo_palnn_fns_t t;
    lumo_palnn_init(&t, 0);
    const uint8_t cu[2] = {0, 100}, cv[2] = {100, 0};
    // (50, 50) is equally far from both: index 0; (60, 40) is nearer the second colour.
    const uint8_t u[3] = {50, 60, 0}, v[3] = {50, 40, 90};
    uint8_t map[3];
    const uint64_t err = t.pal_nearest2(u, v, 3, 3, 1, cu, cv, 2, map, 3);
    EXPECT_EQ(0, map[0]);
    EXPECT_EQ(1, map[1]);
    EXPECT_EQ(0, map[2]);
    EXPECT_EQ(5000u + (40 * 40 + 40 * 40) + 100, err);
}

TEST(NnPlain, ConvolutionAddsTheStridedCorrelation)
{
    lumo_palnn_fns_t t;
    lumo_palnn_init(&t, 0);
    // 4x4 input 0..15, 2x2 weights, stride 2 in both directions: 2x2 outputs.
    float in[16], out[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    for (int i = 0; i < 16; i++)
        in[i] = (float)i;
    const float wt[4] = {1.0f, -1.0f, 0.5f, 2.0f};
    // The arguments are: output and its stride, input and its stride, output width and height,
    // weights with kernel width and height, then the x and y strides. The output starts at 1 so
    // the test shows that the result is added to it rather than stored.
    t.conv(out, 2, in, 4, 2, 2, wt, 2, 2, 2, 2);
    // window with top-left value a: a - (a + 1) + 0.5 (a + 4) + 2 (a + 5) = 2.5 a + 11
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            EXPECT_FLOAT_EQ(1.0f + 2.5f * (float)(8 * y + 2 * x) + 11.0f, out[y * 2 + x]) << x << "," << y;
}

TEST(NnPlain, ActivationsAndMaximum)
{
    lumo_palnn_fns_t t;
    lumo_palnn_init(&t, 0);
    float x[4] = {-2.0f, 0.0f, 3.0f, -0.5f};
    // RELU clamps negatives to zero. SOFTSIGN maps x to x / (1 + |x|), so −3 gives −0.75 and 1
    // gives 0.5. NONE leaves the values as they are.
    t.act(x, 4, LUMO_NN_ACT_RELU);
    EXPECT_EQ(0.0f, x[0]);
    EXPECT_EQ(3.0f, x[2]);
    EXPECT_EQ(0.0f, x[3]);
    float y[3] = {-3.0f, 1.0f, 0.0f};
    t.act(y, 3, LUMO_NN_ACT_SOFTSIGN);
    EXPECT_FLOAT_EQ(-0.75f, y[0]);
    EXPECT_FLOAT_EQ(0.5f, y[1]);
    EXPECT_EQ(0.0f, y[2]);
    float z[2] = {-1.0f, 5.0f};
    t.act(z, 2, LUMO_NN_ACT_NONE);
    EXPECT_EQ(-1.0f, z[0]);
    const float v[5] = {-7.0f, -1.0f, -9.0f, -1.5f, -3.0f};
    // With n = 1 only the first element is read, so the −1 values further on cannot leak in.
    EXPECT_EQ(-1.0f, t.max(v, 5));
    EXPECT_EQ(-7.0f, t.max(v, 1));
}

TEST(AnalysisPlain, LowPassKeepsFlatAreasAndSpreadsAnImpulseByTheTaps)
{
    lumo_analysis_fns_t t;
    lumo_analysis_init(&t, 0);
    constexpr int P = 16;
    std::vector<uint8_t> src(P * P, 77), dst(P * P, 0);
    // The source pointer starts two rows and two columns into the buffer, so the five-tap window
    // has its margin on every side. A flat 77 area must come back unchanged.
    t.lowpass5(dst.data(), P, src.data() + 2 * P + 2, P, 12, 12);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++)
            ASSERT_EQ(77, dst[y * P + x]) << x << "," << y;
    // An impulse of 255 at (6, 6) of a zero plane: output (6 + dx, 6 + dy) is the rounded product
    // of the taps (horizontal pass first).
    std::fill(src.begin(), src.end(), 0);
    src[8 * P + 8] = 255;
    t.lowpass5(dst.data(), P, src.data() + 2 * P + 2, P, 12, 12);
    const int taps[5] = {8, 30, 52, 30, 8};
    for (int dy = -2; dy <= 2; dy++)
        for (int dx = -2; dx <= 2; dx++) {
            // The taps sum to 128, so the two passes scale by 2^14, split as a 3-bit shift and an
            // 11-bit shift. For dx = 0: (52·255 + 4) >> 3 = 1658. The vertical pass then gives
            // (52·1658 + 1024) >> 11 = 42.
            const int h = (taps[dx + 2] * 255 + 4) >> 3;
            const int want = std::min(255, (taps[dy + 2] * h + 1024) >> 11);
            EXPECT_EQ(want, dst[(6 + dy) * P + 6 + dx]) << dx << "," << dy;
        }
    // Row 3 is three rows above the impulse, out of reach of the taps, so it must stay zero.
    EXPECT_EQ(0, dst[3 * P + 6]);
}

TEST(AnalysisPlain, PlaneFilterEqualsOneTileWhereOneTileFits)
{
    lumo_analysis_fns_t t;
    lumo_analysis_init(&t, 0);
    constexpr int W = 200, H = 150, P = W + 4;
    Rng rng(7);
    std::vector<uint8_t> src(P * (H + 4));
    for (auto &v : src)
        v = (uint8_t)rng.next();
    std::vector<uint8_t> plane(W * H), tile(W * H);
    lumo_lowpass5_plane(&t, plane.data(), W, src.data() + 2 * P + 2, P, W, H);
    // The tiles read across their edges, so the plane result is one separable filter everywhere:
    // spot-check every tile corner region against a single call on that region.
    for (int y0 : {0, 120, 128, 140})
        for (int x0 : {0, 120, 128, 190}) {
            // The region is clipped at the plane's right and bottom edges. Each region is compared
            // with a single lowpass5 call that reads the same source.
            const int w = std::min(8, W - x0), h = std::min(8, H - y0);
            t.lowpass5(tile.data(), W, src.data() + (2 + y0) * P + 2 + x0, P, w, h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(tile[y * W + x], plane[(y0 + y) * W + x0 + x]) << x0 + x << "," << y0 + y;
        }
}

// ---- vector-versus-plain checkers ----

void check_palnn(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // The buffers are 66 rows of stride 80. With w and h up to 64, and the source and map offsets
    // of 1 and 2, every access stays inside.
    const lumo_palnn_fns_t &r = ref->palnn, &o = opt->palnn;
    constexpr ptrdiff_t S = 80;
    std::vector<uint8_t> a(S * 66), b(S * 66), me(S * 66), mo(S * 66);
    Rng rng(checkasm::slot_seed("palnn"));
    for (int iter = 0; iter < 200; iter++) {
        const int fill = iter % checkasm::kFills;
        checkasm::fill_pair(a.data(), b.data(), a.size(), S, fill, rng);
        // The first 64 iterations sweep every width from 1 to 64. After that the widths are
        // random.
        const int w = iter < 64 ? iter + 1 : rng.range(1, 64), h = rng.range(1, 64), k = rng.range(1, 8);
        uint8_t cu[8], cv[8];
        for (int i = 0; i < k; i++) {
            // Repeated and neighbouring colours make ties.
            cu[i] = (uint8_t)(i && rng.range(0, 3) == 0 ? cu[i - 1] + rng.range(0, 2) : rng.next());
            cv[i] = (uint8_t)(i && rng.range(0, 3) == 0 ? cv[i - 1] : rng.next());
        }
        SCOPED_TRACE(checkasm::where("palnn/nearest", (std::to_string(w) + "x" + std::to_string(h)).c_str(),
                                     checkasm::fill_name(fill)) +
                     " k " + std::to_string(k));
        if (checkasm::differs(r.pal_nearest, o.pal_nearest)) {
            // Both maps are prefilled with 0xEE and compared over the whole buffer. A write
            // outside the w×h area, or a skipped pixel, shows up as a mismatch.
            std::fill(me.begin(), me.end(), 0xEE);
            std::fill(mo.begin(), mo.end(), 0xEE);
            EXPECT_EQ(r.pal_nearest(a.data() + 1, S, w, h, cu, k, me.data() + 2, S),
                      o.pal_nearest(a.data() + 1, S, w, h, cu, k, mo.data() + 2, S));
            EXPECT_TRUE(checkasm::same_bytes(me.data(), mo.data(), S, S, 66)) << "map";
        }
        if (checkasm::differs(r.pal_nearest2, o.pal_nearest2)) {
            std::fill(me.begin(), me.end(), 0xEE);
            std::fill(mo.begin(), mo.end(), 0xEE);
            // pal_nearest2 uses a as the u plane and b as the v plane, both with stride S.
            EXPECT_EQ(r.pal_nearest2(a.data(), b.data(), S, w, h, cu, cv, k, me.data(), S),
                      o.pal_nearest2(a.data(), b.data(), S, w, h, cu, cv, k, mo.data(), S));
            EXPECT_TRUE(checkasm::same_bytes(me.data(), mo.data(), S, S, 66)) << "map2";
        }
    }
    // Float layers: values with many magnitudes, exact zeros of both signs.
    auto rnd_float = [&rng]() {
        const int c = rng.range(0, 9);
        if (c == 0)
            return 0.0f;
        if (c == 1)
            return -0.0f;
        // The value is a six-decimal fraction in [−1, 1], scaled by 2^−8 to 2^8, so products and
        // sums span many exponents.
        return std::ldexp((float)(int)(rng.next() % 2000001 - 1000000) / 1e6f, rng.range(-8, 8));
    };
    for (int iter = 0; iter < 100; iter++) {
        const int ow = rng.range(1, 40), oh = rng.range(1, 6), kw = rng.range(1, 5), kh = rng.range(1, 5);
        const int sx = rng.range(1, 2), sy = rng.range(1, 2);
        // The input is made one stride wider and taller than needed. The last window reads up to
        // (ow − 1)·sx + kw columns, which is below ow·sx + kw.
        const int iw = ow * sx + kw, ih = oh * sy + kh;
        std::vector<float> in(iw * ih), wt(kw * kh), oe(ow * oh), oo;
        for (auto &v : in)
            v = rnd_float();
        for (auto &v : wt)
            v = rnd_float();
        for (auto &v : oe)
            v = rnd_float();
        // Both outputs start from the same random values, so the accumulation into existing data
        // is checked as well. memcmp below requires bit-identical floats, including the rounding
        // order and the sign of zero.
        oo = oe;
        SCOPED_TRACE("palnn/conv " + std::to_string(ow) + "x" + std::to_string(oh) + " kernel " +
                     std::to_string(kw) + "x" + std::to_string(kh) + " stride " + std::to_string(sx) + "," +
                     std::to_string(sy));
        if (checkasm::differs(r.conv, o.conv)) {
            r.conv(oe.data(), ow, in.data(), iw, ow, oh, wt.data(), kw, kh, sx, sy);
            o.conv(oo.data(), ow, in.data(), iw, ow, oh, wt.data(), kw, kh, sx, sy);
            EXPECT_EQ(0, memcmp(oe.data(), oo.data(), oe.size() * sizeof(float)));
        }
        const int n = rng.range(1, 70);
        std::vector<float> x(n), y;
        for (auto &v : x)
            v = iter % 5 == 0 ? -std::fabs(rnd_float()) : rnd_float();
        if (checkasm::differs(r.act, o.act)) {
            for (int type : {LUMO_NN_ACT_NONE, LUMO_NN_ACT_RELU, LUMO_NN_ACT_SOFTSIGN}) {
                // Each activation type starts from a fresh copy because act overwrites its input.
                std::vector<float> xe = x, xo = x;
                r.act(xe.data(), n, type);
                o.act(xo.data(), n, type);
                EXPECT_EQ(0, memcmp(xe.data(), xo.data(), n * sizeof(float))) << "act type " << type;
            }
        }
        if (checkasm::differs(r.max, o.max)) {
            const float me_ = r.max(x.data(), n), mo_ = o.max(x.data(), n);
            // The result is compared with memcmp, not ==, so −0 and +0 count as different.
            EXPECT_EQ(0, memcmp(&me_, &mo_, sizeof me_)) << "max n " << n << ": " << me_ << " vs " << mo_;
        }
    }
}

void check_analysis(const lumo_dsp_t *ref, const lumo_dsp_t *opt)
{
    // The whole check is skipped when checkasm::differs reports no difference between the two
    // lowpass5 entries.
    if (!checkasm::differs(ref->analysis.lowpass5, opt->analysis.lowpass5))
        return;
    // The stride leaves room for a full tile plus the two-pixel border that the source offset
    // below relies on.
    constexpr ptrdiff_t S = LUMO_LOWPASS_TILE + 8;
    std::vector<uint8_t> src(S * S), other(S * S), de(S * S), dout(S * S);
    Rng rng(checkasm::slot_seed("analysis/lowpass5"));
    for (int iter = 0; iter < 40; iter++) {
        const int fill = iter % checkasm::kFills;
        checkasm::fill_pair(src.data(), other.data(), src.size(), S, fill, rng);
        const int w = rng.range(1, LUMO_LOWPASS_TILE), h = rng.range(1, LUMO_LOWPASS_TILE);
        SCOPED_TRACE(checkasm::where("analysis/lowpass5",
                                     (std::to_string(w) + "x" + std::to_string(h)).c_str(),
                                     checkasm::fill_name(fill)));
        // Both destinations start as the same unrelated data. Any byte written outside w×h, or any
        // byte not written inside it, makes the buffers differ.
        de = other;
        dout = other;
        ref->analysis.lowpass5(de.data(), S, src.data() + 2 * S + 2, S, w, h);
        opt->analysis.lowpass5(dout.data(), S, src.data() + 2 * S + 2, S, w, h);
        EXPECT_TRUE(checkasm::same_bytes(de.data(), dout.data(), S, S, S));
    }
}

// These static objects hand each checker to checkasm when the program starts, each under its slot
// name.
const checkasm::Register reg_palnn("palnn", check_palnn);
const checkasm::Register reg_analysis("analysis", check_analysis);

} // namespace
