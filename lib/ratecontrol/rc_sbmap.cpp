// The mbtree superblock map.
#include "ratecontrol/rc_sbmap.h"

#include <algorithm>
#include <cmath>

#include "ratecontrol/rc_rules.h"

namespace {

// Visible area of superblock (c, r) in luma samples.
double visible_area(const lumo_rc_mbtree_in_t *in, int c, int r)
{
    const int w = std::min(in->i_sb_size, in->i_width - c * in->i_sb_size);
    const int h = std::min(in->i_sb_size, in->i_height - r * in->i_sb_size);
    return (double)std::max(w, 1) * std::max(h, 1);
}

// Whether the superblock's centre lies in the caption band: rows 85 % to 95 % of the picture,
// columns 5 % to 95 %.
bool in_caption_band(const lumo_rc_mbtree_in_t *in, int c, int r)
{
    const double x = (c + 0.5) * in->i_sb_size, y = (r + 0.5) * in->i_sb_size;
    return y >= 0.85 * in->i_height && y < 0.95 * in->i_height && x >= 0.05 * in->i_width &&
           x < 0.95 * in->i_width;
}

} // namespace

void lumo_rc_mbtree_map(const lumo_rc_mbtree_in_t *in, uint8_t *qp)
{
    const int n = in->i_sb_cols * in->i_sb_rows;
    // propagation and texture per pixel, so that partial superblocks at the edges compare;
    // computed again where used rather than kept, so the map needs no memory of its own
    auto prop_of = [in](int i) {
        return (double)in->p_prop[i] / visible_area(in, i % in->i_sb_cols, i / in->i_sb_cols);
    };
    auto cost_of = [in](int i) {
        return in->p_sb_cost
                   ? (double)in->p_sb_cost[i] / visible_area(in, i % in->i_sb_cols, i / in->i_sb_cols)
                   : 0;
    };
    double u = 0, c_mean = 0, c_min = 1e300, c_max = -1e300;
    for (int i = 0; i < n; i++) {
        const double c = cost_of(i);
        u += prop_of(i);
        c_mean += c;
        c_min = std::min(c_min, c);
        c_max = std::max(c_max, c);
    }
    u /= n;
    c_mean /= n;
    const double k = lumo_rc_mbtree_scale(in->i_qp, in->b_idr);
    const bool texture = in->b_texture && !in->b_idr && in->p_sb_cost;
    for (int i = 0; i < n; i++) {
        const int col = i % in->i_sb_cols, row = i / in->i_sb_cols;
        double off = lumo_rc_mbtree_offset(prop_of(i), u, k);
        if (texture)
            off += lumo_rc_texture_offset(in->i_type, k, cost_of(i), c_mean, c_min, c_max);
        int q = (int)std::lround(in->i_qp + off);
        const bool caption = in->b_caption_improve && in_caption_band(in, col, row);
        if (caption)
            q = lumo_rc_caption_qp(q);
        int lo, hi;
        lumo_rc_mbtree_bounds(in->i_qp, in->i_qp_min, in->i_qp_max, caption, &lo, &hi);
        qp[i] = (uint8_t)std::clamp(q, std::min(lo, hi), hi);
    }
}
