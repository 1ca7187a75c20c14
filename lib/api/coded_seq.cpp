// The coded sequence of an encoder that codes inter frames.
#include "api/coded_seq.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/encoder.h"
#include "api/param.h"
#include "bitstream/bitwriter.h"
#include "bitstream/obu.h"
#include "common/log.h"
#include "common/picture.h"

namespace {

// A null record returns at once, so callers can pass any slot or list entry without checking it
// first.
void kept_free(lumo_kept_frame_t *k)
{
    if (!k)
        return;
    lumo_pic_release(k->p_recon);
    lumo_pic_release(k->p_source);
    lumo_delete(k);
}

// Releases the kept frames that neither a slot nor the store (nor the frame being coded) holds.
void collect(lumo_coded_seq_t *cs)
{
    // The index moves on only when a record stays. After erase(i), the same index is tested again
    // for the entry that now sits there.
    for (size_t i = 0; i < cs->kept.size();) {
        lumo_kept_frame_t *k = cs->kept[i];
        // i_users counts the frames in flight that read the record, itself included while it is
        // being coded. The store and the eight slots are the other holders, and any one of them
        // keeps the record alive.
        bool held = k->i_users > 0 || lumo_ref_store_holds(&cs->store, &k->pic);
        for (int s = 0; s < 8 && !held; s++)
            held = cs->p_slot[s] == k;
        if (held) {
            i++;
            continue;
        }
        kept_free(k);
        cs->kept.erase(i);
    }
}

// A monochrome sequence codes luma only. Every other format codes three planes, so the chroma
// loops below stop after plane 0 for monochrome.
int plane_count(const lumo_coded_seq_t *cs)
{
    return cs->seq.b_mono_chrome ? 1 : 3;
}

// The frame-level decisions that the structure and the speed record fix for a frame.
void frame_header(const lumo_coded_seq_t *cs, const lumo_frame_t *f, const lumo_ref_assign_t *a, int refresh,
                  lumo_frame_hdr_t *h)
{
    // Every field that is not set below stays zero in the header handed to the frame encoder.
    memset(h, 0, sizeof(*h));
    const bool key = f->i_type == LUMO_TYPE_IDR;
    const bool overlay = f->i_type == LUMO_TYPE_O;
    const lumo_speed_t &sp = cs->speed;
    const int level = f->i_level;
    h->i_frame_type = key ? LUMO_KEY_FRAME : LUMO_INTER_FRAME;
    h->b_show_frame = f->b_show;
    // A shown inter frame may be shown again, but a shown key frame may not. A hidden frame of
    // either type is always showable, so that a later show-existing header can display it.
    h->b_showable_frame = f->b_show ? !key : 1;
    // a hidden key frame is coded for a later show-existing header, which refreshes every slot
    h->b_error_resilient_mode = key && !f->b_show;
    // The order hint keeps the low i_order_hint_bits bits of the distance from the key frame. For
    // example, with 7 bits, i_poc_idr 130 gives 130 & 127 = 2.
    h->i_order_hint = f->i_poc_idr & ((1 << cs->seq.i_order_hint_bits) - 1);
    h->i_refresh_frame_flags = refresh;
    h->i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
        h->gm[r].i_type = LUMO_WM_IDENTITY;
    // LUMO_TX_SELECT_ALL turns on transform-size selection for every frame. REFERENCED turns it on
    // only for levels 0 to 5, and KEY only for key frames.
    h->b_tx_mode_select = sp.i_tx_select == LUMO_TX_SELECT_ALL ||
                          (sp.i_tx_select == LUMO_TX_SELECT_REFERENCED && level < 6) ||
                          (sp.i_tx_select == LUMO_TX_SELECT_KEY && key);
    // Key frames stop here with no references, no primary reference frame and identity global
    // motion for every reference.
    if (key)
        return;
    h->i_primary_ref_frame = a->i_primary_ref_frame;
    memcpy(h->i_ref_frame_idx, a->i_ref_frame_idx, sizeof(h->i_ref_frame_idx));
    // High-precision motion vectors are allowed only when the QP is below the speed record's
    // qindex threshold.
    h->b_allow_high_precision_mv = cs->i_qp < sp.i_hp_mv_qindex;
    // Non-overlay frames at or below the speed's level limit may switch interpolation filters per
    // block. Overlays and deeper levels use the fixed eight-tap filter.
    h->i_interpolation_filter =
        !overlay && level <= sp.i_interp_switch_level ? LUMO_SWITCHABLE : LUMO_EIGHTTAP;
    h->b_is_motion_mode_switchable = sp.b_motion_mode_switchable;
    h->b_use_ref_frame_mvs = cs->seq.b_enable_ref_frame_mvs;
    // Compound prediction needs at least two references, and it is never used for an overlay.
    h->b_reference_select = !overlay && a->i_ref_count > 1;
    h->b_skip_mode_present = 1; // the frame encoder keeps it only where AV1 allows it
    h->b_allow_warped_motion = cs->seq.b_enable_warped_motion && sp.b_warped_motion;
}

} // namespace

