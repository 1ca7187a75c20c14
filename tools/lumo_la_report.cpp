// Prints the frame structure and the lookahead analysis of a Y4M clip: mini-GOPs, types,
// levels, coded order, costs, similarity, screen-content state, complexity and boost, then the
// lookahead's own throughput. Preparation and analysis run as jobs on the encoder's thread pool.
//
//   lumo_la_report [--preset N] [--keyint N] [--bframes N] [--threads N] [--qp N] [--frames N] [--quiet]
//   clip.y4m
// --frames reads the clip again from its start until N pictures were pushed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/convert.h"
#include "api/param.h"
#include "common/cpu.h"
#include "common/picture.h"
#include "common/thread_pool.h"
#include "dsp/dsp.h"
#include "lookahead/la_analysis.h"
#include "lookahead/la_jobs.h"
#include "lookahead/lookahead.h"
#include "ratecontrol/batch_stats.h"

namespace {

// The Y4M header fields the tool needs; 4:2:0 only.
struct Y4m {
    FILE *f = nullptr;
    // Recorded right after the header line, so it is where the first FRAME marker starts; main
    // seeks back here when --frames asks for more pictures than the clip holds.
    long data = 0; // offset of the first frame
    int w = 0, h = 0;
    // These defaults stand when the header has no F token, and also when sscanf cannot parse one.
    unsigned fps_num = 25, fps_den = 1;
};

bool open_y4m(Y4m *y, const char *path)
{
    y->f = std::fopen(path, "rb");
    if (!y->f) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return false;
    }
    char line[512];
    if (!std::fgets(line, sizeof(line), y->f) || std::strncmp(line, "YUV4MPEG2 ", 10) != 0) {
        std::fprintf(stderr, "%s: not a Y4M file\n", path);
        return false;
    }
    // strtok cuts the header line in place at spaces and the newline. Tokens other than W, H, F
    // and C are ignored.
    for (char *tok = std::strtok(line + 10, " \n"); tok; tok = std::strtok(nullptr, " \n")) {
        if (tok[0] == 'W')
            y->w = std::atoi(tok + 1);
        else if (tok[0] == 'H')
            y->h = std::atoi(tok + 1);
        else if (tok[0] == 'F')
            std::sscanf(tok + 1, "%u:%u", &y->fps_num, &y->fps_den);
        else if (tok[0] == 'C' && std::strncmp(tok, "C420", 4) != 0) {
            std::fprintf(stderr, "%s: only 4:2:0 clips are read\n", path);
            return false;
        }
    }
    y->data = std::ftell(y->f);
    // This runs after every token has been read, so a header that lacks W or H (left at 0) fails
    // here, and so does an F token with a zero part.
    if (y->w < 16 || y->h < 16 || y->w > 16384 || y->h > 16384 || !y->fps_num || !y->fps_den) {
        std::fprintf(stderr, "%s: unusable size or frame rate\n", path);
        return false;
    }
    return true;
}

bool read_frame(Y4m *y, lumo_frame_t *f)
{
    char line[128];
    if (!std::fgets(line, sizeof(line), y->f) || std::strncmp(line, "FRAME", 5) != 0)
        return false;
    // The file holds each plane's rows packed at plane width, so they are read one row at a time
    // into the picture at its stride. A missing marker or a short read returns false, which main
    // treats as the end of the clip.
    for (int p = 0; p < 3; p++)
        for (int r = 0; r < f->pic.i_height[p]; r++)
            if (std::fread(f->pic.p_plane[p] + (ptrdiff_t)r * f->pic.i_stride[p], 1,
                           (size_t)f->pic.i_width[p], y->f) != (size_t)f->pic.i_width[p])
                return false;
    return true;
}

// This holds everything the lookahead hooks need. hooks.p_opaque points here, so each hook reaches
// the jobs, the batch config and the stats array through its void pointer.
struct Tool {
    lumo_param_t param{};
    lumo_dsp_t dsp{};
    lumo_pic_pool_t pool{};
    lumo_la_analysis_t ana{};
    lumo_lookahead_t la{};
    lumo_batch_cfg_t bcfg{};
    std::vector<lumo_frame_stats_t> stats;
    lumo_la_jobs_t jobs{};
    bool quiet = false;
    // Numbers the batches in the printed report.
    int batch = 0;
};

