// 128-bit helpers shared by the SSSE3 kernels and the narrow remainders of the AVX2 kernels.
// Included only by vector files; everything stays internal to the including file.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/mc.h"
#include "dsp/mc_tables.h"

namespace {

constexpr int kMidStride = LUMO_MC_MAX_SIZE;

// Columns handled per step: 8, then a remainder of 4 or 2 (widths are even).
inline int chunk(int left)
{
    return left >= 8 ? 8 : left >= 4 ? 4 : 2;
}

inline __m128i load_u8(const uint8_t *p, int n)
{
    if (n == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    if (n == 4) {
        int32_t v;
        __builtin_memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(v);
}

inline void store_u8(uint8_t *p, __m128i v, int n)
{
    if (n == 8) {
        _mm_storel_epi64((__m128i *)p, v);
    } else {
        const int32_t x = _mm_cvtsi128_si32(v);
        __builtin_memcpy(p, &x, (size_t)n);
    }
}

inline __m128i load_i16(const void *p, int n)
{
    if (n == 8)
        return _mm_loadu_si128((const __m128i *)p);
    if (n == 4)
        return _mm_loadl_epi64((const __m128i *)p);
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store_i16(void *p, __m128i v, int n)
{
    if (n == 8) {
        _mm_storeu_si128((__m128i *)p, v);
    } else if (n == 4) {
        _mm_storel_epi64((__m128i *)p, v);
    } else {
        const int32_t x = _mm_cvtsi128_si32(v);
        __builtin_memcpy(p, &x, 4);
    }
}

// Samples x-3 .. x+n+3 of a row in bytes 0 .. n+6, read without touching anything beyond the
// filter footprint of an n-column step.
inline __m128i row_window(const uint8_t *p, int n)
{
    const __m128i lo = _mm_loadl_epi64((const __m128i *)(p - 3));
    const __m128i hi = load_u8(p + 4, n);
    return _mm_unpacklo_epi64(lo, _mm_srli_epi64(hi, 8));
}

// All AV1 interpolation taps are even, so halved taps fit signed bytes and the byte products
// sum to half the filter output exactly (at most 255 * 92 in magnitude).
struct ByteTaps {
    __m128i c[4];
};

ByteTaps byte_taps(const int16_t *f)
{
    ByteTaps t;
    for (int k = 0; k < 4; k++) {
        const int lo = (f[2 * k] >> 1) & 0xff, hi = (f[2 * k + 1] >> 1) & 0xff;
        t.c[k] = _mm_set1_epi16((int16_t)(lo | hi << 8));
    }
    return t;
}

struct WordTaps {
    __m128i c[4];
};

WordTaps word_taps(const int16_t *f)
{
    WordTaps t;
    for (int k = 0; k < 4; k++)
        t.c[k] =
            _mm_set1_epi32((int32_t)((uint32_t)(uint16_t)f[2 * k] | (uint32_t)(uint16_t)f[2 * k + 1] << 16));
    return t;
}

// Half of the 8-tap sum for 8 adjacent outputs of a row window.
inline __m128i hfilter(__m128i v, const ByteTaps &t)
{
    const __m128i s0 = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
    const __m128i s1 = _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10);
    const __m128i s2 = _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12);
    const __m128i s3 = _mm_setr_epi8(6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14);
    __m128i a = _mm_maddubs_epi16(_mm_shuffle_epi8(v, s0), t.c[0]);
    __m128i b = _mm_maddubs_epi16(_mm_shuffle_epi8(v, s1), t.c[1]);
    a = _mm_add_epi16(a, _mm_maddubs_epi16(_mm_shuffle_epi8(v, s2), t.c[2]));
    b = _mm_add_epi16(b, _mm_maddubs_epi16(_mm_shuffle_epi8(v, s3), t.c[3]));
    return _mm_add_epi16(a, b);
}

// Round2(x, n) of signed 16-bit values by a rounding multiply (n 1..14).
inline __m128i round_shift(__m128i x, int n)
{
    return _mm_mulhrs_epi16(x, _mm_set1_epi16((int16_t)(1 << (15 - n))));
}

const int16_t *taps(int filter, int size, int phase)
{
    if (!phase)
        return nullptr;
    if (size <= 4 && filter != LUMO_MC_BILINEAR)
        filter = filter == LUMO_MC_SMOOTH ? 5 : 4;
    return lumo_mc_subpel_filters[filter][phase];
}

} // namespace
