// The wavefront scheduler of a frame encoder: the scheduling state of the frame in flight, when
// a superblock's encode and filter jobs are ready, their completions (which post what became
// ready, in this frame or in the frames waiting on its rows), the wait for the frame's end, and
// the pool whose workers run the jobs.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/array.h"
#include "common/thread_pool.h"
#include "encoder/frame_enc.h"

// Scheduling state of the frame in flight, guarded by its mutex (the queue mutex is only taken
// inside it, when a job is posted).
struct lumo_frame_sched_t {
    std::mutex own_mu;
    std::mutex *p_mu = &own_mu;  // own_mu, or the one the frame encoders of a pipeline share
    std::condition_variable cv;  // the frame's end
    lumo_array_t<int> enc_prog;  // per SB row and tile column: last column encoded
    lumo_array_t<int> filt_prog; // per SB row: last column filtered
    lumo_array_t<lumo_job_t> enc_jobs, filt_jobs;
    // SB indices waiting for their readiness: room for every SB is reserved at open, and an SB
    // waits at most once per frame, so adding one never allocates
    lumo_array_t<int> enc_cand, filt_cand;
    int b_seq_header = 0;
    int b_lr_wide = 0;        // this frame restores with units larger than an SB
    int b_refs_in_flight = 0; // some reference is still being coded: its progress gates the jobs
    int enc_left = 0;         // SBs whose encode stage has not finished
    bool running = false, finished = false;
    int failed = 0;
};

// A pool worker: its index picks the search state of whichever frame encoder it works for.
struct lumo_fe_worker_t {
    int index;
};

// The scheduling state of fe for its SB grid and tiles, with a job record per SB and stage (the
// jobs name fe). 0, or -1 when memory runs out.
[[nodiscard]] int lumo_frame_sched_open(lumo_frame_enc_t *fe);
// Starts the wavefront of the frame set up in fe: resets the progress, registers fe with the
// references still in flight it reads, and posts the first SB or leaves it waiting.
void lumo_frame_sched_begin(lumo_frame_enc_t *fe, int frame_num, int b_seq_header, int refs_in_flight);
// The SB row whose last filter job settles the frame's filter decisions.
int lumo_frame_filter_row(const lumo_frame_enc_t *fe);
