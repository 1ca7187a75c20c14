// GOP-parallel engine: whole intra periods are coded side by side by independent coders (each a
// pool and a frame encoder), one thread per slot; the caller's thread fills the slots in order
// and returns their packets in order, so the stream is the one a single coder writes.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "api/enc_output.h"
#include "api/la_bridge.h"
#include "common/array.h"
#include "common/log.h"
#include "common/mem.h"
#include "common/picture.h"
#include "encoder/frame_enc.h"

namespace {

struct gop_coder_t {
    lumo_thread_pool_t *p_pool = nullptr;
    lumo_frame_enc_t *p_fe = nullptr;
    bool b_busy = false; // coding a slot (guarded by the engine mutex)
};

struct gop_slot_t {
    lumo_gop_engine_t *p_engine = nullptr;
    lumo_array_t<lumo_frame_t *> frames; // the intra period, in coding order
    lumo_array_t<uint8_t> packets;       // one temporal unit per frame, one after the other
    lumo_array_t<size_t> packet_end;     // where each frame's temporal unit ends in packets
    lumo_array_t<uint8_t> recon;         // per frame its visible planes, one after the other
    size_t i_out = 0;                    // packets already returned
    gop_coder_t *p_coder = nullptr;
    int i_state = 2; // 0 start requested, 1 running, 2 finished
    int b_failed = 0;
    bool b_quit = false;
    std::mutex mu;
    std::condition_variable cv;
    pthread_t thread;
    bool b_thread = false; // the thread runs (and is joined at close)
};

} // namespace

struct lumo_gop_engine_t {
    gop_coder_t *p_coders = nullptr;
    gop_slot_t *p_slots = nullptr;
    int i_coders = 0, i_slots = 0;
    int i_start = 0, i_out = 0, i_next_coder = 0;
    lumo_array_t<uint8_t> packet; // the packet handed out by the last call
    std::mutex mu;                // the coders' busy flags
    std::condition_variable cv;   // a coder became idle
    int i_w[3] = {}, i_h[3] = {}, i_planes = 1;
    size_t i_recon_bytes = 0; // visible samples of one frame, all planes
    int b_scc_tool = 0;
};

namespace {

// Codes one intra period with the slot's coder; 0, or -1 after a message.
int code_period(lumo_gop_engine_t *g, gop_slot_t *slot)
{
    lumo_frame_enc_t *fe = slot->p_coder->p_fe;
    const size_t n = slot->frames.size();
    slot->packets.clear();
    if (!slot->packet_end.resize(n) || !slot->recon.resize(n * g->i_recon_bytes)) {
        lumo_log(stderr, "Out of memory for the packets of a GOP coder\n");
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        lumo_frame_t *f = slot->frames[i];
        lumo_fe_plane_t src[3] = {};
        for (int p = 0; p < g->i_planes; p++)
            src[p] = {f->pic.p_plane[p], f->pic.i_stride[p], g->i_w[p], g->i_h[p]};
        fe->i_scc_frame = g->b_scc_tool && f->i_scc_state == 2 ? 2 : 0;
        fe->b_scc_decide = fe->i_scc_frame == 2;
        if (lumo_frame_enc_start(fe, src, 1, f->i_poc) < 0 || lumo_frame_enc_wait(fe) < 0)
            return -1;
        if (!slot->packets.append(fe->tu.data(), fe->tu.size())) {
            lumo_log(stderr, "Out of memory for the packets of a GOP coder\n");
            return -1;
        }
        slot->packet_end[i] = slot->packets.size();
        uint8_t *r = slot->recon.data() + i * g->i_recon_bytes;
        for (int p = 0; p < g->i_planes; p++)
            for (int y = 0; y < g->i_h[p]; y++, r += g->i_w[p])
                std::memcpy(r, fe->rec[p].p + (ptrdiff_t)y * fe->rec[p].i_stride, (size_t)g->i_w[p]);
    }
    return 0;
}

void *gop_thread(void *arg)
{
    gop_slot_t *slot = static_cast<gop_slot_t *>(arg);
    lumo_gop_engine_t *g = slot->p_engine;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(slot->mu);
            slot->cv.wait(lk, [slot] { return slot->b_quit || slot->i_state == 0; });
            if (slot->b_quit)
                return nullptr;
            slot->i_state = 1;
        }
        const int failed = code_period(g, slot) < 0;
        {
            std::lock_guard<std::mutex> lk(g->mu);
            slot->p_coder->b_busy = false;
            g->cv.notify_all();
        }
        std::lock_guard<std::mutex> lk(slot->mu);
        slot->b_failed = failed;
        slot->i_state = 2;
        slot->cv.notify_all();
    }
}

} // namespace

void lumo_gop_close(lumo_gop_engine_t *g)
{
    if (!g)
        return;
    for (int i = 0; g->p_slots && i < g->i_slots; i++) {
        gop_slot_t &s = g->p_slots[i];
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.b_quit = true;
        }
        s.cv.notify_all();
        if (s.b_thread)
            pthread_join(s.thread, nullptr);
        for (lumo_frame_t *f : s.frames)
            lumo_pic_release(f);
    }
    for (int i = 0; g->p_coders && i < g->i_coders; i++) {
        lumo_frame_enc_pool_close(g->p_coders[i].p_pool);
        lumo_frame_enc_close(g->p_coders[i].p_fe);
    }
    lumo_delete_array(g->p_slots, (size_t)g->i_slots);
    lumo_delete_array(g->p_coders, (size_t)g->i_coders);
    lumo_delete(g);
}

