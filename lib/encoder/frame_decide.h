// Decisions a frame takes as a whole once its superblocks are coded.
#pragma once

#include <cstdint>

#include "encoder/frame_enc.h"

// The two costs of an overlay: written as coded (its squared errors against the source per plane,
// its estimated rate in 1/512 bits and the frame's Lagrange weight) against its hidden copy shown
// again (that picture's squared errors). The overlay is written unless showing costs less.
struct lumo_overlay_costs_t {
    int64_t i_coded;
    int64_t i_shown;
};
lumo_overlay_costs_t lumo_overlay_costs(const uint64_t sse_coded[3], double rate, int64_t lambda,
                                        const uint64_t sse_shown[3]);
inline bool lumo_overlay_shows(const lumo_overlay_costs_t &c)
{
    return c.i_shown < c.i_coded;
}

// The overlay decision at the end of an overlay fe codes (fe->b_overlay_choice): rec is its
// filtered picture. Returns the slot whose picture is shown instead, or -1 when the coded overlay
// is written (also when no reference has its display number: "Error: Can't find overlay frame
// ref for poc %d\n"). fe->i_overlay_cost receives both costs.
int lumo_overlay_decide(lumo_frame_enc_t *fe, const lumo_fe_plane_t rec[3]);
