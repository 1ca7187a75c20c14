// The wavefront scheduler of a frame encoder: readiness of the superblock jobs, their completions,
// the frame's end and the worker pool.
#include "encoder/frame_sched.h"

#include <algorithm>

#include "common/log.h"
#include "common/mem.h"
#include "encoder/frame_decide.h"
#include "encoder/frame_jobs.h"
#include "encoder/pipeline_rules.h"

namespace {

constexpr int ROW_DONE = LUMO_ROW_DONE;

int tile_first_sb(const lumo_frame_enc_t *fe, int tc)
{
    return fe->hdr.d.i_mi_col_starts[tc] / fe->i_sb_mi;
}
int tile_last_sb(const lumo_frame_enc_t *fe, int tc)
{
    return std::min((fe->hdr.d.i_mi_col_starts[tc + 1] + fe->i_sb_mi - 1) / fe->i_sb_mi, fe->i_sb_cols) - 1;
}

void *worker_create(void *, int index)
{
    return lumo_new<lumo_fe_worker_t>(lumo_fe_worker_t{index});
}
void worker_destroy(void *, void *w)
{
    lumo_delete(static_cast<lumo_fe_worker_t *>(w));
}
int worker_bind(void *w, lumo_job_t *job)
{
    const lumo_frame_enc_t *fe = static_cast<const lumo_frame_enc_t *>(job->p_owner);
    return !w || static_cast<lumo_fe_worker_t *>(w)->index >= fe->i_workers;
}

// Rows of a reference still in flight that SB row r may read: the whole picture with its borders
// once they reach the bottom.
int ref_rows_needed(const lumo_frame_enc_t *fe, int r)
{
    const int need = lumo_pipeline_rows_needed(r, fe->cfg.i_sb_ref, fe->i_sb_size);
    return need >= fe->hdr.d.i_frame_height ? LUMO_ROW_DONE : need;
}

bool enc_ready(const lumo_frame_enc_t *fe, const lumo_frame_sched_t *sc, int c, int r)
{
    const int tc = fe->i_tile_of_col[c], tcols = fe->hdr.tile.i_cols;
    if (c > tile_first_sb(fe, tc) && sc->enc_prog[(size_t)r * tcols + tc] < c - 1)
        return false;
    if (r > 0 && sc->enc_prog[(size_t)(r - 1) * tcols + tc] < c + 1)
        return false;
    if (sc->b_refs_in_flight) {
        const int need = ref_rows_needed(fe, r);
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            const lumo_ref_progress_t *pr = fe->p_ref_prog[fe->hdr.i_ref_frame_idx[i] & 7];
            if (pr && pr->i_rows < need)
                return false;
        }
    }
    return true;
}

bool filt_ready(const lumo_frame_enc_t *fe, const lumo_frame_sched_t *sc, int c, int r)
{
    // the screen-content decision at the end of the encode stage may switch the filters back on
    if (fe->b_scc_decide && sc->enc_left > 0 && c == 0 && r == 0)
        return false;
    const lumo_filt_grid_t g{fe->i_sb_cols, fe->i_sb_rows, lumo_frame_filter_row(fe), sc->b_lr_wide};
    return lumo_filter_job_ready(&g, sc->enc_prog[(size_t)r * fe->hdr.tile.i_cols + fe->i_tile_of_col[c]],
                                 sc->filt_prog.data(), c, r);
}

// Posts every candidate that became ready (under the frame mutex).
void rescan(lumo_frame_enc_t *fe, lumo_frame_sched_t *sc, bool filter)
{
    lumo_array_t<int> &cand = filter ? sc->filt_cand : sc->enc_cand;
    for (size_t i = 0; i < cand.size();) {
        const int c = cand[i] % fe->i_sb_cols, r = cand[i] / fe->i_sb_cols;
        if (filter ? filt_ready(fe, sc, c, r) : enc_ready(fe, sc, c, r)) {
            lumo_job_t *job = filter ? &sc->filt_jobs[(size_t)cand[i]] : &sc->enc_jobs[(size_t)cand[i]];
            cand.erase(i);
            lumo_pool_post(fe->p_pool, job);
        } else {
            i++;
        }
    }
}

