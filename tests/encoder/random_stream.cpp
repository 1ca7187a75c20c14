// Random-decision frames for the block syntax: decisions are drawn in coding order so that
// every rule that depends on already coded neighbours (segment prediction, deltas, transform
// layout, chroma transform types) is met exactly as a decoder will check it.
#include "random_stream.h"

#include <algorithm>
#include <cstring>

#include "bitstream/bitwriter.h"
#include "bitstream/ctx_tables.h"
#include "bitstream/obu.h"
#include "encoder/range_enc.h"
#include "encoder/syntax.h"

using namespace lumo_tab;

namespace lumo_rs {

namespace {

// One coded element as a pass reports it. For kind 0 `where` is an offset into the tile's CDF
// array; for kind 1 it holds the probability itself; other kinds are n raw bits.
struct trace_rec_t {
    int kind;
    long where;
    int n, value;
    bool operator==(const trace_rec_t &o) const
    {
        return kind == o.kind && where == o.where && n == o.n && value == o.value;
    }
};

// Records of one pass plus their running cost in 1/512 bit. The cost is read from the tile's CDFs
// as each element is coded, so it reflects the adapted state.
struct trace_t {
    std::vector<trace_rec_t> recs;
    const lumo_syntax_tile_t *t = nullptr; // cost of every element at the state it is coded with
    int64_t cost = 0;
};

// Trace callback shared by the three passes. Kind 0 prices the symbol from the live CDF at
// `where`. Kind 1 builds a two-symbol CDF from the probability in `where`. Anything else costs 512
// per raw bit, which matches the (+256) >> 9 rounding in write().
void trace_push(void *opaque, int kind, long where, int n, int value)
{
    trace_t *tr = static_cast<trace_t *>(opaque);
    tr->recs.push_back({kind, where, n, value});
    if (kind == 0) {
        tr->cost +=
            lumo_syntax_symbol_cost(reinterpret_cast<const uint16_t *>(tr->t->p_cdf) + where, n, value);
    } else if (kind == 1) {
        // A two-entry CDF with the trailing zero the cost function expects.
        const uint16_t two[3] = {(uint16_t)where, 0, 0};
        tr->cost += lumo_syntax_symbol_cost(two, 2, value);
    } else {
        tr->cost += 512 * n;
    }
}

// The rate pass sees the CDFs as they were at the start of the SB, so a derived probability
// may differ from the one the adapting passes see; everything else must match.
bool same_elements(const std::vector<trace_rec_t> &rate, const std::vector<trace_rec_t> &other)
{
    // Differing lengths mean the passes coded different elements.
    if (rate.size() != other.size())
        return false;
    for (size_t i = 0; i < rate.size(); i++) {
        const trace_rec_t &a = rate[i], &b = other[i];
        // Kind 1 carries its derived probability in `where`, so for it only kind, count and value
        // must match.
        if (a.kind != b.kind || a.n != b.n || a.value != b.value || (a.kind != 1 && a.where != b.where))
            return false;
    }
    return true;
}

// Clamps v into [lo, hi], e.g. clip3(0, 255, 300) is 255. lo is tested first.
int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

} // namespace

// What a decoder keeps of a coded frame that later frames of the generator read.
struct saved_frame_t {
    // CDFs a later frame loads when it names this frame as its primary reference.
    lumo_cdf_set_t cdf;
    std::vector<uint8_t> seg_ids; // frame-state layout
    // Size of the saved map. A later frame of another size treats the map as all zero.
    int mi_cols = 0, mi_rows = 0;
};

// All generator state. One frame runs frame_header, generate, mask_probes, then write and
// assemble, and finally the saved-frame and slot update in next().
struct generator_t::impl_t {
    config_t cfg;
    std::deque<saved_frame_t> saved;
    lumo_cdf_set_t start_cdf{}; // the CDFs every tile of the frame starts from
    lumo_cdf_set_t end_cdf{};   // the frame's CDFs to keep (context tile's final or start)
    // Order hint of the next shown frame. Key frames reset it to 0.
    int next_hint = 0;
    int tu_open = 0; // the last frame was hidden: the temporal unit goes on
    // Seeded from cfg.seed, so the same config draws the same stream.
    std::mt19937 rng;
    lumo_seq_hdr_t *seq = nullptr;
    lumo_frame_hdr_t hdr{};
    lumo_ref_slots_t slots{};
    lumo_frame_state_t fs{};
    // fs is allocated once, on the first frame, and only reset for later ones.
    int fs_ready = 0;
    // A deque keeps node addresses stable as nodes are appended, so tree pointers stay valid; it
    // is cleared at each frame.
    std::deque<lumo_sb_tree_t> nodes;
    lumo_syntax_tile_t tg{}; // helper walk used while drawing decisions
    // CDF target for the drawing walk `tg`. Its contents are never read here.
    lumo_cdf_set_t dummy_cdf{};
    int frame_no = 0;
    // In probe frames the loop filters and CDEF strengths stay zero, so skipped palette blocks can
    // record their exact expected samples.
    int probe_frame = 0;
    frame_t *out = nullptr;

    // restoration units of the frame and the references their coding starts from in each tile
    std::vector<lumo_lr_unit_t> lr_units[3];
    // Restoration unit grid per plane. A plane with zero columns has no units and is skipped by
    // mask_probes.
    int lr_cols[3] = {}, lr_rows[3] = {};
    // Coefficients of the previous unit per plane and pass. They reset to the MID values at each
    // tile start, and draw_lr nudges new units from them so near-reference values get coded.
    int ref_wiener[3][2][3], ref_sgr[3][2];

    // drawing state of the tile
    int cur_q = 0, cur_lf[4] = {}, deltas_pending = 0;
    // Luma transform type of each 4x4 cell of the current block (up to 32x32 cells), read when
    // chroma types are derived.
    uint8_t luma_types[32 * 32];
    lumo_tu_pos_t lay[3 * 1024]; // a 128x128 block of 4x4 transforms in 4:4:4

    // A value in 0..n-1 by modulo. For n <= 1 it returns 0 without consuming a draw, which shifts
    // later draws.
    int rnd(int n) { return n <= 1 ? 0 : (int)(rng() % (uint32_t)n); }
    // True with percent % probability: rnd(100) gives 0..99, so chance(100) is always true and
    // chance(0) never.
    int chance(int percent) { return rnd(100) < percent; }
    // Inclusive at both ends, e.g. range(-3, 3) has 7 values.
    int range(int lo, int hi) { return lo + rnd(hi - lo + 1); }

    // ---- headers ----

    void frame_header(int kind)
    {
        // The header is zeroed so that every field not drawn below is 0.
        lumo_frame_hdr_t &h = hdr;
        memset(&h, 0, sizeof(h));
        h.i_frame_type = kind;
        // Key frames are always shown; other frames are shown 85% of the time, and only hidden
        // ones may be showable.
        h.b_show_frame = kind == LUMO_KEY_FRAME || chance(85);
        h.b_showable_frame = !h.b_show_frame && chance(50);
        h.b_disable_cdf_update = chance(10);
        h.b_allow_screen_content_tools = cfg.screen && chance(70);
        h.b_force_integer_mv = chance(30);
        // shown frames count up; hidden ones sit a few frames ahead, so later frames get
        // backward references
        if (kind == LUMO_KEY_FRAME)
            next_hint = 0;
        // E.g. with next_hint 5, a hidden frame takes 6..9 and the next shown frame still takes 5.
        h.i_order_hint = h.b_show_frame ? next_hint++ : next_hint + range(1, 4);
        h.i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
        // Key frames refresh every slot.
        h.i_refresh_frame_flags = 0xFF;
        h.b_disable_frame_end_update_cdf = chance(30);
        if (kind != LUMO_KEY_FRAME) {
            h.b_error_resilient_mode = chance(10);
            h.i_refresh_frame_flags = rnd(256);
            // An intra-only frame may not refresh all slots, so 0xFF becomes 0x7F.
            if (kind == LUMO_INTRA_ONLY_FRAME && h.i_refresh_frame_flags == 0xFF)
                h.i_refresh_frame_flags = 0x7F;
            if (chance(60))
                h.i_primary_ref_frame = rnd(LUMO_REFS_PER_FRAME);
            for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
                h.i_ref_frame_idx[i] = rnd(LUMO_NUM_REF_FRAMES);
            h.b_allow_high_precision_mv = chance(50);
            h.i_interpolation_filter = rnd(5);
            h.b_is_motion_mode_switchable = chance(70);
            h.b_use_ref_frame_mvs = chance(50);
            h.b_reference_select = chance(60);
            h.b_skip_mode_present = chance(70);
            h.b_allow_warped_motion = chance(60);
            // Global motion per reference: identity 65%, translation 15%, rotzoom 13%, affine 7%.
            // Parameters are drawn for every type: translations shifted by 13, and the diagonal
            // terms near 1 << 16 with small offsets.
            for (int r = LUMO_LAST_FRAME; r <= LUMO_ALTREF_FRAME; r++) {
                lumo_gm_t &g = h.gm[r];
                const int k = rnd(100);
                g.i_type = k < 65   ? LUMO_WM_IDENTITY
                           : k < 80 ? LUMO_WM_TRANSLATION
                           : k < 93 ? LUMO_WM_ROTZOOM
                                    : LUMO_WM_AFFINE;
                g.i_params[0] = range(-64, 64) << 13, g.i_params[1] = range(-64, 64) << 13;
                g.i_params[2] = (1 << 16) + (range(-300, 300) << 6), g.i_params[3] = range(-300, 300) << 6;
                g.i_params[4] = range(-300, 300) << 6, g.i_params[5] = (1 << 16) + (range(-300, 300) << 6);
            }
        }
        // Intra block copy is only allowed outside inter frames, with screen content tools on, and
        // when a predictor callback exists, since intrabc() calls it.
        h.b_allow_intrabc = kind != LUMO_INTER_FRAME && h.b_allow_screen_content_tools &&
                            cfg.mv.pred.find_stack && chance(40);
        // inter frames may be smaller than the sequence (down to half each way, the most a
        // reference may be scaled by); the others keep the sequence's size
        if (kind == LUMO_INTER_FRAME && cfg.scaled && chance(40)) {
            // E.g. a sequence width of 201 gives a frame width in 101..201.
            h.i_frame_width = range((seq->i_max_width + 1) / 2, seq->i_max_width);
            h.i_frame_height = range((seq->i_max_height + 1) / 2, seq->i_max_height);
        }
        // A frame size of 0 means the frame keeps the sequence size, so tiles are laid out over
        // that.
        lumo_tile_info_uniform(&h.tile, seq, h.i_frame_width ? h.i_frame_width : seq->i_max_width,
                               h.i_frame_height ? h.i_frame_height : seq->i_max_height, cfg.tile_cols,
                               cfg.tile_rows);
        // quantiser: occasionally lossless
        h.i_base_q_idx = chance(8) ? 0 : range(1, 255);
        if (chance(30)) {
            h.i_delta_q_y_dc = range(-15, 15);
            h.i_delta_q_u_dc = range(-15, 15);
            h.i_delta_q_u_ac = range(-15, 15);
        }
        // V's deltas copy U's.
        h.i_delta_q_v_dc = h.i_delta_q_u_dc, h.i_delta_q_v_ac = h.i_delta_q_u_ac;
        h.b_using_qmatrix = chance(20);
        // Matrix levels are drawn even when matrices are off; V mirrors U.
        h.i_qm_y = rnd(16), h.i_qm_u = rnd(16), h.i_qm_v = h.i_qm_u;
        // segmentation
        lumo_segmentation_t &sg = h.seg;
        if (chance(40)) {
            sg.b_enabled = 1;
            // Only inter frames with a primary reference and without error resilience may keep the
            // previous map and data; all other frames must update both.
            const int has_primary = h.i_primary_ref_frame != LUMO_PRIMARY_REF_NONE &&
                                    !h.b_error_resilient_mode && kind == LUMO_INTER_FRAME;
            sg.b_update_map = has_primary ? chance(60) : 1;
            sg.b_temporal_update = has_primary && sg.b_update_map ? chance(50) : 0;
            sg.b_update_data = has_primary ? chance(60) : 1;
            // 2 to 8 segments.
            const int nseg = range(2, 8);
            for (int s = 0; s < nseg; s++) {
                if (chance(60)) {
                    sg.b_feature_enabled[s][LUMO_SEG_LVL_ALT_Q] = 1;
                    // a segment reaching qindex 0 is lossless when the dc/ac deltas are zero
                    sg.i_feature_data[s][LUMO_SEG_LVL_ALT_Q] =
                        (int16_t)(chance(15) ? -h.i_base_q_idx : range(-60, 60));
                }
                if (chance(20)) {
                    sg.b_feature_enabled[s][LUMO_SEG_LVL_ALT_LF_Y_V] = 1;
                    sg.i_feature_data[s][LUMO_SEG_LVL_ALT_LF_Y_V] = (int16_t)range(-20, 20);
                }
                if (chance(5))
                    sg.b_feature_enabled[s][LUMO_SEG_LVL_SKIP] = 1;
            }
            // the last segment gets a feature so that every drawn id up to it is active
            sg.b_feature_enabled[nseg - 1][LUMO_SEG_LVL_ALT_Q] = 1;
        }
        // block deltas
        if (h.i_base_q_idx > 0 && chance(50)) {
            // Block deltas need a non-zero base index; the resolution is 0..3.
            h.b_delta_q_present = 1;
            h.i_delta_q_res = rnd(4);
            // Loop-filter deltas are never drawn with intra block copy on.
            if (!h.b_allow_intrabc && chance(60)) {
                h.b_delta_lf_present = 1;
                h.i_delta_lf_res = rnd(4);
                h.b_delta_lf_multi = chance(50);
            }
        }
        // loop filters: off in probe frames, so palette blocks without residual are exact
        if (!probe_frame && !h.b_allow_intrabc) {
            // Four filter levels of 0..63 and a sharpness of 0..7.
            for (int i = 0; i < 4; i++)
                h.lf.i_level[i] = rnd(64);
            h.lf.i_sharpness = rnd(8);
        }
        // Damping and index bits are always drawn. In probe frames the strengths below stay zero.
        h.cdef.i_damping = range(3, 6);
        h.cdef.i_bits = rnd(4);
        for (int i = 0; i < 8; i++)
            if (!probe_frame) {
                h.cdef.i_y_pri[i] = (uint8_t)rnd(16), h.cdef.i_uv_pri[i] = (uint8_t)rnd(16);
                // Secondary strengths from this set, drawn by index.
                static const uint8_t sec[4] = {0, 1, 2, 4};
                h.cdef.i_y_sec[i] = sec[rnd(4)], h.cdef.i_uv_sec[i] = sec[rnd(4)];
            }
        // Restoration is on in 60% of frames when the sequence enables it.
        if (seq->b_enable_restoration && chance(60)) {
            for (int p = 0; p < 3; p++)
                h.lr.i_type[p] = (uint8_t)rnd(4);
            // Luma unit size is 64, 128 or 256.
            h.lr.i_unit_size = 64 << rnd(3);
            // Chroma units of 32 samples (64 >> 1) are valid AV1, but dav1d 1.0.0 crashes on
            // them (aomdec decodes them); keep chroma units at 64 or more.
            h.lr.i_uv_shift = h.lr.i_unit_size > 64 || cfg.chroma_lr_32 ? rnd(2) : 0;
        }
        // 70% of frames let blocks choose transform sizes, and 25% use the reduced transform set.
        h.b_tx_mode_select = chance(70);
        h.b_reduced_tx_set = chance(25);
    }

