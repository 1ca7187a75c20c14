// The lookahead: IDR placement, batches, mini-GOPs, frame types and levels, hidden copies with
// their overlays, and the hand-over of decided frames in coded order.
#include "lookahead/lookahead.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/mem.h"
#include "common/picture.h"
#include "lookahead/la_analysis.h"
#include "lookahead/tfilter.h"

namespace {

constexpr int kLeafLevel = 6;

bool is_eos(const lumo_frame_t *f)
{
    return f->i_state == LUMO_STATE_EOS;
}

bool is_overlay(const lumo_frame_t *f)
{
    return f->i_type == LUMO_TYPE_O;
}

// State of one decision cycle.
struct cycle_t {
    lumo_lookahead_t *la;
    int n;            // records of the batch at the head of the input list (grows with copies)
    int b_idr;        // the batch starts with an IDR
    int i_local_show; // pending show inside the mini-GOP being ordered
    int i_levels;     // depth class of that mini-GOP
    bool b_failed;    // a hidden copy could not be made
};

int next_coded(lumo_lookahead_t *la)
{
    return la->i_coded++;
}

void set_shown(lumo_frame_t *f, int b_show)
{
    f->b_show = (uint8_t)b_show;
    f->b_showable = 1;
    f->b_output = (uint8_t)b_show;
}

// The lookahead's pending show moves onto f (b_clear: the show is owed no longer).
void take_pending(lumo_lookahead_t *la, lumo_frame_t *f, bool b_clear)
{
    if (la->i_pending_show < 0)
        return;
    f->i_show_poc = la->i_pending_show;
    f->b_show_mark = 1;
    if (b_clear)
        la->i_pending_show = -1;
}

void take_local(cycle_t *c, lumo_frame_t *f)
{
    if (c->i_local_show < 0)
        return;
    f->i_show_poc = c->i_local_show;
    c->i_local_show = -1;
}

void list_insert(lumo_lookahead_t *la, int at, lumo_frame_t *f)
{
    std::memmove(la->p_in + at + 1, la->p_in + at, sizeof(*la->p_in) * (size_t)(la->i_in - at));
    la->p_in[at] = f;
    la->i_in++;
}

lumo_frame_t *list_remove(lumo_lookahead_t *la, int at)
{
    lumo_frame_t *f = la->p_in[at];
    std::memmove(la->p_in + at, la->p_in + at + 1, sizeof(*la->p_in) * (size_t)(la->i_in - at - 1));
    la->i_in--;
    return f;
}

// Inserts a hidden copy of the record at index at just before it; the record becomes its
// overlay. The copy keeps the record's decided fields (coded order, type, level, show). 0 or -1.
int insert_copy(cycle_t *c, int at)
{
    lumo_lookahead_t *la = c->la;
    lumo_frame_t *f = la->p_in[at];
    lumo_frame_t *h = la->i_in < LUMO_LA_LIST_MAX ? lumo_pic_take(la->p_pool) : nullptr;
    if (h && (lumo_pic_copy(h, f, 0) < 0 || lumo_la_copy_analysis(h, f) < 0)) {
        lumo_pic_release(h);
        h = nullptr;
    }
    if (!h) {
        lumo_log(stderr, "Error: out of memory when alloc bf overlay!\n");
        c->b_failed = true;
        return -1;
    }
    h->i_poc_idr = f->i_poc_idr;
    h->i_gop_index = f->i_gop_index;
    h->i_gop_size = f->i_gop_size;
    h->i_levels = f->i_levels;
    h->b_pyramid = f->b_pyramid;
    set_shown(h, 0);
    h->p_source = f;
    f->i_type = LUMO_TYPE_O;
    f->i_level = kLeafLevel;
    set_shown(f, 1);
    f->i_state = LUMO_STATE_PLACED;
    f->i_show_poc = -1; // the copy is coded first and carries the show
    f->b_show_mark = 0;
    lumo_pic_hold(h);
    f->p_overlay = h;
    list_insert(la, at, h);
    c->n++;
    return 0;
}

// The IDR at index at: key frame, and its hidden copy with an overlay when asked for. Returns the
// number of records inserted (0 or 1).
int type_idr(cycle_t *c, int at, bool b_clear_pending)
{
    lumo_lookahead_t *la = c->la;
    lumo_frame_t *f = la->p_in[at];
    take_pending(la, f, b_clear_pending);
    f->i_type = LUMO_TYPE_IDR;
    f->i_level = 0;
    set_shown(f, 1);
    f->i_coded_order = next_coded(la);
    const bool b_next = at + 1 < la->i_in && !is_eos(la->p_in[at + 1]);
    if (!la->b_idr_overlay || !b_next)
        return 0;
    if (insert_copy(c, at) < 0)
        return 0;
    // the key frame that is coded is the (later filtered) copy; the overlay right after it
    // displays the unfiltered picture
    la->p_in[at + 1]->i_coded_order = next_coded(la);
    return 1;
}

void type_flat(cycle_t *c, int s, lumo_minigop_t *g)
{
    lumo_lookahead_t *la = c->la;
    g->i_levels = 1;
    g->b_pyramid = 0;
    int end = s + g->i_size; // exclusive, grows with an inserted copy
    for (int i = s; i < end; i++) {
        lumo_frame_t *f = la->p_in[i];
        if (f->i_type != LUMO_TYPE_UNDECIDED) {
            if (!is_overlay(f))
                lumo_log(stderr, "Should not reach here!\n");
            continue;
        }
        if (g->b_idr && i == s) {
            const int ins = type_idr(c, i, true);
            g->b_idr_copy = (int8_t)ins;
            end += ins;
            i += ins;
            continue;
        }
        take_pending(la, f, true);
        f->i_type = la->cfg.i_bframes > 0 ? LUMO_TYPE_B : LUMO_TYPE_G;
        f->i_level = 1;
        set_shown(f, 1);
        f->i_coded_order = next_coded(la);
    }
    g->i_records = (int8_t)(end - s);
}

// Orders the frames strictly between the anchors at a and r at level lvl. Returns the records
// inserted inside.
int order(cycle_t *c, int a, int r, int lvl, lumo_minigop_t *g)
{
    lumo_lookahead_t *la = c->la;
    if (r - a < 4) {
        for (int i = a + 1; i < r; i++) {
            lumo_frame_t *f = la->p_in[i];
            if (is_overlay(f))
                continue;
            f->i_type = LUMO_TYPE_B;
            f->i_level = kLeafLevel;
            set_shown(f, 1);
            f->i_coded_order = next_coded(la);
            take_local(c, f);
        }
        return 0;
    }
    int m = (a + r) / 2;
    lumo_frame_t *f = la->p_in[m];
    f->i_type = LUMO_TYPE_BREF;
    f->i_level = (uint8_t)lvl;
    set_shown(f, 0);
    f->i_coded_order = next_coded(la);
    take_local(c, f);
    int ins = 0;
    const bool b_copy =
        la->b_bref_overlay && ((c->i_levels >= 5 && lvl == 2) || (c->i_levels >= 6 && lvl == 3));
    if (b_copy && insert_copy(c, m) == 0) {
        g->i_bref_copies++;
        ins = 1;
        r++;
        const int k = order(c, a, m, lvl + 1, g);
        m += k, r += k, ins += k;
        la->p_in[m + 1]->i_coded_order = next_coded(la); // the overlay
        return ins + order(c, m + 1, r, lvl + 1, g);
    }
    const int k = order(c, a, m, lvl + 1, g);
    m += k, r += k, ins += k;
    c->i_local_show = la->p_in[m]->i_poc;
    return ins + order(c, m, r, lvl + 1, g);
}

void type_pyramid(cycle_t *c, int s, lumo_minigop_t *g)
{
    lumo_lookahead_t *la = c->la;
    g->i_levels = (int8_t)lumo_la_depth_class(g->i_size);
    g->b_pyramid = 1;
    c->i_levels = g->i_levels;
    c->i_local_show = -1;
    int a = s - 1;
    int e = s + g->i_size - 1;
    if (g->b_idr) {
        lumo_frame_t *f = la->p_in[s];
        if (f->i_type != LUMO_TYPE_UNDECIDED || f->i_state != LUMO_STATE_IDR)
            lumo_log(stderr, "Wrong kf setting!\n");
        const int ins = type_idr(c, s, false);
        g->b_idr_copy = (int8_t)ins;
        a = s + ins;
        e += ins;
    }
    lumo_frame_t *last = la->p_in[e];
    last->i_type = LUMO_TYPE_P;
    last->i_level = 1;
    set_shown(last, 0);
    last->i_coded_order = next_coded(la);
    bool b_arf = false;
    if (la->b_arf_overlay) {
        b_arf = insert_copy(c, e) == 0;
        g->b_arf_copy = b_arf;
    }
    if (!b_arf) {
        take_pending(la, last, true);
        la->i_pending_show = last->i_poc;
        if (e + 1 < la->i_in)
            la->p_in[e + 1]->b_show_mark = 1;
    }
    const int k = order(c, a, e, 2, g);
    e += k;
    if (b_arf)
        last->i_coded_order = next_coded(la);
    g->i_records = (int8_t)(e + (b_arf ? 1 : 0) - s + 1);
}

// The mini-GOPs of a batch of c->n frames (none typed yet); returns the records they hold.
int divide(cycle_t *c, int b_boundary)
{
    lumo_lookahead_t *la = c->la;
    la->i_gops = 0;
    const int n = c->n;
    if (c->b_idr && n == 1) {
        lumo_minigop_t &g = la->gops[la->i_gops++];
        g = {};
        g.i_mode = LUMO_GOP_FLAT, g.i_size = 1, g.b_idr = 1;
    } else {
        int pos = c->b_idr ? 1 : 0;
        int logged = la->i_log_gops;
        while (pos < n && la->i_gops < LUMO_LA_GOPS_MAX) {
            // i_bframes + 1 frames, or what the first pass coded here
            int size = la->cfg.i_bframes + 1;
            const int from_log =
                la->hooks.log_gop_size ? la->hooks.log_gop_size(la->hooks.p_opaque, logged) : 0;
            if (from_log > 0)
                size = std::clamp(from_log, 1, la->cfg.i_bframes + 1);
            int last = pos + size - 1;
            if (last >= n - 1) {
                if (!b_boundary)
                    break; // the frames wait for the next cycle
                last = n - 1;
            }
            const int first = la->i_gops == 0 && c->b_idr ? 0 : pos;
            lumo_minigop_t &g = la->gops[la->i_gops++];
            g = {};
            g.b_idr = (int8_t)(first == 0 && c->b_idr);
            g.i_size = (int8_t)(last - first + 1);
            g.i_mode = (int8_t)lumo_la_gop_mode(g.i_size, g.b_idr, la->i_min_hier);
            pos = last + 1;
            logged++;
        }
        la->i_log_gops = logged;
        if (!b_boundary && la->i_gops < 3)
            lumo_log(stderr, "Lookahead depth too small!\n");
    }
    // placement: index in the mini-GOP, its size, distance to the IDR
    int pos = 0;
    for (int k = 0; k < la->i_gops; k++) {
        const lumo_minigop_t &g = la->gops[k];
        for (int i = 0; i < g.i_size; i++) {
            lumo_frame_t *f = la->p_in[pos + i];
            if (f->i_state != LUMO_STATE_IDR)
                f->i_state = LUMO_STATE_PLACED;
            f->i_gop_index = i;
            f->i_gop_size = g.i_size;
            f->i_poc_idr = f->i_poc - la->i_last_idr;
        }
        pos += g.i_size;
    }
    // typing, with the list growing by every hidden copy
    int s = 0;
    for (int k = 0; k < la->i_gops && !c->b_failed; k++) {
        lumo_minigop_t &g = la->gops[k];
        if (g.i_mode == LUMO_GOP_FLAT)
            type_flat(c, s, &g);
        else
            type_pyramid(c, s, &g);
        g.i_records = (int8_t)(g.i_size + g.b_idr_copy + g.b_arf_copy + g.i_bref_copies);
        for (int i = s; i < s + g.i_records; i++) {
            la->p_in[i]->i_levels = (uint8_t)g.i_levels;
            la->p_in[i]->b_pyramid = (uint8_t)g.b_pyramid;
        }
        s += g.i_records;
    }
    return s;
}

// IDR placement at the head of the input list; returns whether F became an IDR.
bool place_idr(lumo_lookahead_t *la, lumo_frame_t *f)
{
    const int64_t dist = (int64_t)f->i_poc - la->i_kf_anchor;
    if (f->i_state != LUMO_STATE_IDR && dist < la->cfg.i_keyframe_max)
        return false;
    f->i_state = LUMO_STATE_IDR;
    f->i_poc_idr = 0;
    la->i_last_idr = f->i_poc;
    la->i_coded = 0;
    la->i_out_cursor = 0;
    // a requested IDR moves the periodic grid only with idr_movback
    if (dist >= la->cfg.i_keyframe_max || la->cfg.i_idr_movback)
        la->i_kf_anchor = f->i_poc;
    return true;
}

// Frames of the batch (from the head of the input list) and whether an IDR or the end follows it.
int batch_extent(lumo_lookahead_t *la, int b_idr, int *b_boundary)
{
    const lumo_la_cfg_t &cfg = la->cfg;
    const int e = (int)std::min<int64_t>(
        (int64_t)cfg.i_keyframe_max + cfg.i_keyframe_margin + (cfg.i_keyframe_margin == 0), la->i_in);
    int i = 0;
    // IDR requests this close to the last IDR are ignored
    while (i < e && !is_eos(la->p_in[i]) &&
           (int64_t)la->p_in[i]->i_poc - la->i_last_idr < cfg.i_keyframe_min) {
        if (la->p_in[i]->i_state == LUMO_STATE_IDR && (i > 0 || !b_idr))
            la->p_in[i]->i_state = LUMO_STATE_AUTO;
        i++;
    }
    int periodic = -1;
    for (; i < e; i++) {
        const lumo_frame_t *f = la->p_in[i];
        if (is_eos(f)) {
            *b_boundary = 1;
            return periodic >= 0 ? periodic : i;
        }
        if (f->i_state == LUMO_STATE_IDR && (i > 0 || !b_idr)) {
            *b_boundary = 1;
            return i;
        }
        if (periodic < 0 && (int64_t)f->i_poc - la->i_kf_anchor == cfg.i_keyframe_max) {
            if (cfg.i_keyframe_margin == 0) {
                *b_boundary = 1;
                return i;
            }
            periodic = i;
        }
    }
    *b_boundary = periodic >= 0;
    return periodic >= 0 ? periodic : e;
}

void queue_analysis(lumo_lookahead_t *la, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1)
{
    b->i_ref_dist[0] = (int16_t)(p0 ? b->i_poc - p0->i_poc : 0);
    b->i_ref_dist[1] = (int16_t)(p1 ? p1->i_poc - b->i_poc : 0);
    b->i_ref_poc[0] = p0 ? p0->i_poc : -1;
    b->i_ref_poc[1] = p1 ? p1->i_poc : -1;
    if (la->hooks.analyse)
        la->hooks.analyse(la->hooks.p_opaque, b, p0, p1);
}

void wait_analysis(lumo_lookahead_t *la)
{
    if (la->hooks.wait_analysis)
        la->hooks.wait_analysis(la->hooks.p_opaque);
}

// First stage: every frame of the batch against the one or two frames before it, then the
// normalised costs, the noise floor and the similarity chain.
void first_stage(lumo_lookahead_t *la, int n)
{
    for (int k = 0; k < n; k++)
        queue_analysis(la, la->p_in[k], k >= 1 ? la->p_in[k - 1] : nullptr,
                       k >= 2 ? la->p_in[k - 2] : nullptr);
    wait_analysis(la);
    lumo_la_normalise(la->p_in, n, la->cfg.i_blocks);
}

// Nearest record left of i (down to lo) whose level is below lvl, or -1.
int lower_left(lumo_lookahead_t *la, int i, int lo, int lvl)
{
    for (int j = i - 1; j >= lo; j--)
        if (la->p_in[j]->i_level < lvl)
            return j;
    return -1;
}

int lower_right(lumo_lookahead_t *la, int i, int hi, int lvl)
{
    for (int j = i + 1; j <= hi; j++)
        if (la->p_in[j]->i_level < lvl)
            return j;
    return -1;
}

// Level a record has as a reference: an overlay stands for the picture its hidden copy coded.
int ref_level(const lumo_frame_t *f)
{
    return is_overlay(f) && f->p_overlay ? f->p_overlay->i_level : f->i_level;
}

void analyse_checked(lumo_lookahead_t *la, int b, int p0, int p1)
{
    lumo_frame_t *fb = la->p_in[b];
    const int lvl = fb->i_level;
    if ((p0 >= 0 && ref_level(la->p_in[p0]) > lvl) || (p1 >= 0 && ref_level(la->p_in[p1]) > lvl))
        lumo_log(stderr, "Error: Wrong lookahead ref set! p0 %d p1 %d b %d\n", p0, p1, b);
    queue_analysis(la, fb, p0 >= 0 ? la->p_in[p0] : nullptr, p1 >= 0 ? la->p_in[p1] : nullptr);
}

// Second stage: each decided record against its hierarchy neighbours. base: list index of the
// batch's first record (1 when the last anchor stands in front).
void second_stage(lumo_lookahead_t *la, int base)
{
    int s = base;
    for (int k = 0; k < la->i_gops; k++) {
        const lumo_minigop_t &g = la->gops[k];
        const int end = s + g.i_records; // exclusive
        int first = s;
        if (g.b_idr) {
            analyse_checked(la, s, -1, -1);
            if (g.b_idr_copy)
                analyse_checked(la, s + 1, s, -1);
            first = s + 1 + g.b_idr_copy;
        }
        if (!g.b_pyramid) {
            for (int i = first; i < end; i++)
                analyse_checked(la, i, i - 1, -1);
            s = end;
            continue;
        }
        // the end frame, or its hidden copy, against the left anchor
        const int r = end - 1 - g.b_arf_copy;
        const int anchor = lower_left(la, first, 0, 2);
        if (anchor < 0)
            lumo_log(stderr, "Wrong frame hierach!\n");
        analyse_checked(la, r, anchor, -1);
        const int lo = anchor < 0 ? s : anchor;
        for (int i = first; i < end; i++) {
            if (i == r)
                continue;
            lumo_frame_t *f = la->p_in[i];
            if (is_overlay(f)) {
                analyse_checked(la, i, i - 1, -1);
                continue;
            }
            const int l = lower_left(la, i, lo, f->i_level);
            const int rr = lower_right(la, i, r, f->i_level);
            if (l < 0 || rr < 0) {
                lumo_log(stderr, "Wrong frame hierach!\n");
                analyse_checked(la, i, l >= 0 ? l : rr, -1);
                continue;
            }
            analyse_checked(la, i, l, rr);
        }
        s = end;
    }
    wait_analysis(la);
}

void set_last_anchor(lumo_lookahead_t *la, lumo_frame_t *f)
{
    lumo_pic_hold(f);
    lumo_pic_release(la->p_last_anchor);
    la->p_last_anchor = f;
}

// Moves n records from the input list to the decided list in coded order.
void move_decided(lumo_lookahead_t *la, int n, bool b_flush)
{
    for (int c = la->i_out_cursor; c < la->i_out_cursor + n; c++) {
        int at = -1;
        for (int i = 0; i < la->i_in && at < 0; i++)
            if (la->p_in[i]->i_coded_order == c && la->p_in[i]->i_type != LUMO_TYPE_UNDECIDED)
                at = i;
        if (at < 0)
            continue; // cannot happen: every decided record has its own number
        lumo_frame_t *f = list_remove(la, at);
        if (!b_flush && (f->i_type == LUMO_TYPE_P || f->i_type == LUMO_TYPE_G))
            set_last_anchor(la, f);
        la->p_dec[la->i_dec++] = f; // the input list's hold moves along
    }
    la->i_out_cursor += n;
}

void compact_decided(lumo_lookahead_t *la)
{
    if (la->i_dec_head == 0)
        return;
    const int left = la->i_dec - la->i_dec_head;
    std::memmove(la->p_dec, la->p_dec + la->i_dec_head, sizeof(*la->p_dec) * (size_t)left);
    la->i_dec = left;
    la->i_dec_head = 0;
}

// Temporal filter jobs of the batch's n records: its IDR, then every hidden ARF copy and every
// hidden referenced-B copy below level 1, each with the neighbours of its walks.
void queue_tfilter(lumo_lookahead_t *la, int n, bool b_idr)
{
    if (!la->hooks.tfilter || !(la->b_arf_overlay || la->b_idr_overlay || la->b_bref_overlay))
        return;
    int slots[LUMO_TF_SLOTS];
    if (b_idr) {
        lumo_tf_pick(la->p_in, n, 0, 1, LUMO_TF_MAX_NEIGHBOURS, slots);
        la->hooks.tfilter(la->hooks.p_opaque, la->p_in, slots);
    }
    for (int i = 0; i < n; i++) {
        const lumo_frame_t *f = la->p_in[i];
        if (!f->p_source)
            continue;
        int max;
        if (f->i_type == LUMO_TYPE_P)
            max = LUMO_TF_MAX_NEIGHBOURS;
        else if (f->i_type == LUMO_TYPE_BREF && f->i_level > 1)
            max = LUMO_TF_BREF_NEIGHBOURS;
        else
            continue;
        lumo_tf_pick(la->p_in, n, i, 0, max, slots);
        la->hooks.tfilter(la->hooks.p_opaque, la->p_in, slots);
    }
}

int decide(lumo_lookahead_t *la, bool b_flush)
{
    if (la->i_in == 0)
        return 0;
    compact_decided(la);
    lumo_frame_t *head = la->p_in[0];
    if (is_eos(head)) {
        take_pending(la, head, true);
        la->p_dec[la->i_dec++] = list_remove(la, 0);
        return 1;
    }
    if (la->hooks.wait_prep)
        for (int i = 0; i < la->i_in && !is_eos(la->p_in[i]); i++)
            la->hooks.wait_prep(la->hooks.p_opaque, la->p_in[i]);
    cycle_t c{};
    c.la = la;
    c.b_idr = place_idr(la, head);
    c.i_local_show = -1;
    int b_boundary = 0;
    c.n = batch_extent(la, c.b_idr, &b_boundary);
    la->b_boundary = b_boundary;
    first_stage(la, c.n);
    const int n = divide(&c, b_boundary);
    if (c.b_failed)
        return 0;
    if (la->hooks.link_log)
        la->hooks.link_log(la->hooks.p_opaque, la->p_in, n);
    // second stage against the hierarchy, with the last anchor in front of a continued batch
    const int carried = !c.b_idr && la->p_last_anchor && la->i_in < LUMO_LA_LIST_MAX ? 1 : 0;
    if (carried)
        list_insert(la, 0, la->p_last_anchor);
    second_stage(la, carried);
    int complete = n;
    if (!b_boundary && la->i_gops > 0)
        complete -= la->gops[la->i_gops - 1].i_records;
    if (la->hooks.plan)
        la->hooks.plan(la->hooks.p_opaque, la->p_in, la->i_in, n, carried, complete);
    if (carried)
        list_remove(la, 0);
    queue_tfilter(la, c.n, c.b_idr);
    if (b_boundary) {
        // the last mini-GOP, and the one before when the last is tiny
        int from = n;
        if (la->i_gops > 0)
            from -= la->gops[la->i_gops - 1].i_records;
        if (la->i_gops > 1 && la->gops[la->i_gops - 1].i_records < 2)
            from -= la->gops[la->i_gops - 2].i_records;
        for (int i = std::max(from, 0); i < n; i++)
            la->p_in[i]->b_last_gop = 1;
    }
    if (b_flush)
        for (int i = 0; i < c.n; i++)
            if (la->p_in[i]->i_type == LUMO_TYPE_UNDECIDED) {
                lumo_log(stderr, "All frames should be decided!\n");
                break;
            }
    move_decided(la, n, b_flush);
    return n;
}

} // namespace

