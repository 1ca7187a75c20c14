// Sequence header, uncompressed frame header, tile group framing and metadata OBUs.
#include "bitstream/obu.h"

#include <cstring>

#include "bitstream/level.h"
#include "common/log.h"
#include "common/picture.h"
#include "common/settings.h"

namespace {

// Builds and writes AV1 headers. lumo_frame_hdr_derive normalizes a requested frame header against
// the sequence header and the reference slots: it clamps values, forces fields the syntax implies
// and fills the derived block d. The write_* functions then emit the uncompressed header from
// those values alone, so derivation must run first. lumo_seq_hdr_init fills the sequence header
// from settings, and lumo_write_sequence_header writes it. The OBU functions frame headers, tile
// data and metadata between lumo_obu_begin and lumo_obu_end. lumo_write_frame_obus fixes the order
// for one frame.
constexpr int kSegFeatureBits[LUMO_SEG_LVL_MAX] = {8, 6, 6, 6, 6, 3, 0, 0};
// Features flagged 1 are clipped to ±kSegFeatureMax by derive_segmentation and written as su(1 +
// kSegFeatureBits), with one extra bit for the sign.
constexpr int kSegFeatureSigned[LUMO_SEG_LVL_MAX] = {1, 1, 1, 1, 1, 0, 0, 0};
// Each limit is 2^bits - 1 of its kSegFeatureBits entry. The last two features have 0 bits, so
// clip3(0, 0, v) forces their data to 0 and only their enable flag is coded.
constexpr int kSegFeatureMax[LUMO_SEG_LVL_MAX] = {255, 63, 63, 63, 63, 7, 0, 0};
// Loop-filter reference deltas without a primary reference: INTRA, LAST..ALTREF.
constexpr int8_t kDefaultLfRefDeltas[LUMO_TOTAL_REFS_PER_FRAME] = {1, 0, 0, 0, -1, 0, -1, -1};

// Global-motion magnitude and precision widths. gm_prec uses the ALPHA pair for parameters 2..5.
// For parameters 0..1 it uses the TRANS_ONLY pair in a translation model and the TRANS pair
// otherwise.
constexpr int GM_ABS_ALPHA_BITS = 12;
constexpr int GM_ALPHA_PREC_BITS = 15;
constexpr int GM_ABS_TRANS_ONLY_BITS = 9;
constexpr int GM_TRANS_ONLY_PREC_BITS = 3;
constexpr int GM_ABS_TRANS_BITS = 12;
constexpr int GM_TRANS_PREC_BITS = 6;

// Argument order is lo, hi, value; every caller passes the bounds first.
int clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Smallest k with (blk << k) >= target.
int tile_log2(int blk, int target)
{
    // Example: tile_log2(1, 5) is 3, because 1 << 3 = 8 is the first power not below 5. A target
    // at or below blk gives 0.
    int k = 0;
    while ((blk << k) < target)
        k++;
    return k;
}

// Index of the highest set bit: 8 gives 3, 7 gives 2, and 0 gives -1.
int floor_log2(uint32_t v)
{
    int n = -1;
    while (v) {
        v >>= 1;
        n++;
    }
    return n;
}

// Signed distance a - b on the circle of 2^i_order_hint_bits hint values. With 7 bits m is 64; a =
// 2, b = 126 gives diff -124, whose low six bits are 4 and bit 6 is 0, so 2 is 4 frames after 126.
int rel_dist(const lumo_seq_hdr_t *seq, int a, int b)
{
    // With order hints off every distance is 0, so no reference counts as past or future.
    if (!seq->b_enable_order_hint)
        return 0;
    const int diff = a - b;
    const int m = 1 << (seq->i_order_hint_bits - 1);
    return (diff & (m - 1)) - (diff & m);
}

// Identity warp: i % 3 == 2 picks parameters 2 and 5, the diagonal terms, which get 1 <<
// LUMO_WARPEDMODEL_PREC_BITS; the rest are 0.
void gm_default(int32_t *p)
{
    for (int i = 0; i < 6; i++)
        p[i] = (i % 3 == 2) ? 1 << LUMO_WARPEDMODEL_PREC_BITS : 0;
}

// Coding shape of one global-motion parameter. abs_bits bounds the coded magnitude, and prec_diff
// is the shift from warp precision to coded precision. round removes the identity value of a
// diagonal term at warp precision, and sub removes it at coded precision.
struct gm_prec_t {
    int abs_bits, prec_diff, round, sub;
};

gm_prec_t gm_prec(int type, int idx, int b_hp)
{
    int abs_bits = GM_ABS_ALPHA_BITS, prec_bits = GM_ALPHA_PREC_BITS;
    if (idx < 2) {
        if (type == LUMO_WM_TRANSLATION) {
            // Without high-precision motion vectors, a pure translation loses one bit of range and
            // one of precision.
            abs_bits = GM_ABS_TRANS_ONLY_BITS - !b_hp;
            prec_bits = GM_TRANS_ONLY_PREC_BITS - !b_hp;
        } else {
            abs_bits = GM_ABS_TRANS_BITS;
            prec_bits = GM_TRANS_PREC_BITS;
        }
    }
    gm_prec_t g;
    g.abs_bits = abs_bits;
    g.prec_diff = LUMO_WARPEDMODEL_PREC_BITS - prec_bits;
    // Only the diagonal terms, idx 2 and 5, are coded as an offset from one.
    g.round = (idx % 3) == 2 ? 1 << LUMO_WARPEDMODEL_PREC_BITS : 0;
    g.sub = (idx % 3) == 2 ? 1 << prec_bits : 0;
    return g;
}

// ---- derivation helpers ----

int derive_tiles(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq)
{
    // Derives the superblock grid from the mi size that derive_frame_flags set. It then normalizes
    // or checks the tile layout against the width, area and count limits, and fills the mi start
    // arrays. Returns -1 when the layout cannot be coded.
    lumo_frame_derived_t *d = &h->d;
    lumo_tile_info_t *t = &h->tile;
    const int sb128 = seq->b_use_128x128_superblock;
    // sb_shift is log2 of mi units per superblock (16 for 64x64, 32 for 128x128). sb_size is log2
    // of the superblock width in pixels, since an mi unit is 4 pixels.
    const int sb_shift = sb128 ? 5 : 4;
    const int sb_size = sb_shift + 2;
    // Example: 1920x1080 gives 480 x 270 mi units, so 64x64 superblocks form a 30 x 17 grid with a
    // partial last row.
    d->i_sb_cols = sb128 ? (d->i_mi_cols + 31) >> 5 : (d->i_mi_cols + 15) >> 4;
    d->i_sb_rows = sb128 ? (d->i_mi_rows + 31) >> 5 : (d->i_mi_rows + 15) >> 4;
    const int sb_cols = d->i_sb_cols, sb_rows = d->i_sb_rows;
    const int max_w_sb = LUMO_MAX_TILE_WIDTH >> sb_size;
    int max_area_sb = LUMO_MAX_TILE_AREA >> (2 * sb_size);
    // The column count must be large enough that no tile exceeds the maximum width. It is capped
    // at one column per superblock or the column limit.
    const int min_log2_cols = tile_log2(max_w_sb, sb_cols);
    const int max_log2_cols = tile_log2(1, sb_cols < LUMO_MAX_TILE_COLS ? sb_cols : LUMO_MAX_TILE_COLS);
    const int max_log2_rows = tile_log2(1, sb_rows < LUMO_MAX_TILE_ROWS ? sb_rows : LUMO_MAX_TILE_ROWS);
    // The fewest tiles, as log2, that meet both the width rule and the area rule. The rows must
    // make up whatever the columns do not.
    const int min_log2_tiles = min_log2_cols > tile_log2(max_area_sb, sb_rows * sb_cols)
                                   ? min_log2_cols
                                   : tile_log2(max_area_sb, sb_rows * sb_cols);
    if (t->b_uniform) {
        t->i_cols_log2 = clip3(min_log2_cols, max_log2_cols, t->i_cols_log2);
        // Tile width uses ceiling division, so the count can fall short of 1 << log2. 30 columns
        // at log2 2 give width 8 and starts 0, 8, 16, 24, i.e. four tiles. 17 rows at log2 3 give
        // height 3 and only six rows.
        const int w_sb = (sb_cols + (1 << t->i_cols_log2) - 1) >> t->i_cols_log2;
        int i = 0;
        for (int s = 0; s < sb_cols; s += w_sb)
            t->i_col_start_sb[i++] = s;
        t->i_col_start_sb[i] = sb_cols;
        t->i_cols = i;
        const int min_log2_rows = min_log2_tiles - t->i_cols_log2 > 0 ? min_log2_tiles - t->i_cols_log2 : 0;
        // The upper bound is raised to at least the lower one, so clip3 never gets an empty range.
        t->i_rows_log2 = clip3(min_log2_rows, max_log2_rows > min_log2_rows ? max_log2_rows : min_log2_rows,
                               t->i_rows_log2);
        const int h_sb = (sb_rows + (1 << t->i_rows_log2) - 1) >> t->i_rows_log2;
        i = 0;
        for (int s = 0; s < sb_rows; s += h_sb)
            t->i_row_start_sb[i++] = s;
        t->i_row_start_sb[i] = sb_rows;
        t->i_rows = i;
        // This is checked after both splits because the area limit depends on width times height.
        if (w_sb > max_w_sb || w_sb * h_sb > max_area_sb) {
            lumo_log(stderr, "Tile grid exceeds the AV1 tile size limits\n");
            return -1;
        }
    } else {
        // Explicit starts must begin at 0 and end exactly at the superblock grid; otherwise tiles
        // would miss or overrun the frame.
        if (t->i_cols < 1 || t->i_cols > LUMO_MAX_TILE_COLS || t->i_rows < 1 ||
            t->i_rows > LUMO_MAX_TILE_ROWS || t->i_col_start_sb[0] != 0 || t->i_row_start_sb[0] != 0 ||
            t->i_col_start_sb[t->i_cols] != sb_cols || t->i_row_start_sb[t->i_rows] != sb_rows) {
            lumo_log(stderr, "Explicit tile sizes do not cover the frame\n");
            return -1;
        }
        int widest = 0;
        for (int i = 0; i < t->i_cols; i++) {
            const int w = t->i_col_start_sb[i + 1] - t->i_col_start_sb[i];
            if (w < 1 || w > max_w_sb) {
                lumo_log(stderr, "Explicit tile width %d out of range\n", w);
                return -1;
            }
            widest = w > widest ? w : widest;
        }
        // Explicit layouts use a tighter area budget: the frame area shifted right by
        // min_log2_tiles + 1 when more than one tile is required, otherwise the whole frame.
        // write_tile_info derives the same bound, so both agree on the ns() ranges.
        max_area_sb = min_log2_tiles > 0 ? (sb_rows * sb_cols) >> (min_log2_tiles + 1) : sb_rows * sb_cols;
        // Heights are then bounded by that area divided by the widest tile, never below one
        // superblock.
        const int max_h_sb = max_area_sb / widest > 1 ? max_area_sb / widest : 1;
        for (int i = 0; i < t->i_rows; i++) {
            const int hh = t->i_row_start_sb[i + 1] - t->i_row_start_sb[i];
            if (hh < 1 || hh > max_h_sb) {
                lumo_log(stderr, "Explicit tile height %d out of range\n", hh);
                return -1;
            }
        }
        // Log2 of the tile counts, rounded up, sets the bit width of context_update_tile_id in
        // write_tile_info.
        t->i_cols_log2 = tile_log2(1, t->i_cols);
        t->i_rows_log2 = tile_log2(1, t->i_rows);
    }
    // Superblock starts become mi starts. The closing entry is the exact mi extent, so a partial
    // last superblock is not overcounted.
    for (int i = 0; i <= t->i_cols; i++)
        d->i_mi_col_starts[i] = i < t->i_cols ? t->i_col_start_sb[i] << sb_shift : d->i_mi_cols;
    for (int i = 0; i <= t->i_rows; i++)
        d->i_mi_row_starts[i] = i < t->i_rows ? t->i_row_start_sb[i] << sb_shift : d->i_mi_rows;
    const int n = t->i_cols * t->i_rows;
    // A single tile codes no context_update_tile_id, so it must be 0.
    if (t->i_cols_log2 == 0 && t->i_rows_log2 == 0)
        t->i_context_update_tile_id = 0;
    if (t->i_context_update_tile_id < 0 || t->i_context_update_tile_id >= n) {
        lumo_log(stderr, "context_update_tile_id %d out of range\n", t->i_context_update_tile_id);
        return -1;
    }
    // Values outside 0..4 become 4. 0 is kept so lumo_obu_frame can pick the smallest width that
    // fits.
    if (t->i_tile_size_bytes < 0 || t->i_tile_size_bytes > 4)
        t->i_tile_size_bytes = 4;
    return 0;
}

// Normalizes segmentation against what the syntax will code and against the features saved in the
// primary reference's slot. It then derives the highest segment with an active feature, and
// whether segment ids are read before the skip flag.
void derive_segmentation(lumo_frame_hdr_t *h, const lumo_ref_slot_t *prev)
{
    lumo_segmentation_t *s = &h->seg;
    lumo_frame_derived_t *d = &h->d;
    // Disabled segmentation codes nothing, so every flag and feature is cleared for the slot save
    // and the quantizer loop.
    if (!s->b_enabled) {
        s->b_update_map = s->b_temporal_update = s->b_update_data = 0;
        memset(s->b_feature_enabled, 0, sizeof(s->b_feature_enabled));
        memset(s->i_feature_data, 0, sizeof(s->i_feature_data));
    } else {
        // Without a primary reference the three update flags are not coded and the decoder takes
        // 1, 0, 1, so they are forced to match.
        if (h->i_primary_ref_frame == LUMO_PRIMARY_REF_NONE) {
            s->b_update_map = 1;
            s->b_temporal_update = 0;
            s->b_update_data = 1;
        }
        if (!s->b_update_map)
            s->b_temporal_update = 0;
        if (!s->b_update_data) {
            // Unchanged data inherits the enable flags and values saved in the primary reference's
            // slot.
            if (prev) {
                memcpy(s->b_feature_enabled, prev->b_feature_enabled, sizeof(s->b_feature_enabled));
                memcpy(s->i_feature_data, prev->i_feature_data, sizeof(s->i_feature_data));
            }
        } else {
            for (int i = 0; i < LUMO_MAX_SEGMENTS; i++)
                for (int j = 0; j < LUMO_SEG_LVL_MAX; j++) {
                    // Enable flags become 0 or 1 because write_segmentation codes each as one bit.
                    s->b_feature_enabled[i][j] = s->b_feature_enabled[i][j] ? 1 : 0;
                    const int lim = kSegFeatureMax[j];
                    int v = s->b_feature_enabled[i][j] ? s->i_feature_data[i][j] : 0;
                    v = kSegFeatureSigned[j] ? clip3(-lim, lim, v) : clip3(0, lim, v);
                    s->i_feature_data[i][j] = (int16_t)v;
                }
        }
    }
    // Both values are recomputed from the final flags. An enabled feature index at or past
    // LUMO_SEG_LVL_REF_FRAME marks pre-skip.
    d->i_last_active_seg_id = 0;
    d->b_seg_id_pre_skip = 0;
    for (int i = 0; i < LUMO_MAX_SEGMENTS; i++)
        for (int j = 0; j < LUMO_SEG_LVL_MAX; j++)
            if (s->b_feature_enabled[i][j]) {
                d->i_last_active_seg_id = i;
                if (j >= LUMO_SEG_LVL_REF_FRAME)
                    d->b_seg_id_pre_skip = 1;
            }
}

// Clamps quantizer fields to their coded ranges and derives each segment's qindex and lossless
// state. It then clears delta-q and delta-lf fields the syntax forbids. derive_loop_filter and
// derive_cdef_lr read the lossless flags set here.
void derive_quant(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq)
{
    lumo_frame_derived_t *d = &h->d;
    h->i_base_q_idx = clip3(0, 255, h->i_base_q_idx);
    // Deltas are coded as su(1 + 6), so the range is -64..63.
    h->i_delta_q_y_dc = clip3(-64, 63, h->i_delta_q_y_dc);
    if (seq->b_mono_chrome) {
        h->i_delta_q_u_dc = h->i_delta_q_u_ac = h->i_delta_q_v_dc = h->i_delta_q_v_ac = 0;
    } else {
        h->i_delta_q_u_dc = clip3(-64, 63, h->i_delta_q_u_dc);
        h->i_delta_q_u_ac = clip3(-64, 63, h->i_delta_q_u_ac);
        // With shared U and V deltas only U is written, and the decoder copies it to V.
        if (!seq->b_separate_uv_delta_q) {
            h->i_delta_q_v_dc = h->i_delta_q_u_dc;
            h->i_delta_q_v_ac = h->i_delta_q_u_ac;
        } else {
            h->i_delta_q_v_dc = clip3(-64, 63, h->i_delta_q_v_dc);
            h->i_delta_q_v_ac = clip3(-64, 63, h->i_delta_q_v_ac);
        }
    }
    if (h->b_using_qmatrix) {
        h->i_qm_y &= 15;
        h->i_qm_u &= 15;
        // Without separate deltas only qm_u is coded, and the decoder reuses it for V.
        h->i_qm_v = seq->b_separate_uv_delta_q ? h->i_qm_v & 15 : h->i_qm_u;
    }
    // The frame counts as coded lossless only if every segment is. Base qindex 0 with segment 1
    // adding ALT_Q 10 gives qindex 10 there, so b_coded_lossless drops to 0.
    d->b_coded_lossless = 1;
    for (int s = 0; s < LUMO_MAX_SEGMENTS; s++) {
        int q = h->i_base_q_idx;
        if (h->seg.b_enabled && h->seg.b_feature_enabled[s][LUMO_SEG_LVL_ALT_Q])
            q = clip3(0, 255, q + h->seg.i_feature_data[s][LUMO_SEG_LVL_ALT_Q]);
        d->i_seg_qindex[s] = q;
        d->b_lossless[s] = q == 0 && h->i_delta_q_y_dc == 0 && h->i_delta_q_u_ac == 0 &&
                           h->i_delta_q_u_dc == 0 && h->i_delta_q_v_ac == 0 && h->i_delta_q_v_dc == 0;
        if (!d->b_lossless[s])
            d->b_coded_lossless = 0;
    }
    // write_frame_size always codes use_superres 0, so the upscaled width equals the frame width
    // and all-lossless reduces to coded-lossless.
    d->b_all_lossless = d->b_coded_lossless;
    // Block quantiser deltas are not allowed in a lossless frame, and are not coded at qindex 0.
    if (h->i_base_q_idx == 0 || d->b_coded_lossless)
        h->b_delta_q_present = 0;
    h->i_delta_q_res = h->b_delta_q_present ? h->i_delta_q_res & 3 : 0;
    // delta_lf is coded only after delta_q, and never with intra block copy.
    if (!h->b_delta_q_present || h->b_allow_intrabc)
        h->b_delta_lf_present = 0;
    if (!h->b_delta_lf_present) {
        h->i_delta_lf_res = 0;
        h->b_delta_lf_multi = 0;
    }
    h->i_delta_lf_res &= 3;
    // Number of loop-filter deltas per block: none, one shared, or with multi 2 for monochrome and
    // 4 with chroma.
    d->i_delta_lf_count = !h->b_delta_lf_present ? 0 : !h->b_delta_lf_multi ? 1 : seq->b_mono_chrome ? 2 : 4;
}

// Normalizes the loop filter and works out whether any delta differs from the primary reference's,
// since write_loop_filter codes only the deltas that differ.
void derive_loop_filter(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq)
{
    lumo_frame_derived_t *d = &h->d;
    lumo_loop_filter_t *lf = &h->lf;
    d->b_lf_delta_update = 0;
    // Lossless and intra-block-copy frames code no loop-filter syntax. The decoder then uses zero
    // levels and the default deltas, which are what get stored for the slot.
    if (d->b_coded_lossless || h->b_allow_intrabc) {
        for (int i = 0; i < 4; i++)
            lf->i_level[i] = 0;
        lf->b_delta_enabled = 0;
        memcpy(lf->i_ref_deltas, kDefaultLfRefDeltas, sizeof(lf->i_ref_deltas));
        lf->i_mode_deltas[0] = lf->i_mode_deltas[1] = 0;
        return;
    }
    for (int i = 0; i < 4; i++)
        lf->i_level[i] = clip3(0, LUMO_MAX_LOOP_FILTER, lf->i_level[i]);
    // The chroma levels are coded only when chroma is present and a luma level is nonzero.
    if (seq->b_mono_chrome || (!lf->i_level[0] && !lf->i_level[1]))
        lf->i_level[2] = lf->i_level[3] = 0;
    lf->i_sharpness &= 7;
    if (!lf->b_delta_enabled) {
        // Nothing is sent: the loaded deltas stay in force (and are saved with the frame).
        memcpy(lf->i_ref_deltas, d->i_prev_lf_ref_deltas, sizeof(lf->i_ref_deltas));
        memcpy(lf->i_mode_deltas, d->i_prev_lf_mode_deltas, sizeof(lf->i_mode_deltas));
        return;
    }
    // Deltas are coded su(1 + 6), so -64..63. Any difference from the loaded value sets the update
    // flag.
    for (int i = 0; i < LUMO_TOTAL_REFS_PER_FRAME; i++) {
        lf->i_ref_deltas[i] = (int8_t)clip3(-64, 63, lf->i_ref_deltas[i]);
        d->b_lf_delta_update |= lf->i_ref_deltas[i] != d->i_prev_lf_ref_deltas[i];
    }
    for (int i = 0; i < 2; i++) {
        lf->i_mode_deltas[i] = (int8_t)clip3(-64, 63, lf->i_mode_deltas[i]);
        d->b_lf_delta_update |= lf->i_mode_deltas[i] != d->i_prev_lf_mode_deltas[i];
    }
}

// Normalizes CDEF and loop restoration to their coded forms and records whether any plane uses
// restoration.
void derive_cdef_lr(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq)
{
    lumo_frame_derived_t *d = &h->d;
    lumo_cdef_t *c = &h->cdef;
    // No CDEF syntax is coded in these cases. The zeroed record with damping 3 and one zero
    // strength is what the decoder assumes.
    if (d->b_coded_lossless || h->b_allow_intrabc || !seq->b_enable_cdef) {
        memset(c, 0, sizeof(*c));
        c->i_damping = 3;
    } else {
        c->i_damping = clip3(3, 6, c->i_damping);
        c->i_bits &= 3;
        for (int i = 0; i < 8; i++) {
            // Only the first 1 << i_bits strength sets are coded; the rest are cleared.
            const int used = i < (1 << c->i_bits);
            c->i_y_pri[i] = used ? c->i_y_pri[i] & 15 : 0;
            c->i_uv_pri[i] = used && !seq->b_mono_chrome ? c->i_uv_pri[i] & 15 : 0;
            // Secondary strength is coded in 2 bits where code 3 means 4. So a request of 3
            // becomes 4, and write_cdef maps 4 back to code 3.
            c->i_y_sec[i] = used ? (c->i_y_sec[i] >= 3 ? 4 : c->i_y_sec[i]) : 0;
            c->i_uv_sec[i] = used && !seq->b_mono_chrome ? (c->i_uv_sec[i] >= 3 ? 4 : c->i_uv_sec[i]) : 0;
        }
    }
    lumo_lr_t *lr = &h->lr;
    d->b_uses_lr = 0;
    // Restoration is off for all-lossless and intra-block-copy frames, and whenever the sequence
    // disables it.
    if (d->b_all_lossless || h->b_allow_intrabc || !seq->b_enable_restoration) {
        lr->i_type[0] = lr->i_type[1] = lr->i_type[2] = LUMO_RESTORE_NONE;
        return;
    }
    int chroma = 0;
    for (int p = 0; p < 3; p++) {
        if (p > 0 && seq->b_mono_chrome)
            lr->i_type[p] = LUMO_RESTORE_NONE;
        lr->i_type[p] &= 3;
        if (lr->i_type[p] != LUMO_RESTORE_NONE) {
            d->b_uses_lr = 1;
            chroma |= p > 0;
        }
    }
    if (!d->b_uses_lr)
        return;
    // Unit size is rounded down to 64, 128 or 256 and then raised to the superblock size, because
    // with 128x128 superblocks only shifts of 1 or 2 are coded. For example, a request of 100
    // becomes 64, then 128.
    const int min_unit = seq->b_use_128x128_superblock ? 128 : 64;
    lr->i_unit_size = lr->i_unit_size >= 256 ? 256 : lr->i_unit_size >= 128 ? 128 : 64;
    if (lr->i_unit_size < min_unit)
        lr->i_unit_size = min_unit;
    // The chroma unit shift is coded only for 4:2:0 with a chroma plane restored.
    lr->i_uv_shift = seq->i_subsampling_x && seq->i_subsampling_y && chroma ? lr->i_uv_shift & 1 : 0;
}

// Chooses the two skip-mode references. It takes the nearest past and nearest future reference, or
// the two nearest past ones when no future reference exists. The pair is stored as reference-frame
// numbers, smaller first.
void derive_skip_mode(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs)
{
    lumo_frame_derived_t *d = &h->d;
    d->b_skip_mode_allowed = 0;
    d->i_skip_mode_frame[0] = d->i_skip_mode_frame[1] = 0;
    // Skip mode needs an inter frame, compound prediction and order hints.
    if (!d->b_frame_is_intra && h->b_reference_select && seq->b_enable_order_hint) {
        int fwd = -1, bwd = -1, fwd_hint = 0, bwd_hint = 0;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            const int rh = refs->slot[h->i_ref_frame_idx[i]].i_order_hint;
            // A negative distance means the reference precedes the current frame. Among past
            // references the latest hint wins; among later ones the earliest wins.
            if (rel_dist(seq, rh, h->i_order_hint) < 0) {
                if (fwd < 0 || rel_dist(seq, rh, fwd_hint) > 0) {
                    fwd = i;
                    fwd_hint = rh;
                }
            } else if (rel_dist(seq, rh, h->i_order_hint) > 0) {
                if (bwd < 0 || rel_dist(seq, rh, bwd_hint) < 0) {
                    bwd = i;
                    bwd_hint = rh;
                }
            }
        }
        if (fwd >= 0 && bwd >= 0) {
            d->b_skip_mode_allowed = 1;
            // Example: a past reference at list index 3 and a future one at index 4 give
            // LUMO_LAST_FRAME + 3 and LUMO_LAST_FRAME + 4.
            d->i_skip_mode_frame[0] = LUMO_LAST_FRAME + (fwd < bwd ? fwd : bwd);
            d->i_skip_mode_frame[1] = LUMO_LAST_FRAME + (fwd < bwd ? bwd : fwd);
        } else if (fwd >= 0) {
            int fwd2 = -1, fwd2_hint = 0;
            for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
                const int rh = refs->slot[h->i_ref_frame_idx[i]].i_order_hint;
                if (rel_dist(seq, rh, fwd_hint) < 0 && (fwd2 < 0 || rel_dist(seq, rh, fwd2_hint) > 0)) {
                    fwd2 = i;
                    fwd2_hint = rh;
                }
            }
            if (fwd2 >= 0) {
                d->b_skip_mode_allowed = 1;
                d->i_skip_mode_frame[0] = LUMO_LAST_FRAME + (fwd < fwd2 ? fwd : fwd2);
                d->i_skip_mode_frame[1] = LUMO_LAST_FRAME + (fwd < fwd2 ? fwd2 : fwd);
            }
        }
    }
    // skip_mode_present is coded only when skip mode is allowed, so otherwise it must be 0.
    if (!d->b_skip_mode_allowed)
        h->b_skip_mode_present = 0;
}

