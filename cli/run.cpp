// The program's main flow and its read-encode-write loop.
#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "log.h"

namespace {

constexpr int kMaxStreams = 4;
constexpr int64_t kProgressStepUs = 250000; // redraw the progress line at most this often

// The first SIGINT or SIGTERM asks the run to stop reading and finish its files; a handler can
// only reach a global. 0 while no stop was asked for, else the signal.
volatile sig_atomic_t g_stop = 0;

void on_stop(int sig)
{
    if (g_stop) {
        // The second one ends the process at once, the usual way.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_stop = sig;
}

struct stops_t {
    struct sigaction old_int, old_term;
};

// No SA_RESTART: a read from a pipe that waits for data returns, so that the stop is seen.
void catch_stops(stops_t *s)
{
    g_stop = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &s->old_int);
    sigaction(SIGTERM, &sa, &s->old_term);
}

void release_stops(const stops_t *s)
{
    sigaction(SIGINT, &s->old_int, nullptr);
    sigaction(SIGTERM, &s->old_term, nullptr);
}

void progress_erase(cli_progress_t *pg)
{
    if (pg->b_drawn)
        std::fputs("\r\033[K", stderr);
    pg->b_drawn = 0;
}

// Redraws the line when it was erased (the library may have printed since) or is due.
void progress_draw(cli_progress_t *pg, const lumo_api_t *api, int i_done, uint64_t i_bytes, bool b_erased)
{
    if (!pg->b_on)
        return;
    const int64_t now = api->mdate();
    if (!b_erased && now - pg->i_last < kProgressStepUs)
        return;
    char line[256];
    lumo_progress_text(line, sizeof(line), i_done, pg->i_total, now - pg->i_start > 0 ? now - pg->i_start : 1,
                       i_bytes, pg->d_fps);
    std::fprintf(stderr, "\r%s\033[K", line);
    pg->b_drawn = 1;
    pg->i_last = now;
}

// Pictures the run will code, when it can be told: --frames, or what the file holds.
int expected_pictures(const cli_opt_t *opt, const cli_files_t *f, uint64_t i_frame_bytes)
{
    int64_t n = 0;
    if (!f->input.b_stream && !opt->b_recursive && i_frame_bytes)
        n = static_cast<int64_t>(lumo_input_left(&f->input) / i_frame_bytes);
    if (opt->i_frames > 0 && (n == 0 || opt->i_frames < n))
        n = opt->i_frames;
    return n > INT32_MAX ? 0 : static_cast<int>(n);
}

struct loop_t {
    const lumo_api_t *api;
    lumo_t *h;
    const cli_opt_t *opt;
    cli_files_t *files;
    cli_run_t *run;
    int i_encode_errors;
    cli_progress_t progress;
};

// Every call into the library may print: the progress line makes way, and comes back after.
int encode(loop_t *l, lumo_packet_t **packets, int *i_packets, lumo_picture_t *recon, lumo_picture_t *in)
{
    const bool erased = l->progress.b_drawn;
    progress_erase(&l->progress);
    const int r = l->api->encoder_encode(l->h, packets, i_packets, recon, in);
    progress_draw(&l->progress, l->api, l->run->i_coded + (r > 0), l->files->i_bytes_written, erased);
    return r;
}

// Writes what one encode call returned. false after a write error (already reported).
bool take_output(loop_t *l, int r, const lumo_packet_t *packets, int i_packets, const lumo_picture_t *recon)
{
    if (r < 0) {
        l->i_encode_errors++;
        return true;
    }
    if (r == 0)
        return true;
    l->run->i_coded++;
    if (cli_write_packets(l->files, packets, i_packets) < 0)
        return false;
    if ((l->opt->p_recon_file || l->opt->p_csv_file) && cli_write_recon(l->files, recon) < 0)
        return false;
    return true;
}

// With asynchronous input copies the encoder may still read pictures in the current window:
// it must finish them before the window moves.
void drain_request(loop_t *l, lumo_picture_t *slot)
{
    slot->i_type = LUMO_PIC_DRAIN;
    encode(l, nullptr, nullptr, nullptr, slot);
    slot->i_type = LUMO_PIC_NORMAL;
}

// Why a non-recursive input ended, when it is worth saying.
void report_end(const cli_files_t *f, int r, int i_picture, uint64_t i_frame_bytes)
{
    const unsigned long long left = lumo_input_left(&f->input);
    if (r == LUMO_READ_ERROR && f->input.i_error)
        cli_log(stderr, "error reading input file: %s\n", std::strerror(f->input.i_error));
    else if (r == LUMO_READ_PARTIAL)
        cli_log(stderr,
                "Input ends with %llu bytes, less than a picture of %llu bytes: they are not encoded\n", left,
                static_cast<unsigned long long>(i_frame_bytes));
    else if (r == LUMO_READ_BAD_MARKER)
        cli_log(stderr, "Y4M frame %d does not start with a plain \"FRAME\" line: the input ends there\n",
                i_picture);
}

} // namespace

