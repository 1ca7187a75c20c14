// Loop-restoration decisions: the coefficient bit counts form complete codes, the projection and
// Wiener fits recover the filters that made their data, the frame set-up follows the preset table,
// and the units' choices reproduce through the frame driver (the path equal to dav1d), row by row
// as for the whole frame at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "bitstream/block.h"
#include "bitstream/obu.h"
#include "bitstream/ref_store.h"
#include "common/cpu.h"
#include "dsp/lr.h"
#include "encoder/syntax.h"
#include "filters/filter_switches.h"
#include "filters/lr_decide.h"
#include "filters/lr_frame.h"

namespace {

// The restoration kernels an encoder's table holds: plain, or the best the host runs.
const lumo_lr_fns_t *lr_kernels(bool host)
{
    // Built once, on first use, from a zero CPU mask. Each later call returns the address of the
    // same static table.
    static const lumo_lr_fns_t plain = [] {
        lumo_lr_fns_t t;
        lumo_lr_init(&t, 0);
        return t;
    }();
    // Filled once from lumo_cpu_detect(). The two statics are initialised independently, each only
    // when first reached.
    static const lumo_lr_fns_t best = [] {
        lumo_lr_fns_t t;
        lumo_lr_init(&t, lumo_cpu_detect());
        return t;
    }();
    return host ? &best : &plain;
}

using lumo_test::pic_t;

// --- coefficient codes and fits ------------------------------------------------------------------

TEST(LrDecideMath, SubexpBitsFormCompleteCodes)
{
    // every value of every reference gets a code, and the codes fill the code space exactly: a
    // miscounted branch breaks the sum
    const int cases[][2] = {{16, 1}, {32, 2}, {64, 3}, {128, 4}};
    // Each case pairs a range size with the parameter k. For every reference, the sum of 2^-bits
    // over all values must be exactly 1, which makes the lengths those of a complete prefix code.
    for (const auto &cs : cases) {
        const int mx = cs[0], k = cs[1];
        for (int ref = 0; ref < mx; ref++) {
            double sum = 0;
            for (int v = 0; v < mx; v++) {
                const int b = lumo_lr_subexp_bits(mx, k, ref, v);
                ASSERT_GT(b, 0);
                ASSERT_LE(b, 12);
                // ldexp(1.0, -b) is exactly 2^-b. Each term is at least 2^-12 and there are at
                // most 128 of them, so the double sum carries no rounding and EXPECT_DOUBLE_EQ can
                // demand exactly 1.
                sum += std::ldexp(1.0, -b);
            }
            EXPECT_DOUBLE_EQ(sum, 1.0) << "mx " << mx << " k " << k << " ref " << ref;
            // the reference itself is the cheapest value
            for (int v = 0; v < mx; v++)
                EXPECT_LE(lumo_lr_subexp_bits(mx, k, ref, ref), lumo_lr_subexp_bits(mx, k, ref, v));
        }
    }
    // hand-worked: the reference in the middle of a 16-value range: one "more" bit and one bit
    EXPECT_EQ(lumo_lr_subexp_bits(16, 1, 8, 8), 2);
}

// The expected values follow round(128 * n / d) with halves rounded away from zero: 1/2 gives 64,
// 5/3 gives 640/3 = 213.3, so 213, and 1/256 gives exactly 0.5, so 1. A zero divisor returns 0.
TEST(LrDecideMath, ProjectionRounding)
{
    EXPECT_EQ(lumo_lr_proj_round(1, 2), 64);
    EXPECT_EQ(lumo_lr_proj_round(-1, 2), -64);
    EXPECT_EQ(lumo_lr_proj_round(5, 3), 213); // 640 / 3 = 213.3
    EXPECT_EQ(lumo_lr_proj_round(-5, 3), -213);
    EXPECT_EQ(lumo_lr_proj_round(1, 256), 1); // 0.5 rounds away from zero
    EXPECT_EQ(lumo_lr_proj_round(7, 0), 0);
    // 128 * n beyond 64 bits: the quotient is still about 128 n / d
    const int64_t n = INT64_MAX / 100, d = (int64_t)1 << 50;
    const long double want = 128.0L * (long double)n / (long double)d;
    EXPECT_NEAR((long double)lumo_lr_proj_round(n, d), want, 1.0L);
    EXPECT_NEAR((long double)lumo_lr_proj_round(-n, d), -want, 1.0L);
}

// Mean statistics of a source that is exactly the projection with weights a and b (1/128) of box
// outputs differing from the input by 128 * g0 and 128 * g1.
void sgr_stats(const std::vector<int> &g0, const std::vector<int> &g1, int a, int b, int64_t H[3],
               int64_t C[2])
{
    // H packs the symmetric 2x2 Gram matrix of the scaled differences as [00, 01, 11]. C holds
    // their cross products with the target.
    int64_t h[3] = {}, c[2] = {};
    for (size_t i = 0; i < g0.size(); i++) {
        // Since x = 128 * g, the target s = a * g0 + b * g1 equals (a * x0 + b * x1) / 128. That
        // is the exact projection with weights a/128 and b/128.
        const int64_t x0 = 128 * g0[i], x1 = 128 * g1[i];
        const int64_t s = (int64_t)a * g0[i] + (int64_t)b * g1[i];
        h[0] += x0 * x0, h[1] += x0 * x1, h[2] += x1 * x1, c[0] += x0 * s, c[1] += x1 * s;
    }
    const int64_t n = (int64_t)g0.size();
    // Dividing by the sample count turns the sums into means, with integer division truncating
    // toward zero.
    for (int i = 0; i < 3; i++)
        H[i] = h[i] / n;
    for (int i = 0; i < 2; i++)
        C[i] = c[i] / n;
}

TEST(LrDecideMath, SelfGuidedCoefficientsRecoverTheProjection)
{
    std::mt19937 rng(5);
    std::vector<int> g0(4096), g1(4096);
    // Both difference planes are uniform in [-20, 20], drawn from a fixed seed so the run repeats.
    for (size_t i = 0; i < g0.size(); i++)
        g0[i] = (int)(rng() % 41) - 20, g1[i] = (int)(rng() % 41) - 20;
    // data made with weights x0 on g0 and x1 on g1 (in 1/128): the coded pair is (x0, 128 - x0 - x1)
    const int pairs[][2] = {{-20, 35}, {10, -12}, {25, 60}, {-90, 100}};
    for (const auto &p : pairs) {
        int64_t H[3], C[2];
        // Data is built with weights x0 and x1 on g0 and g1, and both passes are in use for this
        // fit.
        sgr_stats(g0, g1, p[0], p[1], H, C);
        int co[2];
        lumo_lr_sgr_coeffs(2, 1, H, C, co);
        // Tolerance 1 allows the fit's rounding. Worked example for {-20, 35}: co[0] is about -20,
        // and co[1] is about 128 + 20 - 35 = 113, clamped to 95. For {25, 60}: 128 - 25 - 60 = 43
        // stays inside the range.
        EXPECT_NEAR(co[0], std::clamp(p[0], -96, 31), 1) << p[0] << " " << p[1];
        EXPECT_NEAR(co[1], std::clamp(128 - co[0] - p[1], -32, 95), 1) << p[0] << " " << p[1];
        // one pass only: the other coefficient follows from the first
        sgr_stats(g0, g1, p[0], 0, H, C);
        lumo_lr_sgr_coeffs(2, 0, H, C, co);
        EXPECT_NEAR(co[0], std::clamp(p[0], -96, 31), 1);
        EXPECT_EQ(co[1], std::clamp(128 - co[0], -32, 95));
        // With only the second pass on, co[0] is pinned to 0 and co[1] tracks 128 minus the
        // weight. For x1 = 100 that gives 28.
        sgr_stats(g0, g1, 0, p[1], H, C);
        lumo_lr_sgr_coeffs(0, 1, H, C, co);
        EXPECT_EQ(co[0], 0);
        EXPECT_NEAR(co[1], std::clamp(128 - p[1], -32, 95), 1);
    }
    // arbitrary statistics never leave the coding ranges
    for (int it = 0; it < 2000; it++) {
        int64_t H[3], C[2];
        // Odd iterations draw H from [0, 2e6). Even ones draw from [-1e6, 1e6), so negative
        // diagonals, impossible for sums of squares, are covered too.
        for (auto &v : H)
            v = (int64_t)(rng() % 2000000) - (it & 1 ? 0 : 1000000);
        for (auto &v : C)
            v = (int64_t)(rng() % 4000000) - 2000000;
        for (int r = 0; r < 3; r++) {
            int co[2];
            // The loop walks three pass combinations: r = 0 uses both passes, r = 1 drops the
            // first, r = 2 drops the second.
            lumo_lr_sgr_coeffs(r != 1, r != 2, H, C, co);
            ASSERT_GE(co[0], -96);
            ASSERT_LE(co[0], 31);
            ASSERT_GE(co[1], -32);
            ASSERT_LE(co[1], 95);
        }
    }
}

TEST(LrDecideMath, WienerFitRecoversASeparableFilter)
{
    lumo_lr_fns_t dsp;
    lumo_lr_init(&dsp, 0);
    std::mt19937 rng(9);
    // The reconstruction carries LUMO_LR_PAD samples of border on every side, so the filter and
    // the statistics can read around the w x h area. r0 points at the first inner sample.
    const int w = 96, h = 64, P = LUMO_LR_PAD, ps = w + 2 * P;
    std::vector<uint8_t> rec((size_t)ps * (h + 2 * P));
    for (auto &v : rec)
        v = (uint8_t)(64 + rng() % 128);
    const uint8_t *r0 = rec.data() + P * ps + P;
    struct fcase_t {
        int win;
        int8_t taps[2][3];
    } cases[] = {
        {7, {{2, -6, 18}, {-3, 7, 12}}}, {7, {{0, 4, -10}, {5, -12, 30}}}, {5, {{0, -6, 18}, {0, 5, 10}}}};
    for (const fcase_t &fc : cases) {
        int16_t vf[7], hf[7];
        for (int pass = 0; pass < 2; pass++) {
            int16_t *t = pass ? hf : vf;
            // Taps are mirrored around a centre of 128 minus twice the outer sum, so every filter
            // sums to 128. For {2, -6, 18}: 2 - 6 + 18 = 14, the centre is 128 - 28 = 100, and the
            // filter is 2, -6, 18, 100, 18, -6, 2.
            t[3] = 128;
            for (int i = 0; i < 3; i++)
                t[i] = t[6 - i] = fc.taps[pass][i], t[3] = (int16_t)(t[3] - 2 * fc.taps[pass][i]);
        }
        std::vector<uint8_t> src((size_t)w * h);
        // The source is the reconstruction filtered by these exact taps, so a perfect fit would
        // return them.
        dsp.wiener(src.data(), w, r0, ps, w, h, hf, vf);
        std::vector<int64_t> M(49), H(49 * 49);
        // M and H are sized for the 7-sample window, 49 and 49 x 49 entries. The 5-sample window
        // uses fewer of them.
        dsp.wiener_stats(src.data(), w, r0, ps, w, h, fc.win, M.data(), H.data());
        int8_t got[2][3];
        // A return of 1 reports that a filter was fitted. The check at 192 shows that 0 means no
        // filter is wanted.
        ASSERT_EQ(lumo_lr_wiener_fit(fc.win, M.data(), H.data(), got), 1);
        for (int pass = 0; pass < 2; pass++)
            // four alternating rounds from the default start land within two steps of the filter
            for (int i = 0; i < 3; i++)
                EXPECT_NEAR(got[pass][i], fc.taps[pass][i], 2) << "pass " << pass << " tap " << i;
        // With the 5-sample window, the fit must keep the outermost tap of both passes at 0.
        if (fc.win == 5) {
            EXPECT_EQ(got[0][0], 0);
            EXPECT_EQ(got[1][0], 0);
        }
        // a source equal to the reconstruction wants no filter
        std::vector<uint8_t> same((size_t)w * h);
        for (int y = 0; y < h; y++)
            memcpy(&same[(size_t)y * w], r0 + y * ps, (size_t)w);
        dsp.wiener_stats(same.data(), w, r0, ps, w, h, fc.win, M.data(), H.data());
        EXPECT_EQ(lumo_lr_wiener_fit(fc.win, M.data(), H.data(), got), 0);
    }
}

TEST(LrDecideSetup, PresetTableAndUnitSizes)
{
    // preset and level select the row of the preset table. lr is -1 to leave the choice to the
    // table, otherwise it is an explicit request. mask is the expected return, and type is the
    // restoration type written for planes 0 and 2.
    const struct {
        int preset, level, lr, mask, type;
    } cases[] = {
        {0, 0, -1, 0, LUMO_RESTORE_SGRPROJ},    {1, 1, -1, 7, LUMO_RESTORE_SGRPROJ},
        {2, 2, -1, 0, LUMO_RESTORE_SGRPROJ},    {3, 3, -1, 7, LUMO_RESTORE_SGRPROJ},
        {3, 4, -1, 0, LUMO_RESTORE_SGRPROJ},    {4, 4, 1, 1, LUMO_RESTORE_SWITCHABLE},
        {5, 5, -1, 0, LUMO_RESTORE_SWITCHABLE}, {6, 6, 5, 5, LUMO_RESTORE_SWITCHABLE},
        {9, 0, 0, 0, LUMO_RESTORE_SWITCHABLE},
    };
    for (const auto &c : cases) {
        uint8_t t[3];
        const lumo_speed_t sp = lumo_speed_derive(c.preset, 0, 0, 0);
        // The type array is filled by the call itself, so it needs no initialisation.
        EXPECT_EQ(lumo_lr_enable_mask(&sp, c.level, c.lr, t), c.mask) << c.preset << "/" << c.level;
        EXPECT_EQ(t[0], c.type);
        EXPECT_EQ(t[2], c.type);
    }
    // A nonzero last argument is returned as given: 64 gives 64. With 0, the size follows from the
    // first two arguments: 64 with the middle argument 0 gives 128, and every other pair shown
    // gives 256.
    EXPECT_EQ(lumo_lr_unit_size_for(64, 1, 0), 256);
    EXPECT_EQ(lumo_lr_unit_size_for(64, 0, 0), 128);
    EXPECT_EQ(lumo_lr_unit_size_for(128, 0, 0), 256);
    EXPECT_EQ(lumo_lr_unit_size_for(128, 1, 0), 256);
    EXPECT_EQ(lumo_lr_unit_size_for(64, 1, 64), 64);
}

// --- frame decisions on a synthetic reconstruction -----------------------------------------------

lumo_seq_hdr_t seq_for(int w, int h, int csp, int sb)
{
    // csp picks the layout. 0 is monochrome, 1 is 4:2:0, 2 is 4:2:2 in profile 2, and 3 is 4:4:4
    // in profile 1.
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    // Returns the smallest b >= 1 with 2^b >= v, so size - 1 fits in b bits. For 560: 512 < 560 <=
    // 1024, so 10 bits.
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = sb == 128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_cdef = 1;
    s.b_enable_restoration = 1;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = csp == 0;
    s.i_profile = csp == 3 ? 1 : csp == 2 ? 2 : 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = csp == 3 ? 0 : 1, s.i_subsampling_y = (csp == 0 || csp == 1) ? 1 : 0;
    return s;
}

lumo_frame_hdr_t hdr_for(const lumo_seq_hdr_t &seq, int tiles)
{
    // A key frame shown at once that refreshes all eight reference slots, with identity global
    // motion for each reference.
    lumo_frame_hdr_t h{};
    h.i_frame_type = LUMO_KEY_FRAME;
    h.b_show_frame = 1;
    h.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    h.i_refresh_frame_flags = 0xFF;
    h.i_base_q_idx = 140;
    h.cdef.i_damping = 3;
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
        h.gm[r].i_type = LUMO_WM_IDENTITY;
    // The frame is split into a uniform grid of tiles x tiles.
    lumo_tile_info_uniform(&h.tile, &seq, seq.i_max_width, seq.i_max_height, tiles, tiles);
    lumo_ref_slots_t slots;
    lumo_ref_slots_reset(&slots);
    // Derivation runs against freshly reset reference slots. A nonzero result fails the calling
    // test even though this is a helper.
    EXPECT_EQ(lumo_frame_hdr_derive(&h, &seq, &slots), 0);
    return h;
}

pic_t noisy(const pic_t &src, uint32_t seed, int amp, int blur)
{
    // The copy keeps the source's plane sizes, so only sample values change.
    pic_t r = src;
    std::mt19937 rng(seed);
    for (int i = 0; i < src.planes; i++)
        for (int y = 0; y < src.ph[i]; y++)
            for (int x = 0; x < src.pw[i]; x++) {
                int v = src.p[i][(size_t)y * src.pw[i] + x];
                // The blur averages each sample with its right neighbour, rounding half up, and
                // reads src so neighbours are never already blurred. The last column is left as it
                // is.
                if (blur && x + 1 < src.pw[i])
                    v = (v + src.p[i][(size_t)y * src.pw[i] + x + 1] + 1) >> 1;
                // Noise is uniform in [-amp, amp]. amp = 6 gives 13 equally likely offsets before
                // clamping to 0..255.
                v += (int)(rng() % (2 * amp + 1)) - amp;
                r.p[i][(size_t)y * src.pw[i] + x] = (uint8_t)std::clamp(v, 0, 255);
            }
    return r;
}

uint64_t plane_sse(const pic_t &a, const pic_t &b, int i)
{
    // Both pictures must have the same plane sizes, since only a's size bounds the loop.
    uint64_t s = 0;
    for (size_t k = 0; k < a.p[i].size(); k++) {
        const int d = a.p[i][k] - b.p[i][k];
        s += (uint64_t)(d * d);
    }
    return s;
}

lumo_lf_frame_t frame_of(const lumo_frame_hdr_t *h, const lumo_seq_hdr_t *s, pic_t *p)
{
    // The frame points into the picture's own storage with the width as stride, so filtering
    // through it writes straight into the picture. Planes past p->planes stay null.
    lumo_lf_frame_t f{};
    f.p_hdr = h, f.p_seq = s;
    for (int i = 0; i < p->planes; i++)
        f.p_plane[i] = p->p[i].data(), f.i_stride[i] = p->pw[i];
    return f;
}

lumo_lf_pic_t src_of(const pic_t &p)
{
    // The same non-owning view for the source, adding each plane's width and height.
    lumo_lf_pic_t s{};
    for (int i = 0; i < p.planes; i++)
        s.p_plane[i] = p.p[i].data(), s.i_stride[i] = p.pw[i], s.i_w[i] = p.pw[i], s.i_h[i] = p.ph[i];
    return s;
}

TEST(LrDecideFrame, ChoicesReproduceThroughTheFrameDriver)
{
    // A unit of 0 leaves the unit size to be derived, as in the zero-argument cases at 214. Other
    // values force it.
    const struct {
        int w, h, csp, sb, tiles, preset, unit;
    } cases[] = {
        {560, 300, 1, 64, 2, 6, 0},  {330, 270, 3, 128, 1, 4, 128}, {300, 230, 2, 64, 2, 2, 64},
        {300, 260, 1, 64, 1, 6, 64}, {260, 200, 0, 64, 1, 5, 128},
    };
    lumo_lr_fns_t dsp;
    lumo_lr_init(&dsp, lumo_cpu_detect());
    // Counted across all cases, so at least one noisy picture must restore somewhere.
    int restored_units = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " csp " + std::to_string(k.csp) +
                     " preset " + std::to_string(k.preset));
        const lumo_seq_hdr_t seq = seq_for(k.w, k.h, k.csp, k.sb);
        lumo_frame_hdr_t hdr = hdr_for(seq, k.tiles);
        const int sx = k.csp == 3 ? 0 : 1, sy = (k.csp == 0 || k.csp == 1) ? 1 : 0;
        // Three planes unless monochrome. The seed depends on the width, so each case gets its own
        // picture.
        const pic_t src = lumo_test::synth(k.w, k.h, k.csp ? 3 : 1, sx, sy, 3u + (uint32_t)k.w);
        pic_t dbk = noisy(src, 11, 6, 1);
        const pic_t cdef = noisy(dbk, 12, 1, 0); // CDEF changes some samples; stripe edges read dbk
        const lumo_lf_pic_t sp = src_of(src);
        // SB rows count mi rows in 4-sample units, rounded up to whole superblocks.
        const int sb_rows = (hdr.d.i_mi_rows * 4 + k.sb - 1) / k.sb;
        const lumo_speed_t speed = lumo_speed_derive(k.preset, 0, 0, 1);
        const lumo_lr_cfg_t cfg{&speed, 0, -1, 1, 40000, k.unit};

