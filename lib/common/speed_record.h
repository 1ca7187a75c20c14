// The speed record: every switch and threshold by which the preset, the tune, the picture's size
// and all-intra coding set how much work the encoder spends. It is derived once when the encoder
// opens and read by every stage below the API, so that no stage compares the bare preset itself
// and one table shows what each preset does.
#pragma once

#include <cstdint>

// Flag bits of the search shortcuts (lumo_speed_t::i_sf_flags and the per-SB word).
enum lumo_sf_bit_e {
    LUMO_SF_FAST_INTER = 0,          // inter blocks take the shortened decision
    LUMO_SF_FAST_INTER_SEARCH = 1,   // the full inter decision searches modes as the shortened one does
    LUMO_SF_ME_128 = 10,             // 128-wide blocks search with the SB's method (else a 3x3 square)
    LUMO_SF_NO_GLOBAL_COMPOUND = 11, // compound search leaves out GLOBAL_GLOBALMV
    LUMO_SF_COMPOUND_PAIRS = 14,     // no compound trial of pairs whose references both searched poorly
    LUMO_SF_NO_EXT_RECT = 17,        // no three-block or four-strip partitions
    LUMO_SF_TYPE_ESTIMATE = 22,      // inter frames: one further transform type, by its coefficient sum
    LUMO_SF_UV_FULL = 23,            // every chroma mode coded in full (no prediction-only ranking)
    LUMO_SF_CFL_CHEAP = 24,          // chroma-from-luma alphas costed with the plain quantiser
    LUMO_SF_DIRECT_EVAL = 25,        // luma candidates by one DCT_DCT encode, types searched once
    LUMO_SF_SPARSE_ADAPT = 26,       // rate-model adaptation only on every fourth SB of a tile row
    LUMO_SF_FAMILY_REUSE = 27,       // a block met again in the SB searches only its earlier family
    LUMO_SF_NO_RECT = 32,            // no rectangular partitions once NONE or SPLIT was evaluated
    LUMO_SF_NO_4X4 = 63,             // no 4x4 blocks (largest pictures)
};

inline bool lumo_sf_has(uint64_t flags, int bit)
{
    return (flags >> bit) & 1;
}

// Flags that speed level k adds for every faster level (k = 0..10).
uint64_t lumo_sf_level_bits(int k);

// Resolution class of a picture from its smaller side: 0 below 480, 1 below 720, 2 below 1600,
// 3 from 1600.
int lumo_resolution_class(int i_width, int i_height);

// Which frames choose their transform sizes (the frame header's tx_mode_select).
enum lumo_tx_select_e {
    LUMO_TX_SELECT_NONE = 0,       // none: every block takes its largest transform
    LUMO_TX_SELECT_KEY = 1,        // key frames only
    LUMO_TX_SELECT_REFERENCED = 2, // frames below the leaf level
    LUMO_TX_SELECT_ALL = 3,        // every frame
};

// Luma transform types a unit tries after DCT_DCT.
enum lumo_tx_types_e {
    LUMO_TX_TYPES_DCT = 0,     // none: DCT_DCT only
    LUMO_TX_TYPES_REDUCED = 1, // ADST_DCT, DCT_ADST, ADST_ADST and IDTX
    LUMO_TX_TYPES_ALL = 2,     // every type of the block's set
};

// Deblocking level search of a frame.
enum lumo_deblock_search_e {
    LUMO_DEBLOCK_GUESS = 0,  // the quantiser's guess, nothing measured
    LUMO_DEBLOCK_REFINE = 1, // refined around the guess (steps 8 then 4, few iterations)
    LUMO_DEBLOCK_FULL = 2,   // searched from level 0 (steps 16 then 8, up to 64 iterations)
};

struct lumo_speed_t {
    int i_level;     // speed level every SB starts at, 0 fastest .. 9 slowest (the preset's index)
    int i_res_class; // lumo_resolution_class of the picture

    // Block search.
    uint64_t i_sf_flags;     // shortcuts of a frame: the level bits above i_level, no 4x4 at class 3
    int b_rdoq;              // RDOQ where the option leaves it to the speed
    int i_me_level;          // motion-search level of blocks, lookahead analysis and temporal filter
    int i_tx_types;          // lumo_tx_types_e: luma transform types searched
    int b_chroma_ref_level1; // inter frames weigh chroma by their first reference on hierarchy
                             // level 1 (else by their first reference)

    // Sequence tools (sequence header).
    int b_filter_intra;
    int b_intra_edge_filter;
    int b_masked_compound;
    int b_warped_motion_seq;

    // Frame tools (frame headers).
    int i_tx_select;              // lumo_tx_select_e
    int i_hp_mv_qindex;           // high-precision vectors at base qindexes below this (0 never)
    int i_interp_switch_level;    // frames up to this hierarchy level choose their interpolation
                                  // filter (overlays never)
    int b_motion_mode_switchable; // blocks may choose OBMC or warped motion
    int b_warped_motion;          // frames allow warped motion where the sequence does
    int b_code_overlays;          // an overlay of a hidden copy is coded as an inter frame and
                                  // kept when it costs less than showing the copy again (else the
                                  // copy is shown without coding)

    // Lookahead and temporal filter.
    int i_la_shift;       // analysis pictures reduced by 2^shift in each direction
    int b_la_zero_search; // a second analysis search around the zero vector
    int i_la_few_colours; // screen-content state of a few-colour picture without text (0 or 1)
    int b_bref_overlays;  // referenced-B overlays allowed (the structure adds its own conditions)
    int b_tf_decay;       // the temporal filter's decay mode (else its strength mode)
    int b_tf_one_vector;  // the 32x32 vector serves the four 16x16 quadrants, nothing searched
    int b_tf_local_16;    // the 16x16 searches look only around the 32x32 vector
    int b_texture_class;  // batch statistics measure the texture class (else it stays 80)

