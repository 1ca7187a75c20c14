// Frame encoder of all-intra KEY frames: the per-frame records (SB grid, decision trees, pools,
// reconstruction, row rate-model contexts) and the wavefront driver of the SB encode stage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bitstream/block.h"
#include "bitstream/cdf.h"
#include "bitstream/frame_header.h"
#include "bitstream/obu.h"
#include "bitstream/ref_store.h"
#include "common/array.h"
#include "dsp/dsp.h"
#include "encoder/recon.h"
#include "encoder/speed.h"
#include "encoder/syntax.h"
#include "encoder/tx_enc.h"

struct lumo_thread_pool_t;
struct lumo_frame_sched_t;
struct lumo_frame_enc_t;

// How much of a picture that later frames predict from is final while its frame is still being
// coded: luma rows from the top (chroma rows to match), LUMO_ROW_DONE once the whole picture and its
// borders are; and the frames in flight that wait on it. Guarded by the lock that the frame
// encoders of one pipeline share (lumo_frame_enc_share_lock).
struct lumo_ref_progress_t {
    int i_rows;
    int i_deps;
    lumo_frame_enc_t *p_deps[64];
};

// What the frame encoder needs beyond the sequence header.
struct lumo_frame_enc_cfg_t {
    int i_qindex;    // base_q_idx of every frame (constant QP), 0..255; 0 codes lossless
    int i_preset;    // 0 fastest .. 9 slowest: the speed of a frame encoder opened without p_speed
    int i_tile_cols; // requested tile grid (rounded to what AV1 allows)
    int i_tile_rows;
    int i_threads;        // worker threads of the SB wavefront, 1..64
    uint32_t i_cpu;       // LUMO_SIMD_* bits for the kernels
    int b_deblock;        // search deblocking levels and deblock the reconstruction
    int i_lr;             // loop-restoration option: plane mask in the low 3 bits, 0 off, -1 all
    int i_rdoq;           // rate-distortion optimised quantisation: 0 as the speed says, 1 on, 2 off
    int i_scc_tools;      // screen-content tools on every frame where the sequence lets frames choose
                          // them: 0 off, 1 palette, 2 palette and intra block copy (no in-loop
                          // filters then); off until screen-content analysis decides
    int i_bframes;        // B frames of the coded sequence (the Lagrange weight of inter streams)
    int i_me_range;       // motion search range in pels (0: 64)
    int i_sb_ref;         // SBs below its own row that a frame may read of a reference still being
                          // coded (1..8; 0 counts as 1)
    int b_motion_samples; // gather the dominant motion towards each reference (first pass)
    // The encoder's kernel table, filled once at its open and shared by its frame encoders; null:
    // the frame encoder fills its own from i_cpu.
    const lumo_dsp_t *p_dsp;
    // The encoder's speed record (copied at open); null: the frame encoder derives its own from
    // i_preset, tune 0, its picture size and all-intra coding.
    const lumo_speed_t *p_speed;
};

// One plane of a picture: visible size and a buffer the encoder owns or reads.
struct lumo_fe_plane_t {
    uint8_t *p; // first visible sample
    ptrdiff_t i_stride;
    int i_w, i_h; // visible size
};

struct lumo_bit_costs_t;

// What the SBs of one row of one tile coded (reset at the row's first SB); the frame's are the
// sum over its rows, for rate control and the run report.
struct lumo_row_stats_t {
    double d_rate;             // estimated rate of the SBs' decisions, 1/512-bit units
    int64_t i_qindex_sum;      // SB qindexes
    int64_t i_weighted_blocks; // work units of the SB searches, a sixth more under RDOQ
    int64_t i_sbs;
    uint32_t i_pal_ibc_area; // 4x4 units inside the frame of palette and intra-block-copy blocks
    uint32_t i_intra_area;   // 4x4 units inside the frame of intra blocks (block copy is inter)
    uint32_t i_filter_mask;  // bit per interpolation filter used by inter blocks
    uint8_t b_compound;      // some block predicts from two references
    uint8_t b_tx_differs;    // some block's transform is smaller than the largest of its size
    uint8_t i_scc_tool;      // largest screen-content tool used: 0 none, 1 palette, 2 block copy
    int64_t i_part_count[LUMO_PARTITION_TYPES]; // chosen partitions of every coded node, by type
};

