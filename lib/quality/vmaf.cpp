// The VMAF library's ring of references and results, its worker contexts and its calls.
#include "quality/vmaf.h"

#include <cstring>
#include <mutex>
#include <new>

#include "common/cpu.h"
#include "common/log.h"
#include "common/mem.h"
#include "quality/vmaf_features.h"
#include "quality/vmaf_model.h"

namespace {

enum EntryState { kFree, kAdded, kMeasuring, kMeasured };

// One ring entry: the reference (its luma, copied or pointed to) and what is known of it.
struct Entry {
    int64_t key = -1;
    int state = kFree;
    bool motion_known = false;
    bool release_pending = false; // released while its measurement ran
    const void *p_luma = nullptr;
    ptrdiff_t i_stride = 0;
    void *p_copy = nullptr; // this entry's copy buffer, kept for reuse
    lumo_vmaf_features_t feat{};
    lumo_vmaf_result_t res{};
    bool scored = false;
};

struct Worker {
    lumo_vmaf_scratch_t scratch{};
    bool busy = false;
};

} // namespace

struct lumo_ivqa_t {
    lumo_vmaf_config_t cfg;
    lumo_vmaf_fns_t own_fns;
    const lumo_vmaf_fns_t *fns;
    lumo_vmaf_model_t model;
    size_t i_sample_bytes;

    std::mutex ring_mutex; // guards ring, i_read, i_write, b_ended and the motion bookkeeping
    Entry ring[LUMO_VMAF_RING];
    int i_read, i_write; // sequence mode: oldest live entry, next entry to fill
    bool b_ended;
    int i_prev;           // entry of the newest reference (sequence mode)
    int64_t i_prev_key;   // its key, to tell whether the entry still holds it
    int64_t i_refs;       // references added so far
    double d_prev_motion; // M(newest reference, the one before it)

    // Motion state, touched only by the thread that adds references.
    lumo_vmaf_scratch_t motion_scratch;
    float *p_blur[2];
    int i_blur; // which of p_blur holds the newest reference

    std::mutex worker_mutex; // guards Worker::busy
    Worker workers[LUMO_VMAF_MAX_WORKERS];
};