        // whole frame at once
        lumo_lr_decide_t *c = lumo_lr_decide_open(lr_kernels(true));
        ASSERT_NE(c, nullptr);
        // A positive setup result is required before any rows are saved or decided.
        ASSERT_GT(lumo_lr_frame_setup(c, &cfg, &seq, &hdr), 0);
        lumo_lf_frame_t fd = frame_of(&hdr, &seq, &dbk);
        // Rows 0 to sb_rows are saved from the deblocked picture. The decision call at 344 passes
        // null in place of a deblocked picture, so these saved rows are what it has.
        lumo_lr_save_deblocked(c, &fd, 0, sb_rows);
        // The decision filters out in place, starting from the CDEF output.
        pic_t out = cdef;
        lumo_lf_frame_t fo = frame_of(&hdr, &seq, &out);
        EXPECT_GT(lumo_lr_decide_rows(c, &fo, nullptr, &sp, sb_rows), 0);
        // finish writes into a copy, so hdr stays as it was set up for the row-by-row run.
        lumo_frame_hdr_t fin = hdr;
        lumo_lr_finish(c, &fin);

        // the same records through the frame driver give the same picture
        pic_t again = cdef;
        lumo_lf_frame_t fa = frame_of(&fin, &seq, &again);
        lumo_cdef_src_t ds{};
        for (int i = 0; i < dbk.planes; i++)
            ds.p_plane[i] = dbk.p[i].data(), ds.i_stride[i] = dbk.pw[i];
        lumo_lr_units_t units[3];
        for (int i = 0; i < 3; i++)
            units[i] = lumo_lr_units(c, i);
        ASSERT_EQ(lumo_lr_frame(&dsp, &fa, &ds, units), 0);
        for (int i = 0; i < src.planes; i++)
            EXPECT_TRUE(again.p[i] == out.p[i]) << "plane " << i;

