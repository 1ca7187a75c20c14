// CDEF direction search helpers shared by the SSSE3 and AVX2 kernels (128-bit operations only,
// so each including file compiles them for its own instruction set).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// Adds v (8 lanes) shifted up by s lanes (0..8) into the 16-lane accumulator lo:hi.
static inline void add_shifted(__m128i &lo, __m128i &hi, __m128i v, int s)
{
    // A byte shift needs an immediate count: dispatch on s.
    // The formatter cannot settle on a layout for the case-making macro.
    // clang-format off
    switch (s) {
#define LUMO_SH(k)                                                                                           \
    case k:                                                                                                  \
        lo = _mm_add_epi16(lo, _mm_slli_si128(v, 2 * k));                                                    \
        hi = _mm_add_epi16(hi, _mm_srli_si128(v, 16 - 2 * k));                                               \
        break;
    LUMO_SH(1)
    LUMO_SH(2)
    LUMO_SH(3)
    LUMO_SH(4)
    LUMO_SH(5)
    LUMO_SH(6)
    LUMO_SH(7)
#undef LUMO_SH
    case 0:
        lo = _mm_add_epi16(lo, v);
        break;
    default:
        hi = _mm_add_epi16(hi, v);
        break;
    }
    // clang-format on
}

alignas(32) const int32_t kW04[16] = {840, 420, 280, 210, 168, 140, 120, 105,
                                      120, 140, 168, 210, 280, 420, 840, 0};
alignas(32) const int32_t kW26[16] = {105, 105, 105, 105, 105, 105, 105, 105, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(32) const int32_t kWOdd[16] = {420, 210, 140, 105, 105, 105, 105, 105, 140, 210, 420, 0, 0, 0, 0, 0};

// The AV1 CDEF direction search: the eight directions' partial sums in 16-bit lanes, then their
// weighted squares through wsq(lo, hi, weights), the sum over 16 lanes of lane^2 * weight.
template <typename Wsq> int cdef_dir_sse(const uint8_t *src, ptrdiff_t stride, uint32_t *var, Wsq wsq)
{
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i rev = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i row[8];
    for (int i = 0; i < 8; i++)
        row[i] = _mm_sub_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(src + i * stride)), _mm_setzero_si128()),
            k128);
    __m128i p0l = _mm_setzero_si128(), p0h = p0l, p4l = p0l, p4h = p0l, p1l = p0l, p1h = p0l, p3l = p0l,
            p3h = p0l;
    __m128i p5l = p0l, p5h = p0l, p7l = p0l, p7h = p0l, p6 = p0l;
    alignas(16) int16_t p2[8];
    for (int i = 0; i < 8; i++) {
        const __m128i r = row[i], rr = _mm_shuffle_epi8(r, rev);
        add_shifted(p0l, p0h, r, i);
        add_shifted(p4l, p4h, rr, i);
        // pair sums j/2 = 0..3, then reversed for partial 3
        const __m128i pr = _mm_packs_epi32(_mm_madd_epi16(r, ones), _mm_setzero_si128());
        const __m128i prr = _mm_shufflelo_epi16(pr, 0x1b);
        add_shifted(p1l, p1h, pr, i);
        add_shifted(p3l, p3h, prr, i);
        p6 = _mm_add_epi16(p6, r);
        __m128i h = _mm_add_epi32(_mm_madd_epi16(r, ones), _mm_setzero_si128());
        h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
        h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
        p2[i] = (int16_t)_mm_cvtsi128_si32(h);
    }
    for (int m = 0; m < 4; m++) {
        const __m128i pair = _mm_add_epi16(row[2 * m], row[2 * m + 1]);
        add_shifted(p5l, p5h, pair, 3 - m);
        add_shifted(p7l, p7h, pair, m);
    }
    int32_t cost[8];
    const __m128i z = _mm_setzero_si128();
    cost[0] = wsq(p0l, p0h, kW04);
    cost[4] = wsq(p4l, p4h, kW04);
    cost[2] = wsq(_mm_load_si128((const __m128i *)p2), z, kW26);
    cost[6] = wsq(p6, z, kW26);
    cost[1] = wsq(p1l, p1h, kWOdd);
    cost[3] = wsq(p3l, p3h, kWOdd);
    cost[5] = wsq(p5l, p5h, kWOdd);
    cost[7] = wsq(p7l, p7h, kWOdd);
    int best = 0;
    int32_t best_cost = 0;
    for (int i = 0; i < 8; i++)
        if (cost[i] > best_cost)
            best_cost = cost[i], best = i;
    *var = (uint32_t)(best_cost - cost[(best + 4) & 7]) >> 10;
    return best;
}

} // namespace