namespace {

size_t plane_bytes(const lumo_ivqa_t *h)
{
    return (size_t)h->cfg.i_width * h->cfg.i_height * h->i_sample_bytes;
}

bool pic_fits(const lumo_ivqa_t *h, const lumo_vmaf_pic_t *pic)
{
    return pic->i_width == h->cfg.i_width && pic->i_height == h->cfg.i_height &&
           pic->i_bitdepth == h->cfg.i_bitdepth && pic->p_plane[0] && pic->i_stride[0] >= pic->i_width;
}

// The entry holding `key`, searched from the read index (sequence mode) or over the whole ring.
// Ring mutex held.
int find(lumo_ivqa_t *h, int64_t key)
{
    if (key < 0)
        return -1;
    for (int n = 0, i = h->cfg.b_sequence ? h->i_read : 0; n < LUMO_VMAF_RING;
         n++, i = (i + 1) % LUMO_VMAF_RING) {
        if (h->cfg.b_sequence && i == h->i_write)
            break;
        if (h->ring[i].state != kFree && h->ring[i].key == key)
            return i;
    }
    return -1;
}

// Fills the entry's result once both its features and its motion are known. Ring mutex held.
void try_score(lumo_ivqa_t *h, Entry *e)
{
    if (e->state != kMeasured || !e->motion_known || e->scored)
        return;
    const double x[LUMO_VMAF_FEATURES] = {e->feat.d_adm,    e->res.d_motion,  e->feat.d_vif[0],
                                          e->feat.d_vif[1], e->feat.d_vif[2], e->feat.d_vif[3]};
    e->res.d_key = (double)e->key;
    e->res.d_score = lumo_vmaf_model_predict(&h->model, x, &e->res.d_raw);
    e->res.d_adm = e->feat.d_adm;
    for (int k = 0; k < 4; k++)
        e->res.d_vif[k] = e->feat.d_vif[k];
    e->scored = true;
}

// Frees an entry and, in sequence mode, moves the read index past freed entries. Ring mutex held.
void free_entry(lumo_ivqa_t *h, Entry *e)
{
    void *copy = e->p_copy;
    *e = Entry{};
    e->p_copy = copy;
    while (h->cfg.b_sequence && h->i_read != h->i_write && h->ring[h->i_read].state == kFree)
        h->i_read = (h->i_read + 1) % LUMO_VMAF_RING;
}

// Gives the previous reference its motion, when its entry still holds it. Ring mutex held.
void set_prev_motion(lumo_ivqa_t *h, double m)
{
    Entry *e = &h->ring[h->i_prev];
    if (e->state == kFree || e->key != h->i_prev_key)
        return;
    e->res.d_motion = m;
    e->motion_known = true;
    try_score(h, e);
}

// Blurs the new reference and settles the motion of the previous one (sequence mode): the
// smaller of its motions to both neighbours; the first reference of a sequence has none.
void settle_motion(lumo_ivqa_t *h, int idx, const lumo_vmaf_pic_t *pic)
{
    const int w = h->cfg.i_width, ht = h->cfg.i_height;
    const int cur = h->i_blur ^ 1;
    const lumo_vmaf_plane_t plane{pic->p_plane[0], pic->i_stride[0], h->cfg.i_bitdepth};
    lumo_vmaf_blur(h->fns, &h->motion_scratch, h->p_blur[cur], &plane);
    const double m_new =
        h->i_refs > 0 ? lumo_vmaf_motion(h->fns, h->p_blur[cur], h->p_blur[h->i_blur], w, ht) : 0;
    std::lock_guard<std::mutex> lock(h->ring_mutex);
    if (h->i_refs > 0)
        set_prev_motion(h, h->i_refs == 1 ? 0.0 : (h->d_prev_motion < m_new ? h->d_prev_motion : m_new));
    h->d_prev_motion = m_new;
    h->i_prev = idx;
    h->i_prev_key = h->ring[idx].key;
    h->i_blur = cur;
    h->i_refs++;
}

int end_sequence(lumo_ivqa_t *h)
{
    std::lock_guard<std::mutex> lock(h->ring_mutex);
    if (h->b_ended)
        return LUMO_VMAF_ERR;
    h->b_ended = true;
    if (h->cfg.b_sequence && h->i_refs > 0)
        set_prev_motion(h, h->d_prev_motion);
    return 0;
}

// Takes a ring entry for a new reference; -1 when none is free. Ring mutex held.
int take_entry(lumo_ivqa_t *h)
{
    if (h->cfg.b_sequence) {
        // One entry stays empty so that a full ring differs from an empty one.
        if ((h->i_write + 1) % LUMO_VMAF_RING == h->i_read)
            return -1;
        const int idx = h->i_write;
        h->i_write = (h->i_write + 1) % LUMO_VMAF_RING;
        return idx;
    }
    for (int n = 0; n < LUMO_VMAF_RING; n++) {
        const int i = (h->i_read + n) % LUMO_VMAF_RING;
        if (h->ring[i].state == kFree)
            return i;
    }
    return -1;
}

Worker *bind_worker(lumo_ivqa_t *h)
{
    std::lock_guard<std::mutex> lock(h->worker_mutex);
    for (int i = 0; i < h->cfg.i_workers; i++) {
        Worker *wk = &h->workers[i];
        if (wk->busy)
            continue;
        if (!wk->scratch.p_mem && lumo_vmaf_scratch_alloc(&wk->scratch, h->cfg.i_width, h->cfg.i_height) < 0)
            return nullptr;
        wk->busy = true;
        return wk;
    }
    return nullptr;
}

void unbind_worker(lumo_ivqa_t *h, Worker *wk)
{
    std::lock_guard<std::mutex> lock(h->worker_mutex);
    wk->busy = false;
}

bool config_ok(const lumo_vmaf_config_t *c)
{
    if (c->i_width <= 0 || c->i_width % 8) {
        lumo_log(stderr, "Width must be multiple of 8.\n");
        return false;
    }
    if (c->i_height <= 0 || c->i_height % 8) {
        lumo_log(stderr, "Height must be multiple of 8.\n");
        return false;
    }
    if (!c->b_sequence && c->i_subsample > 1) {
        lumo_log(stderr, "Subsample is not supported in single picture mode!\n");
        return false;
    }
    if (c->i_bitdepth < 8 || c->i_bitdepth > 16 || c->i_model < 0 || c->i_model >= LUMO_VMAF_MODEL_COUNT) {
        lumo_log(stderr, "VMAF takes bit depths 8..16 and models 0 and 1.\n");
        return false;
    }
    return true;
}

} // namespace

