// Plain intra prediction kernels: the AV1 intra prediction processes transcribed sample by sample.
#include "dsp/ipred.h"

#include <cstdlib>

#include "common/cpu.h"

namespace {

// Row pitch of every 2-D prediction written in this file; each kernel indexes dst as i * S + j.
constexpr int S = LUMO_IPRED_STRIDE;

inline int clip_pixel(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
// Rounds half away from zero so negative values mirror positive ones: v = -24, n = 4 gives -((24 +
// 8) >> 4) = -2, where (v + 8) >> 4 would give -1. n must be at least 1.
inline int round2_signed(int v, int n)
{
    return v >= 0 ? (v + (1 << (n - 1))) >> n : -((-v + (1 << (n - 1))) >> n);
}

// Blends a vertical pair (top[j] toward the bottom-left sample) and a horizontal pair (left[i]
// toward the top-right sample). Each pair's weights sum to 256, so the total carries weight 512
// and (p + 256) >> 9 is their rounded mean: with every edge at 100, p = 51200 and the result is
// 100. The weights for size N start at lumo_sm_weights[N - 4].
template <int W, int H> struct smooth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4, *wy = lumo_sm_weights + H - 4;
        const int below = left[H - 1], right = top[W - 1];
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++) {
                const int p =
                    wy[i] * top[j] + (256 - wy[i]) * below + wx[j] * left[i] + (256 - wx[j]) * right;
                dst[i * S + j] = (uint8_t)((p + 256) >> 9);
            }
    }
};

// Vertical half of smooth only: the weights sum to 256, so +128 >> 8 rounds to nearest.
template <int W, int H> struct smooth_v_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wy = lumo_sm_weights + H - 4;
        const int below = left[H - 1];
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++)
                dst[i * S + j] = (uint8_t)((wy[i] * top[j] + (256 - wy[i]) * below + 128) >> 8);
    }
};

// Horizontal half of smooth only, rounded the same way.
template <int W, int H> struct smooth_h_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const uint8_t *wx = lumo_sm_weights + W - 4;
        const int right = top[W - 1];
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++)
                dst[i * S + j] = (uint8_t)((wx[j] * left[i] + (256 - wx[j]) * right + 128) >> 8);
    }
};

// Predicts top + left - corner and outputs whichever of left, top and corner lies closest, with
// ties going to left, then top. Example: top 10, left 20, corner 15 gives base 15, distances 5, 5
// and 0, so corner wins. top[-1] must be readable.
template <int W, int H> struct paeth_k {
    static void run(uint8_t *dst, const uint8_t *top, const uint8_t *left)
    {
        const int corner = top[-1];
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++) {
                const int base = top[j] + left[i] - corner;
                const int p_left = abs(base - left[i]), p_top = abs(base - top[j]);
                const int p_corner = abs(base - corner);
                int v;
                if (p_left <= p_top && p_left <= p_corner)
                    v = left[i];
                else if (p_top <= p_corner)
                    v = top[j];
                else
                    v = corner;
                dst[i * S + j] = (uint8_t)v;
            }
    }
};

// Writes v to every sample; v is cut to uint8_t, so it is meant to lie in 0..255.
template <int W, int H> struct fill_k {
    static void run(uint8_t *dst, int v)
    {
        for (int i = 0; i < H; i++)
            for (int j = 0; j < W; j++)
                dst[i * S + j] = (uint8_t)v;
    }
};

// Stores K<W, H>::run into each of the 19 transform-size slots named below; slot holds one entry
// per LUMO_TX_* index.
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

// Interpolation between two edge samples at 1/32 position `shift`.
inline uint8_t lerp32(const uint8_t *e, int base, int shift)
{
    // Example: e[base] = 10, e[base + 1] = 42, shift 8 gives (240 + 336 + 16) >> 5 = 18. e[base +
    // 1] must be readable.
    return (uint8_t)((e[base] * (32 - shift) + e[base + 1] * shift + 16) >> 5);
}

