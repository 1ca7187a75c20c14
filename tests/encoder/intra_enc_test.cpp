// All-intra frame encoder: every coded frame must decode in libdav1d to exactly the encoder's
// reconstruction, the reconstruction must follow the source, and the bytes must not depend on
// the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "../e2e/dav1d_util.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"

namespace {

using lumo_test::pic_t;

// Builds the sequence header for a w×h frame. csp picks the chroma layout: 0 monochrome, 1 4:2:0,
// 2 4:2:2, 3 4:4:4. The profile follows the AV1 rules: 4:2:2 needs profile 2, 4:4:4 needs profile
// 1, and monochrome and 4:2:0 use profile 0.
lumo_seq_hdr_t make_seq(int w, int h, int csp, int sb128)
{
    lumo_seq_hdr_t s{};
    s.i_profile = csp == 2 ? 2 : csp == 3 ? 1 : 0;
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    // Returns the smallest b of at least 1 with 2^b ≥ v, so v − 1 always fits in b bits. For
    // example, 200 gives 8, 64 gives 6 and 1 gives 1.
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = sb128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = csp == 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    // Subsampling follows csp: 4:4:4 has none, 4:2:2 halves only horizontally, and 4:2:0 and
    // monochrome halve both ways, as AV1 expects for monochrome.
    s.i_subsampling_x = csp == 3 ? 0 : 1;
    s.i_subsampling_y = csp == 1 || csp == 0 ? 1 : 0;
    return s;
}

// Holds one temporal unit and one reconstruction per encoded picture, at the same index.
struct run_t {
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
};

// Encodes the pictures; the reconstruction of every frame is captured.
bool encode(const lumo_seq_hdr_t &seq, const lumo_frame_enc_cfg_t &cfg, const std::vector<pic_t> &pics,
            run_t *out)
{
    // A header or config the encoder refuses gives a null handle, so the helper fails before any
    // picture is encoded.
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return false;
    bool ok = true;
    // Only the first picture passes a nonzero third argument to lumo_frame_enc_encode. The loop
    // stops at the first failing picture, and the encoder is still closed below.
    for (size_t f = 0; ok && f < pics.size(); f++) {
        const pic_t &p = pics[f];
        lumo_fe_plane_t src[3] = {};
        for (int i = 0; i < p.planes; i++)
            src[i] = {const_cast<uint8_t *>(p.p[i].data()), p.pw[i], p.pw[i], p.ph[i]};
        ok = lumo_frame_enc_encode(fe, src, f == 0) == 0;
        if (!ok)
            break;
        // The unit is copied out of fe, so the stored bytes stay valid after lumo_frame_enc_close.
        out->tus.push_back(std::vector<uint8_t>(fe->tu.begin(), fe->tu.end()));
        // The reconstruction is copied row by row. fe->rec rows are i_stride apart, and only the
        // pw visible bytes of each row are kept, so the packed result compares directly with pic_t
        // planes.
        pic_t r = lumo_test::make_pic(p.w, p.h, p.planes, p.ss_x, p.ss_y);
        for (int i = 0; i < p.planes; i++)
            for (int y = 0; y < r.ph[i]; y++)
                memcpy(&r.p[i][(size_t)y * r.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)r.pw[i]);
        out->recs.push_back(std::move(r));
    }
    lumo_frame_enc_close(fe);
    return ok;
}

// Luma PSNR for 8-bit samples: 10·log10(255²/MSE) over every packed sample of the plane. Identical
// planes give 99 instead of infinity. For example, an MSE of 6.5025 makes the ratio 10000, which
// is 40 dB.
double psnr(const pic_t &a, const pic_t &b, int plane)
{
    double se = 0;
    for (size_t i = 0; i < a.p[plane].size(); i++) {
        const double d = (double)a.p[plane][i] - b.p[plane][i];
        se += d * d;
    }
    const double mse = se / (double)a.p[plane].size();
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// One encode setting. csp uses the make_seq codes, and min_psnr_y is checked against each decoded
// frame's source.
struct case_t {
    const char *name;
    int w, h, csp, sb128, qindex, preset, tile_cols, tile_rows;
    double min_psnr_y; // floor of the luma PSNR against the source
};

// Covers odd and tiny sizes (17x9, 1x1), every chroma layout, 128 superblocks, several tile grids
// and qindex values from 8 to 255.
const case_t kCases[] = {
    {"420 64x64 q100 p4", 64, 64, 1, 0, 100, 4, 1, 1, 30},
    {"420 odd 17x9", 17, 9, 1, 0, 80, 9, 1, 1, 30},
    {"1x1", 1, 1, 1, 0, 100, 9, 1, 1, 20},
    {"420 130x66 tiles", 130, 66, 1, 0, 120, 5, 2, 2, 28},
    {"400 odd", 99, 75, 0, 0, 60, 6, 1, 1, 32},
    {"422 odd", 131, 70, 2, 0, 100, 7, 1, 1, 29},
    {"444 sb128", 90, 111, 3, 1, 100, 9, 1, 1, 29},
    {"420 sb128 tiles", 300, 200, 1, 1, 160, 3, 2, 1, 25},
    {"420 preset 0 high q", 96, 80, 1, 0, 255, 0, 1, 1, 18},
    {"420 low q", 72, 40, 1, 0, 8, 8, 1, 1, 40},
};

// Two pictures with different seeds go through one encoder. libdav1d's output must match the
// captured reconstruction sample for sample, and the reconstruction must reach the case's PSNR
// floor.
TEST(IntraEncoder, Dav1dRebuildsTheReconstructionExactly)
{
    for (const case_t &k : kCases) {
        SCOPED_TRACE(k.name);
        const lumo_seq_hdr_t seq = make_seq(k.w, k.h, k.csp, k.sb128);
        // Positional fields: qindex, preset, tile columns, tile rows, then 1 thread, and 0 for the
        // field after them.
        lumo_frame_enc_cfg_t cfg{k.qindex, k.preset, k.tile_cols, k.tile_rows, 1, 0};
        // Monochrome (csp 0) has only the luma plane.
        const int planes = k.csp ? 3 : 1;
        std::vector<pic_t> pics = {
            lumo_test::synth(k.w, k.h, planes, seq.i_subsampling_x, seq.i_subsampling_y, 7),
            lumo_test::synth(k.w, k.h, planes, seq.i_subsampling_x, seq.i_subsampling_y, 8)};
        run_t run;
        ASSERT_TRUE(encode(seq, cfg, pics, &run));
        std::vector<pic_t> dec;
        std::string err;
        ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
        ASSERT_EQ(dec.size(), pics.size());
        for (size_t f = 0; f < pics.size(); f++) {
            ASSERT_EQ(dec[f].w, k.w);
            ASSERT_EQ(dec[f].h, k.h);
            ASSERT_EQ(dec[f].planes, planes);
            for (int i = 0; i < planes; i++) {
                size_t bad = 0, first = 0;
                // !bad++ is true only at the first mismatch, so first keeps that index while bad
                // counts them all. Bad starts at 0, so the first mismatch sets first = j and bad
                // becomes 1; later ones only raise bad.
                for (size_t j = 0; j < dec[f].p[i].size(); j++)
                    if (dec[f].p[i][j] != run.recs[f].p[i][j] && !bad++)
                        first = j;
                // The flat index is split into x and y using the padded width pw.
                EXPECT_EQ(bad, 0u) << "frame " << f << " plane " << i << " first mismatch at x "
                                   << first % dec[f].pw[i] << " y " << first / dec[f].pw[i];
            }
            EXPECT_GE(psnr(pics[f], run.recs[f], 0), k.min_psnr_y) << "frame " << f;
        }
    }
}

// qindex 0 makes the encode lossless. Both the encoder's reconstruction and libdav1d's output must
// then equal the source exactly, in all three planes.
TEST(IntraEncoder, LosslessRebuildsTheSource)
{
    const lumo_seq_hdr_t seq = make_seq(40, 24, 1, 0);
    lumo_frame_enc_cfg_t cfg{0, 5, 1, 1, 1, 0};
    std::vector<pic_t> pics = {lumo_test::synth(40, 24, 3, 1, 1, 3)};
    run_t run;
    ASSERT_TRUE(encode(seq, cfg, pics, &run));
    std::vector<pic_t> dec;
    std::string err;
    ASSERT_TRUE(lumo_test::dav1d_decode(run.tus, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), 1u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run.recs[0].p[i], pics[0].p[i]) << "plane " << i;
        EXPECT_EQ(dec[0].p[i], pics[0].p[i]) << "plane " << i;
    }
}

// Raising qindex from 20 to 240 must strictly lower the luma PSNR and strictly shrink the unit.
// prev_psnr starts at 1e9 so the first check passes, and prev_size 0 skips the first size
// comparison.
TEST(IntraEncoder, QualityAndSizeFollowTheQuantiser)
{
    const lumo_seq_hdr_t seq = make_seq(128, 96, 1, 0);
    std::vector<pic_t> pics = {lumo_test::synth(128, 96, 3, 1, 1, 11)};
    double prev_psnr = 1e9;
    size_t prev_size = 0;
    for (int q : {20, 80, 160, 240}) {
        lumo_frame_enc_cfg_t cfg{q, 4, 1, 1, 1, 0};
        run_t run;
        ASSERT_TRUE(encode(seq, cfg, pics, &run));
        const double p = psnr(pics[0], run.recs[0], 0);
        EXPECT_LT(p, prev_psnr) << "qindex " << q;
        if (prev_size) {
            EXPECT_LT(run.tus[0].size(), prev_size) << "qindex " << q;
        }
        prev_psnr = p, prev_size = run.tus[0].size();
    }
}

// Each case is encoded with 1, 2 and 8 threads, and every unit must equal the one-thread bytes.
TEST(IntraEncoder, SameBytesForAnyThreadCount)
{
    // presets 1 and 2 adapt the rate model on every fourth SB only; 9 searches three-block types
    struct tcase {
        int w, h, csp, sb128, tc, tr, preset;
    };
    // Fields: width, height, csp, sb128, tile columns, tile rows, preset.
    const tcase cases[] = {{200, 136, 1, 0, 1, 1, 3},
                           {300, 260, 1, 1, 2, 2, 3},
                           {260, 70, 3, 0, 4, 1, 3},
                           {330, 140, 1, 0, 2, 1, 1},
                           {200, 136, 1, 1, 1, 2, 9}};
    for (const tcase &c : cases) {
        const lumo_seq_hdr_t seq = make_seq(c.w, c.h, c.csp, c.sb128);
        std::vector<pic_t> pics = {
            lumo_test::synth(c.w, c.h, 3, seq.i_subsampling_x, seq.i_subsampling_y, 5)};
        std::vector<uint8_t> ref;
        for (int threads : {1, 2, 8}) {
            lumo_frame_enc_cfg_t cfg{110, c.preset, c.tc, c.tr, threads, 0};
            run_t run;
            ASSERT_TRUE(encode(seq, cfg, pics, &run));
            // The loop runs 1 thread first, so ref is set before any comparison.
            if (threads == 1)
                ref = run.tus[0];
            else
                EXPECT_EQ(run.tus[0], ref) << c.w << "x" << c.h << " with " << threads << " threads";
        }
    }
}

// Open refuses a qindex of 300 (outside 0..255), zero threads and a bit depth of 10. Encode
// refuses a 32x32 picture for a 64x64 header.
TEST(IntraEncoder, RefusesWhatItCannotCode)
{
    lumo_seq_hdr_t seq = make_seq(64, 64, 1, 0);
    lumo_frame_enc_cfg_t cfg{300, 4, 1, 1, 1, 0};
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    cfg.i_qindex = 100, cfg.i_threads = 0;
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    cfg.i_threads = 1;
    seq.i_bit_depth = 10;
    EXPECT_EQ(lumo_frame_enc_open(&seq, &cfg), nullptr);
    seq.i_bit_depth = 8;
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    ASSERT_NE(fe, nullptr);
    std::vector<uint8_t> y(32 * 32);
    // All three planes point into one buffer; only their sizes matter for the refusal.
    lumo_fe_plane_t src[3] = {{y.data(), 32, 32, 32}, {y.data(), 16, 16, 16}, {y.data(), 16, 16, 16}};
    EXPECT_NE(lumo_frame_enc_encode(fe, src, 1), 0) << "a picture of the wrong size must be refused";
    lumo_frame_enc_close(fe);
}

// Partition trees of the last frame: what types were chosen, and whether nodes cut by the frame
// edge kept to the partitions a stream can code there.
struct tree_walk_t {
    // Counts the chosen partition types and the nodes that break the frame-edge rules.
    int count[LUMO_PARTITION_TYPES] = {};
    int edge_faults = 0;
};

// Positions r and c are in 4x4 units. A node lying wholly outside the frame must be NOTHING. A
// node that straddles the edge may only split the way a stream can code there. With 64x64
// superblocks in a 200x136 frame (50×34 units), the node at row 32, column 48 has half = 8, and
// both 40 ≥ 34 and 56 ≥ 50 hold, so only SPLIT is allowed.
void walk(const lumo_frame_enc_t *fe, const lumo_sb_tree_t *n, int r, int c, tree_walk_t *w)
{
    const int n4 = lumo_block_w(n->i_bsize) >> 2, half = n4 >> 1;
    if (r >= fe->i_mi_rows || c >= fe->i_mi_cols) {
        w->edge_faults += n->i_partition != LUMO_PARTITION_NOTHING; // nothing is coded outside
        return;
    }
    const int p = n->i_partition;
    if (p >= LUMO_PARTITION_TYPES) {
        w->edge_faults++;
        return;
    }
    w->count[p]++;
    // 4x4 nodes (n4 == 1) cannot split, so the edge rules apply only above them.
    if (n4 > 1) {
        const bool rows = r + half < fe->i_mi_rows, cols = c + half < fe->i_mi_cols;
        if (!rows && cols)
            w->edge_faults += p != LUMO_PARTITION_SPLIT && p != LUMO_PARTITION_HORZ;
        if (rows && !cols)
            w->edge_faults += p != LUMO_PARTITION_SPLIT && p != LUMO_PARTITION_VERT;
        if (!rows && !cols)
            w->edge_faults += p != LUMO_PARTITION_SPLIT;
    }
    // Children go in raster order: i >> 1 selects the lower row and i & 1 the right column.
    if (p == LUMO_PARTITION_SPLIT)
        for (int i = 0; i < 4; i++)
            walk(fe, n->p_child[i], r + (i >> 1) * half, c + (i & 1) * half, w);
}

// For each preset and superblock size, the chosen trees must respect the frame edge. The shapes
// used and searched must stay within what the preset allows. The stream must still decode to the
// reconstruction.
TEST(IntraEncoder, PartitionTypesFollowThePreset)
{
    const int w = 200, h = 136;
    for (int sb128 : {0, 1}) {
        const lumo_seq_hdr_t seq = make_seq(w, h, 1, sb128);
        const pic_t pic = lumo_test::synth(w, h, 3, 1, 1, 21);
        for (int preset : {0, 2, 3, 4, 6, 9}) {
            SCOPED_TRACE("preset " + std::to_string(preset) + " sb128 " + std::to_string(sb128));
            lumo_frame_enc_cfg_t cfg{90, preset, 1, 1, 1, 0};
            lumo_thread_pool_t *pool = lumo_frame_enc_pool_open(1);
            ASSERT_NE(pool, nullptr);
            lumo_frame_enc_t *fe = lumo_frame_enc_open_on(&seq, &cfg, pool, 1); // all-intra rules on
            ASSERT_NE(fe, nullptr);
            lumo_fe_plane_t src[3] = {};
            for (int i = 0; i < 3; i++)
                src[i] = {const_cast<uint8_t *>(pic.p[i].data()), pic.pw[i], pic.pw[i], pic.ph[i]};
            ASSERT_EQ(lumo_frame_enc_encode(fe, src, 1), 0);
            tree_walk_t tw;
            // Node storage holds i_nodes_per_sb entries per superblock, in raster order, and each
            // one's first entry is its root. The root's position is its superblock index times
            // i_sb_mi.
            for (int row = 0; row < fe->i_sb_rows; row++)
                for (int col = 0; col < fe->i_sb_cols; col++)
                    walk(fe, fe->p_nodes + (size_t)(row * fe->i_sb_cols + col) * fe->i_nodes_per_sb,
                         row * fe->i_sb_mi, col * fe->i_sb_mi, &tw);
            lumo_search_stats_t st;
            lumo_search_take_stats(fe, &st);
            lumo_search_stats_t again;
            lumo_search_take_stats(fe, &again);
            // weighted starts at -1. If the call left it unwritten, the sum would be -1, so the
            // check also proves the call writes it.
            double part[5];
            int64_t weighted = -1;
            lumo_search_frame_account(fe, part, &weighted); // counters were taken: all zero
            EXPECT_EQ(part[0] + part[1] + part[4] + (double)weighted, 0.0);
            // The unit and the reconstruction are copied before close, which releases fe.
            std::vector<std::vector<uint8_t>> tus = {std::vector<uint8_t>(fe->tu.begin(), fe->tu.end())};
            pic_t rec = lumo_test::make_pic(w, h, 3, 1, 1);
            for (int i = 0; i < 3; i++)
                for (int y = 0; y < rec.ph[i]; y++)
                    memcpy(&rec.p[i][(size_t)y * rec.pw[i]],
                           fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride, (size_t)rec.pw[i]);
            lumo_frame_enc_close(fe);
            lumo_frame_enc_pool_close(pool);

            EXPECT_EQ(tw.edge_faults, 0);
            const int hv = tw.count[LUMO_PARTITION_HORZ] + tw.count[LUMO_PARTITION_VERT];
            int ext = 0;
            for (int p = LUMO_PARTITION_HORZ_A; p <= LUMO_PARTITION_VERT_4; p++)
                ext += tw.count[p];
            // Presets up to 2 may code only NONE and SPLIT. Presets up to 4 add HORZ and VERT but
            // none of HORZ_A through VERT_4. Preset 9 must use at least one non-square shape.
            if (preset <= 2)
                EXPECT_EQ(hv + ext, 0);
            if (preset <= 4)
                EXPECT_EQ(ext, 0);
            if (preset == 9)
                EXPECT_GT(hv + ext, 0);
            // every 4x4 unit was evaluated at least once, and shapes only where the preset searches them
            EXPECT_GE(st.i_part_area[0] + st.i_part_area[1] + st.i_part_area[2] + st.i_part_area[3],
                      (int64_t)((w + 3) / 4) * ((h + 3) / 4));
            EXPECT_GT(st.i_part_area[0], 0);
            if (preset <= 2)
                EXPECT_EQ(st.i_part_area[1] + st.i_part_area[2] + st.i_part_area[3], 0);
            if (preset <= 4)
                EXPECT_EQ(st.i_part_area[2] + st.i_part_area[3], 0);
            if (preset == 9)
                EXPECT_GT(st.i_part_area[1], 0);
            EXPECT_GT(st.i_work_units, 0);
            // The second take follows the first with no encode between them, so zero counters show
            // that taking clears them.
            EXPECT_EQ(again.i_work_units + again.i_part_area[0], 0) << "counters are cleared when taken";

            std::vector<pic_t> dec;
            std::string err;
            ASSERT_TRUE(lumo_test::dav1d_decode(tus, &dec, &err)) << err;
            ASSERT_EQ(dec.size(), 1u);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(dec[0].p[i], rec.p[i]) << "plane " << i;
        }
    }
}

} // namespace

