// Frame-level deblocking: edge decisions from the per-4x4 frame state, runs of equal filter length
// handed to the edge kernels.
#include "filters/deblock_frame.h"

#include "bitstream/block.h"
#include "bitstream/ctx_tables.h"
#include "bitstream/frame_header.h"
#include "dsp/deblock.h"

namespace {

// Returns lo when v is below it and hi when v is above it; lo is tested first, so lo wins when lo
// > hi.
inline int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Transform size the loop filter sees for a plane at a (subsampling-adjusted) 4x4 unit.
int lf_tx_size(const lumo_lf_frame_t *f, int row, int col, int pl)
{
    // row and col are luma 4x4 units; for chroma, edge_at has already ORed in the subsampling
    // bits, so the record read is the lower-right luma unit of the chroma unit.
    const lumo_frame_state_t *fs = f->p_fs;
    const int o = row * fs->i_mi_stride + col;
    // Luma reads the stored per-4x4 transform size directly, while chroma derives its size from
    // the covering block.
    if (pl == 0)
        return fs->p_inter_tx_size[o];
    const lumo_block_rec_t *b = fs->pp_mi[o];
    // A lossless segment codes 4x4 transforms in every plane, so its chroma edges fall on the 4x4
    // grid.
    if (f->p_hdr->d.b_lossless[b->i_seg_id & 7])
        return LUMO_TX_4X4;
    // Chroma block size from the luma block size and the subsampling; an invalid combination falls
    // back to 4x4 transforms.
    int ps = lumo_tab::subsampled_size[b->i_bsize][f->p_seq->i_subsampling_x][f->p_seq->i_subsampling_y];
    if (ps == LUMO_BLOCK_INVALID)
        return LUMO_TX_4X4;
    const int uv = lumo_tab::max_tx_size_rect[ps];
    // A 64-sample dimension is capped at 32: 16x64 gives 16x32, 64x16 gives 32x16, and 32x64,
    // 64x32 and 64x64 all give 32x32.
    if (lumo_tx_w(uv) == 64 || lumo_tx_h(uv) == 64) {
        if (lumo_tx_w(uv) == 16)
            return LUMO_TX_16X32;
        if (lumo_tx_h(uv) == 16)
            return LUMO_TX_32X16;
        return LUMO_TX_32X32;
    }
    return uv;
}

// One edge decision: len picks the kernel, lvl 0 leaves the edge unfiltered.
struct edge_t {
    int len; // lumo_lf_len_e
    int lvl; // 0: not filtered
};

// The AV1 edge decision for the edge at luma 4x4 unit (row, col).
edge_t edge_at(const lumo_lf_frame_t *f, int pl, int pass, int row, int col)
{
    const lumo_frame_hdr_t *h = f->p_hdr;
    // With no subsampling, as for luma, plane and luma positions coincide.
    const int sx = pl ? f->p_seq->i_subsampling_x : 0, sy = pl ? f->p_seq->i_subsampling_y : 0;
    const int x = col * 4, y = row * 4;
    // Example in 4:2:0: chroma unit 3 arrives as luma unit 6 and becomes 7, the unit whose record
    // covers that chroma sample.
    row |= sy;
    col |= sx;
    edge_t e{LUMO_LF_4, 0};
    // Units outside the visible frame keep the default, 4-tap length with level 0.
    if (x >= h->d.i_frame_width || y >= h->d.i_frame_height)
        return e;
    // The left frame border for vertical edges, or the top border for horizontal ones, is never
    // filtered.
    if (pass == 0 ? x == 0 : y == 0)
        return e;
    const int xp = x >> sx, yp = y >> sy;
    // The unit across the edge is one plane 4x4 unit away, which is 1 << s luma units. Example:
    // pass 0 in 4:2:0 at col 7 gives prev_col 5.
    const int prev_row = row - (pass << sy), prev_col = col - ((1 - pass) << sx);
    const lumo_frame_state_t *fs = f->p_fs;
    const lumo_block_rec_t *b = fs->pp_mi[row * fs->i_mi_stride + col];
    // A unit no block has covered yet (a frame still being coded) is never filtered.
    if (!b || !fs->pp_mi[prev_row * fs->i_mi_stride + prev_col])
        return e;
    const int tx = lf_tx_size(f, row, col, pl), prev_tx = lf_tx_size(f, prev_row, prev_col, pl);
    int ps = pl ? lumo_tab::subsampled_size[b->i_bsize][sx][sy] : b->i_bsize;
    if (ps == LUMO_BLOCK_INVALID)
        ps = LUMO_BLOCK_4X4;
    const bool is_intra = !lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b);
    const bool block_edge = pass == 0 ? xp % lumo_block_w(ps) == 0 : yp % lumo_block_h(ps) == 0;
    const bool tx_edge = pass == 0 ? xp % lumo_tx_w(tx) == 0 : yp % lumo_tx_h(tx) == 0;
    // base is the smaller of the two transform dimensions across the edge.
    const int base = pass == 0 ? (lumo_tx_w(prev_tx) < lumo_tx_w(tx) ? lumo_tx_w(prev_tx) : lumo_tx_w(tx))
                               : (lumo_tx_h(prev_tx) < lumo_tx_h(tx) ? lumo_tx_h(prev_tx) : lumo_tx_h(tx));
    // Luma lengths are capped at 16 and chroma at 8. Example: a 32-wide luma transform next to an
    // 8-wide one gives 8, hence LUMO_LF_8.
    const int size = pl == 0 ? (base < 16 ? base : 16) : (base < 8 ? base : 8);
    // len is set even for edges that end unfiltered, so those lvl-0 entries still join or split
    // the runs in lumo_deblock_rect.
    e.len = size == 4 ? LUMO_LF_4 : pl ? LUMO_LF_6 : size == 8 ? LUMO_LF_8 : LUMO_LF_16;
    // Only transform edges are filtered. Inside a skipped inter block, only the block boundary is
    // filtered.
    if (!tx_edge || !(block_edge || !b->b_skip || is_intra))
        return e;
    // When the current side's level is 0, the level of the block across the edge is used instead.
    e.lvl = lumo_deblock_level(f, row, col, pl, pass);
    if (!e.lvl)
        e.lvl = lumo_deblock_level(f, prev_row, prev_col, pl, pass);
    return e;
}

} // namespace

