// Inverse transforms: the AV1 1-D inverse kernels and the 2-D inverse drivers per type and size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/av1_consts.h"

// Coefficient layout shared by the forward transform, the quantiser and the inverse transform:
// a w x h transform keeps th = min(h, 32) rows of tw = min(w, 32) coefficients, row-major with
// stride tw (coefficient i * tw + j is vertical frequency i, horizontal frequency j; index 0 is
// DC). Frequencies 32 and up of the 64-point transforms are always zero and not stored.

// 1-D kernels; FLIPADST is ADST with its sample order reversed (input side for the forward,
// output side for the inverse).
enum lumo_txfm1d_e : uint8_t {
    LUMO_TXFM1D_DCT4,
    LUMO_TXFM1D_DCT8,
    LUMO_TXFM1D_DCT16,
    LUMO_TXFM1D_DCT32,
    LUMO_TXFM1D_DCT64,
    LUMO_TXFM1D_ADST4,
    LUMO_TXFM1D_ADST8,
    LUMO_TXFM1D_ADST16,
    LUMO_TXFM1D_FLIPADST4,
    LUMO_TXFM1D_FLIPADST8,
    LUMO_TXFM1D_FLIPADST16,
    LUMO_TXFM1D_IDTX4,
    LUMO_TXFM1D_IDTX8,
    LUMO_TXFM1D_IDTX16,
    LUMO_TXFM1D_IDTX32,
    LUMO_TXFM1D_COUNT
};

// 1-D transform classes of a 2-D type.
enum lumo_txclass1d_e : uint8_t { LUMO_TXC_DCT, LUMO_TXC_ADST, LUMO_TXC_FLIPADST, LUMO_TXC_IDTX };

constexpr int lumo_txfm1d_len(int kind)
{
    return kind <= LUMO_TXFM1D_DCT64        ? 4 << (kind - LUMO_TXFM1D_DCT4)
           : kind <= LUMO_TXFM1D_ADST16     ? 4 << (kind - LUMO_TXFM1D_ADST4)
           : kind <= LUMO_TXFM1D_FLIPADST16 ? 4 << (kind - LUMO_TXFM1D_FLIPADST4)
                                            : 4 << (kind - LUMO_TXFM1D_IDTX4);
}

constexpr int lumo_txfm1d_kind(int cls, int log2n)
{
    constexpr uint8_t base[4] = {LUMO_TXFM1D_DCT4, LUMO_TXFM1D_ADST4, LUMO_TXFM1D_FLIPADST4,
                                 LUMO_TXFM1D_IDTX4};
    return base[cls] + log2n - 2;
}

// Vertical (column) and horizontal (row) classes of each 2-D type, in lumo_txtype_e order.
constexpr uint8_t lumo_txtype_col_classes[LUMO_TX_TYPES] = {
    LUMO_TXC_DCT,      LUMO_TXC_ADST, LUMO_TXC_DCT,      LUMO_TXC_ADST, LUMO_TXC_FLIPADST, LUMO_TXC_DCT,
    LUMO_TXC_FLIPADST, LUMO_TXC_ADST, LUMO_TXC_FLIPADST, LUMO_TXC_IDTX, LUMO_TXC_DCT,      LUMO_TXC_IDTX,
    LUMO_TXC_ADST,     LUMO_TXC_IDTX, LUMO_TXC_FLIPADST, LUMO_TXC_IDTX};
constexpr uint8_t lumo_txtype_row_classes[LUMO_TX_TYPES] = {
    LUMO_TXC_DCT,      LUMO_TXC_DCT,      LUMO_TXC_ADST, LUMO_TXC_ADST,    LUMO_TXC_DCT,  LUMO_TXC_FLIPADST,
    LUMO_TXC_FLIPADST, LUMO_TXC_FLIPADST, LUMO_TXC_ADST, LUMO_TXC_IDTX,    LUMO_TXC_IDTX, LUMO_TXC_DCT,
    LUMO_TXC_IDTX,     LUMO_TXC_ADST,     LUMO_TXC_IDTX, LUMO_TXC_FLIPADST};
constexpr int lumo_txtype_col_class(int type)
{
    return lumo_txtype_col_classes[type];
}
constexpr int lumo_txtype_row_class(int type)
{
    return lumo_txtype_row_classes[type];
}

