// CUVA picture statistics kernel: per-pixel lightness, luma and R, G, B histograms of an 8-bit
// 4:2:0 BT.709 limited-range picture row.
#pragma once

#include <cstdint>

constexpr int LUMO_CUVA_FINE_BINS = 1025; // 1/1024 steps of 0..1
constexpr int LUMO_CUVA_BINS = 256;

// The histograms one analysis fills. Bin 0 of the four coarse histograms is never counted;
// i_counted[k] is the number of entries of coarse histogram k (R, G, B, luma).
struct lumo_cuva_hist_t {
    uint32_t light[LUMO_CUVA_FINE_BINS];
    uint32_t luma[LUMO_CUVA_FINE_BINS];
    uint32_t coarse[4][LUMO_CUVA_BINS];
    uint32_t i_counted[4];
};

// Counts w pixels of one luma row with the chroma row that covers it (chroma column x / 2).
// Arithmetic is single precision in a fixed order; vector versions give the same bins.
typedef void (*lumo_cuva_row_fn_t)(lumo_cuva_hist_t *h, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                                   int w);

struct lumo_cuva_fns_t {
    lumo_cuva_row_fn_t row;
};

void lumo_cuva_dsp_init(lumo_cuva_fns_t *t, uint32_t i_cpu);
void lumo_cuva_dsp_init_avx2(lumo_cuva_fns_t *t); // cuva_avx2.cpp
