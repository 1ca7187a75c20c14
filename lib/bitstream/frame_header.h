// Sequence and frame header records: every value the AV1 sequence header and uncompressed frame
// header carry, plus the values a decoder derives from them (filled by lumo_frame_hdr_derive).
#pragma once

#include <cstdint>

#include "common/av1_consts.h"

constexpr int LUMO_PRIMARY_REF_NONE = 7;
constexpr int LUMO_SELECT_SCREEN_CONTENT_TOOLS = 2;
constexpr int LUMO_SELECT_INTEGER_MV = 2;
constexpr int LUMO_WARPEDMODEL_PREC_BITS = 16;
constexpr int LUMO_MAX_LOOP_FILTER = 63;
constexpr int LUMO_MAX_TILE_WIDTH = 4096;
constexpr int LUMO_MAX_TILE_AREA = 4096 * 2304;

// Segmentation features, in AV1 order.
enum lumo_seg_lvl_e : uint8_t {
    LUMO_SEG_LVL_ALT_Q,
    LUMO_SEG_LVL_ALT_LF_Y_V,
    LUMO_SEG_LVL_ALT_LF_Y_H,
    LUMO_SEG_LVL_ALT_LF_U,
    LUMO_SEG_LVL_ALT_LF_V,
    LUMO_SEG_LVL_REF_FRAME,
    LUMO_SEG_LVL_SKIP,
    LUMO_SEG_LVL_GLOBALMV
};

// Colour description codes the header logic tests.
constexpr int LUMO_CP_BT_709 = 1;
constexpr int LUMO_CP_UNSPECIFIED = 2;
constexpr int LUMO_TC_UNSPECIFIED = 2;
constexpr int LUMO_TC_SRGB = 13;
constexpr int LUMO_MC_IDENTITY = 0;
constexpr int LUMO_MC_UNSPECIFIED = 2;
constexpr int LUMO_CSP_UNKNOWN_POS = 0; // chroma_sample_position CSP_UNKNOWN

// The sequence record: one per coded video sequence, refreshed before each sequence header.
struct lumo_seq_hdr_t {
    int i_profile;             // seq_profile 0..2
    int i_level_idx;           // seq_level_idx[0], 0..23 or 31
    int i_tier;                // seq_tier[0] (written only for level index above 7)
    int i_operating_point_idc; // operating_point_idc[0], 0 = all layers
    int i_max_width;           // max_frame_width_minus_1 + 1
    int i_max_height;
    int i_frame_width_bits; // frame_width_bits_minus_1 + 1 (1..16)
    int i_frame_height_bits;
    int b_use_128x128_superblock;
    int b_enable_filter_intra;
    int b_enable_intra_edge_filter;
    int b_enable_interintra_compound;
    int b_enable_masked_compound;
    int b_enable_warped_motion;
    int b_enable_dual_filter;
    int b_enable_order_hint;
    int b_enable_jnt_comp;
    int b_enable_ref_frame_mvs;
    int i_seq_force_screen_content_tools; // 0, 1 or LUMO_SELECT_SCREEN_CONTENT_TOOLS
    int i_seq_force_integer_mv;           // 0, 1 or LUMO_SELECT_INTEGER_MV
    int i_order_hint_bits;                // OrderHintBits, 0 when order hints are off
    int b_enable_superres;
    int b_enable_cdef;
    int b_enable_restoration;
    // colour config
    int i_bit_depth; // 8, 10 or 12
    int b_mono_chrome;
    int b_color_description_present;
    int i_color_primaries;
    int i_transfer_characteristics;
    int i_matrix_coefficients;
    int i_color_range; // 0 studio, 1 full
    int i_subsampling_x;
    int i_subsampling_y;
    int i_chroma_sample_position;
    int b_separate_uv_delta_q;
    int b_film_grain_params_present;
};

