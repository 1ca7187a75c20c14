// Palette colour assignment and the small-network helpers: nearest palette colour for one plane
// or a chroma pair (the assignment step of the palette k-means), the correlation and activation
// of a convolutional layer, and the largest value of a float array.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes, for each sample of a w x h block (1..64 each), the index of the nearest of the k (1..8)
// colours into map (row stride map_stride); the first index wins a tie. Returns the sum over the
// block of the squared distance to the chosen colour.
typedef uint64_t (*lumo_pal_nearest_fn_t)(const uint8_t *src, ptrdiff_t stride, int w, int h,
                                          const uint8_t *colors, int k, uint8_t *map, ptrdiff_t map_stride);
// The same for the two chroma planes at once: distance (u - cu)^2 + (v - cv)^2.
typedef uint64_t (*lumo_pal_nearest2_fn_t)(const uint8_t *u, const uint8_t *v, ptrdiff_t stride, int w, int h,
                                           const uint8_t *cu, const uint8_t *cv, int k, uint8_t *map,
                                           ptrdiff_t map_stride);
// One input plane's contribution to one output plane of a convolutional layer: for each output
// (x, y) of ow x oh, the correlation sum of the kh x kw weights (row-major) with the input window
// at (x * sx, y * sy), summed from 0 in weight order, is added to out. The input is already
// bordered as the layer's border mode asks. Strides are in elements.
typedef void (*lumo_nn_conv_fn_t)(float *out, ptrdiff_t out_stride, const float *in, ptrdiff_t in_stride,
                                  int ow, int oh, const float *wt, int kw, int kh, int sx, int sy);
// Activation in place over n values: LUMO_NN_ACT_NONE, _RELU (x > 0 ? x : 0) or _SOFTSIGN
// (x / (|x| + 1)).
typedef void (*lumo_nn_act_fn_t)(float *x, int n, int type);
// The largest of n (>= 1) values (no NaN).
typedef float (*lumo_nn_max_fn_t)(const float *x, int n);

enum lumo_nn_act_e { LUMO_NN_ACT_NONE = 0, LUMO_NN_ACT_RELU = 1, LUMO_NN_ACT_SOFTSIGN = 2 };

struct lumo_palnn_fns_t {
    lumo_pal_nearest_fn_t pal_nearest;
    lumo_pal_nearest2_fn_t pal_nearest2;
    lumo_nn_conv_fn_t conv;
    lumo_nn_act_fn_t act;
    lumo_nn_max_fn_t max;
};

void lumo_palnn_init(lumo_palnn_fns_t *t, uint32_t i_cpu);
void lumo_palnn_init_ssse3(lumo_palnn_fns_t *t); // palnn_ssse3.cpp
void lumo_palnn_init_avx2(lumo_palnn_fns_t *t);  // palnn_avx2.cpp
