// The encoder context and its lifecycle: open, parameters, headers, encode, delayed frames, close.
#include "api/encoder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "api/coded_seq.h"
#include "api/enc_output.h"
#include "api/la_bridge.h"
#include "api/validate.h"
#include "bitstream/obu.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/frame_enc.h"
#include "encoder/frame_write.h"
#include "encoder/intra_search.h"
#include "encoder/mode_stats.h"
#include "hdr/cuva.h"
#include "quality/psnr.h"
#include "quality/report.h"
#include "quality/vmaf.h"
#include "quality/vmaf_enc.h"
#include "ratecontrol/ratecontrol.h"

#ifndef LUMO_BUILD_TAG
#define LUMO_BUILD_TAG "lumoenc"
#endif

namespace {

constexpr int kBitDepth = 8;

lumo_enc_t *context_of(lumo_t *h)
{
    return h ? static_cast<lumo_enc_t *>(h->p_ctx) : nullptr;
}

int log2_of(int v)
{
    int n = 0;
    while ((1 << (n + 1)) <= v)
        n++;
    return n;
}

// Chroma shifts of a format; i400 keeps the i420 shifts so its (unused) chroma planes exist.
int chroma_shifts(int i_csp, int *sx, int *sy)
{
    switch (i_csp) {
    case LUMO_CSP_I400:
    case LUMO_CSP_I420:
        *sx = 1, *sy = 1;
        return 0;
    case LUMO_CSP_I422:
        *sx = 1, *sy = 0;
        return 0;
    case LUMO_CSP_I444:
        *sx = 0, *sy = 0;
        return 0;
    default:
        lumo_log(stderr, "LUMO_CSP_UNKNOWN!\n");
        return -1;
    }
}

int derive_constants(lumo_enc_t *enc)
{
    const lumo_param_t &p = enc->param;
    if (chroma_shifts(p.i_csp, &enc->i_shift_x, &enc->i_shift_y) < 0)
        return -1;
    if (p.i_sb_size != 64 && p.i_sb_size != 128)
        return -1;
    enc->i_res_class = lumo_resolution_class(p.i_width, p.i_height);
    enc->i_lookahead_depth = lumo_lookahead_depth(&p);
    enc->i_sb_size = p.i_sb_size;
    enc->i_sb_log2 = log2_of(p.i_sb_size);
    enc->i_sb_cols = (p.i_width + p.i_sb_size - 1) >> enc->i_sb_log2;
    enc->i_sb_rows = (p.i_height + p.i_sb_size - 1) >> enc->i_sb_log2;
    enc->i_tile_cols_log2 = log2_of(p.i_tile_columns > 0 ? p.i_tile_columns : 1);
    enc->i_tile_rows_log2 = log2_of(p.i_tile_rows > 0 ? p.i_tile_rows : 1);
    enc->i_tile_w_sb = (enc->i_sb_cols + (1 << enc->i_tile_cols_log2) - 1) >> enc->i_tile_cols_log2;
    enc->i_tile_h_sb = (enc->i_sb_rows + (1 << enc->i_tile_rows_log2) - 1) >> enc->i_tile_rows_log2;
    enc->i_duration = lumo_packet_duration(p.i_fps_num, p.i_fps_den);
    return 0;
}

int open_pools(lumo_enc_t *enc)
{
    lumo_pic_geom_t g;
    g.i_width = enc->param.i_width;
    g.i_height = enc->param.i_height;
    g.i_csp = enc->param.i_csp;
    g.i_sb_size = enc->i_sb_size;
    g.i_shift_x = enc->i_shift_x;
    g.i_shift_y = enc->i_shift_y;
    if (lumo_pool_open(&enc->pool[LUMO_POOL_SOURCE], LUMO_POOL_SOURCE, &g) < 0 ||
        lumo_pool_open(&enc->pool[LUMO_POOL_RECON], LUMO_POOL_RECON, &g) < 0)
        return -1;
    // The held list can exceed the depth by the one picture that is about to leave it (by a few
    // more while parallel GOP coders are all busy).
    const int cap =
        enc->param.i_parallel_gop > 1 ? 2 * (enc->i_lookahead_depth + 1) : enc->i_lookahead_depth + 1;
    enc->p_held = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * cap));
    return enc->p_held ? 0 : -1;
}

