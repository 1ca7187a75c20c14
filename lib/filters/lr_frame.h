// Frame-level loop restoration: restoration units, 64-row stripes offset by 8 rows with the
// deblocked rows above and below each stripe, and the AV1 Wiener and self-guided filters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/block.h"
#include "dsp/lr.h"
#include "filters/cdef_frame.h"

// Units of one plane in raster order (unit_row * i_cols + unit_col, the layout the block syntax
// codes from; lumo_lr_unit_t is the encoder's restoration-unit record).
struct lumo_lr_units_t {
    const lumo_lr_unit_t *p_units;
    int i_cols, i_rows;
};

// Unit size of a plane in that plane's samples, and the AV1 unit counts.
int lumo_lr_unit_size(const lumo_lf_frame_t *f, int pl);
void lumo_lr_unit_count(const lumo_lf_frame_t *f, int pl, int *cols, int *rows);

// Work area of the filters: the padded input of one stripe part and the two box-filter outputs.
struct lumo_lr_scratch_t {
    uint8_t pad[(LUMO_LR_MAX_H + 2 * LUMO_LR_PAD) * (LUMO_LR_MAX_W + 2 * LUMO_LR_PAD)];
    int32_t flt[2][LUMO_LR_MAX_H * LUMO_LR_MAX_W];
};

// Filters the samples [x0, x1) x [y0, y1) of plane pl (clipped to the plane) with one unit's
// parameters into dst (which may be the frame's plane; it must not alias the inputs). cdef holds
// the CDEF output and deblocked the deblocked frame (rows beyond each stripe come from it).
void lumo_lr_filter_rect(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                         const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked,
                         const lumo_lr_unit_t *u, int x0, int y0, int x1, int y1, uint8_t *dst,
                         ptrdiff_t dst_stride, lumo_lr_scratch_t *scratch);

// The same with dst pointing at sample (x0, y0) of the rectangle (a unit-sized buffer); the
// rectangle must lie inside the plane.
void lumo_lr_filter_rect_at(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                            const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked,
                            const lumo_lr_unit_t *u, int x0, int y0, int x1, int y1, uint8_t *dst,
                            ptrdiff_t dst_stride, lumo_lr_scratch_t *scratch);

// The two box-filter outputs of self-guided set `set` over [x0, x1) x [y0, y1) of plane pl (inside
// the plane), stripe by stripe as the filter computes them, with (x0, y0) at f0[0] / f1[0]. A pass
// whose radius is 0, or a null output, is not computed.
void lumo_lr_sgr_boxes(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f, int pl,
                       const lumo_cdef_src_t *cdef, const lumo_cdef_src_t *deblocked, int set, int x0, int y0,
                       int x1, int y1, int32_t *f0, int32_t *f1, ptrdiff_t flt_stride,
                       lumo_lr_scratch_t *scratch);

// The rectangle [x0, x1) x [y0, y1) (one restoration unit) with LUMO_LR_PAD samples around it, the
// rectangle taken as one stripe: samples beyond the plane are clamped, rows above and below come
// from the deblocked frame. pad points at the top-left padding sample. For the filter search, whose
// statistics need one window per sample.
void lumo_lr_pad_unit(const lumo_lf_frame_t *f, int pl, const lumo_cdef_src_t *cdef,
                      const lumo_cdef_src_t *deblocked, int x0, int y0, int x1, int y1, uint8_t *pad,
                      ptrdiff_t pad_stride);

// Sample rectangle of unit (col, row) of plane pl: columns [x0, x1), rows [y0, y1).
void lumo_lr_unit_rect(const lumo_lf_frame_t *f, int pl, int col, int row, int *x0, int *y0, int *x1,
                       int *y1);

// The whole-frame AV1 loop restoration of every plane whose frame type is not none (none at all
// without the sequence switch, in all-lossless frames and with intra block copy). The planes of
// f hold the CDEF output and receive the result; deblocked holds the frame before CDEF (it may
// equal the planes of f when CDEF did not run). Returns 0, or -1 when a restored plane lacks unit
// records or the working copy cannot be allocated (the frame is then left unrestored).
[[nodiscard]] int lumo_lr_frame(const lumo_lr_fns_t *dsp, const lumo_lf_frame_t *f,
                                const lumo_cdef_src_t *deblocked, const lumo_lr_units_t units[3]);
