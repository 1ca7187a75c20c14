// The program's main flow: option scan, encoder open, the read-encode-write loop, drain,
// close, CSV line and timing lines. main() only fills the function table and calls it.
#pragma once

#include <cstdint>

#include "lumo/lumo.h"
#include "options.h"
#include "output.h"

// Process status of a failed run (reads as 255).
constexpr int LUMO_EXIT_FAILURE = -1;

// Picture counts and the state of one run of the loop.
struct cli_run_t {
    int i_submitted;     // pictures handed to the encoder
    int i_coded;         // encode calls that returned a coded picture
    int b_failed;        // files could not be opened, or a write failed: the message is printed
    int b_nothing_read;  // the input held no picture: the run's new files are to be removed
    int i_encode_errors; // encode calls that failed: their pictures are missing from the output
    int i_stop_signal;   // SIGINT or SIGTERM that stopped the reading, else 0
};

// Opens the files, reads every picture (frame skip, recursive restart, drain requests before
// the input window moves), encodes, drains the encoder and closes input, output and recon. The
// CSV file is left open in files for the CSV line. i_window_max 0 maps the normal window.
// The first SIGINT or SIGTERM stops the reading: what was read is coded and the files are
// finished. The stream input the parse opened (opt->input) is taken over.
void lumo_cli_run_loop(const lumo_api_t *api, lumo_t *h, const lumo_param_t *param, cli_opt_t *opt,
                       cli_files_t *files, uint64_t i_window_max, cli_run_t *run);

// The whole program with a given function table; the result is the process status (128 plus the
// signal's number after a stop asked for by SIGINT or SIGTERM).
int lumo_cli_main(int argc, char **argv, const lumo_api_t *api, uint64_t i_window_max);

// Progress on a terminal: pictures done (of how many, when known), speed, rate so far, elapsed
// time and the time left, redrawn in place on one line of standard error.
struct cli_progress_t {
    int b_on;        // standard error is a terminal
    int b_drawn;     // the line is on the screen
    int i_total;     // pictures the run will code, 0 when not known
    int64_t i_start; // microseconds (the table's clock)
    int64_t i_last;  // when the line was last drawn
    double d_fps;    // the stream's frame rate
};

// Formats the progress line (without the carriage return). i_elapsed_us > 0.
void lumo_progress_text(char *buf, size_t size, int i_done, int i_total, int64_t i_elapsed_us,
                        uint64_t i_bytes, double d_fps);
