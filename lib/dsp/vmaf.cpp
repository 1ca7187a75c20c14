// Plain VMAF feature kernels, written lane by lane where the vector kernels keep partial sums.
#include "dsp/vmaf.h"

#include <cmath>

#include "common/cpu.h"
#include "dsp/vmaf_cols.h"

const float lumo_vmaf_dwt_lo[4] = {0.482962913144690f, 0.836516303737469f, 0.224143868041857f,
                                   -0.129409522550921f};
// This is lo reversed with every second sign flipped: hi[0] = lo[3], hi[1] = -lo[2], hi[2] =
// lo[1], hi[3] = -lo[0].
const float lumo_vmaf_dwt_hi[4] = {-0.129409522550921f, -0.224143868041857f, 0.836516303737469f,
                                   -0.482962913144690f};

namespace {

constexpr int L = LUMO_VMAF_LANES;

void conv_v_c(float *dst, const float *const *rows, const float *f, int taps, int w)
{
    for (int j = 0; j < w; j++)
        vmaf_conv_v_col(dst, rows, f, taps, j);
}

void conv_h_c(float *dst, const float *src, const float *f, int taps, int w)
{
    // Moving src back by taps / 2 makes s[j .. j + taps - 1] the window centred on j. With taps 5,
    // column 0 reads two margin samples before src.
    const float *s = src - taps / 2;
    for (int j = 0; j < w; j++)
        vmaf_conv_h_col(dst, s, f, taps, j);
}

void vif_v_c(float *const *out, const float *const *ref_rows, const float *const *dis_rows, const float *f,
             int taps, int w)
{
    for (int j = 0; j < w; j++)
        vmaf_vif_v_col(out, ref_rows, dis_rows, f, taps, j);
}

// One sample of the VIF statistic: either the log2 arguments (linear terms 0) or, for a
// reference variance below the noise variance, the linear terms (arguments 1).
inline void vif_sample(float mu1, float mu2, float xx, float yy, float xy, float *num_arg, float *den_arg,
                       float *lin_num, float *lin_den)
{
    constexpr float sigma_nsq = 2.0f;
    constexpr float sigma_max_inv = 4.0f / (255.0f * 255.0f);
    constexpr float eps = 1.0e-10f;
    constexpr float gain_limit = 100.0f;
    float s1 = xx - mu1 * mu1;
    const float s2 = yy - mu2 * mu2;
    const float s12 = xy - mu1 * mu2;
    // A reference variance below the noise variance 2 adds log2(1) = 0. Instead it adds 1 - s2 * 4
    // / 255^2 to the numerator and 1 to the denominator.
    if (s1 < sigma_nsq) {
        *num_arg = 1.0f;
        *den_arg = 1.0f;
        *lin_num = 1.0f - s2 * sigma_max_inv;
        *lin_den = 1.0f;
        return;
    }
    float g = s12 / (s1 + eps);
    float sv_sq = s2 - g * s12;
    // A distorted variance near zero leaves no gain and no noise; the noise is then floored to eps
    // below.
    if (s2 < eps) {
        g = 0.0f;
        sv_sq = 0.0f;
    }
    // A negative gain counts all of the distorted variance as noise.
    if (g < 0.0f) {
        sv_sq = s2;
        g = 0.0f;
    }
    // The floor keeps the division finite, and the gain is capped at 100.
    sv_sq = sv_sq > eps ? sv_sq : eps;
    g = g < gain_limit ? g : gain_limit;
    *num_arg = 1.0f + (g * g * s1) / (sv_sq + sigma_nsq);
    *den_arg = 1.0f + s1 / sigma_nsq;
    *lin_num = 0.0f;
    *lin_den = 0.0f;
}

// Product of eight log2 arguments in the vector kernels' order: lanes k and k + 4, then the two
// halves of that, then the last pair.
inline double product8(const float *a)
{
    double p[4];
    for (int k = 0; k < 4; k++)
        p[k] = (double)a[k] * (double)a[k + 4];
    return (p[0] * p[2]) * (p[1] * p[3]);
}

void vif_stat_c(const float *const *in, int w, double *num, double *den)
{
    // Linear terms are summed per lane in double and reduced once at the end, so the per-lane
    // order does not depend on w.
    double lin_num[L] = {}, lin_den[L] = {};
    double log_num = 0, log_den = 0;
    for (int j0 = 0; j0 < w; j0 += L) {
        float na[L], da[L];
        for (int l = 0; l < L; l++) {
            const int j = j0 + l;
            float ln = 0, ld = 0;
            // Lanes past w keep arguments 1 and linear terms 0, so they add nothing: w = 10 gives
            // a second group with six such lanes.
            na[l] = da[l] = 1.0f;
            if (j < w)
                vif_sample(in[0][j], in[1][j], in[2][j], in[3][j], in[4][j], &na[l], &da[l], &ln, &ld);
            lin_num[l] += ln;
            lin_den[l] += ld;
        }
        // One log2 per group of eight, taken of the product rather than summing eight logs.
        log_num += std::log2(product8(na));
        log_den += std::log2(product8(da));
    }
    *num += log_num + vmaf_reduce8(lin_num);
    *den += log_den + vmaf_reduce8(lin_den);
}

void dwt_v_c(float *lo, float *hi, const float *const *rows, int w)
{
    const float *f = lumo_vmaf_dwt_lo, *g = lumo_vmaf_dwt_hi;
    for (int j = 0; j < w; j++) {
        const float s0 = rows[0][j], s1 = rows[1][j], s2 = rows[2][j], s3 = rows[3][j];
        // The parentheses fix the order of the sums from the first tap to the last.
        lo[j] = ((f[0] * s0 + f[1] * s1) + f[2] * s2) + f[3] * s3;
        hi[j] = ((g[0] * s0 + g[1] * s1) + g[2] * s2) + g[3] * s3;
    }
}

void dwt_h_c(float *lo, float *hi, const float *src, int w_out)
{
    const float *f = lumo_vmaf_dwt_lo, *g = lumo_vmaf_dwt_hi;
    for (int j = 0; j < w_out; j++) {
        // Decimation by two: j = 0 reads src[-1..2], and j = 1 reads src[1..4].
        const float *s = src + 2 * j - 1;
        lo[j] = ((f[0] * s[0] + f[1] * s[1]) + f[2] * s[2]) + f[3] * s[3];
        hi[j] = ((g[0] * s[0] + g[1] * s[1]) + g[2] * s[2]) + g[3] * s[3];
    }
}

inline float clamp01(float k)
{
    return k < 0.0f ? 0.0f : (k > 1.0f ? 1.0f : k);
}

// Restored part of one band when the two pictures' orientations agree: the enhancement is
// allowed up to the gain limit.
inline float limit_gain(float rst, float t)
{
    constexpr float gain_limit = 100.0f;
    if (rst > 0.0f)
        return rst * gain_limit < t ? rst * gain_limit : t;
    if (rst < 0.0f)
        return rst * gain_limit > t ? rst * gain_limit : t;
    return rst;
}

void adm_decouple_c(float *const *r, float *const *a, const float *const *o, const float *const *t, int w)
{
    constexpr float cos_1deg_sq = 0.99969542f;
    constexpr float eps = 1e-30f;
    for (int j = 0; j < w; j++) {
        const float oh = o[0][j], ov = o[1][j], od = o[2][j];
        const float th = t[0][j], tv = t[1][j], td = t[2][j];
        // The ratio t / o, clipped to 0..1, scales o; eps keeps o = 0 from dividing by zero.
        // Example: o = 4 with t = 2 gives 2, t = 6 gives 4 and t = -1 gives 0.
        float rh = clamp01(th / (oh + eps)) * oh;
        float rv = clamp01(tv / (ov + eps)) * ov;
        float rd = clamp01(td / (od + eps)) * od;
        const float ot_dp = oh * th + ov * tv;
        const float o_mag_sq = oh * oh + ov * ov;
        const float t_mag_sq = th * th + tv * tv;
        // Uses only the h and v components. A nonnegative dot product whose square is at least
        // cos^2(1 degree) * |o|^2 * |t|^2 means the two orientations lie within one degree; then
        // all three bands get limit_gain.
        if (ot_dp >= 0.0f && ot_dp * ot_dp >= cos_1deg_sq * o_mag_sq * t_mag_sq) {
            rh = limit_gain(rh, th);
            rv = limit_gain(rv, tv);
            rd = limit_gain(rd, td);
        }
        r[0][j] = rh;
        r[1][j] = rv;
        r[2][j] = rd;
        // The additive impairment is whatever restoration did not account for.
        a[0][j] = th - rh;
        a[1][j] = tv - rv;
        a[2][j] = td - rd;
    }
}

// Masking threshold at column j: the 3x3 neighbourhood of m over the three bands, the centre
// taken as |csf| / 15 (c) in place of its m.
inline float cm_threshold(const float *const *m, const float *const *c, int j)
{
    constexpr float one_by_15 = 0.0666666701f;
    float sum = 0;
    for (int k = 0; k < 3; k++) {
        // m[3k], m[3k + 1] and m[3k + 2] are rows i - 1, i and i + 1 of band k. Columns j - 1 and
        // j + 1 must be readable.
        const float *up = m[3 * k], *mid = m[3 * k + 1], *dn = m[3 * k + 2];
        // The additions run one at a time in raster order so that the rounding sequence stays
        // fixed.
        sum = sum + up[j - 1];
        sum = sum + up[j];
        sum = sum + up[j + 1];
        sum = sum + mid[j - 1];
        sum = sum + one_by_15 * std::fabs(c[k][j]);
        sum = sum + mid[j + 1];
        sum = sum + dn[j - 1];
        sum = sum + dn[j];
        sum = sum + dn[j + 1];
    }
    return sum;
}

void adm_den_c(float *sums, const float *const *x, const float *rf, int left, int right)
{
    for (int k = 0; k < 3; k++) {
        float lane[L] = {};
        for (int j = left; j < right; j++) {
            const float v = std::fabs(x[k][j] * rf[k]);
            // Lanes are indexed from left, so a sample's lane does not depend on where the range
            // starts.
            lane[(j - left) % L] += (v * v) * v;
        }
        sums[k] = vmaf_reduce8(lane);
    }
}

float sad_c(const float *a, const float *b, int w)
{
    float lane[L] = {};
    for (int j = 0; j < w; j++)
        lane[j % L] += std::fabs(a[j] - b[j]);
    return vmaf_reduce8(lane);
}

void adm_cm_c(float *sums, const float *const *r, const float *const *m, const float *rf, int left, int right)
{
    // Pointers m[9..11] are the csf rows of the three bands, whose magnitudes replace the window
    // centres.
    const float *const *c = m + 9;
    float lane[3][L] = {};
    for (int j = left; j < right; j++) {
        // The threshold is computed once per column and shared by all three bands.
        const float thr = cm_threshold(m, c, j);
        for (int k = 0; k < 3; k++) {
            float x = std::fabs(r[k][j] * rf[k]) - thr;
            // Values below the threshold are clipped to 0 and add nothing to the cube sum.
            x = x < 0.0f ? 0.0f : x;
            lane[k][(j - left) % L] += (x * x) * x;
        }
    }
    for (int k = 0; k < 3; k++)
        sums[k] = vmaf_reduce8(lane[k]);
}

} // namespace

void lumo_vmaf_dsp_init(lumo_vmaf_fns_t *t, uint32_t i_cpu)
{
    t->conv_v = conv_v_c;
    t->conv_h = conv_h_c;
    t->vif_v = vif_v_c;
    t->vif_stat = vif_stat_c;
    t->dwt_v = dwt_v_c;
    t->dwt_h = dwt_h_c;
    t->adm_decouple = adm_decouple_c;
    t->adm_cm = adm_cm_c;
    t->adm_den = adm_den_c;
    t->sad = sad_c;
    // With AVX2 present, the AVX2 init replaces entries after all ten plain kernels are set.
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_vmaf_dsp_init_avx2(t);
}
