// AVX2 chroma-from-luma prediction, 16 samples per step; equal bit for bit to cfl.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

// dc + round2signed(alpha * (luma - avg), 6): |alpha * (luma - avg)| <= 16 * 2040 fits 16 bits,
// and (|m| * 512 + 16384) >> 15 is (|m| + 32) >> 6.
static inline __m256i cfl16(__m256i dc, __m256i l, __m256i avg, __m256i alpha)
{
    const __m256i m = _mm256_mullo_epi16(_mm256_sub_epi16(l, avg), alpha);
    // Rounding the magnitude and then restoring the sign with _mm256_sign_epi16 rounds halves away
    // from zero and keeps 0 at 0: m = 32 gives 1, m = -32 gives -1, m = 31 gives 0.
    return _mm256_add_epi16(
        dc, _mm256_sign_epi16(_mm256_mulhrs_epi16(_mm256_abs_epi16(m), _mm256_set1_epi16(512)), m));
}

// dst already holds the DC prediction; each sample is read back, offset by the scaled luma
// difference and written over in place.
void cfl_pred_avx2(uint8_t *dst, const int16_t *luma, int avg, int alpha, int w, int h)
{
    const __m256i av = _mm256_set1_epi16((int16_t)avg), al = _mm256_set1_epi16((int16_t)alpha);
    for (int i = 0; i < h; i++) {
        uint8_t *d = dst + i * LUMO_IPRED_STRIDE;
        const int16_t *l = luma + i * LUMO_CFL_STRIDE;
        // Rows narrower than 16 take a 128-bit path; any width here other than 4 is treated as 8.
        if (w < 16) {
            // 4 or 8 samples in one 128-bit vector.
            const __m128i dc =
                _mm_cvtepu8_epi16(w == 4 ? _mm_loadu_si32(d) : _mm_loadl_epi64((const __m128i *)d));
            const __m128i lv =
                w == 4 ? _mm_loadl_epi64((const __m128i *)l) : _mm_loadu_si128((const __m128i *)l);
            const __m128i m =
                _mm_mullo_epi16(_mm_sub_epi16(lv, _mm256_castsi256_si128(av)), _mm256_castsi256_si128(al));
            const __m128i v =
                _mm_add_epi16(dc, _mm_sign_epi16(_mm_mulhrs_epi16(_mm_abs_epi16(m), _mm_set1_epi16(512)), m));
            // The unsigned saturating pack clamps each prediction to 0..255.
            const __m128i p = _mm_packus_epi16(v, v);
            if (w == 4)
                _mm_storeu_si32(d, p);
            else
                _mm_storel_epi64((__m128i *)d, p);
            continue;
        }
        // Wider rows go 16 samples per step, so w must be a multiple of 16 here.
        for (int j = 0; j < w; j += 16) {
            const __m256i dc = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(d + j)));
            const __m256i v = cfl16(dc, _mm256_loadu_si256((const __m256i *)(l + j)), av, al);
            // Packing works inside each 128-bit half; selector 0x08 moves quarter 2 (samples
            // 8..15) next to quarter 0, so the low half holds samples 0..15 in order.
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
            _mm_storeu_si128((__m128i *)(d + j), _mm256_castsi256_si128(p));
        }
    }
}

} // namespace

void lumo_cfl_init_avx2(lumo_ipred_fns_t *t)
{
    t->cfl_pred = cfl_pred_avx2;
}
