// Encode stage of one SB.
#include "encoder/sb_enc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bitstream/bitcost.h"
#include "bitstream/ctx_tables.h"
#include "common/log.h"
#include "encoder/frame_decide.h"
#include "encoder/speed.h"
#include "encoder/syntax.h"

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

// The coefficient (and segment prediction) contexts along an SB's top and left edges, so that
// the adaptation walk can replay the SB from the state the search started with.
struct sb_ctx_t {
    uint8_t above[7][32], left[7][32];
    int x0[3], nx[3], y0[3], ny[3];
};

uint8_t *ctx_array(lumo_syntax_tile_t *t, int k, bool above)
{
    const int p = k >> 1;
    if (k == 6)
        return above ? t->p_above_seg_pred : t->p_left_seg_pred;
    if (k & 1)
        return above ? t->p_above_dc[p] : t->p_left_dc[p];
    return above ? t->p_above_level[p] : t->p_left_level[p];
}

void sb_ctx_io(const lumo_frame_enc_t *fe, lumo_syntax_tile_t *t, int mi_row, int mi_col, sb_ctx_t *c,
               bool save)
{
    for (int k = 0; k < 7; k++) {
        const int p = k == 6 ? 0 : k >> 1;
        if (p >= fe->i_planes)
            continue;
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int x0 = mi_col >> sx, y0 = mi_row >> sy;
        const int nx = std::min(fe->i_sb_mi >> sx, t->i_ctx_len - x0);
        const int ny = std::min(fe->i_sb_mi >> sy, t->i_ctx_len - y0);
        uint8_t *a = ctx_array(t, k, true) + x0, *l = ctx_array(t, k, false) + y0;
        if (save) {
            memcpy(c->above[k], a, (size_t)nx), memcpy(c->left[k], l, (size_t)ny);
        } else {
            memcpy(a, c->above[k], (size_t)nx), memcpy(l, c->left[k], (size_t)ny);
        }
    }
}

// Bit-cost tables of a row context from its CDFs: the coefficient and transform-size parts the
// intra search reads.
void build_costs(lumo_row_ctx_t &rc, int intra_frame)
{
    lumo_build_bit_costs(rc.p_cdf, rc.p_costs, 0, (1u << LUMO_TX_SIZES_ALL) - 1, 0, intra_frame, 0);
}

void add_block(lumo_row_stats_t *st, const lumo_block_rec_t *b, int mi_rows, int mi_cols)
{
    // blocks may reach past the frame's right and bottom edges; only the part inside counts
    const int bs = b->i_bsize;
    const int w4 = std::min(lumo_block_w(bs) >> 2, mi_cols - b->i_mi_col);
    const int h4 = std::min(lumo_block_h(bs) >> 2, mi_rows - b->i_mi_row);
    const uint32_t area = (uint32_t)std::max(w4, 0) * (uint32_t)std::max(h4, 0);
    const bool ibc = lumo_rec_is_intrabc(b), pal = b->i_pal_size_y || b->i_pal_size_uv;
    if (ibc || pal)
        st->i_pal_ibc_area += area;
    if (ibc)
        st->i_scc_tool = 2;
    else if (pal)
        st->i_scc_tool = std::max<uint8_t>(st->i_scc_tool, 1);
    if (!lumo_rec_is_inter(b)) {
        st->i_intra_area += area;
    } else if (!ibc) {
        st->i_filter_mask |= 1u << (b->i_interp_filter & 15) | 1u << (b->i_interp_filter >> 4);
        if (b->i_ref[1] > 0)
            st->b_compound = 1;
    }
    if (b->i_tx_size != lumo_tab::max_tx_size_rect[bs] || b->i_txfm_split)
        st->b_tx_differs = 1;
}

void add_node(lumo_row_stats_t *st, const lumo_sb_tree_t *n, int mi_row, int mi_col, int mi_rows, int mi_cols)
{
    const int p = n->i_partition;
    if (p >= LUMO_PARTITION_TYPES || mi_row >= mi_rows || mi_col >= mi_cols)
        return;
    st->i_part_count[p]++;
    if (p == LUMO_PARTITION_SPLIT) {
        const int half = lumo_block_w(n->i_bsize) >> 3;
        for (int i = 0; i < 4; i++)
            if (n->p_child[i])
                add_node(st, n->p_child[i], mi_row + (i >> 1) * half, mi_col + (i & 1) * half, mi_rows,
                         mi_cols);
        return;
    }
    // the records of a node that was searched but not kept may stay behind in unused slots:
    // only the blocks the partition codes count
    lumo_part_block_t pos[4];
    const int nb = lumo_syntax_partition_blocks(p, n->i_bsize, mi_row, mi_col, mi_rows, mi_cols, pos);
    for (int i = 0; i < nb; i++)
        if (n->p_blocks[i])
            add_block(st, n->p_blocks[i], mi_rows, mi_cols);
}

} // namespace

void lumo_row_stats_add_tree(lumo_row_stats_t *st, const lumo_sb_tree_t *root, int mi_row, int mi_col,
                             int mi_rows, int mi_cols)
{
    add_node(st, root, mi_row, mi_col, mi_rows, mi_cols);
}