// Resets global motion that cannot be coded. It snaps each coded parameter to the value a decoder
// rebuilds, so both sides warp with the same model.
void derive_global_motion(lumo_frame_hdr_t *h)
{
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++) {
        lumo_gm_t *g = &h->gm[r];
        // Index 0 is INTRA, and intra frames code no global motion. Types outside identity..affine
        // also fall back to identity.
        if (r == 0 || h->d.b_frame_is_intra || g->i_type <= LUMO_WM_IDENTITY || g->i_type > LUMO_WM_AFFINE) {
            g->i_type = LUMO_WM_IDENTITY;
            gm_default(g->i_params);
            continue;
        }
        int32_t def[6];
        gm_default(def);
        // A translation codes only parameters 0 and 1, so the other four stay at identity.
        if (g->i_type == LUMO_WM_TRANSLATION)
            for (int i = 2; i < 6; i++)
                g->i_params[i] = def[i];
        // Snap every coded parameter to what the decoder reconstructs.
        for (int i = 0; i < 6; i++) {
            if (i >= 2 && g->i_type == LUMO_WM_TRANSLATION)
                break;
            if (i >= 4 && g->i_type == LUMO_WM_ROTZOOM)
                break;
            const gm_prec_t p = gm_prec(g->i_type, i, h->b_allow_high_precision_mv);
            const int mx = 1 << p.abs_bits;
            // Remove the identity offset and shift to coded precision with floor rounding. Then
            // clip to ±2^abs_bits and scale back, so bits below the coded precision are lost.
            const int v = clip3(-mx, mx, (g->i_params[i] - p.round) >> p.prec_diff);
            g->i_params[i] = (int32_t)((int64_t)v * (1 << p.prec_diff) + p.round);
        }
        // Rotation-zoom codes only parameters 2 and 3. The decoder derives 4 as -3 and 5 as 2, so
        // they are mirrored here.
        if (g->i_type == LUMO_WM_ROTZOOM) {
            g->i_params[4] = -g->i_params[3];
            g->i_params[5] = g->i_params[2];
        }
    }
}