// Type/size pairs some AV1 transform set contains: 64-point sizes DCT_DCT only, 32-point sizes
// DCT_DCT and IDTX, 16x16 the twelve types without 1-D ADST/FLIPADST, smaller sizes all 16.
constexpr bool lumo_txfm_allowed(int tx, int type)
{
    const int lmax = lumo_tx_w_log2[tx] > lumo_tx_h_log2[tx] ? lumo_tx_w_log2[tx] : lumo_tx_h_log2[tx];
    if (lmax == 6)
        return type == LUMO_DCT_DCT;
    if (lmax == 5)
        return type == LUMO_DCT_DCT || type == LUMO_IDTX;
    if (tx == LUMO_TX_16X16)
        return type <= LUMO_H_DCT;
    return true;
}

// Lane-parallel 1-D transform, in place: element k of lane l at p[k * lanes + l]; lanes is a
// multiple of 4. r is the stage range in bits for the inverse clamps (16 for 8-bit video).
typedef void (*lumo_txfm1d_fn_t)(int32_t *p, int lanes, int r);

// Dequantised coefficients (layout above, values within int16) plus the prediction, clipped to
// 8 bits, into dst (dst may equal pred). eob is the end-of-block position in scan order: 0 means
// no coefficients (dst = pred), 1 means only DC may be non-zero.
typedef void (*lumo_inv_txfm_add_fn_t)(const int16_t *coef, int eob, const uint8_t *pred,
                                       ptrdiff_t pred_stride, uint8_t *dst, ptrdiff_t dst_stride);
// The same inverse transform returning the residual.
typedef void (*lumo_inv_txfm_fn_t)(const int16_t *coef, int eob, int16_t *res, ptrdiff_t res_stride);
// Forward 2-D transform of a residual (values within +-255) into the coefficient layout above.
typedef void (*lumo_fwd_txfm_fn_t)(const int16_t *res, ptrdiff_t res_stride, int16_t *coef);

// The decoder's dequantisation of the n levels of one transform (n = tw * th as in lumo_dequant,
// a multiple of 16; index 0 is DC): dq = level * q, its magnitude masked to 24 bits and shifted
// right by the size class (the slot index), clamped to 16 bits. q are AV1 quantiser steps
// (1..65535; at most 1828 at 8 bits).
typedef void (*lumo_dequant_fn_t)(const int16_t *levels, int n, int dc_q, int ac_q, int16_t *dq);

struct lumo_itx_fns_t {
    lumo_txfm1d_fn_t inv1d[LUMO_TXFM1D_COUNT];
    // [type][size]; null for the pairs AV1 never codes.
    lumo_inv_txfm_add_fn_t inv_txfm_add[LUMO_TX_TYPES][LUMO_TX_SIZES_ALL];
    lumo_inv_txfm_fn_t inv_txfm[LUMO_TX_TYPES][LUMO_TX_SIZES_ALL];
    // Lossless 4x4 inverse Walsh-Hadamard transform (WHT_WHT).
    lumo_inv_txfm_add_fn_t inv_wht_add;
    lumo_inv_txfm_fn_t inv_wht;
    lumo_dequant_fn_t dequant[3]; // by size class (lumo_tx_size_class)
};

void lumo_itx_init(lumo_itx_fns_t *t, uint32_t i_cpu);

// One transform block rebuilt as the decoder rebuilds it: the coded levels (layout above, eob in
// scan order) are dequantised with the block's DC and AC steps (the decoder's masking, size-class
// division and 16-bit clamp), inverse transformed and added to the prediction already in dst.
// lossless selects the 4x4 Walsh-Hadamard transform (tx must then be 4x4, type DCT_DCT). Returns
// 0, or -1 with dst untouched when the size, the type or their pair is not one AV1 codes.
[[nodiscard]] int lumo_itx_reconstruct(const lumo_itx_fns_t *t, uint8_t *dst, ptrdiff_t stride,
                                       const int16_t *levels, int eob, int tx, int type, int dc_q, int ac_q,
                                       bool lossless);
void lumo_itx_init_sse42(lumo_itx_fns_t *t);     // itx_sse42.cpp
void lumo_itx_init_avx2(lumo_itx_fns_t *t);      // itx_avx2.cpp
void lumo_dequant_init_sse42(lumo_itx_fns_t *t); // dequant_sse42.cpp
void lumo_dequant_init_avx2(lumo_itx_fns_t *t);  // dequant_avx2.cpp
