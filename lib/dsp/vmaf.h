// VMAF feature kernels: the separable float filters of VIF and motion, the VIF statistic, the
// Daubechies-2 wavelet step and the masking sums of ADM. All arithmetic is single precision in a
// fixed order (products first, then sums from the first tap to the last), so a vector kernel
// can give the plain kernel's results bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LUMO_VMAF_MAX_TAPS = 17;
constexpr int LUMO_VMAF_LANES = 8; // lane count the reductions are written for

// dst[j] = f[0] * rows[0][j] + f[1] * rows[1][j] + ... (taps 1..LUMO_VMAF_MAX_TAPS), j < w.
typedef void (*lumo_vmaf_conv_v_fn_t)(float *dst, const float *const *rows, const float *f, int taps, int w);
// dst[j] = f[0] * src[j - taps / 2] + ... + f[taps - 1] * src[j + taps / 2], j < w; src readable
// taps / 2 samples beyond both ends (the caller mirrors the picture edge into that margin).
typedef void (*lumo_vmaf_conv_h_fn_t)(float *dst, const float *src, const float *f, int taps, int w);
// The vertical VIF pass of one row: out[0..4] = the filtered ref, dis, ref * ref, dis * dis and
// ref * dis, each product formed before it is weighted.
typedef void (*lumo_vmaf_vif_v_fn_t)(float *const *out, const float *const *ref_rows,
                                     const float *const *dis_rows, const float *f, int taps, int w);
// VIF numerator and denominator of one row from the filtered rows in[0..4] (as vif_v's out after
// the horizontal pass). Samples go in groups of LUMO_VMAF_LANES: the log2 arguments of a group
// are multiplied (in double, fixed tree) and one logarithm taken per group; the linear terms of
// low-variance samples are summed per lane in double. Adds to *num and *den.
typedef void (*lumo_vmaf_vif_stat_fn_t)(const float *const *in, int w, double *num, double *den);
// One vertical Daubechies-2 step: lo[j] and hi[j] from the four rows (lo and hi filters).
typedef void (*lumo_vmaf_dwt_v_fn_t)(float *lo, float *hi, const float *const *rows, int w);
// One horizontal Daubechies-2 step with decimation: for j < w_out, lo[j] and hi[j] from
// src[2j - 1 .. 2j + 2]; src readable one sample before and two after the 2 * w_out samples.
typedef void (*lumo_vmaf_dwt_h_fn_t)(float *lo, float *hi, const float *src, int w_out);
// ADM decoupling of one row: from the reference bands o[h, v, d] and distorted bands t[h, v, d],
// the restored bands r[0..2] and the additive impairment a[0..2].
typedef void (*lumo_vmaf_adm_decouple_fn_t)(float *const *r, float *const *a, const float *const *o,
                                            const float *const *t, int w);
// Masked cube sums of one row, columns [left, right): for band k, x = |r[k][j] * rf[k]| minus the
// masking threshold, clipped at 0, cubed and summed in lanes; sums[k] gets the band's row sum.
// m holds twelve row pointers: m[3k + 0..2] = rows i - 1, i, i + 1 of band k's |csf| / 30
// (readable one column beyond [left, right)), then m[9 + k] = band k's csf row i. The threshold
// is, over the three bands in turn, the 3x3 neighbourhood of |csf| / 30 in raster order with the
// centre replaced by |csf| / 15.
typedef void (*lumo_vmaf_adm_cm_fn_t)(float *sums, const float *const *r, const float *const *m,
                                      const float *rf, int left, int right);
// Cube sums of |x[k][j]| * rf[k] over columns [left, right) for the three bands, in lanes.
typedef void (*lumo_vmaf_adm_den_fn_t)(float *sums, const float *const *x, const float *rf, int left,
                                       int right);
// Sum of |a[j] - b[j]| over j < w, in lanes (float), reduced in a fixed order.
typedef float (*lumo_vmaf_sad_fn_t)(const float *a, const float *b, int w);

struct lumo_vmaf_fns_t {
    lumo_vmaf_conv_v_fn_t conv_v;
    lumo_vmaf_conv_h_fn_t conv_h;
    lumo_vmaf_vif_v_fn_t vif_v;
    lumo_vmaf_vif_stat_fn_t vif_stat;
    lumo_vmaf_dwt_v_fn_t dwt_v;
    lumo_vmaf_dwt_h_fn_t dwt_h;
    lumo_vmaf_adm_decouple_fn_t adm_decouple;
    lumo_vmaf_adm_cm_fn_t adm_cm;
    lumo_vmaf_adm_den_fn_t adm_den;
    lumo_vmaf_sad_fn_t sad;
};

void lumo_vmaf_dsp_init(lumo_vmaf_fns_t *t, uint32_t i_cpu);
void lumo_vmaf_dsp_init_avx2(lumo_vmaf_fns_t *t); // vmaf_avx2.cpp

// The wavelet filters (lo, then its quadrature mirror hi).
extern const float lumo_vmaf_dwt_lo[4];
extern const float lumo_vmaf_dwt_hi[4];
