// The program's main flow and its read-encode-write loop.
#include "run.h"

#include <cstring>

#include "log.h"

namespace {

constexpr int kMaxStreams = 4;

struct loop_t {
    const lumo_api_t *api;
    lumo_t *h;
    const cli_opt_t *opt;
    cli_files_t *files;
    cli_run_t *run;
    int i_encode_errors;
};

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
    l->api->encoder_encode(l->h, nullptr, nullptr, nullptr, slot);
    slot->i_type = LUMO_PIC_NORMAL;
}

// Why a non-recursive input ended, when it is worth saying.
void report_end(const cli_files_t *f, int r, int i_picture, uint64_t i_frame_bytes)
{
    const unsigned long long left = f->input.i_file_size - f->input.i_pos;
    if (r == LUMO_READ_PARTIAL)
        lumo_log(stderr,
                 "Input ends with %llu bytes, less than a picture of %llu bytes: they are not encoded\n",
                 left, static_cast<unsigned long long>(i_frame_bytes));
    else if (r == LUMO_READ_BAD_MARKER)
        lumo_log(stderr, "Y4M frame %d does not start with a plain \"FRAME\" line: the input ends there\n",
                 i_picture);
}

} // namespace

void lumo_cli_run_loop(const lumo_api_t *api, lumo_t *h, const lumo_param_t *param, const cli_opt_t *opt,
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
    if (cli_files_open(files, &cfg, param) < 0) {
        run->b_failed = 1;
        return;
    }
    if (files->i_data_size == 0) {
        // Reading empty pictures would never reach the end of the input.
        lumo_log(stderr, "Input pictures of %dx%d in chroma format %d hold no samples\n", param->i_width,
                 param->i_height, param->i_csp);
        cli_files_close(files);
        run->b_failed = 1;
        return;
    }

    loop_t l = {api, h, opt, files, run, 0};
    const int streams = param->i_stream < 1             ? 1
                        : param->i_stream > kMaxStreams ? kMaxStreams
                                                        : param->i_stream;
    lumo_picture_t slot[kMaxStreams];
    for (int s = 0; s < streams; s++)
        lumo_input_picture_init(&slot[s], param->i_width, param->i_height, param->i_csp);
    const uint64_t data_size = files->i_data_size;
    const uint64_t frame_bytes = data_size + (opt->b_y4m ? LUMO_Y4M_MARKER_SIZE : 0);

    bool ok = true;
    lumo_packet_t *packets = nullptr;
    int i_packets = 0;
    lumo_picture_t recon;
    int k = 0;
    for (int i = 0; ok && (opt->i_frames == 0 || i < opt->i_frames); i++) {
        if (streams > 1 && !lumo_input_in_window(&files->input, frame_bytes))
            drain_request(&l, &slot[k]);
        int r = lumo_input_read_picture(&files->input, &slot[k], opt->b_y4m, data_size);
        if (r == LUMO_READ_TOO_LARGE) {
            lumo_log(stderr, "Input picture of %llu bytes does not fit in the input window\n",
                     static_cast<unsigned long long>(frame_bytes));
            run->b_failed = 1;
            break;
        }
        if (r != LUMO_READ_OK) {
            if (!opt->b_recursive) {
                report_end(files, r, i, frame_bytes);
                break;
            }
            // Going back moves the window too.
            if (streams > 1)
                drain_request(&l, &slot[k]);
            if (lumo_input_seek(&files->input, files->i_restart_pos) < 0 ||
                lumo_input_read_picture(&files->input, &slot[k], opt->b_y4m, data_size) != LUMO_READ_OK) {
                lumo_log(stderr, "Recursive seek fails.\n");
                break;
            }
        }
        run->i_submitted++;
        slot[k].i_frame = i;
        slot[k].i_type = LUMO_PIC_NORMAL;
        std::memset(&recon, 0, sizeof(recon));
        r = api->encoder_encode(h, &packets, &i_packets, &recon, &slot[k]);
        ok = take_output(&l, r, packets, i_packets, &recon);
        k = (k + 1) % streams;
    }

    // Drain; a failing call that frees nothing would never end the loop.
    for (int left; ok && (left = api->encoder_delayed_frames(h)) > 0;) {
        std::memset(&recon, 0, sizeof(recon));
        const int r = api->encoder_encode(h, &packets, &i_packets, &recon, nullptr);
        ok = take_output(&l, r, packets, i_packets, &recon);
        if (r < 0 && api->encoder_delayed_frames(h) >= left) {
            lumo_log(stderr, "The encoder cannot drain its last %d pictures\n", left);
            break;
        }
    }
    if (!ok)
        run->b_failed = 1;
    run->i_encode_errors = l.i_encode_errors;
    if (l.i_encode_errors)
        lumo_log(stderr, "%d encode calls failed: the output misses pictures\n", l.i_encode_errors);
    if (cli_files_close(files) < 0)
        run->b_failed = 1;
}