// seq and speed are copied into the record. recon_pool is only borrowed and must outlive the
// sequence, because every planned frame that keeps a reconstruction takes its picture from it.
lumo_coded_seq_t *lumo_cseq_open(const lumo_param_t *p, const lumo_speed_t *speed, const lumo_seq_hdr_t *seq,
                                 lumo_pic_pool_t *recon_pool)
{
    lumo_coded_seq_t *cs = lumo_new<lumo_coded_seq_t>();
    if (!cs)
        return nullptr;
    cs->seq = *seq;
    cs->speed = *speed;
    cs->i_bframes = p->i_bframes;
    cs->i_qp = p->rc.i_qp;
    cs->p_recon_pool = recon_pool;
    lumo_ref_store_init(&cs->store, p->i_bframes);
    lumo_ref_slots_reset(&cs->slots);
    return cs;
}

// Every kept record is freed here whatever its user count, so frames still in flight must have
// ended before this call.
void lumo_cseq_close(lumo_coded_seq_t *cs)
{
    if (!cs)
        return;
    for (lumo_kept_frame_t *k : cs->kept)
        kept_free(k);
    lumo_pic_release(cs->p_next);
    lumo_mvpred_state_close(&cs->mvpred);
    lumo_delete(cs);
}

// All three entries are cleared first, so a monochrome sequence leaves the two chroma entries
// empty.
void lumo_cseq_planes(const lumo_coded_seq_t *cs, const lumo_kept_frame_t *k, lumo_fe_plane_t out[3])
{
    for (int p = 0; p < 3; p++)
        out[p] = lumo_fe_plane_t{};
    for (int p = 0; p < plane_count(cs); p++)
        out[p] = {k->p_recon->pic.p_plane[p], k->p_recon->pic.i_stride[p], k->p_recon->pic.i_width[p],
                  k->p_recon->pic.i_height[p]};
}

