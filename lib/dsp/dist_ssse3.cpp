// SSSE3 distortion kernels: SAD (full and half rows, half rows against several candidates),
// difference variance, SSE, 8x8 SATD and the SSIM statistics; equal to dist.cpp bit for bit.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/dist.h"
#include "dsp/dist_satd4_inl.h"

namespace {

// Bytes of row y of a W-wide block (W 4, 8 or 16 per load; wider blocks loop over 16).
template <int W> static inline __m128i load_row(const uint8_t *p)
{
    if constexpr (W == 4)
        return _mm_loadu_si32(p);
    else if constexpr (W == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    else
        return _mm_loadu_si128((const __m128i *)p);
}

static inline uint32_t hsum_sad(__m128i acc)
{
    return (uint32_t)(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
}

static inline uint32_t hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// psadbw sums of one row of W samples into acc (W 4..64).
template <int W> static inline __m128i sad_row(__m128i acc, const uint8_t *a, const uint8_t *b)
{
    if constexpr (W < 16) {
        return _mm_add_epi32(acc, _mm_sad_epu8(load_row<W>(a), load_row<W>(b)));
    } else {
        for (int x = 0; x < W; x += 16)
            acc = _mm_add_epi32(acc, _mm_sad_epu8(load_row<16>(a + x), load_row<16>(b + x)));
        return acc;
    }
}

template <int STEP> struct sad_s {
    template <int W, int H> struct k {
        static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
        {
            __m128i acc = _mm_setzero_si128();
            for (int y = 0; y < H; y += STEP)
                acc = sad_row<W>(acc, a + y * as, b + y * bs);
            return hsum_sad(acc);
        }
    };
};

// The source row is loaded once per row and compared with every candidate.
template <int N> struct multi_half_s {
    template <int W, int H> struct k {
        static void run(const uint8_t *src, ptrdiff_t ss, const uint8_t *const *cand, ptrdiff_t cs,
                        uint32_t *sads)
        {
            __m128i acc[N];
            for (int i = 0; i < N; i++)
                acc[i] = _mm_setzero_si128();
            for (int y = 0; y < H; y += 2) {
                constexpr int step = W < 16 ? W : 16;
                for (int x = 0; x < W; x += step) {
                    const __m128i s = load_row<step>(src + y * ss + x);
                    for (int i = 0; i < N; i++)
                        acc[i] = _mm_add_epi32(acc[i], _mm_sad_epu8(s, load_row<step>(cand[i] + y * cs + x)));
                }
            }
            for (int i = 0; i < N; i++)
                sads[i] = hsum_sad(acc[i]);
        }
    };
};

// Up to 8 differences in 16-bit lanes, added pairwise into 32-bit sums and sums of squares.
static inline void var_acc(__m128i d, __m128i *sum32, __m128i *sq)
{
    const __m128i ones = _mm_set1_epi16(1);
    *sum32 = _mm_add_epi32(*sum32, _mm_madd_epi16(d, ones));
    *sq = _mm_add_epi32(*sq, _mm_madd_epi16(d, d));
}

template <int W, int H> struct var_s {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, uint32_t *p_sse)
    {
        const __m128i z = _mm_setzero_si128();
        __m128i sum = z, sq = z;
        for (int y = 0; y < H; y++) {
            const uint8_t *pa = a + y * as, *pb = b + y * bs;
            if constexpr (W < 16) {
                const __m128i va = _mm_unpacklo_epi8(load_row<W>(pa), z);
                const __m128i vb = _mm_unpacklo_epi8(load_row<W>(pb), z);
                var_acc(_mm_sub_epi16(va, vb), &sum, &sq);
            } else {
                for (int x = 0; x < W; x += 16) {
                    const __m128i va = load_row<16>(pa + x), vb = load_row<16>(pb + x);
                    var_acc(_mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z)), &sum, &sq);
                    var_acc(_mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z)), &sum, &sq);
                }
            }
        }
        const int32_t s = (int32_t)hsum32(sum);
        const uint32_t e = hsum32(sq);
        *p_sse = e;
        return e - (uint32_t)(((int64_t)s * s) / (W * H));
    }
};