        // row by row (deblocked rows given as a picture) decides and filters the same
        lumo_lr_decide_t *c2 = lumo_lr_decide_open(lr_kernels(true));
        ASSERT_GT(lumo_lr_frame_setup(c2, &cfg, &seq, &hdr), 0);
        pic_t rows = cdef;
        lumo_lf_frame_t fr = frame_of(&hdr, &seq, &rows);
        // Each call passes one more available SB row, from 1 up to sb_rows.
        for (int r = 1; r <= sb_rows; r++)
            lumo_lr_decide_rows(c2, &fr, &ds, &sp, r);
        for (int i = 0; i < src.planes; i++) {
            EXPECT_TRUE(rows.p[i] == out.p[i]) << "plane " << i;
            const lumo_lr_units_t a = lumo_lr_units(c, i), b = lumo_lr_units(c2, i);
            ASSERT_EQ(a.i_cols * a.i_rows, b.i_cols * b.i_rows);
            // Unit records must match byte for byte, so every field, padding included, has to come
            // out identical on both paths.
            for (int u = 0; u < a.i_cols * a.i_rows; u++)
                EXPECT_EQ(memcmp(&a.p_units[u], &b.p_units[u], sizeof(lumo_lr_unit_t)), 0)
                    << "plane " << i << " unit " << u;
        }
        lumo_lr_decide_close(c2);

