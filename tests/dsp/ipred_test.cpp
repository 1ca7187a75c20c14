// Intra prediction: plain kernels against values worked out by hand from the AV1 formulas, the
// edge preparation of the complete process, and every vector kernel against its plain twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/param.h"
#include "common/cpu.h"
#include "dsp/ipred.h"

namespace {

constexpr int S = LUMO_IPRED_STRIDE;

struct Edges {
    uint8_t above_mem[320] = {}, left_mem[320] = {};
    uint8_t *top = above_mem + 16, *left = left_mem + 16;
    void set(int corner, std::initializer_list<int> t, std::initializer_list<int> l)
    {
        top[-1] = left[-1] = (uint8_t)corner;
        int i = 0;
        for (int v : t)
            top[i++] = (uint8_t)v;
        i = 0;
        for (int v : l)
            left[i++] = (uint8_t)v;
    }
};

lumo_ipred_fns_t plain_table()
{
    lumo_ipred_fns_t t;
    lumo_ipred_init(&t, 0);
    return t;
}

struct Golden {
    int i, j, v;
};

// 4x4 edges used by the hand-worked values below.
void ramp_4x4(Edges *e)
{
    e->set(25, {10, 20, 30, 40}, {50, 60, 70, 80});
}

TEST(IpredPlain, PerSizeKernelsMatchHandWorkedValues)
{
    const lumo_ipred_fns_t t = plain_table();
    Edges e;
    ramp_4x4(&e);
    struct Case {
        const char *name;
        lumo_ipred_fn_t fn;
        std::vector<Golden> want;
    };
    // SMOOTH: (wy*top + (256-wy)*left[3] + wx*left + (256-wx)*top[3] + 256) >> 9 with weights
    // 255, 149, 85, 64; SMOOTH_V/H: one direction, >> 8; PAETH picks the neighbour closest to
    // top + left - corner, preferring left, then top.
    const Case cases[] = {
        {"smooth", t.smooth[LUMO_TX_4X4], {{0, 0, 30}, {3, 3, 60}, {1, 2, 49}}},
        {"smooth_v", t.smooth_v[LUMO_TX_4X4], {{2, 1, 60}, {0, 0, 10}, {3, 3, 70}}},
        {"smooth_h", t.smooth_h[LUMO_TX_4X4], {{1, 3, 45}, {0, 0, 50}, {3, 0, 80}}},
        {"paeth", t.paeth[LUMO_TX_4X4], {{0, 0, 25}, {0, 3, 50}, {3, 0, 80}}},
    };
    for (const Case &c : cases) {
        uint8_t dst[4 * S];
        c.fn(dst, e.top, e.left);
        for (const Golden &g : c.want)
            EXPECT_EQ(dst[g.i * S + g.j], g.v) << c.name << " at row " << g.i << " col " << g.j;
    }
}

// Flat edges must give a flat block for every size: the smooth weights of each row and column
// sum to 256, so any wrong weight table or edge index shows up here.
TEST(IpredPlain, FlatEdgesGiveFlatBlocksForEverySize)
{
    const lumo_ipred_fns_t t = plain_table();
    Edges e;
    memset(e.above_mem, 77, sizeof e.above_mem);
    memset(e.left_mem, 77, sizeof e.left_mem);
    // A different value just outside the edge, so reading past w or h is caught.
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        e.top[w] = e.left[h] = 200;
        const lumo_ipred_fn_t fns[] = {t.smooth[tx], t.smooth_v[tx], t.smooth_h[tx], t.paeth[tx]};
        for (int f = 0; f < 4; f++) {
            uint8_t dst[64 * S];
            memset(dst, 0, sizeof dst);
            fns[f](dst, e.top, e.left);
            for (int i = 0; i < h; i++)
                for (int j = 0; j < w; j++)
                    ASSERT_EQ(dst[i * S + j], 77) << "kernel " << f << " size " << lumo_tx_names[tx];
        }
        e.top[w] = e.left[h] = 77;
    }
}

