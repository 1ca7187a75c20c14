// Motion-vector prediction interface used by the block syntax: the AV1 reference MV stack of a
// block and the values the inter syntax takes from it, the motion kept per reference slot for
// the temporal candidates, and the warp samples of local warped motion.
#pragma once

#include <cstdint>

struct lumo_block_rec_t;
struct lumo_syntax_tile_t;
struct lumo_seq_hdr_t;
struct lumo_frame_hdr_t;
struct lumo_frame_state_t;

constexpr int LUMO_MAX_REF_MV_STACK = 8;
constexpr int LUMO_LEAST_SQUARES_SAMPLES_MAX = 8;

// Output of the AV1 find_mv_stack process (and the warp-sample count) for one block.
struct lumo_mv_stack_t {
    int i_num_mv_found;                               // NumMvFound
    int i_new_mv_ctx;                                 // NewMvContext
    int i_ref_mv_ctx;                                 // RefMvContext
    int i_zero_mv_ctx;                                // ZeroMvContext
    uint8_t i_drl_ctx[LUMO_MAX_REF_MV_STACK];         // DrlCtxStack
    int32_t i_ref_stack_mv[LUMO_MAX_REF_MV_STACK][2]; // RefStackMv, packed (y << 16) | (x & 0xFFFF)
    int32_t i_global_mv[2];                           // GlobalMvs
    int i_num_samples;                                // NumSamples of find_warp_samples
    int b_overlappable;                               // has_overlappable_candidates()
    // CandList of find_warp_samples: source y, x and destination y, x in 1/8 luma samples. The
    // entries depend on the block's Mv[0], so they hold for the MV that rec carried at the call.
    int32_t i_cand_list[LUMO_LEAST_SQUARES_SAMPLES_MAX][4];
    uint16_t i_weight[LUMO_MAX_REF_MV_STACK]; // WeightStack after sorting (diagnostics, tests)
};

// Runs find_mv_stack( is_compound ) (and find_warp_samples) for the block rec, whose position,
// size and references are set, against the coded neighbourhood in the tile's frame state. The
// syntax calls it for every inter and intra-block-copy block before coding the mode syntax.
// Returns 0, or -1 when the prediction is unavailable.
typedef int (*lumo_mvpred_fn_t)(void *p_opaque, const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec,
                                int is_compound, lumo_mv_stack_t *out);

struct lumo_mvpred_t {
    lumo_mvpred_fn_t find_stack;
    void *p_opaque;
};

// ---- the encoder's motion-vector predictor ----

// What a decoder keeps of a coded frame for the temporal candidates of later frames (the AV1
// SavedMvs / SavedRefFrames at the odd 4x4 positions, i.e. one entry per 8x8 luma block).
struct lumo_mv_slot_t {
    int b_valid;
    int i_frame_type;           // RefFrameType
    int i_mi_rows, i_mi_cols;   // RefMiRows, RefMiCols
    int i_saved_order_hints[8]; // SavedOrderHints, index LAST..ALTREF
    int8_t *p_refs;             // (mi_rows / 2) x (mi_cols / 2): MfRefFrames, -1 for none
    int32_t *p_mvs;             // MfMvs, packed
    int i_cap;                  // entries allocated in p_refs / p_mvs
};

// Predictor state: the eight slots and the motion field projected for the current frame.
// Zero-initialise, use, then lumo_mvpred_state_close. find_stack only reads it, so the walks of
// several threads may share it between begin_frame and end_frame.
struct lumo_mvpred_state_t {
    lumo_mv_slot_t slot[8];
    int32_t *p_field; // MotionFieldMvs[ref - LAST][y8][x8], packed; invalid: -32768
    int i_field_cap;  // entries allocated
    int i_w8, i_h8;   // field size of the current frame
    int b_field;      // the current frame uses the projected field (use_ref_frame_mvs)
    int b_coded_only; // the frame state holds only blocks coded before the one asked
                      // about (else coding order is derived from the block positions)
};

void lumo_mvpred_state_close(lumo_mvpred_state_t *s);
// Forgets every slot (a new sequence).
void lumo_mvpred_state_reset(lumo_mvpred_state_t *s);
// Before the blocks of a frame (header derived): the AV1 motion field estimation when the frame
// uses reference-frame MVs. 0, or -1 when memory runs out.
[[nodiscard]] int lumo_mvpred_begin_frame(lumo_mvpred_state_t *s, const lumo_seq_hdr_t *seq,
                                          const lumo_frame_hdr_t *hdr);
// The same with the slots' motion read from another state (the frames in flight each project into
// their own field while one state keeps the slots); s's own slots are not used.
[[nodiscard]] int lumo_mvpred_begin_frame_from(lumo_mvpred_state_t *s, const lumo_mvpred_state_t *from,
                                               const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr);
// After the frame is coded: the AV1 motion-vector storage of the frame's blocks into every slot
// the frame refreshes (a shown existing key frame copies its slot to all). 0, or -1 when memory
// runs out (the slots it could not fill are marked invalid).
[[nodiscard]] int lumo_mvpred_end_frame(lumo_mvpred_state_t *s, const lumo_seq_hdr_t *seq,
                                        const lumo_frame_hdr_t *hdr, const lumo_frame_state_t *fs);
// The find_stack function of the predictor; p_opaque is the lumo_mvpred_state_t.
int lumo_mvpred_find_stack(void *p_opaque, const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec,
                           int is_compound, lumo_mv_stack_t *out);
inline lumo_mvpred_t lumo_mvpred_bind(lumo_mvpred_state_t *s)
{
    return lumo_mvpred_t{lumo_mvpred_find_stack, s};
}
// MotionFieldMvs[ref][y8][x8] of the current frame (packed; y = x = -32768 when none).
int32_t lumo_mvpred_field(const lumo_mvpred_state_t *s, int ref, int y8, int x8);
