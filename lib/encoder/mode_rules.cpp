/*
 * Pixel-free rules of the intra mode search, driven by caller callbacks that evaluate one
 * candidate each. lumo_angle_delta_search picks which angle deltas to try from the costs the
 * callback returns. lumo_cfl_alpha_walk fills one lumo_cfl_plane_t per chroma plane. lumo_cfl_pick
 * then combines two such tables with the joint-sign cost. All costs use LUMO_MODE_COST_MAX as
 * "nothing tried", which lumo_mode_bound passes through unchanged.
 */
#include "encoder/mode_rules.h"

#include <algorithm>

int64_t lumo_mode_bound(int64_t best, int num, int den)
{
    // Costs at or above half the maximum return the maximum, so the product cannot overflow.
    // Example with 5/4: best 400 gives 400 + 400 * 1 / 4 = 500.
    return best >= LUMO_MODE_COST_MAX / 2 ? LUMO_MODE_COST_MAX : best + best * (num - den) / den;
}

void lumo_angle_delta_search(int64_t c0, const int64_t *best, int64_t (*try_delta)(void *opaque, int delta),
                             void *opaque)
{
    const int64_t cm2 = try_delta(opaque, -2);
    const int64_t cp2 = try_delta(opaque, 2);
    // Read only after both ±2 tries, because try_delta may have lowered *best.
    const int64_t reach = lumo_mode_bound(*best, 5, 4);
    const bool lo = reach >= cm2, hi = reach >= cp2, mid = reach >= c0;
    if (lo)
        try_delta(opaque, -3);
    if (lo || mid)
        try_delta(opaque, -1);
    if (hi || mid)
        try_delta(opaque, 1);
    if (hi)
        try_delta(opaque, 3);
}

int lumo_cfl_alpha_walk(int limit, int64_t zero_cost, bool (*cost)(void *opaque, int alpha, int64_t out[3]),
                        void *opaque, lumo_cfl_plane_t *out)
{
    for (int o = 0; o < 3; o++) {
        out->best[0][o] = zero_cost, out->alpha[0][o] = 0;
        for (int sg = 1; sg < 3; sg++)
            out->best[sg][o] = LUMO_MODE_COST_MAX, out->alpha[sg][o] = 0;
    }
    int wins[3] = {0, 0, 0}, worse = 0, tried = 0;
    int64_t prev = LUMO_MODE_COST_MAX;
    // Sign index 1 holds negative alphas and 2 positive ones. wins[] counts the steps each sign
    // gave the cheapest cost, so from magnitude 3 on a sign behind the other is skipped.
    for (int m = 1; m <= 16; m++) {
        int64_t step = LUMO_MODE_COST_MAX;
        int step_sign = 0;
        for (int sg = 1; sg <= 2; sg++) {
            if (m >= 3 && wins[sg] < wins[3 - sg])
                continue;
            const int a = sg == 1 ? -m : m;
            int64_t c[3];
            tried++;
            if (!cost(opaque, a, c))
                continue;
            for (int o = 0; o < 3; o++) {
                if (c[o] < out->best[sg][o])
                    out->best[sg][o] = c[o], out->alpha[sg][o] = a;
                if (c[o] < step)
                    step = c[o], step_sign = sg;
            }
        }
        if (step_sign)
            wins[step_sign]++;
        // prev is the maximum on the first step and after a step where nothing could be coded. A
        // step with nothing coded keeps step at the maximum and so counts as worse.
        if (prev != LUMO_MODE_COST_MAX && step > prev && ++worse >= limit)
            break;
        prev = step;
    }
    return tried;
}

int64_t lumo_cfl_pick(const lumo_cfl_plane_t *u, const lumo_cfl_plane_t *v, const int64_t sign_cost[8],
                      int *au, int *av)
{
    int64_t best = LUMO_MODE_COST_MAX;
    *au = *av = 0;
    for (int su = 0; su < 3; su++)
        for (int sv = 0; sv < 3; sv++) {
            if (!su && !sv)
                continue;
            // Each plane's context is the other plane's sign, so the two tables are indexed with
            // the signs swapped.
            const int64_t cu = u->best[su][sv], cv = v->best[sv][su];
            if (cu == LUMO_MODE_COST_MAX || cv == LUMO_MODE_COST_MAX)
                continue;
            // The (0,0) pair is skipped, so indices run 0..7. Example: su 1, sv 0 gives 3 - 1 = 2.
            const int64_t c = cu + cv + sign_cost[su * 3 + sv - 1];
            if (c < best)
                best = c, *au = u->alpha[su][sv], *av = v->alpha[sv][su];
        }
    return best;
}
