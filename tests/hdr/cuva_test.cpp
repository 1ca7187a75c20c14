// CUVA picture statistics of synthetic pictures whose histograms and values are known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hdr/cuva.h"

namespace {

struct Pic {
    int w, h;
    std::vector<uint8_t> y, u, v;
    Pic(int w_, int h_, uint8_t Y, uint8_t U, uint8_t V)
        : w(w_), h(h_), y((size_t)w_ * h_, Y), u((size_t)((w_ + 1) / 2) * ((h_ + 1) / 2), U),
          v((size_t)((w_ + 1) / 2) * ((h_ + 1) / 2), V)
    {
    }
    lumo_cuva_meta_t analyse() const
    {
        lumo_cuva_fns_t f;
        lumo_cuva_dsp_init(&f, 0);
        const uint8_t *planes[3] = {y.data(), u.data(), v.data()};
        const ptrdiff_t strides[3] = {w, (w + 1) / 2, (w + 1) / 2};
        lumo_cuva_meta_t m;
        lumo_cuva_analyse(&f, planes, strides, w, h, &m);
        return m;
    }
};

void expect_q(const lumo_cuva_meta_t &m, int q0, int q1, int q2, int q3)
{
    EXPECT_EQ(q0, m.i_q[0]);
    EXPECT_EQ(q1, m.i_q[1]);
    EXPECT_EQ(q2, m.i_q[2]);
    EXPECT_EQ(q3, m.i_q[3]);
    EXPECT_EQ(1, m.i_flag);
    EXPECT_EQ(17, m.i_version);
}

// Black (every pixel in lightness bin 0) and black-and-white pictures (bins 0 and 1024 only) have
// no pixel in bins 1..1023: all values 0.
TEST(Cuva, PicturesWithoutMidLightnessGiveZeros)
{
    expect_q(Pic(64, 64, 16, 128, 128).analyse(), 0, 0, 0, 0);
    Pic bw(64, 64, 16, 128, 128);
    for (int i = 0; i < 64 * 64; i += 2)
        bw.y[i] = 235;
    expect_q(bw.analyse(), 0, 0, 0, 0);
}

// A flat grey picture, Y = 126, C = 128: e = 110/219 = 0.50228, R = G = B = e, so lightness and
// luma both land in bin floor(1024 e) = 514 and the colour histograms in bin floor(255 e) = 128.
// By hand: the percentiles are all 514, the start pivot 514; with no lightness below the pivot A
// stays 0, and the pivot halves each round (257, 128, ..., 1, 0) while H = 514 (the one grey bin
// mapped to linear light and back), so C = 514/1024. M = f(514/1024). The mid value (A + n) / 2 is
// 0, so the tone curve is flat (gain 0, entropies unchanged) and q3 = 0.
TEST(Cuva, FlatGreyPicture)
{
    const Pic grey(64, 64, 126, 128, 128);
    lumo_cuva_hist_t h;
    memset(&h, 0, sizeof h);
    lumo_cuva_fns_t f;
    lumo_cuva_dsp_init(&f, 0);
    f.row(&h, grey.y.data(), grey.u.data(), grey.v.data(), 64);
    EXPECT_EQ(64u, h.light[514]);
    EXPECT_EQ(64u, h.luma[514]);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(64u, h.coarse[k][128]);
        EXPECT_EQ(64u, h.i_counted[k]);
    }
    const double m = std::pow((514 / 1024.0 + 0.099) / 1.099, 1 / 0.45); // 0.26147
    expect_q(grey.analyse(), 0, (int)(514 / 1024.0 * 4095), (int)(m * 4095), 0);
}

