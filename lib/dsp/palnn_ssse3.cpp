// Palette assignment and network helpers, SSSE3: 16 samples per step for one plane (distances
// compared as |s - c|, which orders colours as the squares do), 4 per step for a chroma pair and
// for the activations and the maximum.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/palnn.h"

namespace {

// Each sample gets the index of its nearest colour in map, and the return value is the sum of
// squared distances to those colours. k must be 1 to 8, which is the size of col. Full 16-sample
// groups go through the vector path and the last w mod 16 samples through the scalar loop. Both
// paths keep the lowest index on a tie, so a sample's result does not depend on which path it
// took.
uint64_t pal_nearest_ssse3(const uint8_t *src, ptrdiff_t stride, int w, int h, const uint8_t *colors, int k,
                           uint8_t *map, ptrdiff_t map_stride)
{
    __m128i col[8];
    for (int i = 0; i < k; i++)
        col[i] = _mm_set1_epi8((char)colors[i]);
    const __m128i z = _mm_setzero_si128();
    __m128i acc = z;
    uint64_t total = 0;
    const int w16 = w & ~15;
    for (int y = 0; y < h; y++) {
        const uint8_t *s = src + y * stride;
        uint8_t *m = map + y * map_stride;
        for (int x = 0; x < w16; x += 16) {
            const __m128i v = _mm_loadu_si128((const __m128i *)(s + x));
            // |v - c| is the OR of two saturating differences, one of which is always 0: v = 100
            // and c = 90 give 10 | 0 = 10.
            __m128i best = _mm_or_si128(_mm_subs_epu8(v, col[0]), _mm_subs_epu8(col[0], v)), idx = z;
            for (int i = 1; i < k; i++) {
                const __m128i d = _mm_or_si128(_mm_subs_epu8(v, col[i]), _mm_subs_epu8(col[i], v));
                // The mask is set only in lanes where d is strictly below best. On a tie, such as
                // v = 100 with colours 90 and 110 (both at distance 10), it stays clear and index
                // 0 is kept.
                const __m128i lt =
                    _mm_andnot_si128(_mm_cmpeq_epi8(d, best), _mm_cmpeq_epi8(_mm_min_epu8(d, best), d));
                best = _mm_min_epu8(d, best);
                idx = _mm_or_si128(_mm_andnot_si128(lt, idx), _mm_and_si128(lt, _mm_set1_epi8((char)i)));
            }
            _mm_storeu_si128((__m128i *)(m + x), idx);
            // Widening to 16 bits lets the multiply-add square the distances and sum them in
            // pairs. Each 32-bit lane of sq then holds four squares, at most 4 * 255^2 = 260100.
            const __m128i lo = _mm_unpacklo_epi8(best, z), hi = _mm_unpackhi_epi8(best, z);
            const __m128i sq = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
            // The lanes are widened to 64 bits before accumulating, so a large plane cannot
            // overflow the running sum.
            acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(sq, z), _mm_unpackhi_epi32(sq, z)));
        }
        for (int x = w16; x < w; x++) {
            const int v = s[x];
            int bi = 0, bd = (v - colors[0]) * (v - colors[0]);
            for (int i = 1; i < k; i++) {
                const int d = (v - colors[i]) * (v - colors[i]);
                if (d < bd)
                    bi = i, bd = d;
            }
            m[x] = (uint8_t)bi;
            total += (uint64_t)bd;
        }
    }
    // The scalar tail's sum is added to both 64-bit halves of the vector sum.
    return total + (uint64_t)_mm_cvtsi128_si64(acc) +
           (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

// Chroma pairs, 4 samples per step: (u, v) in the 16-bit halves of each 32-bit lane, so one
// multiply-add gives du^2 + dv^2; selects by compare masks (no blend or 32-bit minimum here).
uint64_t pal_nearest2_ssse3(const uint8_t *u, const uint8_t *v, ptrdiff_t stride, int w, int h,
                            const uint8_t *cu, const uint8_t *cv, int k, uint8_t *map, ptrdiff_t map_stride)
{
    // k must be 1 to 8 here as well. Each lane holds cu in its low 16 bits and cv in its high 16
    // bits, the same order in which uv is built.
    __m128i col[8];
    for (int i = 0; i < k; i++)
        col[i] = _mm_set1_epi32(cu[i] | (cv[i] << 16));
    const __m128i z = _mm_setzero_si128();
    __m128i acc = z;
    uint64_t total = 0;
    const int w4 = w & ~3;
    for (int y = 0; y < h; y++) {
        const uint8_t *pu = u + y * stride, *pv = v + y * stride;
        uint8_t *m = map + y * map_stride;
        for (int x = 0; x < w4; x += 4) {
            int32_t a, b;
            __builtin_memcpy(&a, pu + x, 4);
            __builtin_memcpy(&b, pv + x, 4);
            // The widened u and v bytes are interleaved, so 32-bit lane j is (u[j], v[j]). The
            // differences stay within +-255, so du^2 + dv^2 is at most 130050 and fits a signed
            // 32-bit compare.
            const __m128i uv = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a), z),
                                                  _mm_unpacklo_epi8(_mm_cvtsi32_si128(b), z));
            const __m128i d0 = _mm_sub_epi16(uv, col[0]);
            __m128i best = _mm_madd_epi16(d0, d0), idx = z;
            for (int i = 1; i < k; i++) {
                const __m128i di = _mm_sub_epi16(uv, col[i]);
                const __m128i d = _mm_madd_epi16(di, di);
                // The compare is strict, so ties keep the earlier index, as the scalar loop does.
                const __m128i lt = _mm_cmpgt_epi32(best, d);
                best = _mm_or_si128(_mm_andnot_si128(lt, best), _mm_and_si128(lt, d));
                idx = _mm_or_si128(_mm_andnot_si128(lt, idx), _mm_and_si128(lt, _mm_set1_epi32(i)));
            }
            // Indices are 0 to 7, so both saturating packs keep them exactly, and the low four
            // bytes hold the four lane indices in order.
            const __m128i i16 = _mm_packs_epi32(idx, idx);
            const int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(i16, i16));
            __builtin_memcpy(m + x, &packed, 4);
            acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(best, z), _mm_unpackhi_epi32(best, z)));
        }
        for (int x = w4; x < w; x++) {
            const int a = pu[x], b = pv[x];
            // -1 marks that no candidate has been seen yet, so colour 0 is always taken first.
            int bi = 0, bd = -1;
            for (int i = 0; i < k; i++) {
                const int d = (a - cu[i]) * (a - cu[i]) + (b - cv[i]) * (b - cv[i]);
                if (bd < 0 || d < bd)
                    bi = i, bd = d;
            }
            m[x] = (uint8_t)bi;
            total += (uint64_t)bd;
        }
    }
    return total + (uint64_t)_mm_cvtsi128_si64(acc) +
           (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

void act_ssse3(float *x, int n, int type)
{
    // Any other type returns at once and leaves x unchanged.
    if (type != LUMO_NN_ACT_RELU && type != LUMO_NN_ACT_SOFTSIGN)
        return;
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    // Clearing the sign bit gives |v|, so softsign is v / (|v| + 1); for example, -3 becomes -3 /
    // 4 = -0.75.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        // max returns its second operand unless the first is greater: x > 0 ? x : 0
        const __m128 r = type == LUMO_NN_ACT_RELU ? _mm_max_ps(v, zero)
                                                  : _mm_div_ps(v, _mm_add_ps(_mm_and_ps(v, abs_mask), one));
        _mm_storeu_ps(x + i, r);
    }
    for (; i < n; i++)
        x[i] = type == LUMO_NN_ACT_RELU ? (x[i] > 0.0f ? x[i] : 0.0f)
                                        : x[i] / ((x[i] < 0.0f ? -x[i] : x[i]) + 1.0f);
}

