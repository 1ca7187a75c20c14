// AVX2 VMAF feature kernels: eight columns at a time, each lane doing the plain kernel's
// operations in the plain kernel's order (no fused multiply-add), tails in scalar code.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/vmaf.h"
#include "dsp/vmaf_cols.h"

namespace {

// Lanes per group. The code relies on this being 8: the double accumulators in vif_stat_avx2 are
// two four-double halves stored into ln[L] and ld[L], and vmaf_reduce8 folds exactly eight
// entries.
constexpr int L = LUMO_VMAF_LANES;

inline __m256 mul(__m256 a, __m256 b)
{
    return _mm256_mul_ps(a, b);
}
inline __m256 add(__m256 a, __m256 b)
{
    return _mm256_add_ps(a, b);
}
inline __m256 sub(__m256 a, __m256 b)
{
    return _mm256_sub_ps(a, b);
}
// These are ordered, quiet compares, so a lane holding NaN gives an all-zero mask. pick then keeps
// its first argument in that lane.
inline __m256 lt(__m256 a, __m256 b)
{
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
inline __m256 gt(__m256 a, __m256 b)
{
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
inline __m256 ge(__m256 a, __m256 b)
{
    return _mm256_cmp_ps(a, b, _CMP_GE_OQ);
}
// where m: b, else a
inline __m256 pick(__m256 a, __m256 b, __m256 m)
{
    // blendv selects by the sign bit of each mask lane. Every mask used here is all-ones or
    // all-zeros per lane, so each lane is taken whole from one side.
    return _mm256_blendv_ps(a, b, m);
}
inline __m256 absf(__m256 a)
{
    // Clears only the sign bit: -0.0 becomes 0.0 and -3.5 becomes 3.5.
    return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}
inline __m256 set(float v)
{
    return _mm256_set1_ps(v);
}

// Lanes at or past n (0..8) of a group are switched off.
inline __m256 lanes_below(int n)
{
    // Lane i is on when n > i. For n = 3, lanes 0..2 are all-ones and lanes 3..7 are zero; n = 0
    // gives no lanes and n >= 8 gives all of them.
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx));
}

// Loads up to 8 floats (n of them), the rest 0, without reading past them.
inline __m256 load_n(const float *p, int n)
{
    if (n >= L)
        return _mm256_loadu_ps(p);
    // maskload reads nothing for masked-off lanes and returns 0 in them. Those zeros are what let
    // the kernels below add tail lanes without changing their sums.
    return _mm256_maskload_ps(p, _mm256_castps_si256(lanes_below(n)));
}

// dst[j] is the sum of f[k] * rows[k][j], accumulated in k order with separate mul and add so each
// lane matches vmaf_conv_v_col bit for bit. f[0] is read unconditionally, so taps must be at least
// 1.
void conv_v_avx2(float *dst, const float *const *rows, const float *f, int taps, int w)
{
    int j = 0;
    for (; j + L <= w; j += L) {
        __m256 acc = mul(set(f[0]), _mm256_loadu_ps(rows[0] + j));
        for (int k = 1; k < taps; k++)
            acc = add(acc, mul(set(f[k]), _mm256_loadu_ps(rows[k] + j)));
        _mm256_storeu_ps(dst + j, acc);
    }
    // Columns after the last full group go to the scalar column kernel. For w = 21, columns 0..15
    // are vector and 16..20 are scalar.
    for (; j < w; j++)
        vmaf_conv_v_col(dst, rows, f, taps, j);
}

void conv_h_avx2(float *dst, const float *src, const float *f, int taps, int w)
{
    // Centres the filter: with taps = 5, output j reads src[j-2] .. src[j+2]. The row must be
    // readable taps / 2 samples before src and past w - 1.
    const float *s = src - taps / 2;
    int j = 0;
    for (; j + L <= w; j += L) {
        __m256 acc = mul(set(f[0]), _mm256_loadu_ps(s + j));
        for (int k = 1; k < taps; k++)
            acc = add(acc, mul(set(f[k]), _mm256_loadu_ps(s + j + k)));
        _mm256_storeu_ps(dst + j, acc);
    }
    for (; j < w; j++)
        vmaf_conv_h_col(dst, s, f, taps, j);
}

void vif_v_avx2(float *const *out, const float *const *ref_rows, const float *const *dis_rows, const float *f,
                int taps, int w)
{
    int j = 0;
    for (; j + L <= w; j += L) {
        __m256 m1 = _mm256_setzero_ps(), m2 = m1, xx = m1, yy = m1, xy = m1;
        for (int k = 0; k < taps; k++) {
            const __m256 c = set(f[k]);
            const __m256 r = _mm256_loadu_ps(ref_rows[k] + j), d = _mm256_loadu_ps(dis_rows[k] + j);
            m1 = add(m1, mul(c, r));
            m2 = add(m2, mul(c, d));
            // r*r is formed before multiplying by the coefficient, the same order as f[k] * (r *
            // r) in the scalar column, so float rounding agrees.
            xx = add(xx, mul(c, mul(r, r)));
            yy = add(yy, mul(c, mul(d, d)));
            xy = add(xy, mul(c, mul(r, d)));
        }
        _mm256_storeu_ps(out[0] + j, m1);
        _mm256_storeu_ps(out[1] + j, m2);
        _mm256_storeu_ps(out[2] + j, xx);
        _mm256_storeu_ps(out[3] + j, yy);
        _mm256_storeu_ps(out[4] + j, xy);
    }
    for (; j < w; j++)
        vmaf_vif_v_col(out, ref_rows, dis_rows, f, taps, j);
}

// Product of the eight lanes: lanes k and k + 4, then the two halves of that, then the pair.
inline double product8(__m256 a)
{
    // Widening to double before multiplying keeps the eight-factor product from overflowing or
    // rounding as a float product would. log2 of the product equals the sum of the eight log2
    // values, so vif_stat_avx2 takes one log2 per group instead of one per lane.
    const __m256d p = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)),
                                    _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    const __m128d q = _mm_mul_pd(_mm256_castpd256_pd128(p), _mm256_extractf128_pd(p, 1));
    return _mm_cvtsd_f64(q) * _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
}