// Adds the blocks and partitions of one SB's chosen tree (at mi_row, mi_col of a frame of
// mi_rows x mi_cols units) to st.
void lumo_row_stats_add_tree(lumo_row_stats_t *st, const lumo_sb_tree_t *root, int mi_row, int mi_col,
                             int mi_rows, int mi_cols);
void lumo_row_stats_merge(lumo_row_stats_t *dst, const lumo_row_stats_t *src);

// Row rate-model context: the CDFs one SB row of one tile costs and adapts with the bit-cost
// tables derived from them, a walk record that shares the frame's above context arrays but
// owns its left arrays, and the row's statistics.
struct lumo_row_ctx_t {
    lumo_syntax_tile_t syn;
    lumo_cdf_set_t *p_cdf;
    lumo_bit_costs_t *p_costs;
    uint8_t *p_left_mem;
    lumo_row_stats_t stats;
};

// Parts of the filter stage whose processor time the frame encoder keeps.
enum lumo_filter_part_e {
    LUMO_FILTER_DEBLOCK_DECIDE, // level search, and deblocking of the decision rows
    LUMO_FILTER_CDEF_DECIDE,    // strength search, and CDEF of the rows it searched
    LUMO_FILTER_DEBLOCK,        // deblocking of the SBs below the decision rows
    LUMO_FILTER_CDEF,           // per-block choice and CDEF of the SBs below the decision rows
    LUMO_FILTER_RESTORE,        // restoration decisions and filtering of the unit rows
    LUMO_FILTER_PARTS
};

struct lumo_search_t;
struct lumo_lr_decide_t;
struct lumo_intra_tools_t;
struct lumo_mvpred_state_t;
struct lumo_mv_costs_t;

struct lumo_frame_enc_t {
    lumo_seq_hdr_t seq;
    lumo_frame_hdr_t hdr;
    lumo_ref_slots_t slots;
    lumo_frame_enc_cfg_t cfg;
    const lumo_dsp_t *p_dsp; // every kernel: cfg.p_dsp, or own_dsp
    lumo_dsp_t own_dsp;
    lumo_tx_kernels_t k;
    lumo_lr_decide_t *p_lr; // loop-restoration decisions of the current frame
    lumo_frame_state_t fs;
    lumo_syntax_tile_t *p_above_keep; // walk records owning the above context arrays, per tile row
    int i_above_keep;                 // their count
    int i_planes, i_ss_x, i_ss_y;
    int i_sb_mi, i_sb_size; // SB side in 4x4 units and in samples
    int i_sb_cols, i_sb_rows;
    int i_mi_cols, i_mi_rows;
    int i_tile_of_col[1024];     // tile column of every SB column
    int i_tile_row_of_row[1024]; // tile row of every SB row

    // per SB
    lumo_sb_tree_t *p_nodes; // preallocated decision trees, i_nodes_per_sb each
    int i_nodes_per_sb;
    uint32_t i_coeffs_per_sb;

    // pictures (own storage, padded to whole SBs plus a border)
    uint8_t *p_src_mem, *p_rec_mem;
    lumo_fe_plane_t src[3], rec[3];

    // rate model
    lumo_row_ctx_t *p_rows; // one per SB row (each row lies in one tile row)
    int i_rows_ctx;
    lumo_cdf_set_t *p_rate_cdf; // the picture's rate-model CDFs: the state after the first SB
                                // row of the first tile (a later frame may start from them)

    // speed
    int i_res_class;    // resolution class of the picture size (0..3)
    lumo_speed_t speed; // what the speed switches on (its i_sf_flags: the frame's shortcuts)

    // costs
    int64_t i_lambda;
    int i_chroma_weight; // 1/256 units
    // Perceptual tunes: every search node's lambda follows the tune and the picture's weight map
    // (tune_map.p nullptr: no map, every node keeps i_lambda). Set before each frame starts.
    int i_tune;
    lumo_tune_map_t tune_map;
    // CUVA SDR metadata written before the frame when b_cuva is set (set before each frame starts).
    int b_cuva;
    lumo_cuva_meta_t cuva;

