// Deblocking kernels: plain AV1 edge filters and the limit tables.
#include "dsp/deblock.h"

#include <cstdlib>
#include <utility>

#include "common/cpu.h"

namespace {

inline int clamp_s8(int v)
{
    return v < -128 ? -128 : v > 127 ? 127 : v;
}

// One sample position across the edge; s points at q0, xs steps away from the edge.
template <int LEN> inline void filter_line(uint8_t *s, ptrdiff_t xs, const lumo_lf_lim_t &L)
{
    // R samples are read on each side: 7, 4, 3 or 2 for lengths 16, 8, 6 and 4.
    constexpr int R = LEN == 16 ? 7 : LEN == 8 ? 4 : LEN == 6 ? 3 : 2;
    int p[R], q[R];
    for (int i = 0; i < R; i++) {
        p[i] = s[-(i + 1) * xs];
        q[i] = s[i * xs];
    }
    const int limit = L.i_limit, blimit = L.i_blimit, thresh = L.i_thresh;
    // mask is set when any inner step exceeds limit or the weighted step across the edge exceeds
    // blimit; such a line is left unchanged.
    bool mask = abs(p[1] - p[0]) > limit || abs(q[1] - q[0]) > limit ||
                abs(p[0] - q[0]) * 2 + abs(p[1] - q[1]) / 2 > blimit;
    if constexpr (LEN >= 6)
        mask = mask || abs(p[2] - p[1]) > limit || abs(q[2] - q[1]) > limit;
    if constexpr (LEN >= 8)
        mask = mask || abs(p[3] - p[2]) > limit || abs(q[3] - q[2]) > limit;
    if (mask)
        return;

    bool flat = false, flat2 = false;
    if constexpr (LEN >= 6) {
        // flat selects a wide filter: the inner samples on each side all lie within 1 of p0 or q0.
        flat =
            abs(p[1] - p[0]) <= 1 && abs(q[1] - q[0]) <= 1 && abs(p[2] - p[0]) <= 1 && abs(q[2] - q[0]) <= 1;
        if constexpr (LEN >= 8)
            flat = flat && abs(p[3] - p[0]) <= 1 && abs(q[3] - q[0]) <= 1;
    }
    if constexpr (LEN == 16) {
        flat2 = true;
        for (int i = 4; i < 7; i++)
            flat2 = flat2 && abs(p[i] - p[0]) <= 1 && abs(q[i] - q[0]) <= 1;
    }

    if (!flat) {
        const bool hev = abs(p[1] - p[0]) > thresh || abs(q[1] - q[0]) > thresh;
        const int ps1 = p[1] - 128, ps0 = p[0] - 128, qs0 = q[0] - 128, qs1 = q[1] - 128;
        // Narrow filter on values offset by -128; e.g. length 4, p1 = p0 = 100, q0 = q1 = 108,
        // thresh 0: hev is false, f = 24, f1 = f2 = 3, f3 = 2, giving p1..q1 = 102, 103, 105, 106.
        int f = hev ? clamp_s8(ps1 - qs1) : 0;
        f = clamp_s8(f + 3 * (qs0 - ps0));
        const int f1 = clamp_s8(f + 4) >> 3;
        const int f2 = clamp_s8(f + 3) >> 3;
        s[0] = (uint8_t)(clamp_s8(qs0 - f1) + 128);
        s[-xs] = (uint8_t)(clamp_s8(ps0 + f2) + 128);
        if (!hev) {
            const int f3 = (f1 + 1) >> 1;
            s[xs] = (uint8_t)(clamp_s8(qs1 - f3) + 128);
            s[-2 * xs] = (uint8_t)(clamp_s8(ps1 + f3) + 128);
        }
        return;
    }
    // Wide low-pass filters: n taps each side, the n2 innermost weighted twice.
    const bool wide16 = LEN == 16 && flat2;
    const int n = wide16 ? 6 : LEN == 6 ? 2 : 3;
    const int n2 = wide16 || LEN == 6 ? 1 : 0;
    // The weights sum to 2^log2: 13 taps plus 3 doubled is 16, 7 taps with the centre doubled is
    // 8, and 5 taps plus 3 doubled is 8.
    const int log2 = wide16 ? 4 : 3;
    // v[k + 7] is the sample at offset k from q0 (k = -7..6).
    int v[14];
    for (int i = 0; i < R; i++) {
        v[6 - i] = p[i];
        v[7 + i] = q[i];
    }
    int out[12];
    for (int i = -n; i < n; i++) {
        int t = 0;
        for (int j = -n; j <= n; j++) {
            int o = i + j;
            // Offsets past the used range repeat the outermost sample: for n = 3, p2's output is
            // (3 * p3 + 2 * p2 + p1 + p0 + q0 + 4) >> 3.
            o = o < -(n + 1) ? -(n + 1) : o > n ? n : o;
            t += v[o + 7] * (abs(j) <= n2 ? 2 : 1);
        }
        out[i + n] = (t + (1 << (log2 - 1))) >> log2;
    }
    // Only the 2n samples p(n-1)..q(n-1) are written.
    for (int i = -n; i < n; i++)
        s[i * xs] = (uint8_t)out[i + n];
}

template <int DIR, int LEN>
void edge_c(uint8_t *dst, ptrdiff_t stride, const uint8_t *lvl, int n, const lumo_lf_lim_t *lim)
{
    // For vertical edges the filter steps across columns and segments run down rows; for
    // horizontal edges the roles swap.
    const ptrdiff_t across = DIR == LUMO_LF_VERT ? 1 : stride;
    const ptrdiff_t along = DIR == LUMO_LF_VERT ? stride : 1;
    for (int k = 0; k < n; k++) {
        if (!lvl[k])
            continue;
        const lumo_lf_lim_t &L = lim[lvl[k]];
        for (int i = 0; i < 4; i++)
            filter_line<LEN>(dst + (4 * k + i) * along, across, L);
    }
}

constexpr int kLens[LUMO_LF_LENS] = {4, 6, 8, 16};

template <int DIR, int... I> void fill_dir(lumo_deblock_fns_t *t, std::integer_sequence<int, I...>)
{
    ((t->edge[DIR][I] = edge_c<DIR, kLens[I]>), ...);
}

} // namespace