// Checks that values rise strictly; zero or one point always passes.
int points_increasing(const uint8_t *v, int n)
{
    for (int i = 1; i < n; i++)
        if (v[i] <= v[i - 1])
            return 0;
    return 1;
}

// Normalizes film-grain parameters to what write_film_grain codes and fills the derived copy saved
// with the frame. Reusing a reference's parameters copies them and replaces only the seed. Returns
// -1 for an invalid reuse slot or invalid scaling points.
int derive_film_grain(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs)
{
    lumo_film_grain_t *f = &h->fg;
    lumo_frame_derived_t *d = &h->d;
    // Grain is coded only for shown or showable frames and applies only when requested. Otherwise
    // both copies are zeroed.
    if (!seq->b_film_grain_params_present || (!h->b_show_frame && !h->b_showable_frame) ||
        !f->b_apply_grain) {
        memset(f, 0, sizeof(*f));
        memset(&d->fg, 0, sizeof(d->fg));
        return 0;
    }
    f->i_grain_seed &= 0xFFFF;
    // update_grain is coded only for inter frames; every other frame type sends new parameters.
    if (h->i_frame_type != LUMO_INTER_FRAME)
        f->b_update_grain = 1;
    if (!f->b_update_grain) {
        int ok = 0;
        // The reused slot must be one of this frame's seven reference slots.
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
            ok |= h->i_ref_frame_idx[i] == f->i_film_grain_params_ref_idx;
        if (!ok || f->i_film_grain_params_ref_idx < 0 || f->i_film_grain_params_ref_idx > 7) {
            lumo_log(stderr, "Film grain reuses slot %d, which is not a reference\n",
                     f->i_film_grain_params_ref_idx);
            return -1;
        }
        d->fg = refs->slot[f->i_film_grain_params_ref_idx].fg;
        d->fg.i_grain_seed = f->i_grain_seed;
        return 0;
    }
    const int sub420 = seq->i_subsampling_x && seq->i_subsampling_y;
    if (seq->b_mono_chrome)
        f->b_chroma_scaling_from_luma = 0;
    // In these cases the chroma point lists are not coded, so they are emptied to match
    // write_film_grain.
    if (seq->b_mono_chrome || f->b_chroma_scaling_from_luma || (sub420 && f->i_num_y_points == 0))
        f->i_num_cb_points = f->i_num_cr_points = 0;
    // Point counts are bounded at 14 luma and 10 per chroma plane, and values must rise strictly.
    // 4:2:0 needs both chroma lists empty or both non-empty.
    if (f->i_num_y_points < 0 || f->i_num_y_points > 14 || f->i_num_cb_points < 0 ||
        f->i_num_cb_points > 10 || f->i_num_cr_points < 0 || f->i_num_cr_points > 10 ||
        !points_increasing(f->i_point_y_value, f->i_num_y_points) ||
        !points_increasing(f->i_point_cb_value, f->i_num_cb_points) ||
        !points_increasing(f->i_point_cr_value, f->i_num_cr_points) ||
        (sub420 && (f->i_num_cb_points == 0) != (f->i_num_cr_points == 0))) {
        lumo_log(stderr, "Film grain scaling points are not valid\n");
        return -1;
    }
    // Each field is masked to the width write_film_grain codes it with.
    f->i_grain_scaling_minus_8 &= 3;
    f->i_ar_coeff_lag &= 3;
    f->i_ar_coeff_shift_minus_6 &= 3;
    f->i_grain_scale_shift &= 3;
    f->i_cb_mult &= 255;
    f->i_cb_luma_mult &= 255;
    f->i_cb_offset &= 511;
    f->i_cr_mult &= 255;
    f->i_cr_luma_mult &= 255;
    f->i_cr_offset &= 511;
    d->fg = *f;
    return 0;
}

// set_frame_refs of AV1: the ref_frame_idx a decoder computes from LAST and GOLDEN.
void set_frame_refs(const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs, int order_hint, int last_idx,
                    int gold_idx, int *idx)
{
    // Mirrors the decoder's derivation of the seven reference slots from LAST and GOLDEN alone.
    // derive_refs compares its result with the real list to decide whether short signalling is
    // usable. used marks slots already assigned.
    int used[8] = {};
    int shifted[8];
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
        idx[i] = -1;
    idx[0] = last_idx;
    idx[LUMO_GOLDEN_FRAME - 1] = gold_idx;
    used[last_idx] = used[gold_idx] = 1;
    // shifted places every slot on a scale where cur is the current frame. With 7 hint bits cur is
    // 64, a slot two frames back is 62, and one three frames ahead is 67.
    const int cur = 1 << (seq->i_order_hint_bits - 1);
    for (int i = 0; i < 8; i++)
        shifted[i] = cur + rel_dist(seq, refs->slot[i].i_order_hint, order_hint);
    // Picks the largest shifted hint at or after cur; ties go to the higher slot because of >=.
    auto latest_backward = [&]() {
        int ref = -1, best = 0;
        for (int i = 0; i < 8; i++)
            if (!used[i] && shifted[i] >= cur && (ref < 0 || shifted[i] >= best)) {
                ref = i;
                best = shifted[i];
            }
        return ref;
    };
    // Picks the smallest hint at or after cur; strict < keeps the lower slot on ties.
    auto earliest_backward = [&]() {
        int ref = -1, best = 0;
        for (int i = 0; i < 8; i++)
            if (!used[i] && shifted[i] >= cur && (ref < 0 || shifted[i] < best)) {
                ref = i;
                best = shifted[i];
            }
        return ref;
    };
    auto latest_forward = [&]() {
        int ref = -1, best = 0;
        for (int i = 0; i < 8; i++)
            if (!used[i] && shifted[i] < cur && (ref < 0 || shifted[i] >= best)) {
                ref = i;
                best = shifted[i];
            }
        return ref;
    };
    // ALTREF takes the farthest future frame, then BWDREF and ALTREF2 take the nearest remaining
    // ones.
    int r = latest_backward();
    if (r >= 0) {
        idx[LUMO_ALTREF_FRAME - 1] = r;
        used[r] = 1;
    }
    r = earliest_backward();
    if (r >= 0) {
        idx[LUMO_BWDREF_FRAME - 1] = r;
        used[r] = 1;
    }
    r = earliest_backward();
    if (r >= 0) {
        idx[LUMO_ALTREF2_FRAME - 1] = r;
        used[r] = 1;
    }
    // The remaining entries, in this order, take the latest past frames still unused.
    static constexpr int kList[5] = {LUMO_LAST2_FRAME, LUMO_LAST3_FRAME, LUMO_BWDREF_FRAME,
                                     LUMO_ALTREF2_FRAME, LUMO_ALTREF_FRAME};
    for (int i = 0; i < 5; i++)
        if (idx[kList[i] - 1] < 0) {
            r = latest_forward();
            if (r >= 0) {
                idx[kList[i] - 1] = r;
                used[r] = 1;
            }
        }
    // Any entry still unset gets the slot with the earliest hint, whether used or not; ties keep
    // the lowest slot.
    r = -1;
    int best = 0;
    for (int i = 0; i < 8; i++)
        if (r < 0 || shifted[i] < best) {
            r = i;
            best = shifted[i];
        }
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
        if (idx[i] < 0)
            idx[i] = r;
    // Conformance also asks LAST and GOLDEN to lie in the past.
    if (shifted[last_idx] >= cur || shifted[gold_idx] >= cur)
        idx[0] = -1;
}

