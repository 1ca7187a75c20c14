// Screen-content tools and filter intra in the intra mode decision: whole encodes of screen-like
// pictures must choose palette, intra block copy and filter intra, decode in libdav1d (and
// aomdec through av1-check) to exactly the encoder's reconstruction and give the same bytes for
// any thread count; plus the palette k-means and the block-copy vector rules on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "../e2e/dav1d_util.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_tools.h"
#include "encoder/syntax.h"
#include "oracle.h"
#include "tmp_path.h"

namespace {

using lumo_test::pic_t;

// Builds an 8-bit sequence header for a colour layout given as csp, where 0 is monochrome, 3 is
// 4:4:4 with profile 1, and any other value is 4:2:0. Screen-content tools and integer MV are left
// to each frame to select.
lumo_seq_hdr_t make_seq(int w, int h, int csp, int sb128)
{
    lumo_seq_hdr_t s{};
    s.i_profile = csp == 3 ? 1 : 0;
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    // Returns the smallest b of at least 1 with 2^b >= v. For example, v = 320 gives 9, because
    // 256 < 320 <= 512.
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = sb128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_filter_intra = 1;
    s.b_enable_cdef = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = csp == 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = csp == 3 ? 0 : 1;
    s.i_subsampling_y = csp == 3 ? 0 : 1;
    return s;
}

// Screen-like picture: a light page with lines of "glyphs" (a few 8x12 bitmaps repeated, so
// later lines find earlier ones), flat coloured panels, a two-colour chart and a photo-like
// corner (gradient and noise) where filter intra has work.
pic_t screen(int w, int h, int planes, int ss, uint32_t seed)
{
    // The rng draws the glyph bitmaps first and then the corner noise, so the seed alone fixes the
    // whole picture.
    pic_t r = lumo_test::make_pic(w, h, planes, ss, ss);
    std::mt19937 rng(seed);
    // There are six glyphs of 12 rows each. Only the low 8 bits of each row are used as the row's
    // pixel mask.
    uint16_t glyph[6][12];
    for (auto &g : glyph)
        for (uint16_t &row : g)
            row = (uint16_t)(rng() & 0xFF);
    // Writes are clipped to the picture. Chroma is written only where x and y are multiples of 2
    // when ss is 1; when ss is 0, x & 0 is always 0, so every sample is written.
    auto set = [&](int x, int y, int Y, int U, int V) {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        r.p[0][(size_t)y * r.pw[0] + x] = (uint8_t)Y;
        if (planes > 1 && !(x & ss) && !(y & ss)) {
            r.p[1][(size_t)(y >> ss) * r.pw[1] + (x >> ss)] = (uint8_t)U;
            r.p[2][(size_t)(y >> ss) * r.pw[2] + (x >> ss)] = (uint8_t)V;
        }
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            set(x, y, 235, 128, 128);
    // Glyph lines are 16 rows apart, and glyphs 9 columns apart, within the left two thirds of the
    // width.
    for (int line = 0; line * 16 + 20 < h; line++)
        for (int k = 0; k * 9 + 8 < w * 2 / 3; k++) {
            const int gi = (int)((k * 7 + line * 3 + (k >> 2)) % 6);
            for (int yy = 0; yy < 12; yy++)
                for (int xx = 0; xx < 8; xx++)
                    if (glyph[gi][yy] >> xx & 1)
                        set(4 + k * 9 + xx, 4 + line * 16 + yy, 20, 128, 128);
        }
    // A flat panel in the upper right.
    for (int y = h / 8; y < h / 3; y++)
        for (int x = w * 2 / 3 + 4; x < w - 8; x++)
            set(x, y, 90, 200, 60);
    // The two-colour chart: luma flips every 6 columns and every 10 rows, and U flips every 6
    // columns.
    for (int y = h / 3 + 8; y < h * 2 / 3; y++)
        for (int x = w * 2 / 3 + 4; x < w - 8; x++)
            set(x, y, ((x / 6 + y / 10) & 1) ? 160 : 60, ((x / 6) & 1) ? 90 : 170, 128);
    // The photo-like corner is a ramp plus 0..6 of noise, clamped to 8 bits.
    for (int y = h * 2 / 3 + 4; y < h; y++)
        for (int x = w * 2 / 3; x < w; x++) {
            const int v = 60 + (x - w * 2 / 3) * 2 + (y - h * 2 / 3) + (int)(rng() % 7);
            set(x, y, std::clamp(v, 0, 255), 100 + (x & 15), 150 - (y & 15));
        }
    return r;
}

struct counts_t {
    int blocks = 0, palette_y = 0, palette_uv = 0, intrabc = 0, filter_intra = 0;
};

// Leaves are reached by recursing through SPLIT nodes. A leaf's null block entries are skipped.
void count_node(const lumo_sb_tree_t *n, counts_t *c)
{
    if (!n)
        return;
    if (n->i_partition == LUMO_PARTITION_SPLIT) {
        for (const lumo_sb_tree_t *k : n->p_child)
            count_node(k, c);
        return;
    }
    for (const lumo_block_rec_t *b : n->p_blocks) {
        if (!b)
            continue;
        c->blocks++;
        c->palette_y += b->i_pal_size_y > 0;
        c->palette_uv += b->i_pal_size_uv > 0;
        c->intrabc += lumo_rec_is_intrabc(b);
        c->filter_intra += (b->i_flags & LUMO_BF_FILTER_INTRA) != 0;
    }
}

// There is one TU and one reconstruction per input picture. Counts add up over every frame, while
// the two allow flags hold the last frame's header.
struct run_t {
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
    counts_t counts;
    int allow_sct = 0, allow_intrabc = 0;
};

bool encode(const lumo_seq_hdr_t &seq, const lumo_frame_enc_cfg_t &cfg, const std::vector<pic_t> &pics,
            run_t *out)
{
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return false;
    bool ok = true;
    for (size_t f = 0; ok && f < pics.size(); f++) {
        const pic_t &p = pics[f];
        lumo_fe_plane_t src[3] = {};
        // Source planes are passed with a stride equal to the plane width.
        for (int i = 0; i < p.planes; i++)
            src[i] = {const_cast<uint8_t *>(p.p[i].data()), p.pw[i], p.pw[i], p.ph[i]};
        // The third argument is true for the first picture only.
        ok = lumo_frame_enc_encode(fe, src, f == 0) == 0;
        if (!ok)
            break;
        out->tus.push_back(std::vector<uint8_t>(fe->tu.begin(), fe->tu.end()));
        pic_t r = lumo_test::make_pic(p.w, p.h, p.planes, p.ss_x, p.ss_y);
        // Copies row by row, because the encoder's reconstruction has its own stride while pic_t
        // rows are packed.
        for (int i = 0; i < p.planes; i++)
            for (int y = 0; y < r.ph[i]; y++)
                memcpy(&r.p[i][(size_t)y * r.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)r.pw[i]);
        out->recs.push_back(std::move(r));
        // Walks every superblock's node block; each superblock owns i_nodes_per_sb nodes.
        for (int sb = 0; sb < fe->i_sb_cols * fe->i_sb_rows; sb++)
            count_node(fe->p_nodes + (size_t)sb * fe->i_nodes_per_sb, &out->counts);
        // These flags are overwritten on each frame, so after the loop they describe the last one.
        out->allow_sct = fe->hdr.b_allow_screen_content_tools;
        out->allow_intrabc = fe->hdr.b_allow_intrabc;
    }
    lumo_frame_enc_close(fe);
    return ok;
}

// scc is the encoder's screen-tool switch. The cases below expect intra block copy with 2, palette
// without it with 1, and neither with 0.
lumo_frame_enc_cfg_t make_cfg(int q, int preset, int threads, int scc, int tiles = 1)
{
    lumo_frame_enc_cfg_t c{};
    c.i_qindex = q, c.i_preset = preset, c.i_tile_cols = tiles, c.i_tile_rows = 1, c.i_threads = threads;
    c.b_deblock = 1;
    c.i_scc_tools = scc;
    return c;
}

void expect_same_pics(const std::vector<pic_t> &a, const std::vector<pic_t> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t f = 0; f < a.size(); f++) {
        ASSERT_EQ(a[f].planes, b[f].planes);
        for (int i = 0; i < a[f].planes; i++) {
            // `!bad++` is true only for the first mismatch, so first keeps its index while bad
            // counts every mismatch.
            size_t bad = 0, first = 0;
            for (size_t j = 0; j < a[f].p[i].size(); j++)
                if (a[f].p[i][j] != b[f].p[i][j] && !bad++)
                    first = j;
            EXPECT_EQ(bad, 0u) << "frame " << f << " plane " << i << " first mismatch at " << first;
        }
    }
}

struct case_t {
    const char *name;
    int w, h, csp, sb128, q, preset, tiles, scc;
};

// Covers 4:2:0 with 64 and 128 superblocks and two tiles, odd-sized 4:4:4, monochrome, and a
// palette-only run.
const case_t kCases[] = {
    {"420 sb64", 320, 208, 1, 0, 100, 6, 1, 2},
    {"420 sb128 two tiles", 520, 160, 1, 1, 140, 8, 2, 2},
    {"444 odd size", 301, 131, 3, 0, 80, 6, 1, 2},
    {"400", 288, 144, 0, 0, 60, 5, 1, 2},
    {"420 palette only, filtered", 320, 208, 1, 0, 120, 6, 1, 1},
};

TEST(ScreenTools, ChosenAndDecodedExactly)
{
    counts_t total;
    for (const case_t &k : kCases) {
        SCOPED_TRACE(k.name);
        const lumo_seq_hdr_t seq = make_seq(k.w, k.h, k.csp, k.sb128);
        const int planes = k.csp ? 3 : 1, ss = k.csp == 3 ? 0 : 1;
        // Two pictures from different seeds, so the second frame is encoded with the first as
        // history.
        const std::vector<pic_t> pics = {screen(k.w, k.h, planes, ss, 1), screen(k.w, k.h, planes, ss, 2)};
        run_t run;
        ASSERT_TRUE(encode(seq, make_cfg(k.q, k.preset, 1, k.scc, k.tiles), pics, &run));
        EXPECT_EQ(run.allow_sct, 1);
        // Intra block copy is allowed only when the switch is 2.
        EXPECT_EQ(run.allow_intrabc, k.scc == 2);
        std::vector<pic_t> dec;
        std::string err;
        ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
        expect_same_pics(dec, run.recs);
        EXPECT_GT(run.counts.palette_y, 0);
        if (k.scc == 2)
            EXPECT_GT(run.counts.intrabc, 0);
        else
            EXPECT_EQ(run.counts.intrabc, 0);
        // Chroma palette and filter intra are only required over all cases together; the
        // monochrome case, for one, has no chroma.
        total.palette_uv += run.counts.palette_uv;
        total.filter_intra += run.counts.filter_intra;
        // the text follows the source closely
        for (size_t f = 0; f < pics.size(); f++) {
            // Luma mean squared error below 60 per frame shows the screen tools do not trade away
            // fidelity.
            double se = 0;
            for (size_t j = 0; j < pics[f].p[0].size(); j++) {
                const double d = (double)pics[f].p[0][j] - run.recs[f].p[0][j];
                se += d * d;
            }
            EXPECT_LT(se / (double)pics[f].p[0].size(), 60.0) << "frame " << f;
        }
    }
    EXPECT_GT(total.palette_uv, 0);
    EXPECT_GT(total.filter_intra, 0);
}

TEST(ScreenTools, OffByDefaultAndFilterIntraWithout)
{
    const lumo_seq_hdr_t seq = make_seq(160, 96, 1, 0);
    // The second picture is a synthetic one, not a screen picture. Filter intra is expected even
    // with the switch at 0.
    const std::vector<pic_t> pics = {screen(160, 96, 3, 1, 3), lumo_test::synth(160, 96, 3, 1, 1, 4)};
    run_t run;
    ASSERT_TRUE(encode(seq, make_cfg(90, 7, 1, 0), pics, &run));
    EXPECT_EQ(run.allow_sct, 0);
    EXPECT_EQ(run.allow_intrabc, 0);
    EXPECT_EQ(run.counts.palette_y + run.counts.palette_uv + run.counts.intrabc, 0);
    EXPECT_GT(run.counts.filter_intra, 0);
    std::vector<pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
    expect_same_pics(dec, run.recs);

    // a sequence that forbids screen-content tools keeps them off whatever the switch says
    lumo_seq_hdr_t no_sct = seq;
    // With the sequence forcing screen content off, switch value 2 must still give no palette and
    // no block copy.
    no_sct.i_seq_force_screen_content_tools = 0;
    run_t r2;
    ASSERT_TRUE(encode(no_sct, make_cfg(90, 7, 1, 2), {pics[0]}, &r2));
    EXPECT_EQ(r2.allow_intrabc, 0);
    EXPECT_EQ(r2.counts.palette_y + r2.counts.intrabc, 0);
}

TEST(ScreenTools, SameBytesForAnyThreadCount)
{
    const lumo_seq_hdr_t seq = make_seq(384, 256, 1, 0);
    const std::vector<pic_t> pics = {screen(384, 256, 3, 1, 5)};
    run_t one;
    // Two tile columns give the threads separate work. The 1-thread TUs are the reference the 2-
    // and 8-thread runs must match byte for byte.
    ASSERT_TRUE(encode(seq, make_cfg(120, 6, 1, 2, 2), pics, &one));
    EXPECT_GT(one.counts.intrabc, 0);
    for (int threads : {2, 8}) {
        run_t r;
        ASSERT_TRUE(encode(seq, make_cfg(120, 6, threads, 2, 2), pics, &r));
        EXPECT_TRUE(r.tus == one.tus) << threads << " threads";
    }
}

// aomdec (through av1-check) decodes a screen-tool stream to the reconstruction too.
TEST(ScreenTools, AomdecAgrees)
{
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    const std::string tool_path = lumo_test::av1_check_tool();
    LUMO_NEED_ORACLE(!tool_path.empty(), "av1-check (in the shared folder)");
    const char *tool = tool_path.c_str();
    const int w = 320, h = 208;
    const lumo_seq_hdr_t seq = make_seq(w, h, 1, 0);
    const std::vector<pic_t> pics = {screen(w, h, 3, 1, 7)};
    run_t run;
    ASSERT_TRUE(encode(seq, make_cfg(110, 6, 1, 2), pics, &run));
    // There must be at least one palette or block-copy block, or the check would prove nothing
    // about the screen tools.
    ASSERT_GT(run.counts.intrabc + run.counts.palette_y, 0);
    std::string dir_tmpl = lumo_tmp_template("lumo_scc");
    char *dir = dir_tmpl.data();
    // mkdtemp replaces the template's trailing characters in place and creates the directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/scc";
    const std::vector<uint8_t> ivf = lumo_test::ivf_file(w, h, run.tus);
    FILE *f = fopen((base + ".ivf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(ivf.data(), 1, ivf.size(), f);
    fclose(f);
    f = fopen((base + ".yuv").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Writes Y, U and V one after another as a single planar 4:2:0 frame, next to the stream for
    // the checker.
    for (int i = 0; i < 3; i++)
        fwrite(run.recs[0].p[i].data(), 1, run.recs[0].p[i].size(), f);
    fclose(f);
    // The paths are quoted for the shell. All of the checker's output goes to the .log file.
    const std::string cmd = std::string(tool) + " '" + base + ".ivf' '" + base + ".yuv' " +
                            std::to_string(w) + " " + std::to_string(h) + " >" + base + ".log 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    // On failure the files and directory stay behind for inspection.
    if (!HasFailure()) {
        remove((base + ".ivf").c_str()), remove((base + ".yuv").c_str()), remove((base + ".log").c_str());
        rmdir(dir);
    }
}

TEST(PaletteKmeans, ConvergesToClusterMeans)
{
    struct km_case_t {
        std::vector<std::pair<int, int>> values; // value, count
        std::vector<int> start, want;
    };
    const km_case_t cases[] = {
        {{{10, 5}, {12, 5}, {200, 4}, {204, 4}}, {10, 12}, {11, 202}},
        {{{0, 1}, {255, 1}}, {0, 1}, {0, 255}},
        {{{50, 10}, {60, 10}, {70, 10}, {250, 3}}, {50, 60, 70}, {50, 65, 250}}, // the outlier takes a centre
        {{{30, 3}, {31, 3}, {100, 2}, {101, 2}, {180, 1}}, {30, 31, 100}, {30, 31, 116}}, // a local optimum
    };
    for (const km_case_t &c : cases) {
        // Builds the value histogram that k-means works on. err_start is the squared error of the
        // starting centres, which k-means must not raise.
        uint32_t hist[256] = {};
        for (auto [v, n] : c.values)
            hist[v] += (uint32_t)n;
        std::vector<int> col = c.start;
        int64_t err_start = 0;
        for (auto [v, n] : c.values) {
            int d = 1 << 20;
            for (int s : c.start)
                d = std::min(d, std::abs(v - s));
            err_start += (int64_t)d * d * n;
        }
        // Centres are refined in place in col and the final error is returned. Order is not part
        // of the contract, hence the sort before comparing.
        const int64_t err = lumo_kmeans_1d(hist, (int)col.size(), col.data());
        std::vector<int> got = col;
        std::sort(got.begin(), got.end());
        EXPECT_LE(err, err_start);
        EXPECT_EQ(got, c.want);
    }
}

TEST(PaletteKmeans, NearestColourPrefersTheLowerIndexOnTies)
{
    const uint8_t pal[4] = {10, 20, 40, 80};
    // Pairs of value and expected index. 15 lies halfway between 10 and 20, 30 between 20 and 40,
    // and 60 between 40 and 80; each tie goes to the lower index.
    const int want[][2] = {{0, 0}, {15, 0}, {16, 1}, {30, 1}, {31, 2}, {60, 2}, {61, 3}, {255, 3}};
    for (const auto &w : want)
        EXPECT_EQ(lumo_palette_nearest(pal, 4, w[0]), w[1]) << w[0];
}

// The block-vector rules: whole samples (even in subsampled chroma directions), inside the tile
// and the visible picture, the AV1 256-sample delay and wavefront, and the SB wavefront of the
// encoder (row r-k finished up to SB column c+k).
TEST(IntrabcVector, ValidityRules)
{
    // A 1020-wide picture makes the last 4x4 column (1020..1023) partly invisible. The tile first
    // spans the whole frame.
    const lumo_seq_hdr_t seq = make_seq(1020, 512, 1, 0);
    lumo_frame_enc_cfg_t cfg = make_cfg(100, 6, 1, 2);
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    ASSERT_NE(fe, nullptr);
    lumo_syntax_tile_t t{};
    t.i_mi_row_start = 0, t.i_mi_row_end = fe->i_mi_rows, t.i_mi_col_start = 0,
    t.i_mi_col_end = fe->i_mi_cols;
    lumo_block_rec_t b{};
    b.i_bsize = LUMO_BLOCK_16X16;
    struct vcase_t {
        int row, col, dy, dx; // block in 4x4 units, vector in samples
        bool ok;
        const char *why;
    };
    const vcase_t cases[] = {
        {32, 128, -64, 0, true, "one SB row up"},
        {32, 128, -63, 0, false, "odd vertical vector with 4:2:0"},
        {32, 128, -64, 1, false, "odd horizontal vector with 4:2:0"},
        {32, 128, 0, -256, false, "same SB row inside the 256-sample delay"},
        {32, 128, 0, -320, true, "same SB row beyond the delay"},
        {32, 128, -2, 0, false, "overlaps the current SB row"},
        {32, 128, -64, 8, true, "row above, a little right"},
        {32, 128, -64, 64, false, "row above, next 64 column (AV1 wavefront)"},
        {32, 128, -128, 128, true, "two rows up, two SBs right"},
        {32, 128, -128, 192, false, "two rows up, three SBs right (not finished yet)"},
        {0, 128, 0, -512, true, "first row, far left"},
        {32, 128, -200, -300, false, "above the picture"},
        {32, 0, -64, -8, false, "left of the picture"},
        {32, 250, -64, 8, false, "past the visible width, inside the 4x4 grid"},
    };
    for (const vcase_t &c : cases) {
        // A block at mi row 32 and column 128 is at sample (512, 128), the top of a 64-sample
        // superblock row. A dy of -64 lands exactly one row up.
        b.i_mi_row = (uint16_t)c.row, b.i_mi_col = (uint16_t)c.col;
        EXPECT_EQ(lumo_intrabc_dv_ok(fe, &t, &b, c.dy, c.dx), c.ok) << c.why;
    }
    // a tile boundary stops the vector
    t.i_mi_col_start = 64;
    // The tile now starts at mi column 64, which is sample 256. The block is at sample column 384,
    // so dx = -128 reaches the tile edge and dx = -132 crosses it.
    b.i_mi_row = 32, b.i_mi_col = 96;
    EXPECT_TRUE(lumo_intrabc_dv_ok(fe, &t, &b, -64, -128));
    EXPECT_FALSE(lumo_intrabc_dv_ok(fe, &t, &b, -64, -132));
    lumo_frame_enc_close(fe);
}

} // namespace

namespace {

// Stripes of period 8 along a direction given in AV1 prediction angles: the intensity is
// constant along the direction (y up).
std::vector<uint8_t> stripes(int n, double angle_deg)
{
    std::vector<uint8_t> p((size_t)n * n);
    const double a = angle_deg * M_PI / 180.0;
    // normal of the direction, in image coordinates (y down)
    const double nx = -std::sin(a), ny = -std::cos(a);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const double t = x * nx + y * ny;
            // Values stay within 28..228, so the cast cannot wrap.
            p[(size_t)y * n + x] = (uint8_t)(128 + 100 * std::sin(t * 2 * M_PI / 8));
        }
    return p;
}

TEST(GradientGate, DominantAngleOfStripes)
{
    const double angles[] = {90, 180, 45, 135, 113, 157, 67, 203};
    for (double want : angles) {
        const std::vector<uint8_t> p = stripes(32, want);
        // A negative angle means no dominant direction, as the flat and checkerboard cases below
        // expect.
        const double a = lumo_gradient_angle(p.data(), 32, 32, 32);
        EXPECT_NEAR(a, want, 4.0) << want;
    }
    const std::vector<uint8_t> flat(16 * 16, 77);
    EXPECT_LT(lumo_gradient_angle(flat.data(), 16, 16, 16), 0);
    // a checkerboard has no single direction
    std::vector<uint8_t> cb(16 * 16);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            cb[(size_t)y * 16 + x] = ((x >> 1) + (y >> 1)) & 1 ? 200 : 40;
    EXPECT_LT(lumo_gradient_angle(cb.data(), 16, 16, 16), 0);
}

TEST(GradientGate, ScoresFavourTheStripeMode)
{
    // mode order V, H, D45, D135, D113, D157, D203, D67
    const double angles[8] = {90, 180, 45, 135, 113, 157, 203, 67};
    for (int m = 0; m < 8; m++) {
        const std::vector<uint8_t> p = stripes(32, angles[m]);
        double score[8];
        ASSERT_TRUE(lumo_gradient_mode_scores(p.data(), 32, 32, 32, score));
        // The best-scoring mode must be the one whose angle matches the stripes. The mode must
        // also clear 2.0, and at least one other mode must fall below -0.8.
        EXPECT_EQ(std::max_element(score, score + 8) - score, m) << angles[m];
        EXPECT_GT(score[m], 2.0);
        int below = 0;
        for (double s : score)
            below += s < -0.8;
        EXPECT_GT(below, 0) << "some mode must be ruled out for " << angles[m];
    }
    const std::vector<uint8_t> flat(8 * 8, 3);
    double score[8];
    // A flat block has no gradient, so no scores are produced and the call fails.
    EXPECT_FALSE(lumo_gradient_mode_scores(flat.data(), 8, 8, 8, score));
}

} // namespace
