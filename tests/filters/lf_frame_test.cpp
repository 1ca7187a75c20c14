// Frame-level in-loop filters against the AV1 decoding process transcribed sample by sample:
// random block layouts, transform sizes, skip/intra/reference/mode mixes, segments and deltas,
// odd frame sizes and every chroma layout the encoder writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream/block.h"
#include "bitstream/ctx_tables.h"
#include "bitstream/frame_header.h"
#include "common/cpu.h"
#include "dsp/cdef.h"
#include "dsp/deblock.h"
#include "dsp/lr.h"
#include "filters/cdef_frame.h"
#include "filters/deblock_frame.h"
#include "filters/lr_frame.h"

namespace {

// The LUMO_SEED environment variable replaces the default base seed. strtoul with base 0 accepts
// decimal, 0x hex or leading-0 octal. Without it the seed is fixed, so runs repeat.
uint32_t base_seed()
{
    const char *s = getenv("LUMO_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 0x1f17u;
}

// Argument order follows the AV1 Clip3(lo, hi, v), so the transcribed formulas below read as in
// the decoding process.
int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}
int iabs(int v)
{
    return v < 0 ? -v : v;
}

constexpr int kMargin = 16; // samples of slack around each plane (filters read past the mi area)

// w and h are the visible size; buf adds kMargin samples on every side, so at() accepts x and y
// from -kMargin up to w or h plus kMargin minus 1.
struct Plane {
    int w = 0, h = 0, stride = 0;
    std::vector<uint8_t> buf;
    uint8_t *at(int x, int y) { return buf.data() + (size_t)(y + kMargin) * stride + x + kMargin; }
    uint8_t &px(int x, int y) { return *at(x, y); }
};

// A random frame: header, sequence, per-4x4 state, and three planes of blocky content.
struct Frame {
    lumo_seq_hdr_t seq{};
    lumo_frame_hdr_t hdr{};
    lumo_frame_state_t fs{};
    // Owns the block records; mi holds per-4x4 pointers into it (stride fs.i_mi_stride). Copying a
    // Frame copies both vectors, but the copy's pointers still point at the source's blocks until
    // they are re-pointed.
    std::vector<lumo_block_rec_t> blocks;
    std::vector<lumo_block_rec_t *> mi;
    std::vector<uint8_t> txs, segs;
    // One entry per 64x64 area; -1 means CDEF is off for that area.
    std::vector<int8_t> cdef_idx;
    Plane pl[3];
    int planes = 3;
    std::vector<lumo_lr_unit_t> units[3];
    int unit_cols[3] = {}, unit_rows[3] = {};

    // Builds a view, not a copy. The plane pointers point at sample (0, 0) inside the margin, so
    // the view is valid only while this Frame and its buffers live. Planes past `planes` stay
    // null.
    lumo_lf_frame_t lf()
    {
        lumo_lf_frame_t f{&hdr, &seq, &fs, {}, {}};
        for (int p = 0; p < planes; p++) {
            f.p_plane[p] = pl[p].at(0, 0);
            f.i_stride[p] = pl[p].stride;
        }
        return f;
    }
};

struct Layout {
    int w, h, ssx, ssy, mono;
};

// Records one random block and writes it into the per-4x4 arrays. Skip comes up about one time in
// three. kind 0..2 gives intra (ref 0), 3 gives intra block copy (flagged inter, DC mode, ref 0),
// and 4..7 gives inter with a reference of 1..7. Per-block filter deltas lie in [-20, 20].
void place_block(Frame &F, std::mt19937 &rng, int bs, int r, int c)
{
    const int mi_rows = F.hdr.d.i_mi_rows, mi_cols = F.hdr.d.i_mi_cols;
    // A block whose origin lies outside the mi area is dropped. So each kept block has its own
    // origin cell, and there can be no more blocks than cells, which is the capacity make_frame
    // reserves.
    if (r >= mi_rows || c >= mi_cols)
        return;
    lumo_block_rec_t b{};
    b.i_bsize = (uint8_t)bs;
    b.i_mi_row = (uint16_t)r;
    b.i_mi_col = (uint16_t)c;
    b.b_skip = rng() % 3 == 0;
    const int kind = rng() % 8;
    if (kind < 3) {
        b.i_y_mode = (uint8_t)(rng() % 13);
        b.i_ref[0] = 0;
    } else if (kind == 3) {
        b.i_flags = LUMO_BF_INTER | LUMO_BF_INTRABC;
        b.i_y_mode = LUMO_DC_PRED;
        b.i_ref[0] = 0;
    } else {
        b.i_flags = LUMO_BF_INTER;
        b.i_y_mode = (uint8_t)(LUMO_NEARESTMV + rng() % 12);
        b.i_ref[0] = (int8_t)(1 + rng() % 7);
    }
    b.i_ref[1] = -1;
    b.i_seg_id = (uint8_t)(rng() % 8);
    for (int i = 0; i < 4; i++)
        b.i_delta_lf[i] = (int8_t)((int)(rng() % 41) - 20);
    F.blocks.push_back(b);
    // The address stays valid because blocks was reserved for the full cell count, so push_back
    // never reallocates.
    lumo_block_rec_t *rec = &F.blocks.back();
    // luma transform: the largest, or split once or twice, tiled over the block
    int tx = lumo_tab::max_tx_size_rect[bs];
    // Splits the largest rectangular transform zero, one or two times. Lossless segments always
    // use 4x4.
    for (int s = rng() % 3; s > 0; s--)
        tx = lumo_tab::split_tx_size[tx];
    if (F.hdr.d.b_lossless[b.i_seg_id])
        tx = LUMO_TX_4X4;
    const int bh4 = lumo_block_h(bs) >> 2, bw4 = lumo_block_w(bs) >> 2;
    // Cells of a block that reach past the mi area are not written.
    for (int y = 0; y < bh4 && r + y < mi_rows; y++)
        for (int x = 0; x < bw4 && c + x < mi_cols; x++) {
            const int o = (r + y) * F.fs.i_mi_stride + c + x;
            F.mi[o] = rec;
            F.txs[o] = (uint8_t)tx;
            F.segs[o] = b.i_seg_id;
        }
}

// Random recursive partition in mi units (n4 = size / 4). At size 64, HORZ places two 64x32 blocks
// at rows r and r + 8, and HORZ_4 places four at r, r + 4, r + 8 and r + 12. Only sizes above 8
// draw the 4-way splits (p 4 and 5).
void partition(Frame &F, std::mt19937 &rng, int size, int r, int c)
{
    if (r >= F.hdr.d.i_mi_rows || c >= F.hdr.d.i_mi_cols)
        return;
    const int n4 = size >> 2;
    // Square block size of this level, used as the index into partition_subsize.
    const int sq = size == 64   ? LUMO_BLOCK_64X64
                   : size == 32 ? LUMO_BLOCK_32X32
                   : size == 16 ? LUMO_BLOCK_16X16
                   : size == 8  ? LUMO_BLOCK_8X8
                                : LUMO_BLOCK_4X4;
    if (size == 4)
        return place_block(F, rng, LUMO_BLOCK_4X4, r, c);
    const bool chroma422 = F.seq.i_subsampling_x && !F.seq.i_subsampling_y;
    int p = rng() % (size > 8 ? 6 : 4);
    if (chroma422 && (p == 2 || p == 5))
        p = 0; // blocks twice as high as wide have no 4:2:2 chroma size
    switch (p) {
    case 0:
        place_block(F, rng, sq, r, c);
        break;
    case 1:
        place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_HORZ][sq], r, c);
        place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_HORZ][sq], r + n4 / 2, c);
        break;
    case 2:
        place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_VERT][sq], r, c);
        place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_VERT][sq], r, c + n4 / 2);
        break;
    case 3:
        for (int i = 0; i < 4; i++)
            partition(F, rng, size / 2, r + (i >> 1) * n4 / 2, c + (i & 1) * n4 / 2);
        break;
    case 4:
        for (int i = 0; i < 4; i++)
            place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_HORZ_4][sq], r + i * n4 / 4, c);
        break;
    default:
        for (int i = 0; i < 4; i++)
            place_block(F, rng, lumo_tab::partition_subsize[LUMO_PARTITION_VERT_4][sq], r, c + i * n4 / 4);
        break;
    }
}

