// Decisions a frame takes as a whole once its superblocks are coded.
#include "encoder/frame_decide.h"

#include <algorithm>
#include <cstdio>

#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/syntax.h"

// Both costs are on the same scale: coded SSE shifted by 11 plus the rate-times-lambda term,
// against shown SSE shifted by 11. Example: d = 1000, rate = 0, lambda = 512 gives r = 81920; the
// rate term is (41943040 + 256) >> 9 = 81920, so i_coded = 2129920. With d_shown = 1000, i_shown =
// 2048000.
lumo_overlay_costs_t lumo_overlay_costs(const uint64_t sse_coded[3], double rate, int64_t lambda,
                                        const uint64_t sse_shown[3])
{
    const int64_t d = (int64_t)(sse_coded[0] + sse_coded[1] + sse_coded[2]);
    const int64_t d_shown = (int64_t)(sse_shown[0] + sse_shown[1] + sse_shown[2]);
    // the coded overlay also pays for its frame header and the frame's share of everything the
    // per-SB estimate does not see: 160 bits
    const int64_t r = (int64_t)rate + 81920;
    lumo_overlay_costs_t c;
    // lambda below 1 is treated as 1, so the rate term is never zero or negative.
    c.i_coded = 2048 * d + ((r * std::max<int64_t>(lambda, 1) + 256) >> 9);
    c.i_shown = d_shown << 11;
    return c;
}

int lumo_overlay_decide(lumo_frame_enc_t *fe, const lumo_fe_plane_t rec[3])
{
    // Both costs are reset first, so a failed search leaves them at -1.
    fe->i_overlay_cost[0] = fe->i_overlay_cost[1] = -1;
    // the hidden copy is the reference of the overlay's own display number
    int slot = -1;
    for (int r = 0; r < LUMO_REFS_PER_FRAME && slot < 0; r++) {
        const int s = fe->hdr.i_ref_frame_idx[r] & 7;
        // The reference must be active in i_ref_mask, have planes, and carry the current frame's
        // display number. The first reference in order that qualifies wins.
        if ((fe->i_ref_mask >> r & 1) && fe->refs[s].p_plane[0] && fe->i_ref_poc[s] == fe->i_poc)
            slot = s;
    }
    if (slot < 0) {
        lumo_log(stderr, "Error: Can't find overlay frame ref for poc %d\n", fe->i_poc);
        return -1;
    }
    const lumo_recon_ref_t &alt = fe->refs[slot];
    // Zero-initialised, so planes beyond i_planes add 0 to the three-plane sums in
    // lumo_overlay_costs.
    uint64_t sse[3] = {}, sse_alt[3] = {};
    for (int p = 0; p < fe->i_planes; p++) {
        const lumo_fe_plane_t &s = fe->src[p];
        sse[p] = fe->p_dsp->dist.sse(s.p, s.i_stride, rec[p].p, rec[p].i_stride, s.i_w, s.i_h);
        sse_alt[p] = fe->p_dsp->dist.sse(s.p, s.i_stride, alt.p_plane[p], alt.i_stride[p], s.i_w, s.i_h);
    }
    const lumo_overlay_costs_t c = lumo_overlay_costs(sse, fe->frame_stats.d_rate, fe->i_lambda, sse_alt);
    fe->i_overlay_cost[0] = c.i_coded, fe->i_overlay_cost[1] = c.i_shown;
    // -1 means either that the overlay is not shown or the error above; otherwise the returned
    // value is the hidden copy's slot.
    return lumo_overlay_shows(c) ? slot : -1;
}

