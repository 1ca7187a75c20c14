// Reference store of kept frames, slot choice, reference assignment, and the decoder slot mirror.
#include "bitstream/ref_store.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"

// ---- decoder mirror ----

void lumo_ref_slots_reset(lumo_ref_slots_t *rs)
{
    // Zeroing leaves every slot with b_valid 0 and null p_cdf and p_frame pointers, so no slot
    // counts as a reference until an update fills it.
    memset(rs, 0, sizeof(*rs));
}

// Builds one record of the decoder state this frame leaves behind, then copies it into each slot
// whose bit is set in refresh_frame_flags. For example, a refresh of 0x05 writes slots 0 and 2,
// and a refresh of 0 stores the frame nowhere.
void lumo_ref_slots_update(lumo_ref_slots_t *rs, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                           const void *p_cdf, void *p_frame)
{
    if (hdr->b_show_existing_frame) {
        // Showing a key frame reloads its state and stores it again in every slot; it can be
        // shown that way only once.
        const int idx = hdr->i_frame_to_show_map_idx & 7;
        // The index is masked to the eight slots. Only a valid key frame triggers the reload; any
        // other show-existing frame leaves every slot unchanged.
        if (rs->slot[idx].b_valid && rs->slot[idx].i_frame_type == LUMO_KEY_FRAME) {
            lumo_ref_slot_t src = rs->slot[idx];
            // Clearing showable in the copy is what keeps the reloaded key frame from being shown
            // a second time.
            src.b_showable = 0;
            for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++)
                rs->slot[i] = src;
        }
        return;
    }
    const lumo_frame_derived_t *d = &hdr->d;
    lumo_ref_slot_t rec;
    // Zeroing first matters because fg is only set when grain is present, so without it the saved
    // grain parameters would be stale stack bytes.
    memset(&rec, 0, sizeof(rec));
    rec.b_valid = 1;
    rec.i_frame_type = hdr->i_frame_type;
    rec.b_showable = hdr->b_showable_frame;
    rec.i_order_hint = hdr->i_order_hint;
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
        rec.i_saved_order_hints[r] = d->i_order_hints[r];
    rec.i_frame_width = d->i_frame_width;
    rec.i_frame_height = d->i_frame_height;
    rec.i_render_width = d->i_render_width;
    rec.i_render_height = d->i_render_height;
    rec.i_mi_cols = d->i_mi_cols;
    rec.i_mi_rows = d->i_mi_rows;
    for (int r = 0; r < LUMO_TOTAL_REFS_PER_FRAME; r++)
        for (int j = 0; j < 6; j++)
            rec.i_gm_params[r][j] = hdr->gm[r].i_params[j];
    memcpy(rec.i_lf_ref_deltas, hdr->lf.i_ref_deltas, sizeof(rec.i_lf_ref_deltas));
    memcpy(rec.i_lf_mode_deltas, hdr->lf.i_mode_deltas, sizeof(rec.i_lf_mode_deltas));
    memcpy(rec.b_feature_enabled, hdr->seg.b_feature_enabled, sizeof(rec.b_feature_enabled));
    memcpy(rec.i_feature_data, hdr->seg.i_feature_data, sizeof(rec.i_feature_data));
    if (seq->b_film_grain_params_present)
        rec.fg = d->fg;
    // Only the pointers are kept here; the slot does not own the CDF set or the picture.
    rec.p_cdf = p_cdf;
    rec.p_frame = p_frame;
    const int refresh = hdr->i_refresh_frame_flags;
    for (int i = 0; i < LUMO_NUM_REF_FRAMES; i++)
        if ((refresh >> i) & 1)
            rs->slot[i] = rec;
}

// ---- encoder store ----

void lumo_ref_store_init(lumo_ref_store_t *st, int i_bframes)
{
    memset(st, 0, sizeof(*st));
    st->i_bframes = i_bframes;
}

int lumo_ref_store_holds(const lumo_ref_store_t *st, const lumo_ref_pic_t *pic)
{
    for (int i = 0; i < 8; i++)
        if (st->p_entry[i] == pic)
            return 1;
    return 0;
}

