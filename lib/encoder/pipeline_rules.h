// The lag rules that let frames overlap in the pipeline: how far a frame stays behind its references.
#pragma once

// Superblocks a frame must stay behind its references, horizontally and vertically.
struct lumo_pipeline_lag_t {
    int i_h;
    int i_v;
};
// i_sb_ref 1..8; b_lr: loop restoration on; i_filter_row: the filter decision row of the frame.
lumo_pipeline_lag_t lumo_pipeline_lag(int i_sb_ref, int b_lr, int i_filter_row);

// Cross-frame readiness of encode job (c, r): the reference's filter progress row R must have
// reached column C, with (C, R) derived from the lag and the filter-unit grid (a unit covers
// 1 << unit_log2 superblocks, u superblocks wide, n units per side). Returns the superblock
// position that must be filtered in the reference.
struct lumo_sb_pos_t {
    int i_col;
    int i_row;
};
lumo_sb_pos_t lumo_pipeline_ref_need(int c, int r, lumo_pipeline_lag_t lag, int unit_log2, int unit_sb,
                                     int units_x, int units_y, int sb_cols, int sb_rows);
