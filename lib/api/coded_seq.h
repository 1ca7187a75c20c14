// The coded sequence of an encoder that codes inter frames: the reference store and what a
// decoder holds in its eight buffer slots (the frames kept there with their pictures, CDFs and
// motion), the frame-level decisions of every frame in coding order, and show-existing headers.
#pragma once

#include <cstdint>

#include "bitstream/cdf.h"
#include "bitstream/frame_header.h"
#include "bitstream/ref_store.h"
#include "common/array.h"
#include "common/speed_record.h"
#include "encoder/frame_enc.h"
#include "encoder/mvpred.h"

struct lumo_param_t;
struct lumo_frame_t;
struct lumo_pic_pool_t;

// A coded frame the sequence keeps while a slot or the reference store holds it.
struct lumo_kept_frame_t {
    lumo_ref_pic_t pic;     // the store's view (display number, level, type, slot)
    lumo_frame_t *p_recon;  // filtered reconstruction with its edges repeated into the border
    lumo_frame_t *p_source; // source of a hidden frame until it is shown (held), else null
    lumo_cdf_set_t cdf;     // CDFs it left for a later frame's primary reference
    int i_frame_type;       // KEY_FRAME or INTER_FRAME
    int b_shown;            // displayed (a key frame may be shown by a show-existing header once)
    double d_mse[3];        // per plane against its source
    int i_scc_state;        // screen content of its reconstruction: 0 not analysed, 1 no, 2 yes
    // Frames coded in parallel: how far its picture is final while it is coded, whether it still
    // is, the frames in flight that read it (itself included) and the kept frames it reads.
    lumo_ref_progress_t prog;
    int b_in_flight;
    int i_users;
    lumo_kept_frame_t *p_uses[8];
    int i_uses;
};

struct lumo_coded_seq_t {
    lumo_seq_hdr_t seq;
    lumo_speed_t speed;
    int i_bframes;
    int i_qp; // QP of the frame being planned (rate control sets it before each frame)
    lumo_pic_pool_t *p_recon_pool;
    lumo_ref_store_t store;
    lumo_ref_slots_t slots;                 // the decoder's view of the eight buffer slots
    lumo_kept_frame_t *p_slot[8];           // the kept frame in each slot (null: none)
    lumo_array_t<lumo_kept_frame_t *> kept; // every live record
    lumo_mvpred_state_t mvpred;             // motion of the slots for the temporal candidates
    lumo_kept_frame_t *p_cur;               // the frame planned last
    lumo_frame_hdr_t hdr;                   // its frame-level decisions
    int i_frames;                           // frames and show-existing headers so far

    // output loop: the temporal unit being assembled, and the decided frame whose own packet
    // waits for a show-existing header
    lumo_array_t<uint8_t> tu;
    lumo_frame_t *p_next;
};

// nullptr when memory runs out.
lumo_coded_seq_t *lumo_cseq_open(const lumo_param_t *p, const lumo_speed_t *speed, const lumo_seq_hdr_t *seq,
                                 lumo_pic_pool_t *recon_pool);
void lumo_cseq_close(lumo_coded_seq_t *cs);

// Frame-level decisions of the next frame in coding order (f as the lookahead decided it): the
// store's change, the slot of the frame, its references and header; fr receives what the frame
// encoder needs besides the source and the temporal-unit flags, including the picture its
// reconstruction goes to when the frame refreshes a slot or is hidden. References still in flight
// are read as their rows become final; a frame with such a reference projects no reference motion
// and takes its CDFs from a finished reference (none when there is none). The planned frame is
// cs->p_cur. 0 or -1.
[[nodiscard]] int lumo_cseq_plan(lumo_coded_seq_t *cs, const lumo_frame_t *f, lumo_fe_frame_t *fr);

// The planned frame has started with the header hdr (as the frame encoder derived it): the slots
// follow it, so the next frame can be planned while it is coded.
void lumo_cseq_started(lumo_coded_seq_t *cs, const lumo_frame_hdr_t *hdr);

// Frame k, coded on fe, is finished (frames finish in coding order): it keeps the CDFs it left and
// its quality, and a hidden frame's source f is held until the frame is shown. 0 or -1.
[[nodiscard]] int lumo_cseq_done(lumo_coded_seq_t *cs, lumo_kept_frame_t *k, lumo_frame_enc_t *fe,
                                 lumo_frame_t *f);

// A show-existing header for the kept frame of display number poc (the latest one kept), appended
// to tu with a temporal delimiter when b_tu_start; the slots follow it. *shown receives the
// frame shown. -1 when no slot holds such a frame (or it may not be shown again).
[[nodiscard]] int lumo_cseq_show(lumo_coded_seq_t *cs, int poc, int b_tu_start, lumo_array_t<uint8_t> *tu,
                                 lumo_kept_frame_t **shown);

// Planes of a kept frame's reconstruction as the frame encoder describes pictures.
void lumo_cseq_planes(const lumo_coded_seq_t *cs, const lumo_kept_frame_t *k, lumo_fe_plane_t out[3]);