namespace {

// Moves entries first+1..last down by one and puts cur at last. With first 0 and last 2, S0 takes
// S1, S1 takes S2, and S2 takes cur, so the old S0 drops out.
void shift_in(lumo_ref_store_t *st, int first, int last, lumo_ref_pic_t *cur)
{
    for (int i = first; i < last; i++)
        st->p_entry[i] = st->p_entry[i + 1];
    st->p_entry[last] = cur;
}

// A key frame fills all eight entries. Levels 0 and 1 shift through S0..S2, and level 2 replaces
// S3. Level 3 takes S4 only in a pyramid. Levels 4 and 5 shift through S5..S7 in a pyramid and
// through S4..S7 otherwise. Level 6 and above change nothing.
void store_change(lumo_ref_store_t *st, lumo_ref_pic_t *cur, int b_key)
{
    const int lv = cur->i_level;
    if (b_key) {
        for (int i = 0; i < 8; i++)
            st->p_entry[i] = cur;
    } else if (lv <= 1) {
        shift_in(st, 0, 2, cur);
    } else if (lv == 2) {
        st->p_entry[3] = cur;
    } else if (lv == 3) {
        if (cur->b_pyramid)
            st->p_entry[4] = cur;
    } else if (lv == 4 || lv == 5) {
        shift_in(st, cur->b_pyramid ? 5 : 4, 7, cur);
    }
}

// Marks the slots held by the other entries in a bitmask and returns the lowest free slot. For
// example, held 0x0B (slots 0, 1 and 3) gives slot 2.
int choose_slot(lumo_ref_store_t *st, lumo_ref_pic_t *cur)
{
    int held = 0;
    for (int i = 0; i < 8; i++) {
        const lumo_ref_pic_t *e = st->p_entry[i];
        if (e && e != cur && e->i_slot >= 0 && e->i_slot < 8)
            held |= 1 << e->i_slot;
    }
    // A full mask needs eight distinct slots, so all eight entries are non-null here.
    if (held == 0xFF) {
        // Reuse the slot of the oldest past referenced B frame (S0's when there is none); that
        // frame stops being kept since its slot now holds the current frame.
        int cand = -1;
        for (int i = 0; i < 8; i++) {
            const lumo_ref_pic_t *e = st->p_entry[i];
            if (e->i_level >= 2 && e->i_poc < cur->i_poc && (cand < 0 || e->i_poc < st->p_entry[cand]->i_poc))
                cand = i;
        }
        if (cand < 0)
            cand = 0;
        lumo_ref_pic_t *victim = st->p_entry[cand];
        // The victim may sit in several entries, and every one of them is replaced so that no
        // entry still names the reused slot.
        for (int i = 0; i < 8; i++)
            if (st->p_entry[i] == victim)
                st->p_entry[i] = cur;
        return victim->i_slot;
    }
    for (int s = 0; s < 8; s++)
        if (!((held >> s) & 1))
            return s;
    lumo_log(stderr, "Wrong refresh idx\n");
    return LUMO_REF_SLOT_WRONG;
}

} // namespace

int lumo_ref_store_start(lumo_ref_store_t *st, lumo_ref_pic_t *cur, int b_key)
{
    store_change(st, cur, b_key);
    // Key frames are always stored. Other frames are stored unless they are overlays or at level 6
    // or above.
    const int stored = b_key || (cur->i_type != LUMO_FTYPE_OVERLAY && cur->i_level < 6);
    if (!stored) {
        cur->i_slot = LUMO_REF_SLOT_NONE;
        return 0;
    }
    // Entries too far back for the order hints of the frames to come give way to this frame.
    // Frames that are not stored cannot take their place, so the rule only runs for stored ones.
    for (int i = 0; i < 8; i++) {
        lumo_ref_pic_t *e = st->p_entry[i];
        // For example, with cur poc 70, i_bframes 7 and an entry at poc 10: 70+7+1-10 = 68 > 64,
        // so the entry is replaced by cur.
        if (e && e != cur && cur->i_poc + st->i_bframes + 1 - e->i_poc > 64)
            st->p_entry[i] = cur;
    }
    if (b_key) {
        cur->i_slot = 0;
        return 0xFF;
    }
    cur->i_slot = choose_slot(st, cur);
    // LUMO_REF_SLOT_WRONG (8) yields a refresh of 0.
    return cur->i_slot < 8 ? 1 << cur->i_slot : 0;
}

