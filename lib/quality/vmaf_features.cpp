// VMAF's ADM, VIF and motion features over whole planes, row by row through the kernel table.
#include "quality/vmaf_features.h"

#include <cmath>
#include <cstring>

#include "common/mem.h"

namespace {

constexpr int kPad = 8;       // largest filter half-width
constexpr int kSlack = 16;    // readable floats past every row end, for whole-vector loads
constexpr int kRowCount = 16; // row buffers in the scratch

constexpr float kVifFilter0[17] = {0.00745626912f, 0.0142655009f, 0.0250313189f, 0.0402820669f, 0.0594526194f,
                                   0.0804751068f,  0.0999041125f, 0.113746084f,  0.118773937f,  0.113746084f,
                                   0.0999041125f,  0.0804751068f, 0.0594526194f, 0.0402820669f, 0.0250313189f,
                                   0.0142655009f,  0.00745626912f};
constexpr float kVifFilter1[9] = {0.0189780835f, 0.0558981746f, 0.120920904f,  0.192116052f, 0.224173605f,
                                  0.192116052f,  0.120920904f,  0.0558981746f, 0.0189780835f};
constexpr float kBlurFilter[5] = {0.054488685f, 0.244201347f, 0.402619958f, 0.244201347f, 0.054488685f};
constexpr float kVifFilter3[3] = {0.166378498f, 0.667243004f, 0.166378498f};
constexpr const float *kVifFilters[4] = {kVifFilter0, kVifFilter1, kBlurFilter, kVifFilter3};
constexpr int kVifTaps[4] = {17, 9, 5, 3};

// Index i folded into 0..n-1 by reflection about sample 0 at the near end (-1 -> 1) and, at
// the far end, about the last sample itself (n -> n - 2; VIF and motion) or about its outer
// edge (n -> n - 1; the wavelet, whose taps reach one sample back and two ahead).
int fold(int i, int n, bool repeat_edge)
{
    if (n == 1)
        return 0;
    while (i < 0 || i >= n) {
        if (i < 0)
            i = -i;
        else
            i = repeat_edge ? 2 * n - i - 1 : 2 * n - i - 2;
    }
    return i;
}

size_t row_len(int w)
{
    return (size_t)w + 2 * kPad + kSlack;
}

// Copies w samples into the padded row p (p[0] is sample 0) and mirrors `pad` samples on each side.
void pad_row(float *p, const float *src, int w, int pad, bool repeat_edge)
{
    if (src != p)
        memcpy(p, src, sizeof(float) * (size_t)w);
    for (int k = 1; k <= pad; k++) {
        p[-k] = p[fold(-k, w, repeat_edge)];
        p[w - 1 + k] = p[fold(w - 1 + k, w, repeat_edge)];
    }
}

// Converts a plane to floats with an offset, reducing deeper samples to 8 bits.
void load_plane(float *dst, const lumo_vmaf_plane_t *p, int w, int h, float offset)
{
    for (int y = 0; y < h; y++) {
        float *d = dst + (size_t)y * w;
        if (p->i_bitdepth <= 8) {
            const uint8_t *s = (const uint8_t *)p->p_data + y * p->i_stride;
            for (int x = 0; x < w; x++)
                d[x] = (float)s[x] + offset;
        } else {
            const uint16_t *s = (const uint16_t *)p->p_data + y * p->i_stride;
            const int shift = p->i_bitdepth - 8;
            for (int x = 0; x < w; x++)
                d[x] = (float)(s[x] >> shift) + offset;
        }
    }
}

// One separable filtering of row y of a w x h plane into out (w samples), mirrored at the edges.
void filter_row(const lumo_vmaf_fns_t *f, float *out, float *tmp, const float *plane, int w, int h, int y,
                const float *filt, int taps, bool repeat_edge)
{
    const float *rows[LUMO_VMAF_MAX_TAPS];
    for (int k = 0; k < taps; k++)
        rows[k] = plane + (size_t)fold(y - taps / 2 + k, h, repeat_edge) * w;
    f->conv_v(tmp, rows, filt, taps, w);
    pad_row(tmp, tmp, w, taps / 2, repeat_edge);
    f->conv_h(out, tmp, filt, taps, w);
}

// The next VIF scale: the plane filtered with that scale's filter and every second sample of
// every second row kept.
void vif_decimate(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, float *dst, const float *src, int w,
                  int h, int scale)
{
    float *tmp = s->p_row[0] + kPad, *out = s->p_row[1] + kPad;
    const int w2 = w / 2, h2 = h / 2;
    for (int y = 0; y < h2; y++) {
        filter_row(f, out, tmp, src, w, h, 2 * y, kVifFilters[scale], kVifTaps[scale], false);
        for (int x = 0; x < w2; x++)
            dst[(size_t)y * w2 + x] = out[2 * x];
    }
}

void vif_scale(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, const float *ref, const float *dis, int w,
               int h, int scale, double *num, double *den)
{
    const float *filt = kVifFilters[scale];
    const int taps = kVifTaps[scale];
    float *vert[5], *horz[5];
    for (int k = 0; k < 5; k++) {
        vert[k] = s->p_row[k] + kPad;
        horz[k] = s->p_row[5 + k] + kPad;
    }
    const float *rr[LUMO_VMAF_MAX_TAPS], *dr[LUMO_VMAF_MAX_TAPS];
    for (int y = 0; y < h; y++) {
        for (int k = 0; k < taps; k++) {
            const size_t o = (size_t)fold(y - taps / 2 + k, h, false) * w;
            rr[k] = ref + o;
            dr[k] = dis + o;
        }
        f->vif_v(vert, rr, dr, filt, taps, w);
        for (int k = 0; k < 5; k++) {
            pad_row(vert[k], vert[k], w, taps / 2, false);
            f->conv_h(horz[k], vert[k], filt, taps, w);
        }
        f->vif_stat(horz, w, num, den);
    }
}

// VIF of the four scales; destroys the scale-0 planes.
void vif(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, lumo_vmaf_features_t *out)
{
    int w = s->i_width, h = s->i_height;
    float *cur[2] = {s->p_ref, s->p_dis}, *next[2] = {s->p_ref2, s->p_dis2};
    for (int scale = 0; scale < 4; scale++) {
        if (scale > 0) {
            for (int p = 0; p < 2; p++)
                vif_decimate(f, s, next[p], cur[p], w, h, scale);
            w /= 2;
            h /= 2;
            for (int p = 0; p < 2; p++) {
                float *t = cur[p];
                cur[p] = next[p];
                next[p] = t;
            }
        }
        double num = 0, den = 0;
        if (w > 0 && h > 0)
            vif_scale(f, s, cur[0], cur[1], w, h, scale, &num, &den);
        out->d_vif_num[scale] = num;
        out->d_vif_den[scale] = den;
        out->d_vif[scale] = den > 0 ? num / den : 1.0;
    }
}

// One Daubechies-2 analysis step of a w x h plane into four (w + 1) / 2 x (h + 1) / 2 bands
// (approximation, then the vertical, horizontal and diagonal details).
void dwt2(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, float *const *band, const float *src, int w,
          int h)
{
    const int bw = (w + 1) / 2, bh = (h + 1) / 2;
    float *lo = s->p_row[10] + kPad, *hi = s->p_row[11] + kPad;
    for (int y = 0; y < bh; y++) {
        const float *rows[4];
        for (int k = 0; k < 4; k++)
            rows[k] = src + (size_t)fold(2 * y - 1 + k, h, true) * w;
        f->dwt_v(lo, hi, rows, w);
        pad_row(lo, lo, w, 2, true);
        pad_row(hi, hi, w, 2, true);
        const size_t o = (size_t)y * bw;
        f->dwt_h(band[0] + o, band[1] + o, lo, bw);
        f->dwt_h(band[2] + o, band[3] + o, hi, bw);
    }
}

// Contrast-sensitivity weights of the detail bands of a scale: horizontal and vertical share
// one, the diagonal has its own (from the wavelet's basis amplitudes and the viewing distance
// of three picture heights at 1080 lines).
void adm_weights(int scale, float rf[3])
{
    constexpr float a = 0.495f, k = 0.466f, f0 = 0.401f;
    constexpr float g[3] = {1.501f, 1.0f, 0.534f};
    constexpr float amp[4][3] = {{0.62171f, 0.67234f, 0.72709f},
                                 {0.34537f, 0.41317f, 0.49428f},
                                 {0.18004f, 0.22727f, 0.28688f},
                                 {0.091401f, 0.11792f, 0.15214f}};
    const float r = (float)(3.0 * 1080 * M_PI / 180.0);
    float q[3];
    for (int theta = 1; theta <= 2; theta++) {
        const float temp = (float)std::log10(std::pow(2.0, scale + 1) * f0 * g[theta] / r);
        q[theta] = (float)(2.0 * a * std::pow(10.0, k * temp * temp) / amp[scale][theta]);
    }
    rf[0] = rf[1] = 1.0f / q[1];
    rf[2] = 1.0f / q[2];
}

// The detail bands in the order the decoupling and the masking read them: horizontal (the
// vertical high-pass), vertical, diagonal.
constexpr int kDetail[3] = {2, 1, 3};

// The border left out of the pooling of a band of n samples.
int adm_border(int n)
{
    return (int)(n * 0.1 - 0.5);
}

// Cube-root pooling of the three bands' sums plus the same term of the pooled area.
float adm_pool(const float sums[3], int area)
{
    const float base = std::pow((float)area / 32.0f, 1.0f / 3.0f);
    float total = 0;
    for (int k = 0; k < 3; k++)
        total += std::pow(sums[k], 1.0f / 3.0f) + base;
    return total;
}

void adm_scale(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, int bw, int bh, int scale, double *num,
               double *den)
{
    float rf[3];
    adm_weights(scale, rf);
    constexpr float one_by_30 = 0.0333333351f;
    const int ms = bw + 2; // stride of the masking planes, one column of margin each side
    for (int y = 0; y < bh; y++) {
        const size_t o = (size_t)y * bw;
        float *r[3], *a[3];
        const float *ob[3], *tb[3];
        for (int k = 0; k < 3; k++) {
            r[k] = s->p_rst[k] + o;
            a[k] = s->p_csf[k] + o;
            ob[k] = s->p_band[0][kDetail[k]] + o;
            tb[k] = s->p_band[1][kDetail[k]] + o;
        }
        f->adm_decouple(r, a, ob, tb, bw);
        for (int k = 0; k < 3; k++) {
            float *m = s->p_msk[k] + (size_t)y * ms + 1;
            for (int x = 0; x < bw; x++) {
                a[k][x] = rf[k] * a[k][x];
                m[x] = one_by_30 * std::fabs(a[k][x]);
            }
            pad_row(m, m, bw, 1, true);
        }
    }
    const int left = adm_border(bw), top = adm_border(bh);
    const int right = bw - left, bottom = bh - top;
    float num_sum[3] = {}, den_sum[3] = {};
    for (int y = top; y < bottom; y++) {
        const float *rows[3], *m[12], *xr[3];
        for (int k = 0; k < 3; k++) {
            rows[k] = s->p_rst[k] + (size_t)y * bw;
            xr[k] = s->p_band[0][kDetail[k]] + (size_t)y * bw;
            for (int d = 0; d < 3; d++)
                m[3 * k + d] = s->p_msk[k] + (size_t)fold(y - 1 + d, bh, true) * ms + 1;
            m[9 + k] = s->p_csf[k] + (size_t)y * bw;
        }
        float row_num[3], row_den[3];
        f->adm_cm(row_num, rows, m, rf, left, right);
        f->adm_den(row_den, xr, rf, left, right);
        for (int k = 0; k < 3; k++) {
            num_sum[k] += row_num[k];
            den_sum[k] += row_den[k];
        }
    }
    const int area = (bottom - top) * (right - left);
    *num = adm_pool(num_sum, area);
    *den = adm_pool(den_sum, area);
}

// ADM of the four scales from the scale-0 planes (left intact).
void adm(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, lumo_vmaf_features_t *out)
{
    int w = s->i_width, h = s->i_height;
    const float *src[2] = {s->p_ref, s->p_dis};
    double num = 0, den = 0;
    for (int scale = 0; scale < 4; scale++) {
        for (int p = 0; p < 2; p++)
            dwt2(f, s, s->p_band[p], src[p], w, h);
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        double n, d;
        adm_scale(f, s, w, h, scale, &n, &d);
        out->d_adm_num[scale] = n;
        out->d_adm_den[scale] = d;
        num += n;
        den += d;
        // The approximation band is the next scale's input; it moves out of the band buffers
        // that the next step overwrites.
        float *next[2] = {s->p_ref2, s->p_dis2};
        for (int p = 0; p < 2; p++) {
            memcpy(next[p], s->p_band[p][0], sizeof(float) * (size_t)w * h);
            src[p] = next[p];
        }
    }
    const double limit = 1e-10 * (double)s->i_width * s->i_height / (1920.0 * 1080.0);
    num = num < limit ? 0 : num;
    den = den < limit ? 0 : den;
    out->d_adm = den == 0 ? 1.0 : num / den;
}

} // namespace

