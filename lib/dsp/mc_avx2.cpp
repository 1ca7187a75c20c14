// AVX2 inter prediction kernels: 16 columns per step, the narrow remainders in 128-bit steps.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/mc.h"
#include "dsp/mc_tables.h"
#include "dsp/obmc.h"

#include "dsp/mc_sse_inl.h"

namespace {

// (m, 64 - m) word pairs for the low and high four lanes of eight mask bytes.
inline void mask_pairs(__m128i m8, __m128i *lo, __m128i *hi)
{
    // Zero-extends the low eight mask bytes to words and forms 64 - m beside them. The interleave
    // puts m in each even word and 64 - m in the next, so a madd against (a, b) word pairs gives a
    // * m + b * (64 - m). With masks in 0..64 the two weights always sum to 64.
    const __m128i m = _mm_unpacklo_epi8(m8, _mm_setzero_si128());
    const __m128i im = _mm_sub_epi16(_mm_set1_epi16(64), m);
    *lo = _mm_unpacklo_epi16(m, im);
    *hi = _mm_unpackhi_epi16(m, im);
}

// (a * (64 - m) + b * m + 32) >> 6 for eight samples; the sum stays below 2^14.
inline __m128i blend8_step(__m128i a, __m128i b, __m128i m)
{
    // The interleaved (a, b) bytes are the unsigned maddubs operand and the (64 - m, m) bytes the
    // signed one, so each word is a * (64 - m) + b * m. For m in 0..64 both weights fit a signed
    // byte, and the sum peaks at 255 * 64 = 16320, so maddubs does not saturate.
    const __m128i w = _mm_unpacklo_epi8(_mm_sub_epi8(_mm_set1_epi8(64), m), m);
    const __m128i v = round_shift(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), w), 6);
    // Packing v with itself leaves the eight results in the low eight bytes.
    return _mm_packus_epi16(v, v);
}

inline __m128i finish_mask(__m128i v16, int inverse)
{
    // Turns a scaled difference into a weight by adding 38 and capping at 64: 0 becomes 38, and
    // any value of 26 or more becomes 64. With inverse set the weight becomes 64 - v, running from
    // 26 down to 0.
    v16 = _mm_min_epi16(_mm_add_epi16(v16, _mm_set1_epi16(38)), _mm_set1_epi16(64));
    if (inverse)
        v16 = _mm_sub_epi16(_mm_set1_epi16(64), v16);
    return _mm_packus_epi16(v16, v16);
}

// Samples x-3 .. x+19 for 16 outputs: lane 0 from x-3, lane 1 from x+4 (its shuffles start one
// byte later), so no byte beyond the footprint is read.
inline __m256i row_window16(const uint8_t *p)
{
    // Lane 0 serves outputs x..x+7 from bytes p-3..p+12 and lane 1 serves outputs x+8..x+15 from
    // bytes p+4..p+19. The two unaligned 16-byte loads overlap on the nine bytes p+4..p+12.
    const __m256i lo = _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(p - 3)));
    return _mm256_inserti128_si256(lo, _mm_loadu_si128((const __m128i *)(p + 4)), 1);
}

// Byte taps with each 128-bit register repeated in both lanes, so in-lane shuffles and maddubs
// apply the same taps to both halves of a 16-wide step.
struct ByteTaps16 {
    __m256i c[4];
};

// Broadcasts each of the four tap registers to both lanes. Callers build this once per call,
// outside their row loops.
ByteTaps16 widen(const ByteTaps &t)
{
    ByteTaps16 w;
    for (int k = 0; k < 4; k++)
        w.c[k] = _mm256_broadcastsi128_si256(t.c[k]);
    return w;
}

// Word taps for madd, widened the same way for the 16-wide vertical steps.
struct WordTaps16 {
    __m256i c[4];
};

WordTaps16 widen(const WordTaps &t)
{
    WordTaps16 w;
    for (int k = 0; k < 4; k++)
        w.c[k] = _mm256_broadcastsi128_si256(t.c[k]);
    return w;
}

