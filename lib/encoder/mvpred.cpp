// The AV1 motion-vector prediction of the encoder: reference MV stack (spatial scans, temporal
// candidates from the projected motion field, extra search, sorting, contexts and clamping),
// global-motion candidates, overlappable neighbours and warp samples, plus the motion kept per
// reference slot and its projection onto the current frame.
#include "encoder/mvpred.h"

#include <cstdlib>
#include <cstring>

#include "bitstream/block.h"
#include "bitstream/frame_header.h"
#include "common/mem.h"
#include "encoder/syntax.h"

namespace {

// Weight bonus added to candidates from the nearest row, column and top-right scan. A weight of at
// least this value later marks a candidate as nearest for the DRL contexts.
constexpr int REF_CAT_LEVEL = 640;
// Extra clamp margin in eighth pels (16 pels) beyond the block's own size outside the frame.
constexpr int MV_BORDER = 128;
constexpr int MAX_FRAME_DISTANCE = 31;
constexpr int MFMV_STACK_SIZE = 3;
constexpr int MAX_OFFSET_WIDTH = 8;
// Offsets in 8x8 units for project_pos. Horizontally a projection may leave its 64-pel column band
// by 8 units; vertically it must stay within its 64-pel row band.
constexpr int MAX_OFFSET_HEIGHT = 0;
// Stored motion keeps a vector only when both components fit within ±4095.
constexpr int REFMVS_LIMIT = (1 << 12) - 1;
// Empty field entries. field() and add_tpl test only the row component against -32768.
constexpr int32_t FIELD_INVALID = lumo_mv_pack(-32768, -32768);

// Entry d is 16384 / d rounded down (0 for d = 0), so a product with it shifted right by 14
// divides by d, e.g. 16384 / 3 = 5461.
constexpr int16_t div_mult[32] = {0,    16384, 8192, 5461, 4096, 3276, 2730, 2340, 2048, 1820, 1638,
                                  1489, 1365,  1260, 1170, 1092, 1024, 963,  910,  862,  819,  780,
                                  744,  712,   682,  655,  630,  606,  585,  564,  546,  528};

int imin(int a, int b)
{
    return a < b ? a : b;
}
int imax(int a, int b)
{
    return a > b ? a : b;
}
int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}
// Rounds halves away from zero, e.g. x = -3, n = 1 gives -((3 + 1) >> 1) = -2.
int64_t round2signed(int64_t x, int n)
{
    const int64_t half = (int64_t)1 << (n - 1);
    return x >= 0 ? (x + half) >> n : -((-x + half) >> n);
}
// Width in 4x4 units from the log2 pel width, e.g. log2 5 (32 pels) gives 8.
int bw4_of(int bs)
{
    return 1 << (lumo_block_w_log2[bs] - 2);
}
int bh4_of(int bs)
{
    return 1 << (lumo_block_h_log2[bs] - 2);
}

// Signed distance a - b wrapped into order_hint_bits. Example with 7 bits: a 2, b 126 gives diff
// -124, (-124 & 63) = 4 and (-124 & 64) = 0, so a is 4 ahead. It is 0 when order hints are off.
int rel_dist(const lumo_seq_hdr_t *q, int a, int b)
{
    if (!q->b_enable_order_hint || q->i_order_hint_bits <= 0)
        return 0;
    const int m = 1 << (q->i_order_hint_bits - 1);
    const int diff = a - b;
    return (diff & (m - 1)) - (diff & m);
}

// RefFrames of a coded block as a decoder records them (intra block copy reads INTRA_FRAME).
int rec_ref(const lumo_block_rec_t *b, int i)
{
    if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b))
        return i ? LUMO_NONE_FRAME : LUMO_INTRA_FRAME;
    return b->i_ref[i];
}

bool has_newmv(int m)
{
    return m == LUMO_NEWMV || m == LUMO_NEW_NEWMV || m == LUMO_NEAR_NEWMV || m == LUMO_NEW_NEARMV ||
           m == LUMO_NEAREST_NEWMV || m == LUMO_NEW_NEARESTMV;
}

struct mv_t {
    int y, x;
    bool operator==(const mv_t &o) const { return y == o.y && x == o.x; }
};
mv_t unpack(int32_t v)
{
    return {lumo_mv_y(v), lumo_mv_x(v)};
}
int32_t pack(mv_t m)
{
    return lumo_mv_pack(m.y, m.x);
}

// Scales mv by numerator / denominator with the reciprocal table, the distances clamped to 31 and
// the result to ±16383. Example: y 16, num 1, den 2 gives 16 * 8192 = 131072, >> 14 = 8.
mv_t mv_projection(mv_t mv, int numerator, int denominator)
{
    const int den = imin(MAX_FRAME_DISTANCE, denominator);
    const int num = clip3(-MAX_FRAME_DISTANCE, MAX_FRAME_DISTANCE, numerator);
    const int lim = (1 << 14) - 1;
    mv_t r;
    r.y = (int)clip3(-lim, lim, (int)round2signed((int64_t)mv.y * num * div_mult[den], 14));
    r.x = (int)clip3(-lim, lim, (int)round2signed((int64_t)mv.x * num * div_mult[den], 14));
    return r;
}

// Position of a projected 8x8 block; false when it lands too far away.
bool project_pos(int v8, int delta, int dst_sign, int max8, int max_off8, int *out)
{
    // base8 is the start of the 64-pel band holding v8. delta is in eighth pels, and >> 6 turns it
    // into 8x8 units truncated toward zero, e.g. 130 gives 2.
    const int base8 = (v8 >> 3) << 3;
    const int offset8 = delta >= 0 ? delta >> (3 + 1 + 2) : -((-delta) >> (3 + 1 + 2));
    v8 += dst_sign * offset8;
    *out = v8;
    return !(v8 < 0 || v8 >= max8 || v8 < base8 - max_off8 || v8 >= base8 + 8 + max_off8);
}

// ---- the stack of one block ----

struct finder_t {
    const lumo_frame_hdr_t *h;
    const lumo_seq_hdr_t *q;
    const lumo_frame_state_t *fs;
    const lumo_mvpred_state_t *st;
    const lumo_block_rec_t *rec;
    // Block position and size in 4x4 units. sb_mi is the superblock size in the same units, and
    // the start/end fields are the tile's bounds.
    int mi_row, mi_col, bs, bw4, bh4, mi_rows, mi_cols, sb_mi;
    int row_start, row_end, col_start, col_end;
    int ref[2];
    int is_comp;