void release_context(lumo_enc_t *enc)
{
    if (enc->b_ring)
        lumo_ring_close(&enc->ring);
    lumo_la_bridge_close(enc->p_la);
    enc->p_la = nullptr;
    // kept frames hold pictures of the recon pool
    lumo_cseq_close(enc->p_cseq);
    enc->p_cseq = nullptr;
    lumo_rc_close(enc->p_rc);
    enc->p_rc = nullptr;
    for (int i = 0; i < enc->i_held; i++) {
        lumo_la_bridge_wait(enc->p_held[i]);
        lumo_pic_release(enc->p_held[i]);
    }
    lumo_pic_release(enc->p_recon_out);
    lumo_gop_close(enc->p_gop);
    enc->p_gop = nullptr;
    // frames still in flight end first (a caller that closes without draining), then the
    // workers, so no job touches a frame encoder being released
    for (int i = 0; i < enc->i_fe; i++)
        if (enc->pp_fe_pic && enc->pp_fe_pic[i])
            (void)lumo_frame_enc_wait(enc->pp_fe[i]);
    lumo_frame_enc_pool_close(enc->p_pool);
    enc->p_pool = nullptr;
    // the first frame encoder owns the lock the others share: it goes last
    for (int i = enc->i_fe - 1; i >= 0; i--) {
        if (enc->pp_fe_pic[i])
            lumo_pic_release(enc->pp_fe_pic[i]);
        lumo_frame_enc_close(enc->pp_fe[i]);
    }
    if (!enc->i_fe)
        lumo_frame_enc_close(enc->p_frame_enc);
    lumo_free(enc->pp_fe);
    lumo_free(enc->pp_fe_pic);
    lumo_free(enc->pp_fe_kept);
    lumo_free(enc->p_run_stats);
    lumo_vmaf_ctx_close(enc->p_vmaf);
    lumo_ivqa_close(enc->p_weight_vmaf);
    lumo_free(enc->p_weights);
    lumo_free(enc->p_lowpass);
    lumo_free(enc->p_held);
    lumo_pool_close(&enc->pool[LUMO_POOL_RECON]);
    lumo_pool_close(&enc->pool[LUMO_POOL_SOURCE]);
    lumo_free(enc->p_handle);
    lumo_free(enc);
}

