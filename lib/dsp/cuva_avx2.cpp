// AVX2 CUVA statistics kernel: the colour conversion and the bins of eight pixels at a time in
// the plain kernel's operation order; the histogram counts stay scalar.
#include <immintrin.h>

#include <cstdint>

#include "dsp/cuva.h"

namespace {

inline __m256 clampv(__m256 v, float lo, float hi)
{
    return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
}

// Eight samples widened to floats; chroma samples are read once per pixel pair.
inline __m256 luma8(const uint8_t *p)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)p)));
}
inline __m256 chroma8(const uint8_t *p)
{
    // Four chroma bytes cover eight pixels; interleaving c with itself duplicates each byte so
    // lane x holds chroma x / 2, as u[x >> 1] does in row_c.
    const __m128i c = _mm_cvtsi32_si128(*(const int *)p);
    const __m128i pairs = _mm_unpacklo_epi8(c, c); // c0 c0 c1 c1 ...
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(pairs));
}

void row_avx2(lumo_cuva_hist_t *h, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w)
{
    const __m256 half = _mm256_set1_ps(0.5f), c1024 = _mm256_set1_ps(1024.0f), c255 = _mm256_set1_ps(255.0f);
    int x = 0;
    // Whole groups of eight go through the vector path; a tail of fewer than eight pixels is left
    // to the plain kernel below.
    for (; x + 8 <= w; x += 8) {
        // Subtract, divide and clamp in the same order as row_c, with a true division rather than
        // a reciprocal multiply.
        const __m256 e =
            clampv(_mm256_div_ps(_mm256_sub_ps(luma8(y + x), _mm256_set1_ps(16.0f)), _mm256_set1_ps(219.0f)),
                   0.0f, 1.0f);
        const __m256 cb = clampv(
            _mm256_div_ps(_mm256_sub_ps(chroma8(u + x / 2), _mm256_set1_ps(128.0f)), _mm256_set1_ps(224.0f)),
            -0.5f, 0.5f);
        const __m256 cr = clampv(
            _mm256_div_ps(_mm256_sub_ps(chroma8(v + x / 2), _mm256_set1_ps(128.0f)), _mm256_set1_ps(224.0f)),
            -0.5f, 0.5f);
        const __m256 r = clampv(_mm256_add_ps(e, _mm256_mul_ps(_mm256_set1_ps(1.5748f), cr)), 0.0f, 1.0f);
        // g keeps row_c's grouping: the cb term is subtracted before the cr term.
        const __m256 g =
            clampv(_mm256_sub_ps(_mm256_sub_ps(e, _mm256_mul_ps(_mm256_set1_ps(0.18732426f), cb)),
                                 _mm256_mul_ps(_mm256_set1_ps(0.46812427f), cr)),
                   0.0f, 1.0f);
        const __m256 b = clampv(_mm256_add_ps(e, _mm256_mul_ps(_mm256_set1_ps(1.8556f), cb)), 0.0f, 1.0f);
        const __m256 mx = _mm256_max_ps(r, _mm256_max_ps(g, b)), mn = _mm256_min_ps(r, _mm256_min_ps(g, b));
        const __m256 l = _mm256_mul_ps(_mm256_add_ps(mx, mn), half);
        // Bins are spilled to an aligned array because several lanes can hit the same bin; the
        // increments are done one lane at a time.
        alignas(32) int32_t bins[6][8];
        // The truncating conversion matches the (int) casts of row_c.
        _mm256_store_si256((__m256i *)bins[0], _mm256_cvttps_epi32(_mm256_mul_ps(c1024, l)));
        _mm256_store_si256((__m256i *)bins[1], _mm256_cvttps_epi32(_mm256_mul_ps(c1024, e)));
        _mm256_store_si256((__m256i *)bins[2], _mm256_cvttps_epi32(_mm256_mul_ps(c255, r)));
        _mm256_store_si256((__m256i *)bins[3], _mm256_cvttps_epi32(_mm256_mul_ps(c255, g)));
        _mm256_store_si256((__m256i *)bins[4], _mm256_cvttps_epi32(_mm256_mul_ps(c255, b)));
        _mm256_store_si256((__m256i *)bins[5], _mm256_cvttps_epi32(_mm256_mul_ps(c255, e)));
        for (int i = 0; i < 8; i++) {
            h->light[bins[0][i]]++;
            h->luma[bins[1][i]]++;
            for (int k = 0; k < 4; k++)
                if (bins[2 + k][i]) {
                    h->coarse[k][bins[2 + k][i]]++;
                    h->i_counted[k]++;
                }
        }
    }
    if (x < w) {
        lumo_cuva_fns_t plain;
        // Initialising with no CPU flags yields row_c; since x is a multiple of 8, x / 2 is the
        // exact chroma column of the first tail pixel.
        lumo_cuva_dsp_init(&plain, 0);
        plain.row(h, y + x, u + x / 2, v + x / 2, w - x);
    }
}

} // namespace

void lumo_cuva_dsp_init_avx2(lumo_cuva_fns_t *t)
{
    t->row = row_avx2;
}
