// Residual, reconstruction and coefficient statistics with AVX2: blocks 16 and more wide.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/residual.h"

namespace {

// Zero-extends 16 bytes to 16 int16 lanes, so a difference of two such loads cannot wrap: src 10
// minus pred 250 stores -240.
inline __m256i load16_u8(const uint8_t *p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
}

template <int W, int H>
void residual_avx2(const uint8_t *src, ptrdiff_t ss, const uint8_t *pred, ptrdiff_t ps, int16_t *res,
                   ptrdiff_t rs)
{
    // Each row is handled in steps of 16 samples, so W must be a multiple of 16.
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j += 16)
            _mm256_storeu_si256((__m256i *)(res + i * rs + j),
                                _mm256_sub_epi16(load16_u8(src + i * ss + j), load16_u8(pred + i * ps + j)));
}

template <int W, int H>
void recon_avx2(const uint8_t *pred, ptrdiff_t ps, const int16_t *res, ptrdiff_t rs, uint8_t *dst,
                ptrdiff_t ds)
{
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j += 16) {
            // The saturating add keeps a sum outside the int16 range from wrapping before the
            // pack.
            const __m256i v = _mm256_adds_epi16(load16_u8(pred + i * ps + j),
                                                _mm256_loadu_si256((const __m256i *)(res + i * rs + j)));
            // Packs lanes 0..7 and then lanes 8..15 to bytes with unsigned saturation, which keeps
            // the lane order: pred 250 plus residual 20 stores 255, and a negative sum stores 0.
            const __m128i p = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            _mm_storeu_si128((__m128i *)(dst + i * ds + j), p);
        }
}

template <int W, int H> int count_above_avx2(const int16_t *res, ptrdiff_t rs, int thr)
{
    // A thr above 32767 is capped so the int16 broadcast cannot wrap.
    const __m256i t = _mm256_set1_epi16((int16_t)(thr > 32767 ? 32767 : thr));
    int n = 0;
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j += 16) {
            const __m256i a = _mm256_abs_epi16(_mm256_loadu_si256((const __m256i *)(res + i * rs + j)));
            // movemask gives one bit per byte, so every 16-bit lane above t sets two bits.
            n += __builtin_popcount((uint32_t)_mm256_movemask_epi8(_mm256_cmpgt_epi16(a, t)));
        }
    // Three lanes above thr give six mask bits, which halve to 3.
    return n / 2; // two mask bits per 16-bit lane
}

// Returns one plus the largest iscan entry of any nonzero coefficient, or 0 when all are zero; n
// is read in steps of 16. Example: nonzero coefficients at scan positions 0 and 5 give 6.
int eob_avx2(const int16_t *coef, int n, const int16_t *iscan)
{
    const __m256i one = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    __m256i m = zero;
    for (int i = 0; i < n; i += 16) {
        const __m256i c = _mm256_loadu_si256((const __m256i *)(coef + i));
        const __m256i pos = _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(iscan + i)), one);
        // andnot keeps pos only in lanes whose coefficient is nonzero; the other lanes become 0
        // and cannot win the max.
        m = _mm256_max_epi16(m, _mm256_andnot_si256(_mm256_cmpeq_epi16(c, zero), pos));
    }
    // Folds the two halves together, then shifts by 8, 4 and 2 bytes, so lane 0 ends up holding
    // the maximum of all 16 lanes.
    __m128i r = _mm_max_epi16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    r = _mm_max_epi16(r, _mm_srli_si128(r, 8));
    r = _mm_max_epi16(r, _mm_srli_si128(r, 4));
    r = _mm_max_epi16(r, _mm_srli_si128(r, 2));
    return _mm_extract_epi16(r, 0);
}

uint32_t coef_abs_sum_avx2(const int16_t *coef, int n)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i s = zero;
    for (int i = 0; i < n; i += 16) {
        const __m256i a = _mm256_abs_epi16(_mm256_loadu_si256((const __m256i *)(coef + i))); // unsigned
        // Unpacking against zero widens each absolute value to 32 bits before the add, so a lane's
        // running sum can pass 65535.
        s = _mm256_add_epi32(
            s, _mm256_add_epi32(_mm256_unpacklo_epi16(a, zero), _mm256_unpackhi_epi16(a, zero)));
    }
    __m128i r = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    r = _mm_add_epi32(r, _mm_srli_si128(r, 8));
    r = _mm_add_epi32(r, _mm_srli_si128(r, 4));
    return (uint32_t)_mm_cvtsi128_si32(r);
}

template <size_t T> void fill_one(lumo_residual_fns_t *t)
{
    // Only sizes at least 16 wide get AVX2 kernels; the entries of t for narrower sizes are left
    // as they were.
    if constexpr (lumo_tx_w(T) >= 16) {
        t->residual[T] = residual_avx2<lumo_tx_w(T), lumo_tx_h(T)>;
        t->recon[T] = recon_avx2<lumo_tx_w(T), lumo_tx_h(T)>;
        t->count_above[T] = count_above_avx2<lumo_tx_w(T), lumo_tx_h(T)>;
    }
}
template <size_t... T> void fill(lumo_residual_fns_t *t, std::index_sequence<T...>)
{
    (fill_one<T>(t), ...);
}

} // namespace

void lumo_residual_init_avx2(lumo_residual_fns_t *t)
{
    // Runs fill_one for every size index from 0 to LUMO_TX_SIZES_ALL - 1.
    fill(t, std::make_index_sequence<LUMO_TX_SIZES_ALL>{});
    t->eob = eob_avx2;
    t->coef_abs_sum = coef_abs_sum_avx2;
}