lumo_ivqa_t *lumo_ivqa_open(const lumo_vmaf_config_t *cfg, const lumo_vmaf_fns_t *fns)
{
    if (!config_ok(cfg)) {
        lumo_log(stderr, "VMAF open failed\n");
        return nullptr;
    }
    void *mem = lumo_malloc(sizeof(lumo_ivqa_t));
    if (!mem) {
        lumo_log(stderr, "VMAF open failed\n");
        return nullptr;
    }
    lumo_ivqa_t *h = new (mem) lumo_ivqa_t();
    h->cfg = *cfg;
    h->cfg.p_model_file = nullptr;
    h->cfg.i_subsample = cfg->i_subsample < 2 ? 1 : cfg->i_subsample;
    h->cfg.i_workers = cfg->i_workers < 1 ? 1
                                          : (cfg->i_workers > LUMO_VMAF_MAX_WORKERS ? LUMO_VMAF_MAX_WORKERS
                                                                                    : cfg->i_workers);
    h->i_sample_bytes = cfg->i_bitdepth > 8 ? 2 : 1;
    if (fns) {
        h->fns = fns;
    } else {
        lumo_vmaf_dsp_init(&h->own_fns, lumo_cpu_detect());
        h->fns = &h->own_fns;
    }
    bool ok = cfg->p_model_file ? lumo_vmaf_model_read(&h->model, cfg->p_model_file) == 0
                                : lumo_vmaf_model_builtin(&h->model, cfg->i_model) == 0;
    if (ok && cfg->b_sequence) {
        const size_t plane = (size_t)cfg->i_width * cfg->i_height;
        ok = lumo_vmaf_scratch_alloc(&h->motion_scratch, cfg->i_width, cfg->i_height) == 0;
        for (int i = 0; ok && i < 2; i++)
            ok = (h->p_blur[i] = (float *)lumo_malloc(sizeof(float) * plane)) != nullptr;
    }
    if (!ok) {
        lumo_ivqa_close(h);
        lumo_log(stderr, "VMAF open failed\n");
        return nullptr;
    }
    return h;
}

int lumo_ivqa_add_reference_frame(lumo_ivqa_t *h, const lumo_vmaf_pic_t *pic)
{
    if (!h)
        return LUMO_VMAF_ERR;
    if (!pic)
        return end_sequence(h);
    if (!pic_fits(h, pic) || pic->i_key < 0)
        return LUMO_VMAF_ERR;
    Entry *e;
    {
        std::lock_guard<std::mutex> lock(h->ring_mutex);
        if (h->b_ended || find(h, pic->i_key) >= 0)
            return LUMO_VMAF_ERR;
        const int idx = take_entry(h);
        if (idx < 0)
            return LUMO_VMAF_RING_FULL;
        e = &h->ring[idx];
        if (h->cfg.b_copy_refs && !e->p_copy && !(e->p_copy = lumo_malloc(plane_bytes(h)))) {
            if (h->cfg.b_sequence)
                h->i_write = idx; // give the entry back
            return LUMO_VMAF_ERR;
        }
        void *copy = e->p_copy;
        *e = Entry{};
        e->p_copy = copy;
        e->key = pic->i_key;
        e->state = kAdded; // found by key from now on, but not measured before its plane is set
        e->res.d_score = -1;
        e->res.d_motion = h->cfg.b_sequence ? -1 : 0;
        e->motion_known = !h->cfg.b_sequence;
    }
    const void *luma = pic->p_plane[0];
    ptrdiff_t stride = pic->i_stride[0];
    if (h->cfg.b_copy_refs) {
        const size_t row = (size_t)h->cfg.i_width * h->i_sample_bytes;
        for (int y = 0; y < h->cfg.i_height; y++)
            memcpy((char *)e->p_copy + y * row, (const char *)luma + y * stride * h->i_sample_bytes, row);
        luma = e->p_copy;
        stride = h->cfg.i_width;
    }
    {
        std::lock_guard<std::mutex> lock(h->ring_mutex);
        e->p_luma = luma;
        e->i_stride = stride;
    }
    if (h->cfg.b_sequence)
        settle_motion(h, (int)(e - h->ring), pic);
    return 0;
}

