// Dequantisation, SSE4.2: eight levels per step in 32-bit lanes (|level| * q stays below 2^31 for
// steps up to 65535), the signed pack doing the 16-bit clamp.
#include <immintrin.h>

#include "dsp/itx.h"

namespace {

template <int K> void dequant_sse42(const int16_t *levels, int n, int dc_q, int ac_q, int16_t *dq)
{
    const __m128i mask = _mm_set1_epi32(0xFFFFFF);
    __m128i q = _mm_setr_epi32(dc_q, ac_q, ac_q, ac_q);
    const __m128i qac = _mm_set1_epi32(ac_q);
    for (int i = 0; i < n; i += 8) {
        const __m128i l = _mm_loadu_si128((const __m128i *)(levels + i));
        const __m128i lo = _mm_cvtepi16_epi32(l), hi = _mm_cvtepi16_epi32(_mm_srli_si128(l, 8));
        __m128i mlo = _mm_srli_epi32(_mm_and_si128(_mm_mullo_epi32(_mm_abs_epi32(lo), q), mask), K);
        __m128i mhi = _mm_srli_epi32(_mm_and_si128(_mm_mullo_epi32(_mm_abs_epi32(hi), qac), mask), K);
        mlo = _mm_sign_epi32(mlo, lo);
        mhi = _mm_sign_epi32(mhi, hi);
        _mm_storeu_si128((__m128i *)(dq + i), _mm_packs_epi32(mlo, mhi));
        q = qac;
    }
}

} // namespace

void lumo_dequant_init_sse42(lumo_itx_fns_t *t)
{
    t->dequant[0] = dequant_sse42<0>;
    t->dequant[1] = dequant_sse42<1>;
    t->dequant[2] = dequant_sse42<2>;
}
