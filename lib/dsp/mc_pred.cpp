// Block-level AV1 inter prediction: reference access with edge clamping, scaling, warp, blends.
#include "dsp/mc_pred.h"

#include "dsp/warp.h"

namespace {

// Scale factors carry 14 fractional bits (16384 is 1:1). Scaled positions and steps carry 10 bits
// (1024 is one sample). Motion vector phases carry 4 bits (16 per sample).
constexpr int kScaleShift = 14;  // AV1 REF_SCALE_SHIFT
constexpr int kScaleSubpel = 10; // AV1 SCALE_SUBPEL_BITS
constexpr int kSubpel = 4;       // AV1 SUBPEL_BITS

inline int clampi(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Rounds half away from zero by rounding the magnitude and then restoring the sign, so results are
// symmetric: x = 3 with n = 1 gives 2, and x = -3 gives -2. n must be at least 1 for the rounding
// term to exist.
inline int64_t round2s(int64_t x, int n)
{
    return x >= 0 ? (x + ((int64_t)1 << (n - 1))) >> n : -((-x + ((int64_t)1 << (n - 1))) >> n);
}

// Points at reference sample (x, y) such that the cw x rh area starting at (x0, y0) can be read
// with the AV1 clamping: the plane itself when the area lies within the replicated border,
// otherwise a clamped copy in the scratch area.
const uint8_t *reference_area(const lumo_mc_ref_t *ref, int pw, int ph, int64_t x0, int64_t y0, int cw,
                              int rh, int64_t x, int64_t y, uint8_t *emu, ptrdiff_t *stride)
{
    const int bd = ref->i_border;
    // The plane is read in place only if every sample of the area lies inside the plane grown by
    // the border on all four sides. For example, with border 32 and pw 100, columns -32 .. 131
    // qualify, so x0 = -3 with cw = 23 stays direct.
    if (x0 >= -bd && x0 + cw - 1 <= pw - 1 + bd && y0 >= -bd && y0 + rh - 1 <= ph - 1 + bd) {
        *stride = ref->i_stride;
        return ref->p_plane + y * ref->i_stride + x;
    }
    // Otherwise each row and column index is clamped into the plane, which replicates edge
    // samples. The copy uses rh rows and cw columns at LUMO_MC_EMU_STRIDE, so both must fit in the
    // scratch area.
    for (int r = 0; r < rh; r++) {
        const int64_t yy = y0 + r < 0 ? 0 : y0 + r > ph - 1 ? ph - 1 : y0 + r;
        const uint8_t *row = ref->p_plane + yy * ref->i_stride;
        for (int c = 0; c < cw; c++) {
            const int64_t xx = x0 + c < 0 ? 0 : x0 + c > pw - 1 ? pw - 1 : x0 + c;
            emu[r * LUMO_MC_EMU_STRIDE + c] = row[xx];
        }
    }
    *stride = LUMO_MC_EMU_STRIDE;
    // The returned pointer addresses (x, y) inside the copy, so callers index it as they would the
    // plane. The callers here pass x0 = x - 3 or x - 7, and the same offset in y.
    return emu + (y - y0) * LUMO_MC_EMU_STRIDE + (x - x0);
}

// Width must be even and both sides must lie in 2 .. LUMO_MC_MAX_SIZE; height may be odd.
bool valid_size(int w, int h)
{
    return w >= 2 && w <= LUMO_MC_MAX_SIZE && !(w & 1) && h >= 2 && h <= LUMO_MC_MAX_SIZE;
}

} // namespace

int lumo_mc_predict(const lumo_mc_fns_t *t, const lumo_mc_ref_t *ref, const lumo_mc_block_t *b, uint8_t *dst8,
                    uint16_t *dst16, ptrdiff_t ds, lumo_mc_scratch_t *scratch)
{
    const int fx = b->i_filter_x, fy = b->i_filter_y;
    // Filter indices outside 0 .. LUMO_MC_BILINEAR would index past the kernel tables. They are
    // rejected together with the size check, before anything is written.
    if (!valid_size(b->i_w, b->i_h) || fx < 0 || fx > LUMO_MC_BILINEAR || fy < 0 || fy > LUMO_MC_BILINEAR)
        return -1;
    const int64_t rw = ref->i_frame_w, rh = ref->i_frame_h, cw = b->i_cur_w, ch = b->i_cur_h;
    // The reference may be at most twice and at least one sixteenth of the current frame in each
    // axis. For example, with cw = 960, rw may be 60 .. 1920.
    if (rw <= 0 || rh <= 0 || cw <= 0 || ch <= 0 || 2 * cw < rw || 2 * ch < rh || cw > 16 * rw ||
        ch > 16 * rh)
        return -1;
    // Motion vector scaling: positions and steps in 1/1024 sample of the reference plane.
    const int64_t x_scale = ((rw << kScaleShift) + cw / 2) / cw;
    // Each scale is the reference-to-current size ratio in 1/16384, rounded to nearest: equal
    // sizes give 16384, and rw = 1920 with cw = 960 gives 32768.
    const int64_t y_scale = ((rh << kScaleShift) + ch / 2) / ch;
    const int half = 1 << (kSubpel - 1);
    // Block position in 1/16 plane sample. The 1/8-luma vector doubled is 1/16 luma, and the
    // subsampling shift turns it into 1/16 chroma. Adding half moves to the sample centre about
    // which scaling is taken.
    const int64_t orig_x = ((int64_t)b->i_x << kSubpel) + ((2 * b->i_mv_x) >> b->i_ss_x) + half;
    const int64_t orig_y = ((int64_t)b->i_y << kSubpel) + ((2 * b->i_mv_y) >> b->i_ss_y) + half;
    const int off = (1 << (kScaleSubpel - kSubpel)) / 2;
    const int shift = kScaleShift + kSubpel - kScaleSubpel;
    // Scales about the centre and returns to a top-left position with 10 fractional bits, using
    // off = 32 and shift = 8. Unscaled, with i_x = 5 and mv 3 in luma: 94 * 16384 - 8 * 16384
    // becomes 86 * 64 + 32 = 5536, which is sample 5 plus 416/1024.
    const int64_t start_x = round2s(orig_x * x_scale - ((int64_t)half << kScaleShift), shift) + off;
    const int64_t start_y = round2s(orig_y * y_scale - ((int64_t)half << kScaleShift), shift) + off;
    // Step per output sample in 1/1024: 1024 when unscaled, 2048 at the 2:1 limit.
    const int step_x = (int)round2s(x_scale, kScaleShift - kScaleSubpel);
    const int step_y = (int)round2s(y_scale, kScaleShift - kScaleSubpel);

    // Plane size rounds up on subsampled planes: rw = 1921 with ss 1 gives 961.
    const int pw = (int)((rw + b->i_ss_x) >> b->i_ss_x), ph = (int)((rh + b->i_ss_y) >> b->i_ss_y);
    const int64_t ix = start_x >> kScaleSubpel, iy = start_y >> kScaleSubpel;
    const int w = b->i_w, h = b->i_h;
    ptrdiff_t ss;
    // When both steps are exactly one sample, the ordinary 8-tap kernels apply. They read 3
    // samples before each position and 4 after it, hence the w + 7 by h + 7 area.
    if (step_x == 1 << kScaleSubpel && step_y == 1 << kScaleSubpel) {
        // Bits 6..9 of the position hold the 1/16 phase, and the +32 offset stays in the low 6
        // bits. In the example above, 5536 gives mx = 6.
        const int mx = (int)((start_x >> 6) & 15), my = (int)((start_y >> 6) & 15);
        const uint8_t *src =
            reference_area(ref, pw, ph, ix - 3, iy - 3, w + 7, h + 7, ix, iy, scratch->emu, &ss);
        if (dst8) {
            // Equal filters use the per-filter put16 kernels, which take 1/16 phases. Mixed
            // filters pass both indices to put_dual.
            if (fx == fy)
                t->put16[fx](dst8, ds, src, ss, w, h, mx, my);
            else
                t->put_dual(dst8, ds, src, ss, w, h, mx, my, fx, fy);
        } else {
            // A bilinear pair goes through prep_dual; the SSSE3 table fills prep16 only for the
            // three other filters.
            if (fx == fy && fx != LUMO_MC_BILINEAR)
                t->prep16[fx](dst16, ds, src, ss, w, h, mx, my);
            else
                t->prep_dual(dst16, ds, src, ss, w, h, mx, my, fx, fy);
        }
        return 0;
    }
    // Scaled path: x_frac and y_frac are the 1/1024 phases of the first output. The kernel walks
    // positions x_frac + c * step_x from integer sample ix.
    const int x_frac = (int)(start_x & 1023), y_frac = (int)(start_y & 1023);
    // Columns are the integer offset of the last output plus 8 taps. At the 2:1 limit with w = 128
    // and x_frac = 1023, (1023 + 127 * 2048) >> 10 = 254, so 262 columns fit within the 272-byte
    // scratch stride.
    const int cols = ((x_frac + (w - 1) * step_x) >> kScaleSubpel) + 8;
    // Rows round the step span up instead of adding y_frac. Since y_frac < 1024, that ceiling is
    // never below the last row's integer offset. scaled_avx2 sizes its intermediate with the same
    // formula.
    const int rows = (((h - 1) * step_y + (1 << kScaleSubpel) - 1) >> kScaleSubpel) + 8;
    const uint8_t *src = reference_area(ref, pw, ph, ix - 3, iy - 3, cols, rows, ix, iy, scratch->emu, &ss);
    // The scaled kernel gets both destinations and writes dst8 when it is not null, else dst16.
    t->scaled(dst8, dst16, ds, src, ss, w, h, x_frac, y_frac, step_x, step_y, fx, fy);
    return 0;
}

int lumo_mc_predict_warp(const lumo_mc_ref_t *ref, const lumo_mc_block_t *b, const int32_t params[6],
                         uint8_t *dst8, uint16_t *dst16, ptrdiff_t ds, lumo_mc_scratch_t *scratch,
                         const lumo_mc_fns_t *t)
{
    // Without a kernel table, the plain lumo_warp8x8 filter is used.
    const lumo_mc_warp_fn_t warp = t ? t->warp : lumo_warp8x8;
    lumo_warp_shear_t shear;
    // Every check runs before the loop, so a rejected block writes nothing. A successful shear
    // setup serves all units of the block.
    if (b->i_w < 8 || b->i_h < 8 || b->i_w > LUMO_MC_MAX_SIZE || b->i_h > LUMO_MC_MAX_SIZE || (b->i_w & 7) ||
        (b->i_h & 7) || !lumo_warp_setup_shear(params, &shear))
        return -1;
    const int pw = (ref->i_frame_w + b->i_ss_x) >> b->i_ss_x, ph = (ref->i_frame_h + b->i_ss_y) >> b->i_ss_y;
    for (int i8 = 0; i8 < b->i_h >> 3; i8++)
        for (int j8 = 0; j8 < b->i_w >> 3; j8++) {
            // Takes the centre of each 8x8 unit (offset 4) in luma coordinates, where the model is
            // defined.
            const int64_t src_x = (int64_t)(b->i_x + j8 * 8 + 4) << b->i_ss_x;
            const int64_t src_y = (int64_t)(b->i_y + i8 * 8 + 4) << b->i_ss_y;
            // params[2..5] form the matrix and params[0..1] the translation. The result is shifted
            // back to plane units and split into integer sample ix4 and fraction sx4 of
            // LUMO_WARP_PREC_BITS bits.
            const int64_t x4 = (params[2] * src_x + params[3] * src_y + params[0]) >> b->i_ss_x;
            const int64_t y4 = (params[4] * src_x + params[5] * src_y + params[1]) >> b->i_ss_y;
            const int64_t ix4 = x4 >> LUMO_WARP_PREC_BITS, iy4 = y4 >> LUMO_WARP_PREC_BITS;
            const int sx4 = (int)(x4 & ((1 << LUMO_WARP_PREC_BITS) - 1));
            const int sy4 = (int)(y4 & ((1 << LUMO_WARP_PREC_BITS) - 1));
            ptrdiff_t ss;
            // The 15x15 area starts 7 samples before (ix4, iy4) in each axis, and the kernel reads
            // it through a pointer at (ix4, iy4).
            const uint8_t *src =
                reference_area(ref, pw, ph, ix4 - 7, iy4 - 7, 15, 15, ix4, iy4, scratch->emu, &ss);
            // Element offset of the unit; both destination types share it because they use the
            // same stride ds.
            const ptrdiff_t at = i8 * 8 * ds + j8 * 8;
            warp(dst8 ? dst8 + at : nullptr, dst8 ? nullptr : dst16 + at, ds, src, ss, sx4, sy4, &shear, 8,
                 8);
        }
    return 0;
}

void lumo_mc_blend_average(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t ds, const uint16_t *a,
                           const uint16_t *b, ptrdiff_t s, int w, int h)
{
    t->avg(dst, ds, a, b, s, w, h);
}

void lumo_mc_blend_distance(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t ds, const uint16_t *a,
                            const uint16_t *b, ptrdiff_t s, int w, int h, int fwd, lumo_mc_scratch_t *scratch)
{
    // Fwd * A + Bck * B with Round2(.., 8) equals the 64-weight blend with m = 4 * Fwd.
    for (int x = 0; x < w; x++)
        scratch->mask[x] = (uint8_t)(4 * fwd);
    // Mask stride 0 makes every row reuse the same w weights, so only one row of scratch->mask is
    // filled. With fwd = 9, each weight is 36 of 64, applied to a.
    t->blend(dst, ds, a, b, s, scratch->mask, 0, w, h);
}

void lumo_mc_blend_masked(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t ds, const uint16_t *a,
                          const uint16_t *b, ptrdiff_t s, const uint8_t *mask, ptrdiff_t ms, int w, int h,
                          int ss_x, int ss_y, lumo_mc_scratch_t *scratch)
{
    // Subsampled planes first reduce the luma-size mask into scratch at stride w. mask_sub gets
    // only ss_y and inverse 0, so the weights still apply to a.
    if (ss_x || ss_y) {
        t->mask_sub(scratch->mask, w, mask, ms, w, h, ss_y, 0);
        mask = scratch->mask;
        ms = w;
    }
    t->blend(dst, ds, a, b, s, mask, ms, w, h);
}

void lumo_mc_interintra(const lumo_mc_fns_t *t, uint8_t *dst, ptrdiff_t ds, const uint8_t *intra,
                        ptrdiff_t is, const uint8_t *mask, ptrdiff_t ms, int w, int h, int ss_x, int ss_y,
                        lumo_mc_scratch_t *scratch)
{
    // Reduces the mask exactly as the masked compound blend does.
    if (ss_x || ss_y) {
        t->mask_sub(scratch->mask, w, mask, ms, w, h, ss_y, 0);
        mask = scratch->mask;
        ms = w;
    }
    // Blends in place: dst, the inter prediction, is a with weight 64 - m, and intra is b with
    // weight m.
    t->blend8(dst, ds, dst, ds, intra, is, mask, ms, w, h);
}
