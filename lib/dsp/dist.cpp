// Plain distortion and statistics kernels: the reference every vector variant must equal.
#include "dsp/dist.h"

#include <cstdlib>

#include "common/cpu.h"

namespace {

// Every plain SAD kernel goes through here. It visits rows 0, STEP, 2 STEP, ... below H and adds
// |a - b| over all W columns of each row. E.g. STEP 2 with H 4 reads rows 0 and 2 only. The total
// fits 32 bits: a 64x64 block reaches at most 4096 * 255.
template <int W, int H, int STEP>
uint32_t sad_rows(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
{
    uint32_t s = 0;
    for (int y = 0; y < H; y += STEP)
        for (int x = 0; x < W; x++)
            s += (uint32_t)abs(a[y * as + x] - b[y * bs + x]);
    return s;
}

template <int W, int H> struct sad_k {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        return sad_rows<W, H, 1>(a, as, b, bs);
    }
};

template <int W, int H> struct sad_half_k {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        return sad_rows<W, H, 2>(a, as, b, bs);
    }
};

// The kernel is integer-exact. sum and sse add up without rounding, and only the final sum^2 / (W
// * H) truncates, so vector versions that add in any order return the same value.
template <int W, int H> struct var_k {
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, uint32_t *p_sse)
    {
        int32_t sum = 0;
        uint32_t sse = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int d = a[y * as + x] - b[y * bs + x];
                sum += d;
                sse += (uint32_t)(d * d);
            }
        *p_sse = sse;
        // The square is taken in 64 bits because |sum| reaches 4096 * 255 for 64x64. E.g. d = 1
        // across a 4x4 block gives sse 16 and sum 16, so 16 - 256 / 16 = 0.
        return sse - (uint32_t)(((int64_t)sum * sum) / (W * H));
    }
};

// Unnormalised 4- or 8-point Hadamard butterflies in place.
template <int N> void hadamard(int32_t *v, int step)
{
    // These are radix-2 butterflies of length 1, 2, then 4, and step selects a row (1) or a column
    // (N) of the tile. E.g. a constant difference c in a 4x4 tile becomes 4c per row, then 16c in
    // coefficient 0 with zeros elsewhere.
    for (int len = 1; len < N; len <<= 1)
        for (int i = 0; i < N; i += len << 1)
            for (int j = i; j < i + len; j++) {
                const int32_t p = v[j * step], q = v[(j + len) * step];
                v[j * step] = p + q;
                v[(j + len) * step] = p - q;
            }
}

// Sizes with a 4-sample side have no 8x8 blocks: they use 4x4 blocks and the 4-point transform.
template <int W, int H> struct satd_k {
    // The block is cut into N x N tiles, and each tile is transformed by rows, then by columns.
    // The absolute coefficients are added without normalisation. E.g. 16x4 gives N = 4 and four
    // tiles, while 16x8 gives N = 8 and two tiles.
    static uint32_t run(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs)
    {
        constexpr int N = W < 8 || H < 8 ? 4 : 8;
        uint32_t total = 0;
        for (int by = 0; by < H; by += N)
            for (int bx = 0; bx < W; bx += N) {
                int32_t d[N * N];
                for (int y = 0; y < N; y++)
                    for (int x = 0; x < N; x++)
                        d[y * N + x] = a[(by + y) * as + bx + x] - b[(by + y) * bs + bx + x];
                for (int y = 0; y < N; y++)
                    hadamard<N>(d + y * N, 1);
                for (int x = 0; x < N; x++)
                    hadamard<N>(d + x, N);
                for (int k = 0; k < N * N; k++)
                    total += (uint32_t)abs(d[k]);
            }
        return total;
    }
};

// The plain multi-candidate kernel runs the half-row SAD once per candidate, so sads[i] equals
// sad_half of src against cand[i].
template <int N> struct multi_half {
    template <int W, int H> struct k {
        static void run(const uint8_t *src, ptrdiff_t ss, const uint8_t *const *cand, ptrdiff_t cs,
                        uint32_t *sads)
        {
            for (int i = 0; i < N; i++)
                sads[i] = sad_rows<W, H, 2>(src, ss, cand[i], cs);
        }
    };
};

// Fills the nineteen size slots listed with K<W, H>::run. Each K instantiation must provide a
// static run whose type converts to F.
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

// Each squared difference is at most 65025 and is added into 64 bits, so whole planes fit. A w or
// h of 0 returns 0.
uint64_t sse_c(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    uint64_t s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[y * as + x] - b[y * bs + x];
            s += (uint64_t)(d * d);
        }
    return s;
}

