// Conformance of inter coding through the public function table: moving pictures coded with
// hierarchical mini-GOPs, hidden frames, overlays and show-existing headers must decode in
// libdav1d (in process) and in aomdec (as a program) to exactly the reconstructions the encoder
// returned, one per input picture and in input order, and the bytes must not depend on the thread
// count. LUMO_SOAK=1 runs the long matrix.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/encoder.h"
#include "api/la_bridge.h"
#include "common/av1_consts.h"
#include "dav1d_util.h"
#include "encoder/mode_stats.h"
#include "lumo/lumo.h"
#include "oracle.h"
#include "ratecontrol/rc_log.h"
#include "tmp_path.h"

namespace {

using lumo_test::pic_t;

struct cfg_t {
    int w, h, csp, preset, sb, tiles, threads, qp, frames, keyint, bframes;
    int tile_rows = -1; // -1: as many as tile columns
    int tf = 1;         // temporal filtering of hidden copies
    int noise = 0;      // a still background with noise on every picture (what the temporal filter removes)
    int pf = 0;         // frames coded at the same time (0: the default)
    int sb_ref = 0;     // SB rows below its own that a frame reads of a reference in flight (0: automatic)
    int flash = -1;     // a still scene whose picture of this number is brighter than the others
    const char *stat_out = nullptr; // first-pass statistics written here
};

std::string name_of(const cfg_t &c)
{
    char b[200];
    snprintf(b, sizeof b,
             "%dx%d csp %d preset %d sb %d tiles %d threads %d qp %d frames %d keyint %d bframes %d tf %d "
             "parallel frames %d sb-ref %d flash %d",
             c.w, c.h, c.csp, c.preset, c.sb, c.tiles, c.threads, c.qp, c.frames, c.keyint, c.bframes, c.tf,
             c.pf, c.sb_ref, c.flash);
    return b;
}

int ss_x(int csp)
{
    return csp == 3 ? 0 : 1;
}
int ss_y(int csp)
{
    return csp == 1 || csp == 0 ? 1 : 0;
}

// Frame f of a moving scene: a textured background panning diagonally and a bright block crossing
// it the other way, each frame cut from one larger generated picture. The noisy scene and the
// flash keep the background still, as a camera on a tripod would; the flash brightens one picture
// (which the temporal filter of its hidden copy pulls back towards its neighbours).
struct scene_t {
    int w, h, csp, noise, flash;
    pic_t canvas;
    scene_t(int w_, int h_, int csp_, int noise_ = 0, int flash_ = -1)
        : w(w_), h(h_), csp(csp_), noise(noise_), flash(flash_),
          canvas(lumo_test::synth(w_ + 96, h_ + 96, csp_ ? 3 : 1, ss_x(csp_), ss_y(csp_), 7))
    {
    }
    explicit scene_t(const cfg_t &c) : scene_t(c.w, c.h, c.csp, c.noise, c.flash) {}
    pic_t frame(int f) const
    {
        pic_t r = lumo_test::make_pic(w, h, csp ? 3 : 1, ss_x(csp), ss_y(csp));
        const bool still = noise || flash >= 0;
        const int dx = still ? 0 : (f * 3) % 48, dy = still ? 0 : (f * 2) % 48;
        const int ox = (w - 1) - (f * 5) % std::max(1, w), oy = (f * 3) % std::max(1, h);
        for (int i = 0; i < r.planes; i++) {
            const int sx = i ? r.ss_x : 0, sy = i ? r.ss_y : 0;
            for (int y = 0; y < r.ph[i]; y++)
                for (int x = 0; x < r.pw[i]; x++) {
                    uint8_t v = canvas.p[i][(size_t)(y + (dy >> sy)) * canvas.pw[i] + x + (dx >> sx)];
                    const int lx = x << sx, ly = y << sy;
                    if (lx >= ox && lx < ox + 12 && ly >= oy && ly < oy + 10)
                        v = (uint8_t)(220 - i * 40);
                    if (noise) {
                        const uint32_t k =
                            ((uint32_t)f * 7919u + (uint32_t)i * 104729u + (uint32_t)y * 131u + (uint32_t)x) *
                            2654435761u;
                        v = (uint8_t)std::clamp((int)v + (int)((k >> 24) % 9) - 4, 0, 255);
                    }
                    if (f == flash && i == 0)
                        v = (uint8_t)std::min(255, v + 8);
                    r.p[i][(size_t)y * r.pw[i] + x] = v;
                }
        }
        return r;
    }
};

struct result_t {
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
    std::vector<uint8_t> bytes; // every temporal unit back to back
    std::string log;            // what the encoder printed
};

// Called after every encode call with the encoder (white-box hooks of a test).
using hook_t = std::function<void(lumo_t *)>;

bool run(const cfg_t &c, result_t *out, std::string *err, const hook_t &after_call = nullptr)
{
    lumo_api_t api;
    lumo_api_get(&api);
    lumo_param_t p;
    api.param_default(&p, c.preset, 0);
    p.i_width = c.w, p.i_height = c.h, p.i_csp = c.csp;
    p.i_fps_num = 25, p.i_fps_den = 1;
    p.i_keyframe_max = c.keyint, p.i_bframes = c.bframes;
    p.rc.i_rc_mode = LUMO_RC_CQP, p.rc.i_qp = c.qp;
    p.i_sb_size = c.sb, p.i_tile_columns = c.tiles, p.i_tile_rows = c.tile_rows < 0 ? c.tiles : c.tile_rows;
    p.i_threads = c.threads;
    p.b_tf = c.tf;
    p.i_parallel_frames = c.pf;
    p.i_sb_ref = c.sb_ref;
    p.rc.p_stat_out = const_cast<char *>(c.stat_out);
    testing::internal::CaptureStderr();
    lumo_t *h = api.encoder_open(&p);
    if (!h) {
        *err = "open refused: " + testing::internal::GetCapturedStderr();
        api.param_cleanup(&p);
        return false;
    }
    const scene_t scene(c);
    auto take = [&](int r, lumo_packet_t *packets, int n, const lumo_picture_t &rec) {
        if (r <= 0)
            return;
        for (int i = 0; i < n; i++) {
            out->tus.emplace_back(packets[i].p_data, packets[i].p_data + packets[i].i_size);
            out->bytes.insert(out->bytes.end(), packets[i].p_data, packets[i].p_data + packets[i].i_size);
        }
        pic_t rp = lumo_test::make_pic(c.w, c.h, c.csp ? 3 : 1, ss_x(c.csp), ss_y(c.csp));
        for (int i = 0; i < rp.planes; i++)
            for (int y = 0; y < rp.ph[i]; y++)
                memcpy(&rp.p[i][(size_t)y * rp.pw[i]], rec.p_plane[i] + (ptrdiff_t)y * rec.i_stride[i],
                       (size_t)rp.pw[i]);
        out->recs.push_back(std::move(rp));
    };
    bool ok = true;
    for (int f = 0; ok && f <= c.frames; f++) {
        lumo_picture_t in{}, rec{};
        int n = 0;
        lumo_packet_t *packets = nullptr;
        int r;
        if (f < c.frames) {
            const pic_t src = scene.frame(f);
            in.i_frame = f, in.i_csp = c.csp, in.i_planes = c.csp ? 3 : 1, in.i_type = LUMO_PIC_NORMAL;
            in.i_bitdepth = 8;
            for (int i = 0; i < in.i_planes; i++) {
                in.i_width[i] = src.pw[i], in.i_height[i] = src.ph[i], in.i_stride[i] = src.pw[i];
                in.p_plane[i] = const_cast<uint8_t *>(src.p[i].data());
            }
            r = api.encoder_encode(h, &packets, &n, &rec, &in);
        } else {
            r = api.encoder_encode(h, &packets, &n, &rec, nullptr);
        }
        if (r < 0) {
            *err = "encode failed at picture " + std::to_string(f);
            ok = false;
            break;
        }
        if (after_call)
            after_call(h);
        take(r, packets, n, rec);
        while (ok && f == c.frames && api.encoder_delayed_frames(h) > 0) {
            r = api.encoder_encode(h, &packets, &n, &rec, nullptr);
            if (r < 0) {
                ok = false;
                *err = "flush failed";
            }
            take(r, packets, n, rec);
        }
    }
    api.encoder_close(h, nullptr);
    p.rc.p_stat_out = nullptr; // the caller's
    api.param_cleanup(&p);
    const std::string log = testing::internal::GetCapturedStderr();
    out->log = log;
    if (ok && (int)out->tus.size() != c.frames) {
        *err = "expected " + std::to_string(c.frames) + " temporal units, got " +
               std::to_string(out->tus.size());
        ok = false;
    }
    if (!ok)
        *err += "\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return ok;
}

double psnr_y(const pic_t &a, const pic_t &b)
{
    double se = 0;
    for (size_t i = 0; i < a.p[0].size(); i++) {
        const double d = (double)a.p[0][i] - b.p[0][i];
        se += d * d;
    }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * (double)a.p[0].size() / se);
}

