// CDEF kernels, AVX2: direction search with shifted partial sums, block filters over 16 samples
// (two 8-wide or four 4-wide rows) per step, strength selection over four chroma candidates per step.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/cdef.h"
#include "dsp/cdef_sse_inl.h"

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
    const __m256i sb =
        _mm256_mullo_epi32(_mm256_mullo_epi32(b, b), _mm256_loadu_si256((const __m256i *)(w + 8)));
    return hsum32(_mm256_add_epi32(sa, sb));
}

// A lambda (not a function pointer) so the weighted squares inline into the search.
int dir_avx2(const uint8_t *src, ptrdiff_t stride, uint32_t *var)
{
    return cdef_dir_sse(src, stride, var,
                        [](__m128i lo, __m128i hi, const int32_t *w) { return wsq(lo, hi, w); });
}

static inline int floor_log2(int v)
{
    int r = 0;
    while (v > 1)
        v >>= 1, r++;
    return r;
}

// 16 input samples starting at p: two rows of 8 (W 8) or four rows of 4 (W 4).
template <int W> static inline __m256i load16(const uint16_t *p)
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
    const __m256i t =
        _mm256_max_epi16(_mm256_setzero_si256(), _mm256_sub_epi16(thr, _mm256_srl_epi16(ad, shift)));
    return _mm256_sign_epi16(_mm256_min_epi16(ad, t), diff);
}

// Which taps a block filter applies: TAPS_PRI, TAPS_SEC or both. With one kind of taps alone the
// weights add up to 12 < 16, so the result stays between the smallest and largest available tap
// of that kind and the clip to the range of all taps cannot change it: those variants skip the
// other kind's loads and the clip.
enum { TAPS_PRI = 1, TAPS_SEC = 2 };

template <int W, int H, int TAPS>
void filter_taps_avx2(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec, int dir,
                      int damping)
{
    constexpr ptrdiff_t S = LUMO_CDEF_TMP_STRIDE;
    constexpr int RPV = 16 / W; // rows per vector
    constexpr bool CLIP = TAPS == (TAPS_PRI | TAPS_SEC);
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
    constexpr int T0 = (TAPS & TAPS_PRI) ? 0 : 2, T1 = (TAPS & TAPS_SEC) ? 6 : 2;
    for (int y = 0; y < H; y += RPV) {
        const uint16_t *c = tmp + y * S;
        const __m256i x = load16<W>(c);
        __m256i sum = _mm256_setzero_si256(), mx = x, mn = x;
        for (int k = 0; k < 2; k++) {
            const ptrdiff_t offs[6] = {po[k], -po[k], s0[k], -s0[k], s1[k], -s1[k]};
            for (int t = T0; t < T1; t++) {
                const __m256i p = load16<W>(c + offs[t]);
                const __m256i d = _mm256_sub_epi16(p, x);
                __m256i v;
                if (t < 2)
                    v = _mm256_mullo_epi16(k ? pt1 : pt0, constrain(d, vpri, psh));
                else
                    v = k ? constrain(d, vsec, ssh) : _mm256_mullo_epi16(st0, constrain(d, vsec, ssh));
                sum = _mm256_add_epi16(sum, v);
                if constexpr (CLIP) {
                    mx = _mm256_max_epi16(mx, _mm256_andnot_si256(_mm256_cmpeq_epi16(p, none), p));
                    mn = _mm256_min_epi16(mn, p);
                }
            }
        }
        // x + ((8 + sum - (sum < 0)) >> 4), clipped to the range of the taps used
        const __m256i neg = _mm256_cmpgt_epi16(_mm256_setzero_si256(), sum);
        __m256i r = _mm256_add_epi16(
            x, _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(sum, neg), _mm256_set1_epi16(8)), 4));
        if constexpr (CLIP)
            r = _mm256_max_epi16(_mm256_min_epi16(r, mx), mn);
        const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        if constexpr (W == 8) {
            _mm_storel_epi64((__m128i *)(dst + y * stride), b);
            _mm_storel_epi64((__m128i *)(dst + (y + 1) * stride), _mm_srli_si128(b, 8));
        } else {
            alignas(16) uint8_t t[16];
            _mm_store_si128((__m128i *)t, b);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    dst[(y + i) * stride + j] = t[4 * i + j];
        }
    }
}

// Both strengths 0 leave every sample as it is.
template <int W, int H>
void filter_avx2(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec, int dir, int damping)
{
    if (pri && sec)
        filter_taps_avx2<W, H, TAPS_PRI | TAPS_SEC>(dst, stride, tmp, pri, sec, dir, damping);
    else if (pri)
        filter_taps_avx2<W, H, TAPS_PRI>(dst, stride, tmp, pri, sec, dir, damping);
    else if (sec)
        filter_taps_avx2<W, H, TAPS_SEC>(dst, stride, tmp, pri, sec, dir, damping);
    else
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                dst[y * stride + x] = (uint8_t)tmp[y * LUMO_CDEF_TMP_STRIDE + x];
}