    // State built up by run: entries found, neighbours coded with a NEWMV part, whether the
    // current scan matched, and the zero-MV context.
    int num_found = 0, new_count = 0, found_match = 0, zero_ctx = 0;
    mv_t stack[LUMO_MAX_REF_MV_STACK + 1][2] = {};
    int weight[LUMO_MAX_REF_MV_STACK + 1] = {};
    mv_t gmv[2] = {};

    // Only the tile limits decide availability here; decoded() adds coding order.
    bool inside(int r, int c) const { return c >= col_start && c < col_end && r >= row_start && r < row_end; }
    const lumo_block_rec_t *at(int r, int c) const { return fs->pp_mi[(size_t)r * fs->i_mi_stride + c]; }

    // Position of a 4x4 unit in the quadrant order inside its SB.
    uint32_t zkey(int r, int c) const
    {
        // Interleaves row and column bits from half the SB size down to 1, giving quadrant (Z)
        // order. With sb_mi 16, (0,8) gives digit 1 and (8,0) digit 2, so the top-right quadrant
        // comes first.
        uint32_t k = 0;
        for (int s = sb_mi >> 1; s >= 1; s >>= 1)
            k = k << 2 | (uint32_t)(((r / s) & 1) << 1 | ((c / s) & 1));
        return k;
    }

    // Whether x is the right half of a vertical A partition (coded after the partition's
    // bottom-left quadrant) whose bottom-left quadrant holds (r, c).
    static bool right_half_over(const lumo_block_rec_t *x, int r, int c)
    {
        const int w4 = bw4_of(x->i_bsize), h4 = bh4_of(x->i_bsize);
        // The right half of a vertical A partition is w wide and 2w high; smaller shapes are ruled
        // out.
        if (h4 != 2 * w4 || h4 < 4)
            return false;
        // The partition node starts w4 units to the left and must be aligned to its own size h4.
        const int node_r = x->i_mi_row, node_c = x->i_mi_col - w4;
        if (node_c < 0 || node_r % h4 || node_c % h4)
            return false;
        return r >= node_r + w4 && r < node_r + h4 && c >= node_c && c < node_c + w4;
    }

    // Whether the block covering (r, c) was coded before the current one: blocks of earlier SBs,
    // and inside the SB blocks whose top-left corner comes first in quadrant order, except that a
    // vertical A partition codes its bottom-left quadrant before its right half. The frame state
    // may already hold the whole frame (the syntax passes run after the decisions are made).
    bool decoded(int r, int c) const
    {
        if (!inside(r, c) || !at(r, c))
            return false;
        const lumo_block_rec_t *n = at(r, c);
        if (n == rec)
            return false;
        // b_coded_only says the map holds only blocks already coded, so any present block counts.
        if (st && st->b_coded_only)
            return true;
        const int nr = n->i_mi_row, nc = n->i_mi_col;
        // A map entry that does not cover (r, c) by its own position and size is not treated as
        // coded.
        if (r < nr || r >= nr + bh4_of(n->i_bsize) || c < nc || c >= nc + bw4_of(n->i_bsize))
            return false;
        // Across superblocks, raster order of SBs decides.
        const int sbr = r / sb_mi, sbc = c / sb_mi, cur_r = mi_row / sb_mi, cur_c = mi_col / sb_mi;
        if (sbr != cur_r)
            return sbr < cur_r;
        if (sbc != cur_c)
            return sbc < cur_c;
        if (right_half_over(n, mi_row, mi_col))
            return false;
        if (right_half_over(rec, nr, nc))
            return true;
        return zkey(nr, nc) < zkey(mi_row, mi_col);
    }

    void lower(mv_t *m) const
    {
        // High precision keeps eighth pels. Forced integer rounds each component to a multiple of
        // 8, e.g. 12 → 8, 13 → 16, 4 → 0. Otherwise odd values move one step toward zero, e.g. 5 →
        // 4 and -5 → -4.
        if (h->b_allow_high_precision_mv)
            return;
        int *v[2] = {&m->y, &m->x};
        for (int *p : v) {
            if (h->b_force_integer_mv) {
                const int a_int = (abs(*p) + 3) >> 3;
                *p = *p > 0 ? a_int << 3 : -(a_int << 3);
            } else if (*p & 1) {
                *p += *p > 0 ? -1 : 1;
            }
        }
    }

    mv_t global_mv(int list) const
    {
        const int r = ref[list];
        mv_t m{0, 0};
        if (r <= LUMO_INTRA_FRAME || h->gm[r].i_type == LUMO_WM_IDENTITY) {
            m = {0, 0};
        } else if (h->gm[r].i_type == LUMO_WM_TRANSLATION) {
            // the row takes the first parameter: decoders read translation-only models this way
            m.y = h->gm[r].i_params[0] >> (LUMO_WARPEDMODEL_PREC_BITS - 3);
            m.x = h->gm[r].i_params[1] >> (LUMO_WARPEDMODEL_PREC_BITS - 3);
        } else {
            const int32_t *g = h->gm[r].i_params;
            // Centre of the block minus one, in pels. xc and yc are the model's displacement there
            // in WARPEDMODEL precision.
            const int64_t x = mi_col * 4 + lumo_block_w(bs) / 2 - 1;
            const int64_t y = mi_row * 4 + lumo_block_h(bs) / 2 - 1;
            const int64_t xc =
                ((int64_t)g[2] - (1 << LUMO_WARPEDMODEL_PREC_BITS)) * x + (int64_t)g[3] * y + g[0];
            const int64_t yc =
                (int64_t)g[4] * x + ((int64_t)g[5] - (1 << LUMO_WARPEDMODEL_PREC_BITS)) * y + g[1];
            if (h->b_allow_high_precision_mv) {
                m.y = (int)round2signed(yc, LUMO_WARPEDMODEL_PREC_BITS - 3);
                m.x = (int)round2signed(xc, LUMO_WARPEDMODEL_PREC_BITS - 3);
            } else {
                // Without high precision the value is rounded to quarter pels and then doubled, so
                // it stays even in eighth pels.
                m.y = (int)round2signed(yc, LUMO_WARPEDMODEL_PREC_BITS - 2) * 2;
                m.x = (int)round2signed(xc, LUMO_WARPEDMODEL_PREC_BITS - 2) * 2;
            }
        }
        lower(&m);
        return m;
    }

