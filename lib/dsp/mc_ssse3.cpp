// SSSE3 inter prediction kernels: sub-sample prediction to 8 bits and to the compound
// intermediate, compound averages and blends, difference masks, chroma masks and OBMC.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/mc.h"
#include "dsp/mc_tables.h"
#include "dsp/obmc.h"

#include "dsp/mc_sse_inl.h"

namespace {

// Horizontal pass of the two-dimensional case: rows -3 .. h+3 into the intermediate,
// Round2(sum, 3) == Round2(half sum, 2).
void hpass_mid(int16_t *mid, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    // The intermediate holds h + 7 rows starting 3 rows above the block, the vertical 8-tap reach.
    // Each row is filtered in steps of 8, 4 or 2 columns.
    const uint8_t *s = src - 3 * ss;
    for (int y = 0; y < h + 7; y++, s += ss, mid += kMidStride)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            store_i16(mid + x, round_shift(hfilter(row_window(s + x, n), t), 2), n);
            x += n;
        }
}

template <bool Comp>
void vpass_mid(void *dst, ptrdiff_t ds, const int16_t *mid, int w, int h, const WordTaps &t)
{
    // Each column chunk is filtered top to bottom with a sliding window of 8 intermediate rows.
    // Seven rows are loaded up front, one more per output row, and the window shifts down after
    // each row.
    for (int x = 0; x < w;) {
        const int n = chunk(w - x);
        const int16_t *m = mid + x;
        __m128i r[8];
        for (int k = 0; k < 7; k++)
            r[k] = load_i16(m + k * kMidStride, n);
        for (int y = 0; y < h; y++) {
            r[7] = load_i16(m + (y + 7) * kMidStride, n);
            // Interleaving a row pair and multiplying by a tap pair gives two taps per 32-bit
            // lane; four such products make the 8-tap sum.
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(r[0], r[1]), t.c[0]);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(r[0], r[1]), t.c[0]);
            for (int k = 1; k < 4; k++) {
                lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]), t.c[k]));
            }
            if constexpr (Comp) {
                // Compound output is Round2(sum, 7) plus the bias, packed to 16 bits with signed
                // saturation.
                lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(64)), 7);
                hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(64)), 7);
                const __m128i v = _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(LUMO_MC_PREP_BIAS));
                store_i16((uint16_t *)dst + y * ds + x, v, n);
            } else {
                // 8-bit output is Round2(sum, 11); packus then clamps it to 0..255.
                lo = _mm_srai_epi32(_mm_add_epi32(lo, _mm_set1_epi32(1024)), 11);
                hi = _mm_srai_epi32(_mm_add_epi32(hi, _mm_set1_epi32(1024)), 11);
                const __m128i v = _mm_packs_epi32(lo, hi);
                store_u8((uint8_t *)dst + y * ds + x, _mm_packus_epi16(v, v), n);
            }
            for (int k = 0; k < 7; k++)
                r[k] = r[k + 1];
        }
        x += n;
    }
}

