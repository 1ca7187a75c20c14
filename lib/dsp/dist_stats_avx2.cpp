// AVX2 comb statistics of the lookahead for blocks of any width: 32 columns per step, the columns
// past the last whole step in plain code; equal to dist.cpp bit for bit.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dsp/dist.h"

namespace {

static inline uint64_t hsum64(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

void comb_avx2(const uint8_t *src, ptrdiff_t stride, int w, int h, uint32_t sums[2])
{
    __m256i a1 = _mm256_setzero_si256(), a2 = a1;
    uint32_t s1 = 0, s2 = 0;
    const int w32 = w & ~31;
    for (int y = 0; y + 2 < h; y++) {
        const uint8_t *p = src + y * stride;
        for (int x = 0; x < w32; x += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(p + x));
            a1 = _mm256_add_epi64(a1,
                                  _mm256_sad_epu8(v, _mm256_loadu_si256((const __m256i *)(p + stride + x))));
            a2 = _mm256_add_epi64(
                a2, _mm256_sad_epu8(v, _mm256_loadu_si256((const __m256i *)(p + 2 * stride + x))));
        }
        for (int x = w32; x < w; x++) {
            s1 += (uint32_t)abs(p[x] - p[stride + x]);
            s2 += (uint32_t)abs(p[x] - p[2 * stride + x]);
        }
    }
    sums[0] = s1 + (uint32_t)hsum64(a1);
    sums[1] = s2 + (uint32_t)hsum64(a2);
}

} // namespace

void lumo_dist_stats_init_avx2(lumo_dist_fns_t *t)
{
    t->comb = comb_avx2;
}