// Reads the five vif_v outputs (two means, two second moments, the cross moment). It adds to *num
// and *den rather than overwriting them. Lanes with s1 < 2 add a linear term; the others add log2
// of their factor.
void vif_stat_avx2(const float *const *in, int w, double *num, double *den)
{
    const __m256 one = set(1.0f), eps = set(1.0e-10f), nsq = set(2.0f);
    __m256d ln_lo = _mm256_setzero_pd(), ln_hi = ln_lo, ld_lo = ln_lo, ld_hi = ln_lo;
    double log_num = 0, log_den = 0;
    for (int j0 = 0; j0 < w; j0 += L) {
        // Count of live lanes in this group: w = 21 gives 8, 8, then 5 at j0 = 16.
        const int n = w - j0 < L ? w - j0 : L;
        const __m256 on = lanes_below(n);
        const __m256 mu1 = load_n(in[0] + j0, n), mu2 = load_n(in[1] + j0, n);
        const __m256 s1 = sub(load_n(in[2] + j0, n), mul(mu1, mu1));
        const __m256 s2 = sub(load_n(in[3] + j0, n), mul(mu2, mu2));
        const __m256 s12 = sub(load_n(in[4] + j0, n), mul(mu1, mu2));
        // The low mask is limited to live lanes, so dead lanes add neither the linear nor the log
        // term.
        const __m256 low = _mm256_and_ps(lt(s1, nsq), on);
        __m256 g = _mm256_div_ps(s12, add(s1, eps));
        __m256 sv = sub(s2, mul(g, s12));
        // The order matters. A lane with s2 < eps has g set to 0 first, so the negative-gain test
        // below cannot fire for it.
        const __m256 no_s2 = lt(s2, eps);
        g = pick(g, _mm256_setzero_ps(), no_s2);
        sv = pick(sv, _mm256_setzero_ps(), no_s2);
        const __m256 neg = lt(g, _mm256_setzero_ps());
        // A negative gain moves all of s2 into sv and zeroes g, so the numerator factor becomes 1
        // + 0 = 1.
        sv = pick(sv, s2, neg);
        g = pick(g, _mm256_setzero_ps(), neg);
        sv = _mm256_max_ps(sv, eps);
        g = _mm256_min_ps(g, set(100.0f));
        __m256 na = add(one, _mm256_div_ps(mul(mul(g, g), s1), add(sv, nsq)));
        __m256 da = add(one, _mm256_div_ps(s1, nsq));
        // Low lanes and dead lanes get a factor of 1, contributing log2(1) = 0 to the products.
        const __m256 log_lanes = _mm256_andnot_ps(low, on);
        na = pick(one, na, log_lanes);
        da = pick(one, da, log_lanes);
        // The and with low zeroes the linear terms of log-domain lanes and dead lanes.
        const __m256 lin_n = _mm256_and_ps(sub(one, mul(s2, set(4.0f / (255.0f * 255.0f)))), low);
        const __m256 lin_d = _mm256_and_ps(one, low);
        // Linear terms accumulate per lane in double across all groups. Only after the loop are
        // they folded by the shared reduction tree.
        ln_lo = _mm256_add_pd(ln_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(lin_n)));
        ln_hi = _mm256_add_pd(ln_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(lin_n, 1)));
        ld_lo = _mm256_add_pd(ld_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(lin_d)));
        ld_hi = _mm256_add_pd(ld_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(lin_d, 1)));
        log_num += std::log2(product8(na));
        log_den += std::log2(product8(da));
    }
    // Lanes 0..3 come from the _lo halves and lanes 4..7 from the _hi halves, so ln[k] and ld[k]
    // hold lane k's running sum for vmaf_reduce8.
    double ln[L], ld[L];
    _mm256_storeu_pd(ln, ln_lo);
    _mm256_storeu_pd(ln + 4, ln_hi);
    _mm256_storeu_pd(ld, ld_lo);
    _mm256_storeu_pd(ld + 4, ld_hi);
    *num += log_num + vmaf_reduce8(ln);
    *den += log_den + vmaf_reduce8(ld);
}

