// CDEF kernels: the AV1 direction search of an 8x8 luma block and the AV1 constrained
// directional filter of one 8x8, 4x8 or 4x4 block.
#pragma once

#include <cstddef>
#include <cstdint>

// The filter reads its input from a 16-bit block padded by 2 samples on every side. Samples that
// AV1 CDEF may not use (outside the frame) hold this value: it contributes nothing to the sum
// (every strength damps it to 0) and the kernels leave it out of the clipping range.
constexpr uint16_t LUMO_CDEF_NONE = 30000;
// Row stride of the padded input, in elements; the block's first sample is at (2, 2).
constexpr int LUMO_CDEF_TMP_STRIDE = 16;
constexpr int LUMO_CDEF_TMP_ROWS = 12;

enum lumo_cdef_size_e { LUMO_CDEF_8X8 = 0, LUMO_CDEF_4X8, LUMO_CDEF_4X4, LUMO_CDEF_SIZES };

// Direction (0..7) of an 8x8 block of 8-bit samples; *var receives the AV1 directional variance.
typedef int (*lumo_cdef_dir_fn_t)(const uint8_t *src, ptrdiff_t stride, uint32_t *var);
// Filters one block into dst. tmp points at the block's first sample inside the padded input
// (stride LUMO_CDEF_TMP_STRIDE). pri: adjusted primary strength (0..15), sec: secondary strength
// (0, 1, 2, 4), dir: 0..7, damping: the plane's damping (2..6). With both strengths 0 the input is
// copied.
typedef void (*lumo_cdef_filter_fn_t)(uint8_t *dst, ptrdiff_t stride, const uint16_t *tmp, int pri, int sec,
                                      int dir, int damping);

// Joint selection of n (luma, chroma) strength pairs for the encoder's CDEF search. ey and euv hold
// nb rows of nc errors (block b, candidate k at b * nc + k). Pairs are picked one at a time, each the
// pair minimising the sum over blocks of min(ey + euv, the block's best error with the pairs already
// picked), the first minimum in luma-major order; then 4 * n times the first pair is dropped, the
// others move up and the last is picked again. Writes the pairs to luma[n], chroma[n] and returns the
// sum over blocks of the best pair error. n 1..8, nc 1..64; scratch holds nb values.
typedef uint64_t (*lumo_cdef_select_fn_t)(const uint64_t *ey, const uint64_t *euv, int nb, int nc, int n,
                                          uint8_t *luma, uint8_t *chroma, uint64_t *scratch);

struct lumo_cdef_fns_t {
    lumo_cdef_dir_fn_t dir;
    lumo_cdef_filter_fn_t filter[LUMO_CDEF_SIZES];
    lumo_cdef_select_fn_t select;
};

void lumo_cdef_init(lumo_cdef_fns_t *t, uint32_t i_cpu);
void lumo_cdef_init_ssse3(lumo_cdef_fns_t *t); // cdef_ssse3.cpp
void lumo_cdef_init_avx2(lumo_cdef_fns_t *t);  // cdef_avx2.cpp

// AV1 direction offsets (dy, dx) of the two taps of each direction.
extern const int8_t lumo_cdef_directions[8][2][2];
