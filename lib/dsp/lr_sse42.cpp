// Loop-restoration kernels, SSE4.2: the Wiener filter over 8 columns per step with paired 16-bit
// multiply-adds in both passes, the self-guided projection and the unit error.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/lr.h"

namespace {

// Three kernels are installed into a loop-restoration function table by lumo_lr_init_sse42. Each
// splits a row into a vector body over a multiple of 8 columns (16 for the error) and a scalar
// tail that computes the same formula, so every width gives the all-scalar result. The Wiener
// filter is separable: source rows run through the horizontal taps into a 16-bit stack
// intermediate with row stride kMidStride, whose columns then run through the vertical taps. The
// mix and the error read their inputs directly and share no state. For the intermediate to hold a
// block, w may not exceed kMidStride and h may not exceed LUMO_LR_MAX_H.
constexpr int kMidStride = LUMO_LR_MAX_W;

// Computes one intermediate sample from the 7 source samples starting 3 columns to its left, with
// the same rounding and clamp as the vector pass; for example, a tap sum of 100 gives (100 + 4) >>
// 3 = 13.
static inline int16_t h_tap_scalar(const uint8_t *s, const int16_t *hf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++)
        sum += hf[t] * s[t];
    int v = (sum + 4) >> 3;
    v = v < -2048 ? -2048 : v > 6143 ? 6143 : v;
    return (int16_t)v;
}

// Sums 7 intermediate rows spaced kMidStride apart, rounds away 11 bits and clips to 0..255, the
// same result the two saturating packs give in the vector pass.
static inline uint8_t v_tap_scalar(const int16_t *m, const int16_t *vf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++)
        sum += vf[t] * m[t * kMidStride];
    const int v = (sum + 1024) >> 11;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Puts taps t and t + 1 into each 32-bit lane, with t in the low half, so that _mm_madd_epi16 on
// samples interleaved the same way adds both products at once. For t = 6 the upper half is 0
// because only 7 taps exist, and it meets the zeroed x[7] and y[7].
static inline __m128i pair_taps(const int16_t *f, int t)
{
    // The uint16_t casts keep a negative tap inside its own 16 bits; without them its sign bits
    // would overwrite the partner tap in the upper half.
    const int a = (uint16_t)f[t], b = t + 1 < 7 ? (uint16_t)f[t + 1] : 0;
    return _mm_set1_epi32(a | (b << 16));
}

void wiener_sse42(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
                  const int16_t hf[7], const int16_t vf[7])
{
    // Holds h + 6 intermediate rows, from 3 rows above the block to 3 below, each kMidStride
    // samples wide; the aligned loads and stores need every row start on 16 bytes, so kMidStride
    // must be a multiple of 8.
    alignas(16) int16_t mid[(LUMO_LR_MAX_H + 6) * kMidStride];
    const __m128i hp[4] = {pair_taps(hf, 0), pair_taps(hf, 2), pair_taps(hf, 4), pair_taps(hf, 6)};
    const __m128i vp[4] = {pair_taps(vf, 0), pair_taps(vf, 2), pair_taps(vf, 4), pair_taps(vf, 6)};
    const __m128i r0 = _mm_set1_epi32(4), lo = _mm_set1_epi32(-2048), hi = _mm_set1_epi32(6143);
    const __m128i r1 = _mm_set1_epi32(1024);
    // Columns below w8 take the vector loops; the remaining 0..7 columns take the scalar taps.
    const int w8 = w & ~7;
    for (int r = 0; r < h + 6; r++) {
        // Intermediate row r comes from source row r - 3, starting at column -3, so the taps of
        // column c cover c - 3..c + 3.
        const uint8_t *s = src + (r - 3) * src_stride - 3;
        int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w8; c += 8) {
            __m128i x[8];
            // Seven overlapping 8-byte loads, each one column further right and widened to 16
            // bits: lane i of x[t] is the sample under tap t for output column c + i.
            for (int t = 0; t < 7; t++)
                x[t] = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(s + c + t)));
            x[7] = _mm_setzero_si128();
            __m128i sl = r0, sh = r0;
            for (int t = 0; t < 8; t += 2) {
                // unpacklo pairs taps t and t + 1 for columns c..c + 3, and unpackhi does the same
                // for c + 4..c + 7, so sl and sh each build four 32-bit sums that already include
                // the rounding constant 4.
                sl = _mm_add_epi32(sl, _mm_madd_epi16(_mm_unpacklo_epi16(x[t], x[t + 1]), hp[t / 2]));
                sh = _mm_add_epi32(sh, _mm_madd_epi16(_mm_unpackhi_epi16(x[t], x[t + 1]), hp[t / 2]));
            }
            sl = _mm_min_epi32(_mm_max_epi32(_mm_srai_epi32(sl, 3), lo), hi);
            sh = _mm_min_epi32(_mm_max_epi32(_mm_srai_epi32(sh, 3), lo), hi);
            // After the clamp every value fits in int16, so _mm_packs_epi32 never saturates here,
            // and the result matches h_tap_scalar.
            _mm_store_si128((__m128i *)(m + c), _mm_packs_epi32(sl, sh));
        }
        for (int c = w8; c < w; c++)
            m[c] = h_tap_scalar(s + c, hf);
    }
    for (int r = 0; r < h; r++) {
        uint8_t *d = dst + r * dst_stride;
        // Output row r reads intermediate rows r..r + 6, which are source rows r - 3..r + 3.
        const int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w8; c += 8) {
            __m128i y[8];
            for (int t = 0; t < 7; t++)
                y[t] = _mm_load_si128((const __m128i *)(m + t * kMidStride + c));
            y[7] = _mm_setzero_si128();
            __m128i sl = r1, sh = r1;
            for (int t = 0; t < 8; t += 2) {
                sl = _mm_add_epi32(sl, _mm_madd_epi16(_mm_unpacklo_epi16(y[t], y[t + 1]), vp[t / 2]));
                sh = _mm_add_epi32(sh, _mm_madd_epi16(_mm_unpackhi_epi16(y[t], y[t + 1]), vp[t / 2]));
            }
            const __m128i p = _mm_packs_epi32(_mm_srai_epi32(sl, 11), _mm_srai_epi32(sh, 11));
            _mm_storel_epi64((__m128i *)(d + c), _mm_packus_epi16(p, p));
        }
        for (int c = w8; c < w; c++)
            d[c] = v_tap_scalar(m + c, vf);
    }
}

