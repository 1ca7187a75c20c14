// SSSE3 intra predictors: smooth family, Paeth, fill, directional, filter intra, edge filter and
// edge upsampling; each equal bit for bit to its plain twin in ipred.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/ipred.h"

namespace {

constexpr int S = LUMO_IPRED_STRIDE;

// Stores the low n (4, 8 or 16) bytes of v.
template <int N> inline void store_n(uint8_t *p, __m128i v)
{
    if constexpr (N == 4)
        _mm_storeu_si32(p, v); // may be unaligned; x86 allows it
    else if constexpr (N == 8)
        _mm_storel_epi64((__m128i *)p, v);
    else
        _mm_storeu_si128((__m128i *)p, v);
}

inline __m128i load_n(const uint8_t *p, int n)
{
    if (n == 4)
        return _mm_loadu_si32(p);
    if (n == 8)
        return _mm_loadl_epi64((const __m128i *)p);
    return _mm_loadu_si128((const __m128i *)p);
}

inline __m128i widen_lo(__m128i v)
{
    return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
inline __m128i widen_hi(__m128i v)
{
    return _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

// The smooth predictors work on 8 columns at a time in 16-bit lanes. Each directional half
// (w * a + (256 - w) * b) is at most 65280 and fits an unsigned 16-bit lane; the two halves of
// SMOOTH are then combined as (v >> 1) + (h >> 1) + (v & h & 1) + 128 >> 8, which equals
// (v + h + 256) >> 9 without leaving 16 bits.
template <int W, int H> struct smooth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        constexpr int N = W < 8 ? W : 8;
        const uint8_t *wx = lumo_sm_weights + W - 4, *wy = lumo_sm_weights + H - 4;
        const __m128i k256 = _mm_set1_epi16(256), one = _mm_set1_epi16(1), k128 = _mm_set1_epi16(128);
        const __m128i right = _mm_set1_epi16(top[W - 1]);
        for (int j = 0; j < W; j += N) {
            const __m128i t = widen_lo(load_n(top + j, N));
            const __m128i wxv = widen_lo(load_n(wx + j, N));
            const __m128i hr = _mm_mullo_epi16(_mm_sub_epi16(k256, wxv), right);
            for (int i = 0; i < H; i++) {
                const __m128i v = _mm_add_epi16(_mm_mullo_epi16(t, _mm_set1_epi16(wy[i])),
                                                _mm_set1_epi16((int16_t)((256 - wy[i]) * left[H - 1])));
                const __m128i h = _mm_add_epi16(_mm_mullo_epi16(wxv, _mm_set1_epi16(left[i])), hr);
                __m128i s = _mm_add_epi16(_mm_srli_epi16(v, 1), _mm_srli_epi16(h, 1));
                s = _mm_add_epi16(s, _mm_add_epi16(_mm_and_si128(_mm_and_si128(v, h), one), k128));
                s = _mm_srli_epi16(s, 8);
                store_n<N>(dst + i * S + j, _mm_packus_epi16(s, s));
            }
        }
    }
};

template <int W, int H> struct smooth_v_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        constexpr int N = W < 8 ? W : 8;
        const uint8_t *wy = lumo_sm_weights + H - 4;
        for (int j = 0; j < W; j += N) {
            const __m128i t = widen_lo(load_n(top + j, N));
            for (int i = 0; i < H; i++) {
                __m128i v = _mm_add_epi16(_mm_mullo_epi16(t, _mm_set1_epi16(wy[i])),
                                          _mm_set1_epi16((int16_t)((256 - wy[i]) * left[H - 1] + 128)));
                v = _mm_srli_epi16(v, 8);
                store_n<N>(dst + i * S + j, _mm_packus_epi16(v, v));
            }
        }
    }
};

template <int W, int H> struct smooth_h_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        constexpr int N = W < 8 ? W : 8;
        const uint8_t *wx = lumo_sm_weights + W - 4;
        const __m128i k256 = _mm_set1_epi16(256), k128 = _mm_set1_epi16(128);
        const __m128i right = _mm_set1_epi16(top[W - 1]);
        for (int j = 0; j < W; j += N) {
            const __m128i wxv = widen_lo(load_n(wx + j, N));
            const __m128i hr = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(k256, wxv), right), k128);
            for (int i = 0; i < H; i++) {
                __m128i h = _mm_add_epi16(_mm_mullo_epi16(wxv, _mm_set1_epi16(left[i])), hr);
                h = _mm_srli_epi16(h, 8);
                store_n<N>(dst + i * S + j, _mm_packus_epi16(h, h));
            }
        }
    }
};