int lumo_vmaf_scratch_alloc(lumo_vmaf_scratch_t *s, int w, int h)
{
    memset(s, 0, sizeof *s);
    const size_t plane = (size_t)w * h;
    const size_t half = (size_t)((w + 1) / 2) * ((h + 1) / 2);
    const size_t msk = (size_t)((w + 1) / 2 + 2) * ((h + 1) / 2);
    const size_t total = 2 * plane + 2 * half + 8 * half + 6 * half + 3 * msk + kRowCount * row_len(w);
    s->p_mem = (float *)lumo_malloc(sizeof(float) * total);
    if (!s->p_mem)
        return -1;
    s->i_width = w;
    s->i_height = h;
    float *p = s->p_mem;
    auto take = [&p](size_t n) {
        float *q = p;
        p += n;
        return q;
    };
    s->p_ref = take(plane);
    s->p_dis = take(plane);
    s->p_ref2 = take(half);
    s->p_dis2 = take(half);
    for (int i = 0; i < 2; i++)
        for (int b = 0; b < 4; b++)
            s->p_band[i][b] = take(half);
    for (int k = 0; k < 3; k++) {
        s->p_rst[k] = take(half);
        s->p_csf[k] = take(half);
    }
    for (int k = 0; k < 3; k++)
        s->p_msk[k] = take(msk);
    for (int k = 0; k < kRowCount; k++)
        s->p_row[k] = take(row_len(w));
    return 0;
}