// Unsigned 64-bit minimum through a signed compare of biased values.
static inline __m256i min_u64(__m256i a, __m256i b)
{
    const __m256i bias = _mm256_set1_epi64x(INT64_MIN);
    const __m256i gt = _mm256_cmpgt_epi64(_mm256_xor_si256(a, bias), _mm256_xor_si256(b, bias));
    return _mm256_blendv_epi8(a, b, gt);
}

// The best pair given each block's best error with the pairs already picked: four chroma
// candidates per step. Pairs are compared in luma-major order, so the first minimum wins as in the
// plain kernel; a step stops early once all its partial totals reach the best total.
uint64_t pick_pair_avx2(const uint64_t *ey, const uint64_t *euv, int nb, int nc, const uint64_t *best,
                        uint8_t *luma, uint8_t *chroma)
{
    const __m256i bias = _mm256_set1_epi64x(INT64_MIN);
    uint64_t best_total = UINT64_MAX;
    for (int l = 0; l < nc; l++)
        for (int c0 = 0; c0 < nc; c0 += 4) {
            const int lanes = nc - c0 < 4 ? nc - c0 : 4;
            const __m256i lane_mask =
                _mm256_cmpgt_epi64(_mm256_set1_epi64x(lanes), _mm256_setr_epi64x(0, 1, 2, 3));
            __m256i tot = _mm256_setzero_si256();
            for (int b = 0; b < nb; b++) {
                const __m256i u =
                    lanes == 4 ? _mm256_loadu_si256((const __m256i *)(euv + b * nc + c0))
                               : _mm256_maskload_epi64((const long long *)(euv + b * nc + c0), lane_mask);
                const __m256i e = _mm256_add_epi64(_mm256_set1_epi64x((long long)ey[b * nc + l]), u);
                tot = _mm256_add_epi64(tot, min_u64(e, _mm256_set1_epi64x((long long)best[b])));
                if ((b & 7) == 7) {
                    // Lanes still below the best total; none left means no pair of this step wins.
                    const __m256i below =
                        _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_set1_epi64x((long long)best_total), bias),
                                           _mm256_xor_si256(tot, bias));
                    if (!_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(below, lane_mask))))
                        break;
                }
            }
            alignas(32) uint64_t t[4];
            _mm256_store_si256((__m256i *)t, tot);
            for (int k = 0; k < lanes; k++)
                if (t[k] < best_total) {
                    best_total = t[k];
                    *luma = (uint8_t)l;
                    *chroma = (uint8_t)(c0 + k);
                }
        }
    return best_total;
}

void block_best(const uint64_t *ey, const uint64_t *euv, int nb, int nc, int n, const uint8_t *luma,
                const uint8_t *chroma, uint64_t *best)
{
    for (int b = 0; b < nb; b++) {
        uint64_t m = UINT64_MAX;
        for (int i = 0; i < n; i++) {
            const uint64_t e = ey[b * nc + luma[i]] + euv[b * nc + chroma[i]];
            m = e < m ? e : m;
        }
        best[b] = m;
    }
}

uint64_t select_avx2(const uint64_t *ey, const uint64_t *euv, int nb, int nc, int n, uint8_t *luma,
                     uint8_t *chroma, uint64_t *best)
{
    uint64_t total = 0;
    for (int i = 0; i < n; i++) {
        block_best(ey, euv, nb, nc, i, luma, chroma, best);
        total = pick_pair_avx2(ey, euv, nb, nc, best, &luma[i], &chroma[i]);
    }
    for (int it = 0; it < 4 * n; it++) {
        for (int i = 0; i + 1 < n; i++)
            luma[i] = luma[i + 1], chroma[i] = chroma[i + 1];
        block_best(ey, euv, nb, nc, n - 1, luma, chroma, best);
        total = pick_pair_avx2(ey, euv, nb, nc, best, &luma[n - 1], &chroma[n - 1]);
    }
    return total;
}

} // namespace

void lumo_cdef_init_avx2(lumo_cdef_fns_t *t)
{
    t->dir = dir_avx2;
    t->select = select_avx2;
    t->filter[LUMO_CDEF_8X8] = filter_avx2<8, 8>;
    t->filter[LUMO_CDEF_4X8] = filter_avx2<4, 8>;
    t->filter[LUMO_CDEF_4X4] = filter_avx2<4, 4>;
}
