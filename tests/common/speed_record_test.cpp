// The speed record of every preset, and what the picture size, the tune and all-intra coding
// change in it. The expected values are the encoder's documented behaviour per preset, written out
// here by hand, so that a change of any switch or threshold shows up as a change of this table.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "common/av1_consts.h"
#include "common/speed_record.h"

namespace {

// Shortcut bits each speed level adds for every faster level.
uint64_t level_bits(int k)
{
    auto b = [](std::initializer_list<int> l) {
        uint64_t v = 0;
        for (int i : l)
            v |= 1ULL << i;
        return v;
    };
    switch (k) {
    case 3:
        return b({23, 26, 27, 32, 34});
    case 4:
        return b({20, 25});
    case 5:
        return b({14, 15, 17, 18, 19, 22, 24, 29, 30});
    case 6:
        return b({0, 1});
    case 7:
        return b({11, 21});
    case 8:
        return b({10});
    case 9:
        return b({7, 8});
    case 10:
        return b({6});
    default:
        return 0;
    }
}

constexpr int SGR = LUMO_RESTORE_SGRPROJ, SW = LUMO_RESTORE_SWITCHABLE;
constexpr int DCT = LUMO_TX_TYPES_DCT, RED = LUMO_TX_TYPES_REDUCED, ALL = LUMO_TX_TYPES_ALL;
constexpr int GUESS = LUMO_DEBLOCK_GUESS, REFINE = LUMO_DEBLOCK_REFINE, FULL = LUMO_DEBLOCK_FULL;
constexpr int TS_NONE = LUMO_TX_SELECT_NONE, TS_REF = LUMO_TX_SELECT_REFERENCED, TS_ALL = LUMO_TX_SELECT_ALL;

TEST(SpeedRecord, EveryPresetOfASmallPicture)
{
    // a picture of resolution class 0, tune PSNR, coded with inter frames
    struct Row {
        int me, tx_types, rdoq, chroma_l1;                // block search
        int filter_intra, edge, masked, warp_seq;         // sequence tools
        int tx_select, hp_q, interp, mm_switch, warped;   // frame tools
        int shift, zero, few, bref, tf_local, texture;    // lookahead and temporal filter
        int deblock, cdef_exh, lr_level, lr_type, wl, wc; // in-loop filters
    };
    const Row rows[10] = {
        {0, DCT, 0, 1, 0, 0, 0, 0, TS_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, GUESS, 0, -1, SGR, 0, 0},
        {0, RED, 0, 1, 0, 0, 0, 0, TS_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, REFINE, 0, 1, SGR, 0, 0},
        {1, RED, 1, 0, 0, 1, 0, 0, TS_NONE, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, REFINE, 0, 1, SGR, 0, 0},
        {1, RED, 1, 0, 0, 1, 0, 0, TS_NONE, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, REFINE, 0, 3, SGR, 0, 0},
        {1, ALL, 1, 0, 0, 1, 0, 0, TS_REF, 0, 6, 1, 1, 1, 1, 0, 1, 0, 1, REFINE, 0, 4, SW, 0, 1},
        {1, ALL, 1, 0, 1, 1, 1, 1, TS_REF, 128, 6, 1, 1, 1, 1, 0, 1, 0, 1, FULL, 1, 4, SW, 0, 1},
        {4, ALL, 1, 0, 1, 1, 1, 1, TS_REF, 128, 6, 1, 1, 0, 1, 0, 1, 0, 0, FULL, 1, 6, SW, 1, 1},
        {4, ALL, 1, 0, 1, 1, 1, 1, TS_REF, 128, 6, 1, 1, 0, 1, 1, 1, 0, 0, FULL, 1, 6, SW, 1, 1},
        {5, ALL, 1, 0, 1, 1, 1, 1, TS_REF, 128, 6, 1, 1, 0, 1, 1, 1, 0, 0, FULL, 1, 6, SW, 1, 1},
        {6, ALL, 1, 0, 1, 1, 1, 1, TS_ALL, 128, 6, 1, 1, 0, 1, 1, 1, 0, 0, FULL, 1, 6, SW, 1, 1},
    };
    for (int p = 0; p < 10; p++) {
        SCOPED_TRACE(p);
        const Row &r = rows[p];
        const lumo_speed_t s = lumo_speed_derive(p, 0, 0, 0);
        uint64_t flags = 0;
        for (int k = p + 1; k <= 10; k++)
            flags |= level_bits(k);
        EXPECT_EQ(s.i_level, p);
        EXPECT_EQ(s.i_sf_flags, flags);
        EXPECT_EQ(s.i_me_level, r.me);
        EXPECT_EQ(s.i_tx_types, r.tx_types);
        EXPECT_EQ(s.b_rdoq, r.rdoq);
        EXPECT_EQ(s.b_chroma_ref_level1, r.chroma_l1);
        EXPECT_EQ(s.b_filter_intra, r.filter_intra);
        EXPECT_EQ(s.b_intra_edge_filter, r.edge);
        EXPECT_EQ(s.b_masked_compound, r.masked);
        EXPECT_EQ(s.b_warped_motion_seq, r.warp_seq);
        EXPECT_EQ(s.i_tx_select, r.tx_select);
        EXPECT_EQ(s.i_hp_mv_qindex, r.hp_q);
        EXPECT_EQ(s.i_interp_switch_level, r.interp);
        EXPECT_EQ(s.b_motion_mode_switchable, r.mm_switch);
        EXPECT_EQ(s.b_warped_motion, r.warped);
        EXPECT_EQ(s.b_code_overlays, p > 2);
        EXPECT_EQ(s.i_la_shift, r.shift);
        EXPECT_EQ(s.b_la_zero_search, r.zero);
        EXPECT_EQ(s.i_la_few_colours, r.few);
        EXPECT_EQ(s.b_bref_overlays, r.bref);
        EXPECT_EQ(s.b_tf_decay, 0); // the strength mode below 480 lines
        EXPECT_EQ(s.b_tf_one_vector, 0);
        EXPECT_EQ(s.b_tf_local_16, r.tf_local);
        EXPECT_EQ(s.b_texture_class, r.texture);
        EXPECT_EQ(s.i_filter_rows, 2);
        EXPECT_EQ(s.b_filter_whole_leaves, p == 9);
        EXPECT_EQ(s.i_deblock_search, r.deblock);
        EXPECT_EQ(s.b_cdef_exhaustive, r.cdef_exh);
        if (!r.cdef_exh)
            EXPECT_EQ(s.i_cdef_model_bits, p <= 2 ? 1 : 2);
        EXPECT_EQ(s.i_lr_max_level, r.lr_level);
        EXPECT_EQ(s.i_lr_frame_type, r.lr_type);
        EXPECT_EQ(s.b_lr_wiener_luma, r.wl);
        EXPECT_EQ(s.b_lr_wiener_chroma, r.wc);
    }
    // presets outside 0..9 are the nearest one
    EXPECT_EQ(lumo_speed_derive(-4, 0, 0, 0).i_sf_flags, lumo_speed_derive(0, 0, 0, 0).i_sf_flags);
    EXPECT_EQ(lumo_speed_derive(12, 0, 0, 0).i_me_level, 6);
}

TEST(SpeedRecord, PictureSizeTuneAndAllIntra)
{
    EXPECT_EQ(lumo_resolution_class(352, 288), 0);
    EXPECT_EQ(lumo_resolution_class(854, 480), 1);
    EXPECT_EQ(lumo_resolution_class(1280, 720), 2);
    EXPECT_EQ(lumo_resolution_class(1920, 1080), 2);
    EXPECT_EQ(lumo_resolution_class(3840, 1600), 3);
    EXPECT_EQ(lumo_resolution_class(1600, 4000), 3);

    struct {
        int preset, tune, res, allintra;
        int no4x4, tx_select, rows, decay, one_vector, shift;
    } cases[] = {
        // the largest pictures: no 4x4 blocks; from preset 4 only key frames choose transform
        // sizes, and the filters decide four SB rows behind
        {3, 0, 3, 0, 1, TS_NONE, 2, 1, 0, 1},
        {4, 0, 3, 0, 1, LUMO_TX_SELECT_KEY, 4, 1, 0, 1},
        {8, 0, 3, 0, 1, LUMO_TX_SELECT_KEY, 4, 1, 0, 0},
        {9, 0, 3, 0, 1, TS_ALL, 4, 1, 0, 0},
        // the temporal filter: decay mode from preset 2 above class 0, one vector at preset 0 on
        // the largest pictures
        {0, 0, 3, 0, 1, TS_NONE, 2, 0, 1, 1},
        {0, 0, 2, 0, 0, TS_NONE, 2, 0, 0, 1},
        {1, 0, 1, 0, 0, TS_NONE, 2, 0, 0, 1},
        {2, 0, 1, 0, 0, TS_NONE, 2, 1, 0, 1},
        {2, 0, 2, 0, 0, TS_NONE, 2, 1, 0, 1},
        // the subjective tune chooses transform sizes on every frame above preset 1
        {1, 1, 0, 0, 0, TS_NONE, 2, 0, 0, 1},
        {2, 1, 0, 0, 0, TS_ALL, 2, 0, 0, 1},
        {2, 3, 0, 0, 0, TS_NONE, 2, 0, 0, 1},
        // all-intra coding: every frame chooses, analysis at full size
        {0, 0, 0, 1, 0, TS_ALL, 2, 0, 0, 0},
        {5, 0, 3, 1, 1, TS_ALL, 4, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "preset " << c.preset << " tune " << c.tune << " class " << c.res
                                        << " all-intra " << c.allintra);
        const lumo_speed_t s = lumo_speed_derive(c.preset, c.tune, c.res, c.allintra);
        EXPECT_EQ(s.i_res_class, c.res);
        EXPECT_EQ(lumo_sf_has(s.i_sf_flags, LUMO_SF_NO_4X4), c.no4x4 != 0);
        EXPECT_EQ(s.i_tx_select, c.tx_select);
        EXPECT_EQ(s.i_filter_rows, c.rows);
        EXPECT_EQ(s.b_tf_decay, c.decay);
        EXPECT_EQ(s.b_tf_one_vector, c.one_vector);
        EXPECT_EQ(s.i_la_shift, c.shift);
        // nothing but the no-4x4 bit of the shortcuts depends on the picture size or the tune
        EXPECT_EQ(s.i_sf_flags & ~(1ULL << LUMO_SF_NO_4X4), lumo_speed_derive(c.preset, 0, 0, 0).i_sf_flags);
    }
}

TEST(SpeedRecord, ShortenedInterDecisionBySpeed)
{
    struct {
        int speed, res;
        int fast_small, per_pel, every, pairs, near_near;
    } cases[] = {
        {0, 3, 1, 6400, 1, 1, 0}, {0, 2, 0, 1536, 0, 1, 0}, {2, 3, 1, 1536, 0, 1, 1},
        {3, 3, 1, 1536, 0, 2, 1}, {7, 3, 1, 1536, 0, 2, 1}, {8, 3, 0, 1536, 0, 2, 1},
        {5, 0, 0, 1536, 0, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " class " << c.res);
        const lumo_inter_rules_t r = lumo_inter_rules(c.speed, c.res);
        EXPECT_EQ(r.b_fast_small, c.fast_small);
        EXPECT_EQ(r.i_skip_per_pel, c.per_pel);
        EXPECT_EQ(r.b_every_single, c.every);
        EXPECT_EQ(r.i_compound_pairs, c.pairs);
        EXPECT_EQ(r.b_near_near, c.near_near);
    }
}

TEST(SpeedRecord, BlockSearchRulesBySpeed)
{
    // what each SB speed level does to the partition, intra-mode and screen-content searches
    constexpr int CHEAPER = LUMO_RECT_DROP_CHEAPER, PCT5 = LUMO_RECT_DROP_5PCT;
    constexpr int EIGHTH = LUMO_RECT_DROP_EIGHTH, NEVER = LUMO_RECT_DROP_NEVER;
    constexpr int EST = LUMO_DIR_RANK_ESTIMATE, SMALL = LUMO_DIR_RANK_SMALL, EACH = LUMO_DIR_EACH;
    struct Row {
        int whole128, flat128, split_q, busy, quad, pair, rect_intra;    // intra partitions
        int fine_q, split_above, drop, rect_inter, ext, hv, hv_textured; // inter partitions
        int dir_large, dir, smooth_each, gradient, cfl_rises, uv_ranked; // intra modes
        int half_area, pal_step, ibc;                                    // screen content
    };
    const Row rows[10] = {
        {0, 0, 0, 1, 1, 1, 140, 1, 16, CHEAPER, 70, 0, 1, 0, 0, EST, 0, 0, 2, 3, 1, 2, 2},
        {0, 0, 0, 1, 1, 1, 140, 1, 8, CHEAPER, 70, 0, 1, 0, 0, EST, 0, 0, 2, 3, 1, 2, 2},
        {0, 1, 0, 0, 1, 1, 140, 0, 8, CHEAPER, 70, 0, 1, 0, 0, EST, 0, 0, 2, 3, 1, 2, 2},
        {0, 1, 0, 0, 1, 1, 140, 0, 8, CHEAPER, 70, 0, 1, 0, 0, EST, 0, 0, 2, 3, 1, 2, 2},
        {0, 1, 0, 0, 0, 0, 140, 0, 8, PCT5, 70, 0, 1, 0, 0, EST, 0, 0, 3, 3, 1, 2, 2},
        {0, 1, 1, 0, 0, 0, 0, 0, 8, EIGHTH, 70, 1, 1, 0, 1, EST, 0, 0, 3, 4, 0, 2, 2},
        {0, 1, 1, 0, 0, 0, 0, 0, 8, NEVER, 30, 1, 1, 0, 1, SMALL, 0, 0, 3, 4, 0, 1, 3},
        {0, 1, 1, 0, 0, 0, 0, 0, 8, NEVER, 10, 1, 1, 0, 1, EACH, 1, 0, 3, 4, 0, 1, 3},
        {1, 1, 1, 0, 0, 0, 0, 0, 8, NEVER, 10, 1, 0, 1, 1, EACH, 1, 1, 3, 4, 0, 1, 3},
        {1, 1, 1, 0, 0, 0, 0, 0, 8, NEVER, 10, 1, 0, 0, 1, EACH, 1, 1, 3, 4, 0, 1, 3},
    };
    for (int speed = 0; speed < 10; speed++) {
        SCOPED_TRACE(testing::Message() << "speed " << speed);
        const Row &e = rows[speed];
        const lumo_block_rules_t r = lumo_block_rules(speed);
        EXPECT_EQ(r.b_128_whole, e.whole128);
        EXPECT_EQ(r.b_128_whole_flat, e.flat128);
        EXPECT_EQ(r.b_split_drop_by_q, e.split_q);
        EXPECT_EQ(r.b_split_only_busy, e.busy);
        EXPECT_EQ(r.b_rect_by_quadrants, e.quad);
        EXPECT_EQ(r.b_rect_needs_mode_pair, e.pair);
        EXPECT_EQ(r.i_small_rect_intra, e.rect_intra);
        EXPECT_EQ(r.b_fine_q_small_whole, e.fine_q);
        EXPECT_EQ(r.i_split_above, e.split_above);
        EXPECT_EQ(r.i_rect_after_split, e.drop);
        EXPECT_EQ(r.i_small_rect_inter, e.rect_inter);
        EXPECT_EQ(r.i_small_rect_leaf, 70); // leaf frames: the fast speeds' bound at every level
        EXPECT_EQ(r.b_ext_rect, e.ext);
        EXPECT_EQ(r.b_hv_winner, e.hv);
        EXPECT_EQ(r.b_hv_winner_textured, e.hv_textured);
        EXPECT_EQ(r.b_dir_large, e.dir_large);
        EXPECT_EQ(r.i_dir_search, e.dir);
        EXPECT_EQ(r.b_smooth_each, e.smooth_each);
        EXPECT_EQ(r.b_gradient_gate, e.gradient);
        EXPECT_EQ(r.i_cfl_rises, e.cfl_rises);
        EXPECT_EQ(r.i_uv_ranked, e.uv_ranked);
        EXPECT_EQ(r.b_palette_half_area, e.half_area);
        EXPECT_EQ(r.i_palette_step, e.pal_step);
        EXPECT_EQ(r.i_intrabc_trials, e.ibc);
        EXPECT_EQ(r.b_adapt_largest, speed >= 2); // the two fastest levels never adapt at class 3
    }
}

} // namespace
