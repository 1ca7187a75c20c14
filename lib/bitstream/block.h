// Frame-encoder decision records: block and transform-unit records, the SB decision tree and the
// per-4x4 state arrays that the syntax contexts, MV prediction and reconstruction read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av1_consts.h"

// Luma mode value stored for an intra-block-copy block (intra 0..12, inter 13..25).
constexpr uint8_t LUMO_MODE_INTRABC = 26;

// lumo_block_rec_t::i_flags bits.
enum : uint8_t {
    LUMO_BF_INTER = 1 << 0,         // is_inter (also set for intra block copy)
    LUMO_BF_INTRABC = 1 << 1,       // use_intrabc
    LUMO_BF_FILTER_INTRA = 1 << 2,  // use_filter_intra
    LUMO_BF_INTERINTRA = 1 << 3,    // interintra (second reference reads INTRA_FRAME)
    LUMO_BF_WEDGE_II = 1 << 4,      // wedge_interintra
    LUMO_BF_SEG_PREDICTED = 1 << 5, // seg_id_predicted was coded as 1
};

// One coded block: every decision the mode-info syntax carries. The search fills it; the three
// syntax passes and the reconstruction read it. Motion vectors are (y << 16) | (x & 0xFFFF) in
// eighth pels; palette colours are sorted ascending as the bitstream orders them.
struct lumo_block_rec_t {
    uint8_t i_bsize;     // lumo_bsize_e
    uint8_t b_skip_mode; // skip_mode
    uint8_t b_skip;      // skip: no residual in any plane
    uint8_t i_y_mode;    // intra 0..12, inter 13..25, LUMO_MODE_INTRABC
    uint8_t i_tx_size;   // TxSize: the luma transform size (uniform blocks), largest leaf for var-tx
    uint8_t i_flags;     // LUMO_BF_*
    uint8_t i_seg_id;    // segment_id
    uint8_t i_qindex;    // CurrentQIndex after this block's delta (the block's qindex)

    // intra part
    int8_t i_angle_y;  // AngleDeltaY, -3..3
    int8_t i_angle_uv; // AngleDeltaUV, -3..3
    uint8_t i_filter_intra_mode;
    uint8_t i_uv_mode;     // 0..13 (13 = CFL)
    int8_t i_cfl_alpha_u;  // CflAlphaU, -16..16
    int8_t i_cfl_alpha_v;  // CflAlphaV, -16..16
    uint8_t i_pal_size_y;  // 0 or 2..8
    uint8_t i_pal_size_uv; // 0 or 2..8

    // inter part
    uint8_t i_interp_filter;   // interp_filter[0] | interp_filter[1] << 4
    uint8_t i_motion_mode;     // lumo_motion_mode_e
    uint8_t i_compound_type;   // lumo_compound_type_e
    uint8_t i_ref_mv_idx;      // RefMvIdx (dynamic reference list index)
    int8_t i_ref[2];           // RefFrame[0..1]; -1 none, 0 intra (interintra second ref)
    uint8_t i_interintra_mode; // lumo_interintra_mode_e
    uint8_t i_wedge;           // wedge_index | wedge_sign << 4 | mask_type << 5

    int32_t i_mv[2]; // Mv[0..1], packed

    uint8_t i_pal_colors[3][LUMO_PALETTE_MAX_SIZE]; // Y, U, V

    int8_t i_delta_lf[4];     // DeltaLF after this block (frame-wide when delta_lf_multi is 0)
    uint8_t i_comp_group_idx; // derived by the syntax walker (context state for later blocks)
    uint8_t i_compound_idx;   // derived by the syntax walker
    uint8_t b_has_chroma;     // derived by the syntax walker
    uint8_t i_reserved;

    uint32_t i_txfm_split; // var-tx split flags: 5 bits per max-size unit (depth 0, 4 x depth 1)
    uint32_t i_tu_first;   // index of the block's first transform unit in the frame's TU array
    uint16_t i_tu_count;   // transform units of the block in coding order
    uint16_t i_mi_row;     // position in 4x4 units (set by whoever appends the record)
    uint16_t i_mi_col;
    uint16_t i_pad;
    uint32_t i_palette_map; // offset of the block's colour-index maps in the frame's map pool
};
static_assert(sizeof(lumo_block_rec_t) <= 96, "block record grew unexpectedly");

