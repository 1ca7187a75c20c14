// The input-copy ring: pictures submitted by the caller are copied into internal pictures by a
// helper thread, so the caller's thread can read the next picture meanwhile.
#pragma once

#include <pthread.h>

#include "common/picture.h"

struct lumo_frame_t;

constexpr int LUMO_RING_SLOTS = 5;

enum lumo_copy_state_e {
    LUMO_COPY_IDLE = 0,
    LUMO_COPY_QUEUED = 1,
    LUMO_COPY_RUNNING = 2,
    LUMO_COPY_DONE = 3
};

struct lumo_copy_slot_t {
    lumo_frame_t *p_frame; // destination, held by the ring until handed out
    lumo_planes_t src;     // caller's descriptor; its planes must stay valid until the copy is done
    int i_state;           // lumo_copy_state_e
};

// Slots form a FIFO from i_head (oldest pending) of i_count entries. The mutex guards the slot
// states, i_count, i_next and b_quit; the helper thread copies without holding it.
struct lumo_input_ring_t {
    lumo_copy_slot_t slot[LUMO_RING_SLOTS];
    int i_head;
    int i_count; // posted and not yet handed out
    int i_next;  // next slot the helper copies
    int b_quit;
    pthread_mutex_t mutex;
    pthread_cond_t cond_job;  // a copy was posted, or quit
    pthread_cond_t cond_done; // a copy finished
    pthread_t thread;
    int b_sync;   // mutex and conditions initialised
    int b_thread; // helper running
};

// Starts the helper thread. 0 or -1. Close accepts a half-opened or zeroed ring.
int lumo_ring_open(lumo_input_ring_t *r);
// Stops the helper (a copy in progress finishes) and releases every picture still in the ring.
void lumo_ring_close(lumo_input_ring_t *r);

// Queues a copy of a checked descriptor into a held picture; the ring takes over the hold.
// -1 when all slots are busy.
int lumo_ring_post(lumo_input_ring_t *r, lumo_frame_t *f, const lumo_planes_t *src);
// Waits for the oldest copy and hands its picture (and the hold) to the caller; nullptr when
// the ring is empty.
lumo_frame_t *lumo_ring_pop(lumo_input_ring_t *r);
// Waits until every posted copy is done; the copies stay in the ring in order.
void lumo_ring_wait_all(lumo_input_ring_t *r);
int lumo_ring_pending(lumo_input_ring_t *r);
