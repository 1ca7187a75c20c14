// Frame-level loop restoration: unit geometry, stripe-bounded padded inputs, filter dispatch.
#include "filters/lr_frame.h"

#include <cstring>

#include "bitstream/frame_header.h"
#include "common/mem.h"

namespace {

// Applies loop restoration to a frame plane by plane and gives the encoder's search the same
// padded inputs. lumo_lr_frame copies the CDEF output of each restored plane aside, then walks the
// units in raster order. It takes each unit's rectangle from lumo_lr_unit_rect and filters it
// through lumo_lr_filter_rect straight into the frame. Filtering cuts a rectangle into stripes of
// 64 rows (halved vertically for subsampled chroma), shifted up by 8, and each stripe into chunks
// at most LUMO_LR_MAX_W wide. build_input pads each chunk into the shared scratch before the
// Wiener or box kernels read it. lumo_lr_sgr_boxes and lumo_lr_pad_unit reuse that padding.
inline int imin(int a, int b)
{
    return a < b ? a : b;
}
inline int imax(int a, int b)
{
    return a > b ? a : b;
}

// Subsampling shifts of one plane and the index of its last column and row.
struct plane_geom_t {
    int sx, sy;
    int end_x, end_y; // PlaneEndX, PlaneEndY
};

// Chroma sizes round up: a 1921-wide frame with sx = 1 gives end_x = (1922 >> 1) - 1 = 960, i.e.
// 961 columns. Plane 0 always uses shifts of 0.
plane_geom_t geom(const lumo_lf_frame_t *f, int pl)
{
    plane_geom_t g;
    g.sx = pl ? f->p_seq->i_subsampling_x : 0;
    g.sy = pl ? f->p_seq->i_subsampling_y : 0;
    g.end_x = ((f->p_hdr->d.i_frame_width + g.sx) >> g.sx) - 1;
    g.end_y = ((f->p_hdr->d.i_frame_height + g.sy) >> g.sy) - 1;
    return g;
}

// Rounds size / unit to the nearest integer, never below 1, so the last unit absorbs the
// remainder: with unit 64, size 100 gives (100 + 32) / 64 = 2, size 90 gives 1 and size 30 still
// 1.
int count_units(int unit, int size)
{
    const int n = (size + (unit >> 1)) / unit;
    return n > 1 ? n : 1;
}

// Padded input of the block [x0, x0 + w) x [y0, y0 + h) inside one stripe: samples beyond the
// plane are clamped to its edge; rows above and below the stripe come from the deblocked frame,
// at most two rows out (the third repeats the second).
void build_input(uint8_t *pad, ptrdiff_t ps, const plane_geom_t &g, const uint8_t *cdef, ptrdiff_t cs,
                 const uint8_t *dbk, ptrdiff_t ds, int x0, int y0, int w, int h, int stripe_start,
                 int stripe_end)
{
    // Rows are clamped to the plane first and then to the stripe: a row above the stripe reads the
    // deblocked frame no further than stripe_start - 2, so the third padding row repeats the
    // second. For the first stripe stripe_start is negative, so only the plane clamp applies
    // there.
    for (int i = -LUMO_LR_PAD; i < h + LUMO_LR_PAD; i++) {
        int y = imax(0, imin(g.end_y, y0 + i));
        const uint8_t *row;
        if (y < stripe_start) {
            y = imax(stripe_start - 2, y);
            row = dbk + y * ds;
        } else if (y > stripe_end) {
            y = imin(stripe_end + 2, y);
            row = dbk + y * ds;
        } else {
            row = cdef + y * cs;
        }
        // Columns are clamped to the plane only; stripes bound rows, not columns.
        uint8_t *d = pad + (i + LUMO_LR_PAD) * ps;
        for (int j = -LUMO_LR_PAD; j < w + LUMO_LR_PAD; j++) {
            const int x = imax(0, imin(g.end_x, x0 + j));
            d[j + LUMO_LR_PAD] = row[x];
        }
    }
}

// Builds a symmetric 7-tap filter whose centre makes the taps sum to 128: coded {3, -7, 15} sum to
// 11, so the centre is 128 - 22 = 106.
void full_taps(const int8_t coded[3], int16_t taps[7])
{
    taps[3] = 128;
    for (int i = 0; i < 3; i++) {
        taps[i] = taps[6 - i] = coded[i];
        taps[3] = (int16_t)(taps[3] - 2 * coded[i]);
    }
}

} // namespace

