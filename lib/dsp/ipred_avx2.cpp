// AVX2 intra kernels: the smooth family (16 columns per step for blocks 16 and more samples wide,
// 16 / W whole rows per step for 4- and 8-wide blocks), the intra edge filter and edge upsampling; equal bit
// for bit to ipred.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

constexpr int S = LUMO_IPRED_STRIDE;

// Zero-extends 16 bytes from p into 16-bit lanes, so 16 bytes must be readable at p. The wide
// kernels only call it at top + j and wx + j with j + 16 <= W.
static inline __m256i load16w(const uint8_t *p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p));
}

// Packs 16 16-bit lanes (0..255) into 16 bytes in order.
static inline void store16(uint8_t *p, __m256i v)
{
    // packus works per 128-bit half, so each half holds its 8 results twice. The 0x08 permute
    // picks qwords 0 and 2, which are lanes 0..7 and 8..15, and places them in order in the low
    // 128 bits.
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128((__m128i *)p, _mm256_castsi256_si128(b));
}

// Each directional half (w * a + (256 - w) * b) fits an unsigned 16-bit lane; SMOOTH combines
// them as (v >> 1) + (h >> 1) + (v & h & 1) + 128 >> 8, which is (v + h + 256) >> 9.
template <int W, int H> struct smooth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        // The weight table holds the weights of size n from index n - 4. For example, W = 16 reads
        // weights 12..27.
        const uint8_t *wx = lumo_sm_weights + W - 4, *wy = lumo_sm_weights + H - 4;
        const __m256i k256 = _mm256_set1_epi16(256), one = _mm256_set1_epi16(1),
                      k128 = _mm256_set1_epi16(128);
        // The horizontal half blends each left sample with the top-right sample top[W - 1]. The
        // vertical half blends each top sample with the bottom-left sample left[H - 1].
        const __m256i right = _mm256_set1_epi16(top[W - 1]);
        for (int j = 0; j < W; j += 16) {
            const __m256i t = load16w(top + j), wxv = load16w(wx + j);
            // (256 - wx[j]) * top[W - 1] depends only on the column, so it is computed once per
            // 16-column group rather than once per row.
            const __m256i hr = _mm256_mullo_epi16(_mm256_sub_epi16(k256, wxv), right);
            for (int i = 0; i < H; i++) {
                // The exact product is at most 255 * 256 = 65280. mullo keeps the low 16 bits and
                // lane adds wrap modulo 2^16, so the (int16_t) cast of the bottom term still
                // leaves the exact unsigned bits in the lane.
                const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(t, _mm256_set1_epi16(wy[i])),
                                                   _mm256_set1_epi16((int16_t)((256 - wy[i]) * left[H - 1])));
                const __m256i h = _mm256_add_epi16(_mm256_mullo_epi16(wxv, _mm256_set1_epi16(left[i])), hr);
                // The halves are combined without leaving 16 bits. For v = h = 65280 this gives
                // 32640 + 32640 + 0 + 128 = 65408, and 65408 >> 8 = 255, the same as (130560 +
                // 256) >> 9.
                __m256i s = _mm256_add_epi16(_mm256_srli_epi16(v, 1), _mm256_srli_epi16(h, 1));
                s = _mm256_add_epi16(s,
                                     _mm256_add_epi16(_mm256_and_si256(_mm256_and_si256(v, h), one), k128));
                // After >> 8 each lane is 0..255, so the saturating pack in store16 never clips.
                store16(dst + i * S + j, _mm256_srli_epi16(s, 8));
            }
        }
    }
};

template <int W, int H> struct smooth_v_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wy = lumo_sm_weights + H - 4;
        for (int j = 0; j < W; j += 16) {
            const __m256i t = load16w(top + j);
            for (int i = 0; i < H; i++) {
                const __m256i v =
                    _mm256_add_epi16(_mm256_mullo_epi16(t, _mm256_set1_epi16(wy[i])),
                                     _mm256_set1_epi16((int16_t)((256 - wy[i]) * left[H - 1] + 128)));
                store16(dst + i * S + j, _mm256_srli_epi16(v, 8));
            }
        }
    }
};