void dwt_v_avx2(float *lo, float *hi, const float *const *rows, int w)
{
    const float *f = lumo_vmaf_dwt_lo, *g = lumo_vmaf_dwt_hi;
    int j = 0;
    for (; j + L <= w; j += L) {
        const __m256 s0 = _mm256_loadu_ps(rows[0] + j), s1 = _mm256_loadu_ps(rows[1] + j);
        const __m256 s2 = _mm256_loadu_ps(rows[2] + j), s3 = _mm256_loadu_ps(rows[3] + j);
        // The sum is taken as ((f0 s0 + f1 s1) + f2 s2) + f3 s3, the same order as the scalar tail
        // below, so vector and tail columns round alike.
        _mm256_storeu_ps(lo + j, add(add(add(mul(set(f[0]), s0), mul(set(f[1]), s1)), mul(set(f[2]), s2)),
                                     mul(set(f[3]), s3)));
        _mm256_storeu_ps(hi + j, add(add(add(mul(set(g[0]), s0), mul(set(g[1]), s1)), mul(set(g[2]), s2)),
                                     mul(set(g[3]), s3)));
    }
    for (; j < w; j++) {
        const float s0 = rows[0][j], s1 = rows[1][j], s2 = rows[2][j], s3 = rows[3][j];
        lo[j] = ((f[0] * s0 + f[1] * s1) + f[2] * s2) + f[3] * s3;
        hi[j] = ((g[0] * s0 + g[1] * s1) + g[2] * s2) + g[3] * s3;
    }
}

