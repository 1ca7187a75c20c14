// The encoder's lookahead: decision, analysis and batch statistics around the source pool.
#include "api/la_bridge.h"

#include "api/convert.h"
#include "api/param.h"
#include "common/log.h"
#include "common/mem.h"
#include "common/picture.h"
#include "common/thread_pool.h"
#include "ratecontrol/ratecontrol.h"

namespace {

void wait_prep(void *, lumo_frame_t *f)
{
    // These hooks adapt the lookahead's callbacks to the bridge's job set; the opaque pointer is
    // always the bridge.
    lumo_la_jobs_wait_prep(f);
}

void analyse(void *o, lumo_frame_t *f, lumo_frame_t *p0, lumo_frame_t *p1)
{
    lumo_la_jobs_analyse(&static_cast<lumo_la_bridge_t *>(o)->jobs, f, p0, p1);
}

void wait_analysis(void *o)
{
    lumo_la_jobs_wait_analysis(&static_cast<lumo_la_bridge_t *>(o)->jobs);
}

void plan(void *o, lumo_frame_t **list, int n, int n_decided, int n_carried, int n_complete)
{
    lumo_la_bridge_t *b = static_cast<lumo_la_bridge_t *>(o);
    (void)n, (void)n_complete;
    (void)lumo_batch_gather(&b->bcfg, list, n_decided + n_carried, n_carried, b->p_stats);
    // the records decided now; a carried anchor in front was planned with its own batch
    if (b->p_rc)
        lumo_rc_plan_batch(b->p_rc, list + n_carried, n_decided);
}

// Mini-GOP i of a loaded first-pass log, 0 without one.
int log_gop_size(void *o, int i)
{
    lumo_la_bridge_t *b = static_cast<lumo_la_bridge_t *>(o);
    // Without a rate controller or with an empty log every mini-GOP size is 0.
    if (!b->p_rc || b->p_rc->log.i_count == 0)
        return 0;
    // The sizes are read once, on the first call; if the buffer cannot be had, i_log_gops becomes
    // 0, so every later lookup returns 0 without retrying. The buffer holds as many sizes as the
    // log has entries.
    if (b->i_log_gops < 0) {
        const int max = b->p_rc->log.i_count;
        b->p_log_gops = static_cast<int *>(lumo_malloc(sizeof(int) * (size_t)max));
        b->i_log_gops = b->p_log_gops ? lumo_rc_log_gop_sizes(&b->p_rc->log, b->p_log_gops, max) : 0;
    }
    return i >= 0 && i < b->i_log_gops ? b->p_log_gops[i] : 0;
}

void link_log(void *o, lumo_frame_t *const *list, int n)
{
    lumo_la_bridge_t *b = static_cast<lumo_la_bridge_t *>(o);
    // Records stay unlinked when no first-pass log is loaded.
    if (!b->p_rc || b->p_rc->log.i_count == 0)
        return;
    for (int i = 0; i < n; i++)
        list[i]->p_fp_entry = lumo_rc_log_find(&b->p_rc->log, b->i_log_cursor, list[i]->i_coded_order);
    b->i_log_cursor += n;
}

} // namespace

// The temporal filter of one centre: its neighbours (held until the stripes are done), its
// settings and one job per stripe.
struct lumo_tf_task_t {
    const lumo_tf_cfg_t *p_cfg;
    lumo_tf_frame_t params;
    lumo_frame_t *slots[LUMO_TF_SLOTS];
    lumo_job_t jobs[4];
    int n_jobs;
    lumo_job_sync_t sync;
};

