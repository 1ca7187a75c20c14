// The encoder context and its lifecycle: open, parameters, headers, encode, delayed frames, close.
#pragma once

#include <cstdint>

#include "api/convert.h"
#include "api/input_ring.h"
#include "api/param.h"
#include "bitstream/obu.h"
#include "common/picture.h"
#include "common/speed_record.h"
#include "dsp/dsp.h"
#include "lumo/lumo.h"

// Most pictures the lookahead may hold, whatever the intra period.
constexpr int LUMO_LOOKAHEAD_MAX = 770;

// One encoder. The parameter copy comes first and the handle second, so code that only knows
// the context's address can reach both.
struct lumo_enc_t {
    lumo_param_t param;       // completed by validation, read without locks after open
    lumo_settings_t settings; // what the floors below read of it, filled once after validation
    lumo_t *p_handle;

    // Constants derived at open.
    int i_res_class;       // 0 below 480 lines, 1 below 720, 2 below 1600, 3 above
    int i_lookahead_depth; // pictures the lookahead may hold before it must decide
    int i_sb_size;         // 64 or 128
    int i_sb_log2;
    int i_sb_cols;
    int i_sb_rows;
    int i_tile_cols_log2; // uniform tile spacing
    int i_tile_rows_log2;
    int i_tile_w_sb; // tile size in superblocks
    int i_tile_h_sb;
    int i_shift_x; // chroma shifts
    int i_shift_y;
    int64_t i_duration; // packet duration in 100 ns units

    lumo_pic_pool_t pool[2]; // LUMO_POOL_SOURCE, LUMO_POOL_RECON
    lumo_input_ring_t ring;  // only with i_stream above 1
    int b_ring;

    // Input pictures that reached the encoder, oldest first. They stand where the lookahead's
    // input list will stand; i_lookahead_depth + 1 entries at most.
    lumo_frame_t **p_held;
    int i_held;
    int i_poc_next;      // presentation number of the next picture
    int64_t i_submitted; // pictures accepted from the caller
    int b_flushing;      // the end-of-stream marker was queued

    lumo_packet_t packets[LUMO_MAX_PACKETS];
    lumo_frame_t *p_recon_out; // reconstructed picture handed to the caller by the last call
    int64_t i_frames_coded;    // frames whose packets were returned
    int64_t i_bytes_coded;
    int64_t i_level_complexity[6];
    struct lumo_frame_enc_t *p_frame_enc; // codes every picture as a shown KEY frame (the first of pp_fe)
    // Frames in flight: i_parallel_frames frame encoders sharing one pool, used as a ring; frames
    // start at i_fe_start and finish, strictly in coding order, at i_fe_finish.
    struct lumo_thread_pool_t *p_pool;
    struct lumo_frame_enc_t **pp_fe;
    lumo_frame_t **pp_fe_pic;              // the picture each busy frame encoder codes (nullptr: idle)
    struct lumo_kept_frame_t **pp_fe_kept; // with inter frames: the coded sequence's record of it
    int i_fe;
    int i_fe_start, i_fe_finish, i_in_flight;
    int i_frames_started;                 // frames started so far
    struct lumo_gop_engine_t *p_gop;      // with i_parallel_gop above 1: intra periods coded side by side
    struct lumo_la_bridge_t *p_la;        // lookahead and analysis (a single GOP coder decides through it)
    struct lumo_run_stats_t *p_run_stats; // run statistics of the coded frames (end-of-run report)
    int b_measure_psnr;                   // pictures are measured and the per-frame line printed

    // Quality and picture statistics beside the coding.
    lumo_dsp_t dsp;                    // every kernel, filled once at open and read by every stage
    struct lumo_vmaf_ctx_t *p_vmaf;    // per-picture VMAF (print-vmaf), or nullptr
    struct lumo_ivqa_t *p_weight_vmaf; // block weights of tunes 1 and 3, or nullptr
    double *p_weights;                 // block weights of the picture on each frame encoder
    int i_weight_cols, i_weight_rows;  // 64x64 blocks of a picture
    uint8_t *p_lowpass;                // low-passed luma of the picture being weighed
    int b_cuva;                        // CUVA statistics of every picture (sdr-type 1 or 2)
    lumo_cuva_meta_t cuva_last;        // the last analysed picture's values (report)
    struct lumo_coded_seq_t *p_cseq;   // streams with inter frames: references and headers
    int b_tu_returned;                 // the last call returned the coded sequence's unit
    int b_started_hidden;              // the frame started last is hidden (its unit goes on)
    size_t i_tu_counted;               // bytes of that unit the run statistics already hold
    struct lumo_rc_t *p_rc;            // rate control (not with parallel GOP coders)
};

lumo_t *lumo_encoder_open(lumo_param_t *p);
void lumo_encoder_parameters(lumo_t *h, lumo_param_t *p);
// The sequence header packet. Until the bitstream writer lands this returns 0 and sets no
// packet: callers must treat 0 as "no header available".
int lumo_encoder_headers(lumo_t *h, lumo_packet_t **pp_packets);
// Result: -1 on failure, 0 when nothing was output, else the bytes of the returned packets.
int lumo_encoder_encode(lumo_t *h, lumo_packet_t **pp_packets, int *pi_packets, lumo_picture_t *p_recon,
                        lumo_picture_t *p_input);
int lumo_encoder_delayed_frames(lumo_t *h);
void lumo_encoder_close(lumo_t *h, lumo_stats_t *p_stats);

// Packet duration in 100 ns units for a frame rate; 0 for a zero numerator.
int64_t lumo_packet_duration(unsigned i_fps_num, unsigned i_fps_den);
// Pictures the lookahead may hold for a completed parameter record.
int lumo_lookahead_depth(const lumo_param_t *p);
