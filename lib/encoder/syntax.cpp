// The AV1 block syntax walker shared by rate estimation, CDF adaptation and final writing.
#include "encoder/syntax.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/cdf.h"
#include "bitstream/ctx_tables.h"
#include "bitstream/frame_header.h"
#include "common/log.h"
#include "common/mem.h"
#include "encoder/range_enc.h"
#include "encoder/scan_tables.h"

using namespace lumo_tab;

namespace {

// ---- symbol sinks: the only difference between the three passes ----

// Reports a coded element to the tile's observer, if any.
inline void trace(const lumo_syntax_tile_t *t, int kind, const uint16_t *cdf, int n, int s)
{
    // Observer reports are made only when a tile is given and it has a trace callback; the rate
    // helpers build their sinks with a null tile, so their symbols are never reported.
    if (!t || !t->p_trace)
        return;
    // The position reported depends on the kind. For an adaptive CDF (kind 0) it is the CDF's
    // offset, in uint16_t entries, from the start of the tile's CDF set, which tells the observer
    // which context was used. For a derived fixed CDF (kind 1) it is the CDF's first entry. For a
    // raw literal (kind 2) it is 0.
    const long where = kind == 0   ? (long)(cdf - reinterpret_cast<const uint16_t *>(t->p_cdf))
                       : kind == 1 ? (long)cdf[0]
                                   : 0L;
    t->p_trace(t->p_trace_opaque, kind, where, n, s);
}

// Cost sink. It adds up the estimated size of every coded element in 1/512-bit units and never
// touches a CDF, so every symbol of one walk is priced against the CDF state as it was when the
// walk began.
struct sink_cost {
    const lumo_syntax_tile_t *t;
    int64_t i_bits = 0;
    void sym(uint16_t *cdf, int n, int s)
    {
        trace(t, 0, cdf, n, s);
        // The price comes from the probability of s under the current CDF; see
        // lumo_syntax_symbol_cost for the scale.
        i_bits += lumo_syntax_symbol_cost(cdf, n, s);
    }
    void sym_fixed(const uint16_t *cdf, int n, int s)
    {
        trace(t, 1, cdf, n, s);
        i_bits += lumo_syntax_symbol_cost(cdf, n, s);
    }
    void lit(int n_bits, uint32_t v)
    {
        trace(t, 2, nullptr, n_bits, (int)v);
        // A raw bit is equiprobable, so each one costs exactly 512 in the same 1/512-bit scale.
        i_bits += 512 * n_bits;
    }
};

// Adaptation sink. It moves each adaptive CDF towards the coded value, as a decoder does after
// reading the symbol, and produces no bits. Fixed-CDF symbols and literals change nothing, so they
// are only traced.
struct sink_adapt {
    const lumo_syntax_tile_t *t;
    int b_adapt = 1;
    void sym(uint16_t *cdf, int n, int s)
    {
        trace(t, 0, cdf, n, s);
        // b_adapt is cleared by lumo_syntax_adapt_sb when the frame disables CDF updates, so the
        // CDFs then stay at their tile-start values.
        if (b_adapt)
            lumo_cdf_adapt(cdf, n, s);
    }
    void sym_fixed(const uint16_t *cdf, int n, int s) { trace(t, 1, cdf, n, s); }
    void lit(int n_bits, uint32_t v) { trace(t, 2, nullptr, n_bits, (int)v); }
};

// Writing sink. It sends each element to the range encoder. Adaptive symbols go through the
// adapting encoder call only while CDF updates are enabled for the frame.
struct sink_write {
    const lumo_syntax_tile_t *t;
    lumo_range_enc_t *e;
    int b_adapt = 1;
    void sym(uint16_t *cdf, int n, int s)
    {
        trace(t, 0, cdf, n, s);
        // With adaptation off, the fixed encoding call is used, so the stored CDF keeps the values
        // the decoder will also keep.
        if (b_adapt)
            lumo_range_enc_symbol(e, cdf, n, s);
        else
            lumo_range_enc_symbol_fixed(e, cdf, n, s);
    }
    void sym_fixed(const uint16_t *cdf, int n, int s)
    {
        trace(t, 1, cdf, n, s);
        // A fixed CDF may be a temporary built on the stack (the split_or_horz/vert case in
        // partition), so it is always coded without adaptation.
        lumo_range_enc_symbol_fixed(e, cdf, n, s);
    }
    void lit(int n_bits, uint32_t v)
    {
        trace(t, 2, nullptr, n_bits, (int)v);
        lumo_range_enc_literal(e, n_bits, v);
    }
};

// Block width in 4x4 units, from the log2 width in pixels. For example, a 16-pixel-wide block has
// log2 4, giving 1 << 2 = 4 units.
constexpr int bw4_of(int bs)
{
    return 1 << (lumo_block_w_log2[bs] - 2);
}
constexpr int bh4_of(int bs)
{
    return 1 << (lumo_block_h_log2[bs] - 2);
}
constexpr int mi_w_log2(int bs)
{
    return lumo_block_w_log2[bs] - 2;
}
constexpr int mi_h_log2(int bs)
{
    return lumo_block_h_log2[bs] - 2;
}
inline int imin(int a, int b)
{
    return a < b ? a : b;
}
inline int imax(int a, int b)
{
    return a > b ? a : b;
}
inline int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}
inline int floor_log2(uint32_t v)
{
    // v must be nonzero, because __builtin_clz(0) is undefined. Every caller passes a value
    // already known to be positive.
    return 31 - __builtin_clz(v);
}
inline int ceil_log2(int v)
{
    // Rounds up. For example, v = 5 gives floor_log2(4) + 1 = 3, and v = 4 gives floor_log2(3) + 1
    // = 2. Values 0 and 1 give 0.
    return v < 2 ? 0 : floor_log2((uint32_t)(v - 1)) + 1;
}

// Probability (1/32768) of value s of an inverse-layout CDF.
inline int cdf_prob(const uint16_t *cdf, int s)
{
    // An inverse-layout CDF stores 32768 minus the cumulative probability, so value s gets the
    // entry before it (32768 for s = 0) minus its own entry. For example, {20000, 8000, 0} gives
    // 12768, 12000 and 8000.
    return (s ? cdf[s - 1] : 32768) - cdf[s];
}

inline bool is_directional(int mode)
{
    // Relies on the directional modes forming one contiguous run of the mode enumeration, from
    // V_PRED through D67_PRED.
    return mode >= LUMO_V_PRED && mode <= LUMO_D67_PRED;
}

// Luma intra mode a neighbour exposes to the key-frame mode context (intra block copy reads DC).
inline int ctx_y_mode(const lumo_block_rec_t *r)
{
    // Inter records only appear in intra frames as intra block copy blocks, and those expose
    // DC_PRED so they do not shift the kf_y_mode context.
    return lumo_rec_is_inter(r) ? (int)LUMO_DC_PRED : (int)r->i_y_mode;
}

// Maps x in [0, max) to a code index, so that values close to the prediction ref get small
// indices: ref itself is 0, then one above, one below, two above, and so on. Values beyond that
// window keep their own value or are counted down from the top. For example, with ref 3 and max 8:
// 3→0, 4→1, 2→2, 5→3, 1→4, 6→5, 0→6, 7→7.
int neg_interleave(int x, int ref, int max)
{
    // A prediction of 0 leaves every value unchanged.
    if (!ref)
        return x;
    // A prediction at the top of the range reverses the order, so max-1 becomes 0.
    if (ref >= max - 1)
        return max - x - 1;
    const int d = x - ref;
    // A prediction in the lower half has room for |d| ≤ ref on both sides; values above the window
    // keep their own value.
    if (2 * ref < max) {
        if (abs(d) <= ref)
            return d > 0 ? 2 * d - 1 : -2 * d;
        return x;
    }
    // A prediction in the upper half has room for max-ref-1 on each side. Values below the window
    // are counted down from the top: with ref 5 and max 8, x = 1 gives 6 and x = 0 gives 7.
    if (abs(d) <= max - ref - 1)
        return d > 0 ? 2 * d - 1 : -2 * d;
    return max - (x + 1);
}

// Signed distance a-b between two order hints, wrapped to the order_hint_bits width. For example,
// with 7 bits (m = 64), a = 2 and b = 126 give diff = -124. Its low six bits are 4 and its bit 6
// is clear, so the result is +4.
int get_relative_dist(const lumo_seq_hdr_t *seq, int a, int b)
{
    // Without order hints every distance is 0. compound_type then sees equal forward and backward
    // distances.
    if (!seq->b_enable_order_hint)
        return 0;
    int diff = a - b;
    const int m = 1 << (seq->i_order_hint_bits - 1);
    diff = (diff & (m - 1)) - (diff & m);
    return diff;
}

// ---- the walker ----

