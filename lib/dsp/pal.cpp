// Plain palette prediction: every sample takes the palette colour its index selects.
#include "dsp/ipred.h"

namespace {

// Writes rows at LUMO_IPRED_STRIDE while map keeps its own stride; each index must lie inside pal,
// which is indexed directly.
void pal_pred_c(uint8_t *dst, const uint8_t *pal, const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            dst[i * LUMO_IPRED_STRIDE + j] = pal[map[i * map_stride + j]];
}

void pal_pred2_c(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *pal_u, const uint8_t *pal_v,
                 const uint8_t *map, ptrdiff_t map_stride, int w, int h)
{
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) {
            // One index selects the same entry in both palettes, so U and V share the map.
            const int k = map[i * map_stride + j];
            dst_u[i * LUMO_IPRED_STRIDE + j] = pal_u[k];
            dst_v[i * LUMO_IPRED_STRIDE + j] = pal_v[k];
        }
}

} // namespace

void lumo_pal_init_c(lumo_ipred_fns_t *t)
{
    t->pal_pred = pal_pred_c;
    t->pal_pred2 = pal_pred2_c;
}
