// Forward transforms: the encoder's own 1-D and 2-D transforms, the transposes of the AV1 inverses.
#pragma once

#include <cstdint>

#include "dsp/itx.h"

// The forward 2-D transform of type T and size S is scaled so that the inverse transform of the
// same type and size, applied to the unquantised coefficients, returns the residual to within a
// few units (see tests/dsp/fwd_test.cpp for the measured bounds). Coefficients come out in
// the layout of itx.h, about 8x the orthonormal transform for sizes up to 256 samples, 4x up to
// 1024 and 2x above (the quantiser's log-scale 0, 1, 2).
struct lumo_fwd_txfm_fns_t {
    lumo_txfm1d_fn_t fwd1d[LUMO_TXFM1D_COUNT];
    lumo_fwd_txfm_fn_t fwd_txfm[LUMO_TX_TYPES][LUMO_TX_SIZES_ALL];
    // Lossless 4x4 forward Walsh-Hadamard transform; its inverse is exact.
    lumo_fwd_txfm_fn_t fwd_wht;
};

void lumo_fwd_txfm_init(lumo_fwd_txfm_fns_t *t, uint32_t i_cpu);
void lumo_fwd_txfm_init_sse42(lumo_fwd_txfm_fns_t *t); // fwd_txfm_sse42.cpp
void lumo_fwd_txfm_init_avx2(lumo_fwd_txfm_fns_t *t);  // fwd_txfm_avx2.cpp
