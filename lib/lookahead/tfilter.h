// Temporal filter of hidden copies: the choice of neighbours in display order and the
// motion-compensated weighted average of a copy's picture with them, one stripe of 32x32 blocks
// at a time.
#pragma once

#include <cstdint>

struct lumo_frame_t;
struct lumo_settings_t;
struct lumo_dsp_t;

// Neighbour slots around the centre (slot 6); slots 0..5 and 7..12 hold neighbours or nothing.
constexpr int LUMO_TF_SLOTS = 13;
constexpr int LUMO_TF_CENTRE = 6;
// Side of a filter block in luma samples.
constexpr int LUMO_TF_BLOCK = 32;
// Neighbours an IDR or ARF centre takes at most, and a referenced-B centre.
constexpr int LUMO_TF_MAX_NEIGHBOURS = 12;
constexpr int LUMO_TF_BREF_NEIGHBOURS = 2;
// Similarity below which a walk for neighbours stops.
constexpr double LUMO_TF_MIN_SIM = 0.8;
// Centres planned below this QP are coded finely enough to keep their noise.
constexpr int LUMO_TF_MIN_QP = 41;

// What the filter knows of the configuration, fixed at open.
struct lumo_tf_cfg_t {
    int i_width, i_height; // luma
    int b_chroma;
    int i_shift_x, i_shift_y;
    int b_decay;      // decay mode where the centre is filtered (else strength mode)
    int b_one_vector; // the 32x32 vector serves the four quadrants
    int b_local_16;   // the 16x16 searches look only around the 32x32 vector
    int i_me_level, i_me_method, i_me_range;
    int i_reach_x, i_reach_y; // how far a block may reach beyond the picture, luma samples
    int i_stripes;            // stripes per picture
    const lumo_dsp_t *p_dsp;
};

// The centre's filter settings, taken from its plan and analysis when its jobs are queued.
struct lumo_tf_frame_t {
    int b_filter; // 0: the picture stays as it is
    int b_decay;  // decay mode, else strength mode
    int i_strength;
    float d_decay[3]; // decay factor u of each plane
    int i_centre_weight;
};

// Stripes of a picture of this height: 4 from 720 rows, 2 from 256, else 1.
int lumo_tf_stripe_count(int height);
// Block rows [*first, *end) of stripe s of n over a picture of this height.
void lumo_tf_stripe_rows(int height, int s, int n, int *first, int *end);

void lumo_tf_cfg_init(lumo_tf_cfg_t *c, const lumo_settings_t *p, const lumo_dsp_t *dsp);

// The settings of a centre: no filtering below QP 41 or for a centre that is not a hidden copy
// (its picture is the displayed one; "Temporal Filter Ref Error!" is printed then).
void lumo_tf_frame_setup(const lumo_tf_cfg_t *c, const lumo_frame_t *centre, lumo_tf_frame_t *t);

// Filters stripe s of slots[LUMO_TF_CENTRE]'s picture in place against the other filled slots
// (empty slots are null; hidden copies are passed over). Stripes may run at the same time: each
// reads and writes only its own rows of the centre, and the neighbours are only read.
void lumo_tf_filter_stripe(const lumo_tf_cfg_t *c, const lumo_tf_frame_t *t, lumo_frame_t *const *slots,
                           int s);

// Neighbours of the centre at list[c] among list[0 .. n) (display order, hidden copies included):
// slots[k] gets a list index or -1. b_idr: the centre is the batch's IDR (walks forward only);
// otherwise one walk goes back and one forward, alternating, up to max neighbours.
void lumo_tf_pick(lumo_frame_t *const *list, int n, int c, int b_idr, int max, int slots[LUMO_TF_SLOTS]);
