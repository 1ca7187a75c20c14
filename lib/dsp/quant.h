// Quantiser tables per qindex, the plain quantiser (log-scale 0, 1, 2) and the decoder's dequantisation.
#pragma once

#include <cstdint>

// 8-bit AV1 quantiser steps (quant_tables.cpp).
extern const int16_t lumo_dc_qlookup[256];
extern const int16_t lumo_ac_qlookup[256];
inline int lumo_dc_q(int qindex)
{
    return lumo_dc_qlookup[qindex < 0 ? 0 : (qindex > 255 ? 255 : qindex)];
}
inline int lumo_ac_q(int qindex)
{
    return lumo_ac_qlookup[qindex < 0 ? 0 : (qindex > 255 ? 255 : qindex)];
}

// Seven arrays per qindex, eight entries each: [0] for DC, [1..7] the same AC value (so a vector
// of eight lanes loads one row as is). With q the step, l = floor(log2 q):
//   i_quant        m = 1 + 2^(16 + l) / q, which lies in (2^15 + 1, 2^16 + 1] and so does not fit
//                  16 bits; the entry is m - 2^16, and the quantiser's x + (x * entry >> 16)
//                  equals floor(x * m / 2^16) exactly
//   i_quant_shift  2^(16 - l)
//   i_zbin         (z * q + 64) >> 7, z = 64 at qindex 0, else 84 when dc_q < 148, 80 otherwise
//   i_round        (r * q) >> 7, r = 64 at qindex 0, else 48
//   i_quant_fp     65536 / q (at most 16384: q >= 4)
//   i_round_fp     q >> 1
//   i_dequant      q
struct lumo_quant_tables_t {
    int16_t i_quant[256][8];
    int16_t i_quant_shift[256][8];
    int16_t i_zbin[256][8];
    int16_t i_round[256][8];
    int16_t i_quant_fp[256][8];
    int16_t i_round_fp[256][8];
    int16_t i_dequant[256][8];
};

// Fills the tables; qindex i uses dc_q(i + dc_delta) for DC and ac_q(i + ac_delta) for AC (the
// frame's delta-q for a plane; 0 and 0 for luma without DC delta).
void lumo_quant_tables_init(lumo_quant_tables_t *t, int dc_delta, int ac_delta);

// The rows of one qindex, as the quantiser reads them.
struct lumo_qparam_t {
    const int16_t *p_zbin, *p_round, *p_quant, *p_quant_shift, *p_dequant;
};
lumo_qparam_t lumo_quant_param(const lumo_quant_tables_t *t, int qindex);

// Size class of a transform by its sample count: 0 up to 256, 1 up to 1024, 2 above; it is the
// log-scale of the quantiser and matches the decoder's dequantisation denominator 1, 2, 4.
int lumo_tx_size_class(int tx);

// Quantises n coefficients (layout of itx.h, n = tw * th, a multiple of 16; index 0 is DC) with
// log-scale k: a = |c|; below (zbin + half) >> k the level is 0, else
// a' = min(a + ((round + half) >> k), 32767), level = (quant_shift * (a' + (a' * quant >> 16))) >> (16 - k),
// dequantised (level * dequant) >> k, both with the sign of c (half = (1 << k) >> 1).
// iscan[i] is the scan-order index of coefficient i; returns the end of block: one past the
// largest scan index with a non-zero level (0 when all are zero).
typedef int (*lumo_quantize_fn_t)(const int16_t *coeff, int n, const int16_t *iscan, const lumo_qparam_t *qp,
                                  int16_t *qcoeff, int16_t *dqcoeff);

// Sum over n coefficients (a multiple of 16) of (coeff - dqcoeff)^2, exact for any 16-bit
// values: the quantisation error the transform-type search ranks candidates by.
typedef int64_t (*lumo_quant_error_fn_t)(const int16_t *coeff, const int16_t *dqcoeff, int n);

struct lumo_quant_fns_t {
    lumo_quantize_fn_t quantize[3]; // by log-scale (size class)
    lumo_quant_error_fn_t error;
};

void lumo_quant_init(lumo_quant_fns_t *t, uint32_t i_cpu);
void lumo_quant_init_sse42(lumo_quant_fns_t *t); // quant_sse42.cpp
void lumo_quant_init_avx2(lumo_quant_fns_t *t);  // quant_avx2.cpp

// The decoder's dequantisation of levels for a transform of size tx: dq = level * q, its magnitude
// masked to 24 bits and divided by the size class denominator, clamped to 16 bits. Equal to the
// quantiser's dequantised output for every level the quantiser produces.
void lumo_dequant(const int16_t *qcoeff, int tx, int dc_q, int ac_q, int16_t *dqcoeff);

// iscan[scan[i]] = i for the n positions of a scan order.
void lumo_scan_invert(const int16_t *scan, int n, int16_t *iscan);
