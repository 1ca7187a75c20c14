// Palette assignment and network helpers, AVX2: 32 samples per step for one plane (distances
// compared as |s - c|, which orders colours as the squares do), 8 per step for a chroma pair,
// 8 outputs per step for the layer correlation (same summation order per output as plain).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/palnn.h"

namespace {

// Adds the four 64-bit lanes: first the two halves, then the two lanes left.
static inline uint64_t hsum64(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

// |s - c| comes from ORing two saturating subtractions, one of which is always zero. Squaring is
// increasing on 0..255, so the chosen index and its ties match the plain kernel.
uint64_t pal_nearest_avx2(const uint8_t *src, ptrdiff_t stride, int w, int h, const uint8_t *colors, int k,
                          uint8_t *map, ptrdiff_t map_stride)
{
    __m256i col[8];
    for (int i = 0; i < k; i++)
        col[i] = _mm256_set1_epi8((char)colors[i]);
    const __m256i z = _mm256_setzero_si256();
    __m256i acc = z;
    uint64_t total = 0;
    // Whole 32-sample groups go through the vector loop and the rest through the scalar tail: w =
    // 40 gives one group and 8 tail samples, while w = 16 gives only tail samples.
    const int w32 = w & ~31;
    for (int y = 0; y < h; y++) {
        const uint8_t *s = src + y * stride;
        uint8_t *m = map + y * map_stride;
        for (int x = 0; x < w32; x += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(s + x));
            // Starts with colour 0 as the best and index 0 in every byte.
            __m256i best = _mm256_or_si256(_mm256_subs_epu8(v, col[0]), _mm256_subs_epu8(col[0], v)), idx = z;
            for (int i = 1; i < k; i++) {
                const __m256i d = _mm256_or_si256(_mm256_subs_epu8(v, col[i]), _mm256_subs_epu8(col[i], v));
                // d < best, unsigned: the minimum is d and differs from best
                const __m256i lt = _mm256_andnot_si256(_mm256_cmpeq_epi8(d, best),
                                                       _mm256_cmpeq_epi8(_mm256_min_epu8(d, best), d));
                best = _mm256_min_epu8(d, best);
                // The byte mask from lt picks i exactly where colour i is strictly closer.
                idx = _mm256_blendv_epi8(idx, _mm256_set1_epi8((char)i), lt);
            }
            _mm256_storeu_si256((__m256i *)(m + x), idx);
            const __m256i lo = _mm256_unpacklo_epi8(best, z), hi = _mm256_unpackhi_epi8(best, z);
            // Widening to 16 bits lets madd square each distance and add neighbouring squares;
            // four squares of at most 255 sum to at most 260100, within 32 bits.
            const __m256i sq = _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
            // Unpacking with zero extends each 32-bit sum to 64 bits before it is added, so the
            // running total across rows does not wrap at 32 bits.
            acc = _mm256_add_epi64(
                acc, _mm256_add_epi64(_mm256_unpacklo_epi32(sq, z), _mm256_unpackhi_epi32(sq, z)));
        }
        for (int x = w32; x < w; x++) {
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
    return total + hsum64(acc);
}

uint64_t pal_nearest2_avx2(const uint8_t *u, const uint8_t *v, ptrdiff_t stride, int w, int h,
                           const uint8_t *cu, const uint8_t *cv, int k, uint8_t *map, ptrdiff_t map_stride)
{
    __m256i col[8];
    // Each 32-bit lane holds the U colour in its low 16 bits and the V colour in its high 16 bits,
    // matching the layout of uv below.
    for (int i = 0; i < k; i++)
        col[i] = _mm256_set1_epi32(cu[i] | (cv[i] << 16));
    const __m256i z = _mm256_setzero_si256();
    __m256i acc = z;
    uint64_t total = 0;
    const int w8 = w & ~7;
    for (int y = 0; y < h; y++) {
        const uint8_t *pu = u + y * stride, *pv = v + y * stride;
        uint8_t *m = map + y * map_stride;
        for (int x = 0; x < w8; x += 8) {
            // (u, v) pairs in 16-bit halves of each 32-bit lane; madd gives du^2 + dv^2.
            const __m256i uv = _mm256_or_si256(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(pu + x))),
                _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(pv + x))), 16));
            __m256i d0 = _mm256_sub_epi16(uv, col[0]);
            // In each 16-bit half the difference lies in -255..255, and madd adds du^2 + dv^2, at
            // most 130050, into one 32-bit lane.
            __m256i best = _mm256_madd_epi16(d0, d0), idx = z;
            for (int i = 1; i < k; i++) {
                const __m256i di = _mm256_sub_epi16(uv, col[i]);
                const __m256i d = _mm256_madd_epi16(di, di);
                // A lane is marked only where best is strictly greater, so ties keep the earlier
                // index, as in the plain kernel.
                const __m256i lt = _mm256_cmpgt_epi32(best, d);
                best = _mm256_min_epi32(best, d);
                // The index fills the whole 32-bit lane, and the lane-wide mask makes the byte
                // blend move all of it.
                idx = _mm256_blendv_epi8(idx, _mm256_set1_epi32(i), lt);
            }
            // Signed then unsigned packs narrow the eight 32-bit indices, 0..7, to bytes in order:
            // lanes 0..3 from the low half, 4..7 from the high.
            const __m128i i16 =
                _mm_packs_epi32(_mm256_castsi256_si128(idx), _mm256_extracti128_si256(idx, 1));
            _mm_storel_epi64((__m128i *)(m + x), _mm_packus_epi16(i16, i16));
            acc = _mm256_add_epi64(
                acc, _mm256_add_epi64(_mm256_unpacklo_epi32(best, z), _mm256_unpackhi_epi32(best, z)));
        }
        for (int x = w8; x < w; x++) {
            const int a = pu[x], b = pv[x];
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
    return total + hsum64(acc);
}