// Codes c and checks the stream: dav1d decodes every picture exactly as the encoder rebuilt it,
// in input order (each reconstruction resembles its own source picture more than its
// neighbours'), aomdec agrees when asked, and other thread counts give the same bytes.
void check(const cfg_t &c, bool with_aomdec, std::vector<int> other_threads = {}, result_t *kept = nullptr,
           const hook_t &after_call = nullptr)
{
    SCOPED_TRACE(name_of(c));
    result_t local;
    result_t &r = kept ? *kept : local;
    std::string err;
    ASSERT_TRUE(run(c, &r, &err, after_call)) << err;
    std::vector<pic_t> dec;
    ASSERT_TRUE(lumo_test::dav1d_decode(r.tus, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), r.recs.size());
    const scene_t scene(c);
    for (size_t f = 0; f < dec.size(); f++) {
        ASSERT_EQ(dec[f].w, c.w);
        ASSERT_EQ(dec[f].h, c.h);
        for (int i = 0; i < dec[f].planes; i++)
            ASSERT_TRUE(dec[f].p[i] == r.recs[f].p[i]) << "picture " << f << " plane " << i;
        const double own = psnr_y(r.recs[f], scene.frame((int)f));
        if (c.w * c.h >= 64 * 64 && c.qp <= 160) {
            EXPECT_GT(own, 24.0) << "picture " << f;
            if (f + 1 < dec.size())
                EXPECT_GT(own, psnr_y(r.recs[f], scene.frame((int)f + 1)))
                    << "picture " << f << " out of order";
        }
    }
    if (with_aomdec && lumo_test::have_aomdec()) {
        EXPECT_EQ(lumo_test::aomdec_check(c.w, c.h, r.tus, r.recs), "");
    }
    for (int t : other_threads) {
        cfg_t o = c;
        o.threads = t;
        result_t ro;
        ASSERT_TRUE(run(o, &ro, &err, after_call)) << err;
        EXPECT_TRUE(ro.bytes == r.bytes) << "threads " << t << " change the stream";
    }
}