void lumo_progress_text(char *buf, size_t size, int i_done, int i_total, int64_t i_elapsed_us,
                        uint64_t i_bytes, double d_fps)
{
    const double secs = static_cast<double>(i_elapsed_us) / 1e6;
    const double fps = i_done / secs;
    const double kbps = i_done > 0 && d_fps > 0 ? i_bytes * 8.0 / (i_done / d_fps) / 1000.0 : 0.0;
    const long e = static_cast<long>(secs);
    int n = i_total > 0 ? std::snprintf(buf, size, "%d/%d frames", i_done, i_total)
                        : std::snprintf(buf, size, "%d frames", i_done);
    n += std::snprintf(buf + n, size - n, ", %.2f fps, %.2f kb/s, elapsed %ld:%02ld:%02ld", fps, kbps,
                       e / 3600, e / 60 % 60, e % 60);
    if (i_total > 0 && i_done > 0 && i_done <= i_total) {
        const long eta = static_cast<long>((i_total - i_done) / fps);
        std::snprintf(buf + n, size - n, ", ETA %ld:%02ld:%02ld", eta / 3600, eta / 60 % 60, eta % 60);
    }
}

void lumo_cli_run_loop(const lumo_api_t *api, lumo_t *h, const lumo_param_t *param, cli_opt_t *opt,
                       cli_files_t *files, uint64_t i_window_max, cli_run_t *run)
{
    std::memset(run, 0, sizeof(*run));
    cli_files_cfg_t cfg = {};
    cfg.p_input = opt->p_input_file;
    cfg.p_output = opt->p_output_file;
    cfg.p_recon = opt->p_recon_file;
    cfg.p_csv = opt->p_csv_file;
    cfg.b_y4m = opt->b_y4m;
    cfg.i_frame_skip = opt->i_frame_skip;
    cfg.b_ivf = opt->b_ivf;
    cfg.i_ivf_frames = opt->i_frames > 0 ? static_cast<uint32_t>(opt->i_frames) : 0;
    cfg.i_window_max = i_window_max;
    cfg.p_opened = &opt->input;
    cfg.b_ivf = opt->b_ivf && !lumo_output_is_obu(opt->p_output_file);
    cfg.i_output_fd = opt->i_output_fd;
    opt->i_output_fd = 0; // taken over
    if (cli_files_open(files, &cfg, param) < 0) {
        run->b_failed = 1;
        return;
    }
    files->input.p_stop = &g_stop;
    if (opt->b_recursive && files->input.b_stream) {
        cli_log(stderr,
                "--recursive needs an input that can be read again from its start: a file, not a pipe\n");
        cli_files_close(files);
        cli_files_remove_created(files);
        run->b_failed = 1;
        return;
    }
    if (files->i_data_size == 0) {
        // Reading empty pictures would never reach the end of the input.
        cli_log(stderr, "Input pictures of %dx%d in chroma format %d hold no samples\n", param->i_width,
                param->i_height, param->i_csp);
        cli_files_close(files);
        run->b_failed = 1;
        return;
    }

    loop_t l = {api, h, opt, files, run, 0, {}};
    const int streams = param->i_stream < 1             ? 1
                        : param->i_stream > kMaxStreams ? kMaxStreams
                                                        : param->i_stream;
    lumo_picture_t slot[kMaxStreams];
    for (int s = 0; s < streams; s++)
        lumo_input_picture_init(&slot[s], param->i_width, param->i_height, param->i_csp);
    const uint64_t data_size = files->i_data_size;
    const uint64_t frame_bytes = data_size + (opt->b_y4m ? LUMO_Y4M_MARKER_SIZE : 0);
    l.progress.b_on = isatty(STDERR_FILENO);
    if (l.progress.b_on) {
        l.progress.i_start = api->mdate();
        l.progress.i_last = l.progress.i_start - kProgressStepUs; // the first picture draws the line
    }
    l.progress.i_total = expected_pictures(opt, files, frame_bytes);
    l.progress.d_fps = param->i_fps_den ? static_cast<double>(param->i_fps_num) / param->i_fps_den : 0.0;

    bool ok = true;
    lumo_packet_t *packets = nullptr;
    int i_packets = 0;
    lumo_picture_t recon;
    int k = 0;
    for (int i = 0; ok && (opt->i_frames == 0 || i < opt->i_frames); i++) {
        if (g_stop)
            break;
        if (streams > 1 && !lumo_input_in_window(&files->input, frame_bytes))
            drain_request(&l, &slot[k]);
        int r = lumo_input_read_picture(&files->input, &slot[k], opt->b_y4m, data_size);
        if (r == LUMO_READ_TOO_LARGE) {
            cli_log(stderr, "Input picture of %llu bytes does not fit in the input window\n",
                    static_cast<unsigned long long>(frame_bytes));
            run->b_failed = 1;
            break;
        }
        if (r != LUMO_READ_OK) {
            if (g_stop)
                break;
            if (!opt->b_recursive || r == LUMO_READ_ERROR) {
                report_end(files, r, i, frame_bytes);
                break;
            }
            // Going back moves the window too.
            if (streams > 1)
                drain_request(&l, &slot[k]);
            if (lumo_input_seek(&files->input, files->i_restart_pos) < 0 ||
                lumo_input_read_picture(&files->input, &slot[k], opt->b_y4m, data_size) != LUMO_READ_OK) {
                cli_log(stderr, "Recursive seek fails.\n");
                break;
            }
        }
        run->i_submitted++;
        slot[k].i_frame = i;
        slot[k].i_type = LUMO_PIC_NORMAL;
        std::memset(&recon, 0, sizeof(recon));
        r = encode(&l, &packets, &i_packets, &recon, &slot[k]);
        ok = take_output(&l, r, packets, i_packets, &recon);
        k = (k + 1) % streams;
    }

    // Drain; a failing call that frees nothing would never end the loop.
    for (int left; ok && (left = api->encoder_delayed_frames(h)) > 0;) {
        std::memset(&recon, 0, sizeof(recon));
        const int r = encode(&l, &packets, &i_packets, &recon, nullptr);
        ok = take_output(&l, r, packets, i_packets, &recon);
        if (r < 0 && api->encoder_delayed_frames(h) >= left) {
            cli_log(stderr, "The encoder cannot drain its last %d pictures\n", left);
            break;
        }
    }
    progress_erase(&l.progress);
    if (!ok)
        run->b_failed = 1;
    run->i_stop_signal = g_stop;
    if (ok && run->i_submitted == 0 && !g_stop) {
        // An output without a picture would pass for a successful run.
        cli_log(stderr, "No picture was read from %s: it holds no complete picture of %llu bytes\n",
                opt->p_input_file, static_cast<unsigned long long>(frame_bytes));
        run->b_failed = 1;
        run->b_nothing_read = 1;
    }
    run->i_encode_errors = l.i_encode_errors;
    if (l.i_encode_errors)
        cli_log(stderr, "%d encode calls failed: the output misses pictures\n", l.i_encode_errors);
    if (cli_files_close(files) < 0)
        run->b_failed = 1;
}