// Block k covers rows 0-3 and columns 4k..4k+3. ss holds both squares in one sum, at most 16 * 2 *
// 65025, which fits int32.
void ssim_stats_c(const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int32_t sums[2][4])
{
    for (int k = 0; k < 2; k++) {
        int32_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 4 * k; x < 4 * k + 4; x++) {
                const int pa = a[y * as + x], pb = b[y * bs + x];
                s1 += pa;
                s2 += pb;
                ss += pa * pa + pb * pb;
                s12 += pa * pb;
            }
        sums[k][0] = s1;
        sums[k][1] = s2;
        sums[k][2] = ss;
        sums[k][3] = s12;
    }
}

// The four window values are added in order, ((v0 + v1) + v2) + v3, absent windows as 0: the sum a
// row of windows gives does not depend on how the row is cut into calls of four.
float ssim_end_c(const int32_t (*s0)[4], const int32_t (*s1)[4], int n)
{
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Window i joins blocks i and i + 1 of both rows, a 2x2 group of 4x4 blocks, so t sums the 64
    // sample pairs that lumo_ssim_window expects. Both rows are read at indices 0..n, and v limits
    // n to 4.
    for (int i = 0; i < n; i++) {
        int32_t t[4];
        for (int k = 0; k < 4; k++)
            t[k] = s0[i][k] + s0[i + 1][k] + s1[i][k] + s1[i + 1][k];
        v[i] = lumo_ssim_window(t[0], t[1], t[2], t[3]);
    }
    return ((v[0] + v[1]) + v[2]) + v[3];
}

// Each row is compared with the row below it and the row after that. Only rows 0..h-3 act as the
// upper sample, so fewer than 3 rows leave both sums at 0.
void comb_c(const uint8_t *src, ptrdiff_t stride, int w, int h, uint32_t sums[2])
{
    uint32_t a1 = 0, a2 = 0;
    for (int y = 0; y + 2 < h; y++)
        for (int x = 0; x < w; x++) {
            const int v = src[y * stride + x];
            a1 += (uint32_t)abs(v - src[(y + 1) * stride + x]);
            a2 += (uint32_t)abs(v - src[(y + 2) * stride + x]);
        }
    sums[0] = a1;
    sums[1] = a2;
}

} // namespace

// Means, variance and covariance stay scaled by 64^2, e.g. covar = 64 * s12 - s1 * s2. For
// identical blocks s2 = s1 and s12 = ss / 2, so var = 2 * covar and s11 + s22 = 2 * s1s2. Then num
// equals den and the result is 1.0.
float lumo_ssim_window(int32_t s1, int32_t s2, int32_t ss, int32_t s12)
{
    // 0.01^2 * 255^2 * 64 and 0.03^2 * 255^2 * 64 * 63, rounded.
    constexpr int32_t c1 = 416, c2 = 235963;
    const int32_t s1s2 = s1 * s2, s11 = s1 * s1, s22 = s2 * s2;
    const int32_t covar = 64 * s12 - s1s2, var = 64 * ss - s11 - s22;
    // Each factor is exact in int32: s1 * s2 is at most 16320^2, and 64 * ss is at most 64 * 16 *
    // 2 * 65025 * 4. Each factor is rounded once on conversion, and ssim_end_ssse3 repeats the
    // same steps lane by lane.
    const float num = (float)(2 * s1s2 + c1) * (float)(2 * covar + c2);
    const float den = (float)(s11 + s22 + c1) * (float)(var + c2);
    return num / den;
}

// The order matters. Plain kernels fill every slot first, so any slot a later table skips still
// has a working kernel. SSSE3 then replaces most slots, and AVX2, applied last, wins where both
// set a slot.
void lumo_dist_init(lumo_dist_fns_t *t, uint32_t i_cpu)
{
    set_sizes<sad_k>(t->sad);
    set_sizes<sad_half_k>(t->sad_half);
    set_sizes<var_k>(t->var);
    t->sse = sse_c;
    set_sizes<satd_k>(t->satd);
    set_sizes<multi_half<4>::k>(t->sad_half_x4);
    set_sizes<multi_half<8>::k>(t->sad_half_x8);
    t->ssim_stats = ssim_stats_c;
    t->ssim_end = ssim_end_c;
    t->comb = comb_c;
    if (i_cpu & LUMO_SIMD_SSSE3)
        lumo_dist_init_ssse3(t);
    if (i_cpu & LUMO_SIMD_AVX2) {
        lumo_dist_init_avx2(t);
        lumo_dist_stats_init_avx2(t);
    }
}
