// Encode stage of one SB.
#include "encoder/sb_enc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

int tile_first_col(const lumo_frame_enc_t *fe, int tc)
{
    return fe->hdr.d.i_mi_col_starts[tc] / fe->i_sb_mi;
}
int tile_end_col(const lumo_frame_enc_t *fe, int tc)
{
    return (fe->hdr.d.i_mi_col_starts[tc + 1] + fe->i_sb_mi - 1) / fe->i_sb_mi;
}
int tile_first_row(const lumo_frame_enc_t *fe, int tr)
{
    return fe->hdr.d.i_mi_row_starts[tr] / fe->i_sb_mi;
}
int tile_end_row(const lumo_frame_enc_t *fe, int tr)
{
    return (fe->hdr.d.i_mi_row_starts[tr + 1] + fe->i_sb_mi - 1) / fe->i_sb_mi;
}

} // namespace

void lumo_sb_frame_setup(lumo_frame_enc_t *fe, const lumo_cdf_set_t *frame_cdf)
{
    const int tcols = fe->hdr.tile.i_cols;
    for (int row = 0; row < fe->i_sb_rows; row++)
        for (int tc = 0; tc < tcols; tc++) {
            lumo_row_ctx_t &rc = fe->p_rows[row * tcols + tc];
            const int tr = fe->i_tile_row_of_row[row];
            lumo_syntax_tile_t *t = &rc.syn;
            t->i_mi_row_start = fe->hdr.d.i_mi_row_starts[tr];
            t->i_mi_row_end = std::min(fe->hdr.d.i_mi_row_starts[tr + 1], fe->i_mi_rows);
            t->i_mi_col_start = fe->hdr.d.i_mi_col_starts[tc];
            t->i_mi_col_end = std::min(fe->hdr.d.i_mi_col_starts[tc + 1], fe->i_mi_cols);
            t->i_cur_qindex = fe->hdr.i_base_q_idx;
            memset(t->i_delta_lf, 0, sizeof(t->i_delta_lf));
            t->i_error = 0;
            t->p_error[0] = 0;
            if (row == tile_first_row(fe, tr)) {
                lumo_cdf_copy(rc.p_cdf, frame_cdf);
                // the tile row's above contexts start cleared
                for (int p = 0; p < 3; p++) {
                    memset(t->p_above_level[p], 0, (size_t)t->i_ctx_len);
                    memset(t->p_above_dc[p], 0, (size_t)t->i_ctx_len);
                }
                memset(t->p_above_seg_pred, 0, (size_t)t->i_ctx_len);
            }
        }
}

int lumo_sb_encode(lumo_frame_enc_t *fe, lumo_search_t *s, int col, int row)
{
    const int tc = fe->i_tile_of_col[col], tr = fe->i_tile_row_of_row[row];
    const int tcols = fe->hdr.tile.i_cols;
    lumo_row_ctx_t &rc = fe->p_rows[row * tcols + tc];
    lumo_syntax_tile_t *t = &rc.syn;
    const int sb_index = row * fe->i_sb_cols + col;
    lumo_sb_tree_t *root = fe->p_nodes + (size_t)sb_index * fe->i_nodes_per_sb;
    const int mi_row = row * fe->i_sb_mi, mi_col = col * fe->i_sb_mi;
    const int first_col = tile_first_col(fe, tc);
    if (col == first_col) {
        // a tile row starts without left contexts
        for (int p = 0; p < 3; p++) {
            memset(t->p_left_level[p], 0, (size_t)t->i_ctx_len);
            memset(t->p_left_dc[p], 0, (size_t)t->i_ctx_len);
        }
        memset(t->p_left_seg_pred, 0, (size_t)t->i_ctx_len);
    }
    // (the worker that runs the stage reports the failed SB)
    if (lumo_search_sb(s, t, root, sb_index, mi_row, mi_col) < 0) return -1;
    // The adaptation walk codes the SB's decisions exactly as the final writer will, moving the
    // row context's CDFs; it also leaves the coefficient contexts as the writer sees them.
    if (lumo_syntax_adapt_sb(t, root, mi_row, mi_col)) {
        fprintf(stderr, "frame encoder: SB (%d, %d) does not code: %s\n", col, row, t->p_error);
        return -1;
    }
    // The SB row below starts from the state after the second SB of this row (or the first,
    // in a tile one SB wide): its first SB cannot start earlier.
    const int tile_w = tile_end_col(fe, tc) - first_col;
    const int rel = col - first_col;
    if ((rel == 1 || tile_w == 1) && row + 1 < tile_end_row(fe, tr)) {
        lumo_row_ctx_t &below = fe->p_rows[(row + 1) * tcols + tc];
        lumo_cdf_copy(below.p_cdf, rc.p_cdf);
    }
    return 0;
}
