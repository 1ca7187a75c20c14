// The AV1 warp filter of one 8x8 unit, SSSE3: each horizontal output has its own filter, so the
// eight window dot products of a row are multiply-adds reduced by horizontal adds; the vertical
// pass transposes the eight column filters and runs over all columns at once.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/mc.h"
#include "dsp/mc_tables.h"
#include "dsp/warp.h"

namespace {

// Positions carry 10 more fractional bits than the filter table's step; the offset of 64 maps
// rounded positions -64..128 onto the table rows 0..192.
constexpr int kDiffPrecBits = 10, kPixelPrecShifts = 64;

// Rounds pos to the nearest table step, halves rounding up, then adds the offset. For example, pos
// 1536 gives (1536 + 512) >> 10 = 2, which is row 66, and pos -513 gives -1 by the arithmetic
// shift, which is row 63.
static inline int filter_index(int pos)
{
    return ((pos + (1 << (kDiffPrecBits - 1))) >> kDiffPrecBits) + kPixelPrecShifts;
}

// Reads the eight 16-bit taps of one filter row, 16 bytes, with an unaligned load.
static inline __m128i load_taps(int pos)
{
    return _mm_loadu_si128((const __m128i *)lumo_warp_filters[filter_index(pos)]);
}

// Always filters the whole 8x8 unit into local buffers and copies only the top-left w x h samples
// out. A non-null dst8 selects clamped 8-bit pixels; otherwise dst16 receives 16-bit intermediates
// with the prep bias. The horizontal pass reads rows and columns -7..7 relative to src.
void warp8x8_ssse3(uint8_t *dst8, uint16_t *dst16, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int sx4,
                   int sy4, const lumo_warp_shear_t *s, int w, int h)
{
    const __m128i z = _mm_setzero_si128();
    __m128i mid[15]; // rows -7..7, eight 16-bit columns each
    for (int i1 = -7; i1 < 8; i1++) {
        // Columns -7..7 of the row, without reading past them.
        const uint8_t *row = src + i1 * ss;
        // Byte 7 comes from both loads and holds row[0] in each, so the OR keeps it; bytes 0..14
        // then hold columns -7..7 and byte 15 is zero.
        const __m128i v = _mm_or_si128(_mm_loadl_epi64((const __m128i *)(row - 7)),
                                       _mm_slli_si128(_mm_loadl_epi64((const __m128i *)row), 7));
        __m128i m[8];
        for (int k = 0; k < 8; k++) {
            // Each output column k has its own filter, shifted by alpha per column and by beta per
            // row; column 4 of row 0 uses sx4 itself.
            const __m128i f = load_taps(sx4 + s->i_alpha * (k - 4) + s->i_beta * i1);
            __m128i px;
            switch (k) { // byte shifts need immediate counts
            case 0:
                px = v;
                break;
            case 1:
                px = _mm_srli_si128(v, 1);
                break;
            case 2:
                px = _mm_srli_si128(v, 2);
                break;
            case 3:
                px = _mm_srli_si128(v, 3);
                break;
            case 4:
                px = _mm_srli_si128(v, 4);
                break;
            case 5:
                px = _mm_srli_si128(v, 5);
                break;
            case 6:
                px = _mm_srli_si128(v, 6);
                break;
            default:
                px = _mm_srli_si128(v, 7);
                break;
            }
            // The low eight bytes of px are columns k - 7..k; widened to 16 bits, the multiply-add
            // leaves four pairwise tap sums.
            m[k] = _mm_madd_epi16(_mm_unpacklo_epi8(px, z), f);
        }
        // Two rounds of horizontal adds fold each m[j] to one 32-bit sum, so lane j of lo is
        // column j and lane j of hi is column j + 4.
        const __m128i lo = _mm_hadd_epi32(_mm_hadd_epi32(m[0], m[1]), _mm_hadd_epi32(m[2], m[3]));
        const __m128i hi = _mm_hadd_epi32(_mm_hadd_epi32(m[4], m[5]), _mm_hadd_epi32(m[6], m[7]));
        const __m128i r4 = _mm_set1_epi32(4);
        // Rounds away 3 bits and packs with signed saturation; row i1 lands at mid[i1 + 7].
        mid[i1 + 7] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r4), 3),
                                      _mm_srai_epi32(_mm_add_epi32(hi, r4), 3));
    }
    alignas(16) uint8_t out8[8][8];
    // Aligned because the 16-bit rows are written with an aligned store.
    alignas(16) uint16_t out16[8][8];
    // Output rows run -4..3; row i1 reads horizontal rows i1 - 3..i1 + 4, all of which lie inside
    // mid.
    for (int i1 = -4; i1 < 4; i1++) {
        __m128i f[8];
        for (int c = 0; c < 8; c++)
            f[c] = load_taps(sy4 + s->i_gamma * (c - 4) + s->i_delta * i1);
        // Transpose: t[k] holds tap k of every column's filter.
        const __m128i a0 = _mm_unpacklo_epi16(f[0], f[1]), a1 = _mm_unpackhi_epi16(f[0], f[1]);
        const __m128i a2 = _mm_unpacklo_epi16(f[2], f[3]), a3 = _mm_unpackhi_epi16(f[2], f[3]);
        const __m128i a4 = _mm_unpacklo_epi16(f[4], f[5]), a5 = _mm_unpackhi_epi16(f[4], f[5]);
        const __m128i a6 = _mm_unpacklo_epi16(f[6], f[7]), a7 = _mm_unpackhi_epi16(f[6], f[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        const __m128i t[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                              _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                              _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                              _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
        // sl accumulates columns 0..3 and sh columns 4..7 as 32-bit sums.
        __m128i sl = z, sh = z;
        for (int k = 0; k < 8; k += 2) {
            // Rows i1 + k - 3 and i1 + k - 2 of the horizontal pass.
            const __m128i r0 = mid[i1 + k + 4], r1 = mid[i1 + k + 5];
            // Interleaving two rows and two taps lets one multiply-add give r0 * tap k + r1 * tap
            // k+1 per column.
            sl = _mm_add_epi32(
                sl, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), _mm_unpacklo_epi16(t[k], t[k + 1])));
            sh = _mm_add_epi32(
                sh, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), _mm_unpackhi_epi16(t[k], t[k + 1])));
        }
        const int r = i1 + 4;
        if (dst8) {
            // 8-bit output drops 11 more bits (14 over both passes), then saturates to 0..255.
            const __m128i rnd = _mm_set1_epi32(1 << 10);
            const __m128i p = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sl, rnd), 11),
                                              _mm_srai_epi32(_mm_add_epi32(sh, rnd), 11));
            _mm_storel_epi64((__m128i *)out8[r], _mm_packus_epi16(p, p));
        } else {
            // 16-bit output drops only 7 more bits (10 in all) and adds the prep bias.
            const __m128i rnd = _mm_set1_epi32(1 << 6);
            const __m128i p = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sl, rnd), 7),
                                              _mm_srai_epi32(_mm_add_epi32(sh, rnd), 7));
            _mm_store_si128((__m128i *)out16[r], _mm_add_epi16(p, _mm_set1_epi16(LUMO_MC_PREP_BIAS)));
        }
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (dst8)
                dst8[y * ds + x] = out8[y][x];
            else
                dst16[y * ds + x] = out16[y][x];
        }
}

} // namespace

void lumo_mc_init_warp_ssse3(lumo_mc_fns_t *t)
{
    t->warp = warp8x8_ssse3;
}