// AV1 film_grain_params as written; AR coefficients are the signed values (the syntax adds 128).
struct lumo_film_grain_t {
    int b_apply_grain;
    int i_grain_seed;                // 16 bits
    int b_update_grain;              // inter frames only; others always update
    int i_film_grain_params_ref_idx; // slot whose parameters are reused when b_update_grain is 0
    int i_num_y_points;              // 0..14
    uint8_t i_point_y_value[16];
    uint8_t i_point_y_scaling[16];
    int b_chroma_scaling_from_luma;
    int i_num_cb_points; // 0..10
    uint8_t i_point_cb_value[16];
    uint8_t i_point_cb_scaling[16];
    int i_num_cr_points;
    uint8_t i_point_cr_value[16];
    uint8_t i_point_cr_scaling[16];
    int i_grain_scaling_minus_8; // 0..3
    int i_ar_coeff_lag;          // 0..3
    int8_t i_ar_coeffs_y[24];
    int8_t i_ar_coeffs_cb[25];
    int8_t i_ar_coeffs_cr[25];
    int i_ar_coeff_shift_minus_6;               // 0..3
    int i_grain_scale_shift;                    // 0..3
    int i_cb_mult, i_cb_luma_mult, i_cb_offset; // 8, 8, 9 bits
    int i_cr_mult, i_cr_luma_mult, i_cr_offset;
    int b_overlap_flag;
    int b_clip_to_restricted_range;
};

struct lumo_segmentation_t {
    int b_enabled;
    int b_update_map;      // implied 1 without a primary reference
    int b_temporal_update; // implied 0 without a primary reference
    int b_update_data;     // implied 1 without a primary reference; 0 loads the primary's data
    uint8_t b_feature_enabled[LUMO_MAX_SEGMENTS][LUMO_SEG_LVL_MAX];
    int16_t i_feature_data[LUMO_MAX_SEGMENTS][LUMO_SEG_LVL_MAX];
};

struct lumo_loop_filter_t {
    int i_level[4];      // loop_filter_level: Y vertical edges, Y horizontal, U, V (0..63)
    int i_sharpness;     // 0..7
    int b_delta_enabled; // loop_filter_delta_enabled
    int8_t i_ref_deltas[LUMO_TOTAL_REFS_PER_FRAME]; // effective values; the writer sends the changes
    int8_t i_mode_deltas[2];
};

struct lumo_cdef_t {
    int i_damping;      // CdefDamping 3..6
    int i_bits;         // cdef_bits 0..3
    uint8_t i_y_pri[8]; // 0..15
    uint8_t i_y_sec[8]; // 0, 1, 2 or 4
    uint8_t i_uv_pri[8];
    uint8_t i_uv_sec[8];
};

struct lumo_lr_t {
    uint8_t i_type[3]; // FrameRestorationType (lumo_restoration_type_e) per plane
    int i_unit_size;   // LoopRestorationSize[0]: 64, 128 or 256 luma samples
    int i_uv_shift;    // lr_uv_shift: chroma units are i_unit_size >> i_uv_shift
};

struct lumo_gm_t {
    int i_type;          // lumo_warp_model_e
    int32_t i_params[6]; // gm_params with WARPEDMODEL_PREC_BITS fractional bits
};

// Tile grid in superblocks. Uniform spacing uses i_cols_log2 / i_rows_log2; explicit spacing uses
// i_cols / i_rows with i_col_start_sb / i_row_start_sb (starts of each tile, then the end).
struct lumo_tile_info_t {
    int b_uniform;
    int i_cols_log2; // TileColsLog2 (derived for explicit spacing)
    int i_rows_log2;
    int i_cols; // TileCols (derived for uniform spacing)
    int i_rows;
    int i_col_start_sb[LUMO_MAX_TILE_COLS + 1];
    int i_row_start_sb[LUMO_MAX_TILE_ROWS + 1];
    int i_context_update_tile_id;
    int i_tile_size_bytes; // TileSizeBytes 1..4; 0 = the fewest bytes that hold every size
};

