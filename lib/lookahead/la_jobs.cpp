// The lookahead's picture jobs on the encoder's thread pool.
#include "lookahead/la_jobs.h"

#include <climits>
#include <cstring>

#include "common/mem.h"
#include "common/picture.h"
#include "common/thread_pool.h"
#include "lookahead/la_analysis.h"

namespace {

// Pool entry of a preparation job: post stores the analysis record in p_owner and the picture in
// p_extra, and the casts here take them back. The job always returns 0, because
// lumo_la_jobs_prepare has already sized the buffers on the caller's thread and the sample work
// itself cannot fail.
int run_prep(lumo_job_t *job, void *)
{
    lumo_la_prepare_samples(static_cast<const lumo_la_analysis_t *>(job->p_owner),
                            static_cast<lumo_frame_t *>(job->p_extra));
    return 0;
}

int run_analysis(lumo_job_t *job, void *)
{
    lumo_frame_t *b = static_cast<lumo_frame_t *>(job->p_extra);
    // The job carries only one picture, so its references are read from b->p_la_ref, which
    // lumo_la_jobs_analyse fills just before it posts this job.
    lumo_la_analyse(static_cast<const lumo_la_analysis_t *>(job->p_owner), b, b->p_la_ref[0], b->p_la_ref[1]);
    return 0;
}

int run_prep_alone(lumo_job_t *job, void *)
{
    const lumo_la_analysis_t *a = static_cast<const lumo_la_analysis_t *>(job->p_owner);
    lumo_frame_t *f = static_cast<lumo_frame_t *>(job->p_extra);
    // Preparation must come first, because the intra analysis reads the reduced analysis picture
    // that it makes.
    lumo_la_prepare_samples(a, f);
    lumo_la_analyse(a, f, nullptr, nullptr);
    return 0;
}

// All jump the queue: the caller's thread waits for them before it can start further frames,
// so superblock jobs queued behind them would only idle that thread longer.
const lumo_job_kind_t k_prep = {run_prep, nullptr, false, INT_MAX};
const lumo_job_kind_t k_analysis = {run_analysis, nullptr, false, INT_MAX};
const lumo_job_kind_t k_prep_alone = {run_prep_alone, nullptr, false, INT_MAX};

void post(lumo_thread_pool_t *pool, lumo_job_t *job, const lumo_job_kind_t *kind, const lumo_la_analysis_t *a,
          lumo_frame_t *f)
{
    // The job's priority level is always 0, and its poc and sync come from the picture.
    job->p_kind = kind;
    job->p_owner = const_cast<lumo_la_analysis_t *>(a);
    job->p_extra = f;
    job->i_level = 0;
    job->i_poc = f->i_poc;
    job->p_sync = f->p_job_sync;
    lumo_pool_post(pool, job);
}

} // namespace

int lumo_la_jobs_open(lumo_la_jobs_t *j, const lumo_la_analysis_t *ana, int i_max)
{
    // The record is zeroed before the allocation, so a failed open leaves a record that
    // lumo_la_jobs_close accepts.
    std::memset(j, 0, sizeof(*j));
    j->p_ana = ana;
    j->p_posted = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * (size_t)i_max));
    if (!j->p_posted)
        return -1;
    j->i_max = i_max;
    return 0;
}

void lumo_la_jobs_close(lumo_la_jobs_t *j)
{
    // A zeroed record has no list and nothing posted, so there is nothing to wait for.
    if (j->p_posted)
        lumo_la_jobs_wait_analysis(j);
    lumo_free(j->p_posted);
    std::memset(j, 0, sizeof(*j));
}

int lumo_la_jobs_prepare(lumo_la_jobs_t *j, lumo_frame_t *f)
{
    lumo_la_jobs_wait(f); // a picture back from its pool has nothing running; be sure anyway
    // Memory is sized here on the caller's thread, so a failure reaches the caller as -1 and the
    // posted job cannot fail.
    if (lumo_la_prepare_buffers(j->p_ana, f) < 0)
        return -1;
    if (!j->p_pool) {
        lumo_la_prepare_samples(j->p_ana, f);
        return 0;
    }
    post(j->p_pool, &f->prep_job, &k_prep, j->p_ana, f);
    return 0;
}

int lumo_la_jobs_prepare_alone(lumo_la_jobs_t *j, lumo_frame_t *f)
{
    lumo_la_jobs_wait(f);
    if (lumo_la_prepare_buffers(j->p_ana, f) < 0)
        return -1;
    f->p_la_ref[0] = f->p_la_ref[1] = nullptr;
    if (!j->p_pool) {
        lumo_la_prepare_samples(j->p_ana, f);
        lumo_la_analyse(j->p_ana, f, nullptr, nullptr);
        return 0;
    }
    post(j->p_pool, &f->prep_job, &k_prep_alone, j->p_ana, f);
    return 0;
}

void lumo_la_jobs_wait_prep(lumo_frame_t *f)
{
    lumo_job_wait(&f->prep_job);
}

void lumo_la_jobs_analyse(lumo_la_jobs_t *j, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1)
{
    // The previous analysis of b must finish before p_la_ref and the job record are overwritten.
    lumo_job_wait(&b->ana_job);
    b->p_la_ref[0] = p0;
    b->p_la_ref[1] = p1;
    // When the list is full, the analysis runs inline, because a posted job that is not listed
    // would never be awaited by lumo_la_jobs_wait_analysis.
    if (!j->p_pool || j->i_posted == j->i_max) {
        lumo_la_analyse(j->p_ana, b, p0, p1);
        return;
    }
    // posted once until awaited: a second analysis of b waited for the first above
    bool listed = false;
    for (int i = 0; i < j->i_posted && !listed; i++)
        listed = j->p_posted[i] == b;
    if (!listed)
        j->p_posted[j->i_posted++] = b;
    post(j->p_pool, &b->ana_job, &k_analysis, j->p_ana, b);
}

void lumo_la_jobs_wait_analysis(lumo_la_jobs_t *j)
{
    // Jobs are awaited in posting order. Resetting the count lets the next batch reuse the list.
    for (int i = 0; i < j->i_posted; i++)
        lumo_job_wait(&j->p_posted[i]->ana_job);
    j->i_posted = 0;
}

void lumo_la_jobs_wait(lumo_frame_t *f)
{
    lumo_job_wait(&f->prep_job);
    lumo_job_wait(&f->ana_job);
}