TEST(InterConformance, Structures)
{
    // bframes 0 (flat), 3, 7 (hidden IDR copy), 15 with keyint 8, 64 and one that never repeats
    const cfg_t cases[] = {
        {96, 64, 1, 5, 64, 1, 1, 100, 12, 64, 0}, {96, 64, 1, 5, 64, 1, 1, 110, 14, 8, 3},
        {80, 48, 1, 4, 64, 1, 1, 120, 18, 64, 7}, {64, 64, 1, 6, 64, 1, 1, 90, 20, 100000, 15},
        {64, 48, 1, 2, 64, 1, 1, 100, 10, 1, 15},
    };
    for (const cfg_t &c : cases)
        check(c, true);
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

TEST(InterConformance, PresetsAndFormats)
{
    const cfg_t cases[] = {
        {17, 9, 1, 9, 64, 1, 1, 60, 6, 64, 3},        {130, 66, 1, 3, 64, 2, 2, 120, 9, 8, 7},
        {130, 66, 0, 6, 128, 1, 1, 100, 5, 64, 0},    {130, 66, 2, 7, 64, 1, 8, 90, 9, 64, 15},
        {130, 66, 3, 8, 128, 2, 2, 140, 6, 64, 3, 1}, {96, 72, 1, 0, 64, 1, 1, 200, 6, 64, 7},
        {72, 40, 3, 1, 64, 1, 1, 30, 5, 64, 3},
    };
    for (const cfg_t &c : cases)
        check(c, c.preset % 2 == 1);
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

// The decisions that are chosen only where they pay (skip mode, the other filters than regular,
// split transform trees, other transform types than DCT_DCT, compound modes and their masked
// types, overlapped blocks and local warp) are really chosen in streams that both decoders
// rebuild exactly.
TEST(InterConformance, ChosenToolsDecode)
{
    lumo_mode_stats_enable(true);
    lumo_mode_stats_reset();
    const cfg_t cases[] = {
        {128, 96, 1, 5, 64, 1, 1, 60, 9, 64, 3},
        {96, 64, 3, 9, 64, 1, 1, 110, 6, 64, 7},
        {128, 96, 1, 4, 64, 1, 1, 200, 9, 64, 7},
    };
    for (const cfg_t &c : cases)
        check(c, true);
    lumo_mode_stats_enable(false);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_SKIP_MODE), 0u);
    // the synthetic scenes favour smoothing; sharp wins on detailed camera content
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_FILTER_FIRST + LUMO_EIGHTTAP_SMOOTH) +
                  lumo_mode_stats_get(LUMO_MS_FILTER_FIRST + LUMO_EIGHTTAP_SHARP),
              0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_VARTX_SPLIT), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_INTER_NON_DCT), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_MODE_FIRST + LUMO_NEW_NEWMV - LUMO_NEARESTMV), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_MODE_FIRST + LUMO_NEAR_NEARMV - LUMO_NEARESTMV), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_COMPOUND_FIRST + LUMO_COMPOUND_WEDGE), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_COMPOUND_FIRST + LUMO_COMPOUND_DIFFWTD), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_MOTION_FIRST + LUMO_OBMC), 0u);
    EXPECT_GT(lumo_mode_stats_get(LUMO_MS_MOTION_FIRST + LUMO_LOCALWARP), 0u);
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

