// AV1 overlapped block motion compensation: masks, overlap geometry and blending.
#include "dsp/obmc.h"

#include "dsp/mc.h"
#include "dsp/mc_tables.h"

// Any length other than 2, 4, 8 or 16, including 1 or 64, gets the 32-entry mask.
const uint8_t *lumo_obmc_mask(int length)
{
    switch (length) {
    case 2:
        return lumo_obmc_mask_2;
    case 4:
        return lumo_obmc_mask_4;
    case 8:
        return lumo_obmc_mask_8;
    case 16:
        return lumo_obmc_mask_16;
    default:
        return lumo_obmc_mask_32;
    }
}

// Example: with pass 0, w = h = 16, step4 = 2 and ss_x = ss_y = 1, along = 8 >> 1 = 4, so pred_w =
// 4 and pred_h = min(8, 32 >> 1) = 8.
void lumo_obmc_overlap_size(int pass, int w, int h, int step4, int ss_x, int ss_y, int *pred_w, int *pred_h)
{
    const int along = (step4 * 4) >> (pass ? ss_y : ss_x);
    if (pass == 0) {
        *pred_w = w < along ? w : along;
        *pred_h = (h >> 1) < (32 >> ss_y) ? h >> 1 : 32 >> ss_y;
    } else {
        *pred_w = (w >> 1) < (32 >> ss_x) ? w >> 1 : 32 >> ss_x;
        *pred_h = h < along ? h : along;
    }
}

void lumo_obmc_blend(const lumo_mc_fns_t *t, int pass, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *nb,
                     ptrdiff_t nb_stride, int pred_w, int pred_h)
{
    // Pass 0 goes to obmc_v; pass 1, or any other value, goes to obmc_h.
    if (pass == 0)
        t->obmc_v(dst, dst_stride, nb, nb_stride, pred_w, pred_h);
    else
        t->obmc_h(dst, dst_stride, nb, nb_stride, pred_w, pred_h);
}