inline __m256i hfilter16(__m256i v, const ByteTaps16 &t)
{
    // Lane 0 indexes from byte 0 (sample x-3). Lane 1 indexes from byte 1, because its window
    // starts at x+4 and output x+8 first needs sample x+5. Shuffle s_k gives each output the byte
    // pair that starts 2k samples after its first tap, and maddubs multiplies that pair by c[k].
    const __m256i s0 = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 1, 2, 2, 3, 3, 4, 4,
                                        5, 5, 6, 6, 7, 7, 8, 8, 9);
    const __m256i s1 = _mm256_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 3, 4, 4, 5, 5, 6, 6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11);
    const __m256i s2 = _mm256_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 5, 6, 6, 7, 7, 8,
                                        8, 9, 9, 10, 10, 11, 11, 12, 12, 13);
    const __m256i s3 = _mm256_setr_epi8(6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 7, 8, 8, 9,
                                        9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15);
    // The four pair products are summed as two separate 16-bit partial sums, a and b, then added
    // together.
    __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s0), t.c[0]);
    __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s1), t.c[1]);
    a = _mm256_add_epi16(a, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s2), t.c[2]));
    b = _mm256_add_epi16(b, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, s3), t.c[3]));
    return _mm256_add_epi16(a, b);
}

inline __m256i round_shift16(__m256i x, int n)
{
    // mulhrs by 2^(15 - n) computes (x * 2^(16 - n) + 2^15) >> 16, which equals (x + 2^(n - 1)) >>
    // n with an arithmetic shift. For n = 2, x = 6 gives 2 and x = -6 gives -1. This holds for n
    // in 1..15.
    return _mm256_mulhrs_epi16(x, _mm256_set1_epi16((int16_t)(1 << (15 - n))));
}

// Sixteen 16-bit lanes to sixteen bytes, saturated, in order.
inline __m128i pack16(__m256i v)
{
    // The 256-bit packus would interleave the two lanes' results. Packing the two lane halves with
    // the 128-bit instruction keeps columns 0..15 in order.
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Filters h + 7 rows horizontally, starting three rows above src, so the 8-tap vertical pass has
// its three rows above and four rows below every output row. Results are stored in mid at
// kMidStride words per row, already rounded by 2 bits; the vertical shift of 7 or 11 completes the
// scaling.
void hpass_mid(int16_t *mid, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    const ByteTaps16 t16 = widen(t);
    const uint8_t *s = src - 3 * ss;
    for (int y = 0; y < h + 7; y++, s += ss, mid += kMidStride)
        for (int x = 0; x < w;) {
            // Whole 16-column steps use the 256-bit kernel. Narrower remainders use the 128-bit
            // helpers, chunk(w - x) columns at a time.
            if (w - x >= 16) {
                const __m256i v = round_shift16(hfilter16(row_window16(s + x), t16), 2);
                _mm256_storeu_si256((__m256i *)(mid + x), v);
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            store_i16(mid + x, round_shift(hfilter(row_window(s + x, n), t), 2), n);
            x += n;
        }
}

// Vertical 8-tap pass over one strip, n columns wide, of the 16-bit intermediate. r is a sliding
// window of eight rows, so each output row loads just one new row.
template <bool Comp>
void vstep_mid8(void *dst, ptrdiff_t ds, const int16_t *m, int x, int h, int n, const WordTaps &t)
{
    __m128i r[8];
    for (int k = 0; k < 7; k++)
        r[k] = load_i16(m + k * kMidStride, n);
    for (int y = 0; y < h; y++) {
        r[7] = load_i16(m + (y + 7) * kMidStride, n);
        // Interleaving rows 2k and 2k+1 lets madd with c[k] form that tap pair's sum in 32 bits.
        // lo holds columns 0..3 and hi columns 4..7, and packs_epi32(lo, hi) puts them back in
        // column order.
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(r[0], r[1]), t.c[0]);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(r[0], r[1]), t.c[0]);
        for (int k = 1; k < 4; k++) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
        }
        if constexpr (Comp) {
            // Compound output is rounded by 7 bits and offset by LUMO_MC_PREP_BIAS. Put output is
            // rounded by 11 bits and clamped to 0..255 by packus. Each rounding constant is half
            // the divisor: 64 for 2^7 and 1024 for 2^11.
            lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(64)), 7);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(64)), 7);
            const __m128i v = _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(LUMO_MC_PREP_BIAS));
            store_i16((uint16_t *)dst + y * ds + x, v, n);
        } else {
            lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(1024)), 11);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(1024)), 11);
            const __m128i v = _mm_packs_epi32(lo, hi);
            store_u8((uint8_t *)dst + y * ds + x, _mm_packus_epi16(v, v), n);
        }
        // Slides the window down one row; r[7] is reloaded at the top of the next iteration.
        for (int k = 0; k < 7; k++)
            r[k] = r[k + 1];
    }
}