// Clip1(Round2(w1 * u + w0 * f0 + w2 * f1, 11)) in 32-bit lanes, 8 samples per step; a missing
// pass stands for u, so its weight joins w1.
void sgr_mix_sse42(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                   const int32_t *f0, const int32_t *f1, ptrdiff_t flt_stride, int w, int h, int w0, int w1)
{
    // The three weights add up to 128, so w2 is the part that w0 and w1 leave.
    const int w2 = 128 - w0 - w1;
    // A missing pass contributes u, so its weight is moved onto u once here rather than
    // multiplying u again for every sample.
    const int wu = w1 + (f0 ? 0 : w0) + (f1 ? 0 : w2);
    const __m128i vu = _mm_set1_epi32(wu), v0 = _mm_set1_epi32(w0), v2 = _mm_set1_epi32(w2);
    const __m128i rnd = _mm_set1_epi32(1 << 10);
    const int w8 = w & ~7;
    for (int i = 0; i < h; i++) {
        const uint8_t *s = src + i * src_stride;
        uint8_t *d = dst + i * dst_stride;
        for (int j = 0; j < w8; j += 8) {
            const __m128i x = _mm_loadl_epi64((const __m128i *)(s + j));
            __m128i v[2];
            for (int k = 0; k < 2; k++) {
                // u is the sample times 16; k = 0 widens samples j..j + 3, and k = 1 widens j +
                // 4..j + 7 after a 4-byte shift. With both passes missing, wu is 128 and a sample
                // of 100 gives (204800 + 1024) >> 11 = 100, so the source is returned unchanged.
                const __m128i u = _mm_slli_epi32(_mm_cvtepu8_epi32(k ? _mm_srli_si128(x, 4) : x), 4);
                __m128i acc = _mm_add_epi32(rnd, _mm_mullo_epi32(vu, u));
                if (f0)
                    acc = _mm_add_epi32(
                        acc, _mm_mullo_epi32(
                                 v0, _mm_loadu_si128((const __m128i *)(f0 + i * flt_stride + j + 4 * k))));
                if (f1)
                    acc = _mm_add_epi32(
                        acc, _mm_mullo_epi32(
                                 v2, _mm_loadu_si128((const __m128i *)(f1 + i * flt_stride + j + 4 * k))));
                v[k] = _mm_srai_epi32(acc, 11);
            }
            // The signed pack followed by the unsigned pack clips to 0..255, as the scalar tail
            // does.
            const __m128i p = _mm_packs_epi32(v[0], v[1]);
            _mm_storel_epi64((__m128i *)(d + j), _mm_packus_epi16(p, p));
        }
        for (int j = w8; j < w; j++) {
            const int32_t u = s[j] << 4;
            int32_t v = w1 * u;
            v += w0 * (f0 ? f0[i * flt_stride + j] : u);
            v += w2 * (f1 ? f1[i * flt_stride + j] : u);
            const int32_t r = (v + (1 << 10)) >> 11;
            d[j] = (uint8_t)(r < 0 ? 0 : r > 255 ? 255 : r);
        }
    }
}

uint64_t sse_sse42(const uint8_t *a, ptrdiff_t a_stride, const uint8_t *b, ptrdiff_t b_stride, int w, int h)
{
    uint64_t sum = 0;
    const int w16 = w & ~15;
    const __m128i z = _mm_setzero_si128();
    for (int y = 0; y < h; y++) {
        const uint8_t *pa = a + y * a_stride, *pb = b + y * b_stride;
        // One row: at most 384 * 255^2 < 2^31 per 32-bit lane.
        __m128i acc = z;
        for (int x = 0; x < w16; x += 16) {
            const __m128i va = _mm_loadu_si128((const __m128i *)(pa + x)),
                          vb = _mm_loadu_si128((const __m128i *)(pb + x));
            // Bytes are widened to 16 bits before subtracting so the differences keep their sign
            // in -255..255; _mm_madd_epi16 then squares neighbouring pairs and adds them into 32
            // bits.
            const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
            const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
            acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
        }
        // Zero-extends the four non-negative lane sums into two 64-bit halves and adds them, so
        // the row total joins sum without wrapping.
        acc = _mm_add_epi64(_mm_unpacklo_epi32(acc, z), _mm_unpackhi_epi32(acc, z));
        sum += (uint64_t)_mm_cvtsi128_si64(acc) + (uint64_t)_mm_extract_epi64(acc, 1);
        for (int x = w16; x < w; x++) {
            const int d = pa[x] - pb[x];
            // d * d is at most 65025, so the cast adds a non-negative value.
            sum += (uint32_t)(d * d);
        }
    }
    return sum;
}

} // namespace

void lumo_lr_init_sse42(lumo_lr_fns_t *t)
{
    t->wiener = wiener_sse42;
    t->sgr_mix = sgr_mix_sse42;
    t->sse = sse_sse42;
}