    // ---- partitions ----

    bool residual_ok(int bs) const
    {
        // A block size has residual when it is valid and its chroma size under the tile's
        // subsampling is valid too.
        return bs != LUMO_BLOCK_INVALID && subsampled_size[bs][tg.i_ss_x][tg.i_ss_y] != LUMO_BLOCK_INVALID;
    }

    bool partition_ok(int p, int bsize) const
    {
        // The sub-block must have residual. The T-shaped partitions (HORZ_A..VERT_B) also contain
        // split-size blocks, so those must have residual as well.
        const int sub = partition_subsize[p][bsize];
        if (!residual_ok(sub))
            return false;
        if (p >= LUMO_PARTITION_HORZ_A && p <= LUMO_PARTITION_VERT_B)
            return residual_ok(partition_subsize[LUMO_PARTITION_SPLIT][bsize]);
        return true;
    }

    // Draws the partition tree of the block at (row, col) in 4x4 units, recursing on split. It
    // returns null for a block wholly outside the frame, which is fine for split children, or on
    // failure with gen_err set.
    lumo_sb_tree_t *node(int row, int col, int bsize)
    {
        const int mi_rows = hdr.d.i_mi_rows, mi_cols = hdr.d.i_mi_cols;
        if (row >= mi_rows || col >= mi_cols)
            return nullptr;
        nodes.emplace_back();
        lumo_sb_tree_t *n = &nodes.back();
        memset(n, 0, sizeof(*n));
        n->i_bsize = (uint8_t)bsize;
        // Half the block width in 4x4 units, e.g. 64x64: 1 << (6 - 2) = 16, halved to 8.
        const int half = (1 << (lumo_block_w_log2[bsize] - 2)) >> 1;
        // Whether the lower and right halves start inside the frame; they decide which partitions
        // may be coded.
        const int has_rows = row + half < mi_rows, has_cols = col + half < mi_cols;
        int p;
        if (bsize == LUMO_BLOCK_4X4) {
            p = LUMO_PARTITION_NONE;
        } else if (has_rows && has_cols) {
            // Number of partition values to draw from: 4 for 8x8, 8 for 128x128, 10 otherwise.
            const int count = bsize == LUMO_BLOCK_8X8 ? 4 : bsize == LUMO_BLOCK_128X128 ? 8 : 10;
            // Split chance by size, indexed by log2(width) - 2: 8x8 gets 20%, 128x128 gets 60%.
            static const int split_pct[6] = {0, 20, 25, 35, 50, 60}; // by log2(size) - 2
            if (chance(split_pct[lumo_block_w_log2[bsize] - 2])) {
                p = LUMO_PARTITION_SPLIT;
            } else {
                // Rejection sampling until a non-split partition that passes partition_ok. SPLIT
                // was already decided above.
                do
                    p = rnd(count);
                while (p == LUMO_PARTITION_SPLIT || !partition_ok(p, bsize));
            }
        } else if (has_cols) {
            // The lower half lies outside the frame: only split or horizontal is drawn.
            p = chance(50) ? LUMO_PARTITION_SPLIT : LUMO_PARTITION_HORZ;
        } else if (has_rows) {
            // The right half lies outside: vertical if its sizes are valid, otherwise split.
            p = chance(50) && partition_ok(LUMO_PARTITION_VERT, bsize) ? LUMO_PARTITION_VERT
                                                                       : LUMO_PARTITION_SPLIT;
        } else {
            // Both halves lie outside: split is the only choice.
            p = LUMO_PARTITION_SPLIT;
        }
        n->i_partition = (uint8_t)p;
        if (p == LUMO_PARTITION_SPLIT) {
            const int sub = partition_subsize[p][bsize];
            for (int i = 0; i < 4; i++) {
                // Children in raster order: top-left, top-right, bottom-left, bottom-right. A null
                // child is a skipped out-of-frame block unless gen_err is set.
                n->p_child[i] = node(row + (i >> 1) * half, col + (i & 1) * half, sub);
                if (!n->p_child[i] && !gen_err.empty())
                    return nullptr;
            }
            return n;
        }
        lumo_part_block_t pos[4];
        // Positions and sizes of the partition's blocks, clipped to the frame.
        const int nb = lumo_syntax_partition_blocks(p, bsize, row, col, mi_rows, mi_cols, pos);
        for (int i = 0; i < nb; i++) {
            n->p_blocks[i] = block(pos[i].i_mi_row, pos[i].i_mi_col, pos[i].i_bsize);
            // A null block is always a failure; gen_err says why.
            if (!n->p_blocks[i])
                return nullptr;
        }
        return n;
    }

    // ---- blocks ----

    int sb_bsize() const { return seq->b_use_128x128_superblock ? LUMO_BLOCK_128X128 : LUMO_BLOCK_64X64; }

    void draw_deltas(lumo_block_rec_t *b)
    {
        const lumo_frame_hdr_t &h = hdr;
        // Only the first block of an SB reads deltas, and not when it is a skipped block of the
        // full SB size. The pending flag clears either way, so such an SB keeps the running
        // values.
        const int reads = deltas_pending && !(b->i_bsize == sb_bsize() && b->b_skip);
        deltas_pending = 0;
        if (reads && h.b_delta_q_present) {
            const int res = h.i_delta_q_res;
            // Step bounds that keep the new qindex in 1..255, e.g. cur_q 100, res 2: lo = -96 >> 2
            // = -24 (down to 4), hi = 155 >> 2 = 38 (up to 252).
            const int lo = (1 - cur_q + (1 << res) - 1) >> res, hi = (255 - cur_q) >> res;
            int d = chance(30) ? 0 : chance(85) ? range(-4, 4) : range(-80, 80);
            // Steps are also clamped to ±1024.
            d = clip3(std::max(lo, -(1 << 10)), std::min(hi, 1 << 10), d);
            cur_q += d << res;
            if (h.b_delta_lf_present) {
                // Multi mode codes 4 deltas (2 for monochrome); otherwise 1 delta drives all four.
                const int cnt = h.b_delta_lf_multi ? (seq->b_mono_chrome ? 2 : 4) : 1;
                const int lres = h.i_delta_lf_res;
                for (int i = 0; i < cnt; i++) {
                    // Bounds keep each level delta within -63..63 after the step.
                    const int llo = (-63 - cur_lf[i] + (1 << lres) - 1) >> lres,
                              lhi = (63 - cur_lf[i]) >> lres;
                    const int dl = clip3(llo, lhi,
                                         chance(40)   ? 0
                                         : chance(85) ? range(-3, 3)
                                                      : range(-40, 40));
                    cur_lf[i] += dl << lres;
                }
                // A single delta is copied to all four entries.
                if (!h.b_delta_lf_multi)
                    for (int i = 1; i < 4; i++)
                        cur_lf[i] = cur_lf[0];
            }
        }
        // Every block records the running values, whether or not it read new ones.
        b->i_qindex = (uint8_t)cur_q;
        for (int i = 0; i < 4; i++)
            b->i_delta_lf[i] = (int8_t)cur_lf[i];
    }