// Paeth in 16-bit lanes: |base - left| = |top - corner|, |base - top| = |left - corner|,
// |base - corner| = |top + left - 2 corner|; ties prefer left, then top.
template <int W, int H> struct paeth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        constexpr int N = W < 8 ? W : 8;
        const __m128i c = _mm_set1_epi16(top[-1]);
        for (int j = 0; j < W; j += N) {
            const __m128i t = widen_lo(load_n(top + j, N));
            const __m128i dt = _mm_sub_epi16(t, c);
            const __m128i p_left = _mm_abs_epi16(dt);
            for (int i = 0; i < H; i++) {
                const __m128i l = _mm_set1_epi16(left[i]);
                const __m128i dl = _mm_sub_epi16(l, c);
                const __m128i p_top = _mm_abs_epi16(dl);
                const __m128i p_corner = _mm_abs_epi16(_mm_add_epi16(dt, dl));
                // left when p_left <= p_top and p_left <= p_corner
                const __m128i use_left = _mm_andnot_si128(
                    _mm_or_si128(_mm_cmpgt_epi16(p_left, p_top), _mm_cmpgt_epi16(p_left, p_corner)),
                    _mm_set1_epi16(-1));
                const __m128i use_top =
                    _mm_andnot_si128(_mm_cmpgt_epi16(p_top, p_corner), _mm_set1_epi16(-1));
                __m128i v = _mm_or_si128(_mm_and_si128(use_top, t), _mm_andnot_si128(use_top, c));
                v = _mm_or_si128(_mm_and_si128(use_left, l), _mm_andnot_si128(use_left, v));
                store_n<N>(dst + i * S + j, _mm_packus_epi16(v, v));
            }
        }
    }
};

template <int W, int H> struct fill_k {
    static void run(uint8_t *dst, int v)
    {
        constexpr int N = W < 16 ? W : 16;
        const __m128i x = _mm_set1_epi8((char)v);
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j += N)
                store_n<N>(dst + i * S + j, x);
    }
};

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

// (e[k] * (32 - s) + e[k + 1] * s + 16) >> 5 for 8 interleaved pairs (e[k], e[k + 1]).
inline __m128i lerp_pairs(__m128i pairs, int shift)
{
    const __m128i w = _mm_set1_epi16((int16_t)(((shift & 0xFF) << 8) | (32 - shift)));
    return _mm_mulhrs_epi16(_mm_maddubs_epi16(pairs, w), _mm_set1_epi16(1 << 10));
}

// One output row along an edge: n samples, the first at edge position base (step 1 << up).
// `e` must be readable up to base + 2 * n + 16.
inline void edge_row(uint8_t *out, const uint8_t *e, int base, int shift, int n, int up)
{
    for (int j = 0; j < n; j += 8) {
        __m128i pairs;
        if (up) {
            pairs = _mm_loadu_si128((const __m128i *)(e + base + 2 * j));
        } else {
            const __m128i a = _mm_loadu_si128((const __m128i *)(e + base + j));
            pairs = _mm_unpacklo_epi8(a, _mm_srli_si128(a, 1));
        }
        const __m128i v = lerp_pairs(pairs, shift);
        const __m128i p = _mm_packus_epi16(v, v);
        if (n - j >= 8)
            _mm_storel_epi64((__m128i *)(out + j), p);
        else
            _mm_storeu_si32(out + j, p);
    }
}

// Angles below 90: rows along the above edge. The edge is copied with its last sample repeated,
// so positions at or past the end interpolate between two equal samples, which is the clamp.
void dir_zone1(uint8_t *dst, const uint8_t *top, int w, int h, int angle, int up)
{
    alignas(16) uint8_t e[2 * 128 + 128 + 48];
    const int dx = lumo_dr_intra_derivative[angle];
    const int max_base = (w + h - 1) << up;
    for (int k = 0; k <= max_base; k++)
        e[k] = top[k];
    for (int k = max_base + 1; k < (int)sizeof e; k++)
        e[k] = top[max_base];
    for (int i = 0; i < h; i++) {
        const int idx = (i + 1) * dx;
        const int base = idx >> (6 - up);
        uint8_t *row = dst + i * S;
        if (base >= max_base) {
            for (int r = i; r < h; r++)
                for (int j = 0; j < w; j++)
                    dst[r * S + j] = top[max_base];
            return;
        }
        edge_row(row, e, base, ((idx << up) >> 1) & 0x1F, w, up);
    }
}

