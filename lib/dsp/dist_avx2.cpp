// AVX2 distortion kernels for blocks 16 and more samples wide (two 16-sample rows share a
// register) and SSE; equal to dist.cpp bit for bit.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/dist.h"
#include "dsp/dist_satd4_inl.h"

namespace {

// 32 samples: one row of a 32- or 64-wide block, or rows y and y + step of a 16-wide block.
template <int W> static inline __m256i load32(const uint8_t *p, ptrdiff_t next_row)
{
    // For W 16 the low 128 bits hold the row at p and the high 128 bits hold the row next_row
    // bytes further on. Wider blocks read 32 contiguous bytes and ignore next_row, which walk
    // passes as 0 for them.
    if constexpr (W == 16)
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)p)),
                                       _mm_loadu_si128((const __m128i *)(p + next_row)), 1);
    else
        return _mm256_loadu_si256((const __m256i *)p);
}

// psadbw leaves each sum in the low 32 bits of a 64-bit lane, with zeros above while sums stay
// small. After the halves are folded, the sums sit in 32-bit elements 0 and 2, the only ones read.
static inline uint32_t hsum_sad(__m256i acc)
{
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return (uint32_t)(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// Adds all eight 32-bit lanes. It folds the 128-bit halves, swaps 64-bit halves (0x4E), then swaps
// adjacent lanes (0xB1), leaving the total in element 0.
static inline uint32_t hsum32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(s);
}

// Walks a W x H block (W >= 16) in 32-sample steps, visiting rows 0, STEP, 2 STEP, ...; f gets
// the offsets of the two sample groups (the second row of a pair for 16-wide blocks).
template <int W, int H, int STEP, typename F> static inline void walk(F f)
{
    // With W 16 one step covers rows y and y + STEP, so y advances by 2 STEP. E.g. STEP 2 with H 8
    // gives the pairs (0, 2) and (4, 6), the same rows sad_rows visits. H must therefore be a
    // multiple of 2 STEP.
    if constexpr (W == 16) {
        for (int y = 0; y < H; y += 2 * STEP)
            f(y, 0, STEP);
    } else {
        // Wider blocks take 32 samples per step, so a 64-wide row takes two steps. dy is 0 here,
        // so load32 reads a single row.
        for (int y = 0; y < H; y += STEP)
            for (int x = 0; x < W; x += 32)
                f(y, x, 0);
    }
}

template <int STEP> struct sad_a {
    template <int W, int H> struct k {
        static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
        {
            // psadbw results add into 32-bit lanes, and totals stay far below 2^32 (at most 4096 *
            // 255 for 64x64). The result therefore equals the plain sad_rows value for the same
            // STEP.
            __m256i acc = _mm256_setzero_si256();
            walk<W, H, STEP>([&](int y, int x, int dy) {
                const __m256i va = load32<W>(a + y * as + x, dy * as);
                const __m256i vb = load32<W>(b + y * bs + x, dy * bs);
                acc = _mm256_add_epi32(acc, _mm256_sad_epu8(va, vb));
            });
            return hsum_sad(acc);
        }
    };
};

template <int N> struct multi_half_a {
    template <int W, int H> struct k {
        static void run(const uint8_t *src, ptrdiff_t ss, const uint8_t *const *cand, ptrdiff_t cs,
                        uint32_t *sads)
        {
            // Each candidate has its own accumulator. The source is loaded once per step and
            // compared with all N candidates along the half-row walk (STEP 2) that sad_half uses.
            __m256i acc[N];
            for (int i = 0; i < N; i++)
                acc[i] = _mm256_setzero_si256();
            walk<W, H, 2>([&](int y, int x, int dy) {
                const __m256i s = load32<W>(src + y * ss + x, dy * ss);
                for (int i = 0; i < N; i++)
                    acc[i] = _mm256_add_epi32(acc[i],
                                              _mm256_sad_epu8(s, load32<W>(cand[i] + y * cs + x, dy * cs)));
            });
            for (int i = 0; i < N; i++)
                sads[i] = hsum_sad(acc[i]);
        }
    };
};

template <int W, int H> struct var_a {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, uint32_t *p_sse)
    {
        // The in-lane unpacks leave samples out of order, but integer sums do not depend on order,
        // so the result equals var_k bit for bit. dl + dh lies within ±510 before madd with ones
        // pairs it into 32 bits, and each madd of squares is at most 2 * 65025.
        const __m256i z = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
        __m256i sum = z, sq = z;
        walk<W, H, 1>([&](int y, int x, int dy) {
            const __m256i va = load32<W>(a + y * as + x, dy * as);
            const __m256i vb = load32<W>(b + y * bs + x, dy * bs);
            const __m256i dl = _mm256_sub_epi16(_mm256_unpacklo_epi8(va, z), _mm256_unpacklo_epi8(vb, z));
            const __m256i dh = _mm256_sub_epi16(_mm256_unpackhi_epi8(va, z), _mm256_unpackhi_epi8(vb, z));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_add_epi16(dl, dh), ones));
            sq = _mm256_add_epi32(sq, _mm256_add_epi32(_mm256_madd_epi16(dl, dl), _mm256_madd_epi16(dh, dh)));
        });
        // The sum is signed, so the lane total is read back as int32 before it is squared in 64
        // bits.
        const int32_t s = (int32_t)hsum32(sum);
        const uint32_t e = hsum32(sq);
        *p_sse = e;
        return e - (uint32_t)(((int64_t)s * s) / (W * H));
    }
};