    // Equal vectors merge by adding weight. New ones append only while there is room, so later
    // candidates past the stack size are dropped.
    void push_single(mv_t c, int w)
    {
        int idx = 0;
        while (idx < num_found && !(stack[idx][0] == c))
            idx++;
        if (idx < num_found) {
            weight[idx] += w;
        } else if (num_found < LUMO_MAX_REF_MV_STACK) {
            stack[num_found][0] = c;
            weight[num_found++] = w;
        }
    }

    void push_pair(mv_t c0, mv_t c1, int w)
    {
        int idx = 0;
        while (idx < num_found && !(stack[idx][0] == c0 && stack[idx][1] == c1))
            idx++;
        if (idx < num_found) {
            weight[idx] += w;
        } else if (num_found < LUMO_MAX_REF_MV_STACK) {
            stack[num_found][0] = c0, stack[num_found][1] = c1;
            weight[num_found++] = w;
        }
    }

    // Non-inter neighbours add nothing. A single-reference block takes each neighbour list that
    // uses ref[0]. A compound block needs both neighbour references in the same order.
    void add_ref_mv(const lumo_block_rec_t *n, int w)
    {
        if (!n || !lumo_rec_is_inter(n))
            return;
        const int mode = n->i_y_mode;
        const bool is_global = mode == LUMO_GLOBALMV || mode == LUMO_GLOBAL_GLOBALMV;
        if (!is_comp) {
            for (int cl = 0; cl < 2; cl++) {
                if (rec_ref(n, cl) != ref[0])
                    continue;
                const bool large = imin(lumo_block_w(n->i_bsize), lumo_block_h(n->i_bsize)) >= 8;
                // A GLOBALMV neighbour of at least 8x8 under a model beyond translation
                // contributes this block's global vector instead of its stored one.
                mv_t c = is_global && ref[0] > LUMO_INTRA_FRAME &&
                                 h->gm[ref[0]].i_type > LUMO_WM_TRANSLATION && large
                             ? gmv[0]
                             : unpack(n->i_mv[cl]);
                lower(&c);
                new_count += has_newmv(mode);
                found_match = 1;
                push_single(c, w);
            }
            return;
        }
        if (rec_ref(n, 0) != ref[0] || rec_ref(n, 1) != ref[1])
            return;
        mv_t c[2] = {unpack(n->i_mv[0]), unpack(n->i_mv[1])};
        if (mode == LUMO_GLOBAL_GLOBALMV)
            for (int l = 0; l < 2; l++)
                if (h->gm[ref[l]].i_type > LUMO_WM_TRANSLATION)
                    c[l] = gmv[l];
        lower(&c[0]), lower(&c[1]);
        found_match = 1;
        push_pair(c[0], c[1], w);
        new_count += has_newmv(mode);
    }

    void scan_row(int delta_row)
    {
        // At most 16 units (64 pels) of the row are scanned, and never past the frame's right
        // edge.
        const int end4 = imin(imin(bw4, mi_cols - mi_col), 16);
        int delta_col = 0;
        const bool step16 = bw4 >= 16;
        if (abs(delta_row) > 1) {
            // For the far rows (-3, -5) the row is moved so it lands on an odd row, and scanning
            // starts at an odd column. Example: mi_row odd, delta -3 becomes -2.
            delta_row += mi_row & 1;
            delta_col = 1 - (mi_col & 1);
        }
        for (int i = 0; i < end4;) {
            const int r = mi_row + delta_row, c = mi_col + delta_col + i;
            if (!inside(r, c) || !at(r, c))
                break;
            const lumo_block_rec_t *n = at(r, c);
            // Weight is twice the overlap in 4x4 units, at least 2 on far rows and at least 4 for
            // blocks 64 pels or wider. Example: a 16-pel block under an 8-pel neighbour gets len
            // 2, weight 4.
            int len = imin(bw4, bw4_of(n->i_bsize));
            if (abs(delta_row) > 1)
                len = imax(2, len);
            if (step16)
                len = imax(4, len);
            add_ref_mv(n, len * 2);
            i += len;
        }
    }

    void scan_col(int delta_col)
    {
        const int end4 = imin(imin(bh4, mi_rows - mi_row), 16);
        int delta_row = 0;
        const bool step16 = bh4 >= 16;
        if (abs(delta_col) > 1) {
            delta_row = 1 - (mi_row & 1);
            delta_col += mi_col & 1;
        }
        for (int i = 0; i < end4;) {
            const int r = mi_row + delta_row + i, c = mi_col + delta_col;
            if (!inside(r, c) || !at(r, c))
                break;
            const lumo_block_rec_t *n = at(r, c);
            int len = imin(bh4, bh4_of(n->i_bsize));
            if (abs(delta_col) > 1)
                len = imax(2, len);
            if (step16)
                len = imax(4, len);
            add_ref_mv(n, len * 2);
            i += len;
        }
    }

    void scan_point(int delta_row, int delta_col)
    {
        const int r = mi_row + delta_row, c = mi_col + delta_col;
        // Corner points use decoded(), since the top-right or top-left block may not be coded yet.
        if (decoded(r, c))
            add_ref_mv(at(r, c), 4);
    }

    mv_t field(int r, int y8, int x8) const
    {
        // Field layout is [ref - LAST][y8][x8], matching project's writes.
        return unpack(st->p_field[((size_t)(r - LUMO_LAST_FRAME) * st->i_h8 + y8) * st->i_w8 + x8]);
    }