    // Draws n palette colours of one plane for block b. Above and left neighbours inside the tile
    // may lend colours.
    void draw_palette_colors(lumo_block_rec_t *b, int plane, int n)
    {
        // take some colours from coded neighbours so the colour cache is exercised
        std::vector<int> pool;
        const lumo_block_rec_t *nb[2] = {nullptr, nullptr};
        // Neighbours are taken only inside the tile; inter neighbours contribute nothing.
        if (b->i_mi_row > tg.i_mi_row_start)
            nb[0] = fs.pp_mi[(b->i_mi_row - 1) * fs.i_mi_stride + b->i_mi_col];
        if (b->i_mi_col > tg.i_mi_col_start)
            nb[1] = fs.pp_mi[b->i_mi_row * fs.i_mi_stride + b->i_mi_col - 1];
        for (const lumo_block_rec_t *x : nb)
            if (x && !lumo_rec_is_inter(x)) {
                const int m = plane ? x->i_pal_size_uv : x->i_pal_size_y;
                for (int i = 0; i < m; i++)
                    pool.push_back(x->i_pal_colors[plane][i]);
            }
        uint8_t *c = b->i_pal_colors[plane];
        // V colours may repeat and stay unsorted.
        if (plane == 2) {
            for (int i = 0; i < n; i++)
                c[i] = chance(30) && !pool.empty() ? (uint8_t)pool[rnd((int)pool.size())] : (uint8_t)rnd(256);
            return;
        }
        std::vector<int> v;
        while ((int)v.size() < n) {
            const int x = chance(40) && !pool.empty() ? pool[rnd((int)pool.size())]
                          : chance(30) && !v.empty()  ? clip3(0, 255, v.back() + range(-3, 3))
                                                      : rnd(256);
            // Luma colours must be distinct; U colours may repeat. Both are sorted ascending
            // below.
            if (plane == 0 && std::find(v.begin(), v.end(), x) != v.end())
                continue;
            v.push_back(x);
        }
        std::sort(v.begin(), v.end());
        for (int i = 0; i < n; i++)
            c[i] = (uint8_t)v[i];
    }

    // Colour-index map with runs, so the colour contexts vary; the part beyond the frame edge
    // repeats the last visible column and row, as a decoder extends it.
    void draw_map(uint8_t *map, int stride, int bw, int bh, int on_w, int on_h, int n)
    {
        // Style 0 is uniform noise, style 1 copies left or above neighbours into runs, style 2
        // draws diagonal bands of 4x4 with occasional shifts.
        const int style = rnd(3);
        for (int y = 0; y < on_h; y++)
            for (int x = 0; x < on_w; x++) {
                int v;
                if (style == 0)
                    v = rnd(n);
                else if (style == 1)
                    v = (x > 0 && chance(70))   ? map[y * stride + x - 1]
                        : (y > 0 && chance(50)) ? map[(y - 1) * stride + x]
                                                : rnd(n);
                else
                    v = ((x / 4 + y / 4) + (chance(10) ? 1 : 0)) % n;
                map[y * stride + x] = (uint8_t)v;
            }
        // The visible rows are extended right first, then the last visible row is copied downward.
        for (int y = 0; y < on_h; y++)
            for (int x = on_w; x < bw; x++)
                map[y * stride + x] = map[y * stride + on_w - 1];
        for (int y = on_h; y < bh; y++)
            memcpy(map + y * stride, map + (on_h - 1) * stride, (size_t)bw);
    }

    // Gives the block a palette when allowed and drawn, fills its maps and, in probe frames,
    // records expected samples. It returns false when no palette was given.
    bool palette(lumo_block_rec_t *b, int has_chroma)
    {
        const int bs = b->i_bsize;
        // Palette needs a block of 8x8 up to 64x64 and screen content tools.
        if (!(bs >= LUMO_BLOCK_8X8 && lumo_block_w(bs) <= 64 && lumo_block_h(bs) <= 64 &&
              hdr.b_allow_screen_content_tools))
            return false;
        const int want = chance(45);
        if (!want)
            return false;
        if (b->i_y_mode == LUMO_DC_PRED && chance(85))
            b->i_pal_size_y = (uint8_t)range(2, 8);
        if (has_chroma && b->i_uv_mode == LUMO_DC_PRED && chance(70))
            b->i_pal_size_uv = (uint8_t)range(2, 8);
        // A plane takes a palette only in DC mode, so often neither plane gets one.
        if (!b->i_pal_size_y && !b->i_pal_size_uv)
            return false;
        if (b->i_pal_size_y)
            draw_palette_colors(b, 0, b->i_pal_size_y);
        if (b->i_pal_size_uv)
            draw_palette_colors(b, 1, b->i_pal_size_uv), draw_palette_colors(b, 2, b->i_pal_size_uv);
        int bw = lumo_block_w(bs), bh = lumo_block_h(bs);
        // Visible part of the block in samples.
        int on_h = std::min(bh, (hdr.d.i_mi_rows - b->i_mi_row) * 4),
            on_w = std::min(bw, (hdr.d.i_mi_cols - b->i_mi_col) * 4);
        // Twice the luma area is reserved for the maps. When the pool would overflow, the palette
        // is dropped.
        const uint32_t need = (uint32_t)(bw * bh * 2);
        if (fs.i_map_count + need > fs.i_map_cap) {
            b->i_pal_size_y = b->i_pal_size_uv = 0;
            return false;
        }
        b->i_palette_map = fs.i_map_count;
        uint8_t *map = fs.p_palette_maps + fs.i_map_count;
        if (b->i_pal_size_y) {
            draw_map(map, bw, bw, bh, on_w, on_h, b->i_pal_size_y);
            map += bw * bh;
        }
        uint8_t *cmap = map;
        int cbw = bw >> tg.i_ss_x, cbh = bh >> tg.i_ss_y, con_w = on_w >> tg.i_ss_x,
            con_h = on_h >> tg.i_ss_y;
        // Narrow chroma is padded by 2, e.g. a 4x16 block in 4:2:0 has 2 chroma columns, grown to
        // 4.
        if (cbw < 4)
            cbw += 2, con_w += 2;
        if (cbh < 4)
            cbh += 2, con_h += 2;
        if (b->i_pal_size_uv) {
            draw_map(cmap, cbw, cbw, cbh, con_w, con_h, b->i_pal_size_uv);
            map += cbw * cbh;
        }
        fs.i_map_count = (uint32_t)(map - fs.p_palette_maps);
        // exact samples for probe frames (no residual, no loop filters)
        if (probe_frame && b->b_skip) {
            const uint8_t *ymap = fs.p_palette_maps + b->i_palette_map;
            if (b->i_pal_size_y) {
                // Probes are clipped to the frame size, not to the block's 4x4-aligned extent.
                probe_t p{0,
                          b->i_mi_col * 4,
                          b->i_mi_row * 4,
                          std::min(on_w, hdr.d.i_frame_width - b->i_mi_col * 4),
                          std::min(on_h, hdr.d.i_frame_height - b->i_mi_row * 4),
                          {}};
                for (int y = 0; y < p.h; y++)
                    for (int x = 0; x < p.w; x++)
                        p.pix.push_back(b->i_pal_colors[0][ymap[y * bw + x]]);
                out->probes.push_back(std::move(p));
            }
            // Chroma probes are skipped when the chroma block is narrower or shorter than 4, since
            // its map was padded.
            if (b->i_pal_size_uv && (bw >> tg.i_ss_x) >= 4 && (bh >> tg.i_ss_y) >= 4) {
                // Chroma plane size rounds up, e.g. 201 luma columns give 101.
                const int cw = (hdr.d.i_frame_width + tg.i_ss_x) >> tg.i_ss_x;
                const int ch = (hdr.d.i_frame_height + tg.i_ss_y) >> tg.i_ss_y;
                const int x0 = (b->i_mi_col * 4) >> tg.i_ss_x, y0 = (b->i_mi_row * 4) >> tg.i_ss_y;
                for (int pl = 1; pl <= 2; pl++) {
                    probe_t p{pl, x0, y0, std::min(con_w, cw - x0), std::min(con_h, ch - y0), {}};
                    for (int y = 0; y < p.h; y++)
                        for (int x = 0; x < p.w; x++)
                            p.pix.push_back(b->i_pal_colors[pl][cmap[y * cbw + x]]);
                    out->probes.push_back(std::move(p));
                }
            }
        }
        return true;
    }

    void intra_modes(lumo_block_rec_t *b, int has_chroma, int lossless)
    {
        const int bs = b->i_bsize;
        auto directional = [](int m) { return m >= LUMO_V_PRED && m <= LUMO_D67_PRED; };
        // DC is drawn 25% of the time on top of its share of the uniform draw.
        b->i_y_mode = (uint8_t)(chance(25) ? LUMO_DC_PRED : rnd(LUMO_INTRA_MODES));
        if (bs >= LUMO_BLOCK_8X8 && directional(b->i_y_mode))
            b->i_angle_y = (int8_t)range(-3, 3);
        if (has_chroma) {
            const int res_bs = subsampled_size[bs][tg.i_ss_x][tg.i_ss_y];
            // CFL needs a 4x4 chroma block when lossless and at most 32x32 otherwise. rnd(14)
            // includes it, rnd(13) leaves it out.
            const int cfl_allowed =
                lossless ? res_bs == LUMO_BLOCK_4X4 : std::max(lumo_block_w(bs), lumo_block_h(bs)) <= 32;
            b->i_uv_mode = (uint8_t)(chance(25) ? LUMO_DC_PRED : rnd(cfl_allowed ? 14 : 13));
            if (b->i_uv_mode == LUMO_UV_CFL_PRED) {
                // The alphas are redrawn until at least one is non-zero.
                do {
                    b->i_cfl_alpha_u = (int8_t)(chance(30) ? 0 : (chance(50) ? 1 : -1) * range(1, 16));
                    b->i_cfl_alpha_v = (int8_t)(chance(30) ? 0 : (chance(50) ? 1 : -1) * range(1, 16));
                } while (!b->i_cfl_alpha_u && !b->i_cfl_alpha_v);
            }
            if (bs >= LUMO_BLOCK_8X8 && directional(b->i_uv_mode))
                b->i_angle_uv = (int8_t)range(-3, 3);
        }
        // Palette is drawn after the modes because it needs DC modes.
        palette(b, has_chroma);
        // Filter intra needs luma DC without palette and a block of at most 32 both ways.
        if (seq->b_enable_filter_intra && b->i_y_mode == LUMO_DC_PRED && !b->i_pal_size_y &&
            std::max(lumo_block_w(bs), lumo_block_h(bs)) <= 32 && chance(50)) {
            b->i_flags |= LUMO_BF_FILTER_INTRA;
            b->i_filter_intra_mode = (uint8_t)rnd(LUMO_FILTER_INTRA_MODES);
        }
    }