// Interleaving with zeros zero-extends each unsigned 32-bit lane. The low and high halves then add
// into the four 64-bit lanes, so a large row total is never read as negative.
static inline __m256i add_u32_to_u64(__m256i acc, __m256i v)
{
    const __m256i z = _mm256_setzero_si256();
    return _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_unpacklo_epi32(v, z), _mm256_unpackhi_epi32(v, z)));
}

// Adds the four 64-bit lanes: the 128-bit halves first, then the two remaining elements.
static inline uint64_t hsum64(__m256i v)
{
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return (uint64_t)_mm_cvtsi128_si64(s) + (uint64_t)_mm_cvtsi128_si64(_mm_srli_si128(s, 8));
}

// A 32-bit lane gains at most 4 * 65025 per 32 samples: rows stay far from wrapping it before
// their total moves to 64-bit lanes.
uint64_t sse_avx2(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    const __m256i z = _mm256_setzero_si256();
    __m256i total = z;
    uint64_t tail = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *pa = a + y * as, *pb = b + y * bs;
        __m256i row = z;
        int x = 0;
        // Widths are taken greedily in steps of 32, 16, 8 and 4, then scalar samples, and every
        // load stays inside the row. E.g. w 45 takes one 32-step, no 16-step, one 8-step, one
        // 4-step and one scalar sample.
        for (; x + 32 <= w; x += 32) {
            const __m256i va = _mm256_loadu_si256((const __m256i *)(pa + x));
            const __m256i vb = _mm256_loadu_si256((const __m256i *)(pb + x));
            const __m256i dl = _mm256_sub_epi16(_mm256_unpacklo_epi8(va, z), _mm256_unpacklo_epi8(vb, z));
            const __m256i dh = _mm256_sub_epi16(_mm256_unpackhi_epi8(va, z), _mm256_unpackhi_epi8(vb, z));
            row =
                _mm256_add_epi32(row, _mm256_add_epi32(_mm256_madd_epi16(dl, dl), _mm256_madd_epi16(dh, dh)));
        }
        for (; x + 16 <= w; x += 16) {
            const __m256i d =
                _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(pa + x))),
                                 _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(pb + x))));
            row = _mm256_add_epi32(row, _mm256_madd_epi16(d, d));
        }
        // the 4- and 8-wide blocks the transform units mostly are, and the rest of wider rows
        __m128i rest = _mm_setzero_si128();
        for (; x + 8 <= w; x += 8) {
            const __m128i d = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(pa + x))),
                                            _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *)(pb + x))));
            rest = _mm_add_epi32(rest, _mm_madd_epi16(d, d));
        }
        if (x + 4 <= w) {
            int32_t ia, ib;
            // memcpy reads exactly four bytes at any alignment, so the 4-sample step reads nothing
            // past the row.
            memcpy(&ia, pa + x, 4), memcpy(&ib, pb + x, 4);
            const __m128i d = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(ia)),
                                            _mm_cvtepu8_epi16(_mm_cvtsi32_si128(ib)));
            rest = _mm_add_epi32(rest, _mm_madd_epi16(d, d));
            x += 4;
        }
        for (; x < w; x++) {
            const int d = pa[x] - pb[x];
            tail += (uint64_t)(d * d);
        }
        // Row totals move to 64-bit lanes after every row. rest holds only the 8- and 4-wide parts
        // of one row in four lanes, which cvtepu32 widens before adding.
        total = add_u32_to_u64(total, row);
        total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(rest));
    }
    // tail collects the scalar samples, and a w or h of 0 returns 0.
    return hsum64(total) + tail;
}

