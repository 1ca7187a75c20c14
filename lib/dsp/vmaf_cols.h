// One column of the VMAF convolution and VIF kernels in scalar code: the plain kernels run them on
// every column, the vector kernels on the columns past their last full vector, so both give the
// same sums in the same order. Internal linkage on purpose: every kernel file compiles its own copy
// with its own flags, and the linker can never hand a vector-built copy to a plain caller.
#pragma once

namespace {

// The fixed reduction tree of eight lanes (the vector kernels fold the upper half onto the lower
// half twice, then add the last two).
template <typename T> inline T vmaf_reduce8(const T *l)
{
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// Vertical filter of column j over taps rows.
inline void vmaf_conv_v_col(float *dst, const float *const *rows, const float *f, int taps, int j)
{
    float acc = f[0] * rows[0][j];
    for (int k = 1; k < taps; k++)
        acc = acc + f[k] * rows[k][j];
    dst[j] = acc;
}

// Horizontal filter of column j; s is the source row already moved back by half the taps.
inline void vmaf_conv_h_col(float *dst, const float *s, const float *f, int taps, int j)
{
    float acc = f[0] * s[j];
    for (int k = 1; k < taps; k++)
        acc = acc + f[k] * s[j + k];
    dst[j] = acc;
}

// Vertical VIF statistics of column j: both means, both energies and the cross term.
inline void vmaf_vif_v_col(float *const *out, const float *const *ref_rows, const float *const *dis_rows,
                           const float *f, int taps, int j)
{
    float m1 = 0, m2 = 0, xx = 0, yy = 0, xy = 0;
    for (int k = 0; k < taps; k++) {
        const float r = ref_rows[k][j], d = dis_rows[k][j];
        m1 = m1 + f[k] * r;
        m2 = m2 + f[k] * d;
        xx = xx + f[k] * (r * r);
        yy = yy + f[k] * (d * d);
        xy = xy + f[k] * (r * d);
    }
    out[0][j] = m1;
    out[1][j] = m2;
    out[2][j] = xx;
    out[3][j] = yy;
    out[4][j] = xy;
}

} // namespace