lumo_scc_choice_t lumo_scc_choose(const lumo_scc_use_t &use, int b_intrabc, int b_screen_content_tools,
                                  int mi_cols, int mi_rows)
{
    // The choice starts from the inputs and can only turn tools off; rec_state defaults to 1.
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
    // The frame's tool level is the highest of any row context, and its area is the sum over all
    // of them.
    for (int i = 0; i < fe->i_rows_ctx; i++) {
        use.i_tool = std::max<int>(use.i_tool, fe->p_rows[i].stats.i_scc_tool);
        use.i_area += fe->p_rows[i].stats.i_pal_ibc_area;
    }
    lumo_frame_hdr_t &h = fe->hdr;
    const lumo_scc_choice_t c =
        lumo_scc_choose(use, h.b_allow_intrabc, h.b_allow_screen_content_tools, fe->i_mi_cols, fe->i_mi_rows);
    // Returns true only when intrabc was allowed and this decision turned it off.
    const bool ibc_off = h.b_allow_intrabc && !c.b_intrabc;
    h.b_allow_intrabc = c.b_intrabc;
    h.b_allow_screen_content_tools = c.b_screen_content_tools;
    fe->i_rec_scc_state = c.i_rec_state;
    return ibc_off;
}

// Starts from the weighted mean of all samples. It then repeatedly recentres on the samples within
// radius r and halves r. With r = 2046 the radii run 2046, 1023, ..., 7, 3, and it stops after the
// recentre at 3.
int32_t lumo_dominant_motion(const lumo_motion_sample_t *s, size_t n, int64_t threshold, int radius)
{
    int64_t w = 0, sx = 0, sy = 0;
    for (size_t i = 0; i < n; i++)
        w += s[i].i_weight, sx += (int64_t)s[i].i_weight * s[i].i_x, sy += (int64_t)s[i].i_weight * s[i].i_y;
    // No result when there is no weight or the total weight is under a tenth of threshold.
    if (w <= 0 || 10 * w < threshold)
        return 0;
    int64_t cx = sx / w, cy = sy / w;
    int64_t r = std::min(radius, 2046);
    for (;;) {
        int64_t wi = 0, ix = 0, iy = 0;
        for (size_t i = 0; i < n; i++) {
            const int64_t dx = s[i].i_x - cx, dy = s[i].i_y - cy;
            if (dx * dx + dy * dy <= r * r)
                wi += s[i].i_weight, ix += (int64_t)s[i].i_weight * s[i].i_x,
                    iy += (int64_t)s[i].i_weight * s[i].i_y;
        }
        // If too little weight lies inside the circle, the previous centre is kept.
        if (wi < w / 10 || wi == 0)
            break;
        cx = ix / wi, cy = iy / wi;
        if (r < 4)
            break;
        r >>= 1;
    }
    // cy goes in the high 16 bits and cx in the low 16, each truncated to int16. A centre of (0,
    // 0) packs to 0, which callers read as no result.
    return (int32_t)((uint32_t)(int16_t)cy << 16 | (uint32_t)(uint16_t)(int16_t)cx);
}

struct lumo_motion_samples_t {
    lumo_array_t<lumo_motion_sample_t> rows[4]; // per reference, the samples of every row context
    lumo_array_t<size_t> used[4];               // per reference and row context: samples so far
    lumo_array_t<lumo_motion_sample_t> all;     // one reference's samples of the frame, gathered
    // Number of row contexts; rows[k] holds i_rows slices of i_cap samples each.
    int i_rows;
    size_t i_cap; // samples a row context holds (one per 4x4 unit of an SB row, twice)
    int i_ref[4]; // reference (LAST + i) of each store entry, 0 unused
};

int lumo_motion_samples_open(lumo_frame_enc_t *fe)
{
    if (!fe->cfg.b_motion_samples)
        return 0;
    auto *m = lumo_new<lumo_motion_samples_t>();
    if (!m)
        return -1;
    m->i_rows = fe->i_rows_ctx;
    // Example: i_sb_mi = 16, i_sb_cols = 10 gives 16 * 16 * 10 * 2 = 5120 samples per row context.
    m->i_cap = (size_t)fe->i_sb_mi * fe->i_sb_mi * fe->i_sb_cols * 2;
    // Reserves enough for every slot of every row, so lumo_motion_samples_end can push without
    // growing.
    bool ok = m->all.reserve(m->i_cap * (size_t)m->i_rows);
    for (int r = 0; ok && r < 4; r++)
        ok = m->rows[r].resize(m->i_cap * (size_t)m->i_rows) && m->used[r].assign((size_t)m->i_rows, 0);
    if (!ok) {
        lumo_delete(m);
        return -1;
    }
    fe->p_samples = m;
    return 0;
}