template <bool Comp>
void vstep_mid16(void *dst, ptrdiff_t ds, const int16_t *m, int x, int h, const WordTaps16 &t)
{
    __m256i r[8];
    for (int k = 0; k < 7; k++)
        r[k] = _mm256_loadu_si256((const __m256i *)(m + k * kMidStride));
    for (int y = 0; y < h; y++) {
        r[7] = _mm256_loadu_si256((const __m256i *)(m + (y + 7) * kMidStride));
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(r[0], r[1]), t.c[0]);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(r[0], r[1]), t.c[0]);
        for (int k = 1; k < 4; k++) {
            lo = _mm256_add_epi32(lo,
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
            hi = _mm256_add_epi32(hi,
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
        }
        if constexpr (Comp) {
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(64)), 7);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, _mm256_set1_epi32(64)), 7);
            const __m256i v =
                _mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(LUMO_MC_PREP_BIAS));
            _mm256_storeu_si256((__m256i *)((uint16_t *)dst + y * ds + x), v);
        } else {
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(1024)), 11);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, _mm256_set1_epi32(1024)), 11);
            // packs_epi32 saturates to 16 bits first, then pack16 saturates to bytes in column
            // order.
            _mm_storeu_si128((__m128i *)((uint8_t *)dst + y * ds + x), pack16(_mm256_packs_epi32(lo, hi)));
        }
        for (int k = 0; k < 7; k++)
            r[k] = r[k + 1];
    }
}

// mid is pre-offset by x, while x itself is passed to each step so the step can index dst.
template <bool Comp>
void vpass_mid(void *dst, ptrdiff_t ds, const int16_t *mid, int w, int h, const WordTaps &t)
{
    const WordTaps16 t16 = widen(t);
    for (int x = 0; x < w;) {
        if (w - x >= 16) {
            vstep_mid16<Comp>(dst, ds, mid + x, x, h, t16);
            x += 16;
        } else {
            const int n = chunk(w - x);
            vstep_mid8<Comp>(dst, ds, mid + x, x, h, n, t);
            x += n;
        }
    }
}

// Vertical-only filtering straight from source bytes. unpacklo of rows 2k and 2k+1 yields byte
// pairs for maddubs with c[k], so only the first eight columns of each load are filtered.
template <bool Comp>
void vstep_src8(void *dst, ptrdiff_t ds, const uint8_t *s, ptrdiff_t ss, int x, int h, int n,
                const ByteTaps &t)
{
    __m128i r[8];
    for (int k = 0; k < 7; k++)
        r[k] = load_u8(s + k * ss, n);
    for (int y = 0; y < h; y++) {
        r[7] = load_u8(s + (y + 7) * ss, n);
        __m128i a = _mm_maddubs_epi16(_mm_unpacklo_epi8(r[0], r[1]), t.c[0]);
        __m128i b = _mm_maddubs_epi16(_mm_unpacklo_epi8(r[2], r[3]), t.c[1]);
        a = _mm_add_epi16(a, _mm_maddubs_epi16(_mm_unpacklo_epi8(r[4], r[5]), t.c[2]));
        b = _mm_add_epi16(b, _mm_maddubs_epi16(_mm_unpacklo_epi8(r[6], r[7]), t.c[3]));
        // half is the full 16-bit tap sum. Compound output rounds it by 2 bits and adds the bias;
        // put output rounds it by 6 at once, where hpass_only splits the same 6 bits into 2 then
        // 4.
        const __m128i half = _mm_add_epi16(a, b);
        if constexpr (Comp) {
            const __m128i v = _mm_add_epi16(round_shift(half, 2), _mm_set1_epi16(LUMO_MC_PREP_BIAS));
            store_i16((uint16_t *)dst + y * ds + x, v, n);
        } else {
            const __m128i v = round_shift(half, 6);
            store_u8((uint8_t *)dst + y * ds + x, _mm_packus_epi16(v, v), n);
        }
        for (int k = 0; k < 7; k++)
            r[k] = r[k + 1];
    }
}

// Two rows' 16 samples interleaved byte by byte, columns in order across the lanes.
inline __m256i zip_rows(__m128i a, __m128i b)
{
    // The low-eight interleave goes in lane 0 and the high-eight in lane 1, so maddubs results
    // come out in column order and pack16 needs no reorder.
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(a, b)), _mm_unpackhi_epi8(a, b),
                                   1);
}