lumo_job_t *done_encode(lumo_job_t *job)
{
    lumo_frame_enc_t *fe = static_cast<lumo_frame_enc_t *>(job->p_owner);
    lumo_frame_sched_t *sc = fe->p_sched;
    const int c = job->i_arg0, r = job->i_arg1, cols = fe->i_sb_cols;
    const int tc = fe->i_tile_of_col[c], tcols = fe->hdr.tile.i_cols;
    const int first = tile_first_sb(fe, tc), last = tile_last_sb(fe, tc);
    std::lock_guard<std::mutex> lk(*sc->p_mu);
    sc->enc_prog[(size_t)r * tcols + tc] = c == last ? ROW_DONE : c;
    // every SB is encoded and none filtered yet: the frame keeps the screen-content tools its
    // blocks used; without block copy, the in-loop filters it kept off are set up again
    if (--sc->enc_left == 0 && fe->b_scc_decide && lumo_scc_decide(fe) && lumo_frame_filters_restart(fe))
        sc->failed = 1;
    if (c == 0 && r == 0) {
        // the other tiles of the first row start once the frame's first SB is done
        for (int t = 1; t < tcols; t++)
            sc->enc_cand.push_reserved(tile_first_sb(fe, t));
        sc->filt_cand.push_reserved(0);
    }
    // the row below starts after the second SB of this one (the first, in a tile one SB wide)
    if (r + 1 < fe->i_sb_rows && (c == first + 1 || first == last))
        sc->enc_cand.push_reserved((r + 1) * cols + first);
    lumo_job_t *next = nullptr;
    if (c < last) {
        if (enc_ready(fe, sc, c + 1, r))
            next = &sc->enc_jobs[(size_t)r * cols + c + 1];
        else
            sc->enc_cand.push_reserved(r * cols + c + 1);
    }
    rescan(fe, sc, false);
    rescan(fe, sc, true);
    return next;
}

lumo_job_t *done_filter(lumo_job_t *job)
{
    lumo_frame_enc_t *fe = static_cast<lumo_frame_enc_t *>(job->p_owner);
    lumo_frame_sched_t *sc = fe->p_sched;
    const int c = job->i_arg0, r = job->i_arg1, cols = fe->i_sb_cols;
    std::lock_guard<std::mutex> lk(*sc->p_mu);
    sc->filt_prog[(size_t)r] = c == cols - 1 ? ROW_DONE : c;
    lumo_ref_progress_t *pr = fe->p_out_prog;
    if (c == cols - 1 && pr) {
        // frames waiting on this picture may go on
        const int rows = r == fe->i_sb_rows - 1 ? ROW_DONE : fe->i_rows_final;
        if (rows > pr->i_rows) {
            pr->i_rows = rows;
            for (int i = 0; i < pr->i_deps; i++)
                rescan(pr->p_deps[i], pr->p_deps[i]->p_sched, false);
        }
    }
    if (c == cols - 1 && r == fe->i_sb_rows - 1) {
        sc->finished = true;
        sc->cv.notify_all(); // under the mutex: the waiter may reuse the frame encoder at once
        return nullptr;
    }
    if (r + 1 < fe->i_sb_rows && (c == 1 || cols == 1))
        sc->filt_cand.push_reserved((r + 1) * cols);
    lumo_job_t *next = nullptr;
    if (c + 1 < cols) {
        if (filt_ready(fe, sc, c + 1, r))
            next = &sc->filt_jobs[(size_t)r * cols + c + 1];
        else
            sc->filt_cand.push_reserved(r * cols + c + 1);
    }
    rescan(fe, sc, true);
    return next;
}

// The two stages of the wavefront: they run with the worker's superblock context, and the
// superblocks of frames of levels 0 and 1, which the most other frames wait for, jump the queue.
const lumo_job_kind_t k_sb_encode = {lumo_fe_run_encode, done_encode, true, 2};
const lumo_job_kind_t k_sb_filter = {lumo_fe_run_filter, done_filter, true, 2};

} // namespace

int lumo_frame_filter_row(const lumo_frame_enc_t *fe)
{
    return std::min(fe->i_filter_row, fe->i_sb_rows - 1);
}

int lumo_frame_sched_open(lumo_frame_enc_t *fe)
{
    fe->p_sched = lumo_new<lumo_frame_sched_t>();
    if (!fe->p_sched)
        return -1;
    const int n_sb = fe->i_sb_cols * fe->i_sb_rows, tcols = fe->hdr.tile.i_cols;
    lumo_frame_sched_t &sc = *fe->p_sched;
    const bool ok = sc.enc_prog.assign((size_t)fe->i_sb_rows * tcols, -1) &&
                    sc.filt_prog.assign((size_t)fe->i_sb_rows, -1) && sc.enc_jobs.resize((size_t)n_sb) &&
                    sc.filt_jobs.resize((size_t)n_sb) && sc.enc_cand.reserve((size_t)n_sb) &&
                    sc.filt_cand.reserve((size_t)n_sb);
    for (int i = 0; ok && i < n_sb; i++)
        for (int k = 0; k < 2; k++) {
            lumo_job_t &j = k ? sc.filt_jobs[(size_t)i] : sc.enc_jobs[(size_t)i];
            j = lumo_job_t{};
            j.p_owner = fe, j.p_kind = k ? &k_sb_filter : &k_sb_encode;
            j.i_arg0 = i % fe->i_sb_cols, j.i_arg1 = i / fe->i_sb_cols;
        }
    return ok ? 0 : -1;
}