TEST(IpredPlain, TransformSlotOfEverySizeAndNoneForOthers)
{
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        EXPECT_EQ(lumo_ipred_tx_slot(lumo_tx_w(tx), lumo_tx_h(tx)), tx) << lumo_tx_names[tx];
    // Sides that are no power of two in 4..64, and pairs AV1 has no transform for (8:1 and 16:1).
    const int bad[][2] = {{0, 4},  {4, 0},     {2, 4},    {4, 2},   {-4, 4}, {12, 12},
                          {4, 12}, {128, 128}, {64, 128}, {4, 32},  {32, 4}, {4, 64},
                          {64, 4}, {8, 64},    {64, 8},   {65, 64}, {48, 16}};
    for (const auto &b : bad)
        EXPECT_EQ(lumo_ipred_tx_slot(b[0], b[1]), -1) << b[0] << "x" << b[1];
}

TEST(IpredPlain, DcValueEqualsRoundedDivisionForEverySum)
{
    // Sweep every possible edge sum of each size (edges lowered one step at a time from 255)
    // and compare with the defining integer division; covers the 2:1 and 4:1 reciprocals.
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int wl = lumo_tx_w_log2[tx], hl = lumo_tx_h_log2[tx], w = 1 << wl, h = 1 << hl;
        uint8_t top[64], left[64];
        memset(top, 255, sizeof top);
        memset(left, 255, sizeof left);
        int sum = 255 * (w + h);
        for (;;) {
            const int want = (sum + ((w + h) >> 1)) / (w + h);
            ASSERT_EQ(lumo_ipred_dc_value(top, left, wl, hl, true, true), want)
                << lumo_tx_names[tx] << " sum " << sum;
            if (sum == 0)
                break;
            // Lower the first sample that is not yet 0, alternating between the two edges.
            const int k = (255 * (w + h) - sum) / 255;
            uint8_t *p = k < w ? &top[k] : &left[k - w];
            (*p)--;
            sum--;
        }
    }
    // One-sided and neither: rounded mean of that side, or the mid value.
    uint8_t top[8] = {0, 0, 0, 0, 0, 0, 0, 1}, left[8] = {10, 11, 10, 11, 10, 11, 10, 11};
    EXPECT_EQ(lumo_ipred_dc_value(top, left, 3, 3, true, false), 0);
    EXPECT_EQ(lumo_ipred_dc_value(top, left, 3, 3, false, true), 11); // 84 / 8 = 10.5 rounds up
    EXPECT_EQ(lumo_ipred_dc_value(top, left, 2, 3, false, false), 128);
    EXPECT_EQ(lumo_ipred_dc_value(top, left, 2, 3, true, true), 7); // (0 + 84 + 6) / 12
}

TEST(IpredPlain, DirectionalCopiesAtExactAngles)
{
    const lumo_ipred_fns_t t = plain_table();
    Edges e;
    for (int k = -2; k < 256; k++) {
        e.above_mem[16 + k] = (uint8_t)(k * 7 + 3);
        e.left_mem[16 + k] = (uint8_t)(k * 11 + 5);
    }
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++) {
        const int w = lumo_tx_w(tx), h = lumo_tx_h(tx);
        uint8_t dst[64 * S];
        for (int angle : {45, 90, 135, 180}) {
            t.dir(dst, e.top, e.left, w, h, angle, 0, 0);
            for (int i = 0; i < h; i++)
                for (int j = 0; j < w; j++) {
                    int want;
                    if (angle == 90)
                        want = e.top[j];
                    else if (angle == 180)
                        want = e.left[i];
                    else if (angle == 45) // one sample right per row, clamped at the last edge sample
                        want = e.top[i + j + 1 < w + h - 1 ? i + j + 1 : w + h - 1];
                    else // 135: the diagonal through the corner
                        want = j >= i ? e.top[j - i - 1] : e.left[i - j - 1];
                    ASSERT_EQ(dst[i * S + j], want) << "angle " << angle << " size " << lumo_tx_names[tx]
                                                    << " at row " << i << " col " << j;
                }
        }
    }
}

