// Deblocking kernels, AVX2: 16 samples along the edge (four segments) per step in 16-bit lanes;
// vertical edges are transposed in and out.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/deblock.h"

namespace {

// Per-lane limits and the lanes to filter for four segments.
struct lims_t {
    // Each field has 16 lanes, one per sample along the edge; lane 4 * k + i belongs to segment k.
    __m256i limit, blimit, thresh, active;
};

static inline lims_t load_lims(const uint8_t *lvl, int m, const lumo_lf_lim_t *lim)
{
    alignas(32) int16_t l[16], b[16], t[16], a[16];
    for (int k = 0; k < 4; k++) {
        // Segments past m get level 0, so their lanes read lim[0] and stay inactive.
        const int v = k < m ? lvl[k] : 0;
        const lumo_lf_lim_t &L = lim[v];
        for (int i = 0; i < 4; i++) {
            l[4 * k + i] = L.i_limit;
            b[4 * k + i] = L.i_blimit;
            t[4 * k + i] = L.i_thresh;
            a[4 * k + i] = v ? -1 : 0;
        }
    }
    lims_t r;
    r.limit = _mm256_load_si256((const __m256i *)l);
    r.blimit = _mm256_load_si256((const __m256i *)b);
    r.thresh = _mm256_load_si256((const __m256i *)t);
    r.active = _mm256_load_si256((const __m256i *)a);
    return r;
}

static inline __m256i absd(__m256i a, __m256i b)
{
    return _mm256_abs_epi16(_mm256_sub_epi16(a, b));
}
static inline __m256i gt(__m256i a, __m256i b)
{
    return _mm256_cmpgt_epi16(a, b);
}
static inline __m256i clamp_s8(__m256i v)
{
    return _mm256_max_epi16(_mm256_min_epi16(v, _mm256_set1_epi16(127)), _mm256_set1_epi16(-128));
}

// AV1 wide low-pass filter: N taps each side, the N2 innermost weighted twice, rounding by 2^LOG2;
// lanes of sel take the result.
template <int N, int N2, int LOG2> static inline void wide(const __m256i *v, __m256i *out, __m256i sel)
{
    // The rounding constant seeds each sum instead of being added at the end.
    const __m256i rnd = _mm256_set1_epi16(1 << (LOG2 - 1));
    __m256i w[12];
    // Same tap pattern as filter_line; the largest sum, 16 * 255 + 8 = 4088, fits 16-bit lanes, so
    // the logical shift is exact.
    for (int i = -N; i < N; i++) {
        __m256i t = rnd;
        for (int j = -N; j <= N; j++) {
            int o = i + j;
            o = o < -(N + 1) ? -(N + 1) : o > N ? N : o;
            t = _mm256_add_epi16(t, v[o + 7]);
            if ((j < 0 ? -j : j) <= N2)
                t = _mm256_add_epi16(t, v[o + 7]);
        }
        w[i + N] = _mm256_srli_epi16(t, LOG2);
    }
    for (int i = -N; i < N; i++)
        out[i + 7] = _mm256_blendv_epi8(out[i + 7], w[i + N], sel);
}

// Filters v[0..13] (v[7 + k] = sample at offset k from q0, k = -7..6) in place.
template <int LEN> static inline void filter16(__m256i *v, const lims_t &L)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i p0 = v[6], p1 = v[5], q0 = v[7], q1 = v[8];
    __m256i bad = _mm256_or_si256(gt(absd(p1, p0), L.limit), gt(absd(q1, q0), L.limit));
    const __m256i edge =
        _mm256_add_epi16(_mm256_slli_epi16(absd(p0, q0), 1), _mm256_srli_epi16(absd(p1, q1), 1));
    bad = _mm256_or_si256(bad, gt(edge, L.blimit));
    if constexpr (LEN >= 6)
        bad = _mm256_or_si256(bad, _mm256_or_si256(gt(absd(v[4], p1), L.limit), gt(absd(v[9], q1), L.limit)));
    if constexpr (LEN >= 8)
        bad = _mm256_or_si256(bad,
                              _mm256_or_si256(gt(absd(v[3], v[4]), L.limit), gt(absd(v[10], v[9]), L.limit)));
    // fm keeps the lanes of nonzero segments that pass every mask; if none do, v is returned
    // untouched.
    const __m256i fm = _mm256_andnot_si256(bad, L.active);
    if (_mm256_testz_si256(fm, fm))
        return;