    void add_tpl(int delta_row, int delta_col)
    {
        // OR-ing with 1 picks the odd 4x4 unit, i.e. the 8x8 field cell that holds the position.
        const int r = (mi_row + delta_row) | 1, c = (mi_col + delta_col) | 1;
        if (!inside(r, c))
            return;
        const int x8 = c >> 1, y8 = r >> 1;
        const bool at_origin = delta_row == 0 && delta_col == 0;
        // zero_ctx becomes 1 at the origin even when the field entry there is empty. It drops to 0
        // only if the origin vectors lie within 16 eighth pels of the global ones.
        if (at_origin)
            zero_ctx = 1;
        mv_t c0 = field(ref[0], y8, x8);
        if (c0.y == -32768)
            return;
        mv_t c1{0, 0};
        if (is_comp) {
            c1 = field(ref[1], y8, x8);
            if (c1.y == -32768)
                return;
        }
        lower(&c0);
        if (is_comp)
            lower(&c1);
        if (at_origin) {
            bool far = abs(c0.y - gmv[0].y) >= 16 || abs(c0.x - gmv[0].x) >= 16;
            if (is_comp)
                far = far || abs(c1.y - gmv[1].y) >= 16 || abs(c1.x - gmv[1].x) >= 16;
            zero_ctx = far;
        }
        int idx = 0;
        while (idx < num_found && !(stack[idx][0] == c0 && (!is_comp || stack[idx][1] == c1)))
            idx++;
        if (idx < num_found) {
            // Temporal candidates always weigh 2 and go through the same duplicate merge as
            // spatial ones.
            weight[idx] += 2;
        } else if (num_found < LUMO_MAX_REF_MV_STACK) {
            stack[num_found][0] = c0, stack[num_found][1] = c1;
            weight[num_found++] = 2;
        }
    }

    void temporal_scan()
    {
        // Visits field cells every 8 pels, or 16 pels for blocks 64 wide or high, over at most a
        // 64x64 area.
        const int step_w4 = bw4 >= 16 ? 4 : 2, step_h4 = bh4 >= 16 ? 4 : 2;
        for (int dr = 0; dr < imin(bh4, 16); dr += step_h4)
            for (int dc = 0; dc < imin(bw4, 16); dc += step_w4)
                add_tpl(dr, dc);
        // Blocks 8 to 32 pels on both sides also try below-left, below-right and right cells. This
        // happens only when the cell stays inside the same 64x64 area, checked via mi & 15.
        const bool extension = bh4 >= 2 && bh4 < 16 && bw4 >= 2 && bw4 < 16;
        if (!extension)
            return;
        const int pos[3][2] = {{bh4, -2}, {bh4, bw4}, {bh4 - 2, bw4}};
        for (const auto &p : pos) {
            const int row = (mi_row & 15) + p[0], col = (mi_col & 15) + p[1];
            if (row >= 0 && row < 16 && col >= 0 && col < 16)
                add_tpl(p[0], p[1]);
        }
    }

    void sort(int start, int end)
    {
        // Bubble sort by descending weight over [start, end). It swaps only on strictly smaller
        // weight, so equal weights keep their scan order, and each pass shrinks end to the last
        // swap.
        while (end > start) {
            int new_end = start;
            for (int idx = start + 1; idx < end; idx++)
                if (weight[idx - 1] < weight[idx]) {
                    const int tw = weight[idx - 1];
                    weight[idx - 1] = weight[idx], weight[idx] = tw;
                    for (int l = 0; l < 2; l++) {
                        const mv_t tm = stack[idx - 1][l];
                        stack[idx - 1][l] = stack[idx][l], stack[idx][l] = tm;
                    }
                    new_end = idx;
                }
            end = new_end;
        }
    }

    mv_t signed_mv(const lumo_block_rec_t *n, int cl, int cand_ref, int list) const
    {
        mv_t m = unpack(n->i_mv[cl]);
        // A vector from a reference on the other side in sign bias is negated.
        if (h->d.b_ref_frame_sign_bias[cand_ref] != h->d.b_ref_frame_sign_bias[ref[list]])
            m.y = -m.y, m.x = -m.x;
        return m;
    }

    void extra_search()
    {
        mv_t id_mvs[2][2], diff_mvs[2][2];
        int id_count[2] = {0, 0}, diff_count[2] = {0, 0};
        // Scans the row above (pass 0), then the left column (pass 1), over min(width, height)
        // units clipped to the frame, stepping by each neighbour's size.
        const int w4 = imin(imin(16, bw4), mi_cols - mi_col), h4 = imin(imin(16, bh4), mi_rows - mi_row);
        const int num4x4 = imin(w4, h4);
        for (int pass = 0; pass < 2; pass++) {
            int idx = 0;
            // For compound blocks num_found does not change in this loop, so both passes run to
            // the end.
            while (idx < num4x4 && num_found < 2) {
                const int r = pass == 0 ? mi_row - 1 : mi_row + idx;
                const int c = pass == 0 ? mi_col + idx : mi_col - 1;
                if (!inside(r, c) || !at(r, c))
                    break;
                const lumo_block_rec_t *n = at(r, c);
                for (int cl = 0; cl < 2; cl++) {
                    const int cand_ref = rec_ref(n, cl);
                    if (cand_ref <= LUMO_INTRA_FRAME)
                        continue;
                    if (is_comp) {
                        for (int l = 0; l < 2; l++) {
                            // Per list, up to two vectors of the same reference and up to two
                            // others (sign-adjusted) are kept; same-reference ones come first when
                            // combined.
                            if (cand_ref == ref[l] && id_count[l] < 2)
                                id_mvs[l][id_count[l]++] = unpack(n->i_mv[cl]);
                            else if (diff_count[l] < 2)
                                diff_mvs[l][diff_count[l]++] = signed_mv(n, cl, cand_ref, l);
                        }
                    } else {
                        const mv_t m = signed_mv(n, cl, cand_ref, 0);
                        int k = 0;
                        while (k < num_found && !(stack[k][0] == m))
                            k++;
                        if (k == num_found) {
                            stack[k][0] = m;
                            weight[k] = 2;
                            num_found++;
                        }
                    }
                }
                idx += pass == 0 ? bw4_of(n->i_bsize) : bh4_of(n->i_bsize);
            }
        }
        if (!is_comp) {
            // Single reference: any of the first two entries still empty take the global vector.
            for (int idx = num_found; idx < 2; idx++)
                stack[idx][0] = gmv[0];
            return;
        }
        mv_t combined[2][2];
        for (int l = 0; l < 2; l++) {
            int n = 0;
            for (int i = 0; i < id_count[l]; i++)
                combined[n++][l] = id_mvs[l][i];
            for (int i = 0; i < diff_count[l] && n < 2; i++)
                combined[n++][l] = diff_mvs[l][i];
            while (n < 2)
                combined[n++][l] = gmv[l];
        }
        if (num_found == 1) {
            // With one entry already found, the first combined pair is used unless it repeats that
            // entry, then the second.
            const int pick = combined[0][0] == stack[0][0] && combined[0][1] == stack[0][1] ? 1 : 0;
            stack[1][0] = combined[pick][0], stack[1][1] = combined[pick][1];
            weight[1] = 2;
            num_found = 2;
        } else {
            for (int i = 0; i < 2; i++) {
                stack[num_found][0] = combined[i][0], stack[num_found][1] = combined[i][1];
                weight[num_found++] = 2;
            }
        }
    }