int lumo_lr_unit_size(const lumo_lf_frame_t *f, int pl)
{
    return pl ? f->p_hdr->lr.i_unit_size >> f->p_hdr->lr.i_uv_shift : f->p_hdr->lr.i_unit_size;
}

void lumo_lr_unit_count(const lumo_lf_frame_t *f, int pl, int *cols, int *rows)
{
    const plane_geom_t g = geom(f, pl);
    const int u = lumo_lr_unit_size(f, pl);
    *cols = count_units(u, g.end_x + 1);
    *rows = count_units(u, g.end_y + 1);
}

// Rows are shifted up by the stripe offset (8 >> sy) so unit edges fall on stripe edges; the first
// row starts at 0 and the last column and row run to the plane edge. Luma with u = 64 and 200 rows
// gives three rows: [0, 56), [56, 120), [120, 200).
void lumo_lr_unit_rect(const lumo_lf_frame_t *f, int pl, int col, int row, int *x0, int *y0, int *x1, int *y1)
{
    const plane_geom_t g = geom(f, pl);
    const int u = lumo_lr_unit_size(f, pl);
    int cols, rows;
    lumo_lr_unit_count(f, pl, &cols, &rows);
    const int off = 8 >> g.sy;
    *x0 = col * u;
    *x1 = col == cols - 1 ? g.end_x + 1 : (col + 1) * u;
    *y0 = row == 0 ? 0 : row * u - off;
    *y1 = row == rows - 1 ? g.end_y + 1 : (row + 1) * u - off;
}

void lumo_lr_filter_rect(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                         const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked,
                         const lumo_lr_unit_t *u, int x0, int y0, int x1, int y1, uint8_t *dst,
                         ptrdiff_t dst_stride, lumo_lr_scratch_t *scratch)
{
    const plane_geom_t g = geom(f, pl);
    // dst is offset to the clipped corner; an empty rectangle writes nothing.
    x0 = imax(x0, 0), y0 = imax(y0, 0);
    x1 = imin(x1, g.end_x + 1), y1 = imin(y1, g.end_y + 1);
    if (x0 >= x1 || y0 >= y1)
        return;
    lumo_lr_filter_rect_at(dsp, f, pl, cdef, deblocked, u, x0, y0, x1, y1, dst + y0 * dst_stride + x0,
                           dst_stride, scratch);
}

