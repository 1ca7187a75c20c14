// The input-copy ring: a helper thread copies submitted pictures in submission order.
#include "api/input_ring.h"

#include <cstring>

#include "common/picture.h"

namespace {

void *copy_thread(void *arg)
{
    lumo_input_ring_t *r = static_cast<lumo_input_ring_t *>(arg);
    pthread_mutex_lock(&r->mutex);
    for (;;) {
        while (!r->b_quit && r->slot[r->i_next].i_state != LUMO_COPY_QUEUED)
            pthread_cond_wait(&r->cond_job, &r->mutex);
        // Quit is tested before any queued job, so copies still queued at close are never started;
        // close releases their pictures instead.
        if (r->b_quit)
            break;
        lumo_copy_slot_t *s = &r->slot[r->i_next];
        r->i_next = (r->i_next + 1) % LUMO_RING_SLOTS;
        s->i_state = LUMO_COPY_RUNNING;
        // The mutex is dropped for the copy so post and pop can proceed meanwhile; the RUNNING
        // state keeps pop waiting on this slot.
        pthread_mutex_unlock(&r->mutex);
        // The descriptor was checked when it was posted, so the copy cannot fail.
        lumo_pic_copy_input(s->p_frame, &s->src);
        pthread_mutex_lock(&r->mutex);
        s->i_state = LUMO_COPY_DONE;
        // Broadcast, not signal: pop and wait_all may both be waiting, each on its own slot.
        pthread_cond_broadcast(&r->cond_done);
    }
    pthread_mutex_unlock(&r->mutex);
    return nullptr;
}

} // namespace

int lumo_ring_open(lumo_input_ring_t *r)
{
    // Zeroing first lets close tell from b_sync and b_thread what was set up, whichever step
    // fails.
    std::memset(r, 0, sizeof(*r));
    if (pthread_mutex_init(&r->mutex, nullptr))
        return -1;
    if (pthread_cond_init(&r->cond_job, nullptr)) {
        pthread_mutex_destroy(&r->mutex);
        return -1;
    }
    if (pthread_cond_init(&r->cond_done, nullptr)) {
        pthread_cond_destroy(&r->cond_job);
        pthread_mutex_destroy(&r->mutex);
        return -1;
    }
    // Set before the thread starts, so a failed create still lets close destroy the mutex and both
    // conditions.
    r->b_sync = 1;
    if (pthread_create(&r->thread, nullptr, copy_thread, r)) {
        lumo_ring_close(r);
        return -1;
    }
    r->b_thread = 1;
    return 0;
}

void lumo_ring_close(lumo_input_ring_t *r)
{
    if (r->b_thread) {
        pthread_mutex_lock(&r->mutex);
        r->b_quit = 1;
        pthread_cond_broadcast(&r->cond_job);
        pthread_mutex_unlock(&r->mutex);
        pthread_join(r->thread, nullptr);
    }
    // After the join no copy runs, so every slot not IDLE (queued, running or done) still holds
    // its picture here.
    for (int i = 0; i < LUMO_RING_SLOTS; i++)
        if (r->slot[i].i_state != LUMO_COPY_IDLE)
            lumo_pic_release(r->slot[i].p_frame);
    if (r->b_sync) {
        pthread_cond_destroy(&r->cond_done);
        pthread_cond_destroy(&r->cond_job);
        pthread_mutex_destroy(&r->mutex);
    }
    std::memset(r, 0, sizeof(*r));
}

int lumo_ring_post(lumo_input_ring_t *r, lumo_frame_t *f, const lumo_planes_t *src)
{
    pthread_mutex_lock(&r->mutex);
    // When full, f is not stored and the caller keeps its hold.
    if (r->i_count == LUMO_RING_SLOTS) {
        pthread_mutex_unlock(&r->mutex);
        return -1;
    }
    // The slot after the newest entry, e.g. i_head 3 and i_count 4 give slot (3 + 4) % 5 = 2.
    lumo_copy_slot_t *s = &r->slot[(r->i_head + r->i_count) % LUMO_RING_SLOTS];
    s->p_frame = f;
    s->src = *src;
    s->i_state = LUMO_COPY_QUEUED;
    r->i_count++;
    // Signal suffices: only the one helper thread waits on cond_job.
    pthread_cond_signal(&r->cond_job);
    pthread_mutex_unlock(&r->mutex);
    return 0;
}

lumo_frame_t *lumo_ring_pop(lumo_input_ring_t *r)
{
    pthread_mutex_lock(&r->mutex);
    if (!r->i_count) {
        pthread_mutex_unlock(&r->mutex);
        return nullptr;
    }
    lumo_copy_slot_t *s = &r->slot[r->i_head];
    while (s->i_state != LUMO_COPY_DONE)
        pthread_cond_wait(&r->cond_done, &r->mutex);
    lumo_frame_t *f = s->p_frame;
    s->p_frame = nullptr;
    // IDLE marks the slot free for the next post and keeps close from releasing a picture already
    // handed out.
    s->i_state = LUMO_COPY_IDLE;
    r->i_head = (r->i_head + 1) % LUMO_RING_SLOTS;
    r->i_count--;
    pthread_mutex_unlock(&r->mutex);
    return f;
}

void lumo_ring_wait_all(lumo_input_ring_t *r)
{
    pthread_mutex_lock(&r->mutex);
    for (int i = 0; i < r->i_count; i++) {
        lumo_copy_slot_t *s = &r->slot[(r->i_head + i) % LUMO_RING_SLOTS];
        while (s->i_state != LUMO_COPY_DONE)
            pthread_cond_wait(&r->cond_done, &r->mutex);
    }
    pthread_mutex_unlock(&r->mutex);
}

int lumo_ring_pending(lumo_input_ring_t *r)
{
    pthread_mutex_lock(&r->mutex);
    // Counts copies both in progress and finished but not yet popped.
    const int n = r->i_count;
    pthread_mutex_unlock(&r->mutex);
    return n;
}
