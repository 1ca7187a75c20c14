// Temporal-filter kernels, AVX2 versions.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/tfilter.h"

namespace {

constexpr int S = LUMO_TF_STRIDE;

// Each step takes 16 samples, so w must be a multiple of 16; the low 16 bits of e * e hold the
// whole square, at most 65025.
void sqdiff_avx2(uint16_t *d, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 16) {
            const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(a + y * as + x)));
            const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(b + y * bs + x)));
            const __m256i e = _mm256_sub_epi16(va, vb);
            _mm256_storeu_si256((__m256i *)(d + y * S + x), _mm256_mullo_epi16(e, e));
        }
}

// Eight 32-bit weights to eight 16-bit ones (values 0..1000).
void store_weights(uint16_t *dst, __m256i v)
{
    // packus_epi32 works within each 128-bit half and gives qwords [v0..3, v0..3, v4..7, v4..7].
    // Selector 0x08 picks qwords 0 and 2, so the low 128 bits hold v0..v7 in order, saturated to
    // 0..65535.
    const __m256i p = _mm256_packus_epi32(v, v);
    _mm_storeu_si128((__m128i *)dst, _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
}

// Sums of 2r+1 horizontal neighbours of one row into 32-bit values, edges handled by the caller's
// padded row (r samples before and after).
void row_sums(int32_t *out, const uint16_t *padded, int w, int r)
{
    // out[x] sums padded[x .. x + 2r], that is the centre padded[x + r] and r samples on each
    // side. w must be a multiple of 8, and reads reach padded[w - 1 + 2r].
    for (int x = 0; x < w; x += 8) {
        __m256i s = _mm256_setzero_si256();
        for (int k = 0; k <= 2 * r; k++)
            s = _mm256_add_epi32(s,
                                 _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(padded + x + k))));
        _mm256_storeu_si256((__m256i *)(out + x), s);
    }
}

void strength_avx2(uint16_t *wt, const uint16_t *d, const uint32_t *extra, int n_extra, int w, int h,
                   int strength, const uint8_t cls[4])
{
    // hs[y] holds row y's horizontal 3-sums; adding rows y - 1, y and y + 1 later gives the 3x3
    // window sum.
    alignas(32) int32_t hs[S][S];
    alignas(32) uint32_t mult[2][S]; // [interior row][x], [edge row][x]
    alignas(32) uint16_t pad[S + 16] = {};
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            pad[1 + x] = d[y * S + x];
        // The zero pads make out-of-block neighbours add nothing, which matches the plain kernel
        // skipping them.
        pad[0] = 0, pad[w + 1] = 0; // clipped: nothing beyond the block
        row_sums(hs[y], pad, w, 1);
    }
    for (int x = 0; x < w; x++) {
        // The window has 2 columns inside the block at the left and right edges and 3 elsewhere.
        // It has 3 rows inside, or 2 on the top and bottom rows, so n = cx * rows + n_extra; a
        // corner gives 4 + n_extra.
        const int cx = x == 0 || x == w - 1 ? 2 : 3;
        mult[0][x] = (uint32_t)lumo_tf_term_mult(cx * 3 + n_extra);
        mult[1][x] = (uint32_t)lumo_tf_term_mult(cx * 2 + n_extra);
    }
    const __m256i round = _mm256_set1_epi32((1 << strength) >> 1);
    const __m128i shift = _mm_cvtsi32_si128(strength);
    const __m256i cap = _mm256_set1_epi32(65535), sixteen = _mm256_set1_epi32(16);
    for (int y = 0; y < h; y++) {
        // Chooses mult[1] for the top and bottom rows, where only two window rows lie inside the
        // block.
        const int edge = y == 0 || y == h - 1;
        for (int x = 0; x < w; x += 8) {
            __m256i s = _mm256_load_si256((const __m256i *)(hs[y] + x));
            if (y > 0)
                s = _mm256_add_epi32(s, _mm256_load_si256((const __m256i *)(hs[y - 1] + x)));
            if (y < h - 1)
                s = _mm256_add_epi32(s, _mm256_load_si256((const __m256i *)(hs[y + 1] + x)));
            if (n_extra > 0)
                s = _mm256_add_epi32(s, _mm256_loadu_si256((const __m256i *)(extra + y * S + x)));
            // With s capped at 65535 and mult at most 49152 (n = 4), the product stays below 2^32.
            // The 32-bit low multiply and the logical shift therefore match the plain unsigned
            // arithmetic.
            s = _mm256_min_epu32(s, cap);
            __m256i m = _mm256_srli_epi32(
                _mm256_mullo_epi32(s, _mm256_load_si256((const __m256i *)(mult[edge] + x))), 16);
            m = _mm256_srl_epi32(_mm256_add_epi32(m, round), shift);
            m = _mm256_sub_epi32(sixteen, _mm256_min_epu32(m, sixteen));
            // w / 2 is a multiple of 8 for w of 16 or 32, so all eight lanes of a step share one
            // quadrant.
            const int q = (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
            // This yields at most (16 * 2 * 250) >> 3 = 1000, within store_weights' range.
            m = _mm256_srli_epi32(_mm256_mullo_epi32(m, _mm256_set1_epi32(cls[q] * 250)), 3);
            store_weights(wt + y * S + x, m);
        }
    }
}

