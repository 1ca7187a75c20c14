// Loop-restoration kernels, AVX2: the Wiener filter over 16 columns per step with paired
// 16-bit multiply-adds in both passes, the self-guided box filters over 8 columns per step, and
// the filter-search statistics (Wiener window products, self-guided projection sums).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/lr.h"

namespace {

// AVX2 versions of the loop-restoration kernels that lumo_lr_init_avx2 writes over the C entries,
// repeating the integer arithmetic and rounding of lr.cpp. The Wiener filter handles 16 columns
// per step with paired 16-bit multiply-adds in both passes and finishes leftover columns with
// scalar helpers that reuse the same constants. box_avx2 builds per-row vertical sums, then A and
// B eight columns at a time using a lookup table in place of division, then the weighted 3x3 sums,
// with a masked store for the last columns. The statistics functions keep vector accumulators and
// fold them into the 64-bit outputs; wiener_stats_avx2 also flushes them periodically to stay
// within 32-bit lanes.
constexpr int kMidStride = LUMO_LR_MAX_W;

// Scalar tail of the horizontal pass, with the same rounding by 3 and clip to -2048..6143 as
// wiener_c.
static inline int16_t h_tap_scalar(const uint8_t *s, const int16_t *hf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++)
        sum += hf[t] * s[t];
    int v = (sum + 4) >> 3;
    v = v < -2048 ? -2048 : v > 6143 ? 6143 : v;
    return (int16_t)v;
}

