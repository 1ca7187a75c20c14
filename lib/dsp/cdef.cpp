// CDEF kernels: plain direction search and block filters.
#include "dsp/cdef.h"

#include <cstdlib>

#include "common/cpu.h"

// Tap k of direction d sits at row offset [d][k][0] and column offset [d][k][1] from the centre,
// the second tap about twice as far as the first. The filters take primary taps along dir and
// secondary taps along dir + 2 and dir + 6 (mod 8), each also read mirrored through the centre, so
// reads reach 2 rows and 2 columns either way.
const int8_t lumo_cdef_directions[8][2][2] = {{{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}},
                                              {{0, 1}, {1, 2}},   {{1, 1}, {2, 2}},  {{1, 0}, {2, 1}},
                                              {{1, 0}, {2, 0}},   {{1, 0}, {2, -1}}};

namespace {

// kDivTable[n] is 840 / n for a line of n samples: 840 divides by every length 1..8, so a squared
// line sum times this weight divides by the length using integers only, e.g. a 3-sample line
// weighs 280.
constexpr int kDivTable[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};

int dir_c(const uint8_t *src, ptrdiff_t stride, uint32_t *var)
{
    int32_t cost[8] = {};
    int partial[8][15] = {};
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            // Centring on 128 makes a flat block of 128 give all-zero sums and keeps the squares
            // small.
            const int x = src[i * stride + j] - 128;
            // Each partial[d][k] accumulates line k of direction d through (i, j): rows for 2,
            // columns for 6, 15 diagonal lines for 0 and 4, and 11 lines of slope one half for the
            // odd directions, where j / 2 or i / 2 folds two neighbouring samples into one step.
            partial[0][i + j] += x;
            partial[1][i + j / 2] += x;
            partial[2][i] += x;
            partial[3][3 + i - j / 2] += x;
            partial[4][7 + i - j] += x;
            partial[5][3 - i / 2 + j] += x;
            partial[6][j] += x;
            partial[7][i / 2 + j] += x;
        }
    for (int i = 0; i < 8; i++) {
        cost[2] += partial[2][i] * partial[2][i];
        cost[6] += partial[6][i] * partial[6][i];
    }
    cost[2] *= kDivTable[8];
    cost[6] *= kDivTable[8];
    for (int i = 0; i < 7; i++) {
        cost[0] +=
            (partial[0][i] * partial[0][i] + partial[0][14 - i] * partial[0][14 - i]) * kDivTable[i + 1];
        cost[4] +=
            (partial[4][i] * partial[4][i] + partial[4][14 - i] * partial[4][14 - i]) * kDivTable[i + 1];
    }
    cost[0] += partial[0][7] * partial[0][7] * kDivTable[8];
    cost[4] += partial[4][7] * partial[4][7] * kDivTable[8];
    for (int i = 1; i < 8; i += 2) {
        for (int j = 0; j < 5; j++)
            cost[i] += partial[i][3 + j] * partial[i][3 + j];
        cost[i] *= kDivTable[8];
        for (int j = 0; j < 3; j++)
            cost[i] += (partial[i][j] * partial[i][j] + partial[i][10 - j] * partial[i][10 - j]) *
                       kDivTable[2 * j + 2];
    }
    // Strict comparison from a zero start keeps the lowest-numbered direction on ties and gives
    // direction 0 when every cost is 0.
    int best = 0;
    int32_t best_cost = 0;
    for (int i = 0; i < 8; i++)
        if (cost[i] > best_cost) {
            best_cost = cost[i];
            best = i;
        }
    *var = (uint32_t)(best_cost - cost[(best + 4) & 7]) >> 10;
    return best;
}

// Index of the highest set bit for v >= 1, e.g. 12 -> 6 -> 3 -> 1 gives 3; values up to 1 give 0.
inline int floor_log2(int v)
{
    int r = 0;
    while (v > 1)
        v >>= 1, r++;
    return r;
}

// Shrinks diff toward 0: the magnitude becomes threshold - (|diff| >> adj), kept between 0 and
// |diff|. E.g. threshold 4, damping 3 gives adj 1; diff 3 keeps 3, while diff -10 gives 4 - 5 < 0,
// so 0.
inline int constrain(int diff, int threshold, int damping)
{
    if (!threshold)
        return 0;
    int adj = damping - floor_log2(threshold);
    if (adj < 0)
        adj = 0;
    const int ad = abs(diff);
    int m = threshold - (ad >> adj);
    m = m < 0 ? 0 : m > ad ? ad : m;
    return diff < 0 ? -m : m;
}