lumo_gop_engine_t *lumo_gop_open(lumo_enc_t *enc, const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg)
{
    const int n = enc->param.i_parallel_gop;
    lumo_gop_engine_t *g = lumo_new<lumo_gop_engine_t>();
    if (g) {
        g->p_coders = lumo_new_array<gop_coder_t>((size_t)n);
        g->i_coders = g->p_coders ? n : 0;
        g->p_slots = lumo_new_array<gop_slot_t>((size_t)n + 1);
        g->i_slots = g->p_slots ? n + 1 : 0;
    }
    if (!g || !g->p_coders || !g->p_slots) {
        lumo_log(stderr, "Out of memory for the GOP coders\n");
        lumo_gop_close(g);
        return nullptr;
    }
    g->i_planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    g->b_scc_tool = enc->param.b_scc_tool;
    for (int p = 0; p < 3; p++) {
        const int sx = p ? enc->i_shift_x : 0, sy = p ? enc->i_shift_y : 0;
        g->i_w[p] = (enc->param.i_width + sx) >> sx, g->i_h[p] = (enc->param.i_height + sy) >> sy;
    }
    for (int p = 0; p < g->i_planes; p++)
        g->i_recon_bytes += (size_t)g->i_w[p] * (size_t)g->i_h[p];
    for (int i = 0; i < g->i_coders; i++) {
        gop_coder_t &c = g->p_coders[i];
        c.p_pool = lumo_frame_enc_pool_open(cfg->i_threads);
        c.p_fe = c.p_pool ? lumo_frame_enc_open_on(seq, cfg, c.p_pool, enc->param.b_allintra) : nullptr;
        if (!c.p_fe) {
            lumo_gop_close(g);
            return nullptr;
        }
    }
    for (int i = 0; i < g->i_slots; i++) {
        gop_slot_t &s = g->p_slots[i];
        s.p_engine = g;
        if (const int err = pthread_create(&s.thread, nullptr, gop_thread, &s)) {
            lumo_log(stderr, "Cannot start a GOP coder thread: %s\n", std::strerror(err));
            lumo_gop_close(g);
            return nullptr;
        }
        s.b_thread = true;
    }
    return g;
}

int lumo_gop_pictures(const lumo_gop_engine_t *g)
{
    int n = 0;
    for (int i = 0; i < g->i_slots; i++)
        n += (int)(g->p_slots[i].frames.size() - g->p_slots[i].i_out);
    return n;
}

// One call of the GOP-parallel engine after its input stage: intra periods go to idle coders
// (in turn, into the slots in order), then the oldest slot returns its next packet.
int lumo_gop_output(lumo_enc_t *enc)
{
    lumo_gop_engine_t *g = enc->p_gop;
    const int period = enc->param.i_keyframe_max;
    const int nslots = g->i_slots;
    const bool started = enc->i_submitted > (int64_t)period * g->i_coders || enc->b_flushing;
    while (started && (enc->i_held >= period || (enc->b_flushing && enc->i_held > 0))) {
        gop_slot_t &s = g->p_slots[g->i_start];
        gop_coder_t &c = g->p_coders[g->i_next_coder];
        if (!s.frames.empty())
            break; // its packets are still being returned
        {
            std::unique_lock<std::mutex> lk(g->mu);
            // the coder in turn may still be busy: wait for it only when the lookahead is full
            if (c.b_busy && enc->i_held <= enc->i_lookahead_depth && !enc->b_flushing)
                break;
            g->cv.wait(lk, [&c] { return !c.b_busy; });
            c.b_busy = true;
        }
        const int take = std::min(period, enc->i_held);
        for (int i = 0; i < take; i++)
            lumo_la_bridge_wait(enc->p_held[i]); // prepared and analysed on the pool
        if (!s.frames.assign(enc->p_held, (size_t)take)) {
            lumo_log(stderr, "Out of memory for the GOP coders\n");
            std::lock_guard<std::mutex> lk(g->mu);
            c.b_busy = false;
            return -1;
        }
        std::memmove(enc->p_held, enc->p_held + take, sizeof(lumo_frame_t *) * (enc->i_held - take));
        enc->i_held -= take;
        s.i_out = 0;
        s.p_coder = &c;
        g->i_next_coder = (g->i_next_coder + 1) % g->i_coders;
        g->i_start = (g->i_start + 1) % nslots;
        std::lock_guard<std::mutex> lk(s.mu);
        s.i_state = 0;
        s.cv.notify_all();
    }
    gop_slot_t &s = g->p_slots[g->i_out];
    if (s.frames.empty())
        return 0;
    if (s.i_out == 0) {
        std::unique_lock<std::mutex> lk(s.mu);
        s.cv.wait(lk, [&s] { return s.i_state == 2; });
    }
    const size_t i = s.i_out++;
    lumo_frame_t *f = s.frames[i];
    int bytes = -1;
    const size_t begin = s.b_failed || !i ? 0 : s.packet_end[i - 1];
    if (!s.b_failed && g->packet.assign(s.packets.data() + begin, s.packet_end[i] - begin)) {
        lumo_fe_plane_t rec[3] = {};
        const uint8_t *r = s.recon.data() + i * g->i_recon_bytes;
        for (int p = 0; p < g->i_planes; p++) {
            rec[p] = {const_cast<uint8_t *>(r), g->i_w[p], g->i_w[p], g->i_h[p]};
            r += (size_t)g->i_w[p] * g->i_h[p];
        }
        bytes = lumo_enc_emit_frame(enc, f, rec, g->packet.data(), g->packet.size());
    } else {
        if (!s.b_failed)
            lumo_log(stderr, "Out of memory for the packets of a GOP coder\n");
        lumo_pic_release(f);
    }
    if (s.i_out == s.frames.size()) {
        s.frames.clear(), s.packets.clear(), s.packet_end.clear();
        s.i_out = 0;
        g->i_out = (g->i_out + 1) % nslots;
    }
    return bytes;
}
