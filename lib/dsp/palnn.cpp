// Plain palette assignment and network helpers: the reference of the vector variants.
#include "dsp/palnn.h"

#include "common/cpu.h"

namespace {

// Only a strictly smaller distance replaces the best, so ties keep the lower index. For example, s
// = 10 with colours 8 and 12 gives distance 4 both ways and picks index 0.
uint64_t pal_nearest_c(const uint8_t *src, ptrdiff_t stride, int w, int h, const uint8_t *colors, int k,
                       uint8_t *map, ptrdiff_t map_stride)
{
    uint64_t total = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int s = src[y * stride + x];
            // colors[0] is read before the loop, so k must be at least 1.
            int best = 0, best_d = (s - colors[0]) * (s - colors[0]);
            for (int i = 1; i < k; i++) {
                const int d = (s - colors[i]) * (s - colors[i]);
                if (d < best_d)
                    best = i, best_d = d;
            }
            map[y * map_stride + x] = (uint8_t)best;
            total += (uint64_t)best_d;
        }
    return total;
}

uint64_t pal_nearest2_c(const uint8_t *u, const uint8_t *v, ptrdiff_t stride, int w, int h, const uint8_t *cu,
                        const uint8_t *cv, int k, uint8_t *map, ptrdiff_t map_stride)
{
    uint64_t total = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int a = u[y * stride + x], b = v[y * stride + x];
            // The value -1 marks that no colour is chosen yet, so colour 0 is always taken first
            // and later colours need a strictly smaller distance.
            int best = 0, best_d = -1;
            for (int i = 0; i < k; i++) {
                const int d = (a - cu[i]) * (a - cu[i]) + (b - cv[i]) * (b - cv[i]);
                if (best_d < 0 || d < best_d)
                    best = i, best_d = d;
            }
            map[y * map_stride + x] = (uint8_t)best;
            total += (uint64_t)best_d;
        }
    return total;
}

// Adds into out rather than storing, so several input planes can be accumulated into one output
// plane; each sum starts at 0 and runs in weight order.
void conv_c(float *out, ptrdiff_t out_stride, const float *in, ptrdiff_t in_stride, int ow, int oh,
            const float *wt, int kw, int kh, int sx, int sy)
{
    for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
            const float *p = in + y * sy * in_stride + x * sx;
            float s = 0.0f;
            for (int i = 0; i < kh; i++)
                for (int j = 0; j < kw; j++)
                    s += wt[i * kw + j] * p[i * in_stride + j];
            out[y * out_stride + x] += s;
        }
}

// Any type other than RELU or SOFTSIGN, NONE included, leaves x unchanged.
void act_c(float *x, int n, int type)
{
    if (type == LUMO_NN_ACT_RELU) {
        for (int i = 0; i < n; i++)
            x[i] = x[i] > 0.0f ? x[i] : 0.0f;
    } else if (type == LUMO_NN_ACT_SOFTSIGN) {
        for (int i = 0; i < n; i++)
            x[i] = x[i] / ((x[i] < 0.0f ? -x[i] : x[i]) + 1.0f);
    }
}

// Reads x[0] first, so n must be at least 1; the strict comparison keeps the earliest of equal
// values, such as 0.0 before a later -0.0.
float max_c(const float *x, int n)
{
    float m = x[0];
    for (int i = 1; i < n; i++)
        m = x[i] > m ? x[i] : m;
    return m;
}

} // namespace

// The plain kernels go in first, then each supported SIMD init overrides the slots it sets. AVX2
// runs last, so it wins where both are present.
void lumo_palnn_init(lumo_palnn_fns_t *t, uint32_t i_cpu)
{
    t->pal_nearest = pal_nearest_c;
    t->pal_nearest2 = pal_nearest2_c;
    t->conv = conv_c;
    t->act = act_c;
    t->max = max_c;
    if (i_cpu & LUMO_SIMD_SSSE3)
        lumo_palnn_init_ssse3(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_palnn_init_avx2(t);
}
