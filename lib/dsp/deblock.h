// Deblocking kernels: the AV1 edge filters by filter length and edge direction, with the
// filter limits of every sharpness and level computed once when the table is filled.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of one (sharpness, level) pair, as the AV1 filter masks use them on 8-bit samples.
struct lumo_lf_lim_t {
    uint8_t i_limit;  // inner limit, 1..9 (1..63 with sharpness 0)
    uint8_t i_blimit; // edge limit 2 * (level + 2) + limit
    uint8_t i_thresh; // high edge variance threshold level >> 4
    uint8_t i_pad;
};

// Edge direction of a kernel: vertical edges are filtered across columns, horizontal across rows.
enum lumo_lf_dir_e { LUMO_LF_VERT = 0, LUMO_LF_HORZ = 1, LUMO_LF_DIRS = 2 };
// Largest filter of a kernel: the AV1 4-tap narrow filter, the 6-tap chroma filter, the 8-tap
// and the 14-tap (filter size 16) luma filters. Each kernel falls back to the narrower filters
// sample by sample as the flatness masks decide.
enum lumo_lf_len_e { LUMO_LF_4 = 0, LUMO_LF_6, LUMO_LF_8, LUMO_LF_16, LUMO_LF_LENS };

constexpr int LUMO_LF_LEVELS = 64;
constexpr int LUMO_LF_SHARPNESS = 8;

// Filters n segments of 4 samples along one edge. dst points at the first sample on the far
// side of the edge (q0 of the first segment); segment k starts 4 * k samples further along
// the edge (rows for vertical edges, columns for horizontal ones). lvl[k] is the segment's
// filter level (0 leaves it untouched); lim holds the 64 limit records of the frame's sharpness.
// The kernel reads 7 (len 16), 4 (len 8), 3 (len 6) or 2 (len 4) samples on each side of the edge
// and writes at most 6, 3, 2 or 2 of them.
typedef void (*lumo_lf_edge_fn_t)(uint8_t *dst, ptrdiff_t stride, const uint8_t *lvl, int n,
                                  const lumo_lf_lim_t *lim);

struct lumo_deblock_fns_t {
    lumo_lf_edge_fn_t edge[LUMO_LF_DIRS][LUMO_LF_LENS];
    lumo_lf_lim_t lim[LUMO_LF_SHARPNESS][LUMO_LF_LEVELS];
};

void lumo_deblock_init(lumo_deblock_fns_t *t, uint32_t i_cpu);
void lumo_deblock_init_avx2(lumo_deblock_fns_t *t); // deblock_avx2.cpp
