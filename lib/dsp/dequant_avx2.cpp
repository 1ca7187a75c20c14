// Dequantisation, AVX2: sixteen levels per step in 32-bit lanes (|level| * q stays below 2^31
// for steps up to 65535), the signed pack doing the 16-bit clamp.
#include <immintrin.h>

#include "dsp/itx.h"

namespace {

template <int K> void dequant_avx2(const int16_t *levels, int n, int dc_q, int ac_q, int16_t *dq)
{
    const __m256i mask = _mm256_set1_epi32(0xFFFFFF);
    const __m256i qac = _mm256_set1_epi32(ac_q);
    __m256i q = _mm256_insert_epi32(qac, dc_q, 0);
    for (int i = 0; i < n; i += 16) {
        const __m128i l0 = _mm_loadu_si128((const __m128i *)(levels + i));
        const __m128i l1 = _mm_loadu_si128((const __m128i *)(levels + i + 8));
        const __m256i lo = _mm256_cvtepi16_epi32(l0), hi = _mm256_cvtepi16_epi32(l1);
        __m256i mlo =
            _mm256_srli_epi32(_mm256_and_si256(_mm256_mullo_epi32(_mm256_abs_epi32(lo), q), mask), K);
        __m256i mhi =
            _mm256_srli_epi32(_mm256_and_si256(_mm256_mullo_epi32(_mm256_abs_epi32(hi), qac), mask), K);
        mlo = _mm256_sign_epi32(mlo, lo);
        mhi = _mm256_sign_epi32(mhi, hi);
        // The pack works per 128-bit half: put the quarters back in order.
        _mm256_storeu_si256((__m256i *)(dq + i),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(mlo, mhi), 0xD8));
        q = qac;
    }
}

} // namespace

void lumo_dequant_init_avx2(lumo_itx_fns_t *t)
{
    t->dequant[0] = dequant_avx2<0>;
    t->dequant[1] = dequant_avx2<1>;
    t->dequant[2] = dequant_avx2<2>;
}
