// CUVA picture statistics: four 12-bit luminance values of a picture (from its lightness, luma
// and colour histograms) with the version and flag of the CUVA metadata that carries them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/obu.h" // lumo_cuva_meta_t, the record the bitstream carries
#include "dsp/cuva.h"

constexpr int LUMO_CUVA_VERSION = 17;
constexpr int LUMO_CUVA_FLAG = 1;

// The four values of histograms that counted n pixels (all 0 when no pixel lies in lightness
// bins 1..1023).
void lumo_cuva_values(const lumo_cuva_hist_t *h, uint64_t n, uint16_t q[4]);

// Measures the top three quarters of a w x h 8-bit 4:2:0 picture (chroma planes of
// (w + 1) / 2 columns) and fills the metadata: the values, flag 1 and version 17.
void lumo_cuva_analyse(const lumo_cuva_fns_t *f, const uint8_t *const plane[3], const ptrdiff_t stride[3],
                       int w, int h, lumo_cuva_meta_t *out);
