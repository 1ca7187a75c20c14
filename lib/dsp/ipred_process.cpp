// The complete AV1 intra prediction of one transform block: edge preparation from the
// reconstructed neighbours, edge filtering and upsampling, then the mode's predictor.
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "dsp/ipred.h"

namespace {

// Edge buffers hold AboveRow / LeftCol from index -16 so that upsampling (index -2) and vector
// loads before the corner stay inside; 2 * 128 upsampled samples would be the most ever needed.
constexpr int EDGE_PAD = 16;
// 16 bytes before the edge, room for 2 * 129 samples, and 32 bytes after for fill_edge's 8-byte
// overrun and vector reads past the end.
constexpr int EDGE_LEN = EDGE_PAD + 2 * LUMO_IPRED_MAX_EDGE + 32;

struct edges_t {
    alignas(32) uint8_t above_mem[EDGE_LEN];
    alignas(32) uint8_t left_mem[EDGE_LEN];
    // Starting 16 bytes in keeps indices -1 (corner) and -2 (first upsampled sample) inside the
    // array.
    uint8_t *above() { return above_mem + EDGE_PAD; }
    uint8_t *left() { return left_mem + EDGE_PAD; }
};

inline int min_i(int a, int b)
{
    return a < b ? a : b;
}

// Edges are short (at most 128 samples): fixed-size 8-byte moves inline where a library call of
// a variable length would cost more than the copy.
inline void copy_edge(uint8_t *dst, const uint8_t *src, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        __builtin_memcpy(dst + i, src + i, 8);
    for (; i < n; i++)
        dst[i] = src[i];
}

// dst[from..to-1] = v; whole 8-byte stores, so up to 7 bytes past `to` are written too (the edge
// buffers leave room for them).
inline void fill_edge(uint8_t *dst, int from, int to, uint8_t v)
{
    // The multiply replicates v into all 8 bytes, so each memcpy stores 8 copies of v.
    const uint64_t v8 = v * 0x0101010101010101ull;
    for (int i = from; i < to; i += 8)
        __builtin_memcpy(dst + i, &v8, 8);
}

// AboveRow[-1..w+h-1] and LeftCol[-1..w+h-1] from the plane, with the AV1 substitutions for
// missing neighbours: the other edge's nearest sample, or 127 / 129 / 128 when neither exists.
void load_edges(edges_t *e, const lumo_ipred_block_t *b)
{
    // Each edge holds n = w + h samples, 128 for a 64x64 block.
    const int w = b->i_w, h = b->i_h, n = w + h;
    const ptrdiff_t st = b->i_stride;
    const uint8_t *src = b->p_src;
    uint8_t *above = e->above(), *left = e->left();
    if (!b->b_have_above) {
        // Without an above row, every above sample is the left neighbour at (x - 1, y), or 127
        // when there is no left neighbour either.
        fill_edge(above, 0, n, b->b_have_left ? src[-1] : 127);
    } else {
        // Samples past `limit` repeat the last one read.
        const int limit = min_i(b->i_plane_w - 1 - b->i_x, (b->b_have_above_right ? 2 * w : w) - 1);
        // When h < w, 2w exceeds n, so m is capped at the w + h samples the edge holds.
        const int m = min_i(limit + 1, n);
        copy_edge(above, src - st, m);
        fill_edge(above, m, n, src[-st + m - 1]);
    }
    if (!b->b_have_left) {
        // Without a left column, every left sample is the above neighbour at (x, y - 1), or 129
        // when there is no above row either.
        fill_edge(left, 0, n, b->b_have_above ? src[-st] : 129);
    } else {
        const int limit = min_i(b->i_plane_h - 1 - b->i_y, (b->b_have_below_left ? 2 * h : h) - 1);
        const int m = min_i(limit + 1, n);
        const uint8_t *col = src - 1;
        for (int i = 0; i < m; i++, col += st)
            left[i] = *col;
        // m >= 1 because check_block requires i_y < i_plane_h, so left[m - 1] is a sample that was
        // read.
        fill_edge(left, m, n, left[m - 1]);
    }
    uint8_t corner = 128;
    if (b->b_have_above && b->b_have_left)
        corner = src[-st - 1];
    else if (b->b_have_above)
        corner = src[-st];
    else if (b->b_have_left)
        corner = src[-1];
    // Both edges start with the same corner. The directional process may later change them
    // independently through upsampling.
    above[-1] = left[-1] = corner;
}

// Edge filtering and upsampling of the directional process; returns the upsampling flags.
void prepare_dir_edges(const lumo_ipred_fns_t *t, edges_t *e, const lumo_ipred_block_t *b, int angle,
                       int *up_above, int *up_left)
{
    const int w = b->i_w, h = b->i_h;
    uint8_t *above = e->above(), *left = e->left();
    // edge_filter and edge_upsample need src and dst apart, so each edge is first copied to tmp
    // and then rewritten in place from it.
    alignas(32) uint8_t tmp[EDGE_LEN];
    *up_above = *up_left = 0;
    // With the sequence's edge filter off, neither filtering nor upsampling happens and both flags
    // stay 0.
    if (!b->b_edge_filter)
        return;
    const bool smooth = b->b_smooth_neighbour;
    if (angle != 90 && angle != 180) {
        // Zone-2 corner smoothing (5, 6, 5) / 16 of left[0], the corner and above[0] runs before
        // the edge filters. Both filtered edges then start from the smoothed corner, which they
        // leave as their index 0. With all three samples at 100, the result is (1600 + 8) >> 4 =
        // 100.
        if (angle > 90 && angle < 180 && w + h >= 24) {
            const int s = left[0] * 5 + above[-1] * 6 + above[0] * 5;
            above[-1] = left[-1] = (uint8_t)((s + 8) >> 4);
        }
        if (b->b_have_above) {
            const int strength = lumo_ipred_edge_strength(w, h, smooth, angle - 90);
            // The count is the corner plus the in-plane part of the row, plus h more for angles
            // under 90 that read past column w. For example, w = 16, h = 8, fully inside the plane
            // at angle 45: 16 + 8 + 1 = 25.
            const int num_px = min_i(w, b->i_plane_w - b->i_x) + (angle < 90 ? h : 0) + 1;
            if (strength) {
                memcpy(tmp, above - 1, num_px);
                t->edge_filter(above - 1, tmp, num_px, strength);
            }
        }
        if (b->b_have_left) {
            const int strength = lumo_ipred_edge_strength(w, h, smooth, angle - 180);
            const int num_px = min_i(h, b->i_plane_h - b->i_y) + (angle > 180 ? w : 0) + 1;
            if (strength) {
                memcpy(tmp, left - 1, num_px);
                t->edge_filter(left - 1, tmp, num_px, strength);
            }
        }
    }
    *up_above = lumo_ipred_use_upsample(w, h, smooth, angle - 90);
    if (*up_above) {
        const int num_px = w + (angle < 90 ? h : 0);
        memcpy(tmp, above - 1, num_px + 1);
        // tmp + 1 makes src[-1] the corner. The upsampled edge is written from above[-2].
        t->edge_upsample(above, tmp + 1, num_px);
    }
    *up_left = lumo_ipred_use_upsample(w, h, smooth, angle - 180);
    if (*up_left) {
        const int num_px = h + (angle > 180 ? w : 0);
        memcpy(tmp, left - 1, num_px + 1);
        t->edge_upsample(left, tmp + 1, num_px);
    }
}

bool is_directional(int mode)
{
    return mode >= LUMO_V_PRED && mode <= LUMO_D67_PRED;
}

// Checks run in order, and the palette shortcut comes before the position check, so a palette
// block is accepted without p_src, a position or any mode-specific field.
int check_block(const lumo_ipred_block_t *b, int slot)
{
    const char *bad = nullptr;
    if (slot < 0)
        bad = "size";
    else if (b->i_plane < 0 || b->i_plane > 2)
        bad = "plane";
    else if (b->i_mode < 0 || b->i_mode > LUMO_UV_CFL_PRED ||
             (b->i_mode == LUMO_UV_CFL_PRED && b->i_plane == 0))
        bad = "mode";
    else if (b->p_palette && !b->p_pal_map)
        bad = "palette map";
    else if (b->p_palette)
        return 0;
    else if (!b->p_src || b->i_x < 0 || b->i_y < 0 || b->i_x >= b->i_plane_w || b->i_y >= b->i_plane_h)
        bad = "position";
    else if (is_directional(b->i_mode) && (b->i_angle_delta < -3 || b->i_angle_delta > 3))
        bad = "angle delta";
    else if (b->i_plane == 0 && b->i_filter_mode >= 0 &&
             (b->i_filter_mode >= LUMO_FILTER_INTRA_MODES || b->i_w > 32 || b->i_h > 32))
        bad = "filter intra mode";
    else if (b->i_mode == LUMO_UV_CFL_PRED &&
             (!b->p_cfl_luma || b->i_w > 32 || b->i_h > 32 || b->i_cfl_alpha < -16 || b->i_cfl_alpha > 16))
        bad = "chroma-from-luma";
    if (!bad)
        return 0;
    // The message names the first failing check together with the block's plane, size, position
    // and mode.
    lumo_log(stderr, "intra prediction: invalid %s (plane %d, %dx%d at %d,%d, mode %d)\n", bad, b->i_plane,
             b->i_w, b->i_h, b->i_x, b->i_y, b->i_mode);
    return -1;
}

} // namespace