void lumo_motion_samples_close(lumo_frame_enc_t *fe)
{
    // Clearing the pointer makes begin, add and end skip work until the next open.
    lumo_delete(fe->p_samples);
    fe->p_samples = nullptr;
}

void lumo_motion_samples_begin(lumo_frame_enc_t *fe)
{
    // Cleared even when no store exists, so no stale motion survives into this frame.
    fe->i_gmv_count = 0;
    lumo_motion_samples_t *m = fe->p_samples;
    if (!m)
        return;
    // the frame's first four references
    int k = 0;
    for (int r = 0; r < 4; r++)
        m->i_ref[r] = 0;
    // Intra frames leave all four entries 0, so nothing is collected.
    for (int r = 0; r < LUMO_REFS_PER_FRAME && k < 4; r++)
        if (!fe->hdr.d.b_frame_is_intra && (fe->i_ref_mask >> r & 1))
            m->i_ref[k++] = LUMO_LAST_FRAME + r;
    // Must run before any lumo_motion_samples_add for the frame, since add appends at used.
    for (int r = 0; r < 4; r++)
        std::fill(m->used[r].begin(), m->used[r].end(), 0);
}

namespace {

void add_block(lumo_motion_samples_t *m, int row, const lumo_block_rec_t *b, int mi_rows, int mi_cols)
{
    if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b) || b->i_mi_row >= mi_rows || b->i_mi_col >= mi_cols)
        return;
    // Weight is the area in 4x4 units: a 16x8 block gives 4 * 2 = 8.
    const int32_t w = (lumo_block_w(b->i_bsize) >> 2) * (lumo_block_h(b->i_bsize) >> 2);
    for (int k = 0; k < 4; k++) {
        if (!m->i_ref[k])
            continue;
        for (int j = 0; j < 2; j++) {
            if (b->i_ref[j] != m->i_ref[k])
                continue;
            size_t &u = m->used[k][(size_t)row];
            // Once a row slice is full, further samples for it are dropped.
            if (u < m->i_cap)
                m->rows[k][(size_t)row * m->i_cap + u++] = {(int16_t)lumo_mv_x(b->i_mv[j]),
                                                            (int16_t)lumo_mv_y(b->i_mv[j]), w};
            // Stops at the first match, so a block naming the same reference twice is counted
            // once.
            break;
        }
    }
}

void add_node(lumo_motion_samples_t *m, int row, const lumo_sb_tree_t *n, int mi_row, int mi_col, int mi_rows,
              int mi_cols)
{
    const int p = n->i_partition;
    if (p >= LUMO_PARTITION_TYPES || mi_row >= mi_rows || mi_col >= mi_cols)
        return;
    if (p == LUMO_PARTITION_SPLIT) {
        // Half the block width in 4x4 units: a 64-wide node gives 8. Child i sits at row (i >> 1)
        // and column (i & 1).
        const int half = lumo_block_w(n->i_bsize) >> 3;
        for (int i = 0; i < 4; i++)
            if (n->p_child[i])
                add_node(m, row, n->p_child[i], mi_row + (i >> 1) * half, mi_col + (i & 1) * half, mi_rows,
                         mi_cols);
        return;
    }
    lumo_part_block_t pos[4];
    // Visits the nb blocks this partition yields at this position, skipping null entries.
    const int nb = lumo_syntax_partition_blocks(p, n->i_bsize, mi_row, mi_col, mi_rows, mi_cols, pos);
    for (int i = 0; i < nb; i++)
        if (n->p_blocks[i])
            add_block(m, row, n->p_blocks[i], mi_rows, mi_cols);
}

} // namespace