template <class S> struct walker {
    // Tile whose contexts, references and frame state the walk reads and updates. The walker
    // visits one block's syntax elements in decoder order and hands each one to the sink S, so the
    // same code prices, adapts or writes.
    lumo_syntax_tile_t *t;
    S &s;
    const lumo_frame_hdr_t *h;
    const lumo_seq_hdr_t *q;
    lumo_frame_state_t *fs;
    lumo_cdf_set_t *c;

    // block state (the decoder's variables of the block being coded)
    const lumo_block_rec_t *rec = nullptr;
    // Position (in 4x4 units) and size of the block being coded. partition also updates r and col
    // so that error messages point at the node being checked.
    int r = 0, col = 0, bs = 0, bw4 = 0, bh4 = 0;
    int has_chroma = 0, avail_u = 0, avail_l = 0;
    int segment_id = 0, lossless = 0, skip = 0, skip_mode = 0, is_inter = 0, use_intrabc = 0;
    int y_mode = 0, uv_mode = 0, pal_y = 0, pal_uv = 0, use_filter_intra = 0, filter_intra_mode = 0;
    int ref0 = 0, ref1 = -1;
    const lumo_block_rec_t *above = nullptr, *left = nullptr;
    // Half-open range of this block's records in fs->p_tus. tx_block consumes the records strictly
    // in order, so their order must equal the residual walk order.
    int tu_next = 0, tu_end = 0;
    lumo_tu_pos_t *lay = nullptr; // layout mode: record transform block positions instead of coding
    // lay_n counts every position, including those past lay_cap, so callers can tell that the
    // buffer was too small.
    int lay_n = 0, lay_cap = 0;

    walker(lumo_syntax_tile_t *tile, S &sink)
        : t(tile), s(sink), h(tile->p_hdr), q(tile->p_seq), fs(tile->p_fs), c(tile->p_cdf)
    {
    }

    // Only the first error of a walk is kept, with the position last stored in r and col. It
    // returns false so callers can write return fail(...).
    bool fail(const char *msg)
    {
        if (!t->i_error) {
            t->i_error = -1;
            snprintf(t->p_error, sizeof(t->p_error), "%s at 4x4 position (%d, %d)", msg, r, col);
        }
        return false;
    }

    // No bounds check: callers first confirm with inside(), or know from the geometry, that the
    // cell lies in the tile.
    const lumo_block_rec_t *mi(int row, int cl) const { return fs->pp_mi[row * fs->i_mi_stride + cl]; }
    // Neighbours in another tile count as unavailable, just as across the frame edge, so contexts
    // never depend on other tiles.
    bool inside(int row, int cl) const
    {
        return cl >= t->i_mi_col_start && cl < t->i_mi_col_end && row >= t->i_mi_row_start &&
               row < t->i_mi_row_end;
    }
    // Reads segment_id, which inter_segment_id updates during mode info. Feature checks made
    // before the final segment id is known use the record's value.
    bool seg_feature(int feature) const
    {
        return h->seg.b_enabled && h->seg.b_feature_enabled[segment_id][feature];
    }

    // ---- partition ----

    bool partition(int row, int cl, int bsize, const lumo_sb_tree_t *node)
    {
        const int mi_rows = h->d.i_mi_rows, mi_cols = h->d.i_mi_cols;
        // Nodes whose top-left lies outside the frame code nothing and succeed. This covers split
        // children that fall beyond the right or bottom edge.
        if (row >= mi_rows || cl >= mi_cols)
            return true;
        // Stored before any fail, so errors name this node's position.
        r = row, col = cl;
        if (!node)
            return fail("missing partition node");
        // half is half the block width in 4x4 units. For example, 64x64 is 16 units wide, so half
        // is 8.
        const int half = bw4_of(bsize) >> 1;
        // has_rows and has_cols tell whether the lower and the right halves start inside the
        // frame. They choose between the full partition symbol, the derived two-value symbol, and
        // an implied split.
        const int has_rows = row + half < mi_rows, has_cols = cl + half < mi_cols;
        const int p = node->i_partition;
        if (p >= LUMO_PARTITION_TYPES)
            return fail("no partition decided");
        // Availability is tile-bounded. The context bit for a missing neighbour stays 0.
        const int au = inside(row - 1, cl), al = inside(row, cl - 1);
        if (bsize == LUMO_BLOCK_4X4) {
            if (p != LUMO_PARTITION_NONE)
                return fail("4x4 node must not split");
        } else {
            const int bsl = mi_w_log2(bsize);
            // Bit 1 is set when the left neighbour is shorter, and bit 0 when the above neighbour
            // is narrower, than this block's width. For example, a 32x32 block (bsl 3) with a
            // 16x16 block above and a 32x32 block to the left gets ctx 1.
            const int ctx = (al && mi_h_log2(mi(row, cl - 1)->i_bsize) < bsl) * 2 +
                            (au && mi_w_log2(mi(row - 1, cl)->i_bsize) < bsl);
            int n = 0;
            // The CDF depends on the size class bsl-1 and on ctx. n is the number of partition
            // values coded at this size, so p must be below n.
            uint16_t *cdf = lumo_cdf_partition(c, bsl - 1, ctx, &n);
            // Both halves lie inside the frame, so the full partition symbol is coded with the
            // adaptive CDF.
            if (has_rows && has_cols) {
                if (p >= n)
                    return fail("partition not allowed for this block size");
                s.sym(cdf, n, p);
            } else if (has_cols || has_rows) {
                // split_or_horz / split_or_vert: a derived two-value CDF, never adapted
                static constexpr int horz_set[] = {LUMO_PARTITION_VERT,   LUMO_PARTITION_SPLIT,
                                                   LUMO_PARTITION_HORZ_A, LUMO_PARTITION_VERT_A,
                                                   LUMO_PARTITION_VERT_B, LUMO_PARTITION_VERT_4};
                static constexpr int vert_set[] = {LUMO_PARTITION_HORZ,   LUMO_PARTITION_SPLIT,
                                                   LUMO_PARTITION_HORZ_A, LUMO_PARTITION_HORZ_B,
                                                   LUMO_PARTITION_VERT_A, LUMO_PARTITION_HORZ_4};
                // When only the right half is inside (has_cols), the choice is HORZ or SPLIT. When
                // only the lower half is inside, it is VERT or SPLIT. Each choice takes its own
                // list of partitions whose probabilities are pooled.
                const int *set = has_cols ? horz_set : vert_set;
                const int other = has_cols ? LUMO_PARTITION_HORZ : LUMO_PARTITION_VERT;
                if (p != LUMO_PARTITION_SPLIT && p != other)
                    return fail("partition not allowed at the frame edge");
                // psum adds the current probabilities of the listed partitions, leaving out the
                // sixth entry (a four-way partition) for 128x128.
                int psum = 0;
                for (int i = 0; i < 6; i++)
                    if (i < 5 || bsize != LUMO_BLOCK_128X128)
                        psum += cdf_prob(cdf, set[i]);
                // A two-value inverse-layout CDF whose first entry is psum gives value 1 (SPLIT)
                // the probability psum and value 0 the probability 32768 - psum.
                const uint16_t tmp[3] = {(uint16_t)psum, 0, 0};
                // Coded with the fixed call, because tmp is a temporary. The stored partition CDF
                // is left unadapted here.
                s.sym_fixed(tmp, 2, p == LUMO_PARTITION_SPLIT);
            } else if (p != LUMO_PARTITION_SPLIT) {
                return fail("partition must split outside the frame");
            }
        }
        // SPLIT recurses into the four quadrants in raster order. Quadrants beyond the frame
        // return at the top of partition without coding anything.
        if (p == LUMO_PARTITION_SPLIT) {
            const int sub = partition_subsize[p][bsize];
            for (int i = 0; i < 4; i++)
                if (!partition(row + (i >> 1) * half, cl + (i & 1) * half, sub, node->p_child[i]))
                    return false;
            return true;
        }
        // Every other partition expands into up to four blocks. Their records must match the
        // listed sizes and positions, and they are coded in list order.
        lumo_part_block_t pos[4];
        const int nb = lumo_syntax_partition_blocks(p, bsize, row, cl, mi_rows, mi_cols, pos);
        for (int i = 0; i < nb; i++) {
            const lumo_block_rec_t *b = node->p_blocks[i];
            if (!b)
                return fail("missing block record");
            // The record is checked against the position derived from the tree, so an inconsistent
            // tree cannot shift neighbour contexts silently.
            if (b->i_bsize != pos[i].i_bsize || b->i_mi_row != pos[i].i_mi_row ||
                b->i_mi_col != pos[i].i_mi_col) {
                r = pos[i].i_mi_row, col = pos[i].i_mi_col;
                return fail("block record does not match its partition");
            }
            if (!block(b))
                return false;
        }
        return true;
    }

    // ---- loop restoration ----

    // Sub-exponential code of v in [0, mx) around reference r, with equiprobable bits.
    void subexp_ref(int mx, int k, int ref, int v)
    {
        // Maps v near rr to small values: v = rr gives 0, values below rr give odd numbers, values
        // up to 2*rr give even numbers, and values beyond 2*rr keep their own value. For example,
        // with rr = 5: 5→0, 4→1, 6→2, 12→12.
        auto recenter = [](int rr, int x) {
            return x > 2 * rr ? x : x >= rr ? (x - rr) << 1 : ((rr - x) << 1) - 1;
        };
        // When ref lies in the upper half, both ref and v are mirrored, so the recentering works
        // from the nearer end of [0, mx).
        const int x = (ref << 1) <= mx ? recenter(ref, v) : recenter(mx - 1 - ref, mx - 1 - v);
        int i = 0, mk = 0;
        for (;;) {
            // Bucket widths: the first two buckets span 1 << k each, and every later one doubles.
            // For example, k = 1 gives buckets of 2, 2, 4, 8 and so on.
            const int b2 = i ? k + i - 1 : k, a = 1 << b2;
            // Once the values left fit within three bucket widths, the rest is coded with one ns
            // code. For example, mx 16, k 1 and x 5: two 'more' bits of 1, then at mk = 4 (a = 4)
            // 16 ≤ 16 holds, so ns(12, 1) is coded.
            if (mx <= mk + 3 * a) {
                ns(mx - mk, x - mk);
                return;
            }
            // One raw flag tells whether x lies past this bucket. When it does not, the offset
            // inside the bucket follows in b2 raw bits.
            const int more = x >= mk + a;
            s.lit(1, (uint32_t)more);
            if (!more) {
                s.lit(b2, (uint32_t)(x - mk));
                return;
            }
            i++, mk += a;
        }
    }

    bool lr_unit(int p, const lumo_lr_unit_t *u)
    {
        // A frame restoration type of WIENER or SGRPROJ allows that filter or none, coded as one
        // flag. Any other frame type with units (switchable) codes a three-value type.
        const int ftype = h->lr.i_type[p];
        const int type = u->i_type;
        if (ftype == LUMO_RESTORE_WIENER) {
            if (type != LUMO_RESTORE_NONE && type != LUMO_RESTORE_WIENER)
                return fail("restoration unit type not allowed");
            // The flag is 1 when the unit uses the Wiener filter.
            s.sym(c->use_wiener, 2, type == LUMO_RESTORE_WIENER);
        } else if (ftype == LUMO_RESTORE_SGRPROJ) {
            if (type != LUMO_RESTORE_NONE && type != LUMO_RESTORE_SGRPROJ)
                return fail("restoration unit type not allowed");
            s.sym(c->use_sgrproj, 2, type == LUMO_RESTORE_SGRPROJ);
        } else {
            // Under the switchable type, the unit may be NONE, WIENER or SGRPROJ, coded in that
            // order.
            if (type > LUMO_RESTORE_SGRPROJ)
                return fail("restoration unit type not allowed");
            s.sym(c->restoration_type, 3, type);
        }
        if (type == LUMO_RESTORE_WIENER) {
            for (int pass = 0; pass < 2; pass++) {
                // Chroma Wiener filters code only taps 1 and 2, so the record's outer tap must be
                // 0.
                if (p && u->i_wiener[pass][0])
                    return fail("chroma Wiener filter has no outer tap");
                for (int j = p ? 1 : 0; j < 3; j++) {
                    const int v = u->i_wiener[pass][j], lo = LUMO_WIENER_TAPS_MIN[j],
                              hi = LUMO_WIENER_TAPS_MAX[j];
                    if (v < lo || v > hi)
                        return fail("Wiener tap out of range");
                    // Each tap is coded relative to the previous unit's tap at the same plane,
                    // pass and index, shifted into [0, hi-lo]. The subexponential parameter k is
                    // 1, 2 or 3 by tap index.
                    subexp_ref(hi + 1 - lo, j + 1, t->i_ref_lr_wiener[p][pass][j] - lo, v - lo);
                    // The reference moves to the coded value, so units must be coded in the same
                    // order the decoder reads them. tile_start resets the references to the mid
                    // values.
                    t->i_ref_lr_wiener[p][pass][j] = v;
                }
            }
        } else if (type == LUMO_RESTORE_SGRPROJ) {
            if (u->i_sgr_set > 15)
                return fail("self-guided set out of range");
            // The self-guided parameter set index is sent as four raw bits.
            s.lit(4, u->i_sgr_set);
            for (int i = 0; i < 2; i++) {
                const int lo = LUMO_SGRPROJ_XQD_MIN[i], hi = LUMO_SGRPROJ_XQD_MAX[i];
                const int v = u->i_sgr_xqd[i];
                // Only passes with a nonzero radius carry a coded projection. A pass with radius 0
                // has a value derived from the reference, and the record must hold exactly that
                // value.
                if (lumo_syntax_sgr_radius(u->i_sgr_set, i)) {
                    if (v < lo || v > hi)
                        return fail("self-guided projection out of range");
                    subexp_ref(hi + 1 - lo, 4, t->i_ref_sgr_xqd[p][i] - lo, v - lo);
                } else {
                    // For pass 1, i_ref_sgr_xqd[p][0] already holds this unit's pass-0 value,
                    // written at the end of the first iteration. The derived value is therefore
                    // 128 minus that value, clipped. Pass 0 with radius 0 must be 0.
                    const int want = i == 1 ? clip3(lo, hi, (1 << 7) - t->i_ref_sgr_xqd[p][0]) : 0;
                    if (v != want)
                        return fail("self-guided projection differs from the derived value");
                }
                // The reference is updated even for derived values, because the decoder keeps them
                // the same way.
                t->i_ref_sgr_xqd[p][i] = v;
            }
        }
        return true;
    }

    bool read_lr(int mi_row, int mi_col)
    {
        // No restoration syntax is coded when intra block copy is allowed or the frame does not
        // use loop restoration.
        if (h->b_allow_intrabc || !h->d.b_uses_lr)
            return true;
        r = mi_row, col = mi_col;
        for (int p = 0; p < t->i_planes; p++) {
            int r0, r1, c0, c1;
            // Gives the unit rows and columns whose first pixel lies inside this SB. The range is
            // empty when the plane has no units or none start here.
            lumo_syntax_lr_units_of_sb(t, p, mi_row, mi_col, &r0, &r1, &c0, &c1);
            if (r0 >= r1 || c0 >= c1)
                continue;
            if (!t->p_lr_units[p])
                return fail("restoration units missing");
            // Units are coded in raster order. The unit array of the plane has i_lr_cols[p]
            // entries per row.
            for (int ur = r0; ur < r1; ur++)
                for (int uc = c0; uc < c1; uc++)
                    if (!lr_unit(p, &t->p_lr_units[p][ur * t->i_lr_cols[p] + uc]))
                        return false;
        }
        return true;
    }

    // ---- block ----

    void setup(const lumo_block_rec_t *b)
    {
        rec = b;
        r = b->i_mi_row, col = b->i_mi_col, bs = b->i_bsize;
        bw4 = bw4_of(bs), bh4 = bh4_of(bs);
        // Chroma presence follows lumo_syntax_has_chroma: with subsampling, a 4-pixel-thin block
        // at an even position carries no chroma.
        has_chroma = lumo_syntax_has_chroma(t, bs, r, col);
        avail_u = inside(r - 1, col), avail_l = inside(r, col - 1);
        above = avail_u ? mi(r - 1, col) : nullptr;
        left = avail_l ? mi(r, col - 1) : nullptr;
        skip = b->b_skip, skip_mode = b->b_skip_mode;
        is_inter = lumo_rec_is_inter(b), use_intrabc = lumo_rec_is_intrabc(b);
        y_mode = b->i_y_mode, uv_mode = b->i_uv_mode;
        // Palette sizes are zeroed for inter blocks and for blocks without chroma, so later
        // palette paths ignore whatever the record holds in those fields.
        pal_y = is_inter ? 0 : b->i_pal_size_y;
        pal_uv = is_inter || !has_chroma ? 0 : b->i_pal_size_uv;
        use_filter_intra = !is_inter && (b->i_flags & LUMO_BF_FILTER_INTRA);
        filter_intra_mode = b->i_filter_intra_mode;
        // Intra block copy blocks are inter records, but their references read as INTRA_FRAME and
        // NONE_FRAME, as for intra blocks.
        ref0 = is_inter && !use_intrabc ? (int)b->i_ref[0] : (int)LUMO_INTRA_FRAME;
        ref1 = is_inter && !use_intrabc ? (int)b->i_ref[1] : (int)LUMO_NONE_FRAME;
        segment_id = b->i_seg_id;
        // The index is masked to eight entries because setup runs before block() checks the
        // segment id range. inter_frame_mode_info recomputes it once the final segment id is
        // known.
        lossless = h->d.b_lossless[segment_id & 7];
    }

    bool block(const lumo_block_rec_t *b)
    {
        // The order below is the decoder's order: mode info, palette colour maps, transform sizes,
        // then residual.
        setup(b);
        if (b->i_seg_id >= LUMO_MAX_SEGMENTS)
            return fail("segment id out of range");
        if (!has_chroma && b->i_pal_size_uv)
            return fail("chroma palette on a block without chroma");
        if (!mode_info())
            return false;
        if (!palette_tokens())
            return false;
        if (!block_tx_size())
            return false;
        // A skipped block zeroes its above and left coefficient contexts, so later neighbours see
        // no coefficients there. Its residual walk codes nothing.
        if (skip)
            reset_block_context();
        if (!residual())
            return false;
        // The block is entered into the frame state only after it is coded, so its own context
        // derivations read the neighbours and not itself.
        lumo_syntax_store_block(t, b);
        return true;
    }

    bool mode_info()
    {
        // The record must mark skip-mode blocks as skipped, because a decoder infers skip for
        // them.
        if (skip_mode && !skip) {
            lumo_log(stderr, "Wrong mode set: choose b_skip_mode but not use b_skip\n");
            return fail("skip mode without skip");
        }
        return h->d.b_frame_is_intra ? intra_frame_mode_info() : inter_frame_mode_info();
    }

    // read_segment_id: spatial prediction, coded as a neg-interleaved difference.
    void code_segment_id()
    {
        // Neighbour ids are read from the current frame's map, which lumo_syntax_store_block fills
        // as blocks are coded. Unavailable neighbours read as -1.
        const int au = avail_u, al = avail_l;
        const int prev_ul = au && al ? fs->p_seg_ids[(r - 1) * fs->i_mi_stride + col - 1] : -1;
        const int prev_u = au ? fs->p_seg_ids[(r - 1) * fs->i_mi_stride + col] : -1;
        const int prev_l = al ? fs->p_seg_ids[r * fs->i_mi_stride + col - 1] : -1;
        if (skip)
            return; // the decoder takes the prediction; checked by the caller
        // The context counts agreement among the above-left, above and left ids: 2 when all three
        // match, 1 when any two match, and 0 otherwise or when above-left is missing.
        int ctx;
        if (prev_ul < 0)
            ctx = 0;
        else if (prev_ul == prev_u && prev_ul == prev_l)
            ctx = 2;
        else if (prev_ul == prev_u || prev_ul == prev_l || prev_u == prev_l)
            ctx = 1;
        else
            ctx = 0;
        // The spatial prediction is the same one lumo_syntax_seg_pred gives the decoder, so both
        // sides map the id identically.
        const int pred = lumo_syntax_seg_pred(t, r, col);
        // For example, with prediction 2 and the last active id 3 (max 4): id 3 codes as 1, id 1
        // as 2, and id 0 as 3.
        s.sym(c->segment_id[ctx], LUMO_MAX_SEGMENTS,
              neg_interleave(rec->i_seg_id, pred, h->d.i_last_active_seg_id + 1));
    }

    bool read_segment_id()
    {
        // A skipped block codes no id, so its id must equal the prediction the decoder will take.
        if (skip && rec->i_seg_id != lumo_syntax_seg_pred(t, r, col))
            return fail("skipped block must take the predicted segment id");
        // A coded id can only reach the last active segment.
        if (rec->i_seg_id > h->d.i_last_active_seg_id && !skip)
            return fail("segment id above the last active");
        code_segment_id();
        return true;
    }

    bool intra_segment_id()
    {
        if (h->seg.b_enabled)
            return read_segment_id();
        if (rec->i_seg_id)
            return fail("segment id without segmentation");
        return true;
    }

    bool read_skip()
    {
        // With segment ids read before skip, a segment carrying the skip feature forces skip
        // without a symbol, so the record must already be skipped.
        if (h->d.b_seg_id_pre_skip && seg_feature(LUMO_SEG_LVL_SKIP)) {
            if (!skip)
                return fail("segment forces skip");
            return true;
        }
        // The context is the number of available neighbours that are skipped, 0 to 2.
        const int ctx = (above ? above->b_skip : 0) + (left ? left->b_skip : 0);
        s.sym(c->skip[ctx], 2, skip);
        return true;
    }

    bool read_cdef()
    {
        // No CDEF index for skipped blocks, coded-lossless frames, sequences without CDEF, or
        // frames allowing intra block copy.
        if (skip || h->d.b_coded_lossless || !q->b_enable_cdef || h->b_allow_intrabc)
            return true;
        // Top-left of the 64x64 filter unit that holds the block's first 4x4 unit.
        const int r64 = r & ~15, c64 = col & ~15;
        // Index of that 64x64 unit inside the SB, 0 or 1 on each axis. For example, in a 128x128
        // SB (i_sb_mi 32) at r = 20: r64 is 16, and 16 - (16 & ~31) = 16 gives sr = 1. In a 64x64
        // SB both are always 0.
        const int sr = (r64 - (r64 & ~(t->i_sb_mi - 1))) >> 4, sc = (c64 - (c64 & ~(t->i_sb_mi - 1))) >> 4;
        // The index is coded once per 64x64 unit of an SB, at its first non-skipped block. walk_sb
        // clears the seen flags for each SB.
        if (t->b_cdef_seen[sr][sc])
            return true;
        // Negative entries mean no index was chosen for that unit; they are coded as 0 below.
        const int idx = fs->p_cdef_idx[(r64 >> 4) * fs->i_cdef_stride + (c64 >> 4)];
        // The one index coded here applies to every 64x64 unit of the block: a record asking for
        // different ones would be filtered differently from what decoders do.
        for (int y = r64; y < imin(r + bh4, h->d.i_mi_rows); y += 16)
            for (int x = c64; x < imin(col + bw4, h->d.i_mi_cols); x += 16) {
                const int other = fs->p_cdef_idx[(y >> 4) * fs->i_cdef_stride + (x >> 4)];
                if (other != idx && other >= 0 && idx >= 0)
                    return fail("cdef index differs within one block");
            }
        // The index is sent in the frame's i_bits raw bits.
        s.lit(h->cdef.i_bits, (uint32_t)(idx < 0 ? 0 : idx));
        // A block wider or taller than 64 pixels covers two units on that axis, and all of them
        // are marked. For example, a 128x128 block marks all four.
        for (int i = sr; i < 2 && i - sr < imax(1, bh4 >> 4); i++)
            for (int j = sc; j < 2 && j - sc < imax(1, bw4 >> 4); j++)
                t->b_cdef_seen[i][j] = 1;
        return true;
    }

    // Codes |v| with an up-to-3 symbol and an escape of 3 length bits and the remainder.
    void code_delta_abs(uint16_t *cdf, int v)
    {
        // |v| is coded as a four-value symbol capped at 3. From 3 upwards an escape follows: three
        // bits of n-1, where n = floor_log2(|v|-1), then n bits of |v|-1-2^n. A sign bit follows
        // any nonzero value.
        const int a = abs(v);
        s.sym(cdf, 4, imin(a, 3));
        if (a >= 3) {
            // For example, v = -6: symbol 3, n = floor_log2(5) = 2, three bits of 1, two bits of
            // 5-4 = 1, then sign 1. The smallest escape, |v| = 3, gives n = 1 with remainder 0.
            const int n = floor_log2((uint32_t)(a - 1));
            s.lit(3, (uint32_t)(n - 1));
            s.lit(n, (uint32_t)(a - 1 - (1 << n)));
        }
        if (a)
            s.lit(1, v < 0);
    }

    bool read_delta_qindex()
    {
        // A skipped block of full SB size carries no deltas.
        const int sb_bs = t->i_sb_mi == 32 ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64;
        if (bs == sb_bs && skip)
            return true;
        // walk_sb sets b_read_deltas at the start of each SB, and mode info clears it after the
        // first block, so only an SB's first block that reaches here codes deltas.
        if (t->b_read_deltas) {
            const int res = h->i_delta_q_res;
            // The difference is shifted down by the delta resolution, and the clipped sum must
            // reach the record's qindex exactly. For example, with res 2, current 100 and record
            // 108, the reduced value 2 gives 108 and passes. A record of 110 would fail.
            const int reduced = (rec->i_qindex - t->i_cur_qindex) >> res;
            if (abs(reduced) > (1 << 10))
                return fail("delta q out of range");
            code_delta_abs(c->delta_q, reduced);
            // The running qindex is clipped to 1..255 as the decoder clips it, so later SBs'
            // deltas are taken relative to the clipped value.
            if (reduced)
                t->i_cur_qindex = clip3(1, 255, t->i_cur_qindex + (reduced << res));
            if (t->i_cur_qindex != rec->i_qindex)
                return fail("block qindex not reachable by a delta");
        }
        return true;
    }

    bool read_delta_lf()
    {
        const int sb_bs = t->i_sb_mi == 32 ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64;
        if (bs == sb_bs && skip)
            return true;
        if (t->b_read_deltas && h->b_delta_lf_present) {
            // Multi mode codes four deltas with chroma or two without. Otherwise one delta applies
            // to every filter level.
            const int count = h->b_delta_lf_multi ? (t->i_planes > 1 ? 4 : 2) : 1;
            const int res = h->i_delta_lf_res;
            for (int i = 0; i < count; i++) {
                const int reduced = (rec->i_delta_lf[i] - t->i_delta_lf[i]) >> res;
                // Multi mode gives each delta its own CDF.
                code_delta_abs(h->b_delta_lf_multi ? c->delta_lf_multi[i] : c->delta_lf, reduced);
                if (reduced)
                    t->i_delta_lf[i] = clip3(-LUMO_MAX_LOOP_FILTER, LUMO_MAX_LOOP_FILTER,
                                             t->i_delta_lf[i] + (reduced << res));
                if (t->i_delta_lf[i] != rec->i_delta_lf[i])
                    return fail("block loop-filter delta not reachable");
            }
        }
        return true;
    }

    bool intra_frame_mode_info()
    {
        if (skip_mode)
            return fail("skip mode in an intra frame");
        // Segment ids read before skip are coded as if the block were not skipped. skip is cleared
        // so read_segment_id codes the id instead of requiring the prediction, then restored for
        // read_skip.
        if (h->d.b_seg_id_pre_skip) {
            const int sk = skip;
            skip = 0;
            if (!intra_segment_id())
                return false;
            skip = sk;
        }
        if (!read_skip())
            return false;
        if (!h->d.b_seg_id_pre_skip && !intra_segment_id())
            return false;
        if (!read_cdef())
            return false;
        if (!read_delta_qindex() || !read_delta_lf())
            return false;
        // Cleared after every block's mode info. Only the first block of an SB ever sees it set.
        t->b_read_deltas = 0;
        if (h->b_allow_intrabc)
            s.sym(c->intrabc, 2, use_intrabc);
        else if (use_intrabc)
            return fail("intra block copy not allowed");
        if (use_intrabc)
            return intrabc_info();
        if (is_inter)
            return fail("inter block in an intra frame");
        // Neighbour luma modes, or DC when a neighbour is unavailable, pick the kf_y_mode context
        // through intra_mode_context.
        const int actx = intra_mode_context[above ? ctx_y_mode(above) : (int)LUMO_DC_PRED];
        const int lctx = intra_mode_context[left ? ctx_y_mode(left) : (int)LUMO_DC_PRED];
        if (y_mode >= LUMO_INTRA_MODES)
            return fail("luma mode out of range");
        s.sym(c->kf_y_mode[actx][lctx], LUMO_INTRA_MODES, y_mode);
        return intra_common();
    }

    // Intra mode info after the luma mode symbol (shared by intra and inter frames).
    bool intra_common()
    {
        if (!angle_info(y_mode, rec->i_angle_y))
            return false;
        if (has_chroma) {
            // Chroma-from-luma is allowed when the block's larger side is at most 32 pixels. In
            // lossless blocks it is allowed only when the subsampled chroma block is 4x4.
            const int res_bs = subsampled_size[bs][t->i_ss_x][t->i_ss_y];
            const int cfl_allowed =
                lossless ? res_bs == LUMO_BLOCK_4X4 : imax(lumo_block_w(bs), lumo_block_h(bs)) <= 32;
            if (cfl_allowed) {
                if (uv_mode > LUMO_UV_CFL_PRED)
                    return fail("chroma mode out of range");
                // The CFL-allowed CDF has 14 chroma modes, CFL being the last. The other CDF has
                // 13.
                s.sym(c->uv_mode_cfl_allowed[y_mode], 14, uv_mode);
            } else {
                if (uv_mode >= LUMO_UV_CFL_PRED)
                    return fail("chroma-from-luma not allowed");
                s.sym(c->uv_mode_cfl_not_allowed[y_mode], 13, uv_mode);
            }
            // CFL alphas come right after the chroma mode. The chroma angle is then checked, and
            // CFL, not being directional, must have a zero delta.
            if (uv_mode == LUMO_UV_CFL_PRED && !cfl_alphas())
                return false;
            if (!angle_info(uv_mode, rec->i_angle_uv))
                return false;
        }
        // Palette syntax exists only for blocks from 8x8 up to 64 pixels on each side when screen
        // content tools are on. Elsewhere the record must have no palette.
        if (bs >= LUMO_BLOCK_8X8 && lumo_block_w(bs) <= 64 && lumo_block_h(bs) <= 64 &&
            h->b_allow_screen_content_tools) {
            if (!palette_mode_info())
                return false;
        } else if (rec->i_pal_size_y || (has_chroma && rec->i_pal_size_uv)) {
            return fail("palette not allowed");
        }
        return filter_intra_info();
    }

    bool angle_info(int mode, int delta)
    {
        // Angle deltas are coded only for directional modes on blocks of 8x8 and up, shifted by 3
        // into 0..6. Every other case must hold 0.
        if (bs >= LUMO_BLOCK_8X8 && is_directional(mode)) {
            if (delta < -3 || delta > 3)
                return fail("angle delta out of range");
            s.sym(c->angle_delta[mode - LUMO_V_PRED], 7, delta + 3);
        } else if (delta) {
            return fail("angle delta not allowed");
        }
        return true;
    }

    bool cfl_alphas()
    {
        const int au = rec->i_cfl_alpha_u, av = rec->i_cfl_alpha_v;
        // Each sign is 0 for zero, 1 for negative and 2 for positive. The joint symbol su*3+sv-1
        // leaves out the both-zero pair, which is therefore invalid.
        const int su = au == 0 ? 0 : au < 0 ? 1 : 2, sv = av == 0 ? 0 : av < 0 ? 1 : 2;
        if ((!su && !sv) || abs(au) > 16 || abs(av) > 16)
            return fail("invalid chroma-from-luma alphas");
        // For example, alpha_u -3 and alpha_v 5 give joint 4. The U magnitude 2 is coded with
        // context (1-1)*3+2 = 2, and the V magnitude 4 with context (2-1)*3+1 = 4.
        s.sym(c->cfl_sign, 8, su * 3 + sv - 1);
        if (su)
            s.sym(c->cfl_alpha[(su - 1) * 3 + sv], 16, abs(au) - 1);
        if (sv)
            s.sym(c->cfl_alpha[(sv - 1) * 3 + su], 16, abs(av) - 1);
        return true;
    }

    bool filter_intra_info()
    {
        // The filter-intra flag is coded only with the sequence tool on, DC luma, no luma palette,
        // and both sides at most 32 pixels. Otherwise the block must not use it.
        if (q->b_enable_filter_intra && y_mode == LUMO_DC_PRED && pal_y == 0 &&
            imax(lumo_block_w(bs), lumo_block_h(bs)) <= 32) {
            s.sym(c->filter_intra[bs], 2, use_filter_intra);
            if (use_filter_intra) {
                if (filter_intra_mode >= LUMO_FILTER_INTRA_MODES)
                    return fail("filter intra mode out of range");
                s.sym(c->filter_intra_mode, 5, filter_intra_mode);
            }
        } else if (use_filter_intra) {
            return fail("filter intra not allowed");
        }
        return true;
    }

    // ---- palette ----

    int palette_cache(int plane, uint8_t *cache)
    {
        int above_n = 0, left_n = 0;
        // The above neighbour contributes only when the block's top edge is not on a 64-pixel row
        // boundary, so the cache never reaches across that line.
        const lumo_block_rec_t *a = (r * 4) % 64 ? mi(r - 1, col) : nullptr;
        const lumo_block_rec_t *l = avail_l ? left : nullptr;
        if (a && !lumo_rec_is_inter(a))
            above_n = plane ? a->i_pal_size_uv : a->i_pal_size_y;
        if (l && !lumo_rec_is_inter(l))
            left_n = plane ? l->i_pal_size_uv : l->i_pal_size_y;
        int ai = 0, li = 0, n = 0;
        const uint8_t *ac = a ? a->i_pal_colors[plane] : nullptr, *lc = l ? l->i_pal_colors[plane] : nullptr;
        // Merges the two ascending neighbour palettes into one ascending list and drops a value
        // equal to the last one added. For example, above {10, 40, 90} and left {20, 40} give 10,
        // 20, 40, 90.
        while (ai < above_n && li < left_n) {
            const int av = ac[ai], lv = lc[li];
            if (lv < av) {
                if (n == 0 || lv != cache[n - 1])
                    cache[n++] = (uint8_t)lv;
                li++;
            } else {
                if (n == 0 || av != cache[n - 1])
                    cache[n++] = (uint8_t)av;
                ai++;
                if (lv == av)
                    li++;
            }
        }
        for (; ai < above_n; ai++)
            if (n == 0 || ac[ai] != cache[n - 1])
                cache[n++] = ac[ai];
        for (; li < left_n; li++)
            if (n == 0 || lc[li] != cache[n - 1])
                cache[n++] = lc[li];
        return n;
    }

    // Cache flags, then the colours not taken from the cache; returns those colours in order.
    int palette_colors_cached(int plane, const uint8_t *colors, int n, uint8_t *rest)
    {
        uint8_t cache[2 * LUMO_PALETTE_MAX_SIZE];
        const int cache_n = palette_cache(plane, cache);
        uint8_t used[LUMO_PALETTE_MAX_SIZE] = {};
        int idx = 0;
        // One raw flag per cache entry tells whether the palette holds that colour. Flags stop
        // once every palette colour has been found, so trailing cache entries cost nothing.
        for (int i = 0; i < cache_n && idx < n; i++) {
            int hit = -1;
            for (int k = 0; k < n; k++)
                if (!used[k] && colors[k] == cache[i]) {
                    hit = k;
                    break;
                }
            s.lit(1, hit >= 0);
            if (hit >= 0)
                used[hit] = 1, idx++;
        }
        int m = 0;
        // The palette colours no flag claimed, kept in palette order. For example, colours {10,
        // 30, 40} and cache {10, 20, 40, 90} send flags 1, 0, 1, 0 and leave {30}.
        for (int k = 0; k < n; k++)
            if (!used[k])
                rest[m++] = colors[k];
        return m;
    }

    // Remaining colours in ascending order: one literal, then deltas with shrinking widths.
    // delta_min is 1 for luma (the stored delta is one less), 0 for U.
    void palette_deltas(const uint8_t *rest, int m, int delta_min)
    {
        if (m <= 0)
            return;
        // The first remaining colour is sent as a plain 8-bit value.
        s.lit(8, rest[0]);
        if (m == 1)
            return;
        int max_d = 0;
        for (int i = 1; i < m; i++)
            max_d = imax(max_d, rest[i] - rest[i - 1] - delta_min);
        // Deltas start at 5 bits plus a 2-bit extra that widens them to fit the largest delta.
        const int min_bits = 8 - 3;
        const int extra = imax(0, ceil_log2(max_d + 1) - min_bits);
        s.lit(2, (uint32_t)extra);
        int bits = min_bits + extra;
        // After each delta the width shrinks to what the remaining range needs. For example, a
        // luma rest {30, 50, 52} gives deltas 19 and 1 in 5 bits each; the range after 50 is 205,
        // so the width stays at min(5, 8) = 5.
        for (int i = 1; i < m; i++) {
            s.lit(bits, (uint32_t)(rest[i] - rest[i - 1] - delta_min));
            // With delta_min 1, luma codes each step minus one, because luma colours are strictly
            // ascending.
            const int range = 256 - rest[i] - delta_min;
            bits = imin(bits, ceil_log2(range));
        }
    }

    bool palette_v(const uint8_t *v, int n)
    {
        // delta coding with wrap-around when every step fits 7 bits and it is cheaper
        int max_abs = 0, cost_delta = 1 + 2 + 8;
        // V colours are unsorted. Each step is therefore wrapped into [-128, 128], so a jump
        // across 0 or 255 stays small.
        int d[LUMO_PALETTE_MAX_SIZE] = {};
        for (int i = 1; i < n; i++) {
            // For example, 250 then 5 gives -245, which wraps to 11.
            int x = v[i] - v[i - 1];
            if (x > 128)
                x -= 256;
            if (x < -128)
                x += 256;
            d[i] = x;
            max_abs = imax(max_abs, abs(x));
        }
        // The delta width is at least 4 bits. Delta coding is chosen only while the width fits 7
        // bits and its total is below the 1+8n bits of plain values.
        const int bits = imax(4, ceil_log2(max_abs + 1));
        for (int i = 1; i < n; i++)
            cost_delta += bits + (d[i] != 0);
        // For example, V {100, 104, 98}: the steps 4 and -6 need 4 bits, so the cost is 11 + 5 + 5
        // = 21, below 25, and delta coding is chosen.
        if (bits <= 7 && cost_delta < 1 + 8 * n) {
            s.lit(1, 1);
            s.lit(2, (uint32_t)(bits - 4));
            s.lit(8, v[0]);
            for (int i = 1; i < n; i++) {
                s.lit(bits, (uint32_t)abs(d[i]));
                if (d[i])
                    s.lit(1, d[i] < 0);
            }
        } else {
            s.lit(1, 0);
            for (int i = 0; i < n; i++)
                s.lit(8, v[i]);
        }
        return true;
    }

    bool palette_mode_info()
    {
        // Context from the block's log2 size in 4x4 units. 8x8 gives 0 and 64x64 gives 6.
        const int bsize_ctx = mi_w_log2(bs) + mi_h_log2(bs) - 2;
        if (y_mode == LUMO_DC_PRED) {
            // The context counts available intra neighbours that use a luma palette.
            const int ctx = (above && !lumo_rec_is_inter(above) && above->i_pal_size_y > 0) +
                            (left && !lumo_rec_is_inter(left) && left->i_pal_size_y > 0);
            s.sym(c->palette_y_mode[bsize_ctx][ctx], 2, pal_y > 0);
            if (pal_y) {
                if (pal_y < 2 || pal_y > 8)
                    return fail("luma palette size out of range");
                // Luma colours must strictly ascend, because the cache merge and the minus-one
                // deltas depend on it. U only needs to be non-decreasing, with delta_min 0.
                for (int i = 1; i < pal_y; i++)
                    if (rec->i_pal_colors[0][i] <= rec->i_pal_colors[0][i - 1])
                        return fail("luma palette colours must ascend strictly");
                s.sym(c->palette_y_size[bsize_ctx], 7, pal_y - 2);
                uint8_t rest[LUMO_PALETTE_MAX_SIZE];
                const int m = palette_colors_cached(0, rec->i_pal_colors[0], pal_y, rest);
                palette_deltas(rest, m, 1);
            }
        } else if (pal_y) {
            return fail("luma palette needs DC_PRED");
        }
        if (has_chroma && uv_mode == LUMO_DC_PRED) {
            // The chroma palette flag's context is whether the block uses a luma palette.
            s.sym(c->palette_uv_mode[pal_y > 0], 2, pal_uv > 0);
            if (pal_uv) {
                if (pal_uv < 2 || pal_uv > 8)
                    return fail("chroma palette size out of range");
                for (int i = 1; i < pal_uv; i++)
                    if (rec->i_pal_colors[1][i] < rec->i_pal_colors[1][i - 1])
                        return fail("U palette colours must ascend");
                s.sym(c->palette_uv_size[bsize_ctx], 7, pal_uv - 2);
                uint8_t rest[LUMO_PALETTE_MAX_SIZE];
                const int m = palette_colors_cached(1, rec->i_pal_colors[1], pal_uv, rest);
                palette_deltas(rest, m, 0);
                // V reuses the U palette size and is coded after U, without the cache.
                palette_v(rec->i_pal_colors[2], pal_uv);
            }
        } else if (pal_uv) {
            return fail("chroma palette needs DC_PRED");
        }
        return true;
    }

    // Colour order and context of one colour-index map position (AV1 palette colour context).
    static int color_context(const uint8_t *map, int stride, int rr, int cc, int n, uint8_t *order)
    {
        // Scores favour the left and above colours (2 each) over the above-left colour (1). The
        // first three ranks are then sorted by score, keeping ties in index order, and order
        // receives each colour's rank.
        int scores[LUMO_PALETTE_MAX_SIZE] = {};
        for (int i = 0; i < LUMO_PALETTE_MAX_SIZE; i++)
            order[i] = (uint8_t)i;
        if (cc > 0)
            scores[map[rr * stride + cc - 1]] += 2;
        if (rr > 0 && cc > 0)
            scores[map[(rr - 1) * stride + cc - 1]] += 1;
        if (rr > 0)
            scores[map[(rr - 1) * stride + cc]] += 2;
        // Only the first three positions are sorted. Colours below them keep their index order for
        // ranking.
        for (int i = 0; i < 3; i++) {
            int max_score = scores[i], max_idx = i;
            for (int j = i + 1; j < n; j++)
                if (scores[j] > max_score)
                    max_score = scores[j], max_idx = j;
            if (max_idx != i) {
                const int ms = scores[max_idx];
                const uint8_t mo = order[max_idx];
                for (int k = max_idx; k > i; k--)
                    scores[k] = scores[k - 1], order[k] = order[k - 1];
                scores[i] = ms, order[i] = mo;
            }
        }
        // The three top scores are combined with the hash multipliers and mapped to the colour
        // context through palette_color_context.
        int hash = 0;
        for (int i = 0; i < 3; i++)
            hash += scores[i] * palette_color_hash_mul[i];
        return palette_color_context[hash];
    }

    void ns(int n, int v)
    {
        // Uniform code over n values: w is one more than floor_log2(n), and the first m = 2^w - n
        // values take w-1 bits. For example, n = 5: w = 3 and m = 3, so 0..2 take 2 bits, 3 is
        // sent as 3 plus bit 0, and 4 as 3 plus bit 1.
        const int w = floor_log2((uint32_t)n) + 1, m = (1 << w) - n;
        if (v < m) {
            s.lit(w - 1, (uint32_t)v);
        } else {
            s.lit(w - 1, (uint32_t)((v + m) >> 1));
            s.lit(1, (uint32_t)((v + m) & 1));
        }
    }

    bool color_map(int plane, const uint8_t *map, int stride, int on_w, int on_h, int n)
    {
        // The first index has no neighbours and is sent as a plain uniform value.
        ns(n, map[0]);
        // Positions are visited along anti-diagonals: i is row plus column, and within one
        // diagonal the column falls. Every position coded already has its left, above and
        // above-left neighbours coded.
        for (int i = 1; i < on_h + on_w - 1; i++)
            for (int j = imin(i, on_w - 1); j >= imax(0, i - on_h + 1); j--) {
                uint8_t order[LUMO_PALETTE_MAX_SIZE];
                const int ctx = color_context(map, stride, i - j, j, n, order);
                const int v = map[(i - j) * stride + j];
                int k = 0;
                while (k < n && order[k] != v)
                    k++;
                if (k == n)
                    return fail("colour index outside the palette");
                // What is coded is the colour's rank in the context order, not the colour index
                // itself.
                s.sym(lumo_cdf_palette_color(c, plane > 0, n, ctx), n, k);
            }
        return true;
    }

    bool palette_tokens()
    {
        if (!pal_y && !pal_uv)
            return true;
        // i_palette_map is an offset into the frame's palette map buffer. The luma map comes first
        // and the chroma map follows it.
        if (!fs->p_palette_maps || rec->i_palette_map >= fs->i_map_count)
            return fail("palette map missing");
        const uint8_t *map = fs->p_palette_maps + rec->i_palette_map;
        int bw = lumo_block_w(bs), bh = lumo_block_h(bs);
        // Only the part of the block inside the frame is coded. The map stride stays the full
        // block width.
        int on_h = imin(bh, (h->d.i_mi_rows - r) * 4), on_w = imin(bw, (h->d.i_mi_cols - col) * 4);
        if (pal_y) {
            if (!color_map(0, map, bw, on_w, on_h, pal_y))
                return false;
            map += bw * bh;
        }
        if (pal_uv) {
            // Chroma map sizes are subsampled. A chroma side below 4 pixels is widened by 2, so an
            // 8x4 block in 4:2:0 has a 4x4 chroma map.
            bw >>= t->i_ss_x, bh >>= t->i_ss_y, on_w >>= t->i_ss_x, on_h >>= t->i_ss_y;
            if (bw < 4)
                bw += 2, on_w += 2;
            if (bh < 4)
                bh += 2, on_h += 2;
            if (!color_map(1, map, bw, on_w, on_h, pal_uv))
                return false;
        }
        return true;
    }

    // ---- transform sizes ----

    int above_tx_width(int row, int cl)
    {
        // At the block's top row the neighbour lies above the block. Unavailable counts as 64
        // wide, and a skipped inter neighbour gives its block width. Rows inside the block read
        // the block's own leaves, written earlier by set_inter_tx.
        if (row == r) {
            if (!avail_u)
                return 64;
            const lumo_block_rec_t *a = mi(row - 1, cl);
            if (a->b_skip && lumo_rec_is_inter(a))
                return lumo_block_w(a->i_bsize);
        }
        // Any other case reads the transform size stored for the 4x4 unit above.
        return lumo_tx_w(fs->p_inter_tx_size[(row - 1) * fs->i_mi_stride + cl]);
    }

    int left_tx_height(int row, int cl)
    {
        if (cl == col) {
            if (!avail_l)
                return 64;
            const lumo_block_rec_t *l = mi(row, cl - 1);
            if (l->b_skip && lumo_rec_is_inter(l))
                return lumo_block_h(l->i_bsize);
        }
        return lumo_tx_h(fs->p_inter_tx_size[row * fs->i_mi_stride + cl - 1]);
    }

    // Records a leaf transform size over its area, clipped to the frame, so later siblings' split
    // contexts and the luma transform tree read it.
    void set_inter_tx(int row, int cl, int tx)
    {
        const int h4 = lumo_tx_h(tx) >> 2, w4 = lumo_tx_w(tx) >> 2;
        for (int i = 0; i < h4 && row + i < h->d.i_mi_rows; i++)
            for (int j = 0; j < w4 && cl + j < h->d.i_mi_cols; j++)
                fs->p_inter_tx_size[(row + i) * fs->i_mi_stride + cl + j] = (uint8_t)tx;
    }

    void var_tx(int row, int cl, int tx, int depth, int unit, int child)
    {
        if (row >= h->d.i_mi_rows || cl >= h->d.i_mi_cols)
            return;
        int split = 0;
        // Each max-size unit owns five flag bits: bit 0 for its own split, and bits 1..4 for its
        // depth-1 children. For example, unit 2, child 3 reads bit 2*5+1+3 = 14.
        if (tx == LUMO_TX_4X4 && depth < 2 &&
            ((rec->i_txfm_split >> (unit * 5 + (depth ? 1 + child : 0))) & 1)) {
            // a 4x4 transform cannot split: the flag is not coded (the decision is kept as 4x4)
            lumo_log(stderr, "Wrong split flag set at poc %d  pos %d %d  depth %d\n", t->i_poc, row, cl,
                     depth);
        }
        // A split flag is coded only for non-4x4 transforms at depth 0 or 1. Deeper or 4x4 nodes
        // are leaves.
        if (tx != LUMO_TX_4X4 && depth < 2) {
            split = (rec->i_txfm_split >> (unit * 5 + (depth ? 1 + child : 0))) & 1;
            const int a = above_tx_width(row, cl) < lumo_tx_w(tx);
            const int l = left_tx_height(row, cl) < lumo_tx_h(tx);
            // max_tx is the log2 of the block's larger side, capped at 64, minus 2. For example,
            // 32x16 gives 3.
            const int size = imin(64, imax(lumo_block_w(bs), lumo_block_h(bs)));
            const int max_tx = floor_log2((uint32_t)size) - 2;
            // The context combines whether this transform is smaller than the largest, the largest
            // size class, and whether the above or left neighbours are narrower or shorter.
            const int ctx = (tx_size_sqr_up[tx] != max_tx) * 3 + (LUMO_CDF_TX_SIZES - 1 - max_tx) * 6 + a + l;
            s.sym(c->txfm_split[ctx], 2, split);
        }
        // Children are visited in raster order and numbered k, which picks their flag bit one
        // level down.
        if (split) {
            const int sub = split_tx_size[tx];
            const int sw = lumo_tx_w(sub) >> 2, sh = lumo_tx_h(sub) >> 2;
            int k = 0;
            for (int i = 0; i < lumo_tx_h(tx) >> 2; i += sh)
                for (int j = 0; j < lumo_tx_w(tx) >> 2; j += sw, k++)
                    var_tx(row + i, cl + j, sub, depth + 1, unit, k);
        } else {
            // The leaf is written to the frame state before the next sibling is coded, because
            // that sibling's context reads it.
            set_inter_tx(row, cl, tx);
        }
    }

    bool block_tx_size()
    {
        // Variable transform trees cover the block with max-size units in raster order. For
        // example, a 128x64 block holds two 64x64 units.
        if (lumo_syntax_uses_vartx(t, rec)) {
            const int max_tx = max_tx_size_rect[bs];
            const int th4 = lumo_tx_h(max_tx) >> 2, tw4 = lumo_tx_w(max_tx) >> 2;
            int unit = 0;
            for (int row = r; row < r + bh4; row += th4)
                for (int cl = col; cl < col + bw4; cl += tw4, unit++)
                    var_tx(row, cl, max_tx, 0, unit, 0);
            return true;
        }
        // A skipped inter block takes the largest transform and codes no depth.
        const int allow_select = !skip || !is_inter;
        int tx = max_tx_size_rect[bs];
        if (lossless) {
            tx = LUMO_TX_4X4;
        } else if (bs != LUMO_BLOCK_4X4 && allow_select && h->d.i_tx_mode == LUMO_TX_MODE_SELECT) {
            // The depth is found by splitting from the largest size until the record's size is
            // reached, in at most min(max_depth, 2) steps. For example, a 32x32 block with an 8x8
            // transform has depth 2.
            const int max_depth = max_tx_depth[bs];
            int depth = 0;
            while (tx != rec->i_tx_size && depth < imin(max_depth, 2))
                tx = split_tx_size[tx], depth++;
            if (tx != rec->i_tx_size)
                return fail("transform size not reachable by tx_depth");
            const int max_rect = max_tx_size_rect[bs];
            int aw = 0, lh = 0;
            // Inter neighbours give their block size to the context; intra neighbours give their
            // transform size.
            if (above)
                aw = lumo_rec_is_inter(above) ? lumo_block_w(above->i_bsize) : above_tx_width(r, col);
            if (left)
                lh = lumo_rec_is_inter(left) ? lumo_block_h(left->i_bsize) : left_tx_height(r, col);
            const int ctx = (aw >= lumo_tx_w(max_rect)) + (lh >= lumo_tx_h(max_rect));
            // The CDF is chosen by the block's maximum depth class. Depth is a two-value symbol
            // when max_depth is 1 and a three-value symbol otherwise.
            uint16_t *cdf = max_depth >= 4   ? c->tx_64x64[ctx]
                            : max_depth == 3 ? c->tx_32x32[ctx]
                            : max_depth == 2 ? c->tx_16x16[ctx]
                                             : c->tx_8x8[ctx];
            s.sym(cdf, max_depth > 1 ? 3 : 2, depth);
        }
        // Without selection the record must hold the implied size: the largest rectangle, or 4x4
        // when lossless.
        if (tx != rec->i_tx_size)
            return fail("transform size differs from the one the frame implies");
        // Uniform transform sizes are stored over the visible part of the block for neighbour
        // contexts.
        for (int row = r; row < r + bh4 && row < h->d.i_mi_rows; row++)
            for (int cl = col; cl < col + bw4 && cl < h->d.i_mi_cols; cl++)
                fs->p_inter_tx_size[row * fs->i_mi_stride + cl] = (uint8_t)tx;
        return true;
    }

    void reset_block_context()
    {
        // Resets one plane for blocks without chroma and three otherwise. Chroma ranges are in
        // subsampled 4x4 units.
        for (int p = 0; p < 1 + 2 * has_chroma; p++) {
            const int sx = p ? t->i_ss_x : 0, sy = p ? t->i_ss_y : 0;
            for (int i = col >> sx; i < (col + bw4) >> sx; i++)
                t->p_above_level[p][i] = 0, t->p_above_dc[p][i] = 0;
            for (int i = r >> sy; i < (r + bh4) >> sy; i++)
                t->p_left_level[p][i] = 0, t->p_left_dc[p][i] = 0;
        }
    }

    // ---- residual ----

    bool residual()
    {
        // The block's luma transform types start as DCT_DCT. The grid is 32x32 in 4x4 units,
        // relative to the block origin, so it fits a 128x128 block.
        memset(t->i_tx_types, LUMO_DCT_DCT, sizeof(t->i_tx_types));
        // Transform unit records are taken consecutively from i_tu_first.
        tu_next = (int)rec->i_tu_first, tu_end = (int)rec->i_tu_first + rec->i_tu_count;
        // Layout mode reads no records, and skipped blocks code none, so neither needs them
        // present.
        if (!lay && !skip && tu_end > fs->i_tu_count)
            return fail("transform units missing");
        // Blocks wider or taller than 64 pixels are coded in 64x64 chunks in raster order, each
        // chunk going through all planes. For example, 128x64 gives two chunks.
        const int wch = imax(1, lumo_block_w(bs) >> 6), hch = imax(1, lumo_block_h(bs) >> 6);
        const int chunk_bs = wch > 1 || hch > 1 ? LUMO_BLOCK_64X64 : bs;
        for (int cy = 0; cy < hch; cy++)
            for (int cx = 0; cx < wch; cx++) {
                const int rch = r + (cy << 4), cch = col + (cx << 4);
                for (int p = 0; p < 1 + 2 * has_chroma; p++) {
                    const int sx = p ? t->i_ss_x : 0, sy = p ? t->i_ss_y : 0;
                    // Lossless blocks use 4x4 transforms in every plane.
                    const int tx = lossless ? LUMO_TX_4X4 : plane_tx_size(p);
                    const int step_x = lumo_tx_w(tx) >> 2, step_y = lumo_tx_h(tx) >> 2;
                    const int plane_bs = subsampled_size[chunk_bs][sx][sy];
                    const int n4w = bw4_of(plane_bs), n4h = bh4_of(plane_bs);
                    // Inter luma outside lossless follows the transform tree stored in the frame
                    // state. Every other plane and block uses a uniform grid of one size.
                    if (is_inter && !lossless && !p) {
                        if (!tx_tree((cch)*4, (rch)*4, n4w * 4, n4h * 4))
                            return false;
                    } else {
                        // bx and by are the block origin in plane pixels. The chunk offset is
                        // added in 4x4 units; for example, chunk cx 1 with ss_x 1 adds 8 units.
                        const int bx = (col >> sx) * 4, by = (r >> sy) * 4;
                        for (int y = 0; y < n4h; y += step_y)
                            for (int x = 0; x < n4w; x += step_x)
                                if (!tx_block(p, bx, by, tx, x + ((cx << 4) >> sx), y + ((cy << 4) >> sy)))
                                    return false;
                    }
                }
            }
        // Every record in the block's range must have been matched.
        if (!lay && !skip && tu_next != tu_end)
            return fail("more transform units than the block codes");
        return true;
    }

    int plane_tx_size(int p) const
    {
        if (p == 0)
            return rec->i_tx_size;
        // Chroma uses the largest rectangle for the subsampled block size, with 64-pixel sides
        // reduced to 32. For example, 128x128 in 4:2:0 gives 32x32.
        const int uv = max_tx_size_rect[subsampled_size[bs][t->i_ss_x][t->i_ss_y]];
        if (lumo_tx_w(uv) == 64 || lumo_tx_h(uv) == 64) {
            if (lumo_tx_w(uv) == 16)
                return LUMO_TX_16X32;
            if (lumo_tx_h(uv) == 16)
                return LUMO_TX_32X16;
            return LUMO_TX_32X32;
        }
        return uv;
    }

    bool tx_tree(int x, int y, int w, int hh)
    {
        // Regions starting outside the frame code nothing.
        if (x >= h->d.i_mi_cols * 4 || y >= h->d.i_mi_rows * 4)
            return true;
        // The leaf size is read at the region's top-left 4x4 unit.
        const int luma_tx = fs->p_inter_tx_size[(y >> 2) * fs->i_mi_stride + (x >> 2)];
        // When the region fits inside that leaf, it is one transform block. The loop finds the
        // transform size with exactly these dimensions.
        if (w <= lumo_tx_w(luma_tx) && hh <= lumo_tx_h(luma_tx)) {
            int tx = 0;
            while (tx < LUMO_TX_SIZES_ALL && (lumo_tx_w(tx) != w || lumo_tx_h(tx) != hh))
                tx++;
            return tx_block(0, x, y, tx, 0, 0);
        }
        // Otherwise a wide region splits into left and right halves, a tall one into top and
        // bottom, and a square one into four quadrants in raster order.
        if (w > hh)
            return tx_tree(x, y, w / 2, hh) && tx_tree(x + w / 2, y, w / 2, hh);
        if (w < hh)
            return tx_tree(x, y, w, hh / 2) && tx_tree(x, y + hh / 2, w, hh / 2);
        return tx_tree(x, y, w / 2, hh / 2) && tx_tree(x + w / 2, y, w / 2, hh / 2) &&
               tx_tree(x, y + hh / 2, w / 2, hh / 2) && tx_tree(x + w / 2, y + hh / 2, w / 2, hh / 2);
    }

    bool tx_block(int p, int base_x, int base_y, int tx, int x, int y)
    {
        const int sx = p ? t->i_ss_x : 0, sy = p ? t->i_ss_y : 0;
        const int start_x = base_x + 4 * x, start_y = base_y + 4 * y;
        // Transform blocks starting outside the frame (in plane pixels) are neither coded nor
        // counted.
        if (start_x >= (h->d.i_mi_cols * 4) >> sx || start_y >= (h->d.i_mi_rows * 4) >> sy)
            return true;
        // Layout mode records each visited position and returns before the skip and record checks.
        if (lay) {
            if (lay_n < lay_cap)
                lay[lay_n] = {(uint8_t)p, (uint8_t)tx, (uint16_t)(start_x >> 2), (uint16_t)(start_y >> 2)};
            lay_n++;
            return true;
        }
        if (skip)
            return true;
        if (tu_next >= tu_end)
            return fail("fewer transform units than the block codes");
        // The next record must match this position's plane, size and 4x4 origin exactly.
        const lumo_tu_rec_t *tu = &fs->p_tus[tu_next++];
        if (tu->i_plane != p || tu->i_tx_size != tx || tu->i_x4 != start_x >> 2 || tu->i_y4 != start_y >> 2)
            return fail("transform unit does not match the residual layout");
        return coeffs(tu);
    }

    // ---- transform type and coefficients ----

    int tx_set(int tx) const
    {
        // sqr is the square size of the shorter side and up that of the longer. Sides over 32
        // allow only DCT. Inter picks set 3 when reduced or 32, set 2 for 16, and set 1 otherwise.
        // Intra allows only DCT at 32, set 2 when reduced or 16, and set 1 otherwise.
        const int sqr = tx_size_sqr[tx], up = tx_size_sqr_up[tx];
        if (up > LUMO_TX_32X32)
            return TX_SET_DCTONLY;
        if (is_inter) {
            if (h->b_reduced_tx_set || up == LUMO_TX_32X32)
                return TX_SET_INTER_3;
            if (sqr == LUMO_TX_16X16)
                return TX_SET_INTER_2;
            return TX_SET_INTER_1;
        }
        if (up == LUMO_TX_32X32)
            return TX_SET_DCTONLY;
        if (h->b_reduced_tx_set || sqr == LUMO_TX_16X16)
            return TX_SET_INTRA_2;
        return TX_SET_INTRA_1;
    }

    bool in_set(int set, int type) const
    {
        return is_inter ? tx_type_in_set_inter[set][type] : tx_type_in_set_intra[set][type];
    }

    bool transform_type(const lumo_tu_rec_t *tu)
    {
        const int tx = tu->i_tx_size, set = tx_set(tx);
        // The qindex of the block's segment decides whether a type is coded. Qindex 0 allows only
        // DCT_DCT.
        const int qidx = h->seg.b_enabled ? h->d.i_seg_qindex[segment_id] : h->i_base_q_idx;
        int type = tu->i_tx_type;
        // A type is coded only when the set offers a choice (set above 0) and qindex is nonzero.
        if (set > 0 && qidx > 0) {
            if (!in_set(set, type))
                return fail("transform type outside the transform set");
            if (is_inter) {
                // The inverse tables give each type its symbol index. in_set has already confirmed
                // the type is present, so the search ends.
                const uint8_t *inv = set == TX_SET_INTER_1   ? tx_type_inter_inv_set1
                                     : set == TX_SET_INTER_2 ? tx_type_inter_inv_set2
                                                             : tx_type_inter_inv_set3;
                const int n = set == TX_SET_INTER_1 ? 16 : set == TX_SET_INTER_2 ? 12 : 2;
                int k = 0;
                while (inv[k] != type)
                    k++;
                uint16_t *cdf = set == TX_SET_INTER_1   ? c->inter_tx_type_set1[tx_size_sqr[tx]]
                                : set == TX_SET_INTER_2 ? c->inter_tx_type_set2
                                                        : c->inter_tx_type_set3[tx_size_sqr[tx]];
                s.sym(cdf, n, k);
            } else {
                const uint8_t *inv = set == TX_SET_INTRA_1 ? tx_type_intra_inv_set1 : tx_type_intra_inv_set2;
                const int n = set == TX_SET_INTRA_1 ? 7 : 5;
                int k = 0;
                while (inv[k] != type)
                    k++;
                // Intra type CDFs are chosen by prediction direction. Filter intra maps its mode
                // to a direction first.
                const int dir = use_filter_intra ? filter_intra_mode_to_intra_dir[filter_intra_mode] : y_mode;
                uint16_t *cdf = set == TX_SET_INTRA_1 ? c->intra_tx_type_set1[tx_size_sqr[tx]][dir]
                                                      : c->intra_tx_type_set2[tx_size_sqr[tx]][dir];
                s.sym(cdf, n, k);
            }
        } else if (type != LUMO_DCT_DCT) {
            return fail("transform type must be DCT_DCT here");
        }
        // Luma types are kept over the transform area so chroma can derive its type from them.
        set_luma_types(tu, type);
        return true;
    }

    void set_luma_types(const lumo_tu_rec_t *tu, int type)
    {
        // Offsets are relative to the block origin. Positions beyond the 32x32 grid are dropped.
        const int x0 = tu->i_x4 - col, y0 = tu->i_y4 - r;
        for (int i = 0; i < lumo_tx_h(tu->i_tx_size) >> 2; i++)
            for (int j = 0; j < lumo_tx_w(tu->i_tx_size) >> 2; j++)
                if (y0 + i < 32 && x0 + j < 32)
                    t->i_tx_types[(y0 + i) * 32 + x0 + j] = (uint8_t)type;
    }

    int plane_tx_type(const lumo_tu_rec_t *tu) const
    {
        const int tx = tu->i_tx_size;
        // Lossless blocks and transforms with a 64-pixel side use DCT_DCT in every plane.
        if (lossless || tx_size_sqr_up[tx] > LUMO_TX_32X32)
            return LUMO_DCT_DCT;
        if (tu->i_plane == 0)
            return t->i_tx_types[(tu->i_y4 - r) * 32 + tu->i_x4 - col];
        const int set = tx_set(tx);
        int type;
        if (is_inter) {
            // Inter chroma takes the luma type at the co-located luma 4x4 unit, clamped to the
            // block origin. For example, chroma x4 3 with ss_x 1 reads luma column 6.
            const int x4 = imax(col, tu->i_x4 << t->i_ss_x), y4 = imax(r, tu->i_y4 << t->i_ss_y);
            type = t->i_tx_types[(y4 - r) * 32 + x4 - col];
        } else {
            type = mode_to_txfm[uv_mode];
        }
        // A derived type outside the chroma transform's set falls back to DCT_DCT.
        return in_set(set, type) ? type : LUMO_DCT_DCT;
    }

    bool coeffs(const lumo_tu_rec_t *tu)
    {
        const int p = tu->i_plane, tx = tu->i_tx_size;
        const int sx = p ? t->i_ss_x : 0, sy = p ? t->i_ss_y : 0;
        const int x4 = tu->i_x4, y4 = tu->i_y4;
        const int w4 = lumo_tx_w(tx) >> 2, h4 = lumo_tx_h(tx) >> 2;
        // Context size class, midway between the square sizes of the shorter and the longer side,
        // rounded up.
        const int tx_ctx = (tx_size_sqr[tx] + tx_size_sqr_up[tx] + 1) >> 1;
        const int ptype = p > 0;
        const int max_x4 = h->d.i_mi_cols >> sx, max_y4 = h->d.i_mi_rows >> sy;
        const int eob = tu->i_eob;
        // This q points at coefficients and hides the walker's sequence header member q for the
        // rest of the method.
        const int32_t *q = fs->p_coeffs + tu->i_coeff;

        // all_zero context
        int ctx;
        const int pbs = subsampled_size[bs][sx][sy];
        const int bw = lumo_block_w(pbs), bh = lumo_block_h(pbs), w = lumo_tx_w(tx), hh = lumo_tx_h(tx);
        // The luma all-zero context uses the largest neighbour levels across the transform's span,
        // counting only units inside the plane.
        if (p == 0) {
            int top = 0, lft = 0;
            for (int k = 0; k < w4; k++)
                if (x4 + k < max_x4)
                    top = imax(top, t->p_above_level[p][x4 + k]);
            for (int k = 0; k < h4; k++)
                if (y4 + k < max_y4)
                    lft = imax(lft, t->p_left_level[p][y4 + k]);
            // 0 when the transform covers the whole block; otherwise 1..6 by the above and left
            // levels. For example, top 0 and left 5 give 3.
            if (bw == w && bh == hh)
                ctx = 0;
            else if (top == 0 && lft == 0)
                ctx = 1;
            else if (top == 0 || lft == 0)
                ctx = 2 + (imax(top, lft) > 3);
            else if (imax(top, lft) <= 3)
                ctx = 4;
            else if (imin(top, lft) <= 3)
                ctx = 5;
            else
                ctx = 6;
        } else {
            // Chroma context: 7, plus one for any nonzero level or DC sign above, plus one for the
            // same on the left, plus 3 when the block is larger than the transform.
            int a = 0, l = 0;
            for (int i = 0; i < w4; i++)
                if (x4 + i < max_x4)
                    a |= t->p_above_level[p][x4 + i] | t->p_above_dc[p][x4 + i];
            for (int i = 0; i < h4; i++)
                if (y4 + i < max_y4)
                    l |= t->p_left_level[p][y4 + i] | t->p_left_dc[p][y4 + i];
            ctx = 7 + (a != 0) + (l != 0) + (bw * bh > w * hh ? 3 : 0);
        }
        // The symbol is 1 when the transform has no coefficients.
        s.sym(c->txb_skip[tx_ctx][ctx], 2, eob == 0);
        int cul_level = 0, dc_category = 0;
        // An empty luma transform sets its area's types to DCT_DCT, which is what chroma will
        // derive from.
        if (eob == 0) {
            if (p == 0)
                set_luma_types(tu, LUMO_DCT_DCT);
        } else {
            // Only luma codes a transform type. Chroma derives its type and requires the record to
            // hold the same one.
            if (p == 0 && !transform_type(tu))
                return false;
            const int type = plane_tx_type(tu);
            if (p > 0 && tu->i_tx_type != type)
                return fail("chroma transform type differs from the derived one");
            if (!levels(tu, q, eob, type, tx_ctx, ptype, x4, y4, max_x4, max_y4, &cul_level, &dc_category))
                return false;
        }
        // The context arrays are updated over the full transform span, even past the frame edge.
        // tile_open sizes them 64 entries beyond the frame.
        for (int i = 0; i < w4; i++)
            t->p_above_level[p][x4 + i] = (uint8_t)cul_level, t->p_above_dc[p][x4 + i] = (uint8_t)dc_category;
        for (int i = 0; i < h4; i++)
            t->p_left_level[p][y4 + i] = (uint8_t)cul_level, t->p_left_dc[p][y4 + i] = (uint8_t)dc_category;
        return true;
    }

    static const uint16_t *scan_of(int tx, int type)
    {
        const int adj = adjusted_tx_size[tx];
        const int w = lumo_tx_w(adj), hh = lumo_tx_h(adj);
        // 64-pixel transforms and identity transforms use the default scan. Vertical-class types
        // use the row scan and horizontal-class types the column scan.
        if (tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16 || tx_size_sqr_up[tx] == LUMO_TX_64X64 ||
            type == LUMO_IDTX)
            return lumo_scan_table(LUMO_SCAN_DEFAULT, w, hh);
        const int cls = tx_class(type);
        if (cls == TX_CLASS_VERT)
            return lumo_scan_table(LUMO_SCAN_MROW, w, hh);
        if (cls == TX_CLASS_HORIZ)
            return lumo_scan_table(LUMO_SCAN_MCOL, w, hh);
        return lumo_scan_table(LUMO_SCAN_DEFAULT, w, hh);
    }

    bool levels(const lumo_tu_rec_t *tu, const int32_t *q, int eob, int type, int tx_ctx, int ptype, int x4,
                int y4, int max_x4, int max_y4, int *cul, int *dc_cat)
    {
        const int tx = tu->i_tx_size, adj = adjusted_tx_size[tx];
        const int bwl = lumo_tx_w_log2[adj], width = 1 << bwl, height = lumo_tx_h(adj);
        const int area = width * height;
        // At most 512 positions for 16x64 and 64x16, otherwise the adjusted area capped at 1024.
        const int seg_eob = (tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16) ? 512 : imin(1024, area);
        if (eob > seg_eob)
            return fail("end of block beyond the transform");
        // The end of block must follow a nonzero coefficient.
        if (q[eob - 1] == 0) {
            lumo_log(stderr, "for non-zero block, eob must > 0!\n");
            return fail("last coefficient before the end of block is zero");
        }
        const uint16_t *scan = scan_of(tx, type);
        const int cls = tx_class(type);

        // end of block position
        const int multisize = imin(lumo_tx_w_log2[tx], 5) + imin(lumo_tx_h_log2[tx], 5) - 4;
        // End-of-block class: 1 and 2 as themselves, then one class per power of two. For example,
        // eob 6 gives floor_log2(5)+2 = 4.
        const int eob_pt = eob <= 2 ? eob : floor_log2((uint32_t)(eob - 1)) + 2;
        int n = 0;
        uint16_t *pt_cdf = lumo_cdf_eob_pt(c, multisize, ptype, cls == TX_CLASS_2D ? 0 : 1, &n);
        s.sym(pt_cdf, n, eob_pt - 1);
        // For example, eob 6 at class 4 has extra = 6-5 = 1. The top bit, (1>>1)&1 = 0, goes
        // through the adaptive CDF, and the remaining bit, 1, is sent raw.
        if (eob_pt >= 3) {
            const int extra = eob - ((1 << (eob_pt - 2)) + 1);
            const int shift = eob_pt - 3;
            s.sym(c->eob_extra[tx_ctx][ptype][eob_pt - 3], 2, (extra >> shift) & 1);
            for (int i = 1; i < eob_pt - 2; i++)
                s.lit(1, (uint32_t)((extra >> (shift - i)) & 1));
        }

        // base levels and ranges, reverse scan order
        uint8_t *lv = t->i_levels;
        // The level grid starts empty and is filled in reverse scan order, so each context sees
        // only positions coded after it in scan order.
        memset(lv, 0, (size_t)area);
        for (int ci = eob - 1; ci >= 0; ci--) {
            const int pos = scan[ci];
            const int level = (int)imin(abs(q[ci]), 15);
            if (ci == eob - 1) {
                // The last coefficient's context depends on where it lies in the scan: 0 at DC,
                // then up to an eighth, up to a quarter, or beyond. Its three-value symbol is
                // level-1, since it is nonzero.
                const int ectx = ci == 0 ? 0 : ci <= area / 8 ? 1 : ci <= area / 4 ? 2 : 3;
                s.sym(c->coeff_base_eob[tx_ctx][ptype][ectx], 3, imin(level, 3) - 1);
            } else {
                s.sym(c->coeff_base[tx_ctx][ptype][base_ctx(tx, cls, bwl, width, height, pos)], 4,
                      imin(level, 3));
            }
            // Levels above 2 add up to four symbols of 0..3, stopping at the first below 3, which
            // reaches 15. For example, level 9 gives remainder 6, coded as 3, 3, 0.
            if (level > 2) {
                const int bctx = br_ctx(cls, bwl, width, height, pos);
                int rem = level - 3;
                for (int idx = 0; idx < 4; idx++) {
                    const int k = imin(rem, 3);
                    s.sym(c->coeff_br[imin(tx_ctx, 3)][ptype][bctx], 4, k);
                    rem -= k;
                    if (k < 3)
                        break;
                }
            }
            // Stored levels are capped at 15 for the neighbour contexts.
            lv[pos] = (uint8_t)level;
        }

        // signs and Golomb remainders, forward order
        int cul_level = 0;
        for (int ci = 0; ci < eob; ci++) {
            const int v = q[ci];
            if (!v)
                continue;
            const uint32_t mag = (uint32_t)abs(v);
            // The DC sign context sums the neighbours' DC categories across the transform's span:
            // negative counts -1, positive +1. A zero DC leaves the category at 0.
            if (ci == 0) {
                int dc_sign = 0;
                for (int k = 0; k < lumo_tx_w(tx) >> 2; k++)
                    if (x4 + k < max_x4) {
                        const int sgn = t->p_above_dc[tu->i_plane][x4 + k];
                        dc_sign += sgn == 1 ? -1 : sgn == 2 ? 1 : 0;
                    }
                for (int k = 0; k < lumo_tx_h(tx) >> 2; k++)
                    if (y4 + k < max_y4) {
                        const int sgn = t->p_left_dc[tu->i_plane][y4 + k];
                        dc_sign += sgn == 1 ? -1 : sgn == 2 ? 1 : 0;
                    }
                const int dctx = dc_sign < 0 ? 1 : dc_sign > 0 ? 2 : 0;
                s.sym(c->dc_sign[ptype][dctx], 2, v < 0);
                *dc_cat = v < 0 ? 1 : 2;
            } else {
                // Signs of other coefficients are raw bits.
                s.lit(1, v < 0);
            }
            // Magnitudes above 14 add x = mag-14 as len-1 zeros, a one, then the len-1 low bits of
            // x. For example, magnitude 20 gives x 6 and bits 0, 0, 1, 1, 0.
            if (mag > 14) {
                const uint32_t x = mag - 14;
                const int len = floor_log2(x) + 1;
                if (len > 20)
                    return fail("coefficient too large");
                for (int i = 0; i < len - 1; i++)
                    s.lit(1, 0);
                s.lit(1, 1);
                for (int i = len - 2; i >= 0; i--)
                    s.lit(1, (x >> i) & 1);
            }
            // The neighbour level is the sum of magnitudes masked to 20 bits and capped at 63.
            cul_level += (int)(mag & 0xFFFFF);
            if (cul_level > 63)
                cul_level = 63;
        }
        *cul = cul_level;
        return true;
    }

    int base_ctx(int tx, int cls, int bwl, int width, int height, int pos) const
    {
        const uint8_t *lv = t->i_levels;
        // row and col of the scan position in the adjusted transform, which is 1 << bwl wide.
        const int row = pos >> bwl, cl = pos - (row << bwl);
        int mag = 0;
        for (int i = 0; i < 5; i++) {
            const int rr = row + sig_ref_diff_offset[cls][i][0], cc = cl + sig_ref_diff_offset[cls][i][1];
            if (rr >= 0 && cc >= 0 && rr < height && cc < width)
                mag += imin(lv[(rr << bwl) + cc], 3);
        }
        // Five neighbours, chosen by transform class and each capped at 3, are summed and halved
        // rounding up, with the result capped at 4. 2D classes add a position offset, with DC
        // fixed at 0.
        const int ctx = imin((mag + 1) >> 1, 4);
        if (cls == TX_CLASS_2D) {
            if (row == 0 && cl == 0)
                return 0;
            return ctx + coeff_base_ctx_offset[tx][imin(row, 4)][imin(cl, 4)];
        }
        // One-dimensional classes add an offset by the distance along their direction, capped at
        // 2.
        const int idx = cls == TX_CLASS_VERT ? row : cl;
        return ctx + coeff_base_pos_ctx_offset[imin(idx, 2)];
    }

    int br_ctx(int cls, int bwl, int width, int height, int pos) const
    {
        const uint8_t *lv = t->i_levels;
        const int row = pos >> bwl, cl = pos - (row << bwl);
        int mag = 0;
        for (int i = 0; i < 3; i++) {
            const int rr = row + mag_ref_offset[cls][i][0], cc = cl + mag_ref_offset[cls][i][1];
            if (rr >= 0 && cc >= 0 && rr < height && cc < width)
                mag += imin(lv[rr * width + cc], 15);
        }
        // Three neighbours capped at 15 are halved rounding up, then capped at 6. For example,
        // levels 3, 4 and 2 give 5. Positions near DC add 7 and all others 14.
        mag = imin((mag + 1) >> 1, 6);
        if (pos == 0)
            return mag;
        if (cls == TX_CLASS_2D)
            return row < 2 && cl < 2 ? mag + 7 : mag + 14;
        if (cls == TX_CLASS_HORIZ)
            return cl == 0 ? mag + 7 : mag + 14;
        return row == 0 ? mag + 7 : mag + 14;
    }

    // ---- inter frames ----

    int count_refs(int ref) const
    {
        // Counts how many of the neighbours' two reference slots name ref.
        int n = 0;
        if (above)
            n += (a_ref(0) == ref) + (a_ref(1) == ref);
        if (left)
            n += (l_ref(0) == ref) + (l_ref(1) == ref);
        return n;
    }
    // Intra and intra block copy neighbours count as INTRA_FRAME with no second reference.
    static int rec_ref(const lumo_block_rec_t *b, int i)
    {
        if (!lumo_rec_is_inter(b) || lumo_rec_is_intrabc(b))
            return i ? LUMO_NONE_FRAME : LUMO_INTRA_FRAME;
        return b->i_ref[i];
    }
    int a_ref(int i) const { return above ? rec_ref(above, i) : (i ? LUMO_NONE_FRAME : LUMO_INTRA_FRAME); }
    int l_ref(int i) const { return left ? rec_ref(left, i) : (i ? LUMO_NONE_FRAME : LUMO_INTRA_FRAME); }
    // 0 when the first count is lower, 1 when they are equal, 2 when it is higher.
    static int ref_count_ctx(int c0, int c1) { return c0 < c1 ? 0 : c0 == c1 ? 1 : 2; }
    // Backward references are BWDREF through ALTREF.
    static bool check_backward(int ref) { return ref >= LUMO_BWDREF_FRAME && ref <= LUMO_ALTREF_FRAME; }

    bool inter_segment_id(int pre_skip)
    {
        // Without segmentation every block is segment 0.
        if (!h->seg.b_enabled) {
            if (rec->i_seg_id)
                return fail("segment id without segmentation");
            segment_id = 0;
            return true;
        }
        // The temporal prediction is the smallest id of the previous frame's map over the block's
        // visible area.
        const int predicted = prev_segment_id();
        if (h->seg.b_update_map) {
            // When ids are read after skip, the first call (pre_skip) codes nothing.
            if (pre_skip && !h->d.b_seg_id_pre_skip) {
                segment_id = 0;
                return true;
            }
            // A skipped block read after skip clears its predicted-flag context and must take the
            // spatial prediction; read_segment_id checks this and codes nothing.
            if (!pre_skip && skip) {
                set_seg_pred_ctx(0);
                segment_id = rec->i_seg_id;
                return read_segment_id();
            }
            // With temporal update, a flag tells whether the id equals the previous frame's. Its
            // context is the sum of the left and above flags.
            if (h->seg.b_temporal_update) {
                const int pred_flag = (rec->i_flags & LUMO_BF_SEG_PREDICTED) != 0;
                const int ctx = t->p_left_seg_pred[r] + t->p_above_seg_pred[col];
                s.sym(c->segment_id_predicted[ctx], 2, pred_flag);
                segment_id = rec->i_seg_id;
                if (pred_flag) {
                    if (rec->i_seg_id != predicted)
                        return fail("predicted segment id differs");
                } else if (!read_segment_id()) {
                    return false;
                }
                set_seg_pred_ctx(pred_flag);
                return true;
            }
            segment_id = rec->i_seg_id;
            return read_segment_id();
        }
        // Without a map update, the id is not coded and must follow the previous map.
        if (rec->i_seg_id != predicted)
            return fail("segment id must follow the previous map");
        segment_id = predicted;
        return true;
    }

    int prev_segment_id() const
    {
        if (!fs->p_prev_seg_ids)
            return 0;
        // The scan starts at 7 and keeps the minimum.
        int seg = 7;
        for (int y = 0; y < imin(h->d.i_mi_rows - r, bh4); y++)
            for (int x = 0; x < imin(h->d.i_mi_cols - col, bw4); x++)
                seg = imin(seg, fs->p_prev_seg_ids[(r + y) * fs->i_mi_stride + col + x]);
        return seg;
    }

    // Sets the predicted-flag context over the block's full width and height for later neighbours.
    void set_seg_pred_ctx(int v)
    {
        for (int i = 0; i < bw4; i++)
            t->p_above_seg_pred[col + i] = (uint8_t)v;
        for (int i = 0; i < bh4; i++)
            t->p_left_seg_pred[r + i] = (uint8_t)v;
    }

    bool inter_frame_mode_info()
    {
        if (use_intrabc)
            return fail("intra block copy in an inter frame");
        // skip is cleared while the pre-skip segment id is read, so read_segment_id codes it
        // instead of demanding the prediction.
        skip = 0;
        if (!inter_segment_id(1))
            return false;
        skip = rec->b_skip;
        // skip mode
        if (seg_feature(LUMO_SEG_LVL_SKIP) || seg_feature(LUMO_SEG_LVL_REF_FRAME) ||
            seg_feature(LUMO_SEG_LVL_GLOBALMV) || !h->b_skip_mode_present || lumo_block_w(bs) < 8 ||
            lumo_block_h(bs) < 8) {
            if (skip_mode)
                return fail("skip mode not allowed");
        } else {
            // The skip-mode context counts available neighbours that use skip mode.
            const int ctx = (above ? above->b_skip_mode : 0) + (left ? left->b_skip_mode : 0);
            s.sym(c->skip_mode[ctx], 2, skip_mode);
        }
        // Skip mode implies skip, so no skip symbol follows it.
        if (!skip_mode && !read_skip())
            return false;
        if (!h->d.b_seg_id_pre_skip && !inter_segment_id(0))
            return false;
        // lossless is taken again with the final segment id, since the id read after skip may
        // differ from the one setup used.
        lossless = h->d.b_lossless[segment_id];
        if (!read_cdef())
            return false;
        if (!read_delta_qindex() || !read_delta_lf())
            return false;
        t->b_read_deltas = 0;
        // is_inter
        if (skip_mode) {
            if (!is_inter)
                return fail("skip mode needs an inter block");
        } else if (seg_feature(LUMO_SEG_LVL_REF_FRAME)) {
            if (is_inter != (h->seg.i_feature_data[segment_id][LUMO_SEG_LVL_REF_FRAME] != LUMO_INTRA_FRAME))
                return fail("segment fixes the reference");
        } else if (seg_feature(LUMO_SEG_LVL_GLOBALMV)) {
            if (!is_inter)
                return fail("segment forces an inter block");
        } else {
            // Both neighbours: 3 when both are intra, 1 when one is, 0 when neither. One
            // neighbour: 2 when it is intra. None: 0.
            const int li = l_ref(0) <= LUMO_INTRA_FRAME, ai = a_ref(0) <= LUMO_INTRA_FRAME;
            int ctx;
            if (above && left)
                ctx = li && ai ? 3 : (li || ai);
            else if (above || left)
                ctx = 2 * (above ? ai : li);
            else
                ctx = 0;
            s.sym(c->is_inter[ctx], 2, is_inter);
        }
        if (!is_inter) {
            if (y_mode >= LUMO_INTRA_MODES)
                return fail("luma mode out of range");
            // The luma mode in inter frames uses a CDF chosen by block size group.
            s.sym(c->y_mode[size_group[bs]], LUMO_INTRA_MODES, y_mode);
            return intra_common();
        }
        return inter_block_mode_info();
    }

    bool read_ref_frames()
    {
        // The block is compound when its second reference is a real frame.
        const int is_comp = ref1 > LUMO_INTRA_FRAME;
        if (skip_mode) {
            if (ref0 != h->d.i_skip_mode_frame[0] || ref1 != h->d.i_skip_mode_frame[1])
                return fail("skip mode references differ");
            return true;
        }
        if (seg_feature(LUMO_SEG_LVL_REF_FRAME)) {
            if (ref0 != h->seg.i_feature_data[segment_id][LUMO_SEG_LVL_REF_FRAME] || is_comp)
                return fail("segment fixes the reference");
            return true;
        }
        if (seg_feature(LUMO_SEG_LVL_SKIP) || seg_feature(LUMO_SEG_LVL_GLOBALMV)) {
            if (ref0 != LUMO_LAST_FRAME || is_comp)
                return fail("segment forces LAST_FRAME");
            return true;
        }
        if (ref0 < LUMO_LAST_FRAME || ref0 > LUMO_ALTREF_FRAME)
            return fail("reference out of range");
        // The single/compound choice is coded only with reference select on and both sides of at
        // least 8 pixels.
        if (h->b_reference_select && imin(bw4, bh4) >= 2) {
            s.sym(c->comp_mode[comp_mode_ctx()], 2, is_comp);
        } else if (is_comp) {
            return fail("compound reference not allowed");
        }
        if (is_comp) {
            // Bidirectional means a forward first reference and a backward second. Otherwise both
            // must point the same way; a backward first with a forward second is rejected.
            const bool fwd0 = ref0 < LUMO_BWDREF_FRAME, fwd1 = ref1 < LUMO_BWDREF_FRAME;
            const int bidir = fwd0 && !fwd1;
            if (!bidir && !(fwd0 == fwd1))
                return fail("invalid compound reference pair");
            s.sym(c->comp_ref_type[comp_ref_type_ctx()], 2, bidir);
            if (!bidir) {
                const int fwd_cnt = count_refs(1) + count_refs(2) + count_refs(3) + count_refs(4);
                const int bwd_cnt = count_refs(5) + count_refs(6) + count_refs(7);
                const int ctx0 = ref_count_ctx(fwd_cnt, bwd_cnt);
                // Unidirectional pairs are BWDREF+ALTREF or LAST with LAST2, LAST3 or GOLDEN. The
                // first bit separates BWDREF+ALTREF, the next LAST2, and the last GOLDEN from
                // LAST3.
                if (ref0 == LUMO_BWDREF_FRAME && ref1 == LUMO_ALTREF_FRAME) {
                    s.sym(c->uni_comp_ref[ctx0][0], 2, 1);
                    return true;
                }
                if (ref0 != LUMO_LAST_FRAME || ref1 < LUMO_LAST2_FRAME || ref1 > LUMO_GOLDEN_FRAME)
                    return fail("invalid unidirectional compound pair");
                s.sym(c->uni_comp_ref[ctx0][0], 2, 0);
                const int ctx1 = ref_count_ctx(count_refs(2), count_refs(3) + count_refs(4));
                s.sym(c->uni_comp_ref[ctx1][1], 2, ref1 != LUMO_LAST2_FRAME);
                if (ref1 != LUMO_LAST2_FRAME) {
                    const int ctx2 = ref_count_ctx(count_refs(3), count_refs(4));
                    s.sym(c->uni_comp_ref[ctx2][2], 2, ref1 == LUMO_GOLDEN_FRAME);
                }
                return true;
            }
            // Bidirectional pairs code the forward reference in two steps (LAST/LAST2 against
            // LAST3/GOLDEN) and the backward one as ALTREF, or else ALTREF2 against BWDREF.
            const int ctx_cr = ref_count_ctx(count_refs(1) + count_refs(2), count_refs(3) + count_refs(4));
            const int hi = ref0 >= LUMO_LAST3_FRAME;
            s.sym(c->comp_ref[ctx_cr][0], 2, hi);
            if (!hi)
                s.sym(c->comp_ref[ref_count_ctx(count_refs(1), count_refs(2))][1], 2,
                      ref0 == LUMO_LAST2_FRAME);
            else
                s.sym(c->comp_ref[ref_count_ctx(count_refs(3), count_refs(4))][2], 2,
                      ref0 == LUMO_GOLDEN_FRAME);
            const int ctx_b = ref_count_ctx(count_refs(5) + count_refs(6), count_refs(7));
            s.sym(c->comp_bwd_ref[ctx_b][0], 2, ref1 == LUMO_ALTREF_FRAME);
            if (ref1 != LUMO_ALTREF_FRAME)
                s.sym(c->comp_bwd_ref[ref_count_ctx(count_refs(5), count_refs(6))][1], 2,
                      ref1 == LUMO_ALTREF2_FRAME);
            return true;
        }
        // Single references: forward or backward first, then halving the group. Contexts compare
        // neighbour counts of the references on each side of each choice.
        const int ctx1 = ref_count_ctx(count_refs(1) + count_refs(2) + count_refs(3) + count_refs(4),
                                       count_refs(5) + count_refs(6) + count_refs(7));
        const int bwd = ref0 >= LUMO_BWDREF_FRAME;
        s.sym(c->single_ref[ctx1][0], 2, bwd);
        if (bwd) {
            const int ctx2 = ref_count_ctx(count_refs(5) + count_refs(6), count_refs(7));
            s.sym(c->single_ref[ctx2][1], 2, ref0 == LUMO_ALTREF_FRAME);
            if (ref0 != LUMO_ALTREF_FRAME)
                s.sym(c->single_ref[ref_count_ctx(count_refs(5), count_refs(6))][5], 2,
                      ref0 == LUMO_ALTREF2_FRAME);
        } else {
            const int ctx3 = ref_count_ctx(count_refs(1) + count_refs(2), count_refs(3) + count_refs(4));
            const int hi = ref0 >= LUMO_LAST3_FRAME;
            s.sym(c->single_ref[ctx3][2], 2, hi);
            if (hi)
                s.sym(c->single_ref[ref_count_ctx(count_refs(3), count_refs(4))][4], 2,
                      ref0 == LUMO_GOLDEN_FRAME);
            else
                s.sym(c->single_ref[ref_count_ctx(count_refs(1), count_refs(2))][3], 2,
                      ref0 == LUMO_LAST2_FRAME);
        }
        return true;
    }

    // Both neighbours single: whether exactly one is backward. One compound: 2, plus 1 when the
    // single one is backward or intra. Both compound: 4. One neighbour: its backward flag when
    // single, 3 when compound. None: 1.
    int comp_mode_ctx() const
    {
        const int a0 = a_ref(0), l0 = l_ref(0);
        const int a_single = a_ref(1) <= LUMO_INTRA_FRAME, l_single = l_ref(1) <= LUMO_INTRA_FRAME;
        const int a_intra = a0 <= LUMO_INTRA_FRAME, l_intra = l0 <= LUMO_INTRA_FRAME;
        if (above && left) {
            if (a_single && l_single)
                return check_backward(a0) ^ check_backward(l0);
            if (a_single)
                return 2 + (check_backward(a0) || a_intra);
            if (l_single)
                return 2 + (check_backward(l0) || l_intra);
            return 4;
        }
        if (above)
            return a_single ? check_backward(a0) : 3;
        if (left)
            return l_single ? check_backward(l0) : 3;
        return 1;
    }

    // Classifies neighbours as intra, single, unidirectional compound or bidirectional compound,
    // and whether their first references point the same way, into contexts 0..4.
    int comp_ref_type_ctx() const
    {
        const int a0 = a_ref(0), a1 = a_ref(1), l0 = l_ref(0), l1 = l_ref(1);
        const int a_intra = a0 <= LUMO_INTRA_FRAME, l_intra = l0 <= LUMO_INTRA_FRAME;
        const int a_single = a1 <= LUMO_INTRA_FRAME, l_single = l1 <= LUMO_INTRA_FRAME;
        auto samedir = [](int x, int y) { return (x >= LUMO_BWDREF_FRAME) == (y >= LUMO_BWDREF_FRAME); };
        const int a_comp = above && !a_intra && !a_single, l_comp = left && !l_intra && !l_single;
        const int a_uni = a_comp && samedir(a0, a1), l_uni = l_comp && samedir(l0, l1);
        if (above && !a_intra && left && !l_intra) {
            const int sd = samedir(a0, l0);
            if (!a_comp && !l_comp)
                return 1 + 2 * sd;
            if (!a_comp)
                return !l_uni ? 1 : 3 + sd;
            if (!l_comp)
                return !a_uni ? 1 : 3 + sd;
            if (!a_uni && !l_uni)
                return 0;
            if (!a_uni || !l_uni)
                return 2;
            return 3 + ((a0 == LUMO_BWDREF_FRAME) == (l0 == LUMO_BWDREF_FRAME));
        }
        if (above && left) {
            if (a_comp)
                return 1 + 2 * a_uni;
            if (l_comp)
                return 1 + 2 * l_uni;
            return 2;
        }
        if (a_comp)
            return 4 * a_uni;
        if (l_comp)
            return 4 * l_uni;
        return 2;
    }

    // 1 for the masked compound types, wedge and difference-weighted.
    static int comp_group_of(const lumo_block_rec_t *b)
    {
        return b->i_compound_type == LUMO_COMPOUND_WEDGE || b->i_compound_type == LUMO_COMPOUND_DIFFWTD;
    }
    // 0 only for distance-weighted averaging.
    static int compound_idx_of(const lumo_block_rec_t *b)
    {
        return b->i_compound_type != LUMO_COMPOUND_DISTANCE;
    }

    bool mv_stack(int is_comp)
    {
        // The candidate search is supplied by the caller. It fills t->mv_stack, whose contexts and
        // candidates the following mode symbols use.
        if (!t->mvpred.find_stack)
            return fail("no motion-vector prediction available");
        if (t->mvpred.find_stack(t->mvpred.p_opaque, t, rec, is_comp, &t->mv_stack) < 0)
            return fail("motion-vector prediction failed");
        return true;
    }

    bool inter_block_mode_info()
    {
        if (rec->i_pal_size_y || rec->i_pal_size_uv)
            return fail("palette in an inter block");
        if (!read_ref_frames())
            return false;
        const int is_comp = ref1 > LUMO_INTRA_FRAME;
        if (!mv_stack(is_comp))
            return false;
        const lumo_mv_stack_t &st = t->mv_stack;
        const int ym = y_mode;
        if (skip_mode) {
            if (ym != LUMO_NEAREST_NEARESTMV)
                return fail("skip mode codes NEAREST_NEARESTMV");
        } else if (seg_feature(LUMO_SEG_LVL_SKIP) || seg_feature(LUMO_SEG_LVL_GLOBALMV)) {
            if (ym != LUMO_GLOBALMV)
                return fail("segment forces GLOBALMV");
        } else if (is_comp) {
            if (ym < LUMO_NEAREST_NEARESTMV || ym > LUMO_NEW_NEWMV) {
                if (ym >= LUMO_NEARESTMV && ym < LUMO_NEAREST_NEARESTMV)
                    lumo_log(stderr, "Single mode with ref1\n");
                return fail("compound mode out of range");
            }
            // The compound mode context comes from the reference-MV context halved and the new-MV
            // context capped at 4.
            const int ctx = compound_mode_ctx_map[st.i_ref_mv_ctx >> 1][imin(st.i_new_mv_ctx, 4)];
            s.sym(c->compound_mode[ctx], 8, ym - LUMO_NEAREST_NEARESTMV);
        } else {
            if (ym < LUMO_NEARESTMV || ym > LUMO_NEWMV) {
                if (ym >= LUMO_NEAREST_NEARESTMV && ym <= LUMO_NEW_NEWMV)
                    lumo_log(stderr, "Comp mode without ref1\n");
                return fail("single-reference mode out of range");
            }
            // Single-reference modes form a tree: NEWMV or not, then GLOBALMV or not, then
            // NEARESTMV or NEARMV.
            s.sym(c->new_mv[st.i_new_mv_ctx], 2, ym != LUMO_NEWMV);
            if (ym != LUMO_NEWMV) {
                s.sym(c->zero_mv[st.i_zero_mv_ctx], 2, ym != LUMO_GLOBALMV);
                if (ym != LUMO_GLOBALMV)
                    s.sym(c->ref_mv[st.i_ref_mv_ctx], 2, ym != LUMO_NEARESTMV);
            }
        }
        // dynamic reference list index
        const int idx_v = rec->i_ref_mv_idx;
        const bool has_near =
            ym == LUMO_NEARMV || ym == LUMO_NEAR_NEARMV || ym == LUMO_NEAR_NEWMV || ym == LUMO_NEW_NEARMV;
        int ref_mv_idx = 0;
        // One flag per candidate index while the stack has more candidates than that index plus
        // one. NEWMV modes start at index 0 and NEAR modes at 1. For example, NEARMV with 4
        // candidates and index 2 sends 1, then 0.
        if (ym == LUMO_NEWMV || ym == LUMO_NEW_NEWMV) {
            for (int idx = 0; idx < 2; idx++)
                if (st.i_num_mv_found > idx + 1) {
                    s.sym(c->drl_mode[st.i_drl_ctx[idx]], 2, idx_v > idx);
                    if (idx_v <= idx) {
                        ref_mv_idx = idx;
                        break;
                    }
                    ref_mv_idx = idx + 1;
                }
        } else if (has_near) {
            ref_mv_idx = 1;
            for (int idx = 1; idx < 3; idx++)
                if (st.i_num_mv_found > idx + 1) {
                    s.sym(c->drl_mode[st.i_drl_ctx[idx]], 2, idx_v > idx);
                    if (idx_v <= idx) {
                        ref_mv_idx = idx;
                        break;
                    }
                    ref_mv_idx = idx + 1;
                }
        }
        // The record's index must be the one these flags can express; an index beyond the
        // candidates is not reachable.
        if (ref_mv_idx != idx_v)
            return fail("dynamic reference index not reachable");
        // motion vectors
        for (int i = 0; i < 1 + is_comp; i++) {
            // Each reference side takes its own single mode. GLOBALMV uses the global vector,
            // NEARESTMV candidate 0, and the others ref_mv_idx, which NEWMV resets to 0 when at
            // most one candidate exists.
            const int mode = get_mode(ym, i);
            int32_t pred;
            if (mode == LUMO_GLOBALMV) {
                pred = st.i_global_mv[i];
            } else {
                int pos = mode == LUMO_NEARESTMV ? 0 : ref_mv_idx;
                if (mode == LUMO_NEWMV && st.i_num_mv_found <= 1)
                    pos = 0;
                pred = st.i_ref_stack_mv[pos][i];
            }
            if (mode == LUMO_NEWMV) {
                if (!read_mv(rec->i_mv[i], pred, 0))
                    return false;
            } else if (rec->i_mv[i] != pred) {
                return fail("motion vector differs from its prediction");
            }
        }
        if (!interintra(is_comp) || !motion_mode(is_comp) || !compound_type(is_comp))
            return false;
        return interp_filter();
    }

    // Splits a compound mode into the single mode for side i. For example, NEW_NEARMV gives NEWMV
    // for side 0 and NEARMV for side 1. Single modes return unchanged for side 0.
    static int get_mode(int ym, int i)
    {
        if (i == 0) {
            if (ym < LUMO_NEAREST_NEARESTMV)
                return ym;
            if (ym == LUMO_NEW_NEWMV || ym == LUMO_NEW_NEARESTMV || ym == LUMO_NEW_NEARMV)
                return LUMO_NEWMV;
            if (ym == LUMO_NEAREST_NEARESTMV || ym == LUMO_NEAREST_NEWMV)
                return LUMO_NEARESTMV;
            if (ym == LUMO_NEAR_NEARMV || ym == LUMO_NEAR_NEWMV)
                return LUMO_NEARMV;
            return LUMO_GLOBALMV;
        }
        if (ym == LUMO_NEW_NEWMV || ym == LUMO_NEAREST_NEWMV || ym == LUMO_NEAR_NEWMV)
            return LUMO_NEWMV;
        if (ym == LUMO_NEAREST_NEARESTMV || ym == LUMO_NEW_NEARESTMV)
            return LUMO_NEARESTMV;
        if (ym == LUMO_NEAR_NEARMV || ym == LUMO_NEW_NEARMV)
            return LUMO_NEARMV;
        return LUMO_GLOBALMV;
    }

    bool read_mv(int32_t mv, int32_t pred, int ctx)
    {
        // The joint symbol has bit 1 for a vertical difference and bit 0 for a horizontal one.
        // Component 0 is vertical.
        const int dy = lumo_mv_y(mv) - lumo_mv_y(pred), dx = lumo_mv_x(mv) - lumo_mv_x(pred);
        lumo_mv_cdf_t *m = &c->mv[ctx];
        s.sym(m->joint, 4, (dy != 0) << 1 | (dx != 0));
        if (dy && !mv_component(&m->comp[0], dy))
            return false;
        if (dx && !mv_component(&m->comp[1], dx))
            return false;
        return true;
    }

    bool mv_component(lumo_mv_comp_cdf_t *m, int v)
    {
        // mag is |v|-1 in 1/8-pixel units. Its bits 1..2 are the fraction and bit 0 the
        // high-precision bit. Integer-only vectors need |v| divisible by 8, and without high
        // precision |v| must be even.
        const int force_int = h->b_force_integer_mv || h->d.b_frame_is_intra;
        const int hp_allowed = h->b_allow_high_precision_mv && !force_int;
        const int mag = abs(v) - 1;
        // For example, v = +37: mag 36, fraction 2, hp 0.
        const int fr = (mag >> 1) & 3, hp = mag & 1;
        if (force_int && (fr != 3 || hp != 1))
            return fail("motion vector difference not integer");
        if (!hp_allowed && hp != 1)
            return fail("motion vector difference needs high precision");
        s.sym(m->sign, 2, v < 0);
        if (mag < 16) {
            s.sym(m->classes, LUMO_CDF_MV_CLASSES, 0);
            const int bit = mag >> 3;
            s.sym(m->class0_bit, 2, bit);
            if (!force_int)
                s.sym(m->class0_fr[bit], 4, fr);
            if (hp_allowed)
                s.sym(m->class0_hp, 2, hp);
            return true;
        }
        // From mag 16 upwards, the class is floor_log2(mag >> 3), and the offset above 2^(class+3)
        // gives class integer bits. For example, mag 36 gives class 2 and offset 4, so both
        // integer bits are 0.
        const int cls = floor_log2((uint32_t)(mag >> 3));
        if (cls >= LUMO_CDF_MV_CLASSES)
            return fail("motion vector difference too large");
        s.sym(m->classes, LUMO_CDF_MV_CLASSES, cls);
        const int off = mag - (2 << (cls + 2));
        const int d = off >> 3;
        for (int i = 0; i < cls; i++)
            s.sym(m->bits[i], 2, (d >> i) & 1);
        if (!force_int)
            s.sym(m->fr, 4, fr);
        if (hp_allowed)
            s.sym(m->hp, 2, hp);
        return true;
    }

    bool interintra(int is_comp)
    {
        const int ii = (rec->i_flags & LUMO_BF_INTERINTRA) != 0;
        // Inter-intra is coded only outside skip mode, with the tool enabled, for single-reference
        // blocks from 8x8 to 32x32.
        if (!skip_mode && q->b_enable_interintra_compound && !is_comp && bs >= LUMO_BLOCK_8X8 &&
            bs <= LUMO_BLOCK_32X32) {
            const int ctx = size_group[bs] - 1;
            s.sym(c->inter_intra[ctx], 2, ii);
            if (ii) {
                if (ref1 != LUMO_INTRA_FRAME)
                    return fail("inter-intra block must have INTRA_FRAME second");
                s.sym(c->inter_intra_mode[ctx], 4, rec->i_interintra_mode);
                const int wedge = (rec->i_flags & LUMO_BF_WEDGE_II) != 0;
                s.sym(c->wedge_inter_intra[bs], 2, wedge);
                if (wedge)
                    s.sym(c->wedge_index[bs], 16, rec->i_wedge & 15);
            }
        } else if (ii) {
            return fail("inter-intra not allowed");
        }
        // INTRA_FRAME as the second reference is used only to mark inter-intra.
        if (!ii && ref1 == LUMO_INTRA_FRAME)
            return fail("INTRA_FRAME second reference without inter-intra");
        return true;
    }

    // Whether a reference frame has another size than the frame (a warp cannot read it).
    bool ref_scaled(int ref) const
    {
        const int64_t fw = h->d.i_frame_width, fh = h->d.i_frame_height;
        const int64_t rw = h->d.i_ref_width[ref], rh = h->d.i_ref_height[ref];
        if (rw <= 0 || rh <= 0 || fw <= 0 || fh <= 0)
            return false;
        // Width and height ratios in 1/16384 units, rounded. Equal sizes give exactly 1 << 14.
        // Unknown sizes (0 or negative) count as unscaled.
        return ((rw << 14) + fw / 2) / fw != (1 << 14) || ((rh << 14) + fh / 2) / fh != (1 << 14);
    }

    bool motion_mode(int is_comp)
    {
        const int mm = rec->i_motion_mode;
        bool coded = true;
        // No motion mode is coded in skip mode, when it is not switchable, for blocks under 8
        // pixels, for global motion beyond translation, for compound or inter-intra blocks, or
        // without overlappable neighbours. The record must then be SIMPLE.
        if (skip_mode || !h->b_is_motion_mode_switchable || imin(lumo_block_w(bs), lumo_block_h(bs)) < 8)
            coded = false;
        else if (!h->b_force_integer_mv && (y_mode == LUMO_GLOBALMV || y_mode == LUMO_GLOBAL_GLOBALMV) &&
                 h->gm[ref0].i_type > LUMO_WM_TRANSLATION)
            coded = false;
        else if (is_comp || ref1 == LUMO_INTRA_FRAME || !t->mv_stack.b_overlappable)
            coded = false;
        if (!coded) {
            if (mm != LUMO_SIMPLE)
                return fail("motion mode not allowed");
            return true;
        }
        // When warp is impossible (integer vectors, no samples, warp off, or a scaled reference),
        // only an OBMC flag is coded. Otherwise a three-value mode is coded.
        if (h->b_force_integer_mv || t->mv_stack.i_num_samples == 0 || !h->b_allow_warped_motion ||
            ref_scaled(ref0)) {
            if (mm == LUMO_LOCALWARP)
                return fail("local warp not allowed");
            s.sym(c->use_obmc[bs], 2, mm == LUMO_OBMC);
        } else {
            s.sym(c->motion_mode[bs], 3, mm);
        }
        return true;
    }

    bool compound_type(int is_comp)
    {
        const int ct = rec->i_compound_type;
        if (skip_mode) {
            if (ct != LUMO_COMPOUND_AVERAGE)
                return fail("skip mode averages");
            return true;
        }
        if (is_comp) {
            const int n = wedge_bits[bs];
            const int group = ct == LUMO_COMPOUND_WEDGE || ct == LUMO_COMPOUND_DIFFWTD;
            if (q->b_enable_masked_compound) {
                // The group context adds, per neighbour, its masked-compound flag when it is
                // compound, or 3 when it is single on ALTREF. The sum is capped at 5.
                int ctx = 0;
                if (above)
                    ctx += a_ref(1) > LUMO_INTRA_FRAME ? comp_group_of(above)
                                                       : (a_ref(0) == LUMO_ALTREF_FRAME) * 3;
                if (left)
                    ctx += l_ref(1) > LUMO_INTRA_FRAME ? comp_group_of(left)
                                                       : (l_ref(0) == LUMO_ALTREF_FRAME) * 3;
                s.sym(c->comp_group_idx[imin(5, ctx)], 2, group);
            } else if (group) {
                return fail("masked compound not enabled");
            }
            if (!group) {
                if (q->b_enable_jnt_comp) {
                    // The context starts at 3 when both references are equally distant from the
                    // frame, then adds each neighbour's averaging flag or its single-ALTREF flag.
                    const int fwd = abs(get_relative_dist(q, h->d.i_order_hints[ref0], h->i_order_hint));
                    const int bck = abs(get_relative_dist(q, h->d.i_order_hints[ref1], h->i_order_hint));
                    int ctx = fwd == bck ? 3 : 0;
                    if (above)
                        ctx += a_ref(1) > LUMO_INTRA_FRAME ? compound_idx_of(above)
                                                           : a_ref(0) == LUMO_ALTREF_FRAME;
                    if (left)
                        ctx += l_ref(1) > LUMO_INTRA_FRAME ? compound_idx_of(left)
                                                           : l_ref(0) == LUMO_ALTREF_FRAME;
                    if (ct != LUMO_COMPOUND_AVERAGE && ct != LUMO_COMPOUND_DISTANCE)
                        return fail("bad compound type");
                    s.sym(c->compound_idx[ctx], 2, ct == LUMO_COMPOUND_AVERAGE);
                } else if (ct != LUMO_COMPOUND_AVERAGE) {
                    return fail("compound type must average");
                }
            } else {
                // Sizes without wedges allow only the difference-weighted mask, which is then not
                // coded.
                if (n == 0) {
                    if (ct != LUMO_COMPOUND_DIFFWTD)
                        return fail("wedge not available for this size");
                } else {
                    s.sym(c->compound_type[bs], 2, ct == LUMO_COMPOUND_DIFFWTD);
                }
                // A wedge codes its index (the low 4 bits of i_wedge) and a sign from bit 4. The
                // difference-weighted mask codes its type from bit 5.
                if (ct == LUMO_COMPOUND_WEDGE) {
                    s.sym(c->wedge_index[bs], 16, rec->i_wedge & 15);
                    s.lit(1, (rec->i_wedge >> 4) & 1);
                } else {
                    s.lit(1, (rec->i_wedge >> 5) & 1);
                }
            }
            return true;
        }
        // Single-reference blocks code no compound type. The record must still carry the one
        // implied by inter-intra: wedge, plain intra blend, or average.
        const int ii = (rec->i_flags & LUMO_BF_INTERINTRA) != 0;
        const int want = ii ? ((rec->i_flags & LUMO_BF_WEDGE_II) ? LUMO_COMPOUND_WEDGE : LUMO_COMPOUND_INTRA)
                            : LUMO_COMPOUND_AVERAGE;
        if (ct != want)
            return fail("compound type of a single-reference block");
        return true;
    }

    bool interp_filter()
    {
        const int f0 = lumo_rec_interp(rec, 0), f1 = lumo_rec_interp(rec, 1);
        if (h->i_interpolation_filter != LUMO_SWITCHABLE) {
            if (f0 != h->i_interpolation_filter || f1 != h->i_interpolation_filter)
                return fail("interpolation filter differs from the frame's");
            return true;
        }
        const bool large = imin(lumo_block_w(bs), lumo_block_h(bs)) >= 8;
        bool needs;
        // No filter is coded for skip mode, local warp, or large global-motion blocks whose global
        // model goes beyond translation. EIGHTTAP is implied there.
        if (skip_mode || rec->i_motion_mode == LUMO_LOCALWARP)
            needs = false;
        else if (large && y_mode == LUMO_GLOBALMV)
            needs = h->gm[ref0].i_type == LUMO_WM_TRANSLATION;
        else if (large && y_mode == LUMO_GLOBAL_GLOBALMV)
            needs = h->gm[ref0].i_type == LUMO_WM_TRANSLATION || h->gm[ref1].i_type == LUMO_WM_TRANSLATION;
        else
            needs = true;
        const int dual = q->b_enable_dual_filter;
        for (int dir = 0; dir < (dual ? 2 : 1); dir++) {
            const int f = dir ? f1 : f0;
            if (!needs) {
                if (f != LUMO_EIGHTTAP)
                    return fail("interpolation filter must be EIGHTTAP");
                continue;
            }
            if (f > LUMO_EIGHTTAP_SHARP)
                return fail("interpolation filter out of range");
            // Context base: direction and compound flag, times 4. Neighbour filters count only
            // when the neighbour uses ref0; 3 marks none.
            int ctx = ((dir & 1) * 2 + (ref1 > LUMO_INTRA_FRAME)) * 4;
            int lt = 3, at = 3;
            if (left && (l_ref(0) == ref0 || l_ref(1) == ref0))
                lt = lumo_rec_interp(left, dir);
            if (above && (a_ref(0) == ref0 || a_ref(1) == ref0))
                at = lumo_rec_interp(above, dir);
            if (lt == at)
                ctx += lt;
            else if (lt == 3)
                ctx += at;
            else if (at == 3)
                ctx += lt;
            else
                ctx += 3;
            s.sym(c->interp_filter[ctx], 3, f);
        }
        // Without dual filters a single symbol serves both directions, so the two must match.
        if (!dual && f1 != f0)
            return fail("dual filter not enabled");
        return true;
    }

    // ---- intra block copy ----

    bool intrabc_info()
    {
        if (rec->i_pal_size_y || rec->i_pal_size_uv || (rec->i_flags & LUMO_BF_FILTER_INTRA))
            return fail("intra block copy block with intra tools");
        if (lumo_rec_interp(rec, 0) != LUMO_BILINEAR || lumo_rec_interp(rec, 1) != LUMO_BILINEAR)
            return fail("intra block copy uses the bilinear filter");
        if (!mv_stack(0))
            return false;
        const lumo_mv_stack_t &st = t->mv_stack;
        // The predictor is the first of the first two stack candidates that is nonzero.
        int32_t pred = st.i_ref_stack_mv[0][0];
        if (pred == 0)
            pred = st.i_ref_stack_mv[1][0];
        // With no usable candidate, a default offset is used. In the first SB row of the tile it
        // moves by the SB size plus 256 pixels along one axis, otherwise by one SB along the
        // other. For 64-pixel SBs these are -2560 and -512 in 1/8 pixels.
        if (pred == 0) {
            if (r - t->i_sb_mi < t->i_mi_row_start)
                pred = lumo_mv_pack(0, -(t->i_sb_mi * 4 + 256) * 8);
            else
                pred = lumo_mv_pack(-(t->i_sb_mi * 4 * 8), 0);
        }
        // Intra block copy vectors use their own MV context.
        return read_mv(rec->i_mv[0], pred, LUMO_CDF_MV_INTRABC_CONTEXT);
    }
};

