// Frame encoder of all-intra KEY frames: records, per-frame set-up and the SB wavefront.
#include "encoder/frame_enc.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/mem.h"
#include "bitstream/obu.h"
#include "dsp/quant.h"
#include "encoder/frame_write.h"
#include "encoder/intra_search.h"
#include "encoder/intra_tools.h"
#include "encoder/sb_enc.h"
#include "filters/cdef_decide.h"
#include "filters/lf_decide.h"

namespace {

constexpr int BORDER = 64;

// Builds the decision tree of one SB: nodes for every square size down to 4x4.
lumo_sb_tree_t *build_tree(lumo_sb_tree_t *pool, int *used, int bsize)
{
    lumo_sb_tree_t *n = &pool[(*used)++];
    memset(n, 0, sizeof(*n));
    n->i_bsize = (uint8_t)bsize;
    n->i_partition = LUMO_PARTITION_NOTHING;
    if (bsize != LUMO_BLOCK_4X4) {
        static const uint8_t sub[LUMO_BLOCK_SIZES] = {
            0, 0, 0, LUMO_BLOCK_4X4, 0, 0, LUMO_BLOCK_8X8, 0, 0, LUMO_BLOCK_16X16, 0, 0, LUMO_BLOCK_32X32, 0, 0,
            LUMO_BLOCK_64X64};
        for (int i = 0; i < 4; i++) n->p_child[i] = build_tree(pool, used, sub[bsize]);
    }
    return n;
}

int nodes_per_sb(int sb128) { return sb128 ? 1 + 4 + 16 + 64 + 256 + 1024 : 1 + 4 + 16 + 64 + 256; }

int64_t lambda_of(int q)
{
    // the index into the DC step table follows the frame qindex, a little lower at low qindex
    const int i = q <= 30 ? std::max(q - 11, 2) : q;
    const int64_t dc = lumo_dc_q(i);
    return std::max<int64_t>(1, dc * dc * 88 / 24);
}

// SB wavefront over the frame: an SB may start once its left neighbour and the above-right
// neighbour of its tile are done. Workers take the ready SB with the smallest index, so the
// set of decisions never depends on timing (every SB sees the same neighbours either way).
struct wavefront_t {
    lumo_frame_enc_t *fe;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> done_upto; // per SB row: columns done contiguously from the tile's start, by tile
    std::vector<uint8_t> state; // 0 waiting, 1 running, 2 done
    int remaining = 0;
    int failed = 0;

    bool ready(int col, int row) const
    {
        const lumo_frame_enc_t *f = fe;
        const int tc = f->i_tile_of_col[col];
        const int first = f->hdr.d.i_mi_col_starts[tc] / f->i_sb_mi;
        const int last = (f->hdr.d.i_mi_col_starts[tc + 1] + f->i_sb_mi - 1) / f->i_sb_mi - 1;
        const int tr = f->i_tile_row_of_row[row];
        const int first_row = f->hdr.d.i_mi_row_starts[tr] / f->i_sb_mi;
        auto is_done = [&](int c, int r) { return state[(size_t)r * f->i_sb_cols + c] == 2; };
        if (col > first && !is_done(col - 1, row)) return false;
        if (row > first_row) {
            const int need = std::min(col + 1, last);
            if (!is_done(need, row - 1)) return false;
        }
        return true;
    }

    void worker(lumo_search_t *s)
    {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            int pick = -1;
            for (;;) {
                if (failed || remaining == 0) return;
                for (int r = 0; r < fe->i_sb_rows && pick < 0; r++)
                    for (int c = 0; c < fe->i_sb_cols; c++) {
                        const size_t i = (size_t)r * fe->i_sb_cols + c;
                        if (state[i] == 0 && ready(c, r)) {
                            pick = (int)i;
                            break;
                        }
                    }
                if (pick >= 0) break;
                cv.wait(lk);
            }
            state[(size_t)pick] = 1;
            lk.unlock();
            const int rc = lumo_sb_encode(fe, s, pick % fe->i_sb_cols, pick / fe->i_sb_cols);
            lk.lock();
            state[(size_t)pick] = 2;
            remaining--;
            if (rc) failed = 1;
            cv.notify_all();
        }
    }
};

} // namespace