TEST(IpredPlain, FilterIntraAndEdgeKernelsMatchHandWorkedValues)
{
    const lumo_ipred_fns_t t = plain_table();
    Edges e;
    e.set(100, {50, 50, 50, 50}, {200, 200});
    uint8_t dst[2 * S];
    // Mode 1 (V), first output: (-10 * 100 + 16 * 50 + 10 * 200 + 8) >> 4 = 113.
    t.filter(dst, e.top, e.left, 4, 2, LUMO_FILTER_V);
    EXPECT_EQ(dst[0], 113);
    // Mode 0 (DC), last output of the cell: -3*100 + 1*50 + 2*50 + 2*50 + 6*50 + 3*200 + 5*200 = 1850 -> 116.
    t.filter(dst, e.top, e.left, 4, 2, LUMO_FILTER_DC);
    EXPECT_EQ(dst[S + 3], 116);
    // Negative sums round away from zero and clip: corner 255 with zero neighbours in mode 4.
    e.set(255, {0, 0, 0, 0}, {0, 0});
    t.filter(dst, e.top, e.left, 4, 2, LUMO_FILTER_PAETH);
    EXPECT_EQ(dst[0], 0);

    // Edge filter on an impulse: strength 1 (0 4 8 4 0) and strength 3 (2 4 4 4 2, clamped ends).
    const uint8_t impulse[5] = {0, 0, 160, 0, 0};
    uint8_t out[5];
    memset(out, 9, sizeof out);
    t.edge_filter(out, impulse, 5, 1);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{9, 40, 80, 40, 0}));
    t.edge_filter(out, impulse, 5, 3);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{9, 40, 40, 40, 20}));

    // Upsampling: even positions keep the samples, odd ones get (-1 9 9 -1)/16 clipped; the ends
    // repeat the first and last sample.
    const uint8_t ramp[5] = {0, 0, 32, 64, 255}; // src[-1..3]
    uint8_t up[16];
    memset(up, 1, sizeof up);
    t.edge_upsample(up + 2, ramp + 1, 4);
    EXPECT_EQ(std::vector<int>(up, up + 9), (std::vector<int>{0, 0, 0, 14, 32, 38, 64, 162, 255}));
}

TEST(IpredPlain, EdgeDecisionsBySizeAndAngle)
{
    struct Case {
        int w, h;
        bool smooth;
        int delta, strength;
        bool upsample;
    };
    const Case cases[] = {
        {4, 4, false, 45, 0, false},  {4, 4, false, 56, 1, false},  {4, 4, false, 23, 0, true},
        {4, 4, true, 45, 1, false},   {4, 4, true, 64, 2, false},   {4, 4, true, 23, 0, true},
        {8, 8, false, 39, 0, true},   {8, 8, false, 40, 1, false},  {8, 8, true, 39, 1, false},
        {8, 16, false, 7, 0, false},  {8, 16, false, 8, 1, false},  {16, 8, false, 31, 2, false},
        {16, 8, false, 32, 3, false}, {16, 16, false, 3, 1, false}, {16, 16, false, 4, 2, false},
        {8, 16, true, 3, 0, false},   {8, 16, true, 4, 3, false},   {32, 8, false, 0, 3, false},
        {4, 8, true, 3, 0, false},    {4, 4, false, 0, 0, false},   {8, 4, false, -30, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " smooth " << c.smooth << " delta " << c.delta);
        EXPECT_EQ(lumo_ipred_edge_strength(c.w, c.h, c.smooth, c.delta), c.strength);
        EXPECT_EQ(lumo_ipred_use_upsample(c.w, c.h, c.smooth, c.delta), c.upsample);
    }
}

