// The encoder's lookahead: its decision, the analysis with the kernels it reads, and the batch
// statistics, fed with the copied input pictures and drained in coded order.
#pragma once

#include "dsp/dsp.h"
#include "lookahead/la_analysis.h"
#include "lookahead/la_jobs.h"
#include "lookahead/lookahead.h"
#include "lookahead/tfilter.h"
#include "ratecontrol/batch_stats.h"

struct lumo_param_t;
struct lumo_pic_pool_t;
struct lumo_frame_t;

struct lumo_thread_pool_t;
struct lumo_tf_task_t;

struct lumo_la_bridge_t {
    lumo_lookahead_t la;
    lumo_la_analysis_t ana;
    lumo_la_jobs_t jobs;     // preparation and analysis on the pool
    const lumo_dsp_t *p_dsp; // the encoder's kernels
    lumo_batch_cfg_t bcfg;
    lumo_frame_stats_t *p_stats; // one per list entry
    int b_eos;
    struct lumo_rc_t *p_rc; // plans every decided batch (set by the encoder once rate control is open)
    lumo_tf_cfg_t tf;
    lumo_thread_pool_t *p_pool; // runs the temporal filter's stripe jobs; null: they run at once
    lumo_tf_task_t **p_tasks;   // filters queued and not awaited yet, LUMO_LA_LIST_MAX entries
    int i_tasks;
    int *p_log_gops;  // mini-GOP sizes of rate control's first-pass log, read on first use
    int i_log_gops;   // -1 until read
    int i_log_cursor; // where the next cycle's records search their log entries
};

// Opens the lookahead of a validated parameter record over the source pool. nullptr when memory
// runs out.
lumo_la_bridge_t *lumo_la_bridge_open(const lumo_param_t *p, const lumo_dsp_t *dsp, lumo_pic_pool_t *pool);
void lumo_la_bridge_close(lumo_la_bridge_t *b);
// Lets the preparation, analysis and temporal-filter jobs run on the pool (which must outlive the
// bridge's close); until then they run on the caller's thread.
void lumo_la_bridge_set_pool(lumo_la_bridge_t *b, lumo_thread_pool_t *pool);

// Posts the preparation of a copied input picture (borders, analysis picture) and appends it; the
// bridge takes over the caller's hold. 0, or -1 when memory runs out (the picture is released).
[[nodiscard]] int lumo_la_bridge_push(lumo_la_bridge_t *b, lumo_frame_t *f);
// For pictures coded without the lookahead's decision (every one a key frame of its own intra
// period): posts the preparation and the intra-only analysis of f. 0, or -1 when memory runs out
// (the caller keeps its hold).
[[nodiscard]] int lumo_la_bridge_prepare_alone(lumo_la_bridge_t *b, lumo_frame_t *f);
// Waits until the jobs of f posted by the bridge are done.
void lumo_la_bridge_wait(lumo_frame_t *f);
// The next decided frame in coded order (the caller gets its hold), running a decision when one
// is due; a hidden copy leaves once its temporal filter has finished; with b_flush the end of the stream is
// appended first. The end-of-stream record leaves only when it carries a show still owed (i_show_poc).
// nullptr when no frame can leave yet, or none is left.
lumo_frame_t *lumo_la_bridge_next(lumo_la_bridge_t *b, int b_flush);
// Pictures the lookahead still holds (the sentinel not counted).
int lumo_la_bridge_pending(const lumo_la_bridge_t *b);