template <int W, int H> struct smooth_h_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4;
        const __m256i right = _mm256_set1_epi16(top[W - 1]);
        for (int j = 0; j < W; j += 16) {
            const __m256i wxv = load16w(wx + j);
            // The rounding 128 sits in the per-column constant, so each row costs one multiply and
            // one add.
            const __m256i hr =
                _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(256), wxv), right),
                                 _mm256_set1_epi16(128));
            for (int i = 0; i < H; i++) {
                const __m256i h = _mm256_add_epi16(_mm256_mullo_epi16(wxv, _mm256_set1_epi16(left[i])), hr);
                store16(dst + i * S + j, _mm256_srli_epi16(h, 8));
            }
        }
    }
};

// Sizes 16 and more samples wide; narrower ones keep the SSSE3 kernels.
template <template <int, int> class K> void set_wide(lumo_ipred_fn_t *slot)
{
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

// Narrow blocks (4 or 8 wide) put 16 / W rows into one vector; lane k holds row k / W, column
// k % W. Row values (weights, left samples) are spread over their W lanes by a byte shuffle.
template <int W> static inline __m256i per_row(const uint8_t *p)
{
    // Copies 16 / W row values: 4 bytes for W = 4, 2 for W = 8. The shuffle repeats value r across
    // lanes r * W .. r * W + W - 1. For W = 4, bytes p0..p3 become p0 p0 p0 p0 p1 p1 p1 p1 and so
    // on.
    uint32_t v = 0;
    __builtin_memcpy(&v, p, 16 / W);
    const __m128i spread = W == 4 ? _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)
                                  : _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128((int)v), spread));
}

// Columns 0..W-1 repeated for each row of the vector.
template <int W> static inline __m256i per_col(const uint8_t *p)
{
    uint64_t v = 0;
    // Only W bytes are read. W = 4 broadcasts the dword four times and W = 8 duplicates the qword,
    // so every row slot of the vector sees columns 0..W-1.
    __builtin_memcpy(&v, p, W);
    const __m128i x = _mm_cvtsi64_si128((long long)v);
    return _mm256_cvtepu8_epi16(W == 4 ? _mm_shuffle_epi32(x, 0) : _mm_unpacklo_epi64(x, x));
}

// Stores the 16 packed results (lanes 0..15 in order in each half's low 8 bytes) as 16 / W rows.
template <int W> static inline void store_rows(uint8_t *dst, __m256i v)
{
    // After the pack, the low 8 bytes of each half hold lanes 0..7 and 8..15. For W = 8 these are
    // rows 0 and 1. For W = 4 each 8 bytes splits into two 4-byte rows.
    const __m256i b = _mm256_packus_epi16(v, v);
    const __m128i lo = _mm256_castsi256_si128(b), hi = _mm256_extracti128_si256(b, 1);
    if constexpr (W == 8) {
        _mm_storel_epi64((__m128i *)dst, lo);
        _mm_storel_epi64((__m128i *)(dst + S), hi);
    } else {
        const uint32_t r[4] = {
            (uint32_t)_mm_cvtsi128_si32(lo), (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(lo, 4)),
            (uint32_t)_mm_cvtsi128_si32(hi), (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(hi, 4))};
        for (int k = 0; k < 4; k++)
            __builtin_memcpy(dst + k * S, &r[k], 4);
    }
}

