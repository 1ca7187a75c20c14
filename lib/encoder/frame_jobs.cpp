// The bodies of a frame encoder's superblock jobs: SB encode, and the filter stage of each SB.
#include "encoder/frame_jobs.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "encoder/frame_decide.h"
#include "encoder/frame_sched.h"
#include "encoder/frame_write.h"
#include "encoder/mvpred.h"
#include "encoder/pipeline_rules.h"
#include "encoder/sb_enc.h"
#include "filters/cdef_decide.h"
#include "filters/filter_switches.h"
#include "filters/lf_decide.h"
#include "filters/lr_decide.h"

int lumo_fe_run_encode(lumo_job_t *job, void *w)
{
    lumo_frame_enc_t *fe = static_cast<lumo_frame_enc_t *>(job->p_owner);
    const int rc = lumo_sb_encode(fe, fe->pp_search[static_cast<lumo_fe_worker_t *>(w)->index], job->i_arg0,
                                  job->i_arg1);
    if (rc) {
        // the SB counts as done all the same, so the frame still ends; its result is a failure
        std::lock_guard<std::mutex> lk(*fe->p_sched->p_mu);
        fe->p_sched->failed = 1;
    }
    return rc;
}

namespace {

// Copies an area of every plane between two pictures of the frame encoder's layout (luma sample
// coordinates, clipped to the padded picture).
void copy_area(const lumo_frame_enc_t *fe, const lumo_fe_plane_t *to, const lumo_fe_plane_t *from, int x0,
               int y0, int x1, int y1)
{
    const int aw = fe->i_sb_cols * fe->i_sb_size, ah = fe->i_sb_rows * fe->i_sb_size;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, aw), y1 = std::min(y1, ah);
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const int px0 = x0 >> sx, px1 = (x1 + sx) >> sx, py0 = y0 >> sy, py1 = (y1 + sy) >> sy;
        for (int y = py0; y < py1; y++)
            memcpy(to[p].p + (ptrdiff_t)y * to[p].i_stride + px0,
                   from[p].p + (ptrdiff_t)y * from[p].i_stride + px0, (size_t)(px1 - px0));
    }
}

struct filter_ctx_t {
    lumo_lf_frame_t lf; // the picture being filtered
    lumo_lf_pic_t src;
    lumo_cdef_src_t dbk;
    lumo_lf_frame_t work;
    lumo_cdef_decide_t cd;
};

filter_ctx_t filter_ctx(lumo_frame_enc_t *fe)
{
    filter_ctx_t x{};
    x.lf.p_hdr = &fe->hdr, x.lf.p_seq = &fe->seq, x.lf.p_fs = &fe->fs;
    x.work = x.lf;
    for (int p = 0; p < fe->i_planes; p++) {
        x.lf.p_plane[p] = fe->out[p].p, x.lf.i_stride[p] = fe->out[p].i_stride;
        x.work.p_plane[p] = fe->work[p].p, x.work.i_stride[p] = fe->work[p].i_stride;
        x.dbk.p_plane[p] = fe->deblocked[p].p, x.dbk.i_stride[p] = fe->deblocked[p].i_stride;
        x.src.p_plane[p] = fe->src[p].p, x.src.i_stride[p] = fe->src[p].i_stride;
        x.src.i_w[p] = fe->src[p].i_w, x.src.i_h[p] = fe->src[p].i_h;
    }
    // the frame's own lambda: B-frame streams and deeper hierarchy levels weigh rate more
    x.cd = {fe->speed.b_cdef_exhaustive, fe->speed.i_cdef_model_bits, fe->i_chroma_weight, fe->i_lambda};
    return x;
}

bool small_picture(const lumo_frame_enc_t *fe)
{
    return fe->src[0].i_w < LUMO_LF_MIN_SIZE || fe->src[0].i_h < LUMO_LF_MIN_SIZE;
}

