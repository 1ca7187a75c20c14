// GOP-parallel engine: whole intra periods are coded side by side by independent coders (each a
// pool and a frame encoder), one thread per slot; the caller's thread fills the slots in order
// and returns their packets in order, so the stream is the one a single coder writes.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "api/enc_output.h"
#include "api/la_bridge.h"
#include "common/log.h"
#include "common/picture.h"
#include "encoder/frame_enc.h"

namespace {

struct gop_coder_t {
    lumo_thread_pool_t *p_pool = nullptr;
    lumo_frame_enc_t *p_fe = nullptr;
    bool b_busy = false; // coding a slot (guarded by the engine mutex)
};

struct gop_slot_t {
    std::vector<lumo_frame_t *> frames;        // the intra period, in coding order
    std::vector<std::vector<uint8_t>> packets; // one temporal unit per frame
    std::vector<std::vector<uint8_t>> recon;   // visible planes, one after the other
    size_t i_out = 0;                          // packets already returned
    gop_coder_t *p_coder = nullptr;
    int i_state = 2; // 0 start requested, 1 running, 2 finished
    int b_failed = 0;
    bool b_quit = false;
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
};

} // namespace

struct lumo_gop_engine_t {
    std::vector<gop_coder_t> coders;
    std::vector<gop_slot_t> slots;
    int i_start = 0, i_out = 0, i_next_coder = 0;
    std::vector<uint8_t> packet; // the packet handed out by the last call
    std::mutex mu;               // the coders' busy flags
    std::condition_variable cv;  // a coder became idle
    int i_w[3] = {}, i_h[3] = {}, i_planes = 1;
    int b_scc_tool = 0;
    explicit lumo_gop_engine_t(int n_coders) : coders((size_t)n_coders), slots((size_t)n_coders + 1) {}
};

namespace {

void gop_thread(lumo_gop_engine_t *g, gop_slot_t *slot)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(slot->mu);
            slot->cv.wait(lk, [slot] { return slot->b_quit || slot->i_state == 0; });
            if (slot->b_quit)
                return;
            slot->i_state = 1;
        }
        lumo_frame_enc_t *fe = slot->p_coder->p_fe;
        int failed = 0;
        slot->packets.assign(slot->frames.size(), {});
        slot->recon.assign(slot->frames.size(), {});
        for (size_t i = 0; i < slot->frames.size() && !failed; i++) {
            lumo_frame_t *f = slot->frames[i];
            lumo_fe_plane_t src[3] = {};
            for (int p = 0; p < g->i_planes; p++)
                src[p] = {f->pic.p_plane[p], f->pic.i_stride[p], g->i_w[p], g->i_h[p]};
            fe->i_scc_frame = g->b_scc_tool && f->i_scc_state == 2 ? 2 : 0;
            fe->b_scc_decide = fe->i_scc_frame == 2;
            if (lumo_frame_enc_start(fe, src, 1, f->i_poc) < 0 || lumo_frame_enc_wait(fe) < 0) {
                failed = 1;
                break;
            }
            slot->packets[i] = fe->tu;
            std::vector<uint8_t> &r = slot->recon[i];
            for (int p = 0; p < g->i_planes; p++)
                for (int y = 0; y < g->i_h[p]; y++)
                    r.insert(r.end(), fe->rec[p].p + (ptrdiff_t)y * fe->rec[p].i_stride,
                             fe->rec[p].p + (ptrdiff_t)y * fe->rec[p].i_stride + g->i_w[p]);
        }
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
    for (gop_slot_t &s : g->slots) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.b_quit = true;
        }
        s.cv.notify_all();
        if (s.thread.joinable())
            s.thread.join();
        for (lumo_frame_t *f : s.frames)
            lumo_pic_release(f);
    }
    for (gop_coder_t &c : g->coders) {
        lumo_frame_enc_pool_close(c.p_pool);
        lumo_frame_enc_close(c.p_fe);
    }
    delete g;
}

