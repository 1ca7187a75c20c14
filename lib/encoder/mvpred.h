// Motion-vector prediction interface used by the block syntax: the AV1 reference MV stack of a
// block and the values the inter syntax takes from it.
#pragma once

#include <cstdint>

struct lumo_block_rec_t;
struct lumo_syntax_tile_t;

constexpr int LUMO_MAX_REF_MV_STACK = 8;

// Output of the AV1 find_mv_stack process (and the warp-sample count) for one block.
struct lumo_mv_stack_t {
    int i_num_mv_found;                             // NumMvFound
    int i_new_mv_ctx;                               // NewMvContext
    int i_ref_mv_ctx;                               // RefMvContext
    int i_zero_mv_ctx;                              // ZeroMvContext
    uint8_t i_drl_ctx[LUMO_MAX_REF_MV_STACK];       // DrlCtxStack
    int32_t i_ref_stack_mv[LUMO_MAX_REF_MV_STACK][2]; // RefStackMv, packed (y << 16) | (x & 0xFFFF)
    int32_t i_global_mv[2];                         // GlobalMvs
    int i_num_samples;                              // NumSamples of find_warp_samples
    int b_overlappable;                             // has_overlappable_candidates()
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