// Unsigned 32-bit lanes of v added into the two 64-bit lanes of acc.
static inline __m128i add_u32_to_u64(__m128i acc, __m128i v)
{
    const __m128i z = _mm_setzero_si128();
    return _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(v, z), _mm_unpackhi_epi32(v, z)));
}

// Each 32-bit lane gains at most 4 * 65025 per 16 samples, so a row of fewer than 260000
// samples cannot wrap it before the row total moves to 64 bits.
uint64_t sse_ssse3(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    const __m128i z = _mm_setzero_si128();
    __m128i total = z;
    uint64_t tail = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *pa = a + y * as, *pb = b + y * bs;
        __m128i row = z;
        int x = 0;
        for (; x + 16 <= w; x += 16) {
            const __m128i va = _mm_loadu_si128((const __m128i *)(pa + x));
            const __m128i vb = _mm_loadu_si128((const __m128i *)(pb + x));
            const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
            const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
            row = _mm_add_epi32(row, _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)));
        }
        for (; x + 8 <= w; x += 8) {
            const __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pa + x)), z),
                                            _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(pb + x)), z));
            row = _mm_add_epi32(row, _mm_madd_epi16(d, d));
        }
        for (; x < w; x++) {
            const int d = pa[x] - pb[x];
            tail += (uint64_t)(d * d);
        }
        total = add_u32_to_u64(total, row);
    }
    return (uint64_t)_mm_cvtsi128_si64(total) + (uint64_t)_mm_cvtsi128_si64(_mm_srli_si128(total, 8)) + tail;
}

static inline void butterfly(__m128i *p, __m128i *q)
{
    const __m128i s = _mm_add_epi16(*p, *q), d = _mm_sub_epi16(*p, *q);
    *p = s;
    *q = d;
}

// 8-point Hadamard across the eight registers (one per row); lane-wise, so it transforms columns.
static inline void hadamard8(__m128i r[8])
{
    for (int len = 1; len < 8; len <<= 1)
        for (int i = 0; i < 8; i += len << 1)
            for (int j = i; j < i + len; j++)
                butterfly(&r[j], &r[j + len]);
}

static inline void transpose8x16(__m128i r[8])
{
    __m128i a[8], b[8];
    for (int i = 0; i < 4; i++) {
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            b[4 * i + j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + j + 2] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    // b[0]: rows 0-1 x cols 0,1 | rows 2-3 x cols 0,1 ... combine the two row groups.
    r[0] = _mm_unpacklo_epi64(b[0], b[4]);
    r[1] = _mm_unpackhi_epi64(b[0], b[4]);
    r[2] = _mm_unpacklo_epi64(b[2], b[6]);
    r[3] = _mm_unpackhi_epi64(b[2], b[6]);
    r[4] = _mm_unpacklo_epi64(b[1], b[5]);
    r[5] = _mm_unpackhi_epi64(b[1], b[5]);
    r[6] = _mm_unpacklo_epi64(b[3], b[7]);
    r[7] = _mm_unpackhi_epi64(b[3], b[7]);
}

// Column pass, transpose, column pass: the order of the two passes does not change an exact
// integer transform. Lanes stay within 16 bits: |H(d)| <= 64 * 255.
static inline __m128i satd8x8(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
{
    const __m128i z = _mm_setzero_si128();
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(load_row<8>(a + y * as), z),
                             _mm_unpacklo_epi8(load_row<8>(b + y * bs), z));
    hadamard8(r);
    transpose8x16(r);
    hadamard8(r);
    __m128i s = z;
    const __m128i ones = _mm_set1_epi16(1);
    for (int y = 0; y < 8; y++)
        s = _mm_add_epi32(s, _mm_madd_epi16(_mm_abs_epi16(r[y]), ones));
    return s;
}

template <int W, int H> struct satd_s {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        __m128i s = _mm_setzero_si128();
        for (int y = 0; y < H; y += 8)
            for (int x = 0; x < W; x += 8)
                s = _mm_add_epi32(s, satd8x8(a + y * as + x, as, b + y * bs + x, bs));
        return hsum32(s);
    }
};