// Vertical pass alone, straight from the 8-bit rows: the zero-phase horizontal pass is an exact
// scale by 16, which the vertical rounding absorbs.
template <bool Comp>
void vpass_src(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    for (int x = 0; x < w;) {
        const int n = chunk(w - x);
        const uint8_t *s = src + x - 3 * ss;
        __m128i r[8];
        for (int k = 0; k < 7; k++)
            r[k] = load_u8(s + k * ss, n);
        for (int y = 0; y < h; y++) {
            r[7] = load_u8(s + (y + 7) * ss, n);
            __m128i a = _mm_maddubs_epi16(_mm_unpacklo_epi8(r[0], r[1]), t.c[0]);
            __m128i b = _mm_maddubs_epi16(_mm_unpacklo_epi8(r[2], r[3]), t.c[1]);
            a = _mm_add_epi16(a, _mm_maddubs_epi16(_mm_unpacklo_epi8(r[4], r[5]), t.c[2]));
            b = _mm_add_epi16(b, _mm_maddubs_epi16(_mm_unpacklo_epi8(r[6], r[7]), t.c[3]));
            // With halved byte taps, a + b is half the vertical sum. For compound, Round2(16 *
            // sum, 7) = Round2(half, 2); for 8-bit, Round2(16 * sum, 11) = Round2(half, 6).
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
        x += n;
    }
}

// Horizontal pass alone: Round2(sum, 3), then the vertical scale by 128 rounds by 4 (8-bit
// output) or keeps the value (intermediate).
template <bool Comp>
void hpass_only(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, const ByteTaps &t)
{
    for (int y = 0; y < h; y++, src += ss)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            // The halved taps make round_shift by 2 equal Round2(full sum, 3).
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

// Phase 0 in both directions: the 8-bit case copies samples unchanged.
template <bool Comp> void copy_only(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h)
{
    for (int y = 0; y < h; y++, src += ss)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const __m128i v = load_u8(src + x, n);
            if constexpr (Comp) {
                // The intermediate scales a sample by 16, so 255 becomes 4080 before the bias is
                // added.
                const __m128i p = _mm_slli_epi16(_mm_unpacklo_epi8(v, _mm_setzero_si128()), 4);
                store_i16((uint16_t *)dst + y * ds + x, _mm_add_epi16(p, _mm_set1_epi16(LUMO_MC_PREP_BIAS)),
                          n);
            } else {
                store_u8((uint8_t *)dst + y * ds + x, v, n);
            }
            x += n;
        }
}

template <bool Comp>
void subpel_ssse3(void *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my,
                  int fx, int fy)
{
    // taps() returns null for phase 0, which selects the pass to skip: both passes run, or
    // vertical only, horizontal only, or a plain copy.
    const int16_t *hf = taps(fx, w, mx);
    const int16_t *vf = taps(fy, h, my);
    if (hf && vf) {
        // mid holds up to 135 rows of 128 values, 34560 bytes of stack.
        alignas(16) int16_t mid[(LUMO_MC_MAX_SIZE + 7) * kMidStride];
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
void put_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    // Shift 1 doubles the phase, so the put8 and prep8 entries take phases in 1/8 units and put16
    // and prep16 in 1/16.
    subpel_ssse3<false>(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

template <int F, int Shift>
void prep_ssse3(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx, int my)
{
    subpel_ssse3<true>(dst, ds, src, ss, w, h, mx << Shift, my << Shift, F, F);
}

void put_dual_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx,
                    int my, int fx, int fy)
{
    subpel_ssse3<false>(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

void prep_dual_ssse3(uint16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int mx,
                     int my, int fx, int fy)
{
    subpel_ssse3<true>(dst, ds, src, ss, w, h, mx, my, fx, fy);
}

// Intermediates lie in [1013, 15356], so a + b fits a signed 16-bit lane.
void avg_ssse3(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h)
{
    const __m128i off = _mm_set1_epi16(LUMO_MC_PREP_BIAS - 8);
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const __m128i sum = _mm_add_epi16(load_i16(a + x, n), load_i16(b + x, n));
            // ((a + b) >> 1) - (bias - 8), shifted right by 4, equals Round2(a + b - 2 * bias, 5):
            // the mean of the two intermediates with the bias and the 16 scale removed. The
            // logical shift matches because the sum is non-negative.
            const __m128i v = _mm_srai_epi16(_mm_sub_epi16(_mm_srli_epi16(sum, 1), off), 4);
            store_u8(dst + x, _mm_packus_epi16(v, v), n);
            x += n;
        }
}

void avg8_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                int w, int h)
{
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs)
        for (int x = 0; x < w;) {
            if (w - x >= 16) {
                // _mm_avg_epu8 gives (a + b + 1) >> 1. While at least 16 columns remain, full
                // 16-byte steps are taken before the 8/4/2 chunks.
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

// (m, 64 - m) word pairs for the low and high four lanes of eight mask bytes.
inline void mask_pairs(__m128i m8, __m128i *lo, __m128i *hi)
{
    // Pairs come out as (m, 64 - m). blend_ssse3 matches them with (a, b), so the mask weighs a.
    const __m128i m = _mm_unpacklo_epi8(m8, _mm_setzero_si128());
    const __m128i im = _mm_sub_epi16(_mm_set1_epi16(64), m);
    *lo = _mm_unpacklo_epi16(m, im);
    *hi = _mm_unpackhi_epi16(m, im);
}

void blend_ssse3(uint8_t *dst, ptrdiff_t ds, const uint16_t *a, const uint16_t *b, ptrdiff_t s,
                 const uint8_t *m, ptrdiff_t ms, int w, int h)
{
    const __m128i rnd = _mm_set1_epi32(512);
    const __m128i bias = _mm_set1_epi16(LUMO_MC_PREP_BIAS >> 4);
    for (int y = 0; y < h; y++, dst += ds, a += s, b += s, m += ms)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const __m128i va = load_i16(a + x, n), vb = load_i16(b + x, n);
            __m128i mlo, mhi;
            mask_pairs(load_u8(m + x, n), &mlo, &mhi);
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), mlo);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), mhi);
            // Weights sum to 64, adding 6 bits on top of the intermediate's 16 scale, hence
            // Round2(.., 10). Then bias / 16 is removed and packus clamps to 0..255.
            lo = _mm_srai_epi32(_mm_add_epi32(lo, rnd), 10);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, rnd), 10);
            const __m128i v = _mm_sub_epi16(_mm_packs_epi32(lo, hi), bias);
            store_u8(dst + x, _mm_packus_epi16(v, v), n);
            x += n;
        }
}