    // In-loop filters.
    int i_filter_rows;         // filter decisions run this many SB rows behind the encode
                               // (doubled for 64-sample SBs in all-intra coding)
    int b_filter_whole_leaves; // leaf pictures decide their filters on the whole frame
    int i_deblock_search;      // lumo_deblock_search_e
    int b_cdef_exhaustive;     // all 64 strengths measured (else four and a model)
    int i_cdef_model_bits;     // cdef_bits of the model-based choice
    int i_lr_max_level;        // restoration for pictures up to this hierarchy level (-1 none)
    int i_lr_frame_type;       // restoration type of every plane's frame: self-guided only
                               // (LUMO_RESTORE_SGRPROJ) or switchable
    int b_lr_wiener_luma;      // Wiener tried on every luma unit (else only when self-guided won)
    int b_lr_wiener_chroma;    // the same for chroma units
};

// The shortened inter decision at one SB speed level (complexity control may run an SB one level
// faster than its frame, so the SB derives these from its own level).
struct lumo_inter_rules_t {
    int b_fast_small;     // blocks narrower or lower than 16 take the shortened decision
    int i_skip_per_pel;   // the shortened decision's skip shortcut: cost per visible sample
    int b_every_single;   // the shortened decision evaluates every reference's single candidates
    int i_compound_pairs; // compound pairs the shortened search explores
    int b_near_near;      // the shortened search tries NEAR_NEARMV pairs
};
lumo_inter_rules_t lumo_inter_rules(int i_speed, int i_res_class);

// How the inter partition search drops the rectangles once NONE and SPLIT are known.
enum lumo_rect_drop_e {
    LUMO_RECT_DROP_CHEAPER = 0, // when NONE is cheaper than SPLIT
    LUMO_RECT_DROP_5PCT = 1,    // when NONE is 5 % cheaper
    LUMO_RECT_DROP_EIGHTH = 2,  // when NONE is an eighth cheaper
    LUMO_RECT_DROP_NEVER = 3,   // never: the rectangles are tried
};

// How the directional intra family is searched.
enum lumo_dir_search_e {
    LUMO_DIR_RANK_ESTIMATE = 0, // the eight modes ranked by an estimate; the winner gets the deltas
    LUMO_DIR_RANK_SMALL = 1,    // the same, but blocks up to 16x16 ranked by a full trial
    LUMO_DIR_EACH = 2,          // every mode coded, each with its angle deltas
};

// The block search's switches and thresholds at one SB speed level (0 fastest .. 9 slowest).
// Complexity control may run an SB one level faster than its frame, so each SB derives them from
// its own level, as it does lumo_inter_rules.
struct lumo_block_rules_t {
    // Partitions of intra frames.
    int b_128_whole;            // 128x128 blocks try NONE, HORZ and VERT
    int b_128_whole_flat;       // ... when flat (twice the variance below the threshold)
    int b_split_drop_by_q;      // SPLIT dropped below a quantiser-scaled variance bound
    int b_split_only_busy;      // busy blocks of 16 and more try SPLIT alone (bound from the SB qindex)
    int b_rect_by_quadrants;    // all-intra: after NONE, the quadrants' balance keeps one direction
    int b_rect_needs_mode_pair; // all-intra: rectangles only where two quarters share a luma mode
    int i_small_rect_intra;     // 8-wide blocks skip HORZ/VERT below this many lambdas (0: never)
    // Partitions of inter frames.
    int b_fine_q_small_whole; // at base qindex 40 or less only blocks up to 16 wide are tried whole
    int i_split_above;        // SPLIT is tried for blocks wider than this
    int i_rect_after_split;   // lumo_rect_drop_e
    int i_small_rect_inter;   // 8-wide blocks of non-leaf frames skip HORZ/VERT below this many lambdas
    int i_small_rect_leaf;    // the same bound in leaf frames (the fast speeds' at every level)
    int b_ext_rect;           // three-block and four-strip partitions may be tried
    int b_hv_winner;          // the HORZ/VERT winner picks the extended types to try
    int b_hv_winner_textured; // ... only where HORZ or VERT beat SPLIT in a textured block
    // Intra modes.
    int b_dir_large;     // the directional family for blocks over 32x32 too
    int i_dir_search;    // lumo_dir_search_e
    int b_smooth_each;   // every smooth mode and Paeth coded (else ranked by an estimate)
    int b_gradient_gate; // directional modes against the block's gradients are skipped
    int i_cfl_rises;     // chroma-from-luma alpha walk: rises of the cost before it stops
    int i_uv_ranked;     // chroma modes coded after the ranking by estimate
    // Screen-content tools.
    int b_palette_half_area; // palettes at most half as many colours as the block has samples
    int i_palette_step;      // step of the palette sizes tried around the first pass's best
    int i_intrabc_trials;    // block-copy candidates coded in full
    // Rate model.
    int b_adapt_largest; // pictures of the largest resolution class adapt the rate model after SBs
};
lumo_block_rules_t lumo_block_rules(int i_speed);

// The record of a preset (clamped to 0..9), a tune (0..3), a resolution class (0..3) and all-intra.
lumo_speed_t lumo_speed_derive(int i_preset, int i_tune, int i_res_class, int b_allintra);