// A shown existing frame copies its type, order hint and sizes from the slot. Showing a key frame
// again refreshes every slot, while other types refresh none.
int derive_show_existing(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs)
{
    const int idx = h->i_frame_to_show_map_idx;
    // The slot must hold a valid frame that was marked showable.
    if (idx < 0 || idx > 7 || !refs->slot[idx].b_valid || !refs->slot[idx].b_showable) {
        lumo_log(stderr, "Show-existing frame of slot %d, which holds no showable frame\n", idx);
        return -1;
    }
    const lumo_ref_slot_t *s = &refs->slot[idx];
    h->i_frame_type = s->i_frame_type;
    h->b_show_frame = 1;
    h->i_refresh_frame_flags = s->i_frame_type == LUMO_KEY_FRAME ? 0xFF : 0;
    h->i_order_hint = s->i_order_hint;
    memset(&h->d, 0, sizeof(h->d));
    h->d.i_frame_width = s->i_frame_width;
    h->d.i_frame_height = s->i_frame_height;
    h->d.i_render_width = s->i_render_width;
    h->d.i_render_height = s->i_render_height;
    h->d.i_mi_cols = s->i_mi_cols;
    h->d.i_mi_rows = s->i_mi_rows;
    if (seq->b_film_grain_params_present)
        h->d.fg = s->fg;
    return 0;
}

// Checks the seven reference slots and records their order hints and sign bias. It keeps short
// signalling only when the decoder's derivation matches, and records the reference sizes. It also
// finds the first reference whose frame and render sizes match, for frame_size_with_refs.
int derive_refs(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs)
{
    lumo_frame_derived_t *d = &h->d;
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
        const int s = h->i_ref_frame_idx[i];
        if (s < 0 || s > 7 || !refs->slot[s].b_valid) {
            lumo_log(stderr, "Reference %d points to slot %d, which holds no frame\n", i + 1, s);
            return -1;
        }
        d->i_order_hints[LUMO_LAST_FRAME + i] = refs->slot[s].i_order_hint;
        // Sign bias is 1 for references later than the current frame in display order.
        d->b_ref_frame_sign_bias[LUMO_LAST_FRAME + i] =
            seq->b_enable_order_hint && rel_dist(seq, refs->slot[s].i_order_hint, h->i_order_hint) > 0;
    }
    if (h->b_frame_refs_short_signaling) {
        int idx[LUMO_REFS_PER_FRAME];
        // Short signalling depends on order hints; without them it is turned off.
        int same = seq->b_enable_order_hint;
        if (same) {
            set_frame_refs(seq, refs, h->i_order_hint, h->i_ref_frame_idx[0], h->i_ref_frame_idx[3], idx);
            for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
                same &= idx[i] == h->i_ref_frame_idx[i];
        }
        // Short signalling only when the decoder derives exactly the references we use.
        h->b_frame_refs_short_signaling = same;
    }
    // An out-of-range primary reference falls back to none.
    if (h->i_primary_ref_frame != LUMO_PRIMARY_REF_NONE &&
        (h->i_primary_ref_frame < 0 || h->i_primary_ref_frame >= LUMO_REFS_PER_FRAME))
        h->i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
        const lumo_ref_slot_t *s = &refs->slot[h->i_ref_frame_idx[i] & 7];
        d->i_ref_width[LUMO_LAST_FRAME + i] = s->i_frame_width;
        d->i_ref_height[LUMO_LAST_FRAME + i] = s->i_frame_height;
    }
    d->i_found_ref = -1;
    // found_ref is searched only when frame_size_with_refs will be coded. -1 means the size is
    // sent explicitly.
    if (d->b_frame_size_override && !h->b_error_resilient_mode)
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            const lumo_ref_slot_t *s = &refs->slot[h->i_ref_frame_idx[i]];
            if (s->i_frame_width == d->i_frame_width && s->i_frame_height == d->i_frame_height &&
                s->i_render_width == d->i_render_width && s->i_render_height == d->i_render_height) {
                d->i_found_ref = i;
                break;
            }
        }
    return 0;
}

// Loads the values that coded deltas are taken against: the global-motion parameters and
// loop-filter deltas of the primary reference's slot. When there is no primary reference it loads
// the defaults.
void load_previous(lumo_frame_hdr_t *h, const lumo_ref_slot_t *prev)
{
    lumo_frame_derived_t *d = &h->d;
    if (!prev) {
        for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
            gm_default(d->i_prev_gm_params[r]);
        memcpy(d->i_prev_lf_ref_deltas, kDefaultLfRefDeltas, sizeof(d->i_prev_lf_ref_deltas));
        d->i_prev_lf_mode_deltas[0] = d->i_prev_lf_mode_deltas[1] = 0;
        return;
    }
    memcpy(d->i_prev_gm_params, prev->i_gm_params, sizeof(d->i_prev_gm_params));
    memcpy(d->i_prev_lf_ref_deltas, prev->i_lf_ref_deltas, sizeof(d->i_prev_lf_ref_deltas));
    memcpy(d->i_prev_lf_mode_deltas, prev->i_lf_mode_deltas, sizeof(d->i_prev_lf_mode_deltas));
}

// Fills the flags implied by the frame type and sequence settings, plus the frame and render size,
// the mi grid, the masked order hint and the refresh flags. It turns off inter-only tools for
// intra frames. Returns -1 for a size beyond the sequence maximum, an oversized render size, or an
// intra-only frame refreshing every slot.
int derive_frame_flags(lumo_frame_hdr_t *h, const lumo_seq_hdr_t *seq)
{
    lumo_frame_derived_t *d = &h->d;
    const int key_shown = h->i_frame_type == LUMO_KEY_FRAME && h->b_show_frame;
    d->b_frame_is_intra = h->i_frame_type == LUMO_INTRA_ONLY_FRAME || h->i_frame_type == LUMO_KEY_FRAME;
    // A shown frame does not code showable_frame; the decoder infers it as true for every type but
    // a key frame.
    if (h->b_show_frame)
        h->b_showable_frame = h->i_frame_type != LUMO_KEY_FRAME;
    // Switch frames and shown key frames imply error-resilient mode without coding it.
    if (h->i_frame_type == LUMO_SWITCH_FRAME || key_shown)
        h->b_error_resilient_mode = 1;
    // A sequence-level forced value overrides the frame's choice; only the select value leaves it
    // to the frame.
    if (seq->i_seq_force_screen_content_tools != LUMO_SELECT_SCREEN_CONTENT_TOOLS)
        h->b_allow_screen_content_tools = seq->i_seq_force_screen_content_tools;
    if (!h->b_allow_screen_content_tools)
        h->b_force_integer_mv = 0;
    else if (seq->i_seq_force_integer_mv != LUMO_SELECT_INTEGER_MV)
        h->b_force_integer_mv = seq->i_seq_force_integer_mv;
    // Intra frames imply integer motion vectors.
    if (d->b_frame_is_intra)
        h->b_force_integer_mv = 1;
    // Frame size: the sequence maximum unless a smaller one is asked for.
    d->i_frame_width = h->i_frame_width > 0 ? h->i_frame_width : seq->i_max_width;
    d->i_frame_height = h->i_frame_height > 0 ? h->i_frame_height : seq->i_max_height;
    if (d->i_frame_width > seq->i_max_width || d->i_frame_height > seq->i_max_height) {
        lumo_log(stderr, "Frame size %dx%d exceeds the sequence maximum %dx%d\n", d->i_frame_width,
                 d->i_frame_height, seq->i_max_width, seq->i_max_height);
        return -1;
    }
    // Switch frames always code their size. Other frames override only when the size differs from
    // the maximum.
    d->b_frame_size_override = h->i_frame_type == LUMO_SWITCH_FRAME || d->i_frame_width != seq->i_max_width ||
                               d->i_frame_height != seq->i_max_height;
    d->i_render_width = h->i_render_width > 0 ? h->i_render_width : d->i_frame_width;
    d->i_render_height = h->i_render_height > 0 ? h->i_render_height : d->i_frame_height;
    if (d->i_render_width > 65536 || d->i_render_height > 65536) {
        lumo_log(stderr, "Render size %dx%d is too large\n", d->i_render_width, d->i_render_height);
        return -1;
    }
    // mi units are 4 pixels, counted in pairs after rounding up to 8 pixels: 1080 gives 2 * 135 =
    // 270.
    d->i_mi_cols = 2 * ((d->i_frame_width + 7) >> 3);
    d->i_mi_rows = 2 * ((d->i_frame_height + 7) >> 3);
    // Order hints keep only i_order_hint_bits bits, and are 0 when order hints are disabled.
    h->i_order_hint &= seq->b_enable_order_hint ? (1 << seq->i_order_hint_bits) - 1 : 0;
    if (d->b_frame_is_intra || h->b_error_resilient_mode)
        h->i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;
    // These frame types refresh every slot implicitly.
    if (h->i_frame_type == LUMO_SWITCH_FRAME || key_shown)
        h->i_refresh_frame_flags = 0xFF;
    h->i_refresh_frame_flags &= 0xFF;
    if (h->i_frame_type == LUMO_INTRA_ONLY_FRAME && h->i_refresh_frame_flags == 0xFF) {
        lumo_log(stderr, "An intra-only frame cannot refresh every slot\n");
        return -1;
    }
    if (d->b_frame_is_intra) {
        h->b_allow_high_precision_mv = 0;
        h->b_use_ref_frame_mvs = 0;
        h->b_frame_refs_short_signaling = 0;
        h->b_is_motion_mode_switchable = 0;
        h->i_interpolation_filter = LUMO_EIGHTTAP;
        h->b_reference_select = 0;
        if (!h->b_allow_screen_content_tools)
            h->b_allow_intrabc = 0;
    } else {
        h->b_allow_intrabc = 0;
        if (h->b_force_integer_mv)
            h->b_allow_high_precision_mv = 0;
        if (h->b_error_resilient_mode || !seq->b_enable_ref_frame_mvs)
            h->b_use_ref_frame_mvs = 0;
        // An out-of-range filter becomes switchable.
        if (h->i_interpolation_filter < 0 || h->i_interpolation_filter > LUMO_SWITCHABLE)
            h->i_interpolation_filter = LUMO_SWITCHABLE;
    }
    // Disabling CDF updates implies no frame-end update, and that flag is then not coded.
    if (h->b_disable_cdf_update)
        h->b_disable_frame_end_update_cdf = 1;
    if (d->b_frame_is_intra || h->b_error_resilient_mode || !seq->b_enable_warped_motion)
        h->b_allow_warped_motion = 0;
    return 0;
}

} // namespace