void lumo_deblock_init(lumo_deblock_fns_t *t, uint32_t i_cpu)
{
    fill_dir<LUMO_LF_VERT>(t, std::make_integer_sequence<int, LUMO_LF_LENS>{});
    fill_dir<LUMO_LF_HORZ>(t, std::make_integer_sequence<int, LUMO_LF_LENS>{});
    for (int sharp = 0; sharp < LUMO_LF_SHARPNESS; sharp++) {
        const int shift = sharp > 4 ? 2 : sharp > 0 ? 1 : 0;
        for (int lvl = 0; lvl < LUMO_LF_LEVELS; lvl++) {
            // E.g. sharpness 3, level 40: shift 1 gives 20, capped at 9 - 3 = 6; blimit is 2 * 42
            // + 6 = 90 and thresh is 40 >> 4 = 2.
            int limit = lvl >> shift;
            if (sharp > 0)
                limit = limit < 1 ? 1 : limit > 9 - sharp ? 9 - sharp : limit;
            else
                limit = limit < 1 ? 1 : limit;
            lumo_lf_lim_t &L = t->lim[sharp][lvl];
            L.i_limit = (uint8_t)limit;
            L.i_blimit = (uint8_t)(2 * (lvl + 2) + limit);
            L.i_thresh = (uint8_t)(lvl >> 4);
            L.i_pad = 0;
        }
    }
    // AVX2 replaces only the edge kernels; the limit table stays as filled above.
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_deblock_init_avx2(t);
}