        // restoration never makes a plane worse; the frame types tell what the units use
        for (int i = 0; i < src.planes; i++) {
            // The whole-frame output may never have a larger squared error against the source than
            // the CDEF input had.
            EXPECT_LE(plane_sse(out, src, i), plane_sse(cdef, src, i)) << "plane " << i;
            const lumo_lr_units_t u = lumo_lr_units(c, i);
            int nw = 0, ns = 0;
            for (int j = 0; j < u.i_cols * u.i_rows; j++) {
                const lumo_lr_unit_t &r = u.p_units[j];
                nw += r.i_type == LUMO_RESTORE_WIENER, ns += r.i_type == LUMO_RESTORE_SGRPROJ;
                if (r.i_type == LUMO_RESTORE_WIENER) {
                    for (int pass = 0; pass < 2; pass++)
                        for (int t = 0; t < 3; t++) {
                            // Chroma Wiener units keep the outermost tap at exactly 0 in both
                            // passes. Luma taps may use each position's full coded range.
                            EXPECT_GE(r.i_wiener[pass][t],
                                      i ? (t ? LUMO_WIENER_TAPS_MIN[t] : 0) : LUMO_WIENER_TAPS_MIN[t]);
                            EXPECT_LE(r.i_wiener[pass][t], i && !t ? 0 : LUMO_WIENER_TAPS_MAX[t]);
                        }
                }
                if (r.i_type == LUMO_RESTORE_SGRPROJ) {
                    EXPECT_GE(r.i_sgr_xqd[0], -96);
                    EXPECT_LE(r.i_sgr_xqd[0], 31);
                    EXPECT_GE(r.i_sgr_xqd[1], -32);
                    EXPECT_LE(r.i_sgr_xqd[1], 95);
                }
            }
            restored_units += nw + ns;
            // The frame type per plane follows from the unit types. Both kinds give switchable,
            // one kind gives that kind, and neither gives none.
            const int want = nw && ns ? LUMO_RESTORE_SWITCHABLE
                             : nw     ? LUMO_RESTORE_WIENER
                             : ns     ? LUMO_RESTORE_SGRPROJ
                                      : LUMO_RESTORE_NONE;
            EXPECT_EQ(fin.lr.i_type[i], want) << "plane " << i;
            // Presets 0 to 3 never choose Wiener for a unit.
            if (k.preset <= 3) {
                EXPECT_EQ(nw, 0) << "Wiener below preset 4";
            }
        }
        // In 4:2:0 with a chroma shift, the chroma unit size stays at least 64.
        if (k.csp == 1 && fin.lr.i_uv_shift) {
            EXPECT_GE(fin.lr.i_unit_size >> fin.lr.i_uv_shift, 64);
        }
        // The header's use flag is set exactly when some plane has a nonzero restoration type.
        EXPECT_EQ(fin.d.b_uses_lr, fin.lr.i_type[0] || fin.lr.i_type[1] || fin.lr.i_type[2]);
        lumo_lr_decide_close(c);
    }
    EXPECT_GT(restored_units, 0) << "noisy pictures restored nowhere";
}