// (a * (64 - m) + b * m + 32) >> 6 for eight samples; the sum stays below 2^14.
inline __m128i blend8_step(__m128i a, __m128i b, __m128i m)
{
    // Bytes interleave as (64 - m, m) against (a, b), so a takes 64 - m and b takes m. round_shift
    // by 6 is exactly (x + 32) >> 6.
    const __m128i w = _mm_unpacklo_epi8(_mm_sub_epi8(_mm_set1_epi8(64), m), m);
    const __m128i v = round_shift(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), w), 6);
    return _mm_packus_epi16(v, v);
}

// The same for sixteen samples.
inline __m128i blend8_step16(__m128i a, __m128i b, __m128i m)
{
    const __m128i im = _mm_sub_epi8(_mm_set1_epi8(64), m);
    // Low and high eight samples take the same weighting; the unsigned-by-signed byte products
    // still fit the signed 16-bit lanes.
    const __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), _mm_unpacklo_epi8(im, m));
    const __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), _mm_unpackhi_epi8(im, m));
    return _mm_packus_epi16(round_shift(lo, 6), round_shift(hi, 6));
}

// One row of a blend of 8-bit predictions; mask_step 0 repeats m[0] (a row weight).
inline void blend8_row(uint8_t *dst, const uint8_t *a, const uint8_t *b, const uint8_t *m, int mask_step,
                       int w)
{
    for (int x = 0; x < w;) {
        if (w - x >= 16) {
            // mask_step 0 broadcasts m[0] to every column, giving the single per-row weight used
            // by vertical OBMC.
            const __m128i vm =
                mask_step ? _mm_loadu_si128((const __m128i *)(m + x)) : _mm_set1_epi8((char)m[0]);
            const __m128i v = blend8_step16(_mm_loadu_si128((const __m128i *)(a + x)),
                                            _mm_loadu_si128((const __m128i *)(b + x)), vm);
            _mm_storeu_si128((__m128i *)(dst + x), v);
            x += 16;
            continue;
        }
        const int n = chunk(w - x);
        const __m128i vm = mask_step ? load_u8(m + x, n) : _mm_set1_epi8((char)m[0]);
        store_u8(dst + x, blend8_step(load_u8(a + x, n), load_u8(b + x, n), vm), n);
        x += n;
    }
}

void blend8_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                  const uint8_t *m, ptrdiff_t ms, int w, int h)
{
    // Per-sample mask with its own stride; b takes weight m and a takes 64 - m.
    for (int y = 0; y < h; y++, dst += ds, a += as, b += bs, m += ms)
        blend8_row(dst, a, b, m, 1, w);
}