// Blocky content: a base level per 8x8 area with small steps and noise (flat regions whose edges
// take the wide filters), some noisy areas, and strong edges.
void fill_plane(Plane &P, std::mt19937 &rng)
{
    // Random walk of base levels, one per 8x8 cell plus two spare cells in each direction for the
    // margin. Steps lie in [-6, 6] and the walk is clamped to [10, 245]. About one cell in nine
    // jumps to a random value, which makes a strong edge.
    std::vector<int> base((P.h / 8 + 2) * (P.w / 8 + 2));
    int v = 128;
    for (int &b : base) {
        v = clip3(10, 245, v + (int)(rng() % 13) - 6);
        b = rng() % 9 == 0 ? (int)(rng() % 256) : v;
    }
    for (int y = -kMargin; y < P.h + kMargin; y++)
        for (int x = -kMargin; x < P.w + kMargin; x++) {
            // Integer division truncates toward zero, so margin coordinates from -16 to -1 map to
            // cells -2..0 and are clamped to cell 0. The margin therefore gets defined content
            // that the filters can read.
            const int bx = clip3(0, P.w / 8 + 1, x / 8), by = clip3(0, P.h / 8 + 1, y / 8);
            const int b = base[by * (P.w / 8 + 2) + bx];
            // Cells with (bx + by) % 5 == 0 get noise in [-15, 15]; the others get only 0 or 1,
            // which keeps them flat enough for the wide filters.
            const int noise = (bx + by) % 5 == 0 ? (int)(rng() % 31) - 15 : (int)(rng() % 2);
            P.px(x, y) = (uint8_t)clip3(0, 255, b + noise);
        }
}

