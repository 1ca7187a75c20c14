// SATD of blocks with a 4-sample side (sums of 4x4 Hadamard blocks, two per step in 128-bit
// lanes), shared by the SSSE3 and AVX2 tables: each including file compiles it for its own
// instruction set, so the AVX2 table runs it without mixing legacy and VEX encodings.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

template <int W> static inline __m128i satd4_load(const uint8_t *p)
{
    if constexpr (W == 4) {
        int v;
        __builtin_memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else
        return _mm_loadl_epi64((const __m128i *)p);
}

static inline uint32_t satd4_hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// Two 4x4 difference blocks side by side in 8 lanes (lanes 0-3 and 4-7 of each row vector):
// the 4-point Hadamard down the rows, a 4x4 transpose of each block, the 4-point Hadamard again.
// Lanes stay within 16 bits: |H(d)| <= 16 * 255.
static inline __m128i satd4x4_pair(__m128i r0, __m128i r1, __m128i r2, __m128i r3)
{
    __m128i a0 = _mm_add_epi16(r0, r1), a1 = _mm_sub_epi16(r0, r1);
    __m128i a2 = _mm_add_epi16(r2, r3), a3 = _mm_sub_epi16(r2, r3);
    r0 = _mm_add_epi16(a0, a2), r2 = _mm_sub_epi16(a0, a2);
    r1 = _mm_add_epi16(a1, a3), r3 = _mm_sub_epi16(a1, a3);
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpacklo_epi16(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi16(r0, r1), t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i c0 = _mm_unpacklo_epi32(t0, t1), c1 = _mm_unpackhi_epi32(t0, t1);
    const __m128i c2 = _mm_unpacklo_epi32(t2, t3), c3 = _mm_unpackhi_epi32(t2, t3);
    r0 = _mm_unpacklo_epi64(c0, c2), r1 = _mm_unpackhi_epi64(c0, c2);
    r2 = _mm_unpacklo_epi64(c1, c3), r3 = _mm_unpackhi_epi64(c1, c3);
    a0 = _mm_add_epi16(r0, r1), a1 = _mm_sub_epi16(r0, r1);
    a2 = _mm_add_epi16(r2, r3), a3 = _mm_sub_epi16(r2, r3);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i s = _mm_madd_epi16(_mm_abs_epi16(_mm_add_epi16(a0, a2)), ones);
    s = _mm_add_epi32(s, _mm_madd_epi16(_mm_abs_epi16(_mm_sub_epi16(a0, a2)), ones));
    s = _mm_add_epi32(s, _mm_madd_epi16(_mm_abs_epi16(_mm_add_epi16(a1, a3)), ones));
    return _mm_add_epi32(s, _mm_madd_epi16(_mm_abs_epi16(_mm_sub_epi16(a1, a3)), ones));
}

// Sizes with a 4-sample side are sums of 4x4 Hadamard blocks, two per step: side by side for
// 8 and more columns, the block and the one below it for 4 columns (4x4 pairs with zeros).
template <int W, int H> struct satd4_s {
    static inline __m128i diff_row(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int y)
    {
        const __m128i z = _mm_setzero_si128();
        __m128i va, vb;
        if constexpr (W == 4) {
            va = satd4_load<4>(a + y * as), vb = satd4_load<4>(b + y * bs);
            if constexpr (H > 4) {
                va = _mm_unpacklo_epi32(va, satd4_load<4>(a + (y + 4) * as));
                vb = _mm_unpacklo_epi32(vb, satd4_load<4>(b + (y + 4) * bs));
            }
        } else {
            va = satd4_load<8>(a + y * as), vb = satd4_load<8>(b + y * bs);
        }
        return _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
    }
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        __m128i s = _mm_setzero_si128();
        constexpr int YS = W == 4 && H > 4 ? 8 : 4, XS = W == 4 ? 4 : 8;
        for (int y = 0; y < H; y += YS)
            for (int x = 0; x < W; x += XS)
                s = _mm_add_epi32(s, satd4x4_pair(diff_row(a + x, as, b + x, bs, y),
                                                  diff_row(a + x, as, b + x, bs, y + 1),
                                                  diff_row(a + x, as, b + x, bs, y + 2),
                                                  diff_row(a + x, as, b + x, bs, y + 3)));
        return satd4_hsum32(s);
    }
};

} // namespace