int lumo_la_depth(const lumo_la_cfg_t *cfg)
{
    int64_t d;
    if (cfg->i_parallel_gop > 1)
        d = (int64_t)cfg->i_keyframe_max * cfg->i_parallel_gop;
    else
        d = std::min<int64_t>(
            (int64_t)cfg->i_keyframe_max + cfg->i_keyframe_margin + 3 + cfg->i_parallel_frames, 770);
    return (int)std::max<int64_t>(d, 1);
}

int lumo_la_min_hier(const lumo_la_cfg_t *cfg)
{
    const double fps = cfg->i_fps_den ? (double)cfg->i_fps_num / cfg->i_fps_den : 0.0;
    const int v = std::max(4, (int)std::trunc(fps / 8));
    return std::min(v, cfg->i_bframes + 1);
}

int lumo_la_gop_mode(int q, int b_idr, int min_hier)
{
    if (q == 1)
        return LUMO_GOP_FLAT;
    if (q == 16)
        return LUMO_GOP_PYRAMID16;
    if (q == 32)
        return LUMO_GOP_PYRAMID;
    if (q < min_hier || q - (b_idr ? 1 : 0) <= 1)
        return LUMO_GOP_FLAT;
    return LUMO_GOP_PYRAMID;
}

int lumo_la_depth_class(int q)
{
    if (q < 7)
        return 3;
    if (q < 13)
        return 4;
    if (q < 25)
        return 5;
    return 6;
}

