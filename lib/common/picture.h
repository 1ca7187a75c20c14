// Internal pictures with motion-search borders, and the reference-counted pools that recycle them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "common/thread_pool.h"

// Sample formats of pictures: the codes of the public lumo_csp_e (the API checks they agree).
enum lumo_pix_fmt_e { LUMO_PIX_I400 = 0, LUMO_PIX_I420 = 1, LUMO_PIX_I422 = 2, LUMO_PIX_I444 = 3 };
// lumo_planes_t::i_type of every picture the library makes (the public LUMO_PIC_NORMAL).
constexpr int LUMO_PIC_TYPE_NORMAL = -1;

// Visible planes of a picture and what was measured on it. The public picture descriptor has the
// same fields; the API copies between the two where pictures cross it.
struct lumo_planes_t {
    int64_t i_frame; // caller's running index, becomes the timestamp
    int i_csp;       // lumo_pix_fmt_e
    int i_planes;    // 1 or 3
    int i_type;
    int i_bitdepth;
    int i_width[3];
    int i_height[3];
    int i_stride[3]; // bytes per row
    uint8_t *p_plane[3];
    double d_psnr[3]; // reconstructed pictures only
    double d_mse[3];
    double d_ssim[3];
    double d_vmaf;
};

// Every plane keeps this many samples of border on each side (luma; chroma is shifted).
constexpr int LUMO_PIC_BORDER = 160;
// Upper bound of pictures one pool ever creates.
constexpr int LUMO_POOL_MAX = 1173;

enum lumo_pool_kind_e {
    LUMO_POOL_SOURCE = 0, // copies of input pictures (lookahead analysis lives here)
    LUMO_POOL_RECON = 1,  // reconstructed frames; they may link a hidden copy
};

// Size of the pictures of one pool, fixed for the encoder's lifetime.
struct lumo_pic_geom_t {
    int i_width; // visible luma size
    int i_height;
    int i_csp;     // lumo_pix_fmt_e
    int i_sb_size; // 64 or 128
    int i_shift_x; // chroma shifts (i400 keeps 1,1 so its planes exist and stay neutral)
    int i_shift_y;
};

struct lumo_pic_pool_t;

// Rate control's group of the frame record: the plan of the frame and what it was coded with.
struct lumo_rc_plan_t {
    int32_t i_planned_qp;  // base QP of the plan
    double d_planned_step; // step the frame is planned at (poise included)
    double d_score_target; // model estimates at that step
    int64_t i_bit_target;
    int32_t i_period_base; // on the first frame of a period: its base, frame count and targets
    int32_t i_period_frames;
    int64_t i_period_bits;
    double d_period_score;
    int32_t i_qp;        // frame QP given just before coding
    int32_t i_qp_base;   // base in force then
    uint8_t b_key_table; // an anchor that takes the key tables instead of the ARF tables
};

// Frame type codes; their letters are the string LUMO_FRAME_TYPE_LETTERS indexed by the code.
enum lumo_la_type_e {
    LUMO_TYPE_IDR = 0,  // key frame
    LUMO_TYPE_B = 1,    // unreferenced B (pyramid leaf), or a flat frame when B frames are allowed
    LUMO_TYPE_G = 2,    // flat frame without B frames
    LUMO_TYPE_P = 3,    // anchor of a pyramid mini-GOP, coded first
    LUMO_TYPE_O = 4,    // overlay; also a marked show-existing packet
    LUMO_TYPE_SHOW = 8, // show-existing packet without the show mark
    LUMO_TYPE_BREF = 9, // referenced B frame (levels 2..5)
    LUMO_TYPE_UNDECIDED = 255
};
constexpr const char LUMO_FRAME_TYPE_LETTERS[] = "IbGPO???oB";

// Picture states on input and after the lookahead's decision.
constexpr int LUMO_STATE_AUTO = -1;
constexpr int LUMO_STATE_IDR = 0;
constexpr int LUMO_STATE_PLACED = 1;
constexpr int LUMO_STATE_EOS = -3;    // end-of-stream sentinel
constexpr int LUMO_STATE_MARKER = -4; // end marker of a flushed intra period
constexpr int LUMO_POC_END = 0x7FFFFFFF;