int lumo_cseq_plan(lumo_coded_seq_t *cs, const lumo_frame_t *f, lumo_fe_frame_t *fr)
{
    // The record enters kept before anything below can fail. A later -1 therefore leaves it in the
    // list with one user, where lumo_cseq_close frees it.
    lumo_kept_frame_t *k = lumo_new<lumo_kept_frame_t>();
    if (!k || !cs->kept.push(k)) {
        lumo_delete(k);
        lumo_log(stderr, "Out of memory for a coded frame's record\n");
        return -1;
    }
    const bool key = f->i_type == LUMO_TYPE_IDR;
    k->pic.i_poc = f->i_poc;
    k->pic.i_order_hint = f->i_poc_idr & ((1 << cs->seq.i_order_hint_bits) - 1);
    k->pic.i_level = f->i_level;
    k->pic.i_type = f->i_type;
    k->pic.b_pyramid = f->b_pyramid;
    k->pic.i_slot = LUMO_REF_SLOT_NONE;
    k->pic.p_owner = k;
    k->i_frame_type = key ? LUMO_KEY_FRAME : LUMO_INTER_FRAME;
    // -1 marks a plane as not yet measured. lumo_cseq_done sets the real values when the frame
    // ends.
    for (int p = 0; p < 3; p++)
        k->d_mse[p] = -1;
    // The frame counts as its own user and as in flight until lumo_cseq_done. That stops collect
    // from freeing it while it is coded.
    k->b_in_flight = 1, k->i_users = 1;
    cs->p_cur = k;
    // The store returns the slot mask the frame refreshes. Only its low eight bits become
    // refresh_frame_flags, one bit per slot.
    const int refresh = lumo_ref_store_start(&cs->store, &k->pic, key);
    lumo_ref_assign_t a{};
    // Key frames skip reference assignment, so a stays zeroed and frame_header returns before
    // reading it.
    if (!key)
        lumo_ref_assign(&cs->store, &k->pic, cs->seq.i_order_hint_bits, &a);
    frame_header(cs, f, &a, refresh & 0xFF, &cs->hdr);
    // The check follows the header so that the failure names the frame. An inter frame whose
    // assignment found no reference cannot be coded.
    if (!key && !a.i_ref_count) {
        lumo_log(stderr, "frame %d: no reference to predict from\n", f->i_poc);
        return -1;
    }
    // A shown frame that refreshes no slot takes no reconstruction picture, and fr->out_pic is
    // left as the caller set it.
    if (cs->hdr.i_refresh_frame_flags || !cs->hdr.b_show_frame) {
        // later frames predict from it (or it is shown later): its picture is filled as it is coded
        k->p_recon = lumo_pic_take(cs->p_recon_pool);
        if (!k->p_recon) {
            lumo_log(stderr, "Recon picture allocation failed\n");
            return -1;
        }
        const lumo_planes_t &pic = k->p_recon->pic;
        for (int p = 0; p < plane_count(cs); p++)
            fr->out_pic[p] = {pic.p_plane[p], pic.i_stride[p], pic.i_width[p], pic.i_height[p]};
        fr->i_out_border = LUMO_PIC_BORDER;
        fr->p_out_prog = &k->prog;
    }
    fr->i_poc = f->i_poc;
    fr->i_type = f->i_type, fr->i_level = f->i_level;
    fr->p_hdr = &cs->hdr;
    fr->p_slots = &cs->slots;
    fr->p_mvpred = &cs->mvpred;
    fr->p_primary_cdf = nullptr;
    // Empty slots keep the cleared values: level -1, MSE -1 and no planes. On a key frame every
    // slot keeps them, because nothing is predicted.
    for (int s = 0; s < 8; s++) {
        fr->refs[s] = lumo_recon_ref_t{};
        fr->i_ref_poc[s] = 0;
        fr->i_ref_level[s] = -1;
        for (int p = 0; p < 3; p++)
            fr->d_ref_mse[s][p] = -1;
        const lumo_kept_frame_t *r = cs->p_slot[s];
        if (!r || key)
            continue;
        fr->i_ref_level[s] = r->pic.i_level;
        for (int p = 0; p < 3; p++)
            fr->d_ref_mse[s][p] = r->d_mse[p];
        const lumo_planes_t &pic = r->p_recon->pic;
        for (int p = 0; p < plane_count(cs); p++)
            fr->refs[s].p_plane[p] = pic.p_plane[p], fr->refs[s].i_stride[p] = pic.i_stride[p];
        fr->refs[s].i_width = pic.i_width[0], fr->refs[s].i_height = pic.i_height[0];
        // The reference border shrinks with the larger chroma subsampling. For 4:2:0 it is
        // LUMO_PIC_BORDER >> 1; for 4:4:4 it is the full border.
        fr->refs[s].i_border = LUMO_PIC_BORDER >> std::max(cs->seq.i_subsampling_x, cs->seq.i_subsampling_y);
        fr->i_ref_poc[s] = r->pic.i_poc;
    }
    if (!key) {
        // the references are kept until this frame is done (later frames may take their slots
        // while it is coded); those still being coded are read as their rows become final
        bool in_flight = false;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            // & 7 keeps the stored index within the eight slots.
            lumo_kept_frame_t *r = cs->p_slot[cs->hdr.i_ref_frame_idx[i] & 7];
            if (!r)
                continue;
            // Only references still being coded get a progress record. The frame encoder waits on
            // it for rows that are not final yet.
            if (r->b_in_flight) {
                in_flight = true;
                fr->p_ref_prog[cs->hdr.i_ref_frame_idx[i] & 7] = &r->prog;
            }
            // One kept frame can sit behind several reference indices. It is listed once and gains
            // one user, with at most eight listed.
            bool listed = false;
            for (int u = 0; u < k->i_uses; u++)
                listed |= k->p_uses[u] == r;
            if (!listed && k->i_uses < 8) {
                k->p_uses[k->i_uses++] = r;
                r->i_users++;
            }
        }
        // their motion is not kept yet, and their CDFs only at their end: no projected motion,
        // and the CDFs of the first finished reference
        if (in_flight) {
            cs->hdr.b_use_ref_frame_mvs = 0;
            // When the primary reference is itself in flight, its CDFs do not exist yet. The first
            // finished reference in index order replaces it, and NONE stays when every reference
            // is in flight.
            const int pri = cs->hdr.i_primary_ref_frame;
            const lumo_kept_frame_t *pr =
                pri == LUMO_PRIMARY_REF_NONE ? nullptr : cs->p_slot[cs->hdr.i_ref_frame_idx[pri] & 7];
            if (pr && pr->b_in_flight) {
                cs->hdr.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
                for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
                    const lumo_kept_frame_t *r = cs->p_slot[cs->hdr.i_ref_frame_idx[i] & 7];
                    if (r && !r->b_in_flight) {
                        cs->hdr.i_primary_ref_frame = i;
                        break;
                    }
                }
            }
        }
    }
    // The primary reference's slot supplies the CDFs. If that slot is empty, the frame falls back
    // to no primary reference.
    if (cs->hdr.i_primary_ref_frame != LUMO_PRIMARY_REF_NONE) {
        const lumo_kept_frame_t *pr = cs->p_slot[cs->hdr.i_ref_frame_idx[cs->hdr.i_primary_ref_frame]];
        if (pr)
            fr->p_primary_cdf = &pr->cdf;
        else
            cs->hdr.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    }
    return 0;
}

