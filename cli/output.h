// The front end's files: opening input and outputs, IVF packets, recon pictures, the CSV line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "input.h"
#include "lumo/lumo.h"

constexpr int LUMO_IVF_HEADER_SIZE = 32;
constexpr int LUMO_IVF_FRAME_HEADER_SIZE = 12;

// Which file failed to be written (bits of cli_files_t::i_write_failed).
enum lumo_file_e { LUMO_FILE_OUTPUT = 1, LUMO_FILE_RECON = 2, LUMO_FILE_CSV = 4 };

// What the run asks for: file names from the command line and the input's framing.
struct cli_files_cfg_t {
    const char *p_input;
    const char *p_output;
    const char *p_recon; // nullptr: no recon file
    const char *p_csv;   // nullptr: no CSV line
    int b_y4m;
    int i_frame_skip;
    int b_ivf;                // container framing: write IVF headers (0: a plain OBU stream)
    uint32_t i_ivf_frames;    // frame count written into the IVF header
    uint64_t i_window_max;    // input window size, 0 for the normal 512 MiB
    mapped_input_t *p_opened; // an input already open (a stream the parse read from): taken over
    int i_output_fd;          // > 0: write the stream to this descriptor (taken over), not p_output
};

// The files of one run and what was written to them.
struct cli_files_t {
    mapped_input_t input;
    FILE *p_output;
    FILE *p_recon;
    FILE *p_csv;
    const char *p_output_name;
    const char *p_recon_name;
    const char *p_csv_name;
    int b_ivf;
    int i_planes;              // planes of the input's chroma format: the recon file gets the same
    uint32_t i_ivf_frames;     // what the IVF header claims
    uint32_t i_frames_written; // IVF frames written
    uint64_t i_bytes_written;  // to the output, headers included
    uint64_t i_restart_pos;    // where recursive mode starts again
    uint64_t i_data_size;      // frame data, without the Y4M marker
    int i_write_failed;        // lumo_file_e bits; each failure is reported once
    int i_created;             // lumo_file_e bits of the files this run created
    // Quality sums of the returned reconstructed pictures.
    double d_psnr[3];
    double d_mse[3];
    double d_ssim[3];
    double d_vmaf_sum;
    double d_vmaf_min; // both start at 0
    double d_vmaf_max;
};

// Opens input, output, recon and CSV (writing the CSV header into a new file), consumes the
// Y4M header, applies the frame skip, writes the IVF header. 0, or -1 with the reason printed
// and every file closed.
// A failed open removes the files it created (files that existed before are left as they are).
int cli_files_open(cli_files_t *f, const cli_files_cfg_t *cfg, const lumo_param_t *p);
// Unmaps the input and closes output and recon (the CSV file stays for the CSV line). An IVF
// header that claims a frame count other than the frames written is corrected where the output
// can be sought, so that it never promises frames the file does not hold.
// -1 when buffered data could not be written; the failing file is reported.
int cli_files_close(cli_files_t *f);

// 1 when an output name asks for a plain OBU stream (ends in ".obu", any case), else 0 (IVF).
int lumo_output_is_obu(const char *name);

// Removes the files the run created, once closed: for a run that coded nothing.
void cli_files_remove_created(cli_files_t *f);

// IVF headers, little-endian.
void lumo_ivf_file_header(uint8_t out[LUMO_IVF_HEADER_SIZE], int i_width, int i_height, unsigned i_fps_num,
                          unsigned i_fps_den, uint32_t i_frames);
void lumo_ivf_frame_header(uint8_t out[LUMO_IVF_FRAME_HEADER_SIZE], int64_t i_size, int64_t i_timestamp);

// Writes the bitstream packets (type 0) as IVF frames. 0, or -1 after a write error.
int cli_write_packets(cli_files_t *f, const lumo_packet_t *packets, int i_count);
// Adds a reconstructed picture's qualities (when a CSV is written) and writes its visible rows
// to the recon file. 0, or -1 after a write error.
int cli_write_recon(cli_files_t *f, const lumo_picture_t *pic);

// PSNR of a plane of i_samples samples from its mean squared error; 99.9999 for no error.
double lumo_psnr_from_mse(double d_mse, uint64_t i_samples);

// Appends the run's CSV line and closes the CSV file. Nothing is written when no picture was
// submitted. 0, or -1 when the line could not be written.
int cli_write_csv(cli_files_t *f, const lumo_param_t *p, const char *p_input_name, int argc, char **argv,
                  int64_t i_elapsed_us, int i_frames, const lumo_stats_t *stats);
