// The frame pipeline of a stream with inter frames: frames start on the frame encoders of a ring
// in coding order, several in flight at once, and finish strictly in coding order into temporal
// units.
#include <algorithm>
#include <cstdint>

#include "api/coded_seq.h"
#include "api/enc_output.h"
#include "api/la_bridge.h"
#include "common/log.h"
#include "common/picture.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"
#include "lookahead/lookahead.h"
#include "quality/psnr.h"
#include "ratecontrol/rc_log.h"

namespace {

// A frame coded earlier is shown by a show-existing header: the unit ends with it.
int emit_kept(lumo_enc_t *enc, lumo_kept_frame_t *k, lumo_frame_t *src)
{
    lumo_coded_seq_t *cs = enc->p_cseq;
    lumo_fe_plane_t rec[3];
    lumo_cseq_planes(cs, k, rec);
    return lumo_enc_emit_frame(enc, src, rec, cs->tu.data(), cs->tu.size(), nullptr, 0, -1,
                               LUMO_BITS_SHOWN_BEFORE);
}

// Starts frame f on the frame encoder at the start index: rate control gives its QP, the coded
// sequence its references and header, and the sequence's slots follow it at once so the next
// frame can start while it is coded. 0, or -1 (f is released).
int start_seq_frame(lumo_enc_t *enc, lumo_frame_t *f, bool overlay_choice)
{
    lumo_coded_seq_t *cs = enc->p_cseq;
    const int slot = enc->i_fe_start;
    lumo_frame_enc_t *fe = enc->pp_fe[slot];
    // the frame's QP first: the frame-level decisions depend on it
    if (enc->p_rc) {
        if (lumo_enc_give_qp(enc, fe, f) < 0) {
            lumo_pic_release(f);
            return -1;
        }
        cs->i_qp = f->rc.i_qp;
    }
    lumo_fe_frame_t fr{};
    if (lumo_cseq_plan(cs, f, &fr) < 0) {
        lumo_pic_release(f);
        return -1;
    }
    lumo_fe_plane_t src[3] = {};
    const int planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    for (int i = 0; i < planes; i++)
        src[i] = {f->pic.p_plane[i], f->pic.i_stride[i], fe->src[i].i_w, fe->src[i].i_h};
    fr.p_src = src;
    fr.b_seq_header = f->i_type == LUMO_TYPE_IDR;
    fr.b_overlay_choice = overlay_choice;
    // a second pass moves references by the dominant vectors the first pass recorded
    if (const lumo_rce_t *e = static_cast<const lumo_rce_t *>(f->p_fp_entry)) {
        fr.i_fp_gmv_count = std::clamp(e->i_gmv_count, 0, 4);
        for (int i = 0; i < fr.i_fp_gmv_count; i++) {
            fr.i_fp_gmv_poc[i] = e->i_gmv_ref[i];
            fr.i_fp_gmv[i] =
                (int32_t)((uint32_t)(uint16_t)e->i_gmv_xy[i][1] << 16 | (uint16_t)e->i_gmv_xy[i][0]);
        }
    }
    // a unit ends with a shown frame: the frame opens one unless the frame started before it,
    // or a hidden frame already in the unit, is still waiting for its show
    fr.b_tu_start = enc->i_in_flight == 0 ? cs->tu.empty() : !enc->b_started_hidden;
    lumo_kept_frame_t *k = cs->p_cur;
    fe->i_scc_frame = lumo_enc_scc_tools(enc, f);
    fe->b_scc_decide = fe->i_scc_frame == 2;
    // a picture not analysed as screen content still gets palette when a reference it predicts
    // from turned out to be screen content (only finished references are known)
    k->i_scc_state = f->i_scc_state;
    if (!fe->b_scc_decide)
        for (int u = 0; u < k->i_uses; u++)
            if (!k->p_uses[u]->b_in_flight)
                k->i_scc_state = std::max(k->i_scc_state, k->p_uses[u]->i_scc_state);
    if (!fe->b_scc_decide && k->i_scc_state == 2 && enc->param.b_scc_tool)
        fe->i_scc_frame = 1;
    if (lumo_frame_enc_start_frame(fe, &fr) < 0) {
        // the record stays in the sequence until it is collected; nothing reads it
        k->b_in_flight = 0;
        for (int u = 0; u < k->i_uses; u++)
            k->p_uses[u]->i_users--;
        k->i_uses = 0, k->i_users = 0;
        cs->p_cur = nullptr;
        lumo_pic_release(f);
        return -1;
    }
    lumo_cseq_started(cs, &fe->hdr_enc);
    enc->b_started_hidden = !fe->hdr_enc.b_show_frame;
    enc->i_frames_started++;
    enc->pp_fe_pic[slot] = f;
    enc->pp_fe_kept[slot] = k;
    enc->i_fe_start = (slot + 1) % enc->i_fe;
    enc->i_in_flight++;
    return 0;
}

// The oldest frame in flight ends: its OBUs join the temporal unit, rate control learns its bits.
// Returns the packet bytes when the frame is shown (the unit is complete), 0 when it is hidden,
// -1 on failure.
int finish_seq_frame(lumo_enc_t *enc)
{
    lumo_coded_seq_t *cs = enc->p_cseq;
    const int slot = enc->i_fe_finish;
    lumo_frame_enc_t *fe = enc->pp_fe[slot];
    lumo_frame_t *f = enc->pp_fe_pic[slot];
    lumo_kept_frame_t *k = enc->pp_fe_kept[slot];
    enc->pp_fe_pic[slot] = nullptr, enc->pp_fe_kept[slot] = nullptr;
    enc->i_fe_finish = (slot + 1) % enc->i_fe;
    enc->i_in_flight--;
    const int waited = lumo_frame_enc_wait(fe);
    if (lumo_cseq_done(cs, k, fe, f) < 0 || waited < 0) {
        lumo_pic_release(f);
        return -1;
    }
    if (!cs->tu.append(fe->tu.data(), fe->tu.size())) {
        lumo_log(stderr, "Out of memory for the temporal unit\n");
        lumo_pic_release(f);
        return -1;
    }
    // the first-pass record takes the frame's dominant vectors
    f->i_gmv_count = fe->i_gmv_count;
    for (int i = 0; i < fe->i_gmv_count; i++)
        f->i_gmv_poc[i] = fe->i_gmv_poc[i], f->i_gmv[i] = fe->i_gmv[i];
    if (fe->i_shown_slot >= 0) {
        // the overlay showed its hidden copy again: only a header went out, and the picture was
        // accounted when the copy was coded
        enc->b_tu_returned = 1;
        return lumo_enc_emit_frame(enc, f, fe->rec, cs->tu.data(), cs->tu.size(), nullptr, 0, -1,
                                   LUMO_BITS_SHOWN_BEFORE);
    }
    const lumo_row_stats_t &st = fe->frame_stats;
    const double avg_qindex = st.i_sbs ? (double)st.i_qindex_sum / (double)st.i_sbs : -1;
    // rate control counts each frame's own OBUs, not the hidden frames sharing its unit
    const int64_t bits = static_cast<int64_t>(fe->tu.size()) * 8;
    if (!fe->hdr.b_show_frame) {
        // accounted as it is coded: its show later only repeats it
        int rc = 0;
        if (enc->p_rc) {
            lumo_pic_quality_t q{};
            q.d_vmaf = -1;
            rc = lumo_enc_rc_account(enc, f, lumo_enc_quality_pair(enc, f, fe->rec), &q, bits, avg_qindex, 0);
        }
        if (enc->p_run_stats) {
            // its bytes belong to its own class now; it is counted as a picture when shown
            double part[5];
            int64_t weighted = 0;
            lumo_search_frame_account(fe, part, &weighted);
            lumo_pic_quality_t q{};
            q.d_vmaf = -1;
            lumo_enc_account_frame(enc, f, &q, 0, 0, part, st.i_weighted_blocks, avg_qindex, fe->tu.size());
            enc->i_tu_counted += fe->tu.size();
        }
        lumo_pic_release(f); // the coded sequence holds it until it is shown
        return rc < 0 ? -1 : 0;
    }
    double part[5];
    int64_t weighted = 0;
    lumo_search_frame_account(fe, part, &weighted);
    enc->b_tu_returned = 1;
    return lumo_enc_emit_frame(enc, f, fe->rec, cs->tu.data(), cs->tu.size(), part, st.i_weighted_blocks,
                               avg_qindex, bits);
}

// Output stage of a stream with inter frames. Frames leave the lookahead in coded order and start
// on the frame encoders in turn, up to one per encoder in flight; frames finish strictly in coding
// order once every encoder is busy (or nothing more can start). A hidden frame joins the temporal
// unit of the next shown one, and a show owed before a frame's own packet (or at the end of the
// stream) goes out as a show-existing header that completes the unit, once every frame coded
// before it has finished. Overlays show their hidden copy the same way. One temporal unit per
// call; 0 when none is complete yet.
} // namespace