inline __m128i finish_mask(__m128i v16, int inverse)
{
    // The mask value is 38 + v, capped at 64, and the inverse sign flips it to 64 minus that. For
    // example, v = 3 gives 41, or 23 inverted.
    v16 = _mm_min_epi16(_mm_add_epi16(v16, _mm_set1_epi16(38)), _mm_set1_epi16(64));
    if (inverse)
        v16 = _mm_sub_epi16(_mm_set1_epi16(64), v16);
    return _mm_packus_epi16(v16, v16);
}

void diffwtd_ssse3(uint8_t *m, ptrdiff_t ms, const uint16_t *a, const uint16_t *b, ptrdiff_t s, int w, int h,
                   int inverse)
{
    for (int y = 0; y < h; y++, m += ms, a += s, b += s)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            // Both intermediates fit signed 16 bits and are non-negative, so their difference and
            // its absolute value do too. v = (d + 8) >> 8, so d = 1000 gives 3.
            const __m128i d = _mm_abs_epi16(_mm_sub_epi16(load_i16(a + x, n), load_i16(b + x, n)));
            const __m128i v = _mm_srli_epi16(_mm_add_epi16(d, _mm_set1_epi16(8)), 8);
            store_u8(m + x, finish_mask(v, inverse), n);
            x += n;
        }
}

void diffwtd8_ssse3(uint8_t *m, ptrdiff_t ms, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs,
                    int w, int h, int inverse)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < h; y++, m += ms, a += as, b += bs)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const __m128i va = load_u8(a + x, n), vb = load_u8(b + x, n);
            // One of the two saturating subtractions is zero, so OR gives |a - b| per byte. Then
            // >> 4 follows: |d| = 200 gives 12 and a mask value of 50.
            const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
            const __m128i v = _mm_srli_epi16(_mm_unpacklo_epi8(d, zero), 4);
            store_u8(m + x, finish_mask(v, inverse), n);
            x += n;
        }
}

void mask_sub_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int ss_y,
                    int inverse)
{
    const __m128i ones = _mm_set1_epi8(1);
    // The source advances two luma rows per output row when ss_y is set, and one row otherwise.
    for (int y = 0; y < h; y++, dst += ds, src += ss << ss_y)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            // 2n luma weights: 16 bytes, or 8 / 4 for the short steps.
            const __m128i r0 =
                n == 8 ? _mm_loadu_si128((const __m128i *)(src + 2 * x)) : load_u8(src + 2 * x, 2 * n);
            // maddubs with ones adds horizontal neighbours, so each lane sums two luma weights.
            // With ss_y, the row below adds two more and Round2(.., 2) averages four; otherwise
            // Round2(.., 1) averages two. For example, 64, 64, 0, 0 gives 32.
            __m128i v = _mm_maddubs_epi16(r0, ones);
            if (ss_y) {
                const __m128i r1 = n == 8 ? _mm_loadu_si128((const __m128i *)(src + ss + 2 * x))
                                          : load_u8(src + ss + 2 * x, 2 * n);
                v = round_shift(_mm_add_epi16(v, _mm_maddubs_epi16(r1, ones)), 2);
            } else {
                v = round_shift(v, 1);
            }
            // Inverse flips each weight to 64 - v before packing; packus keeps results within
            // 0..255.
            if (inverse)
                v = _mm_sub_epi16(_mm_set1_epi16(64), v);
            store_u8(dst + x, _mm_packus_epi16(v, v), n);
            x += n;
        }
}

// OBMC: the block's own prediction weighs m, the neighbour's 64 - m.
void obmc_v_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    // The mask is indexed by overlap height. blend8_row gets nb as a and dst as b, so the block
    // keeps weight mask[y] in row y and the neighbour gets the rest.
    const uint8_t *mask = lumo_obmc_mask(h);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        blend8_row(dst, nb, dst, mask + y, 0, w);
}

void obmc_h_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *nb, ptrdiff_t ns, int w, int h)
{
    // The overlap runs across columns here, so the same width-indexed mask row serves every row.
    const uint8_t *mask = lumo_obmc_mask(w);
    for (int y = 0; y < h; y++, dst += ds, nb += ns)
        blend8_row(dst, nb, dst, mask, 1, w);
}