void ssim_stats_ssse3(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int32_t sums[2][4])
{
    const __m128i z = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    __m128i sa = z, sb = z, ss = z, sab = z;
    for (int y = 0; y < 4; y++) {
        const __m128i va = _mm_unpacklo_epi8(load_row<8>(a + y * as), z);
        const __m128i vb = _mm_unpacklo_epi8(load_row<8>(b + y * bs), z);
        sa = _mm_add_epi16(sa, va);
        sb = _mm_add_epi16(sb, vb);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(va, va), _mm_madd_epi16(vb, vb)));
        sab = _mm_add_epi32(sab, _mm_madd_epi16(va, vb));
    }
    // Lanes 0-1 belong to block 0 and lanes 2-3 to block 1; the horizontal adds pair them.
    const __m128i x =
        _mm_hadd_epi32(_mm_madd_epi16(sa, ones), _mm_madd_epi16(sb, ones)); // s1_0 s1_1 s2_0 s2_1
    const __m128i q = _mm_hadd_epi32(ss, sab);                              // ss_0 ss_1 p_0 p_1
    const __m128i xs = _mm_shuffle_epi32(x, 0xD8), qs = _mm_shuffle_epi32(q, 0xD8);
    _mm_storeu_si128((__m128i *)sums[0], _mm_unpacklo_epi64(xs, qs));
    _mm_storeu_si128((__m128i *)sums[1], _mm_unpackhi_epi64(xs, qs));
}

// Low 32 bits of the lane-wise product of two vectors of 32-bit values (no pmulld before SSE4.1).
static inline __m128i mul32(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}

static inline void transpose4x32(__m128i r[4])
{
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
}

// Four windows in four float lanes, with the same integer products and float operations as
// lumo_ssim_window; lanes past n are cleared before they are added in order, ((v0 + v1) + v2) + v3.
float ssim_end_ssse3(const int32_t (*s0)[4], const int32_t (*s1)[4], int n)
{
    alignas(16) int32_t p0[5][4] = {}, p1[5][4] = {};
    for (int i = 0; i <= n; i++)
        for (int k = 0; k < 4; k++) {
            p0[i][k] = s0[i][k];
            p1[i][k] = s1[i][k];
        }
    __m128i w[4];
    for (int i = 0; i < 4; i++) {
        const __m128i u =
            _mm_add_epi32(_mm_load_si128((const __m128i *)p0[i]), _mm_load_si128((const __m128i *)p0[i + 1]));
        const __m128i v =
            _mm_add_epi32(_mm_load_si128((const __m128i *)p1[i]), _mm_load_si128((const __m128i *)p1[i + 1]));
        w[i] = _mm_add_epi32(u, v);
    }
    transpose4x32(w); // w[0] = s1, w[1] = s2, w[2] = ss, w[3] = s12 of windows 0..3
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
    const __m128i s1s2 = mul32(w[0], w[1]), s11 = mul32(w[0], w[0]), s22 = mul32(w[1], w[1]);
    const __m128i covar = _mm_sub_epi32(_mm_slli_epi32(w[3], 6), s1s2);
    const __m128i var = _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(w[2], 6), s11), s22);
    const __m128 num = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(s1s2, s1s2), c1)),
                                  _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(covar, covar), c2)));
    const __m128 den = _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(s11, s22), c1)),
                                  _mm_cvtepi32_ps(_mm_add_epi32(var, c2)));
    const __m128i lane = _mm_set_epi32(3, 2, 1, 0);
    const __m128 keep = _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(n)));
    const __m128 v = _mm_and_ps(_mm_div_ps(num, den), keep);
    __m128 t = _mm_add_ss(v, _mm_shuffle_ps(v, v, 0x55)); // v0 + v1
    t = _mm_add_ss(t, _mm_movehl_ps(v, v));               // + v2
    t = _mm_add_ss(t, _mm_shuffle_ps(v, v, 0xFF));        // + v3
    return _mm_cvtss_f32(t);
}