    // workers
    lumo_search_t **pp_search;
    int i_workers;
    lumo_intra_tools_t *p_tools; // screen-content tool state (nullptr when the tools are off)
    int i_scc_frame;             // the next frame's tools when p_tools exists: 0 none, 1 palette,
                                 // 2 palette and intra block copy (cfg.i_scc_tools after open)
    // The tools came from the screen-content analysis of the picture (set with i_scc_frame): once
    // every SB is encoded the frame keeps only the tools its blocks used, and its reconstruction is
    // screen content for later pictures (i_rec_scc_state 2) when palette and block-copy blocks
    // cover more than a twentieth of it, else 1 (0: not analysed).
    int b_scc_decide;
    int i_rec_scc_state;

    // quantiser of the frame being coded (lumo_frame_enc_set_qp): with a map, each SB's index
    // and Lagrange weight
    int b_sb_map;
    uint8_t *p_sb_qindex;
    int64_t *p_sb_lambda;

    // statistics: per SB the weighted work count of its last search (for complexity control),
    // and the last frame's sums over the row contexts
    int64_t *p_sb_work;
    lumo_row_stats_t frame_stats;

    // output of the last frame
    lumo_array_t<uint8_t> seq_obu; // sequence header OBU (lumo_frame_enc_seq_header)
    lumo_array_t<uint8_t> tu;      // temporal unit (delimiter, sequence header when asked, frame)
    int64_t i_frame_bits;
    int i_frame_count;

    // SB jobs on a thread pool: the encode stage, then the filter stage lagging behind it
    lumo_thread_pool_t *p_pool; // the encoder's pool, or one of the frame encoder's own
    int b_own_pool;
    lumo_frame_sched_t *p_sched; // progress, candidate jobs, frame-done wait
    int b_allintra;              // widens the filter decision row at 64x64 SBs
    int i_filter_row;            // filter decision row: deblocking and CDEF are settled there
    // The encode stage codes with this copy of the header: the filter stage settles the filter
    // fields of hdr while SBs are still being searched, and the search must not see them change.
    lumo_frame_hdr_t hdr_enc;
    // The search predicts from the unfiltered reconstruction, so the filter stage works on a
    // second picture; the two swap at the end of the frame (rec then holds the filtered frame).
    uint8_t *p_out_mem, *p_dbk_mem, *p_work_mem;
    lumo_fe_plane_t out[3];       // filtered picture being built
    lumo_fe_plane_t deblocked[3]; // deblocked samples that CDEF reads
    lumo_fe_plane_t work[3];      // scratch of the CDEF choice per block
    // processor time of each filter part since open, nanoseconds summed over the workers
    std::atomic<int64_t> i_filter_ns[LUMO_FILTER_PARTS];