lumo_gop_engine_t *lumo_gop_open(lumo_enc_t *enc, const lumo_seq_hdr_t *seq, const lumo_frame_enc_cfg_t *cfg)
{
    const int n = enc->param.i_parallel_gop;
    lumo_gop_engine_t *g = nullptr;
    try { // the engine's vectors allocate in its constructor
        g = new lumo_gop_engine_t(n);
    } catch (const std::bad_alloc &) {
        lumo_log(stderr, "Out of memory for the GOP coders\n");
        return nullptr;
    }
    g->i_planes = enc->param.i_csp == LUMO_CSP_I400 ? 1 : 3;
    g->b_scc_tool = enc->param.b_scc_tool;
    for (int p = 0; p < 3; p++) {
        const int sx = p ? enc->i_shift_x : 0, sy = p ? enc->i_shift_y : 0;
        g->i_w[p] = (enc->param.i_width + sx) >> sx, g->i_h[p] = (enc->param.i_height + sy) >> sy;
    }
    for (gop_coder_t &c : g->coders) {
        c.p_pool = lumo_frame_enc_pool_open(cfg->i_threads);
        c.p_fe = c.p_pool ? lumo_frame_enc_open_on(seq, cfg, c.p_pool, enc->param.b_allintra) : nullptr;
        if (!c.p_fe) {
            lumo_gop_close(g);
            return nullptr;
        }
    }
    for (gop_slot_t &s : g->slots) {
        // A thread that cannot start throws; the open fails instead (lumo_gop_close joins only the
        // threads that run).
        try {
            s.thread = std::thread(gop_thread, g, &s);
        } catch (const std::exception &e) {
            lumo_log(stderr, "Cannot start a GOP coder thread: %s\n", e.what());
            lumo_gop_close(g);
            return nullptr;
        }
    }
    return g;
}

int lumo_gop_pictures(const lumo_gop_engine_t *g)
{
    int n = 0;
    for (const gop_slot_t &s : g->slots)
        n += (int)(s.frames.size() - s.i_out);
    return n;
}

// One call of the GOP-parallel engine after its input stage: intra periods go to idle coders
// (in turn, into the slots in order), then the oldest slot returns its next packet.
int lumo_gop_output(lumo_enc_t *enc)
{
    lumo_gop_engine_t *g = enc->p_gop;
    const int period = enc->param.i_keyframe_max;
    const int nslots = (int)g->slots.size();
    const bool started = enc->i_submitted > (int64_t)period * (int64_t)g->coders.size() || enc->b_flushing;
    while (started && (enc->i_held >= period || (enc->b_flushing && enc->i_held > 0))) {
        gop_slot_t &s = g->slots[(size_t)g->i_start];
        gop_coder_t &c = g->coders[(size_t)g->i_next_coder];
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
        s.frames.assign(enc->p_held, enc->p_held + take);
        std::memmove(enc->p_held, enc->p_held + take, sizeof(lumo_frame_t *) * (enc->i_held - take));
        enc->i_held -= take;
        s.i_out = 0;
        s.p_coder = &c;
        g->i_next_coder = (g->i_next_coder + 1) % (int)g->coders.size();
        g->i_start = (g->i_start + 1) % nslots;
        std::lock_guard<std::mutex> lk(s.mu);
        s.i_state = 0;
        s.cv.notify_all();
    }
    gop_slot_t &s = g->slots[(size_t)g->i_out];
    if (s.frames.empty())
        return 0;
    if (s.i_out == 0) {
        std::unique_lock<std::mutex> lk(s.mu);
        s.cv.wait(lk, [&s] { return s.i_state == 2; });
    }
    const size_t i = s.i_out++;
    lumo_frame_t *f = s.frames[i];
    int bytes = -1;
    if (!s.b_failed) {
        g->packet = s.packets[i];
        lumo_fe_plane_t rec[3] = {};
        size_t off = 0;
        for (int p = 0; p < g->i_planes; p++) {
            rec[p] = {s.recon[i].data() + off, g->i_w[p], g->i_w[p], g->i_h[p]};
            off += (size_t)g->i_w[p] * g->i_h[p];
        }
        bytes = lumo_enc_emit_frame(enc, f, rec, g->packet.data(), g->packet.size());
    } else {
        lumo_pic_release(f);
    }
    if (s.i_out == s.frames.size()) {
        s.frames.clear(), s.packets.clear(), s.recon.clear();
        s.i_out = 0;
        g->i_out = (g->i_out + 1) % nslots;
    }
    return bytes;
}