namespace {

constexpr int kMaxStripes = 4;

int run_tf(lumo_job_t *job, void *)
{
    const lumo_tf_task_t *t = static_cast<const lumo_tf_task_t *>(job->p_owner);
    // i_arg0 is the stripe index set in tfilter.
    lumo_tf_filter_stripe(t->p_cfg, &t->params, t->slots, job->i_arg0);
    return 0;
}

// Stripes of a filter: picture jobs on the frame pool, queued behind the urgent superblocks.
const lumo_job_kind_t k_tf_stripe = {run_tf, nullptr, false, 0};

// The centre's picture is final once every stripe is: its border is extended again and the
// neighbours are let go.
void finish_tf(lumo_tf_task_t *t)
{
    // Every one of the n_jobs stripes was posted (stripes run at once leave n_jobs at 0); their
    // state is the workers' to write, so it is read only through the wait.
    for (int i = 0; i < t->n_jobs; i++)
        lumo_job_wait(&t->jobs[i]);
    // Borders are extended only after every stripe is done, because the stripes rewrite the
    // centre's samples.
    lumo_pic_extend_borders(t->slots[LUMO_TF_CENTRE]);
    for (lumo_frame_t *f : t->slots)
        lumo_pic_release(f);
    lumo_delete(t);
}

void tfilter(void *o, lumo_frame_t *const *list, const int *slots)
{
    lumo_la_bridge_t *b = static_cast<lumo_la_bridge_t *>(o);
    lumo_tf_frame_t params;
    lumo_tf_frame_setup(&b->tf, list[slots[LUMO_TF_CENTRE]], &params);
    // When the settings leave this centre unfiltered, nothing is held or queued.
    if (!params.b_filter)
        return;
    lumo_tf_task_t *t = lumo_new<lumo_tf_task_t>();
    if (!t) {
        lumo_log(stderr, "Out of memory for the temporal filter of picture %d\n",
                 list[slots[LUMO_TF_CENTRE]]->i_poc);
        return;
    }
    t->p_cfg = &b->tf;
    t->params = params;
    for (int k = 0; k < LUMO_TF_SLOTS; k++) {
        t->slots[k] = slots[k] >= 0 ? list[slots[k]] : nullptr;
        // Each neighbour is held so it outlives the lookahead's own release until finish_tf lets
        // it go.
        if (t->slots[k])
            lumo_pic_hold(t->slots[k]);
    }
    lumo_frame_t *centre = t->slots[LUMO_TF_CENTRE];
    // The stripe count is capped by the four entries of jobs.
    t->n_jobs = std::min(b->tf.i_stripes, kMaxStripes);
    for (int s = 0; s < t->n_jobs; s++) {
        lumo_job_t &j = t->jobs[s];
        j.p_owner = t;
        j.p_kind = &k_tf_stripe;
        j.i_arg0 = s;
        j.i_level = centre->i_level;
        j.i_poc = centre->i_poc;
        j.i_state = LUMO_JOB_IDLE;
        j.p_sync = &t->sync;
    }
    // Without a pool, or with the task list full, the stripes run on this thread; n_jobs is reset
    // to 0 so finish_tf does not wait on jobs never posted.
    if (!b->p_pool || b->i_tasks >= LUMO_LA_LIST_MAX) {
        for (int s = 0; s < t->n_jobs; s++)
            lumo_tf_filter_stripe(t->p_cfg, &t->params, t->slots, s);
        t->n_jobs = 0;
        finish_tf(t);
        return;
    }
    // The task is listed before its jobs are posted so await_tf and close can always find it.
    b->p_tasks[b->i_tasks++] = t;
    for (int s = 0; s < t->n_jobs; s++)
        lumo_pool_post(b->p_pool, &t->jobs[s]);
}

// Waits for the filter of f when one is pending.
void await_tf(lumo_la_bridge_t *b, const lumo_frame_t *f)
{
    // Tasks are matched by centre picture; removal moves the last task into the freed place, so
    // the list keeps no order.
    for (int i = 0; i < b->i_tasks; i++)
        if (b->p_tasks[i]->slots[LUMO_TF_CENTRE] == f) {
            finish_tf(b->p_tasks[i]);
            b->p_tasks[i] = b->p_tasks[--b->i_tasks];
            return;
        }
}

bool is_sentinel(const lumo_frame_t *f)
{
    return f->i_state == LUMO_STATE_EOS || f->i_state == LUMO_STATE_MARKER;
}

} // namespace

lumo_la_bridge_t *lumo_la_bridge_open(const lumo_param_t *p, const lumo_dsp_t *dsp, lumo_pic_pool_t *pool)
{
    lumo_la_bridge_t *b = static_cast<lumo_la_bridge_t *>(lumo_malloc(sizeof(lumo_la_bridge_t)));
    if (!b)
        return nullptr;
    b->p_dsp = dsp;
    b->p_stats =
        static_cast<lumo_frame_stats_t *>(lumo_malloc(sizeof(lumo_frame_stats_t) * LUMO_LA_LIST_MAX));
    b->p_tasks = static_cast<lumo_tf_task_t **>(lumo_malloc(sizeof(lumo_tf_task_t *) * LUMO_LA_LIST_MAX));
    const lumo_settings_t settings = lumo_settings_of(*p);
    lumo_tf_cfg_init(&b->tf, &settings, b->p_dsp);
    // Any failure hands the partly built bridge to close.
    if (!b->p_stats || !b->p_tasks || lumo_la_analysis_open(&b->ana, &settings, b->p_dsp) < 0 ||
        lumo_la_jobs_open(&b->jobs, &b->ana, LUMO_POOL_MAX) < 0) {
        lumo_la_bridge_close(b);
        return nullptr;
    }
    lumo_la_cfg_t cfg{};
    cfg.i_keyframe_max = p->i_keyframe_max;
    cfg.i_keyframe_min = p->i_keyframe_min;
    cfg.i_keyframe_margin = p->i_keyframe_margin;
    cfg.i_idr_movback = p->i_idr_movback;
    cfg.i_bframes = p->i_bframes;
    cfg.i_pass = p->rc.i_pass;
    cfg.b_bref_overlays = settings.speed.b_bref_overlays;
    cfg.i_parallel_gop = p->i_parallel_gop;
    cfg.i_parallel_frames = p->i_parallel_frames;
    cfg.i_fps_num = p->i_fps_num, cfg.i_fps_den = p->i_fps_den;
    cfg.i_film_grain = p->i_film_grain;
    cfg.i_blocks = b->ana.i_blocks;
    lumo_la_hooks_t hooks{};
    hooks.p_opaque = b;
    hooks.wait_prep = wait_prep;
    hooks.analyse = analyse;
    hooks.wait_analysis = wait_analysis;
    hooks.plan = plan;
    hooks.log_gop_size = log_gop_size;
    hooks.link_log = link_log;
    // -1 marks the log's mini-GOP sizes as not read yet.
    b->i_log_gops = -1;
    // The temporal filter hook is installed only when the parameters enable it.
    if (p->b_tf)
        hooks.tfilter = tfilter;
    lumo_batch_cfg_t &c = b->bcfg;
    c.i_blocks = b->ana.i_blocks, c.i_cols = b->ana.i_cols, c.i_rows = b->ana.i_rows;
    c.i_block = LUMO_LA_BLOCK << b->ana.i_shift;
    c.i_width = p->i_width, c.i_height = p->i_height, c.i_sb_size = p->i_sb_size;
    c.b_texture_class = settings.speed.b_texture_class, c.i_keyframe_max = p->i_keyframe_max;
    c.i_rc_mode = p->rc.i_rc_mode, c.i_tune = p->i_tune, c.i_qp = p->rc.i_qp;
    c.i_res_class = b->ana.i_res_class, c.b_mbtree = p->rc.b_mbtree;
    if (lumo_lookahead_open(&b->la, &cfg, pool, &hooks) < 0) {
        lumo_la_bridge_close(b);
        return nullptr;
    }
    return b;
}