// Walks one SB through the partition tree.
template <class S>
int walk_sb(lumo_syntax_tile_t *t, S &s, const lumo_sb_tree_t *tree, int mi_row, int mi_col)
{
    // Each SB row of a tile begins at its first column. Left coefficient and segment contexts are
    // cleared there, since they hold only the current row.
    if (mi_col == t->i_mi_col_start) {
        for (int p = 0; p < t->i_planes; p++) {
            memset(t->p_left_level[p], 0, (size_t)t->i_ctx_len);
            memset(t->p_left_dc[p], 0, (size_t)t->i_ctx_len);
        }
        memset(t->p_left_seg_pred, 0, (size_t)t->i_ctx_len);
    }
    // Only the SB's first block that reaches the delta syntax codes deltas. Mode info clears the
    // flag after it.
    t->b_read_deltas = t->p_hdr->b_delta_q_present;
    memset(t->b_cdef_seen, 0, sizeof(t->b_cdef_seen));
    walker<S> w(t, s);
    const int sb_bs = t->i_sb_mi == 32 ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64;
    // Restoration units are coded before the SB's partition tree, in decoder order.
    if (!w.read_lr(mi_row, mi_col))
        return -1;
    if (!w.partition(mi_row, mi_col, sb_bs, tree))
        return -1;
    return 0;
}

} // namespace