// Scalar tail of the vertical pass: m points at mid row r, so tap t reads row r + t.
static inline uint8_t v_tap_scalar(const int16_t *m, const int16_t *vf)
{
    int sum = 0;
    for (int t = 0; t < 7; t++)
        sum += vf[t] * m[t * kMidStride];
    const int v = (sum + 1024) >> 11;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

static inline __m256i pair_taps(const int16_t *f, int t)
{
    // The cast to uint16_t keeps a negative tap from sign-extending into its partner's half. For t
    // = 6 the partner is 0, which pairs with the zero vector x[7] or y[7].
    const int a = (uint16_t)f[t], b = t + 1 < 7 ? (uint16_t)f[t + 1] : 0;
    // Each 32-bit lane holds f[t] in the low half and f[t + 1] in the high half, matching the
    // interleave that unpacklo and unpackhi build for madd.
    return _mm256_set1_epi32(a | (b << 16));
}

void wiener_avx2(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
                 const int16_t hf[7], const int16_t vf[7])
{
    // alignas(32), a row stride of 384 int16 (768 bytes) and c a multiple of 16 keep every aligned
    // load and store of mid on a 32-byte boundary.
    alignas(32) int16_t mid[(LUMO_LR_MAX_H + 6) * kMidStride];
    const __m256i hp[4] = {pair_taps(hf, 0), pair_taps(hf, 2), pair_taps(hf, 4), pair_taps(hf, 6)};
    const __m256i vp[4] = {pair_taps(vf, 0), pair_taps(vf, 2), pair_taps(vf, 4), pair_taps(vf, 6)};
    const __m256i r0 = _mm256_set1_epi32(4), lo = _mm256_set1_epi32(-2048), hi = _mm256_set1_epi32(6143);
    const __m256i r1 = _mm256_set1_epi32(1024);
    // Whole 16-column steps only; the remaining w - w16 columns (0..15) go to the scalar helpers.
    const int w16 = w & ~15;
    for (int r = 0; r < h + 6; r++) {
        const uint8_t *s = src + (r - 3) * src_stride - 3;
        int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w16; c += 16) {
            __m256i x[8];
            for (int t = 0; t < 7; t++)
                x[t] = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(s + c + t)));
            x[7] = _mm256_setzero_si256();
            __m256i sl = r0, sh = r0;
            // madd of an interleaved pair gives hf[t] * x[t] + hf[t + 1] * x[t + 1] per column in
            // 32 bits. Because unpack works inside each 128-bit half, sl holds columns 0..3 and
            // 8..11 and sh holds 4..7 and 12..15.
            for (int t = 0; t < 8; t += 2) {
                sl =
                    _mm256_add_epi32(sl, _mm256_madd_epi16(_mm256_unpacklo_epi16(x[t], x[t + 1]), hp[t / 2]));
                sh =
                    _mm256_add_epi32(sh, _mm256_madd_epi16(_mm256_unpackhi_epi16(x[t], x[t + 1]), hp[t / 2]));
            }
            sl = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sl, 3), lo), hi);
            sh = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(sh, 3), lo), hi);
            // packs_epi32 also works per 128-bit half, so packing sl with sh puts columns 0..15
            // back in order; the clip already keeps the values inside int16.
            _mm256_store_si256((__m256i *)(m + c), _mm256_packs_epi32(sl, sh));
        }
        for (int c = w16; c < w; c++)
            m[c] = h_tap_scalar(s + c, hf);
    }
    for (int r = 0; r < h; r++) {
        uint8_t *d = dst + r * dst_stride;
        const int16_t *m = mid + r * kMidStride;
        for (int c = 0; c < w16; c += 16) {
            __m256i y[8];
            for (int t = 0; t < 7; t++)
                y[t] = _mm256_load_si256((const __m256i *)(m + t * kMidStride + c));
            y[7] = _mm256_setzero_si256();
            __m256i sl = r1, sh = r1;
            for (int t = 0; t < 8; t += 2) {
                sl =
                    _mm256_add_epi32(sl, _mm256_madd_epi16(_mm256_unpacklo_epi16(y[t], y[t + 1]), vp[t / 2]));
                sh =
                    _mm256_add_epi32(sh, _mm256_madd_epi16(_mm256_unpackhi_epi16(y[t], y[t + 1]), vp[t / 2]));
            }
            // A saturating pack to 16 bits followed by packus clamps to 0..255, the same result as
            // the C clip.
            const __m256i p = _mm256_packs_epi32(_mm256_srai_epi32(sl, 11), _mm256_srai_epi32(sh, 11));
            // packus of p with itself leaves the 8 result bytes of each half in qwords 0 and 2;
            // permute 0xd8 moves them into the low 128 bits in column order.
            const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(p, p), 0xd8);
            _mm_storeu_si128((__m128i *)(d + c), _mm256_castsi256_si128(b));
        }
        for (int c = w16; c < w; c++)
            d[c] = v_tap_scalar(m + c, vf);
    }
}

// ((z << 8) + z / 2) / (z + 1) for z 1..254, 1 at 0 and 256 from 255 on: the AV1 guided filter's
// a value as a table, since vectors have no integer division.
struct XbyXp1 {
    alignas(32) int32_t v[256];
    constexpr XbyXp1() : v()
    {
        // z = 0 maps to 1 and 255 maps to 256, matching the branches of box_c; e.g. entry 1 is 256
        // / 2 = 128.
        v[0] = 1;
        for (int z = 1; z < 255; z++)
            v[z] = ((z << 8) + z / 2) / (z + 1);
        v[255] = 256;
    }
};
constexpr XbyXp1 kXbyXp1;

// Low 32 bits of a masked 8-lane store: only the first `n` (0..8) lanes are written.
static inline void store_n32(int32_t *p, __m256i v, int n)
{
    if (n >= 8) {
        _mm256_storeu_si256((__m256i *)p, v);
        return;
    }
    // Lane k is enabled when n > k, so lanes at or past w - j are not written and flt gets nothing
    // past column w - 1.
    const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_epi32((int *)p, m, v);
}