int lumo_deblock_level(const lumo_lf_frame_t *f, int mi_row, int mi_col, int pl, int pass)
{
    const lumo_frame_hdr_t *h = f->p_hdr;
    const lumo_frame_state_t *fs = f->p_fs;
    const int o = mi_row * fs->i_mi_stride + mi_col;
    const lumo_block_rec_t *b = fs->pp_mi[o];
    // The segment id comes from the frame-state map, masked to 0..7, not from the block record.
    const int seg = fs->p_seg_ids[o] & 7;
    // i indexes the four levels: luma pass 0 gives 0, luma pass 1 gives 1, plane 1 gives 2 and
    // plane 2 gives 3.
    const int i = pl == 0 ? pass : pl + 1;
    // With b_delta_lf_multi the block's delta for this index is used, otherwise delta 0 for every
    // index.
    const int delta = h->b_delta_lf_present ? b->i_delta_lf[h->b_delta_lf_multi ? i : 0] : 0;
    int lvl = clip3(0, LUMO_MAX_LOOP_FILTER, delta + h->lf.i_level[i]);
    if (h->seg.b_enabled && h->seg.b_feature_enabled[seg][LUMO_SEG_LVL_ALT_LF_Y_V + i])
        lvl = clip3(0, LUMO_MAX_LOOP_FILTER, lvl + h->seg.i_feature_data[seg][LUMO_SEG_LVL_ALT_LF_Y_V + i]);
    if (h->lf.b_delta_enabled) {
        // Levels 0..31 scale the deltas by 1 and 32..63 by 2.
        const int scale = 1 << (lvl >> 5);
        const bool intra = !lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b);
        if (intra) {
            // Intra and intra-block-copy blocks take reference delta 0 and no mode delta.
            lvl += h->lf.i_ref_deltas[0] * scale;
        } else {
            const int mode = b->i_y_mode;
            // mode_type is 1 for modes at or after LUMO_NEARESTMV in the enum other than the two
            // global modes, 0 otherwise.
            const int mode_type =
                mode >= LUMO_NEARESTMV && mode != LUMO_GLOBALMV && mode != LUMO_GLOBAL_GLOBALMV;
            lvl += h->lf.i_ref_deltas[b->i_ref[0]] * scale + h->lf.i_mode_deltas[mode_type] * scale;
        }
        lvl = clip3(0, LUMO_MAX_LOOP_FILTER, lvl);
    }
    return lvl;
}

