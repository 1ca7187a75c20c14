// Plain picture-analysis kernels.
#include "dsp/analysis.h"

namespace {

// The taps sum to 128. The horizontal pass shifts by 3, leaving a scale of 16. The vertical pass
// then multiplies by 128 again, for 2048 in all, and shifts by 11, back to the sample scale with
// rounding.
constexpr int kTaps[5] = {8, 30, 52, 30, 8};

void lowpass5_c(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, int w, int h)
{
    // Rows -2..h+1 of the horizontal pass.
    int16_t mid[(LUMO_LOWPASS_TILE + 4) * LUMO_LOWPASS_TILE];
    // The horizontal pass reads two samples beyond each edge and two rows above and below. So src
    // needs that border, and mid holds h + 4 rows at a stride of one tile width.
    for (int r = 0; r < h + 4; r++) {
        const uint8_t *s = src + (r - 2) * src_stride - 2;
        for (int c = 0; c < w; c++) {
            int sum = 0;
            for (int t = 0; t < 5; t++)
                sum += kTaps[t] * s[c + t];
            mid[r * LUMO_LOWPASS_TILE + c] = (int16_t)((sum + 4) >> 3);
        }
    }
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            int sum = 0;
            for (int t = 0; t < 5; t++)
                sum += kTaps[t] * mid[(r + t) * LUMO_LOWPASS_TILE + c];
            const int v = (sum + 1024) >> 11;
            dst[r * dst_stride + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

} // namespace

void lumo_analysis_init(lumo_analysis_fns_t *t, uint32_t i_cpu)
{
    (void)i_cpu; // plain only
    t->lowpass5 = lowpass5_c;
}

void lumo_lowpass5_plane(const lumo_analysis_fns_t *t, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                         ptrdiff_t src_stride, int w, int h)
{
    // The plane is filtered tile by tile, because mid is sized for one tile. The last tile of a
    // row or column is clipped to what remains, which is w mod tile (or h mod tile) when that is
    // not zero.
    for (int y = 0; y < h; y += LUMO_LOWPASS_TILE)
        for (int x = 0; x < w; x += LUMO_LOWPASS_TILE) {
            const int tw = w - x < LUMO_LOWPASS_TILE ? w - x : LUMO_LOWPASS_TILE;
            const int th = h - y < LUMO_LOWPASS_TILE ? h - y : LUMO_LOWPASS_TILE;
            t->lowpass5(dst + y * dst_stride + x, dst_stride, src + y * src_stride + x, src_stride, tw, th);
        }
}