    int clamp_row(int v) const
    {
        // Vectors may point the block up to its own height plus MV_BORDER beyond the frame, in
        // eighth pels. Example: mi_row 0 with a 16-high block gives a lowest value of -(128 + 128)
        // = -256.
        const int border = MV_BORDER + lumo_block_h(bs) * 8;
        const int top = -(mi_row * 4 * 8), bottom = (mi_rows - bh4 - mi_row) * 4 * 8;
        return clip3(top - border, bottom + border, v);
    }
    int clamp_col(int v) const
    {
        const int border = MV_BORDER + lumo_block_w(bs) * 8;
        const int left = -(mi_col * 4 * 8), right = (mi_cols - bw4 - mi_col) * 4 * 8;
        return clip3(left - border, right + border, v);
    }

    bool overlappable() const
    {
        // Looks at every second 4x4 unit (odd positions) along the top edge, then the left edge,
        // for a neighbour whose first reference is an inter frame.
        if (inside(mi_row - 1, mi_col))
            for (int x4 = mi_col; x4 < imin(mi_cols, mi_col + bw4); x4 += 2) {
                const lumo_block_rec_t *n = inside(mi_row - 1, x4 | 1) ? at(mi_row - 1, x4 | 1) : nullptr;
                if (n && rec_ref(n, 0) > LUMO_INTRA_FRAME)
                    return true;
            }
        if (inside(mi_row, mi_col - 1))
            for (int y4 = mi_row; y4 < imin(mi_rows, mi_row + bh4); y4 += 2) {
                const lumo_block_rec_t *n = inside(y4 | 1, mi_col - 1) ? at(y4 | 1, mi_col - 1) : nullptr;
                if (n && rec_ref(n, 0) > LUMO_INTRA_FRAME)
                    return true;
            }
        return false;
    }

    // ---- warp samples ----
    int num_samples = 0, num_scanned = 0;
    // Each sample is {source y, source x, destination y, destination x} in eighth pels.
    int32_t cand_list[LUMO_LEAST_SQUARES_SAMPLES_MAX][4] = {};

    void add_sample(int delta_row, int delta_col)
    {
        if (num_scanned >= LUMO_LEAST_SQUARES_SAMPLES_MAX)
            return;
        const int r = mi_row + delta_row, c = mi_col + delta_col;
        if (!decoded(r, c))
            return;
        const lumo_block_rec_t *n = at(r, c);
        if (rec_ref(n, 0) != ref[0] || rec_ref(n, 1) != LUMO_NONE_FRAME)
            return;
        const int cw4 = bw4_of(n->i_bsize), ch4 = bh4_of(n->i_bsize);
        const int cand_row = r & ~(ch4 - 1), cand_col = c & ~(cw4 - 1);
        const int mid_y = cand_row * 4 + ch4 * 2 - 1, mid_x = cand_col * 4 + cw4 * 2 - 1;
        // Example: an 8x8 block gives 16, and a 128-pel block gives 112.
        const int threshold = clip3(16, 112, imax(lumo_block_w(bs), lumo_block_h(bs)));
        const mv_t cm = unpack(n->i_mv[0]), own = unpack(rec->i_mv[0]);
        const bool valid = abs(cm.y - own.y) + abs(cm.x - own.x) <= threshold;
        num_scanned++;
        // The first scanned sample is written to slot num_samples even when invalid, but it is
        // counted only if valid. Later invalid ones are dropped, and a valid sample overwrites an
        // uncounted first one.
        if (!valid && num_scanned > 1)
            return;
        int32_t *e = cand_list[num_samples];
        e[0] = mid_y * 8, e[1] = mid_x * 8, e[2] = mid_y * 8 + cm.y, e[3] = mid_x * 8 + cm.x;
        if (valid)
            num_samples++;
    }

    void warp_samples()
    {
        bool top_left = true, top_right = true;
        if (inside(mi_row - 1, mi_col) && at(mi_row - 1, mi_col)) {
            const int src_w = bw4_of(at(mi_row - 1, mi_col)->i_bsize);
            if (bw4 <= src_w) {
                const int col_offset = -(mi_col & (src_w - 1));
                // If the above block starts left of this block, the top-left corner is not
                // sampled. If it reaches past the right edge, the top-right corner is not sampled.
                if (col_offset < 0)
                    top_left = false;
                if (col_offset + src_w > bw4)
                    top_right = false;
                add_sample(-1, 0);
            } else {
                for (int i = 0, step; i < imin(bw4, mi_cols - mi_col); i += step) {
                    const lumo_block_rec_t *n = at(mi_row - 1, mi_col + i);
                    // Missing map entries advance by one unit.
                    step = n ? imin(bw4, bw4_of(n->i_bsize)) : 1;
                    add_sample(-1, i);
                }
            }
        }
        if (inside(mi_row, mi_col - 1) && at(mi_row, mi_col - 1)) {
            const int src_h = bh4_of(at(mi_row, mi_col - 1)->i_bsize);
            if (bh4 <= src_h) {
                if (-(mi_row & (src_h - 1)) < 0)
                    top_left = false;
                add_sample(0, -1);
            } else {
                for (int i = 0, step; i < imin(bh4, mi_rows - mi_row); i += step) {
                    const lumo_block_rec_t *n = at(mi_row + i, mi_col - 1);
                    step = n ? imin(bh4, bh4_of(n->i_bsize)) : 1;
                    add_sample(i, -1);
                }
            }
        }
        if (top_left)
            add_sample(-1, -1);
        if (top_right && imax(bw4, bh4) <= 16)
            add_sample(-1, bw4);
        // Keeps the first scanned sample when none passed the threshold.
        if (num_samples == 0 && num_scanned > 0)
            num_samples = 1;
    }