// A copied picture reaches the lookahead's input list with the next presentation number and
// becomes VMAF's reference of that number. The GOP-parallel engine keeps its own list of whole
// intra periods; its pictures are analysed alone (every one is a key frame), so screen content is
// found the same way. 0, or -1.
int accept_picture(lumo_enc_t *enc, lumo_frame_t *f)
{
    f->i_poc = enc->i_poc_next++;
    f->i_state = LUMO_PIC_NORMAL;
    if (enc->p_vmaf && lumo_vmaf_ctx_add(enc->p_vmaf, f->i_poc, f->pic.p_plane[0], f->pic.i_stride[0]) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    if (!enc->p_gop)
        return lumo_la_bridge_push(enc->p_la, f);
    if (lumo_la_bridge_prepare_alone(enc->p_la, f) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    enc->p_held[enc->i_held++] = f;
    return 0;
}

} // namespace

// The frame encoder's screen-content tools for a picture: palette and intra block copy when the
// analysis asks for the picture to be analysed for screen content.
int lumo_enc_scc_tools(const lumo_enc_t *enc, const lumo_frame_t *f)
{
    return enc->param.b_scc_tool && f->i_scc_state == 2 ? 2 : 0;
}

namespace {

// Input stage of one call with a picture. Result -1 on a refused picture, 1 when a drain
// request was served (the call ends there), 0 otherwise.
int submit_picture(lumo_enc_t *enc, const lumo_picture_t *caller_pic)
{
    const lumo_planes_t desc = lumo_planes_of(*caller_pic);
    const lumo_planes_t *in = &desc;
    const int depth = enc->param.i_stream;
    const int b_async = enc->b_ring;
    if (b_async && in->i_type == LUMO_PIC_DRAIN) {
        // The caller is about to reuse the memory of pictures it submitted.
        lumo_ring_wait_all(&enc->ring);
        return 1;
    }
    const int b_gop_engine = enc->param.i_parallel_gop > 1;
    if (b_gop_engine ? in->i_type != LUMO_PIC_NORMAL : in->i_type < LUMO_PIC_NORMAL)
        lumo_log(stderr, "Invalid input picture type : %d\n", in->i_type);
    if (lumo_pic_check_input(&enc->pool[LUMO_POOL_SOURCE].geom, in) < 0)
        return -1;
    lumo_frame_t *f = lumo_pic_take(&enc->pool[LUMO_POOL_SOURCE]);
    if (!f) {
        lumo_log(stderr, "Input picture allocation failed\n");
        return -1;
    }
    enc->i_submitted++;
    if (!b_async) {
        lumo_pic_copy_input(f, in);
        return accept_picture(enc, f);
    }
    if (lumo_ring_post(&enc->ring, f, in) < 0) {
        lumo_pic_release(f);
        lumo_log(stderr, "Input copy ring is full\n");
        return -1;
    }
    if (lumo_ring_pending(&enc->ring) >= depth)
        return accept_picture(enc, lumo_ring_pop(&enc->ring));
    return 0;
}

// What a frame encoder needs of a picture besides its samples: the block weights of the
// perceptual tunes (every picture is a shown key frame of level 0) and the CUVA statistics.
void prepare_picture(lumo_enc_t *enc, lumo_frame_enc_t *fe, int slot, lumo_frame_t *f)
{
    const lumo_param_t &p = enc->param;
    fe->i_tune = p.i_tune;
    fe->tune_map = lumo_tune_map_t{};
    if (enc->p_weight_vmaf) {
        double *w = enc->p_weights + (size_t)slot * enc->i_weight_cols * enc->i_weight_rows;
        lumo_pic_extend_borders(f); // the low-pass filter reads two samples beyond the edges
        lumo_block_weights(enc->p_weight_vmaf, &enc->dsp.analysis, 64, f->pic.p_plane[0], f->pic.i_stride[0],
                           p.i_width, p.i_height, f->i_poc, 0, 0, enc->p_lowpass, w);
        fe->tune_map = lumo_tune_map_t{w, enc->i_weight_cols, enc->i_weight_rows, 4};
    }
    fe->b_cuva = 0;
    if (enc->b_cuva) {
        const uint8_t *const planes[3] = {f->pic.p_plane[0], f->pic.p_plane[1], f->pic.p_plane[2]};
        const ptrdiff_t strides[3] = {f->pic.i_stride[0], f->pic.i_stride[1], f->pic.i_stride[2]};
        lumo_cuva_analyse(&enc->dsp.cuva, planes, strides, p.i_width, p.i_height, &enc->cuva_last);
        fe->cuva = enc->cuva_last;
        fe->b_cuva = p.i_sdr_type == 1; // CUVA SDR carries the values in the stream
    }
}

// Rate control with its side files, planning every batch the lookahead decides. 0, or -1.
int open_rate_control(lumo_enc_t *enc)
{
    const lumo_param_t &p = enc->param;
    lumo_rc_geom_t g{};
    g.i_blocks = enc->p_la->ana.i_blocks;
    g.i_la_shift = enc->p_la->ana.i_shift;
    g.i_sb_size = enc->i_sb_size, g.i_sb_cols = enc->i_sb_cols, g.i_sb_rows = enc->i_sb_rows;
    g.b_chroma = p.i_csp != LUMO_CSP_I400;
    g.b_measure = 1; // the per-frame line comes for every frame, measured or not
    g.b_allintra = p.b_allintra || p.i_keyframe_max == 1;
    if (lumo_rc_open(&enc->p_rc, &enc->settings, &g) < 0)
        return -1;
    enc->p_la->p_rc = enc->p_rc;
    return 0;
}

} // namespace

// Rate control gives the frame its QP and superblock map, from the plan and the decided frames
// that follow it in coded order. 0, or -1.
int lumo_enc_give_qp(lumo_enc_t *enc, lumo_frame_enc_t *fe, lumo_frame_t *f)
{
    constexpr int kFollowing = 64; // the longest mini-GOP with its overlays, and more
    lumo_frame_t *next[kFollowing];
    int n_next = 0;
    const lumo_lookahead_t &la = enc->p_la->la;
    for (int i = la.i_dec_head; i < la.i_dec && n_next < kFollowing; i++)
        if (la.p_dec[i]->i_state >= 0)
            next[n_next++] = la.p_dec[i];
    enc->p_rc->i_lookahead_frames = lumo_la_bridge_pending(enc->p_la);
    const lumo_rc_sb_map_t *map = nullptr;
    const int qp = lumo_rc_frame_qp(enc->p_rc, f, next, n_next, &map);
    const lumo_fe_qp_map_t m{map->i_res_log2, map->p_qp, map->p_lambda};
    return lumo_frame_enc_set_qp(fe, qp, map->b_active ? &m : nullptr);
}

namespace {

// A picture leaves the lookahead and starts as a shown KEY frame on the frame encoder at the
// start index. 0, or -1 (the picture is released).
int start_frame(lumo_enc_t *enc, lumo_frame_t *f)
{
    const int slot = enc->i_fe_start;
    lumo_frame_enc_t *fe = enc->pp_fe[slot];
    lumo_fe_plane_t src[3] = {};
    const int planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    for (int i = 0; i < planes; i++)
        src[i] = {f->pic.p_plane[i], f->pic.i_stride[i], fe->src[i].i_w, fe->src[i].i_h};
    fe->i_scc_frame = lumo_enc_scc_tools(enc, f);
    fe->b_scc_decide = fe->i_scc_frame == 2;
    prepare_picture(enc, fe, slot, f);
    if (enc->p_rc && lumo_enc_give_qp(enc, fe, f) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    if (lumo_frame_enc_start(fe, src, 1, f->i_poc) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    enc->i_frames_started++;
    enc->pp_fe_pic[slot] = f;
    enc->i_fe_start = (slot + 1) % enc->i_fe;
    enc->i_in_flight++;
    return 0;
}

} // namespace

// The quality pair of a source record and a reconstruction of the visible size.
lumo_quality_pair_t lumo_enc_quality_pair(const lumo_enc_t *enc, const lumo_frame_t *f,
                                          const lumo_fe_plane_t rec[3])
{
    lumo_quality_pair_t qp{};
    const int planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    for (int i = 0; i < planes; i++) {
        qp.p_src[i] = f->pic.p_plane[i], qp.i_src_stride[i] = f->pic.i_stride[i];
        qp.p_rec[i] = rec[i].p, qp.i_rec_stride[i] = rec[i].i_stride;
    }
    qp.i_width = enc->param.i_width, qp.i_height = enc->param.i_height;
    qp.b_chroma = planes > 1, qp.i_shift_x = enc->i_shift_x, qp.i_shift_y = enc->i_shift_y;
    return qp;
}

namespace {

} // namespace

// Rate control takes a coded frame's bits and quality (measured here when its mode plans from
// quality or the run asks for PSNR). 0, or -1.
int lumo_enc_rc_account(lumo_enc_t *enc, lumo_frame_t *f, const lumo_quality_pair_t &pair,
                        lumo_pic_quality_t *q, int64_t bits, double avg_qindex, int b_shown)
{
    const lumo_quality_fns_t qf = lumo_quality_fns_of(&enc->dsp);
    const bool measure = enc->b_measure_psnr || enc->param.rc.i_rc_mode != LUMO_RC_CQP;
    if (measure)
        lumo_measure_psnr(q, &pair, enc->i_sb_size, &qf);
    if (enc->param.b_print_ssim && lumo_measure_ssim(q, &pair, &qf) < 0)
        return -1;
    lumo_rc_frame_result_t res{};
    res.i_bits = bits;
    res.p_quality = q;
    res.b_measured = measure;
    res.d_qpa = avg_qindex >= 0 ? avg_qindex : f->rc.i_qp;
    res.b_shown = b_shown;
    return lumo_rc_frame_done(enc->p_rc, f, &res);
}

namespace {

// The oldest frame in flight ends: its temporal unit becomes the call's packet and its
// reconstruction the call's recon picture. Returns the packet bytes, or -1.
int finish_frame(lumo_enc_t *enc)
{
    const int slot = enc->i_fe_finish;
    lumo_frame_enc_t *fe = enc->pp_fe[slot];
    lumo_frame_t *f = enc->pp_fe_pic[slot];
    enc->pp_fe_pic[slot] = nullptr;
    enc->i_fe_finish = (slot + 1) % enc->i_fe;
    enc->i_in_flight--;
    if (lumo_frame_enc_wait(fe) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    double part[5];
    int64_t weighted = 0;
    lumo_search_frame_account(fe, part, &weighted);
    // the SB-wise sums of the frame are what the report counts (the workers' total is the same)
    const lumo_row_stats_t &st = fe->frame_stats;
    const double avg_qindex = st.i_sbs ? (double)st.i_qindex_sum / (double)st.i_sbs : -1;
    return lumo_enc_emit_frame(enc, f, fe->rec, fe->tu.data(), fe->tu.size(), part, st.i_weighted_blocks,
                               avg_qindex);
}

} // namespace

// Counts one frame into the run statistics by its type, level and key distance. same_context: the
// frame was coded earlier and is only shown now, so its partition and level figures are not
// counted again.
void lumo_enc_account_frame(lumo_enc_t *enc, const lumo_frame_t *f, const lumo_pic_quality_t *q, int shown,
                            int same_context, const double *part, int64_t weighted, double avg_qindex,
                            size_t bytes)
{
    lumo_frame_account_t acc{};
    // all-intra coding leaves the lookahead's type undecided: every picture is a key frame
    const bool decided = f->i_type != LUMO_TYPE_UNDECIDED;
    acc.i_type = decided ? f->i_type : static_cast<int>(LUMO_TYPE_IDR);
    acc.i_level = decided ? f->i_level : 0;
    acc.i_key_dist = decided ? f->i_poc_idr : 0;
    acc.i_overlaid_type = f->p_overlay ? f->p_overlay->i_type : -1;
    acc.b_shown = shown, acc.b_same_context = same_context;
    acc.i_qp_base = enc->p_rc ? f->rc.i_qp_base : enc->param.rc.i_qp;
    acc.p_quality = q;
    acc.d_avg_sb_qindex = avg_qindex >= 0 ? avg_qindex : (enc->p_rc ? f->rc.i_qp : enc->param.rc.i_qp);
    if (part)
        for (int i = 0; i < 5; i++)
            acc.d_part[i] = part[i];
    acc.i_weighted_blocks = weighted;
    lumo_run_stats_accumulate(enc->p_run_stats, &acc, static_cast<int64_t>(bytes));
}

namespace {

} // namespace

// A coded picture leaves: its reconstruction (planes of the visible size) becomes the call's
// recon picture, measured against the source when asked, and tu the call's packet (valid until
// the next call). Releases f. Returns the packet bytes, or -1.
int lumo_enc_emit_frame(lumo_enc_t *enc, lumo_frame_t *f, const lumo_fe_plane_t rec[3], const uint8_t *tu,
                        size_t tu_size, const double *part, int64_t weighted, double avg_qindex,
                        int64_t rc_bits)
{
    const int planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    const int64_t ts = f->pic.i_frame;
    lumo_frame_t *r = lumo_pic_take(&enc->pool[LUMO_POOL_RECON]);
    if (!r) {
        lumo_pic_release(f);
        lumo_log(stderr, "Recon picture allocation failed\n");
        return -1;
    }
    lumo_quality_pair_t qp{};
    for (int i = 0; i < planes; i++) {
        for (int y = 0; y < rec[i].i_h; y++)
            std::memcpy(r->pic.p_plane[i] + static_cast<ptrdiff_t>(y) * r->pic.i_stride[i],
                        rec[i].p + static_cast<ptrdiff_t>(y) * rec[i].i_stride, rec[i].i_w);
        qp.p_src[i] = f->pic.p_plane[i], qp.i_src_stride[i] = f->pic.i_stride[i];
        qp.p_rec[i] = r->pic.p_plane[i], qp.i_rec_stride[i] = r->pic.i_stride[i];
    }
    qp.i_width = enc->param.i_width, qp.i_height = enc->param.i_height;
    qp.b_chroma = planes > 1, qp.i_shift_x = enc->i_shift_x, qp.i_shift_y = enc->i_shift_y;
    const lumo_quality_fns_t qf = lumo_quality_fns_of(&enc->dsp);
    lumo_pic_quality_t q{};
    q.d_vmaf = -1;
    if (enc->p_vmaf) {
        lumo_vmaf_ctx_submit(enc->p_vmaf, f->i_poc, r->pic.p_plane[0], r->pic.i_stride[0]);
        q.d_vmaf = lumo_vmaf_ctx_fetch(enc->p_vmaf, f->i_poc);
    }
    if (enc->p_rc && rc_bits != LUMO_BITS_SHOWN_BEFORE) {
        // the bit-rate and quality modes plan from every frame's quality; rate control prints the
        // per-frame line
        const int64_t bits = rc_bits == LUMO_BITS_OF_PACKET ? static_cast<int64_t>(tu_size) * 8 : rc_bits;
        if (lumo_enc_rc_account(enc, f, qp, &q, bits, avg_qindex, 1) < 0) {
            lumo_pic_release(f);
            lumo_pic_release(r);
            return -1;
        }
    } else if (enc->p_rc) {
        // a frame coded earlier is shown: measured for the run's report only
        if (enc->b_measure_psnr)
            lumo_measure_psnr(&q, &qp, enc->i_sb_size, &qf);
        if (enc->param.b_print_ssim && lumo_measure_ssim(&q, &qp, &qf) < 0) {
            lumo_pic_release(f);
            lumo_pic_release(r);
            return -1;
        }
    } else {
        // The line comes for every picture as it is coded, measured or not, so that a run at
        // the fastest preset shows its progress too.
        if (enc->b_measure_psnr)
            lumo_measure_psnr(&q, &qp, enc->i_sb_size, &qf);
        if (enc->param.b_print_ssim && lumo_measure_ssim(&q, &qp, &qf) < 0) {
            lumo_pic_release(f);
            lumo_pic_release(r);
            return -1;
        }
        lumo_frame_log_t line{};
        line.b_psnr_measured = enc->b_measure_psnr;
        line.i_poc = f->i_poc, line.i_qp = enc->param.rc.i_qp;
        if (f->i_type != LUMO_TYPE_UNDECIDED)
            line.i_type = f->i_type, line.i_level = f->i_level;
        line.d_qpa = enc->param.rc.i_qp;
        line.i_bits = static_cast<int>(tu_size * 8);
        line.p_quality = &q, line.b_chroma = planes > 1, line.b_print_ssim = enc->param.b_print_ssim;
        line.b_print_vmaf = enc->p_vmaf != nullptr;
        lumo_frame_log_print(stderr, &line);
    }
    if (enc->p_run_stats) {
        // hidden frames of the unit were counted when they were coded
        const size_t counted = std::min(enc->i_tu_counted, tu_size);
        lumo_enc_account_frame(enc, f, &q, 1, rc_bits == LUMO_BITS_SHOWN_BEFORE, part, weighted, avg_qindex,
                               tu_size - counted);
        enc->i_tu_counted = 0;
    }
    for (int i = 0; i < 3; i++)
        r->pic.d_psnr[i] = q.d_psnr[i], r->pic.d_mse[i] = q.d_mse[i], r->pic.d_ssim[i] = q.d_ssim[i];
    r->pic.d_vmaf = q.d_vmaf;
    r->pic.i_frame = ts;
    enc->p_recon_out = r;
    lumo_pic_release(f);
    lumo_packet_t &pk = enc->packets[0];
    pk.i_type = 0;
    pk.p_data = const_cast<uint8_t *>(tu);
    pk.i_size = static_cast<int64_t>(tu_size);
    pk.i_timestamp = ts;
    pk.i_duration = enc->i_duration;
    enc->i_frames_coded++;
    enc->i_bytes_coded += pk.i_size;
    return static_cast<int>(pk.i_size);
}

namespace {

// Names what a configuration needs that does not exist yet, or nullptr when it can be coded.
const char *missing_tool(const lumo_param_t &p)
{
    const char *what = nullptr;
    if (p.i_parallel_gop > 1 && p.i_keyframe_max != 1)
        what = "inter frames with parallel GOP coding (use --keyint 1)";
    else if (p.rc.i_stat_in > 0)
        what = "a pass that reads statistics (--stat-in)";
    else if (p.rc.i_rc_mode != LUMO_RC_CQP && p.i_parallel_gop > 1)
        what = "rate control other than constant QP with parallel GOP coders (--parallel-gop above 1)";
    return what;
}

// VMAF, the block weights of the perceptual tunes and the CUVA statistics. -1 when the encoder
// cannot open; a module that cannot open is otherwise left out with its message.
int open_side_modules(lumo_enc_t *enc, int n_fe)
{
    const lumo_param_t &p = enc->param;
    if (p.b_print_vmaf && lumo_vmaf_ctx_open(&enc->p_vmaf, p.i_width, p.i_height, p.i_csp == LUMO_CSP_I420,
                                             n_fe, &enc->dsp.vmaf) < 0)
        return -1;
    if ((p.i_tune == LUMO_TUNE_SUBJECT || p.i_tune == LUMO_TUNE_VMAF) && !enc->p_gop) {
        enc->i_weight_cols = (p.i_width + 63) / 64;
        enc->i_weight_rows = (p.i_height + 63) / 64;
        enc->p_weight_vmaf = lumo_block_weights_open(64, &enc->dsp.vmaf);
        enc->p_weights = static_cast<double *>(
            lumo_malloc(sizeof(double) * (size_t)n_fe * enc->i_weight_cols * enc->i_weight_rows));
        enc->p_lowpass = static_cast<uint8_t *>(lumo_malloc((size_t)p.i_width * p.i_height));
        if (!enc->p_weight_vmaf || !enc->p_weights || !enc->p_lowpass) {
            lumo_log(stderr, "failed to init the VMAF block weights\n");
            return -1;
        }
    }
    if (p.i_sdr_type == 1 || p.i_sdr_type == 2) {
        if (p.i_csp != LUMO_CSP_I420)
            lumo_log(stderr, "CUVA statistics need 4:2:0 pictures; coding without them\n");
        else
            enc->b_cuva = 1;
    }
    return 0;
}

// Output stage: the oldest picture leaves the lookahead once it holds more than its depth (every
// remaining one while draining) and starts on a free frame encoder; once every frame encoder is
// busy, or while draining, the oldest frame in flight is finished and returned.
int output_stage(lumo_enc_t *enc)
{
    while (enc->i_in_flight < enc->i_fe) {
        lumo_frame_t *f = lumo_la_bridge_next(enc->p_la, enc->b_flushing);
        if (!f)
            break;
        if (f->i_state == LUMO_STATE_EOS || f->i_state == LUMO_STATE_MARKER) {
            lumo_pic_release(f); // nothing hidden is owed a show in an all-key stream
            continue;
        }
        if (start_frame(enc, f) < 0)
            return -1;
    }
    if (enc->i_in_flight == enc->i_fe || (enc->b_flushing && enc->i_in_flight > 0))
        return finish_frame(enc);
    return 0;
}

} // namespace

int64_t lumo_packet_duration(unsigned i_fps_num, unsigned i_fps_den)
{
    if (!i_fps_num)
        return 0;
    return static_cast<int64_t>(i_fps_den) * 10000000 / i_fps_num;
}

int lumo_lookahead_depth(const lumo_param_t *p)
{
    int64_t depth;
    if (p->i_parallel_gop > 1)
        depth = static_cast<int64_t>(p->i_keyframe_max) * p->i_parallel_gop;
    else
        depth = static_cast<int64_t>(p->i_keyframe_max) + p->i_keyframe_margin + 3 + p->i_parallel_frames;
    if (depth > LUMO_LOOKAHEAD_MAX)
        depth = LUMO_LOOKAHEAD_MAX;
    return depth < 1 ? 1 : static_cast<int>(depth);
}

lumo_t *lumo_encoder_open(lumo_param_t *p)
{
    lumo_log(stderr, "lumo encoder %dbit library version : %s (%s) %s\n", kBitDepth, LUMO_VERSION,
             LUMO_BUILD_TAG, "RELEASE");
    if (!p)
        return nullptr;
    lumo_enc_t *enc = static_cast<lumo_enc_t *>(lumo_malloc(sizeof(lumo_enc_t)));
    lumo_t *h = static_cast<lumo_t *>(lumo_malloc(sizeof(lumo_t)));
    if (!enc || !h) {
        lumo_free(enc);
        lumo_free(h);
        lumo_log(stderr, "Encoder open failed\n");
        return nullptr;
    }
    h->p_ctx = enc;
    enc->p_handle = h;
    enc->param = *p; // texts stay shared with the caller
    if (lumo_validate(&enc->param) != 0)
        goto fail;
    enc->settings = lumo_settings_of(enc->param);
    lumo_dsp_init(&enc->dsp, enc->param.i_cpu);
    lumo_param_print(&enc->param);
    if (derive_constants(enc) < 0 || open_pools(enc) < 0)
        goto fail;
    if (const char *what = missing_tool(enc->param)) {
        // refused rather than coded some other way than asked
        lumo_log(stderr, "%s is not available yet\n", what);
        goto fail;
    } else {
        lumo_seq_hdr_t seq;
        lumo_seq_hdr_init(&seq, &enc->settings, enc->i_sb_size);
        lumo_frame_enc_cfg_t cfg{};
        cfg.i_qindex = enc->param.rc.i_qp;
        cfg.p_speed = &enc->settings.speed;
        cfg.i_tile_cols = enc->param.i_tile_columns > 0 ? enc->param.i_tile_columns : 1;
        cfg.i_tile_rows = enc->param.i_tile_rows > 0 ? enc->param.i_tile_rows : 1;
        cfg.i_threads = enc->param.i_threads > 0 ? enc->param.i_threads : 1;
        cfg.i_cpu = enc->param.i_cpu;
        cfg.p_dsp = &enc->dsp;
        cfg.b_deblock = enc->param.b_deblock;
        cfg.i_lr = enc->param.i_lr;
        cfg.i_rdoq = enc->param.b_rdoq ? 1 : 2;
        // the tools' state exists when the option allows them; each picture's analysis says
        // whether its frame uses them
        cfg.i_scc_tools = enc->param.b_scc_tool ? 2 : 0;
        cfg.i_bframes = enc->param.i_bframes;
        cfg.i_me_range = enc->param.i_me_range;
        cfg.i_sb_ref = enc->param.i_sb_ref;
        // the first pass records each frame's dominant motion for the next one
        cfg.b_motion_samples = (enc->param.rc.p_stat_out && *enc->param.rc.p_stat_out) ||
                               (enc->param.p_mode_out && *enc->param.p_mode_out);
        enc->p_la = lumo_la_bridge_open(&enc->param, &enc->dsp, &enc->pool[LUMO_POOL_SOURCE]);
        if (!enc->p_la || (enc->param.i_parallel_gop <= 1 && open_rate_control(enc) < 0))
            goto fail;
        if (enc->param.i_parallel_gop > 1) {
            enc->p_gop = lumo_gop_open(enc, &seq, &cfg);
            if (!enc->p_gop)
                goto fail;
        }
        // one pool for every frame in flight; its workers run the SB jobs of any of them
        // (with parallel GOPs only the stream header comes from here)
        enc->p_pool = lumo_frame_enc_pool_open(enc->p_gop ? 1 : cfg.i_threads);
        const int n_fe = enc->p_gop ? 1 : enc->param.i_parallel_frames > 0 ? enc->param.i_parallel_frames : 1;
        enc->pp_fe = static_cast<lumo_frame_enc_t **>(lumo_malloc(sizeof(lumo_frame_enc_t *) * n_fe));
        enc->pp_fe_pic = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * n_fe));
        enc->pp_fe_kept = static_cast<lumo_kept_frame_t **>(lumo_malloc(sizeof(lumo_kept_frame_t *) * n_fe));
        if (!enc->p_pool || !enc->pp_fe || !enc->pp_fe_pic || !enc->pp_fe_kept)
            goto fail;
        lumo_la_bridge_set_pool(enc->p_la, enc->p_pool);
        for (int i = 0; i < n_fe; i++) {
            enc->pp_fe_pic[i] = nullptr;
            enc->pp_fe[i] = lumo_frame_enc_open_on(&seq, &cfg, enc->p_pool, enc->param.b_allintra);
            if (!enc->pp_fe[i])
                goto fail;
            // frames in flight read each other's pictures: one scheduling lock for all
            if (i > 0)
                lumo_frame_enc_share_lock(enc->pp_fe[i], enc->pp_fe[0]);
            enc->i_fe = i + 1;
        }
        enc->p_frame_enc = enc->pp_fe[0];
        if (!enc->p_gop && enc->param.i_keyframe_max != 1) {
            enc->p_cseq =
                lumo_cseq_open(&enc->param, &enc->settings.speed, &seq, &enc->pool[LUMO_POOL_RECON]);
            if (!enc->p_cseq)
                goto fail;
        }
        enc->p_run_stats = static_cast<lumo_run_stats_t *>(lumo_malloc(sizeof(lumo_run_stats_t)));
        if (!enc->p_run_stats)
            goto fail;
        lumo_run_stats_clear(enc->p_run_stats);
        const lumo_param_t &ep = enc->param;
        enc->b_measure_psnr = ep.i_preset > 0 || ep.rc.i_pass != 0 || ep.b_print_ssim || ep.b_print_vmaf;
        if (open_side_modules(enc, n_fe) < 0)
            goto fail;
    }
    if (enc->param.i_stream > 1 && enc->param.i_parallel_gop <= 1) {
        if (lumo_ring_open(&enc->ring) < 0)
            goto fail;
        enc->b_ring = 1;
    }
    return h;
fail:
    lumo_log(stderr, "Encoder open failed\n");
    release_context(enc);
    return nullptr;
}

void lumo_encoder_parameters(lumo_t *h, lumo_param_t *p)
{
    lumo_enc_t *enc = context_of(h);
    if (enc && p)
        *p = enc->param;
}

int lumo_encoder_headers(lumo_t *h, lumo_packet_t **pp_packets)
{
    lumo_enc_t *enc = context_of(h);
    if (!enc)
        return -1;
    std::memset(enc->packets, 0, sizeof(enc->packets));
    if (pp_packets)
        *pp_packets = nullptr;
    if (!enc->p_frame_enc)
        return 0; // nothing is coded, so there is no stream header either
    if (lumo_frame_enc_seq_header(enc->p_frame_enc) < 0)
        return -1;
    enc->packets[0].p_data = enc->p_frame_enc->seq_obu.data();
    enc->packets[0].i_size = static_cast<int64_t>(enc->p_frame_enc->seq_obu.size());
    if (pp_packets)
        *pp_packets = enc->packets;
    return static_cast<int>(enc->packets[0].i_size);
}

int lumo_encoder_encode(lumo_t *h, lumo_packet_t **pp_packets, int *pi_packets, lumo_picture_t *p_recon,
                        lumo_picture_t *p_input)
{
    lumo_enc_t *enc = context_of(h);
    if (pi_packets)
        *pi_packets = 0;
    if (pp_packets)
        *pp_packets = nullptr;
    if (!enc)
        return -1;
    // The caller is done with the picture returned by the previous call.
    lumo_pic_release(enc->p_recon_out);
    enc->p_recon_out = nullptr;
    if (p_input) {
        if (enc->b_flushing) {
            lumo_log(stderr, "Input picture after the end of the stream is ignored\n");
            return -1;
        }
        const int r = submit_picture(enc, p_input);
        if (r != 0)
            return r < 0 ? -1 : 0;
    } else if (enc->b_ring && lumo_ring_pending(&enc->ring) > 0) {
        if (accept_picture(enc, lumo_ring_pop(&enc->ring)) < 0)
            return -1;
    } else {
        enc->b_flushing = 1; // from here on every remaining picture is decided and leaves
        if (enc->p_vmaf && lumo_vmaf_ctx_add(enc->p_vmaf, 0, nullptr, 0) < 0)
            return -1;
    }
    std::memset(enc->packets, 0, sizeof(enc->packets));
    const int bytes = enc->p_gop    ? lumo_gop_output(enc)
                      : enc->p_cseq ? lumo_enc_output_seq(enc)
                                    : output_stage(enc);
    if (bytes > 0 && pp_packets)
        *pp_packets = enc->packets;
    if (bytes > 0 && pi_packets)
        *pi_packets = 1;
    if (bytes > 0 && p_recon && enc->p_recon_out)
        *p_recon = lumo_picture_of(enc->p_recon_out->pic);
    return bytes;
}

int lumo_encoder_delayed_frames(lumo_t *h)
{
    lumo_enc_t *enc = context_of(h);
    if (!enc)
        return 0;
    return enc->i_held + enc->i_in_flight + (enc->p_gop ? lumo_gop_pictures(enc->p_gop) : 0) +
           (enc->p_cseq && enc->p_cseq->p_next ? 1 : 0) +
           (enc->p_la && !enc->p_gop ? lumo_la_bridge_pending(enc->p_la) : 0) +
           (enc->b_ring ? lumo_ring_pending(&enc->ring) : 0);
}

void lumo_encoder_close(lumo_t *h, lumo_stats_t *p_stats)
{
    lumo_enc_t *enc = context_of(h);
    if (enc && enc->i_frames_coded > 0)
        lumo_mode_stats_print(stderr);
    if (enc && enc->p_run_stats && enc->i_frames_coded > 0) {
        const lumo_param_t &p = enc->param;
        lumo_report_cfg_t rc{};
        rc.b_chroma = p.i_csp != LUMO_CSP_I400;
        rc.i_width = p.i_width, rc.i_height = p.i_height;
        rc.i_shift_x = enc->i_shift_x, rc.i_shift_y = enc->i_shift_y;
        rc.i_fps_num = static_cast<int>(p.i_fps_num), rc.i_fps_den = static_cast<int>(p.i_fps_den);
        rc.i_rc_mode = p.rc.i_rc_mode, rc.i_pass = p.rc.i_pass, rc.b_print_ssim = p.b_print_ssim;
        rc.b_psnr_measured = enc->b_measure_psnr || (enc->p_rc && p.rc.i_rc_mode != LUMO_RC_CQP);
        if (const lumo_vmaf_ctx_t *v = enc->p_vmaf) {
            rc.b_vmaf = 1;
            rc.d_vmaf_min = v->d_min, rc.d_vmaf_max = v->d_max, rc.d_vmaf_sum = v->d_sum;
            rc.i_vmaf_count = static_cast<int>(v->i_count);
        }
        rc.i_sdr_type = p.i_sdr_type;
        rc.i_cuva_version = enc->cuva_last.i_version, rc.i_cuva_flag = enc->cuva_last.i_flag;
        if (enc->p_rc)
            enc->p_run_stats->d_max_buf_ratio = enc->p_rc->d_max_buf_ratio;
        int64_t complexity = 0;
        lumo_run_stats_report(stderr, enc->p_run_stats, &rc, &complexity);
    }
    if (p_stats) {
        p_stats->d_bitrate = 0;
        p_stats->i_complexity = 0;
        if (enc && enc->i_frames_coded > 0 && enc->param.i_fps_den) {
            const double seconds =
                enc->i_frames_coded / (static_cast<double>(enc->param.i_fps_num) / enc->param.i_fps_den);
            p_stats->d_bitrate = enc->i_bytes_coded * 8 / seconds / 1000;
            for (int i = 0; i < 6; i++)
                p_stats->i_complexity += enc->i_level_complexity[i];
        }
    }
    if (enc)
        release_context(enc);
}
