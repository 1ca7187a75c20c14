// Decisions a frame takes as a whole once its superblocks are coded.
#include "encoder/frame_decide.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"

lumo_overlay_costs_t lumo_overlay_costs(const uint64_t sse_coded[3], double rate, int64_t lambda,
                                        const uint64_t sse_shown[3])
{
    const int64_t d = (int64_t)(sse_coded[0] + sse_coded[1] + sse_coded[2]);
    const int64_t d_shown = (int64_t)(sse_shown[0] + sse_shown[1] + sse_shown[2]);
    // the coded overlay also pays for its frame header and the frame's share of everything the
    // per-SB estimate does not see: 160 bits
    const int64_t r = (int64_t)rate + 81920;
    lumo_overlay_costs_t c;
    c.i_coded = 2048 * d + ((r * std::max<int64_t>(lambda, 1) + 256) >> 9);
    c.i_shown = d_shown << 11;
    return c;
}

int lumo_overlay_decide(lumo_frame_enc_t *fe, const lumo_fe_plane_t rec[3])
{
    fe->i_overlay_cost[0] = fe->i_overlay_cost[1] = -1;
    // the hidden copy is the reference of the overlay's own display number
    int slot = -1;
    for (int r = 0; r < LUMO_REFS_PER_FRAME && slot < 0; r++) {
        const int s = fe->hdr.i_ref_frame_idx[r] & 7;
        if ((fe->i_ref_mask >> r & 1) && fe->refs[s].p_plane[0] && fe->i_ref_poc[s] == fe->i_poc)
            slot = s;
    }
    if (slot < 0) {
        lumo_log(stderr, "Error: Can't find overlay frame ref for poc %d\n", fe->i_poc);
        return -1;
    }
    const lumo_recon_ref_t &alt = fe->refs[slot];
    uint64_t sse[3] = {}, sse_alt[3] = {};
    for (int p = 0; p < fe->i_planes; p++) {
        const lumo_fe_plane_t &s = fe->src[p];
        sse[p] = fe->p_dsp->dist.sse(s.p, s.i_stride, rec[p].p, rec[p].i_stride, s.i_w, s.i_h);
        sse_alt[p] = fe->p_dsp->dist.sse(s.p, s.i_stride, alt.p_plane[p], alt.i_stride[p], s.i_w, s.i_h);
    }
    const lumo_overlay_costs_t c = lumo_overlay_costs(sse, fe->frame_stats.d_rate, fe->i_lambda, sse_alt);
    fe->i_overlay_cost[0] = c.i_coded, fe->i_overlay_cost[1] = c.i_shown;
    return lumo_overlay_shows(c) ? slot : -1;
}
