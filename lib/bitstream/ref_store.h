// Reference store: the encoder's kept frames S0..S7 with slot choice and reference assignment,
// and the mirror of what a decoder keeps in each of the eight AV1 buffer slots.
#pragma once

#include <cstdint>

#include "bitstream/frame_header.h"

// ---- decoder mirror ----

// What a decoder holds per buffer slot that later headers depend on.
struct lumo_ref_slot_t {
    int b_valid;      // RefValid
    int i_frame_type; // RefFrameType
    int b_showable;   // the stored frame may still be shown by show_existing_frame
    int i_order_hint; // RefOrderHint
    int i_saved_order_hints[LUMO_TOTAL_REFS_PER_FRAME];
    int i_frame_width, i_frame_height; // RefUpscaledWidth / RefFrameWidth, RefFrameHeight
    int i_render_width, i_render_height;
    int i_mi_cols, i_mi_rows;
    int32_t i_gm_params[LUMO_TOTAL_REFS_PER_FRAME][6]; // SavedGmParams
    int8_t i_lf_ref_deltas[LUMO_TOTAL_REFS_PER_FRAME];
    int8_t i_lf_mode_deltas[2];
    uint8_t b_feature_enabled[LUMO_MAX_SEGMENTS][LUMO_SEG_LVL_MAX];
    int16_t i_feature_data[LUMO_MAX_SEGMENTS][LUMO_SEG_LVL_MAX];
    lumo_film_grain_t fg; // saved grain parameters
    const void *p_cdf;    // saved CDF set (owned by the frame encoder), opaque here
    void *p_frame;        // the encoder's picture in this slot, opaque here
};

struct lumo_ref_slots_t {
    lumo_ref_slot_t slot[LUMO_NUM_REF_FRAMES];
};

void lumo_ref_slots_reset(lumo_ref_slots_t *rs);
// The AV1 reference frame update process for a frame whose header was derived against rs
// (show-existing key frames reload their slot and refresh every slot). Call in coding order.
void lumo_ref_slots_update(lumo_ref_slots_t *rs, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                           const void *p_cdf, void *p_frame);

// ---- encoder store ----

// Frame type codes of the lookahead that the store distinguishes.
constexpr int LUMO_FTYPE_IDR = 0;
constexpr int LUMO_FTYPE_OVERLAY = 4;
constexpr int LUMO_REF_SLOT_NONE = -1;
constexpr int LUMO_REF_SLOT_WRONG = 8; // no free slot was found

// What the store needs to know of a kept frame; the owner embeds it in its frame record.
struct lumo_ref_pic_t {
    int i_poc;        // display number
    int i_order_hint; // order_hint the frame was coded with
    int i_level;      // hierarchy level 0..6
    int i_type;       // lookahead type code 0..9
    int b_pyramid;    // frame of a pyramid mini-GOP
    int i_slot;       // AV1 buffer slot it was stored in, or LUMO_REF_SLOT_NONE
    void *p_owner;    // the owner's frame record
};

struct lumo_ref_store_t {
    lumo_ref_pic_t *p_entry[8]; // S0..S7; a frame may occupy several entries
    int i_bframes;              // i_bframes of the parameters (distance rule)
};

// Result of the reference assignment of one frame.
struct lumo_ref_assign_t {
    lumo_ref_pic_t *p_ref[LUMO_REFS_PER_FRAME]; // LAST..ALTREF, nullptr when disabled
    int i_ref_frame_idx[LUMO_REFS_PER_FRAME];   // buffer slot for every reference (disabled ones
                                                // repeat an enabled slot so the header is valid)
    int i_ref_mask;                             // bit i: reference LAST + i is enabled
    int i_ref_count;                            // enabled references
    int i_primary_ref_frame;                    // 0..6, or LUMO_PRIMARY_REF_NONE
};

void lumo_ref_store_init(lumo_ref_store_t *st, int i_bframes);
// Store change for the frame being started (by level and mini-GOP kind), the distance rule and the
// slot choice. Sets cur->i_slot and returns refresh_frame_flags (0xFF for key frames, 0 when the
// frame is not stored). Messages: "Wrong refresh idx\n".
int lumo_ref_store_start(lumo_ref_store_t *st, lumo_ref_pic_t *cur, int b_key);
// Reference assignment from the kept frames (the current frame excluded).
// Messages: "ref relative dist is larger than POC bits\n".
void lumo_ref_assign(const lumo_ref_store_t *st, const lumo_ref_pic_t *cur, int i_order_hint_bits,
                     lumo_ref_assign_t *out);
// 1 when the frame is held by an entry of the store.
int lumo_ref_store_holds(const lumo_ref_store_t *st, const lumo_ref_pic_t *pic);