int lumo_cli_main(int argc, char **argv, const lumo_api_t *api_in, uint64_t i_window_max)
{
    lumo_api_t api = *api_in;
    const int64_t t0 = api.mdate();
    lumo_param_t param;
    cli_opt_t opt;
    const int parsed = lumo_cli_parse(argc, argv, &api, &param, &opt);
    if (parsed == LUMO_CLI_EXIT) {
        api.param_cleanup(&param);
        return 0;
    }
    if (parsed == LUMO_CLI_USAGE) {
        lumo_log(stdout, "Failed to parse encoder parameters.\n");
        api.param_cleanup(&param);
        lumo_cli_help();
        return LUMO_EXIT_FAILURE;
    }
    if (parsed != LUMO_CLI_OK) {
        api.param_cleanup(&param);
        return LUMO_EXIT_FAILURE;
    }
    if (opt.i_frames < 0) {
        lumo_log(stdout, "Number of frames to encode must not be negative: %d\n", opt.i_frames);
        api.param_cleanup(&param);
        return LUMO_EXIT_FAILURE;
    }

    lumo_t *h = api.encoder_open(&param);
    if (!h) {
        lumo_log(stdout, "Failed to open encoder.\n");
        api.param_cleanup(&param);
        return LUMO_EXIT_FAILURE;
    }
    api.handle = h;
    api.encoder_parameters(h, &param);

    cli_files_t files;
    cli_run_t run;
    lumo_cli_run_loop(&api, h, &param, &opt, &files, i_window_max, &run);

    lumo_stats_t stats = {};
    api.encoder_close(h, &stats);
    api.handle = nullptr;
    const int64_t elapsed = api.mdate() - t0;

    int status = 0;
    if (run.b_failed) {
        // Nothing of a failed run goes into the CSV file.
        cli_write_csv(&files, &param, opt.p_input_file, argc, argv, elapsed, 0, &stats);
        api.param_cleanup(&param);
        return LUMO_EXIT_FAILURE;
    }
    if (run.i_encode_errors)
        status = LUMO_EXIT_FAILURE;
    // Qualities are averaged over the pictures that came back coded: a picture that never came
    // back has none, and a run that coded nothing has no line to write.
    if (run.i_coded == 0 && opt.p_csv_file)
        lumo_log(stderr, "No picture was coded: no line is added to %s\n", opt.p_csv_file);
    if (cli_write_csv(&files, &param, opt.p_input_file, argc, argv, elapsed, run.i_coded, &stats) < 0)
        status = LUMO_EXIT_FAILURE;
    api.param_cleanup(&param);

    const float seconds = static_cast<float>(elapsed / 1000000.0);
    const float fps = elapsed > 0 ? static_cast<float>(run.i_submitted * 1000000.0 / elapsed) : 0.0f;
    lumo_log(stderr, "Encodetime(s)=%.2f,Encodefps=%.2f,bitrate(kb/s)=%.2f;\n", seconds, fps,
             stats.d_bitrate);
    lumo_log(stderr, "encoded %d frames in %.2fs (%.2f fps)\n", run.i_submitted, seconds, fps);
    return status;
}