    void tx_size(lumo_block_rec_t *b, int lossless)
    {
        const int bs = b->i_bsize;
        // Lossless blocks use 4x4. Otherwise, with select mode, the size is split 0 to 2 times,
        // bounded by the block's maximum depth.
        int tx = max_tx_size_rect[bs];
        if (lossless) {
            tx = LUMO_TX_4X4;
        } else if (bs != LUMO_BLOCK_4X4 && hdr.d.i_tx_mode == LUMO_TX_MODE_SELECT) {
            const int depth = rnd(std::min<int>(max_tx_depth[bs], 2) + 1);
            for (int i = 0; i < depth; i++)
                tx = split_tx_size[tx];
        }
        b->i_tx_size = (uint8_t)tx;
    }

    // Random quantised coefficients of one transform block in scan order; returns eob. The sum
    // of the dequantised magnitudes stays within a budget so that no inverse-transform stage of a
    // decoder can overflow (streams outside that range are not valid AV1, decoders may differ).
    int coefficients(int32_t *q, int tx, int plane, int qindex)
    {
        // E.g. qindex 100: 4 + 115 * 73 / 10 = 843, so the budget is 8192 / 843 = 9 quantised
        // units in total.
        const int dq_bound = 4 + (std::min(255, qindex + 15) * 73) / 10; // above every 8-bit step
        int budget = std::max(2, 8192 / dq_bound);
        const int adj = adjusted_tx_size[tx];
        const int area = lumo_tx_w(adj) * lumo_tx_h(adj);
        // 16x64 and 64x16 code at most 512 positions; other sizes code the adjusted area, capped
        // at 1024.
        const int seg_eob = (tx == LUMO_TX_16X64 || tx == LUMO_TX_64X16) ? 512 : std::min(1024, area);
        if (chance(plane ? 40 : 25))
            return 0;
        int eob;
        const int shape = rnd(10);
        // Half the shapes end within 16 positions, 30% anywhere, 20% at the very end or at 1.
        if (shape < 5)
            eob = range(1, std::min(seg_eob, 16));
        else if (shape < 8)
            eob = range(1, seg_eob);
        else
            eob = chance(50) ? seg_eob : 1;
        const int density = range(10, 100);
        // Magnitudes before the budget: 60% are 1..2, 25% 3..14, 12% 15..300, 3% up to 20000.
        for (int i = 0; i < eob; i++) {
            int m = 0;
            if (chance(density)) {
                const int k = rnd(100);
                m = k < 60   ? range(1, 2)
                    : k < 85 ? range(3, 14)
                    : k < 97 ? range(15, 300)
                             : range(300, 20000);
            }
            q[i] = chance(50) ? -m : m;
        }
        // Any coefficient that does not fit the remaining budget is zeroed, leaving 1 unit spare
        // for the last position.
        for (int i = 0; i < eob; i++) {
            const int m = std::abs(q[i]);
            const int keep = i == eob - 1 ? 1 : 0; // room for a non-zero last coefficient
            if (m > budget - keep)
                q[i] = 0;
            else
                budget -= m;
        }
        // The last position must be non-zero for eob to be what is coded.
        if (q[eob - 1] == 0)
            q[eob - 1] = chance(50) ? 1 : -1;
        return eob;
    }

    // The block's qindex before the plane deltas (segment feature on top of the block's value).
    int block_qindex(const lumo_block_rec_t *b) const
    {
        int q = b->i_qindex;
        if (hdr.seg.b_enabled && hdr.seg.b_feature_enabled[b->i_seg_id][LUMO_SEG_LVL_ALT_Q])
            q += hdr.seg.i_feature_data[b->i_seg_id][LUMO_SEG_LVL_ALT_Q];
        // The segment's delta is added, then the result is clamped to 0..255.
        return clip3(0, 255, q);
    }

    bool residual(lumo_block_rec_t *b, std::string *err)
    {
        // A block's transforms run from the current pool end; skipped blocks own none.
        b->i_tu_first = (uint32_t)fs.i_tu_count;
        b->i_tu_count = 0;
        if (b->b_skip)
            return true;
        const int n = lumo_syntax_tu_layout(&tg, b, lay, (int)(sizeof(lay) / sizeof(lay[0])));
        if (n < 0) {
            *err = "transform layout failed";
            return false;
        }
        // The luma type grid is reset for each block, so unset cells read as DCT_DCT.
        memset(luma_types, LUMO_DCT_DCT, sizeof(luma_types));
        for (int i = 0; i < n; i++) {
            // Room for a whole transform's coefficients is checked before each one is drawn.
            if (fs.i_tu_count >= fs.i_tu_cap || fs.i_coeff_count + 4096 > fs.i_coeff_cap) {
                *err = "frame pools too small";
                return false;
            }
            lumo_tu_rec_t *tu = &fs.p_tus[fs.i_tu_count++];
            memset(tu, 0, sizeof(*tu));
            tu->i_plane = lay[i].i_plane, tu->i_tx_size = lay[i].i_tx_size;
            tu->i_x4 = lay[i].i_x4, tu->i_y4 = lay[i].i_y4;
            tu->i_coeff = fs.i_coeff_count;
            const int eob =
                coefficients(fs.p_coeffs + fs.i_coeff_count, tu->i_tx_size, tu->i_plane, block_qindex(b));
            tu->i_eob = (uint16_t)eob;
            fs.i_coeff_count += (uint32_t)eob;
            out->nonzero_tus += eob > 0;
            if (tu->i_plane == 0) {
                int type = LUMO_DCT_DCT;
                if (eob) {
                    int allowed[LUMO_TX_TYPES], na = 0;
                    for (int k = 0; k < LUMO_TX_TYPES; k++)
                        if (lumo_syntax_tx_type_allowed(&tg, b, tu->i_tx_size, k))
                            allowed[na++] = k;
                    // The luma type is drawn from the set the syntax allows; a transform without
                    // coefficients keeps DCT_DCT.
                    type = allowed[rnd(na)];
                }
                tu->i_tx_type = (uint8_t)type;
                // The type is stamped onto each 4x4 cell the transform covers, relative to the
                // block, inside the 32x32 grid.
                const int x0 = tu->i_x4 - b->i_mi_col, y0 = tu->i_y4 - b->i_mi_row;
                for (int y = 0; y < lumo_tx_h(tu->i_tx_size) >> 2; y++)
                    for (int x = 0; x < lumo_tx_w(tu->i_tx_size) >> 2; x++)
                        if (y0 + y < 32 && x0 + x < 32)
                            luma_types[(y0 + y) * 32 + x0 + x] = (uint8_t)type;
            } else {
                // Chroma types are derived from the luma grid and the chroma transform's position.
                tu->i_tx_type = (uint8_t)lumo_syntax_chroma_tx_type(&tg, b, tu->i_tx_size, tu->i_x4, tu->i_y4,
                                                                    luma_types);
            }
            b->i_tu_count++;
        }
        return true;
    }

    std::string gen_err;

    // One CDEF index is coded per block, and decoders give it to every 64x64 unit the block
    // covers: the records must say the same.
    void same_cdef_index_under(const lumo_block_rec_t *b)
    {
        const int bw4 = 1 << (lumo_block_w_log2[b->i_bsize] - 2),
                  bh4 = 1 << (lumo_block_h_log2[b->i_bsize] - 2);
        if (bw4 <= 16 && bh4 <= 16)
            return;
        const int row = b->i_mi_row, col = b->i_mi_col;
        // The index of the 64x64 unit at the block's top-left is copied to every other unit the
        // block covers inside the frame.
        const int8_t first = fs.p_cdef_idx[(row >> 4) * fs.i_cdef_stride + (col >> 4)];
        for (int r = row & ~15; r < std::min(row + bh4, (int)hdr.d.i_mi_rows); r += 16)
            for (int c = col & ~15; c < std::min(col + bw4, (int)hdr.d.i_mi_cols); c += 16)
                fs.p_cdef_idx[(r >> 4) * fs.i_cdef_stride + (c >> 4)] = first;
    }

    lumo_block_rec_t *block(int row, int col, int bs)
    {
        // The pool is fixed in size; running out ends the frame with an error.
        if (fs.i_block_count >= fs.i_block_cap) {
            gen_err = "block pool exhausted";
            return nullptr;
        }
        lumo_block_rec_t *b = &fs.p_blocks[fs.i_block_count++];
        memset(b, 0, sizeof(*b));
        b->i_bsize = (uint8_t)bs;
        b->i_mi_row = (uint16_t)row, b->i_mi_col = (uint16_t)col;
        // Blocks start as intra; inter_modes overrides the references.
        b->i_ref[0] = LUMO_INTRA_FRAME, b->i_ref[1] = LUMO_NONE_FRAME;
        const int has_chroma = lumo_syntax_has_chroma(&tg, bs, row, col);
        b->b_has_chroma = (uint8_t)has_chroma;
        const int intra_frame = hdr.d.b_frame_is_intra;
        if (intra_frame) {
            // segment id and skip, in the order the syntax reads them
            const lumo_segmentation_t &sg = hdr.seg;
            // Probe frames skip more often, so more palette blocks give probes.
            int skip = chance(probe_frame ? 40 : 20);
            if (sg.b_enabled) {
                const int last = hdr.d.i_last_active_seg_id;
                // With pre-skip, the segment is read first and its skip feature forces skip.
                // Otherwise skip comes first, and a skipped block takes the spatially predicted
                // id.
                if (hdr.d.b_seg_id_pre_skip) {
                    b->i_seg_id = (uint8_t)rnd(last + 1);
                    if (sg.b_feature_enabled[b->i_seg_id][LUMO_SEG_LVL_SKIP])
                        skip = 1;
                } else {
                    b->i_seg_id = (uint8_t)(skip ? lumo_syntax_seg_pred(&tg, row, col) : rnd(last + 1));
                }
            }
            b->b_skip = (uint8_t)skip;
        } else {
            inter_segment_and_skip(b);
        }
        // Lossless is a property of the block's segment.
        const int lossless = hdr.d.b_lossless[b->i_seg_id];
        out->lossless_blocks += lossless;
        draw_deltas(b);
        // In inter frames 70% of blocks are inter, and skip-mode blocks always are.
        if (!intra_frame && (b->b_skip_mode || chance(70))) {
            if (!inter_modes(b, &gen_err))
                return nullptr;
            inter_tx(b, lossless);
        } else if (hdr.b_allow_intrabc && chance(35)) {
            if (!intrabc(b, &gen_err))
                return nullptr;
            if (lumo_rec_is_intrabc(b)) {
                inter_tx(b, lossless);
            } else {
                intra_modes(b, has_chroma, lossless);
                tx_size(b, lossless);
            }
        } else {
            intra_modes(b, has_chroma, lossless);
            tx_size(b, lossless);
        }
        // Residual comes last because the transform layout depends on the modes and sizes drawn
        // above.
        if (!residual(b, &gen_err))
            return nullptr;
        same_cdef_index_under(b);
        out->blocks++;
        out->palette_blocks += b->i_pal_size_y || b->i_pal_size_uv;
        // The block is stored so later blocks' contexts see it.
        lumo_syntax_store_block(&tg, b);
        return b;
    }

    // ---- inter blocks ----

    int seg_active(int seg, int feature) const
    {
        // seg & 7 keeps the index inside the 8 segments.
        return hdr.seg.b_enabled && hdr.seg.b_feature_enabled[seg & 7][feature];
    }