    void run(lumo_mv_stack_t *out)
    {
        gmv[0] = global_mv(0);
        if (is_comp)
            gmv[1] = global_mv(1);
        found_match = 0;
        // Scan order matters. The nearest row, column and top-right point are scanned first and
        // receive the REF_CAT_LEVEL bonus. Temporal, top-left and the outer rows and columns
        // follow.
        scan_row(-1);
        int found_above = found_match;
        found_match = 0;
        scan_col(-1);
        int found_left = found_match;
        found_match = 0;
        if (imax(bw4, bh4) <= 16)
            scan_point(-1, bw4);
        if (found_match)
            found_above = 1;
        // close_matches counts only the nearest scans; total_matches later adds the outer ones,
        // with the top-left counted as above.
        const int close_matches = found_above + found_left;
        const int num_nearest = num_found, num_new = new_count;
        for (int i = 0; i < num_nearest; i++)
            weight[i] += REF_CAT_LEVEL;
        zero_ctx = 0;
        if (h->b_use_ref_frame_mvs)
            temporal_scan();
        scan_point(-1, -1);
        if (found_match)
            found_above = 1;
        found_match = 0;
        scan_row(-3);
        if (found_match)
            found_above = 1;
        found_match = 0;
        scan_col(-3);
        if (found_match)
            found_left = 1;
        found_match = 0;
        if (bh4 > 1)
            scan_row(-5);
        if (found_match)
            found_above = 1;
        found_match = 0;
        if (bw4 > 1)
            scan_col(-5);
        if (found_match)
            found_left = 1;
        const int total_matches = found_above + found_left;
        // Nearest and outer candidates are sorted separately, so nearest entries stay ahead.
        sort(0, num_nearest);
        sort(num_nearest, num_found);
        if (num_found < 2)
            extra_search();

        memset(out, 0, sizeof(*out));
        for (int idx = 0; idx < num_found && idx < LUMO_MAX_REF_MV_STACK; idx++) {
            int z = 0;
            if (idx + 1 < num_found) {
                const int w0 = weight[idx], w1 = weight[idx + 1];
                // DRL context: 0 when this entry and the next are both nearest, 1 at the boundary
                // between nearest and outer, 2 when both are outer.
                if (w0 >= REF_CAT_LEVEL) {
                    if (w1 < REF_CAT_LEVEL)
                        z = 1;
                } else {
                    z = 2;
                }
            }
            out->i_drl_ctx[idx] = (uint8_t)z;
        }
        // Clamping comes after the contexts and touches only the lists the block uses.
        for (int l = 0; l < 1 + is_comp; l++)
            for (int idx = 0; idx < num_found; idx++) {
                stack[idx][l].y = clamp_row(stack[idx][l].y);
                stack[idx][l].x = clamp_col(stack[idx][l].x);
            }
        if (close_matches == 0) {
            out->i_new_mv_ctx = imin(total_matches, 1);
            out->i_ref_mv_ctx = total_matches;
        } else if (close_matches == 1) {
            // Example: one close match, no NEWMV neighbour and two total matches give new-MV
            // context 3 and ref-MV context 4.
            out->i_new_mv_ctx = 3 - imin(num_new, 1);
            out->i_ref_mv_ctx = 2 + total_matches;
        } else {
            out->i_new_mv_ctx = 5 - imin(num_new, 1);
            out->i_ref_mv_ctx = 5;
        }
        out->i_zero_mv_ctx = zero_ctx;
        out->i_num_mv_found = num_found;
        // At least two entries are written, since extra_search fills the first two.
        const int filled = imax(num_found, 2);
        for (int idx = 0; idx < filled && idx < LUMO_MAX_REF_MV_STACK; idx++) {
            for (int l = 0; l < 2; l++)
                out->i_ref_stack_mv[idx][l] = pack(stack[idx][l]);
            out->i_weight[idx] = (uint16_t)weight[idx];
        }
        out->i_global_mv[0] = pack(gmv[0]);
        out->i_global_mv[1] = pack(gmv[1]);
        out->b_overlappable = overlappable();
        if (!is_comp && ref[0] > LUMO_INTRA_FRAME) {
            warp_samples();
            out->i_num_samples = num_samples;
            memcpy(out->i_cand_list, cand_list, sizeof(cand_list));
        }
    }
};

bool slot_reserve(lumo_mv_slot_t *s, int n)
{
    // Buffers only grow. On growth the old contents are lost, and if an allocation fails the
    // capacity is 0 and the call returns false.
    if (s->i_cap >= n)
        return true;
    lumo_free(s->p_refs);
    lumo_free(s->p_mvs);
    s->p_refs = (int8_t *)lumo_malloc((size_t)n);
    s->p_mvs = (int32_t *)lumo_malloc((size_t)n * sizeof(int32_t));
    s->i_cap = s->p_refs && s->p_mvs ? n : 0;
    return s->i_cap == n;
}

// Projects the kept motion of reference src onto the current frame; false when the slot cannot
// be used (another size, an intra frame).
bool project(lumo_mvpred_state_t *s, const lumo_mv_slot_t *slots, const lumo_seq_hdr_t *q,
             const lumo_frame_hdr_t *h, int src, int dst_sign)
{
    // The slot is the one the frame header maps this reference to.
    const lumo_mv_slot_t &sl = slots[h->i_ref_frame_idx[src - LUMO_LAST_FRAME] & 7];
    const int w8 = s->i_w8, h8 = s->i_h8;
    if (!sl.b_valid || sl.i_mi_rows != h->d.i_mi_rows || sl.i_mi_cols != h->d.i_mi_cols ||
        sl.i_frame_type == LUMO_INTRA_ONLY_FRAME || sl.i_frame_type == LUMO_KEY_FRAME)
        return false;
    const int ref_to_cur = rel_dist(q, h->d.i_order_hints[src], h->i_order_hint);
    for (int y8 = 0; y8 < h8; y8++)
        for (int x8 = 0; x8 < w8; x8++) {
            const int src_ref = sl.p_refs[y8 * w8 + x8];
            if (src_ref <= LUMO_INTRA_FRAME)
                continue;
            const int ref_offset = rel_dist(q, h->d.i_order_hints[src], sl.i_saved_order_hints[src_ref]);
            // Only cells whose own reference lies before the source frame (positive offset) and
            // within 31 frames are used.
            if (!(abs(ref_to_cur) <= MAX_FRAME_DISTANCE && abs(ref_offset) <= MAX_FRAME_DISTANCE &&
                  ref_offset > 0))
                continue;
            const mv_t mv = unpack(sl.p_mvs[y8 * w8 + x8]);
            // The target position comes from the vector scaled to the current frame in the
            // projection direction. Each reference's field then stores the vector scaled to its
            // own distance, and a later projection overwrites an earlier one at the same cell.
            const mv_t proj = mv_projection(mv, ref_to_cur * dst_sign, ref_offset);
            int py8, px8;
            if (!project_pos(y8, proj.y, dst_sign, h8, MAX_OFFSET_HEIGHT, &py8))
                continue;
            if (!project_pos(x8, proj.x, dst_sign, w8, MAX_OFFSET_WIDTH, &px8))
                continue;
            for (int dst = LUMO_LAST_FRAME; dst <= LUMO_ALTREF_FRAME; dst++) {
                const int ref_to_dst = rel_dist(q, h->i_order_hint, h->d.i_order_hints[dst]);
                s->p_field[((size_t)(dst - LUMO_LAST_FRAME) * h8 + py8) * w8 + px8] =
                    pack(mv_projection(mv, ref_to_dst, ref_offset));
            }
        }
    return true;
}

} // namespace