// Bytes of lumo_frame_t::i_flags. 0..7 describe the frame, 8..16 its batch.
enum lumo_frame_flag_e {
    LUMO_FLAG_STATIC_SCENE = 0,
    LUMO_FLAG_LOW_INTRA = 1,
    LUMO_FLAG_LOW_INTER = 2,
    LUMO_FLAG_VERY_LOW_INTER = 3,
    LUMO_FLAG_UNUSED4 = 4,
    LUMO_FLAG_STILL_CHANGE = 5,
    LUMO_FLAG_PRE_DIFFICULT = 6,
    LUMO_FLAG_COMB = 7,
    LUMO_FLAG_BATCH_LOW = 8,           // most records low in intra and inter cost
    LUMO_FLAG_BATCH_LOW_INTER = 9,     // most records low in inter cost
    LUMO_FLAG_BATCH_LOW_INTER_TF = 10, // the same, read by the temporal filter
    LUMO_FLAG_BATCH_VERY_LOW = 11,
    LUMO_FLAG_BATCH_NOISY = 12,
    LUMO_FLAG_STATIC_BACKGROUND = 13,
    LUMO_FLAG_TEXTURE = 14,      // texture class 80..140
    LUMO_FLAG_MOTION_CLASS = 15, // 0..3
    LUMO_FLAG_BATCH_COMB = 16,
    LUMO_FLAGS = 17
};

// One picture from input to output. The descriptor part can be handed to the caller as is.
struct lumo_frame_t {
    lumo_planes_t pic; // visible planes, strides, quality fields
    uint8_t *p_block;  // all three planes, borders included (lumo_malloc)
    size_t i_block_size;
    size_t i_plane_offset[3]; // offset of each plane's top-left border sample in p_block
    int i_plane_rows[3];      // rows of each plane, borders included

    lumo_pic_pool_t *p_pool; // owner
    int i_refs;              // holders; the pool counts as one while the picture is free

    // Frame fields reset whenever the picture leaves its pool.
    int i_poc; // display number, -1 unset; 0x7FFFFFFF end-of-stream sentinel and end marker
    int i_coded_order;
    int i_state;    // caller's picture type on input (-1 automatic, 0 IDR requested); the lookahead
                    // writes 0 for an IDR and 1 once placed; -3 end-of-stream sentinel, -4 end marker
    uint8_t i_type; // frame type code (lumo_la_type_e), 255 undecided
    uint8_t b_show_mark;
    uint8_t i_show_existing_slot; // 255 none
    uint8_t i_buf_slot;           // 255 none
    uint8_t i_level;              // 0 IDR .. 6 leaves and overlays, 255 undecided
    int i_show_poc;               // hidden frame to show just before this one, -1 none
    lumo_frame_t *p_link;         // reconstructions: the hidden copy a displayed frame links

    // Frame structure, written by the lookahead's decision.
    int i_poc_idr;      // display number minus that of the last IDR
    int i_gop_index;    // position in the mini-GOP, display order
    int i_gop_size;     // input frames of the mini-GOP
    uint8_t b_show;     // the frame's own packet displays it (show_frame)
    uint8_t b_showable; // 1 for every decided frame
    uint8_t b_output;   // the frame's packet ends an output unit
    uint8_t i_levels;   // depth class of the mini-GOP (1 flat, 3..6 pyramid)
    uint8_t b_pyramid;
    uint8_t b_last_gop;      // last mini-GOP before an IDR or the end (or second-last, see lookahead)
    lumo_frame_t *p_overlay; // on an overlay: its hidden copy (held)
    lumo_frame_t *p_source;  // on a hidden copy: the displayed frame it was copied from (not held)
    void *p_fp_entry;        // the frame's first-pass log entry, or null
    int16_t i_ref_dist[2];   // display distance to the first and second analysis reference
    int i_ref_poc[2];        // display numbers of both analysis references, -1 none

    // Lookahead analysis: sums over the analysis blocks (lumo_la_block_t array below).
    int64_t i_cost[3];   // C_i intra, C_0 first reference, C_1 second reference
    int64_t i_cost_best; // best of intra and both references, summed
    double d_norm[3];    // X, Y, Z: the sums normalised per block
    double d_noise;      // noise floor O
    double d_sim;        // similarity to the previous frame, 0..1
    double d_sim_acc;    // running product of d_sim over the batch
    int i_mv_max;        // largest |x| + |y| against the first reference over inter blocks
    uint8_t i_scc_state; // 0 no screen-content analysis, 1 analysed, 2 analyse in the frame encoder
    uint8_t b_la_scaled; // block costs already scaled by the batch statistics
    double d_sigma[3];   // noise of a hidden copy per plane (-1 unknown)
    struct lumo_la_block_t *p_la_blocks; // analysis blocks, row by row (lumo_malloc, kept across uses)
    int i_la_blocks;
    uint8_t *p_ana_mem; // downscaled analysis luma with its border (null when not reduced)
    uint8_t *p_ana;     // its first visible sample
    int i_ana_stride;
    size_t i_ana_size; // bytes of p_ana_mem
    // The lookahead's jobs on this picture: its preparation and its analysis against p_la_ref
    // (either may be null). Their state is guarded by p_job_sync and starts done, so waiting for
    // a job that was never posted returns at once.
    lumo_job_t prep_job;
    lumo_job_t ana_job;
    lumo_frame_t *p_la_ref[2];