namespace {

// Smooth diagonal ramps (the kind of picture big blocks and directional modes like) with a
// few flat patches of two colours.
pic_t ramps(int w, int h)
{
    // The luma of the first 128x128 superblock is nearly flat, 100 + (x >> 5), so 100..103.
    // Elsewhere luma is 60 + ((3x + y) >> 3), at most 187 at 255,255. Chroma is a gentle ramp
    // around 128. Where (x >> 5) % 4 == 3 and (y >> 5) % 4 == 1, outside the flat area, luma
    // alternates 30 and 220 in 4x4 cells.
    pic_t p = lumo_test::make_pic(w, h, 3, 1, 1);
    for (int i = 0; i < 3; i++)
        for (int y = 0; y < p.ph[i]; y++)
            for (int x = 0; x < p.pw[i]; x++) {
                // the first SB is almost flat (whole 128-sided blocks), the rest steep ramps
                const bool flat = x < (128 >> (i ? 1 : 0)) && y < (128 >> (i ? 1 : 0));
                int v = i ? 128 + ((x - y) >> 3) : flat ? 100 + (x >> 5) : 60 + ((3 * x + y) >> 3);
                if (!i && !flat && (x >> 5) % 4 == 3 && (y >> 5) % 4 == 1)
                    v = ((x >> 2) ^ (y >> 2)) & 1 ? 30 : 220;
                p.p[i][(size_t)y * p.pw[i] + x] = (uint8_t)v;
            }
    return p;
}

} // namespace