template <int W, int H> struct smooth_narrow_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4, *wy = lumo_sm_weights + H - 4;
        const __m256i k256 = _mm256_set1_epi16(256), one = _mm256_set1_epi16(1),
                      k128 = _mm256_set1_epi16(128);
        const __m256i t = per_col<W>(top), wxv = per_col<W>(wx), below = _mm256_set1_epi16(left[H - 1]);
        const __m256i hr = _mm256_mullo_epi16(_mm256_sub_epi16(k256, wxv), _mm256_set1_epi16(top[W - 1]));
        // The step is 4 rows for W = 4 and 2 rows for W = 8. The narrow heights (4..32) are
        // multiples of these steps, so no partial step occurs.
        for (int i = 0; i < H; i += 16 / W) {
            const __m256i wyv = per_row<W>(wy + i), l = per_row<W>(left + i);
            // Each lane can belong to a different row, so the bottom-left term is a vector product
            // instead of the broadcast constant the wide kernel uses.
            const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(t, wyv),
                                               _mm256_mullo_epi16(_mm256_sub_epi16(k256, wyv), below));
            const __m256i h = _mm256_add_epi16(_mm256_mullo_epi16(wxv, l), hr);
            __m256i s = _mm256_add_epi16(_mm256_srli_epi16(v, 1), _mm256_srli_epi16(h, 1));
            s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_and_si256(_mm256_and_si256(v, h), one), k128));
            store_rows<W>(dst + i * S, _mm256_srli_epi16(s, 8));
        }
    }
};

template <int W, int H> struct smooth_v_narrow_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wy = lumo_sm_weights + H - 4;
        const __m256i k256 = _mm256_set1_epi16(256), k128 = _mm256_set1_epi16(128);
        const __m256i t = per_col<W>(top), below = _mm256_set1_epi16(left[H - 1]);
        for (int i = 0; i < H; i += 16 / W) {
            const __m256i wyv = per_row<W>(wy + i);
            const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(t, wyv),
                                               _mm256_mullo_epi16(_mm256_sub_epi16(k256, wyv), below));
            // The + 128 rounds the >> 8. Narrow SMOOTH_V has no horizontal half, so nothing else
            // is added.
            store_rows<W>(dst + i * S, _mm256_srli_epi16(_mm256_add_epi16(v, k128), 8));
        }
    }
};

template <int W, int H> struct smooth_h_narrow_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4;
        const __m256i wxv = per_col<W>(wx);
        const __m256i hr = _mm256_add_epi16(
            _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(256), wxv), _mm256_set1_epi16(top[W - 1])),
            _mm256_set1_epi16(128));
        for (int i = 0; i < H; i += 16 / W) {
            const __m256i h = _mm256_add_epi16(_mm256_mullo_epi16(wxv, per_row<W>(left + i)), hr);
            store_rows<W>(dst + i * S, _mm256_srli_epi16(h, 8));
        }
    }
};

// Sizes 4 and 8 samples wide.
template <template <int, int> class K> void set_narrow(lumo_ipred_fn_t *slot)
{
    // Together with set_wide this covers all 19 transform sizes: 7 narrow sizes plus 12 wide ones.
    slot[LUMO_TX_4X4] = K<4, 4>::run;
    slot[LUMO_TX_8X8] = K<8, 8>::run;
    slot[LUMO_TX_4X8] = K<4, 8>::run;
    slot[LUMO_TX_8X4] = K<8, 4>::run;
    slot[LUMO_TX_8X16] = K<8, 16>::run;
    slot[LUMO_TX_4X16] = K<4, 16>::run;
    slot[LUMO_TX_8X32] = K<8, 32>::run;
}

