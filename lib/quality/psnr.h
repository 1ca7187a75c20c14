// Objective quality of a reconstructed picture against its source: PSNR and MSE of the whole
// picture and of the caption window, and SSIM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/dist.h"

// The distortion family's kernels that measure quality: the sum of squared differences and the
// SSIM block statistics and window sums.
struct lumo_quality_fns_t {
    lumo_sse_fn_t sse;
    lumo_ssim_stats_fn_t ssim_stats;
    lumo_ssim_end_fn_t ssim_end;
};
struct lumo_dsp_t;
// Plain kernels.
void lumo_quality_fns_plain(lumo_quality_fns_t *f);
// The encoder's, from its kernel table.
lumo_quality_fns_t lumo_quality_fns_of(const lumo_dsp_t *dsp);

// Per-picture measures, three planes each.
struct lumo_pic_quality_t {
    double d_psnr[3];
    double d_mse[3];
    double d_ssim[3];     // 0..100
    double d_psnr_cap[3]; // caption window
    double d_mse_cap[3];
    double d_vmaf; // -1 when not fetched
};

// A source/reconstruction pair: same geometry, each with its own strides.
struct lumo_quality_pair_t {
    const uint8_t *p_src[3];
    const uint8_t *p_rec[3];
    ptrdiff_t i_src_stride[3];
    ptrdiff_t i_rec_stride[3];
    int i_width; // luma
    int i_height;
    int b_chroma; // 0 for 4:0:0
    int i_shift_x;
    int i_shift_y;
};

constexpr double LUMO_PSNR_MAX = 99.9999;

// PSNR of an SSE over n samples (LUMO_PSNR_MAX when sse is 0).
double lumo_psnr(uint64_t sse, int64_t n);
// The caption window of a w x h picture on a grid of g samples: [x0, x1) x [y0, y1).
struct lumo_rect_t {
    int x0, y0, x1, y1;
};
lumo_rect_t lumo_caption_window(int w, int h, int g);
// Whole-picture and caption-window PSNR and MSE (chroma planes 99.9999 / 0 without chroma).
void lumo_measure_psnr(lumo_pic_quality_t *q, const lumo_quality_pair_t *p, int sb_size,
                       const lumo_quality_fns_t *f);
// SSIM of every plane on the 0..100 scale (chroma 99.99 without chroma). 0, or -1 after a
// message when there is no memory for the measurement.
[[nodiscard]] int lumo_measure_ssim(lumo_pic_quality_t *q, const lumo_quality_pair_t *p,
                                    const lumo_quality_fns_t *f);
// SSIM of one plane, as the sum of window values and the window count (0 for planes under 8x8,
// -1 when there is no memory for the row sums).
double lumo_ssim_plane(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride, int w,
                       int h, const lumo_quality_fns_t *f, int64_t *windows);