// dst[i * ds + j] = tr[j * ts + i] for a w x h block (sides multiples of 4): 8x8 tiles by three
// rounds of interleaves where both sides allow, 4x4 tiles by one byte shuffle otherwise.
void transpose_to(uint8_t *dst, ptrdiff_t ds, const uint8_t *tr, ptrdiff_t ts, int w, int h)
{
    if (!(w & 7) && !(h & 7)) {
        for (int j = 0; j < w; j += 8)
            for (int i = 0; i < h; i += 8) {
                const uint8_t *s = tr + j * ts + i;
                __m128i r[8];
                for (int k = 0; k < 8; k++)
                    r[k] = _mm_loadl_epi64((const __m128i *)(s + k * ts));
                const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
                const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
                const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
                const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
                const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                                      _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
                uint8_t *d = dst + i * ds + j;
                for (int k = 0; k < 4; k++) {
                    _mm_storel_epi64((__m128i *)(d + 2 * k * ds), c[k]);
                    _mm_storel_epi64((__m128i *)(d + (2 * k + 1) * ds), _mm_unpackhi_epi64(c[k], c[k]));
                }
            }
        return;
    }
    const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (int j = 0; j < w; j += 4)
        for (int i = 0; i < h; i += 4) {
            const uint8_t *s = tr + j * ts + i;
            const __m128i r01 = _mm_unpacklo_epi32(_mm_loadu_si32(s), _mm_loadu_si32(s + ts));
            const __m128i r23 = _mm_unpacklo_epi32(_mm_loadu_si32(s + 2 * ts), _mm_loadu_si32(s + 3 * ts));
            const __m128i t = _mm_shuffle_epi8(_mm_unpacklo_epi64(r01, r23), order);
            uint8_t *d = dst + i * ds + j;
            _mm_storeu_si32(d, t);
            _mm_storeu_si32(d + ds, _mm_srli_si128(t, 4));
            _mm_storeu_si32(d + 2 * ds, _mm_srli_si128(t, 8));
            _mm_storeu_si32(d + 3 * ds, _mm_srli_si128(t, 12));
        }
}

// Angles above 180: every column runs down the left edge like a zone-1 row, computed into a
// transposed scratch block and copied back.
void dir_zone3(uint8_t *dst, const uint8_t *left, int w, int h, int angle, int up)
{
    alignas(16) uint8_t e[2 * 128 + 128 + 48];
    alignas(16) uint8_t tr[64 * 64];
    const int dy = lumo_dr_intra_derivative[270 - angle];
    // Zone-3 positions never pass the end of the (w + h)-sample edge; the copy only keeps the
    // vector loads inside this buffer.
    const int n = up ? 2 * (w + h) - 1 : w + h;
    for (int k = 0; k < n; k++)
        e[k] = left[k];
    for (int k = n; k < (int)sizeof e; k++)
        e[k] = left[n - 1];
    for (int j = 0; j < w; j++) {
        const int idx = (j + 1) * dy;
        edge_row(tr + j * 64, e, idx >> (6 - up), ((idx << up) >> 1) & 0x1F, h, up);
    }
    transpose_to(dst, S, tr, 64, w, h);
}

// One edge run into a scratch buffer: like edge_row, but always whole groups of 8, so up to 7
// samples past n are written (the scratch rows leave room for them).
inline void edge_run8(uint8_t *out, const uint8_t *e, int base, int shift, int n, int up)
{
    for (int j = 0; j < n; j += 8) {
        const __m128i pairs = up ? _mm_loadu_si128((const __m128i *)(e + base + 2 * j))
                                 : _mm_unpacklo_epi8(_mm_loadu_si128((const __m128i *)(e + base + j)),
                                                     _mm_loadu_si128((const __m128i *)(e + base + j + 1)));
        const __m128i v = lerp_pairs(pairs, shift);
        _mm_storel_epi64((__m128i *)(out + j), _mm_packus_epi16(v, v));
    }
}