// Only entries from index carried onward are listed; the first carried entries are only counted in
// the heading.
void print_batch(Tool *t, lumo_frame_t **list, int n, int carried)
{
    if (t->quiet)
        return;
    std::printf("batch %d: %d records (%d carried), %d mini-GOPs%s\n", t->batch++, n - carried, carried,
                t->la.i_gops, t->la.b_boundary ? ", ends at an IDR or the end" : "");
    for (int g = 0; g < t->la.i_gops; g++) {
        const lumo_minigop_t &m = t->la.gops[g];
        std::printf("  mini-GOP %d: %s, %d frames%s, %d records, depth class %d\n", g,
                    m.i_mode == LUMO_GOP_FLAT ? "flat" : "pyramid", m.i_size, m.b_idr ? " with the IDR" : "",
                    m.i_records, m.i_levels);
    }
    // Boost is stored per qindex bucket of 16. The clamp keeps the index within 0..15, so qp 108
    // reads bucket 6.
    const int bucket = std::clamp(t->param.rc.i_qp, 0, 255) >> 4;
    std::printf("  %5s %5s %4s %5s %4s %9s %9s %9s %6s %5s %3s %9s %5s %6s  %s\n", "poc", "coded", "type",
                "level", "show", "intra", "ref0", "ref1", "sim", "noise", "scc", "comp", "poise", "boost",
                "flags");
    for (int i = carried; i < n; i++) {
        const lumo_frame_t *f = list[i];
        // The first 8 flags print as '1' or '.', followed by the texture and motion-class values.
        // snprintf writes only into the space left after those 8 characters.
        char flags[LUMO_FLAGS * 4 + 1] = {};
        for (int k = 0; k < 8; k++)
            flags[k] = f->i_flags[k] ? '1' : '.';
        std::snprintf(flags + 8, sizeof(flags) - 8, " tex %d motion %d", f->i_flags[LUMO_FLAG_TEXTURE],
                      f->i_flags[LUMO_FLAG_MOTION_CLASS]);
        // The show column reads "yes" for a shown frame, "copy" for an unshown frame that has
        // p_source, and "no" otherwise. The appended string temporary lives until printf returns.
        std::printf("  %5d %5d %4c %5d %4s %9lld %9lld %9lld %6.3f %5.2f %3d %9lld %5.2f %6d  %s%s\n",
                    f->i_poc, f->i_coded_order, LUMO_FRAME_TYPE_LETTERS[f->i_type], f->i_level,
                    f->b_show ? "yes" : (f->p_source ? "copy" : "no"), (long long)f->i_cost[0],
                    (long long)f->i_cost[1], (long long)f->i_cost[2], f->d_sim, f->d_noise, f->i_scc_state,
                    (long long)f->i_comp, f->d_poise, f->i_boost[bucket], flags,
                    f->i_show_poc >= 0 ? (" show " + std::to_string(f->i_show_poc) + " first").c_str() : "");
    }
}