TEST(IpredPlain, PaletteAndChromaFromLuma)
{
    const lumo_ipred_fns_t t = plain_table();
    const uint8_t pal_u[8] = {5, 10, 20, 40, 80, 160, 200, 250}, pal_v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t map[4 * 6];
    for (int k = 0; k < 24; k++)
        map[k] = (uint8_t)(k % 8);
    uint8_t du[4 * S], dv[4 * S];
    t.pal_pred(du, pal_u, map, 6, 4, 4);
    t.pal_pred2(du + 64, dv, pal_u, pal_v, map, 6, 4, 4);
    EXPECT_EQ(du[0], 5);
    EXPECT_EQ(du[S + 1], 250);     // map[7] = 7
    EXPECT_EQ(du[3 * S + 3], 160); // map[21] = 5
    EXPECT_EQ(du[3 * S + 64 + 3], 160);
    EXPECT_EQ(dv[3 * S + 3], 6);

    // Subsampling: 2x2 sums times 2, 2x1 times 4, 1x1 times 8; luma past luma_w/luma_h repeats.
    uint8_t luma[8 * 8];
    for (int k = 0; k < 64; k++)
        luma[k] = (uint8_t)k;
    int16_t ac[4 * LUMO_CFL_STRIDE];
    const int total = t.cfl_luma(ac, luma, 8, 4, 4, 1, 1, 4, 8);
    EXPECT_EQ(ac[0], 2 * (0 + 1 + 8 + 9));
    EXPECT_EQ(ac[1], 2 * (2 + 3 + 10 + 11));
    EXPECT_EQ(ac[2], ac[1]); // only 4 luma columns: the last pair repeats
    EXPECT_EQ(ac[3 * LUMO_CFL_STRIDE + 0], 2 * (48 + 49 + 56 + 57));
    int sum = 0;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            sum += ac[i * LUMO_CFL_STRIDE + j];
    EXPECT_EQ(total, sum);
    t.cfl_luma(ac, luma, 8, 4, 4, 1, 0, 8, 4);
    EXPECT_EQ(ac[LUMO_CFL_STRIDE + 3], 4 * (14 + 15));
    t.cfl_luma(ac, luma, 8, 4, 4, 0, 0, 4, 4);
    EXPECT_EQ(ac[3 * LUMO_CFL_STRIDE + 2], 8 * 26);

    // Prediction: the product rounds half away from zero, the sum clips.
    uint8_t dc[S * 1];
    const int16_t l[4] = {111, 111, 100 - 2040 / 16, 255 * 8};
    memset(dc, 100, sizeof dc);
    t.cfl_pred(dc, l, 100, 3, 4, 1); // 3 * 11 = 33 -> +1
    EXPECT_EQ(dc[0], 101);
    memset(dc, 100, sizeof dc);
    t.cfl_pred(dc, l, 100, -3, 4, 1); // -33 -> -1
    EXPECT_EQ(dc[0], 99);
    memset(dc, 250, sizeof dc);
    t.cfl_pred(dc, l, 100, 16, 4, 1); // 16 * 1940 / 64 = 485 -> clipped
    EXPECT_EQ(dc[3], 255);
    memset(dc, 10, sizeof dc);
    t.cfl_pred(dc, l, 100, 16, 4, 1); // 16 * -127 / 64 = -31.75 -> -32 -> clipped at 0
    EXPECT_EQ(dc[2], 0);
}

// A reconstructed plane whose sample at (x, y) is a distinct function of the position.
struct Plane {
    static constexpr int W = 160, H = 160, ST = 176;
    std::vector<uint8_t> buf = std::vector<uint8_t>(ST * H);
    Plane()
    {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                buf[y * ST + x] = (uint8_t)(x * 3 + y * 7 + (x * y) % 5);
    }
    int at(int x, int y) const { return buf[y * ST + x]; }
    lumo_ipred_block_t block(int x, int y, int w, int h, int mode) const
    {
        lumo_ipred_block_t b = {};
        b.p_src = buf.data() + y * ST + x;
        b.i_stride = ST;
        b.i_x = x, b.i_y = y, b.i_w = w, b.i_h = h;
        b.i_plane_w = W, b.i_plane_h = H;
        b.b_have_left = b.b_have_above = b.b_have_above_right = b.b_have_below_left = true;
        b.i_mode = mode;
        b.i_filter_mode = -1;
        return b;
    }
};

