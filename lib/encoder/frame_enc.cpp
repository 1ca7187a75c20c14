// Frame encoder: opening and closing its records, and the set-up of each frame before its
// wavefront starts (lib/encoder/frame_sched.cpp runs it, lib/encoder/frame_jobs.cpp holds the jobs).
#include "encoder/frame_enc.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bitstream/bitcost.h"
#include "bitstream/obu.h"
#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"
#include "common/thread_pool.h"
#include "dsp/quant.h"
#include "encoder/frame_decide.h"
#include "encoder/frame_jobs.h"
#include "encoder/frame_sched.h"
#include "encoder/frame_write.h"
#include "encoder/intra_search.h"
#include "encoder/intra_tools.h"
#include "encoder/mvpred.h"
#include "encoder/pipeline_rules.h"
#include "encoder/sb_enc.h"
#include "encoder/speed.h"
#include "filters/cdef_decide.h"
#include "filters/filter_switches.h"
#include "filters/lf_decide.h"
#include "filters/lr_decide.h"

namespace {

// Border in pixels around each luma picture; chroma planes start BORDER / 2 pixels in from their
// buffer's edge, and their stride adds BORDER to the subsampled width.
constexpr int BORDER = 64;

// Builds the decision tree of one SB: nodes for every square size down to 4x4.
lumo_sb_tree_t *build_tree(lumo_sb_tree_t *pool, int *used, int bsize)
{
    // Takes the next free node from the pool and advances *used. Nodes are laid out depth first: a
    // node, then each child's whole subtree in turn, so the pool must hold nodes_per_sb() entries.
    lumo_sb_tree_t *n = &pool[(*used)++];
    memset(n, 0, sizeof(*n));
    n->i_bsize = (uint8_t)bsize;
    n->i_partition = LUMO_PARTITION_NOTHING;
    if (bsize != LUMO_BLOCK_4X4) {
        // Maps each square size to the square one step smaller. Entries for other sizes are zero,
        // and only square sizes reach this table.
        static const uint8_t sub[LUMO_BLOCK_SIZES] = {0,
                                                      0,
                                                      0,
                                                      LUMO_BLOCK_4X4,
                                                      0,
                                                      0,
                                                      LUMO_BLOCK_8X8,
                                                      0,
                                                      0,
                                                      LUMO_BLOCK_16X16,
                                                      0,
                                                      0,
                                                      LUMO_BLOCK_32X32,
                                                      0,
                                                      0,
                                                      LUMO_BLOCK_64X64};
        // Four children per square node, so a 64x64 root gives 1 + 4 + 16 + 64 + 256 = 341 nodes.
        for (int i = 0; i < 4; i++)
            n->p_child[i] = build_tree(pool, used, sub[bsize]);
    }
    return n;
}

// Node count of one SB's tree: 1365 for 128x128 superblocks and 341 for 64x64, matching what
// build_tree takes.
int nodes_per_sb(int sb128)
{
    return sb128 ? 1 + 4 + 16 + 64 + 256 + 1024 : 1 + 4 + 16 + 64 + 256;
}

// Lagrange weight of a constant-qindex frame: dc * dc * 88 / 24, floored at 1. Examples of the
// index used: q = 20 reads index 9, q = 12 reads max(1, 2) = 2, and q = 40 reads 40.
int64_t lambda_of(int q)
{
    // the index into the DC step table follows the frame qindex, a little lower at low qindex
    const int i = q <= 30 ? std::max(q - 11, 2) : q;
    const int64_t dc = lumo_dc_q(i);
    return std::max<int64_t>(1, dc * dc * 88 / 24);
}

// Lagrange weight of a frame of a coded sequence: streams with B frames map low indexes a little
// differently, and frames deeper in the hierarchy weigh rate more.
int64_t frame_lambda(int q, int bframes, int b_idr, int level)
{
    // DC table index. With B frames, q <= 8 reads index 2 and q 9..30 reads q - 6, so q = 20 reads
    // 14. Without B frames the mapping is the same as in lambda_of.
    int i;
    if (bframes)
        i = q <= 8 ? 2 : q <= 30 ? q - 6 : q;
    else
        i = q <= 30 ? std::max(q - 11, 2) : q;
    const int64_t dc = lumo_dc_q(i);
    int64_t l = dc * dc * 88 / 24;
    // Frames that are not IDR scale by kLevel / 128 of their clamped level: levels 0..3 give 1.25,
    // level 4 gives 1.5, level 5 gives 1.625 and level 6 gives 1.75.
    if (!b_idr) {
        static const int kLevel[7] = {160, 160, 160, 160, 192, 208, 224};
        l = l * kLevel[std::clamp(level, 0, 6)] >> 7;
    }
    return std::max<int64_t>(1, l);
}

// Weight of chroma SSE against luma SSE (1/256 units): fine quantisers weigh chroma more. An
// inter frame follows the balance its reference reached instead: the further luma error lies
// above the chroma error there, the more chroma is worth (clamped to 200..384). The reference is
// the frame's first one, or at the two fastest speeds its first one on hierarchy level 1.
int chroma_weight(const lumo_frame_enc_t *fe, const lumo_fe_frame_t *fr, const lumo_frame_hdr_t &h)
{
    // Starting weight: 384 (1.5x) at qindex <= 30, 256 without chroma subsampling, and 272 with
    // it.
    int w = h.i_base_q_idx <= 30 ? 384 : (fe->i_ss_x == 0 && fe->i_ss_y == 0 ? 256 : 272);
    // Intra frames and monochrome streams keep the starting weight.
    if (h.d.b_frame_is_intra || fe->i_planes < 3)
        return w;
    for (int r = 0; r < LUMO_REFS_PER_FRAME; r++) {
        const int slot = h.i_ref_frame_idx[r];
        // Skips references outside i_ref_mask. With b_chroma_ref_level1, it also skips every slot
        // whose hierarchy level is not 1.
        if (!(fe->i_ref_mask >> r & 1) || (fe->speed.b_chroma_ref_level1 && fr->i_ref_level[slot] != 1))
            continue;
        const double *m = fr->d_ref_mse[slot];
        // A negative MSE marks the reference's balance as unknown, so that reference is skipped.
        if (m[0] < 0 || m[1] < 0 || m[2] < 0)
            continue;
        // v = 256 * (4 * Y / (U + V))^0.3, with the denominator floored at 0.0001. For Y = 10 and
        // U + V = 40 the ratio is 1 and v = 256. A ratio of 2 gives about 315.
        const double v = 256.0 * std::pow(4.0 * m[0] / std::max(m[1] + m[2], 0.0001), 0.3);
        // Clamped to 200..384. The first usable reference decides, because of the break that
        // follows.
        w = (int)std::clamp(v, 200.0, 384.0);
        break;
    }
    return w;
}

} // namespace