template <bool Comp>
void vstep_src16(void *dst, ptrdiff_t ds, const uint8_t *s, ptrdiff_t ss, int x, int h, const ByteTaps16 &t)
{
    // Rows are kept as 128-bit registers and zipped on each step, because every product needs
    // bytes from two consecutive rows.
    __m128i r[8];
    for (int k = 0; k < 7; k++)
        r[k] = _mm_loadu_si128((const __m128i *)(s + k * ss));
    for (int y = 0; y < h; y++) {
        r[7] = _mm_loadu_si128((const __m128i *)(s + (y + 7) * ss));
        __m256i a = _mm256_maddubs_epi16(zip_rows(r[0], r[1]), t.c[0]);
        __m256i b = _mm256_maddubs_epi16(zip_rows(r[2], r[3]), t.c[1]);
        a = _mm256_add_epi16(a, _mm256_maddubs_epi16(zip_rows(r[4], r[5]), t.c[2]));
        b = _mm256_add_epi16(b, _mm256_maddubs_epi16(zip_rows(r[6], r[7]), t.c[3]));
        const __m256i half = _mm256_add_epi16(a, b);
        if constexpr (Comp) {
            const __m256i v = _mm256_add_epi16(round_shift16(half, 2), _mm256_set1_epi16(LUMO_MC_PREP_BIAS));
            _mm256_storeu_si256((__m256i *)((uint16_t *)dst + y * ds + x), v);
        } else {
            _mm_storeu_si128((__m128i *)((uint8_t *)dst + y * ds + x), pack16(round_shift16(half, 6)));
        }
        for (int k = 0; k < 7; k++)
            r[k] = r[k + 1];
    }
}

template <bool Comp>
void vpass_src(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    const ByteTaps16 t16 = widen(t);
    for (int x = 0; x < w;) {
        // s starts three rows above the strip, so for output row y the window r[0..7] covers
        // source rows y-3..y+4.
        const uint8_t *s = src + x - 3 * ss;
        if (w - x >= 16) {
            vstep_src16<Comp>(dst, ds, s, ss, x, h, t16);
            x += 16;
        } else {
            const int n = chunk(w - x);
            vstep_src8<Comp>(dst, ds, s, ss, x, h, n, t);
            x += n;
        }
    }
}

// Horizontal-only path. Each 16-bit result is rounded by 2 bits; compound output adds the bias to
// it, and put output rounds 4 more bits (6 in all) before clamping to bytes.
template <bool Comp>
void hpass_only(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    const ByteTaps16 t16 = widen(t);
    for (int y = 0; y < h; y++, src += ss)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                const __m256i mid = round_shift16(hfilter16(row_window16(src + x), t16), 2);
                if constexpr (Comp) {
                    const __m256i v = _mm256_add_epi16(mid, _mm256_set1_epi16(LUMO_MC_PREP_BIAS));
                    _mm256_storeu_si256((__m256i *)((uint16_t *)dst + y * ds + x), v);
                } else {
                    _mm_storeu_si128((__m128i *)((uint8_t *)dst + y * ds + x), pack16(round_shift16(mid, 4)));
                }
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            const __m128i mid = round_shift(hfilter(row_window(src + x, n), t), 2);
            if constexpr (Comp) {
                store_i16((uint16_t *)dst + y * ds + x, _mm_add_epi16(mid, _mm_set1_epi16(LUMO_MC_PREP_BIAS)),
                          n);
            } else {
                const __m128i v = round_shift(mid, 4);
                store_u8((uint8_t *)dst + y * ds + x, _mm_packus_epi16(v, v), n);
            }
            x += n;
        }
}

// Full-pel path. Compound output scales each pixel by 16 and adds the bias, the same scale the
// filtered compound paths produce; for example, pixel 200 becomes 3200 + LUMO_MC_PREP_BIAS. Put
// output copies the bytes unchanged.
template <bool Comp> void copy_only(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h)
{
    for (int y = 0; y < h; y++, src += ss)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                const __m128i v = _mm_loadu_si128((const __m128i *)(src + x));
                if constexpr (Comp) {
                    const __m256i p = _mm256_slli_epi16(_mm256_cvtepu8_epi16(v), 4);
                    _mm256_storeu_si256((__m256i *)((uint16_t *)dst + y * ds + x),
                                        _mm256_add_epi16(p, _mm256_set1_epi16(LUMO_MC_PREP_BIAS)));
                } else {
                    _mm_storeu_si128((__m128i *)((uint8_t *)dst + y * ds + x), v);
                }
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            const __m128i v = load_u8(src + x, n);
            if constexpr (Comp) {
                const __m128i p = _mm_slli_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), 4);
                store_i16((uint16_t *)dst + y * ds + x, _mm_add_epi16(p, _mm_set1_epi16(LUMO_MC_PREP_BIAS)),
                          n);
            } else {
                store_u8((uint8_t *)dst + y * ds + x, v, n);
            }
            x += n;
        }
}