float max_ssse3(const float *x, int n)
{
    // n must be at least 1, since x[0] is always read.
    float m = x[0];
    int i = 1;
    // The vector takes x[1..4] and then further steps of four while a full group remains. With n =
    // 7, x[1..4] go in the vector and x[5], x[6] go to the scalar loop.
    if (n >= 5) {
        __m128 v = _mm_loadu_ps(x + 1);
        for (i = 5; i + 4 <= n; i += 4)
            v = _mm_max_ps(v, _mm_loadu_ps(x + i));
        // Lanes 2 and 3 are folded onto lanes 0 and 1, then lane 1 onto lane 0.
        v = _mm_max_ps(v, _mm_movehl_ps(v, v));
        v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
        const float vm = _mm_cvtss_f32(v);
        m = vm > m ? vm : m;
    }
    for (; i < n; i++)
        m = x[i] > m ? x[i] : m;
    // Zeros of either sign compare equal; which one the plain scan keeps depends on the order.
    if (m == 0.0f) {
        // A strict left-to-right rescan from x[0] picks the same zero the plain scan would.
        m = x[0];
        for (int j = 1; j < n; j++)
            m = x[j] > m ? x[j] : m;
    }
    return m;
}

} // namespace

// Points all four entries of the table at the SSSE3 versions in this file.
void lumo_palnn_init_ssse3(lumo_palnn_fns_t *t)
{
    t->pal_nearest = pal_nearest_ssse3;
    t->pal_nearest2 = pal_nearest2_ssse3;
    t->act = act_ssse3;
    t->max = max_ssse3;
}
