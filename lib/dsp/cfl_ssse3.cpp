// SSSE3 chroma-from-luma kernels, equal bit for bit to the plain ones in cfl.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

// Sums of luma groups for n (4 or 8) outputs starting at row pointer r (and r + stride when
// ss_y), already scaled to 8 times the sample value.
inline __m128i luma_group(const uint8_t *r, ptrdiff_t stride, int n, int ss_x, int ss_y)
{
    __m128i s;
    // With horizontal subsampling, maddubs against ones adds each adjacent byte pair into one
    // 16-bit lane, so 16 loaded bytes give 8 pair sums and 8 bytes give 4.
    if (ss_x) {
        const __m128i ones = _mm_set1_epi8(1);
        const __m128i a = n == 8 ? _mm_loadu_si128((const __m128i *)r) : _mm_loadl_epi64((const __m128i *)r);
        s = _mm_maddubs_epi16(a, ones);
        if (ss_y) {
            const __m128i b = n == 8 ? _mm_loadu_si128((const __m128i *)(r + stride))
                                     : _mm_loadl_epi64((const __m128i *)(r + stride));
            s = _mm_add_epi16(s, _mm_maddubs_epi16(b, ones));
        }
    } else {
        // Without horizontal subsampling, the n bytes are widened to 16 bits by interleaving with
        // zero.
        const __m128i z = _mm_setzero_si128();
        const __m128i a = n == 8 ? _mm_loadl_epi64((const __m128i *)r) : _mm_loadu_si32(r);
        s = _mm_unpacklo_epi8(a, z);
        if (ss_y) {
            const __m128i b =
                n == 8 ? _mm_loadl_epi64((const __m128i *)(r + stride)) : _mm_loadu_si32(r + stride);
            s = _mm_add_epi16(s, _mm_unpacklo_epi8(b, z));
        }
    }
    // The shift is 3 minus the number of subsampled directions, so the 2^(ss_x + ss_y) summed
    // samples end at 8 times their mean: 4:2:0 sums 4 samples and shifts by 1, reaching at most
    // 255 * 8 = 2040.
    return _mm_sll_epi16(s, _mm_cvtsi32_si128(3 - ss_x - ss_y));
}

int cfl_luma_ssse3(int16_t *dst, const uint8_t *luma, ptrdiff_t stride, int w, int h, int ss_x, int ss_y,
                   int luma_w, int luma_h)
{
    // Columns from wv on repeat column wv - 1; rows past the luma repeat the last luma row pair.
    const int wv = (luma_w >> ss_x) < w ? (luma_w >> ss_x) : w;
    __m128i total = _mm_setzero_si128();
    const __m128i ones16 = _mm_set1_epi16(1);
    for (int i = 0; i < h; i++) {
        int ly = i << ss_y;
        // The row pair is clamped to stay inside the luma: with luma_h = 6 and ss_y = 1, output
        // row 4 wants rows 8 and 9 and reads rows 4 and 5 instead.
        if (ly > luma_h - (1 << ss_y))
            ly = luma_h - (1 << ss_y);
        const uint8_t *r = luma + ly * stride;
        int16_t *d = dst + i * LUMO_CFL_STRIDE;
        int j = 0;
        // Valid columns go 8, then 4, then one at a time; the scalar loop sums the same group and
        // scales it the same way as luma_group.
        for (; j + 8 <= wv; j += 8)
            _mm_storeu_si128((__m128i *)(d + j), luma_group(r + (j << ss_x), stride, 8, ss_x, ss_y));
        for (; j + 4 <= wv; j += 4)
            _mm_storel_epi64((__m128i *)(d + j), luma_group(r + (j << ss_x), stride, 4, ss_x, ss_y));
        for (; j < wv; j++) {
            int t = 0;
            for (int dy = 0; dy <= ss_y; dy++)
                for (int dx = 0; dx <= ss_x; dx++)
                    t += r[dy * stride + (j << ss_x) + dx];
            d[j] = (int16_t)(t << (3 - ss_x - ss_y));
        }
        // Padding copies the last valid column, which needs wv of at least 1.
        for (; j < w; j++)
            d[j] = d[wv - 1];
        // The row sum runs over all w outputs, padding included, in groups of 4 via madd with ones
        // into 32-bit lanes, so w must be a multiple of 4.
        for (j = 0; j < w; j += 4)
            total = _mm_add_epi32(total, _mm_madd_epi16(_mm_loadl_epi64((const __m128i *)(d + j)), ones16));
    }
    // Swapping the 64-bit halves and then adjacent 32-bit lanes leaves the whole sum in every
    // lane; lane 0 is returned.
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
    total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
    return _mm_cvtsi128_si32(total);
}

// dc + round2signed(alpha * (luma - avg), 6) for 8 samples; |alpha * (luma - avg)| <= 16 * 2040
// fits 16 bits, and (|m| * 512 + 16384) >> 15 is (|m| + 32) >> 6.
inline __m128i cfl_8(__m128i dc16, __m128i l, __m128i avg, __m128i alpha)
{
    const __m128i m = _mm_mullo_epi16(_mm_sub_epi16(l, avg), alpha);
    const __m128i sc = _mm_sign_epi16(_mm_mulhrs_epi16(_mm_abs_epi16(m), _mm_set1_epi16(512)), m);
    return _mm_add_epi16(dc16, sc);
}

void cfl_pred_ssse3(uint8_t *dst, const int16_t *luma, int avg, int alpha, int w, int h)
{
    const __m128i av = _mm_set1_epi16((int16_t)avg), al = _mm_set1_epi16((int16_t)alpha);
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < h; i++) {
        uint8_t *d = dst + i * LUMO_IPRED_STRIDE;
        const int16_t *l = luma + i * LUMO_CFL_STRIDE;
        // Width 4 uses 32-bit loads and stores; other widths go 8 per step and must be multiples
        // of 8.
        if (w == 4) {
            const __m128i dc = _mm_unpacklo_epi8(_mm_loadu_si32(d), z);
            const __m128i v = cfl_8(dc, _mm_loadl_epi64((const __m128i *)l), av, al);
            _mm_storeu_si32(d, _mm_packus_epi16(v, v));
            continue;
        }
        for (int j = 0; j < w; j += 8) {
            const __m128i dc = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(d + j)), z);
            const __m128i v = cfl_8(dc, _mm_loadu_si128((const __m128i *)(l + j)), av, al);
            _mm_storel_epi64((__m128i *)(d + j), _mm_packus_epi16(v, v));
        }
    }
}

} // namespace

void lumo_cfl_init_ssse3(lumo_ipred_fns_t *t)
{
    t->cfl_luma = cfl_luma_ssse3;
    t->cfl_pred = cfl_pred_ssse3;
}
