// AV1 quantiser matrices: per level (0..14) and plane type (0 luma, 1 chroma), the weights of
// every transform size at lumo_qm_offset[tx], row-major with row stride min(width, 32).
#pragma once

#include <cstdint>

#include "common/av1_consts.h"

constexpr int LUMO_QM_TOTAL_SIZE = 3344;
constexpr int LUMO_QM_LEVELS = 15; // level 15 means no matrix

extern const uint8_t lumo_qm_weights[LUMO_QM_LEVELS][2][LUMO_QM_TOTAL_SIZE];
extern const uint16_t lumo_qm_offset[LUMO_TX_SIZES_ALL];