    // Segment id the previous map predicts (smallest id under the block).
    int prev_seg_id(const lumo_block_rec_t *b) const
    {
        // Without a previous map the prediction is 0.
        if (!fs.p_prev_seg_ids)
            return 0;
        const int bw4 = 1 << (lumo_block_w_log2[b->i_bsize] - 2),
                  bh4 = 1 << (lumo_block_h_log2[b->i_bsize] - 2);
        // Starts at 7 and takes the minimum over the visible cells under the block.
        int seg = 7;
        for (int y = 0; y < std::min(hdr.d.i_mi_rows - b->i_mi_row, bh4); y++)
            for (int x = 0; x < std::min(hdr.d.i_mi_cols - b->i_mi_col, bw4); x++)
                seg = std::min<int>(seg,
                                    fs.p_prev_seg_ids[(b->i_mi_row + y) * fs.i_mi_stride + b->i_mi_col + x]);
        return seg;
    }

    // Segment id and skip flags of a block of an inter frame, in the order the syntax reads them.
    void inter_segment_and_skip(lumo_block_rec_t *b)
    {
        const lumo_segmentation_t &sg = hdr.seg;
        const int bs = b->i_bsize;
        // The temporal prediction is computed up front, since both drawing paths may use it.
        const int tpred = prev_seg_id(b), last = hdr.d.i_last_active_seg_id;
        int seg = 0, done = !sg.b_enabled;
        auto draw = [&]() {
            if (sg.b_temporal_update && chance(50)) {
                b->i_flags |= LUMO_BF_SEG_PREDICTED;
                return tpred;
            }
            return rnd(last + 1);
        };
        // Without a map update the id is the predicted one and nothing is read; with pre-skip it
        // is drawn before skip.
        if (sg.b_enabled && !sg.b_update_map)
            seg = tpred, done = 1;
        else if (sg.b_enabled && hdr.d.b_seg_id_pre_skip)
            seg = draw(), done = 1;
        // While the id is still unknown, segment 0's features decide whether skip mode is allowed.
        const int check = done ? seg : 0;
        const int sm_allowed = !seg_active(check, LUMO_SEG_LVL_SKIP) &&
                               !seg_active(check, LUMO_SEG_LVL_REF_FRAME) &&
                               !seg_active(check, LUMO_SEG_LVL_GLOBALMV) && hdr.b_skip_mode_present &&
                               lumo_block_w(bs) >= 8 && lumo_block_h(bs) >= 8;
        // Skip mode is chosen 15% of the time when allowed, and it implies skip.
        b->b_skip_mode = (uint8_t)(sm_allowed && chance(15));
        int skip = b->b_skip_mode || chance(20);
        if (hdr.d.b_seg_id_pre_skip && seg_active(seg, LUMO_SEG_LVL_SKIP))
            skip = 1;
        // Post-skip ids: a skipped block takes the spatial prediction, others draw.
        if (!done)
            seg = skip ? lumo_syntax_seg_pred(&tg, b->i_mi_row, b->i_mi_col) : draw();
        b->i_seg_id = (uint8_t)seg;
        b->b_skip = (uint8_t)skip;
    }

    // Single mode that reference i of compound mode ym uses, e.g. NEW_NEARESTMV gives NEWMV for
    // reference 0 and NEARESTMV for reference 1. Single modes map to themselves for i = 0.
    static int mode_of(int ym, int i)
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

    // A vector delta in 1/8 sample: 20% zero, otherwise ±64 or occasionally ±3000. It is truncated
    // toward zero to the allowed precision, e.g. -13 becomes -8 with integer vectors and -12
    // without high precision.
    int mv_diff()
    {
        const int force_int = hdr.b_force_integer_mv;
        const int hp = hdr.b_allow_high_precision_mv && !force_int;
        int d = chance(20) ? 0 : chance(80) ? range(-64, 64) : range(-3000, 3000);
        if (force_int)
            d = d / 8 * 8;
        else if (!hp)
            d = d / 2 * 2;
        return d;
    }

    // A reference of another size than the frame (local warp cannot read it).
    bool ref_scaled(int ref) const
    {
        // Reference-to-frame ratio in 14-bit fixed point, rounded. E.g. a reference of 100 for a
        // frame of 200 gives 8192, not 16384, so it is scaled.
        const int64_t fw = hdr.d.i_frame_width, fh = hdr.d.i_frame_height;
        const int64_t rw = hdr.d.i_ref_width[ref], rh = hdr.d.i_ref_height[ref];
        return ((rw << 14) + fw / 2) / fw != (1 << 14) || ((rh << 14) + fh / 2) / fh != (1 << 14);
    }

    bool inter_modes(lumo_block_rec_t *b, std::string *err)
    {
        const int bs = b->i_bsize;
        const int bw4 = 1 << (lumo_block_w_log2[bs] - 2), bh4 = 1 << (lumo_block_h_log2[bs] - 2);
        const int seg_skip = seg_active(b->i_seg_id, LUMO_SEG_LVL_SKIP);
        b->i_flags |= LUMO_BF_INTER;
        b->i_uv_mode = LUMO_DC_PRED;
        int r0, r1 = LUMO_NONE_FRAME;
        if (b->b_skip_mode) {
            // Skip mode takes its pair from the header.
            r0 = hdr.d.i_skip_mode_frame[0], r1 = hdr.d.i_skip_mode_frame[1];
        } else if (seg_skip) {
            // Segment skip forces LAST.
            r0 = LUMO_LAST_FRAME;
        } else if (hdr.b_reference_select && std::min(bw4, bh4) >= 2 && chance(40)) {
            // 70% of compound blocks pair a forward reference with a backward one; the rest take
            // one of these fixed pairs.
            static const int8_t pairs[][2] = {{1, 2}, {1, 3}, {1, 4}, {5, 7}};
            if (chance(70)) {
                r0 = range(LUMO_LAST_FRAME, LUMO_GOLDEN_FRAME),
                r1 = range(LUMO_BWDREF_FRAME, LUMO_ALTREF_FRAME);
            } else {
                const int k = rnd(4);
                r0 = pairs[k][0], r1 = pairs[k][1];
            }
        } else {
            r0 = range(LUMO_LAST_FRAME, LUMO_ALTREF_FRAME);
        }
        // A second reference above INTRA_FRAME makes the block compound.
        const int comp = r1 > LUMO_INTRA_FRAME;
        b->i_ref[0] = (int8_t)r0, b->i_ref[1] = (int8_t)r1;
        lumo_mv_stack_t st{};
        // A missing callback or a failing one ends the frame with an error.
        if (!cfg.mv.pred.find_stack || cfg.mv.pred.find_stack(cfg.mv.pred.p_opaque, &tg, b, comp, &st) < 0) {
            *err = "motion-vector prediction failed while drawing";
            return false;
        }
        int ym;
        // Skip mode fixes NEAREST_NEARESTMV and segment skip fixes GLOBALMV; other blocks draw
        // from the compound or the single mode range.
        if (b->b_skip_mode)
            ym = LUMO_NEAREST_NEARESTMV;
        else if (seg_skip)
            ym = LUMO_GLOBALMV;
        else if (comp)
            ym = range(LUMO_NEAREST_NEARESTMV, LUMO_NEW_NEWMV);
        else
            ym = range(LUMO_NEARESTMV, LUMO_NEWMV);
        b->i_y_mode = (uint8_t)ym;
        // dynamic reference list index within what the candidate count lets the syntax code
        int idx = 0;
        if (ym == LUMO_NEWMV || ym == LUMO_NEW_NEWMV) {
            // NEWMV index within min(2, found - 1), e.g. 3 candidates allow 0..2, and 0 or 1
            // candidates allow only 0.
            idx = rnd(std::min(2, std::max(0, st.i_num_mv_found - 1)) + 1);
        } else if (ym == LUMO_NEARMV || ym == LUMO_NEAR_NEARMV || ym == LUMO_NEAR_NEWMV ||
                   ym == LUMO_NEW_NEARMV) {
            // NEAR modes use index 1..min(3, max(1, found - 1)), e.g. 5 candidates allow 1..3, and
            // fewer than 3 allow only 1.
            const int hi = std::min(3, std::max(1, st.i_num_mv_found - 1));
            idx = range(1, hi);
        }
        b->i_ref_mv_idx = (uint8_t)idx;
        for (int i = 0; i < 1 + comp; i++) {
            const int mode = mode_of(ym, i);
            int32_t pred;
            if (mode == LUMO_GLOBALMV) {
                pred = st.i_global_mv[i];
            } else {
                int pos = mode == LUMO_NEARESTMV ? 0 : idx;
                // With at most one candidate, NEWMV predicts from stack entry 0.
                if (mode == LUMO_NEWMV && st.i_num_mv_found <= 1)
                    pos = 0;
                pred = st.i_ref_stack_mv[pos][i];
            }
            if (mode == LUMO_NEWMV) {
                int y = lumo_mv_y(pred) + mv_diff(), x = lumo_mv_x(pred) + mv_diff();
                // An axis whose new component would leave ±(2^14 - 1) keeps the prediction
                // instead.
                const int lim = (1 << 14) - 1;
                if (y < -lim || y > lim)
                    y = lumo_mv_y(pred);
                if (x < -lim || x > lim)
                    x = lumo_mv_x(pred);
                pred = lumo_mv_pack(y, x);
                // NEWMV is counted once per block, from reference 0.
                out->new_mv_blocks += i == 0;
            }
            b->i_mv[i] = pred;
        }
        // inter-intra
        if (!b->b_skip_mode && seq->b_enable_interintra_compound && !comp && bs >= LUMO_BLOCK_8X8 &&
            bs <= LUMO_BLOCK_32X32 && chance(25)) {
            b->i_flags |= LUMO_BF_INTERINTRA;
            b->i_ref[1] = LUMO_INTRA_FRAME;
            r1 = LUMO_INTRA_FRAME;
            b->i_interintra_mode = (uint8_t)rnd(4);
            if (chance(50))
                b->i_flags |= LUMO_BF_WEDGE_II, b->i_wedge = (uint8_t)rnd(16);
        }
        // motion mode
        int coded = !(b->b_skip_mode || !hdr.b_is_motion_mode_switchable || std::min(bw4, bh4) < 2);
        // Global-vector blocks on a non-translational global model do not code it.
        if (coded && !hdr.b_force_integer_mv && (ym == LUMO_GLOBALMV || ym == LUMO_GLOBAL_GLOBALMV) &&
            hdr.gm[r0].i_type > LUMO_WM_TRANSLATION)
            coded = 0;
        // Compound, inter-intra and non-overlappable blocks stay SIMPLE.
        if (coded && (comp || r1 == LUMO_INTRA_FRAME || !st.b_overlappable))
            coded = 0;
        b->i_motion_mode = LUMO_SIMPLE;
        if (coded) {
            // Local warp needs warp samples, warped motion on, fractional vectors and an unscaled
            // reference. rnd(3) includes it, rnd(2) leaves it out.
            const int warp = !(hdr.b_force_integer_mv || st.i_num_samples == 0 ||
                               !hdr.b_allow_warped_motion || ref_scaled(r0));
            b->i_motion_mode = (uint8_t)rnd(warp ? 3 : 2);
        }
        // compound type
        if (b->b_skip_mode) {
            b->i_compound_type = LUMO_COMPOUND_AVERAGE;
        } else if (comp) {
            // The masked group is drawn 50% of the time when the sequence allows it.
            const int group = seq->b_enable_masked_compound && chance(50);
            if (!group) {
                b->i_compound_type =
                    seq->b_enable_jnt_comp && chance(50) ? LUMO_COMPOUND_DISTANCE : LUMO_COMPOUND_AVERAGE;
            } else {
                // Wedge needs wedge bits for the size; otherwise DIFFWTD is used.
                b->i_compound_type =
                    wedge_bits[bs] == 0 || chance(50) ? LUMO_COMPOUND_DIFFWTD : LUMO_COMPOUND_WEDGE;
                // A wedge index in bits 0..3 plus two flag bits at 4 and 5, drawn for both masked
                // types.
                b->i_wedge = (uint8_t)(rnd(16) | rnd(2) << 4 | rnd(2) << 5);
            }
        } else if (b->i_flags & LUMO_BF_INTERINTRA) {
            b->i_compound_type = (b->i_flags & LUMO_BF_WEDGE_II) ? LUMO_COMPOUND_WEDGE : LUMO_COMPOUND_INTRA;
        } else {
            b->i_compound_type = LUMO_COMPOUND_AVERAGE;
        }
        // interpolation filters
        int f[2] = {hdr.i_interpolation_filter, hdr.i_interpolation_filter};
        // A switchable filter is coded unless skip mode or local warp applies, or a large
        // global-vector block follows a non-translational global model.
        if (hdr.i_interpolation_filter == LUMO_SWITCHABLE) {
            const int large = std::min(bw4, bh4) >= 2;
            int needs = 1;
            if (b->b_skip_mode || b->i_motion_mode == LUMO_LOCALWARP)
                needs = 0;
            else if (large && ym == LUMO_GLOBALMV)
                needs = hdr.gm[r0].i_type == LUMO_WM_TRANSLATION;
            else if (large && ym == LUMO_GLOBAL_GLOBALMV)
                needs = hdr.gm[r0].i_type == LUMO_WM_TRANSLATION || hdr.gm[r1].i_type == LUMO_WM_TRANSLATION;
            f[0] = needs ? rnd(3) : LUMO_EIGHTTAP;
            // The second filter equals the first unless the sequence enables dual filters.
            f[1] = needs && seq->b_enable_dual_filter ? rnd(3) : f[0];
        }
        // Two filters packed as nibbles, the first in the low one.
        b->i_interp_filter = (uint8_t)(f[0] | f[1] << 4);
        out->inter_blocks++;
        out->compound_blocks += comp;
        out->skip_mode_blocks += b->b_skip_mode;
        return true;
    }

