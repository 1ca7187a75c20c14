// Command line of lumoenc: the option table, the two-scan option parse and the help text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "input.h"

struct lumo_api_t;
struct lumo_param_t;

// The front end's run record. The first group is set by the option parse; the
// second belongs to the input/output stage.
struct cli_opt_t {
    const char *p_input_file; // texts point into the argument vector
    const char *p_recon_file;
    const char *p_output_file;
    const char *p_csv_file;
    int b_y4m;            // input name ends in ".y4m" (exact, lower case)
    int i_frames;         // frames to encode, 0 = all
    int i_frame_skip;     // frames to skip at the start
    int64_t i_frame_size; // bytes per picture in the input, Y4M frame marker included
    int b_ivf;            // container framing: IVF headers are written when 1
    int b_recursive;      // restart at the first frame at the end of the input
    int b_output_stdout;  // the stream goes to standard output ("-"): messages go to standard error
    int b_rc_given;       // the command line chose a rate control (mode, pass, QP, bit rate, scores)
    int i_output_fd;      // > 0: where the stream goes instead of p_output_file (set by the main flow)

    mapped_input_t input; // a stream input, opened by the parse to read its first bytes
    FILE *p_recon;
    FILE *p_output;
    FILE *p_csv;
    uint64_t i_bytes_written; // to the output, IVF headers included
    double d_psnr_sum[3];     // Y, U, V sums over the reconstructed pictures
    double d_mse_sum[3];
    double d_ssim_sum[3];
    double d_vmaf_sum;
    double d_vmaf_min; // both 0 until the first picture
    double d_vmaf_max;
};

// One entry of the long-option table.
struct lumo_cli_option_t {
    const char *p_name;
    int b_has_arg; // every option but help and version takes an argument
    int i_val;     // letter returned by the scanner (and shown in the help), or 0
    int i_section; // index into lumo_cli_sections
    const char *p_help;
};

constexpr int LUMO_CLI_OPTION_COUNT = 64;
constexpr int LUMO_CLI_SECTION_COUNT = 7;
extern const lumo_cli_option_t lumo_cli_options[LUMO_CLI_OPTION_COUNT + 1]; // zero-terminated
extern const char *const lumo_cli_sections[LUMO_CLI_SECTION_COUNT];

// Results of lumo_cli_parse.
constexpr int LUMO_CLI_OK = 0;     // go on and encode
constexpr int LUMO_CLI_EXIT = 1;   // help was printed: exit with status 0
constexpr int LUMO_CLI_USAGE = -1; // bad command line, message printed: the caller prints
                                   // "Failed to parse encoder parameters.\n" and the help,
                                   // and exits with a non-zero status
constexpr int LUMO_CLI_FAIL = -2;  // the scanner or the input's Y4M header was refused,
                                   // message printed: exit with a non-zero status

// Releases what the parse opened (a stream input the run did not take over).
void lumo_cli_release(cli_opt_t *opt);

// Parses the command line: a first scan for preset and tune, api->param_default,
// then a second scan that hands every library option to api->param_parse, then the
// checks on files and picture size. For a Y4M input the picture size, frame rate and
// chroma format come from its header unless given as options. param and opt are
// zero-filled first; param owns texts afterwards (release with param_cleanup) even
// on failure. May be called repeatedly: the scanner is reset each time.
int lumo_cli_parse(int argc, char **argv, const lumo_api_t *api, lumo_param_t *param, cli_opt_t *opt);

// The help text, to standard output.
void lumo_cli_help(void);
// The version line, as the encoder prints it when it opens.
void lumo_cli_version(FILE *f);

// Bytes of one input picture: the planes of chroma format csp (i400 luma only), plus
// the Y4M frame marker when b_y4m. 0 for a non-positive size, or one too large to count.
int64_t lumo_cli_frame_size(int i_width, int i_height, int i_csp, int b_y4m);