template <template <int, int> class K, typename F> void set_sizes(F *slot)
{
    slot[LUMO_TX_4X4] = K<4, 4>::run;
    slot[LUMO_TX_8X8] = K<8, 8>::run;
    slot[LUMO_TX_16X16] = K<16, 16>::run;
    slot[LUMO_TX_32X32] = K<32, 32>::run;
    slot[LUMO_TX_64X64] = K<64, 64>::run;
    slot[LUMO_TX_4X8] = K<4, 8>::run;
    slot[LUMO_TX_8X4] = K<8, 4>::run;
    slot[LUMO_TX_8X16] = K<8, 16>::run;
    slot[LUMO_TX_16X8] = K<16, 8>::run;
    slot[LUMO_TX_16X32] = K<16, 32>::run;
    slot[LUMO_TX_32X16] = K<32, 16>::run;
    slot[LUMO_TX_32X64] = K<32, 64>::run;
    slot[LUMO_TX_64X32] = K<64, 32>::run;
    slot[LUMO_TX_4X16] = K<4, 16>::run;
    slot[LUMO_TX_16X4] = K<16, 4>::run;
    slot[LUMO_TX_8X32] = K<8, 32>::run;
    slot[LUMO_TX_32X8] = K<32, 8>::run;
    slot[LUMO_TX_16X64] = K<16, 64>::run;
    slot[LUMO_TX_64X16] = K<64, 16>::run;
}

// SATD only for sizes made of 8x8 blocks; the 4-sided sizes keep the plain 4x4 kernel.
template <typename F> void set_satd(F *slot)
{
    slot[LUMO_TX_8X8] = satd_s<8, 8>::run;
    slot[LUMO_TX_16X16] = satd_s<16, 16>::run;
    slot[LUMO_TX_32X32] = satd_s<32, 32>::run;
    slot[LUMO_TX_64X64] = satd_s<64, 64>::run;
    slot[LUMO_TX_8X16] = satd_s<8, 16>::run;
    slot[LUMO_TX_16X8] = satd_s<16, 8>::run;
    slot[LUMO_TX_16X32] = satd_s<16, 32>::run;
    slot[LUMO_TX_32X16] = satd_s<32, 16>::run;
    slot[LUMO_TX_32X64] = satd_s<32, 64>::run;
    slot[LUMO_TX_64X32] = satd_s<64, 32>::run;
    slot[LUMO_TX_8X32] = satd_s<8, 32>::run;
    slot[LUMO_TX_32X8] = satd_s<32, 8>::run;
    slot[LUMO_TX_16X64] = satd_s<16, 64>::run;
    slot[LUMO_TX_64X16] = satd_s<64, 16>::run;
    slot[LUMO_TX_4X4] = satd4_s<4, 4>::run;
    slot[LUMO_TX_4X8] = satd4_s<4, 8>::run;
    slot[LUMO_TX_8X4] = satd4_s<8, 4>::run;
    slot[LUMO_TX_4X16] = satd4_s<4, 16>::run;
    slot[LUMO_TX_16X4] = satd4_s<16, 4>::run;
}

} // namespace

void lumo_dist_init_ssse3(lumo_dist_fns_t *t)
{
    set_sizes<sad_s<1>::k>(t->sad);
    set_sizes<sad_s<2>::k>(t->sad_half);
    set_sizes<var_s>(t->var);
    t->sse = sse_ssse3;
    set_satd(t->satd);
    set_sizes<multi_half_s<4>::k>(t->sad_half_x4);
    set_sizes<multi_half_s<8>::k>(t->sad_half_x8);
    t->ssim_stats = ssim_stats_ssse3;
    t->ssim_end = ssim_end_ssse3;
}