void lumo_mvpred_state_close(lumo_mvpred_state_t *s)
{
    for (lumo_mv_slot_t &sl : s->slot) {
        lumo_free(sl.p_refs);
        lumo_free(sl.p_mvs);
    }
    lumo_free(s->p_field);
    // Zeroing after the frees leaves null pointers and zero capacities, so the state can be closed
    // or filled again.
    memset(s, 0, sizeof(*s));
}

void lumo_mvpred_state_reset(lumo_mvpred_state_t *s)
{
    // Keeps the buffers; only validity is cleared.
    for (lumo_mv_slot_t &sl : s->slot)
        sl.b_valid = 0;
    s->b_field = 0;
}

int lumo_mvpred_begin_frame(lumo_mvpred_state_t *s, const lumo_seq_hdr_t *q, const lumo_frame_hdr_t *h)
{
    return lumo_mvpred_begin_frame_from(s, s, q, h);
}

int lumo_mvpred_begin_frame_from(lumo_mvpred_state_t *s, const lumo_mvpred_state_t *from,
                                 const lumo_seq_hdr_t *q, const lumo_frame_hdr_t *h)
{
    s->b_field = 0;
    if (!h->b_use_ref_frame_mvs || h->d.b_frame_is_intra)
        return 0;
    // The field uses 8x8 cells with one plane per reference LAST..ALTREF (7).
    const int w8 = h->d.i_mi_cols >> 1, h8 = h->d.i_mi_rows >> 1;
    const int n = 7 * w8 * h8;
    if (s->i_field_cap < n) {
        lumo_free(s->p_field);
        s->p_field = (int32_t *)lumo_malloc((size_t)n * sizeof(int32_t));
        s->i_field_cap = s->p_field ? n : 0;
        if (!s->p_field)
            return -1;
    }
    s->i_w8 = w8, s->i_h8 = h8;
    for (int i = 0; i < n; i++)
        s->p_field[i] = FIELD_INVALID;
    const int last_idx = h->i_ref_frame_idx[0] & 7;
    const int cur_gold = h->d.i_order_hints[LUMO_GOLDEN_FRAME];
    const int last_alt = from->slot[last_idx].i_saved_order_hints[LUMO_ALTREF_FRAME];
    // LAST is skipped when its saved ALTREF hint equals the current GOLDEN hint.
    if (last_alt != cur_gold)
        project(s, from->slot, q, h, LUMO_LAST_FRAME, -1);
    // stamp starts at 1. ALTREF is tried only while at most one of BWDREF and ALTREF2 projected,
    // and LAST2 only while at most one backward projection succeeded.
    int stamp = MFMV_STACK_SIZE - 2;
    if (rel_dist(q, h->d.i_order_hints[LUMO_BWDREF_FRAME], h->i_order_hint) > 0 &&
        project(s, from->slot, q, h, LUMO_BWDREF_FRAME, 1))
        stamp--;
    if (rel_dist(q, h->d.i_order_hints[LUMO_ALTREF2_FRAME], h->i_order_hint) > 0 &&
        project(s, from->slot, q, h, LUMO_ALTREF2_FRAME, 1))
        stamp--;
    if (rel_dist(q, h->d.i_order_hints[LUMO_ALTREF_FRAME], h->i_order_hint) > 0 && stamp >= 0 &&
        project(s, from->slot, q, h, LUMO_ALTREF_FRAME, 1))
        stamp--;
    if (stamp >= 0)
        project(s, from->slot, q, h, LUMO_LAST2_FRAME, -1);
    // Set even if no projection succeeded; lookups then find only empty entries.
    s->b_field = 1;
    return 0;
}