// Deblocks SB (c, r): its vertical edges, then the horizontal edges from two 4x4 columns left of
// it to two columns left of its right edge (the rest waits for the right neighbour's vertical
// edges), as the frame-wide order would have filtered them.
void deblock_sb(lumo_frame_enc_t *fe, const filter_ctx_t &x, int c, int r)
{
    const lumo_frame_hdr_t &h = fe->hdr;
    if (h.d.b_coded_lossless || h.b_allow_intrabc || (!h.lf.i_level[0] && !h.lf.i_level[1]))
        return;
    const int m = fe->i_sb_mi;
    const int r0 = r * m, r1 = (r + 1) * m;
    const int h0 = std::max(c * m - 2, 0), h1 = c == fe->i_sb_cols - 1 ? h.d.i_mi_cols : (c + 1) * m - 2;
    for (int p = 0; p < fe->i_planes; p++) {
        if (p && !h.lf.i_level[1 + p])
            continue;
        lumo_deblock_rect(&fe->p_dsp->deblock, &x.lf, p, 0, r0, r1, c * m, (c + 1) * m);
        lumo_deblock_rect(&fe->p_dsp->deblock, &x.lf, p, 1, r0, r1, h0, h1);
    }
}

// CDEF of SB (c, r) below the decision rows. Its area and the lines right of and below it that
// the filter reads (two in every plane, four luma lines for subsampled chroma) are final deblocked
// samples now, none of them through CDEF yet, so they are kept for the filter to read; left and
// above, earlier SBs kept them.
void cdef_sb(lumo_frame_enc_t *fe, const filter_ctx_t &x, int c, int r)
{
    const int S = fe->i_sb_size;
    copy_area(fe, fe->deblocked, fe->out, c * S, r * S, (c + 1) * S + 4, (r + 1) * S + 4);
    const int n64 = S / 64;
    const int fb_rows = (fe->i_mi_rows + 15) >> 4, fb_cols = (fe->i_mi_cols + 15) >> 4;
    for (int i = 0; i < n64; i++)
        for (int j = 0; j < n64; j++) {
            const int fbr = r * n64 + i, fbc = c * n64 + j;
            if (fbr < fb_rows && fbc < fb_cols)
                (void)lumo_cdef_choose_block(&fe->p_dsp->cdef, &x.lf, &fe->hdr, &fe->fs, &x.src, &x.cd,
                                             &x.dbk, &x.work, fbr, fbc);
        }
}

int64_t thread_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Adds the processor time of the worker since *t0 to a part of the filter stage; *t0 moves on.
void charge(lumo_frame_enc_t *fe, lumo_filter_part_e part, int64_t *t0)
{
    const int64_t t = thread_ns();
    fe->i_filter_ns[part].fetch_add(t - *t0, std::memory_order_relaxed);
    *t0 = t;
}

// Settles deblocking levels from rows 0..rf and the CDEF list from the rows above rf (all rows
// when rf is the last), filtering those rows.
int decide_filters(lumo_frame_enc_t *fe, const filter_ctx_t &x, int rf)
{
    const int m = fe->i_sb_mi, S = fe->i_sb_size;
    int64_t t0 = thread_ns();
    // overlays repeat a picture already filtered once: they keep it as coded
    const bool deblock = fe->cfg.b_deblock && fe->i_la_type != 4;
    if (deblock && lumo_pick_deblock_levels_rows(&fe->p_dsp->deblock, &x.lf, &fe->hdr, &x.src,
                                                 fe->speed.i_deblock_search, (rf + 1) * m) < 0) {
        lumo_log(stderr, "frame encoder: out of memory in the deblocking search\n");
        return -1;
    }
    charge(fe, LUMO_FILTER_DEBLOCK_DECIDE, &t0);
    copy_area(fe, fe->deblocked, fe->out, 0, 0, fe->i_sb_cols * S, (rf + 1) * S);
    const bool all = rf == fe->i_sb_rows - 1;
    const int fb_rows = all ? (fe->i_mi_rows + 15) >> 4 : rf * S / 64;
    const int rc = lumo_pick_cdef_rows(&fe->p_dsp->cdef, &x.lf, &fe->hdr, &fe->fs, &x.src, &x.cd, fb_rows);
    charge(fe, LUMO_FILTER_CDEF_DECIDE, &t0);
    if (rc < 0) {
        lumo_log(stderr, "frame encoder: out of memory in the CDEF search\n");
        return -1;
    }
    return 0;
}

} // namespace