lumo_frame_enc_t *lumo_frame_enc_open(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg)
{
    if (seq->i_bit_depth != 8) {
        fprintf(stderr, "frame encoder: only 8-bit video is coded\n");
        return nullptr;
    }
    if (cfg->i_qindex < 0 || cfg->i_qindex > 255 || cfg->i_threads < 1 || cfg->i_threads > 64) {
        fprintf(stderr, "frame encoder: qindex %d or thread count %d out of range\n", cfg->i_qindex,
                cfg->i_threads);
        return nullptr;
    }
    lumo_frame_enc_t *fe = new (std::nothrow) lumo_frame_enc_t();
    if (!fe) return nullptr;
    fe->seq = *seq;
    fe->cfg = *cfg;
    fe->cfg.i_preset = std::clamp(cfg->i_preset, 0, 9);
    lumo_ref_slots_reset(&fe->slots);
    fe->i_planes = seq->b_mono_chrome ? 1 : 3;
    fe->i_ss_x = seq->i_subsampling_x, fe->i_ss_y = seq->i_subsampling_y;
    fe->i_sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
    fe->i_sb_size = fe->i_sb_mi * 4;

    // The frame header of every frame: KEY, shown, constant qindex, in-loop filters off.
    lumo_frame_hdr_t &h = fe->hdr;
    memset(&h, 0, sizeof(h));
    h.i_frame_type = LUMO_KEY_FRAME;
    h.b_show_frame = 1;
    h.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    h.i_refresh_frame_flags = 0xFF;
    h.b_disable_frame_end_update_cdf = 1;
    h.i_base_q_idx = cfg->i_qindex;
    h.cdef.i_damping = 3;
    h.b_tx_mode_select = 0;
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++) h.gm[r].i_type = LUMO_WM_IDENTITY;
    lumo_tile_info_uniform(&h.tile, seq, seq->i_max_width, seq->i_max_height, std::max(1, cfg->i_tile_cols),
                           std::max(1, cfg->i_tile_rows));
    if (lumo_frame_hdr_derive(&h, seq, &fe->slots)) {
        delete fe;
        return nullptr;
    }
    fe->i_mi_cols = h.d.i_mi_cols, fe->i_mi_rows = h.d.i_mi_rows;
    if (lumo_intra_tools_open(fe, &fe->p_tools)) {
        fprintf(stderr, "frame encoder: out of memory\n");
        delete fe;
        return nullptr;
    }
    fe->i_sb_cols = (fe->i_mi_cols + fe->i_sb_mi - 1) / fe->i_sb_mi;
    fe->i_sb_rows = (fe->i_mi_rows + fe->i_sb_mi - 1) / fe->i_sb_mi;
    if (fe->i_sb_cols > 1024 || fe->i_sb_rows > 1024) {
        fprintf(stderr, "frame encoder: picture too large\n");
        delete fe;
        return nullptr;
    }
    for (int c = 0; c < fe->i_sb_cols; c++) {
        int tc = 0;
        while (tc + 1 < h.tile.i_cols && h.d.i_mi_col_starts[tc + 1] <= c * fe->i_sb_mi) tc++;
        fe->i_tile_of_col[c] = tc;
    }
    for (int r = 0; r < fe->i_sb_rows; r++) {
        int tr = 0;
        while (tr + 1 < h.tile.i_rows && h.d.i_mi_row_starts[tr + 1] <= r * fe->i_sb_mi) tr++;
        fe->i_tile_row_of_row[r] = tr;
    }
    fe->i_lambda = lambda_of(cfg->i_qindex);
    fe->i_chroma_weight = cfg->i_qindex <= 30 ? 384 : (fe->i_ss_x == 0 && fe->i_ss_y == 0 ? 256 : 272);

    lumo_deblock_init(&fe->dbk, cfg->i_cpu);
    lumo_cdef_init(&fe->cdef, cfg->i_cpu);
    bool ok = lumo_tx_kernels_init(&fe->k, cfg->i_cpu, h.i_delta_q_y_dc, h.i_delta_q_u_dc, h.i_delta_q_u_ac) == 0;
    const int n_sb = fe->i_sb_cols * fe->i_sb_rows;
    const int m = fe->i_sb_mi;
    // levels of an SB never exceed its samples (each plane's area is coded once; the
    // search rolls back what it does not keep), plus room for one more transform block
    const int sbs = fe->i_sb_size;
    const int chroma_area = fe->i_planes > 1 ? 2 * (sbs >> fe->i_ss_x) * (sbs >> fe->i_ss_y) : 0;
    fe->i_coeffs_per_sb = (uint32_t)(sbs * sbs + chroma_area + 1024);
    if (ok) {
        // every SB owns a region of the record pools, so SBs can be coded in any valid order
        ok = lumo_frame_state_alloc(&fe->fs, fe->i_mi_cols, fe->i_mi_rows, (int)(fe->i_coeffs_per_sb * n_sb),
                                    (int)lumo_palette_map_bytes(fe)) == 0;
        // (the per-4x4 grid is padded to 32 units, so every SB's region fits)
        ok = ok && fe->fs.i_block_cap >= n_sb * m * m && fe->fs.i_tu_cap >= n_sb * m * m * 3;
    }
    fe->i_nodes_per_sb = nodes_per_sb(seq->b_use_128x128_superblock);
    if (ok) {
        fe->p_nodes = (lumo_sb_tree_t *)lumo_malloc((size_t)n_sb * fe->i_nodes_per_sb * sizeof(lumo_sb_tree_t));
        ok = fe->p_nodes != nullptr;
        for (int i = 0; ok && i < n_sb; i++) {
            int used = 0;
            build_tree(fe->p_nodes + (size_t)i * fe->i_nodes_per_sb, &used,
                       seq->b_use_128x128_superblock ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64);
        }
    }
    // pictures padded to whole SBs plus a border
    const int aw = fe->i_sb_cols * fe->i_sb_size + 2 * BORDER, ah = fe->i_sb_rows * fe->i_sb_size + 2 * BORDER;
    size_t plane_bytes[3] = {(size_t)aw * ah, 0, 0};
    if (fe->i_planes > 1)
        plane_bytes[1] = plane_bytes[2] = (size_t)((aw >> fe->i_ss_x) + BORDER) * ((ah >> fe->i_ss_y) + BORDER);
    const size_t total = plane_bytes[0] + plane_bytes[1] + plane_bytes[2];
    if (ok) {
        fe->p_src_mem = (uint8_t *)lumo_malloc(total);
        fe->p_rec_mem = (uint8_t *)lumo_malloc(total);
        ok = fe->p_src_mem && fe->p_rec_mem;
    }
    if (ok) {
        size_t off = 0;
        for (int p = 0; p < fe->i_planes; p++) {
            const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
            const ptrdiff_t stride = p ? (aw >> sx) + BORDER : aw;
            const int b = p ? BORDER / 2 : BORDER;
            for (int k = 0; k < 2; k++) {
                lumo_fe_plane_t &pl = k ? fe->rec[p] : fe->src[p];
                pl.p = (k ? fe->p_rec_mem : fe->p_src_mem) + off + (size_t)b * stride + b;
                pl.i_stride = stride;
                pl.i_w = (seq->i_max_width + sx) >> sx;
                pl.i_h = (seq->i_max_height + sy) >> sy;
            }
            off += plane_bytes[p];
        }
    }
    // row contexts: per SB row and tile column; the above arrays belong to the tile row
    const int tcols = h.tile.i_cols;
    fe->i_rows_ctx = fe->i_sb_rows * tcols;
    if (ok) {
        fe->p_rows = (lumo_row_ctx_t *)lumo_malloc((size_t)fe->i_rows_ctx * sizeof(lumo_row_ctx_t));
        ok = fe->p_rows != nullptr;
    }
    std::vector<lumo_syntax_tile_t> *above = nullptr;
    if (ok) {
        above = new std::vector<lumo_syntax_tile_t>((size_t)h.tile.i_rows);
        for (auto &a : *above) ok = ok && lumo_syntax_tile_open(&a, &fe->seq, &fe->hdr, &fe->fs) == 0;
    }
    for (int i = 0; ok && i < fe->i_rows_ctx; i++) {
        lumo_row_ctx_t &rc = fe->p_rows[i];
        const int tr = fe->i_tile_row_of_row[i / tcols];
        rc.syn = (*above)[(size_t)tr];
        const int len = rc.syn.i_ctx_len;
        rc.p_left_mem = (uint8_t *)lumo_malloc((size_t)len * 7);
        rc.p_cdf = new (std::nothrow) lumo_cdf_set_t;
        if (!rc.p_left_mem || !rc.p_cdf) {
            ok = false;
            break;
        }
        for (int p = 0; p < 3; p++) {
            rc.syn.p_left_level[p] = rc.p_left_mem + (size_t)len * (2 * p);
            rc.syn.p_left_dc[p] = rc.p_left_mem + (size_t)len * (2 * p + 1);
        }
        rc.syn.p_left_seg_pred = rc.p_left_mem + (size_t)len * 6;
        rc.syn.p_cdf = rc.p_cdf;
    }
    if (above) {
        // the row contexts keep pointers into the above arrays; the first row context of every
        // tile row remembers the allocation (released at close)
        fe->p_above_keep = above;
    }
    fe->i_workers = cfg->i_threads;
    if (ok) {
        fe->pp_search = (lumo_search_t **)lumo_malloc((size_t)fe->i_workers * sizeof(lumo_search_t *));
        ok = fe->pp_search != nullptr;
        for (int i = 0; ok && i < fe->i_workers; i++) ok = (fe->pp_search[i] = lumo_search_create(fe)) != nullptr;
    }
    if (!ok) {
        fprintf(stderr, "frame encoder: out of memory\n");
        lumo_frame_enc_close(fe);
        return nullptr;
    }
    return fe;
}