// Angles between 90 and 180: each row takes the above edge (vector) from the first column j0
// whose position lies on it, and the left edge before that. Down one column the left position
// advances by one edge step with a fixed fraction, so the left part is computed column by column
// (from the first row that needs it) into a transposed scratch block, as in zone 3.
void dir_zone2(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int angle, int up_a,
               int up_l)
{
    constexpr int T = 80; // scratch row: 64 rows of a column plus the 7-sample overrun
    alignas(16) uint8_t e[32 + 2 * 128 + 64];
    alignas(16) uint8_t el[32 + 2 * 128 + 64];
    alignas(16) uint8_t tr[64 * T];
    int j0s[64];
    const int dx = lumo_dr_intra_derivative[180 - angle];
    const int dy = lumo_dr_intra_derivative[angle - 90];
    // Above edge from index -(1 << up_a) on. A row's vector part starts at most 7 columns left of
    // its first above column, so at most 16 positions before the edge: those lanes are replaced
    // by the left-edge samples. Lanes past the copied samples only feed unused outputs; zeros
    // keep them defined.
    uint8_t *a = e + 32;
    const int n = (w + 1) << up_a;
    __builtin_memset(a - 16, 0, 16);
    __builtin_memcpy(a - (1 << up_a), top - (1 << up_a), n + (1 << up_a));
    __builtin_memset(a + n, 0, 32);
    int jmax = 0; // j0 never decreases down the block: the last row's is the largest
    for (int i = 0; i < h; i++) {
        // First column whose above position is >= -(1 << up_a): (j0 << up_a) >= r.
        const int r = -(1 << up_a) - ((-(i + 1) * dx) >> (6 - up_a));
        const int j0 = r <= 0 ? 0 : (r + (1 << up_a) - 1) >> up_a;
        j0s[i] = jmax = j0 < w ? j0 : w;
    }
    if (jmax > 0) {
        // Left positions of the rows that use them lie in -(1 << up_l) .. (h << up_l) - 1.
        uint8_t *l = el + 32;
        const int nl = h << up_l;
        __builtin_memset(l - 16, 0, 16);
        __builtin_memcpy(l - (1 << up_l), left - (1 << up_l), nl + (1 << up_l));
        __builtin_memset(l + nl, 0, 48);
        int i0 = 0;
        for (int j = 0; j < jmax; j++) {
            while (j0s[i0] <= j)
                i0++;
            const int c = -(j + 1) * dy;
            edge_run8(tr + j * T + i0, l, (c >> (6 - up_l)) + (i0 << up_l), ((c << up_l) >> 1) & 0x1F, h - i0,
                      up_l);
        }
    }
    // Left part back in row order: whole 8-column groups (4 for 4-wide blocks), so columns past a
    // row's j0 hold values that the lane mask below leaves out.
    const int step = w >= 8 ? 8 : 4;
    alignas(16) uint8_t lr[64 * 64];
    if (jmax > 0)
        transpose_to(lr, 64, tr, T, (jmax + step - 1) & -step, h);
    // Lane mask of the first k lanes: 16 bytes from ones + 16 - k.
    alignas(16) static constexpr uint8_t ones[32] = {255, 255, 255, 255, 255, 255, 255, 255,
                                                     255, 255, 255, 255, 255, 255, 255, 255};
    for (int i = 0; i < h; i++) {
        const int c = -(i + 1) * dx;
        const int base0 = c >> (6 - up_a);
        const int shift = ((c << up_a) >> 1) & 0x1F;
        const int j0 = j0s[i];
        uint8_t *row = dst + i * S;
        const uint8_t *lrow = lr + i * 64;
        const int start = j0 < w ? j0 & -step : w;
        for (int j = 0; j < start; j += step) {
            if (step == 8)
                _mm_storel_epi64((__m128i *)(row + j), _mm_loadl_epi64((const __m128i *)(lrow + j)));
            else
                _mm_storeu_si32(row + j, _mm_loadu_si32(lrow + j));
        }
        if (start == w)
            continue;
        edge_row(row + start, a, base0 + (start << up_a), shift, w - start, up_a);
        if (j0 > start) {
            // Columns start .. j0 - 1 of this group come from the left edge.
            const __m128i m = _mm_loadu_si128((const __m128i *)(ones + 16 - (j0 - start)));
            const __m128i av =
                step == 8 ? _mm_loadl_epi64((const __m128i *)(row + start)) : _mm_loadu_si32(row + start);
            const __m128i lv = _mm_loadl_epi64((const __m128i *)(lrow + start));
            const __m128i v = _mm_or_si128(_mm_and_si128(m, lv), _mm_andnot_si128(m, av));
            if (step == 8)
                _mm_storel_epi64((__m128i *)(row + start), v);
            else
                _mm_storeu_si32(row + start, v);
        }
    }
}