// Splits into three zones by angle: below 90 reads only top, 90 to 180 reads both edges, above 180
// reads only left. With up_above or up_left at 1, that edge holds twice the samples, so positions
// are doubled and the 1/64 fraction is read one bit further in.
void dir_c(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int angle, int up_above,
           int up_left)
{
    // Exactly vertical or horizontal: copies the edge with no interpolation.
    if (angle == 90 || angle == 180) {
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++)
                dst[i * S + j] = angle == 90 ? top[j] : left[i];
        return;
    }
    if (angle < 90) {
        const int dx = lumo_dr_intra_derivative[angle];
        // Reads past max_base are replaced by top[max_base], so top needs max_base + 1 samples.
        const int max_base = (w + h - 1) << up_above;
        for (int i = 0; i < h; i++) {
            const int idx = (i + 1) * dx;
            // idx is in 1/64 sample units; this keeps a 1/32 fraction. Example with up_above 0:
            // idx 100 gives base 1 and shift (100 >> 1) & 31 = 18.
            const int shift = ((idx << up_above) >> 1) & 0x1F;
            for (int j = 0; j < w; j++) {
                const int base = (idx >> (6 - up_above)) + (j << up_above);
                dst[i * S + j] = base < max_base ? lerp32(top, base, shift) : top[max_base];
            }
        }
    } else if (angle < 180) {
        const int dx = lumo_dr_intra_derivative[180 - angle];
        const int dy = lumo_dr_intra_derivative[angle - 90];
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                int idx = (j << 6) - (i + 1) * dx;
                int base = idx >> (6 - up_above);
                // A projection landing at or right of top[-(1 << up_above)] interpolates along
                // top; otherwise the sample is projected onto left with dy instead.
                if (base >= -(1 << up_above)) {
                    dst[i * S + j] = lerp32(top, base, ((idx << up_above) >> 1) & 0x1F);
                } else {
                    idx = (i << 6) - (j + 1) * dy;
                    base = idx >> (6 - up_left);
                    dst[i * S + j] = lerp32(left, base, ((idx << up_left) >> 1) & 0x1F);
                }
            }
    } else {
        // Mirrors zone one along left, column by column, so the fraction depends only on the
        // column.
        const int dy = lumo_dr_intra_derivative[270 - angle];
        for (int j = 0; j < w; j++) {
            const int idx = (j + 1) * dy;
            const int shift = ((idx << up_left) >> 1) & 0x1F;
            for (int i = 0; i < h; i++)
                dst[i * S + j] = lerp32(left, (idx >> (6 - up_left)) + (i << up_left), shift);
        }
    }
}

// Each 4x2 cell is predicted from the 7 samples above and to its left (p0 the corner, p1..p4 the
// row above, p5..p6 the column left), which come from earlier cells once inside the block.
void filter_c(uint8_t *dst, const uint8_t *top, const uint8_t *left, int w, int h, int mode)
{
    // Cells run row by row, left to right, so the samples a cell reads from dst are already final;
    // w is used in steps of 4 and h in steps of 2.
    for (int i2 = 0; i2 < (h >> 1); i2++)
        for (int j4 = 0; j4 < (w >> 2); j4++) {
            int p[7];
            for (int i = 0; i < 5; i++) {
                // The first cell row reads top, including top[-1] as corner. Later rows take the
                // row above from dst, except the first column's corner, which comes from left.
                if (i2 == 0)
                    p[i] = top[(j4 << 2) + i - 1];
                else if (j4 == 0 && i == 0)
                    p[i] = left[(i2 << 1) - 1];
                else
                    p[i] = dst[((i2 << 1) - 1) * S + (j4 << 2) + i - 1];
            }
            for (int i = 5; i < 7; i++)
                p[i] = j4 == 0 ? left[(i2 << 1) + i - 5] : dst[((i2 << 1) + i - 5) * S + (j4 << 2) - 1];
            // k names the cell's eight outputs: row k >> 2, column k & 3.
            for (int k = 0; k < 8; k++) {
                int pr = 0;
                for (int i = 0; i < 7; i++)
                    pr += lumo_filter_intra_taps[mode][k][i] * p[i];
                // round2_signed keeps negative tap sums symmetric, and the clamp brings the result
                // back to 8 bits.
                dst[((i2 << 1) + (k >> 2)) * S + (j4 << 2) + (k & 3)] =
                    (uint8_t)clip_pixel(round2_signed(pr, 4));
            }
        }
}

