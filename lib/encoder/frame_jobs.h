// The bodies of a frame encoder's superblock jobs: the encode of one SB, and its filter job
// (deblocking, CDEF and restoration of the rows it completes, the filter decisions at the decision
// row, the rows later frames may read, and the frame's end after its last SB).
#pragma once

#include "common/thread_pool.h"
#include "encoder/frame_enc.h"

// The encode job of SB (i_arg0, i_arg1) on a worker (lumo_fe_worker_t). Non-zero: it failed (the
// frame is marked failed; the SB still counts as done).
int lumo_fe_run_encode(lumo_job_t *job, void *worker);
// The filter job of SB (i_arg0, i_arg1); the last one writes the frame. Non-zero: it failed.
int lumo_fe_run_filter(lumo_job_t *job, void *worker);
// Empties the frame's CDEF decisions before its first filter job (header h).
void lumo_frame_cdef_reset(lumo_frame_enc_t *fe, lumo_frame_hdr_t *h);
// Sets up the in-loop filter decisions of a frame whose filters were off while it allowed intra
// block copy (the screen-content decision at the end of its encode stage). 0 or -1.
int lumo_frame_filters_restart(lumo_frame_enc_t *fe);