// Values a decoder derives while parsing the header; lumo_frame_hdr_derive fills them from the
// record, the sequence record and the reference slots so the encoder codes against the same state.
struct lumo_frame_derived_t {
    int b_frame_is_intra;
    int i_frame_width, i_frame_height; // FrameWidth, FrameHeight (UpscaledWidth: no superres)
    int i_render_width, i_render_height;
    int i_mi_cols, i_mi_rows;
    int i_sb_cols, i_sb_rows;
    int i_mi_col_starts[LUMO_MAX_TILE_COLS + 1]; // MiColStarts
    int i_mi_row_starts[LUMO_MAX_TILE_ROWS + 1];
    int i_order_hints[LUMO_TOTAL_REFS_PER_FRAME]; // OrderHints[ref], index LAST..ALTREF
    int b_ref_frame_sign_bias[LUMO_TOTAL_REFS_PER_FRAME];
    int b_skip_mode_allowed;
    int i_skip_mode_frame[2];            // SkipModeFrame when skip mode is allowed
    int b_lossless[LUMO_MAX_SEGMENTS];   // LosslessArray
    int i_seg_qindex[LUMO_MAX_SEGMENTS]; // get_qindex(1, segment) without block deltas
    int b_coded_lossless;
    int b_all_lossless;
    int i_tx_mode; // TxMode (lumo_txmode_e)
    int i_last_active_seg_id;
    int b_seg_id_pre_skip;
    int b_uses_lr;
    int i_delta_lf_count; // FRAME_LF_COUNT used by block deltas (1 or 2/4 with multi)
    int32_t i_prev_gm_params[LUMO_TOTAL_REFS_PER_FRAME][6]; // PrevGmParams the gm code refers to
    int8_t i_prev_lf_ref_deltas[LUMO_TOTAL_REFS_PER_FRAME]; // loop filter deltas loaded
    int8_t i_prev_lf_mode_deltas[2];
    int b_lf_delta_update;                       // loop_filter_delta_update as written
    int b_frame_size_override;                   // frame_size_override_flag as written
    int i_found_ref;                             // frame_size_with_refs: first reference of equal size, -1
    int i_ref_order_hint[LUMO_NUM_REF_FRAMES];   // RefOrderHint of every slot (error resilient)
    int i_ref_slot_valid;                        // bit i: slot i held a frame when the header was derived
    int i_ref_width[LUMO_TOTAL_REFS_PER_FRAME];  // RefUpscaledWidth of LAST..ALTREF (inter frames), 0 unknown
    int i_ref_height[LUMO_TOTAL_REFS_PER_FRAME]; // RefFrameHeight of LAST..ALTREF
    lumo_film_grain_t fg;                        // grain parameters in force (reused ones loaded)
};

// The frame header record, filled per frame by the frame-level decisions.
struct lumo_frame_hdr_t {
    int b_show_existing_frame;
    int i_frame_to_show_map_idx;
    int i_frame_type; // lumo_frame_type_e
    int b_show_frame;
    int b_showable_frame;
    int b_error_resilient_mode; // implied 1 for shown key frames
    int b_disable_cdf_update;
    int b_allow_screen_content_tools;
    int b_force_integer_mv; // implied 1 for intra frames
    int i_frame_width;      // 0 = the sequence's maximum size; otherwise frame_size_override
    int i_frame_height;
    int i_render_width; // 0 = same as the frame size
    int i_render_height;
    int i_order_hint;                         // OrderHint, low i_order_hint_bits of the display order
    int i_primary_ref_frame;                  // 0..6 reference index, LUMO_PRIMARY_REF_NONE for none
    int i_refresh_frame_flags;                // implied 0xFF for shown key frames
    int b_frame_refs_short_signaling;         // honoured only when the AV1 derivation gives ref_frame_idx
    int i_ref_frame_idx[LUMO_REFS_PER_FRAME]; // buffer slot of LAST..ALTREF
    int b_allow_intrabc;
    int b_allow_high_precision_mv;
    int i_interpolation_filter; // lumo_interp_filter_e, LUMO_SWITCHABLE when switchable
    int b_is_motion_mode_switchable;
    int b_use_ref_frame_mvs;
    int b_disable_frame_end_update_cdf;
    lumo_tile_info_t tile;
    // quantisation
    int i_base_q_idx;
    int i_delta_q_y_dc; // -64..63
    int i_delta_q_u_dc;
    int i_delta_q_u_ac;
    int i_delta_q_v_dc; // equal to the U values unless separate_uv_delta_q
    int i_delta_q_v_ac;
    int b_using_qmatrix;
    int i_qm_y, i_qm_u, i_qm_v;
    lumo_segmentation_t seg;
    int b_delta_q_present;
    int i_delta_q_res; // log2 of the block delta-q step, 0..3
    int b_delta_lf_present;
    int i_delta_lf_res;
    int b_delta_lf_multi;
    lumo_loop_filter_t lf;
    lumo_cdef_t cdef;
    lumo_lr_t lr;
    int b_tx_mode_select;
    int b_reference_select;
    int b_skip_mode_present;
    int b_allow_warped_motion;
    int b_reduced_tx_set;
    lumo_gm_t gm[LUMO_TOTAL_REFS_PER_FRAME]; // index LAST..ALTREF, entry 0 unused
    lumo_film_grain_t fg;
    lumo_frame_derived_t d; // filled by lumo_frame_hdr_derive
};