// ---- public entry points ----

int lumo_syntax_symbol_cost(const uint16_t *cdf, int n, int s)
{
    // Cost of a normalized probability mantissa i/256, for i in 128..255, in 1/512 bits. Entry 256
    // is reached only when rounding carries.
    static const uint16_t *table = [] {
        static uint16_t tab[257];
        for (int i = 128; i < 256; i++)
            tab[i] = (uint16_t)lround(-512.0 * log2(i / 256.0));
        tab[256] = 3;
        return tab;
    }();
    (void)n;
    // The probability is in 1/32768 units. The symbol count n does not enter the cost.
    int p = cdf_prob(cdf, s);
    // The floor bounds the cost of rare symbols near 13 bits. For example, p = 4 gives e = 12 and
    // 6144 + 512 = 6656.
    if (p < 4)
        p = 4;
    if (p > 32767)
        p = 32767; // a certain value: the rule's shift would turn negative
    // The shift e brings p into [16384, 32768). The cost is 512*e plus the table entry. For
    // example, p = 16384 costs 512 (one bit) and p = 8192 costs 1024.
    const int e = 14 - floor_log2((uint32_t)p);
    return 512 * e + table[((p << e) + 64) >> 7];
}

int lumo_syntax_tile_open(lumo_syntax_tile_t *t, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                          lumo_frame_state_t *fs)
{
    // The tile starts zeroed, so every pointer and flag not set below is null or 0.
    memset(t, 0, sizeof(*t));
    t->p_seq = seq, t->p_hdr = hdr, t->p_fs = fs;
    t->i_ss_x = seq->i_subsampling_x, t->i_ss_y = seq->i_subsampling_y;
    t->i_planes = seq->b_mono_chrome ? 1 : 3;
    t->i_sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
    // One length serves the above arrays (columns) and the left arrays (rows), with 64 spare
    // entries beyond the larger frame dimension.
    const int len = imax(hdr->d.i_mi_cols, hdr->d.i_mi_rows) + 64;
    t->i_ctx_len = len;
    // One allocation holds 14 context arrays: level and DC arrays above and left for three planes,
    // then two segment-prediction arrays. lumo_syntax_tile_close frees it through the first array.
    uint8_t *mem = (uint8_t *)lumo_malloc((size_t)len * 14);
    if (!mem) {
        lumo_log(stderr, "syntax: cannot allocate tile contexts\n");
        return -1;
    }
    // All three planes are laid out even for monochrome, so plane indexing needs no checks.
    for (int p = 0; p < 3; p++) {
        t->p_above_level[p] = mem + (size_t)len * (4 * p + 0);
        t->p_above_dc[p] = mem + (size_t)len * (4 * p + 1);
        t->p_left_level[p] = mem + (size_t)len * (4 * p + 2);
        t->p_left_dc[p] = mem + (size_t)len * (4 * p + 3);
    }
    t->p_above_seg_pred = mem + (size_t)len * 12;
    t->p_left_seg_pred = mem + (size_t)len * 13;
    return 0;
}