// Runs the derivations in dependency order. Flags and size come first, then references and the
// primary reference's saved state. Tiles, segmentation, quantizer, loop filter, CDEF and
// restoration follow, then skip mode, global motion and film grain. The quantizer step must
// precede the filter steps because they read its lossless flags. The header is edited in place and
// may be left partly normalized on -1.
int lumo_frame_hdr_derive(lumo_frame_hdr_t *hdr, const lumo_seq_hdr_t *seq, const lumo_ref_slots_t *refs)
{
    if (hdr->b_show_existing_frame)
        return derive_show_existing(hdr, seq, refs);
    memset(&hdr->d, 0, sizeof(hdr->d));
    lumo_frame_derived_t *d = &hdr->d;
    for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++) {
        // A shown key frame empties every slot before it is decoded.
        const int valid =
            refs->slot[i].b_valid && !(hdr->i_frame_type == LUMO_KEY_FRAME && hdr->b_show_frame);
        // Invalid slots report order hint 0 and clear their bit in the validity mask.
        d->i_ref_order_hint[i] = valid ? refs->slot[i].i_order_hint : 0;
        d->i_ref_slot_valid |= valid << i;
    }
    if (derive_frame_flags(hdr, seq))
        return -1;
    if (!d->b_frame_is_intra && derive_refs(hdr, seq, refs))
        return -1;
    const lumo_ref_slot_t *prev = nullptr;
    // The primary reference's slot supplies segmentation, loop-filter deltas and global-motion
    // references. It is null when no primary reference is used.
    if (hdr->i_primary_ref_frame != LUMO_PRIMARY_REF_NONE)
        prev = &refs->slot[hdr->i_ref_frame_idx[hdr->i_primary_ref_frame]];
    load_previous(hdr, prev);
    if (derive_tiles(hdr, seq))
        return -1;
    derive_segmentation(hdr, prev);
    derive_quant(hdr, seq);
    derive_loop_filter(hdr, seq);
    derive_cdef_lr(hdr, seq);
    // Lossless frames must use 4x4 transforms only. Otherwise tx_mode_select picks between
    // per-block selection and the largest size.
    d->i_tx_mode = d->b_coded_lossless     ? LUMO_ONLY_4X4
                   : hdr->b_tx_mode_select ? LUMO_TX_MODE_SELECT
                                           : LUMO_TX_MODE_LARGEST;
    derive_skip_mode(hdr, seq, refs);
    derive_global_motion(hdr);
    return derive_film_grain(hdr, seq, refs);
}

// Builds a uniform tile layout from the pixel size and requested tile counts. Each count is
// rounded up to a power of two and clipped to the width and area limits, and the last tile in each
// direction takes the remainder. Example: 1920 pixels with 64x64 superblocks is 30 columns; asking
// for 3 gives log2 2, width 8 and four columns when the limits allow it.
void lumo_tile_info_uniform(lumo_tile_info_t *t, const lumo_seq_hdr_t *seq, int i_width, int i_height,
                            int i_tile_cols, int i_tile_rows)
{
    memset(t, 0, sizeof(*t));
    const int sb_log2 = seq->b_use_128x128_superblock ? 7 : 6;
    const int sb_cols = (i_width + (1 << sb_log2) - 1) >> sb_log2;
    const int sb_rows = (i_height + (1 << sb_log2) - 1) >> sb_log2;
    const int sb_size_log2 = sb_log2;
    const int max_w_sb = LUMO_MAX_TILE_WIDTH >> sb_size_log2;
    const int min_cols = tile_log2(max_w_sb, sb_cols);
    const int max_cols = tile_log2(1, sb_cols < LUMO_MAX_TILE_COLS ? sb_cols : LUMO_MAX_TILE_COLS);
    const int max_rows = tile_log2(1, sb_rows < LUMO_MAX_TILE_ROWS ? sb_rows : LUMO_MAX_TILE_ROWS);
    t->b_uniform = 1;
    t->i_cols_log2 = clip3(min_cols, max_cols, tile_log2(1, i_tile_cols > 0 ? i_tile_cols : 1));
    const int area = LUMO_MAX_TILE_AREA >> (2 * sb_size_log2);
    const int min_tiles =
        min_cols > tile_log2(area, sb_cols * sb_rows) ? min_cols : tile_log2(area, sb_cols * sb_rows);
    const int min_rows = min_tiles - t->i_cols_log2 > 0 ? min_tiles - t->i_cols_log2 : 0;
    t->i_rows_log2 = clip3(min_rows, max_rows > min_rows ? max_rows : min_rows,
                           tile_log2(1, i_tile_rows > 0 ? i_tile_rows : 1));
    const int w_sb = (sb_cols + (1 << t->i_cols_log2) - 1) >> t->i_cols_log2;
    const int h_sb = (sb_rows + (1 << t->i_rows_log2) - 1) >> t->i_rows_log2;
    t->i_cols = (sb_cols + w_sb - 1) / w_sb;
    t->i_rows = (sb_rows + h_sb - 1) / h_sb;
    for (int i = 0; i <= t->i_cols; i++)
        t->i_col_start_sb[i] = i < t->i_cols ? i * w_sb : sb_cols;
    for (int i = 0; i <= t->i_rows; i++)
        t->i_row_start_sb[i] = i < t->i_rows ? i * h_sb : sb_rows;
    // The last tile carries the context update. A tile size width of 0 lets lumo_obu_frame choose
    // the smallest width that fits.
    t->i_context_update_tile_id = t->i_cols * t->i_rows - 1;
    t->i_tile_size_bytes = 0;
}

// ---- sequence header ----

void lumo_seq_hdr_init(lumo_seq_hdr_t *seq, const lumo_settings_t *p, int i_sb_size)
{
    // Profile 2 is used for 12-bit or 4:2:2, profile 1 for 4:4:4, and profile 0 otherwise. Level
    // and tier come from lumo_level_choose_param, falling back to max parameters when it fails.
    memset(seq, 0, sizeof(*seq));
    const int csp = p->i_csp;
    const int bd = p->i_bitdepth > 0 ? p->i_bitdepth : 8;
    seq->i_profile = (bd == 12 || csp == LUMO_PIX_I422) ? 2 : csp == LUMO_PIX_I444 ? 1 : 0;
    if (lumo_level_choose_param(p, &seq->i_level_idx, &seq->i_tier)) {
        seq->i_level_idx = LUMO_LEVEL_MAX_PARAMETERS;
        seq->i_tier = 0;
    }
    const int w = p->i_width > 0 ? p->i_width : 1;
    const int h = p->i_height > 0 ? p->i_height : 1;
    // floor(log2(size - 1)) + 1 bits; a size of 1 still needs one bit.
    int wb = w > 1 ? floor_log2((uint32_t)(w - 1)) + 1 : 1;
    int hb = h > 1 ? floor_log2((uint32_t)(h - 1)) + 1 : 1;
    // Sizes needing more than 16 bits are logged and clamped, so the coded maximum becomes 1 <<
    // 16. Example: width 1920 codes 1919, which takes floor_log2 10 + 1 = 11 bits.
    if (wb > 16 || hb > 16) {
        lumo_log(stderr, "Too large frame size: %d x %d\n", w, h);
        wb = wb > 16 ? 16 : wb;
        hb = hb > 16 ? 16 : hb;
    }
    seq->i_frame_width_bits = wb;
    seq->i_frame_height_bits = hb;
    seq->i_max_width = w > (1 << wb) ? 1 << wb : w;
    seq->i_max_height = h > (1 << hb) ? 1 << hb : h;
    seq->b_use_128x128_superblock = i_sb_size == 128;
    seq->b_enable_filter_intra = p->speed.b_filter_intra;
    seq->b_enable_intra_edge_filter = p->speed.b_intra_edge_filter;
    seq->b_enable_interintra_compound = 0;
    seq->b_enable_masked_compound = p->speed.b_masked_compound;
    seq->b_enable_warped_motion = p->speed.b_warped_motion_seq;
    seq->b_enable_dual_filter = 0;
    // Order hints are always on with 7 bits, so rel_dist works on a circle of 128 values.
    seq->b_enable_order_hint = 1;
    seq->b_enable_jnt_comp = 0;
    seq->b_enable_ref_frame_mvs = p->b_ref_frame_mvs ? 1 : 0;
    // With the screen-content tool, each frame chooses screen content and integer MVs are never
    // forced. Otherwise screen content is off and the integer-MV choice is left to frames, which
    // then never code it.
    if (p->b_scc_tool) {
        seq->i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
        seq->i_seq_force_integer_mv = 0;
    } else {
        seq->i_seq_force_screen_content_tools = 0;
        seq->i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    }
    seq->i_order_hint_bits = 7;
    seq->b_enable_superres = 0;
    seq->b_enable_cdef = p->b_cdef ? 1 : 0;
    seq->b_enable_restoration = p->i_lr != 0;
    seq->i_bit_depth = bd;
    seq->b_mono_chrome = csp == LUMO_PIX_I400;
    seq->i_color_primaries = p->i_colorprim;
    seq->i_transfer_characteristics = p->i_transfer;
    seq->i_matrix_coefficients = p->i_colormatrix;
    // The colour description is sent unless all three values are unspecified.
    seq->b_color_description_present =
        !(p->i_colorprim == LUMO_CP_UNSPECIFIED && p->i_transfer == LUMO_TC_UNSPECIFIED &&
          p->i_colormatrix == LUMO_MC_UNSPECIFIED);
    if (!seq->b_color_description_present) {
        seq->i_color_primaries = LUMO_CP_UNSPECIFIED;
        seq->i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
        seq->i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    }
    // The identity-matrix sRGB triple implies 4:4:4 full range; other formats cannot carry it.
    if (seq->b_color_description_present && csp != LUMO_PIX_I444 &&
        seq->i_color_primaries == LUMO_CP_BT_709 && seq->i_transfer_characteristics == LUMO_TC_SRGB &&
        seq->i_matrix_coefficients == LUMO_MC_IDENTITY)
        seq->i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    seq->i_color_range = p->i_color_range ? 1 : 0;
    // The sRGB identity triple is not followed by a range: decoders take full range.
    if (seq->i_color_primaries == LUMO_CP_BT_709 && seq->i_transfer_characteristics == LUMO_TC_SRGB &&
        seq->i_matrix_coefficients == LUMO_MC_IDENTITY)
        seq->i_color_range = 1;
    // 4:4:4 has no subsampling, and 4:0:0 and 4:2:0 subsample both ways. Anything else, 4:2:2
    // here, subsamples only horizontally.
    seq->i_subsampling_x = csp == LUMO_PIX_I444 ? 0 : 1;
    seq->i_subsampling_y = (csp == LUMO_PIX_I400 || csp == LUMO_PIX_I420) ? 1 : 0;
    // Chroma sample position is kept only for 4:2:0, the only format that codes it.
    seq->i_chroma_sample_position = csp == LUMO_PIX_I420 ? p->i_chroma_sample_pos & 3 : LUMO_CSP_UNKNOWN_POS;
    seq->b_separate_uv_delta_q = 0;
    // Film grain parameters are present for modes 2 and 3, and for mode 1 only from the second
    // pass on.
    seq->b_film_grain_params_present =
        p->i_film_grain == 2 || p->i_film_grain == 3 || (p->i_film_grain == 1 && p->rc.i_pass >= 2);
}

namespace {

// Writes color_config in syntax order. The sRGB identity triple omits range and subsampling, and
// monochrome writes only the range.
void write_color_config(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s)
{
    const int high = s->i_bit_depth > 8;
    lumo_put_bit(bw, high);
    // twelve_bit is coded only in profile 2 above 8 bits.
    if (s->i_profile == 2 && high)
        lumo_put_bit(bw, s->i_bit_depth == 12);
    // In profile 1 mono_chrome is not coded and is taken as 0.
    if (s->i_profile != 1)
        lumo_put_bit(bw, s->b_mono_chrome);
    lumo_put_bit(bw, s->b_color_description_present);
    if (s->b_color_description_present) {
        lumo_put_bits(bw, 8, (uint32_t)s->i_color_primaries);
        lumo_put_bits(bw, 8, (uint32_t)s->i_transfer_characteristics);
        lumo_put_bits(bw, 8, (uint32_t)s->i_matrix_coefficients);
    }
    if (s->b_mono_chrome) {
        lumo_put_bit(bw, s->i_color_range);
        return;
    }
    if (s->i_color_primaries == LUMO_CP_BT_709 && s->i_transfer_characteristics == LUMO_TC_SRGB &&
        s->i_matrix_coefficients == LUMO_MC_IDENTITY) {
        // colour range and subsampling are implied
    } else {
        lumo_put_bit(bw, s->i_color_range);
        // Subsampling is coded only for 12-bit profile 2; in other cases the profile and bit depth
        // imply it.
        if (s->i_profile == 2 && s->i_bit_depth == 12) {
            lumo_put_bit(bw, s->i_subsampling_x);
            if (s->i_subsampling_x)
                lumo_put_bit(bw, s->i_subsampling_y);
        }
        if (s->i_subsampling_x && s->i_subsampling_y)
            lumo_put_bits(bw, 2, (uint32_t)s->i_chroma_sample_position);
    }
    lumo_put_bit(bw, s->b_separate_uv_delta_q);
}

} // namespace