    // AV1 validity of an intra-block-copy vector: integer, inside the tile, in the area a decoder
    // has finished (SB delay and wavefront rules).
    bool dv_valid(const lumo_block_rec_t *b, int32_t mv) const
    {
        // Vectors are in 1/8 sample; integer means the low 3 bits are clear.
        const int dy = lumo_mv_y(mv), dx = lumo_mv_x(mv);
        if ((dy & 7) || (dx & 7) || std::abs(dy) >= (1 << 14) || std::abs(dx) >= (1 << 14))
            return false;
        const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
        int top = b->i_mi_row * 4 + (dy >> 3), left = b->i_mi_col * 4 + (dx >> 3);
        const int bottom = top + bh, right = left + bw;
        // Chroma of sub-8 blocks in subsampled directions reads 4 luma samples further up or left.
        if (b->b_has_chroma) {
            if (bw < 8 && tg.i_ss_x)
                left -= 4;
            if (bh < 8 && tg.i_ss_y)
                top -= 4;
        }
        if (top < tg.i_mi_row_start * 4 || left < tg.i_mi_col_start * 4 || bottom > tg.i_mi_row_end * 4 ||
            right > tg.i_mi_col_end * 4)
            return false;
        // Superblock size in samples.
        const int sb = seq->b_use_128x128_superblock ? 128 : 64;
        // The active block's SB row and its 64-sample column.
        const int active_row = b->i_mi_row * 4 / sb, active_col64 = (b->i_mi_col * 4) >> 6;
        const int src_row = (bottom - 1) / sb, src_col64 = (right - 1) >> 6;
        // Number of 64-sample columns in a tile row (16 mi each).
        const int per_row = ((tg.i_mi_col_end - tg.i_mi_col_start - 1) >> 4) + 1;
        // In this raster of SB rows and 64-wide columns, the source's last unit must be more than
        // 4 units behind the active one.
        if (src_row * per_row + src_col64 >= active_row * per_row + active_col64 - 4)
            return false;
        // Wavefront: each SB row between source and block lets the source reach 5 more 64-wide
        // columns to the right (6 with 128 SBs).
        const int wf = (1 + 4 + seq->b_use_128x128_superblock) * (active_row - src_row);
        return !(src_row > active_row || src_col64 >= active_col64 - 4 + wf);
    }

    // Intra block copy: a valid vector near the predicted one or anywhere in the finished area;
    // false when none was found (the block stays intra).
    bool intrabc(lumo_block_rec_t *b, std::string *err)
    {
        // The block is saved so it returns unchanged to intra when no vector is found.
        lumo_block_rec_t save = *b;
        b->i_flags |= LUMO_BF_INTER | LUMO_BF_INTRABC;
        b->i_y_mode = LUMO_MODE_INTRABC;
        b->i_uv_mode = LUMO_DC_PRED;
        b->i_interp_filter = LUMO_BILINEAR | LUMO_BILINEAR << 4;
        b->i_compound_type = LUMO_COMPOUND_AVERAGE;
        lumo_mv_stack_t st{};
        if (cfg.mv.pred.find_stack(cfg.mv.pred.p_opaque, &tg, b, 0, &st) < 0) {
            *err = "motion-vector prediction failed while drawing";
            return false;
        }
        const int bw = lumo_block_w(b->i_bsize), bh = lumo_block_h(b->i_bsize);
        // Attempts 0 and 1 try the two stack candidates rounded to integer, 2 and 3 move them by
        // up to ±8 samples, and the rest try random spots in the tile above the block.
        for (int attempt = 0; attempt < 24; attempt++) {
            int32_t mv;
            if (attempt < 4) {
                const int32_t base = st.i_ref_stack_mv[attempt & 1][0];
                mv = lumo_mv_pack((lumo_mv_y(base) & ~7) + 8 * range(-8, 8) * (attempt > 1),
                                  (lumo_mv_x(base) & ~7) + 8 * range(-8, 8) * (attempt > 1));
            } else {
                // Vertically between the tile top and one block height above the block;
                // horizontally anywhere across the tile.
                const int y0 =
                    range(tg.i_mi_row_start * 4, std::max(tg.i_mi_row_start * 4, b->i_mi_row * 4 - bh));
                const int x0 =
                    range(tg.i_mi_col_start * 4, std::max(tg.i_mi_col_start * 4, tg.i_mi_col_end * 4 - bw));
                mv = lumo_mv_pack((y0 - b->i_mi_row * 4) * 8, (x0 - b->i_mi_col * 4) * 8);
            }
            if (dv_valid(b, mv)) {
                b->i_mv[0] = mv;
                out->intrabc_blocks++;
                return true;
            }
        }
        *b = save;
        // No vector is not a failure; only a predictor error is.
        return true;
    }

    void inter_tx(lumo_block_rec_t *b, int lossless)
    {
        const int bs = b->i_bsize;
        // The largest size for the block, or 4x4 when lossless. Variable-transform blocks refine
        // this with split bits.
        b->i_tx_size = lossless ? (uint8_t)LUMO_TX_4X4 : max_tx_size_rect[bs];
        if (lumo_syntax_uses_vartx(&tg, b)) {
            uint32_t bits = 0;
            const int max_tx = max_tx_size_rect[bs];
            // Four 5-bit groups: bit 0 splits at depth 0, bits 1..4 split each resulting quarter
            // again. E.g. 0b00011 splits the top and its first quarter.
            for (int u = 0; u < 4; u++) {
                const int depth0 = max_tx != LUMO_TX_4X4 && chance(50);
                uint32_t unit = (uint32_t)depth0;
                // 4x4 transforms cannot split further: their flags stay clear
                if (depth0 && split_tx_size[max_tx] != LUMO_TX_4X4)
                    for (int k = 0; k < 4; k++)
                        unit |= (uint32_t)chance(40) << (1 + k);
                bits |= unit << (5 * u);
            }
            b->i_txfm_split = bits;
        }
    }

    // ---- loop restoration ----

    void draw_lr(int mi_row, int mi_col)
    {
        // Draws the units whose coding starts at this SB, for every plane of the tile.
        for (int p = 0; p < tg.i_planes; p++) {
            int r0, r1, c0, c1;
            lumo_syntax_lr_units_of_sb(&tg, p, mi_row, mi_col, &r0, &r1, &c0, &c1);
            for (int ur = r0; ur < r1; ur++)
                for (int uc = c0; uc < c1; uc++) {
                    lumo_lr_unit_t &u = lr_units[p][(size_t)ur * lr_cols[p] + uc];
                    memset(&u, 0, sizeof(u));
                    const int ft = hdr.lr.i_type[p];
                    // Switchable planes draw any unit type; others use the frame type 75% of the
                    // time and NONE otherwise.
                    const int on = chance(75);
                    u.i_type = (uint8_t)(ft == LUMO_RESTORE_SWITCHABLE ? rnd(3)
                                         : on                          ? ft
                                                                       : LUMO_RESTORE_NONE);
                    // In probe frames half the Wiener units get all taps zero, so probes inside
                    // them stay exact; the reference follows.
                    if (u.i_type == LUMO_RESTORE_WIENER && probe_frame && chance(50)) {
                        // all taps zero: the filter leaves the samples as they are
                        for (int pass = 0; pass < 2; pass++)
                            for (int j = p ? 1 : 0; j < 3; j++)
                                ref_wiener[p][pass][j] = 0;
                    } else if (u.i_type == LUMO_RESTORE_WIENER) {
                        for (int pass = 0; pass < 2; pass++)
                            for (int j = p ? 1 : 0; j < 3; j++) {
                                // 40% of taps step ±2 from the previous unit's tap, and the rest
                                // are uniform in range. Chroma leaves tap 0 alone.
                                const int v = chance(40)
                                                  ? clip3(LUMO_WIENER_TAPS_MIN[j], LUMO_WIENER_TAPS_MAX[j],
                                                          ref_wiener[p][pass][j] + range(-2, 2))
                                                  : range(LUMO_WIENER_TAPS_MIN[j], LUMO_WIENER_TAPS_MAX[j]);
                                u.i_wiener[pass][j] = (int8_t)v;
                                ref_wiener[p][pass][j] = v;
                            }
                    } else if (u.i_type == LUMO_RESTORE_SGRPROJ) {
                        // Parameter set 0..15.
                        u.i_sgr_set = (uint8_t)rnd(16);
                        for (int i = 0; i < 2; i++) {
                            int v;
                            // A pass of radius 0 codes no value: xqd[0] is 0 and xqd[1] is 128
                            // minus the previous xqd[0], clipped.
                            if (lumo_syntax_sgr_radius(u.i_sgr_set, i))
                                v = chance(40) ? clip3(LUMO_SGRPROJ_XQD_MIN[i], LUMO_SGRPROJ_XQD_MAX[i],
                                                       ref_sgr[p][i] + range(-3, 3))
                                               : range(LUMO_SGRPROJ_XQD_MIN[i], LUMO_SGRPROJ_XQD_MAX[i]);
                            else
                                v = i == 1 ? clip3(LUMO_SGRPROJ_XQD_MIN[1], LUMO_SGRPROJ_XQD_MAX[1],
                                                   (1 << 7) - ref_sgr[p][0])
                                           : 0;
                            u.i_sgr_xqd[i] = (int8_t)v;
                            ref_sgr[p][i] = v;
                        }
                    }
                }
        }
    }

