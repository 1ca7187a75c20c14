// AV1 warped motion: shear set-up and validity, the 8x8 warp filter, least-squares estimation.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LUMO_WARP_PREC_BITS = 16;  // fractional bits of the warp model
constexpr int LUMO_WARP_SAMPLES_MAX = 8; // most candidate samples a local warp uses

// A warp model: params[0..1] translation, params[2..5] the 2x2 matrix, all with 16 fractional
// bits, in the AV1 order (x' = p2 * x + p3 * y + p0, y' = p4 * x + p5 * y + p1).
struct lumo_warp_shear_t {
    int i_alpha, i_beta, i_gamma, i_delta;
};

// The AV1 setup-shear process: fills the shears and returns warpValid (1 usable, 0 not).
int lumo_warp_setup_shear(const int32_t params[6], lumo_warp_shear_t *s);

// The AV1 divisor approximation: 1/d ~ factor >> shift (d != 0).
void lumo_warp_resolve_divisor(int64_t d, int *shift, int64_t *factor);

// The AV1 warp estimation (least squares) for a LOCALWARP block, then the setup-shear check.
// cand[i] = {source y, source x, destination y, destination x} in 1/8 luma sample, as the AV1
// find-warp-samples process lists them (n 0..8). mi_row/mi_col: block position in 4x4 units;
// bsize: lumo_bsize_e; mv_row/mv_col: the block's motion vector in 1/8 sample.
// Writes params and returns LocalValid as a decoder derives it: 1 when the fit succeeded and
// the shears are valid, 0 otherwise (params are then unspecified).
int lumo_warp_estimate(const int (*cand)[4], int n, int mi_row, int mi_col, int bsize, int mv_row, int mv_col,
                       int32_t params[6]);

// The AV1 warp filter for one 8x8 output unit (clipped to w x h, 1..8). src points at the
// reference sample (iy4, ix4) of the unit's projected centre and must give access to rows
// -7..7 and columns -7..7 around it. sx4/sy4: the centre's fractional position (16 bits).
// Writes dst8 (final 8-bit) when not null, otherwise dst16 (compound intermediate with
// LUMO_MC_PREP_BIAS).
void lumo_warp8x8(uint8_t *dst8, uint16_t *dst16, ptrdiff_t dst_stride, const uint8_t *src,
                  ptrdiff_t src_stride, int sx4, int sy4, const lumo_warp_shear_t *s, int w, int h);