    // The frame being coded, from lumo_frame_enc_start_frame: what it may read of earlier frames
    // and what it leaves for later ones.
    lumo_recon_ref_t refs[8];        // pictures of the AV1 buffer slots
    int i_ref_poc[8];                // their display numbers
    int i_ref_mask;                  // enabled references, bit i for LAST + i
    int i_poc;                       // display number of the frame
    int i_la_type, i_la_level;       // lookahead type code and hierarchy level
    lumo_mvpred_state_t *p_mvpred;   // the frame's projected motion field (mv_field, or null)
    lumo_mvpred_state_t *p_mv_slots; // motion kept per slot, shared by the frames of a sequence
    lumo_mvpred_state_t *p_mv_field; // own projection state (allocated on first inter frame)
    // Of every slot, the progress of its picture while that frame is still in flight (null:
    // complete), and how far down (eighth pels, from the bottom of the SB row) a vector towards
    // each reference LAST..ALTREF may reach so that only final rows are read (INT32_MAX: no limit).
    lumo_ref_progress_t *p_ref_prog[8];
    int i_mv_reach_y[7];
    // Where the filtered picture goes as its rows become final (null planes: nowhere), the border
    // its edges are repeated into (luma samples), and the progress later frames read.
    lumo_fe_plane_t out_pic[3];
    int i_out_border;
    lumo_ref_progress_t *p_out_prog;
    int i_rows_copied[3]; // rows of each plane already in out_pic
    int i_rows_final;     // luma rows final after the last filter job of a row (published by its completion)
    lumo_cdf_set_t *p_frame_cdf; // CDFs every tile starts from
    lumo_cdf_set_t *p_saved_cdf; // CDFs the frame leaves for a later primary reference
    lumo_mv_costs_t *p_mv_costs; // MV rate at the frame's precision, for the motion search
    int b_tu_start;              // the frame's OBUs open a temporal unit
    // An overlay weighs its coded picture against its hidden copy shown again (b_overlay_choice);
    // i_shown_slot is the slot the last frame showed instead of being written (-1: written), and
    // its reconstruction then is that slot's picture. i_overlay_cost: the coded and the shown cost.
    int b_overlay_choice;
    int i_shown_slot;
    int64_t i_overlay_cost[2];
    // Dominant motion (cfg.b_motion_samples): the inter blocks' vectors towards each of the frame's
    // first four references, per row context, and at the frame's end the non-zero dominant vectors
    // with their references' display numbers (packed (y << 16) | (x & 0xFFFF), eighth pels).
    struct lumo_motion_samples_t *p_samples;
    int i_gmv_count;
    int i_gmv_poc[4];
    int32_t i_gmv[4];
};

// Opens a frame encoder for the sequence; the sequence record is copied. nullptr with a message
// on stderr when the configuration cannot be coded or memory runs out.
lumo_frame_enc_t *lumo_frame_enc_open(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg);
void lumo_frame_enc_close(lumo_frame_enc_t *fe);

// Codes one picture as a shown KEY frame (planes of the sequence's size and chroma format; chroma
// planes are ignored for monochrome). The temporal unit lands in fe->tu, the reconstruction in
// fe->rec. b_seq_header: the temporal unit carries the sequence header. 0, or -1 with a message.
[[nodiscard]] int lumo_frame_enc_encode(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header);

// One frame of a coded sequence: the source, the frame-level decisions and what the frame may
// read of the frames coded before it.
struct lumo_fe_frame_t {
    const lumo_fe_plane_t *p_src; // planes of the sequence's size
    int b_seq_header;             // a sequence header leads the frame's OBUs
    int b_tu_start;               // the frame opens a temporal unit (a delimiter leads its OBUs)
    int i_poc;                    // display number (messages, job order)
    int i_type, i_level;          // lookahead type code and hierarchy level
    // Frame-level fields: frame type, show and refresh flags, references, primary reference,
    // order hint and the inter tools; quantiser, tiles and filters stay the frame encoder's.
    const lumo_frame_hdr_t *p_hdr;
    const lumo_ref_slots_t *p_slots;     // the decoder's slots before this frame
    lumo_recon_ref_t refs[8];            // the pictures of those slots
    int i_ref_poc[8];                    // their display numbers
    int i_ref_level[8];                  // their hierarchy levels
    double d_ref_mse[8][3];              // their per-plane MSE against their sources (< 0: unknown)
    const lumo_cdf_set_t *p_primary_cdf; // CDFs the primary reference left (null: defaults)
    lumo_mvpred_state_t *p_mvpred;       // motion kept per slot (null: no inter coding)
    // Frames coded in parallel: per slot, the progress of a reference still in flight (null:
    // complete); where the frame's own filtered picture goes as it becomes final (planes of the
    // visible size, edges repeated i_border luma samples out; null planes: nowhere) and its
    // progress record.
    lumo_ref_progress_t *p_ref_prog[8];
    lumo_fe_plane_t out_pic[3];
    int i_out_border;
    lumo_ref_progress_t *p_out_prog;
    // An overlay (shown, stored in no slot): at its end it is written, or its hidden copy (the
    // reference of its display number) is shown by a show-existing header instead when that costs
    // less (i_shown_slot).
    int b_overlay_choice;
    // The dominant vectors a first pass recorded for this frame: each reference (by display number)
    // with a non-zero one moves by it as a whole (translation global motion).
    int i_fp_gmv_count;
    int i_fp_gmv_poc[4];
    int32_t i_fp_gmv[4];
};
// Starts a frame of a coded sequence (see lumo_frame_enc_start). The frame's motion is stored into
// p_mvpred when it ends. 0 or -1.
[[nodiscard]] int lumo_frame_enc_start_frame(lumo_frame_enc_t *fe, const lumo_fe_frame_t *fr);