void lumo_syntax_tile_close(lumo_syntax_tile_t *t)
{
    // p_above_level[0] is the start of the single allocation made by tile_open.
    lumo_free(t->p_above_level[0]);
    memset(t, 0, sizeof(*t));
}

void lumo_syntax_tile_start(lumo_syntax_tile_t *t, int tile_row, int tile_col, lumo_cdf_set_t *cdf)
{
    const lumo_frame_hdr_t *h = t->p_hdr;
    t->p_cdf = cdf;
    // Tile bounds in 4x4 units, clipped to the frame.
    t->i_mi_row_start = h->d.i_mi_row_starts[tile_row];
    t->i_mi_row_end = imin(h->d.i_mi_row_starts[tile_row + 1], h->d.i_mi_rows);
    t->i_mi_col_start = h->d.i_mi_col_starts[tile_col];
    t->i_mi_col_end = imin(h->d.i_mi_col_starts[tile_col + 1], h->d.i_mi_cols);
    // Above contexts restart at each tile. Left contexts restart at each SB row in walk_sb.
    for (int p = 0; p < 3; p++) {
        memset(t->p_above_level[p], 0, (size_t)t->i_ctx_len);
        memset(t->p_above_dc[p], 0, (size_t)t->i_ctx_len);
    }
    memset(t->p_above_seg_pred, 0, (size_t)t->i_ctx_len);
    // Deltas start from the frame's base qindex and zero filter deltas. Restoration references
    // start at their mid values, matching the decoder's state at a tile start.
    t->i_cur_qindex = h->i_base_q_idx;
    memset(t->i_delta_lf, 0, sizeof(t->i_delta_lf));
    for (int p = 0; p < 3; p++)
        for (int pass = 0; pass < 2; pass++) {
            t->i_ref_sgr_xqd[p][pass] = LUMO_SGRPROJ_XQD_MID[pass];
            for (int i = 0; i < 3; i++)
                t->i_ref_lr_wiener[p][pass][i] = LUMO_WIENER_TAPS_MID[i];
        }
    t->i_error = 0;
    t->p_error[0] = 0;
}