// Two 8x8 blocks side by side, one per 128-bit lane: the in-lane unpacks transpose each block
// on its own.
static inline void hadamard8(__m256i r[8])
{
    // The butterflies run across the eight registers, and each 16-bit lane is one column of one
    // block, so this transforms the columns of both blocks at once. Lanes stay within 16 bits
    // since |H(d)| <= 64 * 255.
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += len << 1)
            for (int j = i; j < i + len; j++) {
                const __m256i s = _mm256_add_epi16(r[j], r[j + len]), d = _mm256_sub_epi16(r[j], r[j + len]);
                r[j] = s;
                r[j + len] = d;
            }
}

// Three unpack stages (16-, 32-, then 64-bit) form an 8x8 transpose of 16-bit values. Every unpack
// stays within a 128-bit lane, so each lane's block is transposed on its own.
static inline void transpose8x16(__m256i r[8])
{
    __m256i a[8], b[8];
    for (int i = 0; i < 4; i++) {
        a[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            b[4 * i + j] = _mm256_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + j + 2] = _mm256_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    r[0] = _mm256_unpacklo_epi64(b[0], b[4]);
    r[1] = _mm256_unpackhi_epi64(b[0], b[4]);
    r[2] = _mm256_unpacklo_epi64(b[2], b[6]);
    r[3] = _mm256_unpackhi_epi64(b[2], b[6]);
    r[4] = _mm256_unpacklo_epi64(b[1], b[5]);
    r[5] = _mm256_unpackhi_epi64(b[1], b[5]);
    r[6] = _mm256_unpacklo_epi64(b[3], b[7]);
    r[7] = _mm256_unpackhi_epi64(b[3], b[7]);
}

// Permute 0x50 copies bytes 0-7 into both halves of the low lane and bytes 8-15 into the high
// lane, so the in-lane unpack widens the left block into lane 0 and the right block into lane 1. A
// column pass, a transpose and another column pass give the transposed result of the plain
// row-then-column transform, and the absolute sum is the same.
static inline __m256i satd8x16(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
{
    const __m256i z = _mm256_setzero_si256();
    __m256i r[8];
    for (int y = 0; y < 8; y++) {
        // Samples 0-7 go to the low lane and 8-15 to the high lane.
        const __m256i va = _mm256_permute4x64_epi64(
            _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(a + y * as))), 0x50);
        const __m256i vb = _mm256_permute4x64_epi64(
            _mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)(b + y * bs))), 0x50);
        r[y] = _mm256_sub_epi16(_mm256_unpacklo_epi8(va, z), _mm256_unpacklo_epi8(vb, z));
    }
    hadamard8(r);
    transpose8x16(r);
    hadamard8(r);
    __m256i s = z;
    const __m256i ones = _mm256_set1_epi16(1);
    // madd with ones adds absolute coefficients in pairs, and the eight 32-bit lanes are returned
    // unreduced for the caller to accumulate.
    for (int y = 0; y < 8; y++)
        s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_abs_epi16(r[y]), ones));
    return s;
}

