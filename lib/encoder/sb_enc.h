// Encode stage of one SB: row-context set-up, the intra search, rate-model adaptation and its
// propagation to the SB row below.
#pragma once

#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"

// Resets the row contexts for a new frame: cleared contexts, tile bounds, and the frame's
// default CDFs for the first SB row of every tile.
void lumo_sb_frame_setup(lumo_frame_enc_t *fe, const lumo_cdf_set_t *frame_cdf);

// Encode stage of SB (col, row) on a worker's search state. 0, or -1 on failure.
[[nodiscard]] int lumo_sb_encode(lumo_frame_enc_t *fe, lumo_search_t *s, int col, int row);
