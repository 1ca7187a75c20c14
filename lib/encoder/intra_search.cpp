// Intra partition search and intra block mode decision. Every candidate is coded for real
// (prediction, transform, quantisation, reconstruction) and costed with the row context's
#include "encoder/intra_search.h"

#include "encoder/search_impl.h"

using namespace lumo_search_impl;

lumo_search_t *lumo_search_create(lumo_frame_enc_t *fe)
{
    lumo_search_t *s = (lumo_search_t *)lumo_malloc(sizeof(lumo_search_t));
    if (!s)
        return nullptr;
    memset(s, 0, sizeof(*s)); // counters start at zero; a failed set-up frees only what it got
    s->fe = fe;
    // Each of the six depths d gets scratch sized for an m>>d mi square, at least one mi, with n
    // pixels per side. For example, with m = 32 depth 0 gives n4 = 32 and n = 128, and depth 5
    // gives n4 = 1 and n = 4.
    const int m = fe->i_sb_mi;
    for (int d = 0; d < 6; d++) {
        const int n4 = std::max(1, m >> d), n = n4 * 4;
        lumo_snap_t &sn = s->snap[d];
        sn.p_blocks = (lumo_block_rec_t *)lumo_malloc((size_t)n4 * n4 * sizeof(lumo_block_rec_t));
        sn.p_tus = (lumo_tu_rec_t *)lumo_malloc((size_t)n4 * n4 * 3 * sizeof(lumo_tu_rec_t));
        // Coefficients for three planes of n by n samples, plus 4096 spare entries.
        sn.p_coeffs = (int32_t *)lumo_malloc((size_t)n * n * 3 * sizeof(int32_t) + 4096 * sizeof(int32_t));
        for (int p = 0; p < 3; p++)
            sn.p_rec[p] = (uint8_t *)lumo_malloc((size_t)n * n);
        sn.p_ctx = (uint8_t *)lumo_malloc(4 * 3 * 2 * 32 + 64);
        sn.pp_mi = (lumo_block_rec_t **)lumo_malloc((size_t)n4 * n4 * sizeof(lumo_block_rec_t *));
        sn.p_txs = (uint8_t *)lumo_malloc((size_t)n4 * n4);
        sn.p_maps = (uint8_t *)lumo_malloc((size_t)n * n * 2);
        if (!sn.p_blocks || !sn.p_tus || !sn.p_coeffs || !sn.p_rec[0] || !sn.p_rec[1] || !sn.p_rec[2] ||
            !sn.p_ctx || !sn.pp_mi || !sn.p_txs || !sn.p_maps) {
            lumo_search_destroy(s);
            return nullptr;
        }
    }
    // inter prediction of the candidates: buffers and the decoder's predictor
    for (int p = 0; p < 3; p++) {
        // One inter prediction buffer per plane, LUMO_INTER_PRED_STRIDE wide and 128 rows tall.
        s->p_inter_pred[p] = (uint8_t *)lumo_malloc((size_t)LUMO_INTER_PRED_STRIDE * 128);
        if (!s->p_inter_pred[p]) {
            lumo_search_destroy(s);
            return nullptr;
        }
    }
    s->p_recon = (lumo_recon_t *)lumo_malloc(sizeof(lumo_recon_t));
    uint8_t *planes[3] = {fe->rec[0].p, fe->rec[1].p, fe->rec[2].p};
    const ptrdiff_t strides[3] = {fe->rec[0].i_stride, fe->rec[1].i_stride, fe->rec[2].i_stride};
    // The open call runs only if the allocation succeeded, and a nonzero return counts as failure.
    // In that case the predictor is freed here and the pointer is cleared, so destroy does not
    // close a predictor that never opened.
    if (!s->p_recon || lumo_recon_open(s->p_recon, &fe->seq, &fe->hdr_enc, &fe->fs, &fe->p_dsp->ipred,
                                       &fe->p_dsp->itx, &fe->p_dsp->mc, planes, strides)) {
        lumo_free(s->p_recon);
        s->p_recon = nullptr;
        lumo_search_destroy(s);
        return nullptr;
    }
    return s;
}

