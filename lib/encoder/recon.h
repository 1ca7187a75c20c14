// Reconstruction driver: rebuilds a frame from its decision records (the same records the block
// syntax codes) exactly as an AV1 decoder does before the in-loop filters: intra prediction with
// the decoder's edge availability, filter intra, chroma-from-luma, palette, intra block copy,
// inter prediction from the reference pictures (sub-sample filters, compound blends and masks,
// inter-intra, OBMC, local and global warp, scaled references), then dequantisation, inverse
// transform and add per transform block, in coding order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/block.h"

struct lumo_seq_hdr_t;
struct lumo_frame_hdr_t;
struct lumo_ipred_fns_t;
struct lumo_itx_fns_t;
struct lumo_mc_fns_t;

// Extra samples the plane buffers must hold right of and below MiCols * 4 x MiRows * 4 (luma): a
// transform block that starts inside the frame is rebuilt whole.
constexpr int LUMO_RECON_MARGIN = 64;

// A reference picture as inter prediction reads it (the frame after its in-loop filters).
struct lumo_recon_ref_t {
    const uint8_t *p_plane[3]; // sample (0, 0) of each plane; nullptr: the slot holds no picture
    ptrdiff_t i_stride[3];
    int i_width, i_height; // luma size of the reference frame (its upscaled width and height)
    int i_border;          // samples beyond each plane edge known to repeat the edge (0: none)
};

// What the driver met while rebuilding (diagnostics and test coverage).
struct lumo_recon_stats_t {
    int i_inter_blocks;  // inter blocks (not intra block copy)
    int i_local_warp;    // local warp blocks whose model was valid (warped luma)
    int i_local_invalid; // local warp blocks rebuilt by translation (model not valid)
    int i_global_warp;   // blocks whose luma used a global warp model
    int i_scaled_preds;  // predictions from a reference of another size
    int i_obmc_overlaps; // neighbour predictions blended by OBMC
    int i_sub8x8_chroma; // chroma blocks built from several blocks' motion
};

struct lumo_recon_t {
    const lumo_seq_hdr_t *p_seq;
    const lumo_frame_hdr_t *p_hdr; // derived sizes, tiles and lossless array filled
    lumo_frame_state_t *p_fs;      // block records, transform units, coefficients, maps
    const lumo_ipred_fns_t *p_ipred;
    const lumo_itx_fns_t *p_itx;
    const lumo_mc_fns_t *p_mc; // inter prediction and intra block copy
    uint8_t *p_plane[3];       // pictures being rebuilt (see LUMO_RECON_MARGIN)
    ptrdiff_t i_stride[3];
    // Reference picture of each buffer slot (the header's ref_frame_idx picks them); inter
    // frames set them after lumo_recon_open.
    lumo_recon_ref_t refs[8];
    lumo_recon_stats_t stats;

    // state of the walk
    int i_planes, i_ss_x, i_ss_y, i_sb_mi;
    int i_sb_row, i_sb_col; // SB being rebuilt, 4x4 units
    int i_tile_row_end, i_tile_col_end, i_tile_row_start, i_tile_col_start;
    int i_max_luma_w, i_max_luma_h; // MaxLumaW, MaxLumaH
    uint8_t decoded[3][35][35];     // BlockDecoded of the SB, offset by one row and column
    void *p_layout;                 // transform-layout walk (private)
    char p_error[160];
};

// Prepares the driver for one frame; 0, or -1 with p_error set.
[[nodiscard]] int lumo_recon_open(lumo_recon_t *r, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                                  lumo_frame_state_t *fs, const lumo_ipred_fns_t *ipred,
                                  const lumo_itx_fns_t *itx, const lumo_mc_fns_t *mc,
                                  uint8_t *const planes[3], const ptrdiff_t strides[3]);
void lumo_recon_close(lumo_recon_t *r);
// Takes up the header the driver was opened with again (a new frame coded with the same record).
void lumo_recon_refresh(lumo_recon_t *r);

// Starts the SB at (mi_row, mi_col): tile bounds and the decoded-area flags.
void lumo_recon_begin_sb(lumo_recon_t *r, int mi_row, int mi_col);
// Rebuilds one block of the current SB (blocks in coding order). 0, or -1 with p_error set
// (decisions no decoder could rebuild, or a reference slot without a picture).
[[nodiscard]] int lumo_recon_block(lumo_recon_t *r, const lumo_block_rec_t *b);
// The inter prediction of every plane of block b of the current SB (not intra block copy), as
// lumo_recon_block forms it before adding the residual, written to out[p] (the plane's block size
// from its top-left sample, stride out_stride[p]) instead of the frame. The frame state's 4x4 map
// must already name b over its area (chroma of small blocks reads the records there). 0 or -1.
[[nodiscard]] int lumo_recon_predict_inter(lumo_recon_t *r, const lumo_block_rec_t *b, uint8_t *const out[3],
                                           const ptrdiff_t out_stride[3]);
// One SB decision tree (begin_sb and every block in coding order).
[[nodiscard]] int lumo_recon_sb(lumo_recon_t *r, const lumo_sb_tree_t *tree, int mi_row, int mi_col);
// Every SB of the frame, trees in raster order (as many as the frame has SBs).
[[nodiscard]] int lumo_recon_frame(lumo_recon_t *r, const lumo_sb_tree_t *const *sbs);