// The AV1 box filter of one self-guided pass: per needed row, the vertical sums of x and x^2 over
// 2R + 1 rows for every column, the horizontal box sums from them, A and B for 8 columns at a time
// (p * s in 64-bit lanes, the divide by table), then the weighted 3x3 sums of A and B.
template <int R>
void box_avx2(int32_t *flt, ptrdiff_t flt_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h,
              int eps)
{
    constexpr int AW = LUMO_LR_MAX_W + 2 + 8; // A and B rows: columns -1..w, then room for a whole vector
    // cs and cq hold column sums for source columns -1-R..w+R plus 8 spare entries. The horizontal
    // loads at j + dx end at most 6 past cols, so they read the zeroed spares.
    constexpr int CW = LUMO_LR_MAX_W + 2 * R + 2 + 8;
    constexpr int n = (2 * R + 1) * (2 * R + 1);
    constexpr uint32_t one_over_n = ((1u << 12) + n / 2) / n;
    // Static thread_local keeps these tables off the stack, with one copy per thread. For radius 2
    // the even rows are never written here, and they only ever get weight 0.
    alignas(32) static thread_local int32_t A[(LUMO_LR_MAX_H + 2) * AW], B[(LUMO_LR_MAX_H + 2) * AW];
    alignas(32) int32_t cs[CW], cq[CW];
    const uint32_t n2e = (uint32_t)(n * n * eps);
    const uint32_t s = ((1u << 20) + n2e / 2) / n2e;
    const __m256i vs = _mm256_set1_epi32((int)s), rnd20 = _mm256_set1_epi64x(1 << 19);
    const __m256i vn = _mm256_set1_epi32(n), k255 = _mm256_set1_epi32(255), k256 = _mm256_set1_epi32(256);
    const __m256i von = _mm256_set1_epi32((int)one_over_n), rnd12 = _mm256_set1_epi32(1 << 11);
    const int cols = w + 2 + 2 * R; // columns -1-R .. w+R
    for (int i = -1; i < h + 1; i++) {
        if (R == 2 && !(i & 1))
            continue; // radius-2 output only uses odd rows
        // Vertical sums, 8 columns per step; the last partial step is scalar (no read past the padding).
        const uint8_t *s0 = src + (i - R) * src_stride - 1 - R;
        int x = 0;
        for (; x + 8 <= cols; x += 8) {
            __m256i b = _mm256_setzero_si256(), a = b;
            for (int dy = 0; dy <= 2 * R; dy++) {
                const __m256i c =
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(s0 + dy * src_stride + x)));
                b = _mm256_add_epi32(b, c);
                // c holds each byte in a 32-bit lane with a zero high half, so madd_epi16(c, c)
                // gives c * c + 0 * 0.
                a = _mm256_add_epi32(a, _mm256_madd_epi16(c, c));
            }
            _mm256_store_si256((__m256i *)(cs + x), b);
            _mm256_store_si256((__m256i *)(cq + x), a);
        }
        for (; x < cols; x++) {
            int32_t b = 0, a = 0;
            for (int dy = 0; dy <= 2 * R; dy++) {
                const int32_t c = s0[dy * src_stride + x];
                b += c;
                a += c * c;
            }
            cs[x] = b;
            cq[x] = a;
        }
        // Zero the spare entries that the vector horizontal sums read past cols.
        for (; x < CW; x++)
            cs[x] = cq[x] = 0;
        int32_t *pa = A + (i + 1) * AW, *pb = B + (i + 1) * AW;
        // Each step writes 8 whole lanes, up to table column j + 7 <= w + 8, which the 8 spare
        // entries of AW cover.
        for (int j = 0; j < w + 2; j += 8) {
            __m256i b = _mm256_setzero_si256(), a = b;
            for (int dx = 0; dx <= 2 * R; dx++) {
                b = _mm256_add_epi32(b, _mm256_loadu_si256((const __m256i *)(cs + j + dx)));
                a = _mm256_add_epi32(a, _mm256_loadu_si256((const __m256i *)(cq + j + dx)));
            }
            // p = max(0, a * n - b * b); z = (p * s + 2^19) >> 20 in 64-bit lanes.
            const __m256i p =
                _mm256_max_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(a, vn), _mm256_mullo_epi32(b, b)),
                                 _mm256_setzero_si256());
            // mul_epu32 takes the low 32 bits of each 64-bit lane, so ze covers the even lanes and
            // zo, after p is shifted right by 32, covers the odd ones.
            const __m256i ze = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(p, vs), rnd20), 20);
            const __m256i zo = _mm256_srli_epi64(
                _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(p, 32), vs), rnd20), 20);
            // z < 2^32 always (p * s < 2^52), so the low halves hold it.
            const __m256i z = _mm256_blend_epi32(ze, _mm256_slli_epi64(zo, 32), 0xAA);
            // min_epu32 with 255 limits the gather index to 0..255; the scale is 4 because the
            // table holds int32.
            const __m256i a2 = _mm256_i32gather_epi32(kXbyXp1.v, _mm256_min_epu32(z, k255), 4);
            // (256 - a2) * b * one_over_n stays below about 2.7e8 (255 * 6375 * 164 for radius 2),
            // so 32-bit multiplies and the logical shift below keep it exact.
            const __m256i b2 = _mm256_mullo_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(k256, a2), b), von);
            _mm256_storeu_si256((__m256i *)(pa + j), a2);
            _mm256_storeu_si256((__m256i *)(pb + j), _mm256_srli_epi32(_mm256_add_epi32(b2, rnd12), 12));
        }
    }
    for (int i = 0; i < h; i++) {
        // Same weight sums as box_c: shift 4 for odd radius-2 rows, otherwise 5; sh then keeps 4
        // fraction bits.
        const int shift = (R == 2 && (i & 1)) ? 4 : 5, sh = 8 + shift - 4;
        const __m128i vsh = _mm_cvtsi32_si128(sh);
        const __m256i rnd = _mm256_set1_epi32(1 << (sh - 1));
        int32_t *out = flt + i * flt_stride;
        const uint8_t *px = src + i * src_stride;
        for (int j = 0; j < w; j += 8) {
            __m256i a = _mm256_setzero_si256(), b = a;
            // add reads 8 columns of A and B from table column j + dx + 1; in the last partial
            // step the lanes past w reach the spare AW columns, and the masked store drops them.
            auto add = [&](int dy, int dx, int wt) {
                const int o = (i + dy + 1) * AW + j + dx + 1;
                const __m256i vw = _mm256_set1_epi32(wt);
                a = _mm256_add_epi32(a, _mm256_mullo_epi32(vw, _mm256_loadu_si256((const __m256i *)(A + o))));
                b = _mm256_add_epi32(b, _mm256_mullo_epi32(vw, _mm256_loadu_si256((const __m256i *)(B + o))));
            };
            if (R == 2) {
                for (int dy = -1; dy <= 1; dy++)
                    if ((i + dy) & 1)
                        for (int dx = -1; dx <= 1; dx++)
                            add(dy, dx, dx == 0 ? 6 : 5);
            } else {
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        add(dy, dx, (dx == 0 || dy == 0) ? 4 : 3);
            }
            __m256i c;
            if (w - j >= 8) {
                c = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(px + j)));
            } else {
                // For the last partial step, the w - j real samples are copied into a zeroed
                // buffer, so the 8-byte load takes only those.
                alignas(16) uint8_t t[16] = {};
                for (int k = 0; k < w - j; k++)
                    t[k] = px[j + k];
                c = _mm256_cvtepu8_epi32(_mm_load_si128((const __m128i *)t));
            }
            const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(a, c), b);
            // The shift count is set at run time through vsh, and store_n32 writes only the w - j
            // valid lanes.
            store_n32(out + j, _mm256_sra_epi32(_mm256_add_epi32(v, rnd), vsh), w - j);
        }
    }
}

