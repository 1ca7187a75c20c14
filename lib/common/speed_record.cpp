// The speed record of a preset, tune, picture size and all-intra coding.
#include "common/speed_record.h"

#include <algorithm>
#include <initializer_list>

#include "common/av1_consts.h"

namespace {

// Builds a 64-bit mask from bit indices, so {7, 8} gives 0x180. Every list in this file stays
// below bit 64; a shift of 64 or more would be undefined.
uint64_t bits(std::initializer_list<int> list)
{
    uint64_t v = 0;
    for (int b : list)
        v |= 1ULL << b;
    return v;
}

} // namespace

// lumo_speed_derive ORs the cases from k = preset + 1 up to 10, so a lower (faster) preset
// collects more shortcut bits. Preset 8 takes only cases 9 and 10 (bits 6, 7, 8), and preset 9
// takes only bit 6. Levels outside 3..10 add nothing.
uint64_t lumo_sf_level_bits(int k)
{
    switch (k) {
    case 3:
        return bits({23, 26, 27, 32, 34});
    case 4:
        return bits({20, 25});
    case 5:
        return bits({14, 15, 17, 18, 19, 22, 24, 29, 30});
    case 6:
        return bits({0, 1});
    case 7:
        return bits({11, 21});
    case 8:
        return bits({10});
    case 9:
        return bits({7, 8});
    case 10:
        return bits({6});
    default:
        return 0;
    }
}

// Class boundaries are exclusive on the upper side. 640x480 has side 480, which gives class 1.
// 1920x1080 has side 1080, which gives class 2. 3840x2160 has side 2160, which gives class 3.
int lumo_resolution_class(int i_width, int i_height)
{
    const int side = std::min(i_width, i_height);
    return side < 480 ? 0 : side < 720 ? 1 : side < 1600 ? 2 : 3;
}

lumo_inter_rules_t lumo_inter_rules(int i_speed, int i_res_class)
{
    // the largest pictures shorten the decision of small blocks, and at speed 0 take the skip
    // shortcut more often while looking at every reference
    const bool large = i_res_class == 3;
    lumo_inter_rules_t r{};
    r.b_fast_small = large && i_speed < 8;
    // Only class-3 pictures at speed 0 raise the per-sample skip cost to 6400; every other case
    // keeps 1536.
    r.i_skip_per_pel = large && i_speed == 0 ? 6400 : 1536;
    r.b_every_single = large && i_speed == 0;
    r.i_compound_pairs = i_speed < 3 ? 1 : 2;
    r.b_near_near = i_speed != 0;
    return r;
}

lumo_block_rules_t lumo_block_rules(int i_speed)
{
    const int s = i_speed;
    lumo_block_rules_t r{};
    r.b_128_whole = s >= 8;
    r.b_128_whole_flat = s >= 2;
    r.b_split_drop_by_q = s >= 5;
    r.b_split_only_busy = s <= 1;
    r.b_rect_by_quadrants = s <= 3;
    r.b_rect_needs_mode_pair = s < 4;
    r.i_small_rect_intra = s < 5 ? 140 : 0;
    r.b_fine_q_small_whole = s <= 1;
    r.i_split_above = s <= 0 ? 16 : 8;
    // The rectangles are dropped more readily at lower speeds. Speeds 0..3 drop them whenever NONE
    // beats SPLIT, 4 needs a 5 % margin, 5 needs an eighth, and 6 and up always try them.
    r.i_rect_after_split = s <= 3   ? LUMO_RECT_DROP_CHEAPER
                           : s == 4 ? LUMO_RECT_DROP_5PCT
                           : s == 5 ? LUMO_RECT_DROP_EIGHTH
                                    : LUMO_RECT_DROP_NEVER;
    r.i_small_rect_inter = s <= 5 ? 70 : s == 6 ? 30 : 10;
    r.i_small_rect_leaf = 70;
    r.b_ext_rect = s >= 5;
    r.b_hv_winner = s < 8;
    r.b_hv_winner_textured = s == 8;
    r.b_dir_large = s > 4;
    r.i_dir_search = s >= 7 ? LUMO_DIR_EACH : s == 6 ? LUMO_DIR_RANK_SMALL : LUMO_DIR_RANK_ESTIMATE;
    r.b_smooth_each = s >= 7;
    r.b_gradient_gate = s >= 8;
    r.i_cfl_rises = s < 4 ? 2 : 3;
    r.i_uv_ranked = s >= 5 ? 4 : 3;
    r.b_palette_half_area = s < 5;
    r.i_palette_step = s < 6 ? 2 : 1;
    r.i_intrabc_trials = s >= 6 ? 3 : 2;
    r.b_adapt_largest = s > 1;
    return r;
}

