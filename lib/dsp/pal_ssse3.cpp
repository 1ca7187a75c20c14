// SSSE3 palette prediction: the 8-colour palette sits in one register and a byte shuffle looks
// up 16 indices at once. Equal to the plain kernels in pal.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

// Loads exactly n bytes when n is 4 or 8, and 16 otherwise, so narrow rows never read past their
// width.
inline __m128i load_idx(const uint8_t *p, int n)
{
    if (n == 4)
        return _mm_loadu_si32(p);
    if (n == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    return _mm_loadu_si128((const __m128i *)p);
}

inline void store_px(uint8_t *p, __m128i v, int n)
{
    if (n == 4)
        _mm_storeu_si32(p, v);
    else if (n == 8)
        _mm_storel_epi64((__m128i *)p, v);
    else
        _mm_storeu_si128((__m128i *)p, v);
}

// n is the chunk width, min(w, 16): widths 4, 8 and 16 take one chunk per row, width 32 takes two
// chunks of 16, and width 64 takes four.
void pal_pred_ssse3(uint8_t *dst, const uint8_t *pal, const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    // The 8 colours fill the low half and the load zeroes the high half; the byte shuffle replaces
    // each index byte with the colour byte it selects.
    const __m128i p = _mm_loadl_epi64((const __m128i *)pal);
    const int n = w < 16 ? w : 16;
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j += n)
            store_px(dst + i * LUMO_IPRED_STRIDE + j,
                     _mm_shuffle_epi8(p, load_idx(map + i * map_stride + j, n)), n);
}

void pal_pred2_ssse3(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *pal_u, const uint8_t *pal_v,
                     const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    const __m128i pu = _mm_loadl_epi64((const __m128i *)pal_u), pv = _mm_loadl_epi64((const __m128i *)pal_v);
    const int n = w < 16 ? w : 16;
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j += n) {
            // The index chunk is loaded once and shuffled through both palettes.
            const __m128i k = load_idx(map + i * map_stride + j, n);
            store_px(dst_u + i * LUMO_IPRED_STRIDE + j, _mm_shuffle_epi8(pu, k), n);
            store_px(dst_v + i * LUMO_IPRED_STRIDE + j, _mm_shuffle_epi8(pv, k), n);
        }
}

} // namespace

void lumo_pal_init_ssse3(lumo_ipred_fns_t *t)
{
    t->pal_pred = pal_pred_ssse3;
    t->pal_pred2 = pal_pred2_ssse3;
}