// Grey pictures made of whole rows of given luma levels (C = 128, so R = G = B = e and every
// histogram holds the levels' bins). The values were worked out from the rules with a calculator,
// step by step (percentiles, the ten pivot rounds, the mean, the tone curve and the remapped
// entropies): three levels give A = 205, n = 397, C = 0.69314, M = 0.34055 and a tone curve that
// merges no colour bins (q3 0); dense dark levels under a few bright ones give A = 56, n = 271,
// C = 0.78139, M = 0.31326, gain 0.15990, and the remap of the dark bins lowers the entropies.
TEST(Cuva, GreyLevelPictures)
{
    struct Case {
        std::vector<int> levels; // one per measured row
        int w, h;
        int q[4];
    };
    std::vector<int> three, dark;
    for (int y = 0; y < 48; y++)
        three.push_back(y < 16 ? 60 : (y < 32 ? 126 : 200));
    for (int l = 17; l < 40; l++)
        dark.push_back(l);
    for (int i = 0; i < 8; i++)
        for (int l : {120, 200, 220})
            dark.push_back(l);
    const Case cases[] = {{three, 64, 64, {1203, 2838, 1394, 0}}, {dark, 32, 63, {653, 3199, 1282, 1457}}};
    for (const Case &c : cases) {
        Pic p(c.w, c.h, 16, 128, 128);
        for (size_t y = 0; y < c.levels.size(); y++)
            memset(&p.y[y * c.w], c.levels[y], c.w);
        expect_q(p.analyse(), c.q[0], c.q[1], c.q[2], c.q[3]);
    }
}

// Pure colours of BT.709 limited range: the colour histograms and lightness follow the conversion.
TEST(Cuva, ColourHistogramsFollowTheConversion)
{
    struct Case {
        uint8_t y, u, v;
        int r, g, b, e, light; // bins
    } cases[] = {
        // red: e = 47/219 = 0.2146, cr = 0.5, cb = -0.5: R = e + 0.7874 clips to 1,
        // G = e + 0.0937 - 0.2341 = 0.0742, B clips to 0; lightness (1 + 0) / 2
        {63, 16, 240, 255, 18, 0, 54, 512},
        // grey at e = 1/2 + 0.5/219 (Y 126), cb = cr = 0
        {126, 128, 128, 128, 128, 128, 128, 514},
        // white: every channel 1
        {235, 128, 128, 255, 255, 255, 255, 1024},
    };
    for (const Case &c : cases) {
        lumo_cuva_hist_t h;
        memset(&h, 0, sizeof h);
        lumo_cuva_fns_t f;
        lumo_cuva_dsp_init(&f, 0);
        const uint8_t y[2] = {c.y, c.y}, u[1] = {c.u}, v[1] = {c.v};
        f.row(&h, y, u, v, 2);
        const int want[4] = {c.r, c.g, c.b, c.e};
        for (int k = 0; k < 4; k++) {
            // Bin 0 is never counted.
            EXPECT_EQ(want[k] ? 2u : 0u, want[k] ? h.coarse[k][want[k]] : h.i_counted[k])
                << (int)c.y << " " << k;
        }
        EXPECT_EQ(2u, h.light[c.light]) << (int)c.y;
    }
}

// Only the top three quarters are measured: changing the bottom quarter changes nothing.
TEST(Cuva, BottomQuarterIsNotMeasured)
{
    Pic a(64, 64, 90, 110, 150);
    for (int i = 0; i < 64 * 48; i++)
        a.y[i] = (uint8_t)(40 + (i * 7) % 160);
    Pic b = a;
    for (int i = 64 * 48; i < 64 * 64; i++)
        b.y[i] = 235;
    for (size_t i = 32 * 24; i < b.u.size(); i++)
        b.u[i] = b.v[i] = 240;
    const lumo_cuva_meta_t ma = a.analyse(), mb = b.analyse();
    EXPECT_EQ(0, memcmp(ma.i_q, mb.i_q, sizeof ma.i_q));
    for (int x = 0; x < 64; x++)
        b.y[64 * 47 + x] = 235; // the last measured row does count
    const lumo_cuva_meta_t mc = b.analyse();
    EXPECT_NE(0, memcmp(ma.i_q, mc.i_q, sizeof ma.i_q));
}

} // namespace