// Logs and returns false when loop restoration is on, its unit is larger than the SB, and the
// filter decision row is below 2.
bool lumo_filter_config_check(int b_lr_on, int lr_unit_size, int sb_size, int filter_row)
{
    if (b_lr_on && lr_unit_size > sb_size && filter_row < 2) {
        lumo_log(stderr, "Wrong cdef & lr configuration!!\n");
        return false;
    }
    return true;
}

// The filter decision row doubles for 64x64 SBs in all-intra coding; otherwise it is the speed
// setting's row count.
int lumo_filter_decision_row(int rows, int sb_size, int b_allintra)
{
    return sb_size == 64 && b_allintra ? 2 * rows : rows;
}

// Changes the constant quantiser, optionally with per-SB indexes and lambdas. A map needs qindex
// >= 1 and i_res_log2 in 0..3. Nothing is changed while a frame is in flight.
int lumo_frame_enc_set_qp(lumo_frame_enc_t *fe, int qindex, const lumo_fe_qp_map_t *map)
{
    if (qindex < 0 || qindex > 255 || (map && (qindex == 0 || map->i_res_log2 < 0 || map->i_res_log2 > 3))) {
        lumo_log(stderr, "frame encoder: qindex %d with%s map refused\n", qindex, map ? "" : "out a");
        return -1;
    }
    if (fe->p_sched && fe->p_sched->running) {
        lumo_log(stderr, "frame encoder: quantiser changed while a frame is in flight\n");
        return -1;
    }
    const int n_sb = fe->i_sb_cols * fe->i_sb_rows;
    if (map) {
        // every SB must be reachable from the previous one by whole delta steps
        const int r = 1 << map->i_res_log2;
        for (int i = 0; i < n_sb; i++)
            if (map->p_qindex[i] < 1 || (map->p_qindex[i] - qindex) % r != 0) {
                lumo_log(stderr, "frame encoder: SB %d index %d is off the delta-q grid of %d\n", i,
                         map->p_qindex[i], qindex);
                return -1;
            }
        // Copies one byte of index and one int64 lambda per SB. Without a map the old tables stay,
        // but b_sb_map = 0 turns them off.
        memcpy(fe->p_sb_qindex, map->p_qindex, (size_t)n_sb);
        memcpy(fe->p_sb_lambda, map->p_lambda, (size_t)n_sb * sizeof(int64_t));
    }
    fe->b_sb_map = map != nullptr;
    fe->cfg.i_qindex = qindex;
    fe->hdr.i_base_q_idx = qindex;
    fe->hdr.b_delta_q_present = map != nullptr;
    fe->hdr.i_delta_q_res = map ? map->i_res_log2 : 0;
    // The frame lambda and chroma weight go back to the constant-qindex defaults; chroma_weight
    // uses the same starting formula.
    fe->i_lambda = lambda_of(qindex);
    fe->i_chroma_weight = qindex <= 30 ? 384 : (fe->i_ss_x == 0 && fe->i_ss_y == 0 ? 256 : 272);
    return 0;
}

// Opens with a pool of its own and without all-intra coding.
lumo_frame_enc_t *lumo_frame_enc_open(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg)
{
    return lumo_frame_enc_open_on(seq, cfg, nullptr, 0);
}