void lumo_lr_filter_rect_at(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                            const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked,
                            const lumo_lr_unit_t *u, int x0, int y0, int x1, int y1, uint8_t *dst,
                            ptrdiff_t dst_stride, lumo_lr_scratch_t *scratch)
{
    // Only Wiener and self-guided units change samples; any other type leaves dst as it is.
    if (u->i_type != LUMO_RESTORE_WIENER && u->i_type != LUMO_RESTORE_SGRPROJ)
        return;
    const plane_geom_t g = geom(f, pl);
    x1 = imin(x1, g.end_x + 1), y1 = imin(y1, g.end_y + 1);
    // dst points at (ox, oy); the output of a chunk at (x, y) lands at dst + (y - oy) * dst_stride
    // + (x - ox).
    const int ox = x0, oy = y0;
    x0 = imax(x0, 0), y0 = imax(y0, 0);
    const int stripe_h = 64 >> g.sy, off = 8 >> g.sy;
    constexpr ptrdiff_t ps = LUMO_LR_MAX_W + 2 * LUMO_LR_PAD;
    // in addresses the chunk's first sample inside the padded scratch, so LUMO_LR_PAD samples can
    // be read on every side.
    uint8_t *in = scratch->pad + LUMO_LR_PAD * ps + LUMO_LR_PAD;
    int16_t hf[7], vf[7];
    // i_wiener[0] supplies the vertical taps and i_wiener[1] the horizontal ones.
    full_taps(u->i_wiener[0], vf);
    full_taps(u->i_wiener[1], hf);
    const uint8_t *params = lumo_sgr_params[u->i_sgr_set & 15];
    for (int y = y0; y < y1;) {
        // Stripe holding y: for luma (off = 8, stripe_h = 64), y = 56 is stripe 1, rows 56..119,
        // and y = 0 is stripe 0, rows -8..55. Each pass stops at the stripe end or y1, so h never
        // exceeds stripe_h.
        const int stripe = (y + off) / stripe_h;
        const int s_start = stripe * stripe_h - off, s_end = s_start + stripe_h - 1;
        const int ye = imin(y1, s_end + 1);
        for (int x = x0; x < x1; x += LUMO_LR_MAX_W) {
            const int w = imin(LUMO_LR_MAX_W, x1 - x), h = ye - y;
            build_input(scratch->pad, ps, g, cdef->p_plane[pl], cdef->i_stride[pl], deblocked->p_plane[pl],
                        deblocked->i_stride[pl], x, y, w, h, s_start, s_end);
            uint8_t *d = dst + (y - oy) * dst_stride + (x - ox);
            if (u->i_type == LUMO_RESTORE_WIENER) {
                dsp->wiener(d, dst_stride, in, ps, w, h, hf, vf);
            } else {
                // params[0] and params[2] gate the two box passes (0 skips one), params[1] and
                // params[3] go to the kernels. A skipped pass leaves its pointer null for sgr_mix.
                // Scratch outputs use stride LUMO_LR_MAX_W.
                const int32_t *f0 = nullptr, *f1 = nullptr;
                if (params[0])
                    dsp->box[0](scratch->flt[0], LUMO_LR_MAX_W, in, ps, w, h, params[1]),
                        f0 = scratch->flt[0];
                if (params[2])
                    dsp->box[1](scratch->flt[1], LUMO_LR_MAX_W, in, ps, w, h, params[3]),
                        f1 = scratch->flt[1];
                dsp->sgr_mix(d, dst_stride, in, ps, f0, f1, LUMO_LR_MAX_W, w, h, u->i_sgr_xqd[0],
                             u->i_sgr_xqd[1]);
            }
        }
        y = ye;
    }
}

void lumo_lr_sgr_boxes(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                       const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked, int set, int x0, int y0,
                       int x1, int y1, int32_t *f0, int32_t *f1, ptrdiff_t flt_stride,
                       lumo_lr_scratch_t *scratch)
{
    const plane_geom_t g = geom(f, pl);
    const int stripe_h = 64 >> g.sy, off = 8 >> g.sy;
    constexpr ptrdiff_t ps = LUMO_LR_MAX_W + 2 * LUMO_LR_PAD;
    const uint8_t *in = scratch->pad + LUMO_LR_PAD * ps + LUMO_LR_PAD;
    const uint8_t *params = lumo_sgr_params[set & 15];
    // Same stripe and chunk walk as lumo_lr_filter_rect_at, so the outputs match the filter's; a
    // chunk at (x, y) is written at row y - y0, column x - x0 of the caller's buffers.
    for (int y = y0; y < y1;) {
        const int stripe = (y + off) / stripe_h;
        const int s_start = stripe * stripe_h - off, s_end = s_start + stripe_h - 1;
        const int ye = imin(y1, s_end + 1);
        for (int x = x0; x < x1; x += LUMO_LR_MAX_W) {
            const int w = imin(LUMO_LR_MAX_W, x1 - x), h = ye - y;
            build_input(scratch->pad, ps, g, cdef->p_plane[pl], cdef->i_stride[pl], deblocked->p_plane[pl],
                        deblocked->i_stride[pl], x, y, w, h, s_start, s_end);
            const ptrdiff_t o = (y - y0) * flt_stride + (x - x0);
            if (params[0] && f0)
                dsp->box[0](f0 + o, flt_stride, in, ps, w, h, params[1]);
            if (params[2] && f1)
                dsp->box[1](f1 + o, flt_stride, in, ps, w, h, params[3]);
        }
        y = ye;
    }
}

