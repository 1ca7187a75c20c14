// VMAF's elementary features of one picture pair: ADM and VIF at four scales, and the motion
// measure between two reference pictures, computed through the VMAF kernel table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/vmaf.h"

struct lumo_vmaf_features_t {
    double d_adm;        // sum of the four ADM numerators over the sum of the denominators
    double d_vif[4];     // numerator / denominator of each VIF scale
    double d_adm_num[4]; // per scale
    double d_adm_den[4];
    double d_vif_num[4];
    double d_vif_den[4];
};

// A luma plane as the caller holds it: 8-bit samples, or 16-bit samples of i_bitdepth bits that
// are reduced to 8 bits by dropping the low bits.
struct lumo_vmaf_plane_t {
    const void *p_data;
    ptrdiff_t i_stride; // in samples
    int i_bitdepth;     // 8, or 9..16 for 16-bit samples
};

// Work buffers for pictures of one size; one per thread that measures.
struct lumo_vmaf_scratch_t {
    int i_width, i_height;
    float *p_mem;
    float *p_ref, *p_dis; // scale planes, w x h each
    float *p_ref2, *p_dis2;
    float *p_band[2][4]; // ADM wavelet bands of ref and dis (a, v, h, d), each half size
    float *p_rst[3];     // restored bands
    float *p_csf[3];     // csf of the impairment
    float *p_msk[3];     // |csf| / 30, one column of margin on both sides
    float *p_row[16];    // row buffers with filter margins
};

// Allocates the buffers for a w x h picture (w, h >= 1); 0 or -1.
[[nodiscard]] int lumo_vmaf_scratch_alloc(lumo_vmaf_scratch_t *s, int w, int h);
void lumo_vmaf_scratch_free(lumo_vmaf_scratch_t *s);

// ADM and VIF of the distorted plane against the reference plane (both w x h, the scratch's size).
void lumo_vmaf_measure(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, const lumo_vmaf_plane_t *ref,
                       const lumo_vmaf_plane_t *dis, lumo_vmaf_features_t *out);

// The motion filter applied to a w x h plane: dst (w x h floats) is the blurred picture, the
// input of the motion measure. Uses the scratch's row buffers.
void lumo_vmaf_blur(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, float *dst,
                    const lumo_vmaf_plane_t *src);
// Mean absolute difference of two blurred w x h planes.
double lumo_vmaf_motion(const lumo_vmaf_fns_t *f, const float *a, const float *b, int w, int h);
