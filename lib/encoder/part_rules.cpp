// Pruning rules of the intra partition search.
#include "encoder/part_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/av1_consts.h"
#include "encoder/speed.h"

namespace {

// The single-partition bits the masks below are built from; LUMO_PART_RECT_ALL and
// LUMO_PART_RECT_EXT are cleared and set alongside them.
constexpr uint32_t NONE = lumo_part_bit(LUMO_PARTITION_NONE);
constexpr uint32_t SPLIT = lumo_part_bit(LUMO_PARTITION_SPLIT);
constexpr uint32_t HORZ = lumo_part_bit(LUMO_PARTITION_HORZ);
constexpr uint32_t VERT = lumo_part_bit(LUMO_PARTITION_VERT);

} // namespace

// l ends as the smallest value with 2 << l >= w, so the threshold doubles with each block size.
// For w = 32, l stops at 4 and the result is 640 * ac_q; for w = 8, l = 2.
int64_t lumo_part_var_thr(int ac_q, int w)
{
    int l = 0;
    while ((2 << l) < w)
        l++; // log2(w) - 1
    return (40LL * ac_q) << l;
}

// Each extreme is mapped to log(1 + v / 16). With min4 = 0, a is 0, so the pair counts as mixed
// only when 1 + max4 / 16 exceeds e^5.5 (about 244.7), i.e. max4 above roughly 3900.
bool lumo_part_mixed(int64_t min4, int64_t max4)
{
    const double a = std::log(1.0 + (double)min4 / 16.0), b = std::log(1.0 + (double)max4 / 16.0);
    return a < 0.272 && b - a > 5.5;
}

uint32_t lumo_intra_part_mask(const lumo_part_in_t *in)
{
    const int w = in->i_w;
    const lumo_block_rules_t r = lumo_block_rules(in->i_speed);
    uint32_t m = 0;
    // NONE is opened only up to 64. A 128 block gets the whole forms only through the rules below.
    if (w <= 64)
        m |= NONE;
    // At w = 8 a split yields 4x4 blocks, which LUMO_SF_NO_4X4 removes.
    if (w >= 8 && !(w == 8 && lumo_sf_has(in->i_sf_flags, LUMO_SF_NO_4X4)))
        m |= SPLIT;
    if (w == 128) {
        // The flat variant lets a 128 block be coded whole when its variance is under half the
        // threshold.
        if (r.b_128_whole || (r.b_128_whole_flat && 2 * in->i_var < in->i_thr))
            m |= NONE | HORZ | VERT;
    }
    // Rectangles are opened exactly when NONE is, so a block with no whole form gets no rectangles
    // either.
    if (m & NONE)
        m |= LUMO_PART_RECT_ALL;
    // A block with no rows keeps SPLIT, plus HORZ if it has columns. A block with rows but no
    // columns keeps SPLIT and VERT. A 128 block with both loses HORZ and VERT.
    if (w >= 8) {
        if (!in->b_has_rows)
            m &= in->b_has_cols ? SPLIT | HORZ : SPLIT;
        else if (!in->b_has_cols)
            m &= SPLIT | VERT;
        else if (w == 128)
            m &= ~(HORZ | VERT);
        // A block cut by the frame edge on both sides can only be split, even where 4x4
        // blocks are otherwise avoided: the stream has no other way to code it.
        if (!m)
            m = SPLIT;
    }
    // Below 8 SPLIT is never set, so the variance rules, which need both NONE and SPLIT, cannot
    // apply.
    if (w < 8)
        return m;

    // variance rules, only while both NONE and SPLIT are open
    const int64_t var = in->i_var, thr = in->i_thr;
    // Blocks under 16 are never treated as mixed.
    const bool mixed = w >= 16 && in->b_mixed;
    if ((m & NONE) && (m & SPLIT) && w < 64) {
        if (!mixed && var < thr)
            m &= ~SPLIT;
        if (r.b_split_drop_by_q && !mixed) {
            // The division truncates toward zero, so t is 0 for qindex up to 40 and 1 from 41 on.
            // For example, qindex 60 gives -20 / 40 = 0, plus 1 = 1, so var below thr drops SPLIT.
            const int t = std::clamp((in->i_qindex - 80) / 40 + 1, 0, 1);
            if (t * thr > var)
                m &= ~SPLIT;
        }
    }
    // Outside screen content, a busy block loses every option but SPLIT.
    if (!in->b_scc && (m & NONE) && (m & SPLIT) && w <= 64) {
        if (w == 64 && var >= 5 * thr) {
            m = SPLIT;
        } else if (r.b_split_only_busy && w >= 16) {
            // The multiplier never falls below 6. An sb_qindex of 100 gives 42, so var must reach
            // 42 * thr to force the split.
            const int64_t t = std::max(in->i_sb_qindex - 58, 6);
            if (var >= t * thr)
                m = SPLIT;
        }
    }
    // A mixed block loses NONE whenever any other partition is still open.
    if (mixed && (m & ~NONE))
        m &= ~NONE;
    return m;
}

