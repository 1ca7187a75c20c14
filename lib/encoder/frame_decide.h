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

// What the blocks of a frame under screen-content analysis used, from its row statistics: the
// largest tool (0 none, 1 palette, 2 intra block copy) and the palette and block-copy area in 4x4
// units.
struct lumo_scc_use_t {
    int i_tool;
    int64_t i_area;
};
// The frame's switches after it: block copy stays on only where a block used it, palette only where
// a block used palette or block copy; the reconstruction's screen-content state (2 when the area
// exceeds a twentieth of the frame's 4x4 units, else 1).
struct lumo_scc_choice_t {
    int b_intrabc;
    int b_screen_content_tools;
    int i_rec_state;
};
lumo_scc_choice_t lumo_scc_choose(const lumo_scc_use_t &use, int b_intrabc, int b_screen_content_tools,
                                  int mi_cols, int mi_rows);

// The screen-content decision of a frame fe codes with b_scc_decide, once every SB is encoded and
// before any is filtered: gathers the row statistics and sets the frame header's switches and
// fe->i_rec_scc_state. Returns true when intra block copy was switched off (the in-loop filters it
// kept off are to be set up again).
bool lumo_scc_decide(lumo_frame_enc_t *fe);

// One dominant-motion sample: a block's vector (eighth pels) and its area in 4x4 units.
struct lumo_motion_sample_t {
    int16_t i_x, i_y;
    int32_t i_weight;
};
// The dominant vector of a set of samples, packed (y << 16) | (x & 0xFFFF): 0 when their weight
// is below a tenth of threshold (the frame's 4x4 units); else, from the weighted mean, the mean of
// the samples within a radius (starting at min(radius, 2046), halved down to 4) while those
// weigh at least a tenth of the total.
int32_t lumo_dominant_motion(const lumo_motion_sample_t *s, size_t n, int64_t threshold, int radius);

// Sample store of a frame encoder (open: allocated when cfg.b_motion_samples; begin: emptied at
// frame start; add: the inter blocks of one SB's chosen tree, from its row context's worker; end:
// the dominant vectors into fe->i_gmv*).
int lumo_motion_samples_open(lumo_frame_enc_t *fe);
void lumo_motion_samples_close(lumo_frame_enc_t *fe);
void lumo_motion_samples_begin(lumo_frame_enc_t *fe);
void lumo_motion_samples_add(lumo_frame_enc_t *fe, int row_ctx, const lumo_sb_tree_t *root, int mi_row,
                             int mi_col);
void lumo_motion_samples_end(lumo_frame_enc_t *fe);

// Translation global motion of a vector (eighth pels, packed), each component clamped to +-512, at
// the frame's vector precision (b_hp: eighth pels, else quarter pels); parameter 0 is the vertical
// component, as AV1 reads a translation. A zero vector leaves the identity.
lumo_gm_t lumo_gm_translation(int32_t packed, int b_hp);

// The first pass's vectors of the frame into its header's global motion (frame set-up): each pair
// goes to the enabled reference of its display number; a display number no reference holds prints
// "POC %d can't find ref %d in pass2!" and is skipped.
void lumo_gm_from_first_pass(lumo_frame_enc_t *fe, lumo_frame_hdr_t *h, const int *poc, const int32_t *mv,
                             int n);
