// Inter prediction, AVX2: block copy by 32 samples per step, and scaled-reference prediction with
// its vertical pass over 16 columns per step (the horizontal pass keeps one position per column,
// each with its own phase, in plain code).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/mc.h"
#include "dsp/mc_tables.h"

namespace {

// Rounding shifts of the two passes: 3 after the horizontal pass, then 11 for 8-bit output or 7
// for the compound intermediate.
constexpr int kRound0 = 3, kRound1 = 11, kRound1Comp = 7;

void copy_avx2(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h)
{
    // Rows narrower than one vector are copied whole with memcpy. Wider rows take 32-byte
    // unaligned moves plus a memcpy tail.
    if (w < 32) {
        for (int y = 0; y < h; y++, dst += ds, src += ss)
            memcpy(dst, src, (size_t)w);
        return;
    }
    const int w32 = w & ~31;
    for (int y = 0; y < h; y++, dst += ds, src += ss) {
        for (int x = 0; x < w32; x += 32)
            _mm256_storeu_si256((__m256i *)(dst + x), _mm256_loadu_si256((const __m256i *)(src + x)));
        if (w32 < w)
            memcpy(dst + w32, src + w32, (size_t)(w - w32));
    }
}

void scaled_avx2(uint8_t *dst8, uint16_t *dst16, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int w, int h,
                 int x_frac, int y_frac, int step_x, int step_y, int fx, int fy)
{
    // Intermediate rows for the tallest block at the 2:1 step: ((127 * 2048 + 1023) >> 10) + 8 =
    // 262, plus one. With 128 columns each, that is 67328 bytes of stack.
    constexpr int kMaxMid = (((LUMO_MC_MAX_SIZE - 1) * 2048 + 1023) >> 10) + 8 + 1;
    alignas(32) int16_t mid[kMaxMid * LUMO_MC_MAX_SIZE];
    const int rows = (((h - 1) * step_y + (1 << 10) - 1) >> 10) + 8;
    const int16_t *hbase = lumo_mc_subpel_filters[fx][0];
    const int16_t *vbase = lumo_mc_subpel_filters[fy][0];
    // Blocks 4 or fewer samples wide or tall switch to table row 5 (smooth) or 4 (other
    // non-bilinear filters), as taps() does for the SSSE3 kernels.
    if (w <= 4 && fx != LUMO_MC_BILINEAR)
        hbase = lumo_mc_subpel_filters[fx == LUMO_MC_SMOOTH ? 5 : 4][0];
    if (h <= 4 && fy != LUMO_MC_BILINEAR)
        vbase = lumo_mc_subpel_filters[fy == LUMO_MC_SMOOTH ? 5 : 4][0];
    // src points at (ix, iy); the intermediate starts 3 rows above it, so mid row k holds source
    // row k - 3.
    const uint8_t *s = src - 3 * ss;
    for (int r = 0; r < rows; r++, s += ss)
        for (int c = 0; c < w; c++) {
            // Each column keeps its own position: bits 6..9 pick the 1/16 phase, bits 10 and up
            // give the integer offset. q starts 3 samples earlier, for tap 0.
            const int p = x_frac + step_x * c;
            const int16_t *f = hbase + ((p >> 6) & 15) * 8;
            const uint8_t *q = s + (p >> 10) - 3;
            int sum = 0;
            for (int t = 0; t < 8; t++)
                sum += f[t] * q[t];
            mid[r * LUMO_MC_MAX_SIZE + c] = (int16_t)((sum + (1 << (kRound0 - 1))) >> kRound0);
        }
    const int w16 = w & ~15;
    const int sh = dst8 ? kRound1 : kRound1Comp;
    const __m256i rnd = _mm256_set1_epi32(1 << (sh - 1));
    const __m128i vsh = _mm_cvtsi32_si128(sh);
    const __m256i bias = _mm256_set1_epi16(LUMO_MC_PREP_BIAS);
    for (int r = 0; r < h; r++) {
        const int p = y_frac + step_y * r;
        const int16_t *f = vbase + ((p >> 6) & 15) * 8;
        // Output row r reads the 8 intermediate rows starting at its integer offset, which are
        // source rows -3 .. +4 around that offset.
        const int16_t *m = mid + (p >> 10) * LUMO_MC_MAX_SIZE;
        __m256i tp[4];
        for (int t = 0; t < 4; t++)
            tp[t] = _mm256_set1_epi32((uint16_t)f[2 * t] | ((uint32_t)(uint16_t)f[2 * t + 1] << 16));
        for (int c = 0; c < w16; c += 16) {
            __m256i sl = rnd, shi = rnd;
            for (int t = 0; t < 4; t++) {
                // Aligned loads hold because mid is 32-byte aligned, a row is 256 bytes and c is a
                // multiple of 16.
                const __m256i a = _mm256_load_si256((const __m256i *)(m + 2 * t * LUMO_MC_MAX_SIZE + c));
                const __m256i b =
                    _mm256_load_si256((const __m256i *)(m + (2 * t + 1) * LUMO_MC_MAX_SIZE + c));
                sl = _mm256_add_epi32(sl, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), tp[t]));
                shi = _mm256_add_epi32(shi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), tp[t]));
            }
            // Unpack and pack both stay within 128-bit lanes, so packs restores column order. For
            // 8-bit output, packus then permute 0xD8 gather each lane's low 8 bytes into the low
            // 16 bytes.
            const __m256i v = _mm256_packs_epi32(_mm256_sra_epi32(sl, vsh), _mm256_sra_epi32(shi, vsh));
            if (dst8) {
                const __m256i b8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0xD8);
                _mm_storeu_si128((__m128i *)(dst8 + r * ds + c), _mm256_castsi256_si128(b8));
            } else {
                _mm256_storeu_si256((__m256i *)(dst16 + r * ds + c), _mm256_add_epi16(v, bias));
            }
        }
        // Columns beyond the last 16-wide step are filtered one by one with the same rounding;
        // 8-bit results are clamped to 0..255.
        for (int c = w16; c < w; c++) {
            int sum = 0;
            for (int t = 0; t < 8; t++)
                sum += f[t] * m[t * LUMO_MC_MAX_SIZE + c];
            const int v = (sum + (1 << (sh - 1))) >> sh;
            if (dst8)
                dst8[r * ds + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            else
                dst16[r * ds + c] = (uint16_t)(v + LUMO_MC_PREP_BIAS);
        }
    }
}

} // namespace

void lumo_mc_init_scaled_avx2(lumo_mc_fns_t *t)
{
    t->copy = copy_avx2;
    t->scaled = scaled_avx2;
}
