// CDEF kernels, AVX2: direction search with shifted partial sums, block filters over 16 samples
// (two 8-wide or four 4-wide rows) per step.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cdef.h"

namespace {

// Sum of the eight 32-bit lanes.
static inline int32_t hsum32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return _mm_cvtsi128_si32(s);
}

// Sum over 16 lanes (lo: lanes 0..7, hi: 8..15) of partial^2 * weight.
static inline int32_t wsq(__m128i lo, __m128i hi, const int32_t *w)
{
    const __m256i a = _mm256_cvtepi16_epi32(lo), b = _mm256_cvtepi16_epi32(hi);
    const __m256i sa = _mm256_mullo_epi32(_mm256_mullo_epi32(a, a), _mm256_loadu_si256((const __m256i *)w));
    const __m256i sb = _mm256_mullo_epi32(_mm256_mullo_epi32(b, b), _mm256_loadu_si256((const __m256i *)(w + 8)));
    return hsum32(_mm256_add_epi32(sa, sb));
}

// Adds v (8 lanes) shifted up by s lanes (0..8) into the 16-lane accumulator lo:hi.
static inline void add_shifted(__m128i &lo, __m128i &hi, __m128i v, int s)
{
    // A byte shift needs an immediate count: dispatch on s.
    switch (s) {
#define LUMO_SH(k)                                                                                               \
    case k:                                                                                                      \
        lo = _mm_add_epi16(lo, _mm_slli_si128(v, 2 * k));                                                        \
        hi = _mm_add_epi16(hi, _mm_srli_si128(v, 16 - 2 * k));                                                   \
        break;
        LUMO_SH(1) LUMO_SH(2) LUMO_SH(3) LUMO_SH(4) LUMO_SH(5) LUMO_SH(6) LUMO_SH(7)
#undef LUMO_SH
    case 0: lo = _mm_add_epi16(lo, v); break;
    default: hi = _mm_add_epi16(hi, v); break;
    }
}

alignas(32) const int32_t kW04[16] = {840, 420, 280, 210, 168, 140, 120, 105, 120, 140, 168, 210, 280, 420, 840, 0};
alignas(32) const int32_t kW26[16] = {105, 105, 105, 105, 105, 105, 105, 105, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(32) const int32_t kWOdd[16] = {420, 210, 140, 105, 105, 105, 105, 105, 140, 210, 420, 0, 0, 0, 0, 0};

int dir_avx2(const uint8_t *src, ptrdiff_t stride, uint32_t *var)
{
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i rev = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i row[8];
    for (int i = 0; i < 8; i++)
        row[i] = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(src + i * stride))), k128);
    __m128i p0l = _mm_setzero_si128(), p0h = p0l, p4l = p0l, p4h = p0l, p1l = p0l, p1h = p0l, p3l = p0l, p3h = p0l;
    __m128i p5l = p0l, p5h = p0l, p7l = p0l, p7h = p0l, p6 = p0l;
    alignas(16) int16_t p2[8];
    for (int i = 0; i < 8; i++) {
        const __m128i r = row[i], rr = _mm_shuffle_epi8(r, rev);
        add_shifted(p0l, p0h, r, i);
        add_shifted(p4l, p4h, rr, i);
        // pair sums j/2 = 0..3, then reversed for partial 3
        const __m128i pr = _mm_packs_epi32(_mm_madd_epi16(r, ones), _mm_setzero_si128());
        const __m128i prr = _mm_shufflelo_epi16(pr, 0x1b);
        add_shifted(p1l, p1h, pr, i);
        add_shifted(p3l, p3h, prr, i);
        p6 = _mm_add_epi16(p6, r);
        __m128i h = _mm_add_epi32(_mm_madd_epi16(r, ones), _mm_setzero_si128());
        h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
        h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
        p2[i] = (int16_t)_mm_cvtsi128_si32(h);
    }
    for (int m = 0; m < 4; m++) {
        const __m128i pair = _mm_add_epi16(row[2 * m], row[2 * m + 1]);
        add_shifted(p5l, p5h, pair, 3 - m);
        add_shifted(p7l, p7h, pair, m);
    }
    int32_t cost[8];
    const __m128i z = _mm_setzero_si128();
    cost[0] = wsq(p0l, p0h, kW04);
    cost[4] = wsq(p4l, p4h, kW04);
    cost[2] = wsq(_mm_load_si128((const __m128i *)p2), z, kW26);
    cost[6] = wsq(p6, z, kW26);
    cost[1] = wsq(p1l, p1h, kWOdd);
    cost[3] = wsq(p3l, p3h, kWOdd);
    cost[5] = wsq(p5l, p5h, kWOdd);
    cost[7] = wsq(p7l, p7h, kWOdd);
    int best = 0;
    int32_t best_cost = 0;
    for (int i = 0; i < 8; i++)
        if (cost[i] > best_cost) best_cost = cost[i], best = i;
    *var = (uint32_t)(best_cost - cost[(best + 4) & 7]) >> 10;
    return best;
}