    __m256i flat = _mm256_setzero_si256(), flat2 = _mm256_setzero_si256();
    if constexpr (LEN >= 6) {
        __m256i nf = _mm256_or_si256(gt(absd(p1, p0), one), gt(absd(q1, q0), one));
        nf = _mm256_or_si256(nf, _mm256_or_si256(gt(absd(v[4], p0), one), gt(absd(v[9], q0), one)));
        if constexpr (LEN >= 8)
            nf = _mm256_or_si256(nf, _mm256_or_si256(gt(absd(v[3], p0), one), gt(absd(v[10], q0), one)));
        // flat lanes lie inside fm, so masked-off lanes never reach a wide filter.
        flat = _mm256_andnot_si256(nf, fm);
    }
    if constexpr (LEN == 16) {
        __m256i nf = _mm256_setzero_si256();
        for (int i = 4; i < 7; i++)
            nf = _mm256_or_si256(nf,
                                 _mm256_or_si256(gt(absd(v[6 - i], p0), one), gt(absd(v[7 + i], q0), one)));
        // flat2 is a subset of flat.
        flat2 = _mm256_andnot_si256(nf, flat);
    }

    // narrow filter
    const __m256i k128 = _mm256_set1_epi16(128);
    // The narrow filter is computed for every lane and kept only where narrow selects it.
    const __m256i hev = _mm256_or_si256(gt(absd(p1, p0), L.thresh), gt(absd(q1, q0), L.thresh));
    const __m256i ps1 = _mm256_sub_epi16(p1, k128), ps0 = _mm256_sub_epi16(p0, k128);
    const __m256i qs0 = _mm256_sub_epi16(q0, k128), qs1 = _mm256_sub_epi16(q1, k128);
    // ANDing with hev stands for the plain kernel's choice of the clamped p1 - q1 term or 0.
    __m256i f = _mm256_and_si256(hev, clamp_s8(_mm256_sub_epi16(ps1, qs1)));
    const __m256i d = _mm256_sub_epi16(qs0, ps0);
    // d + d + d is 3 * d; with f the sum stays within about 892 in size, well inside 16 bits.
    f = clamp_s8(_mm256_add_epi16(f, _mm256_add_epi16(d, _mm256_add_epi16(d, d))));
    // Arithmetic shifts floor like >> on the plain kernel's ints.
    const __m256i f1 = _mm256_srai_epi16(clamp_s8(_mm256_add_epi16(f, _mm256_set1_epi16(4))), 3);
    const __m256i f2 = _mm256_srai_epi16(clamp_s8(_mm256_add_epi16(f, _mm256_set1_epi16(3))), 3);
    const __m256i f3 = _mm256_srai_epi16(_mm256_add_epi16(f1, one), 1);
    __m256i n[4]; // p1, p0, q0, q1
    n[1] = _mm256_add_epi16(clamp_s8(_mm256_add_epi16(ps0, f2)), k128);
    n[2] = _mm256_add_epi16(clamp_s8(_mm256_sub_epi16(qs0, f1)), k128);
    // hev lanes keep p1 and q1, as the plain kernel writes them only without hev.
    n[0] = _mm256_blendv_epi8(_mm256_add_epi16(clamp_s8(_mm256_add_epi16(ps1, f3)), k128), p1, hev);
    n[3] = _mm256_blendv_epi8(_mm256_add_epi16(clamp_s8(_mm256_sub_epi16(qs1, f3)), k128), q1, hev);

    __m256i out[14];
    for (int i = 0; i < 14; i++)
        out[i] = v[i];
    // Narrow results go only to active lanes that are not flat.
    const __m256i narrow = _mm256_andnot_si256(flat, fm);
    for (int i = 0; i < 4; i++)
        out[5 + i] = _mm256_blendv_epi8(out[5 + i], n[i], narrow);