TEST(InterConformance, ThreadsGiveTheSameBytes)
{
    check({160, 96, 1, 5, 64, 2, 2, 100, 10, 64, 7}, false, {2, 8});
}

// Hidden IDR, ARF and referenced-B copies filtered against their neighbours (and not): every
// overlay mode that makes hidden copies, in every chroma format, with one and several stripes.
TEST(InterConformance, TemporalFilter)
{
    struct tf_case_t {
        cfg_t c;
        std::vector<int> threads;
    };
    const tf_case_t cases[] = {
        // bframes 15: IDR, ARF and referenced-B copies
        {{96, 64, 1, 5, 64, 1, 1, 100, 17, 64, 15, -1, 1, 1}, {8}},
        // bframes 3: ARF copies only (the IDR stays unfiltered)
        {{80, 48, 3, 3, 64, 1, 1, 120, 10, 64, 3, -1, 1, 1}, {}},
        {{64, 48, 0, 7, 64, 1, 2, 90, 12, 64, 7, -1, 1, 1}, {}},
        // 264 rows: two stripes per picture
        {{96, 264, 2, 6, 64, 1, 2, 140, 10, 64, 7, -1, 1, 1}, {1, 8}},
    };
    for (const tf_case_t &t : cases) {
        result_t on, off;
        check(t.c, true, t.threads, &on);
        cfg_t c = t.c;
        c.tf = 0;
        check(c, true, {}, &off);
        EXPECT_FALSE(on.bytes == off.bytes) << name_of(t.c) << ": the filter changed nothing";
    }
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

// Whether a temporal unit carries a coded frame, not only headers that show frames coded before.
bool codes_a_frame(const std::vector<uint8_t> &tu)
{
    size_t i = 0;
    while (i < tu.size()) {
        const uint8_t h = tu[i++];
        const int type = (h >> 3) & 15;
        if (h & 4)
            i++; // extension byte
        uint64_t size = tu.size() - std::min(i, tu.size());
        if (h & 2) {
            size = 0;
            for (int k = 0; i < tu.size() && k < 8; k++) {
                const uint8_t b = tu[i++];
                size |= (uint64_t)(b & 127) << (7 * k);
                if (!(b & 128))
                    break;
            }
        }
        if (type == 6 || type == 4) // a frame, or a tile group
            return true;
        i += size;
    }
    return false;
}

// Overlays of hidden copies are coded from preset 3 on and written where that beats showing the
// copy again (the flash that the temporal filter took out of the copy), else the copy is shown by a
// show-existing header; at the slower presets the copy is always shown. Both decoders rebuild each
// case at 1 and 4 frames in flight, with the same bytes at 1 and 2 threads.
TEST(InterConformance, OverlaysCodedAndShown)
{
    struct {
        int preset, pf, threads;
        bool written; // the flashed overlay at picture 16 is written
    } cases[] = {{5, 1, 1, true}, {5, 4, 2, true}, {3, 4, 1, true}, {2, 1, 2, false}};
    for (const auto &t : cases) {
        // bframes 7: hidden copies of pictures 8 and 16 (no hidden key frame copy)
        cfg_t c{128, 96, 1, t.preset, 64, 1, t.threads, 120, 17, 64, 7, -1, 1, 0, t.pf, 0, 16};
        result_t r;
        check(c, true, {t.threads == 1 ? 2 : 1}, &r);
        ASSERT_EQ(r.tus.size(), 17u);
        SCOPED_TRACE(name_of(c));
        EXPECT_FALSE(codes_a_frame(r.tus[8])) << "the overlay of an unchanged copy is written";
        EXPECT_EQ(codes_a_frame(r.tus[16]), t.written);
    }
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

// The first pass records, for each inter frame, the dominant vector towards each of its first
// references. The background pans 3 pels right and 2 down per picture (its horizontal offset wraps
// at 48 pels, picture 16): picture 16 finds its content 32 pels (256 eighth pels) lower in picture
// 0, picture 8 finds its content 24 and 16 pels away in picture 0 and 24 and -16 in picture 16.
TEST(InterConformance, FirstPassRecordsTheDominantMotion)
{
    std::string name = lumo_tmp_template("lumo_gmv");
    const int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    cfg_t c{176, 144, 1, 5, 64, 1, 2, 100, 17, 64, 15};
    c.stat_out = name.c_str();
    check(c, false);
    FILE *f = fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, f))
        lines.emplace_back(buf);
    fclose(f);
    remove(name.c_str());
    // the entries "REF(X,Y), " of a picture's line, by reference
    auto entries = [&](int poc) {
        std::vector<std::array<int, 3>> out;
        for (const std::string &l : lines) {
            if (l.rfind(std::to_string(poc) + " ", 0) != 0 || l.find(" level ") == std::string::npos)
                continue;
            const char *p = strstr(l.c_str(), "gmv ");
            int n = 0, used = 0;
            if (!p || sscanf(p, "gmv %d: %n", &n, &used) != 1)
                return out;
            p += used;
            for (int i = 0; i < n; i++) {
                int ref, x, y;
                if (sscanf(p, "%d(%d,%d), %n", &ref, &x, &y, &used) != 3)
                    break;
                out.push_back({ref, x, y});
                p += used;
            }
        }
        return out;
    };
    auto near = [&](int poc, int ref, int x, int y) {
        for (const auto &e : entries(poc))
            if (e[0] == ref)
                return std::abs(e[1] - x) <= 2 && std::abs(e[2] - y) <= 2;
        return false;
    };
    std::string all;
    for (const std::string &l : lines)
        all += l;
    EXPECT_TRUE(entries(0).empty()) << all;
    ASSERT_EQ(entries(16).size(), 1u) << all;
    EXPECT_TRUE(near(16, 0, 0, 256)) << all;
    EXPECT_TRUE(near(8, 0, 192, 128)) << all;
    EXPECT_TRUE(near(8, 16, 192, -128)) << all;
}

