// AV1 block syntax of one tile, written once and run by three passes: rate estimation (costs
// from the current CDFs, nothing changes), CDF adaptation (CDFs move, no bits) and final writing
// (range coder). The walk reads the decisions of lumo_block_rec_t / lumo_tu_rec_t and keeps the
// decoder's context state (above/left arrays, per-4x4 frame state) exactly as a decoder would.
#pragma once

#include <cstdint>

#include "bitstream/block.h"
#include "encoder/mvpred.h"

struct lumo_cdf_set_t;
struct lumo_frame_hdr_t;
struct lumo_seq_hdr_t;
struct lumo_range_enc_t;

// Context state of one tile walk. One record per concurrent walk (per tile writer, per rate
// model row context); the arrays are sized for the whole frame width so any tile fits.
struct lumo_syntax_tile_t {
    const lumo_seq_hdr_t *p_seq;
    const lumo_frame_hdr_t *p_hdr;
    lumo_frame_state_t *p_fs;
    lumo_cdf_set_t *p_cdf; // the CDFs this walk reads (and adapts, in the adapting passes)
    lumo_mvpred_t mvpred;  // MV prediction for inter and intra-block-copy blocks

    int i_mi_row_start, i_mi_row_end, i_mi_col_start, i_mi_col_end; // tile bounds in 4x4 units
    int i_ss_x, i_ss_y, i_planes;
    int i_sb_mi;   // SB side in 4x4 units (16 or 32)
    int i_ctx_len; // length of the context arrays

    uint8_t *p_above_level[3], *p_above_dc[3];
    uint8_t *p_left_level[3], *p_left_dc[3];
    uint8_t *p_above_seg_pred, *p_left_seg_pred;

    // Loop-restoration units per plane (frames that use restoration): unit_row * i_lr_cols[p] +
    // unit_col, as lumo_syntax_lr_grid counts them. Set by the caller for the frame.
    const lumo_lr_unit_t *p_lr_units[3];
    int i_lr_cols[3];
    int i_ref_lr_wiener[3][2][3]; // RefLrWiener
    int i_ref_sgr_xqd[3][2];      // RefSgrXqd

    int i_cur_qindex;          // CurrentQIndex
    int i_delta_lf[4];         // DeltaLF
    int b_read_deltas;         // ReadDeltas
    uint8_t b_cdef_seen[2][2]; // cdef_idx coded for the 64x64 units of the current SB

    // Optional observer of every coded element, in coding order (tests compare the passes with
    // it). kind 0: adaptive symbol, where is the CDF's offset in the set (uint16 units); kind 1:
    // symbol of a derived two-value CDF, where is its probability; kind 2: literal of n bits.
    void (*p_trace)(void *opaque, int kind, long where, int n, int value);
    void *p_trace_opaque;

    int i_poc;         // display number of the frame (messages only)
    int i_error;       // first inconsistency found in the decisions (negative), else 0
    char p_error[160]; // its message

    // per-block scratch
    uint8_t i_tx_types[32 * 32]; // TxTypes of the block's luma 4x4 units, stride 32
    uint8_t i_levels[32 * 32];   // coefficient levels of the transform block being coded
    lumo_mv_stack_t mv_stack;
};

// Allocates the context arrays for the frame geometry of hdr/seq; 0 or -1.
[[nodiscard]] int lumo_syntax_tile_open(lumo_syntax_tile_t *t, const lumo_seq_hdr_t *seq,
                                        const lumo_frame_hdr_t *hdr, lumo_frame_state_t *fs);
void lumo_syntax_tile_close(lumo_syntax_tile_t *t);
// Starts tile (tile_row, tile_col) of the frame: bounds, cleared above contexts, DeltaLF and
// CurrentQIndex reset. The CDF set is the caller's (loaded or default).
void lumo_syntax_tile_start(lumo_syntax_tile_t *t, int tile_row, int tile_col, lumo_cdf_set_t *cdf);

// The three passes over one SB at (mi_row, mi_col), which must be the next SB of the tile in
// coding order. Each returns 0, or -1 with t->p_error set when the decisions cannot be coded.
// Rate estimation: *bits receives the cost in 1/512-bit units; the CDFs are not changed.
[[nodiscard]] int lumo_syntax_rate_sb(lumo_syntax_tile_t *t, const lumo_sb_tree_t *tree, int mi_row,
                                      int mi_col, int64_t *bits);
// CDF adaptation walk: every symbol adapts t->p_cdf exactly as the writer's coder will.
[[nodiscard]] int lumo_syntax_adapt_sb(lumo_syntax_tile_t *t, const lumo_sb_tree_t *tree, int mi_row,
                                       int mi_col);
