// Debug counters of the decisions the encoder writes: how often each inter mode, compound type,
// motion mode, interpolation filter and transform layout is chosen. Off unless the environment
// variable LUMO_MODE_STATS is set (or a test switches them on); counting never changes a stream.
#pragma once

#include <cstdint>
#include <cstdio>

struct lumo_block_rec_t;
struct lumo_frame_state_t;
struct lumo_sb_tree_t;

enum lumo_mode_stat_e {
    LUMO_MS_INTRA_BLOCKS,
    LUMO_MS_INTER_BLOCKS,
    LUMO_MS_MODE_FIRST, // the 12 inter modes, NEARESTMV .. NEW_NEWMV
    LUMO_MS_SKIP_MODE = LUMO_MS_MODE_FIRST + 12,
    LUMO_MS_NO_RESIDUAL,    // inter blocks coded without residual (skip mode included)
    LUMO_MS_COMPOUND_FIRST, // wedge, difference-weighted, average, inter-intra, distance
    LUMO_MS_INTERINTRA_WEDGE = LUMO_MS_COMPOUND_FIRST + 5,
    LUMO_MS_MOTION_FIRST,                            // simple, OBMC, local warp
    LUMO_MS_FILTER_FIRST = LUMO_MS_MOTION_FIRST + 3, // interpolation filters of inter blocks
    LUMO_MS_DUAL_FILTER = LUMO_MS_FILTER_FIRST + 3,
    LUMO_MS_VARTX_SPLIT,   // inter blocks whose transform tree splits
    LUMO_MS_INTER_UNITS,   // luma transform units of inter blocks
    LUMO_MS_INTER_NON_DCT, // ... coded with another type than DCT_DCT
    LUMO_MS_COUNT
};

// Whether counting is on (the environment variable, or lumo_mode_stats_enable).
bool lumo_mode_stats_on();
void lumo_mode_stats_enable(bool on);
void lumo_mode_stats_reset();
uint64_t lumo_mode_stats_get(int counter);

// Counts the blocks of one written SB (frame state holds their transform units).
void lumo_mode_stats_count_sb(const lumo_sb_tree_t *tree, const lumo_frame_state_t *fs);

// Prints the counters (one "mode-stats" line per group) when counting is on.
void lumo_mode_stats_print(FILE *f);
