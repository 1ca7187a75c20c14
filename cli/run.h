// The program's main flow: option scan, encoder open, the read-encode-write loop, drain,
// close, CSV line and timing lines. main() only fills the function table and calls it.
#pragma once

#include <cstdint>

#include "lumo.h"
#include "options.h"
#include "output.h"

// Process status of a failed run (reads as 255).
constexpr int LUMO_EXIT_FAILURE = -1;

// Picture counts and the state of one run of the loop.
struct cli_run_t {
    int i_submitted;     // pictures handed to the encoder
    int i_coded;         // encode calls that returned a coded picture
    int b_failed;        // files could not be opened, or a write failed: the message is printed
    int i_encode_errors; // encode calls that failed: their pictures are missing from the output
};

// Opens the files, reads every picture (frame skip, recursive restart, drain requests before
// the input window moves), encodes, drains the encoder and closes input, output and recon. The
// CSV file is left open in files for the CSV line. i_window_max 0 maps the normal window.
void lumo_cli_run_loop(const lumo_api_t *api, lumo_t *h, const lumo_param_t *param, const cli_opt_t *opt,
                       cli_files_t *files, uint64_t i_window_max, cli_run_t *run);

// The whole program with a given function table; the result is the process status.
int lumo_cli_main(int argc, char **argv, const lumo_api_t *api, uint64_t i_window_max);