int lumo_ipred_predict(const lumo_ipred_fns_t *t, uint8_t *dst, const lumo_ipred_block_t *b)
{
    const int slot = lumo_ipred_tx_slot(b->i_w, b->i_h);
    if (check_block(b, slot) < 0)
        return -1;
    // Palette blocks skip edge loading, so no neighbour sample is read for them.
    if (b->p_palette) {
        t->pal_pred(dst, b->p_palette, b->p_pal_map, b->i_pal_stride, b->i_w, b->i_h);
        return 0;
    }
    edges_t e;
    load_edges(&e, b);
    const uint8_t *above = e.above(), *left = e.left();
    const int mode = b->i_mode;
    // On luma, filter intra takes precedence over i_mode.
    if (b->i_plane == 0 && b->i_filter_mode >= 0) {
        t->filter(dst, above, left, b->i_w, b->i_h, b->i_filter_mode);
    } else if (is_directional(mode)) {
        // The angle is the nominal angle plus 3 degrees per delta step. For example, a nominal 90
        // with delta -2 gives 84, which is handled as zone 1.
        const int angle = lumo_mode_to_angle[mode] + 3 * b->i_angle_delta;
        int up_above, up_left;
        prepare_dir_edges(t, &e, b, angle, &up_above, &up_left);
        t->dir(dst, above, left, b->i_w, b->i_h, angle, up_above, up_left);
    } else if (mode == LUMO_SMOOTH_PRED) {
        t->smooth[slot](dst, above, left);
    } else if (mode == LUMO_SMOOTH_V_PRED) {
        t->smooth_v[slot](dst, above, left);
    } else if (mode == LUMO_SMOOTH_H_PRED) {
        t->smooth_h[slot](dst, above, left);
    } else if (mode == LUMO_PAETH_PRED) {
        t->paeth[slot](dst, above, left);
    } else {
        // The DC value only uses the edges that are marked available. With neither edge available
        // it is 128.
        const int dc = lumo_ipred_dc_value(above, left, lumo_tx_w_log2[slot], lumo_tx_h_log2[slot],
                                           b->b_have_above, b->b_have_left);
        t->fill[slot](dst, dc);
        if (mode == LUMO_UV_CFL_PRED)
            t->cfl_pred(dst, b->p_cfl_luma, b->i_cfl_avg, b->i_cfl_alpha, b->i_w, b->i_h);
    }
    return 0;
}