int lumo_ivqa_measure_distortion_frame(lumo_ivqa_t *h, const lumo_vmaf_pic_t *pic)
{
    if (!h || !pic || !pic_fits(h, pic))
        return LUMO_VMAF_ERR;
    Entry *e;
    {
        std::lock_guard<std::mutex> lock(h->ring_mutex);
        const int idx = find(h, pic->i_key);
        if (idx < 0 || !h->ring[idx].p_luma)
            return LUMO_VMAF_NO_KEY;
        e = &h->ring[idx];
        if (e->state != kAdded)
            return 0; // measured, or being measured
        e->state = kMeasuring;
    }
    Worker *wk = bind_worker(h);
    if (!wk) {
        std::lock_guard<std::mutex> lock(h->ring_mutex);
        e->state = kAdded;
        if (e->release_pending)
            free_entry(h, e);
        return LUMO_VMAF_NO_WORKER;
    }
    const lumo_vmaf_plane_t ref{e->p_luma, e->i_stride, h->cfg.i_bitdepth};
    const lumo_vmaf_plane_t dis{pic->p_plane[0], pic->i_stride[0], h->cfg.i_bitdepth};
    lumo_vmaf_features_t feat;
    lumo_vmaf_measure(h->fns, &wk->scratch, &ref, &dis, &feat);
    unbind_worker(h, wk);
    std::lock_guard<std::mutex> lock(h->ring_mutex);
    e->feat = feat;
    e->state = kMeasured;
    if (e->release_pending)
        free_entry(h, e);
    else
        try_score(h, e);
    return 0;
}

int lumo_ivqa_get_score(lumo_ivqa_t *h, lumo_vmaf_result_t *out, int64_t key)
{
    if (!h || !out)
        return LUMO_VMAF_ERR;
    std::lock_guard<std::mutex> lock(h->ring_mutex);
    const int idx = find(h, key);
    if (idx < 0)
        return LUMO_VMAF_NO_KEY;
    const Entry *e = &h->ring[idx];
    if (!e->scored)
        return e->motion_known ? LUMO_VMAF_NOT_READY : LUMO_VMAF_ERR;
    *out = e->res;
    return 0;
}

void lumo_ivqa_release_frame(lumo_ivqa_t *h, int64_t key)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> lock(h->ring_mutex);
    const int idx = find(h, key);
    if (idx < 0)
        return;
    Entry *e = &h->ring[idx];
    if (e->state == kMeasuring) {
        e->release_pending = true;
        return;
    }
    free_entry(h, e);
}

void lumo_ivqa_close(lumo_ivqa_t *h)
{
    if (!h)
        return;
    for (Worker &wk : h->workers)
        lumo_vmaf_scratch_free(&wk.scratch);
    for (Entry &e : h->ring)
        lumo_free(e.p_copy);
    lumo_vmaf_scratch_free(&h->motion_scratch);
    lumo_free(h->p_blur[0]);
    lumo_free(h->p_blur[1]);
    lumo_vmaf_model_free(&h->model);
    h->~lumo_ivqa_t();
    lumo_free(h);
}