    if constexpr (LEN == 6) {
        if (!_mm256_testz_si256(flat, flat))
            wide<2, 1, 3>(v, out, flat);
    } else if constexpr (LEN >= 8) {
        // sel8 takes the length-8 filter where flat holds but flat2 does not; flat2 lanes take the
        // 13-tap filter.
        const __m256i sel8 = _mm256_andnot_si256(flat2, flat);
        if (!_mm256_testz_si256(sel8, sel8))
            wide<3, 0, 3>(v, out, sel8);
        if constexpr (LEN == 16)
            if (!_mm256_testz_si256(flat2, flat2))
                wide<6, 1, 4>(v, out, flat2);
    }
    // Lanes outside fm still hold their loaded values, so writing all 14 back changes only
    // filtered samples.
    for (int i = 0; i < 14; i++)
        v[i] = out[i];
}

static inline __m128i pack16(__m256i v)
{
    // Values are already 0..255, so the saturating pack only narrows.
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

template <int LEN>
constexpr int kReach = LEN == 16  ? 7
                       : LEN == 8 ? 4
                       : LEN == 6 ? 3
                                  : 2;                                      // samples read per side
template <int LEN> constexpr int kWrite = LEN == 16 ? 6 : LEN == 8 ? 3 : 2; // samples written per side

template <int LEN>
void edge_h_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *lvl, int n, const lumo_lf_lim_t *lim)
{
    constexpr int R = kReach<LEN>, W = kWrite<LEN>;
    // Each step takes four segments, 16 samples along the edge; m counts the segments left in a
    // short last group.
    for (int g = 0; g < n; g += 4, dst += 16, lvl += 4) {
        const int m = n - g < 4 ? n - g : 4;
        // Groups whose levels are all zero are skipped without loading.
        if (!(lvl[0] | (m > 1 ? lvl[1] : 0) | (m > 2 ? lvl[2] : 0) | (m > 3 ? lvl[3] : 0)))
            continue;
        const lims_t L = load_lims(lvl, m, lim);
        __m256i v[14];
        alignas(16) uint8_t tmp[14][16];
        for (int i = -R; i < R; i++) {
            const uint8_t *s = dst + i * stride;
            __m128i row;
            // A full group loads 16 bytes per row; a short one copies its 4 * m bytes through tmp,
            // zero-filling the rest, so nothing past the edge is read.
            if (m == 4) {
                row = _mm_loadu_si128((const __m128i *)s);
            } else {
                for (int x = 0; x < 16; x++)
                    tmp[i + 7][x] = x < 4 * m ? s[x] : 0;
                row = _mm_load_si128((const __m128i *)tmp[i + 7]);
            }
            v[i + 7] = _mm256_cvtepu8_epi16(row);
        }
        // Slots beyond R repeat the outermost loaded rows so every v entry is defined, e.g. length
        // 4 (R = 2) copies v[5] into v[0..4] and v[8] into v[9..13].
        for (int i = 0; i < 7 - R; i++)
            v[i] = v[7 - R], v[13 - i] = v[6 + R];
        filter16<LEN>(v, L);
        // Only W rows per side are stored; a short group writes its 4 * m bytes through tmp[0].
        for (int i = -W; i < W; i++) {
            const __m128i row = pack16(v[i + 7]);
            uint8_t *s = dst + i * stride;
            if (m == 4) {
                _mm_storeu_si128((__m128i *)s, row);
            } else {
                _mm_store_si128((__m128i *)tmp[0], row);
                for (int x = 0; x < 4 * m; x++)
                    s[x] = tmp[0][x];
            }
        }
    }
}

// 16 rows of 16 bytes transposed: out[c] holds column c of the 16 rows.
static inline void transpose16(const __m128i *in, __m128i *out)
{
    // Each stage interleaves pairs of vectors at twice the width of the one before: 8, 16, 32 and
    // then 64 bits.
    __m128i a[16], b[16];
    for (int i = 0; i < 8; i++) {
        a[2 * i] = _mm_unpacklo_epi8(in[2 * i], in[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi8(in[2 * i], in[2 * i + 1]);
    }
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 2; k++) {
            b[4 * i + 2 * k] = _mm_unpacklo_epi16(a[4 * i + k], a[4 * i + 2 + k]);
            b[4 * i + 2 * k + 1] = _mm_unpackhi_epi16(a[4 * i + k], a[4 * i + 2 + k]);
        }
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 4; k++) {
            a[8 * i + 2 * k] = _mm_unpacklo_epi32(b[8 * i + k], b[8 * i + 4 + k]);
            a[8 * i + 2 * k + 1] = _mm_unpackhi_epi32(b[8 * i + k], b[8 * i + 4 + k]);
        }
    for (int k = 0; k < 8; k++) {
        out[2 * k] = _mm_unpacklo_epi64(a[k], a[8 + k]);
        out[2 * k + 1] = _mm_unpackhi_epi64(a[k], a[8 + k]);
    }
}