// A directional kernel that records the edges the process hands it.
struct DirSpy {
    int top[300], left[300]; // index k holds edge[k - 2]
    int angle, up_above, up_left;
};
DirSpy g_spy;
void dir_spy(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int angle, int ua, int ul)
{
    for (int k = 0; k < 2 * (w + h) + 2; k++) {
        g_spy.top[k] = top[k - 2];
        g_spy.left[k] = left[k - 2];
    }
    g_spy.angle = angle, g_spy.up_above = ua, g_spy.up_left = ul;
}

TEST(IpredProcess, EdgesFollowAvailabilityAndFrameLimits)
{
    const Plane pl;
    lumo_ipred_fns_t t = plain_table();
    t.dir = dir_spy;
    struct Case {
        const char *name;
        int x, y, w, h, plane_w, plane_h;
        bool left, above, above_right, below_left;
    };
    const Case cases[] = {
        {"all", 16, 24, 8, 8, 160, 160, true, true, true, true},
        {"no above-right or below-left", 16, 24, 8, 8, 160, 160, true, true, false, false},
        {"frame edge right and bottom", 16, 24, 8, 4, 21, 26, true, true, true, true},
        {"above only", 16, 24, 4, 16, 160, 160, false, true, true, true},
        {"left only", 16, 24, 16, 4, 160, 160, true, false, true, true},
        {"neither", 16, 24, 8, 8, 160, 160, false, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo_ipred_block_t b = pl.block(c.x, c.y, c.w, c.h, LUMO_D45_PRED);
        b.i_plane_w = c.plane_w, b.i_plane_h = c.plane_h;
        b.b_have_left = c.left, b.b_have_above = c.above;
        b.b_have_above_right = c.above_right, b.b_have_below_left = c.below_left;
        uint8_t dst[64 * S];
        ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
        const int n = c.w + c.h;
        const int corner = c.above && c.left ? pl.at(c.x - 1, c.y - 1)
                           : c.above         ? pl.at(c.x, c.y - 1)
                           : c.left          ? pl.at(c.x - 1, c.y)
                                             : 128;
        EXPECT_EQ(g_spy.top[1], corner);
        EXPECT_EQ(g_spy.left[1], corner);
        for (int i = 0; i < n; i++) {
            int above, left;
            if (c.above) {
                const int lim = std::min(c.plane_w - 1, c.x + (c.above_right ? 2 * c.w : c.w) - 1);
                above = pl.at(std::min(lim, c.x + i), c.y - 1);
            } else {
                above = c.left ? pl.at(c.x - 1, c.y) : 127;
            }
            if (c.left) {
                const int lim = std::min(c.plane_h - 1, c.y + (c.below_left ? 2 * c.h : c.h) - 1);
                left = pl.at(c.x - 1, std::min(lim, c.y + i));
            } else {
                left = c.above ? pl.at(c.x, c.y - 1) : 129;
            }
            ASSERT_EQ(g_spy.top[i + 2], above) << "above " << i;
            ASSERT_EQ(g_spy.left[i + 2], left) << "left " << i;
        }
    }
}

TEST(IpredProcess, ModesWithoutNeighboursUseTheAv1Fills)
{
    const Plane pl;
    const lumo_ipred_fns_t t = plain_table();
    struct Case {
        int mode;
        bool left, above;
        int want; // -1: the sample left of the block's first row, -2: the sample above its first column
    };
    const Case cases[] = {
        {LUMO_DC_PRED, false, false, 128}, {LUMO_V_PRED, false, false, 127},
        {LUMO_H_PRED, false, false, 129},  {LUMO_PAETH_PRED, false, false, 128},
        {LUMO_V_PRED, true, false, -1},    {LUMO_H_PRED, false, true, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " left " << c.left << " above " << c.above);
        lumo_ipred_block_t b = pl.block(40, 40, 16, 8, c.mode);
        b.b_have_left = c.left, b.b_have_above = c.above;
        b.b_edge_filter = true;
        uint8_t dst[8 * S];
        ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
        const int want = c.want == -1 ? pl.at(39, 40) : c.want == -2 ? pl.at(40, 39) : c.want;
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 16; j++)
                ASSERT_EQ(dst[i * S + j], want) << "row " << i << " col " << j;
    }
}