void lumo_frame_enc_close(lumo_frame_enc_t *fe)
{
    if (!fe) return;
    if (fe->pp_search)
        for (int i = 0; i < fe->i_workers; i++) lumo_search_destroy(fe->pp_search[i]);
    lumo_free(fe->pp_search);
    if (fe->p_rows)
        for (int i = 0; i < fe->i_rows_ctx; i++) {
            lumo_free(fe->p_rows[i].p_left_mem);
            delete fe->p_rows[i].p_cdf;
        }
    lumo_free(fe->p_rows);
    if (fe->p_above_keep) {
        auto *above = static_cast<std::vector<lumo_syntax_tile_t> *>(fe->p_above_keep);
        for (auto &a : *above) lumo_syntax_tile_close(&a);
        delete above;
    }
    lumo_free(fe->p_src_mem);
    lumo_free(fe->p_rec_mem);
    lumo_free(fe->p_nodes);
    if (fe->fs.p_blocks) lumo_frame_state_free(&fe->fs);
    lumo_tx_kernels_free(&fe->k);
    lumo_intra_tools_close(fe->p_tools);
    delete fe;
}

// In-loop filter decisions on the finished reconstruction: deblocking levels, then the CDEF
// strengths; both filters are applied to the reconstruction as a decoder applies them.
static int filter_frame(lumo_frame_enc_t *fe)
{
    lumo_lf_frame_t lf{};
    lf.p_hdr = &fe->hdr, lf.p_seq = &fe->seq, lf.p_fs = &fe->fs;
    lumo_lf_pic_t src{};
    for (int p = 0; p < fe->i_planes; p++) {
        lf.p_plane[p] = fe->rec[p].p, lf.i_stride[p] = fe->rec[p].i_stride;
        src.p_plane[p] = fe->src[p].p, src.i_stride[p] = fe->src[p].i_stride;
        src.i_w[p] = fe->src[p].i_w, src.i_h[p] = fe->src[p].i_h;
    }
    memset(fe->hdr.lf.i_level, 0, sizeof(fe->hdr.lf.i_level));
    if (fe->cfg.b_deblock && lumo_pick_deblock_levels(&fe->dbk, &lf, &fe->hdr, &src, fe->cfg.i_preset) < 0) {
        fprintf(stderr, "frame encoder: out of memory in the deblocking search\n");
        return -1;
    }
    lumo_cdef_decide_t cd{fe->cfg.i_preset, fe->i_chroma_weight, lumo_cdef_lambda(fe->hdr.i_base_q_idx)};
    if (lumo_pick_cdef(&fe->cdef, &lf, &fe->hdr, &fe->fs, &src, &cd) < 0) {
        fprintf(stderr, "frame encoder: out of memory in the CDEF search\n");
        return -1;
    }
    return 0;
}