int lumo_syntax_rate_sb(lumo_syntax_tile_t *t, const lumo_sb_tree_t *tree, int mi_row, int mi_col,
                        int64_t *bits)
{
    // The walk still updates the tile contexts, delta state, restoration references and frame
    // state as the other passes do. Only the CDFs stay untouched.
    sink_cost s{t};
    const int rc = walk_sb(t, s, tree, mi_row, mi_col);
    *bits = s.i_bits;
    return rc;
}

int lumo_syntax_adapt_sb(lumo_syntax_tile_t *t, const lumo_sb_tree_t *tree, int mi_row, int mi_col)
{
    sink_adapt s{t};
    // Adaptation follows the frame's CDF update flag, like the writing pass, so both leave the
    // CDFs in the same state.
    s.b_adapt = !t->p_hdr->b_disable_cdf_update;
    return walk_sb(t, s, tree, mi_row, mi_col);
}

int lumo_syntax_write_sb(lumo_syntax_tile_t *t, lumo_range_enc_t *e, const lumo_sb_tree_t *tree, int mi_row,
                         int mi_col)
{
    sink_write s{t, e};
    s.b_adapt = !t->p_hdr->b_disable_cdf_update;
    return walk_sb(t, s, tree, mi_row, mi_col);
}

int64_t lumo_syntax_mode_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec)
{
    // Mode info can change the running qindex, the delta flag, the filter deltas and the CDEF seen
    // flags. They are saved here and restored after pricing.
    const int qidx = t->i_cur_qindex, rd = t->b_read_deltas;
    int dlf[4];
    uint8_t seen[2][2];
    memcpy(dlf, t->i_delta_lf, sizeof(dlf));
    memcpy(seen, t->b_cdef_seen, sizeof(seen));
    // A null tile in the sink means the pricing is not reported to the observer.
    sink_cost s{nullptr};
    walker<sink_cost> w(t, s);
    w.setup(rec);
    w.mode_info();
    t->i_cur_qindex = qidx, t->b_read_deltas = rd;
    memcpy(t->i_delta_lf, dlf, sizeof(dlf));
    memcpy(t->b_cdef_seen, seen, sizeof(seen));
    return s.i_bits;
}