TEST(LrDecideFrame, CleanPictureStaysUnrestored)
{
    // a reconstruction equal to its source has no error to take away: no unit is even searched
    const lumo_seq_hdr_t seq = seq_for(400, 300, 1, 64);
    lumo_frame_hdr_t hdr = hdr_for(seq, 1);
    const pic_t src = lumo_test::synth(400, 300, 3, 1, 1, 77);
    pic_t rec = src;
    const lumo_speed_t speed = lumo_speed_derive(9, 0, 0, 1);
    const lumo_lr_cfg_t cfg{&speed, 0, -1, 1, 40000, 0};
    lumo_lr_decide_t *c = lumo_lr_decide_open(lr_kernels(false));
    // At preset 9 the setup reports 7 for this picture.
    ASSERT_EQ(lumo_lr_frame_setup(c, &cfg, &seq, &hdr), 7);
    lumo_lf_frame_t f = frame_of(&hdr, &seq, &rec);
    lumo_lr_save_deblocked(c, &f, 0, 5);
    const lumo_lf_pic_t sp = src_of(src);
    // The return is positive here as well, so it does not count restored units.
    EXPECT_GT(lumo_lr_decide_rows(c, &f, nullptr, &sp, 5), 0);
    lumo_lr_finish(c, &hdr);
    EXPECT_EQ(hdr.d.b_uses_lr, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(hdr.lr.i_type[i], LUMO_RESTORE_NONE);
    // No sample of the reconstruction is changed.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(rec.p[i] == src.p[i]);
    lumo_lr_decide_close(c);
    // restoration off in the sequence, a small picture: nothing set up
    lumo_seq_hdr_t off = seq;
    off.b_enable_restoration = 0;
    c = lumo_lr_decide_open(lr_kernels(false));
    // Restoration disabled in the sequence makes setup return 0.
    EXPECT_EQ(lumo_lr_frame_setup(c, &cfg, &off, &hdr), 0);
    const lumo_seq_hdr_t small = seq_for(192, 300, 1, 64);
    const lumo_frame_hdr_t sh = hdr_for(small, 1);
    // A picture 192 samples wide is also refused with 0, even with restoration enabled.
    EXPECT_EQ(lumo_lr_frame_setup(c, &cfg, &small, &sh), 0);
    lumo_lr_decide_close(c);
}

} // namespace