// Writes a sequence header with one operating point, no timing or decoder-model info and no frame
// ids. A tier bit follows the level only above index 7, i.e. from level 4.0, the first level with
// a separate high tier.
int lumo_write_sequence_header(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s)
{
    lumo_put_bits(bw, 3, (uint32_t)s->i_profile);
    lumo_put_bit(bw, 0);     // still_picture
    lumo_put_bit(bw, 0);     // reduced_still_picture_header
    lumo_put_bit(bw, 0);     // timing_info_present_flag
    lumo_put_bit(bw, 0);     // initial_display_delay_present_flag
    lumo_put_bits(bw, 5, 0); // operating_points_cnt_minus_1
    lumo_put_bits(bw, 12, (uint32_t)s->i_operating_point_idc);
    lumo_put_bits(bw, 5, (uint32_t)s->i_level_idx);
    if (s->i_level_idx > 7)
        lumo_put_bit(bw, s->i_tier);
    // Dimensions are coded minus one in 4 bits, so at most 16 bits each.
    lumo_put_bits(bw, 4, (uint32_t)(s->i_frame_width_bits - 1));
    lumo_put_bits(bw, 4, (uint32_t)(s->i_frame_height_bits - 1));
    lumo_put_bits(bw, s->i_frame_width_bits, (uint32_t)(s->i_max_width - 1));
    lumo_put_bits(bw, s->i_frame_height_bits, (uint32_t)(s->i_max_height - 1));
    lumo_put_bit(bw, 0); // frame_id_numbers_present_flag
    lumo_put_bit(bw, s->b_use_128x128_superblock);
    lumo_put_bit(bw, s->b_enable_filter_intra);
    lumo_put_bit(bw, s->b_enable_intra_edge_filter);
    lumo_put_bit(bw, s->b_enable_interintra_compound);
    lumo_put_bit(bw, s->b_enable_masked_compound);
    lumo_put_bit(bw, s->b_enable_warped_motion);
    lumo_put_bit(bw, s->b_enable_dual_filter);
    lumo_put_bit(bw, s->b_enable_order_hint);
    if (s->b_enable_order_hint) {
        lumo_put_bit(bw, s->b_enable_jnt_comp);
        lumo_put_bit(bw, s->b_enable_ref_frame_mvs);
    }
    // seq_choose_screen_content_tools is 1 for the select value; otherwise the forced value
    // follows.
    const int choose_sct = s->i_seq_force_screen_content_tools == LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    lumo_put_bit(bw, choose_sct);
    if (!choose_sct)
        lumo_put_bit(bw, s->i_seq_force_screen_content_tools);
    // Integer-MV syntax is coded only when the screen-content value is above 0.
    if (s->i_seq_force_screen_content_tools > 0) {
        const int choose_int = s->i_seq_force_integer_mv == LUMO_SELECT_INTEGER_MV;
        lumo_put_bit(bw, choose_int);
        if (!choose_int)
            lumo_put_bit(bw, s->i_seq_force_integer_mv);
    }
    if (s->b_enable_order_hint)
        lumo_put_bits(bw, 3, (uint32_t)(s->i_order_hint_bits - 1));
    lumo_put_bit(bw, s->b_enable_superres);
    lumo_put_bit(bw, s->b_enable_cdef);
    lumo_put_bit(bw, s->b_enable_restoration);
    write_color_config(bw, s);
    lumo_put_bit(bw, s->b_film_grain_params_present);
    lumo_put_trailing_bits(bw);
    // Overflow is checked once at the end, from the flag the bit writer keeps.
    return bw->b_overflow ? -1 : 0;
}

// ---- uncompressed header ----

