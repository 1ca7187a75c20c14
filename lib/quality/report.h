// Run statistics by frame class, the per-frame quality log line and the end-of-run report.
#pragma once

#include <cstdint>
#include <cstdio>

#include "quality/psnr.h"

enum lumo_frame_class_e { LUMO_CLASS_I = 0, LUMO_CLASS_P, LUMO_CLASS_BREF, LUMO_CLASS_B, LUMO_CLASSES };
constexpr int LUMO_LEVELS = 7;

struct lumo_run_stats_t {
    double d_psnr_all[3];
    double d_psnr_class[LUMO_CLASSES][3];
    double d_psnr_cap[3];
    double d_vmaf_all;
    double d_vmaf_class[LUMO_CLASSES];
    int64_t i_bytes_all;
    int64_t i_bytes_class[LUMO_CLASSES];
    int i_count_all;
    int i_count_class[LUMO_CLASSES];
    double d_mse[3];
    double d_mse2[3];
    double d_ssim[3];
    double d_part_all[5]; // all, full, hv, hvab, hv4
    double d_part_class[LUMO_CLASSES][5];
    int64_t i_level_blocks[LUMO_LEVELS];
    double d_level_qindex[LUMO_LEVELS];
    int i_level_frames[LUMO_LEVELS];
    double d_max_buf_ratio;
    int i_qp_count, i_qp_min, i_qp_max, i_qp_sum;
    int64_t i_qp_sq_sum;
};

// What the accounting needs of one output frame.
struct lumo_frame_account_t {
    int i_type; // frame type code 0..9 ("IbGPO???oB")
    int b_shown;
    int i_key_dist;      // distance of the POC from the last key frame's
    int i_level;         // hierarchy level 0..6
    int i_overlaid_type; // type of the picture an overlay overlays, -1 none
    int i_qp_base;
    const lumo_pic_quality_t *p_quality;
    // Frame-context values; b_same_context when the frame was shown again without being coded.
    int b_same_context;
    int64_t i_weighted_blocks;
    double d_avg_sb_qindex;
    double d_part[5];
};

// What the report prints besides the statistics.
struct lumo_report_cfg_t {
    int b_chroma;
    int i_width, i_height;    // luma
    int i_shift_x, i_shift_y; // chroma subsampling
    int i_fps_num, i_fps_den;
    int i_rc_mode;
    int i_pass;
    int b_print_ssim;
    int b_psnr_measured; // 0: the pictures' PSNR was never taken, and the report says so
    int b_vmaf;          // a VMAF context exists
    double d_vmaf_min, d_vmaf_max, d_vmaf_sum;
    int i_vmaf_count;
    int i_sdr_type;
    int i_cuva_version, i_cuva_flag;
};

void lumo_run_stats_clear(lumo_run_stats_t *s);
void lumo_run_stats_accumulate(lumo_run_stats_t *s, const lumo_frame_account_t *f, int64_t bytes);
void lumo_run_stats_merge(lumo_run_stats_t *dst, const lumo_run_stats_t *src);
// Prints the end-of-run report to `out`; returns the summary rate in kbps (0 when nothing was
// counted) and the sum of the weighted block counts of levels 0..5 in *complexity.
double lumo_run_stats_report(FILE *out, const lumo_run_stats_t *s, const lumo_report_cfg_t *cfg,
                             int64_t *complexity);

// The quality part of the per-frame log line, from " psnr" to the line feed, appended after the
// rate-control fields.
struct lumo_frame_log_t {
    int i_poc;
    int i_type;
    int b_static;
    int i_qp;
    double d_qpa;
    int i_level;
    int b_enh;
    int b_fg;
    int i_bits;
    const lumo_pic_quality_t *p_quality;
    int b_chroma;
    int b_psnr_measured; // 0: "psnr not measured" in place of the PSNR and MSE figures
    int b_print_ssim;
    int b_print_vmaf;
};
void lumo_frame_log_print(FILE *out, const lumo_frame_log_t *l);
// Letter of a frame type code.
char lumo_frame_type_letter(int type);