void lumo_cseq_started(lumo_coded_seq_t *cs, const lumo_frame_hdr_t *hdr)
{
    lumo_kept_frame_t *k = cs->p_cur;
    // The slots follow the header as soon as the frame starts, so the next frame can be planned
    // against them. k->cdf is filled only later, by lumo_cseq_done.
    k->b_shown = hdr->b_show_frame;
    for (int s = 0; s < 8; s++)
        if ((hdr->i_refresh_frame_flags >> s) & 1)
            cs->p_slot[s] = k;
    lumo_ref_slots_update(&cs->slots, &cs->seq, hdr, &k->cdf, k);
    cs->p_cur = nullptr;
    cs->i_frames++;
}

int lumo_cseq_done(lumo_coded_seq_t *cs, lumo_kept_frame_t *k, lumo_frame_enc_t *fe, lumo_frame_t *f)
{
    const lumo_frame_hdr_t &h = fe->hdr;
    // Only frames with a reconstruction (refreshing or hidden) keep their CDFs, since only they
    // can be a later frame's primary reference.
    if (k->p_recon)
        lumo_cdf_copy(&k->cdf, fe->p_saved_cdf);
    if (f)
        // later frames weigh their chroma by how this one came out (luma against chroma error)
        for (int p = 0; p < plane_count(cs); p++) {
            const lumo_fe_plane_t &r = fe->rec[p];
            const uint64_t sse =
                fe->p_dsp->dist.sse(f->pic.p_plane[p], f->pic.i_stride[p], r.p, r.i_stride, r.i_w, r.i_h);
            // MSE is the SSE over the plane's area. For example, SSE 4,147,200 over 1920x1080
            // (2,073,600 samples) gives 2.0; a plane with zero width or height gives -1.
            k->d_mse[p] = r.i_w > 0 && r.i_h > 0 ? (double)sse / ((double)r.i_w * r.i_h) : -1;
        }
    // A hidden frame holds its source until an overlay of the same display number is coded, as the
    // loop below shows.
    if (!h.b_show_frame && f) {
        lumo_pic_hold(f);
        k->p_source = f;
    }
    // a coded overlay ends its hidden copy's wait for a show, whether it was written or showed
    // the copy again
    if (f && f->i_type == LUMO_TYPE_O)
        for (int u = 0; u < k->i_uses; u++) {
            lumo_kept_frame_t *r = k->p_uses[u];
            if (r->pic.i_poc == f->i_poc && r->p_source) {
                lumo_pic_release(r->p_source);
                r->p_source = nullptr;
            }
        }
    if (fe->b_scc_decide)
        k->i_scc_state = fe->i_rec_scc_state;
    k->b_in_flight = 0; // its frame encoder published the whole picture as it ended
    // Dropping these users lets collect free references that no slot or store still holds, and
    // this frame too once nothing keeps it.
    for (int u = 0; u < k->i_uses; u++)
        k->p_uses[u]->i_users--;
    k->i_uses = 0;
    k->i_users--;
    collect(cs);
    return 0;
}