// One transform block with its quantised coefficients. Luma TUs carry the coded transform type;
// chroma TUs carry the type the decoder derives (informative for reconstruction).
struct lumo_tu_rec_t {
    uint32_t i_coeff;  // offset of eob coefficients in the frame's coefficient pool, scan order
    uint16_t i_eob;    // 0 = all zero
    uint8_t i_tx_size; // lumo_txsize_e
    uint8_t i_tx_type; // lumo_txtype_e
    uint8_t i_plane;
    uint8_t i_pad;
    uint16_t i_x4; // position in 4x4 units of the plane
    uint16_t i_y4;
};

// Loop-restoration decisions of one restoration unit; the unit is coded with the first SB (in
// coding order) that covers its top-left corner.
struct lumo_lr_unit_t {
    uint8_t i_type;        // lumo_restoration_type_e: NONE, WIENER or SGRPROJ
    uint8_t i_sgr_set;     // lr_sgr_set 0..15
    int8_t i_wiener[2][3]; // LrWiener[pass][0..2], vertical pass first; chroma [pass][0] is 0
    int8_t i_sgr_xqd[2];   // LrSgrXqd; an entry whose radius is 0 holds the value the syntax derives
};

// Persistent decision tree of one SB. A node holds the partition coded at its square size, the
// up to four blocks of that partition, and four children for SPLIT.
struct lumo_sb_tree_t {
    lumo_block_rec_t *p_blocks[4];
    lumo_sb_tree_t *p_child[4];
    uint8_t i_partition; // lumo_partition_e, LUMO_PARTITION_NOTHING when nothing was coded
    uint8_t i_bsize;     // square block size of the node
};

// Per-4x4 state of the frame: what neighbouring blocks expose to the contexts of later blocks.
// All arrays are mi_stride wide and mi_rows high (the 4x4 grid of the frame).
struct lumo_frame_state_t {
    int i_mi_cols, i_mi_rows, i_mi_stride;
    lumo_block_rec_t **pp_mi;      // block covering each 4x4 unit (nullptr before it is coded)
    uint8_t *p_inter_tx_size;      // InterTxSizes: luma tx size covering each 4x4 unit
    uint8_t *p_seg_ids;            // SegmentIds of the current frame
    const uint8_t *p_prev_seg_ids; // PrevSegmentIds of the previous frame (nullptr: all 0)
    int8_t *p_cdef_idx;            // per 64x64 unit: cdef_idx, -1 when not coded (stride cdef_stride)
    int i_cdef_stride;

    lumo_block_rec_t *p_blocks; // block records (one slot per 4x4 unit)
    int i_block_cap, i_block_count;
    lumo_tu_rec_t *p_tus; // transform units in coding order
    int i_tu_cap, i_tu_count;
    int32_t *p_coeffs; // coefficient pool
    uint32_t i_coeff_cap, i_coeff_count;
    uint8_t *p_palette_maps; // colour-index maps (luma then chroma per palette block)
    uint32_t i_map_cap, i_map_count;
};

// Allocates the arrays for a frame of mi_cols x mi_rows 4x4 units; 0 or -1 (also when a pool is
// larger than its 32-bit positions can address).
[[nodiscard]] int lumo_frame_state_alloc(lumo_frame_state_t *s, int mi_cols, int mi_rows, size_t i_coeff_cap,
                                         size_t i_map_cap);
void lumo_frame_state_free(lumo_frame_state_t *s);
// Forgets the decisions of the previous frame (records, TUs, maps); keeps the allocations.
void lumo_frame_state_reset(lumo_frame_state_t *s);
// (Storing a coded block into the per-4x4 arrays needs the frame's coding switches:
// lumo_syntax_store_block in syntax.h.)

// Packs and unpacks a motion vector.
constexpr int32_t lumo_mv_pack(int y, int x)
{
    return (int32_t)(((uint32_t)(uint16_t)y << 16) | (uint16_t)x);
}
constexpr int lumo_mv_y(int32_t mv)
{
    return (int16_t)((uint32_t)mv >> 16);
}
constexpr int lumo_mv_x(int32_t mv)
{
    return (int16_t)((uint32_t)mv & 0xFFFF);
}

inline bool lumo_rec_is_inter(const lumo_block_rec_t *r)
{
    return (r->i_flags & LUMO_BF_INTER) != 0;
}
inline bool lumo_rec_is_intrabc(const lumo_block_rec_t *r)
{
    return (r->i_flags & LUMO_BF_INTRABC) != 0;
}
inline int lumo_rec_interp(const lumo_block_rec_t *r, int dir)
{
    return (r->i_interp_filter >> (4 * dir)) & 15;
}
