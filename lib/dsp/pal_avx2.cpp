// AVX2 palette prediction: the 8-colour palette sits in both halves of a register and a byte
// shuffle looks up 32 indices at once. Equal to the plain kernels in pal.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

// One row of n (4..64) indices through the palette p (both halves hold the 8 colours).
static inline void pal_row(uint8_t *dst, const uint8_t *map, int n, __m256i p)
{
    if (n >= 32) {
        for (int j = 0; j < n; j += 32)
            _mm256_storeu_si256((__m256i *)(dst + j),
                                _mm256_shuffle_epi8(p, _mm256_loadu_si256((const __m256i *)(map + j))));
        return;
    }
    const __m128i q = _mm256_castsi256_si128(p);
    if (n == 16)
        _mm_storeu_si128((__m128i *)dst, _mm_shuffle_epi8(q, _mm_loadu_si128((const __m128i *)map)));
    else if (n == 8)
        _mm_storel_epi64((__m128i *)dst, _mm_shuffle_epi8(q, _mm_loadl_epi64((const __m128i *)map)));
    else
        _mm_storeu_si32(dst, _mm_shuffle_epi8(q, _mm_loadu_si32(map)));
}

void pal_pred_avx2(uint8_t *dst, const uint8_t *pal, const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    const __m256i p = _mm256_broadcastsi128_si256(_mm_loadl_epi64((const __m128i *)pal));
    for (int i = 0; i < h; i++)
        pal_row(dst + i * LUMO_IPRED_STRIDE, map + i * map_stride, w, p);
}

void pal_pred2_avx2(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *pal_u, const uint8_t *pal_v,
                    const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    const __m256i pu = _mm256_broadcastsi128_si256(_mm_loadl_epi64((const __m128i *)pal_u));
    const __m256i pv = _mm256_broadcastsi128_si256(_mm_loadl_epi64((const __m128i *)pal_v));
    for (int i = 0; i < h; i++) {
        pal_row(dst_u + i * LUMO_IPRED_STRIDE, map + i * map_stride, w, pu);
        pal_row(dst_v + i * LUMO_IPRED_STRIDE, map + i * map_stride, w, pv);
    }
}

} // namespace

void lumo_pal_init_avx2(lumo_ipred_fns_t *t)
{
    t->pal_pred = pal_pred_avx2;
    t->pal_pred2 = pal_pred2_avx2;
}
