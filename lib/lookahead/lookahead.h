// The lookahead: buffers input pictures, places IDR frames, cuts intra periods into mini-GOPs,
// types and levels every frame, inserts hidden copies with their overlays and hands the frames
// out in coded order.
#pragma once

#include <cstdint>

struct lumo_frame_t;
struct lumo_pic_pool_t;

// Most records one list holds.
constexpr int LUMO_LA_LIST_MAX = 1173;
// Most mini-GOPs one batch holds (a batch never exceeds the depth cap of 770 frames).
constexpr int LUMO_LA_GOPS_MAX = 800;

// What the decision needs to know of the configuration.
struct lumo_la_cfg_t {
    int i_keyframe_max;
    int i_keyframe_min;
    int i_keyframe_margin;
    int i_idr_movback;
    int i_bframes; // 0..31
    int i_pass;
    int b_bref_overlays; // the speed record allows referenced-B overlays
    int i_parallel_gop;
    int i_parallel_frames;
    unsigned i_fps_num, i_fps_den;
    int i_film_grain;
    int i_blocks; // analysis blocks of a picture (M), at least 1
};

// Work the decision hands out: analysis jobs, the waits for them, and rate control's batch
// planning. Every slot may be null (nothing is analysed, nothing waited for, nothing planned).
struct lumo_la_hooks_t {
    void *p_opaque;
    // Waits until the preparation of f (borders, analysis picture) is done.
    void (*wait_prep)(void *opaque, lumo_frame_t *f);
    // Queues the analysis of b against p0 (earlier) and p1 (later, or a second earlier one);
    // either may be null.
    void (*analyse)(void *opaque, lumo_frame_t *b, lumo_frame_t *p0, lumo_frame_t *p1);
    // Waits until every queued analysis has finished.
    void (*wait_analysis)(void *opaque);
    // Rate control's planning of a decided batch: list[0 .. n_list) in display order (hidden
    // copies included), n_decided of them decided now, the first n_carried carried over from the
    // previous batch, the first n_complete in complete mini-GOPs.
    void (*plan)(void *opaque, lumo_frame_t **list, int n_list, int n_decided, int n_carried, int n_complete);
    // Size of mini-GOP i (counted over the stream, the IDR's own one-frame mini-GOPs left out) as a
    // first-pass log recorded it, or 0 when there is no log or it ends before.
    int (*log_gop_size)(void *opaque, int i);
    // Links the n records of a cycle (coded order set) to their first-pass entries.
    void (*link_log)(void *opaque, lumo_frame_t *const *list, int n);
    // Queues the temporal filter of list[slots[6]] against the neighbours list[slots[k]] of the
    // other slots (-1: none), after the batch is planned.
    void (*tfilter)(void *opaque, lumo_frame_t *const *list, const int *slots);
};

enum lumo_gop_mode_e {
    LUMO_GOP_PYRAMID = 0,
    LUMO_GOP_PYRAMID16 = 1,
    LUMO_GOP_FLAT = 3,
    LUMO_GOP_CARRIED = 4
};

// One mini-GOP of a batch.
struct lumo_minigop_t {
    int8_t i_mode;     // lumo_gop_mode_e
    int8_t i_size;     // input frames, the leading IDR included when b_idr is set
    int8_t b_idr;      // starts with the batch's IDR
    int8_t i_records;  // size plus inserted hidden copies
    int8_t b_idr_copy; // a hidden IDR copy was inserted
    int8_t b_arf_copy; // a hidden ARF copy was inserted
    int8_t i_bref_copies;
    int8_t i_levels; // depth class
    int8_t b_pyramid;
};

struct lumo_lookahead_t {
    lumo_la_cfg_t cfg;
    lumo_la_hooks_t hooks;
    lumo_pic_pool_t *p_pool; // records of hidden copies, the sentinel and the end marker

    lumo_frame_t **p_in; // input list, display order
    int i_in;
    lumo_frame_t **p_dec; // decided list, coded order; entries before i_dec_head are gone
    int i_dec_head, i_dec;
    lumo_frame_t *p_last_anchor; // last frame of type P or G that left the input list (held)
    int i_pending_show;          // display number of a hidden frame still to be shown, -1 none

    int b_arf_overlay;
    int b_idr_overlay;
    int b_bref_overlay;

    int i_last_idr;   // display number of the last IDR
    int i_kf_anchor;  // where the periodic IDR grid is counted from
    int i_coded;      // coded-order counter, 0 at every IDR
    int i_out_cursor; // coded-order number of the next record to leave the input list
    int i_min_hier;
    int i_depth;
    int b_eos;      // the sentinel was pushed
    int i_log_gops; // mini-GOPs formed so far that a first-pass log sized

    // The last cycle's batch, for inspection.
    lumo_minigop_t gops[LUMO_LA_GOPS_MAX];
    int i_gops;
    int b_boundary;
};

// Lookahead depth for a configuration: pictures held before a decision must be made.
int lumo_la_depth(const lumo_la_cfg_t *cfg);
// Smallest mini-GOP that is coded as a pyramid at a frame rate: min(max(4, fps / 8), bframes + 1).
int lumo_la_min_hier(const lumo_la_cfg_t *cfg);
// Mode of a mini-GOP of q input frames; b_idr: it starts with the IDR.
int lumo_la_gop_mode(int q, int b_idr, int min_hier);
// Depth class of a pyramid of q frames.
int lumo_la_depth_class(int q);

// Opens the lookahead (the record is zeroed first). Prints the film-grain note when film grain is
// on. 0, or -1 when memory runs out (the record is then closed).
[[nodiscard]] int lumo_lookahead_open(lumo_lookahead_t *la, const lumo_la_cfg_t *cfg, lumo_pic_pool_t *pool,
                                      const lumo_la_hooks_t *hooks);
// Releases every record still held. Accepts a zeroed or half-opened record.
void lumo_lookahead_close(lumo_lookahead_t *la);

// Appends a picture (its display number and i_state set by the caller); the lookahead takes over
// the caller's hold.
void lumo_lookahead_push(lumo_lookahead_t *la, lumo_frame_t *f);
// Appends the end-of-stream sentinel once. 0, or -1 when no record could be had.
[[nodiscard]] int lumo_lookahead_push_eos(lumo_lookahead_t *la);
// Whether a decision cycle is due: nothing decided is waiting, and the input list holds more
// than the depth or ends with the sentinel.
bool lumo_lookahead_ready(const lumo_lookahead_t *la);
// One decision cycle; returns the records moved to the decided list (0 when none could be).
int lumo_lookahead_decide(lumo_lookahead_t *la);
// Parallel intra periods: decides a whole intra period when the input list holds more than an
// intra period or ends with the sentinel, appending an end marker when a show is pending.
// Returns the records decided, 0 when the input is not complete yet.
int lumo_lookahead_flush(lumo_lookahead_t *la);
// Records decided and not yet taken.
int lumo_lookahead_decided(const lumo_lookahead_t *la);
// Takes the first decided record (the caller gets its hold), or nullptr.
lumo_frame_t *lumo_lookahead_pop(lumo_lookahead_t *la);