void lumo_motion_samples_add(lumo_frame_enc_t *fe, int row_ctx, const lumo_sb_tree_t *root, int mi_row,
                             int mi_col)
{
    // row_ctx selects which slice of each store entry the samples go to.
    if (fe->p_samples && !fe->hdr.d.b_frame_is_intra)
        add_node(fe->p_samples, row_ctx, root, mi_row, mi_col, fe->i_mi_rows, fe->i_mi_cols);
}

void lumo_motion_samples_end(lumo_frame_enc_t *fe)
{
    fe->i_gmv_count = 0;
    lumo_motion_samples_t *m = fe->p_samples;
    if (!m || fe->hdr.d.b_frame_is_intra)
        return;
    lumo_array_t<lumo_motion_sample_t> &all = m->all; // room for every sample reserved at open
    for (int k = 0; k < 4; k++) {
        if (!m->i_ref[k])
            continue;
        all.clear();
        // Samples are gathered in row-context order, then in insertion order within each row.
        for (int r = 0; r < m->i_rows; r++)
            for (size_t i = 0; i < m->used[k][(size_t)r]; i++)
                all.push_reserved(m->rows[k][(size_t)r * m->i_cap + i]);
        // The threshold is the frame's mi count, so samples weighing less than a tenth of it give
        // no motion. The radius is the smaller luma dimension.
        const int32_t v = lumo_dominant_motion(all.data(), all.size(), (int64_t)fe->i_mi_cols * fe->i_mi_rows,
                                               std::min(fe->src[0].i_w, fe->src[0].i_h));
        if (v) {
            // Only nonzero results are stored, together with the display number of that
            // reference's slot.
            const int slot = fe->hdr.i_ref_frame_idx[m->i_ref[k] - LUMO_LAST_FRAME] & 7;
            fe->i_gmv_poc[fe->i_gmv_count] = fe->i_ref_poc[slot];
            fe->i_gmv[fe->i_gmv_count++] = v;
        }
    }
}

lumo_gm_t lumo_gm_translation(int32_t packed, int b_hp)
{
    lumo_gm_t g{};
    g.i_type = LUMO_WM_IDENTITY;
    for (int i = 0; i < 6; i++)
        g.i_params[i] = i == 2 || i == 5 ? 1 << 16 : 0;
    const int y = std::clamp<int>(lumo_mv_y(packed), -512, 512),
              x = std::clamp<int>(lumo_mv_x(packed), -512, 512);
    if (!x && !y)
        return g;
    g.i_type = LUMO_WM_TRANSLATION;
    // whole-model precision is 1/65536 pel: eighth pels shift by 13, quarter pels (halved) by 14
    g.i_params[0] = b_hp ? y * (1 << 13) : (y / 2) * (1 << 14);
    g.i_params[1] = b_hp ? x * (1 << 13) : (x / 2) * (1 << 14);
    return g;
}

void lumo_gm_from_first_pass(lumo_frame_enc_t *fe, lumo_frame_hdr_t *h, const int *poc, const int32_t *mv,
                             int n)
{
    if (h->d.b_frame_is_intra)
        return;
    // Each entry goes to the first active reference whose display number matches. Entries that
    // match nothing are logged and skipped, and a later entry for the same reference overwrites an
    // earlier one.
    for (int i = 0; i < n; i++) {
        int ref = -1;
        for (int r = 0; r < LUMO_REFS_PER_FRAME && ref < 0; r++)
            if ((fe->i_ref_mask >> r & 1) && fe->i_ref_poc[h->i_ref_frame_idx[r] & 7] == poc[i])
                ref = r;
        if (ref < 0) {
            lumo_log(stderr, "POC %d can't find ref %d in pass2!", fe->i_poc, poc[i]);
            continue;
        }
        h->gm[LUMO_LAST_FRAME + ref] = lumo_gm_translation(mv[i], h->b_allow_high_precision_mv);
    }
}
