// Quantisers with SSE4.2: eight coefficients per step in 16-bit lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/quant.h"

namespace {

// (a * b) >> s for 16-bit unsigned a, b and a result below 2^16.
template <int S> inline __m128i mul_shr(__m128i a, __m128i b)
{
    // For S between 0 and 16, the high and low halves of the 32-bit product are shifted and joined
    // into bits S..S+15. This is exact because the result is below 2^16.
    if constexpr (S == 16)
        return _mm_mulhi_epu16(a, b);
    else if constexpr (S == 0)
        return _mm_mullo_epi16(a, b);
    else
        return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epu16(a, b), 16 - S),
                            _mm_srli_epi16(_mm_mullo_epi16(a, b), S));
}

// Gives the same results as quantize_c, eight coefficients at a time. n must be a multiple of 8.
// Only zbin and round get the add-half-and-shift of log-scale K; the other rows are used as
// loaded.
template <int K>
int quantize_sse42(const int16_t *coeff, int n, const int16_t *iscan, const lumo_qparam_t *qp,
                   int16_t *qcoeff, int16_t *dqcoeff)
{
    // half is 0, 1 or 2 for K = 0, 1 or 2.
    const __m128i half = _mm_set1_epi16((1 << K) >> 1);
    const __m128i one = _mm_set1_epi16(1), lim = _mm_set1_epi16(32767);
    __m128i zb = _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128((const __m128i *)qp->p_zbin), half), K);
    __m128i rnd = _mm_srai_epi16(_mm_add_epi16(_mm_loadu_si128((const __m128i *)qp->p_round), half), K);
    __m128i quant = _mm_loadu_si128((const __m128i *)qp->p_quant);
    __m128i shift = _mm_loadu_si128((const __m128i *)qp->p_quant_shift);
    __m128i deq = _mm_loadu_si128((const __m128i *)qp->p_dequant);
    __m128i eob = _mm_setzero_si128();
    for (int i = 0; i < n; i += 8) {
        const __m128i c = _mm_loadu_si128((const __m128i *)(coeff + i));
        const __m128i a = _mm_abs_epi16(c); // unsigned from here on: |-32768| is 0x8000
        // Applies the 32767 clamp after a saturating add, as the scalar code does.
        const __m128i ap = _mm_min_epu16(_mm_adds_epu16(a, rnd), lim);
        // quant is signed (m - 2^16) and ap is at most 32767, so the signed high product equals
        // the scalar (ap * quant) >> 16.
        const __m128i tmp = _mm_add_epi16(_mm_mulhi_epi16(ap, quant), ap);
        // Keeps only lanes where a >= zb, compared as unsigned values.
        const __m128i keep = _mm_cmpeq_epi16(_mm_max_epu16(a, zb), a);
        const __m128i level = _mm_and_si128(mul_shr<16 - K>(tmp, shift), keep);
        const __m128i dq = mul_shr<K>(level, deq);
        _mm_storeu_si128((__m128i *)(qcoeff + i), _mm_sign_epi16(level, c));
        _mm_storeu_si128((__m128i *)(dqcoeff + i), _mm_sign_epi16(dq, c));
        // Lanes with a non-zero level feed their scan position plus one into the running maximum.
        const __m128i pos = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(iscan + i)), one);
        eob = _mm_max_epi16(eob, _mm_andnot_si128(_mm_cmpeq_epi16(level, _mm_setzero_si128()), pos));
        if (i == 0) { // lane 0 was DC; every later lane is AC
            // The selector 0x55 copies lane 1, the AC value, into lanes 0..3, and the unpack then
            // copies those into lanes 4..7.
            zb = _mm_shufflelo_epi16(zb, 0x55);
            zb = _mm_unpacklo_epi64(zb, zb);
            rnd = _mm_shufflelo_epi16(rnd, 0x55);
            rnd = _mm_unpacklo_epi64(rnd, rnd);
            // The unshifted rows are simply broadcast from entry 1.
            quant = _mm_set1_epi16(qp->p_quant[1]);
            shift = _mm_set1_epi16(qp->p_quant_shift[1]);
            deq = _mm_set1_epi16(qp->p_dequant[1]);
        }
    }
    // Finds the horizontal maximum by halving the span three times.
    eob = _mm_max_epi16(eob, _mm_srli_si128(eob, 8));
    eob = _mm_max_epi16(eob, _mm_srli_si128(eob, 4));
    eob = _mm_max_epi16(eob, _mm_srli_si128(eob, 2));
    return _mm_extract_epi16(eob, 0);
}

// Eight differences per step; each square pair from the multiply-add is at most 2^31, so it
// is read as unsigned. A step whose 16-bit difference overflows is summed plainly.
int64_t error_sse42(const int16_t *coeff, const int16_t *dqcoeff, int n)
{
    __m128i acc = _mm_setzero_si128();
    int64_t wide = 0;
    for (int i = 0; i < n; i += 8) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(coeff + i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(dqcoeff + i));
        const __m128i d = _mm_sub_epi16(a, b);
        // A mask of 0xFFFF means the wrapped and saturated differences agree in all eight lanes,
        // so none overflowed.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(d, _mm_subs_epi16(a, b))) != 0xFFFF) {
            for (int j = i; j < i + 8; j++) {
                const int64_t x = coeff[j] - dqcoeff[j];
                wide += x * x;
            }
            continue;
        }
        const __m128i sq = _mm_madd_epi16(d, d);
        // Zero-extends the low two pair sums, then the high two, to 64 bits.
        acc = _mm_add_epi64(acc, _mm_cvtepu32_epi64(sq));
        acc = _mm_add_epi64(acc, _mm_cvtepu32_epi64(_mm_srli_si128(sq, 8)));
    }
    return wide + _mm_cvtsi128_si64(acc) + _mm_extract_epi64(acc, 1);
}

} // namespace

void lumo_quant_init_sse42(lumo_quant_fns_t *t)
{
    // Replaces the error kernel and all three quantisers.
    t->error = error_sse42;
    t->quantize[0] = quantize_sse42<0>;
    t->quantize[1] = quantize_sse42<1>;
    t->quantize[2] = quantize_sse42<2>;
}