uint32_t lumo_part_prune_after_none(uint32_t mask, int w, int64_t var, int64_t qmin, int64_t qmax,
                                    int64_t thr, int speed, int b_allintra, const int64_t sse[4], int vis_w,
                                    int vis_h)
{
    // A flat block from 8 to 32 drops every rectangle. Flat here means its qmax - qmin range is
    // below var / 16 and var is below thr.
    if (w >= 8 && w <= 32 && qmax - qmin < var / 16 && var < thr)
        mask &= ~LUMO_PART_RECT_ALL;
    if ((mask & LUMO_PART_RECT_ALL) && lumo_block_rules(speed).b_rect_by_quadrants && b_allintra) {
        // f sums the SSE differences within the pairs (0,1) and (2,3); g does the same within
        // (0,2) and (1,3). Each is scaled by 16. The orientation with the smaller sum is dropped
        // outright.
        const int64_t f = 16 * (std::llabs(sse[0] - sse[1]) + std::llabs(sse[2] - sse[3]));
        const int64_t g = 16 * (std::llabs(sse[0] - sse[2]) + std::llabs(sse[1] - sse[3]));
        // The other orientation is dropped too when even the smaller sum exceeds the visible area
        // times 256. For an 8x8 area, that limit is 16384.
        const int64_t a = (int64_t)vis_w * vis_h << 8;
        if (f < g) {
            mask &= ~VERT;
            if (a < f)
                mask &= ~HORZ;
        } else {
            mask &= ~HORZ;
            if (a < g)
                mask &= ~VERT;
        }
    }
    return mask;
}

uint32_t lumo_part_prune_before_rect(uint32_t mask, int w, int speed, uint64_t flags, int b_allintra,
                                     int b_none_done, int b_split_done, const uint8_t child_modes[4],
                                     int64_t best, int64_t lambda)
{
    const lumo_block_rules_t r = lumo_block_rules(speed);
    if (lumo_sf_has(flags, LUMO_SF_NO_RECT) && (b_none_done || b_split_done))
        mask &= ~LUMO_PART_RECT_ALL;
    if (b_allintra && r.b_rect_needs_mode_pair && b_split_done) {
        // rectangles only where two quarters agree on a luma mode
        int count[13] = {};
        bool pair = false;
        for (int i = 0; i < 4; i++)
            if (child_modes[i] < 13)
                pair |= ++count[child_modes[i]] >= 2;
        if (!pair)
            mask &= ~LUMO_PART_RECT_ALL;
    }
    // At 8x8, HORZ and VERT are dropped when the best cost is under the rule's factor times lambda
    // plus 0x50000. A factor of 0 turns the rule off.
    if (w == 8 && r.i_small_rect_intra && best < r.i_small_rect_intra * lambda + 0x50000)
        mask &= ~(HORZ | VERT);
    return mask;
}

uint32_t lumo_part_prune_after_hv(uint32_t mask, int best_partition, uint64_t flags)
{
    const uint32_t horz_ext = lumo_part_bit(LUMO_PARTITION_HORZ_A) | lumo_part_bit(LUMO_PARTITION_HORZ_B) |
                              lumo_part_bit(LUMO_PARTITION_HORZ_4);
    const uint32_t vert_ext = lumo_part_bit(LUMO_PARTITION_VERT_A) | lumo_part_bit(LUMO_PARTITION_VERT_B) |
                              lumo_part_bit(LUMO_PARTITION_VERT_4);
    // Only the extended shapes of the winning orientation survive. Any other winner removes all of
    // them.
    if (best_partition == LUMO_PARTITION_HORZ)
        mask &= ~vert_ext;
    else if (best_partition == LUMO_PARTITION_VERT)
        mask &= ~horz_ext;
    else
        mask &= ~LUMO_PART_RECT_EXT;
    if (lumo_sf_has(flags, LUMO_SF_NO_EXT_RECT))
        mask &= ~LUMO_PART_RECT_EXT;
    return mask;
}

// Any child that is NOTHING, SPLIT or split-better ends the check at once. With costs 10, 10, 12
// and 30, the sum is 62 and no child reaches half of it, so the result depends only on 4 * 10 <
// 30, which is false.
bool lumo_part_split_first_prunes(const lumo_part_child_t ch[4], int b_none_open)
{
    int64_t sum = 0, mn = INT64_MAX, mx = 0;
    for (int i = 0; i < 4; i++) {
        if (ch[i].i_partition == LUMO_PARTITION_NOTHING || ch[i].b_split_better)
            return true;
        if (ch[i].i_partition == LUMO_PARTITION_SPLIT)
            return true;
        sum += ch[i].i_cost, mn = std::min(mn, ch[i].i_cost), mx = std::max(mx, ch[i].i_cost);
    }
    for (int i = 0; i < 4; i++)
        if (2 * ch[i].i_cost >= sum)
            return true;
    return b_none_open && 4 * mn < mx;
}

