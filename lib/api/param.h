// The parameter record through which a caller configures the encoder.
#pragma once

#include <cstdint>

constexpr int LUMO_PRESET_COUNT = 10;
constexpr int LUMO_TUNE_COUNT = 4;
constexpr int LUMO_RC_MODE_COUNT = 8;

// Processor feature bits of i_cpu.
constexpr uint32_t LUMO_CPU_SSSE3 = 1;
constexpr uint32_t LUMO_CPU_SSE42 = 2;
constexpr uint32_t LUMO_CPU_AVX = 4;
constexpr uint32_t LUMO_CPU_AVX2 = 8;

enum lumo_csp_e { LUMO_CSP_I400 = 0, LUMO_CSP_I420 = 1, LUMO_CSP_I422 = 2, LUMO_CSP_I444 = 3 };

enum lumo_tune_e { LUMO_TUNE_PSNR = 0, LUMO_TUNE_SUBJECT = 1, LUMO_TUNE_SSIM = 2, LUMO_TUNE_VMAF = 3 };

enum lumo_rc_mode_e {
    LUMO_RC_CQP = 0,
    LUMO_RC_ABR = 1,
    LUMO_RC_OABR = 2,
    LUMO_RC_CABR = 3,
    LUMO_RC_MABR = 4,
    LUMO_RC_CVMAF = 5,
    LUMO_RC_CPSNR = 6,
    LUMO_RC_CPSNR2 = 7,
};

extern const char *const lumo_preset_names[LUMO_PRESET_COUNT];
extern const char *const lumo_tune_names[LUMO_TUNE_COUNT];
extern const char *const lumo_rc_mode_names[LUMO_RC_MODE_COUNT];
extern const char *const lumo_color_range_names[2];

struct lumo_rc_param_t {
    int i_rc_mode; // lumo_rc_mode_e
    int b_mbtree;
    int i_qp_min; // AV1 quantiser index scale 0..255
    int i_qp_max;
    char *p_qpfile;
    char *p_deltaqfile;
    int i_pass;    // 0 single pass, 1 and up multi-pass
    int i_stat_in; // number of entries in p_stat_in
    char **p_stat_in;
    char *p_stat_out;
    int i_br_dec_level; // -1 automatic
    int i_qp;           // base QP for CQP
    int i_bitrate;      // kbps
    int i_bitrate_max;  // kbps per IDR period, 0 = none
    double d_score_avg;
    double d_score_min;
    double d_score_max;
    int b_caption_improve;
};

struct lumo_param_t {
    uint32_t i_cpu;  // LUMO_CPU_* bits
    int i_reserved0; // default 1, read by no stage
    int i_parallel_gop;
    int i_parallel_frames; // 0 = derived from the thread count
    int i_threads;
    int i_speed_min; // frames per second, 0 off, -1 automatic
    int i_speed_max;
    int i_preset; // 0 ultrafast .. 9 placebo
    int i_tune;   // lumo_tune_e
    int b_print_ssim;
    int b_print_vmaf;
    int b_cal_vigil;
    int i_stream; // input-copy pipeline depth 1..4
    unsigned i_fps_num;
    unsigned i_fps_den;
    int i_width;
    int i_height;
    int i_reserved1; // default 0
    char *p_input_res;
    int i_bitdepth;
    int i_csp;    // lumo_csp_e
    int i_signal; // 0 PQ, 1 HLG
    int i_sdr_type;
    int i_hdr_type;
    int i_reserved2; // default 0
    char *p_cuva_file;
    int i_colorprim;
    int i_transfer;
    int i_colormatrix;
    int i_color_range;
    int i_chroma_sample_pos;
    int i_max_cll; // -1 = absent
    int i_max_fall;
    int i_display_primaries_x[3]; // order G, B, R; -1 = absent
    int i_display_primaries_y[3];
    int i_white_point_x;
    int i_white_point_y;
    int i_max_luminance; // 24.8 fixed point
    int i_min_luminance; // 18.14 fixed point
    int i_keyframe_min;
    int i_keyframe_max;
    int i_keyframe_margin;
    int i_bframes;
    int i_tile_columns;
    int i_tile_rows;
    int i_idr_movback;
    int i_sb_size; // 64 or 128, 0 = automatic
    int i_sb_ref;  // 0 = automatic, 1..8
    int b_ref_frame_mvs;
    int i_me_range; // full pels
    int b_rdoq;
    int b_edo;
    int b_scc_tool;
    int b_allintra;
    char *p_mode_in;
    char *p_mode_out;
    char *p_arf_yuv;
    int b_deblock;
    int b_cdef;
    int i_lr;         // 0 off, anything else on
    int i_film_grain; // -1 auto, 0 off, 1 online, 2/3 debug
    lumo_rc_param_t rc;
};

// Fills every field with its default for the preset and tune (both clamped).
// Only for a fresh or cleaned record: owned texts are not released.
void lumo_param_default(lumo_param_t *p, int i_preset, int i_tune);

// Releases every owned text and the stat-in array; safe to call twice.
void lumo_param_cleanup(lumo_param_t *p);

// Sets the field named by an option name from its value text. 0 on success, -1 for an unknown
// name, -2 for a value that is not a number or not of the option's pattern (whatever could be
// read is stored all the same), -3 when a text copy cannot be made.
int lumo_param_parse(lumo_param_t *p, const char *name, const char *value);