int lumo_enc_output_seq(lumo_enc_t *enc)
{
    lumo_coded_seq_t *cs = enc->p_cseq;
    if (enc->b_tu_returned)
        cs->tu.clear(), enc->b_tu_returned = 0, enc->i_tu_counted = 0;
    for (;;) {
        // start what can start; a show-existing header waits until the frames before it are done
        bool blocked = false;
        while (enc->i_in_flight < enc->i_fe) {
            lumo_frame_t *f = cs->p_next;
            cs->p_next = nullptr;
            if (!f)
                f = lumo_la_bridge_next(enc->p_la, enc->b_flushing);
            if (!f)
                break;
            const bool sentinel = f->i_state == LUMO_STATE_EOS || f->i_state == LUMO_STATE_MARKER;
            // an overlay is coded (and kept only when it beats its hidden copy shown again) at the
            // speeds that allow it; the copy of a key frame is always shown, since a decoder
            // may start at that key frame only when the show follows it
            const bool overlay = f->i_type == LUMO_TYPE_O && f->p_overlay;
            const bool code_overlay =
                overlay && enc->settings.speed.b_code_overlays && f->p_overlay->i_type != LUMO_TYPE_IDR;
            const bool shows = f->i_show_poc >= 0 || (overlay && !code_overlay);
            if ((shows || sentinel) && enc->i_in_flight > 0) {
                cs->p_next = f;
                blocked = true;
                break;
            }
            if (f->i_show_poc >= 0) {
                const int poc = f->i_show_poc;
                f->i_show_poc = -1;
                if (sentinel)
                    lumo_pic_release(f);
                else
                    cs->p_next = f; // its own packet comes with the next call
                lumo_kept_frame_t *k = nullptr;
                if (lumo_cseq_show(cs, poc, cs->tu.empty(), &cs->tu, &k) < 0) {
                    lumo_log(stderr, "Frame %d to show is not held by any slot\n", poc);
                    continue;
                }
                lumo_frame_t *src = k->p_source;
                k->p_source = nullptr;
                enc->b_tu_returned = 1;
                if (!src) {
                    lumo_log(stderr, "Frame %d is shown twice\n", poc);
                    return -1;
                }
                return emit_kept(enc, k, src);
            }
            if (sentinel) {
                lumo_pic_release(f);
                continue;
            }
            if (overlay && !code_overlay) {
                // the hidden copy already is the picture: the overlay shows it
                lumo_kept_frame_t *k = nullptr;
                if (lumo_cseq_show(cs, f->i_poc, cs->tu.empty(), &cs->tu, &k) < 0) {
                    lumo_log(stderr, "Error: Can't find overlay frame ref for poc %d\n", f->i_poc);
                    lumo_pic_release(f);
                    return -1;
                }
                lumo_pic_release(k->p_source);
                k->p_source = nullptr;
                enc->b_tu_returned = 1;
                return emit_kept(enc, k, f);
            }
            if (start_seq_frame(enc, f, code_overlay) < 0)
                return -1;
        }
        if (enc->i_in_flight == 0)
            return 0;
        // with room for more frames and more pictures to come, the oldest may wait
        if (enc->i_in_flight < enc->i_fe && !blocked && !enc->b_flushing)
            return 0;
        const int bytes = finish_seq_frame(enc);
        if (bytes != 0)
            return bytes;
    }
}
