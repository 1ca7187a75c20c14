// AVX2 block statistics for blocks of any size (1..128 per side): 32 (or 16) columns per step,
// the columns past the last whole step in plain code; equal to dist.cpp bit for bit.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dsp/dist.h"

namespace {

static inline uint64_t hsum64(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_extract_epi64(s, 1);
}

static inline uint32_t hsum32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(s);
}

// |c| >= thr as an unsigned 16-bit compare (|-32768| is 32768 there); thresholds outside 1..32768
// decide every coefficient alike.
int coef_count_avx2(const int16_t *c, int w, int h, int thr)
{
    if (thr <= 0)
        return w * h;
    if (thr > 32768)
        return 0;
    const __m256i t = _mm256_set1_epi16((int16_t)(uint16_t)thr);
    const int w16 = w & ~15;
    int n = 0;
    for (int y = 0; y < h; y++) {
        const int16_t *row = c + y * LUMO_COEF_STRIDE;
        for (int x = 0; x < w16; x += 16) {
            const __m256i a = _mm256_abs_epi16(_mm256_loadu_si256((const __m256i *)(row + x)));
            const __m256i ge = _mm256_cmpeq_epi16(_mm256_max_epu16(a, t), a);
            n += __builtin_popcount((uint32_t)_mm256_movemask_epi8(ge)) >> 1;
        }
        for (int x = w16; x < w; x++)
            n += abs(row[x]) >= thr;
    }
    return n;
}

uint64_t activity_avx2(const uint8_t *src, ptrdiff_t stride, int w, int h, int type)
{
    const __m256i z = _mm256_setzero_si256();
    const int w32 = w & ~31;
    if (type == LUMO_ACT_GRADIENT) {
        // Horizontal pairs (x, x + 1) for x + 1 < w, vertical pairs (y, y + 1) for y + 1 < h.
        const int wh = (w - 1) & ~31;
        __m256i acc = z;
        uint64_t g = 0;
        for (int y = 0; y < h; y++) {
            const uint8_t *p = src + y * stride;
            for (int x = 0; x < wh; x += 32)
                acc =
                    _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256((const __m256i *)(p + x)),
                                                          _mm256_loadu_si256((const __m256i *)(p + x + 1))));
            for (int x = wh; x + 1 < w; x++)
                g += (uint64_t)abs(p[x + 1] - p[x]);
            if (y + 1 < h) {
                for (int x = 0; x < w32; x += 32)
                    acc = _mm256_add_epi64(
                        acc, _mm256_sad_epu8(_mm256_loadu_si256((const __m256i *)(p + x)),
                                             _mm256_loadu_si256((const __m256i *)(p + stride + x))));
                for (int x = w32; x < w; x++)
                    g += (uint64_t)abs(p[stride + x] - p[x]);
            }
        }
        return g + hsum64(acc);
    }
    __m256i vs = z, vq = z;
    uint64_t sum = 0, sq = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *p = src + y * stride;
        __m256i rq = z; // one row: at most 128 * 255^2 per 32-bit lane
        for (int x = 0; x < w32; x += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(p + x));
            vs = _mm256_add_epi64(vs, _mm256_sad_epu8(v, z));
            const __m256i lo = _mm256_unpacklo_epi8(v, z), hi = _mm256_unpackhi_epi8(v, z);
            rq = _mm256_add_epi32(rq, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
        }
        vq = _mm256_add_epi64(vq,
                              _mm256_add_epi64(_mm256_unpacklo_epi32(rq, z), _mm256_unpackhi_epi32(rq, z)));
        for (int x = w32; x < w; x++) {
            const uint32_t v = p[x];
            sum += v;
            sq += v * v;
        }
    }
    sum += hsum64(vs);
    sq += hsum64(vq);
    return sq - sum * sum / (uint64_t)(w * h);
}

int block_range_avx2(const uint8_t *src, ptrdiff_t stride, int w, int h)
{
    __m256i lo = _mm256_set1_epi8((char)255), hi = _mm256_setzero_si256();
    int l = 255, m = 0;
    const int w32 = w & ~31;
    for (int y = 0; y < h; y++) {
        const uint8_t *p = src + y * stride;
        for (int x = 0; x < w32; x += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(p + x));
            lo = _mm256_min_epu8(lo, v);
            hi = _mm256_max_epu8(hi, v);
        }
        for (int x = w32; x < w; x++) {
            l = p[x] < l ? p[x] : l;
            m = p[x] > m ? p[x] : m;
        }
    }
    if (w32) {
        __m128i a = _mm_min_epu8(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
        __m128i b = _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
        // Minimum of 16 bytes: widen and use the 16-bit horizontal minimum.
        const __m128i z = _mm_setzero_si128();
        const int amin = _mm_cvtsi128_si32(_mm_minpos_epu16(
                             _mm_min_epu16(_mm_unpacklo_epi8(a, z), _mm_unpackhi_epi8(a, z)))) &
                         0xFFFF;
        const __m128i nb = _mm_xor_si128(b, _mm_set1_epi8((char)255)); // max as 255 - min of the complement
        const int bmin = _mm_cvtsi128_si32(_mm_minpos_epu16(
                             _mm_min_epu16(_mm_unpacklo_epi8(nb, z), _mm_unpackhi_epi8(nb, z)))) &
                         0xFFFF;
        l = amin < l ? amin : l;
        m = 255 - bmin > m ? 255 - bmin : m;
    }
    return m - l;
}

