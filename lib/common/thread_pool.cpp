// Worker threads and their job queues.
#include "common/thread_pool.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"

namespace {

bool is_priority(const lumo_job_t *job)
{
    return job->i_level < job->p_kind->i_urgent_below;
}

lumo_job_t *take_job(lumo_thread_pool_t *pool)
{
    lumo_job_t **head = pool->p_prio_head ? &pool->p_prio_head : &pool->p_norm_head;
    lumo_job_t **tail = pool->p_prio_head ? &pool->p_prio_tail : &pool->p_norm_tail;
    lumo_job_t *job = *head;
    if (!job)
        return nullptr;
    *head = job->p_next;
    if (!*head)
        *tail = nullptr;
    job->p_next = nullptr;
    return job;
}

// Superblock stages chain: a completion may hand back the next job of the same frame, which is
// run here at once so the wavefront does not pay a trip through the queue.
bool run_sb_job(lumo_thread_pool_t *pool, void *worker, lumo_job_t *job)
{
    while (job) {
        if (pool->hooks.bind && pool->hooks.bind(worker, job)) {
            lumo_log(stderr, "thread_data init fail!\n");
            return false;
        }
        const lumo_job_kind_t &k = *job->p_kind;
        if (k.run(job, worker))
            lumo_log(stderr, "Encoding thread fails at (poc %d x %d y %d)\n", job->i_poc, job->i_arg0,
                     job->i_arg1);
        lumo_job_t *next = k.done ? k.done(job) : lumo_job_mark_done(job);
        if (next && !next->p_kind->b_worker) {
            lumo_pool_post(pool, next);
            next = nullptr;
        }
        job = next;
    }
    return true;
}

void *worker_main(void *arg)
{
    lumo_thread_pool_t *pool = static_cast<lumo_pool_thread_t *>(arg)->p_pool;
    void *worker = static_cast<lumo_pool_thread_t *>(arg)->p_worker;
    for (;;) {
        lumo_job_t *job;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->cond.wait(lock,
                            [pool] { return pool->b_shutdown || pool->p_prio_head || pool->p_norm_head; });
            job = take_job(pool);
            if (!job)
                return nullptr; // shut down with nothing left to run
        }
        if (job->p_kind->b_worker) {
            if (!run_sb_job(pool, worker, job))
                return nullptr;
            continue;
        }
        const lumo_job_kind_t &k = *job->p_kind;
        k.run(job, nullptr);
        if (k.done) {
            if (lumo_job_t *next = k.done(job))
                lumo_pool_post(pool, next);
        } else {
            lumo_job_mark_done(job);
        }
    }
}

} // namespace

int lumo_pool_open(lumo_thread_pool_t *pool, int i_threads, const lumo_worker_hooks_t *hooks)
{
    pool->hooks = hooks ? *hooks : lumo_worker_hooks_t{};
    pool->p_prio_head = pool->p_prio_tail = nullptr;
    pool->p_norm_head = pool->p_norm_tail = nullptr;
    pool->b_shutdown = false;
    pool->i_threads = 0;
    const int n = std::max(1, i_threads);
    pool->p_threads = lumo_new_array<lumo_pool_thread_t>((size_t)n);
    pool->p_workers = lumo_new_array<void *>((size_t)n);
    if (!pool->p_threads || !pool->p_workers) {
        lumo_log(stderr, "Out of memory for %d worker threads\n", n);
        lumo_pool_close(pool);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        void *w = pool->hooks.create ? pool->hooks.create(pool->hooks.opaque, i) : nullptr;
        pool->p_workers[i] = w;
        if (pool->hooks.create && !w) {
            lumo_log(stderr, "thread_data init fail!\n");
            lumo_pool_close(pool);
            return -1;
        }
        // A failed start (no memory for a stack, a thread limit) is reported as the pool's.
        lumo_pool_thread_t &t = pool->p_threads[i];
        t.p_pool = pool, t.p_worker = w;
        if (const int err = pthread_create(&t.thread, nullptr, worker_main, &t)) {
            lumo_log(stderr, "Cannot start worker thread %d of %d: %s\n", i + 1, n, std::strerror(err));
            if (w && pool->hooks.destroy)
                pool->hooks.destroy(pool->hooks.opaque, w);
            pool->p_workers[i] = nullptr;
            lumo_pool_close(pool);
            return -1;
        }
        pool->i_threads = i + 1;
    }
    return 0;
}

void lumo_pool_close(lumo_thread_pool_t *pool)
{
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->b_shutdown = true;
    }
    pool->cond.notify_all();
    for (int i = 0; i < pool->i_threads; i++)
        pthread_join(pool->p_threads[i].thread, nullptr);
    if (pool->p_workers && pool->hooks.destroy)
        for (int i = 0; i < pool->i_threads; i++)
            if (pool->p_workers[i])
                pool->hooks.destroy(pool->hooks.opaque, pool->p_workers[i]);
    lumo_free(pool->p_threads);
    lumo_free(pool->p_workers);
    pool->p_threads = nullptr;
    pool->p_workers = nullptr;
    pool->i_threads = 0;
}

void lumo_pool_post(lumo_thread_pool_t *pool, lumo_job_t *job)
{
    // The state is set before the job is visible to a worker, so a worker's done cannot be
    // overwritten by a late queued.
    if (job->p_sync) {
        std::lock_guard<std::mutex> lock(job->p_sync->mutex);
        job->i_state = LUMO_JOB_QUEUED;
    }
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        job->p_next = nullptr;
        lumo_job_t **head = is_priority(job) ? &pool->p_prio_head : &pool->p_norm_head;
        lumo_job_t **tail = is_priority(job) ? &pool->p_prio_tail : &pool->p_norm_tail;
        if (*tail)
            (*tail)->p_next = job;
        else
            *head = job;
        *tail = job;
    }
    pool->cond.notify_one();
}

lumo_job_t *lumo_job_mark_done(lumo_job_t *job)
{
    if (!job->p_sync)
        return nullptr; // followed by its owner's own progress
    // Wake the waiters while holding the lock: a waiter may free the job and its sync record as
    // soon as it sees the state, so nothing here may touch them after the unlock.
    std::lock_guard<std::mutex> lock(job->p_sync->mutex);
    job->i_state = LUMO_JOB_DONE;
    job->p_sync->cond.notify_all();
    return nullptr;
}

void lumo_job_wait(lumo_job_t *job)
{
    std::unique_lock<std::mutex> lock(job->p_sync->mutex);
    job->p_sync->cond.wait(lock, [job] { return job->i_state == LUMO_JOB_DONE; });
}