// Eight-wide blocks, two rows per step: the intermediate is kept with a row stride of 8 so
// one 256-bit load holds rows k and k + 1, and each lane filters its own row.
template <bool Comp>
void hv8(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h, const ByteTaps &ht,
         const WordTaps &vt)
{
    // Holds h + 7 rows of eight int16, 16 bytes each. With alignas(32) and y always even in the
    // first loop, every two-row store at mid + y * 8 is 32-byte aligned. The buffer fits only for
    // h up to LUMO_MC_MAX_SIZE.
    alignas(32) int16_t mid[(LUMO_MC_MAX_SIZE + 7) * 8];
    // Both lanes use the same indices, because each lane holds its own row's window; in hfilter16,
    // lane 1 instead starts one byte later.
    const __m256i sh[4] = {_mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3,
                                            3, 4, 4, 5, 5, 6, 6, 7, 7, 8),
                           _mm256_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 2, 3, 3, 4, 4, 5,
                                            5, 6, 6, 7, 7, 8, 8, 9, 9, 10),
                           _mm256_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 4, 5, 5, 6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12),
                           _mm256_setr_epi8(6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 6, 7, 7,
                                            8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14)};
    const ByteTaps16 h16 = widen(ht);
    const WordTaps16 v16 = widen(vt);
    const uint8_t *s = src - 3 * ss;
    const int rows = h + 7;
    int y = 0;
    // Each step puts two source rows in the lanes of one register. When rows is odd, which happens
    // whenever h is even, the row left over is filtered by the 128-bit helper after the loop.
    for (; y + 1 < rows; y += 2) {
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(row_window(s + y * ss, 8)),
                                                  row_window(s + (y + 1) * ss, 8), 1);
        __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sh[0]), h16.c[0]);
        __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sh[1]), h16.c[1]);
        a = _mm256_add_epi16(a, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sh[2]), h16.c[2]));
        b = _mm256_add_epi16(b, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sh[3]), h16.c[3]));
        _mm256_store_si256((__m256i *)(mid + y * 8), round_shift16(_mm256_add_epi16(a, b), 2));
    }
    if (y < rows)
        _mm_store_si128((__m128i *)(mid + y * 8), round_shift(hfilter(row_window(s + y * ss, 8), ht), 2));
    // For output rows y and y+1, the 256-bit load at row y+k brings rows y+k and y+k+1 into the
    // two lanes. Lane 0 therefore computes row y and lane 1 row y+1 with the same taps. These
    // loads are unaligned because y+k can be odd. The highest row read is y+8, at most h+6, the
    // last row filled.
    for (y = 0; y + 1 < h; y += 2) {
        __m256i r[8];
        for (int k = 0; k < 8; k++)
            r[k] = _mm256_loadu_si256((const __m256i *)(mid + (y + k) * 8));
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(r[0], r[1]), v16.c[0]);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(r[0], r[1]), v16.c[0]);
        for (int k = 1; k < 4; k++) {
            lo = _mm256_add_epi32(lo,
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(r[2 * k], r[2 * k + 1]), v16.c[k]));
            hi = _mm256_add_epi32(hi,
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(r[2 * k], r[2 * k + 1]), v16.c[k]));
        }
        if constexpr (Comp) {
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(64)), 7);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, _mm256_set1_epi32(64)), 7);
            const __m256i v =
                _mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(LUMO_MC_PREP_BIAS));
            uint16_t *d = (uint16_t *)dst + y * ds;
            // In compound output, the low lane is row y and the high lane row y + 1, ds elements
            // apart.
            _mm_storeu_si128((__m128i *)d, _mm256_castsi256_si128(v));
            _mm_storeu_si128((__m128i *)(d + ds), _mm256_extracti128_si256(v, 1));
        } else {
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(1024)), 11);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, _mm256_set1_epi32(1024)), 11);
            // pack16 places row y's eight bytes first and row y+1's after them; the 8-byte right
            // shift brings the second row into the low half for storel.
            const __m128i v = pack16(_mm256_packs_epi32(lo, hi));
            uint8_t *d = (uint8_t *)dst + y * ds;
            _mm_storel_epi64((__m128i *)d, v);
            _mm_storel_epi64((__m128i *)(d + ds), _mm_srli_si128(v, 8));
        }
    }
    if (y < h) {
        // The last row of an odd height: the 128-bit step on the stride-8 intermediate.
        __m128i r[8];
        // These 16-byte loads are aligned, since each row is 16 bytes from a 32-aligned base. They
        // read rows h-1 through h+6.
        for (int k = 0; k < 8; k++)
            r[k] = _mm_load_si128((const __m128i *)(mid + (y + k) * 8));
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(r[0], r[1]), vt.c[0]);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(r[0], r[1]), vt.c[0]);
        for (int k = 1; k < 4; k++) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]), vt.c[k]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]), vt.c[k]));
        }
        if constexpr (Comp) {
            lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(64)), 7);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(64)), 7);
            const __m128i v = _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(LUMO_MC_PREP_BIAS));
            _mm_storeu_si128((__m128i *)((uint16_t *)dst + y * ds), v);
        } else {
            lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(1024)), 11);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(1024)), 11);
            const __m128i v = _mm_packs_epi32(lo, hi);
            _mm_storel_epi64((__m128i *)((uint8_t *)dst + y * ds), _mm_packus_epi16(v, v));
        }
    }
}