int lumo_cseq_show(lumo_coded_seq_t *cs, int poc, int b_tu_start, lumo_array_t<uint8_t> *tu,
                   lumo_kept_frame_t **shown)
{
    int idx = -1;
    // Every slot is checked. When several hold the frame, the highest slot index wins. A key frame
    // already shown is skipped, and so is a slot that the decoder's view marks invalid or
    // unshowable.
    for (int s = 0; s < 8; s++) {
        const lumo_kept_frame_t *k = cs->p_slot[s];
        if (k && k->pic.i_poc == poc && cs->slots.slot[s].b_valid && cs->slots.slot[s].b_showable &&
            !(k->i_frame_type == LUMO_KEY_FRAME && k->b_shown))
            idx = s;
    }
    if (idx < 0)
        return -1;
    // Only the show-existing fields are set. lumo_frame_hdr_derive fills the rest from the chosen
    // slot.
    lumo_frame_hdr_t h{};
    h.b_show_existing_frame = 1;
    h.i_frame_to_show_map_idx = idx;
    if (lumo_frame_hdr_derive(&h, &cs->seq, &cs->slots))
        return -1;
    lumo_frame_bs_t fbs{};
    lumo_packet_buf_t pb{};
    if (lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL) || lumo_packet_buf_open(&pb, 256)) {
        lumo_frame_bs_close(&fbs);
        return -1;
    }
    lumo_frame_obus_t fo{};
    fo.seq = &cs->seq;
    fo.hdr = &h;
    lumo_packet_start(&pb, b_tu_start);
    // tu grows only after both the OBU write and the packing succeed. A failure leaves tu
    // unchanged and returns -1.
    const bool ok = lumo_write_frame_obus(&fbs, &fo) == 0 && lumo_pack_frame(&pb, &fbs) == 0 &&
                    tu->append(pb.p_buf, pb.i_used);
    lumo_packet_buf_close(&pb);
    lumo_frame_bs_close(&fbs);
    if (!ok)
        return -1;
    lumo_kept_frame_t *k = cs->p_slot[idx];
    if (lumo_mvpred_end_frame(&cs->mvpred, &cs->seq, &h, nullptr))
        return -1;
    lumo_ref_slots_update(&cs->slots, &cs->seq, &h, nullptr, nullptr);
    // Showing a key frame through show-existing refreshes every slot, as AV1 requires, so each
    // slot now holds it.
    if (k->i_frame_type == LUMO_KEY_FRAME)
        for (int s = 0; s < 8; s++)
            cs->p_slot[s] = k;
    // With b_shown set, the slot scan above refuses to show a key frame again.
    k->b_shown = 1;
    cs->i_frames++;
    *shown = k;
    collect(cs);
    return 0;
}