// The kernel row is chosen by strength - 1, so strength runs from 1. dst[0] is not written, and
// tap reads outside 0..sz-1 are clamped to the ends (i = 1 reads src[0] twice).
void edge_filter_c(uint8_t *dst, const uint8_t *src, int sz, int strength)
{
    const uint8_t *k = lumo_intra_edge_kernel[strength - 1];
    for (int i = 1; i < sz; i++) {
        int s = 0;
        for (int j = 0; j < 5; j++) {
            int p = i - 2 + j;
            p = p < 0 ? 0 : p > sz - 1 ? sz - 1 : p;
            s += k[j] * src[p];
        }
        dst[i] = (uint8_t)((s + 8) >> 4);
    }
}

// Doubles the edge with the (-1, 9, 9, -1) / 16 half-sample filter: original samples go to even
// dst indices, new ones to odd indices, and dst[-2] keeps the corner. A flat edge of 50 gives s =
// 800 and stays 50. num_px must not exceed LUMO_IPRED_MAX_EDGE, since dup is written up to num_px
// + 2.
void edge_upsample_c(uint8_t *dst, const uint8_t *src, int num_px)
{
    // dup[] is src[-1..num_px-1] with its first and last sample repeated once more.
    int dup[LUMO_IPRED_MAX_EDGE + 3];
    dup[0] = src[-1];
    for (int i = -1; i < num_px; i++)
        dup[i + 2] = src[i];
    dup[num_px + 2] = src[num_px - 1];
    dst[-2] = (uint8_t)dup[0];
    for (int i = 0; i < num_px; i++) {
        const int s = -dup[i] + 9 * dup[i + 1] + 9 * dup[i + 2] - dup[i + 3];
        dst[2 * i - 1] = (uint8_t)clip_pixel((s + 8) >> 4);
        dst[2 * i] = (uint8_t)dup[i + 2];
    }
}

} // namespace

namespace {

// Transform-size slot by the side lengths 4..64 (index log2 - 2), -1 where no transform exists.
struct tx_slot_table_t {
    int8_t slot[5][5];
};

// Starts every pair at -1, then records each size at its log2 width and height, which must lie in
// 2..6.
constexpr tx_slot_table_t make_tx_slot_table()
{
    tx_slot_table_t t{};
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++)
            t.slot[i][j] = -1;
    for (int tx = 0; tx < LUMO_TX_SIZES_ALL; tx++)
        t.slot[lumo_tx_w_log2[tx] - 2][lumo_tx_h_log2[tx] - 2] = (int8_t)tx;
    return t;
}

constexpr tx_slot_table_t kTxSlot = make_tx_slot_table();

// log2(n) - 2 for the powers of two 4..64, -1 for anything else.
inline int side_index(int n)
{
    // n & (n - 1) is non-zero exactly when n is not a power of two.
    if (n < 4 || n > 64 || (n & (n - 1)))
        return -1;
    // Example: 16 has 4 trailing zeros, giving index 2.
    return __builtin_ctz((unsigned)n) - 2;
}

} // namespace

// A side that is not a power of two from 4 to 64 returns -1 without reading the table, for example
// w = 12.
int lumo_ipred_tx_slot(int w, int h)
{
    const int i = side_index(w), j = side_index(h);
    return i < 0 || j < 0 ? -1 : kTxSlot.slot[i][j];
}