// With 128x128 superblocks, presets 3 and 9, and palette off and on, blocks with a 128 side must
// use no angle delta, palette or filter intra, and only the listed modes. At preset 3, 64x64
// blocks must avoid directional modes when palette is off.
TEST(IntraEncoder, BlockSizesKeepTheirModeLimits)
{
    const int w = 256, h = 256;
    const pic_t pic = ramps(w, h);
    int big_seen = 0, dir64_fast = 0, dir64_slow = 0;
    for (int preset : {3, 9}) {
        for (int scc : {0, 1}) {
            SCOPED_TRACE("preset " + std::to_string(preset) + " scc " + std::to_string(scc));
            const lumo_seq_hdr_t seq = make_seq(w, h, 1, 1);
            lumo_frame_enc_cfg_t cfg{230, preset, 1, 1, 1, 0};
            cfg.i_scc_tools = scc; // palette may be chosen by any block that is allowed it
            lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
            ASSERT_NE(fe, nullptr);
            lumo_fe_plane_t src[3] = {};
            for (int i = 0; i < 3; i++)
                src[i] = {const_cast<uint8_t *>(pic.p[i].data()), pic.pw[i], pic.pw[i], pic.ph[i]};
            ASSERT_EQ(lumo_frame_enc_encode(fe, src, 1), 0);
            for (int r = 0; r < fe->i_mi_rows; r++)
                for (int c = 0; c < fe->i_mi_cols; c++) {
                    // pp_mi points every 4x4 unit at the block covering it, so a block is checked
                    // only at its top-left unit.
                    const lumo_block_rec_t *b = fe->fs.pp_mi[(size_t)r * fe->fs.i_mi_stride + c];
                    ASSERT_NE(b, nullptr);
                    if (b->i_mi_row != r || b->i_mi_col != c)
                        continue; // once per block
                    const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
                    if (bw == 128 || bh == 128) {
                        big_seen++;
                        EXPECT_EQ(b->i_angle_y, 0);
                        EXPECT_EQ(b->i_angle_uv, 0);
                        EXPECT_EQ(b->i_pal_size_y + b->i_pal_size_uv, 0);
                        EXPECT_EQ(b->i_flags & LUMO_BF_FILTER_INTRA, 0);
                        const int m = b->i_y_mode;
                        EXPECT_TRUE(m == LUMO_DC_PRED || m == LUMO_SMOOTH_PRED || m == LUMO_PAETH_PRED ||
                                    m == LUMO_V_PRED || m == LUMO_H_PRED || m == LUMO_D45_PRED ||
                                    m == LUMO_D135_PRED)
                            << "mode " << m;
                    }
                    // Directional modes are taken as the enum range V_PRED..D67_PRED.
                    if (bw == 64 && bh == 64 && preset > 4 && !scc)
                        dir64_slow += b->i_y_mode >= LUMO_V_PRED && b->i_y_mode <= LUMO_D67_PRED;
                    if (bw == 64 && bh == 64 && preset <= 4 && !scc) {
                        // outside screen content, directional modes only from speed 5 on for
                        // blocks above 32x32
                        dir64_fast++;
                        EXPECT_FALSE(b->i_y_mode >= LUMO_V_PRED && b->i_y_mode <= LUMO_D67_PRED)
                            << "mode " << (int)b->i_y_mode;
                    }
                }
            lumo_frame_enc_close(fe);
        }
    }
    // These counters confirm the picture really produced the block sizes the checks above depend
    // on.
    EXPECT_GT(big_seen, 0) << "the picture should give 128-sided blocks";
    EXPECT_GT(dir64_fast, 0) << "the picture should give 64x64 blocks at preset 3";
    EXPECT_GT(dir64_slow, 0) << "64x64 blocks of the stripes should be directional at preset 9";
}