void lumo_la_bridge_close(lumo_la_bridge_t *b)
{
    if (!b)
        return;
    // Pending filters are finished first, since they hold pictures, then jobs on the lookahead's
    // inputs are awaited before the job set and lookahead are closed.
    while (b->i_tasks > 0)
        finish_tf(b->p_tasks[--b->i_tasks]);
    // nothing may still run on a picture the lookahead lets go
    for (int i = 0; i < b->la.i_in; i++)
        lumo_la_jobs_wait(b->la.p_in[i]);
    lumo_la_jobs_close(&b->jobs);
    lumo_lookahead_close(&b->la);
    lumo_la_analysis_close(&b->ana);
    lumo_free(b->p_stats);
    lumo_free(b->p_tasks);
    lumo_free(b->p_log_gops);
    lumo_free(b);
}

void lumo_la_bridge_set_pool(lumo_la_bridge_t *b, lumo_thread_pool_t *pool)
{
    // The bridge's filter stripes and the job set use the same pool.
    b->p_pool = pool;
    b->jobs.p_pool = pool;
}

int lumo_la_bridge_push(lumo_la_bridge_t *b, lumo_frame_t *f)
{
    if (lumo_la_jobs_prepare(&b->jobs, f) < 0) {
        // The bridge owns the hold from here, so a failed preparation releases the picture.
        lumo_pic_release(f);
        return -1;
    }
    lumo_lookahead_push(&b->la, f);
    return 0;
}

int lumo_la_bridge_prepare_alone(lumo_la_bridge_t *b, lumo_frame_t *f)
{
    return lumo_la_jobs_prepare_alone(&b->jobs, f);
}

void lumo_la_bridge_wait(lumo_frame_t *f)
{
    lumo_la_jobs_wait(f);
}

lumo_frame_t *lumo_la_bridge_next(lumo_la_bridge_t *b, int b_flush)
{
    // The end of the stream is appended once; b_eos is set only when the push succeeds, so a
    // failed push is tried again on the next flushing call.
    if (b_flush && !b->b_eos && lumo_lookahead_push_eos(&b->la) == 0)
        b->b_eos = 1;
    for (;;) {
        // A decision runs only when no decided frame is left and the lookahead reports itself
        // ready; a result of 0 or less means nothing could be decided.
        if (!lumo_lookahead_decided(&b->la) &&
            (!lumo_lookahead_ready(&b->la) || lumo_lookahead_decide(&b->la) <= 0))
            return nullptr;
        lumo_frame_t *f = lumo_lookahead_pop(&b->la);
        if (!f)
            return nullptr;
        // the end of the stream leaves only when a hidden frame is still owed its show
        if (!is_sentinel(f) || f->i_show_poc >= 0) {
            // The filter of the returned frame is finished first, so the caller receives its final
            // filtered picture.
            await_tf(b, f);
            return f;
        }
        // A sentinel owing no show is dropped and the next decided frame is tried.
        lumo_pic_release(f);
    }
}

int lumo_la_bridge_pending(const lumo_la_bridge_t *b)
{
    // Decided frames between i_dec_head and i_dec plus the undecided inputs, less the sentinels
    // found in either list.
    int n = lumo_lookahead_decided(&b->la) + b->la.i_in;
    for (int i = 0; i < b->la.i_in; i++)
        n -= is_sentinel(b->la.p_in[i]);
    for (int i = b->la.i_dec_head; i < b->la.i_dec; i++)
        n -= is_sentinel(b->la.p_dec[i]);
    return n;
}