// Both sums are formed before the availability flags are checked. A missing edge falls back to the
// other one, and with neither edge the result is the mid value 128.
int lumo_ipred_dc_value(const uint8_t *top, const uint8_t *left, int w_log2, int h_log2, bool b_have_top,
                        bool b_have_left)
{
    const int w = 1 << w_log2, h = 1 << h_log2;
    int sum_top = 0, sum_left = 0;
    for (int k = 0; k < w; k++)
        sum_top += top[k];
    for (int k = 0; k < h; k++)
        sum_left += left[k];
    if (b_have_top && b_have_left) {
        const int sum = sum_top + sum_left + ((w + h) >> 1);
        // Square blocks sum 2w samples, a power of two, so one shift divides.
        if (w == h)
            return sum >> (w_log2 + 1);
        // w + h is 3 or 5 times the smaller side: divide by the power of two first, then by 3 or
        // 5 through a 16-bit reciprocal that is exact for every sum 8-bit edges can give.
        const int shift = w_log2 < h_log2 ? w_log2 : h_log2;
        const int mult = abs(w_log2 - h_log2) == 1 ? 0x5556 : 0x3334;
        // Example: 8x4 with all edges 200 gives sum 2406, then 2406 >> 2 = 601, and 601 * 0x5556
        // >> 16 = 200.
        return ((sum >> shift) * mult) >> 16;
    }
    if (b_have_left)
        return (sum_left + (h >> 1)) >> h_log2;
    if (b_have_top)
        return (sum_top + (w >> 1)) >> w_log2;
    return 128;
}

// Maps the block perimeter w + h and |delta| to a filter strength from 0 to 3, with b_smooth
// picking the second table. Example: 8x8, not smooth, delta -20 gives wh 16 and d below 40, so
// strength 0. Comparisons return bool, which converts to 0 or 1.
int lumo_ipred_edge_strength(int w, int h, bool b_smooth, int delta)
{
    const int d = abs(delta), wh = w + h;
    if (!b_smooth) {
        if (wh <= 8)
            return d >= 56;
        if (wh <= 16)
            return d >= 40;
        if (wh <= 24)
            return d >= 32 ? 3 : d >= 16 ? 2 : d >= 8 ? 1 : 0;
        if (wh <= 32)
            return d >= 32 ? 3 : d >= 4 ? 2 : 1;
        return 3;
    }
    if (wh <= 8)
        return d >= 64 ? 2 : d >= 40 ? 1 : 0;
    if (wh <= 16)
        return d >= 48 ? 2 : d >= 20 ? 1 : 0;
    if (wh <= 24)
        return d >= 4 ? 3 : 0;
    return 3;
}

// Only deltas from 1 to 39 on small blocks qualify: 4x4 smooth with delta 3 has w + h = 8, so it
// upsamples.
bool lumo_ipred_use_upsample(int w, int h, bool b_smooth, int delta)
{
    const int d = abs(delta);
    if (d <= 0 || d >= 40)
        return false;
    return b_smooth ? w + h <= 8 : w + h <= 16;
}

// Plain kernels fill every slot first, then the SSSE3 and AVX2 sets overwrite what they provide,
// so AVX2 wins where both exist. The CFL and palette tables follow the same order.
void lumo_ipred_init(lumo_ipred_fns_t *t, uint32_t i_cpu)
{
    set_sizes<smooth_k>(t->smooth);
    set_sizes<smooth_v_k>(t->smooth_v);
    set_sizes<smooth_h_k>(t->smooth_h);
    set_sizes<paeth_k>(t->paeth);
    set_sizes<fill_k>(t->fill);
    t->dir = dir_c;
    t->filter = filter_c;
    t->edge_filter = edge_filter_c;
    t->edge_upsample = edge_upsample_c;
    lumo_cfl_init_c(t);
    lumo_pal_init_c(t);
    if (i_cpu & LUMO_SIMD_SSSE3) {
        lumo_ipred_init_ssse3(t);
        lumo_cfl_init_ssse3(t);
        lumo_pal_init_ssse3(t);
    }
    if (i_cpu & LUMO_SIMD_AVX2) {
        lumo_ipred_init_avx2(t);
        lumo_cfl_init_avx2(t);
        lumo_pal_init_avx2(t);
    }
}