void make_frame(Frame &F, const Layout &L, std::mt19937 &rng)
{
    F.seq.i_subsampling_x = L.ssx;
    F.seq.i_subsampling_y = L.ssy;
    F.seq.b_mono_chrome = L.mono;
    F.seq.b_enable_cdef = 1;
    F.seq.b_enable_restoration = 1;
    F.seq.i_bit_depth = 8;
    F.planes = L.mono ? 1 : 3;
    lumo_frame_hdr_t &h = F.hdr;
    h.d.i_frame_width = L.w;
    h.d.i_frame_height = L.h;
    // The mi area is the frame rounded up to whole 8x8 units. Example: width 100 gives 2 * (107 >>
    // 3) = 26 mi columns, 104 samples, so the planes extend past the frame width.
    h.d.i_mi_cols = 2 * ((L.w + 7) >> 3);
    h.d.i_mi_rows = 2 * ((L.h + 7) >> 3);
    for (int s = 0; s < 8; s++)
        h.d.b_lossless[s] = rng() % 10 == 0;
    h.lf.i_sharpness = rng() % 8;
    for (int i = 0; i < 4; i++)
        h.lf.i_level[i] = rng() % 5 == 0 ? 0 : (int)(rng() % 64);
    h.lf.b_delta_enabled = rng() & 1;
    for (int i = 0; i < 8; i++)
        h.lf.i_ref_deltas[i] = (int8_t)((int)(rng() % 41) - 20);
    for (int i = 0; i < 2; i++)
        h.lf.i_mode_deltas[i] = (int8_t)((int)(rng() % 41) - 20);
    h.b_delta_lf_present = rng() & 1;
    h.b_delta_lf_multi = rng() & 1;
    h.seg.b_enabled = rng() & 1;
    for (int s = 0; s < 8; s++)
        for (int k = LUMO_SEG_LVL_ALT_LF_Y_V; k <= LUMO_SEG_LVL_ALT_LF_V; k++) {
            h.seg.b_feature_enabled[s][k] = rng() & 1;
            h.seg.i_feature_data[s][k] = (int16_t)((int)(rng() % 127) - 63);
        }
    h.cdef.i_damping = 3 + rng() % 4;
    // i_bits is 0..3; each 64x64 index below is then drawn from -1 to 2^bits - 1.
    h.cdef.i_bits = rng() % 4;
    for (int i = 0; i < 8; i++) {
        static const uint8_t sec[4] = {0, 1, 2, 4};
        h.cdef.i_y_pri[i] = (uint8_t)(rng() % 16);
        h.cdef.i_y_sec[i] = sec[rng() % 4];
        h.cdef.i_uv_pri[i] = (uint8_t)(rng() % 16);
        h.cdef.i_uv_sec[i] = sec[rng() % 4];
    }
    const int mi_rows = h.d.i_mi_rows, mi_cols = h.d.i_mi_cols;
    F.fs.i_mi_cols = mi_cols;
    F.fs.i_mi_rows = mi_rows;
    // Three spare columns make the stride differ from the column count; their pointers stay null.
    F.fs.i_mi_stride = mi_cols + 3;
    // One CDEF index column per 16 mi columns (64 samples), rounded up.
    F.fs.i_cdef_stride = (mi_cols + 15) >> 4;
    const size_t n = (size_t)F.fs.i_mi_stride * mi_rows;
    F.blocks.clear();
    F.blocks.reserve(n);
    F.mi.assign(n, nullptr);
    F.txs.assign(n, 0);
    F.segs.assign(n, 0);
    for (int r = 0; r < mi_rows; r += 16)
        for (int c = 0; c < mi_cols; c += 16)
            partition(F, rng, 64, r, c);
    F.cdef_idx.assign((size_t)F.fs.i_cdef_stride * ((mi_rows + 15) >> 4), -1);
    for (int8_t &i : F.cdef_idx)
        i = (int8_t)((int)(rng() % ((1 << h.cdef.i_bits) + 1)) - 1);
    F.fs.pp_mi = F.mi.data();
    F.fs.p_inter_tx_size = F.txs.data();
    F.fs.p_seg_ids = F.segs.data();
    F.fs.p_cdef_idx = F.cdef_idx.data();
    for (int p = 0; p < F.planes; p++) {
        Plane &P = F.pl[p];
        P.w = (mi_cols * 4) >> (p ? L.ssx : 0);
        P.h = (mi_rows * 4) >> (p ? L.ssy : 0);
        // Five extra samples make the stride differ from the width plus margins.
        P.stride = P.w + 2 * kMargin + 5;
        P.buf.assign((size_t)P.stride * (P.h + 2 * kMargin), 0);
        fill_plane(P, rng);
    }
    // restoration units
    h.lr.i_unit_size = 64 << (rng() % 3);
    h.lr.i_uv_shift = (L.ssx && L.ssy) ? (int)(rng() & 1) : 0;
    for (int p = 0; p < 3; p++)
        h.lr.i_type[p] = (uint8_t)(rng() % 4);
    lumo_lf_frame_t f = F.lf();
    for (int p = 0; p < F.planes; p++) {
        // The unit grid comes from the code under test. Each unit copies the plane's type, except
        // that a switchable plane draws one of the first three type values per unit.
        lumo_lr_unit_count(&f, p, &F.unit_cols[p], &F.unit_rows[p]);
        F.units[p].assign((size_t)F.unit_cols[p] * F.unit_rows[p], lumo_lr_unit_t{});
        for (lumo_lr_unit_t &u : F.units[p]) {
            const int t = h.lr.i_type[p];
            u.i_type = (uint8_t)(t == LUMO_RESTORE_SWITCHABLE ? rng() % 3 : t == LUMO_RESTORE_NONE ? 0 : t);
            u.i_sgr_set = (uint8_t)(rng() % 16);
            // Self-guided weights lie in [-96, 31] and [-32, 95]. Wiener taps lie in [-5, 10],
            // [-23, 8] and [-17, 46], and the outer tap is always 0 for chroma.
            u.i_sgr_xqd[0] = (int8_t)((int)(rng() % 128) - 96);
            u.i_sgr_xqd[1] = (int8_t)((int)(rng() % 128) - 32);
            for (int k = 0; k < 2; k++) {
                u.i_wiener[k][0] = (int8_t)(p ? 0 : (int)(rng() % 16) - 5);
                u.i_wiener[k][1] = (int8_t)((int)(rng() % 32) - 23);
                u.i_wiener[k][2] = (int8_t)((int)(rng() % 64) - 17);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The AV1 loop filter, transcribed.

struct RefLf {
    Frame &F;
    int ssx, ssy;
    std::vector<uint8_t> lftx[3]; // LoopfilterTxSizes per plane on the plane's 4x4 grid
    int tx_stride[3] = {};

    // Luma transform sizes are copied from the frame's per-4x4 array; chroma sizes are derived per
    // block below. The extra row and column, and cells that nothing writes, stay 0xff.
    explicit RefLf(Frame &f) : F(f), ssx(f.seq.i_subsampling_x), ssy(f.seq.i_subsampling_y)
    {
        const int mi_rows = F.hdr.d.i_mi_rows, mi_cols = F.hdr.d.i_mi_cols;
        for (int p = 0; p < F.planes; p++) {
            const int sx = p ? ssx : 0, sy = p ? ssy : 0;
            tx_stride[p] = (mi_cols >> sx) + 1;
            lftx[p].assign((size_t)tx_stride[p] * ((mi_rows >> sy) + 1), 0xff);
        }
        for (int r = 0; r < mi_rows; r++)
            for (int c = 0; c < mi_cols; c++)
                lftx[0][r * tx_stride[0] + c] = F.txs[r * F.fs.i_mi_stride + c];
        // chroma: each block that carries chroma writes its transform size over its chroma area
        for (const lumo_block_rec_t &b : F.blocks) {
            const int bw4 = lumo_block_w(b.i_bsize) >> 2, bh4 = lumo_block_h(b.i_bsize) >> 2;
            // In a vertically subsampled plane, a 4-high block on an even row carries no chroma;
            // the block on the following odd row writes the shared chroma cell. Columns work the
            // same way.
            if (ssy && bh4 == 1 && !(b.i_mi_row & 1))
                continue;
            if (ssx && bw4 == 1 && !(b.i_mi_col & 1))
                continue;
            const int ps = lumo_tab::subsampled_size[b.i_bsize][ssx][ssy];
            int tx = lumo_tab::max_tx_size_rect[ps];
            // Chroma transforms are never 64 long: a 16x64 becomes 16x32, a 64x16 becomes 32x16,
            // and the rest become 32x32.
            if (lumo_tx_w(tx) == 64 || lumo_tx_h(tx) == 64)
                tx = lumo_tx_w(tx) == 16   ? LUMO_TX_16X32
                     : lumo_tx_h(tx) == 16 ? LUMO_TX_32X16
                                           : LUMO_TX_32X32;
            if (F.hdr.d.b_lossless[b.i_seg_id])
                tx = LUMO_TX_4X4;
            const int r0 = b.i_mi_row >> ssy, c0 = b.i_mi_col >> ssx;
            const int h4 = lumo_block_h(ps) >> 2, w4 = lumo_block_w(ps) >> 2;
            for (int p = 1; p < F.planes; p++)
                for (int y = 0; y < h4 && r0 + y < (mi_rows >> ssy); y++)
                    for (int x = 0; x < w4 && c0 + x < (mi_cols >> ssx); x++)
                        lftx[p][(r0 + y) * tx_stride[p] + c0 + x] = (uint8_t)tx;
        }
    }

    const lumo_block_rec_t *mi(int r, int c) { return F.mi[r * F.fs.i_mi_stride + c]; }

    // Filter level for one cell, edge direction and plane. Luma uses slot 0 for vertical edges
    // (pass 0) and slot 1 for horizontal ones; chroma planes 1 and 2 use slots 2 and 3. Reference
    // and mode deltas are doubled once the level reaches 32. Example: level 40, intra, ref delta
    // -3 gives 40 - 6 = 34.
    int level(int row, int col, int plane, int pass)
    {
        const lumo_frame_hdr_t &h = F.hdr;
        const lumo_block_rec_t *b = mi(row, col);
        const int segment = F.segs[row * F.fs.i_mi_stride + col];
        // Intra block copy counts as intra, so it takes reference 0.
        const int ref = (b->i_flags & LUMO_BF_INTER) && !(b->i_flags & LUMO_BF_INTRABC) ? b->i_ref[0] : 0;
        const int mode = b->i_y_mode;
        // 1 for the non-global inter modes, 0 for intra and global-motion modes; it indexes
        // i_mode_deltas.
        const int modeType = mode >= LUMO_NEARESTMV && mode != LUMO_GLOBALMV && mode != LUMO_GLOBAL_GLOBALMV;
        const int i = plane == 0 ? pass : plane + 1;
        const int deltaLF = !h.b_delta_lf_present ? 0
                            : h.b_delta_lf_multi  ? b->i_delta_lf[i]
                                                  : b->i_delta_lf[0];
        int lvlSeg = clip3(0, 63, deltaLF + h.lf.i_level[i]);
        const int feature = LUMO_SEG_LVL_ALT_LF_Y_V + i;
        if (h.seg.b_enabled && h.seg.b_feature_enabled[segment][feature])
            lvlSeg = clip3(0, 63, h.seg.i_feature_data[segment][feature] + lvlSeg);
        if (h.lf.b_delta_enabled) {
            const int nShift = lvlSeg >> 5;
            if (ref == 0)
                lvlSeg += h.lf.i_ref_deltas[0] * (1 << nShift);
            else
                lvlSeg +=
                    h.lf.i_ref_deltas[ref] * (1 << nShift) + h.lf.i_mode_deltas[modeType] * (1 << nShift);
            lvlSeg = clip3(0, 63, lvlSeg);
        }
        return lvlSeg;
    }

    // Filters one sample position across an edge. (dx, dy) steps across the edge, q samples start
    // at (x, y) and p samples lie before it. Any failed mask test leaves the samples untouched.
    // Chroma uses the 6-sample length whenever the size is 8 or more.
    void sample_filter(Plane &P, int x, int y, int plane, int limit, int blimit, int thresh, int dx, int dy,
                       int filterSize)
    {
        auto S = [&](int k) -> uint8_t & { return P.px(x + dx * k, y + dy * k); };
        const int q0 = S(0), q1 = S(1), q2 = S(2), q3 = S(3), q4 = S(4), q5 = S(5), q6 = S(6);
        const int p0 = S(-1), p1 = S(-2), p2 = S(-3), p3 = S(-4), p4 = S(-5), p5 = S(-6), p6 = S(-7);
        int hevMask = iabs(p1 - p0) > thresh || iabs(q1 - q0) > thresh;
        const int filterLen = filterSize == 4 ? 4 : plane ? 6 : filterSize == 8 ? 8 : 16;
        int mask =
            iabs(p1 - p0) > limit || iabs(q1 - q0) > limit || iabs(p0 - q0) * 2 + iabs(p1 - q1) / 2 > blimit;
        if (filterLen >= 6)
            mask |= iabs(p2 - p1) > limit || iabs(q2 - q1) > limit;
        if (filterLen >= 8)
            mask |= iabs(p3 - p2) > limit || iabs(q3 - q2) > limit;
        if (mask)
            return;
        int flatMask = 0, flatMask2 = 0;
        if (filterSize >= 8) {
            int m = iabs(p1 - p0) > 1 || iabs(q1 - q0) > 1 || iabs(p2 - p0) > 1 || iabs(q2 - q0) > 1;
            if (filterLen >= 8)
                m |= iabs(p3 - p0) > 1 || iabs(q3 - q0) > 1;
            flatMask = !m;
        }
        if (filterSize >= 16) {
            flatMask2 = !(iabs(p6 - p0) > 1 || iabs(q6 - q0) > 1 || iabs(p5 - p0) > 1 || iabs(q5 - q0) > 1 ||
                          iabs(p4 - p0) > 1 || iabs(q4 - q0) > 1);
        }
        // Narrow filter on signed values. When high edge variance is set, the p1 - q1 term joins
        // the filter and p1 and q1 are left alone; otherwise they move by half the first
        // correction.
        if (filterSize == 4 || !flatMask) {
            auto c4 = [](int v) { return clip3(-128, 127, v); };
            const int ps1 = p1 - 128, ps0 = p0 - 128, qs0 = q0 - 128, qs1 = q1 - 128;
            int filter = hevMask ? c4(ps1 - qs1) : 0;
            filter = c4(filter + 3 * (qs0 - ps0));
            const int filter1 = c4(filter + 4) >> 3, filter2 = c4(filter + 3) >> 3;
            S(0) = (uint8_t)(c4(qs0 - filter1) + 128);
            S(-1) = (uint8_t)(c4(ps0 + filter2) + 128);
            if (!hevMask) {
                filter = (filter1 + 1) >> 1;
                S(1) = (uint8_t)(c4(qs1 - filter) + 128);
                S(-2) = (uint8_t)(c4(ps1 + filter) + 128);
            }
            return;
        }
        // Wide smoothing. Luma size 8 uses 7 taps (n 3, only the centre doubled), chroma uses 5
        // taps (n 2, three doubled), and size 16 uses 13 taps (n 6, three doubled). The weights
        // add up to 8, 8 and 16, the divisor 1 << log2Size.
        const int log2Size = (filterSize == 8 || !flatMask2) ? 3 : 4;
        const int n = log2Size == 4 ? 6 : plane == 0 ? 3 : 2;
        const int n2 = (log2Size == 3 && plane == 0) ? 0 : 1;
        int Fv[12];
        for (int i = -n; i < n; i++) {
            int t = 0;
            for (int j = -n; j <= n; j++) {
                // Taps past the filter's reach repeat its outermost samples, p side S(-(n + 1))
                // and q side S(n).
                const int p = clip3(-(n + 1), n, i + j);
                t += S(p) * (iabs(j) <= n2 ? 2 : 1);
            }
            Fv[i + n] = (t + (1 << (log2Size - 1))) >> log2Size;
        }
        // All outputs are computed from the unmodified samples before any is written, because S
        // reads live plane samples.
        for (int i = -n; i < n; i++)
            S(i) = (uint8_t)Fv[i + n];
    }

    // Handles one 4x4 edge segment at mi position (row, col). Setting the low bits of row and col
    // selects the odd cell, which holds the chroma data. prevRow and prevCol step two cells in a
    // subsampled direction. Positions on the frame's left or top border, or past its size, are
    // skipped.
    void edge(int plane, int pass, int row, int col)
    {
        const int subX = plane ? ssx : 0, subY = plane ? ssy : 0;
        const int dx = pass == 0, dy = pass == 1;
        const int x = col * 4, y = row * 4;
        row |= subY;
        col |= subX;
        int onScreen = 1;
        if (x >= F.hdr.d.i_frame_width)
            onScreen = 0;
        else if (y >= F.hdr.d.i_frame_height)
            onScreen = 0;
        else if (pass == 0 && x == 0)
            onScreen = 0;
        else if (pass == 1 && y == 0)
            onScreen = 0;
        if (!onScreen)
            return;
        const int xP = x >> subX, yP = y >> subY;
        const int prevRow = row - (dy << subY), prevCol = col - (dx << subX);
        const lumo_block_rec_t *b = mi(row, col);
        const int txSz = lftx[plane][(row >> subY) * tx_stride[plane] + (col >> subX)];
        const int planeSize = plane ? lumo_tab::subsampled_size[b->i_bsize][subX][subY] : b->i_bsize;
        const int skip = b->b_skip;
        const int isIntra = !(b->i_flags & LUMO_BF_INTER) || (b->i_flags & LUMO_BF_INTRABC);
        const int prevTxSz = lftx[plane][(prevRow >> subY) * tx_stride[plane] + (prevCol >> subX)];
        const int isBlockEdge =
            pass == 0 ? xP % lumo_block_w(planeSize) == 0 : yP % lumo_block_h(planeSize) == 0;
        const int isTxEdge = pass == 0 ? xP % lumo_tx_w(txSz) == 0 : yP % lumo_tx_h(txSz) == 0;
        // Filters only transform edges, and inside a skipped inter block only block edges.
        const int applyFilter = isTxEdge && (isBlockEdge || !skip || isIntra);
        const int baseSize = pass == 0 ? std::min(lumo_tx_w(prevTxSz), lumo_tx_w(txSz))
                                       : std::min(lumo_tx_h(prevTxSz), lumo_tx_h(txSz));
        const int filterSize = plane == 0 ? std::min(16, baseSize) : std::min(8, baseSize);
        int lvl = level(row, col, plane, pass);
        // A cell with level 0 takes the level of its neighbour across the edge.
        if (lvl == 0)
            lvl = level(prevRow, prevCol, plane, pass);
        const int sharp = F.hdr.lf.i_sharpness;
        const int shift = sharp > 4 ? 2 : sharp > 0 ? 1 : 0;
        // Example: sharpness 0 and level 40 give limit 40, blimit 124 and thresh 2. Sharpness 5
        // gives shift 2, so limit = clip3(1, 4, 10) = 4.
        const int limit = sharp > 0 ? clip3(1, 9 - sharp, lvl >> shift) : std::max(1, lvl >> shift);
        const int blimit = 2 * (lvl + 2) + limit, thresh = lvl >> 4;
        for (int i = 0; i < 4; i++)
            if (applyFilter && lvl > 0)
                sample_filter(F.pl[plane], xP + dy * i, yP + dx * i, plane, limit, blimit, thresh, dx, dy,
                              filterSize);
    }

    // Each plane is filtered in full, vertical edges first and then horizontal. A chroma plane
    // whose level slot is 0 is skipped. Chroma steps by two cells in subsampled directions, so
    // each chroma 4x4 is visited once.
    void run()
    {
        for (int plane = 0; plane < F.planes; plane++) {
            if (plane != 0 && !F.hdr.lf.i_level[1 + plane])
                continue;
            for (int pass = 0; pass < 2; pass++) {
                const int rowStep = plane == 0 ? 1 : 1 << ssy, colStep = plane == 0 ? 1 : 1 << ssx;
                for (int row = 0; row < F.hdr.d.i_mi_rows; row += rowStep)
                    for (int col = 0; col < F.hdr.d.i_mi_cols; col += colStep)
                        edge(plane, pass, row, col);
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// AV1 CDEF, transcribed. Reads cur (deblocked), writes F's planes.

struct RefCdef {
    Frame &F;
    // Only the planes are copied. Reading the deblocked samples from cur and writing into F keeps
    // every 8x8 block's input unfiltered, whatever order the blocks run in.
    Frame cur; // copy of the deblocked planes (CurrFrame)
    int ssx, ssy;

    explicit RefCdef(Frame &f) : F(f), ssx(f.seq.i_subsampling_x), ssy(f.seq.i_subsampling_y)
    {
        for (int p = 0; p < 3; p++)
            cur.pl[p] = f.pl[p];
    }

    // Returns 0 for inputs 0 and 1.
    static int floor_log2(int v)
    {
        int r = 0;
        while (v > 1)
            v >>= 1, r++;
        return r;
    }

    // Direction search on the 8x8 luma block at mi (r, c). Sums along each of the eight line
    // families are squared. Div_Table (840 / length) evens out lines of different length. The
    // strongest direction wins, and the first one wins a tie because the test is strict. var is
    // the best cost minus the cost of the perpendicular direction, shifted down by 10.
    void direction(int r, int c, int *yDir, int *var)
    {
        static const int Div_Table[9] = {0, 840, 420, 280, 210, 168, 140, 120, 105};
        int cost[8] = {}, partial[8][15] = {};
        int bestCost = 0;
        *yDir = 0;
        const int x0 = c << 2, y0 = r << 2;
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++) {
                const int x = cur.pl[0].px(x0 + j, y0 + i) - 128;
                partial[0][i + j] += x;
                partial[1][i + j / 2] += x;
                partial[2][i] += x;
                partial[3][3 + i - j / 2] += x;
                partial[4][7 + i - j] += x;
                partial[5][3 - i / 2 + j] += x;
                partial[6][j] += x;
                partial[7][i / 2 + j] += x;
            }
        for (int i = 0; i < 8; i++) {
            cost[2] += partial[2][i] * partial[2][i];
            cost[6] += partial[6][i] * partial[6][i];
        }
        cost[2] *= Div_Table[8];
        cost[6] *= Div_Table[8];
        for (int i = 0; i < 7; i++) {
            cost[0] +=
                (partial[0][i] * partial[0][i] + partial[0][14 - i] * partial[0][14 - i]) * Div_Table[i + 1];
            cost[4] +=
                (partial[4][i] * partial[4][i] + partial[4][14 - i] * partial[4][14 - i]) * Div_Table[i + 1];
        }
        cost[0] += partial[0][7] * partial[0][7] * Div_Table[8];
        cost[4] += partial[4][7] * partial[4][7] * Div_Table[8];
        for (int i = 1; i < 8; i += 2) {
            for (int j = 0; j < 5; j++)
                cost[i] += partial[i][3 + j] * partial[i][3 + j];
            cost[i] *= Div_Table[8];
            for (int j = 0; j < 3; j++)
                cost[i] += (partial[i][j] * partial[i][j] + partial[i][10 - j] * partial[i][10 - j]) *
                           Div_Table[2 * j + 2];
        }
        for (int i = 0; i < 8; i++)
            if (cost[i] > bestCost)
                bestCost = cost[i], *yDir = i;
        *var = (bestCost - cost[(*yDir + 4) & 7]) >> 10;
    }

    // Example with damping 3 and threshold 4 (floor_log2 2, adjustment 1): diff 3 gives 4 - 1 = 3
    // and is kept, while diff 10 gives 4 - 5 < 0 and becomes 0. So large differences contribute
    // nothing.
    static int constrain(int diff, int threshold, int damping)
    {
        if (!threshold)
            return 0;
        const int dampingAdj = std::max(0, damping - floor_log2(threshold));
        const int sign = diff < 0 ? -1 : 1;
        return sign * clip3(0, iabs(diff), threshold - (iabs(diff) >> dampingAdj));
    }

    // Filters the plane area of one 8x8 luma block: 8x8, or 4x4 / 4x8 / 8x4 when subsampled. Taps
    // that fall outside the mi area count as unavailable: they add nothing to the sum and do not
    // widen the min and max that clamp the result.
    void filter(int plane, int r, int c, int priStr, int secStr, int damping, int dir)
    {
        static const int dirs[8][2][2] = {{{-1, 1}, {-2, 2}}, {{0, 1}, {-1, 2}}, {{0, 1}, {0, 2}},
                                          {{0, 1}, {1, 2}},   {{1, 1}, {2, 2}},  {{1, 0}, {2, 1}},
                                          {{1, 0}, {2, 0}},   {{1, 0}, {2, -1}}};
        static const int pri_taps[2][2] = {{4, 2}, {3, 3}}, sec_taps[2][2] = {{2, 1}, {2, 1}};
        const int subX = plane ? ssx : 0, subY = plane ? ssy : 0;
        const int x0 = (c * 4) >> subX, y0 = (r * 4) >> subY, w = 8 >> subX, h = 8 >> subY;
        auto get = [&](int i, int j, int d, int k, int sign, bool *avail) {
            const int y = y0 + i + sign * dirs[d][k][0], x = x0 + j + sign * dirs[d][k][1];
            // Converts the tap's plane position back to an mi cell so it can be checked against
            // the mi area.
            const int cr = (y << subY) >> 2, cc = (x << subX) >> 2;
            *avail = cc >= 0 && cc < F.hdr.d.i_mi_cols && cr >= 0 && cr < F.hdr.d.i_mi_rows;
            return *avail ? (int)cur.pl[plane].px(x, y) : 0;
        };
        for (int i = 0; i < h; i++)
            for (int j = 0; j < w; j++) {
                int sum = 0;
                const int x = cur.pl[plane].px(x0 + j, y0 + i);
                int mx = x, mn = x;
                for (int k = 0; k < 2; k++)
                    for (int sign = -1; sign <= 1; sign += 2) {
                        bool av;
                        const int p = get(i, j, dir, k, sign, &av);
                        if (av) {
                            sum += pri_taps[priStr & 1][k] * constrain(p - x, priStr, damping);
                            mx = std::max(p, mx), mn = std::min(p, mn);
                        }
                        for (int dirOff = -2; dirOff <= 2; dirOff += 4) {
                            const int s = get(i, j, (dir + dirOff) & 7, k, sign, &av);
                            if (av) {
                                sum += sec_taps[priStr & 1][k] * constrain(s - x, secStr, damping);
                                mx = std::max(s, mx), mn = std::min(s, mn);
                            }
                        }
                    }
                // Example: sum 8 gives +1 and sum -8 gives -1, while -7 gives 0. Halves round away
                // from zero.
                F.pl[plane].px(x0 + j, y0 + i) = (uint8_t)clip3(mn, mx, x + ((8 + sum - (sum < 0)) >> 4));
            }
    }

    // Walks every 8x8 luma block. A block is skipped when its 64x64 index is -1 or all four of its
    // cells are skipped.
    void run()
    {
        static const int uvdir[2][2][8] = {{{0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 2, 2, 3, 4, 6, 0}},
                                           {{7, 0, 2, 4, 5, 6, 6, 6}, {0, 1, 2, 3, 4, 5, 6, 7}}};
        const lumo_frame_hdr_t &h = F.hdr;
        for (int r = 0; r < h.d.i_mi_rows; r += 2)
            for (int c = 0; c < h.d.i_mi_cols; c += 2) {
                const int idx = F.cdef_idx[(r >> 4) * F.fs.i_cdef_stride + (c >> 4)];
                if (idx == -1)
                    continue;
                auto sk = [&](int rr, int cc) { return F.mi[rr * F.fs.i_mi_stride + cc]->b_skip; };
                if (sk(r, c) && sk(r + 1, c) && sk(r, c + 1) && sk(r + 1, c + 1))
                    continue;
                int yDir, var;
                direction(r, c, &yDir, &var);
                int priStr = h.cdef.i_y_pri[idx], secStr = h.cdef.i_y_sec[idx];
                int dir = priStr == 0 ? 0 : yDir;
                // Example: var 1000 gives 1000 >> 6 = 15 and varStr 3, so primary strength 10
                // becomes (10 * 7 + 8) >> 4 = 4. A block with var 0 gets no luma primary
                // filtering.
                const int varStr = (var >> 6) ? std::min(floor_log2(var >> 6), 12) : 0;
                priStr = var ? (priStr * (4 + varStr) + 8) >> 4 : 0;
                filter(0, r, c, priStr, secStr, h.cdef.i_damping, dir);
                if (F.planes == 1)
                    continue;
                priStr = h.cdef.i_uv_pri[idx];
                secStr = h.cdef.i_uv_sec[idx];
                // Chroma uses damping minus 1 and maps the luma direction through uvdir for its
                // layout. The 4:2:0 and 4:4:4 rows are the identity.
                dir = priStr == 0 ? 0 : uvdir[ssx][ssy][yDir];
                filter(1, r, c, priStr, secStr, h.cdef.i_damping - 1, dir);
                filter(2, r, c, priStr, secStr, h.cdef.i_damping - 1, dir);
            }
    }
};

// ---------------------------------------------------------------------------------------------
// AV1 loop restoration, transcribed: 4x4 blocks, stripes, get_source_sample.

struct RefLr {
    Frame &F;
    Plane cur[3], cdef[3]; // UpscaledCurrFrame (deblocked), UpscaledCdefFrame
    int StripeStartY = 0, StripeEndY = 0, PlaneEndX = 0, PlaneEndY = 0;

    // cur is the deblocked input and cdef the CDEF output; results go into F's planes. Reading
    // from copies keeps each 4x4 block's input free of earlier restoration output.
    RefLr(Frame &f, const Frame &deblocked) : F(f)
    {
        for (int p = 0; p < 3; p++)
            cur[p] = deblocked.pl[p], cdef[p] = f.pl[p];
    }

    // Clamps the position to the visible plane. Rows above the current stripe come from the
    // deblocked frame, at most 2 rows above the stripe start; rows below come from it too, at most
    // 2 rows below the stripe end. Rows inside the stripe come from the CDEF output.
    int src(int plane, int x, int y)
    {
        x = std::max(0, std::min(PlaneEndX, x));
        y = std::max(0, std::min(PlaneEndY, y));
        if (y < StripeStartY)
            return cur[plane].px(x, std::max(StripeStartY - 2, y));
        if (y > StripeEndY)
            return cur[plane].px(x, std::min(StripeEndY + 2, y));
        return cdef[plane].px(x, y);
    }

    // One self-guided pass on a block of at most 4x4, written into Fo with a row stride of 4. A
    // radius of 0 disables the pass and leaves Fo untouched. A and B are computed over the block
    // plus a one-sample border.
    void box(int plane, int x, int y, int w, int h, int set, int pass, std::vector<int> &Fo)
    {
        static const int P[16][4] = {{2, 12, 1, 4},  {2, 15, 1, 6},  {2, 18, 1, 8},  {2, 21, 1, 9},
                                     {2, 24, 1, 10}, {2, 29, 1, 11}, {2, 36, 1, 12}, {2, 45, 1, 13},
                                     {2, 56, 1, 14}, {2, 68, 1, 15}, {0, 0, 1, 5},   {0, 0, 1, 8},
                                     {0, 0, 1, 11},  {0, 0, 1, 14},  {2, 30, 0, 0},  {2, 75, 0, 0}};
        const int r = P[set][pass * 2], eps = P[set][pass * 2 + 1];
        if (!r)
            return;
        int64_t A[6][6], B[6][6];
        const int n = (2 * r + 1) * (2 * r + 1), n2e = n * n * eps;
        // Rounded 2^20 / (n^2 * eps). Example: radius 2 and eps 12 give n 25, n2e 7500 and s =
        // 1052326 / 7500 = 140.
        const int64_t s = ((1 << 20) + n2e / 2) / n2e;
        for (int i = -1; i < h + 1; i++)
            for (int j = -1; j < w + 1; j++) {
                int64_t a = 0, b = 0;
                for (int dy = -r; dy <= r; dy++)
                    for (int dx = -r; dx <= r; dx++) {
                        const int c = src(plane, x + j + dx, y + i + dy);
                        a += c * c;
                        b += c;
                    }
                const int64_t p = std::max<int64_t>(0, a * n - b * b);
                const int64_t z = (p * s + (1 << 19)) >> 20;
                // Rounded 256 * z / (z + 1), with 1 for z 0 and 256 from z 255 up.
                const int64_t a2 = z >= 255 ? 256 : z == 0 ? 1 : ((z << 8) + z / 2) / (z + 1);
                const int64_t oneOverN = ((1 << 12) + n / 2) / n;
                const int64_t b2 = (256 - a2) * b * oneOverN;
                A[i + 1][j + 1] = a2;
                B[i + 1][j + 1] = (b2 + (1 << 11)) >> 12;
            }
        for (int i = 0; i < h; i++) {
            // In pass 0 only odd rows (counted from the block top, an even row) carry weights. An
            // odd row gets one row weighing 6 + 5 + 5 = 16 (shift 4); an even row gets two such
            // rows, 32 (shift 5). The pass 1 weights 4 * 5 + 3 * 4 also add up to 32.
            const int shift = (pass == 0 && (i & 1)) ? 4 : 5;
            for (int j = 0; j < w; j++) {
                int64_t a = 0, b = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int weight;
                        if (pass == 0)
                            weight = ((i + dy) & 1) ? (dx == 0 ? 6 : 5) : 0;
                        else
                            weight = (dx == 0 || dy == 0) ? 4 : 3;
                        a += weight * A[i + dy + 1][j + dx + 1];
                        b += weight * B[i + dy + 1][j + dx + 1];
                    }
                const int64_t v = a * cdef[plane].px(x + j, y + i) + b;
                const int sh = 8 + shift - 4;
                Fo[i * 4 + j] = (int)((v + (1 << (sh - 1))) >> sh);
            }
        }
    }

    // Restores the 4x4 luma-grid block (row, col) in one plane. Stripes are 64 luma rows starting
    // 8 rows up: luma row 56 gives stripe (56 + 8) / 64 = 1, which starts at row 56. The same +8
    // offset picks the unit row.
    void block(int plane, int row, int col)
    {
        const int lumaY = row * 4, stripeNum = (lumaY + 8) / 64;
        const int subX = plane ? F.seq.i_subsampling_x : 0, subY = plane ? F.seq.i_subsampling_y : 0;
        StripeStartY = (-8 + stripeNum * 64) >> subY;
        StripeEndY = StripeStartY + (64 >> subY) - 1;
        const int unitSize = plane ? F.hdr.lr.i_unit_size >> F.hdr.lr.i_uv_shift : F.hdr.lr.i_unit_size;
        // Rounded unit count, at least 1. Example: 145 rows in 64-sample units gives (145 + 32) /
        // 64 = 2; the min below puts the leftover rows into the last unit.
        auto count = [](int u, int s) { return std::max((s + (u >> 1)) / u, 1); };
        const int unitRows = count(unitSize, (F.hdr.d.i_frame_height + subY) >> subY);
        const int unitCols = count(unitSize, (F.hdr.d.i_frame_width + subX) >> subX);
        const int unitRow = std::min(unitRows - 1, ((row * 4 + 8) >> subY) / unitSize);
        const int unitCol = std::min(unitCols - 1, ((col * 4) >> subX) / unitSize);
        PlaneEndX = ((F.hdr.d.i_frame_width + subX) >> subX) - 1;
        PlaneEndY = ((F.hdr.d.i_frame_height + subY) >> subY) - 1;
        const int x = (col * 4) >> subX, y = (row * 4) >> subY;
        // The block is cut at the plane's visible end, and for subsampled chroma it is 2 wide or
        // high.
        const int w = std::min(4 >> subX, PlaneEndX - x + 1), h = std::min(4 >> subY, PlaneEndY - y + 1);
        if (w <= 0 || h <= 0)
            return;
        const lumo_lr_unit_t &u = F.units[plane][unitRow * F.unit_cols[plane] + unitCol];
        Plane &out = F.pl[plane];
        // Symmetric 7-tap Wiener filter whose centre tap is 128 minus twice the sum of the three
        // given taps. The horizontal pass covers h + 6 rows (at most 10), rounded by 3 bits and
        // held in [-2048, 6143]. The vertical pass rounds by 11 bits.
        if (u.i_type == LUMO_RESTORE_WIENER) {
            int vf[7], hf[7];
            for (int k = 0; k < 2; k++) {
                int *f = k ? hf : vf;
                f[3] = 128;
                for (int i = 0; i < 3; i++)
                    f[i] = f[6 - i] = u.i_wiener[k][i], f[3] -= 2 * u.i_wiener[k][i];
            }
            int inter[10][4];
            for (int r = 0; r < h + 6; r++)
                for (int c = 0; c < w; c++) {
                    int s = 0;
                    for (int t = 0; t < 7; t++)
                        s += hf[t] * src(plane, x + c + t - 3, y + r - 3);
                    inter[r][c] = clip3(-2048, 8191 - 2048, (s + 4) >> 3);
                }
            for (int r = 0; r < h; r++)
                for (int c = 0; c < w; c++) {
                    int s = 0;
                    for (int t = 0; t < 7; t++)
                        s += vf[t] * inter[r + t][c];
                    out.px(x + c, y + r) = (uint8_t)clip3(0, 255, (s + 1024) >> 11);
                }
        } else if (u.i_type == LUMO_RESTORE_SGRPROJ) {
            std::vector<int> f0(16), f1(16);
            box(plane, x, y, w, h, u.i_sgr_set, 0, f0);
            box(plane, x, y, w, h, u.i_sgr_set, 1, f1);
            // The three weights add up to 128. When the lumo_sgr_params entry for a pass is 0,
            // that pass's weight is applied to the unfiltered sample (shifted up by 4) instead.
            const int w0 = u.i_sgr_xqd[0], w1 = u.i_sgr_xqd[1], w2 = 128 - w0 - w1;
            const int r0 = lumo_sgr_params[u.i_sgr_set][0], r1 = lumo_sgr_params[u.i_sgr_set][2];
            for (int i = 0; i < h; i++)
                for (int j = 0; j < w; j++) {
                    const int uu = cdef[plane].px(x + j, y + i) << 4;
                    int v = w1 * uu;
                    v += r0 ? w0 * f0[i * 4 + j] : w0 * uu;
                    v += r1 ? w2 * f1[i * 4 + j] : w2 * uu;
                    out.px(x + j, y + i) = (uint8_t)clip3(0, 255, (v + (1 << 10)) >> 11);
                }
        }
    }

    // Visits the frame's 4x4 luma positions, not the whole mi area, and every plane whose frame
    // type is not NONE. A unit of type none leaves its samples as the CDEF output already in F.
    void run()
    {
        for (int y = 0; y < F.hdr.d.i_frame_height; y += 4)
            for (int x = 0; x < F.hdr.d.i_frame_width; x += 4)
                for (int plane = 0; plane < F.planes; plane++)
                    if (F.hdr.lr.i_type[plane] != LUMO_RESTORE_NONE)
                        block(plane, y >> 2, x >> 2);
    }
};

// Compares whole buffers, margins included, using a's plane count and sizes; returns "" when they
// match.
std::string first_diff(Frame &a, Frame &b)
{
    for (int p = 0; p < a.planes; p++)
        for (int y = -kMargin; y < a.pl[p].h + kMargin; y++)
            for (int x = -kMargin; x < a.pl[p].w + kMargin; x++)
                if (a.pl[p].px(x, y) != b.pl[p].px(x, y))
                    return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " +
                           std::to_string(y) + "): " + std::to_string(a.pl[p].px(x, y)) + " vs " +
                           std::to_string(b.pl[p].px(x, y));
    return "";
}

// Odd and even sizes, 4:2:0, 4:4:4, 4:2:2 (ssx 1, ssy 0), monochrome, and a frame with more than
// one 64x64 row and column.
const Layout kLayouts[] = {
    {100, 76, 1, 1, 0}, {64, 64, 1, 1, 0}, {131, 90, 0, 0, 0},
    {72, 136, 1, 0, 0}, {90, 70, 1, 1, 1}, {200, 145, 1, 1, 0},
};

struct FilterCase {
    const char *name;
    uint32_t cpu;
};

class LfFrameTest : public ::testing::TestWithParam<FilterCase> {
  protected:
    void SetUp() override
    {
        // Same rule as the dav1d test: every CPU flag of the level must be present.
        if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
            GTEST_SKIP() << "host lacks the level";
    }
};

// Deblocking, CDEF and loop restoration of whole random frames, each stage from the output of the
// previous one, equal the transcribed AV1 processes sample for sample (guard margins included).
TEST_P(LfFrameTest, PipelineMatchesAv1Process)
{
    lumo_deblock_fns_t dbk;
    lumo_cdef_fns_t cdef;
    lumo_lr_fns_t lr;
    lumo_deblock_init(&dbk, GetParam().cpu);
    lumo_cdef_init(&cdef, GetParam().cpu);
    lumo_lr_init(&lr, GetParam().cpu);
    int changed[3] = {}; // frames each stage altered: the comparison must not pass vacuously
    for (const Layout &L : kLayouts)
        for (int iter = 0; iter < 4; iter++) {
            // Every layout and iteration gets its own seed from the base seed; the trace prints
            // the derived value.
            const uint32_t seed = base_seed() + iter * 7919u + (uint32_t)(L.w * 131 + L.h);
            SCOPED_TRACE("seed " + std::to_string(seed) + " size " + std::to_string(L.w) + "x" +
                         std::to_string(L.h) + " ss " + std::to_string(L.ssx) + std::to_string(L.ssy) +
                         (L.mono ? " mono" : ""));
            std::mt19937 rng(seed);
            Frame F;
            make_frame(F, L, rng);
            if (iter == 0)
                F.hdr.lf.i_level[1] = std::max(F.hdr.lf.i_level[1], 1); // deblocking runs
            // R is the reference's copy. Its pointers are moved from F's blocks to R's own by
            // taking their offset in F.blocks.
            Frame R = F;
            R.fs.pp_mi = nullptr; // the reference reads its own arrays
            // re-point the copy's per-4x4 state at its own blocks
            for (size_t i = 0; i < R.mi.size(); i++)
                if (F.mi[i])
                    R.mi[i] = &R.blocks[F.mi[i] - F.blocks.data()];
            R.fs.pp_mi = R.mi.data();
            R.fs.p_inter_tx_size = R.txs.data();
            R.fs.p_seg_ids = R.segs.data();
            R.fs.p_cdef_idx = R.cdef_idx.data();

            // The drivers filter F's planes in place through f; orig holds the input, so the
            // change count can tell whether a stage did anything.
            lumo_lf_frame_t f = F.lf();
            Frame orig;
            orig.planes = F.planes;
            for (int p = 0; p < 3; p++)
                orig.pl[p] = F.pl[p];
            lumo_deblock_frame(&dbk, &f);
            changed[0] += first_diff(F, orig) != "";
            // The reference runs only when a luma level is nonzero. Otherwise the driver must
            // leave F unchanged for the equality check to pass.
            if (F.hdr.lf.i_level[0] || F.hdr.lf.i_level[1])
                RefLf(R).run();
            ASSERT_EQ(first_diff(F, R), "") << "deblocking";

            // The deblocked planes feed both the CDEF-stage snapshot and, later, the restoration
            // source (dsrc) and RefLr.
            Frame deblocked;
            deblocked.planes = F.planes;
            for (int p = 0; p < 3; p++)
                deblocked.pl[p] = F.pl[p];
            ASSERT_EQ(lumo_cdef_frame(&cdef, &f), 0);
            changed[1] += first_diff(F, deblocked) != "";
            RefCdef(R).run();
            ASSERT_EQ(first_diff(F, R), "") << "cdef";

            lumo_cdef_src_t dsrc{};
            for (int p = 0; p < F.planes; p++) {
                dsrc.p_plane[p] = deblocked.pl[p].at(0, 0);
                dsrc.i_stride[p] = deblocked.pl[p].stride;
            }
            lumo_lr_units_t units[3] = {};
            for (int p = 0; p < F.planes; p++)
                units[p] = {F.units[p].data(), F.unit_cols[p], F.unit_rows[p]};
            // orig is refreshed to the CDEF output, so the restoration stage's change is counted
            // on its own.
            for (int p = 0; p < 3; p++)
                orig.pl[p] = F.pl[p];
            ASSERT_EQ(lumo_lr_frame(&lr, &f, &dsrc, units), 0);
            changed[2] += first_diff(F, orig) != "";
            RefLr(R, deblocked).run();
            ASSERT_EQ(first_diff(F, R), "") << "loop restoration";
        }
    // 24 frames run (6 layouts by 4 seeds), so each stage must change more than 10 of them.
    EXPECT_GT(changed[0], 10);
    EXPECT_GT(changed[1], 10);
    EXPECT_GT(changed[2], 10);
}

// The filter stage deblocks SB by SB: vertical edges inside the SB, then horizontal edges over
// the columns from 2 left of the SB to 2 left of its right edge (to the frame edge for the last
// SB column). That order gives the frame-wide result.
TEST_P(LfFrameTest, SuperblockOrderDeblockingEqualsFrameOrder)
{
    lumo_deblock_fns_t dbk;
    lumo_deblock_init(&dbk, GetParam().cpu);
    for (const Layout &L : kLayouts) {
        std::mt19937 rng(base_seed() ^ (uint32_t)(L.w * 977 + L.h));
        Frame F;
        make_frame(F, L, rng);
        F.hdr.lf.i_level[0] = 1 + rng() % 63;
        // G gets the per-superblock passes; its pointers are re-pointed like R's above. Its CDEF
        // pointer is left alone because only deblocking runs here.
        Frame G = F;
        for (size_t i = 0; i < G.mi.size(); i++)
            if (F.mi[i])
                G.mi[i] = &G.blocks[F.mi[i] - F.blocks.data()];
        G.fs.pp_mi = G.mi.data();
        G.fs.p_inter_tx_size = G.txs.data();
        G.fs.p_seg_ids = G.segs.data();
        lumo_lf_frame_t f = F.lf(), g = G.lf();
        lumo_deblock_frame(&dbk, &f);
        const int mi_rows = G.hdr.d.i_mi_rows, mi_cols = G.hdr.d.i_mi_cols;
        for (int r = 0; r < mi_rows; r += 16)
            for (int c = 0; c < mi_cols; c += 16)
                for (int p = 0; p < G.planes; p++) {
                    if (p && !G.hdr.lf.i_level[1 + p])
                        continue;
                    // Example with 26 mi columns: the first SB does horizontal edges on columns
                    // 0..14, the second (c 16, last column) on 14..26. The ranges join up, and
                    // each range starts only after the vertical edges to its right were filtered
                    // in the same SB.
                    const int c0 = c ? c - 2 : 0, c1 = c + 16 >= mi_cols ? mi_cols : c + 14;
                    lumo_deblock_rect(&dbk, &g, p, 0, r, r + 16, c, c + 16);
                    lumo_deblock_rect(&dbk, &g, p, 1, r, r + 16, c0, c1);
                }
        EXPECT_EQ(first_diff(F, G), "") << L.w << "x" << L.h;
    }
}

// A restored plane without enough unit records is refused before anything is written.
TEST(LfFrame, RestorationRefusesMissingUnits)
{
    lumo_lr_fns_t lr;
    lumo_lr_init(&lr, 0);
    std::mt19937 rng(base_seed());
    Frame F;
    make_frame(F, kLayouts[0], rng);
    F.hdr.lr.i_type[0] = LUMO_RESTORE_WIENER;
    Frame before = F;
    lumo_lf_frame_t f = F.lf();
    lumo_cdef_src_t dsrc{};
    for (int p = 0; p < F.planes; p++)
        dsrc.p_plane[p] = f.p_plane[p], dsrc.i_stride[p] = f.i_stride[p];
    lumo_lr_units_t units[3] = {};
    for (int p = 0; p < F.planes; p++)
        units[p] = {F.units[p].data(), F.unit_cols[p], F.unit_rows[p]};
    // One unit row too few is refused with -1, and so is a null unit array below; the planes must
    // stay untouched.
    units[0].i_rows -= 1;
    EXPECT_EQ(lumo_lr_frame(&lr, &f, &dsrc, units), -1);
    units[0] = {nullptr, F.unit_cols[0], F.unit_rows[0]};
    EXPECT_EQ(lumo_lr_frame(&lr, &f, &dsrc, units), -1);
    EXPECT_EQ(first_diff(F, before), "");
}

// Units no block covers yet (a frame still being coded) are neither filtered nor read as blocks.
TEST(LfFrame, UncodedUnitsAreLeftAlone)
{
    lumo_deblock_fns_t dbk;
    lumo_cdef_fns_t cdef;
    lumo_deblock_init(&dbk, 0);
    lumo_cdef_init(&cdef, 0);
    std::mt19937 rng(base_seed() + 3);
    Frame F;
    make_frame(F, kLayouts[5], rng);
    F.hdr.lf.i_level[0] = F.hdr.lf.i_level[1] = 40;
    // Example for the 200x145 layout: 38 mi rows, 38 / 2 = 19, masked down to 16, so from luma row
    // 64 on nothing is coded.
    const int half = (F.hdr.d.i_mi_rows / 2) & ~15; // uncoded from this 4x4 row down
    for (int r = half; r < F.hdr.d.i_mi_rows; r++)
        for (int c = 0; c < F.hdr.d.i_mi_cols; c++)
            F.mi[r * F.fs.i_mi_stride + c] = nullptr;
    Frame before = F;
    lumo_lf_frame_t f = F.lf();
    lumo_deblock_frame(&dbk, &f);
    ASSERT_EQ(lumo_cdef_frame(&cdef, &f), 0);
    for (int p = 0; p < F.planes; p++) {
        // First plane row of the uncoded part, shifted for subsampled chroma.
        const int y0 = (half * 4) >> (p ? F.seq.i_subsampling_y : 0);
        for (int y = y0; y < F.pl[p].h; y++)
            for (int x = 0; x < F.pl[p].w; x++)
                ASSERT_EQ(F.pl[p].px(x, y), before.pl[p].px(x, y))
                    << "plane " << p << " (" << x << ", " << y << ")";
    }
    EXPECT_NE(first_diff(F, before), ""); // the coded half was filtered
}

// Same levels as the dav1d test; C needs no CPU flags and always runs.
const FilterCase kCases[] = {{"C", 0u}, {"AVX2", 15u}};
INSTANTIATE_TEST_SUITE_P(Levels, LfFrameTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FilterCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