inline __m256 clamp01(__m256 k)
{
    k = pick(k, _mm256_setzero_ps(), lt(k, _mm256_setzero_ps()));
    // A NaN lane passes through unchanged, because both compares are false for it.
    return pick(k, set(1.0f), gt(k, set(1.0f)));
}

// For rst > 0 this returns min(t, 100 * rst); for rst < 0 it returns max(t, 100 * rst); rst == 0
// stays 0. Example: rst = 0.5, t = 80 gives r = 50 < 80, so 50. rst = 2 gives r = 200, so 80.
inline __m256 limit_gain(__m256 rst, __m256 t)
{
    const __m256 r = mul(rst, set(100.0f));
    const __m256 pos = pick(t, r, lt(r, t)), neg = pick(t, r, gt(r, t));
    const __m256 out = pick(rst, pos, gt(rst, _mm256_setzero_ps()));
    return pick(out, neg, lt(rst, _mm256_setzero_ps()));
}

// Per band k, r[k] = clamp01(t / (o + eps)) * o and a[k] = t - r[k]. Example: o = 10, t = 4 gives
// 0.4 * 10 = 4. With t = 15 the ratio clamps to 1, giving 10. If o = 0, r is 0 whatever the
// clamped ratio.
void adm_decouple_avx2(float *const *r, float *const *a, const float *const *o, const float *const *t, int w)
{
    const __m256 eps = set(1e-30f), cos_sq = set(0.99969542f);
    // The tail is handled with masked loads and stores rather than scalar code. Lanes past n
    // compute on zeros and are never written.
    for (int j = 0; j < w; j += L) {
        const int n = w - j < L ? w - j : L;
        const __m256 oh = load_n(o[0] + j, n), ov = load_n(o[1] + j, n), od = load_n(o[2] + j, n);
        const __m256 th = load_n(t[0] + j, n), tv = load_n(t[1] + j, n), td = load_n(t[2] + j, n);
        __m256 rh = mul(clamp01(_mm256_div_ps(th, add(oh, eps))), oh);
        __m256 rv = mul(clamp01(_mm256_div_ps(tv, add(ov, eps))), ov);
        __m256 rd = mul(clamp01(_mm256_div_ps(td, add(od, eps))), od);
        const __m256 ot_dp = add(mul(oh, th), mul(ov, tv));
        const __m256 o_mag = add(mul(oh, oh), mul(ov, ov)), t_mag = add(mul(th, th), mul(tv, tv));
        // The squared dot product is compared with cos_sq times both squared magnitudes, which
        // tests the angle between (oh, ov) and (th, tv) without a root or a division. The first
        // test rejects opposite directions, which squaring would hide.
        const __m256 agree = _mm256_and_ps(ge(ot_dp, _mm256_setzero_ps()),
                                           ge(mul(ot_dp, ot_dp), mul(mul(cos_sq, o_mag), t_mag)));
        rh = pick(rh, limit_gain(rh, th), agree);
        rv = pick(rv, limit_gain(rv, tv), agree);
        rd = pick(rd, limit_gain(rd, td), agree);
        const __m256 out[6] = {rh, rv, rd, sub(th, rh), sub(tv, rv), sub(td, rd)};
        float *const dst[6] = {r[0], r[1], r[2], a[0], a[1], a[2]};
        for (int k = 0; k < 6; k++) {
            if (n == L) {
                _mm256_storeu_ps(dst[k] + j, out[k]);
            } else {
                _mm256_maskstore_ps(dst[k] + j, _mm256_castps_si256(lanes_below(n)), out[k]);
            }
        }
    }
}

inline __m256 cube_clipped(__m256 x)
{
    // Negative x becomes 0 before cubing: -2 gives 0, and 2 gives 8.
    x = pick(x, _mm256_setzero_ps(), lt(x, _mm256_setzero_ps()));
    return mul(mul(x, x), x);
}