int lumo_mvpred_end_frame(lumo_mvpred_state_t *s, const lumo_seq_hdr_t *q, const lumo_frame_hdr_t *h,
                          const lumo_frame_state_t *fs)
{
    s->b_field = 0;
    if (h->b_show_existing_frame) {
        // a shown key frame is loaded again and refreshes every slot
        const int src = h->i_frame_to_show_map_idx & 7;
        // Only a shown key frame copies its slot into every other slot. A failed copy invalidates
        // that slot and makes the result -1, but the rest continue.
        if (!s->slot[src].b_valid || s->slot[src].i_frame_type != LUMO_KEY_FRAME)
            return 0;
        const lumo_mv_slot_t &from = s->slot[src];
        const int n = (from.i_mi_rows >> 1) * (from.i_mi_cols >> 1);
        int rc = 0;
        for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++) {
            if (i == src)
                continue;
            lumo_mv_slot_t &to = s->slot[i];
            if (!slot_reserve(&to, n)) {
                to.b_valid = 0, rc = -1;
                continue;
            }
            memcpy(to.p_refs, from.p_refs, (size_t)n);
            memcpy(to.p_mvs, from.p_mvs, (size_t)n * sizeof(int32_t));
            to.b_valid = 1, to.i_frame_type = from.i_frame_type;
            to.i_mi_rows = from.i_mi_rows, to.i_mi_cols = from.i_mi_cols;
            memcpy(to.i_saved_order_hints, from.i_saved_order_hints, sizeof(to.i_saved_order_hints));
        }
        return rc;
    }
    const int flags = h->i_refresh_frame_flags & 0xFF;
    if (!flags)
        return 0;
    // A frame state smaller than the frame invalidates every refreshed slot.
    if (fs->i_mi_rows < h->d.i_mi_rows || fs->i_mi_cols < h->d.i_mi_cols) {
        for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++)
            if ((flags >> i) & 1)
                s->slot[i].b_valid = 0;
        return -1;
    }
    const int w8 = h->d.i_mi_cols >> 1, h8 = h->d.i_mi_rows >> 1, n = w8 * h8;
    int first = -1, rc = 0;
    for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++) {
        if (!((flags >> i) & 1))
            continue;
        lumo_mv_slot_t &sl = s->slot[i];
        if (!slot_reserve(&sl, n)) {
            sl.b_valid = 0, rc = -1;
            continue;
        }
        sl.b_valid = 1, sl.i_frame_type = h->i_frame_type;
        sl.i_mi_rows = h->d.i_mi_rows, sl.i_mi_cols = h->d.i_mi_cols;
        for (int r = 0; r < 8; r++)
            sl.i_saved_order_hints[r] = r ? h->d.i_order_hints[r] : 0;
        // The motion is built once for the first refreshed slot and copied into the others.
        if (first >= 0) {
            memcpy(sl.p_refs, s->slot[first].p_refs, (size_t)n);
            memcpy(sl.p_mvs, s->slot[first].p_mvs, (size_t)n * sizeof(int32_t));
            continue;
        }
        first = i;
        for (int y8 = 0; y8 < h8; y8++)
            for (int x8 = 0; x8 < w8; x8++) {
                // Each 8x8 cell samples its bottom-right 4x4 unit.
                const lumo_block_rec_t *b = fs->pp_mi[(size_t)(2 * y8 + 1) * fs->i_mi_stride + 2 * x8 + 1];
                int8_t mf_ref = LUMO_NONE_FRAME;
                int32_t mf_mv = 0;
                for (int l = 0; b && l < 2; l++) {
                    const int r = rec_ref(b, l);
                    if (r <= LUMO_INTRA_FRAME)
                        continue;
                    // Only references that come before the current frame in order are stored. When
                    // both lists qualify, the second one wins.
                    if (rel_dist(q, h->d.i_order_hints[r], h->i_order_hint) >= 0)
                        continue;
                    const mv_t m = unpack(b->i_mv[l]);
                    if (abs(m.y) <= REFMVS_LIMIT && abs(m.x) <= REFMVS_LIMIT) {
                        mf_ref = (int8_t)r;
                        mf_mv = b->i_mv[l];
                    }
                }
                sl.p_refs[y8 * w8 + x8] = mf_ref;
                sl.p_mvs[y8 * w8 + x8] = mf_mv;
            }
    }
    return rc;
}

int32_t lumo_mvpred_field(const lumo_mvpred_state_t *s, int ref, int y8, int x8)
{
    // An unbuilt field, a reference outside LAST..ALTREF or a cell outside the grid reads as
    // empty.
    if (!s->b_field || ref < LUMO_LAST_FRAME || ref > LUMO_ALTREF_FRAME || y8 < 0 || y8 >= s->i_h8 ||
        x8 < 0 || x8 >= s->i_w8)
        return FIELD_INVALID;
    return s->p_field[((size_t)(ref - LUMO_LAST_FRAME) * s->i_h8 + y8) * s->i_w8 + x8];
}

int lumo_mvpred_find_stack(void *p_opaque, const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec,
                           int is_compound, lumo_mv_stack_t *out)
{
    const lumo_frame_hdr_t *h = t->p_hdr;
    const lumo_frame_state_t *fs = t->p_fs;
    const auto *st = (const lumo_mvpred_state_t *)p_opaque;
    // Missing headers or state, or an unknown block size, give -1 before any scan.
    if (!h || !fs || !t->p_seq || rec->i_bsize >= LUMO_BLOCK_SIZES)
        return -1;
    if (fs->i_mi_rows < h->d.i_mi_rows || fs->i_mi_cols < h->d.i_mi_cols ||
        t->i_mi_row_end > h->d.i_mi_rows || t->i_mi_col_end > h->d.i_mi_cols)
        return -1;
    finder_t f{};
    f.h = h, f.q = t->p_seq, f.fs = fs, f.st = st, f.rec = rec;
    f.mi_row = rec->i_mi_row, f.mi_col = rec->i_mi_col, f.bs = rec->i_bsize;
    f.bw4 = bw4_of(f.bs), f.bh4 = bh4_of(f.bs);
    // A tile without a superblock size is treated as 16 units (64 pels).
    f.mi_rows = h->d.i_mi_rows, f.mi_cols = h->d.i_mi_cols, f.sb_mi = t->i_sb_mi > 0 ? t->i_sb_mi : 16;
    f.row_start = t->i_mi_row_start, f.row_end = t->i_mi_row_end;
    f.col_start = t->i_mi_col_start, f.col_end = t->i_mi_col_end;
    if (!f.inside(f.mi_row, f.mi_col))
        return -1;
    f.is_comp = is_compound ? 1 : 0;
    if (lumo_rec_is_intrabc(rec)) {
        if (is_compound)
            return -1;
        f.ref[0] = LUMO_INTRA_FRAME, f.ref[1] = LUMO_NONE_FRAME;
    } else {
        f.ref[0] = rec->i_ref[0], f.ref[1] = is_compound ? (int)rec->i_ref[1] : (int)LUMO_NONE_FRAME;
        if (f.ref[0] < LUMO_LAST_FRAME || f.ref[0] > LUMO_ALTREF_FRAME)
            return -1;
        if (is_compound && (f.ref[1] < LUMO_LAST_FRAME || f.ref[1] > LUMO_ALTREF_FRAME))
            return -1;
    }
    // When reference MVs are in use, the projected field must exist and match the frame's 8x8
    // grid, or the call fails.
    if (h->b_use_ref_frame_mvs && !h->d.b_frame_is_intra &&
        (!st || !st->b_field || st->i_w8 != f.mi_cols >> 1 || st->i_h8 != f.mi_rows >> 1))
        return -1;
    f.run(out);
    return 0;
}