int lumo_frame_enc_encode(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header)
{
    // source copy, extended to whole SBs by repeating the last column and row
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        lumo_fe_plane_t &d = fe->src[p];
        const int aw = (fe->i_sb_cols * fe->i_sb_size) >> sx, ah = (fe->i_sb_rows * fe->i_sb_size) >> sy;
        if (src[p].i_w != d.i_w || src[p].i_h != d.i_h || !src[p].p) {
            fprintf(stderr, "frame encoder: plane %d is %dx%d, expected %dx%d\n", p, src[p].i_w, src[p].i_h, d.i_w,
                    d.i_h);
            return -1;
        }
        for (int y = 0; y < ah; y++) {
            uint8_t *row = d.p + (ptrdiff_t)y * d.i_stride;
            if (y < d.i_h) memcpy(row, src[p].p + (ptrdiff_t)y * src[p].i_stride, (size_t)d.i_w);
            else memcpy(row, d.p + (ptrdiff_t)(d.i_h - 1) * d.i_stride, (size_t)d.i_w);
            memset(row + d.i_w, row[d.i_w - 1], (size_t)(aw - d.i_w));
        }
    }
    lumo_frame_hdr_t &h = fe->hdr;
    h.i_order_hint = fe->seq.i_order_hint_bits ? fe->i_frame_count & ((1 << fe->seq.i_order_hint_bits) - 1) : 0;
    if (lumo_frame_hdr_derive(&h, &fe->seq, &fe->slots)) return -1;
    lumo_frame_state_reset(&fe->fs);
    // the records live in per-SB regions of the pools; the walks may read any of them
    fe->fs.i_block_count = fe->fs.i_block_cap, fe->fs.i_tu_count = fe->fs.i_tu_cap;
    fe->fs.i_coeff_count = fe->fs.i_coeff_cap;
    lumo_cdf_set_t *frame_cdf = new lumo_cdf_set_t;
    lumo_cdf_init_default(frame_cdf, h.i_base_q_idx);
    lumo_sb_frame_setup(fe, frame_cdf);
    delete frame_cdf;
    if (lumo_intra_tools_frame_begin(fe)) return -1;

    wavefront_t wf;
    wf.fe = fe;
    wf.state.assign((size_t)fe->i_sb_cols * fe->i_sb_rows, 0);
    wf.remaining = fe->i_sb_cols * fe->i_sb_rows;
    const int nthreads = std::min(fe->i_workers, wf.remaining);
    if (nthreads <= 1) {
        wf.worker(fe->pp_search[0]);
    } else {
        std::vector<std::thread> th;
        for (int i = 0; i < nthreads; i++) th.emplace_back([&wf, fe, i] { wf.worker(fe->pp_search[i]); });
        for (auto &t : th) t.join();
    }
    if (wf.failed) return -1;
    // frames that allow intra block copy code no in-loop filters
    if (!fe->hdr.b_allow_intrabc && filter_frame(fe)) return -1;
    if (lumo_frame_write(fe, b_seq_header)) return -1;
    lumo_ref_slots_update(&fe->slots, &fe->seq, &fe->hdr, nullptr, nullptr);
    fe->i_frame_count++;
    return 0;
}