// The per-SB record of each decided block's luma family (what a block met again in another
// partition candidate may restrict itself to) matches the blocks the SB finally keeps.
TEST(IntraEncoder, FamilyRecordMatchesTheKeptBlocks)
{
    const int w = 128, h = 64;
    const lumo_seq_hdr_t seq = make_seq(w, h, 1, 0);
    const pic_t pic = lumo_test::synth(w, h, 3, 1, 1, 5);
    for (int preset : {2, 9}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        lumo_frame_enc_cfg_t cfg{100, preset, 1, 1, 1, 0};
        cfg.i_scc_tools = 1;
        lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
        ASSERT_NE(fe, nullptr);
        lumo_fe_plane_t src[3] = {};
        for (int i = 0; i < 3; i++)
            src[i] = {const_cast<uint8_t *>(pic.p[i].data()), pic.pw[i], pic.pw[i], pic.ph[i]};
        ASSERT_EQ(lumo_frame_enc_encode(fe, src, 1), 0);
        // A 128x64 frame has two 64x64 superblocks coded by the one worker. Its search state last
        // held the second superblock, at unit column 16.
        const lumo_search_t *s = fe->pp_search[0];
        ASSERT_EQ(s->i_sb_mi_col, 16) << "one worker codes both SBs; the second is the last";
        int checked = 0;
        // The second superblock spans unit rows 0..15 and unit columns 16..31. i_family is indexed
        // by block size and by position relative to that superblock.
        for (int r = 0; r < 16; r++)
            for (int c = 16; c < 32; c++) {
                const lumo_block_rec_t *b = fe->fs.pp_mi[(size_t)r * fe->fs.i_mi_stride + c];
                ASSERT_NE(b, nullptr);
                if (b->i_mi_row != r || b->i_mi_col != c)
                    continue;
                const int m = b->i_y_mode;
                // Palette is checked first, so a palette block counts as family 1 whatever its
                // mode. Directional modes give 2, SMOOTH through PAETH give 4, and the rest, such
                // as DC, give 3.
                const int fam = b->i_pal_size_y                                 ? 1
                                : m >= LUMO_V_PRED && m <= LUMO_D67_PRED        ? 2
                                : m >= LUMO_SMOOTH_PRED && m <= LUMO_PAETH_PRED ? 4
                                                                                : 3;
                EXPECT_EQ(s->i_family[b->i_bsize][r][c - 16], fam) << "block at " << r << "," << c;
                checked++;
            }
        // More than one block of the superblock must have been compared.
        EXPECT_GT(checked, 1);
        lumo_frame_enc_close(fe);
    }
}
