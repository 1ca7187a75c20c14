// Plain CUVA statistics kernel.
#include "dsp/cuva.h"

#include "common/cpu.h"

namespace {

inline float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}
inline float maxf(float a, float b)
{
    return a > b ? a : b;
}
inline float minf(float a, float b)
{
    return a < b ? a : b;
}

inline void count(lumo_cuva_hist_t *h, int k, float v)
{
    // Truncation maps v in 0..1 to bins 0..255, e.g. 0.5 gives 127; values below 1/255 fall in bin
    // 0, which adds nothing to either count.
    const int bin = (int)(255.0f * v);
    if (bin) {
        h->coarse[k][bin]++;
        h->i_counted[k]++;
    }
}

void row_c(lumo_cuva_hist_t *h, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w)
{
    for (int x = 0; x < w; x++) {
        // Limited-range luma 16..235 maps onto 0..1; codes outside that range are clamped.
        const float e = clampf(((float)y[x] - 16.0f) / 219.0f, 0.0f, 1.0f);
        const float cb = clampf(((float)u[x >> 1] - 128.0f) / 224.0f, -0.5f, 0.5f);
        const float cr = clampf(((float)v[x >> 1] - 128.0f) / 224.0f, -0.5f, 0.5f);
        const float r = clampf(e + 1.5748f * cr, 0.0f, 1.0f);
        const float g = clampf((e - 0.18732426f * cb) - 0.46812427f * cr, 0.0f, 1.0f);
        const float b = clampf(e + 1.8556f * cb, 0.0f, 1.0f);
        const float l = (maxf(r, maxf(g, b)) + minf(r, minf(g, b))) * 0.5f;
        // l and e lie in 0..1, so the fine index is 0..1024, the last of the 1025 bins.
        h->light[(int)(1024.0f * l)]++;
        h->luma[(int)(1024.0f * e)]++;
        count(h, 0, r);
        count(h, 1, g);
        count(h, 2, b);
        count(h, 3, e);
    }
}

} // namespace

void lumo_cuva_dsp_init(lumo_cuva_fns_t *t, uint32_t i_cpu)
{
    t->row = row_c;
    // The AVX2 kernel replaces row_c when the CPU flag is set.
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_cuva_dsp_init_avx2(t);
}