void lumo_row_stats_merge(lumo_row_stats_t *dst, const lumo_row_stats_t *src)
{
    dst->d_rate += src->d_rate;
    dst->i_qindex_sum += src->i_qindex_sum;
    dst->i_weighted_blocks += src->i_weighted_blocks;
    dst->i_sbs += src->i_sbs;
    dst->i_pal_ibc_area += src->i_pal_ibc_area;
    dst->i_intra_area += src->i_intra_area;
    dst->i_filter_mask |= src->i_filter_mask;
    dst->b_compound |= src->b_compound;
    dst->b_tx_differs |= src->b_tx_differs;
    dst->i_scc_tool = std::max(dst->i_scc_tool, src->i_scc_tool);
    for (int p = 0; p < LUMO_PARTITION_TYPES; p++)
        dst->i_part_count[p] += src->i_part_count[p];
}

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
                // Every tile starts with tables of the frame's CDFs (not only the first), so no
                // tile costs its first row with the previous frame's tables.
                build_costs(rc, fe->hdr.d.b_frame_is_intra);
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
    const int tile_w = tile_end_col(fe, tc) - first_col;
    const int rel = col - first_col;
    if (col == first_col) {
        rc.stats = lumo_row_stats_t{};
        // a tile row starts without left contexts
        for (int p = 0; p < 3; p++) {
            memset(t->p_left_level[p], 0, (size_t)t->i_ctx_len);
            memset(t->p_left_dc[p], 0, (size_t)t->i_ctx_len);
        }
        memset(t->p_left_seg_pred, 0, (size_t)t->i_ctx_len);
    }
    // speed of the SB: the frame's level and shortcuts (no complexity-control speed map yet)
    const int rdoq = fe->cfg.i_rdoq;
    const lumo_sb_speed_t sp = lumo_sb_speed(fe->speed.i_level, fe->speed.i_sf_flags,
                                             rdoq == 1 || (rdoq == 0 && fe->speed.b_rdoq), nullptr);
    s->i_speed = sp.i_speed, s->i_sf_flags = sp.i_sf_flags, s->b_rdoq = sp.b_rdoq;
    s->inter = lumo_inter_rules(sp.i_speed, fe->speed.i_res_class);
    s->rules = lumo_block_rules(sp.i_speed);
    // the SB's quantiser: its entry of the frame's map, or the frame's own
    s->i_qindex = fe->b_sb_map ? fe->p_sb_qindex[sb_index] : fe->hdr.i_base_q_idx;
    s->i_sb_lambda = fe->b_sb_map ? fe->p_sb_lambda[sb_index] : fe->i_lambda;
    const bool adapt = lumo_sb_adapts(sp.i_speed, fe->i_res_class, sp.i_sf_flags, rel, sb_index, tile_w);
    const int sb_qindex = s->i_qindex;
    sb_ctx_t start;
    sb_ctx_io(fe, t, mi_row, mi_col, &start, true);

    // (the worker that runs the stage reports the failed SB)
    if (lumo_search_sb(s, t, rc.p_costs, root, sb_index, mi_row, mi_col) < 0)
        return -1;
    {
        // The SB's rate: the chosen decisions costed with the row's model from the contexts the
        // SB started with. The walk must leave no trace, so the walk record and the contexts go
        // back to where the search left them.
        sb_ctx_t after;
        sb_ctx_io(fe, t, mi_row, mi_col, &after, true);
        const lumo_syntax_tile_t kept = *t;
        sb_ctx_io(fe, t, mi_row, mi_col, &start, false);
        int64_t bits = 0;
        const int bad = lumo_syntax_rate_sb(t, root, mi_row, mi_col, &bits);
        *t = kept;
        sb_ctx_io(fe, t, mi_row, mi_col, &after, false);
        if (bad) {
            lumo_log(stderr, "frame encoder: SB (%d, %d) does not code: %s\n", col, row, t->p_error);
            return -1;
        }
        lumo_row_stats_t &st = rc.stats;
        st.d_rate += (double)bits;
        st.i_qindex_sum += sb_qindex;
        st.i_weighted_blocks += s->i_sb_work;
        st.i_sbs++;
        fe->p_sb_work[sb_index] = s->i_sb_work;
        lumo_row_stats_add_tree(&st, root, mi_row, mi_col, fe->i_mi_rows, fe->i_mi_cols);
        lumo_motion_samples_add(fe, row * tcols + tc, root, mi_row, mi_col);
    }
    if (adapt) {
        // The adaptation walk codes the SB's decisions exactly as the final writer will, from
        // the contexts the SB started with, moving the row context's CDFs; the cost tables
        // follow the moved CDFs. Without it the contexts stay as the search left them, which is
        // where the walk would leave them too.
        sb_ctx_io(fe, t, mi_row, mi_col, &start, false);
        if (lumo_syntax_adapt_sb(t, root, mi_row, mi_col)) {
            lumo_log(stderr, "frame encoder: SB (%d, %d) does not code: %s\n", col, row, t->p_error);
            return -1;
        }
        build_costs(rc, fe->hdr.d.b_frame_is_intra);
    }
    // The SB row below starts from the state after the second SB of this row (or the first,
    // in a tile one SB wide): its first SB cannot start earlier.
    if ((rel == 1 || tile_w == 1) && row + 1 < tile_end_row(fe, tr)) {
        lumo_row_ctx_t &below = fe->p_rows[(row + 1) * tcols + tc];
        lumo_cdf_copy(below.p_cdf, rc.p_cdf);
        *below.p_costs = *rc.p_costs;
    }
    // the state after the first SB row of the first tile is the picture's rate model
    if (tc == 0 && row == 0 && rel == tile_w - 1)
        lumo_cdf_copy(fe->p_rate_cdf, fe->p_rows[0].p_cdf);
    return 0;
}
