// Vector lane types for the transform networks of itx_tmpl.h: 4 x int32 (SSE4.1 and up) and,
// in files built for AVX2, 8 x int32. Private to the transform vector files; internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace {

struct OpsS {
    using V = __m128i;
    static constexpr int kLanes = 4;
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
    static V mul(V a, int c) { return _mm_mullo_epi32(a, _mm_set1_epi32(c)); }
    static V rnd12(V a) { return _mm_srai_epi32(_mm_add_epi32(a, _mm_set1_epi32(2048)), 12); }
    static V shl(V a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }
    static V clamp(V a, V lo, V hi) { return _mm_min_epi32(_mm_max_epi32(a, lo), hi); }
    static V zero() { return _mm_setzero_si128(); }
    static V set1(int32_t v) { return _mm_set1_epi32(v); }
    static V load(const int32_t *p) { return _mm_loadu_si128((const __m128i *)p); }
    static void store(int32_t *p, V v) { _mm_storeu_si128((__m128i *)p, v); }
};

inline void transpose4(__m128i &a0, __m128i &a1, __m128i &a2, __m128i &a3)
{
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    a0 = _mm_unpacklo_epi64(t0, t1);
    a1 = _mm_unpackhi_epi64(t0, t1);
    a2 = _mm_unpacklo_epi64(t2, t3);
    a3 = _mm_unpackhi_epi64(t2, t3);
}

// Coefficient rows [0, rows) of tw values into the lane layout of the row pass (element j of lane i
// at rbuf[j * rows + i]), scaled by 2896/4096 with rounding for 2:1 rectangles. rows and tw are
// multiples of 4.
inline void itx_rows_in(const int16_t *coef, int tw, int rows, bool rect, int32_t *rbuf)
{
    const __m128i k = _mm_set1_epi32(2896), rnd = _mm_set1_epi32(2048);
    for (int i = 0; i < rows; i += 4)
        for (int j = 0; j < tw; j += 4) {
            __m128i a[4];
            for (int r = 0; r < 4; r++) {
                a[r] = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i *)(coef + (i + r) * tw + j)));
                if (rect)
                    a[r] = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(a[r], k), rnd), 12);
            }
            transpose4(a[0], a[1], a[2], a[3]);
            for (int r = 0; r < 4; r++)
                _mm_storeu_si128((__m128i *)(rbuf + (j + r) * rows + i), a[r]);
        }
}

// The row pass output back to rows of w values, Round2 by rs and clamped to 16 bits.
inline void itx_rows_out(const int32_t *rbuf, int rows, int w, int rs, int32_t *out)
{
    const __m128i lo = _mm_set1_epi32(-32768), hi = _mm_set1_epi32(32767);
    const __m128i add = _mm_set1_epi32(rs ? 1 << (rs - 1) : 0), sh = _mm_cvtsi32_si128(rs);
    for (int j = 0; j < w; j += 4)
        for (int i = 0; i < rows; i += 4) {
            __m128i a[4];
            for (int c = 0; c < 4; c++)
                a[c] = _mm_loadu_si128((const __m128i *)(rbuf + (j + c) * rows + i));
            transpose4(a[0], a[1], a[2], a[3]);
            for (int r = 0; r < 4; r++) {
                const __m128i v = _mm_sra_epi32(_mm_add_epi32(a[r], add), sh);
                _mm_storeu_si128((__m128i *)(out + (i + r) * w + j), _mm_min_epi32(_mm_max_epi32(v, lo), hi));
            }
        }
}

// Forward: the column pass output (th rows of w, row stride w) into the lane layout of the row
// pass (rbuf[j * th + i]), Round2 by n. th and w are multiples of 4.
inline void fwd_cols_to_lanes(const int32_t *cbuf, int th, int w, int n, int32_t *rbuf)
{
    const __m128i add = _mm_set1_epi32(n ? 1 << (n - 1) : 0), sh = _mm_cvtsi32_si128(n);
    for (int i = 0; i < th; i += 4)
        for (int j = 0; j < w; j += 4) {
            __m128i a[4];
            for (int r = 0; r < 4; r++)
                a[r] = _mm_sra_epi32(
                    _mm_add_epi32(_mm_loadu_si128((const __m128i *)(cbuf + (i + r) * w + j)), add), sh);
            transpose4(a[0], a[1], a[2], a[3]);
            for (int r = 0; r < 4; r++)
                _mm_storeu_si128((__m128i *)(rbuf + (j + r) * th + i), a[r]);
        }
}

// Forward: the row pass output back to th rows of tw coefficients, scaled by 2896/4096 for 2:1
// rectangles, Round2 by n and saturated to 16 bits.
inline void fwd_lanes_to_coefs(const int32_t *rbuf, int th, int tw, bool rect, int n, int16_t *coef)
{
    const __m128i k = _mm_set1_epi32(2896), rnd = _mm_set1_epi32(2048);
    const __m128i add = _mm_set1_epi32(n ? 1 << (n - 1) : 0), sh = _mm_cvtsi32_si128(n);
    for (int j = 0; j < tw; j += 4)
        for (int i = 0; i < th; i += 4) {
            __m128i a[4];
            for (int c = 0; c < 4; c++)
                a[c] = _mm_loadu_si128((const __m128i *)(rbuf + (j + c) * th + i));
            transpose4(a[0], a[1], a[2], a[3]);
            for (int r = 0; r < 4; r++) {
                __m128i v = a[r];
                if (rect)
                    v = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(v, k), rnd), 12);
                v = _mm_sra_epi32(_mm_add_epi32(v, add), sh);
                _mm_storel_epi64((__m128i *)(coef + (i + r) * tw + j), _mm_packs_epi32(v, v));
            }
        }
}

#ifdef __AVX2__
struct OpsA {
    using V = __m256i;
    static constexpr int kLanes = 8;
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V mul(V a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
    static V rnd12(V a) { return _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(2048)), 12); }
    static V shl(V a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
    static V clamp(V a, V lo, V hi) { return _mm256_min_epi32(_mm256_max_epi32(a, lo), hi); }
    static V zero() { return _mm256_setzero_si256(); }
    static V set1(int32_t v) { return _mm256_set1_epi32(v); }
    static V load(const int32_t *p) { return _mm256_loadu_si256((const __m256i *)p); }
    static void store(int32_t *p, V v) { _mm256_storeu_si256((__m256i *)p, v); }
};
#endif

} // namespace