// Restoration units, and the CDEF list the decision rows will fill.
int lumo_frame_filters_restart(lumo_frame_enc_t *fe)
{
    const lumo_lr_cfg_t lrc{&fe->speed, fe->i_la_level, fe->cfg.i_lr, fe->b_allintra, fe->i_lambda, 0};
    if (lumo_lr_begin_frame(&fe->p_lr, &lrc, &fe->seq, &fe->hdr, &fe->p_dsp->lr))
        return -1;
    fe->p_sched->b_lr_wide = lumo_lr_frame_unit_size(fe->p_lr) > fe->i_sb_size;
    const filter_ctx_t x = filter_ctx(fe);
    return lumo_pick_cdef_rows(&fe->p_dsp->cdef, &x.lf, &fe->hdr, &fe->fs, &x.src, &x.cd, 0) < 0 ? -1 : 0;
}

namespace {

// Copies the rows of the filtered picture that became final (luma rows from the top, chroma rows to
// match) into out_pic, repeating the edge samples into its border; done: every row, with the top
// and bottom borders. Only the last filter job of a row calls it, so the rows copied need no lock;
// later frames read them once the job's completion has published them.
void publish_rows(lumo_frame_enc_t *fe, int rows, bool done)
{
    if (!fe->out_pic[0].p)
        return;
    for (int p = 0; p < fe->i_planes; p++) {
        const int sx = p ? fe->i_ss_x : 0, sy = p ? fe->i_ss_y : 0;
        const lumo_fe_plane_t &o = fe->out_pic[p];
        const int w = o.i_w, h = o.i_h, ex = fe->i_out_border >> sx, ey = fe->i_out_border >> sy;
        const int to = done ? h : std::min(h, rows >> sy);
        const lumo_fe_plane_t &from = fe->out[p];
        for (int y = fe->i_rows_copied[p]; y < to; y++) {
            uint8_t *row = o.p + (ptrdiff_t)y * o.i_stride;
            memcpy(row, from.p + (ptrdiff_t)y * from.i_stride, (size_t)w);
            memset(row - ex, row[0], (size_t)ex);
            memset(row + w, row[w - 1], (size_t)ex);
        }
        const size_t span = (size_t)w + 2 * (size_t)ex;
        if (fe->i_rows_copied[p] == 0 && to > 0)
            for (int y = 1; y <= ey; y++)
                memcpy(o.p - (ptrdiff_t)y * o.i_stride - ex, o.p - ex, span);
        if (done)
            for (int y = 1; y <= ey; y++)
                memcpy(o.p + (ptrdiff_t)(h - 1 + y) * o.i_stride - ex,
                       o.p + (ptrdiff_t)(h - 1) * o.i_stride - ex, span);
        fe->i_rows_copied[p] = std::max(fe->i_rows_copied[p], to);
    }
}

int final_rows_after(const lumo_frame_enc_t *fe, int r)
{
    return lumo_pipeline_final_rows(r, lumo_frame_filter_row(fe), fe->i_sb_size,
                                    small_picture(fe) || fe->hdr.b_allow_intrabc,
                                    lumo_lr_final_rows(fe->p_lr));
}

// End of the frame (after the filter stage of its last SB): the frame is written and the
// filtered picture becomes the reconstruction.
int finish_frame(lumo_frame_enc_t *fe, bool failed)
{
    int rc = failed ? -1 : 0;
    lumo_finish_filter_switches(fe->p_lr, &fe->hdr, &fe->fs, &fe->seq);
    fe->frame_stats = lumo_row_stats_t{};
    for (int i = 0; i < fe->i_rows_ctx; i++)
        lumo_row_stats_merge(&fe->frame_stats, &fe->p_rows[i].stats);
    lumo_motion_samples_end(fe);
    // an overlay is written only when it is worth more than its hidden copy shown again; shown,
    // its reconstruction is that picture (it is stored in no slot, so nothing else changes)
    fe->i_shown_slot = !rc && fe->b_overlay_choice ? lumo_overlay_decide(fe, fe->out) : -1;
    if (fe->i_shown_slot >= 0) {
        const lumo_recon_ref_t &alt = fe->refs[fe->i_shown_slot];
        for (int p = 0; p < fe->i_planes; p++)
            for (int y = 0; y < fe->out[p].i_h; y++)
                memcpy(fe->out[p].p + (ptrdiff_t)y * fe->out[p].i_stride,
                       alt.p_plane[p] + (ptrdiff_t)y * alt.i_stride[p], (size_t)fe->out[p].i_w);
        if (lumo_frame_write_shown(fe, fe->i_shown_slot))
            rc = -1;
    } else if (!rc && lumo_frame_write(fe, fe->p_sched->b_seq_header)) {
        rc = -1;
    }
    // what the decoder keeps of the frame's motion for the temporal candidates of later frames
    if (!rc && fe->i_shown_slot < 0 && fe->p_mv_slots &&
        lumo_mvpred_end_frame(fe->p_mv_slots, &fe->seq, &fe->hdr, &fe->fs)) {
        lumo_log(stderr, "frame encoder: out of memory storing the frame's motion\n");
        rc = -1;
    }
    lumo_ref_slots_update(&fe->slots, &fe->seq, &fe->hdr, nullptr, nullptr);
    fe->i_frame_count++;
    std::swap(fe->p_rec_mem, fe->p_out_mem);
    for (int p = 0; p < 3; p++)
        std::swap(fe->rec[p], fe->out[p]);
    return rc;
}

} // namespace