void conv_avx2(float *out, ptrdiff_t out_stride, const float *in, ptrdiff_t in_stride, int ow, int oh,
               const float *wt, int kw, int kh, int sx, int sy)
{
    // Gather offsets are counted in floats: sx = 2 gives 0, 2, ..., 14, which the gather scales by
    // 4 bytes.
    const __m256i step = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(sx));
    const int ow8 = ow & ~7;
    for (int y = 0; y < oh; y++) {
        float *o = out + y * out_stride;
        for (int x = 0; x < ow8; x += 8) {
            const float *p = in + y * sy * in_stride + x * sx;
            __m256 s = _mm256_setzero_ps();
            for (int i = 0; i < kh; i++)
                for (int j = 0; j < kw; j++) {
                    const float *q = p + i * in_stride + j;
                    // Stride 1 reads eight contiguous inputs; other strides gather every sx-th
                    // one.
                    const __m256 v = sx == 1 ? _mm256_loadu_ps(q) : _mm256_i32gather_ps(q, step, 4);
                    // Multiply and add stay separate and run in the same i, j order as the plain
                    // loop.
                    s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(wt[i * kw + j]), v));
                }
            _mm256_storeu_ps(o + x, _mm256_add_ps(_mm256_loadu_ps(o + x), s));
        }
        for (int x = ow8; x < ow; x++) {
            const float *p = in + y * sy * in_stride + x * sx;
            float s = 0.0f;
            for (int i = 0; i < kh; i++)
                for (int j = 0; j < kw; j++)
                    s += wt[i * kw + j] * p[i * in_stride + j];
            o[x] += s;
        }
    }
}

void act_avx2(float *x, int n, int type)
{
    if (type != LUMO_NN_ACT_RELU && type != LUMO_NN_ACT_SOFTSIGN)
        return;
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // max returns its second operand unless the first is greater: x > 0 ? x : 0
        const __m256 r = type == LUMO_NN_ACT_RELU
                             ? _mm256_max_ps(v, zero)
                             : _mm256_div_ps(v, _mm256_add_ps(_mm256_and_ps(v, abs_mask), one));
        _mm256_storeu_ps(x + i, r);
    }
    for (; i < n; i++)
        x[i] = type == LUMO_NN_ACT_RELU ? (x[i] > 0.0f ? x[i] : 0.0f)
                                        : x[i] / ((x[i] < 0.0f ? -x[i] : x[i]) + 1.0f);
}

float max_avx2(const float *x, int n)
{
    float m = x[0];
    int i = 1;
    // The vector path covers x[1] onward and needs one full load of eight. For example, n = 20
    // loads x[1..8] and x[9..16], then the scalar loop takes x[17..19].
    if (n >= 9) {
        __m256 v = _mm256_loadu_ps(x + 1);
        for (i = 9; i + 8 <= n; i += 8)
            v = _mm256_max_ps(v, _mm256_loadu_ps(x + i));
        // Folds eight lanes to one: first the two halves, then the upper pair onto the lower, then
        // lane 1 onto lane 0.
        __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_max_ps(s, _mm_movehl_ps(s, s));
        s = _mm_max_ss(s, _mm_shuffle_ps(s, s, 1));
        const float vm = _mm_cvtss_f32(s);
        m = vm > m ? vm : m;
    }
    for (; i < n; i++)
        m = x[i] > m ? x[i] : m;
    // Zeros of either sign compare equal; which one the plain scan keeps depends on the order.
    if (m == 0.0f) {
        // Only a zero result repeats the plain scan from x[0], so the second pass costs time in
        // that case alone.
        m = x[0];
        for (int j = 1; j < n; j++)
            m = x[j] > m ? x[j] : m;
    }
    return m;
}

} // namespace

// Overrides all five slots, including any set by the SSSE3 init.
void lumo_palnn_init_avx2(lumo_palnn_fns_t *t)
{
    t->pal_nearest = pal_nearest_avx2;
    t->pal_nearest2 = pal_nearest2_avx2;
    t->conv = conv_avx2;
    t->act = act_avx2;
    t->max = max_avx2;
}
