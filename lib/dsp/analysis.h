// Picture-analysis kernels: the separable low-pass filter that perceptual analysis applies to
// the luma of a picture, by 128x128 tiles.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LUMO_LOWPASS_TILE = 128;

// Separable 5-tap low-pass (8, 30, 52, 30, 8) / 128 of a w x h tile (1..LUMO_LOWPASS_TILE each):
// each row's horizontal sum H rounded to (H + 4) >> 3, then the vertical sum V of those rounded to
// (V + 1024) >> 11 and clamped to 0..255. src must be readable 2 samples beyond every side.
typedef void (*lumo_lowpass5_fn_t)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                                   ptrdiff_t src_stride, int w, int h);

struct lumo_analysis_fns_t {
    lumo_lowpass5_fn_t lowpass5;
};

void lumo_analysis_init(lumo_analysis_fns_t *t, uint32_t i_cpu);

// The low-pass filter over a whole w x h plane, tile by tile; src is padded by at least 2 samples
// on every side (the tiles read across their edges from it).
void lumo_lowpass5_plane(const lumo_analysis_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                         ptrdiff_t src_stride, int w, int h);
