// Residual, reconstruction and coefficient statistics with SSE4.2, every size.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/residual.h"

namespace {

inline __m128i load4_u8(const uint8_t *p)
{
    // Copying through memcpy reads the four bytes without a 32-bit access at p's alignment; they
    // land in the low four int16 lanes.
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(v));
}
inline __m128i load8_u8(const uint8_t *p)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)p));
}

template <int W, int H>
void residual_sse42(const uint8_t *src, ptrdiff_t ss, const uint8_t *pred, ptrdiff_t ps, int16_t *res,
                    ptrdiff_t rs)
{
    for (int i = 0; i < H; i++) {
        // A 4-wide row holds four int16 results, so it is stored as 64 bits rather than a full
        // vector that would write past the row.
        if constexpr (W == 4) {
            _mm_storel_epi64((__m128i *)(res + i * rs),
                             _mm_sub_epi16(load4_u8(src + i * ss), load4_u8(pred + i * ps)));
        } else {
            // Wider rows go in steps of 8, so W must be a multiple of 8.
            for (int j = 0; j < W; j += 8)
                _mm_storeu_si128((__m128i *)(res + i * rs + j),
                                 _mm_sub_epi16(load8_u8(src + i * ss + j), load8_u8(pred + i * ps + j)));
        }
    }
}

template <int W, int H>
void recon_sse42(const uint8_t *pred, ptrdiff_t ps, const int16_t *res, ptrdiff_t rs, uint8_t *dst,
                 ptrdiff_t ds)
{
    for (int i = 0; i < H; i++) {
        if constexpr (W == 4) {
            const __m128i r = _mm_loadl_epi64((const __m128i *)(res + i * rs));
            // Packing against zero puts the four result bytes in the low 32 bits, and only those
            // are copied to dst.
            const __m128i v =
                _mm_packus_epi16(_mm_adds_epi16(load4_u8(pred + i * ps), r), _mm_setzero_si128());
            const int32_t out = _mm_cvtsi128_si32(v);
            __builtin_memcpy(dst + i * ds, &out, 4);
        } else {
            for (int j = 0; j < W; j += 8) {
                const __m128i r = _mm_loadu_si128((const __m128i *)(res + i * rs + j));
                // Saturating add, then unsigned saturation in the pack: a sum of 300 stores 255
                // and a sum of -5 stores 0.
                const __m128i v = _mm_adds_epi16(load8_u8(pred + i * ps + j), r);
                // Packing v with itself repeats the eight bytes, and only the low 64 bits are
                // stored.
                _mm_storel_epi64((__m128i *)(dst + i * ds + j), _mm_packus_epi16(v, v));
            }
        }
    }
}

template <int W, int H> int count_above_sse42(const int16_t *res, ptrdiff_t rs, int thr)
{
    // A thr above 32767 is capped so the int16 broadcast cannot wrap.
    const __m128i t = _mm_set1_epi16((int16_t)(thr > 32767 ? 32767 : thr));
    int n = 0;
    for (int i = 0; i < H; i++) {
        if constexpr (W == 4) {
            const __m128i a = _mm_abs_epi16(_mm_loadl_epi64((const __m128i *)(res + i * rs)));
            // Only four lanes are loaded; masking with 0xFF keeps the eight mask bits that belong
            // to them.
            n += __builtin_popcount(_mm_movemask_epi8(_mm_cmpgt_epi16(a, t)) & 0xFF);
        } else {
            for (int j = 0; j < W; j += 8) {
                const __m128i a = _mm_abs_epi16(_mm_loadu_si128((const __m128i *)(res + i * rs + j)));
                n += __builtin_popcount(_mm_movemask_epi8(_mm_cmpgt_epi16(a, t)));
            }
        }
    }
    // Each lane above thr sets two mask bits: three lanes give 6, returned as 3.
    return n / 2; // two mask bits per 16-bit lane
}

// Returns one plus the largest iscan entry of any nonzero coefficient, or 0 when all are zero; n
// is read in steps of 8. Example: nonzero coefficients at scan positions 2 and 9 give 10.
int eob_sse42(const int16_t *coef, int n, const int16_t *iscan)
{
    const __m128i one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
    __m128i m = zero;
    for (int i = 0; i < n; i += 8) {
        const __m128i c = _mm_loadu_si128((const __m128i *)(coef + i));
        const __m128i pos = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(iscan + i)), one);
        // andnot zeroes pos where the coefficient is zero, so only nonzero positions reach the
        // max.
        m = _mm_max_epi16(m, _mm_andnot_si128(_mm_cmpeq_epi16(c, zero), pos));
    }
    // The three shift-and-max steps leave the maximum of all eight lanes in lane 0.
    m = _mm_max_epi16(m, _mm_srli_si128(m, 8));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 4));
    m = _mm_max_epi16(m, _mm_srli_si128(m, 2));
    return _mm_extract_epi16(m, 0);
}

uint32_t coef_abs_sum_sse42(const int16_t *coef, int n)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i s = zero;
    for (int i = 0; i < n; i += 8) {
        const __m128i a = _mm_abs_epi16(_mm_loadu_si128((const __m128i *)(coef + i))); // 0x8000 read unsigned
        // Widening to 32 bits before the add lets a lane's sum pass 65535 without wrapping.
        s = _mm_add_epi32(s, _mm_add_epi32(_mm_unpacklo_epi16(a, zero), _mm_unpackhi_epi16(a, zero)));
    }
    // These two shift-and-add steps sum the four 32-bit lanes into lane 0.
    s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
    s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
    return (uint32_t)_mm_cvtsi128_si32(s);
}

// Every size index gets an SSE4.2 kernel in each of the three tables, one fold expression per
// table.
template <size_t... T> void fill(lumo_residual_fns_t *t, std::index_sequence<T...>)
{
    ((t->residual[T] = residual_sse42<lumo_tx_w(T), lumo_tx_h(T)>), ...);
    ((t->recon[T] = recon_sse42<lumo_tx_w(T), lumo_tx_h(T)>), ...);
    ((t->count_above[T] = count_above_sse42<lumo_tx_w(T), lumo_tx_h(T)>), ...);
}

} // namespace

void lumo_residual_init_sse42(lumo_residual_fns_t *t)
{
    fill(t, std::make_index_sequence<LUMO_TX_SIZES_ALL>{});
    t->eob = eob_sse42;
    t->coef_abs_sum = coef_abs_sum_sse42;
}
