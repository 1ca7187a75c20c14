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

lumo_scc_choice_t lumo_scc_choose(const lumo_scc_use_t &use, int b_intrabc, int b_screen_content_tools,
                                  int mi_cols, int mi_rows)
{
    lumo_scc_choice_t c{b_intrabc, b_screen_content_tools, 1};
    if (!b_screen_content_tools)
        return c;
    if (use.i_tool <= 1)
        c.b_intrabc = 0;
    if (use.i_tool == 0)
        c.b_screen_content_tools = 0;
    // strictly more than 5 % of the frame
    c.i_rec_state = 20 * use.i_area > (int64_t)mi_cols * mi_rows ? 2 : 1;
    return c;
}

bool lumo_scc_decide(lumo_frame_enc_t *fe)
{
    lumo_scc_use_t use{0, 0};
    for (int i = 0; i < fe->i_rows_ctx; i++) {
        use.i_tool = std::max<int>(use.i_tool, fe->p_rows[i].stats.i_scc_tool);
        use.i_area += fe->p_rows[i].stats.i_pal_ibc_area;
    }
    lumo_frame_hdr_t &h = fe->hdr;
    const lumo_scc_choice_t c =
        lumo_scc_choose(use, h.b_allow_intrabc, h.b_allow_screen_content_tools, fe->i_mi_cols, fe->i_mi_rows);
    const bool ibc_off = h.b_allow_intrabc && !c.b_intrabc;
    h.b_allow_intrabc = c.b_intrabc;
    h.b_allow_screen_content_tools = c.b_screen_content_tools;
    fe->i_rec_scc_state = c.i_rec_state;
    return ibc_off;
}