int64_t lumo_syntax_tx_size_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec)
{
    sink_cost s{nullptr};
    walker<sink_cost> w(t, s);
    w.setup(rec);
    // Pricing the transform size also writes the block's sizes into the frame state's transform
    // size map.
    if (!w.block_tx_size())
        return -1;
    return s.i_bits;
}

int64_t lumo_syntax_palette_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec)
{
    sink_cost s{nullptr};
    walker<sink_cost> w(t, s);
    w.setup(rec);
    if (!w.palette_tokens())
        return -1;
    return s.i_bits;
}

int64_t lumo_syntax_coeff_rate(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, const lumo_tu_rec_t *tu)
{
    sink_cost s{nullptr};
    walker<sink_cost> w(t, s);
    w.setup(rec);
    w.coeffs(tu);
    return s.i_bits;
}

int lumo_syntax_seg_pred(const lumo_syntax_tile_t *t, int mi_row, int mi_col)
{
    const lumo_frame_state_t *fs = t->p_fs;
    auto inside = [t](int r, int c) {
        return c >= t->i_mi_col_start && c < t->i_mi_col_end && r >= t->i_mi_row_start && r < t->i_mi_row_end;
    };
    const int au = inside(mi_row - 1, mi_col), al = inside(mi_row, mi_col - 1);
    const int ul = au && al ? fs->p_seg_ids[(mi_row - 1) * fs->i_mi_stride + mi_col - 1] : -1;
    const int u = au ? fs->p_seg_ids[(mi_row - 1) * fs->i_mi_stride + mi_col] : -1;
    const int l = al ? fs->p_seg_ids[mi_row * fs->i_mi_stride + mi_col - 1] : -1;
    // Above missing: left, or 0 when both are missing. Left missing: above. Otherwise above when
    // above-left equals above, else left. For example, 2/2/5 gives 2 and 1/2/5 gives 5.
    if (u == -1)
        return l == -1 ? 0 : l;
    if (l == -1)
        return u;
    return ul == u ? u : l;
}