// Final writing into the tile's range coder.
[[nodiscard]] int lumo_syntax_write_sb(lumo_syntax_tile_t *t, lumo_range_enc_t *e, const lumo_sb_tree_t *tree,
                                       int mi_row, int mi_col);

// Rate of the mode info of one block (everything before the palette colour indices and the
// transform sizes) in 1/512-bit units, at the walk's current state; no state changes.
int64_t lumo_syntax_mode_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec);
// Rate of the block's transform-size syntax (intra depth or inter transform partition) in
// 1/512-bit units, or -1 when the size cannot be coded; the walk's contexts do not change (the
// block's own entries of the frame's transform-size map are written).
int64_t lumo_syntax_tx_size_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec);
// Rate of the block's palette colour-index maps (luma and chroma) in 1/512-bit units, or -1 when
// the map is missing or holds an index outside the palette; no state changes.
int64_t lumo_syntax_palette_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec);
// Rate of one transform block's residual syntax (all-zero flag, type, eob, levels, signs) at the
// walk's current contexts; the coefficient contexts of its area are updated as if it were coded.
int64_t lumo_syntax_coeff_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, const lumo_tu_rec_t *tu);

// Cost of coding value s with an n-value CDF of cdf.h, in 1/512-bit units (probabilities below
// 4/32768 are costed as 4/32768).
int lumo_syntax_symbol_cost(const uint16_t *cdf, int n, int s);

// Stores a coded block into the per-4x4 frame state (block pointers, segment ids, luma transform
// sizes); the walk does it after every block, a search does it for the blocks it keeps.
void lumo_syntax_store_block(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec);

// Loop-restoration unit grid of a plane of the frame (0 x 0 when the plane does not restore).
void lumo_syntax_lr_grid(const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr, int plane, int *cols,
                         int *rows);
// The units of a plane coded with the SB at (mi_row, mi_col): rows [*r0, *r1), columns [*c0, *c1)
// (empty when none or when the plane does not restore).
void lumo_syntax_lr_units_of_sb(const lumo_syntax_tile_t *t, int plane, int mi_row, int mi_col, int *r0,
                                int *r1, int *c0, int *c1);
// The AV1 self-guided parameter radii of set 0..15 (r0, r1).
int lumo_syntax_sgr_radius(int set, int pass);

// Helpers for whoever fills decisions in coding order (search, test generator):
// the segment id the syntax predicts for a block at (mi_row, mi_col) from the coded neighbours
// (a skipped block without a coded segment id takes it).
int lumo_syntax_seg_pred(const lumo_syntax_tile_t *t, int mi_row, int mi_col);
// Whether the block has chroma (4xN / Nx4 blocks share chroma with their neighbour).
int lumo_syntax_has_chroma(const lumo_syntax_tile_t *t, int bsize, int mi_row, int mi_col);
// Blocks of partition (anything but SPLIT) of the square bsize node at (mi_row, mi_col), in coding
// order, as decoders place them: halves and quarters lying wholly outside the frame are left
// out. Returns the count written to out, or -1 for SPLIT or an unknown partition.
struct lumo_part_block_t {
    int i_mi_row, i_mi_col, i_bsize;
};
int lumo_syntax_partition_blocks(int partition, int bsize, int mi_row, int mi_col, int mi_rows, int mi_cols,
                                 lumo_part_block_t out[4]);

// Transform blocks of a block in coding order, as the residual syntax visits them (transform
// blocks wholly outside the frame are left out). For inter blocks the luma sizes follow the
// var-tx split flags of rec. Returns the count written to out (at most cap), or -1.
struct lumo_tu_pos_t {
    uint8_t i_plane, i_tx_size;
    uint16_t i_x4, i_y4; // plane 4x4 units
};
int lumo_syntax_tu_layout(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, lumo_tu_pos_t *out,
                          int cap);
// Luma TxSize of a var-tx leaf walk: calls fn(row, col, tx_size, opaque) for every leaf inside
// the frame, in coding order.
void lumo_syntax_vartx_leaves(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec,
                              void (*fn)(int row, int col, int tx_size, void *opaque), void *opaque);
// Whether the block codes its luma transform sizes as a var-tx tree.
int lumo_syntax_uses_vartx(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec);
// Transform type the decoder derives for a chroma transform block of rec (luma types from
// luma_tx_types, the block's 4x4 grid with stride 32).
int lumo_syntax_chroma_tx_type(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int tx_size, int x4,
                               int y4, const uint8_t *luma_tx_types);
// Whether tx_type may be coded for a luma transform of rec of size tx_size (in the AV1 set).
int lumo_syntax_tx_type_allowed(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int tx_size,
                                int tx_type);
