// AVX2 intra kernels: the smooth family for blocks 16 and more samples wide (16 columns per
// step), the intra edge filter and edge upsampling; equal bit for bit to ipred.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

constexpr int S = LUMO_IPRED_STRIDE;

static inline __m256i load16w(const uint8_t *p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)p)); }

// Packs 16 16-bit lanes (0..255) into 16 bytes in order.
static inline void store16(uint8_t *p, __m256i v)
{
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128((__m128i *)p, _mm256_castsi256_si128(b));
}

// Each directional half (w * a + (256 - w) * b) fits an unsigned 16-bit lane; SMOOTH combines
// them as (v >> 1) + (h >> 1) + (v & h & 1) + 128 >> 8, which is (v + h + 256) >> 9.
template <int W, int H> struct smooth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4, *wy = lumo_sm_weights + H - 4;
        const __m256i k256 = _mm256_set1_epi16(256), one = _mm256_set1_epi16(1), k128 = _mm256_set1_epi16(128);
        const __m256i right = _mm256_set1_epi16(top[W - 1]);
        for (int j = 0; j < W; j += 16) {
            const __m256i t = load16w(top + j), wxv = load16w(wx + j);
            const __m256i hr = _mm256_mullo_epi16(_mm256_sub_epi16(k256, wxv), right);
            for (int i = 0; i < H; i++) {
                const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(t, _mm256_set1_epi16(wy[i])),
                                                   _mm256_set1_epi16((int16_t)((256 - wy[i]) * left[H - 1])));
                const __m256i h = _mm256_add_epi16(_mm256_mullo_epi16(wxv, _mm256_set1_epi16(left[i])), hr);
                __m256i s = _mm256_add_epi16(_mm256_srli_epi16(v, 1), _mm256_srli_epi16(h, 1));
                s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_and_si256(_mm256_and_si256(v, h), one), k128));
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
                const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(t, _mm256_set1_epi16(wy[i])),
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
            const __m256i hr = _mm256_add_epi16(
                _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(256), wxv), right), _mm256_set1_epi16(128));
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

// 16 outputs per step: sum of k[j] * buf[i + j], j = 0..4, in 16-bit lanes (at most 16 * 255).
void edge_filter_avx2(uint8_t *dst, const uint8_t *src, int sz, int strength)
{
    alignas(32) uint8_t buf[LUMO_IPRED_MAX_EDGE + 2 + 32];
    buf[0] = buf[1] = src[0];
    for (int i = 0; i < sz; i++)
        buf[i + 2] = src[i];
    for (int i = sz + 2; i < (int)sizeof buf; i++)
        buf[i] = src[sz - 1];
    const uint8_t *k = lumo_intra_edge_kernel[strength - 1];
    for (int i = 1; i < sz; i += 16) {
        __m256i s = _mm256_set1_epi16(8);
        for (int j = 0; j < 5; j++)
            s = _mm256_add_epi16(s, _mm256_mullo_epi16(load16w(buf + i + j), _mm256_set1_epi16(k[j])));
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
    dup[0] = src[-1];
    for (int i = -1; i < num_px; i++)
        dup[i + 2] = src[i];
    for (int i = num_px + 2; i < (int)sizeof dup; i++)
        dup[i] = src[num_px - 1];
    const __m256i nine = _mm256_set1_epi16(9);
    __m256i s = _mm256_sub_epi16(_mm256_mullo_epi16(_mm256_add_epi16(load16w(dup + 1), load16w(dup + 2)), nine),
                                 _mm256_add_epi16(load16w(dup), load16w(dup + 3)));
    s = _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(8)), 4);
    alignas(16) uint8_t odd[16];
    store16(odd, s);
    const __m128i o = _mm_load_si128((const __m128i *)odd), e = _mm_loadu_si128((const __m128i *)(dup + 2));
    alignas(16) uint8_t out[32];
    _mm_store_si128((__m128i *)out, _mm_unpacklo_epi8(o, e));
    _mm_store_si128((__m128i *)(out + 16), _mm_unpackhi_epi8(o, e));
    dst[-2] = dup[0];
    for (int k = 0; k < 2 * num_px; k++)
        dst[k - 1] = out[k];
}

} // namespace

void lumo_ipred_init_avx2(lumo_ipred_fns_t *t)
{
    set_wide<smooth_k>(t->smooth);
    set_wide<smooth_v_k>(t->smooth_v);
    set_wide<smooth_h_k>(t->smooth_h);
    t->edge_filter = edge_filter_avx2;
    t->edge_upsample = edge_upsample_avx2;
}
