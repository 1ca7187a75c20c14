// The output side of the encoder context, shared by its three engines (all-intra frames in
// encoder.cpp, frames with references in pipeline.cpp, parallel GOP coders in gop_engine.cpp):
// rate control of a frame, the packet and recon picture a call returns, the run statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/encoder.h"
#include "encoder/frame_enc.h"
#include "quality/psnr.h"

struct lumo_seq_hdr_t;
struct lumo_gop_engine_t;

// The frame encoder's screen-content tools for a picture: palette and intra block copy when the
// analysis asks for the picture to be analysed for screen content.
int lumo_enc_scc_tools(const lumo_enc_t *enc, const lumo_frame_t *f);

// Rate control gives the frame its QP and superblock map, from the plan and the decided frames
// that follow it in coded order. 0, or -1.
int lumo_enc_give_qp(lumo_enc_t *enc, lumo_frame_enc_t *fe, lumo_frame_t *f);

// The quality pair of a source record and a reconstruction of the visible size.
lumo_quality_pair_t lumo_enc_quality_pair(const lumo_enc_t *enc, const lumo_frame_t *f,
                                          const lumo_fe_plane_t rec[3]);

// Rate control takes a coded frame's bits and quality (measured here when its mode plans from
// quality or the run asks for PSNR). 0, or -1.
int lumo_enc_rc_account(lumo_enc_t *enc, lumo_frame_t *f, const lumo_quality_pair_t &pair,
                        lumo_pic_quality_t *q, int64_t bits, double avg_qindex, int b_shown);

// Counts one frame into the run statistics by its type, level and key distance. same_context: the
// frame was coded earlier and is only shown now, so its partition and level figures are not
// counted again.
void lumo_enc_account_frame(lumo_enc_t *enc, const lumo_frame_t *f, const lumo_pic_quality_t *q, int shown,
                            int same_context, const double *part, int64_t weighted, double avg_qindex,
                            size_t bytes);

// A coded picture leaves: its reconstruction (planes of the visible size) becomes the call's
// recon picture, measured against the source when asked, and tu the call's packet (valid until
// the next call). Releases f. Returns the packet bytes, or -1.
// part/weighted/avg_qindex: the frame's partition-shape statistics, weighted block count and
// average SB qindex, when known (avg_qindex below 0: the base QP stands in).
// rc_bits: the bits rate control accounts for the frame (LUMO_BITS_OF_PACKET: the whole packet;
// LUMO_BITS_SHOWN_BEFORE: the packet shows a frame accounted when it was coded).
constexpr int64_t LUMO_BITS_OF_PACKET = -1, LUMO_BITS_SHOWN_BEFORE = -2;
int lumo_enc_emit_frame(lumo_enc_t *enc, lumo_frame_t *f, const lumo_fe_plane_t rec[3], const uint8_t *tu,
                        size_t tu_size, const double *part = nullptr, int64_t weighted = 0,
                        double avg_qindex = -1, int64_t rc_bits = LUMO_BITS_OF_PACKET);

// Output stage of a stream with inter frames (pipeline.cpp): frames in flight on the frame
// encoders, one temporal unit per call. The packet bytes, 0 when no unit is complete yet, or -1.
int lumo_enc_output_seq(lumo_enc_t *enc);

// The GOP-parallel engine (gop_engine.cpp): whole intra periods coded side by side.
lumo_gop_engine_t *lumo_gop_open(lumo_enc_t *enc, const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg);
void lumo_gop_close(lumo_gop_engine_t *g);
// Pictures the engine holds whose packets are not returned yet.
int lumo_gop_pictures(const lumo_gop_engine_t *g);
// One call after the input stage: the packet bytes, 0 when none is ready, or -1.
int lumo_gop_output(lumo_enc_t *enc);