void dir_ssse3(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int angle, int up_above,
               int up_left)
{
    if (angle == 90) {
        for (int j = 0; j < w; j += 16) {
            const int n = w - j < 16 ? w - j : 16;
            const __m128i t = load_n(top + j, n);
            for (int i = 0; i < h; i++) {
                if (n == 4)
                    store_n<4>(dst + i * S + j, t);
                else if (n == 8)
                    store_n<8>(dst + i * S + j, t);
                else
                    store_n<16>(dst + i * S + j, t);
            }
        }
    } else if (angle == 180) {
        for (int i = 0; i < h; i++) {
            const __m128i l = _mm_set1_epi8((char)left[i]);
            for (int j = 0; j < w; j += 16) {
                if (w == 4)
                    store_n<4>(dst + i * S + j, l);
                else if (w == 8)
                    store_n<8>(dst + i * S + j, l);
                else
                    store_n<16>(dst + i * S + j, l);
            }
        }
    } else if (angle < 90) {
        dir_zone1(dst, top, w, h, angle, up_above);
    } else if (angle < 180) {
        dir_zone2(dst, top, left, w, h, angle, up_above, up_left);
    } else {
        dir_zone3(dst, left, w, h, angle, up_left);
    }
}

// Filter intra: the 8 outputs of a 4x2 cell are 8 dot products of the 7 neighbours with the
// mode's taps, done as byte-pair multiplies and two rounds of horizontal adds. The taps of two
// outputs share a register: [t0..t6, 0] for output 2k, then for output 2k + 1. The neighbours
// are gathered in a 64-bit integer (p0..p6 in bytes 0..6); the left pair of a cell comes from
// the previous cell's result still in a register.
void filter_ssse3(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int mode)
{
    // The mode's 8 x 7 taps are 56 consecutive bytes: output pairs (0, 1), (2, 3), (4, 5) start at
    // bytes 0, 14, 28; the last pair is read from byte 40 so the load stays inside the table.
    const int8_t *tb = &lumo_filter_intra_taps[mode][0][0];
    const __m128i spread = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, -1, 7, 8, 9, 10, 11, 12, 13, -1);
    const __m128i spread_last = _mm_setr_epi8(2, 3, 4, 5, 6, 7, 8, -1, 9, 10, 11, 12, 13, 14, 15, -1);
    const __m128i taps[4] = {_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)tb), spread),
                             _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(tb + 14)), spread),
                             _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(tb + 28)), spread),
                             _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(tb + 40)), spread_last)};
    const __m128i round = _mm_set1_epi16(1 << 11);
    for (int r = 0; r < h; r += 2) {
        const uint8_t *above = r == 0 ? top : dst + (r - 1) * S; // p0..p4 at columns c - 1 .. c + 3
        uint64_t lpair = (uint64_t)left[r] | (uint64_t)left[r + 1] << 8;
        for (int c = 0; c < w; c += 4) {
            uint32_t a4;
            uint64_t p;
            if (c == 0 && r > 0) {
                __builtin_memcpy(&a4, above, 4);
                p = (uint64_t)left[r - 1] | (uint64_t)a4 << 8;
            } else {
                __builtin_memcpy(&a4, above + c - 1, 4);
                p = (uint64_t)a4 | (uint64_t)above[c + 3] << 32;
            }
            p |= lpair << 40;
            const __m128i pv = _mm_set1_epi64x((long long)p);
            const __m128i m0 = _mm_maddubs_epi16(pv, taps[0]), m1 = _mm_maddubs_epi16(pv, taps[1]);
            const __m128i m2 = _mm_maddubs_epi16(pv, taps[2]), m3 = _mm_maddubs_epi16(pv, taps[3]);
            const __m128i sum = _mm_hadd_epi16(_mm_hadd_epi16(m0, m1), _mm_hadd_epi16(m2, m3));
            // (s + 8) >> 4 rounds like the signed rounding wherever the clip keeps the value.
            const __m128i v = _mm_mulhrs_epi16(sum, round);
            const __m128i o = _mm_packus_epi16(v, v);
            const uint64_t out = (uint64_t)_mm_cvtsi128_si64(o);
            const uint32_t r0 = (uint32_t)out, r1 = (uint32_t)(out >> 32);
            __builtin_memcpy(dst + r * S + c, &r0, 4);
            __builtin_memcpy(dst + (r + 1) * S + c, &r1, 4);
            // Next cell's p5, p6: this cell's last column, rows r and r + 1.
            lpair = (out >> 24 & 0xFF) | (out >> 56) << 8;
        }
    }
}