// A null tap pointer means no filtering in that direction. Both filters with w == 8 go to hv8;
// other widths with both filters use the two passes through a kMidStride intermediate. A single
// filter uses its one-pass path, and with neither filter the source is copied.
template <bool Comp>
void subpel_avx2(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my,
                 int fx, int fy)
{
    const int16_t *hf = taps(fx, w, mx);
    const int16_t *vf = taps(fy, h, my);
    if (hf && vf && w == 8) {
        hv8<Comp>(dst, ds, src, ss, h, byte_taps(hf), word_taps(vf));
    } else if (hf && vf) {
        // Stack intermediate sized for LUMO_MC_MAX_SIZE + 7 rows at kMidStride words per row.
        alignas(32) int16_t mid[(LUMO_MC_MAX_SIZE + 7) * kMidStride];
        hpass_mid(mid, src, ss, w, h, byte_taps(hf));
        vpass_mid<Comp>(dst, ds, mid, w, h, word_taps(vf));
    } else if (vf) {
        vpass_src<Comp>(dst, ds, src, ss, w, h, byte_taps(vf));
    } else if (hf) {
        hpass_only<Comp>(dst, ds, src, ss, w, h, byte_taps(hf));
    } else {
        copy_only<Comp>(dst, ds, src, ss, w, h);
    }
}

template <int F, int Shift>
void put_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    // Uses filter type F in both directions, with mx and my shifted left by Shift before the tap
    // lookup. The init table instantiates Shift 1 for the put8/prep8 entries and 0 for
    // put16/prep16.
    subpel_avx2<false>(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

template <int F, int Shift>
void prep_avx2(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    subpel_avx2<true>(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

void put_dual_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my,
                   int fx, int fy)
{
    // The dual entries take separate filter types per direction and pass mx and my through
    // unshifted.
    subpel_avx2<false>(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

void prep_dual_avx2(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx,
                    int my, int fx, int fy)
{
    subpel_avx2<true>(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

// Intermediates lie in [1013, 15356], so a + b fits a signed 16-bit lane.
void avg_avx2(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h)
{
    // The sum is halved with a logical shift, which is sound because it is non-negative and below
    // 2^15. Then (sum/2 - bias + 8) >> 4 removes both the bias and the 16x scale with rounding.
    // For example, a = b = bias + 16 * p gives sum/2 - bias + 8 = 16p + 8, and >> 4 gives p;
    // packus clamps the result to bytes.
    const __m256i off16 = _mm256_set1_epi16(LUMO_MC_PREP_BIAS - 8);
    const __m128i off = _mm_set1_epi16(LUMO_MC_PREP_BIAS - 8);
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                const __m256i sum = _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(a + x)),
                                                     _mm256_loadu_si256((const __m256i *)(b + x)));
                const __m256i v = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_srli_epi16(sum, 1), off16), 4);
                _mm_storeu_si128((__m128i *)(dst + x), pack16(v));
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            const __m128i sum = _mm_add_epi16(load_i16(a + x, n), load_i16(b + x, n));
            const __m128i v = _mm_srai_epi16(_mm_sub_epi16(_mm_srli_epi16(sum, 1), off), 4);
            store_u8(dst + x, _mm_packus_epi16(v, v), n);
            x += n;
        }
}

void avg8_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
               int w, int h)
{
    // avg_epu8 computes (a + b + 1) >> 1 per byte. Columns go in steps of 32, then 16, then
    // chunk-sized remainders.
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs)
        for (int x = 0; x < w;) {
            if (w - x >= 32) {
                const __m256i v = _mm256_avg_epu8(_mm256_loadu_si256((const __m256i *)(a + x)),
                                                  _mm256_loadu_si256((const __m256i *)(b + x)));
                _mm256_storeu_si256((__m256i *)(dst + x), v);
                x += 32;
                continue;
            }
            if (w - x >= 16) {
                const __m128i v = _mm_avg_epu8(_mm_loadu_si128((const __m128i *)(a + x)),
                                               _mm_loadu_si128((const __m128i *)(b + x)));
                _mm_storeu_si128((__m128i *)(dst + x), v);
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            store_u8(dst + x, _mm_avg_epu8(load_u8(a + x, n), load_u8(b + x, n)), n);
            x += n;
        }
}