namespace {

// Sends everything printed to standard output to standard error, so that the stream alone goes
// to the real standard output (through the returned descriptor). -1 when that fails.
int take_stdout(int *saved)
{
    std::fflush(stdout);
    const int stream = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    *saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stream < 0 || *saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (stream >= 0)
            close(stream);
        if (*saved >= 0)
            close(*saved);
        *saved = -1;
        return -1;
    }
    return stream;
}

void give_back_stdout(int saved)
{
    if (saved < 0)
        return;
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

int parse_failed(const lumo_api_t *api, lumo_param_t *param, cli_opt_t *opt, int parsed)
{
    if (parsed == LUMO_CLI_USAGE) {
        cli_log(opt->b_output_stdout ? stderr : stdout, "Failed to parse encoder parameters.\n");
        if (!opt->b_output_stdout)
            lumo_cli_help();
    }
    api->param_cleanup(param);
    lumo_cli_release(opt);
    return parsed == LUMO_CLI_EXIT ? 0 : LUMO_EXIT_FAILURE;
}

} // namespace

int lumo_cli_main(int argc, char **argv, const lumo_api_t *api_in, uint64_t i_window_max)
{
    lumo_api_t api = *api_in;
    const int64_t t0 = api.mdate();
    lumo_param_t param;
    cli_opt_t opt;
    const int parsed = lumo_cli_parse(argc, argv, &api, &param, &opt);
    if (parsed != LUMO_CLI_OK)
        return parse_failed(&api, &param, &opt, parsed);
    if (opt.i_frames < 0) {
        cli_log(opt.b_output_stdout ? stderr : stdout,
                "Number of frames to encode must not be negative: %d\n", opt.i_frames);
        return parse_failed(&api, &param, &opt, LUMO_CLI_FAIL);
    }
    int saved_stdout = -1;
    if (opt.b_output_stdout && (opt.i_output_fd = take_stdout(&saved_stdout)) < 0) {
        cli_log(stderr, "error opening output file.\n");
        return parse_failed(&api, &param, &opt, LUMO_CLI_FAIL);
    }

    lumo_t *h = api.encoder_open(&param);
    if (!h) {
        if (!opt.b_rc_given && param.rc.i_rc_mode != LUMO_RC_CQP)
            cli_log(stderr,
                    "No rate control was chosen, and the default one needs several passes: for one pass, "
                    "choose constant QP, for example --rc-mode 0 --qp 120\n");
        cli_log(stdout, "Failed to open encoder.\n");
        if (opt.i_output_fd > 0)
            close(opt.i_output_fd);
        give_back_stdout(saved_stdout);
        return parse_failed(&api, &param, &opt, LUMO_CLI_FAIL);
    }
    api.handle = h;
    api.encoder_parameters(h, &param);

    stops_t stops;
    catch_stops(&stops);
    cli_files_t files;
    cli_run_t run;
    lumo_cli_run_loop(&api, h, &param, &opt, &files, i_window_max, &run);
    lumo_cli_release(&opt);

    lumo_stats_t stats = {};
    api.encoder_close(h, &stats);
    api.handle = nullptr;
    release_stops(&stops);
    const int64_t elapsed = api.mdate() - t0;

    int status = 0;
    if (run.b_failed) {
        // Nothing of a failed run goes into the CSV file.
        cli_write_csv(&files, &param, opt.p_input_file, argc, argv, elapsed, 0, &stats);
        if (run.b_nothing_read)
            cli_files_remove_created(&files);
        api.param_cleanup(&param);
        give_back_stdout(saved_stdout);
        return LUMO_EXIT_FAILURE;
    }
    if (run.i_encode_errors)
        status = LUMO_EXIT_FAILURE;
    if (run.i_stop_signal)
        status = 128 + run.i_stop_signal;
    // Qualities are averaged over the pictures that came back coded: a picture that never came
    // back has none, and a run that coded nothing has no line to write.
    if (run.i_coded == 0 && opt.p_csv_file)
        cli_log(stderr, "No picture was coded: no line is added to %s\n", opt.p_csv_file);
    if (cli_write_csv(&files, &param, opt.p_input_file, argc, argv, elapsed, run.i_coded, &stats) < 0)
        status = LUMO_EXIT_FAILURE;
    api.param_cleanup(&param);

    const float seconds = static_cast<float>(elapsed / 1000000.0);
    const float fps = elapsed > 0 ? static_cast<float>(run.i_submitted * 1000000.0 / elapsed) : 0.0f;
    cli_log(stderr, "Encodetime(s)=%.2f,Encodefps=%.2f,bitrate(kb/s)=%.2f;\n", seconds, fps, stats.d_bitrate);
    cli_log(stderr, "encoded %d frames in %.2fs (%.2f fps)\n", run.i_submitted, seconds, fps);
    if (run.i_stop_signal)
        cli_log(stderr,
                "Stopped by %s after %d pictures: every picture read was coded and the files are complete\n",
                run.i_stop_signal == SIGINT ? "SIGINT" : "SIGTERM", run.i_submitted);
    give_back_stdout(saved_stdout);
    return status;
}