// Motion-search bilinear: each pass (a * (8 - f) + b * f + 4) >> 3, rounded to 8 bits between.
void bilin_ssse3(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h, int fx, int fy)
{
    // mid needs one extra row only when a vertical pass follows, since each output row then blends
    // with the row below.
    alignas(16) uint8_t mid[(LUMO_MC_MAX_SIZE + 1) * kMidStride];
    const __m128i cx = _mm_set1_epi16((int16_t)((8 - fx) | fx << 8));
    const __m128i cy = _mm_set1_epi16((int16_t)((8 - fy) | fy << 8));
    const int rows = fy ? h + 1 : h;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const uint8_t *s = src + y * ss + x;
            __m128i v = load_u8(s, n);
            if (fx) {
                // Samples x .. x+n: the pair (s[i], s[i+1]) for every output.
                const __m128i nx = n == 8 ? _mm_loadl_epi64((const __m128i *)(s + 1)) : load_u8(s + 1, n);
                // round_shift by 3 is exactly (x + 4) >> 3. With fx = 0 the row passes through
                // unchanged.
                const __m128i p = round_shift(_mm_maddubs_epi16(_mm_unpacklo_epi8(v, nx), cx), 3);
                v = _mm_packus_epi16(p, p);
            }
            store_u8(mid + y * kMidStride + x, v, n);
            x += n;
        }
    for (int y = 0; y < h; y++, dst += ds)
        for (int x = 0; x < w;) {
            const int n = chunk(w - x);
            const uint8_t *s = mid + y * kMidStride + x;
            __m128i v = load_u8(s, n);
            if (fy) {
                const __m128i p =
                    round_shift(_mm_maddubs_epi16(_mm_unpacklo_epi8(v, load_u8(s + kMidStride, n)), cy), 3);
                v = _mm_packus_epi16(p, p);
            }
            store_u8(dst + x, v, n);
            x += n;
        }
}

} // namespace

// put8 and prep8 slots take 1/8-sample phases and put16 and prep16 take 1/16, via the Shift
// argument. Here prep8 and prep16 are filled for three filters only.
void lumo_mc_init_ssse3(lumo_mc_fns_t *t)
{
    t->put8[0] = put_ssse3<LUMO_MC_REGULAR, 1>;
    t->put8[1] = put_ssse3<LUMO_MC_SMOOTH, 1>;
    t->put8[2] = put_ssse3<LUMO_MC_SHARP, 1>;
    t->put8[3] = put_ssse3<LUMO_MC_BILINEAR, 1>;
    t->put16[0] = put_ssse3<LUMO_MC_REGULAR, 0>;
    t->put16[1] = put_ssse3<LUMO_MC_SMOOTH, 0>;
    t->put16[2] = put_ssse3<LUMO_MC_SHARP, 0>;
    t->put16[3] = put_ssse3<LUMO_MC_BILINEAR, 0>;
    t->prep8[0] = prep_ssse3<LUMO_MC_REGULAR, 1>;
    t->prep8[1] = prep_ssse3<LUMO_MC_SMOOTH, 1>;
    t->prep8[2] = prep_ssse3<LUMO_MC_SHARP, 1>;
    t->prep16[0] = prep_ssse3<LUMO_MC_REGULAR, 0>;
    t->prep16[1] = prep_ssse3<LUMO_MC_SMOOTH, 0>;
    t->prep16[2] = prep_ssse3<LUMO_MC_SHARP, 0>;
    t->put_dual = put_dual_ssse3;
    t->prep_dual = prep_dual_ssse3;
    t->avg = avg_ssse3;
    t->avg8 = avg8_ssse3;
    t->blend = blend_ssse3;
    t->blend8 = blend8_ssse3;
    t->diffwtd = diffwtd_ssse3;
    t->diffwtd8 = diffwtd8_ssse3;
    t->mask_sub = mask_sub_ssse3;
    t->bilin = bilin_ssse3;
    t->obmc_v = obmc_v_ssse3;
    t->obmc_h = obmc_h_ssse3;
}