// The same in two halves, so several frame encoders can share one pool and overlap: start copies
// the picture and queues the frame's first job (frame_num gives the order hint); wait sleeps until
// the filter stage of the last SB has written the frame. Every start needs one wait. 0 or -1.
[[nodiscard]] int lumo_frame_enc_start(lumo_frame_enc_t *fe, const lumo_fe_plane_t src[3], int b_seq_header,
                                       int frame_num);
[[nodiscard]] int lumo_frame_enc_wait(lumo_frame_enc_t *fe);

// The quantiser of the next frame (until changed): base index qindex (0..255; 0 codes lossless),
// and optionally a map of SB indexes (1..255, raster order) with their Lagrange weights, signalled
// as delta-q at resolution 2^res_log2 (0..3); every SB index must lie on the grid qindex + n 2^res.
// Without a map the frame's index holds everywhere. Call between frames. 0, or -1 with a message.
struct lumo_fe_qp_map_t {
    int i_res_log2;
    const uint8_t *p_qindex;
    const int64_t *p_lambda;
};
[[nodiscard]] int lumo_frame_enc_set_qp(lumo_frame_enc_t *fe, int qindex, const lumo_fe_qp_map_t *map);

// Frame encoders whose frames overlap (one reads another's picture while it is coded) take their
// scheduling lock from the first; with must outlive fe. Call before any frame starts.
void lumo_frame_enc_share_lock(lumo_frame_enc_t *fe, lumo_frame_enc_t *with);

// Opens a frame encoder whose SB jobs run on pool (opened with lumo_frame_enc_pool_open; its worker
// count must equal cfg->i_threads). b_allintra: the stream is all-intra by configuration.
lumo_frame_enc_t *lumo_frame_enc_open_on(const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg,
                                         lumo_thread_pool_t *pool, int b_allintra);
// A pool of i_threads workers for frame encoders (the SB stages and a worker index each);
// nullptr when it cannot be started. Close with lumo_frame_enc_pool_close before the frame
// encoders that used it.
lumo_thread_pool_t *lumo_frame_enc_pool_open(int i_threads);
void lumo_frame_enc_pool_close(lumo_thread_pool_t *pool);

// Progress of a row whose every SB is through a stage: above any column.
constexpr int LUMO_ROW_DONE = 1 << 30;

// What the readiness of a filter-stage job depends on besides the progress counts.
struct lumo_filt_grid_t {
    int i_sb_cols, i_sb_rows;
    int i_filter_row; // decision row, already limited to the last row
    int b_lr_wide;    // the frame restores with units larger than an SB
};

// Whether the filter stage of SB (c, r) may start: its own encode stage is done (enc_done: last
// column of row r encoded in its tile), its left neighbour is filtered, the row above is far
// enough (the whole decision row before the first row below it), and, for units two SBs high
// ending in the last of an even number of rows, the row above is one SB further still.
// filt_prog: last column filtered per row, LUMO_ROW_DONE for complete rows, -1 before any.
[[nodiscard]] bool lumo_filter_job_ready(const lumo_filt_grid_t *g, int enc_done, const int *filt_prog, int c,
                                         int r);

// Whether the filter stage can work with its unit geometry: units larger than an SB need the
// decision row to be at least 2. Prints "Wrong cdef & lr configuration!!" when it cannot (the
// encoder goes on all the same).
bool lumo_filter_config_check(int b_lr_on, int lr_unit_size, int sb_size, int filter_row);

// Filter decision row of a frame: the speed record's rows, doubled for all-intra streams with
// 64x64 SBs.
int lumo_filter_decision_row(int rows, int sb_size, int b_allintra);