namespace {

// The explicit size is coded only on override. use_superres is written as 0 whenever the sequence
// allows superres.
void write_frame_size(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (h->d.b_frame_size_override) {
        lumo_put_bits(bw, s->i_frame_width_bits, (uint32_t)(h->d.i_frame_width - 1));
        lumo_put_bits(bw, s->i_frame_height_bits, (uint32_t)(h->d.i_frame_height - 1));
    }
    if (s->b_enable_superres)
        lumo_put_bit(bw, 0); // use_superres
}

void write_render_size(lumo_bitwriter_t *bw, const lumo_frame_hdr_t *h)
{
    // Render size is coded only when it differs from the frame size, each dimension minus one in
    // 16 bits.
    const int diff = h->d.i_render_width != h->d.i_frame_width || h->d.i_render_height != h->d.i_frame_height;
    lumo_put_bit(bw, diff);
    if (diff) {
        lumo_put_bits(bw, 16, (uint32_t)(h->d.i_render_width - 1));
        lumo_put_bits(bw, 16, (uint32_t)(h->d.i_render_height - 1));
    }
}

// Rebuilds the limits of derive_tiles from the derived superblock grid and codes the layout.
// Uniform tiles are coded as unary increments and explicit tiles as ns() sizes.
void write_tile_info(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    const lumo_tile_info_t *t = &h->tile;
    const int sb128 = s->b_use_128x128_superblock;
    const int sb_size = sb128 ? 7 : 6;
    const int sb_cols = h->d.i_sb_cols, sb_rows = h->d.i_sb_rows;
    const int max_w_sb = LUMO_MAX_TILE_WIDTH >> sb_size;
    const int max_area_sb = LUMO_MAX_TILE_AREA >> (2 * sb_size);
    const int min_log2_cols = tile_log2(max_w_sb, sb_cols);
    const int max_log2_cols = tile_log2(1, sb_cols < LUMO_MAX_TILE_COLS ? sb_cols : LUMO_MAX_TILE_COLS);
    const int max_log2_rows = tile_log2(1, sb_rows < LUMO_MAX_TILE_ROWS ? sb_rows : LUMO_MAX_TILE_ROWS);
    const int area_log2 = tile_log2(max_area_sb, sb_rows * sb_cols);
    const int min_log2_tiles = min_log2_cols > area_log2 ? min_log2_cols : area_log2;
    lumo_put_bit(bw, t->b_uniform);
    if (t->b_uniform) {
        // Unary increments: with min_log2_cols 0 and i_cols_log2 2 the bits are 1, 1, 0. The stop
        // bit is left out once max_log2_cols is reached.
        for (int k = min_log2_cols; k < max_log2_cols; k++) {
            lumo_put_bit(bw, k < t->i_cols_log2);
            if (k >= t->i_cols_log2)
                break;
        }
        const int min_log2_rows = min_log2_tiles - t->i_cols_log2 > 0 ? min_log2_tiles - t->i_cols_log2 : 0;
        for (int k = min_log2_rows; k < max_log2_rows; k++) {
            lumo_put_bit(bw, k < t->i_rows_log2);
            if (k >= t->i_rows_log2)
                break;
        }
    } else {
        int widest = 0;
        for (int i = 0; i < t->i_cols; i++) {
            const int start = t->i_col_start_sb[i];
            const int w = t->i_col_start_sb[i + 1] - start;
            // Each width is coded against what remains of the frame, capped at the maximum tile
            // width.
            const int max_w = sb_cols - start < max_w_sb ? sb_cols - start : max_w_sb;
            lumo_put_ns(bw, (uint32_t)max_w, (uint32_t)(w - 1));
            widest = w > widest ? w : widest;
        }
        // Same area bound as derive_tiles, so the ns() range matches the checks made there.
        const int area = min_log2_tiles > 0 ? (sb_rows * sb_cols) >> (min_log2_tiles + 1) : sb_rows * sb_cols;
        const int max_h_sb = area / widest > 1 ? area / widest : 1;
        for (int i = 0; i < t->i_rows; i++) {
            const int start = t->i_row_start_sb[i];
            const int hh = t->i_row_start_sb[i + 1] - start;
            const int max_h = sb_rows - start < max_h_sb ? sb_rows - start : max_h_sb;
            lumo_put_ns(bw, (uint32_t)max_h, (uint32_t)(hh - 1));
        }
    }
    if (t->i_cols_log2 > 0 || t->i_rows_log2 > 0) {
        // context_update_tile_id takes cols_log2 + rows_log2 bits. tile_size_bytes_minus_1
        // follows, with 0 treated as 4.
        lumo_put_bits(bw, t->i_cols_log2 + t->i_rows_log2, (uint32_t)t->i_context_update_tile_id);
        lumo_put_bits(bw, 2, (uint32_t)((t->i_tile_size_bytes > 0 ? t->i_tile_size_bytes : 4) - 1));
    }
}

void write_delta_q(lumo_bitwriter_t *bw, int v)
{
    // A delta_coded flag, then su(1 + 6) when the value is nonzero.
    lumo_put_bit(bw, v != 0);
    if (v)
        lumo_put_su(bw, 7, v);
}

void write_quant(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    lumo_put_bits(bw, 8, (uint32_t)h->i_base_q_idx);
    write_delta_q(bw, h->i_delta_q_y_dc);
    if (!s->b_mono_chrome) {
        // diff_uv_delta is coded only with separate deltas; otherwise the decoder copies U to V.
        int diff = 0;
        if (s->b_separate_uv_delta_q) {
            diff = h->i_delta_q_v_dc != h->i_delta_q_u_dc || h->i_delta_q_v_ac != h->i_delta_q_u_ac;
            lumo_put_bit(bw, diff);
        }
        write_delta_q(bw, h->i_delta_q_u_dc);
        write_delta_q(bw, h->i_delta_q_u_ac);
        if (diff) {
            write_delta_q(bw, h->i_delta_q_v_dc);
            write_delta_q(bw, h->i_delta_q_v_ac);
        }
    }
    lumo_put_bit(bw, h->b_using_qmatrix);
    if (h->b_using_qmatrix) {
        lumo_put_bits(bw, 4, (uint32_t)h->i_qm_y);
        lumo_put_bits(bw, 4, (uint32_t)h->i_qm_u);
        if (s->b_separate_uv_delta_q)
            lumo_put_bits(bw, 4, (uint32_t)h->i_qm_v);
    }
}

void write_segmentation(lumo_bitwriter_t *bw, const lumo_frame_hdr_t *h)
{
    const lumo_segmentation_t *sg = &h->seg;
    lumo_put_bit(bw, sg->b_enabled);
    if (!sg->b_enabled)
        return;
    // The update flags are coded only with a primary reference; otherwise derive_segmentation has
    // forced them.
    if (h->i_primary_ref_frame != LUMO_PRIMARY_REF_NONE) {
        lumo_put_bit(bw, sg->b_update_map);
        if (sg->b_update_map)
            lumo_put_bit(bw, sg->b_temporal_update);
        lumo_put_bit(bw, sg->b_update_data);
    }
    if (!sg->b_update_data)
        return;
    for (int i = 0; i < LUMO_MAX_SEGMENTS; i++)
        for (int j = 0; j < LUMO_SEG_LVL_MAX; j++) {
            lumo_put_bit(bw, sg->b_feature_enabled[i][j]);
            if (!sg->b_feature_enabled[i][j])
                continue;
            if (kSegFeatureSigned[j])
                lumo_put_su(bw, 1 + kSegFeatureBits[j], sg->i_feature_data[i][j]);
            else
                lumo_put_bits(bw, kSegFeatureBits[j], (uint32_t)sg->i_feature_data[i][j]);
        }
}

void write_loop_filter(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (h->d.b_coded_lossless || h->b_allow_intrabc)
        return;
    const lumo_loop_filter_t *lf = &h->lf;
    lumo_put_bits(bw, 6, (uint32_t)lf->i_level[0]);
    lumo_put_bits(bw, 6, (uint32_t)lf->i_level[1]);
    if (!s->b_mono_chrome && (lf->i_level[0] || lf->i_level[1])) {
        lumo_put_bits(bw, 6, (uint32_t)lf->i_level[2]);
        lumo_put_bits(bw, 6, (uint32_t)lf->i_level[3]);
    }
    lumo_put_bits(bw, 3, (uint32_t)lf->i_sharpness);
    lumo_put_bit(bw, lf->b_delta_enabled);
    if (!lf->b_delta_enabled)
        return;
    // An update flag, then one bit per delta, with a value only where it differs from the loaded
    // previous one.
    lumo_put_bit(bw, h->d.b_lf_delta_update);
    if (!h->d.b_lf_delta_update)
        return;
    for (int i = 0; i < LUMO_TOTAL_REFS_PER_FRAME; i++) {
        const int upd = lf->i_ref_deltas[i] != h->d.i_prev_lf_ref_deltas[i];
        lumo_put_bit(bw, upd);
        if (upd)
            lumo_put_su(bw, 7, lf->i_ref_deltas[i]);
    }
    for (int i = 0; i < 2; i++) {
        const int upd = lf->i_mode_deltas[i] != h->d.i_prev_lf_mode_deltas[i];
        lumo_put_bit(bw, upd);
        if (upd)
            lumo_put_su(bw, 7, lf->i_mode_deltas[i]);
    }
}

void write_cdef(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (h->d.b_coded_lossless || h->b_allow_intrabc || !s->b_enable_cdef)
        return;
    const lumo_cdef_t *c = &h->cdef;
    lumo_put_bits(bw, 2, (uint32_t)(c->i_damping - 3));
    lumo_put_bits(bw, 2, (uint32_t)c->i_bits);
    for (int i = 0; i < (1 << c->i_bits); i++) {
        lumo_put_bits(bw, 4, c->i_y_pri[i]);
        // Secondary strength 4 is coded as 3.
        lumo_put_bits(bw, 2, c->i_y_sec[i] == 4 ? 3 : c->i_y_sec[i]);
        if (!s->b_mono_chrome) {
            lumo_put_bits(bw, 4, c->i_uv_pri[i]);
            lumo_put_bits(bw, 2, c->i_uv_sec[i] == 4 ? 3 : c->i_uv_sec[i]);
        }
    }
}

void write_lr(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (h->d.b_all_lossless || h->b_allow_intrabc || !s->b_enable_restoration)
        return;
    // Inverse of the AV1 lr_type remapping: NONE 0, SWITCHABLE 1, WIENER 2, SGRPROJ 3.
    static constexpr uint32_t kCode[4] = {0, 2, 3, 1};
    const int planes = s->b_mono_chrome ? 1 : 3;
    int chroma = 0;
    for (int p = 0; p < planes; p++) {
        lumo_put_bits(bw, 2, kCode[h->lr.i_type[p] & 3]);
        chroma |= p > 0 && h->lr.i_type[p] != LUMO_RESTORE_NONE;
    }
    if (!h->d.b_uses_lr)
        return;
    // Unit shift: 64 gives 0, 128 gives 1, 256 gives 2. With 128x128 superblocks the shift is at
    // least 1 and only shift - 1 is coded. Otherwise a 0 flag is written, or a 1 flag followed by
    // the extra bit.
    const int shift = h->lr.i_unit_size >= 256 ? 2 : h->lr.i_unit_size >= 128 ? 1 : 0;
    if (s->b_use_128x128_superblock) {
        lumo_put_bit(bw, shift - 1);
    } else {
        lumo_put_bit(bw, shift > 0);
        if (shift > 0)
            lumo_put_bit(bw, shift - 1);
    }
    if (s->i_subsampling_x && s->i_subsampling_y && chroma)
        lumo_put_bit(bw, h->lr.i_uv_shift);
}

// Codes each inter reference's model type as up to three flags. Its parameters follow in the order
// 2, 3, 4, 5, 0, 1, each as a subexponential offset from the previous frame's value at coded
// precision.
void write_global_motion(lumo_bitwriter_t *bw, const lumo_frame_hdr_t *h)
{
    if (h->d.b_frame_is_intra)
        return;
    for (int r = LUMO_LAST_FRAME; r <= LUMO_ALTREF_FRAME; r++) {
        const lumo_gm_t *g = &h->gm[r];
        const int type = g->i_type;
        lumo_put_bit(bw, type != LUMO_WM_IDENTITY);
        if (type != LUMO_WM_IDENTITY) {
            lumo_put_bit(bw, type == LUMO_WM_ROTZOOM);
            if (type != LUMO_WM_ROTZOOM)
                lumo_put_bit(bw, type == LUMO_WM_TRANSLATION);
        }
        static constexpr int kOrder[6] = {2, 3, 4, 5, 0, 1};
        for (int k = 0; k < 6; k++) {
            const int idx = kOrder[k];
            // These tests rely on the type order identity < translation < rotzoom < affine.
            // Non-translation terms need rotzoom or affine, terms 4 and 5 need affine, and terms 0
            // and 1 need at least translation.
            if (idx >= 2 && type < LUMO_WM_ROTZOOM)
                continue;
            if ((idx == 4 || idx == 5) && type != LUMO_WM_AFFINE)
                continue;
            if (idx < 2 && type < LUMO_WM_TRANSLATION)
                continue;
            const gm_prec_t p = gm_prec(type, idx, h->b_allow_high_precision_mv);
            const int mx = 1 << p.abs_bits;
            // The reference and the new value are both brought to coded precision with the
            // identity removed, matching the snapping in derive_global_motion. The coded range is
            // -mx..mx.
            const int ref = (h->d.i_prev_gm_params[r][idx] >> p.prec_diff) - p.sub;
            const int v = (g->i_params[idx] - p.round) >> p.prec_diff;
            lumo_put_subexp_ref(bw, -mx, mx + 1, ref, v);
        }
    }
}

void write_points(lumo_bitwriter_t *bw, int n, const uint8_t *v, const uint8_t *s)
{
    // A 4-bit point count, then an 8-bit value and an 8-bit scaling per point.
    lumo_put_bits(bw, 4, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        lumo_put_bits(bw, 8, v[i]);
        lumo_put_bits(bw, 8, s[i]);
    }
}

void write_film_grain(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    // Same presence rule as derive_film_grain.
    if (!s->b_film_grain_params_present || (!h->b_show_frame && !h->b_showable_frame))
        return;
    const lumo_film_grain_t *f = &h->fg;
    lumo_put_bit(bw, f->b_apply_grain);
    if (!f->b_apply_grain)
        return;
    lumo_put_bits(bw, 16, (uint32_t)f->i_grain_seed);
    if (h->i_frame_type == LUMO_INTER_FRAME)
        lumo_put_bit(bw, f->b_update_grain);
    if (!f->b_update_grain) {
        // Reuse codes only the 3-bit slot index.
        lumo_put_bits(bw, 3, (uint32_t)f->i_film_grain_params_ref_idx);
        return;
    }
    write_points(bw, f->i_num_y_points, f->i_point_y_value, f->i_point_y_scaling);
    if (!s->b_mono_chrome)
        lumo_put_bit(bw, f->b_chroma_scaling_from_luma);
    if (!(s->b_mono_chrome || f->b_chroma_scaling_from_luma ||
          (s->i_subsampling_x && s->i_subsampling_y && f->i_num_y_points == 0))) {
        write_points(bw, f->i_num_cb_points, f->i_point_cb_value, f->i_point_cb_scaling);
        write_points(bw, f->i_num_cr_points, f->i_point_cr_value, f->i_point_cr_scaling);
    }
    lumo_put_bits(bw, 2, (uint32_t)f->i_grain_scaling_minus_8);
    lumo_put_bits(bw, 2, (uint32_t)f->i_ar_coeff_lag);
    // Autoregressive coefficient count: lag 3 gives 2 * 3 * 4 = 24 luma coefficients. Chroma adds
    // one luma-correlation term when luma points exist, giving 25.
    const int pos_luma = 2 * f->i_ar_coeff_lag * (f->i_ar_coeff_lag + 1);
    const int pos_chroma = f->i_num_y_points ? pos_luma + 1 : pos_luma;
    if (f->i_num_y_points)
        for (int i = 0; i < pos_luma; i++)
            lumo_put_bits(bw, 8, (uint32_t)(f->i_ar_coeffs_y[i] + 128));
    if (f->b_chroma_scaling_from_luma || f->i_num_cb_points)
        for (int i = 0; i < pos_chroma; i++)
            lumo_put_bits(bw, 8, (uint32_t)(f->i_ar_coeffs_cb[i] + 128));
    if (f->b_chroma_scaling_from_luma || f->i_num_cr_points)
        for (int i = 0; i < pos_chroma; i++)
            lumo_put_bits(bw, 8, (uint32_t)(f->i_ar_coeffs_cr[i] + 128));
    lumo_put_bits(bw, 2, (uint32_t)f->i_ar_coeff_shift_minus_6);
    lumo_put_bits(bw, 2, (uint32_t)f->i_grain_scale_shift);
    if (f->i_num_cb_points) {
        lumo_put_bits(bw, 8, (uint32_t)f->i_cb_mult);
        lumo_put_bits(bw, 8, (uint32_t)f->i_cb_luma_mult);
        lumo_put_bits(bw, 9, (uint32_t)f->i_cb_offset);
    }
    if (f->i_num_cr_points) {
        lumo_put_bits(bw, 8, (uint32_t)f->i_cr_mult);
        lumo_put_bits(bw, 8, (uint32_t)f->i_cr_luma_mult);
        lumo_put_bits(bw, 9, (uint32_t)f->i_cr_offset);
    }
    lumo_put_bit(bw, f->b_overlap_flag);
    lumo_put_bit(bw, f->b_clip_to_restricted_range);
}

// Codes the reference list, frame size, motion precision, filter and motion-mode flags of an inter
// frame.
void write_inter_refs(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (s->b_enable_order_hint) {
        lumo_put_bit(bw, h->b_frame_refs_short_signaling);
        // Short signalling sends only LAST and GOLDEN. derive_refs kept it only when the decoder
        // fills in the same remaining slots.
        if (h->b_frame_refs_short_signaling) {
            lumo_put_bits(bw, 3, (uint32_t)h->i_ref_frame_idx[0]);
            lumo_put_bits(bw, 3, (uint32_t)h->i_ref_frame_idx[LUMO_GOLDEN_FRAME - 1]);
        }
    }
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
        if (!h->b_frame_refs_short_signaling)
            lumo_put_bits(bw, 3, (uint32_t)h->i_ref_frame_idx[i]);
    if (h->d.b_frame_size_override && !h->b_error_resilient_mode) {
        // frame_size_with_refs: take the size of the first reference that has it.
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            // found_ref bits: a 1 at the first matching reference ends the list, and seven 0s mean
            // no match.
            lumo_put_bit(bw, i == h->d.i_found_ref);
            if (i == h->d.i_found_ref)
                break;
        }
        if (h->d.i_found_ref < 0) {
            write_frame_size(bw, s, h);
            write_render_size(bw, h);
        } else if (s->b_enable_superres) {
            lumo_put_bit(bw, 0);
        }
    } else {
        write_frame_size(bw, s, h);
        write_render_size(bw, h);
    }
    // allow_high_precision_mv is coded only when integer motion vectors are not forced.
    if (!h->b_force_integer_mv)
        lumo_put_bit(bw, h->b_allow_high_precision_mv);
    lumo_put_bit(bw, h->i_interpolation_filter == LUMO_SWITCHABLE);
    if (h->i_interpolation_filter != LUMO_SWITCHABLE)
        lumo_put_bits(bw, 2, (uint32_t)h->i_interpolation_filter);
    lumo_put_bit(bw, h->b_is_motion_mode_switchable);
    if (!h->b_error_resilient_mode && s->b_enable_ref_frame_mvs)
        lumo_put_bit(bw, h->b_use_ref_frame_mvs);
}

} // namespace

