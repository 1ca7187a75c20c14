// A lookahead for tests: pictures are prepared as they are pushed and analysis jobs run at once,
// or, with threads, both run as jobs on a thread pool; every planned batch goes through the batch
// statistics.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "api/convert.h"
#include "api/param.h"
#include "common/picture.h"
#include "common/thread_pool.h"
#include "dsp/dsp.h"
#include "lookahead/la_analysis.h"
#include "lookahead/la_jobs.h"
#include "lookahead/lookahead.h"
#include "ratecontrol/batch_stats.h"

// Holds every piece of one lookahead under test. Call open first and check that it returns true
// before using push, finish or drain. close takes things down in a fixed order: it waits on
// pictures still queued, then closes the jobs, the workers, the lookahead, the analysis and the
// picture pool.
struct LaHarness {
    lumo_param_t param{};
    lumo_dsp_t dsp{};
    lumo_pic_pool_t pool{};
    lumo_la_analysis_t ana{};
    lumo_lookahead_t la{};
    lumo_batch_cfg_t bcfg{};
    std::vector<lumo_frame_stats_t> stats;
    // The harness calls it with the decided and carried records together as n, and derives decided
    // as n minus carried.
    std::function<void(lumo_frame_t **, int, int, int)> on_plan; // list, n, carried, decided
    std::function<void(lumo_frame_t *const *, int)> on_link;     // the records of a cycle, coded order set
    int poc = 0;
    lumo_thread_pool_t workers;
    bool b_workers = false;
    lumo_la_jobs_t jobs{};

    // w x h i420 pictures; the parameter record is defaulted for the preset, then adjusted.
    // threads > 0: preparation and analysis run on a pool of that many workers.
    bool open(int w, int h, int preset, int keyint, int bframes,
              const std::function<void(lumo_param_t *)> &tweak = {}, int threads = 0)
    {
        lumo_param_default(&param, preset, 0);
        param.i_width = w, param.i_height = h;
        param.i_keyframe_max = keyint;
        param.i_bframes = bframes;
        param.i_sb_size = 64;
        param.i_sb_ref = 2;
        param.i_fps_num = 25, param.i_fps_den = 1;
        // tweak runs after the fixed values, so it can override any of them. The lookahead and
        // batch configs below still take keyint and bframes from the arguments, so changing those
        // in tweak does not reach them.
        if (tweak)
            tweak(&param);
        lumo_dsp_init(&dsp, 0);
        lumo_pic_geom_t g{w, h, LUMO_CSP_I420, 64, 1, 1};
        const lumo_settings_t settings = lumo_settings_of(param);
        if (lumo_pool_open(&pool, LUMO_POOL_SOURCE, &g) < 0 ||
            lumo_la_analysis_open(&ana, &settings, &dsp) < 0 ||
            lumo_la_jobs_open(&jobs, &ana, LUMO_POOL_MAX) < 0)
            return false;
        if (threads > 0) {
            if (lumo_pool_open(&workers, threads, nullptr) < 0)
                return false;
            b_workers = true;
            // With p_pool set, preparation and analysis are handed to the workers. Without it,
            // they run at the call to prepare or analyse.
            jobs.p_pool = &workers;
        }
        lumo_la_cfg_t cfg{};
        cfg.i_keyframe_max = keyint, cfg.i_keyframe_min = 1, cfg.i_bframes = bframes;
        cfg.b_bref_overlays = settings.speed.b_bref_overlays, cfg.i_parallel_frames = 1;
        cfg.i_fps_num = 25, cfg.i_fps_den = 1;
        cfg.i_blocks = ana.i_blocks;
        lumo_la_hooks_t hooks{};
        hooks.p_opaque = this;
        hooks.wait_prep = [](void *, lumo_frame_t *f) { lumo_la_jobs_wait_prep(f); };
        hooks.analyse = [](void *o, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1) {
            lumo_la_jobs_analyse(&static_cast<LaHarness *>(o)->jobs, b, p0, p1);
        };
        hooks.wait_analysis = [](void *o) { lumo_la_jobs_wait_analysis(&static_cast<LaHarness *>(o)->jobs); };
        hooks.link_log = [](void *o, lumo_frame_t *const *list, int n) {
            if (static_cast<LaHarness *>(o)->on_link)
                static_cast<LaHarness *>(o)->on_link(list, n);
        };
        // The hook's own n and complete flag are dropped. plan sees a list of decided + carried
        // records, e.g. 3 decided and 2 carried gives n = 5.
        hooks.plan = [](void *o, lumo_frame_t **list, int n, int decided, int carried, int complete) {
            static_cast<LaHarness *>(o)->plan(list, decided + carried, carried);
        };
        bcfg.i_blocks = ana.i_blocks, bcfg.i_cols = ana.i_cols, bcfg.i_rows = ana.i_rows;
        // The block size in pixels grows with the analysis shift; a shift of 1 gives twice
        // LUMO_LA_BLOCK.
        bcfg.i_block = LUMO_LA_BLOCK << ana.i_shift;
        bcfg.i_width = w, bcfg.i_height = h, bcfg.i_sb_size = 64;
        bcfg.b_texture_class = settings.speed.b_texture_class;
        bcfg.i_keyframe_max = keyint, bcfg.i_rc_mode = param.rc.i_rc_mode, bcfg.i_tune = 0;
        bcfg.i_qp = param.rc.i_qp, bcfg.i_res_class = ana.i_res_class, bcfg.b_mbtree = param.rc.b_mbtree;
        // open returns true only when lookahead_open returns exactly 0.
        return lumo_lookahead_open(&la, &cfg, &pool, &hooks) == 0;
    }

