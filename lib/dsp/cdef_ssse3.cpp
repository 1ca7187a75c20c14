// CDEF kernels, SSSE3: block filters over 8 samples (one 8-wide or two 4-wide rows) per step.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/cdef.h"
#include "dsp/cdef_sse_inl.h"

namespace {

// Same as the plain kernel's, so the damping shifts match its constrain.
static inline int floor_log2(int v)
{
    int r = 0;
    while (v > 1)
        v >>= 1, r++;
    return r;
}

// W 8 loads one row of 8 samples; W 4 stacks two rows of 4, the first in lanes 0..3 and the next
// in lanes 4..7.
template <int W> static inline __m128i load8(const uint16_t *p)
{
    if constexpr (W == 8)
        return _mm_loadu_si128((const __m128i *)p);
    else
        return _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)p),
                                  _mm_loadl_epi64((const __m128i *)(p + LUMO_CDEF_TMP_STRIDE)));
}

// Vector form of the plain constrain with the damping shift precomputed: thr 0 makes thr - (|diff|
// >> shift) at most 0, so the max with 0 yields 0 like the plain early return, and _mm_sign_epi16
// restores diff's sign, giving 0 where diff is 0.
static inline __m128i constrain(__m128i diff, __m128i thr, __m128i shift)
{
    const __m128i ad = _mm_abs_epi16(diff);
    const __m128i t = _mm_max_epi16(_mm_setzero_si128(), _mm_sub_epi16(thr, _mm_srl_epi16(ad, shift)));
    return _mm_sign_epi16(_mm_min_epi16(ad, t), diff);
}

// Sum over 16 lanes (lo: lanes 0..7, hi: 8..15) of partial^2 * weight. Squares are below 2^21 and
// weights below 2^10, so the unsigned 32x32 products are exact; the 64-bit total is kept to its low
// 32 bits, as the plain kernel's 32-bit sum.
static inline int32_t wsq_ssse3(__m128i lo, __m128i hi, const int32_t *w)
{
    const __m128i z = _mm_setzero_si128();
    __m128i acc = z;
    const __m128i v[2] = {lo, hi};
    for (int k = 0; k < 4; k++) {
        // Interleaving with zeros turns each 32-bit lane into a (partial, 0) pair, so madd yields
        // that partial's square with its sign handled; k walks lanes 0..3 and 4..7 of lo, then of
        // hi.
        const __m128i half = k & 1 ? _mm_unpackhi_epi16(v[k >> 1], z) : _mm_unpacklo_epi16(v[k >> 1], z);
        const __m128i sq = _mm_madd_epi16(half, half);
        const __m128i wk = _mm_loadu_si128((const __m128i *)(w + 4 * k));
        // _mm_mul_epu32 multiplies only the even 32-bit lanes; the 64-bit shifts bring lanes 1 and
        // 3 down for the second product.
        acc = _mm_add_epi64(acc, _mm_mul_epu32(sq, wk));
        acc = _mm_add_epi64(acc, _mm_mul_epu32(_mm_srli_epi64(sq, 32), _mm_srli_epi64(wk, 32)));
    }
    // Folds the two 64-bit halves together before the low 32 bits are kept.
    acc = _mm_add_epi64(acc, _mm_srli_si128(acc, 8));
    return (int32_t)(uint32_t)_mm_cvtsi128_si32(acc);
}

int dir_ssse3(const uint8_t *src, ptrdiff_t stride, uint32_t *var)
{
    return cdef_dir_sse(src, stride, var,
                        [](__m128i lo, __m128i hi, const int32_t *w) { return wsq_ssse3(lo, hi, w); });
}

