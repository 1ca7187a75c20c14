// Frame statistics of the encode stage: the usage walk over a chosen tree on its own, and whole
// encodes whose per-row sums, per-SB work records and frame sums must agree with each other, with
// the coded picture and across thread counts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"

namespace {

using lumo_test::pic_t;

TEST(RowStatsWalk, CountsOnlyCodedBlocksInsideTheFrame)
{
    // a 64x64 node split HORZ at the bottom-right corner of a 40x48 frame (10x12 units): both
    // halves reach past the right edge, the lower one past the bottom edge too
    lumo_block_rec_t top{}, bottom{}, stale{};
    top.i_bsize = bottom.i_bsize = stale.i_bsize = LUMO_BLOCK_64X32;
    top.i_tx_size = bottom.i_tx_size = LUMO_TX_64X32;
    top.i_mi_row = 0, bottom.i_mi_row = 8;
    bottom.i_pal_size_y = 2;
    stale.i_pal_size_uv = 3,
    stale.i_flags = LUMO_BF_INTER | LUMO_BF_INTRABC; // left from a rejected candidate
    lumo_sb_tree_t node{};
    node.i_bsize = LUMO_BLOCK_64X64, node.i_partition = LUMO_PARTITION_HORZ;
    node.p_blocks[0] = &top, node.p_blocks[1] = &bottom, node.p_blocks[2] = &stale;

    lumo_row_stats_t st{};
    lumo_row_stats_add_tree(&st, &node, 0, 0, 12, 10);
    EXPECT_EQ(st.i_intra_area, 120u);
    EXPECT_EQ(st.i_pal_ibc_area, 40u);
    EXPECT_EQ(st.i_scc_tool, 1);
    EXPECT_EQ(st.b_tx_differs, 0);
    EXPECT_EQ(st.i_part_count[LUMO_PARTITION_HORZ], 1);

    // a smaller transform, and an inter block with two references and two filters
    bottom.i_tx_size = LUMO_TX_32X32;
    top.i_flags = LUMO_BF_INTER, top.i_ref[0] = 1, top.i_ref[1] = 5, top.i_interp_filter = 0 | 2 << 4;
    lumo_row_stats_t two{};
    lumo_row_stats_add_tree(&two, &node, 0, 0, 12, 10);
    EXPECT_EQ(two.i_intra_area, 40u);
    EXPECT_EQ(two.b_tx_differs, 1);
    EXPECT_EQ(two.b_compound, 1);
    EXPECT_EQ(two.i_filter_mask, 5u);

    lumo_row_stats_merge(&st, &two);
    EXPECT_EQ(st.i_intra_area, 160u);
    EXPECT_EQ(st.i_pal_ibc_area, 80u);
    EXPECT_EQ(st.i_part_count[LUMO_PARTITION_HORZ], 2);
    EXPECT_EQ(st.b_tx_differs, 1);
}

lumo_seq_hdr_t make_seq(int w, int h, int sb128)
{
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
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
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = s.i_subsampling_y = 1;
    return s;
}

// Text-like picture: dark two-colour glyphs repeated on a light page, a photo-like lower part.
pic_t page(int w, int h, uint32_t seed)
{
    pic_t r = lumo_test::synth(w, h, 3, 1, 1, seed);
    std::mt19937 rng(seed);
    uint8_t glyph[4][8];
    for (auto &g : glyph)
        for (uint8_t &row : g)
            row = (uint8_t)rng();
    for (int y = 0; y < h * 2 / 3; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t bitmap = glyph[(x / 8 + y / 8) & 3][y & 7];
            r.p[0][(size_t)y * r.pw[0] + x] = (bitmap >> (x & 7) & 1) ? 30 : 230;
            if (!(x & 1) && !(y & 1)) {
                r.p[1][(size_t)(y >> 1) * r.pw[1] + (x >> 1)] = 128;
                r.p[2][(size_t)(y >> 1) * r.pw[2] + (x >> 1)] = 128;
            }
        }
    return r;
}

struct run_t {
    lumo_row_stats_t frame{}, rows{};
    std::vector<int64_t> sb_work;
    int64_t worker_work = 0;
    size_t bytes = 0;
    int sbs = 0, units = 0;
};

bool encode(const lumo_seq_hdr_t &seq, const lumo_frame_enc_cfg_t &cfg, const pic_t &p, run_t *out)
{
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return false;
    lumo_fe_plane_t src[3] = {};
    for (int i = 0; i < p.planes; i++)
        src[i] = {const_cast<uint8_t *>(p.p[i].data()), p.pw[i], p.pw[i], p.ph[i]};
    const bool ok = lumo_frame_enc_encode(fe, src, 1) == 0;
    if (ok) {
        out->frame = fe->frame_stats;
        for (int i = 0; i < fe->i_rows_ctx; i++)
            lumo_row_stats_merge(&out->rows, &fe->p_rows[i].stats);
        out->sbs = fe->i_sb_cols * fe->i_sb_rows;
        out->sb_work.assign(fe->p_sb_work, fe->p_sb_work + out->sbs);
        lumo_search_stats_t st;
        lumo_search_take_stats(fe, &st);
        out->worker_work = st.i_work_units;
        out->bytes = fe->tu.size();
        out->units = fe->i_mi_cols * fe->i_mi_rows;
    }
    lumo_frame_enc_close(fe);
    return ok;
}

struct case_t {
    const char *name;
    int w, h, sb128, q, preset, tiles, scc, rdoq;
};

const case_t kCases[] = {
    {"photo sb64 rdoq", 200, 136, 0, 120, 6, 1, 0, 1},
    {"photo sb128 two tiles no rdoq", 328, 136, 1, 80, 4, 2, 0, 2},
    {"page palette", 256, 144, 0, 100, 6, 1, 1, 0},
    {"page block copy", 256, 144, 0, 100, 6, 2, 2, 0},
};

TEST(FrameStats, SumsAgreeAndDoNotDependOnThreads)
{
    for (const case_t &k : kCases) {
        SCOPED_TRACE(k.name);
        const lumo_seq_hdr_t seq = make_seq(k.w, k.h, k.sb128);
        const pic_t pic = k.scc ? page(k.w, k.h, 3) : lumo_test::synth(k.w, k.h, 3, 1, 1, 9);
        lumo_frame_enc_cfg_t cfg{};
        cfg.i_qindex = k.q, cfg.i_preset = k.preset, cfg.i_tile_cols = k.tiles, cfg.i_tile_rows = 1;
        cfg.b_deblock = 1, cfg.i_scc_tools = k.scc, cfg.i_rdoq = k.rdoq;
        run_t one, two;
        cfg.i_threads = 1;
        ASSERT_TRUE(encode(seq, cfg, pic, &one));
        cfg.i_threads = 2;
        ASSERT_TRUE(encode(seq, cfg, pic, &two));

        const lumo_row_stats_t &f = one.frame;
        EXPECT_EQ(memcmp(&f, &one.rows, sizeof(f)), 0) << "frame sum is not the sum of the rows";
        EXPECT_EQ(memcmp(&f, &two.frame, sizeof(f)), 0) << "frame sums differ between 1 and 2 threads";
        EXPECT_EQ(one.sb_work, two.sb_work);
        EXPECT_EQ(one.bytes, two.bytes);

        EXPECT_EQ(f.i_sbs, one.sbs);
        EXPECT_EQ(f.i_qindex_sum, (int64_t)k.q * one.sbs);
        int64_t work = 0;
        for (int64_t w : one.sb_work) {
            EXPECT_GT(w, 0);
            work += w;
        }
        EXPECT_EQ(f.i_weighted_blocks, work);
        EXPECT_EQ(f.i_weighted_blocks, one.worker_work) << "the workers' count disagrees with the SBs'";
        // the estimated rate follows the coded frame (the model lags the writer's adaptation, so
        // it estimates somewhat high; headers are not in it)
        const double coded = 8.0 * 512.0 * (double)one.bytes;
        EXPECT_GT(f.d_rate, 0.75 * coded);
        EXPECT_LT(f.d_rate, 1.35 * coded);

        int64_t parts = 0;
        for (int64_t n : f.i_part_count)
            parts += n;
        EXPECT_GE(parts, one.sbs);
        EXPECT_EQ(f.i_filter_mask, 0u);
        EXPECT_EQ(f.b_compound, 0);
        if (k.scc == 2) {
            // block copy is inter: the intra area and the tool area cover the picture together
            EXPECT_GE(f.i_scc_tool, 1);
            EXPECT_LE(f.i_intra_area, (uint32_t)one.units);
            EXPECT_GE(f.i_intra_area + f.i_pal_ibc_area, (uint32_t)one.units);
        } else {
            EXPECT_EQ(f.i_intra_area, (uint32_t)one.units);
            EXPECT_EQ(f.i_scc_tool, k.scc);
            if (k.scc)
                EXPECT_GT(f.i_pal_ibc_area, 0u);
            else
                EXPECT_EQ(f.i_pal_ibc_area, 0u);
        }
    }
}

} // namespace