int lumo_syntax_partition_blocks(int partition, int bsize, int mi_row, int mi_col, int mi_rows, int mi_cols,
                                 lumo_part_block_t out[4])
{
    // half and quarter are in 4x4 units of the parent block. For example, 32x32 gives 4 and 2.
    const int half = bw4_of(bsize) >> 1, quarter = half >> 1;
    const int has_rows = mi_row + half < mi_rows, has_cols = mi_col + half < mi_cols;
    const int sub = partition_subsize[partition][bsize];
    const int split = partition_subsize[LUMO_PARTITION_SPLIT][bsize];
    int n = 0;
    auto put = [&](int dr, int dc, int bs) { out[n++] = {mi_row + dr, mi_col + dc, bs}; };
    switch (partition) {
    // NONE yields the one block. HORZ and VERT add their second half only when it starts inside
    // the frame.
    case LUMO_PARTITION_NONE:
        put(0, 0, sub);
        break;
    case LUMO_PARTITION_HORZ:
        put(0, 0, sub);
        if (has_rows)
            put(half, 0, sub);
        break;
    case LUMO_PARTITION_VERT:
        put(0, 0, sub);
        if (has_cols)
            put(0, half, sub);
        break;
    case LUMO_PARTITION_HORZ_A:
        put(0, 0, split), put(0, half, split), put(half, 0, sub);
        break;
    case LUMO_PARTITION_HORZ_B:
        put(0, 0, sub), put(half, 0, split), put(half, half, split);
        break;
    case LUMO_PARTITION_VERT_A:
        put(0, 0, split), put(half, 0, split), put(0, half, sub);
        break;
    case LUMO_PARTITION_VERT_B:
        put(0, 0, sub), put(0, half, split), put(half, half, split);
        break;
    // Four-way partitions drop the fourth slice when it starts outside the frame. For example,
    // 32x32 HORZ_4 places its fourth slice at row offset 6.
    case LUMO_PARTITION_HORZ_4:
        for (int i = 0; i < 4; i++)
            if (i < 3 || mi_row + quarter * 3 < mi_rows)
                put(quarter * i, 0, sub);
        break;
    case LUMO_PARTITION_VERT_4:
        for (int i = 0; i < 4; i++)
            if (i < 3 || mi_col + quarter * 3 < mi_cols)
                put(0, quarter * i, sub);
        break;
    // SPLIT and unknown values return -1; partition handles SPLIT by recursion.
    default:
        return -1;
    }
    return n;
}

int lumo_syntax_has_chroma(const lumo_syntax_tile_t *t, int bsize, int mi_row, int mi_col)
{
    // With vertical subsampling, a 4-pixel-tall block at an even row carries no chroma; the
    // odd-row block coded after it carries the pair's chroma. Columns work the same way.
    if (bh4_of(bsize) == 1 && t->i_ss_y && (mi_row & 1) == 0)
        return 0;
    if (bw4_of(bsize) == 1 && t->i_ss_x && (mi_col & 1) == 0)
        return 0;
    return t->i_planes > 1;
}

int lumo_syntax_uses_vartx(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec)
{
    const lumo_frame_hdr_t *h = t->p_hdr;
    // Variable transform trees apply only in select mode, to non-4x4, non-skipped, non-lossless
    // inter blocks.
    return h->d.i_tx_mode == LUMO_TX_MODE_SELECT && rec->i_bsize != LUMO_BLOCK_4X4 &&
           lumo_rec_is_inter(rec) && !rec->b_skip && !h->d.b_lossless[rec->i_seg_id & 7];
}

namespace {
// Visits the leaves of a block's transform tree using the same split-bit layout as the walker's
// var_tx, but codes nothing and reads no contexts.
struct vartx_walk {
    const lumo_syntax_tile_t *t;
    const lumo_block_rec_t *rec;
    void (*fn)(int, int, int, void *);
    void *opaque;
    void run(int row, int cl, int tx, int depth, int unit, int child)
    {
        const lumo_frame_hdr_t *h = t->p_hdr;
        if (row >= h->d.i_mi_rows || cl >= h->d.i_mi_cols)
            return;
        int split = 0;
        if (tx != LUMO_TX_4X4 && depth < 2)
            split = (rec->i_txfm_split >> (unit * 5 + (depth ? 1 + child : 0))) & 1;
        // Depth 2 and 4x4 nodes are always leaves.
        if (!split) {
            fn(row, cl, tx, opaque);
            return;
        }
        const int sub = split_tx_size[tx];
        const int sw = lumo_tx_w(sub) >> 2, sh = lumo_tx_h(sub) >> 2;
        int k = 0;
        for (int i = 0; i < lumo_tx_h(tx) >> 2; i += sh)
            for (int j = 0; j < lumo_tx_w(tx) >> 2; j += sw, k++)
                run(row + i, cl + j, sub, depth + 1, unit, k);
    }
};
} // namespace

void lumo_syntax_vartx_leaves(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec,
                              void (*fn)(int row, int col, int tx_size, void *opaque), void *opaque)
{
    vartx_walk w{t, rec, fn, opaque};
    const int bs = rec->i_bsize, max_tx = max_tx_size_rect[bs];
    const int th4 = lumo_tx_h(max_tx) >> 2, tw4 = lumo_tx_w(max_tx) >> 2;
    int unit = 0;
    // Max-size units are visited in raster order, numbered as in block_tx_size.
    for (int row = rec->i_mi_row; row < rec->i_mi_row + bh4_of(bs); row += th4)
        for (int cl = rec->i_mi_col; cl < rec->i_mi_col + bw4_of(bs); cl += tw4, unit++)
            w.run(row, cl, max_tx, 0, unit, 0);
}

void lumo_syntax_store_block(lumo_syntax_tile_t *t, const lumo_block_rec_t *rec)
{
    lumo_frame_state_t *fs = t->p_fs;
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int bs = rec->i_bsize;
    // Only the visible part of the block is stored.
    const int rows = imin(bh4_of(bs), h->d.i_mi_rows - rec->i_mi_row);
    const int cols = imin(bw4_of(bs), h->d.i_mi_cols - rec->i_mi_col);
    const int vartx = lumo_syntax_uses_vartx(t, rec);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            const int o = (rec->i_mi_row + y) * fs->i_mi_stride + rec->i_mi_col + x;
            // Each covered 4x4 unit points at the record, so the record must stay valid while
            // later blocks read neighbours.
            fs->pp_mi[o] = (lumo_block_rec_t *)rec;
            fs->p_seg_ids[o] = rec->i_seg_id;
            if (!vartx)
                fs->p_inter_tx_size[o] = rec->i_tx_size;
        }
    // Variable trees store each leaf's size over its own area; other blocks store their one size
    // everywhere.
    if (vartx) {
        struct ctx_t {
            lumo_frame_state_t *fs;
            const lumo_frame_hdr_t *h;
        } cx{fs, h};
        lumo_syntax_vartx_leaves(
            t, rec,
            [](int row, int cl, int tx, void *o) {
                ctx_t *c = (ctx_t *)o;
                for (int i = 0; i < lumo_tx_h(tx) >> 2 && row + i < c->h->d.i_mi_rows; i++)
                    for (int j = 0; j < lumo_tx_w(tx) >> 2 && cl + j < c->h->d.i_mi_cols; j++)
                        c->fs->p_inter_tx_size[(row + i) * c->fs->i_mi_stride + cl + j] = (uint8_t)tx;
            },
            &cx);
    }
}

namespace {

// Layout of an intra block: per 64x64 chunk and plane, the plane's transform blocks in raster
// order, those starting outside the frame left out; what the walk's residual pass visits,
// without the walk's block set-up (the search asks for it at every trial).
int intra_tu_layout(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, lumo_tu_pos_t *out, int cap)
{
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int bs = rec->i_bsize, r = rec->i_mi_row, col = rec->i_mi_col;
    const bool lossless = h->d.b_lossless[rec->i_seg_id & 7] != 0;
    // (the luma types the walk keeps are reset by every residual walk and read for intra
    // blocks by nothing else, so they are left as they are)
    const int planes = lumo_syntax_has_chroma(t, bs, r, col) ? 3 : 1;
    const int wch = imax(1, lumo_block_w(bs) >> 6), hch = imax(1, lumo_block_h(bs) >> 6);
    const int chunk_bs = wch > 1 || hch > 1 ? LUMO_BLOCK_64X64 : bs;
    int tx_of[3], n = 0;
    // Per-plane sizes follow plane_tx_size, with 4x4 in every plane when lossless.
    tx_of[0] = lossless ? (int)LUMO_TX_4X4 : (int)rec->i_tx_size;
    if (planes > 1) {
        int uv = max_tx_size_rect[subsampled_size[bs][t->i_ss_x][t->i_ss_y]];
        if (lumo_tx_w(uv) == 64 || lumo_tx_h(uv) == 64)
            uv = lumo_tx_w(uv) == 16 ? LUMO_TX_16X32 : lumo_tx_h(uv) == 16 ? LUMO_TX_32X16 : LUMO_TX_32X32;
        tx_of[1] = tx_of[2] = lossless ? (int)LUMO_TX_4X4 : uv;
    }
    for (int cy = 0; cy < hch; cy++)
        for (int cx = 0; cx < wch; cx++)
            for (int p = 0; p < planes; p++) {
                const int sx = p ? t->i_ss_x : 0, sy = p ? t->i_ss_y : 0;
                const int tx = tx_of[p];
                const int step_x = lumo_tx_w(tx) >> 2, step_y = lumo_tx_h(tx) >> 2;
                const int plane_bs = subsampled_size[chunk_bs][sx][sy];
                const int n4w = bw4_of(plane_bs), n4h = bh4_of(plane_bs);
                // Block origin plus chunk offset, in plane pixels.
                const int bx = (col >> sx) * 4 + 4 * ((cx << 4) >> sx),
                          by = (r >> sy) * 4 + 4 * ((cy << 4) >> sy);
                const int max_x = (h->d.i_mi_cols * 4) >> sx, max_y = (h->d.i_mi_rows * 4) >> sy;
                for (int y = 0; y < n4h; y += step_y)
                    for (int x = 0; x < n4w; x += step_x) {
                        const int start_x = bx + 4 * x, start_y = by + 4 * y;
                        if (start_x >= max_x || start_y >= max_y)
                            continue;
                        if (n < cap)
                            out[n] = {(uint8_t)p, (uint8_t)tx, (uint16_t)(start_x >> 2),
                                      (uint16_t)(start_y >> 2)};
                        n++;
                    }
            }
    // Positions past cap are counted but not written, and the result is -1 when any were dropped.
    return n > cap ? -1 : n;
}

} // namespace

int lumo_syntax_tu_layout(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, lumo_tu_pos_t *out,
                          int cap)
{
    lumo_syntax_tile_t *tt = const_cast<lumo_syntax_tile_t *>(t);
    // Intra blocks take the direct layout, which skips the walker's set-up cost.
    if (!lumo_rec_is_inter(rec))
        return intra_tu_layout(tt, rec, out, cap);
    // This holds for every non-lossless inter block. The transform tree reads their sizes from the
    // frame state, so those are written first.
    if (lumo_syntax_uses_vartx(t, rec) ||
        (lumo_rec_is_inter(rec) && !t->p_hdr->d.b_lossless[rec->i_seg_id & 7])) {
        // the luma transform tree reads the block's transform sizes from the frame state
        lumo_frame_state_t *fs = t->p_fs;
        const int vartx = lumo_syntax_uses_vartx(t, rec);
        if (vartx) {
            struct ctx_t {
                lumo_frame_state_t *fs;
                const lumo_frame_hdr_t *h;
            } cx{fs, t->p_hdr};
            lumo_syntax_vartx_leaves(
                t, rec,
                [](int row, int cl, int tx, void *o) {
                    ctx_t *c = (ctx_t *)o;
                    for (int i = 0; i < lumo_tx_h(tx) >> 2 && row + i < c->h->d.i_mi_rows; i++)
                        for (int j = 0; j < lumo_tx_w(tx) >> 2 && cl + j < c->h->d.i_mi_cols; j++)
                            c->fs->p_inter_tx_size[(row + i) * c->fs->i_mi_stride + cl + j] = (uint8_t)tx;
                },
                &cx);
        } else {
            for (int y = 0; y < bh4_of(rec->i_bsize) && rec->i_mi_row + y < t->p_hdr->d.i_mi_rows; y++)
                for (int x = 0; x < bw4_of(rec->i_bsize) && rec->i_mi_col + x < t->p_hdr->d.i_mi_cols; x++)
                    fs->p_inter_tx_size[(rec->i_mi_row + y) * fs->i_mi_stride + rec->i_mi_col + x] =
                        rec->i_tx_size;
        }
    }
    // A cost sink with a null tile; nothing is coded in layout mode, so no symbols reach it.
    sink_cost s{nullptr};
    walker<sink_cost> w(tt, s);
    w.setup(rec);
    w.lay = out, w.lay_cap = cap;
    // The tile's error state is kept and restored after a successful layout walk.
    const int err = tt->i_error;
    if (!w.residual())
        return -1;
    tt->i_error = err;
    return w.lay_n > cap ? -1 : w.lay_n;
}

int lumo_syntax_chroma_tx_type(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int tx_size, int x4,
                               int y4, const uint8_t *luma_tx_types)
{
    sink_cost s{nullptr};
    walker<sink_cost> w(const_cast<lumo_syntax_tile_t *>(t), s);
    w.setup(rec);
    const int tx = tx_size;
    // Mirrors plane_tx_type but reads the caller's luma type grid, which is 32 entries wide in 4x4
    // units from the block origin.
    if (w.lossless || tx_size_sqr_up[tx] > LUMO_TX_32X32)
        return LUMO_DCT_DCT;
    const int set = w.tx_set(tx);
    int type;
    if (w.is_inter) {
        // The co-located luma unit is clamped to the block origin. For example, chroma x4 3 with
        // ss_x 1 reads luma column 6.
        const int xx = imax(rec->i_mi_col, x4 << t->i_ss_x), yy = imax(rec->i_mi_row, y4 << t->i_ss_y);
        type = luma_tx_types[(yy - rec->i_mi_row) * 32 + xx - rec->i_mi_col];
    } else {
        type = mode_to_txfm[rec->i_uv_mode];
    }
    return w.in_set(set, type) ? type : LUMO_DCT_DCT;
}

int lumo_syntax_tx_type_allowed(const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int tx_size,
                                int tx_type)
{
    sink_cost s{nullptr};
    walker<sink_cost> w(const_cast<lumo_syntax_tile_t *>(t), s);
    w.setup(rec);
    const int set = w.tx_set(tx_size);
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int qidx = h->seg.b_enabled ? h->d.i_seg_qindex[rec->i_seg_id & 7] : h->i_base_q_idx;
    // Set 0, which transform_type also treats as offering no choice, or qindex 0 allows only
    // DCT_DCT.
    if (set == 0 || qidx == 0)
        return tx_type == LUMO_DCT_DCT;
    return w.in_set(set, tx_type);
}

int lumo_syntax_sgr_radius(int set, int pass)
{
    static constexpr uint8_t radius[16][2] = {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1},
                                              {2, 1}, {2, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {2, 0}, {2, 0}};
    // A radius of 0 marks a pass the set does not use; lr_unit derives its projection instead of
    // coding it.
    return radius[set & 15][pass & 1];
}

void lumo_syntax_lr_grid(const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr, int plane, int *cols,
                         int *rows)
{
    *cols = *rows = 0;
    if (!hdr->d.b_uses_lr || hdr->b_allow_intrabc || hdr->lr.i_type[plane] == LUMO_RESTORE_NONE)
        return;
    const int sx = plane ? seq->i_subsampling_x : 0, sy = plane ? seq->i_subsampling_y : 0;
    const int unit = plane ? hdr->lr.i_unit_size >> hdr->lr.i_uv_shift : hdr->lr.i_unit_size;
    // Units per row or column: the plane size divided by the unit size, rounded to nearest, at
    // least 1. For example, width 1000 with 256-pixel units gives (1000+128)/256 = 4.
    auto count = [unit](int size) { return imax((size + (unit >> 1)) / unit, 1); };
    *cols = count((hdr->d.i_frame_width + sx) >> sx);
    *rows = count((hdr->d.i_frame_height + sy) >> sy);
}

void lumo_syntax_lr_units_of_sb(const lumo_syntax_tile_t *t, int plane, int mi_row, int mi_col, int *r0,
                                int *r1, int *c0, int *c1)
{
    *r0 = *r1 = *c0 = *c1 = 0;
    int cols, rows;
    lumo_syntax_lr_grid(t->p_seq, t->p_hdr, plane, &cols, &rows);
    if (!cols)
        return;
    const lumo_frame_hdr_t *h = t->p_hdr;
    const int sx = plane ? t->i_ss_x : 0, sy = plane ? t->i_ss_y : 0;
    const int unit = plane ? h->lr.i_unit_size >> h->lr.i_uv_shift : h->lr.i_unit_size;
    // Units whose first pixel lies between the SB's start and end, both rounded up to unit
    // indices. For example, with 64-pixel units and an SB over pixels 64..127, r0 = 1 and r1 = 2,
    // giving unit row 1.
    const int n = t->i_sb_mi;
    *r0 = (mi_row * (LUMO_MI_SIZE >> sy) + unit - 1) / unit;
    *r1 = imin(rows, ((mi_row + n) * (LUMO_MI_SIZE >> sy) + unit - 1) / unit);
    *c0 = (mi_col * (LUMO_MI_SIZE >> sx) + unit - 1) / unit;
    *c1 = imin(cols, ((mi_col + n) * (LUMO_MI_SIZE >> sx) + unit - 1) / unit);
}
