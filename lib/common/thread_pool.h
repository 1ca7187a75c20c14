// Worker threads and their job queues.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

enum lumo_job_state_e { LUMO_JOB_IDLE = 0, LUMO_JOB_QUEUED = 1, LUMO_JOB_DONE = 2 };

// Picture-level jobs are awaited through the mutex and condition variable of the picture they
// work on; superblock jobs are followed through the frame's progress instead.
struct lumo_job_sync_t {
    std::mutex mutex;
    std::condition_variable cond;
};

struct lumo_job_kind_t;
struct lumo_thread_pool_t;

struct lumo_job_t {
    const lumo_job_kind_t *p_kind; // how the job runs and finishes (its user's record)
    void *p_owner;                 // frame encoder or encoder context
    int i_arg0;                    // superblock column, or a picture index
    int i_arg1;                    // superblock row, or a picture index
    void *p_extra;
    int i_level; // hierarchy level of the frame, against the kind's urgency
    int i_poc;   // for the failure message only
    // lumo_job_state_e of a picture-level job, written and read under its sync mutex only
    // (superblock jobs are followed through their frame's progress and leave it alone).
    int i_state;
    lumo_job_sync_t *p_sync; // picture-level jobs only
    lumo_job_t *p_next;      // the pool's queue link, under the pool mutex
};

// Runs a job on a worker; `worker` is the worker's own context (superblock jobs) or null.
// Non-zero means the stage failed.
typedef int (*lumo_job_run_fn_t)(lumo_job_t *job, void *worker);
// Called after the run; may hand back one further job, which the same worker runs at once.
typedef lumo_job_t *(*lumo_job_done_fn_t)(lumo_job_t *job);
// Binds a worker's superblock context to the frame that owns the job; non-zero ends the worker.
typedef int (*lumo_job_bind_fn_t)(void *worker, lumo_job_t *job);

// A kind of job, defined by the stage that posts such jobs (the pool knows none): a record that
// lives as long as the pool runs its jobs, named by each job's p_kind.
struct lumo_job_kind_t {
    lumo_job_run_fn_t run;
    lumo_job_done_fn_t done; // null: mark done and wake the waiters of the picture
    // Superblock-like stages: the job runs with the worker's own context, bound to its owner
    // first, and a further job its completion hands back that is also of such a kind runs at
    // once on the same worker. Other jobs run with a null worker; a further job is queued.
    bool b_worker;
    int i_urgent_below; // jobs of a level below this jump the queue (0 none, INT_MAX all)
};

// Per-worker context hooks; both may be null (no per-worker state).
struct lumo_worker_hooks_t {
    void *(*create)(void *opaque, int index);
    void (*destroy)(void *opaque, void *worker);
    lumo_job_bind_fn_t bind;
    void *opaque;
};

// One worker thread: the platform thread and what it runs with.
struct lumo_pool_thread_t {
    pthread_t thread;
    lumo_thread_pool_t *p_pool;
    void *p_worker;
};

// The mutex guards the queues and the shutdown flag, nothing else: a job's state belongs to its
// picture's sync mutex, and the hooks, threads and worker contexts are set before the workers
// start and read only after they are joined (or by their own worker).
struct lumo_thread_pool_t {
    lumo_worker_hooks_t hooks;

    std::mutex mutex;
    std::condition_variable cond;
    lumo_job_t *p_prio_head, *p_prio_tail;
    lumo_job_t *p_norm_head, *p_norm_tail;
    bool b_shutdown;

    int i_threads;
    lumo_pool_thread_t *p_threads; // i_threads started, in an array of the requested count
    void **p_workers;
};

// Starts i_threads workers. Returns 0, or -1 when a thread could not be started (the pool is
// then already closed).
[[nodiscard]] int lumo_pool_open(lumo_thread_pool_t *pool, int i_threads, const lumo_worker_hooks_t *hooks);
// Lets every worker finish the queued jobs, then joins them. Accepts a half-opened pool.
void lumo_pool_close(lumo_thread_pool_t *pool);
// Queues a job (idle or done; p_kind set) and wakes one worker.
void lumo_pool_post(lumo_thread_pool_t *pool, lumo_job_t *job);
// Sleeps until a picture-level job is done.
void lumo_job_wait(lumo_job_t *job);
// Marks a picture-level job done and wakes its waiters (the default completion).
lumo_job_t *lumo_job_mark_done(lumo_job_t *job);