// A second pass moves the references by the dominant vectors of the first (translation global
// motion): the pan scene's vectors, handed to the decided frames as their first-pass entries,
// give streams both decoders rebuild exactly, the same at 1 and 2 threads; a recorded reference
// that no slot holds is reported and skipped.
TEST(InterConformance, SecondPassGlobalMotion)
{
    static lumo_rce_t entry[17];
    for (int poc = 1; poc < 17; poc++) {
        lumo_rce_t &e = entry[poc];
        e = lumo_rce_t{};
        // towards picture 0 and towards picture 16 (the vertical offset does not wrap)
        const int dx0 = (poc * 3) % 48 * 8, dy0 = poc * 2 * 8, dx16 = dx0, dy16 = dy0 - 256;
        e.i_gmv_count = poc == 16 ? 2 : 3;
        e.i_gmv_ref[0] = 0, e.i_gmv_xy[0][0] = (int16_t)dx0, e.i_gmv_xy[0][1] = (int16_t)dy0;
        e.i_gmv_ref[1] = poc == 16 ? 99 : 16, e.i_gmv_xy[1][0] = (int16_t)dx16,
        e.i_gmv_xy[1][1] = (int16_t)dy16;
        e.i_gmv_ref[2] = 99, e.i_gmv_xy[2][0] = 8, e.i_gmv_xy[2][1] = 8;
    }
    // every decided frame not started yet takes its entry
    const hook_t give = [](lumo_t *h) {
        lumo_enc_t *enc = static_cast<lumo_enc_t *>(h->p_ctx);
        const lumo_lookahead_t &la = enc->p_la->la;
        for (int i = la.i_dec_head; i < la.i_dec; i++) {
            lumo_frame_t *f = la.p_dec[i];
            if (f->i_poc > 0 && f->i_poc < 17 && f->i_type != LUMO_TYPE_IDR)
                f->p_fp_entry = &entry[f->i_poc];
        }
    };
    for (int pf : {1, 4}) {
        cfg_t c{96, 64, 1, 5, 64, 1, 1, 100, 17, 64, 15, -1, 1, 0, pf};
        result_t with, without;
        check(c, true, {2}, &with, give);
        std::string err;
        ASSERT_TRUE(run(c, &without, &err)) << err;
        EXPECT_FALSE(with.bytes == without.bytes) << "the global motion changed nothing";
        EXPECT_NE(with.log.find("POC 16 can't find ref 99 in pass2!"), std::string::npos);
        // the decoder read translations
        int translated = 0;
        std::vector<std::vector<uint8_t>> units = with.tus;
        ASSERT_TRUE(lumo_test::dav1d_decode_each(
            units,
            [&](const Dav1dPicture &p, std::string *) {
                translated += p.frame_hdr->gmv[0].type == DAV1D_WM_TYPE_TRANSLATION;
                return true;
            },
            &err, lumo_test::dav1d_opts_t{}))
            << err;
        EXPECT_GT(translated, 0);
    }
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

// Frames coded at the same time read their references as far as those are final: every count of
// frames in flight and every reach into a reference still being coded gives a stream both decoders
// rebuild exactly, with the same bytes for any thread count; one frame at a time is the plain
// sequential coding.
struct pf_case_t {
    cfg_t c;
    std::vector<int> threads; // further thread counts that must give the same bytes
};

void check_parallel(const std::vector<pf_case_t> &cases)
{
    for (const pf_case_t &t : cases)
        check(t.c, t.c.preset % 2 == 1, t.threads);
}

TEST(InterConformance, ParallelFrames)
{
    // 264 rows of 64 SBs: five SB rows, so a reach of 1 or 2 rows really waits on the reference
    std::vector<pf_case_t> cases = {
        {{96, 264, 1, 5, 64, 1, 1, 100, 12, 64, 7, -1, 1, 0, 4, 1}, {2, 8}},
        {{96, 264, 1, 4, 64, 1, 2, 120, 10, 64, 15, -1, 1, 1, 2, 2}, {1}},
        {{130, 200, 3, 6, 64, 2, 2, 90, 9, 64, 3, -1, 0, 0, 8, 8}, {8}},
        {{80, 264, 1, 9, 64, 1, 2, 140, 8, 64, 0, -1, 1, 0, 8, 1}, {1}},
        // a ring encoder whose first frame had tiles under 256 bytes later codes larger ones
        {{130, 264, 1, 9, 64, 2, 1, 129, 10, 64, 3, -1, 1, 1, 4, 2}, {8}},
    };
    check_parallel(cases);
    // the pipeline is really used: four frames in flight code another stream than one at a time
    result_t one, four;
    std::string err;
    cfg_t c{96, 264, 1, 5, 64, 1, 2, 100, 9, 64, 7, -1, 1, 0, 1, 1};
    ASSERT_TRUE(run(c, &one, &err)) << err;
    c.pf = 4;
    ASSERT_TRUE(run(c, &four, &err)) << err;
    EXPECT_FALSE(one.bytes == four.bytes) << "four frames in flight coded exactly as one";
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

TEST(InterConformance, ParallelFramesSoak)
{
    if (!getenv("LUMO_SOAK"))
        GTEST_SKIP() << "set LUMO_SOAK=1 for the long matrix";
    std::vector<pf_case_t> cases;
    const int bframes_of[] = {0, 3, 7, 15};
    int k = 0;
    for (int pf : {1, 2, 4, 8})
        for (int sb_ref : {1, 2, 8})
            for (int threads : {1, 2, 8}) {
                const int preset = 2 + (k * 3) % 8, bframes = bframes_of[k % 4];
                const int w = k % 3 == 0 ? 130 : 96, h = k % 2 ? 264 : 200, sb = k % 6 == 5 ? 128 : 64;
                const int tiles = w > sb ? 1 + k % 2 : 1; // a tile column needs a superblock column
                cases.push_back(
                    {{w, h, k % 5 == 4 ? 3 : 1, preset, sb, tiles, threads, 60 + (k * 29) % 180, 10 + k % 7,
                      k % 9 == 8 ? 8 : 64, bframes, -1, k % 2, k % 4 == 1, pf, sb_ref},
                     threads == 1 ? std::vector<int>{8} : std::vector<int>{1}});
                k++;
            }
    check_parallel(cases);
}

TEST(InterConformance, SoakMatrix)
{
    if (!getenv("LUMO_SOAK"))
        GTEST_SKIP() << "set LUMO_SOAK=1 for the long matrix";
    const int sizes[][2] = {{17, 9}, {130, 66}, {333, 197}};
    const int bframes[] = {0, 3, 7, 15, 31};
    const int keyints[] = {1, 8, 64, 100000}; // the last one never repeats a key frame
    int k = 0;
    for (int preset = 0; preset <= 9; preset++)
        for (int sb : {64, 128})
            for (int csp = 0; csp < 4; csp++) {
                const auto &sz = sizes[k % 3];
                const int threads = (k % 3 == 0) ? 1 : (k % 3 == 1) ? 2 : 8;
                const int tiles = (k % 4 == 3) ? 2 : 1;
                check({sz[0], sz[1], csp, preset, sb, tiles, threads, 20 + (k * 37) % 236, 12 + k % 21,
                       keyints[k % 4], bframes[k % 5], 1, (k / 5) % 2},
                      k % 5 == 0, k % 7 == 0 ? std::vector<int>{1} : std::vector<int>{});
                k++;
            }
    check({1921, 1081, 1, 5, 64, 2, 2, 160, 4, 64, 3}, true, {8});
    // the decay mode of the temporal filter (the smaller side 480 or more), four stripes
    check({640, 720, 1, 5, 64, 2, 2, 150, 12, 64, 15}, true, {1, 8});
}

} // namespace