void decay_avx2(uint16_t *wt, const uint16_t *d, int w, int h, const float ud[4], const float et[4],
                float div)
{
    alignas(32) int32_t hs[S][S];
    alignas(32) uint16_t pad[S + 16] = {};
    for (int y = 0; y < h; y++) {
        const uint16_t *r = d + y * S;
        for (int x = 0; x < w; x++)
            pad[2 + x] = r[x];
        // Repeating the first and last sample twice reproduces the plain kernel's clamped columns
        // for r = 2.
        pad[0] = pad[1] = r[0];
        pad[w + 2] = pad[w + 3] = r[w - 1];
        row_sums(hs[y], pad, w, 2);
    }
    const __m256 vdiv = _mm256_set1_ps(div), seven = _mm256_set1_ps(7.0f), log2e = _mm256_set1_ps(1.442695f);
    const __m256 c1 = _mm256_set1_ps(0.23842894f), c2 = _mm256_set1_ps(0.703448f);
    const __m256 c3 = _mm256_set1_ps(1.0004431f), thousand = _mm256_set1_ps(1000.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int y = 0; y < h; y++) {
        int rows[5];
        for (int k = 0; k < 5; k++) {
            const int yy = y + k - 2;
            // Clamped row indices make the vertical 5-sum repeat the edge rows, matching the plain
            // kernel's clamping.
            rows[k] = yy < 0 ? 0 : yy >= h ? h - 1 : yy;
        }
        for (int x = 0; x < w; x += 8) {
            __m256i s = _mm256_load_si256((const __m256i *)(hs[rows[0]] + x));
            for (int k = 1; k < 5; k++)
                s = _mm256_add_epi32(s, _mm256_load_si256((const __m256i *)(hs[rows[k]] + x)));
            const int q = (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
            // Uses the same float order as the plain kernel: W / div, plus et[q], then times
            // ud[q].
            const __m256 t = _mm256_add_ps(_mm256_div_ps(_mm256_cvtepi32_ps(s), vdiv), _mm256_set1_ps(et[q]));
            const __m256 l = _mm256_mul_ps(_mm256_set1_ps(ud[q]), t);
            // XOR with -0.0 flips the sign, giving -min(l, 7) * log2(e).
            const __m256 xe = _mm256_mul_ps(_mm256_xor_ps(_mm256_min_ps(l, seven), sign), log2e);
            const __m256 r = _mm256_round_ps(xe, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            const __m256 f = _mm256_sub_ps(xe, r);
            const __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c1, f), c2), f), c3);
            // Builds 2^r directly as float bits, with r + 127 in the exponent field. This is valid
            // because r stays in -10..0: l >= 0, and -7 * 1.442695 ≈ -10.1.
            const __m256i e =
                _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(r), _mm256_set1_epi32(127)), 23);
            const __m256 v = _mm256_mul_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), thousand);
            // Truncation toward zero matches the plain kernel's (int) conversion.
            store_weights(wt + y * S + x, _mm256_cvttps_epi32(v));
        }
    }
}

void accum_avx2(uint32_t *sum, uint16_t *cnt, const uint16_t *wt, const uint8_t *pred, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 16) {
            const int i = y * S + x;
            const __m256i wv = _mm256_loadu_si256((const __m256i *)(wt + i));
            // The 16-bit add wraps modulo 65536, as the plain kernel's uint16 cast does.
            _mm256_storeu_si256((__m256i *)(cnt + i),
                                _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(cnt + i)), wv));
            const __m128i p = _mm_loadu_si128((const __m128i *)(pred + i));
            // The 16 weights and pixels are taken as two groups of eight widened to 32 bits. For k
            // = 1 these are the upper 128 bits of wv and bytes 8..15 of pred.
            for (int k = 0; k < 2; k++) {
                const __m256i w32 =
                    _mm256_cvtepu16_epi32(k ? _mm256_extracti128_si256(wv, 1) : _mm256_castsi256_si128(wv));
                const __m256i p32 = _mm256_cvtepu8_epi32(k ? _mm_srli_si128(p, 8) : p);
                __m256i *s = (__m256i *)(sum + i + 8 * k);
                // A 16-bit weight times an 8-bit pixel fits in 32 bits, so the low multiply is
                // exact.
                _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), _mm256_mullo_epi32(w32, p32)));
            }
        }
}

} // namespace

void lumo_tf_dsp_init_avx2(lumo_tf_fns_t *t)
{
    t->sqdiff = sqdiff_avx2;
    t->strength = strength_avx2;
    t->decay = decay_avx2;
    t->accum = accum_avx2;
}