// Each step covers an 8-row strip 16 samples wide, which is two 8x8 tiles, so W must be a multiple
// of 16 and H of 8. E.g. 64x16 takes 4 * 2 = 8 steps covering sixteen tiles, reduced once at the
// end.
template <int W, int H> struct satd_a {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        __m256i s = _mm256_setzero_si256();
        for (int y = 0; y < H; y += 8)
            for (int x = 0; x < W; x += 16)
                s = _mm256_add_epi32(s, satd8x16(a + y * as + x, as, b + y * bs + x, bs));
        // The 32-bit lanes cannot wrap: one tile sums at most 64 * 16320 = 1044480, and a 64x64
        // block has 64 tiles.
        return hsum32(s);
    }
};

// Sizes at least 16 wide; the narrower ones keep the SSSE3 kernels.
template <template <int, int> class K, typename F> void set_wide(F *slot)
{
    // The twelve sizes listed are each at least 16 wide. 16x4 is among them, where walk pairs rows
    // (0, 1) and (2, 3), or only (0, 2) for half rows.
    slot[LUMO_TX_16X16] = K<16, 16>::run;
    slot[LUMO_TX_32X32] = K<32, 32>::run;
    slot[LUMO_TX_64X64] = K<64, 64>::run;
    slot[LUMO_TX_16X8] = K<16, 8>::run;
    slot[LUMO_TX_16X32] = K<16, 32>::run;
    slot[LUMO_TX_32X16] = K<32, 16>::run;
    slot[LUMO_TX_32X64] = K<32, 64>::run;
    slot[LUMO_TX_64X32] = K<64, 32>::run;
    slot[LUMO_TX_16X4] = K<16, 4>::run;
    slot[LUMO_TX_32X8] = K<32, 8>::run;
    slot[LUMO_TX_16X64] = K<16, 64>::run;
    slot[LUMO_TX_64X16] = K<64, 16>::run;
}

} // namespace

// This table runs after the plain and SSSE3 tables, as lumo_dist_init orders them. Slots not
// assigned here keep their earlier kernels: the SAD and variance sizes narrower than 16,
// ssim_stats and ssim_end.
void lumo_dist_init_avx2(lumo_dist_fns_t *t)
{
    set_wide<sad_a<1>::k>(t->sad);
    set_wide<sad_a<2>::k>(t->sad_half);
    set_wide<var_a>(t->var);
    t->sse = sse_avx2;
    set_wide<multi_half_a<4>::k>(t->sad_half_x4);
    set_wide<multi_half_a<8>::k>(t->sad_half_x8);
    // Sizes with a 4-sample side: the 4x4 kernel, compiled for this level.
    t->satd[LUMO_TX_4X4] = satd4_s<4, 4>::run;
    t->satd[LUMO_TX_4X8] = satd4_s<4, 8>::run;
    t->satd[LUMO_TX_8X4] = satd4_s<8, 4>::run;
    t->satd[LUMO_TX_4X16] = satd4_s<4, 16>::run;
    t->satd[LUMO_TX_16X4] = satd4_s<16, 4>::run;
    // Wide sizes use satd_a, two 8x8 tiles per step. 8x8, 8x16 and 8x32 are not set here, so they
    // keep their earlier kernels.
    t->satd[LUMO_TX_16X16] = satd_a<16, 16>::run;
    t->satd[LUMO_TX_32X32] = satd_a<32, 32>::run;
    t->satd[LUMO_TX_64X64] = satd_a<64, 64>::run;
    t->satd[LUMO_TX_16X8] = satd_a<16, 8>::run;
    t->satd[LUMO_TX_16X32] = satd_a<16, 32>::run;
    t->satd[LUMO_TX_32X16] = satd_a<32, 16>::run;
    t->satd[LUMO_TX_32X64] = satd_a<32, 64>::run;
    t->satd[LUMO_TX_64X32] = satd_a<64, 32>::run;
    t->satd[LUMO_TX_32X8] = satd_a<32, 8>::run;
    t->satd[LUMO_TX_16X64] = satd_a<16, 64>::run;
    t->satd[LUMO_TX_64X16] = satd_a<64, 16>::run;
}