int usage()
{
    std::fprintf(stderr,
                 "usage: lumo_la_report [--preset N] [--keyint N] [--bframes N] [--threads N] [--qp N] "
                 "[--quiet] clip.y4m\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int preset = 5, keyint = 128, bframes = 15, threads = 1, qp = 108, limit = 0;
    bool quiet = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Advances i to consume the option's value. It fails on a missing value, trailing
        // characters or an out-of-range number, and main then prints usage.
        auto num = [&](int *v, int lo, int hi) {
            if (i + 1 >= argc)
                return false;
            char *end;
            const long x = std::strtol(argv[++i], &end, 10);
            if (*end || x < lo || x > hi)
                return false;
            *v = (int)x;
            return true;
        };
        bool ok = true;
        if (a == "--preset")
            ok = num(&preset, 0, 9);
        else if (a == "--keyint")
            ok = num(&keyint, 1, 1 << 30);
        else if (a == "--bframes")
            ok = num(&bframes, 0, 31);
        else if (a == "--threads")
            ok = num(&threads, 1, 64);
        else if (a == "--qp")
            ok = num(&qp, 0, 255);
        else if (a == "--frames")
            ok = num(&limit, 1, 1 << 30);
        else if (a == "--quiet")
            quiet = true;
        else if (a[0] != '-' && !path)
            path = argv[i];
        else
            ok = false;
        if (!ok)
            return usage();
    }
    if (!path)
        return usage();
    Y4m y;
    if (!open_y4m(&y, path))
        return 1;
    Tool t;
    t.quiet = quiet;
    // The preset defaults come first and the options override them. lumo_settings_of below is
    // called after all overrides, so the settings see them.
    lumo_param_default(&t.param, preset, 0);
    t.param.i_width = y.w, t.param.i_height = y.h;
    t.param.i_keyframe_max = keyint, t.param.i_bframes = bframes;
    t.param.i_fps_num = y.fps_num, t.param.i_fps_den = y.fps_den;
    t.param.rc.i_qp = qp;
    t.param.i_sb_size = 64;
    t.param.i_sb_ref = 2;
    lumo_dsp_init(&t.dsp, lumo_cpu_detect());
    // Source pictures come from this pool with the clip's geometry. Each picture must be released
    // back to it before it can be taken again.
    lumo_pic_geom_t g{y.w, y.h, LUMO_CSP_I420, 64, 1, 1};
    const lumo_settings_t settings = lumo_settings_of(t.param);
    if (lumo_pool_open(&t.pool, LUMO_POOL_SOURCE, &g) < 0 ||
        lumo_la_analysis_open(&t.ana, &settings, &t.dsp) < 0) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    lumo_thread_pool_t pool;
    // The worker count comes from --threads. The jobs object is opened first and bound to this
    // pool by assigning p_pool.
    if (lumo_pool_open(&pool, threads, nullptr) < 0 ||
        lumo_la_jobs_open(&t.jobs, &t.ana, LUMO_POOL_MAX) < 0) {
        std::fprintf(stderr, "cannot start the workers\n");
        return 1;
    }
    t.jobs.p_pool = &pool;
    lumo_la_cfg_t cfg{};
    cfg.i_keyframe_max = keyint, cfg.i_keyframe_min = 1, cfg.i_bframes = bframes;
    cfg.b_bref_overlays = settings.speed.b_bref_overlays;
    cfg.i_parallel_frames = 1, cfg.i_fps_num = y.fps_num, cfg.i_fps_den = y.fps_den,
    cfg.i_blocks = t.ana.i_blocks;
    lumo_la_hooks_t hooks{};
    hooks.p_opaque = &t;
    // Captureless lambdas convert to plain function pointers. The Tool comes back to them as the
    // opaque pointer.
    hooks.wait_prep = [](void *, lumo_frame_t *f) { lumo_la_jobs_wait_prep(f); };
    hooks.analyse = [](void *o, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1) {
        lumo_la_jobs_analyse(&static_cast<Tool *>(o)->jobs, b, p0, p1);
    };
    hooks.wait_analysis = [](void *o) { lumo_la_jobs_wait_analysis(&static_cast<Tool *>(o)->jobs); };
    // The stats array is grown to cover both the decided and the carried records before gathering.
    // The batch is printed only when lumo_batch_gather returns 0.
    hooks.plan = [](void *o, lumo_frame_t **list, int, int decided, int carried, int) {
        Tool *tt = static_cast<Tool *>(o);
        tt->stats.resize((size_t)(decided + carried));
        if (lumo_batch_gather(&tt->bcfg, list, decided + carried, carried, tt->stats.data()) == 0)
            print_batch(tt, list, decided + carried, carried);
    };
    // This is a positional initialiser, so the order must match the fields of lumo_batch_cfg_t.
    // The fourth value is the analysis block side in samples.
    t.bcfg = {t.ana.i_blocks,
              t.ana.i_cols,
              t.ana.i_rows,
              LUMO_LA_BLOCK << t.ana.i_shift,
              y.w,
              y.h,
              64,
              preset,
              keyint,
              t.param.rc.i_rc_mode,
              0,
              qp,
              t.ana.i_res_class,
              t.param.rc.b_mbtree};
    if (lumo_lookahead_open(&t.la, &cfg, &t.pool, &hooks) < 0) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int frames = 0, decided = 0;
    // Decides while the lookahead reports ready, popping every record each decision yields.
    // Releasing each popped picture hands it back to the source pool, so lumo_pic_take keeps
    // finding free pictures.
    auto drain = [&] {
        while (lumo_lookahead_ready(&t.la) && lumo_lookahead_decide(&t.la) > 0)
            while (lumo_frame_t *f = lumo_lookahead_pop(&t.la)) {
                decided++;
                lumo_pic_release(f);
            }
    };
    for (;;) {
        if (limit && frames >= limit)
            break;
        lumo_frame_t *f = lumo_pic_take(&t.pool);
        bool got = f && read_frame(&y, f);
        // At the end of the clip, and only with --frames, this rewinds to the first frame and
        // reads again. Requiring frames > 0 keeps an empty clip from looping forever, and the poc
        // keeps counting, so repeated pictures get new numbers.
        if (f && !got && limit && frames > 0 && std::fseek(y.f, y.data, SEEK_SET) == 0)
            got = read_frame(&y, f);
        if (!got) {
            lumo_pic_release(f);
            break;
        }
        f->i_poc = frames++;
        f->i_state = LUMO_STATE_AUTO;
        // Preparation is queued before the push. The wait_prep hook later blocks on it.
        if (lumo_la_jobs_prepare(&t.jobs, f) < 0) {
            std::fprintf(stderr, "out of memory\n");
            lumo_pic_release(f);
            break;
        }
        lumo_lookahead_push(&t.la, f);
        drain();
    }
    // Marking the end of the stream lets the lookahead decide what it still holds. Drain runs only
    // if that call returns 0.
    if (lumo_lookahead_push_eos(&t.la) == 0)
        drain();
    // Wall time covers reading, preparation, analysis and decisions. The max guards against a zero
    // divisor.
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%d pictures, %d records decided, %.2f s, %.2f pictures/s with %d thread%s\n", frames,
                decided, sec, frames / std::max(sec, 1e-9), threads, threads > 1 ? "s" : "");
    // Waits for jobs on pictures still in the lookahead's input before the jobs and pools are
    // closed.
    for (int i = 0; i < t.la.i_in; i++)
        lumo_la_jobs_wait(t.la.p_in[i]);
    lumo_la_jobs_close(&t.jobs);
    lumo_pool_close(&pool);
    lumo_lookahead_close(&t.la);
    lumo_la_analysis_close(&t.ana);
    lumo_pool_close(&t.pool);
    std::fclose(y.f);
    return 0;
}
