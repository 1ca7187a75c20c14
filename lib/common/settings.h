// The encoder's completed settings as the floors below the API read them. The API fills the
// record once at open from the validated public parameter record, so nothing below it sees the
// public header; the codes carry the public values (the API checks they agree).
#pragma once

#include <cstdint>

#include "common/speed_record.h"

// Rate-control modes (the public lumo_rc_mode_e).
enum lumo_rc_mode_code_e {
    LUMO_RC_MODE_CQP = 0,
    LUMO_RC_MODE_ABR = 1,
    LUMO_RC_MODE_OABR = 2,
    LUMO_RC_MODE_CABR = 3,
    LUMO_RC_MODE_MABR = 4,
    LUMO_RC_MODE_CVMAF = 5,
    LUMO_RC_MODE_CPSNR = 6,
    LUMO_RC_MODE_CPSNR2 = 7,
};

// What the coding is tuned for (the public lumo_tune_e).
enum lumo_tuning_e {
    LUMO_TUNING_PSNR = 0,
    LUMO_TUNING_SUBJECT = 1,
    LUMO_TUNING_SSIM = 2,
    LUMO_TUNING_VMAF = 3
};

// Rate control's part. Texts are borrowed from the parameter record the encoder keeps.
struct lumo_rc_settings_t {
    int i_rc_mode; // lumo_rc_mode_code_e
    int b_mbtree;
    int i_qp_min; // AV1 quantiser index scale 0..255
    int i_qp_max;
    const char *p_qpfile;
    const char *p_deltaqfile;
    int i_pass;    // 0 single pass, 1 and up multi-pass
    int i_stat_in; // entries of p_stat_in
    char *const *p_stat_in;
    const char *p_stat_out;
    int i_qp;          // base QP for CQP
    int i_bitrate;     // kbps
    int i_bitrate_max; // kbps per IDR period, 0 none
    double d_score_avg;
    int b_caption_improve;
};

struct lumo_settings_t {
    int i_preset;       // 0 ultrafast .. 9 placebo; stages read the speed record instead
    int i_tune;         // lumo_tuning_e
    lumo_speed_t speed; // what the preset, tune, picture size and all-intra coding switch on
    int i_parallel_gop;
    int b_print_ssim;
    unsigned i_fps_num;
    unsigned i_fps_den;
    int i_width;
    int i_height;
    int i_bitdepth;
    int i_csp; // lumo_pix_fmt_e
    int i_colorprim;
    int i_transfer;
    int i_colormatrix;
    int i_color_range;
    int i_chroma_sample_pos;
    int i_max_cll; // -1 absent
    int i_max_fall;
    int i_display_primaries_x[3]; // order G, B, R; -1 absent
    int i_display_primaries_y[3];
    int i_white_point_x;
    int i_white_point_y;
    int i_max_luminance; // 24.8 fixed point
    int i_min_luminance; // 18.14 fixed point
    int i_keyframe_max;
    int i_bframes;
    int i_sb_size; // 64 or 128, 0 automatic
    int i_sb_ref;  // 0 automatic, 1..8
    int b_ref_frame_mvs;
    int i_me_range; // full pels
    int b_scc_tool;
    int b_allintra;
    int b_cdef;
    int i_lr;         // 0 off, anything else on
    int i_film_grain; // -1 automatic, 0 off, 1 online, 2/3 debug
    lumo_rc_settings_t rc;
};