// Complete directional predictions worked out by hand, one per edge treatment.
TEST(IpredProcess, DirectionalEdgeTreatmentMatchesHandWorkedValues)
{
    const lumo_ipred_fns_t t = plain_table();
    Plane pl;
    auto set_row = [&](int x, int y, std::initializer_list<int> v) {
        for (int s : v)
            pl.buf[y * Plane::ST + x++] = (uint8_t)s;
    };
    struct Case {
        const char *name;
        int w, h, mode, delta;
        bool filter, smooth;
        std::vector<Golden> want;
    };
    // Row above (x = 63..79 at y = 63): corner 0, then a ramp or an impulse; column left flat.
    const Case cases[] = {
        // 4x4 D67: angle 67 upsamples the above edge (|67 - 90| < 40, w + h <= 16), dx = 27.
        {"upsampled ramp", 4, 4, LUMO_D67_PRED, 0, true, false, {{0, 0, 12}, {3, 3, 150}, {2, 3, 137}}},
        {"ramp without edge filter", 4, 4, LUMO_D67_PRED, 0, false, false, {{0, 0, 13}}},
        // 8x8 D45: strength 1 (w + h = 16, |delta| = 45) smooths the impulse at above[4] to 40 80 40.
        {"filtered impulse",
         8,
         8,
         LUMO_D45_PRED,
         0,
         true,
         false,
         {{0, 2, 40}, {0, 3, 80}, {2, 2, 40}, {0, 0, 0}}},
        // 4x4 D45: unfiltered unless a neighbour is smooth (then strength 1).
        {"impulse, 4x4", 4, 4, LUMO_D45_PRED, 0, true, false, {{0, 3, 160}}},
        {"impulse, 4x4 smooth", 4, 4, LUMO_D45_PRED, 0, true, true, {{0, 3, 80}, {0, 2, 40}}},
        // 16x8 D135: w + h >= 24 filters the corner to (5 * left + 6 * corner + 5 * above + 8) >> 4.
        {"filtered corner", 16, 8, LUMO_D135_PRED, 0, true, false, {{0, 0, 60}}},
        {"corner below 24", 8, 8, LUMO_D135_PRED, 0, true, false, {{0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int x = 63; x < 100; x++)
            pl.buf[63 * Plane::ST + x] = 64;
        for (int y = 64; y < 100; y++)
            pl.buf[y * Plane::ST + 63] = 128;
        if (c.mode == LUMO_D67_PRED)
            set_row(63, 63, {0, 0, 32, 64, 96, 128, 160, 192, 224});
        else if (c.mode == LUMO_D45_PRED)
            set_row(63, 63, {0, 0, 0, 0, 0, 160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        else
            pl.buf[63 * Plane::ST + 63] = 0;
        lumo_ipred_block_t b = pl.block(64, 64, c.w, c.h, c.mode);
        b.i_angle_delta = c.delta;
        b.b_edge_filter = c.filter;
        b.b_smooth_neighbour = c.smooth;
        uint8_t dst[64 * S];
        ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
        for (const Golden &g : c.want)
            EXPECT_EQ(dst[g.i * S + g.j], g.v) << "row " << g.i << " col " << g.j;
    }
}

TEST(IpredProcess, ChromaFromLumaPaletteAndFilterIntraDispatch)
{
    const Plane pl;
    const lumo_ipred_fns_t t = plain_table();
    uint8_t dst[8 * S], want[8 * S];

    lumo_ipred_block_t b = pl.block(8, 8, 8, 4, LUMO_UV_CFL_PRED);
    b.i_plane = 1;
    int16_t ac[4 * LUMO_CFL_STRIDE];
    for (int k = 0; k < 4 * LUMO_CFL_STRIDE; k++)
        ac[k] = (int16_t)(k * 37 % 2040);
    b.p_cfl_luma = ac, b.i_cfl_avg = 900, b.i_cfl_alpha = -5;
    ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
    uint8_t top[8], left[4];
    for (int k = 0; k < 8; k++)
        top[k] = (uint8_t)pl.at(8 + k, 7);
    for (int k = 0; k < 4; k++)
        left[k] = (uint8_t)pl.at(7, 8 + k);
    t.fill[LUMO_TX_8X4](want, lumo_ipred_dc_value(top, left, 3, 2, true, true));
    t.cfl_pred(want, ac, 900, -5, 8, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(0, memcmp(dst + i * S, want + i * S, 8)) << "row " << i;

    const uint8_t pal[8] = {9, 99, 199, 0, 0, 0, 0, 0};
    uint8_t map[8 * 8];
    for (int k = 0; k < 64; k++)
        map[k] = (uint8_t)(k % 3);
    b = pl.block(8, 8, 8, 8, LUMO_DC_PRED);
    b.p_palette = pal, b.p_pal_map = map, b.i_pal_stride = 8;
    ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
    EXPECT_EQ(dst[S + 2], 99); // map[10] = 1

    // Filter intra applies to luma only; a chroma block with the same record uses its mode.
    Edges e;
    e.top[-1] = (uint8_t)pl.at(7, 7);
    for (int k = 0; k < 8; k++) {
        e.top[k] = (uint8_t)pl.at(8 + k, 7);
        e.left[k] = (uint8_t)pl.at(7, 8 + k);
    }
    t.filter(want, e.top, e.left, 8, 8, LUMO_FILTER_H);
    b = pl.block(8, 8, 8, 8, LUMO_V_PRED);
    b.i_filter_mode = LUMO_FILTER_H;
    ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(dst + i * S, want + i * S, 8)) << "luma row " << i;
    b.i_plane = 1;
    ASSERT_EQ(lumo_ipred_predict(&t, dst, &b), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(dst + i * S, e.top, 8)) << "chroma row " << i;
}

TEST(IpredProcess, RejectsDescriptionsAv1CannotProduce)
{
    const Plane pl;
    const lumo_ipred_fns_t t = plain_table();
    int16_t ac[LUMO_CFL_STRIDE * 32] = {};
    const uint8_t pal[8] = {};
    struct Case {
        const char *name;
        void (*edit)(lumo_ipred_block_t *b);
    };
    const Case cases[] = {
        {"4x64", [](lumo_ipred_block_t *b) { b->i_h = 64; }},
        {"size 2", [](lumo_ipred_block_t *b) { b->i_w = 2; }},
        {"angle delta 4", [](lumo_ipred_block_t *b) { b->i_mode = LUMO_D113_PRED, b->i_angle_delta = 4; }},
        {"chroma-from-luma on luma", [](lumo_ipred_block_t *b) { b->i_mode = LUMO_UV_CFL_PRED; }},
        {"chroma-from-luma 64x64",
         [](lumo_ipred_block_t *b) { b->i_plane = 1, b->i_mode = LUMO_UV_CFL_PRED, b->i_w = b->i_h = 64; }},
        {"chroma-from-luma alpha 17",
         [](lumo_ipred_block_t *b) { b->i_plane = 2, b->i_mode = LUMO_UV_CFL_PRED, b->i_cfl_alpha = 17; }},
        {"filter intra 64x64", [](lumo_ipred_block_t *b) { b->i_filter_mode = 0, b->i_w = b->i_h = 64; }},
        {"filter intra mode 5", [](lumo_ipred_block_t *b) { b->i_filter_mode = 5; }},
        {"mode 14", [](lumo_ipred_block_t *b) { b->i_mode = 14; }},
        {"outside the plane", [](lumo_ipred_block_t *b) { b->i_x = b->i_plane_w; }},
        {"palette without map", [](lumo_ipred_block_t *b) { b->p_pal_map = nullptr; }},
    };
    for (const Case &c : cases) {
        lumo_ipred_block_t b = pl.block(32, 32, 4, 4, LUMO_DC_PRED);
        b.p_cfl_luma = ac;
        c.edit(&b);
        if (std::string(c.name) == "palette without map")
            b.p_palette = pal;
        uint8_t dst[64 * S];
        testing::internal::CaptureStderr();
        EXPECT_EQ(lumo_ipred_predict(&t, dst, &b), -1) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("intra prediction: invalid"),
                  std::string::npos);
    }
}

} // namespace