bool lumo_part_three_worth(int b_split_done, int64_t part_sum, int64_t best)
{
    // part_sum is divided before the multiply. A part_sum of 160 gives 150, which must stay below
    // best.
    return !b_split_done || (part_sum / 16) * 15 < best;
}

bool lumo_part_half_abandon(int b_split_done, int64_t half_cost, int64_t split_children_sum,
                            int64_t pair_cost)
{
    if (!b_split_done)
        return false;
    // split_children_sum / 32 is an integer division taken before the conversion to double.
    return (double)half_cost >= (double)(split_children_sum / 32) + 1.2 * (double)pair_cost;
}

bool lumo_part_final(int w, int64_t v, int64_t w_split, int *split_better)
{
    const bool valid = w_split < LUMO_PART_COST_MAX;
    *split_better = w >= 16 && valid && w_split + w_split / 2 < v;
    return valid && w_split < v;
}

uint32_t lumo_inter_part_mask(const lumo_part_in_t *in, int b_anchor_p)
{
    const int w = in->i_w;
    const lumo_block_rules_t r = lumo_block_rules(in->i_speed);
    uint32_t m = 0;
    // At fine quantisers only blocks up to 16 are opened whole. Otherwise an anchor P frame skips
    // NONE above 64.
    if (r.b_fine_q_small_whole && in->i_qindex <= 40) {
        // fine quantisers: large blocks rarely pay off, so only small ones are tried whole
        if (w <= 16)
            m |= NONE;
    } else if (!(b_anchor_p && w > 64)) {
        m |= NONE;
    }
    if (w > r.i_split_above && !(w == 8 && lumo_sf_has(in->i_sf_flags, LUMO_SF_NO_4X4)))
        m |= SPLIT;
    if (m & NONE)
        m |= LUMO_PART_RECT_ALL;
    // This comes after the rectangles are opened, so forcing NONE here at 128 adds no rectangles.
    if (w == 128)
        m |= NONE;
    if (w >= 8) {
        if (!in->b_has_rows)
            m &= in->b_has_cols ? SPLIT | HORZ : SPLIT;
        else if (!in->b_has_cols)
            m &= SPLIT | VERT;
        else if (w == 128)
            m &= ~(HORZ | VERT);
        if (!m)
            m = SPLIT;
    }
    return m;
}

uint32_t lumo_inter_prune_after_split(uint32_t mask, int speed, int64_t none_cost, int64_t split_cost)
{
    // An unevaluated cost at or above LUMO_PART_COST_MAX leaves the mask unchanged.
    if (none_cost >= LUMO_PART_COST_MAX || split_cost >= LUMO_PART_COST_MAX)
        return mask;
    bool drop = false;
    switch (lumo_block_rules(speed).i_rect_after_split) {
    case LUMO_RECT_DROP_CHEAPER:
        drop = none_cost < split_cost;
        break;
    case LUMO_RECT_DROP_5PCT:
        // With none_cost = 100, split_cost must exceed 105 for the rectangles to be dropped.
        drop = (double)none_cost * 1.05 < (double)split_cost;
        break;
    case LUMO_RECT_DROP_EIGHTH:
        drop = none_cost + none_cost / 8 < split_cost;
        break;
    default:
        break;
    }
    return drop ? mask & ~LUMO_PART_RECT_ALL : mask;
}

uint32_t lumo_inter_prune_before_rect(uint32_t mask, int w, int speed, uint64_t flags, int b_leaf,
                                      int b_none_done, int b_split_done, int64_t best, int64_t lambda)
{
    if (lumo_sf_has(flags, LUMO_SF_NO_RECT) && (b_none_done || b_split_done))
        mask &= ~LUMO_PART_RECT_ALL;
    if (w == 8 && (b_none_done || b_split_done)) {
        const lumo_block_rules_t r = lumo_block_rules(speed);
        // Leaf blocks use their own factor. Like the intra rule, a factor of 0 disables it.
        const int64_t k = b_leaf ? r.i_small_rect_leaf : r.i_small_rect_inter;
        if (best < k * lambda + 0x50000)
            mask &= ~(HORZ | VERT);
    }
    return mask;
}

uint32_t lumo_inter_prune_after_hv(uint32_t mask, int best_partition, uint64_t flags, int speed,
                                   int b_beat_split, int b_textured)
{
    const lumo_block_rules_t r = lumo_block_rules(speed);
    if (!r.b_ext_rect)
        return mask & ~LUMO_PART_RECT_EXT;
    // Flags are passed as 0, so LUMO_SF_NO_EXT_RECT is still applied below even when the winner
    // rule is skipped.
    if (r.b_hv_winner || (r.b_hv_winner_textured && b_beat_split && b_textured))
        mask = lumo_part_prune_after_hv(mask, best_partition, 0);
    if (lumo_sf_has(flags, LUMO_SF_NO_EXT_RECT))
        mask &= ~LUMO_PART_RECT_EXT;
    return mask;
}
