// Plain residual, reconstruction and coefficient statistics kernels.
#include "dsp/residual.h"

#include <utility>

#include "common/cpu.h"

namespace {

// The difference lies in -255..255 and is stored as int16; all strides are in elements.
template <int W, int H>
void residual_c(const uint8_t *src, ptrdiff_t ss, const uint8_t *pred, ptrdiff_t ps, int16_t *res,
                ptrdiff_t rs)
{
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++)
            res[i * rs + j] = (int16_t)(src[i * ss + j] - pred[i * ps + j]);
}

template <int W, int H>
void recon_c(const uint8_t *pred, ptrdiff_t ps, const int16_t *res, ptrdiff_t rs, uint8_t *dst, ptrdiff_t ds)
{
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
            const int v = pred[i * ps + j] + res[i * rs + j];
            // The sum is clamped to 0..255. Each pred sample is read before dst is written at the
            // same position, so pred and dst may share a buffer and stride.
            dst[i * ds + j] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

template <int W, int H> int count_above_c(const int16_t *res, ptrdiff_t rs, int thr)
{
    int n = 0;
    for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) {
            const int v = res[i * rs + j];
            // The test is strict, so a value with |v| equal to thr is not counted.
            n += (v < 0 ? -v : v) > thr;
        }
    return n;
}

int eob_c(const int16_t *coef, int n, const int16_t *iscan)
{
    int eob = 0;
    for (int i = 0; i < n; i++)
        if (coef[i] && iscan[i] + 1 > eob)
            eob = iscan[i] + 1;
    return eob;
}

uint32_t coef_abs_sum_c(const int16_t *coef, int n)
{
    uint32_t s = 0;
    for (int i = 0; i < n; i++)
        s += (uint32_t)(coef[i] < 0 ? -coef[i] : coef[i]);
    return s;
}

// Fold expressions fill every entry for each tx size index T with the kernel instantiated at that
// size's width and height.
template <size_t... T> void fill(lumo_residual_fns_t *t, std::index_sequence<T...>)
{
    ((t->residual[T] = residual_c<lumo_tx_w(T), lumo_tx_h(T)>), ...);
    ((t->recon[T] = recon_c<lumo_tx_w(T), lumo_tx_h(T)>), ...);
    ((t->count_above[T] = count_above_c<lumo_tx_w(T), lumo_tx_h(T)>), ...);
}

} // namespace

// The C kernels are installed first; the SSE4.2 and AVX2 inits then overwrite whichever entries
// they set.
void lumo_residual_init(lumo_residual_fns_t *t, uint32_t i_cpu)
{
    fill(t, std::make_index_sequence<LUMO_TX_SIZES_ALL>{});
    t->eob = eob_c;
    t->coef_abs_sum = coef_abs_sum_c;
    if (i_cpu & LUMO_SIMD_SSE42)
        lumo_residual_init_sse42(t);
    if (i_cpu & LUMO_SIMD_AVX2)
        lumo_residual_init_avx2(t);
}