static inline int64_t hsum_epi32(__m256i v)
{
    // Sign-extend the eight lanes to 64 bits before adding.
    const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
    const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
    const __m256i s = _mm256_add_epi64(lo, hi);
    const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    return _mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1);
}

// Wiener statistics over 16 samples per step: the window differences as 16-bit lanes, pairwise
// products by multiply-add into 32-bit lane sums (at most 2 * 255^2 each), moved to the 64-bit
// totals before they could overflow; columns past the last whole step in plain code.
void wiener_stats_avx2(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec, ptrdiff_t rec_stride,
                       int w, int h, int win, int64_t *M, int64_t *H)
{
    const int n = win * win, r = win >> 1;
    int64_t total = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            total += rec[y * rec_stride + x];
    // Same truncated mean and empty-block case as wiener_stats_c; a is at most 255, so it fits the
    // 16-bit broadcast va.
    const int a = w > 0 && h > 0 ? (int)(total / (w * h)) : 0;
    for (int i = 0; i < n; i++)
        M[i] = 0;
    for (int i = 0; i < n * n; i++)
        H[i] = 0;
    // macc holds the M sums; hacc holds the upper triangle j >= i in row order, indexed by the
    // running q, which is 49 * 50 / 2 = 1225 entries for a 7x7 window.
    __m256i macc[49], hacc[49 * 50 / 2];
    const __m256i zero = _mm256_setzero_si256(), va = _mm256_set1_epi16((int16_t)a);
    for (int i = 0; i < n; i++)
        macc[i] = zero;
    for (int i = 0; i < n * (n + 1) / 2; i++)
        hacc[i] = zero;
    int pending = 0;
    auto flush = [&]() {
        int q = 0;
        for (int i = 0; i < n; i++) {
            M[i] += hsum_epi32(macc[i]);
            macc[i] = zero;
            for (int j = i; j < n; j++, q++) {
                H[i * n + j] += hsum_epi32(hacc[q]);
                hacc[q] = zero;
            }
        }
        pending = 0;
    };
    const int w16 = w & ~15;
    int32_t d[49];
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w16; x += 16) {
            __m256i dv[49];
            // Differences rec - a lie in -255..255 and fit 16-bit lanes; dv[k] is window entry k
            // for 16 consecutive columns.
            for (int i = 0; i < win; i++)
                for (int j = 0; j < win; j++)
                    dv[i * win + j] =
                        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(
                                             (const __m128i *)(rec + (y + i - r) * rec_stride + x + j - r))),
                                         va);
            const __m256i sv = _mm256_sub_epi16(
                _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(src + y * src_stride + x))), va);
            int q = 0;
            for (int i = 0; i < n; i++) {
                // Each 32-bit lane sums the products of two adjacent columns; hsum later adds all
                // lanes, so this pairing does not change the totals.
                macc[i] = _mm256_add_epi32(macc[i], _mm256_madd_epi16(sv, dv[i]));
                for (int j = i; j < n; j++, q++)
                    hacc[q] = _mm256_add_epi32(hacc[q], _mm256_madd_epi16(dv[i], dv[j]));
            }
            // Each lane grows by at most 130050 per step, and 8192 steps reach about 1.07e9, below
            // 2^31, so flushing here keeps the signed lanes from overflowing.
            if (++pending == 8192)
                flush();
        }
        // Tail columns add straight into the 64-bit M and H, as in wiener_stats_c.
        for (int x = w16; x < w; x++) {
            for (int i = 0; i < win; i++)
                for (int j = 0; j < win; j++)
                    d[i * win + j] = rec[(y + i - r) * rec_stride + x + j - r] - a;
            const int32_t sv = src[y * src_stride + x] - a;
            for (int i = 0; i < n; i++) {
                M[i] += sv * d[i];
                for (int j = i; j < n; j++)
                    H[i * n + j] += d[i] * d[j];
            }
        }
    }
    // The final flush adds what the vector accumulators still hold before the lower triangle is
    // mirrored.
    flush();
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            H[i * n + j] = H[j * n + i];
}

