// Plain chroma-from-luma kernels: luma subsampling to the chroma grid and the alpha prediction.
#include "dsp/ipred.h"

namespace {

// Sums the 1x1, 2x1, 1x2 or 2x2 luma group of every chroma sample and scales it to 8 times the
// sample value; rows and columns past the available luma repeat the last available group.
int cfl_luma_c(int16_t *dst, const uint8_t *luma, ptrdiff_t stride, int w, int h, int ss_x, int ss_y,
               int luma_w, int luma_h)
{
    int total = 0;
    for (int i = 0; i < h; i++) {
        int ly = i << ss_y;
        if (ly > luma_h - (1 << ss_y))
            ly = luma_h - (1 << ss_y);
        for (int j = 0; j < w; j++) {
            int lx = j << ss_x;
            if (lx > luma_w - (1 << ss_x))
                lx = luma_w - (1 << ss_x);
            int t = 0;
            for (int dy = 0; dy <= ss_y; dy++)
                for (int dx = 0; dx <= ss_x; dx++)
                    t += luma[(ly + dy) * stride + lx + dx];
            const int v = t << (3 - ss_x - ss_y);
            dst[i * LUMO_CFL_STRIDE + j] = (int16_t)v;
            total += v;
        }
    }
    return total;
}

void cfl_pred_c(uint8_t *dst, const int16_t *luma, int avg, int alpha, int w, int h)
{
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            const int m = alpha * (luma[i * LUMO_CFL_STRIDE + j] - avg);
            const int scaled = m >= 0 ? (m + 32) >> 6 : -((-m + 32) >> 6);
            const int v = dst[i * LUMO_IPRED_STRIDE + j] + scaled;
            dst[i * LUMO_IPRED_STRIDE + j] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

} // namespace

void lumo_cfl_init_c(lumo_ipred_fns_t *t)
{
    t->cfl_luma = cfl_luma_c;
    t->cfl_pred = cfl_pred_c;
}