namespace {

TEST(LrDecideSwitches, UnusedCdefListShrinksToOneZeroEntry)
{
    const lumo_seq_hdr_t seq = seq_for(256, 256, 1, 64);
    // Sixteen per-block CDEF indices form a 4 x 4 grid, given by the stride of 4.
    int8_t idx[16];
    lumo_frame_state_t fs{};
    fs.p_cdef_idx = idx;
    fs.i_cdef_stride = 4;
    const struct {
        int8_t fill, one; // every block's index, and the index of block 5
        bool kept;
    } cases[] = {{0, 0, false}, {-1, 2, false}, {0, 1, true}, {-1, -1, false}, {3, 3, true}};
    for (const auto &k : cases) {
        lumo_frame_hdr_t hdr = hdr_for(seq, 1);
        // Two bits select among four list entries.
        hdr.cdef.i_bits = 2;
        // entries 0 and 2 filter nothing, 1 and 3 filter (luma primary, chroma secondary)
        hdr.cdef.i_y_pri[1] = 4, hdr.cdef.i_uv_sec[3] = 2;
        memset(idx, k.fill, sizeof idx);
        idx[5] = k.one;
        // Passing no restoration context leaves restoration off in the header.
        lumo_finish_filter_switches(nullptr, &hdr, &fs, &seq);
        if (k.kept) {
            EXPECT_EQ(hdr.cdef.i_bits, 2);
            EXPECT_EQ(idx[5], k.one);
        } else {
            // After shrinking, no index bits remain and entry 0 has all strengths zero.
            EXPECT_EQ(hdr.cdef.i_bits, 0) << (int)k.fill << " " << (int)k.one;
            EXPECT_EQ(hdr.cdef.i_y_pri[0] | hdr.cdef.i_y_sec[0] | hdr.cdef.i_uv_pri[0] | hdr.cdef.i_uv_sec[0],
                      0);
            // Every block index is rewritten to 0 or kept at -1. None may point past the single
            // entry left.
            for (int8_t e : idx)
                EXPECT_LE(e, 0);
        }
        // no restoration context: restoration is off in the header
        EXPECT_EQ(hdr.d.b_uses_lr, 0);
    }
}

} // namespace