    void plan(lumo_frame_t **list, int n, int carried)
    {
        // stats is resized to one entry per record for each batch. on_plan is called only when
        // gathering returns 0.
        stats.resize((size_t)n);
        if (lumo_batch_gather(&bcfg, list, n, carried, stats.data()) == 0 && on_plan)
            on_plan(list, n, carried, n - carried);
    }

    // Pushes a picture filled by fill(plane, x, y) -> sample; returns the records decided.
    int push(const std::function<int(int, int, int)> &fill, std::vector<lumo_frame_t *> *out)
    {
        // Only the visible width and height of each plane are written. The uint8_t conversion
        // keeps the low 8 bits of fill's result, so 300 becomes 44.
        lumo_frame_t *f = lumo_pic_take(&pool);
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < f->pic.i_height[p]; y++)
                for (int x = 0; x < f->pic.i_width[p]; x++)
                    f->pic.p_plane[p][y * f->pic.i_stride[p] + x] = (uint8_t)fill(p, x, y);
        // Display numbers count pushes from 0, whatever the pictures hold.
        f->i_poc = poc++;
        f->i_state = LUMO_STATE_AUTO;
        // Preparation starts before the push, so the lookahead's wait_prep hook has a job to wait
        // on. On failure, the picture is neither pushed nor released.
        if (lumo_la_jobs_prepare(&jobs, f) < 0)
            return -1;
        lumo_lookahead_push(&la, f);
        // Returns only the records popped during this call, not a running total.
        return drain(out);
    }

    int finish(std::vector<lumo_frame_t *> *out)
    {
        // After the end-of-stream push, drain empties whatever the lookahead still holds.
        if (lumo_lookahead_push_eos(&la) < 0)
            return -1;
        return drain(out);
    }

    int drain(std::vector<lumo_frame_t *> *out)
    {
        int n = 0;
        // Each successful decision is popped until pop returns null. Without out, records go
        // straight back to the pool. With out, the caller owns them and must release them.
        while (lumo_lookahead_ready(&la) && lumo_lookahead_decide(&la) > 0)
            while (lumo_frame_t *f = lumo_lookahead_pop(&la)) {
                n++;
                if (out)
                    out->push_back(f);
                else
                    lumo_pic_release(f);
            }
        return n;
    }

    void close()
    {
        // Waits on every picture still in the input queue, so that no job touches it after the
        // jobs are closed.
        for (int i = 0; i < la.i_in; i++)
            lumo_la_jobs_wait(la.p_in[i]);
        lumo_la_jobs_close(&jobs);
        if (b_workers)
            lumo_pool_close(&workers);
        // Cleared so that a second close does not close the workers again.
        b_workers = false;
        lumo_lookahead_close(&la);
        lumo_la_analysis_close(&ana);
        lumo_pool_close(&pool);
    }
};