lumo_speed_t lumo_speed_derive(int i_preset, int i_tune, int i_res_class, int b_allintra)
{
    // The table is indexed by the clamped preset, so p is always 0..9. For example, preset 6 gives
    // motion-search level 4.
    static const int kMeLevel[10] = {0, 0, 1, 1, 1, 1, 4, 4, 5, 6};
    const int p = std::clamp(i_preset, 0, 9);
    const int res = std::clamp(i_res_class, 0, 3);
    lumo_speed_t s{};
    s.i_level = p;
    s.i_res_class = res;

    for (int k = p + 1; k <= 10; k++)
        s.i_sf_flags |= lumo_sf_level_bits(k);
    // Class 3 always gets the no-4x4 bit, whatever the preset.
    if (res == 3)
        s.i_sf_flags |= 1ULL << LUMO_SF_NO_4X4;
    s.b_rdoq = p >= 2;
    s.i_me_level = kMeLevel[p];
    s.i_tx_types = p < 1 ? LUMO_TX_TYPES_DCT : p < 4 ? LUMO_TX_TYPES_REDUCED : LUMO_TX_TYPES_ALL;
    s.b_chroma_ref_level1 = p < 2;

    s.b_filter_intra = p > 4;
    s.b_intra_edge_filter = p > 1;
    s.b_masked_compound = p > 4;
    s.b_warped_motion_seq = p > 4;

    // The first test that holds wins. Preset 9, tune 1 above preset 1, or all-intra always select
    // transforms in every frame. Otherwise presets 4 and up restrict the selection to key frames
    // on class-3 pictures, and to referenced frames on the rest.
    if (p == 9 || (i_tune == 1 && p > 1) || b_allintra)
        s.i_tx_select = LUMO_TX_SELECT_ALL;
    else if (p >= 4)
        s.i_tx_select = res == 3 ? LUMO_TX_SELECT_KEY : LUMO_TX_SELECT_REFERENCED;
    else
        s.i_tx_select = LUMO_TX_SELECT_NONE;
    s.i_hp_mv_qindex = p >= 5 ? 128 : 0;
    s.i_interp_switch_level = p > 3 ? 6 : 1;
    s.b_motion_mode_switchable = p > 2;
    s.b_warped_motion = p > 2;
    s.b_code_overlays = p > 2;

    // All-intra coding never shrinks the analysis pictures. Presets 0..5 otherwise halve each side
    // (shift 1).
    s.i_la_shift = p <= 5 && !b_allintra ? 1 : 0;
    s.b_la_zero_search = p >= 3;
    s.i_la_few_colours = p < 7 ? 0 : 1;
    s.b_bref_overlays = p >= 4;
    s.b_tf_decay = p >= 2 && res >= 1;
    s.b_tf_one_vector = p == 0 && res >= 3;
    s.b_tf_local_16 = p < 2;
    s.b_texture_class = p <= 5;

    s.i_filter_rows = res == 3 && p >= 4 ? 4 : 2;
    s.b_filter_whole_leaves = p == 9;
    s.i_deblock_search = p < 1 ? LUMO_DEBLOCK_GUESS : p <= 4 ? LUMO_DEBLOCK_REFINE : LUMO_DEBLOCK_FULL;
    s.b_cdef_exhaustive = p >= 5;
    s.i_cdef_model_bits = p <= 2 ? 1 : 2;
    // Preset 0 gives -1 (no restoration), 1..2 give level 1, 3 gives 3, 4..5 give 4, and 6..9 give
    // 6.
    s.i_lr_max_level = p <= 0 ? -1 : p <= 2 ? 1 : p == 3 ? 3 : p <= 5 ? 4 : 6;
    s.i_lr_frame_type = p <= 3 ? LUMO_RESTORE_SGRPROJ : LUMO_RESTORE_SWITCHABLE;
    s.b_lr_wiener_luma = p > 5;
    s.b_lr_wiener_chroma = p > 3;
    return s;
}