// Writes the uncompressed header from values lumo_frame_hdr_derive has normalized; the conditions
// here mirror the forcing done there, so derivation must run first.
int lumo_write_uncompressed_header(lumo_bitwriter_t *bw, const lumo_seq_hdr_t *s, const lumo_frame_hdr_t *h)
{
    if (h->b_show_existing_frame) {
        // show_existing_frame 1 and the slot index are the whole header.
        lumo_put_bit(bw, 1);
        lumo_put_bits(bw, 3, (uint32_t)h->i_frame_to_show_map_idx);
        return bw->b_overflow ? -1 : 0;
    }
    const lumo_frame_derived_t *d = &h->d;
    const int key_shown = h->i_frame_type == LUMO_KEY_FRAME && h->b_show_frame;
    // show_existing_frame is 0.
    lumo_put_bit(bw, 0);
    lumo_put_bits(bw, 2, (uint32_t)h->i_frame_type);
    lumo_put_bit(bw, h->b_show_frame);
    if (!h->b_show_frame)
        lumo_put_bit(bw, h->b_showable_frame);
    if (!(h->i_frame_type == LUMO_SWITCH_FRAME || key_shown))
        lumo_put_bit(bw, h->b_error_resilient_mode);
    lumo_put_bit(bw, h->b_disable_cdf_update);
    if (s->i_seq_force_screen_content_tools == LUMO_SELECT_SCREEN_CONTENT_TOOLS)
        lumo_put_bit(bw, h->b_allow_screen_content_tools);
    if (h->b_allow_screen_content_tools && s->i_seq_force_integer_mv == LUMO_SELECT_INTEGER_MV)
        lumo_put_bit(bw, h->b_force_integer_mv);
    if (h->i_frame_type != LUMO_SWITCH_FRAME)
        lumo_put_bit(bw, d->b_frame_size_override);
    if (s->b_enable_order_hint)
        lumo_put_bits(bw, s->i_order_hint_bits, (uint32_t)h->i_order_hint);
    if (!(d->b_frame_is_intra || h->b_error_resilient_mode))
        lumo_put_bits(bw, 3, (uint32_t)h->i_primary_ref_frame);
    if (!(h->i_frame_type == LUMO_SWITCH_FRAME || key_shown))
        lumo_put_bits(bw, 8, (uint32_t)h->i_refresh_frame_flags);
    // Slot order hints are sent in error-resilient mode with order hints on, except by an intra
    // frame that refreshes every slot. Invalid slots send 0.
    if ((!d->b_frame_is_intra || h->i_refresh_frame_flags != 0xFF) && h->b_error_resilient_mode &&
        s->b_enable_order_hint)
        for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++)
            lumo_put_bits(bw, s->i_order_hint_bits, (uint32_t)d->i_ref_order_hint[i]);
    if (d->b_frame_is_intra) {
        write_frame_size(bw, s, h);
        write_render_size(bw, h);
        if (h->b_allow_screen_content_tools)
            lumo_put_bit(bw, h->b_allow_intrabc);
    } else {
        write_inter_refs(bw, s, h);
    }
    if (!h->b_disable_cdf_update)
        lumo_put_bit(bw, h->b_disable_frame_end_update_cdf);
    write_tile_info(bw, s, h);
    write_quant(bw, s, h);
    write_segmentation(bw, h);
    // delta_q_present is coded only when base_q_idx is above 0.
    if (h->i_base_q_idx > 0)
        lumo_put_bit(bw, h->b_delta_q_present);
    if (h->b_delta_q_present) {
        lumo_put_bits(bw, 2, (uint32_t)h->i_delta_q_res);
        // delta_lf_present is not coded with intra block copy.
        if (!h->b_allow_intrabc)
            lumo_put_bit(bw, h->b_delta_lf_present);
        if (h->b_delta_lf_present) {
            lumo_put_bits(bw, 2, (uint32_t)h->i_delta_lf_res);
            lumo_put_bit(bw, h->b_delta_lf_multi);
        }
    }
    write_loop_filter(bw, s, h);
    write_cdef(bw, s, h);
    write_lr(bw, s, h);
    if (!d->b_coded_lossless)
        lumo_put_bit(bw, h->b_tx_mode_select);
    if (!d->b_frame_is_intra)
        lumo_put_bit(bw, h->b_reference_select);
    // skip_mode_present is coded only when derive_skip_mode found a pair.
    if (d->b_skip_mode_allowed)
        lumo_put_bit(bw, h->b_skip_mode_present);
    if (!(d->b_frame_is_intra || h->b_error_resilient_mode || !s->b_enable_warped_motion))
        lumo_put_bit(bw, h->b_allow_warped_motion);
    lumo_put_bit(bw, h->b_reduced_tx_set);
    write_global_motion(bw, h);
    write_film_grain(bw, s, h);
    return bw->b_overflow ? -1 : 0;
}

// ---- OBUs ----

int lumo_obu_sequence_header(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq)
{
    lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_SEQUENCE_HEADER, 0);
    if (!bw)
        return -1;
    lumo_write_sequence_header(bw, seq);
    return lumo_obu_end(fbs);
}

// Standalone frame header OBU, used for show-existing frames; trailing bits close the payload.
int lumo_obu_frame_header(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr)
{
    lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_FRAME_HEADER, 0);
    if (!bw)
        return -1;
    lumo_write_uncompressed_header(bw, seq, hdr);
    lumo_put_trailing_bits(bw);
    return lumo_obu_end(fbs);
}

// Writes a frame OBU: the header, byte alignment, and the tile group flag when there are several
// tiles. Each tile but the last is then preceded by its little-endian size minus one.
// hdr->tile.i_tile_size_bytes is set before the header is written, because the header codes it.
int lumo_obu_frame(lumo_frame_bs_t *fbs, const lumo_seq_hdr_t *seq, lumo_frame_hdr_t *hdr,
                   const uint8_t *const *pp_tile, const size_t *p_tile_size)
{
    const int n = hdr->tile.i_cols * hdr->tile.i_rows;
    size_t total = 0, largest = 0;
    for (int i = 0; i < n; i++) {
        total += p_tile_size[i];
        // The last tile's size is not coded, so it does not count toward the size width.
        if (i < n - 1 && p_tile_size[i] > largest)
            largest = p_tile_size[i];
        // A tile other than the last must hold bytes, since its size is coded as size minus one.
        if (p_tile_size[i] == 0 && i < n - 1) {
            lumo_log(stderr, "Empty tile %d cannot be framed\n", i);
            return -1;
        }
    }
    int bytes = 1;
    // Smallest byte count that holds largest - 1. Sizes 300, 70000 and 5 give largest 70000, and
    // 69999 needs 3 bytes.
    while (bytes < 4 && largest > 0 && (largest - 1) >> (8 * bytes))
        bytes++;
    // Sizes beyond 4 bytes cannot be coded.
    if (largest > 0 && ((uint64_t)largest - 1) >> 32) {
        lumo_log(stderr, "Tile of %zu bytes is too large\n", largest);
        return -1;
    }
    // 0 means choose; a preset width must hold the largest size.
    if (hdr->tile.i_tile_size_bytes == 0)
        hdr->tile.i_tile_size_bytes = bytes;
    else if (hdr->tile.i_tile_size_bytes < bytes) {
        lumo_log(stderr, "Tile size does not fit in %d bytes\n", hdr->tile.i_tile_size_bytes);
        return -1;
    }
    // Header space is small; the margin of the growth rule covers it.
    if (lumo_ensure_frame_capacity(fbs, fbs->i_bytes + total + (size_t)n * 4))
        return -1;
    lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_FRAME, 0);
    if (!bw)
        return -1;
    lumo_write_uncompressed_header(bw, seq, hdr);
    lumo_byte_align(bw);
    // tile group: tile_start_and_end_present_flag = 0, then byte alignment
    if (n > 1) {
        // tile_start_and_end_present_flag is coded only for more than one tile.
        lumo_put_bit(bw, 0);
        lumo_byte_align(bw);
    }
    const int tsb = hdr->tile.i_tile_size_bytes;
    for (int i = 0; i < n; i++) {
        if (i < n - 1)
            lumo_put_le(bw, tsb, (uint32_t)(p_tile_size[i] - 1));
        if (lumo_put_bytes(bw, pp_tile[i], p_tile_size[i])) {
            // A copy failure discards the partial OBU.
            lumo_obu_abort(fbs);
            return -1;
        }
    }
    return lumo_obu_end(fbs);
}

// Writes HDR metadata OBUs, with negative values meaning absent. Content light level is sent when
// both its values are non-negative, and mastering display colour volume when both luminances are.
// Each 16-bit field is clipped to 0..65535.
int lumo_obu_hdr_metadata(lumo_frame_bs_t *fbs, const lumo_settings_t *p)
{
    if (p->i_max_cll >= 0 && p->i_max_fall >= 0) {
        lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_METADATA, 0);
        if (!bw)
            return -1;
        lumo_put_leb128(bw, 1); // METADATA_TYPE_HDR_CLL
        lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_max_cll));
        lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_max_fall));
        lumo_put_trailing_bits(bw);
        if (lumo_obu_end(fbs))
            return -1;
    }
    if (p->i_max_luminance >= 0 && p->i_min_luminance >= 0) {
        lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_METADATA, 0);
        if (!bw)
            return -1;
        lumo_put_leb128(bw, 2); // METADATA_TYPE_HDR_MDCV
        // The parameters keep the primaries in the order G, B, R; the metadata wants R, G, B.
        static constexpr int kOrder[3] = {2, 0, 1};
        for (int i = 0; i < 3; i++) {
            lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_display_primaries_x[kOrder[i]]));
            lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_display_primaries_y[kOrder[i]]));
        }
        lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_white_point_x));
        lumo_put_bits(bw, 16, (uint32_t)clip3(0, 65535, p->i_white_point_y));
        // Luminances are written in 32 bits without clipping.
        lumo_put_bits(bw, 32, (uint32_t)p->i_max_luminance);
        lumo_put_bits(bw, 32, (uint32_t)p->i_min_luminance);
        lumo_put_trailing_bits(bw);
        if (lumo_obu_end(fbs))
            return -1;
    }
    return 0;
}

// Writes an ITU-T T.35 metadata OBU: fixed header fields, four 12-bit values, one flag bit and a
// 7-bit version, each masked to its width.
int lumo_obu_cuva_metadata(lumo_frame_bs_t *fbs, const lumo_cuva_meta_t *m)
{
    lumo_bitwriter_t *bw = lumo_obu_begin(fbs, LUMO_OBU_METADATA, 0);
    if (!bw)
        return -1;
    lumo_put_leb128(bw, 4); // METADATA_TYPE_ITUT_T35
    lumo_put_bits(bw, 8, 0x26);
    lumo_put_bits(bw, 16, 0x0004);
    lumo_put_bits(bw, 16, 0x0007);
    lumo_put_bits(bw, 8, 0x01);
    for (int i = 0; i < 4; i++)
        lumo_put_bits(bw, 12, m->i_q[i] & 0xFFFu);
    lumo_put_bits(bw, 1, m->i_flag & 1u);
    lumo_put_bits(bw, 7, m->i_version & 0x7Fu);
    lumo_put_trailing_bits(bw);
    return lumo_obu_end(fbs);
}

// Fills the frame buffer in order: optional T.35 metadata first. Then comes the sequence header,
// followed by HDR metadata when settings are given. Last is a frame header OBU for a show-existing
// frame, or a full frame OBU otherwise. The first failure returns -1.
int lumo_write_frame_obus(lumo_frame_bs_t *fbs, const lumo_frame_obus_t *f)
{
    lumo_frame_bs_start(fbs);
    if (f->cuva && lumo_obu_cuva_metadata(fbs, f->cuva))
        return -1;
    if (f->b_seq_header) {
        if (lumo_obu_sequence_header(fbs, f->seq))
            return -1;
        if (f->param && lumo_obu_hdr_metadata(fbs, f->param))
            return -1;
    }
    if (f->hdr->b_show_existing_frame)
        return lumo_obu_frame_header(fbs, f->seq, f->hdr);
    return lumo_obu_frame(fbs, f->seq, f->hdr, f->pp_tile, f->p_tile_size);
}
