// Worker threads and their job queues.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

enum lumo_job_kind_e {
    LUMO_JOB_SB_ENCODE = 0, // encode stage of one superblock
    LUMO_JOB_SB_FILTER = 1, // filter stage of one superblock
    LUMO_JOB_PIC_PREP = 2,  // border extension and the analysis picture
    LUMO_JOB_PIC_ANALYSE = 3,
    LUMO_JOB_PIC_TFILTER = 4,
    LUMO_JOB_PIC_COPY = 5, // input copy into an internal picture
    LUMO_JOB_KINDS = 6
};

enum lumo_job_state_e { LUMO_JOB_IDLE = 0, LUMO_JOB_QUEUED = 1, LUMO_JOB_DONE = 2 };

// Picture-level jobs are awaited through the mutex and condition variable of the picture they
// work on; superblock jobs are followed through the frame's progress instead.
struct lumo_job_sync_t {
    std::mutex mutex;
    std::condition_variable cond;
};

struct lumo_job_t {
    void *p_owner; // frame encoder or encoder context
    int i_kind;
    int i_arg0; // superblock column, or a picture index
    int i_arg1; // superblock row, or a picture index
    void *p_extra;
    int i_level;             // hierarchy level of the frame: levels 0 and 1 jump the queue
    int i_poc;               // for the failure message only
    int i_state;             // lumo_job_state_e, guarded by the queue mutex (or the sync mutex)
    lumo_job_sync_t *p_sync; // picture-level jobs only
    lumo_job_t *p_next;
};

struct lumo_thread_pool_t;

// Runs a job on a worker; `worker` is the worker's own context (superblock jobs) or null.
// Non-zero means the stage failed.
typedef int (*lumo_job_run_fn_t)(lumo_job_t *job, void *worker);
// Called after the run; may hand back one further job, which the same worker runs at once.
typedef lumo_job_t *(*lumo_job_done_fn_t)(lumo_job_t *job);
// Binds a worker's superblock context to the frame that owns the job; non-zero ends the worker.
typedef int (*lumo_job_bind_fn_t)(void *worker, lumo_job_t *job);

struct lumo_job_kind_t {
    lumo_job_run_fn_t run;
    lumo_job_done_fn_t done; // null: mark done and wake the waiters of the picture
};

// Per-worker context hooks; both may be null (no per-worker state).
struct lumo_worker_hooks_t {
    void *(*create)(void *opaque, int index);
    void (*destroy)(void *opaque, void *worker);
    lumo_job_bind_fn_t bind;
    void *opaque;
};

struct lumo_thread_pool_t {
    lumo_job_kind_t kinds[LUMO_JOB_KINDS];
    lumo_worker_hooks_t hooks;

    std::mutex mutex;
    std::condition_variable cond;
    lumo_job_t *p_prio_head, *p_prio_tail;
    lumo_job_t *p_norm_head, *p_norm_tail;
    bool b_shutdown;

    int i_threads;
    std::thread *p_threads;
    void **p_workers;
};

// Starts i_threads workers. Returns 0, or -1 when a thread could not be started (the pool is
// then already closed).
[[nodiscard]] int lumo_pool_open(lumo_thread_pool_t *pool, int i_threads,
                                 const lumo_job_kind_t kinds[LUMO_JOB_KINDS],
                                 const lumo_worker_hooks_t *hooks);
// Lets every worker finish the queued jobs, then joins them. Accepts a half-opened pool.
void lumo_pool_close(lumo_thread_pool_t *pool);
// Installs the run and completion functions of one job kind; call it before a job of the kind
// is posted.
void lumo_pool_set_kind(lumo_thread_pool_t *pool, int kind, const lumo_job_kind_t *k);
// Queues a job (idle or done) and wakes one worker.
void lumo_pool_post(lumo_thread_pool_t *pool, lumo_job_t *job);
// Sleeps until a picture-level job is done.
void lumo_job_wait(lumo_job_t *job);
// Marks a picture-level job done and wakes its waiters (the default completion).
lumo_job_t *lumo_job_mark_done(lumo_job_t *job);