void col_sum13_avx2(uint32_t *dst, const uint8_t *src, ptrdiff_t stride, int w)
{
    const int w16 = w & ~15;
    for (int x = 0; x < w16; x += 16) {
        __m256i s = _mm256_setzero_si256();
        for (int r = -6; r <= 6; r++)
            s = _mm256_add_epi16(
                s, _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(src + r * stride + x))));
        _mm256_storeu_si256((__m256i *)(dst + x), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)));
        _mm256_storeu_si256((__m256i *)(dst + x + 8), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)));
    }
    for (int x = w16; x < w; x++) {
        uint32_t s = 0;
        for (int r = -6; r <= 6; r++)
            s += src[r * stride + x];
        dst[x] = s;
    }
}

void col_sqsum13_avx2(uint32_t *dst, const uint8_t *src, ptrdiff_t stride, int w)
{
    const int w8 = w & ~7;
    for (int x = 0; x < w8; x += 8) {
        __m256i s = _mm256_setzero_si256();
        for (int r = -6; r <= 6; r++) {
            const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(src + r * stride + x)));
            s = _mm256_add_epi32(s, _mm256_madd_epi16(v, v));
        }
        _mm256_storeu_si256((__m256i *)(dst + x), s);
    }
    for (int x = w8; x < w; x++) {
        uint32_t s = 0;
        for (int r = -6; r <= 6; r++) {
            const uint32_t v = src[r * stride + x];
            s += v * v;
        }
        dst[x] = s;
    }
}

void comb_avx2(const uint8_t *src, ptrdiff_t stride, int w, int h, uint32_t sums[2])
{
    __m256i a1 = _mm256_setzero_si256(), a2 = a1;
    uint32_t s1 = 0, s2 = 0;
    const int w32 = w & ~31;
    for (int y = 0; y + 2 < h; y++) {
        const uint8_t *p = src + y * stride;
        for (int x = 0; x < w32; x += 32) {
            const __m256i v = _mm256_loadu_si256((const __m256i *)(p + x));
            a1 = _mm256_add_epi64(a1,
                                  _mm256_sad_epu8(v, _mm256_loadu_si256((const __m256i *)(p + stride + x))));
            a2 = _mm256_add_epi64(
                a2, _mm256_sad_epu8(v, _mm256_loadu_si256((const __m256i *)(p + 2 * stride + x))));
        }
        for (int x = w32; x < w; x++) {
            s1 += (uint32_t)abs(p[x] - p[stride + x]);
            s2 += (uint32_t)abs(p[x] - p[2 * stride + x]);
        }
    }
    sums[0] = s1 + (uint32_t)hsum64(a1);
    sums[1] = s2 + (uint32_t)hsum64(a2);
}

// Four rows added as 16-bit pairs, then pairs of pairs: 16 columns give four 4x4 sums.
void sums4x4_avx2(uint16_t *dst, const uint8_t *src, ptrdiff_t stride, int w, int h)
{
    const __m128i ones8 = _mm_set1_epi8(1), ones16 = _mm_set1_epi16(1);
    const int w16 = w & ~15;
    for (int by = 0; by < h; by += 4) {
        const uint8_t *p = src + by * stride;
        uint16_t *d = dst + (by >> 2) * LUMO_SUMS4X4_STRIDE;
        for (int x = 0; x < w16; x += 16) {
            __m128i s = _mm_setzero_si128();
            for (int y = 0; y < 4; y++)
                s = _mm_add_epi16(
                    s, _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + y * stride + x)), ones8));
            const __m128i q = _mm_madd_epi16(s, ones16);
            _mm_storel_epi64((__m128i *)(d + (x >> 2)), _mm_packus_epi32(q, q));
        }
        for (int bx = w16; bx < w; bx += 4) {
            uint32_t s = 0;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    s += p[y * stride + bx + x];
            d[bx >> 2] = (uint16_t)s;
        }
    }
}

} // namespace

void lumo_dist_stats_init_avx2(lumo_dist_fns_t *t)
{
    t->coef_count = coef_count_avx2;
    t->activity = activity_avx2;
    t->block_range = block_range_avx2;
    t->col_sum13 = col_sum13_avx2;
    t->col_sqsum13 = col_sqsum13_avx2;
    t->comb = comb_avx2;
    t->sums4x4 = sums4x4_avx2;
}