int lumo_lookahead_open(lumo_lookahead_t *la, const lumo_la_cfg_t *cfg, lumo_pic_pool_t *pool,
                        const lumo_la_hooks_t *hooks)
{
    std::memset(la, 0, sizeof(*la));
    la->cfg = *cfg;
    if (la->cfg.i_blocks < 1)
        la->cfg.i_blocks = 1;
    if (hooks)
        la->hooks = *hooks;
    la->p_pool = pool;
    la->p_in = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * LUMO_LA_LIST_MAX));
    la->p_dec = static_cast<lumo_frame_t **>(lumo_malloc(sizeof(lumo_frame_t *) * LUMO_LA_LIST_MAX));
    if (!la->p_in || !la->p_dec) {
        lumo_lookahead_close(la);
        return -1;
    }
    la->i_pending_show = -1;
    la->b_arf_overlay = cfg->i_bframes > 2;
    la->b_idr_overlay = cfg->i_keyframe_max != 1 && cfg->i_bframes > 6;
    la->b_bref_overlay = cfg->i_pass == 0 && cfg->i_bframes >= 7 && cfg->b_bref_overlays;
    la->i_last_idr = la->i_kf_anchor = -cfg->i_keyframe_max;
    la->i_min_hier = lumo_la_min_hier(cfg);
    la->i_depth = lumo_la_depth(cfg);
    if (cfg->i_film_grain != 0)
        lumo_log(stderr, "1. Note: the overlay frames of denoised hidden copies can conflict with the film "
                         "grain cache\n");
    return 0;
}

