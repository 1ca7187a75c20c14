// Loop-restoration kernels, AVX2: the Wiener filter over 16 columns per step with paired
// 16-bit multiply-adds in both passes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lr.h"

namespace {

constexpr int kMidStride = LUMO_LR_MAX_W;

static inline int16_t h_tap_scalar(const uint8_t *s, const int16_t *hf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++) sum += hf[t] * s[t];
    int v = (sum + 4) >> 3;
    v = v < -2048 ? -2048 : v > 6143 ? 6143 : v;
    return (int16_t)v;
}

static inline uint8_t v_tap_scalar(const int16_t *m, const int16_t *vf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++) sum += vf[t] * m[t * kMidStride];
    const int v = (sum + 1024) >> 11;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

static inline __m256i pair_taps(const int16_t *f, int t)
{
    const int a = (uint16_t)f[t], b = t + 1 < 7 ? (uint16_t)f[t + 1] : 0;
    return _mm256_set1_epi32(a | (b << 16));
}

void wiener_avx2(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
                 const int16_t hf[7], const int16_t vf[7])
{
    alignas(32) int16_t mid[(LUMO_LR_MAX_H + 6) * kMidStride];
    const __m256i hp[4] = {pair_taps(hf, 0), pair_taps(hf, 2), pair_taps(hf, 4), pair_taps(hf, 6)};
    const __m256i vp[4] = {pair_taps(vf, 0), pair_taps(vf, 2), pair_taps(vf, 4), pair_taps(vf, 6)};
    const __m256i r0 = _mm256_set1_epi32(4), lo = _mm256_set1_epi32(-2048), hi = _mm256_set1_epi32(6143);
    const __m256i r1 = _mm256_set1_epi32(1024);
    const int w16 = w & ~15;
    for (int r = 0; r < h + 6; r++) {
        const uint8_t *s = src + (r - 3) * src_stride - 3;
        int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w16; c += 16) {
            __m256i x[8];
            for (int t = 0; t < 7; t++) x[t] = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(s + c + t)));
            x[7] = _mm256_setzero_si256();
            __m256i sl = r0, sh = r0;
            for (int t = 0; t < 8; t += 2) {
                sl = _mm256_add_epi32(sl, _mm256_madd_epi16(_mm256_unpacklo_epi16(x[t], x[t + 1]), hp[t / 2]));
                sh = _mm256_add_epi32(sh, _mm256_madd_epi16(_mm256_unpackhi_epi16(x[t], x[t + 1]), hp[t / 2]));
            }
            sl = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sl, 3), lo), hi);
            sh = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sh, 3), lo), hi);
            _mm256_store_si256((__m256i *)(m + c), _mm256_packs_epi32(sl, sh));
        }
        for (int c = w16; c < w; c++) m[c] = h_tap_scalar(s + c, hf);
    }
    for (int r = 0; r < h; r++) {
        uint8_t *d = dst + r * dst_stride;
        const int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w16; c += 16) {
            __m256i y[8];
            for (int t = 0; t < 7; t++) y[t] = _mm256_load_si256((const __m256i *)(m + t * kMidStride + c));
            y[7] = _mm256_setzero_si256();
            __m256i sl = r1, sh = r1;
            for (int t = 0; t < 8; t += 2) {
                sl = _mm256_add_epi32(sl, _mm256_madd_epi16(_mm256_unpacklo_epi16(y[t], y[t + 1]), vp[t / 2]));
                sh = _mm256_add_epi32(sh, _mm256_madd_epi16(_mm256_unpackhi_epi16(y[t], y[t + 1]), vp[t / 2]));
            }
            const __m256i p = _mm256_packs_epi32(_mm256_srai_epi32(sl, 11), _mm256_srai_epi32(sh, 11));
            const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(p, p), 0xd8);
            _mm_storeu_si128((__m128i *)(d + c), _mm256_castsi256_si128(b));
        }
        for (int c = w16; c < w; c++) d[c] = v_tap_scalar(m + c, vf);
    }
}

} // namespace

void lumo_lr_init_avx2(lumo_lr_fns_t *t)
{
    t->wiener = wiener_avx2;
}