void lumo_search_destroy(lumo_search_t *s)
{
    // Accepts null, so every failure path in create can call it on a partly built searcher.
    if (!s)
        return;
    for (lumo_snap_t &sn : s->snap) {
        lumo_free(sn.p_blocks), lumo_free(sn.p_tus), lumo_free(sn.p_coeffs);
        for (uint8_t *p : sn.p_rec)
            lumo_free(p);
        lumo_free(sn.p_ctx), lumo_free(sn.pp_mi), lumo_free(sn.p_txs), lumo_free(sn.p_maps);
    }
    for (uint8_t *p : s->p_inter_pred)
        lumo_free(p);
    if (s->p_recon) {
        lumo_recon_close(s->p_recon);
        lumo_free(s->p_recon);
    }
    lumo_free(s);
}

int64_t lumo_search_sb(lumo_search_t *s, lumo_syntax_tile_t *syn, lumo_bit_costs_t *costs,
                       lumo_sb_tree_t *root, int sb_index, int mi_row, int mi_col)
{
    lumo_frame_enc_t *fe = s->fe;
    s->syn = syn;
    s->p_costs = costs;
    s->i_sb_mi_row = mi_row, s->i_sb_mi_col = mi_col;
    // The lambda is reset to the SB value on each call, so a change made during one SB's search
    // does not carry over to the next.
    s->i_lambda = s->i_sb_lambda;
    s->i_sb_index = sb_index;
    const int m = fe->i_sb_mi;
    // Each SB owns a fixed slice: m*m block records, 3*m*m TU records and i_coeffs_per_sb
    // coefficients. For example, m = 16 and sb_index 2 give blocks 512 to 768.
    s->i_blk = sb_index * m * m, s->i_blk_end = s->i_blk + m * m;
    s->i_tu = sb_index * m * m * 3, s->i_tu_end = s->i_tu + m * m * 3;
    s->i_coef = (uint32_t)sb_index * fe->i_coeffs_per_sb, s->i_coef_end = s->i_coef + fe->i_coeffs_per_sb;
    searcher w{s, fe, syn, &fe->fs, fe->i_mi_rows, fe->i_mi_cols, {}};
    // The inter predictor is pointed at the frame planes and started only for frames that are not
    // intra.
    if (!fe->hdr.d.b_frame_is_intra) {
        // the predictor writes nothing into the frame; it reads the references and the SB's tile
        for (int p = 0; p < 3; p++)
            s->p_recon->p_plane[p] = fe->rec[p].p, s->p_recon->i_stride[p] = fe->rec[p].i_stride;
        lumo_recon_begin_sb(s->p_recon, mi_row, mi_col);
    }
    // SB work is measured as the growth of the running counter during this search.
    const int64_t work0 = s->i_work_units;
    w.fill_var_map();
    memset(s->i_family, 0, sizeof(s->i_family));
    // m == 32 mi means a 128x128 superblock; any other value is treated as 64x64.
    const int sb_bs = m == 32 ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64;
    searcher::node_res_t res;
    const int64_t c = w.node_search(root, mi_row, mi_col, sb_bs, 0, &res);
    s->i_sb_work = s->i_work_units - work0;
    // RDOQ makes every evaluated block dearer
    if (s->b_rdoq)
        s->i_work_units += s->i_sb_work / 6, s->i_sb_work += s->i_sb_work / 6;
    // COST_MAX from the root search is returned as -1.
    return c == COST_MAX ? -1 : c;
}

void lumo_search_frame_account(lumo_frame_enc_t *fe, double part[5], int64_t *weighted_blocks)
{
    lumo_search_stats_t st;
    lumo_search_take_stats(fe, &st);
    // The frame area in mi units, at least 1 so an empty frame does not divide by zero.
    const double units = std::max(1.0, (double)fe->i_mi_cols * fe->i_mi_rows);
    // part[0] is the summed area of all four partition counters as a fraction of the frame;
    // part[1] to part[4] give each counter on its own.
    part[0] = (double)(st.i_part_area[0] + st.i_part_area[1] + st.i_part_area[2] + st.i_part_area[3]) / units;
    for (int k = 0; k < 4; k++)
        part[k + 1] = (double)st.i_part_area[k] / units;
    *weighted_blocks = st.i_work_units;
}

void lumo_search_take_stats(lumo_frame_enc_t *fe, lumo_search_stats_t *out)
{
    *out = lumo_search_stats_t{};
    // Every worker's counters are added and then zeroed, so each call reports only the work done
    // since the previous call.
    for (int i = 0; i < fe->i_workers; i++) {
        lumo_search_t *s = fe->pp_search[i];
        for (int k = 0; k < 4; k++)
            out->i_part_area[k] += s->i_part_area[k], s->i_part_area[k] = 0;
        out->i_work_units += s->i_work_units, s->i_work_units = 0;
    }
}