void lumo_lookahead_close(lumo_lookahead_t *la)
{
    for (int i = 0; i < la->i_in; i++)
        lumo_pic_release(la->p_in[i]);
    for (int i = la->i_dec_head; i < la->i_dec; i++)
        lumo_pic_release(la->p_dec[i]);
    lumo_pic_release(la->p_last_anchor);
    lumo_free(la->p_in);
    lumo_free(la->p_dec);
    std::memset(la, 0, sizeof(*la));
}

void lumo_lookahead_push(lumo_lookahead_t *la, lumo_frame_t *f)
{
    if (la->i_in >= LUMO_LA_LIST_MAX || la->b_eos) {
        lumo_pic_release(f); // cannot happen within the depth cap
        return;
    }
    la->p_in[la->i_in++] = f;
}

int lumo_lookahead_push_eos(lumo_lookahead_t *la)
{
    if (la->b_eos)
        return 0;
    if (la->i_in >= LUMO_LA_LIST_MAX)
        return -1;
    lumo_frame_t *f = lumo_pic_take(la->p_pool);
    if (!f)
        return -1;
    f->i_poc = LUMO_POC_END;
    f->i_state = LUMO_STATE_EOS;
    la->p_in[la->i_in++] = f;
    la->b_eos = 1;
    return 0;
}