void blend_avx2(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s,
                const uint8_t *m, ptrdiff_t ms, int w, int h)
{
    // Here prediction a takes weight m and b takes 64 - m, the reverse of blend8. Each 32-bit sum
    // is rounded by 10 bits, 6 for weights summing to 64 and 4 for the 16x compound scale, and
    // bias >> 4 then removes the scaled offset. For example, m = 64 gives (64a + 512) >> 10 = (a +
    // 8) >> 4.
    const __m256i rnd16 = _mm256_set1_epi32(512);
    const __m256i bias16 = _mm256_set1_epi16(LUMO_MC_PREP_BIAS >> 4);
    const __m128i rnd = _mm_set1_epi32(512);
    const __m128i bias = _mm_set1_epi16(LUMO_MC_PREP_BIAS >> 4);
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s, m += ms)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                const __m256i va = _mm256_loadu_si256((const __m256i *)(a + x));
                const __m256i vb = _mm256_loadu_si256((const __m256i *)(b + x));
                // Sixteen mask bytes are widened in order. The in-lane unpacks of the mask line up
                // with the in-lane unpacks of va and vb, and packs_epi32 reverses the lane split
                // before pack16.
                const __m256i mm = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(m + x)));
                const __m256i im = _mm256_sub_epi16(_mm256_set1_epi16(64), mm);
                __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), _mm256_unpacklo_epi16(mm, im));
                __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), _mm256_unpackhi_epi16(mm, im));
                lo = _mm256_srai_epi32(_mm256_add_epi32(lo, rnd16), 10);
                hi = _mm256_srai_epi32(_mm256_add_epi32(hi, rnd16), 10);
                _mm_storeu_si128((__m128i *)(dst + x),
                                 pack16(_mm256_sub_epi16(_mm256_packs_epi32(lo, hi), bias16)));
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            const __m128i va = load_i16(a + x, n), vb = load_i16(b + x, n);
            __m128i mlo, mhi;
            mask_pairs(load_u8(m + x, n), &mlo, &mhi);
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), mlo);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), mhi);
            lo = _mm_srai_epi32(_mm_add_epi32(lo, rnd), 10);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, rnd), 10);
            const __m128i v = _mm_sub_epi16(_mm_packs_epi32(lo, hi), bias);
            store_u8(dst + x, _mm_packus_epi16(v, v), n);
            x += n;
        }
}

// (a * (64 - m) + b * m + 32) >> 6 for 32 samples, lanes kept in order.
inline __m256i blend8_step32(__m256i a, __m256i b, __m256i m)
{
    // The complement 64 - m and m are used as signed maddubs bytes, so mask bytes must stay within
    // 0..64. The in-lane unpack and in-lane packus cancel each other out.
    const __m256i im = _mm256_sub_epi8(_mm256_set1_epi8(64), m);
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), _mm256_unpacklo_epi8(im, m));
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), _mm256_unpackhi_epi8(im, m));
    return _mm256_packus_epi16(round_shift16(lo, 6), round_shift16(hi, 6));
}

// One row of a blend of 8-bit predictions; mask_step 0 repeats m[0] (a row weight).
inline void blend8_row(uint8_t *dst, const uint8_t *a, const uint8_t *b, const uint8_t *m, int mask_step,
                       int w)
{
    // When mask_step is 0, only m[0] is read, broadcast to every column.
    for (int x = 0; x < w;) {
        if (w - x >= 32) {
            const __m256i vm =
                mask_step ? _mm256_loadu_si256((const __m256i *)(m + x)) : _mm256_set1_epi8((char)m[0]);
            const __m256i v = blend8_step32(_mm256_loadu_si256((const __m256i *)(a + x)),
                                            _mm256_loadu_si256((const __m256i *)(b + x)), vm);
            _mm256_storeu_si256((__m256i *)(dst + x), v);
            x += 32;
            continue;
        }
        const int n = chunk(w - x);
        const __m128i vm = mask_step ? load_u8(m + x, n) : _mm_set1_epi8((char)m[0]);
        store_u8(dst + x, blend8_step(load_u8(a + x, n), load_u8(b + x, n), vm), n);
        x += n;
    }
}

