// Search rules of the intra block mode decision that do not depend on pixels: the order in
// which angle deltas are tried, and the alpha walk and sign combination of chroma-from-luma.
// Costs are J = 128 * D + ((lambda * R + 256) >> 9); LUMO_MODE_COST_MAX marks "not tried".
#pragma once

#include <cstdint>

constexpr int64_t LUMO_MODE_COST_MAX = 0x1FFFFFFFFFFFFFFFLL;

// x * num / den for a running best cost; LUMO_MODE_COST_MAX stays unbounded.
int64_t lumo_mode_bound(int64_t best, int num, int den);

// Angle deltas around a directional mode whose delta-0 cost is c0: -2 and +2, then -3 and -1
// when 1.25 times the best cost so far reaches the -2 cost, and +1 and +3 likewise with the +2
// cost (-1 and +1 also when it reaches c0). try_delta evaluates one delta (and may lower *best,
// which the 1.25 rule reads after -2 and +2) and returns its cost.
void lumo_angle_delta_search(int64_t c0, const int64_t *best, int64_t (*try_delta)(void *opaque, int delta),
                             void *opaque);

// Alpha walk of one chroma-from-luma plane. cost(opaque, alpha, out) fills out[o], the plane's
// cost with that alpha in the joint-sign context where the other plane's sign is o (0 zero, 1
// negative, 2 positive), or returns false when the alpha cannot be coded. Magnitudes 1, 2, ...
// 16 are tried with both signs; from the third step on only the sign that has won at least as
// many steps as the other (both on a tie). The walk ends when a step's best has been above the
// previous step's best for the limit-th time. best[s][o] and alpha[s][o] keep the cheapest
// alpha of each sign s in each context o; sign 0 is the zero alpha (zero_cost in every
// context). Returns the number of alphas tried.
struct lumo_cfl_plane_t {
    int64_t best[3][3];
    int alpha[3][3];
};
int lumo_cfl_alpha_walk(int limit, int64_t zero_cost, bool (*cost)(void *opaque, int alpha, int64_t out[3]),
                        void *opaque, lumo_cfl_plane_t *out);

// Cheapest joint-sign combination of the two planes (both zero excluded): plane costs plus
// sign_cost[su * 3 + sv - 1]; the first in sign order on ties. Returns its cost
// (LUMO_MODE_COST_MAX when no combination has both planes) and the alphas in *au, *av.
int64_t lumo_cfl_pick(const lumo_cfl_plane_t *u, const lumo_cfl_plane_t *v, const int64_t sign_cost[8],
                      int *au, int *av);
