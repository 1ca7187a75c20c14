// Conformance of the all-intra encoder through the public function table: every stream must
// decode in libdav1d (in process) and in aomdec (as a program) to exactly the reconstruction the
// encoder returned, over presets, superblock sizes, picture sizes, chroma formats, tile grids
// and thread counts. LUMO_SOAK=1 runs the long matrix.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dav1d_util.h"
#include "hdr/cuva.h"
#include "lumo/lumo.h"
#include "oracle.h"

namespace {

using lumo_test::pic_t;

// Aggregate initialised by position in the case tables, so the order w, h, csp, preset, sb,
// tiles_c, tiles_r, threads, qp, frames is what those braces mean; tune and sdr follow frames and
// keep 0 unless set afterwards.
struct cfg_t {
    int w, h, csp, preset, sb, tiles_c, tiles_r, threads, qp;
    int frames;
    int tune = 0; // 1 and 3 weigh the search nodes' lambdas by VMAF block weights
    int sdr = 0;  // sdr-type: 1 writes CUVA metadata before every frame
};

// Used as the SCOPED_TRACE label so a failure names its case; snprintf cuts anything past 159
// characters.
std::string name_of(const cfg_t &c)
{
    char b[160];
    snprintf(b, sizeof b, "%dx%d csp %d preset %d sb %d tiles %dx%d threads %d qp %d tune %d sdr-type %d",
             c.w, c.h, c.csp, c.preset, c.sb, c.tiles_c, c.tiles_r, c.threads, c.qp, c.tune, c.sdr);
    return b;
}

// take fills tus, recs and psnr_y together, one entry per output, so index f refers to the same
// frame in each.
struct result_t {
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
    std::vector<double> psnr_y;
};

// A picture cut from a larger synthetic one, so odd sizes see content that runs past the edge.
pic_t picture(const cfg_t &c, int f)
{
    // csp 3 has no subsampling, csp 0 and 1 halve both directions, and csp 2 halves only
    // horizontally (sx 1, sy 0); csp 0 has a single plane. The seed 100 + f gives each frame
    // different content, and check can rebuild the same source later.
    const int sx = c.csp == 3 ? 0 : 1, sy = (c.csp == 1 || c.csp == 0) ? 1 : 0;
    return lumo_test::synth(c.w, c.h, c.csp ? 3 : 1, sx, sy, 100 + (uint32_t)f);
}

// Returns false with *err set on any failure; the encoder and the parameters are released on every
// path after a successful open.
bool run(const cfg_t &c, result_t *out, std::string *err)
{
    lumo_api_t api;
    lumo_api_get(&api);
    lumo_param_t p;
    api.param_default(&p, c.preset, 0);
    p.i_width = c.w, p.i_height = c.h, p.i_csp = c.csp;
    p.i_fps_num = 25, p.i_fps_den = 1;
    // All-intra with a keyframe interval of 1 and constant QP makes each input frame its own
    // temporal unit at a fixed quantiser.
    p.b_allintra = 1, p.i_keyframe_max = 1;
    p.rc.i_rc_mode = LUMO_RC_CQP, p.rc.i_qp = c.qp;
    p.i_sb_size = c.sb, p.i_tile_columns = c.tiles_c, p.i_tile_rows = c.tiles_r;
    p.i_tune = c.tune, p.i_sdr_type = c.sdr;
    p.i_threads = c.threads;
    // Stderr is captured only around open, so a refusal's message ends up in *err.
    testing::internal::CaptureStderr();
    lumo_t *h = api.encoder_open(&p);
    const std::string log = testing::internal::GetCapturedStderr();
    if (!h) {
        *err = "open refused: " + log;
        api.param_cleanup(&p);
        return false;
    }
    lumo_packet_t *pk = nullptr;
    const int hb = api.encoder_headers(h, &pk);
    if (hb <= 0 || !pk) {
        *err = "no sequence header";
        api.encoder_close(h, nullptr);
        api.param_cleanup(&p);
        return false;
    }
    // Only the first headers packet is kept.
    out->header.assign(pk[0].p_data, pk[0].p_data + pk[0].i_size);
    std::vector<pic_t> src;
    for (int f = 0; f < c.frames; f++)
        src.push_back(picture(c, f));
    // r <= 0 means this call gave no output. Otherwise the reconstruction is copied row by row,
    // dropping the encoder's stride, into planes packed like make_pic's. For example, a 17-wide
    // 4:2:0 chroma plane becomes 9 bytes per row, so it compares byte for byte with dav1d's
    // planes.
    auto take = [&](int r, lumo_packet_t *packets, int n, const lumo_picture_t &rec) {
        if (r <= 0)
            return;
        for (int i = 0; i < n; i++)
            out->tus.emplace_back(packets[i].p_data, packets[i].p_data + packets[i].i_size);
        pic_t rp =
            lumo_test::make_pic(c.w, c.h, c.csp ? 3 : 1, c.csp == 3 ? 0 : 1, (c.csp == 1 || c.csp == 0));
        for (int i = 0; i < rp.planes; i++)
            for (int y = 0; y < rp.ph[i]; y++)
                memcpy(&rp.p[i][(size_t)y * rp.pw[i]], rec.p_plane[i] + (ptrdiff_t)y * rec.i_stride[i],
                       (size_t)rp.pw[i]);
        out->recs.push_back(std::move(rp));
        out->psnr_y.push_back(rec.d_psnr[0]);
    };
    bool ok = true;
    // The extra pass at f == frames sends nullptr to start the flush; the inner loop then drains
    // until no frames are delayed.
    for (int f = 0; ok && f <= c.frames; f++) {
        lumo_picture_t in{}, rec{};
        int n = 0;
        lumo_packet_t *packets = nullptr;
        int r;
        if (f < c.frames) {
            in.i_frame = f, in.i_csp = c.csp, in.i_planes = c.csp ? 3 : 1, in.i_type = LUMO_PIC_NORMAL;
            in.i_bitdepth = 8;
            for (int i = 0; i < in.i_planes; i++) {
                // The stride equals the plane width because the synthetic planes are tightly
                // packed.
                in.i_width[i] = src[f].pw[i], in.i_height[i] = src[f].ph[i], in.i_stride[i] = src[f].pw[i];
                in.p_plane[i] = src[f].p[i].data();
            }
            r = api.encoder_encode(h, &packets, &n, &rec, &in);
        } else {
            r = api.encoder_encode(h, &packets, &n, &rec, nullptr);
        }
        if (r < 0) {
            *err = "encode failed at frame " + std::to_string(f);
            ok = false;
            break;
        }
        take(r, packets, n, rec);
        while (f == c.frames && api.encoder_delayed_frames(h) > 0) {
            r = api.encoder_encode(h, &packets, &n, &rec, nullptr);
            if (r < 0) {
                ok = false;
                *err = "flush failed";
                break;
            }
            take(r, packets, n, rec);
        }
    }
    api.encoder_close(h, nullptr);
    api.param_cleanup(&p);
    // The count is checked only when nothing failed earlier, since each input frame must give
    // exactly one temporal unit.
    if (ok && (int)out->tus.size() != c.frames) {
        *err = "expected " + std::to_string(c.frames) + " packets, got " + std::to_string(out->tus.size());
        ok = false;
    }
    return ok;
}

void check(const cfg_t &c, bool with_aomdec)
{
    SCOPED_TRACE(name_of(c));
    result_t r;
    std::string err;
    ASSERT_TRUE(run(c, &r, &err)) << err;
    ASSERT_GT(r.header.size(), 2u);
    // The top bit of an OBU header is zero, so >> 3 gives the 4-bit OBU type.
    EXPECT_EQ(r.header[0] >> 3, 1) << "the headers packet starts with a sequence header OBU";
    std::vector<pic_t> dec;
    ASSERT_TRUE(lumo_test::dav1d_decode(r.tus, &dec, &err)) << err;
    ASSERT_EQ(dec.size(), r.recs.size());
    for (size_t f = 0; f < dec.size(); f++) {
        ASSERT_EQ(dec[f].w, c.w);
        ASSERT_EQ(dec[f].h, c.h);
        for (int i = 0; i < dec[f].planes; i++)
            EXPECT_TRUE(dec[f].p[i] == r.recs[f].p[i]) << "frame " << f << " plane " << i;
        // the fastest preset does not measure its pictures
        if (c.preset > 0) {
            EXPECT_GT(r.psnr_y[f], 10.0) << "frame " << f;
        } else {
            // An exact 0.0 shows preset 0 reported no PSNR at all.
            EXPECT_EQ(r.psnr_y[f], 0.0) << "frame " << f;
        }
    }
    if (with_aomdec && lumo_test::have_aomdec()) {
        // An empty string means aomdec's raw output matched the reconstructions.
        const std::string a = lumo_test::aomdec_check(c.w, c.h, r.tus, r.recs);
        EXPECT_EQ(a, "");
    }
}

TEST(Conformance, FastMatrix)
{
    // Covers a 1x1 picture, odd sizes, monochrome (csp 0), 4:2:2 and 4:4:4, 128 superblocks, 2x2
    // and 2x1 tiles, eight threads, and QP from 20 to 200.
    const cfg_t cases[] = {
        {1, 1, 1, 5, 64, 1, 1, 1, 100, 2},    {17, 9, 1, 9, 64, 1, 1, 1, 60, 2},
        {130, 66, 1, 3, 64, 2, 2, 2, 120, 2}, {130, 66, 0, 6, 128, 1, 1, 1, 100, 1},
        {130, 66, 2, 7, 64, 1, 1, 8, 90, 1},  {130, 66, 3, 8, 128, 2, 1, 2, 140, 1},
        {96, 72, 1, 0, 64, 1, 1, 1, 200, 1},  {72, 40, 3, 9, 64, 1, 1, 1, 20, 1},
    };
    for (const cfg_t &c : cases)
        check(c, true);
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

// The perceptual tunes change decisions through the node lambdas, and CUVA SDR adds a metadata OBU
// before every frame: both streams still decode exactly.
TEST(Conformance, PerceptualTunesAndCuvaMetadata)
{
    // Not const, because tune and sdr are set after the braces, which end at frames.
    cfg_t cases[] = {
        {256, 192, 1, 5, 64, 1, 1, 2, 120, 2},
        {130, 66, 1, 8, 64, 1, 1, 1, 100, 1},
        {256, 192, 1, 5, 64, 1, 1, 1, 120, 2},
        {256, 192, 1, 5, 64, 1, 1, 1, 120, 2},
    };
    // Case 3 uses sdr-type 2 to show that a type other than 1 writes no metadata OBU first.
    cases[0].tune = 3, cases[1].tune = 1, cases[2].sdr = 1, cases[3].sdr = 2;
    for (const cfg_t &c : cases) {
        check(c, true);
        // check keeps nothing, so the stream is encoded again for its bytes.
        result_t r;
        std::string err;
        ASSERT_TRUE(run(c, &r, &err)) << err;
        for (size_t f = 0; f < r.tus.size(); f++) {
            // a metadata OBU first (after the temporal delimiter), for CUVA SDR only, carrying the
            // source picture's statistics
            const std::vector<uint8_t> &whole = r.tus[f];
            // More than 18 bytes keeps reads up to tu[15] in range even after skipping 2 bytes.
            ASSERT_GT(whole.size(), 18u);
            // A leading temporal delimiter (type 2) is two bytes, its header and a zero size, so
            // tu then points at the next OBU.
            const uint8_t *tu = whole.data() + ((whole[0] >> 3) == 2 ? 2 : 0);
            EXPECT_EQ(c.sdr == 1, (tu[0] >> 3) == 5) << name_of(c);
            if (c.sdr != 1)
                continue;
            // The offsets assume one-byte OBU size and metadata type fields, which puts the T.35
            // country code at tu[3].
            EXPECT_EQ(0x26, tu[3]) << "ITU-T T.35 country code";
            const pic_t src = picture(c, (int)f);
            lumo_cuva_fns_t fns;
            lumo_cuva_dsp_init(&fns, 0);
            const uint8_t *const planes[3] = {src.p[0].data(), src.p[1].data(), src.p[2].data()};
            const ptrdiff_t strides[3] = {src.pw[0], src.pw[1], src.pw[2]};
            lumo_cuva_meta_t want;
            lumo_cuva_analyse(&fns, planes, strides, c.w, c.h, &want);
            // Two 12-bit values are packed into each three bytes. For example, tu[9..11] = 0x12
            // 0x34 0x56 gives got[0] = 0x123 and got[1] = 0x456; tu[15] holds a 1-bit flag and a
            // 7-bit value.
            const int got[6] = {tu[9] << 4 | tu[10] >> 4,
                                (tu[10] & 15) << 8 | tu[11],
                                tu[12] << 4 | tu[13] >> 4,
                                (tu[13] & 15) << 8 | tu[14],
                                tu[15] >> 7,
                                tu[15] & 0x7F};
            EXPECT_EQ(want.i_q[0], got[0]);
            EXPECT_EQ(want.i_q[1], got[1]);
            EXPECT_EQ(want.i_q[2], got[2]);
            EXPECT_EQ(want.i_q[3], got[3]);
            // These two fields are expected to be the same constants for every picture.
            EXPECT_EQ(1, got[4]);
            EXPECT_EQ(17, got[5]);
        }
    }
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

TEST(Conformance, FullHdCropThreads)
{
    // 1921x1081: odd sizes one sample past 1080p, cut from a generated picture
    for (int threads : {1, 8})
        check({1921, 1081, 1, 0, 64, 2, 2, threads, 160, 1}, threads == 1);
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
}

TEST(Conformance, SoakMatrix)
{
    // Only the presence of the variable is tested, so any value runs the matrix.
    if (!getenv("LUMO_SOAK"))
        GTEST_SKIP() << "set LUMO_SOAK=1 for the long matrix";
    const int sizes[][2] = {{1, 1}, {17, 9}, {130, 66}, {333, 197}};
    int k = 0;
    for (int preset = 0; preset <= 9; preset++)
        for (int sb : {64, 128})
            for (int csp = 0; csp < 4; csp++)
                for (const auto &sz : sizes) {
                    // k turns each of the 320 cases into a different mix. For k = 5: threads 8 (5
                    // % 3 = 2), tiles 1, qp 20 + 185 = 205, aomdec on (5 % 5 = 0). QP always stays
                    // in 20..255.
                    const int threads = (k % 3 == 0) ? 1 : (k % 3 == 1) ? 2 : 8;
                    const int tiles = (k % 4 == 3) ? 2 : 1;
                    check({sz[0], sz[1], csp, preset, sb, tiles, tiles, threads, 20 + (k * 37) % 236, 1},
                          k % 5 == 0);
                    k++;
                }
}

} // namespace