    // Samples inside restoration units that filter cannot be known without the filter.
    void mask_probes()
    {
        // Marks with -1 every probe sample whose unit filters, so only samples left as they are
        // get compared.
        for (probe_t &pr : out->probes) {
            const int p = pr.plane;
            if (!lr_cols[p])
                continue;
            const int unit = p ? hdr.lr.i_unit_size >> hdr.lr.i_uv_shift : hdr.lr.i_unit_size;
            const int sx = p ? tg.i_ss_x : 0, sy = p ? tg.i_ss_y : 0;
            for (int y = 0; y < pr.h; y++)
                for (int x = 0; x < pr.w; x++) {
                    // the unit of a sample is chosen per 4x4 luma unit, rows offset by the stripe's 8
                    const int mi_row = ((pr.y + y) << sy) >> 2, mi_col = ((pr.x + x) << sx) >> 2;
                    // E.g. unit 64, luma row 60: mi_row 15, (60 + 8) / 64 = 1, so the second unit
                    // row. The last unit row and column take the remainder.
                    const int ur = std::min(((mi_row * 4 + 8) >> sy) / unit, lr_rows[p] - 1);
                    const int uc = std::min(((mi_col * 4) >> sx) / unit, lr_cols[p] - 1);
                    const lumo_lr_unit_t &u = lr_units[p][(size_t)ur * lr_cols[p] + uc];
                    // NONE and all-zero Wiener taps leave samples as they are; every SGRPROJ unit
                    // is masked.
                    bool identity = u.i_type == LUMO_RESTORE_NONE;
                    if (u.i_type == LUMO_RESTORE_WIENER) {
                        identity = true;
                        for (int k = 0; k < 6; k++)
                            identity &= u.i_wiener[k / 3][k % 3] == 0;
                    }
                    if (!identity)
                        pr.pix[(size_t)y * pr.w + x] = -1;
                }
        }
    }

    // ---- frame ----

    bool generate(std::string *err)
    {
        const int mi_rows = hdr.d.i_mi_rows, mi_cols = hdr.d.i_mi_cols;
        const int sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
        const int sb_cols = (mi_cols + sb_mi - 1) / sb_mi, sb_rows = (mi_rows + sb_mi - 1) / sb_mi;
        out->sbs.assign((size_t)sb_cols * sb_rows, nullptr);
        // CDEF indices are drawn for every 64x64 unit up front; same_cdef_index_under then makes
        // large blocks agree.
        for (int i = 0; i < fs.i_cdef_stride * ((mi_rows + 15) >> 4); i++)
            fs.p_cdef_idx[i] = (int8_t)rnd(1 << hdr.cdef.i_bits);
        for (int tr = 0; tr < hdr.tile.i_rows; tr++)
            for (int tc = 0; tc < hdr.tile.i_cols; tc++) {
                // Tiles are walked in order with dummy CDFs, since only the decisions matter here.
                lumo_syntax_tile_start(&tg, tr, tc, &dummy_cdf);
                for (int p = 0; p < 3; p++)
                    for (int pass = 0; pass < 2; pass++) {
                        ref_sgr[p][pass] = LUMO_SGRPROJ_XQD_MID[pass];
                        for (int i = 0; i < 3; i++)
                            ref_wiener[p][pass][i] = LUMO_WIENER_TAPS_MID[i];
                    }
                // The running qindex and loop-filter deltas restart at the base at each tile.
                cur_q = hdr.i_base_q_idx;
                memset(cur_lf, 0, sizeof(cur_lf));
                for (int r = tg.i_mi_row_start; r < tg.i_mi_row_end; r += sb_mi)
                    for (int c = tg.i_mi_col_start; c < tg.i_mi_col_end; c += sb_mi) {
                        // Restoration units of the SB are drawn before its blocks.
                        draw_lr(r, c);
                        // Only the SB's first block may read deltas.
                        deltas_pending = hdr.b_delta_q_present;
                        const size_t blocks_before = (size_t)fs.i_block_count;
                        lumo_sb_tree_t *t = node(r, c, sb_bsize());
                        (void)blocks_before;
                        if (!t) {
                            *err = gen_err.empty() ? "no decisions drawn" : gen_err;
                            return false;
                        }
                        // Trees are stored by SB raster index, which write() reads back.
                        out->sbs[(size_t)(r / sb_mi) * sb_cols + c / sb_mi] = t;
                    }
            }
        return true;
    }

    // Codes each tile three times. tr estimates the rate and ta adapts, both from the model CDFs;
    // tw writes with the coding CDFs. Traces and final CDFs must agree across passes.
    bool write(std::string *err, std::vector<uint8_t> *tiles_out, std::vector<size_t> *sizes)
    {
        const int sb_mi = seq->b_use_128x128_superblock ? 32 : 16;
        const int sb_cols = (hdr.d.i_mi_cols + sb_mi - 1) / sb_mi;
        lumo_syntax_tile_t tr{}, ta{}, tw{};
        if (lumo_syntax_tile_open(&tr, seq, &hdr, &fs) || lumo_syntax_tile_open(&ta, seq, &hdr, &fs) ||
            lumo_syntax_tile_open(&tw, seq, &hdr, &fs)) {
            *err = "tile context allocation failed";
            return false;
        }
        trace_t trr, tra, trw;
        trr.t = &tr, tra.t = &ta, trw.t = &tw;
        tr.p_trace = trace_push, tr.p_trace_opaque = &trr;
        ta.p_trace = trace_push, ta.p_trace_opaque = &tra;
        tw.p_trace = trace_push, tw.p_trace_opaque = &trw;
        // All three passes use the same predictor and restoration units as the drawing walk.
        tr.mvpred = ta.mvpred = tw.mvpred = cfg.mv.pred;
        for (int p = 0; p < 3; p++) {
            tr.p_lr_units[p] = ta.p_lr_units[p] = tw.p_lr_units[p] =
                lr_units[p].empty() ? nullptr : lr_units[p].data();
            tr.i_lr_cols[p] = ta.i_lr_cols[p] = tw.i_lr_cols[p] = lr_cols[p];
        }
        lumo_range_enc_t e{};
        // The range coder starts with a 4096-byte buffer and is reset per tile.
        bool ok = lumo_range_enc_open(&e, 1 << 12) == 0;
        // end_cdf stays the frame's start CDFs unless the context tile saves its final ones.
        lumo_cdf_copy(&end_cdf, &start_cdf);
        // The two CDF sets are heap-allocated and deleted at the end.
        auto *model = new lumo_cdf_set_t, *coding = new lumo_cdf_set_t;
        std::vector<uint8_t> all;
        for (int ty = 0; ok && ty < hdr.tile.i_rows; ty++)
            for (int tx = 0; ok && tx < hdr.tile.i_cols; tx++) {
                // Every tile starts both sets from start_cdf.
                lumo_cdf_copy(coding, &start_cdf);
                lumo_cdf_copy(model, coding);
                lumo_syntax_tile_start(&tr, ty, tx, model);
                lumo_syntax_tile_start(&ta, ty, tx, model);
                lumo_syntax_tile_start(&tw, ty, tx, coding);
                lumo_range_enc_reset(&e);
                trr.recs.clear(), tra.recs.clear(), trw.recs.clear();
                for (int r = tw.i_mi_row_start; ok && r < tw.i_mi_row_end; r += sb_mi)
                    for (int c = tw.i_mi_col_start; ok && c < tw.i_mi_col_end; c += sb_mi) {
                        const lumo_sb_tree_t *t = out->sbs[(size_t)(r / sb_mi) * sb_cols + c / sb_mi];
                        int64_t bits = 0;
                        // Rate, adapt and write run per SB in that order; the first failure stops
                        // the frame with the pass's message.
                        if (lumo_syntax_rate_sb(&tr, t, r, c, &bits)) {
                            *err = std::string("rate pass: ") + tr.p_error;
                            ok = false;
                        } else if (lumo_syntax_adapt_sb(&ta, t, r, c)) {
                            *err = std::string("adapt pass: ") + ta.p_error;
                            ok = false;
                        } else if (lumo_syntax_write_sb(&tw, &e, t, r, c)) {
                            *err = std::string("write pass: ") + tw.p_error;
                            ok = false;
                        }
                        out->est_bits += bits;
                    }
                if (!ok)
                    break;
                // Rate may differ only in kind-1 probabilities; adapt and write must match
                // exactly.
                out->passes_agree &= same_elements(trr.recs, tra.recs) && tra.recs == trw.recs;
                // The adapt pass's model must end equal to the coding CDFs.
                out->cdfs_agree &= memcmp(model, coding, sizeof(*model)) == 0;
                out->symbols += (int64_t)trw.recs.size();
                // The context tile's CDFs are kept unless frame-end update is disabled.
                if (ty * hdr.tile.i_cols + tx == hdr.tile.i_context_update_tile_id &&
                    !hdr.b_disable_frame_end_update_cdf)
                    lumo_cdf_save(&end_cdf, coding);
                // Bits are read before the flush.
                out->written_bits += lumo_range_enc_tell(&e);
                const int n = lumo_range_enc_flush(&e);
                if (n < 0) {
                    *err = "range coder failed";
                    ok = false;
                    break;
                }
                // Tile sizes are recorded separately; the bytes are concatenated in tile order.
                sizes->push_back((size_t)n);
                all.insert(all.end(), lumo_range_enc_data(&e), lumo_range_enc_data(&e) + n);
            }
        // 1/512-bit units to bits, rounded, e.g. 1000 → 1256 >> 9 = 2.
        out->est_bits = (out->est_bits + 256) >> 9;
        // Taken from the write trace, whose cost runs over all tiles since it is never reset.
        out->exact_cost_bits = (trw.cost + 256) >> 9;
        delete model;
        delete coding;
        lumo_range_enc_close(&e);
        lumo_syntax_tile_close(&tr), lumo_syntax_tile_close(&ta), lumo_syntax_tile_close(&tw);
        *tiles_out = std::move(all);
        return ok;
    }