    // Batch statistics for rate control.
    int64_t i_comp;       // complexity
    double d_poise;       // 0.5..1.5
    double d_u;           // (I - P) / (I + 1), 0 for an IDR
    double d_rx, d_ry;    // motion regularity per component
    int64_t i_vx, i_vy;   // variance of the vector components over inter blocks
    int i_n_moving;       // inter blocks with a non-zero vector
    int32_t i_boost[16];  // per QP bucket (QP >> 4); -1 for level-6 frames
    uint8_t i_flags[17];  // frame analysis flags (lumo_frame_flag_e); 8..16 are the batch's
    uint8_t b_new_period; // first frame of a rate-control period
    int64_t *p_prop;      // mbtree propagation received per superblock (null until gathered)
    int64_t *p_sb_cost;   // sum of min(intra, best) of the analysis blocks per superblock
    double d_prop_mean;   // mean propagation per superblock

    // Rate control's plan and the QP the frame is coded with.
    lumo_rc_plan_t rc;

    // The frame encoder's dominant vectors towards its references (first-pass record): count,
    // the references' display numbers and the vectors packed (y << 16) | (x & 0xFFFF).
    int i_gmv_count;
    int i_gmv_poc[4];
    int32_t i_gmv[4];

    // Guards the state of the picture's jobs and the waits for them (made with the picture).
    lumo_job_sync_t *p_job_sync;
};

// Two stacks of picture pointers: the free ones, and every picture created (for close).
// The mutex guards both lists and the reference counts of the pool's pictures, so a worker
// may release a picture while the caller's thread takes another.
struct lumo_pic_pool_t {
    int i_kind; // lumo_pool_kind_e
    lumo_pic_geom_t geom;
    int i_free;
    int i_all;
    lumo_frame_t **p_free; // LUMO_POOL_MAX entries
    lumo_frame_t **p_all;
    pthread_mutex_t mutex;
    int b_mutex; // mutex initialised
};

// Derived sizes of one picture for a geometry: luma stride and rows include both borders.
struct lumo_pic_layout_t {
    int i_sb_cols;
    int i_sb_rows;
    int i_stride[3];
    int i_rows[3];
    size_t i_offset[3]; // of each plane's top-left border sample in the block
    size_t i_size;      // bytes of the whole sample block
};

// Fills the layout for a geometry; -1 when the geometry is impossible (sizes, csp, sb size).
int lumo_pic_layout(lumo_pic_layout_t *l, const lumo_pic_geom_t *g);

// Opens an empty pool. 0 or -1 (bad geometry, allocation).
int lumo_pool_open(lumo_pic_pool_t *pool, int i_kind, const lumo_pic_geom_t *g);
// Frees every picture the pool created, held or not. Accepts a half-opened or zeroed pool.
void lumo_pool_close(lumo_pic_pool_t *pool);

// The most recently freed picture (or a new one), frame fields reset, held once by the caller.
// nullptr on allocation failure or when the pool already holds LUMO_POOL_MAX pictures.
lumo_frame_t *lumo_pic_take(lumo_pic_pool_t *pool);
void lumo_pic_hold(lumo_frame_t *f);
// Drops one hold; the last one sends the picture back to its pool (a reconstructed frame
// first drops its hold on the linked hidden copy, an overlay its hold on its hidden copy).
// nullptr is accepted.
void lumo_pic_release(lumo_frame_t *f);
int lumo_pic_refs(lumo_frame_t *f);

// Copies frame fields and samples (only the samples with b_data_only). Both pictures must
// share a geometry. 0 or -1.
int lumo_pic_copy(lumo_frame_t *dst, const lumo_frame_t *src, int b_data_only);

// Checks an input descriptor against the encoder's format: prints the reason and returns -1
// when it cannot be copied into pictures of this geometry.
int lumo_pic_check_input(const lumo_pic_geom_t *g, const lumo_planes_t *in);
// Copies the visible rows of a checked input descriptor into the picture. 0 or -1.
int lumo_pic_copy_input(lumo_frame_t *f, const lumo_planes_t *in);

// Repeats the edge samples into the motion-search border: 84 luma samples with 64x64
// superblocks, 148 with 128x128 (44/76 for subsampled chroma planes).
void lumo_pic_extend_borders(lumo_frame_t *f);
// Border width filled by lumo_pic_extend_borders for a plane.
int lumo_pic_extend_width(int i_sb_size, int i_plane_shift);