// Each output adds to x a weighted sum of constrained differences to its primary and secondary
// taps, divided by 16 with rounding, then clipped to the range of x and the taps read.
template <int W, int H>
void filter_c(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec, int dir, int damping)
{
    constexpr ptrdiff_t S = LUMO_CDEF_TMP_STRIDE;
    // Primary weights are 4 then 2 for even strengths, 3 then 3 for odd ones; both give 6 per
    // side.
    const int pri_tap0 = (pri & 1) ? 3 : 4, pri_tap1 = (pri & 1) ? 3 : 2;
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
            const uint16_t *c = tmp + i * S + j;
            const int x = c[0];
            int sum = 0, mx = x, mn = x;
            for (int k = 0; k < 2; k++) {
                const ptrdiff_t po = lumo_cdef_directions[dir][k][0] * S + lumo_cdef_directions[dir][k][1];
                const ptrdiff_t s0 =
                    lumo_cdef_directions[(dir + 2) & 7][k][0] * S + lumo_cdef_directions[(dir + 2) & 7][k][1];
                const ptrdiff_t s1 =
                    lumo_cdef_directions[(dir + 6) & 7][k][0] * S + lumo_cdef_directions[(dir + 6) & 7][k][1];
                // Secondary near taps weigh 2, far taps 1.
                const int pt = k ? pri_tap1 : pri_tap0, st = k ? 1 : 2;
                const int vals[6] = {c[po], c[-po], c[s0], c[-s0], c[s1], c[-s1]};
                for (int v = 0; v < 6; v++) {
                    const int p = vals[v];
                    // Unavailable taps are skipped entirely, so they touch neither the sum nor the
                    // clip range.
                    if (p == LUMO_CDEF_NONE)
                        continue;
                    sum +=
                        (v < 2 ? pt * constrain(p - x, pri, damping) : st * constrain(p - x, sec, damping));
                    mx = p > mx ? p : mx;
                    mn = p < mn ? p : mn;
                }
            }
            // Rounds sum / 16 to nearest with ties away from zero: sum 8 gives 1, sum -8 gives (8
            // - 8 - 1) >> 4 = -1, sum -7 gives 0.
            int y = x + ((8 + sum - (sum < 0)) >> 4);
            y = y < mn ? mn : y > mx ? mx : y;
            dst[i * stride + j] = (uint8_t)y;
        }
}

// Best pair for slot `slot` given the pairs before it (best[] holds each block's best error with
// those); returns the total with the new pair.
uint64_t pick_pair(const uint64_t *ey, const uint64_t *euv, int nb, int nc, const uint64_t *best,
                   uint8_t *luma, uint8_t *chroma)
{
    uint64_t best_total = UINT64_MAX;
    for (int l = 0; l < nc; l++)
        for (int c = 0; c < nc; c++) {
            uint64_t total = 0;
            // Block errors only add, so a candidate stops summing once its total reaches the best
            // so far; strict comparison then keeps the first minimum in luma-major order.
            for (int b = 0; b < nb && total < best_total; b++) {
                const uint64_t e = ey[b * nc + l] + euv[b * nc + c];
                total += e < best[b] ? e : best[b];
            }
            if (total < best_total) {
                best_total = total;
                *luma = (uint8_t)l;
                *chroma = (uint8_t)c;
            }
        }
    return best_total;
}

// best[b] is the least ey + euv of block b over the first n pairs; with n 0 it stays UINT64_MAX,
// so pick_pair's min takes the candidate's own error.
void block_best(const uint64_t *ey, const uint64_t *euv, int nb, int nc, int n, const uint8_t *luma,
                const uint8_t *chroma, uint64_t *best)
{
    for (int b = 0; b < nb; b++) {
        best[b] = UINT64_MAX;
        for (int i = 0; i < n; i++) {
            const uint64_t e = ey[b * nc + luma[i]] + euv[b * nc + chroma[i]];
            best[b] = e < best[b] ? e : best[b];
        }
    }
}

uint64_t select_c(const uint64_t *ey, const uint64_t *euv, int nb, int nc, int n, uint8_t *luma,
                  uint8_t *chroma, uint64_t *best)
{
    uint64_t total = 0;
    // Greedy phase: slot i is picked against the i pairs already chosen.
    for (int i = 0; i < n; i++) {
        block_best(ey, euv, nb, nc, i, luma, chroma, best);
        total = pick_pair(ey, euv, nb, nc, best, &luma[i], &chroma[i]);
    }
    // Refinement: each round drops pair 0, shifts the rest down and re-picks the last slot against
    // the other n - 1. The dropped pair is itself a candidate, so the total never rises; after 4 *
    // n rounds each slot has been re-picked four times.
    for (int it = 0; it < 4 * n; it++) {
        for (int i = 0; i + 1 < n; i++)
            luma[i] = luma[i + 1], chroma[i] = chroma[i + 1];
        block_best(ey, euv, nb, nc, n - 1, luma, chroma, best);
        total = pick_pair(ey, euv, nb, nc, best, &luma[n - 1], &chroma[n - 1]);
    }
    return total;
}

} // namespace

// Plain kernels first, then SSSE3, then AVX2 overrides, so the widest supported set wins each
// entry; the SSSE3 setup leaves select as the plain kernel.
void lumo_cdef_init(lumo_cdef_fns_t *t, uint32_t i_cpu)
{
    t->dir = dir_c;
    t->filter[LUMO_CDEF_8X8] = filter_c<8, 8>;
    t->filter[LUMO_CDEF_4X8] = filter_c<4, 8>;
    t->filter[LUMO_CDEF_4X4] = filter_c<4, 4>;
    t->select = select_c;
    if (i_cpu & LUMO_SIMD_SSSE3)
        lumo_cdef_init_ssse3(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_cdef_init_avx2(t);
}