    bool assemble(std::string *err, const std::vector<uint8_t> &tiles, const std::vector<size_t> &sizes)
    {
        // Tile starts are rebuilt from the sizes within the concatenated buffer.
        std::vector<const uint8_t *> ptr;
        size_t off = 0;
        for (size_t s : sizes)
            ptr.push_back(tiles.data() + off), off += s;
        out->tile_bytes = off;
        lumo_frame_bs_t fbs{};
        lumo_packet_buf_t pb{};
        // A failed open closes fbs; pb is not closed here.
        if (lumo_frame_bs_open(&fbs, LUMO_FRAME_BS_INITIAL) || lumo_packet_buf_open(&pb, 1 << 16)) {
            lumo_frame_bs_close(&fbs);
            *err = "buffer allocation failed";
            return false;
        }
        lumo_frame_bs_start(&fbs);
        // A new temporal unit starts unless the previous frame was hidden.
        lumo_packet_start(&pb, !tu_open);
        // Each unit carries the sequence header before the frame OBU, and then both are packed.
        bool ok = lumo_obu_sequence_header(&fbs, seq) == 0 &&
                  lumo_obu_frame(&fbs, seq, &hdr, ptr.data(), sizes.data()) == 0 &&
                  lumo_pack_frame(&pb, &fbs) == 0;
        if (ok)
            out->tu.assign(pb.p_buf, pb.p_buf + pb.i_used);
        else
            *err = "OBU assembly failed";
        lumo_packet_buf_close(&pb);
        lumo_frame_bs_close(&fbs);
        return ok;
    }
};

// Builds the sequence header from the config and seeded draws. Size and format come from the
// config; each tool is on with probability 1/2 or 3/4.
generator_t::generator_t(const config_t &cfg) : p_(new impl_t)
{
    p_->cfg = cfg;
    p_->rng.seed(cfg.seed);
    p_->seq = &seq_;
    lumo_seq_hdr_t &s = seq_;
    std::mt19937 &rng = p_->rng;
    auto bit = [&rng]() { return (int)(rng() & 1); };
    // Profile by chroma format: 4:2:2 is 2, 4:4:4 is 1, others 0.
    s.i_profile = cfg.csp == CSP_I422 ? 2 : cfg.csp == CSP_I444 ? 1 : 0;
    s.i_level_idx = 31;
    s.i_max_width = cfg.width, s.i_max_height = cfg.height;
    // Smallest b >= 1 with 2^b >= v, e.g. 200 → 8 and 257 → 9.
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(cfg.width), s.i_frame_height_bits = bits(cfg.height);
    s.b_use_128x128_superblock = cfg.sb128;
    // bit() | bit() is on 75% of the time.
    s.b_enable_filter_intra = bit() | bit();
    s.b_enable_intra_edge_filter = bit();
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.b_enable_cdef = bit() | bit();
    // A single bit() is on 50% of the time.
    s.b_enable_restoration = bit();
    // inter tools (they change nothing in intra frames)
    s.b_enable_ref_frame_mvs = bit() | bit();
    s.b_enable_warped_motion = bit() | bit();
    s.b_enable_interintra_compound = bit() | bit();
    s.b_enable_masked_compound = bit() | bit();
    s.b_enable_jnt_comp = bit() | bit();
    s.b_enable_dual_filter = bit() | bit();
    s.i_bit_depth = 8;
    s.b_mono_chrome = cfg.csp == CSP_I400;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = cfg.csp == CSP_I444 ? 0 : 1;
    // 4:4:4 has no subsampling, 4:2:2 subsamples x only, 4:2:0 and 4:0:0 subsample both.
    s.i_subsampling_y = cfg.csp == CSP_I420 || cfg.csp == CSP_I400 ? 1 : 0;
    lumo_ref_slots_reset(&p_->slots);
}

generator_t::~generator_t()
{
    // The frame state exists only once a frame was drawn.
    if (p_->fs_ready)
        lumo_frame_state_free(&p_->fs);
    lumo_syntax_tile_close(&p_->tg);
    delete p_;
}

// Draws, codes and records one frame. Probe mode and kind are chosen first, then the header is
// drawn and derived, the state is prepared, and decisions are drawn, masked and coded. What later
// frames read is then saved into the slots.
bool generator_t::next(frame_t *out, std::string *err)
{
    impl_t &g = *p_;
    *out = frame_t{};
    g.out = out;
    g.nodes.clear();
    g.gen_err.clear();
    // filters 0 always probes, 1 never does, other values do so half the time.
    g.probe_frame = g.cfg.filters == 0 ? 1 : g.cfg.filters == 1 ? 0 : g.chance(50);
    int kind = LUMO_KEY_FRAME;
    if (g.frame_no > 0) {
        const int k = g.rnd(100);
        const int inter = g.cfg.inter && g.cfg.mv.pred.find_stack;
        // After the first frame: 15% intra-only, 80% inter when inter is on and a predictor
        // exists, and key frames otherwise.
        kind = k < 15 ? LUMO_INTRA_ONLY_FRAME : inter && k >= 20 ? LUMO_INTER_FRAME : LUMO_KEY_FRAME;
    }
    g.frame_header(kind);
    if (lumo_frame_hdr_derive(&g.hdr, &seq_, &g.slots)) {
        *err = "frame header derivation failed";
        return false;
    }
    out->shown = g.hdr.b_show_frame;
    const int mi_cols = g.hdr.d.i_mi_cols, mi_rows = g.hdr.d.i_mi_rows;
    if (!g.fs_ready) {
        // Pools are sized from the first frame, a key frame at full sequence size. Later frames
        // are never larger; the area is padded by 128 samples each way.
        const int area = (mi_cols * 4 + 128) * (mi_rows * 4 + 128);
        if (lumo_frame_state_alloc(&g.fs, mi_cols, mi_rows, area * 3 + 8192, area * 3)) {
            *err = "frame state allocation failed";
            return false;
        }
        g.fs_ready = 1;
    }
    lumo_frame_state_reset(&g.fs);
    // Map rows are rounded up to 32, the same size saved later.
    const size_t map_size = (size_t)g.fs.i_mi_stride * (size_t)((mi_rows + 31) & ~31);
    memset(g.fs.p_seg_ids, 0, map_size);
    // what the primary reference frame provides: CDFs and the previous segment map
    const saved_frame_t *prev = nullptr;
    if (g.hdr.i_primary_ref_frame != LUMO_PRIMARY_REF_NONE)
        prev = static_cast<const saved_frame_t *>(
            g.slots.slot[g.hdr.i_ref_frame_idx[g.hdr.i_primary_ref_frame]].p_frame);
    // Start CDFs come from the primary reference, or the defaults for the base index.
    if (prev)
        lumo_cdf_load(&g.start_cdf, &prev->cdf);
    else
        lumo_cdf_init_default(&g.start_cdf, g.hdr.i_base_q_idx);
    // a previous map of another size reads as all zero
    g.fs.p_prev_seg_ids = prev && g.hdr.seg.b_enabled && prev->mi_cols == mi_cols && prev->mi_rows == mi_rows
                              ? prev->seg_ids.data()
                              : nullptr;
    // The drawing walk is reopened for each frame's header.
    lumo_syntax_tile_close(&g.tg);
    if (lumo_syntax_tile_open(&g.tg, &seq_, &g.hdr, &g.fs)) {
        *err = "tile context allocation failed";
        return false;
    }
    g.tg.mvpred = g.cfg.mv.pred;
    for (int p = 0; p < 3; p++) {
        lumo_syntax_lr_grid(&seq_, &g.hdr, p, &g.lr_cols[p], &g.lr_rows[p]);
        g.lr_units[p].assign((size_t)g.lr_cols[p] * g.lr_rows[p], lumo_lr_unit_t{});
        g.tg.p_lr_units[p] = g.lr_units[p].empty() ? nullptr : g.lr_units[p].data();
        g.tg.i_lr_cols[p] = g.lr_cols[p];
        out->lr_units[p] = g.tg.p_lr_units[p];
        out->lr_cols[p] = g.lr_cols[p], out->lr_rows[p] = g.lr_rows[p];
    }
    // Callbacks are optional, called before drawing and after coding.
    if (g.cfg.mv.begin_frame)
        g.cfg.mv.begin_frame(g.cfg.mv.opaque, &seq_, &g.hdr, &g.fs);
    // Decisions are drawn first, probes are masked with the drawn units, then the frame is coded.
    if (!g.generate(err))
        return false;
    g.mask_probes();
    if (!code(out, err))
        return false;
    if (g.cfg.mv.end_frame)
        g.cfg.mv.end_frame(g.cfg.mv.opaque, &seq_, &g.hdr, &g.fs);
    // keep what later frames read, then the decoder's slot update
    g.saved.emplace_back();
    saved_frame_t &sv = g.saved.back();
    sv.mi_cols = mi_cols, sv.mi_rows = mi_rows;
    lumo_cdf_copy(&sv.cdf, &g.end_cdf);
    // Without a map update, the frame keeps the previous map, or all zeros when none matched.
    if (g.hdr.seg.b_enabled && !g.hdr.seg.b_update_map)
        sv.seg_ids.assign(g.fs.p_prev_seg_ids ? g.fs.p_prev_seg_ids : g.fs.p_seg_ids,
                          (g.fs.p_prev_seg_ids ? g.fs.p_prev_seg_ids : g.fs.p_seg_ids) + map_size);
    else
        sv.seg_ids.assign(g.fs.p_seg_ids, g.fs.p_seg_ids + map_size);
    if (g.hdr.seg.b_enabled && !g.hdr.seg.b_update_map && !g.fs.p_prev_seg_ids)
        std::fill(sv.seg_ids.begin(), sv.seg_ids.end(), 0);
    // The slots that refresh get this frame's CDFs and saved data.
    lumo_ref_slots_update(&g.slots, &seq_, &g.hdr, &sv.cdf, &sv);
    // After a hidden frame the next frame continues the same temporal unit.
    g.tu_open = !g.hdr.b_show_frame;
    out->hdr = g.hdr;
    out->fs = &g.fs;
    g.frame_no++;
    return true;
}

// Resets the output's coding counters and agreement flags, then writes the tiles and assembles the
// unit.
bool generator_t::code(frame_t *out, std::string *err)
{
    impl_t &g = *p_;
    g.out = out;
    out->tu.clear();
    out->est_bits = out->exact_cost_bits = out->written_bits = 0;
    out->tile_bytes = 0, out->symbols = 0, out->passes_agree = out->cdfs_agree = 1;
    std::vector<uint8_t> tiles;
    std::vector<size_t> sizes;
    return g.write(err, &tiles, &sizes) && g.assemble(err, tiles, sizes);
}

lumo_frame_state_t *generator_t::state()
{
    return &p_->fs;
}

// IVF container: a 32-byte little-endian header (signature, version 0, header size 32, fourcc,
// size, rate 30 over 1, frame count), then each unit with a 4-byte size and an 8-byte timestamp
// equal to its index.
std::vector<uint8_t> ivf_file(int width, int height, const std::vector<std::vector<uint8_t>> &tus)
{
    std::vector<uint8_t> f;
    auto le = [&f](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            f.push_back((uint8_t)(v >> (8 * i)));
    };
    f.insert(f.end(), {'D', 'K', 'I', 'F'});
    le(0, 2), le(32, 2);
    f.insert(f.end(), {'A', 'V', '0', '1'});
    le((uint64_t)width, 2), le((uint64_t)height, 2), le(30, 4), le(1, 4), le(tus.size(), 4), le(0, 4);
    for (size_t i = 0; i < tus.size(); i++) {
        le(tus[i].size(), 4), le(i, 8);
        f.insert(f.end(), tus[i].begin(), tus[i].end());
    }
    return f;
}

} // namespace lumo_rs