// 16 outputs per step: sum of k[j] * buf[i + j], j = 0..4, in 16-bit lanes (at most 16 * 255).
void edge_filter_avx2(uint8_t *dst, const uint8_t *src, int sz, int strength)
{
    // buf[0..1] repeat src[0] and the tail repeats src[sz - 1]. Output i then reads buf[i..i + 4],
    // which is edge positions i - 2 .. i + 2 clamped to 0 .. sz - 1. The extra 32 bytes keep the
    // 16-lane loads of the last group inside the buffer.
    alignas(32) uint8_t buf[LUMO_IPRED_MAX_EDGE + 2 + 32];
    buf[0] = buf[1] = src[0];
    for (int i = 0; i < sz; i++)
        buf[i + 2] = src[i];
    for (int i = sz + 2; i < (int)sizeof buf; i++)
        buf[i] = src[sz - 1];
    const uint8_t *k = lumo_intra_edge_kernel[strength - 1];
    // The loop starts at 1, so dst[0] (the corner) is never written.
    for (int i = 1; i < sz; i += 16) {
        // The starting 8 is the rounding of the final >> 4.
        __m256i s = _mm256_set1_epi16(8);
        for (int j = 0; j < 5; j++)
            s = _mm256_add_epi16(s, _mm256_mullo_epi16(load16w(buf + i + j), _mm256_set1_epi16(k[j])));
        // A partial last group goes through t, so nothing past dst[sz - 1] is written.
        if (sz - i >= 16) {
            store16(dst + i, _mm256_srli_epi16(s, 4));
            continue;
        }
        alignas(16) uint8_t t[16];
        store16(t, _mm256_srli_epi16(s, 4));
        for (int q = 0; q < sz - i; q++)
            dst[i + q] = t[q];
    }
}

// All (at most 16) interpolated samples in one step: (-a + 9b + 9c - d + 8) >> 4, clipped.
void edge_upsample_avx2(uint8_t *dst, const uint8_t *src, int num_px)
{
    alignas(32) uint8_t dup[48] = {};
    // After this copy, dup[k + 2] = src[k] for k = -1 .. num_px - 1. dup[0] repeats src[-1] and
    // the tail repeats src[num_px - 1], as the AV1 clamp does.
    dup[0] = src[-1];
    for (int i = -1; i < num_px; i++)
        dup[i + 2] = src[i];
    for (int i = num_px + 2; i < (int)sizeof dup; i++)
        dup[i] = src[num_px - 1];
    const __m256i nine = _mm256_set1_epi16(9);
    // Lane i computes -src[i - 2] + 9 * src[i - 1] + 9 * src[i] - src[i + 1], at most 9 * 510 =
    // 4590. It can be negative, so the shift is arithmetic and store16's packus does the clip to
    // 0..255.
    __m256i s =
        _mm256_sub_epi16(_mm256_mullo_epi16(_mm256_add_epi16(load16w(dup + 1), load16w(dup + 2)), nine),
                         _mm256_add_epi16(load16w(dup), load16w(dup + 3)));
    s = _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(8)), 4);
    alignas(16) uint8_t odd[16];
    store16(odd, s);
    // o holds the interpolated samples and e the originals src[0..15]. Interleaving odd first
    // gives dst[2k - 1] = interpolated and dst[2k] = src[k].
    const __m128i o = _mm_load_si128((const __m128i *)odd), e = _mm_loadu_si128((const __m128i *)(dup + 2));
    alignas(16) uint8_t out[32];
    _mm_store_si128((__m128i *)out, _mm_unpacklo_epi8(o, e));
    _mm_store_si128((__m128i *)(out + 16), _mm_unpackhi_epi8(o, e));
    // dst[-2] is src[-1] itself, the first even position of the upsampled edge.
    dst[-2] = dup[0];
    for (int k = 0; k < 2 * num_px; k++)
        dst[k - 1] = out[k];
}

} // namespace

// Only the smooth family (all 19 sizes), the edge filter and edge upsampling are replaced. paeth,
// fill, dir, filter, chroma-from-luma and palette keep whatever the table already held.
void lumo_ipred_init_avx2(lumo_ipred_fns_t *t)
{
    set_wide<smooth_k>(t->smooth);
    set_wide<smooth_v_k>(t->smooth_v);
    set_wide<smooth_h_k>(t->smooth_h);
    set_narrow<smooth_narrow_k>(t->smooth);
    set_narrow<smooth_v_narrow_k>(t->smooth_v);
    set_narrow<smooth_h_narrow_k>(t->smooth_h);
    t->edge_filter = edge_filter_avx2;
    t->edge_upsample = edge_upsample_avx2;
}