int lumo_fe_run_filter(lumo_job_t *job, void *)
{
    lumo_frame_enc_t *fe = static_cast<lumo_frame_enc_t *>(job->p_owner);
    const int c = job->i_arg0, r = job->i_arg1, S = fe->i_sb_size;
    const int last_c = fe->i_sb_cols - 1, last_r = fe->i_sb_rows - 1;
    copy_area(fe, fe->out, fe->rec, c * S, r * S, (c + 1) * S, (r + 1) * S);
    int rc = 0;
    // frames that allow intra block copy code no in-loop filters
    if (!small_picture(fe) && !fe->hdr.b_allow_intrabc) {
        const filter_ctx_t x = filter_ctx(fe);
        const int rf = lumo_frame_filter_row(fe);
        if (r == rf && c == last_c) {
            rc = decide_filters(fe, x, rf);
        } else if (r > rf) {
            int64_t t0 = thread_ns();
            deblock_sb(fe, x, c, r);
            charge(fe, LUMO_FILTER_DEBLOCK, &t0);
            if (c > 0)
                cdef_sb(fe, x, c - 1, r - 1);
            if (c == last_c)
                cdef_sb(fe, x, c, r - 1);
            if (r == last_r) {
                if (c > 0)
                    cdef_sb(fe, x, c - 1, r);
                if (c == last_c)
                    cdef_sb(fe, x, c, r);
            }
            charge(fe, LUMO_FILTER_CDEF, &t0);
        }
        // restoration of the unit rows that the rows now through CDEF complete
        if (!rc && c == last_c && r >= rf) {
            int64_t t0 = thread_ns();
            (void)lumo_lr_decide_rows(fe->p_lr, &x.lf, &x.dbk, &x.src, r == last_r ? r + 1 : r);
            charge(fe, LUMO_FILTER_RESTORE, &t0);
        }
    }
    if (c == last_c && r < last_r)
        publish_rows(fe, fe->i_rows_final = final_rows_after(fe, r), false);
    if (c == last_c && r == last_r) {
        publish_rows(fe, 0, true);
        bool failed;
        {
            std::lock_guard<std::mutex> lk(*fe->p_sched->p_mu);
            failed = fe->p_sched->failed || rc;
        }
        rc = finish_frame(fe, failed);
    }
    if (rc) {
        std::lock_guard<std::mutex> lk(*fe->p_sched->p_mu);
        fe->p_sched->failed = 1;
    }
    return rc;
}

void lumo_frame_cdef_reset(lumo_frame_enc_t *fe, lumo_frame_hdr_t *h)
{
    const filter_ctx_t x = filter_ctx(fe);
    (void)lumo_pick_cdef_rows(&fe->p_dsp->cdef, &x.lf, h, &fe->fs, &x.src, &x.cd, 0);
}