static inline int floor_log2(int v)
{
    int r = 0;
    while (v > 1) v >>= 1, r++;
    return r;
}

// 16 input samples starting at p: two rows of 8 (W 8) or four rows of 4 (W 4).
template <int W>
static inline __m256i load16(const uint16_t *p)
{
    constexpr ptrdiff_t S = LUMO_CDEF_TMP_STRIDE;
    if constexpr (W == 8) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p)),
                                       _mm_loadu_si128((const __m128i *)(p + S)), 1);
    } else {
        const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)p),
                                             _mm_loadl_epi64((const __m128i *)(p + S)));
        const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(p + 2 * S)),
                                             _mm_loadl_epi64((const __m128i *)(p + 3 * S)));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
}

static inline __m256i constrain(__m256i diff, __m256i thr, __m128i shift)
{
    const __m256i ad = _mm256_abs_epi16(diff);
    const __m256i t = _mm256_max_epi16(_mm256_setzero_si256(), _mm256_sub_epi16(thr, _mm256_srl_epi16(ad, shift)));
    return _mm256_sign_epi16(_mm256_min_epi16(ad, t), diff);
}

template <int W, int H>
void filter_avx2(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec, int dir, int damping)
{
    constexpr ptrdiff_t S = LUMO_CDEF_TMP_STRIDE;
    constexpr int RPV = 16 / W; // rows per vector
    const __m256i none = _mm256_set1_epi16((short)LUMO_CDEF_NONE);
    const __m256i vpri = _mm256_set1_epi16((short)pri), vsec = _mm256_set1_epi16((short)sec);
    const int pa = pri ? (damping - floor_log2(pri) > 0 ? damping - floor_log2(pri) : 0) : 0;
    const int sa = sec ? (damping - floor_log2(sec) > 0 ? damping - floor_log2(sec) : 0) : 0;
    const __m128i psh = _mm_cvtsi32_si128(pa), ssh = _mm_cvtsi32_si128(sa);
    const __m256i pt0 = _mm256_set1_epi16((pri & 1) ? 3 : 4), pt1 = _mm256_set1_epi16((pri & 1) ? 3 : 2);
    const __m256i st0 = _mm256_set1_epi16(2);
    ptrdiff_t po[2], s0[2], s1[2];
    for (int k = 0; k < 2; k++) {
        po[k] = lumo_cdef_directions[dir][k][0] * S + lumo_cdef_directions[dir][k][1];
        s0[k] = lumo_cdef_directions[(dir + 2) & 7][k][0] * S + lumo_cdef_directions[(dir + 2) & 7][k][1];
        s1[k] = lumo_cdef_directions[(dir + 6) & 7][k][0] * S + lumo_cdef_directions[(dir + 6) & 7][k][1];
    }
    for (int y = 0; y < H; y += RPV) {
        const uint16_t *c = tmp + y * S;
        const __m256i x = load16<W>(c);
        __m256i sum = _mm256_setzero_si256(), mx = x, mn = x;
        for (int k = 0; k < 2; k++) {
            const ptrdiff_t offs[6] = {po[k], -po[k], s0[k], -s0[k], s1[k], -s1[k]};
            for (int t = 0; t < 6; t++) {
                const __m256i p = load16<W>(c + offs[t]);
                const __m256i d = _mm256_sub_epi16(p, x);
                __m256i v;
                if (t < 2) v = _mm256_mullo_epi16(k ? pt1 : pt0, constrain(d, vpri, psh));
                else v = k ? constrain(d, vsec, ssh) : _mm256_mullo_epi16(st0, constrain(d, vsec, ssh));
                sum = _mm256_add_epi16(sum, v);
                mx = _mm256_max_epi16(mx, _mm256_andnot_si256(_mm256_cmpeq_epi16(p, none), p));
                mn = _mm256_min_epi16(mn, p);
            }
        }
        // x + ((8 + sum - (sum < 0)) >> 4), clipped to the range of the taps used
        const __m256i neg = _mm256_cmpgt_epi16(_mm256_setzero_si256(), sum);
        __m256i r = _mm256_add_epi16(x, _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, neg),
                                                                            _mm256_set1_epi16(8)), 4));
        r = _mm256_max_epi16(_mm256_min_epi16(r, mx), mn);
        const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        if constexpr (W == 8) {
            _mm_storel_epi64((__m128i *)(dst + y * stride), b);
            _mm_storel_epi64((__m128i *)(dst + (y + 1) * stride), _mm_srli_si128(b, 8));
        } else {
            alignas(16) uint8_t t[16];
            _mm_store_si128((__m128i *)t, b);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) dst[(y + i) * stride + j] = t[4 * i + j];
        }
    }
}

} // namespace

void lumo_cdef_init_avx2(lumo_cdef_fns_t *t)
{
    t->dir = dir_avx2;
    t->filter[LUMO_CDEF_8X8] = filter_avx2<8, 8>;
    t->filter[LUMO_CDEF_4X8] = filter_avx2<4, 8>;
    t->filter[LUMO_CDEF_4X4] = filter_avx2<4, 4>;
}
