// Motion estimation: integer-pel search by one of eight methods, then sub-pel refinement, for
// the block decision, the lookahead analysis and the temporal filter.
#pragma once

#include <cstddef>
#include <cstdint>

struct lumo_dist_fns_t;
struct lumo_mc_fns_t;
struct lumo_mv_costs_t;

enum lumo_me_caller_e { LUMO_ME_LOOKAHEAD = 3, LUMO_ME_BLOCK = 5, LUMO_ME_TFILTER = 6 };

// Vectors never reach further than this around the predictor, in eighth pels.
constexpr int LUMO_ME_WINDOW = 0x3FF0;
// Blocks may reach this far beyond the picture edges, in pels.
constexpr int LUMO_ME_BORDER = 128;
// Lowest vector component, in eighth pels.
constexpr int LUMO_ME_MV_MIN = -8184;
// Candidates method 3 and 4 keep from their rings.
constexpr int LUMO_ME_CANDIDATES = 20;

// Kernels the search reads.
struct lumo_me_kernels_t {
    const lumo_dist_fns_t *p_dist;
    const lumo_mc_fns_t *p_mc;
};

// One search: filled by the caller, result written by lumo_motion_search.
struct lumo_me_params_t {
    int i_range;  // integer search range in pels
    int i_method; // 0..7
    int i_caller; // lumo_me_caller_e
    int i_level;  // ME level 0..6: sub-pel stages and start-point policy
    int i_mv_min_x, i_mv_max_x, i_mv_min_y, i_mv_max_y; // inclusive limits, eighth pels
    int i_w, i_h;                                       // block size, 4..128 each
    const uint8_t *p_src;                               // source block
    ptrdiff_t i_src_stride;
    const uint8_t *p_ref; // reference at the block's co-located position; readable wherever the
                          // limits let the block go, plus the 3/4-sample filter footprint
    ptrdiff_t i_ref_stride;
    int32_t i_pred;                    // predictor, packed (y << 16) | (x & 0xFFFF), eighth pels
    int i_lambda;                      // lambda_me of the MV rate
    const lumo_mv_costs_t *p_mv_costs; // MV rate tables; null: |dx| + |dy| to the predictor
    int b_allow_hp;                    // eighth-pel stage allowed (level 3 and up)
    int b_subpel_sad;                  // sub-pel variant A (full SAD); otherwise B (variance)
    int b_extended; // extended search: the MV rate enters the integer search (levels above 2)

    int32_t i_best_mv;   // result, eighth pels, packed
    int64_t i_best_cost; // its cost by the last stage's measure
    int b_found;         // 0 when no start point lay inside the limits
};

// Default method of a level (the speed record's i_me_level; 2 for 0 and 1, 3 above), the method
// a range forces (1 when the range is above 8 and at most 32, 0 at 8 and below), and the lookahead
// and temporal-filter methods.
int lumo_me_method(int level, int range);
int lumo_me_helper_method(int level, int b_tfilter);
// lambda_me of a qindex.
int lumo_me_lambda(int qindex);

// Limits that keep a w x h block at luma position (x, y) of a picture of pic_w x pic_h inside the
// padded reference and within the window around the predictor.
void lumo_me_set_limits(lumo_me_params_t *p, int x, int y, int pic_w, int pic_h);

// The MV rate of a vector (eighth pels) in the search's units.
int64_t lumo_me_mv_cost(const lumo_me_params_t *p, int32_t mv);

// Integer search from the zero vector, the predictor and the n_starts extra start vectors
// (packed, eighth pels), then sub-pel refinement. Returns 0, or -1 ("No initial mv found!") when
// no start lies inside the limits.
int lumo_motion_search(const lumo_me_kernels_t *k, lumo_me_params_t *p, const int32_t *starts, int n_starts);

// Cost measures of a vector (eighth pels) for tests and callers that compare vectors the way the
// search does: full SAD, and the variance of the prediction error.
uint64_t lumo_me_sad(const lumo_me_kernels_t *k, const lumo_me_params_t *p, int32_t mv);
uint64_t lumo_me_var(const lumo_me_kernels_t *k, const lumo_me_params_t *p, int32_t mv);
