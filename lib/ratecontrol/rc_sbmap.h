// The mbtree map of a frame: superblock QPs from how much of each superblock later frames
// inherit (its propagation), lowered where it is above the frame's mean and raised below, with
// a texture term and the caption band's bounds.
#pragma once

#include <cstdint>

struct lumo_rc_mbtree_in_t {
    int i_qp;                 // frame QP (above 30)
    int b_idr;                // key tables instead of the ARF tables
    int i_type;               // frame type code (texture weight)
    int b_texture;            // PSNR scoring: the texture term applies (not to IDRs)
    int i_qp_min, i_qp_max;   // the stream's QP range
    int b_caption_improve;    // the caption band gets its own bounds
    int i_sb_size;            // 64 or 128
    int i_sb_cols, i_sb_rows; // superblock grid
    int i_width, i_height;    // picture size in luma samples
    const int64_t *p_prop;    // propagation received per superblock (pixels times share)
    const int64_t *p_sb_cost; // sum of min(intra, best) of the analysis blocks per superblock
};

// Fills qp[] (raster order) with each superblock's QP.
void lumo_rc_mbtree_map(const lumo_rc_mbtree_in_t *in, uint8_t *qp);