lumo_frame_enc_t *lumo_frame_enc_open_on(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg,
                                         lumo_thread_pool_t *pool, int b_allintra)
{
    // Refuses anything but 8-bit video, and qindex or thread counts outside 0..255 and 1..64.
    if (seq->i_bit_depth != 8) {
        lumo_log(stderr, "frame encoder: only 8-bit video is coded\n");
        return nullptr;
    }
    if (cfg->i_qindex < 0 || cfg->i_qindex > 255 || cfg->i_threads < 1 || cfg->i_threads > 64) {
        lumo_log(stderr, "frame encoder: qindex %d or thread count %d out of range\n", cfg->i_qindex,
                 cfg->i_threads);
        return nullptr;
    }
    lumo_frame_enc_t *fe = lumo_new<lumo_frame_enc_t>();
    if (!fe)
        return nullptr;
    fe->seq = *seq;
    fe->cfg = *cfg;
    lumo_ref_slots_reset(&fe->slots);
    fe->i_planes = seq->b_mono_chrome ? 1 : 3;
    fe->i_ss_x = seq->i_subsampling_x, fe->i_ss_y = seq->i_subsampling_y;
    // SB size in 4x4 units (32 or 16), then in pixels (128 or 64).
    fe->i_sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
    fe->i_sb_size = fe->i_sb_mi * 4;
    fe->b_allintra = b_allintra;
    // Uses the caller's speed settings as given, or derives them from the preset and the
    // resolution class of the maximum picture size.
    fe->speed = cfg->p_speed ? *cfg->p_speed
                             : lumo_speed_derive(cfg->i_preset, 0,
                                                 lumo_resolution_class(seq->i_max_width, seq->i_max_height),
                                                 b_allintra);
    fe->cfg.p_speed = nullptr; // the copy is the frame encoder's own
    fe->i_res_class = fe->speed.i_res_class;
    // The result of the check below is only logged; opening goes on either way.
    fe->i_filter_row = lumo_filter_decision_row(fe->speed.i_filter_rows, fe->i_sb_size, b_allintra);
    (void)lumo_filter_config_check(
        seq->b_enable_restoration && (cfg->i_lr & 7) && fe->speed.i_lr_max_level >= 0,
        lumo_lr_unit_size_for(fe->i_sb_size, b_allintra, 0), fe->i_sb_size, fe->i_filter_row);

    // The frame header of every frame: KEY, shown, constant qindex, in-loop filters off.
    lumo_frame_hdr_t &h = fe->hdr;
    // The header is zeroed, then set to a key frame. A refresh mask of 0xFF refreshes all eight
    // slots.
    memset(&h, 0, sizeof(h));
    h.i_frame_type = LUMO_KEY_FRAME;
    h.b_show_frame = 1;
    h.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    h.i_refresh_frame_flags = 0xFF;
    h.b_disable_frame_end_update_cdf = 1;
    h.i_base_q_idx = cfg->i_qindex;
    h.cdef.i_damping = 3;
    h.b_tx_mode_select = 1; // intra blocks choose their transform size (one level down at most)
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
        h.gm[r].i_type = LUMO_WM_IDENTITY;
    // Uniform tile grid with at least one tile column and one tile row.
    lumo_tile_info_uniform(&h.tile, seq, seq->i_max_width, seq->i_max_height, std::max(1, cfg->i_tile_cols),
                           std::max(1, cfg->i_tile_rows));
    // lumo_frame_hdr_derive fills h.d, including the mi dimensions read next. A failure frees the
    // encoder.
    if (lumo_frame_hdr_derive(&h, seq, &fe->slots)) {
        lumo_delete(fe);
        return nullptr;
    }
    fe->i_mi_cols = h.d.i_mi_cols, fe->i_mi_rows = h.d.i_mi_rows;
    // i_scc_frame later sets each frame's switches: screen-content tools when it is above 0, intra
    // block copy when it is at least 2.
    fe->i_scc_frame = fe->cfg.i_scc_tools;
    if (lumo_intra_tools_open(fe, &fe->p_tools)) {
        lumo_log(stderr, "frame encoder: out of memory\n");
        lumo_delete(fe);
        return nullptr;
    }
    // SB counts round up. For example, 1080 rows are 270 mi rows; with 16 mi per SB, (270 + 15) /
    // 16 = 17 SB rows.
    fe->i_sb_cols = (fe->i_mi_cols + fe->i_sb_mi - 1) / fe->i_sb_mi;
    fe->i_sb_rows = (fe->i_mi_rows + fe->i_sb_mi - 1) / fe->i_sb_mi;
    // Pictures of more than 1024 SBs in either direction are refused.
    if (fe->i_sb_cols > 1024 || fe->i_sb_rows > 1024) {
        lumo_log(stderr, "frame encoder: picture too large\n");
        lumo_delete(fe);
        return nullptr;
    }
    // Each SB column belongs to the last tile whose starting mi column is at or before its first
    // mi column. With tiles starting at mi 0 and 64 and 16 mi per SB, SB column 4 falls in tile 1.
    for (int c = 0; c < fe->i_sb_cols; c++) {
        int tc = 0;
        while (tc + 1 < h.tile.i_cols && h.d.i_mi_col_starts[tc + 1] <= c * fe->i_sb_mi)
            tc++;
        fe->i_tile_of_col[c] = tc;
    }
    for (int r = 0; r < fe->i_sb_rows; r++) {
        int tr = 0;
        while (tr + 1 < h.tile.i_rows && h.d.i_mi_row_starts[tr + 1] <= r * fe->i_sb_mi)
            tr++;
        fe->i_tile_row_of_row[r] = tr;
    }
    fe->i_lambda = lambda_of(cfg->i_qindex);
    fe->i_chroma_weight = cfg->i_qindex <= 30 ? 384 : (fe->i_ss_x == 0 && fe->i_ss_y == 0 ? 256 : 272);
    fe->b_sb_map = 0;

    // A DSP table of its own is initialised only when the caller passes none.
    if (!cfg->p_dsp)
        lumo_dsp_init(&fe->own_dsp, cfg->i_cpu);
    fe->p_dsp = cfg->p_dsp ? cfg->p_dsp : &fe->own_dsp;
    fe->b_tu_start = 1;
    fe->p_frame_cdf = lumo_new<lumo_cdf_set_t>();
    fe->p_saved_cdf = lumo_new<lumo_cdf_set_t>();
    // From here each step runs only while ok holds. A failure skips the remaining steps, and close
    // releases what was obtained.
    bool ok =
        fe->p_frame_cdf && fe->p_saved_cdf &&
        lumo_tx_kernels_init(&fe->k, fe->p_dsp, h.i_delta_q_y_dc, h.i_delta_q_u_dc, h.i_delta_q_u_ac) == 0;
    const int n_sb = fe->i_sb_cols * fe->i_sb_rows;
    const int m = fe->i_sb_mi;
    // levels of an SB never exceed its samples (each plane's area is coded once; the
    // search rolls back what it does not keep), plus room for one more transform block
    const int sbs = fe->i_sb_size;
    // Both chroma planes of one SB. For a 64x64 SB in 4:2:0 this is 2 * 32 * 32 = 2048, so the SB
    // gets 4096 + 2048 + 1024 = 7168 coefficients.
    const int chroma_area = fe->i_planes > 1 ? 2 * (sbs >> fe->i_ss_x) * (sbs >> fe->i_ss_y) : 0;
    fe->i_coeffs_per_sb = (uint32_t)(sbs * sbs + chroma_area + 1024);
    if (ok) {
        // every SB owns a region of the record pools, so SBs can be coded in any valid order
        ok = lumo_frame_state_alloc(&fe->fs, fe->i_mi_cols, fe->i_mi_rows, (size_t)fe->i_coeffs_per_sb * n_sb,
                                    lumo_palette_map_bytes(fe)) == 0;
        // (the per-4x4 grid is padded to 32 units, so every SB's region fits)
        ok = ok && fe->fs.i_block_cap >= n_sb * m * m && fe->fs.i_tu_cap >= n_sb * m * m * 3;
    }
    fe->i_nodes_per_sb = nodes_per_sb(seq->b_use_128x128_superblock);
    if (ok) {
        fe->p_nodes =
            (lumo_sb_tree_t *)lumo_malloc((size_t)n_sb * fe->i_nodes_per_sb * sizeof(lumo_sb_tree_t));
        ok = fe->p_nodes != nullptr;
        // Each SB's tree is built in its own slice of p_nodes, at the offset i * i_nodes_per_sb.
        for (int i = 0; ok && i < n_sb; i++) {
            int used = 0;
            build_tree(fe->p_nodes + (size_t)i * fe->i_nodes_per_sb, &used,
                       seq->b_use_128x128_superblock ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64);
        }
    }
    // pictures padded to whole SBs plus a border
    const int aw = fe->i_sb_cols * fe->i_sb_size + 2 * BORDER,
              ah = fe->i_sb_rows * fe->i_sb_size + 2 * BORDER;
    // The chroma planes take the subsampled padded size plus BORDER in each direction.
    size_t plane_bytes[3] = {(size_t)aw * ah, 0, 0};
    if (fe->i_planes > 1)
        plane_bytes[1] = plane_bytes[2] =
            (size_t)((aw >> fe->i_ss_x) + BORDER) * ((ah >> fe->i_ss_y) + BORDER);
    const size_t total = plane_bytes[0] + plane_bytes[1] + plane_bytes[2];
    if (ok) {
        // Five pictures of the same layout: source, reconstruction, output, deblocked and work.
        fe->p_src_mem = (uint8_t *)lumo_malloc(total);
        fe->p_rec_mem = (uint8_t *)lumo_malloc(total);
        fe->p_out_mem = (uint8_t *)lumo_malloc(total);
        fe->p_dbk_mem = (uint8_t *)lumo_malloc(total);
        fe->p_work_mem = (uint8_t *)lumo_malloc(total);
        ok = fe->p_src_mem && fe->p_rec_mem && fe->p_out_mem && fe->p_dbk_mem && fe->p_work_mem;
    }
    if (ok) {
        // Planes lie one after another in each buffer at the same offsets, so plane p starts at
        // the sum of the earlier planes' sizes.
        size_t off = 0;
        for (int p = 0; p < fe->i_planes; p++) {
            const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
            const ptrdiff_t stride = p ? (aw >> sx) + BORDER : aw;
            // The picture origin sits b rows and b columns inside its plane: 64 for luma and 32
            // for chroma.
            const int b = p ? BORDER / 2 : BORDER;
            lumo_fe_plane_t *pics[5] = {fe->src, fe->rec, fe->out, fe->deblocked, fe->work};
            uint8_t *mems[5] = {fe->p_src_mem, fe->p_rec_mem, fe->p_out_mem, fe->p_dbk_mem, fe->p_work_mem};
            for (int k = 0; k < 5; k++) {
                lumo_fe_plane_t &pl = pics[k][p];
                pl.p = mems[k] + off + (size_t)b * stride + b;
                pl.i_stride = stride;
                // The visible size rounds up: a width of 1919 with horizontal subsampling gives
                // 960 chroma columns.
                pl.i_w = (seq->i_max_width + sx) >> sx;
                pl.i_h = (seq->i_max_height + sy) >> sy;
            }
            off += plane_bytes[p];
        }
    }
    // row contexts: per SB row and tile column; the above arrays belong to the tile row
    const int tcols = h.tile.i_cols;
    // One row context per SB row and tile column; i / tcols gives the SB row.
    fe->i_rows_ctx = fe->i_sb_rows * tcols;
    if (ok) {
        fe->p_rows = (lumo_row_ctx_t *)lumo_malloc((size_t)fe->i_rows_ctx * sizeof(lumo_row_ctx_t));
        ok = fe->p_rows != nullptr;
        // a failed set-up releases only what it got
        if (ok)
            memset(fe->p_rows, 0, (size_t)fe->i_rows_ctx * sizeof(lumo_row_ctx_t));
        fe->p_rate_cdf = lumo_new<lumo_cdf_set_t>();
        ok = ok && fe->p_rate_cdf != nullptr;
    }
    lumo_syntax_tile_t *above = nullptr;
    if (ok) {
        // One above context per tile row.
        above = lumo_new_array<lumo_syntax_tile_t>((size_t)h.tile.i_rows);
        ok = above != nullptr;
        fe->i_above_keep = ok ? h.tile.i_rows : 0;
        // hdr_enc is copied before the tile contexts open, because they are opened against
        // hdr_enc, not hdr.
        fe->hdr_enc = fe->hdr;
        for (int i = 0; ok && i < fe->i_above_keep; i++)
            ok = lumo_syntax_tile_open(&above[i], &fe->seq, &fe->hdr_enc, &fe->fs) == 0;
    }
    for (int i = 0; ok && i < fe->i_rows_ctx; i++) {
        lumo_row_ctx_t &rc = fe->p_rows[i];
        const int tr = fe->i_tile_row_of_row[i / tcols];
        // The row context takes a copy of its tile row's context struct. Its left arrays are then
        // replaced with seven len-byte buffers: level and DC per plane, then segment prediction.
        rc.syn = above[tr];
        const int len = rc.syn.i_ctx_len;
        rc.p_left_mem = (uint8_t *)lumo_malloc((size_t)len * 7);
        rc.p_cdf = lumo_new<lumo_cdf_set_t>();
        rc.p_costs = lumo_new<lumo_bit_costs_t>();
        if (!rc.p_left_mem || !rc.p_cdf || !rc.p_costs) {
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
    // One search object per worker thread.
    fe->i_workers = cfg->i_threads;
    if (ok)
        ok = lumo_frame_sched_open(fe) == 0;
    if (ok) {
        fe->p_pool = pool;
        // Without a caller's pool, a pool of i_threads workers is opened here and closed at close.
        if (!pool) {
            fe->p_pool = lumo_frame_enc_pool_open(cfg->i_threads);
            fe->b_own_pool = 1;
            ok = fe->p_pool != nullptr;
        }
    }
    if (ok) {
        // Per-SB work, qindex and lambda arrays; only the work array is zeroed.
        fe->p_sb_work = (int64_t *)lumo_malloc((size_t)n_sb * sizeof(int64_t));
        fe->p_sb_qindex = (uint8_t *)lumo_malloc((size_t)n_sb);
        fe->p_sb_lambda = (int64_t *)lumo_malloc((size_t)n_sb * sizeof(int64_t));
        ok = fe->p_sb_work && fe->p_sb_qindex && fe->p_sb_lambda;
        if (ok)
            memset(fe->p_sb_work, 0, (size_t)n_sb * sizeof(int64_t));
    }
    if (ok)
        ok = lumo_motion_samples_open(fe) == 0;
    if (ok) {
        fe->pp_search = (lumo_search_t **)lumo_malloc((size_t)fe->i_workers * sizeof(lumo_search_t *));
        ok = fe->pp_search != nullptr;
        for (int i = 0; ok && i < fe->i_workers; i++)
            ok = (fe->pp_search[i] = lumo_search_create(fe)) != nullptr;
    }
    // close releases whatever part of the set-up succeeded.
    if (!ok) {
        lumo_log(stderr, "frame encoder: out of memory\n");
        lumo_frame_enc_close(fe);
        return nullptr;
    }
    return fe;
}

// Waits for a frame in flight before freeing anything its workers may touch; the own pool closes
// before the memory is released.
void lumo_frame_enc_close(lumo_frame_enc_t *fe)
{
    if (!fe)
        return;
    if (fe->p_sched && fe->p_sched->running)
        (void)lumo_frame_enc_wait(fe);
    if (fe->b_own_pool)
        lumo_frame_enc_pool_close(fe->p_pool);
    lumo_delete(fe->p_sched);
    // The motion field is created at frame start only when references supply motion.
    if (fe->p_mv_field) {
        lumo_mvpred_state_close(fe->p_mv_field);
        lumo_delete(fe->p_mv_field);
    }
    if (fe->pp_search)
        for (int i = 0; i < fe->i_workers; i++)
            lumo_search_destroy(fe->pp_search[i]);
    lumo_free(fe->pp_search);
    if (fe->p_rows)
        for (int i = 0; i < fe->i_rows_ctx; i++) {
            lumo_free(fe->p_rows[i].p_left_mem);
            lumo_delete(fe->p_rows[i].p_cdf);
            lumo_delete(fe->p_rows[i].p_costs);
        }
    lumo_free(fe->p_rows);
    lumo_delete(fe->p_rate_cdf);
    lumo_delete(fe->p_frame_cdf);
    lumo_delete(fe->p_saved_cdf);
    lumo_free(fe->p_mv_costs);
    // i_above_keep is nonzero only when the above array was allocated, so only opened contexts are
    // closed.
    for (int i = 0; i < fe->i_above_keep; i++)
        lumo_syntax_tile_close(&fe->p_above_keep[i]);
    lumo_delete_array(fe->p_above_keep, (size_t)fe->i_above_keep);
    lumo_free(fe->p_src_mem);
    lumo_free(fe->p_rec_mem);
    lumo_free(fe->p_out_mem);
    lumo_free(fe->p_dbk_mem);
    lumo_free(fe->p_work_mem);
    lumo_free(fe->p_nodes);
    lumo_free(fe->p_sb_work);
    lumo_free(fe->p_sb_qindex);
    lumo_free(fe->p_sb_lambda);
    // The frame state is freed only when its allocation happened.
    if (fe->fs.p_blocks)
        lumo_frame_state_free(&fe->fs);
    lumo_tx_kernels_free(&fe->k);
    lumo_intra_tools_close(fe->p_tools);
    lumo_lr_decide_close(fe->p_lr);
    lumo_motion_samples_close(fe);
    lumo_delete(fe);
}

// Synchronous encode: starts a frame numbered by i_frame_count, then waits for it.
int lumo_frame_enc_encode(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header)
{
    if (lumo_frame_enc_start(fe, src, b_seq_header, fe->i_frame_count))
        return -1;
    return lumo_frame_enc_wait(fe);
}

// A stand-alone frame with no sequence header fields, so it keeps the encoder's own header (a key
// frame unless changed) and a zero-filled frame record.
int lumo_frame_enc_start(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header, int frame_num)
{
    lumo_fe_frame_t fr{};
    fr.p_src = src;
    fr.b_seq_header = b_seq_header;
    fr.b_tu_start = 1;
    fr.i_poc = frame_num;
    return lumo_frame_enc_start_frame(fe, &fr);
}

namespace {

// Takes the frame-level fields of a frame of a coded sequence into the frame encoder's header.
void take_frame_fields(lumo_frame_hdr_t *h, const lumo_frame_hdr_t *f)
{
    // Showing an existing frame and short reference signalling are always off here, whatever the
    // sequence frame says.
    h->b_show_existing_frame = 0;
    h->i_frame_type = f->i_frame_type;
    h->b_show_frame = f->b_show_frame;
    h->b_showable_frame = f->b_showable_frame;
    h->b_error_resilient_mode = f->b_error_resilient_mode;
    h->i_primary_ref_frame = f->i_primary_ref_frame;
    h->i_refresh_frame_flags = f->i_refresh_frame_flags;
    h->b_frame_refs_short_signaling = 0;
    memcpy(h->i_ref_frame_idx, f->i_ref_frame_idx, sizeof(h->i_ref_frame_idx));
    h->b_allow_high_precision_mv = f->b_allow_high_precision_mv;
    h->i_interpolation_filter = f->i_interpolation_filter;
    h->b_is_motion_mode_switchable = f->b_is_motion_mode_switchable;
    h->b_use_ref_frame_mvs = f->b_use_ref_frame_mvs;
    h->b_reference_select = f->b_reference_select;
    h->b_skip_mode_present = f->b_skip_mode_present;
    h->b_allow_warped_motion = f->b_allow_warped_motion;
    h->b_reduced_tx_set = f->b_reduced_tx_set;
    h->b_tx_mode_select = f->b_tx_mode_select;
    h->b_disable_frame_end_update_cdf = f->b_disable_frame_end_update_cdf;
    memcpy(h->gm, f->gm, sizeof(h->gm));
}

} // namespace

// Refused while the previous frame is still running, because the copies and tables below are
// shared with its workers.
int lumo_frame_enc_start_frame(lumo_frame_enc_t *fe, const lumo_fe_frame_t *fr)
{
    if (fe->p_sched->running) {
        lumo_log(stderr, "frame encoder: a frame is still in flight\n");
        return -1;
    }
    const lumo_fe_plane_t *src = fr->p_src;
    const int b_seq_header = fr->b_seq_header, frame_num = fr->i_poc;
    // source copy, extended to whole SBs by repeating the last column and row
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        lumo_fe_plane_t &d = fe->src[p];
        const int aw = (fe->i_sb_cols * fe->i_sb_size) >> sx, ah = (fe->i_sb_rows * fe->i_sb_size) >> sy;
        // Each plane must match the size fixed at open and have pixels.
        if (src[p].i_w != d.i_w || src[p].i_h != d.i_h || !src[p].p) {
            lumo_log(stderr, "frame encoder: plane %d is %dx%d, expected %dx%d\n", p, src[p].i_w, src[p].i_h,
                     d.i_w, d.i_h);
            return -1;
        }
        for (int y = 0; y < ah; y++) {
            uint8_t *row = d.p + (ptrdiff_t)y * d.i_stride;
            if (y < d.i_h)
                memcpy(row, src[p].p + (ptrdiff_t)y * src[p].i_stride, (size_t)d.i_w);
            else
                memcpy(row, d.p + (ptrdiff_t)(d.i_h - 1) * d.i_stride, (size_t)d.i_w);
            // The columns from i_w up to the padded width repeat the row's last pixel.
            memset(row + d.i_w, row[d.i_w - 1], (size_t)(aw - d.i_w));
        }
    }
    lumo_frame_hdr_t &h = fe->hdr;
    // Each frame sizes its tile-length fields from its own tiles: the writer stores the choice in
    // the header, and a small frame before a large one on the same encoder must not fix it.
    h.tile.i_tile_size_bytes = 0;
    const bool seq_frame = fr->p_hdr != nullptr;
    if (seq_frame) {
        take_frame_fields(&h, fr->p_hdr);
        h.i_order_hint = fr->p_hdr->i_order_hint;
    } else {
        // Without a sequence frame the order hint is frame_num modulo 2^bits: with 7 bits, frame
        // 130 gives 2.
        h.i_order_hint = fe->seq.i_order_hint_bits ? frame_num & ((1 << fe->seq.i_order_hint_bits) - 1) : 0;
    }
    if (fr->p_slots)
        fe->slots = *fr->p_slots;
    // Intra block copy is never allowed on inter frames.
    if (fe->p_tools) {
        h.b_allow_screen_content_tools = fe->i_scc_frame > 0;
        h.b_allow_intrabc = fe->i_scc_frame >= 2 && h.i_frame_type != LUMO_INTER_FRAME;
    }
    if (lumo_frame_hdr_derive(&h, &fe->seq, &fe->slots))
        return -1;
    fe->i_poc = frame_num;
    fe->i_la_type = seq_frame ? fr->i_type : 0;
    fe->i_la_level = seq_frame ? fr->i_level : 0;
    // The overlay choice is taken only for inter frames that refresh no slot.
    fe->b_overlay_choice =
        seq_frame && fr->b_overlay_choice && !h.d.b_frame_is_intra && !h.i_refresh_frame_flags;
    // -1 means the coded overlay is written; lumo_overlay_decide may set a slot later.
    fe->i_shown_slot = -1;
    // the slowest speed decides the filters of unreferenced pictures on the whole frame
    fe->i_filter_row = fe->speed.b_filter_whole_leaves && fe->i_la_level == 6
                           ? fe->i_sb_rows - 1
                           : lumo_filter_decision_row(fe->speed.i_filter_rows, fe->i_sb_size, fe->b_allintra);
    fe->b_tu_start = fr->b_tu_start;
    fe->i_ref_mask = 0;
    for (int i = 0; i < 8; i++) {
        fe->refs[i] = fr->refs[i];
        fe->i_ref_poc[i] = fr->i_ref_poc[i];
    }
    // Bit r is set when reference r's slot holds a picture and no earlier reference names the same
    // slot. For slots {0, 0, 1, ...}, bit 1 stays clear.
    if (!h.d.b_frame_is_intra) {
        // references whose slot holds a picture and that no earlier reference repeats
        for (int r = 0; r < LUMO_REFS_PER_FRAME; r++) {
            const int slot = h.i_ref_frame_idx[r];
            bool dup = !fe->refs[slot].p_plane[0];
            for (int q = 0; q < r; q++)
                dup |= h.i_ref_frame_idx[q] == slot;
            if (!dup)
                fe->i_ref_mask |= 1 << r;
        }
        // skip mode needs both of its references
        if (h.b_skip_mode_present &&
            (!h.d.b_skip_mode_allowed || !(fe->i_ref_mask >> (h.d.i_skip_mode_frame[0] - 1) & 1) ||
             !(fe->i_ref_mask >> (h.d.i_skip_mode_frame[1] - 1) & 1)))
            h.b_skip_mode_present = 0;
    }
    // The samples are emptied before the first-pass vectors are set.
    lumo_motion_samples_begin(fe);
    if (seq_frame)
        lumo_gm_from_first_pass(fe, &h, fr->i_fp_gmv_poc, fr->i_fp_gmv, fr->i_fp_gmv_count);
    fe->i_chroma_weight = chroma_weight(fe, fr, h);
    // IDR is fr->i_type == 0. Stand-alone frames use the constant-qindex lambda.
    fe->i_lambda = seq_frame ? frame_lambda(h.i_base_q_idx, fe->cfg.i_bframes, fr->i_type == 0, fr->i_level)
                             : lambda_of(h.i_base_q_idx);
    const lumo_lr_cfg_t lrc{&fe->speed, fe->i_la_level, fe->cfg.i_lr, fe->b_allintra, fe->i_lambda, 0};
    // Loop restoration is set up per frame. b_lr_wide marks units wider than an SB for the
    // scheduler.
    if (lumo_lr_begin_frame(&fe->p_lr, &lrc, &fe->seq, &h, &fe->p_dsp->lr))
        return -1;
    fe->p_sched->b_lr_wide = lumo_lr_frame_unit_size(fe->p_lr) > fe->i_sb_size;
    lumo_frame_state_reset(&fe->fs);
    // the records live in per-SB regions of the pools; the walks may read any of them
    fe->fs.i_block_count = fe->fs.i_block_cap, fe->fs.i_tu_count = fe->fs.i_tu_cap;
    fe->fs.i_coeff_count = fe->fs.i_coeff_cap;
    // the CDFs every tile starts from: the primary reference's, or the defaults
    if (fr->p_primary_cdf && h.i_primary_ref_frame != LUMO_PRIMARY_REF_NONE)
        lumo_cdf_load(fe->p_frame_cdf, fr->p_primary_cdf);
    else
        lumo_cdf_init_default(fe->p_frame_cdf, h.i_base_q_idx);
    // the slots' motion is shared by the frames of the sequence; each projects into its own field
    fe->p_mv_slots = fr->p_mvpred;
    fe->p_mvpred = nullptr;
    // The motion field is allocated once and reused; each frame projects into it from the shared
    // slots.
    if (fr->p_mvpred) {
        if (!fe->p_mv_field)
            fe->p_mv_field = lumo_new<lumo_mvpred_state_t>();
        fe->p_mvpred = fe->p_mv_field;
        if (!fe->p_mvpred || lumo_mvpred_begin_frame_from(fe->p_mvpred, fe->p_mv_slots, &fe->seq, &h)) {
            lumo_log(stderr, "frame encoder: out of memory projecting the references' motion\n");
            return -1;
        }
    }
    // references still in flight: only their final rows are read, so vectors towards them stay
    // within i_sb_ref SB rows below the block's own (less the reach of the interpolation filters)
    bool refs_in_flight = false;
    // Progress of references is tracked only for inter frames.
    for (int i = 0; i < 8; i++)
        fe->p_ref_prog[i] = h.d.b_frame_is_intra ? nullptr : fr->p_ref_prog[i];
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
        const bool wait = !h.d.b_frame_is_intra && fe->p_ref_prog[h.i_ref_frame_idx[i] & 7];
        // INT32_MAX places no limit on the vertical reach of vectors; references in flight are
        // limited by lumo_pipeline_mv_reach.
        fe->i_mv_reach_y[i] = wait ? lumo_pipeline_mv_reach(fe->cfg.i_sb_ref, fe->i_sb_size) : INT32_MAX;
        refs_in_flight |= wait;
    }
    for (int p = 0; p < 3; p++)
        fe->out_pic[p] = fr->out_pic[p];
    fe->i_out_border = fr->i_out_border;
    fe->p_out_prog = fr->p_out_prog;
    // The copy progress of each plane and the count of final rows restart at zero.
    fe->i_rows_copied[0] = fe->i_rows_copied[1] = fe->i_rows_copied[2] = 0;
    fe->i_rows_final = 0;
    if (!h.d.b_frame_is_intra) {
        if (!fe->p_mv_costs)
            fe->p_mv_costs = (lumo_mv_costs_t *)lumo_malloc(sizeof(lumo_mv_costs_t));
        if (!fe->p_mv_costs) {
            lumo_log(stderr, "frame encoder: out of memory\n");
            return -1;
        }
        // Vector costs come from the frame CDF's vector context at integer, eighth-pel or
        // quarter-pel precision.
        lumo_build_mv_costs(&fe->p_frame_cdf->mv[0], fe->p_mv_costs,
                            h.b_force_integer_mv          ? LUMO_MV_PREC_INT
                            : h.b_allow_high_precision_mv ? LUMO_MV_PREC_EPEL
                                                          : LUMO_MV_PREC_QPEL);
    }
    const lumo_mvpred_t mvp = fe->p_mvpred ? lumo_mvpred_bind(fe->p_mvpred) : lumo_mvpred_t{};
    // Every row context gets the same binding to the frame's motion field, or an empty one.
    for (int i = 0; i < fe->i_rows_ctx; i++)
        fe->p_rows[i].syn.mvpred = mvp;
    lumo_sb_frame_setup(fe, fe->p_frame_cdf);
    if (lumo_intra_tools_frame_begin(fe))
        return -1;

    // no filtering until the decision row: levels 0, no CDEF list, no block indices
    memset(h.lf.i_level, 0, sizeof(h.lf.i_level));
    // One CDEF byte per 16x16-mi unit; 0xff marks no index. Rows round up, so 270 mi rows make 17
    // rows.
    for (int r = 0; r < (fe->i_mi_rows + 15) >> 4; r++)
        memset(fe->fs.p_cdef_idx + (size_t)r * fe->fs.i_cdef_stride, 0xff,
               (size_t)((fe->i_mi_cols + 15) >> 4));
    lumo_frame_cdef_reset(fe, &h);
    // Copied after the filter levels and CDEF state are reset, so the header used during coding
    // holds them.
    fe->hdr_enc = h;
    // Each worker's reconstruction takes this frame's reference pictures, then refreshes.
    for (int i = 0; i < fe->i_workers; i++) {
        lumo_recon_t *r = fe->pp_search[i]->p_recon;
        for (int k = 0; k < 8; k++)
            r->refs[k] = fe->refs[k];
        lumo_recon_refresh(r);
    }
    // The schedule starts last, once all frame state is set.
    lumo_frame_sched_begin(fe, frame_num, b_seq_header, refs_in_flight);
    return 0;
}