void lumo_deblock_rect(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f, int pl, int pass, int mi_row0,
                       int mi_row1, int mi_col0, int mi_col1)
{
    const lumo_frame_hdr_t *h = f->p_hdr;
    const int sx = pl ? f->p_seq->i_subsampling_x : 0, sy = pl ? f->p_seq->i_subsampling_y : 0;
    // Sharpness is masked to 0..7 and selects the limit table passed to every kernel call.
    const int sharp = h->lf.i_sharpness & 7;
    const lumo_lf_lim_t *lim = dsp->lim[sharp];
    if (mi_row1 > h->d.i_mi_rows)
        mi_row1 = h->d.i_mi_rows;
    if (mi_col1 > h->d.i_mi_cols)
        mi_col1 = h->d.i_mi_cols;
    // Units on the plane's 4x4 grid: luma units are aligned down to the subsampling step.
    const int r0 = (mi_row0 + sy) >> sy, r1 = (mi_row1 + sy) >> sy;
    // Starts and ends round up in plane units. Example in 4:2:0: luma end 45 gives chroma end 23.
    const int c0 = (mi_col0 + sx) >> sx, c1 = (mi_col1 + sx) >> sx;
    uint8_t *plane = f->p_plane[pl];
    const ptrdiff_t stride = f->i_stride[pl];
    // Lines run along the edges: columns of vertical edges, rows of horizontal ones.
    const int lines0 = pass == 0 ? c0 : r0, lines1 = pass == 0 ? c1 : r1;
    // pos walks along one line of edges, line by line.
    const int pos0 = pass == 0 ? r0 : c0, pos1 = pass == 0 ? r1 : c1;
    // Per-unit levels of the current run; a run is cut at 64 so the buffer never overflows.
    uint8_t lvl[64];
    for (int line = lines0; line < lines1; line++) {
        // run_len -1 means no run yet, so the first unit always starts one.
        int run_len = -1, run_start = pos0, n = 0;
        // Hands the n units from run_start to the kernel for run_len, unless every level is 0,
        // then starts the next run at end.
        auto flush = [&](int end) {
            if (n && run_len >= 0) {
                int any = 0;
                for (int k = 0; k < n; k++)
                    any |= lvl[k];
                if (any) {
                    // For vertical edges the run goes down column line, for horizontal edges it
                    // goes along row line.
                    uint8_t *dst = pass == 0 ? plane + (ptrdiff_t)run_start * 4 * stride + line * 4
                                             : plane + (ptrdiff_t)line * 4 * stride + run_start * 4;
                    dsp->edge[pass][run_len](dst, stride, lvl, n, lim);
                }
            }
            run_start = end;
            n = 0;
        };
        for (int pos = pos0; pos < pos1; pos++) {
            const int urow = pass == 0 ? pos : line, ucol = pass == 0 ? line : pos;
            // Plane units are turned back into luma units; edge_at ORs the subsampling bit back
            // in.
            const edge_t e = edge_at(f, pl, pass, urow << sy, ucol << sx);
            // A new run starts whenever the filter length changes or 64 units are buffered.
            if (e.len != run_len || n == 64) {
                flush(pos);
                run_len = e.len;
            }
            lvl[n++] = (uint8_t)e.lvl;
        }
        // Flushes the run still open at the end of the line.
        flush(pos1);
    }
}

void lumo_deblock_frame(const lumo_deblock_fns_t *dsp, const lumo_lf_frame_t *f)
{
    const lumo_frame_hdr_t *h = f->p_hdr;
    // Coded-lossless frames and frames with intra block copy carry no loop-filter levels: a
    // decoder takes them as 0 whatever the record holds.
    if (h->d.b_coded_lossless || h->b_allow_intrabc)
        return;
    // Both luma levels 0 turn off the whole frame, chroma included.
    if (!h->lf.i_level[0] && !h->lf.i_level[1])
        return;
    const int planes = f->p_seq->b_mono_chrome ? 1 : 3;
    for (int pl = 0; pl < planes; pl++) {
        if (pl && !h->lf.i_level[1 + pl])
            continue;
        // Each plane has all its vertical edges filtered before any horizontal one, the order
        // lumo_deblock_rect requires.
        for (int pass = 0; pass < 2; pass++)
            lumo_deblock_rect(dsp, f, pl, pass, 0, h->d.i_mi_rows, 0, h->d.i_mi_cols);
    }
}