void adm_cm_avx2(float *sums, const float *const *r, const float *const *m, const float *rf, int left,
                 int right)
{
    // m[0..8] hold up, mid and down rows for three bands; c[0..2] = m[9..11] supply the centre
    // term. Neighbour loads span j - 1 .. j + 8 at full width even in the last group.
    const float *const *c = m + 9;
    const __m256 one_by_15 = set(0.0666666701f);
    __m256 acc[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int j = left; j < right; j += L) {
        const int n = right - j < L ? right - j : L;
        __m256 thr = _mm256_setzero_ps();
        for (int k = 0; k < 3; k++) {
            const float *up = m[3 * k], *mid = m[3 * k + 1], *dn = m[3 * k + 2];
            thr = add(thr, _mm256_loadu_ps(up + j - 1));
            thr = add(thr, _mm256_loadu_ps(up + j));
            thr = add(thr, _mm256_loadu_ps(up + j + 1));
            thr = add(thr, _mm256_loadu_ps(mid + j - 1));
            // The centre contributes only one fifteenth of its magnitude, while the eight
            // neighbours are added as loaded.
            thr = add(thr, mul(one_by_15, absf(load_n(c[k] + j, n))));
            thr = add(thr, _mm256_loadu_ps(mid + j + 1));
            thr = add(thr, _mm256_loadu_ps(dn + j - 1));
            thr = add(thr, _mm256_loadu_ps(dn + j));
            thr = add(thr, _mm256_loadu_ps(dn + j + 1));
        }
        const __m256 on = lanes_below(n);
        for (int k = 0; k < 3; k++) {
            const __m256 x = sub(absf(mul(load_n(r[k] + j, n), set(rf[k]))), thr);
            // The on mask is needed here because thr in lanes past n comes from the full-width
            // neighbour loads, not from zeroed masked loads.
            acc[k] = add(acc[k], _mm256_and_ps(cube_clipped(x), on));
        }
    }
    for (int k = 0; k < 3; k++) {
        float l[L];
        _mm256_storeu_ps(l, acc[k]);
        // Each sums[k] is overwritten, not added to. If left >= right, every sum is 0.
        sums[k] = vmaf_reduce8(l);
    }
}

void adm_den_avx2(float *sums, const float *const *x, const float *rf, int left, int right)
{
    for (int k = 0; k < 3; k++) {
        __m256 acc = _mm256_setzero_ps();
        for (int j = left; j < right; j += L) {
            const int n = right - j < L ? right - j : L;
            // Lanes past n load 0 and add |0|^3 = 0, so no lane mask is needed.
            const __m256 v = absf(mul(load_n(x[k] + j, n), set(rf[k])));
            acc = add(acc, mul(mul(v, v), v));
        }
        float l[L];
        _mm256_storeu_ps(l, acc);
        sums[k] = vmaf_reduce8(l);
    }
}

float sad_avx2(const float *a, const float *b, int w)
{
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < w; j += L) {
        const int n = w - j < L ? w - j : L;
        // Tail lanes load 0 from both inputs and add |0 - 0| = 0.
        acc = add(acc, absf(sub(load_n(a + j, n), load_n(b + j, n))));
    }
    float l[L];
    _mm256_storeu_ps(l, acc);
    return vmaf_reduce8(l);
}

} // namespace

// Fills these nine entries of the table. Any other entries keep whatever the caller put there.
void lumo_vmaf_dsp_init_avx2(lumo_vmaf_fns_t *t)
{
    t->conv_v = conv_v_avx2;
    t->conv_h = conv_h_avx2;
    t->vif_v = vif_v_avx2;
    t->vif_stat = vif_stat_avx2;
    t->dwt_v = dwt_v_avx2;
    t->adm_decouple = adm_decouple_avx2;
    t->adm_cm = adm_cm_avx2;
    t->adm_den = adm_den_avx2;
    t->sad = sad_avx2;
}