// In this blend b takes weight m and a takes 64 - m, with the mask advancing by ms per row.
void blend8_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                 const uint8_t *m, ptrdiff_t ms, int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs, m += ms)
        blend8_row(dst, a, b, m, 1, w);
}

// Blends the neighbour prediction into dst in place. For row y, the weight mask[y] from
// lumo_obmc_mask(h) is broadcast, with nb as a and dst as b, so dst becomes (nb * (64 - mask[y]) +
// dst * mask[y] + 32) >> 6. Each chunk of dst is loaded before it is stored.
void obmc_v_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    const uint8_t *mask = lumo_obmc_mask(h);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        blend8_row(dst, nb, dst, mask + y, 0, w);
}

void obmc_h_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    // Same blend, but the weight varies by column, from lumo_obmc_mask(w), and is the same for
    // every row.
    const uint8_t *mask = lumo_obmc_mask(w);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        blend8_row(dst, nb, dst, mask, 1, w);
}

void diffwtd_avx2(uint8_t *m, ptrdiff_t ms, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h,
                  int inverse)
{
    // inv is all ones or all zeros per word. blendv tests the top bit of each byte, so it selects
    // whole words of 64 - v or v.
    const __m256i inv = _mm256_set1_epi16(inverse ? -1 : 0);
    for (int y = 0; y < h; y++, m += ms, a += s, b += s)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                const __m256i d =
                    _mm256_abs_epi16(_mm256_sub_epi16(_mm256_loadu_si256((const __m256i *)(a + x)),
                                                      _mm256_loadu_si256((const __m256i *)(b + x))));
                // Takes the absolute difference d of the two compound predictions, computes (d +
                // 8) >> 8, adds 38 and caps at 64. For d = 2000 this gives 2008 >> 8 = 7 and a
                // weight of 45; any d of 6648 or more gives 64.
                __m256i v = _mm256_srli_epi16(_mm256_add_epi16(d, _mm256_set1_epi16(8)), 8);
                v = _mm256_min_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(38)), _mm256_set1_epi16(64));
                v = _mm256_blendv_epi8(v, _mm256_sub_epi16(_mm256_set1_epi16(64), v), inv);
                _mm_storeu_si128((__m128i *)(m + x), pack16(v));
                x += 16;
                continue;
            }
            const int n = chunk(w - x);
            const __m128i d = _mm_abs_epi16(_mm_sub_epi16(load_i16(a + x, n), load_i16(b + x, n)));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(d, _mm_set1_epi16(8)), 8);
            // The remainder shares finish_mask for the cap and inversion, storing n bytes.
            store_u8(m + x, finish_mask(v, inverse), n);
            x += n;
        }
}

} // namespace

// Fills the function table with this file's kernels. Indices 0..2 get the regular, smooth and
// sharp filters in both put and prep tables; only the put tables also get a bilinear entry at
// index 3.
void lumo_mc_init_avx2(lumo_mc_fns_t *t)
{
    t->put8[0] = put_avx2<LUMO_MC_REGULAR, 1>;
    t->put8[1] = put_avx2<LUMO_MC_SMOOTH, 1>;
    t->put8[2] = put_avx2<LUMO_MC_SHARP, 1>;
    t->put8[3] = put_avx2<LUMO_MC_BILINEAR, 1>;
    t->put16[0] = put_avx2<LUMO_MC_REGULAR, 0>;
    t->put16[1] = put_avx2<LUMO_MC_SMOOTH, 0>;
    t->put16[2] = put_avx2<LUMO_MC_SHARP, 0>;
    t->put16[3] = put_avx2<LUMO_MC_BILINEAR, 0>;
    t->prep8[0] = prep_avx2<LUMO_MC_REGULAR, 1>;
    t->prep8[1] = prep_avx2<LUMO_MC_SMOOTH, 1>;
    t->prep8[2] = prep_avx2<LUMO_MC_SHARP, 1>;
    t->prep16[0] = prep_avx2<LUMO_MC_REGULAR, 0>;
    t->prep16[1] = prep_avx2<LUMO_MC_SMOOTH, 0>;
    t->prep16[2] = prep_avx2<LUMO_MC_SHARP, 0>;
    t->put_dual = put_dual_avx2;
    t->prep_dual = prep_dual_avx2;
    t->avg = avg_avx2;
    t->avg8 = avg8_avx2;
    t->blend = blend_avx2;
    t->blend8 = blend8_avx2;
    t->diffwtd = diffwtd_avx2;
    t->obmc_v = obmc_v_avx2;
    t->obmc_h = obmc_h_avx2;
}
