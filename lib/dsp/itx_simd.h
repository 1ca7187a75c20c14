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
