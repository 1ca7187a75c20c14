// Pruning rules of the partition searches: which partition types of a square node are worth
// a full evaluation, decided from variances, earlier candidates' costs and the speed flags.
// Masks hold one bit per partition type (1 << LUMO_PARTITION_*).
#pragma once

#include <cstdint>

constexpr int64_t LUMO_PART_COST_MAX = 0x1FFFFFFFFFFFFFFFLL;

constexpr uint32_t lumo_part_bit(int p)
{
    return 1u << p;
}
constexpr uint32_t LUMO_PART_RECT_ALL = 0x3F6u; // HORZ, VERT and the six extended types
constexpr uint32_t LUMO_PART_RECT_EXT = 0x3F0u; // HORZ_A .. VERT_4

// What the candidate mask of a node depends on.
struct lumo_part_in_t {
    int i_w;             // node width in samples (4..128)
    int i_speed;         // the SB's speed (0 fastest .. 9 slowest)
    uint64_t i_sf_flags; // the SB's shortcut flags
    int b_has_rows;      // the lower half starts inside the frame
    int b_has_cols;      // the right half starts inside the frame
    int64_t i_var;       // block variance (sum of squared deviations from the mean)
    int b_mixed;         // flat and busy 4x4 areas side by side
    int64_t i_thr;       // variance threshold of the node's depth
    int i_qindex;        // frame base qindex
    int i_sb_qindex;     // qindex of the SB
    int b_scc;           // picture under screen-content analysis or known as screen content
};

// Candidate mask of an intra node before any evaluation.
uint32_t lumo_intra_part_mask(const lumo_part_in_t *in);

// Variance thresholds of a node width: 40 * ac_q(qindex), shifted by the node size.
int64_t lumo_part_var_thr(int ac_q, int w);

// A block mixing flat and busy areas, from the smallest and largest 4x4 area variance inside it.
bool lumo_part_mixed(int64_t min4, int64_t max4);

// After NONE: flat blocks with even quadrants drop every rectangle (8..32 wide); at low speeds
// of all-intra coding the NONE error of the four quadrants (sse: TL, TR, BL, BR) keeps only the
// direction in which the error changes. vis_w x vis_h: the node's visible size in samples.
uint32_t lumo_part_prune_after_none(uint32_t mask, int w, int64_t var, int64_t qmin, int64_t qmax,
                                    int64_t thr, int speed, int b_allintra, const int64_t sse[4], int vis_w,
                                    int vis_h);

// After NONE and SPLIT, before the rectangles. child_modes: luma modes of the four SPLIT children
// coded as one block (255 when not valid); best: the best cost so far.
uint32_t lumo_part_prune_before_rect(uint32_t mask, int w, int speed, uint64_t flags, int b_allintra,
                                     int b_none_done, int b_split_done, const uint8_t child_modes[4],
                                     int64_t best, int64_t lambda);

// After HORZ and VERT: the extended types of the direction that did not win go (all of them when
// neither won, or when the flags say so).
uint32_t lumo_part_prune_after_hv(uint32_t mask, int best_partition, uint64_t flags);

// What a SPLIT child tells its parent when SPLIT is evaluated first.
struct lumo_part_child_t {
    int i_partition;    // chosen partition type (LUMO_PARTITION_NOTHING: nothing could be coded)
    int b_split_better; // SPLIT was clearly cheaper than anything else at the child
    int64_t i_cost;     // the child's cost
};

// SPLIT first: after the four children, whether NONE and every rectangle are ruled out (a child
// coded nothing, was clearly better split or chose SPLIT itself, one child carries half of the
// total, or, while NONE is open, the cheapest child costs less than a quarter of the dearest).
bool lumo_part_split_first_prunes(const lumo_part_child_t ch[4], int b_none_open);

// Whether a three-block candidate whose known parts sum to part_sum can still beat best.
bool lumo_part_three_worth(int b_split_done, int64_t part_sum, int64_t best);

// Whether HORZ (or VERT) is abandoned after its first half.
bool lumo_part_half_abandon(int b_split_done, int64_t half_cost, int64_t split_children_sum,
                            int64_t pair_cost);

// Final choice between the best non-SPLIT cost v and the SPLIT total w_split (COST_MAX when not
// evaluated): true when SPLIT wins (strictly cheaper). *split_better: SPLIT is clearly better.
bool lumo_part_final(int w, int64_t v, int64_t w_split, int *split_better);

// ---- inter frames ----

// Candidate mask of an inter node before any evaluation: NONE (only small blocks at the slowest
// speeds with fine quantisers, never above 64 in anchor frames), SPLIT above 16 (speed 0) or 8,
// the rectangles with NONE, NONE always at 128, then the frame-edge rules of the intra mask.
// b_anchor_p: the frame is a mini-GOP anchor (type P).
uint32_t lumo_inter_part_mask(const lumo_part_in_t *in, int b_anchor_p);
// After NONE and SPLIT: the rectangles go when NONE is already cheaper than SPLIT (speeds up to
// 3), 5 % cheaper (4) or an eighth cheaper (5); speeds from 6 keep them.
uint32_t lumo_inter_prune_after_split(uint32_t mask, int speed, int64_t none_cost, int64_t split_cost);
// Before the rectangles: the no-rectangle flag, and 8x8 halves when the best cost is already
// small for the speed (leaf frames always use the strictest bound).
uint32_t lumo_inter_prune_before_rect(uint32_t mask, int w, int speed, uint64_t flags, int b_leaf,
                                      int b_none_done, int b_split_done, int64_t best, int64_t lambda);
// After HORZ and VERT: below speed 5 no extended types; below 8 the HORZ/VERT winner rule of
// the intra search; at 8 that rule only where the best beat SPLIT on a textured block.
uint32_t lumo_inter_prune_after_hv(uint32_t mask, int best_partition, uint64_t flags, int speed,
                                   int b_beat_split, int b_textured);