// Same arithmetic as the plain filter, 8 samples per step. Unavailable taps are not skipped as
// there: their sum terms damp to 0 and the clip masks them out.
template <int W, int H>
void filter_ssse3(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec, int dir, int damping)
{
    constexpr ptrdiff_t S = LUMO_CDEF_TMP_STRIDE;
    // One row per step for W 8, two for W 4.
    constexpr int RPV = 8 / W; // rows per vector
    const __m128i none = _mm_set1_epi16((short)LUMO_CDEF_NONE);
    const __m128i vpri = _mm_set1_epi16((short)pri), vsec = _mm_set1_epi16((short)sec);
    // The shift is max(0, damping - floor_log2(strength)), e.g. pri 6 with damping 5 gives 5 - 2 =
    // 3; a zero strength gets shift 0, and constrain then yields 0 regardless.
    const int pa = pri ? (damping - floor_log2(pri) > 0 ? damping - floor_log2(pri) : 0) : 0;
    const int sa = sec ? (damping - floor_log2(sec) > 0 ? damping - floor_log2(sec) : 0) : 0;
    const __m128i psh = _mm_cvtsi32_si128(pa), ssh = _mm_cvtsi32_si128(sa);
    const __m128i pt0 = _mm_set1_epi16((pri & 1) ? 3 : 4), pt1 = _mm_set1_epi16((pri & 1) ? 3 : 2);
    ptrdiff_t po[2], s0[2], s1[2];
    for (int k = 0; k < 2; k++) {
        po[k] = lumo_cdef_directions[dir][k][0] * S + lumo_cdef_directions[dir][k][1];
        s0[k] = lumo_cdef_directions[(dir + 2) & 7][k][0] * S + lumo_cdef_directions[(dir + 2) & 7][k][1];
        s1[k] = lumo_cdef_directions[(dir + 6) & 7][k][0] * S + lumo_cdef_directions[(dir + 6) & 7][k][1];
    }
    for (int y = 0; y < H; y += RPV) {
        const uint16_t *c = tmp + y * S;
        const __m128i x = load8<W>(c);
        __m128i sum = _mm_setzero_si128(), mx = x, mn = x;
        for (int k = 0; k < 2; k++) {
            const ptrdiff_t offs[6] = {po[k], -po[k], s0[k], -s0[k], s1[k], -s1[k]};
            // t 0..1 are the primary taps along dir, 2..5 the secondary ones along dir + 2 and dir
            // + 6.
            for (int t = 0; t < 6; t++) {
                const __m128i p = load8<W>(c + offs[t]);
                const __m128i d = _mm_sub_epi16(p, x);
                __m128i v;
                if (t < 2)
                    v = _mm_mullo_epi16(k ? pt1 : pt0, constrain(d, vpri, psh));
                else
                    v = k ? constrain(d, vsec, ssh) : _mm_slli_epi16(constrain(d, vsec, ssh), 1);
                // The 16-bit sum has room: with pri up to 15 and sec up to 4, each kind's weights
                // total 12, bounding |sum| by 15 * 12 + 4 * 12 = 228.
                sum = _mm_add_epi16(sum, v);
                // andnot zeroes unavailable lanes so they cannot raise mx, which starts at x >= 0;
                // mn needs no mask because that value exceeds every 8-bit sample.
                mx = _mm_max_epi16(mx, _mm_andnot_si128(_mm_cmpeq_epi16(p, none), p));
                mn = _mm_min_epi16(mn, p);
            }
        }
        // neg is -1 where sum < 0, reproducing the plain rounding (8 + sum - (sum < 0)) >> 4 with
        // an arithmetic shift.
        const __m128i neg = _mm_cmpgt_epi16(_mm_setzero_si128(), sum);
        __m128i r =
            _mm_add_epi16(x, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sum, neg), _mm_set1_epi16(8)), 4));
        r = _mm_max_epi16(_mm_min_epi16(r, mx), mn);
        // Packs to bytes with unsigned saturation; both halves are r, and only the low 8 bytes are
        // stored.
        const __m128i b = _mm_packus_epi16(r, r);
        if constexpr (W == 8) {
            _mm_storel_epi64((__m128i *)(dst + y * stride), b);
        } else {
            // For W 4, bytes 0..3 hold row y and bytes 4..7 row y + 1, each written out byte by
            // byte.
            const uint32_t lo = (uint32_t)_mm_cvtsi128_si32(b),
                           hi = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(b, 4));
            for (int j = 0; j < 4; j++) {
                dst[y * stride + j] = (uint8_t)(lo >> (8 * j));
                dst[(y + 1) * stride + j] = (uint8_t)(hi >> (8 * j));
            }
        }
    }
}

} // namespace

// Replaces dir and the three block filters; select keeps whatever was set before, the plain kernel
// when called from lumo_cdef_init.
void lumo_cdef_init_ssse3(lumo_cdef_fns_t *t)
{
    t->dir = dir_ssse3;
    t->filter[LUMO_CDEF_8X8] = filter_ssse3<8, 8>;
    t->filter[LUMO_CDEF_4X8] = filter_ssse3<4, 8>;
    t->filter[LUMO_CDEF_4X4] = filter_ssse3<4, 4>;
}
