// The lookahead's picture jobs on the encoder's thread pool: the preparation of every input
// picture and the analysis of a picture against its references. Only the thread that posts a job
// waits for it; without a pool every job runs at once on that thread.
#pragma once

struct lumo_frame_t;
struct lumo_thread_pool_t;
struct lumo_la_analysis_t;

struct lumo_la_jobs_t {
    const lumo_la_analysis_t *p_ana;
    lumo_thread_pool_t *p_pool; // null: run on the caller's thread
    lumo_frame_t **p_posted;    // analyses posted and not awaited yet
    int i_posted, i_max;
};

// 0, or -1 when memory runs out (the record is then closed). The analysis record must outlive it;
// the pool may be set later (lumo_la_jobs_t::p_pool), before the first job.
[[nodiscard]] int lumo_la_jobs_open(lumo_la_jobs_t *j, const lumo_la_analysis_t *ana, int i_max);
// Waits for every analysis still running. Accepts a zeroed record.
void lumo_la_jobs_close(lumo_la_jobs_t *j);

// Sizes the picture's analysis buffers here (so a failure is the caller's to report), then posts
// its preparation: borders and the reduced analysis picture. 0, or -1 when memory runs out.
[[nodiscard]] int lumo_la_jobs_prepare(lumo_la_jobs_t *j, lumo_frame_t *f);
// A picture analysed alone (intra only, no lookahead decision): sizes its buffers, then posts
// one job that prepares and analyses it. 0, or -1 when memory runs out.
[[nodiscard]] int lumo_la_jobs_prepare_alone(lumo_la_jobs_t *j, lumo_frame_t *f);
// Waits until the preparation of f is done (at once when none was posted).
void lumo_la_jobs_wait_prep(lumo_frame_t *f);
// Posts the analysis of b against p0 and p1 (either may be null); every picture prepared. A
// picture whose previous analysis is still running waits for it first.
void lumo_la_jobs_analyse(lumo_la_jobs_t *j, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1);
// Waits until every posted analysis is done.
void lumo_la_jobs_wait_analysis(lumo_la_jobs_t *j);
// Waits for both jobs of f.
void lumo_la_jobs_wait(lumo_frame_t *f);