void lumo_frame_sched_begin(lumo_frame_enc_t *fe, int frame_num, int b_seq_header, int refs_in_flight)
{
    lumo_frame_sched_t &sc = *fe->p_sched;
    std::fill(sc.enc_prog.begin(), sc.enc_prog.end(), -1);
    std::fill(sc.filt_prog.begin(), sc.filt_prog.end(), -1);
    sc.enc_cand.clear(), sc.filt_cand.clear();
    sc.b_seq_header = b_seq_header;
    sc.enc_left = fe->i_sb_cols * fe->i_sb_rows;
    fe->i_rec_scc_state = 0;
    sc.failed = 0;
    sc.finished = false;
    sc.running = true;
    for (lumo_job_t &j : sc.enc_jobs)
        j.i_poc = frame_num, j.i_level = fe->i_la_level;
    for (lumo_job_t &j : sc.filt_jobs)
        j.i_poc = frame_num, j.i_level = fe->i_la_level;
    std::lock_guard<std::mutex> lk(*sc.p_mu);
    sc.b_refs_in_flight = refs_in_flight;
    // the references in flight rescan this frame's candidates as their rows become final
    for (int i = 0; refs_in_flight && i < 8; i++) {
        lumo_ref_progress_t *pr = fe->p_ref_prog[i];
        bool listed = !pr || pr->i_rows >= ROW_DONE;
        for (int k = 0; !listed && k < pr->i_deps; k++)
            listed = pr->p_deps[k] == fe;
        if (!listed && pr->i_deps < (int)(sizeof(pr->p_deps) / sizeof(pr->p_deps[0])))
            pr->p_deps[pr->i_deps++] = fe;
    }
    if (enc_ready(fe, &sc, 0, 0))
        lumo_pool_post(fe->p_pool, &sc.enc_jobs[0]);
    else
        sc.enc_cand.push_reserved(0);
}

lumo_thread_pool_t *lumo_frame_enc_pool_open(int i_threads)
{
    lumo_thread_pool_t *pool = lumo_new<lumo_thread_pool_t>();
    if (!pool)
        return nullptr;
    const lumo_worker_hooks_t hooks{worker_create, worker_destroy, worker_bind, nullptr};
    if (lumo_pool_open(pool, i_threads, &hooks) < 0) {
        lumo_delete(pool);
        return nullptr;
    }
    return pool;
}

void lumo_frame_enc_pool_close(lumo_thread_pool_t *pool)
{
    if (!pool)
        return;
    lumo_pool_close(pool);
    lumo_delete(pool);
}

bool lumo_filter_job_ready(const lumo_filt_grid_t *g, int enc_done, const int *filt_prog, int c, int r)
{
    if (enc_done < c)
        return false;
    if (filt_prog[r] < c - 1)
        return false;
    if (r == 0)
        return true;
    // the rows below the decision row wait for the frame's filter parameters
    if (r == g->i_filter_row + 1)
        return filt_prog[r - 1] >= ROW_DONE;
    if (filt_prog[r - 1] < c + 1)
        return false;
    // The last of an even number of SB rows completes units whose upper half lies in the row
    // above: that row stays one more SB ahead, so those halves and the samples right of them that
    // the units' filters read are final before the last row catches up.
    if (g->b_lr_wide && g->i_sb_rows % 2 == 0 && r == g->i_sb_rows - 1 && filt_prog[r - 1] < c + 2)
        return false;
    return true;
}

int lumo_frame_enc_wait(lumo_frame_enc_t *fe)
{
    lumo_frame_sched_t *sc = fe->p_sched;
    std::unique_lock<std::mutex> lk(*sc->p_mu);
    if (!sc->running)
        return -1;
    sc->cv.wait(lk, [sc] { return sc->finished; });
    sc->running = false;
    return sc->failed ? -1 : 0;
}

void lumo_frame_enc_share_lock(lumo_frame_enc_t *fe, lumo_frame_enc_t *with)
{
    fe->p_sched->p_mu = with->p_sched->p_mu;
}