bool lumo_lookahead_ready(const lumo_lookahead_t *la)
{
    if (la->i_dec_head < la->i_dec || la->i_in == 0)
        return false;
    return la->i_in > la->i_depth || is_eos(la->p_in[la->i_in - 1]);
}

int lumo_lookahead_decide(lumo_lookahead_t *la)
{
    return decide(la, false);
}

int lumo_lookahead_flush(lumo_lookahead_t *la)
{
    if (la->i_in == 0 || (la->i_in <= la->cfg.i_keyframe_max && !is_eos(la->p_in[la->i_in - 1])))
        return 0;
    const int n = decide(la, true);
    if (n > 0 && la->i_pending_show >= 0) {
        lumo_frame_t *m = la->i_dec < LUMO_LA_LIST_MAX ? lumo_pic_take(la->p_pool) : nullptr;
        if (m) {
            m->i_poc = LUMO_POC_END;
            m->i_state = LUMO_STATE_MARKER;
            m->i_show_poc = la->i_pending_show;
            la->p_dec[la->i_dec++] = m;
        }
        la->i_pending_show = -1;
    }
    return n;
}

int lumo_lookahead_decided(const lumo_lookahead_t *la)
{
    return la->i_dec - la->i_dec_head;
}

lumo_frame_t *lumo_lookahead_pop(lumo_lookahead_t *la)
{
    if (la->i_dec_head >= la->i_dec)
        return nullptr;
    lumo_frame_t *f = la->p_dec[la->i_dec_head++];
    if (la->i_dec_head == la->i_dec)
        la->i_dec_head = la->i_dec = 0;
    return f;
}