namespace {

int sort_poc(const lumo_ref_pic_t *p)
{
    // Overlays sort as -1, so they come before every frame and always count as past.
    return p->i_type == LUMO_FTYPE_OVERLAY ? -1 : p->i_poc;
}

} // namespace

void lumo_ref_assign(const lumo_ref_store_t *st, const lumo_ref_pic_t *cur, int i_order_hint_bits,
                     lumo_ref_assign_t *out)
{
    memset(out, 0, sizeof(*out));
    out->i_primary_ref_frame = LUMO_PRIMARY_REF_NONE;

    // Distinct kept frames with a real slot, sorted by display number (stable: entry order).
    lumo_ref_pic_t *kept[8];
    int n = 0;
    for (int i = 0; i < 8; i++) {
        lumo_ref_pic_t *e = st->p_entry[i];
        // Entries can repeat a frame, so pointers are deduplicated. Entries without a real slot
        // are skipped.
        if (!e || e == cur || e->i_slot < 0 || e->i_slot >= 8)
            continue;
        int dup = 0;
        for (int j = 0; j < n; j++)
            dup |= kept[j] == e;
        if (!dup)
            kept[n++] = e;
    }
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && sort_poc(kept[j - 1]) > sort_poc(kept[j]); j--) {
            lumo_ref_pic_t *t = kept[j];
            kept[j] = kept[j - 1];
            kept[j - 1] = t;
        }

    lumo_ref_pic_t *ref[LUMO_REFS_PER_FRAME] = {};
    const int cpoc = cur->i_poc;
    // Past frames (the frame's own hidden copy included), nearest first.
    int np = 0;
    // Scans from the highest sort key down, filling LAST, LAST2 and LAST3 with up to three past
    // frames.
    for (int i = n - 1; i >= 0 && np < 3; i--)
        if (sort_poc(kept[i]) <= cpoc)
            ref[np++] = kept[i];
    // GOLDEN may pick the same frame as a LAST entry; the dedupe below then clears GOLDEN.
    for (int i = n - 1; i >= 0; i--)
        if (sort_poc(kept[i]) <= cpoc && kept[i]->i_level < 2) {
            ref[LUMO_GOLDEN_FRAME - 1] = kept[i];
            break;
        }
    int nf = 0;
    // BWDREF and ALTREF2 take the two nearest future frames, and ALTREF takes the farthest one.
    for (int i = 0; i < n && nf < 2; i++)
        if (sort_poc(kept[i]) > cpoc)
            ref[LUMO_BWDREF_FRAME - 1 + nf++] = kept[i];
    for (int i = n - 1; i >= 0; i--)
        if (sort_poc(kept[i]) > cpoc) {
            ref[LUMO_ALTREF_FRAME - 1] = kept[i];
            break;
        }

    // With 7 order-hint bits, half is 64, so a distance must lie in [-64, 63]. With 0 bits, half
    // is 0 and every reference is dropped.
    const int half = i_order_hint_bits > 0 ? 1 << (i_order_hint_bits - 1) : 0;
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
        if (!ref[i])
            continue;
        for (int j = 0; j < i; j++)
            if (ref[j] == ref[i]) {
                ref[i] = nullptr;
                break;
            }
        if (!ref[i])
            continue;
        const int dist = cpoc - ref[i]->i_poc;
        if (dist >= half || dist < -half) {
            lumo_log(stderr, "ref relative dist is larger than POC bits\n");
            ref[i] = nullptr;
        }
    }

    int first = -1;
    int best = 0x7FFFFFFF;
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
        out->p_ref[i] = ref[i];
        if (!ref[i])
            continue;
        out->i_ref_mask |= 1 << i;
        out->i_ref_count++;
        if (first < 0)
            first = i;
        // For example, cur at level 3 and poc 10 with a reference at level 2 and poc 8 gives 1*64
        // + 4 = 68. The strict < keeps the lower index on ties.
        const int cost = abs(cur->i_level - ref[i]->i_level) * 64 + abs(2 * (cpoc - ref[i]->i_poc));
        if (cost < best) {
            best = cost;
            out->i_primary_ref_frame = i;
        }
    }
    // Disabled references repeat the first enabled slot, or slot 0 when none is enabled.
    for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
        out->i_ref_frame_idx[i] = ref[i] ? ref[i]->i_slot : (first >= 0 ? ref[first]->i_slot : 0);
}