void lumo_lr_pad_unit(const lumo_lf_frame_t *f, int pl, const lumo_cdef_src_t *cdef,
                      const lumo_cdef_src_t *deblocked, int x0, int y0, int x1, int y1, uint8_t *pad,
                      ptrdiff_t pad_stride)
{
    const plane_geom_t g = geom(f, pl);
    // The whole rectangle counts as one stripe (rows y0 to y1 - 1), so rows above and below it
    // come from the deblocked frame.
    build_input(pad, pad_stride, g, cdef->p_plane[pl], cdef->i_stride[pl], deblocked->p_plane[pl],
                deblocked->i_stride[pl], x0, y0, x1 - x0, y1 - y0, y0, y1 - 1);
}

int lumo_lr_frame(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, const lumo_cdef_src_t *deblocked,
                  const lumo_lr_units_t units[3])
{
    const int planes = f->p_seq->b_mono_chrome ? 1 : 3;
    // Frames that cannot carry restoration parameters are never restored, whatever the record says.
    if (!f->p_seq->b_enable_restoration || f->p_hdr->d.b_all_lossless || f->p_hdr->b_allow_intrabc)
        return 0;
    // First pass sizes one tightly packed copy per restored plane (stride = width); the size_t
    // product keeps the area out of int range. With no restored plane there is nothing to do and 0
    // is returned.
    size_t offs[3] = {}, total = 0;
    int pw[3] = {}, ph[3] = {};
    for (int pl = 0; pl < planes; pl++) {
        if (f->p_hdr->lr.i_type[pl] == LUMO_RESTORE_NONE)
            continue;
        const plane_geom_t g = geom(f, pl);
        pw[pl] = g.end_x + 1;
        ph[pl] = g.end_y + 1;
        offs[pl] = total;
        total += (size_t)pw[pl] * ph[pl];
    }
    if (!total)
        return 0;
    // Unit records are checked before anything is allocated or written, so -1 leaves the frame as
    // it was. A record may hold more columns than the plane needs; its i_cols stays the row
    // stride.
    for (int pl = 0; pl < planes; pl++) {
        if (f->p_hdr->lr.i_type[pl] == LUMO_RESTORE_NONE)
            continue;
        int cols, rows;
        lumo_lr_unit_count(f, pl, &cols, &rows);
        if (!units[pl].p_units || units[pl].i_cols < cols || units[pl].i_rows < rows)
            return -1;
    }
    // The CDEF output is copied aside (and the deblocked frame too when it is the same picture):
    // restored samples must never feed the filters of later units.
    lumo_lr_scratch_t *scratch = (lumo_lr_scratch_t *)lumo_malloc(sizeof(lumo_lr_scratch_t));
    uint8_t *copy = (uint8_t *)lumo_malloc(total);
    if (!scratch || !copy) {
        lumo_free(scratch);
        lumo_free(copy);
        return -1;
    }
    lumo_cdef_src_t cdef{}, dbk = *deblocked;
    for (int pl = 0; pl < planes; pl++) {
        if (f->p_hdr->lr.i_type[pl] == LUMO_RESTORE_NONE)
            continue;
        for (int y = 0; y < ph[pl]; y++)
            memcpy(copy + offs[pl] + (size_t)y * pw[pl], f->p_plane[pl] + y * f->i_stride[pl],
                   (size_t)pw[pl]);
        cdef.p_plane[pl] = copy + offs[pl];
        cdef.i_stride[pl] = pw[pl];
        // When the deblocked plane is the frame plane itself, rows beyond a stripe would read
        // restored samples, so it is pointed at the copy as well.
        if (dbk.p_plane[pl] == f->p_plane[pl]) {
            dbk.p_plane[pl] = cdef.p_plane[pl];
            dbk.i_stride[pl] = cdef.i_stride[pl];
        }
        int cols, rows;
        lumo_lr_unit_count(f, pl, &cols, &rows);
        // Every unit reads only the copies, so the unit order does not change the output even
        // though results go into f's planes in place.
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                int x0, y0, x1, y1;
                lumo_lr_unit_rect(f, pl, c, r, &x0, &y0, &x1, &y1);
                lumo_lr_filter_rect(dsp, f, pl, &cdef, &dbk, &units[pl].p_units[r * units[pl].i_cols + c], x0,
                                    y0, x1, y1, f->p_plane[pl], f->i_stride[pl], scratch);
            }
    }
    lumo_free(scratch);
    lumo_free(copy);
    return 0;
}
