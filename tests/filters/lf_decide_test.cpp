// In-loop filter decisions of the all-intra encoder: the level step search on hand-worked error
// curves, the quantiser guess, the CDEF error model and rate term, and whole encodes whose
// filtered reconstructions libdav1d must reproduce exactly, with the decisions checked against
// what they promise (levels 0 when off or too small, the CDEF list cleared when nothing filters,
// one index per coded block larger than 64x64, deblocking never worse than no deblocking).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "common/av1_consts.h"
#include "common/cpu.h"
#include "dsp/quant.h"
#include "encoder/frame_enc.h"
#include "filters/cdef_decide.h"
#include "filters/lf_decide.h"

namespace {

using lumo_test::pic_t;

// --- step search ---------------------------------------------------------------------------

struct curve_t {
    int kind; // 0: |l - m|, 1: flat, 2: falling to 63
    int m;
    std::vector<int> seen;
};

uint64_t curve_measure(void *opaque, int level)
{
    curve_t *c = static_cast<curve_t *>(opaque);
    c->seen.push_back(level);
    if (c->kind == 0)
        return (uint64_t)std::abs(level - c->m);
    if (c->kind == 1)
        return 5;
    return (uint64_t)(63 - level);
}

TEST(LfStepSearch, HandWorkedCurves)
{
    const struct {
        int kind, m, start, step, iters;
        uint64_t start_sse;
        int want;
        std::vector<int> order; // levels measured, in order
    } cases[] = {
        // down to 24, tie at 16 keeps 24 and halves, then 20
        {0, 20, 32, 8, 3, UINT64_MAX, 20, {32, 24, 40, 16, 20, 28}},
        {0, 20, 32, 8, 2, UINT64_MAX, 24, {32, 24, 40, 16}},
        // the centre is clamped into [step, 63 - step]
        {0, 0, 0, 8, 3, UINT64_MAX, 0, {8, 0, 16, 4}},
        {0, 63, 63, 16, 64, UINT64_MAX, 63, {47, 31, 63, 55, 59, 61, 62}},
        // a flat curve halves the step down to 0 around the centre
        {1, 0, 32, 16, 64, UINT64_MAX, 32, {32, 16, 48, 24, 40, 28, 36, 30, 34, 31, 33}},
        // a known start SSE is not measured again
        {0, 30, 30, 4, 3, 0, 30, {26, 34, 28, 32, 29, 31}},
        // moving up never looks down again until the centre holds
        {2, 0, 10, 8, 64, UINT64_MAX, 63, {10, 2, 18, 26, 34, 42, 50, 58, 63, 59, 61, 62}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("curve " + std::to_string(c.kind) + " start " + std::to_string(c.start) + " step " +
                     std::to_string(c.step));
        curve_t cv{c.kind, c.m, {}};
        uint64_t sse = 0;
        EXPECT_EQ(lumo_lf_step_search(c.start, c.step, c.iters, c.start_sse, curve_measure, &cv, &sse),
                  c.want);
        EXPECT_EQ(cv.seen, c.order);
        EXPECT_EQ(sse, curve_measure(&cv, c.want));
        cv.seen.pop_back();
        EXPECT_EQ(std::set<int>(cv.seen.begin(), cv.seen.end()).size(), cv.seen.size())
            << "a level measured twice";
    }
}

// --- quantiser guess, CDEF model, rate and lambda -----------------------------------------------

TEST(LfDecideModel, GuessPredictRateLambda)
{
    EXPECT_EQ(lumo_deblock_guess(0, 1), 0);
    EXPECT_EQ(lumo_deblock_guess(255, 1), 63);
    EXPECT_EQ(lumo_deblock_guess(0, 0), 3); // 4 * 6017 + 781779 = 805847, >> 18
    int prev = 0;
    for (int q = 0; q < 256; q++) {
        const int g = lumo_deblock_guess(q, 1);
        EXPECT_GE(g, prev) << "q " << q;
        prev = g;
    }
    // the quadratic through (4, 800), (8, 400), (12, 800), clamped at 0 when it dips below
    const struct {
        uint64_t e4, e8, e12;
        int p;
        uint64_t want;
    } pred[] = {{800, 400, 800, 4, 800},  {800, 400, 800, 8, 400},   {800, 400, 800, 12, 800},
                {800, 400, 800, 0, 2000}, {800, 400, 800, 15, 1625}, {0, 1000, 0, 0, 0},
                {0, 1000, 0, 8, 1000}};
    for (const auto &c : pred)
        EXPECT_EQ(lumo_cdef_predict(c.e4, c.e8, c.e12, c.p), c.want) << "p " << c.p;
    EXPECT_EQ(lumo_cdef_rate(10, 2, 1000), 1250u);
    EXPECT_EQ(lumo_cdef_rate(7, 0, 123456), 0u);
    // low qindices are moved down before the lambda is taken
    EXPECT_EQ(lumo_cdef_lambda(0), lumo_cdef_lambda(13));
    EXPECT_EQ(lumo_cdef_lambda(20), (int64_t)lumo_dc_q(9) * lumo_dc_q(9) * 88 / 24);
    EXPECT_EQ(lumo_cdef_lambda(31), (int64_t)lumo_dc_q(31) * lumo_dc_q(31) * 88 / 24);
}

// --- whole encodes -------------------------------------------------------------------------------

struct enc_case_t {
    int w, h, csp; // csp 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int preset, sb, tiles, qindex;
    int deblock, cdef;
};

std::string name_of(const enc_case_t &c)
{
    char b[128];
    snprintf(b, sizeof b, "%dx%d csp %d preset %d sb %d tiles %d q %d deblock %d cdef %d", c.w, c.h, c.csp,
             c.preset, c.sb, c.tiles, c.qindex, c.deblock, c.cdef);
    return b;
}

lumo_seq_hdr_t seq_for(const enc_case_t &c)
{
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = c.w, s.i_max_height = c.h;
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(c.w), s.i_frame_height_bits = bits(c.h);
    s.b_use_128x128_superblock = c.sb == 128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_cdef = c.cdef;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = c.csp == 0;
    s.i_profile = c.csp == 3 ? 1 : c.csp == 2 ? 2 : 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = c.csp == 3 ? 0 : 1, s.i_subsampling_y = (c.csp == 0 || c.csp == 1) ? 1 : 0;
    return s;
}

struct enc_out_t {
    lumo_frame_hdr_t hdr{};
    std::vector<int8_t> cdef_idx; // per 64x64 block, raster
    std::vector<int> big_origin;  // per 64x64 block: raster index of the covering block's origin
    pic_t rec;
    std::vector<uint8_t> tu;
};

bool encode(const enc_case_t &c, const pic_t &src, enc_out_t *o)
{
    const lumo_seq_hdr_t seq = seq_for(c);
    lumo_frame_enc_cfg_t cfg{c.qindex, c.preset, c.tiles, c.tiles, 1, lumo_cpu_detect(), c.deblock};
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return false;
    lumo_fe_plane_t in[3] = {};
    for (int i = 0; i < src.planes; i++)
        in[i] = {const_cast<uint8_t *>(src.p[i].data()), src.pw[i], src.pw[i], src.ph[i]};
    const bool ok = lumo_frame_enc_encode(fe, in, 1) == 0;
    if (ok) {
        o->hdr = fe->hdr;
        o->tu.assign(fe->tu.begin(), fe->tu.end());
        o->rec = lumo_test::make_pic(c.w, c.h, src.planes, seq.i_subsampling_x, seq.i_subsampling_y);
        for (int i = 0; i < src.planes; i++)
            for (int y = 0; y < src.ph[i]; y++)
                memcpy(&o->rec.p[i][(size_t)y * src.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)src.pw[i]);
        const int fr = (fe->i_mi_rows + 15) >> 4, fc = (fe->i_mi_cols + 15) >> 4;
        for (int r = 0; r < fr; r++)
            for (int col = 0; col < fc; col++) {
                o->cdef_idx.push_back(fe->fs.p_cdef_idx[r * fe->fs.i_cdef_stride + col]);
                const lumo_block_rec_t *b = fe->fs.pp_mi[r * 16 * fe->fs.i_mi_stride + col * 16];
                o->big_origin.push_back(b ? (b->i_mi_row >> 4) * fc + (b->i_mi_col >> 4) : -1);
            }
    }
    lumo_frame_enc_close(fe);
    return ok;
}

uint64_t luma_sse(const pic_t &a, const pic_t &b)
{
    return lumo_lf_sse(a.p[0].data(), a.pw[0], b.p[0].data(), b.pw[0], a.pw[0], a.ph[0]);
}

pic_t source_of(const enc_case_t &c, uint32_t seed)
{
    const int sx = c.csp == 3 ? 0 : 1, sy = (c.csp == 0 || c.csp == 1) ? 1 : 0;
    return lumo_test::synth(c.w, c.h, c.csp ? 3 : 1, sx, sy, seed);
}

// Decoding the stream must give the filtered reconstruction sample for sample.
void expect_decodes(const enc_case_t &c, const enc_out_t &o)
{
    std::vector<pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode({o.tu}, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), 1u);
    for (int i = 0; i < o.rec.planes; i++)
        EXPECT_TRUE(dec[0].p[i] == o.rec.p[i]) << "plane " << i;
    (void)c;
}

TEST(LfDecideEncode, FilteredStreamsDecodeToTheReconstruction)
{
    const enc_case_t cases[] = {
        {256, 200, 1, 0, 64, 1, 160, 1, 1},  {256, 200, 1, 3, 64, 2, 200, 1, 1},
        {200, 256, 1, 5, 128, 1, 120, 1, 1}, {320, 193, 0, 2, 64, 1, 180, 1, 1},
        {193, 240, 2, 4, 64, 1, 140, 1, 1},  {264, 200, 3, 6, 128, 2, 220, 1, 1},
        {256, 256, 3, 9, 64, 1, 90, 1, 1},   {300, 210, 1, 1, 128, 1, 250, 1, 1},
        {256, 200, 1, 3, 64, 1, 160, 0, 1},  {256, 200, 1, 5, 64, 1, 160, 1, 0},
    };
    for (const enc_case_t &c : cases) {
        SCOPED_TRACE(name_of(c));
        enc_out_t o;
        ASSERT_TRUE(encode(c, source_of(c, 7 + (uint32_t)c.w), &o));
        expect_decodes(c, o);
        const lumo_loop_filter_t &lf = o.hdr.lf;
        if (!c.deblock) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(lf.i_level[i], 0) << "slot " << i;
        } else {
            EXPECT_TRUE(lf.i_level[0] || lf.i_level[1]) << "no deblocking at qindex " << c.qindex;
        }
        if (!lf.i_level[0] && !lf.i_level[1]) {
            EXPECT_EQ(lf.i_level[2] | lf.i_level[3], 0);
        }
        if (c.csp == 0) {
            EXPECT_EQ(lf.i_level[2] | lf.i_level[3], 0);
        }
        EXPECT_EQ(lf.i_sharpness, 0);
        if (c.cdef) {
            EXPECT_EQ(o.hdr.cdef.i_damping, 3 + (c.qindex >> 6));
            if (c.preset < 5) {
                EXPECT_EQ(o.hdr.cdef.i_bits, c.preset <= 2 ? 1 : 2);
            }
            bool any = false;
            for (size_t k = 0; k < o.cdef_idx.size(); k++) {
                const int e = o.cdef_idx[k];
                ASSERT_LT(e, 1 << o.hdr.cdef.i_bits);
                if (e >= 0)
                    any = any || o.hdr.cdef.i_y_pri[e] || o.hdr.cdef.i_y_sec[e] || o.hdr.cdef.i_uv_pri[e] ||
                          o.hdr.cdef.i_uv_sec[e];
                // every 64x64 block of a larger coded block carries the origin's index
                if (o.big_origin[k] >= 0) {
                    EXPECT_EQ(e, o.cdef_idx[(size_t)o.big_origin[k]]) << "block " << k;
                }
            }
            EXPECT_TRUE(any) << "CDEF filters nothing on textured content";
        }
    }
}

