// Intra partition search and intra block mode decision of one SB.
#pragma once

#include <cstdint>

#include "encoder/frame_enc.h"

// The best state of one search node, kept while later candidates are tried.
struct lumo_snap_t {
    lumo_block_rec_t *p_blocks;
    lumo_tu_rec_t *p_tus;
    int32_t *p_coeffs;
    uint8_t *p_rec[3];
    uint8_t *p_ctx;
    lumo_block_rec_t **pp_mi;
    uint8_t *p_txs;
    uint8_t *p_maps; // palette colour-index maps of the blocks
};

// The partition network's decision for one node where NONE and SPLIT are both open: which of
// the two is evaluated first, and candidates (bits 1 << LUMO_PARTITION_*) it rules out.
struct lumo_part_order_t {
    int b_split_first;
    uint32_t i_drop;
};
// The partition network as the all-intra search uses it: run once for every 64x64 node that
// SPLIT is open at (before any of its nodes is asked), then asked for every node of 8x8 to
// 64x64 where NONE and SPLIT are both open. Called from the worker that searches the SB.
struct lumo_part_net_t {
    void (*run)(void *opaque, int mi_row, int mi_col);
    void (*order)(void *opaque, int mi_row, int mi_col, int bsize, lumo_part_order_t *out);
    void *opaque;
};

// Stride of the inter prediction buffers of the search.
constexpr int LUMO_INTER_PRED_STRIDE = 128;

// Per-worker search state: cursors into the SB's record pools, snapshots per tree depth and the
// availability of the block being coded.
struct lumo_search_t {
    lumo_frame_enc_t *fe;
    lumo_syntax_tile_t *syn; // the row context's walk (CDFs of the rate model)
    int i_sb_mi_row, i_sb_mi_col;
    int i_sb_index;
    int i_blk, i_blk_end; // block record cursor and end of the SB's region
    int i_tu, i_tu_end;
    uint32_t i_coef, i_coef_end;
    lumo_snap_t snap[6];
    int i_snap_cap_blocks, i_snap_cap_tus;
    uint32_t i_snap_cap_coeffs;

    // block being coded: its plane area in 4x4 units and the transform blocks already rebuilt
    int i_bx4[3], i_by4[3], i_bw4[3], i_bh4[3];
    uint8_t cur_dec[3][32][32];
    int i_max_luma_w, i_max_luma_h; // right and bottom end of the last luma transform block
    int b_smooth_nb[3];
    int64_t i_work;   // transform blocks coded during the search
    int64_t i_lambda; // lambda of the node being searched (the SB's, scaled by the tune)
    // partition search: the SB's speed, shortcut flags and inter rules, its source variances per
    // 4x4 unit, and what the worker evaluated (see lumo_search_take_stats)
    int i_speed;
    uint64_t i_sf_flags;
    lumo_inter_rules_t inter;
    lumo_block_rules_t rules; // the block search's switches at the SB's speed
    int32_t i_var_sum[32][32];
    int32_t i_var_sq[32][32];
    int64_t i_part_area[4];
    int64_t i_work_units;
    int64_t i_sb_work;                // work units of the last SB
    struct lumo_bit_costs_t *p_costs; // the row context's bit-cost tables
    int b_rdoq;                       // rate-distortion optimised quantisation of every unit
    int i_qindex;                     // the SB's quantiser index (its delta-q target)
    int64_t i_sb_lambda;              // the SB's Lagrange weight, where node lambdas start
    int64_t i_reused_blocks;          // blocks coded with an earlier candidate's decision
    // Partition network: without one every node is searched NONE first with every candidate.
    const lumo_part_net_t *p_net;
    // luma mode family each block of the SB was decided in (0: not yet), by size and position
    // in 4x4 units from the SB's corner; cleared per SB
    uint8_t i_family[LUMO_BLOCK_SIZES][32][32];
    // inter frames: the prediction of the candidate being evaluated (each plane's block from its
    // top-left sample, stride LUMO_INTER_PRED_STRIDE) and the predictor that forms it
    uint8_t *p_inter_pred[3];
    struct lumo_recon_t *p_recon;
};

// Partition-shape and work statistics of what the workers searched since the last call.
struct lumo_search_stats_t {
    int64_t i_part_area[4]; // 4x4 units of blocks evaluated whole, as HORZ/VERT halves,
                            // three-block parts, four strips
    int64_t i_work_units;   // work units of every evaluated block
};
// Sums the workers' counters of the last frame and clears them.
void lumo_search_take_stats(lumo_frame_enc_t *fe, lumo_search_stats_t *out);
// The same as the report's frame statistics: part = all, full, hv, hvab, hv4 as shares of the
// frame's 4x4 units, and the weighted block count (work units, a sixth more under RDOQ).
void lumo_search_frame_account(lumo_frame_enc_t *fe, double part[5], int64_t *weighted_blocks);

lumo_search_t *lumo_search_create(lumo_frame_enc_t *fe);
void lumo_search_destroy(lumo_search_t *s);

// Searches the SB at (mi_row, mi_col) with the row context's walk and bit-cost tables at the
// speed, flags and RDOQ switch the caller set in s; fills the SB's tree and records, leaves the
// reconstruction in fe->rec. Returns the SB's cost, or -1 on failure.
int64_t lumo_search_sb(lumo_search_t *s, lumo_syntax_tile_t *syn, struct lumo_bit_costs_t *costs,
                       lumo_sb_tree_t *root, int sb_index, int mi_row, int mi_col);