// Projection statistics, 8 samples per step: the five products in signed 64-bit lanes (even and
// odd 32-bit lanes apart); a missing pass contributes zeros.
void proj_stats_avx2(const uint8_t *src, ptrdiff_t src_stride, const uint8_t *rec, ptrdiff_t rec_stride,
                     const int32_t *f0, const int32_t *f1, ptrdiff_t flt_stride, int w, int h, int64_t H[3],
                     int64_t C[2])
{
    __m256i acc[5];
    for (auto &v : acc)
        v = _mm256_setzero_si256();
    int64_t sh[3] = {0, 0, 0}, sc[2] = {0, 0};
    const int w8 = w & ~7;
    // mul_epi32 multiplies the signed low 32 bits of each 64-bit lane, so the even 32-bit lanes go
    // first and the odd ones follow after a 32-bit shift.
    auto mac = [](__m256i &acc_, __m256i a, __m256i b) {
        acc_ = _mm256_add_epi64(acc_, _mm256_mul_epi32(a, b));
        acc_ = _mm256_add_epi64(acc_, _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)));
    };
    for (int y = 0; y < h; y++) {
        const uint8_t *ps = src + y * src_stride, *pr = rec + y * rec_stride;
        for (int x = 0; x < w8; x += 8) {
            // u and s are scaled by 16 to share the 4 fraction bits of f0 and f1.
            const __m256i u =
                _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(pr + x))), 4);
            const __m256i s = _mm256_sub_epi32(
                _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(ps + x))), 4), u);
            // A null pass gives a zero vector, so its products add nothing.
            const __m256i g0 =
                f0 ? _mm256_sub_epi32(_mm256_loadu_si256((const __m256i *)(f0 + y * flt_stride + x)), u)
                   : _mm256_setzero_si256();
            const __m256i g1 =
                f1 ? _mm256_sub_epi32(_mm256_loadu_si256((const __m256i *)(f1 + y * flt_stride + x)), u)
                   : _mm256_setzero_si256();
            mac(acc[0], g0, g0);
            mac(acc[1], g0, g1);
            mac(acc[2], g1, g1);
            mac(acc[3], g0, s);
            mac(acc[4], g1, s);
        }
        // Scalar tail for the last w & 7 columns, kept in separate sums that are added at the end.
        for (int x = w8; x < w; x++) {
            const int64_t u = 16 * pr[x], s = 16 * ps[x] - u;
            const int64_t g0 = f0 ? f0[y * flt_stride + x] - u : 0, g1 = f1 ? f1[y * flt_stride + x] - u : 0;
            sh[0] += g0 * g0;
            sh[1] += g0 * g1;
            sh[2] += g1 * g1;
            sc[0] += g0 * s;
            sc[1] += g1 * s;
        }
    }
    int64_t v[5];
    for (int k = 0; k < 5; k++) {
        // Fold each accumulator's four 64-bit lanes into one total.
        const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(acc[k]), _mm256_extracti128_si256(acc[k], 1));
        v[k] = _mm_cvtsi128_si64(t) + _mm_extract_epi64(t, 1);
    }
    H[0] = sh[0] + v[0];
    H[1] = sh[1] + v[1];
    H[2] = sh[2] + v[2];
    C[0] = sc[0] + v[3];
    C[1] = sc[1] + v[4];
}

} // namespace

void lumo_lr_init_avx2(lumo_lr_fns_t *t)
{
    // Only these five entries are replaced; sgr_mix and sse keep whatever was in the table before
    // this call.
    t->wiener = wiener_avx2;
    t->box[0] = box_avx2<2>;
    t->box[1] = box_avx2<1>;
    t->wiener_stats = wiener_stats_avx2;
    t->proj_stats = proj_stats_avx2;
}