TEST(LfDecideEncode, SwitchesAndSizesThatTurnFiltersOff)
{
    const struct {
        enc_case_t c;
        bool flat;
    } cases[] = {
        // 192 samples wide or high: no filter decisions at all
        {{192, 256, 1, 5, 64, 1, 200, 1, 1}, false},
        {{256, 192, 3, 3, 128, 1, 200, 1, 1}, false},
        // a flat picture codes no residual: CDEF has nothing to filter and its list is cleared
        {{256, 224, 1, 5, 64, 1, 120, 1, 1}, true},
        // lossless: no levels
        {{256, 200, 1, 4, 64, 1, 0, 1, 1}, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(name_of(t.c));
        pic_t src = source_of(t.c, 3);
        if (t.flat)
            for (int i = 0; i < src.planes; i++)
                std::fill(src.p[i].begin(), src.p[i].end(), (uint8_t)(90 + 20 * i));
        enc_out_t o;
        ASSERT_TRUE(encode(t.c, src, &o));
        expect_decodes(t.c, o);
        if (!t.flat) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(o.hdr.lf.i_level[i], 0) << "slot " << i;
        }
        EXPECT_EQ(o.hdr.cdef.i_bits, 0);
        EXPECT_EQ(o.hdr.cdef.i_y_pri[0] | o.hdr.cdef.i_y_sec[0] | o.hdr.cdef.i_uv_pri[0] |
                      o.hdr.cdef.i_uv_sec[0],
                  0);
    }
}