template <int LEN>
void edge_v_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *lvl, int n, const lumo_lf_lim_t *lim)
{
    constexpr int R = kReach<LEN>, W = kWrite<LEN>;
    // Columns loaded: 16 from q0 - 8 for the 14-tap filter, else 8 from q0 - 4 (placed at 4..11).
    constexpr int X0 = LEN == 16 ? 8 : 4;
    // Each step covers four segments, 16 rows down the edge.
    for (int g = 0; g < n; g += 4, dst += 16 * stride, lvl += 4) {
        const int m = n - g < 4 ? n - g : 4;
        if (!(lvl[0] | (m > 1 ? lvl[1] : 0) | (m > 2 ? lvl[2] : 0) | (m > 3 ? lvl[3] : 0)))
            continue;
        const lims_t L = load_lims(lvl, m, lim);
        __m128i rows[16], cols[16];
        for (int y = 0; y < 16; y++) {
            const uint8_t *s = dst + y * stride - X0;
            // Rows past a short group's 4 * m are zeroed rather than read.
            if (y >= 4 * m)
                rows[y] = _mm_setzero_si128();
            else if (LEN == 16)
                rows[y] = _mm_loadu_si128((const __m128i *)s);
            else
                rows[y] = _mm_slli_si128(_mm_loadl_epi64((const __m128i *)s), 4);
        }
        transpose16(rows, cols);
        // cols[c] is the sample at offset c - 8 from q0
        __m256i v[14];
        for (int i = -7; i < 7; i++) {
            // Offsets outside the loaded columns take the outermost loaded one: for length 8, R =
            // 4, so offset -7 reads offset -4 (p3).
            const int k = i < -R ? -R : i >= R ? R - 1 : i;
            v[i + 7] = _mm256_cvtepu8_epi16(cols[k + 8]);
        }
        filter16<LEN>(v, L);
        // Only the W columns on each side that the filter can change are repacked; the rest of
        // cols keeps its loaded bytes.
        for (int i = -W; i < W; i++)
            cols[i + 8] = pack16(v[i + 7]);
        transpose16(cols, rows);
        // Only the 4 * m real rows are written, and only the 2 * W bytes around q0.
        for (int y = 0; y < 4 * m; y++) {
            alignas(16) uint8_t t[16];
            _mm_store_si128((__m128i *)t, rows[y]);
            uint8_t *s = dst + y * stride;
            for (int i = -W; i < W; i++)
                s[i] = t[i + 8];
        }
    }
}

} // namespace

void lumo_deblock_init_avx2(lumo_deblock_fns_t *t)
{
    // All eight kernels replace the plain ones; the limit table is untouched.
    t->edge[LUMO_LF_VERT][LUMO_LF_4] = edge_v_avx2<4>;
    t->edge[LUMO_LF_VERT][LUMO_LF_6] = edge_v_avx2<6>;
    t->edge[LUMO_LF_VERT][LUMO_LF_8] = edge_v_avx2<8>;
    t->edge[LUMO_LF_VERT][LUMO_LF_16] = edge_v_avx2<16>;
    t->edge[LUMO_LF_HORZ][LUMO_LF_4] = edge_h_avx2<4>;
    t->edge[LUMO_LF_HORZ][LUMO_LF_6] = edge_h_avx2<6>;
    t->edge[LUMO_LF_HORZ][LUMO_LF_8] = edge_h_avx2<8>;
    t->edge[LUMO_LF_HORZ][LUMO_LF_16] = edge_h_avx2<16>;
}
