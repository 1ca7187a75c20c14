// Temporal-filter kernels, plain versions.
#include "dsp/tfilter.h"

#include <algorithm>
#include <cmath>

#include "common/cpu.h"

namespace {

// The fixed row stride of d, wt, sum, cnt, pred and extra, which does not depend on w.
constexpr int S = LUMO_TF_STRIDE;

void sqdiff_c(uint16_t *d, const uint8_t *a, ptrdiff_t as, const uint8_t *b, ptrdiff_t bs, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // e lies in -255..255, so e * e is at most 65025 and fits in uint16.
            const int e = a[y * as + x] - b[y * bs + x];
            d[y * S + x] = (uint16_t)(e * e);
        }
}

int quadrant(int x, int y, int w, int h)
{
    // Example: w = h = 16, x = 8, y = 3 gives 1 (top right); y = 8 as well gives 3.
    return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
}

void strength_c(uint16_t *wt, const uint16_t *d, const uint32_t *extra, int n_extra, int w, int h,
                int strength, const uint8_t cls[4])
{
    // Half of 1 << strength, added before the shift so that it rounds to nearest; strength 0 gives
    // 0.
    const uint32_t round = (1u << strength) >> 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t s = n_extra > 0 ? extra[y * S + x] : 0;
            int n = n_extra;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int yy = y + dy, xx = x + dx;
                    // Neighbours outside the block are skipped and not counted, so a corner window
                    // has n = 4 + n_extra and an edge window has 6 + n_extra.
                    if (yy < 0 || yy >= h || xx < 0 || xx >= w)
                        continue;
                    s += d[yy * S + xx];
                    n++;
                }
            // Example: s = 900, n = 9 (mult 21845), strength 2: (900 * 21845 >> 16) = 299, and
            // (299 + 2) >> 2 = 75.
            const uint32_t m =
                ((std::min(s, 65535u) * (uint32_t)lumo_tf_term_mult(n) >> 16) + round) >> strength;
            // An m of 16 or more gives weight 0; m = 0 with cls 2 gives (16 * 2 * 250) >> 3 =
            // 1000.
            wt[y * S + x] = (uint16_t)(((16 - std::min(m, 16u)) * cls[quadrant(x, y, w, h)] * 250) >> 3);
        }
}

void decay_c(uint16_t *wt, const uint16_t *d, int w, int h, const float ud[4], const float et[4], float div)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int32_t sum = 0;
            for (int dy = -2; dy <= 2; dy++)
                for (int dx = -2; dx <= 2; dx++)
                    sum += d[std::clamp(y + dy, 0, h - 1) * S + std::clamp(x + dx, 0, w - 1)];
            const int q = quadrant(x, y, w, h);
            const float l = ud[q] * ((float)sum / div + et[q]);
            // e^-l is taken as 2^x with x = -l * log2(e), split into an integer part r and a
            // fraction f that the quadratic p approximates. Example: l = 1 gives r = -1, p ≈
            // 0.7358, weight (int)(367.88) = 367.
            const float xe = -std::min(l, 7.0f) * 1.442695f;
            const float r = std::nearbyint(xe);
            const float f = xe - r;
            const float p = (0.23842894f * f + 0.703448f) * f + 1.0004431f;
            wt[y * S + x] = (uint16_t)(int)(std::ldexp(p, (int)r) * 1000.0f);
        }
}

void accum_c(uint32_t *sum, uint16_t *cnt, const uint16_t *wt, const uint8_t *pred, int w, int h)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int i = y * S + x;
            sum[i] += (uint32_t)wt[i] * pred[i];
            cnt[i] = (uint16_t)(cnt[i] + wt[i]);
        }
}

} // namespace

int lumo_tf_term_mult(int n)
{
    // Adding n / 2 before the division rounds to nearest: n = 9 gives 196612 / 9 = 21845. n must
    // not be 0.
    return (3 * 65536 + n / 2) / n;
}

void lumo_tf_dsp_init(lumo_tf_fns_t *t, uint32_t i_cpu)
{
    t->sqdiff = sqdiff_c;
    t->strength = strength_c;
    t->decay = decay_c;
    t->accum = accum_c;
    // With AVX2 present, all four plain kernels are replaced.
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_tf_dsp_init_avx2(t);
}