// Edge filter on 8 outputs: sum of k[j] * buf[i + j], j = 0..4, for the padded edge buf.
void edge_filter_ssse3(uint8_t *dst, const uint8_t *src, int sz, int strength)
{
    alignas(16) uint8_t buf[LUMO_IPRED_MAX_EDGE + 2 + 32];
    buf[0] = buf[1] = src[0];
    for (int i = 0; i < sz; i++)
        buf[i + 2] = src[i];
    for (int i = sz + 2; i < (int)sizeof buf; i++)
        buf[i] = src[sz - 1];
    const uint8_t *k = lumo_intra_edge_kernel[strength - 1];
    // Taps as byte pairs (k0 k1), (k2 k3), (k4 0).
    const __m128i k01 = _mm_set1_epi16((int16_t)(k[0] | k[1] << 8));
    const __m128i k23 = _mm_set1_epi16((int16_t)(k[2] | k[3] << 8));
    const __m128i k4 = _mm_set1_epi16(k[4]);
    const __m128i r8 = _mm_set1_epi16(8);
    for (int i = 1; i < sz; i += 8) {
        // Output i reads buf[i .. i + 4] (edge positions i - 2 .. i + 2).
        const __m128i a = _mm_loadu_si128((const __m128i *)(buf + i));
        const __m128i p01 = _mm_unpacklo_epi8(a, _mm_srli_si128(a, 1));
        const __m128i p23 = _mm_unpacklo_epi8(_mm_srli_si128(a, 2), _mm_srli_si128(a, 3));
        const __m128i p4 = _mm_unpacklo_epi8(_mm_srli_si128(a, 4), _mm_setzero_si128());
        __m128i s = _mm_add_epi16(_mm_maddubs_epi16(p01, k01), _mm_maddubs_epi16(p23, k23));
        s = _mm_add_epi16(s, _mm_mullo_epi16(p4, k4));
        s = _mm_srli_epi16(_mm_add_epi16(s, r8), 4);
        const __m128i o = _mm_packus_epi16(s, s);
        if (sz - i >= 8) {
            _mm_storel_epi64((__m128i *)(dst + i), o);
        } else {
            alignas(16) uint8_t t[16];
            _mm_storel_epi64((__m128i *)t, o);
            for (int q = 0; q < sz - i; q++)
                dst[i + q] = t[q];
        }
    }
}

void edge_upsample_ssse3(uint8_t *dst, const uint8_t *src, int num_px)
{
    alignas(16) uint8_t dup[32 + 16] = {};
    dup[0] = src[-1];
    for (int i = -1; i < num_px; i++)
        dup[i + 2] = src[i];
    for (int i = num_px + 2; i < (int)sizeof dup; i++)
        dup[i] = src[num_px - 1];
    // (-a + 9b + 9c - d) for every i: pairs (dup[i], dup[i+1]) with (-1, 9), (dup[i+2], dup[i+3]) with (9,
    // -1).
    const __m128i k0 = _mm_set1_epi16((int16_t)(0xFF | 9 << 8)),
                  k1 = _mm_set1_epi16((int16_t)(9 | 0xFF << 8));
    alignas(16) uint8_t out[48];
    for (int i = 0; i < num_px; i += 8) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(dup + i));
        const __m128i s = _mm_add_epi16(
            _mm_maddubs_epi16(_mm_unpacklo_epi8(a, _mm_srli_si128(a, 1)), k0),
            _mm_maddubs_epi16(_mm_unpacklo_epi8(_mm_srli_si128(a, 2), _mm_srli_si128(a, 3)), k1));
        const __m128i v = _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(8)), 4);
        const __m128i odd = _mm_packus_epi16(v, v); // buf[2i - 1]
        const __m128i even = _mm_srli_si128(a, 2);  // buf[2i] = dup[i + 2]
        _mm_storeu_si128((__m128i *)(out + 2 * i), _mm_unpacklo_epi8(odd, even));
    }
    dst[-2] = dup[0];
    for (int k = 0; k < 2 * num_px; k++)
        dst[k - 1] = out[k];
}

} // namespace

void lumo_ipred_init_ssse3(lumo_ipred_fns_t *t)
{
    set_sizes<smooth_k>(t->smooth);
    set_sizes<smooth_v_k>(t->smooth_v);
    set_sizes<smooth_h_k>(t->smooth_h);
    set_sizes<paeth_k>(t->paeth);
    set_sizes<fill_k>(t->fill);
    t->dir = dir_ssse3;
    t->filter = filter_ssse3;
    t->edge_filter = edge_filter_ssse3;
    t->edge_upsample = edge_upsample_ssse3;
}