void lumo_vmaf_scratch_free(lumo_vmaf_scratch_t *s)
{
    lumo_free(s->p_mem);
    memset(s, 0, sizeof *s);
}

void lumo_vmaf_measure(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, const lumo_vmaf_plane_t *ref,
                       const lumo_vmaf_plane_t *dis, lumo_vmaf_features_t *out)
{
    // Centred samples keep the float variances of the statistics precise.
    load_plane(s->p_ref, ref, s->i_width, s->i_height, -128.0f);
    load_plane(s->p_dis, dis, s->i_width, s->i_height, -128.0f);
    adm(f, s, out);
    vif(f, s, out);
}

void lumo_vmaf_blur(const lumo_vmaf_fns_t *f, lumo_vmaf_scratch_t *s, float *dst,
                    const lumo_vmaf_plane_t *src)
{
    const int w = s->i_width, h = s->i_height;
    load_plane(s->p_ref, src, w, h, 0.0f);
    float *tmp = s->p_row[12] + kPad;
    for (int y = 0; y < h; y++)
        filter_row(f, dst + (size_t)y * w, tmp, s->p_ref, w, h, y, kBlurFilter, 5, false);
}

double lumo_vmaf_motion(const lumo_vmaf_fns_t *f, const float *a, const float *b, int w, int h)
{
    float sum = 0;
    for (int y = 0; y < h; y++)
        sum += f->sad(a + (size_t)y * w, b + (size_t)y * w, w);
    return (double)(sum / ((float)w * (float)h));
}
