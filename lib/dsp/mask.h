// AV1 compound and inter-intra masks: wedge codebook, smooth inter-intra weights, distance weights.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LUMO_WEDGE_TYPES = 16;

// Wedge directions of the AV1 codebook.
enum lumo_wedge_dir_e : uint8_t {
    LUMO_WEDGE_HORIZONTAL,
    LUMO_WEDGE_VERTICAL,
    LUMO_WEDGE_OBLIQUE27,
    LUMO_WEDGE_OBLIQUE63,
    LUMO_WEDGE_OBLIQUE117,
    LUMO_WEDGE_OBLIQUE153,
    LUMO_WEDGE_DIRECTIONS
};

// Number of wedge index bits for a block size (lumo_bsize_e); 0: the size has no wedges.
int lumo_wedge_bits(int bsize);

// The AV1 wedge mask of a block size, sign (0/1) and index (0..15): block width x height
// weights 0..64 with a row stride of the block width, or nullptr when the size has no wedges
// or an argument is out of range. The weight applies to the first prediction (compound) or to
// the intra prediction (inter-intra, sign 0). The tables are built once on first use
// (thread-safe) and are read-only afterwards.
const uint8_t *lumo_wedge_mask(int bsize, int sign, int index);

// The AV1 smooth inter-intra mask for mode 0..3 (lumo_interintra_mode_e) of a w x h plane
// block (w, h 4..32 as AV1 allows, up to 128 accepted): weights of the intra prediction.
void lumo_ii_mask(uint8_t *mask, ptrdiff_t stride, int mode, int w, int h);

// AV1 distance weights of a distance-weighted compound. dist0/dist1: the clipped distances
// (0..31) of the first and second reference to the current frame. Returns FwdWeight (applies
// to the first prediction) and BckWeight through the pointers; they add up to 16.
void lumo_dist_weights(int dist0, int dist1, int *fwd, int *bck);