TEST(LfDecideCdef, LargeBlocksShareOneIndex)
{
    // A 256x256 monochrome frame coded as four 128x128 blocks (the all-intra search does not code
    // them yet, so the frame state is built by hand). The left 64 columns of each block are
    // reconstructed exactly, the right ones with noise: alone, the quarters would pick different
    // strengths, but each block codes one index for its four 64x64 quarters.
    const int w = 256, h = 256, mi_cols = w / 4, mi_rows = h / 4;
    lumo_frame_state_t fs{};
    ASSERT_EQ(lumo_frame_state_alloc(&fs, mi_cols, mi_rows, 1024, 0), 0);
    lumo_block_rec_t blk[4]{};
    for (int b = 0; b < 4; b++) {
        blk[b].i_bsize = LUMO_BLOCK_128X128, blk[b].i_mi_row = (uint16_t)(32 * (b >> 1));
        blk[b].i_mi_col = (uint16_t)(32 * (b & 1));
        for (int r = 0; r < 32; r++)
            for (int c = 0; c < 32; c++)
                fs.pp_mi[(blk[b].i_mi_row + r) * fs.i_mi_stride + blk[b].i_mi_col + c] = &blk[b];
    }
    lumo_seq_hdr_t seq{};
    seq.b_enable_cdef = 1, seq.b_mono_chrome = 1, seq.i_subsampling_x = seq.i_subsampling_y = 1;
    seq.i_bit_depth = 8;
    lumo_frame_hdr_t hdr{};
    hdr.i_base_q_idx = 100;
    hdr.d.i_mi_cols = mi_cols, hdr.d.i_mi_rows = mi_rows, hdr.d.i_frame_width = w, hdr.d.i_frame_height = h;
    std::vector<uint8_t> src((size_t)w * h), rec;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            src[(size_t)y * w + x] = (uint8_t)(40 + ((x / 9 + y / 7) % 3) * 60);
    lumo_cdef_fns_t dsp;
    lumo_cdef_init(&dsp, lumo_cpu_detect());
    lumo_lf_frame_t f{&hdr, &seq, &fs, {rec.data()}, {w}};
    lumo_lf_pic_t sp{{src.data()}, {w}, {w}, {h}};
    for (int shared : {1, 0}) {
        SCOPED_TRACE(shared ? "four 128x128 blocks" : "sixteen 64x64 blocks");
        if (!shared)
            for (int r = 0; r < mi_rows; r++)
                for (int c = 0; c < mi_cols; c++)
                    fs.pp_mi[r * fs.i_mi_stride + c] = nullptr;
        std::vector<lumo_block_rec_t> small(16);
        if (!shared)
            for (int k = 0; k < 16; k++) {
                small[k].i_bsize = LUMO_BLOCK_64X64, small[k].i_mi_row = (uint16_t)(16 * (k / 4));
                small[k].i_mi_col = (uint16_t)(16 * (k % 4));
                for (int r = 0; r < 16; r++)
                    for (int c = 0; c < 16; c++)
                        fs.pp_mi[(small[k].i_mi_row + r) * fs.i_mi_stride + small[k].i_mi_col + c] =
                            &small[k];
            }
        rec = src;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if ((x >> 6) & 1) {
                    const uint32_t rng = 99 + (uint32_t)(y * w + x) * 2654435761u;
                    rec[(size_t)y * w + x] =
                        (uint8_t)std::clamp(src[(size_t)y * w + x] + (int)((rng >> 20) % 21) - 10, 0, 255);
                }
        f.p_plane[0] = rec.data();
        lumo_cdef_decide_t cfg{1, 2, 256, 1};
        ASSERT_EQ(lumo_pick_cdef(&dsp, &f, &hdr, &fs, &sp, &cfg), 16);
        const int8_t *idx = fs.p_cdef_idx;
        const auto luma_strength = [&](int e) { return hdr.cdef.i_y_pri[e] * 8 + hdr.cdef.i_y_sec[e]; };
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                const int e = idx[r * fs.i_cdef_stride + c];
                ASSERT_GE(e, 0);
                if (shared) {
                    EXPECT_EQ(e, idx[(r & 2) * fs.i_cdef_stride + (c & 2)]) << "quarter " << r << "," << c;
                } else if (c & 1) {
                    EXPECT_GT(luma_strength(e), 0) << "noisy quarter " << r << "," << c << " left unfiltered";
                } else {
                    EXPECT_EQ(luma_strength(e), 0) << "exact quarter " << r << "," << c << " filtered";
                }
            }
    }
    lumo_frame_state_free(&fs);
}

TEST(LfDecideEncode, SearchedDeblockingNeverLosesToNone)
{
    // from preset 5 the search starts at level 0, so the kept luma levels can only lower the SSE
    for (int q : {60, 140, 220}) {
        const enc_case_t off{288, 224, 1, 6, 64, 1, q, 0, 0}, on{288, 224, 1, 6, 64, 1, q, 1, 0};
        SCOPED_TRACE(name_of(on));
        const pic_t src = source_of(on, 11);
        enc_out_t a, b;
        ASSERT_TRUE(encode(off, src, &a));
        ASSERT_TRUE(encode(on, src, &b));
        expect_decodes(on, b);
        EXPECT_LE(luma_sse(b.rec, src), luma_sse(a.rec, src));
    }
}

} // namespace
