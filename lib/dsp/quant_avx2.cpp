// Quantisers with AVX2: sixteen coefficients per step in 16-bit lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/quant.h"

namespace {

// (a * b) >> s for 16-bit unsigned a, b and a result below 2^16.
template <int S> inline __m256i mul_shr(__m256i a, __m256i b)
{
    // For S between 0 and 16, the result is bits S..S+15 of the 32-bit product. These are the high
    // half shifted left by 16 - S joined with the low half shifted right by S. The result is exact
    // because it is below 2^16.
    if constexpr (S == 16)
        return _mm256_mulhi_epu16(a, b);
    else if constexpr (S == 0)
        return _mm256_mullo_epi16(a, b);
    else
        return _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epu16(a, b), 16 - S),
                               _mm256_srli_epi16(_mm256_mullo_epi16(a, b), S));
}

// Lane 0 from the DC entry, lanes 1..15 from the AC entry.
inline __m256i dc_ac(const int16_t *row, int k)
{
    // half is added and the value shifted by k, as the scalar code does for zbin and round. For
    // example, zbin 13 with k = 2 becomes (13 + 2) >> 2 = 3, and k = 0 leaves the entry unchanged.
    const int half = (1 << k) >> 1;
    const __m128i lo = _mm_sra_epi16(
        _mm_add_epi16(_mm_loadu_si128((const __m128i *)row), _mm_set1_epi16(half)), _mm_cvtsi32_si128(k));
    // The upper half is all AC, ready to be copied over the lower half after the first step.
    const __m128i hi = _mm_set1_epi16((int16_t)((row[1] + half) >> k));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Gives the same results as quantize_c, sixteen coefficients at a time. n must be a multiple of
// 16.
template <int K>
int quantize_avx2(const int16_t *coeff, int n, const int16_t *iscan, const lumo_qparam_t *qp, int16_t *qcoeff,
                  int16_t *dqcoeff)
{
    const __m256i one = _mm256_set1_epi16(1), lim = _mm256_set1_epi16(32767);
    __m256i zb = dc_ac(qp->p_zbin, K), rnd = dc_ac(qp->p_round, K);
    __m256i quant = dc_ac(qp->p_quant, 0), shift = dc_ac(qp->p_quant_shift, 0), deq = dc_ac(qp->p_dequant, 0);
    __m256i eob = _mm256_setzero_si256();
    for (int i = 0; i < n; i += 16) {
        const __m256i c = _mm256_loadu_si256((const __m256i *)(coeff + i));
        const __m256i a = _mm256_abs_epi16(c); // unsigned from here on: |-32768| is 0x8000
        // The saturating add caps at 65535 and the minimum brings the value down to 32767,
        // matching the scalar clamp.
        const __m256i ap = _mm256_min_epu16(_mm256_adds_epu16(a, rnd), lim);
        // quant is the signed entry m - 2^16 and ap is at most 32767, so the signed high multiply
        // equals the scalar (ap * quant) >> 16.
        const __m256i tmp = _mm256_add_epi16(_mm256_mulhi_epi16(ap, quant), ap);
        // Tests a >= zb as unsigned values, since the maximum equals a only in that case.
        const __m256i keep = _mm256_cmpeq_epi16(_mm256_max_epu16(a, zb), a);
        const __m256i level = _mm256_and_si256(mul_shr<16 - K>(tmp, shift), keep);
        const __m256i dq = mul_shr<K>(level, deq);
        // sign applies the sign of c to each lane, and a zero c gives zero either way.
        _mm256_storeu_si256((__m256i *)(qcoeff + i), _mm256_sign_epi16(level, c));
        _mm256_storeu_si256((__m256i *)(dqcoeff + i), _mm256_sign_epi16(dq, c));
        const __m256i pos = _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(iscan + i)), one);
        // Only lanes with a non-zero level contribute iscan + 1; all other lanes contribute 0.
        eob = _mm256_max_epi16(eob,
                               _mm256_andnot_si256(_mm256_cmpeq_epi16(level, _mm256_setzero_si256()), pos));
        if (i == 0) { // lane 0 was DC; every later lane is AC
            // The selector 0xEE copies the all-AC upper 128 bits into both halves.
            zb = _mm256_permute4x64_epi64(zb, 0xEE);
            rnd = _mm256_permute4x64_epi64(rnd, 0xEE);
            quant = _mm256_permute4x64_epi64(quant, 0xEE);
            shift = _mm256_permute4x64_epi64(shift, 0xEE);
            deq = _mm256_permute4x64_epi64(deq, 0xEE);
        }
    }
    // Reduces the sixteen lanes to their horizontal maximum.
    __m128i m = _mm_max_epi16(_mm256_castsi256_si128(eob), _mm256_extracti128_si256(eob, 1));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 8));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 4));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 2));
    return _mm_extract_epi16(m, 0);
}

// Sixteen differences per step; each square pair from the multiply-add is at most 2^31, so it
// is read as unsigned. A step whose 16-bit difference overflows is summed plainly.
int64_t error_avx2(const int16_t *coeff, const int16_t *dqcoeff, int n)
{
    __m256i acc = _mm256_setzero_si256();
    int64_t wide = 0;
    for (int i = 0; i < n; i += 16) {
        const __m256i a = _mm256_loadu_si256((const __m256i *)(coeff + i));
        const __m256i b = _mm256_loadu_si256((const __m256i *)(dqcoeff + i));
        const __m256i d = _mm256_sub_epi16(a, b);
        // The wrapping and saturating differences agree in every lane only when no difference
        // overflowed 16 bits. The value -1 means all 32 mask bits are set.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(d, _mm256_subs_epi16(a, b))) != -1) {
            for (int j = i; j < i + 16; j++) {
                const int64_t x = coeff[j] - dqcoeff[j];
                wide += x * x;
            }
            continue;
        }
        const __m256i sq = _mm256_madd_epi16(d, d);
        // Each 32-bit pair sum is zero-extended to 64 bits before it is added.
        acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq)));
        acc = _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq, 1)));
    }
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return wide + _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}

} // namespace

void lumo_quant_init_avx2(lumo_quant_fns_t *t)
{
    // Replaces the error kernel and all three quantisers.
    t->error = error_avx2;
    t->quantize[0] = quantize_avx2<0>;
    t->quantize[1] = quantize_avx2<1>;
    t->quantize[2] = quantize_avx2<2>;
}
