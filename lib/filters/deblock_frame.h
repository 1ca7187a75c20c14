// Frame-level deblocking: walks the coded blocks of a frame and runs the AV1 loop filter edge by
// edge with the levels, filter lengths and masks a decoder derives from the same decisions.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumo_deblock_fns_t;
struct lumo_frame_hdr_t;
struct lumo_seq_hdr_t;
struct lumo_frame_state_t;

// What the drivers read about the frame being filtered. Planes hold the reconstruction at least
// up to the 8x8-aligned frame size (MiCols * 4 by MiRows * 4 luma samples).
struct lumo_lf_frame_t {
    const lumo_frame_hdr_t *p_hdr;  // levels, deltas, segmentation; derived sizes filled
    const lumo_seq_hdr_t *p_seq;    // subsampling, monochrome
    const lumo_frame_state_t *p_fs; // per-4x4 blocks, transform sizes, segment ids
    uint8_t *p_plane[3];
    ptrdiff_t i_stride[3];
};

// Filter level of the block covering 4x4 unit (mi_row, mi_col) for plane pl and pass (0 vertical
// edges, 1 horizontal), from the frame levels, block deltas, segment feature and reference/mode
// deltas.
[[nodiscard]] int lumo_deblock_level(const lumo_lf_frame_t *f, int mi_row, int mi_col, int pl, int pass);

// Filters the edges of plane pl in one direction (pass 0: vertical edges, 1: horizontal) whose
// 4x4 unit lies in rows [mi_row0, mi_row1) and columns [mi_col0, mi_col1) (luma 4x4 units).
// All vertical edges whose samples a horizontal edge reads must be filtered first.
void lumo_deblock_rect(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f, int pl, int pass, int mi_row0,
                       int mi_row1, int mi_col0, int mi_col1);

// The whole-frame AV1 loop filter: every plane, vertical edges then horizontal edges. Does nothing
// when both luma levels are 0 or the frame has no levels (coded lossless, intra block copy);
// chroma planes with level 0 are left as they are.
void lumo_deblock_frame(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f);
