// Random-decision streams through the block syntax: every stream must be accepted by dav1d
// (in process) with the exact frame count and size, the samples of palette blocks without
// residual must come out exactly, the rate, adaptation and writing passes must code the same
// elements, and the rate estimate must track the written size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "dav1d_decode.h"
#include "oracle.h"
#include "random_stream.h"
#include "tmp_path.h"

namespace {

// Holds a copy of one decoded picture that outlives dav1d's buffers. Sample (x, y) of plane i is
// read at y * pw[i] + x, as the probe checks do, so each plane is stored row by row with pw[i]
// samples per row.
struct decoded_t {
    // layout stays -1 until a decoded picture fills it, and it is compared with the expected dav1d
    // layout of the case.
    int w = 0, h = 0, layout = -1;
    std::vector<uint8_t> plane[3];
    int pw[3] = {}, ph[3] = {};
};

// Decodes temporal units one by one with libdav1d; false with *err when dav1d rejects one.
bool dav1d_decode(const std::vector<std::vector<uint8_t>> &tus, std::vector<decoded_t> *pics,
                  std::string *err)
{
    // Each picture dav1d outputs is packed and appended to pics in output order, so pics[f] lines
    // up with the f-th shown frame of the stream. The callback always returns true, so a false
    // result can only come from dav1d_decode_each itself.
    return lumo_test::dav1d_decode_each(
        tus,
        [pics](const Dav1dPicture &p, std::string *) {
            lumo_test::dav1d_pic_t q = lumo_test::dav1d_pack(p);
            decoded_t d;
            d.w = q.w, d.h = q.h, d.layout = p.p.layout;
            // Only the first q.planes entries are filled; any others keep an empty vector and zero
            // sizes.
            for (int i = 0; i < q.planes; i++)
                d.plane[i] = std::move(q.p[i]), d.pw[i] = q.pw[i], d.ph[i] = q.ph[i];
            pics->push_back(std::move(d));
            return true;
        },
        err);
}

// csp picks an entry of the layouts table in run_case by position, so its value must lie in 0..3.
// frames is the number of shown frames to generate, not the number of frames drawn.
struct case_t {
    const char *name;
    int w, h, csp, sb128, tile_cols, tile_rows;
    uint32_t seed;
    int frames;
};

// The cases cover all four chroma layouts, odd and tiny sizes, thin and tall frames, both
// superblock sizes and several tile grids. Each case uses its own seed, so every run draws the
// same streams.
const case_t kCases[] = {
    {"420 64x64 one SB", 64, 64, lumo_rs::CSP_I420, 0, 1, 1, 11, 3},
    {"420 odd size", 157, 93, lumo_rs::CSP_I420, 0, 1, 1, 12, 3},
    {"420 tiles 2x2", 200, 136, lumo_rs::CSP_I420, 0, 2, 2, 13, 2},
    {"420 128 SB", 250, 140, lumo_rs::CSP_I420, 1, 1, 1, 14, 2},
    {"420 128 SB tiles", 300, 260, lumo_rs::CSP_I420, 1, 2, 2, 15, 2},
    {"400 odd", 99, 75, lumo_rs::CSP_I400, 0, 2, 1, 16, 3},
    {"422 odd", 131, 70, lumo_rs::CSP_I422, 0, 1, 2, 17, 3},
    {"444 odd", 90, 111, lumo_rs::CSP_I444, 1, 1, 1, 18, 3},
    {"420 tiny", 8, 8, lumo_rs::CSP_I420, 0, 1, 1, 19, 3},
    {"444 thin", 260, 12, lumo_rs::CSP_I444, 0, 4, 1, 20, 2},
    {"422 tall", 18, 200, lumo_rs::CSP_I422, 1, 1, 2, 21, 2},
};

// Totals add up over every run_case call of one test. frames counts only the frames big enough for
// the rate comparison, not every generated frame.
struct stream_stats_t {
    int frames = 0;
    double sum_rel = 0, worst_rel = 0;     // per-SB rate model vs written
    double sum_exact = 0, worst_exact = 0; // cost rule at the writer's state vs written
    int64_t probes = 0, probe_samples = 0;
    // lr_frames counts frames with at least one restoration unit in any plane.
    int lr_frames = 0, palette_blocks = 0, lossless_blocks = 0, blocks = 0;
};

// Generates, decodes and checks one stream; failures are reported with the case name.
void run_case(const case_t &k, stream_stats_t *st, std::vector<std::vector<uint8_t>> *tus_out = nullptr)
{
    // Every failure inside this call is labelled with the case name and seed, so a failing stream
    // can be drawn again.
    SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(k.seed));
    lumo_rs::config_t cfg;
    cfg.seed = k.seed, cfg.width = k.w, cfg.height = k.h, cfg.csp = k.csp, cfg.sb128 = k.sb128;
    cfg.tile_cols = k.tile_cols, cfg.tile_rows = k.tile_rows;
    lumo_rs::generator_t gen(cfg);
    std::vector<std::vector<uint8_t>> tus;
    // Starts at 1 so that the first frame opens a new temporal unit.
    int last_shown = 1;
    std::vector<std::vector<lumo_rs::probe_t>> probes;
    // f counts drawn frames and shown counts the shown ones. The 3 * frames cap ends the loop even
    // if the generator keeps drawing hidden frames. Without the cap, the loop stops right after
    // the frame that brings shown up to k.frames.
    for (int f = 0, shown = 0; shown < k.frames && f < 3 * k.frames; f++) { // ends with a shown frame
        lumo_rs::frame_t fr;
        std::string err;
        // An ASSERT failure returns from run_case at once, so a failed draw skips the decode and
        // all later checks.
        ASSERT_TRUE(gen.next(&fr, &err)) << "frame " << f << ": " << err;
        EXPECT_TRUE(fr.passes_agree) << "frame " << f
                                     << ": rate, adaptation and writing coded different elements";
        EXPECT_TRUE(fr.cdfs_agree) << "frame " << f
                                   << ": adaptation walk and writer ended with different CDFs";
        EXPECT_GT(fr.blocks, 0);
        // Worked example: 5000 written bits against an estimate of 5250 gives rel = 250 / 5000 =
        // 0.05.
        if (fr.written_bits >= 4096) { // smaller frames are dominated by the coder's last bits
            const double rel =
                std::fabs((double)fr.est_bits - (double)fr.written_bits) / (double)fr.written_bits;
            st->sum_rel += rel;
            st->worst_rel = std::max(st->worst_rel, rel);
            const double ex =
                std::fabs((double)fr.exact_cost_bits - (double)fr.written_bits) / (double)fr.written_bits;
            st->sum_exact += ex;
            st->worst_exact = std::max(st->worst_exact, ex);
            st->frames++;
        }
        // A frame that follows a hidden frame is appended to that frame's temporal unit. For
        // example, hidden, shown, shown gives two units: hidden plus shown, then shown.
        if (!tus.empty() && !last_shown)
            tus.back().insert(tus.back().end(), fr.tu.begin(), fr.tu.end());
        else
            tus.push_back(fr.tu);
        last_shown = fr.shown;
        shown += fr.shown;
        // Probes are kept per shown frame only, so probes[f] pairs with the f-th picture dav1d
        // outputs.
        if (fr.shown)
            probes.push_back(fr.probes); // hidden frames are not output
        if (getenv("LUMO_SOAK_VERBOSE"))
            fprintf(stderr,
                    "  frame %d: type %d show %d q %d lr %d/%d/%d unit %d uv_shift %d units %dx%d %dx%d "
                    "%dx%d cdef bits %d lf %d %d\n",
                    f, fr.hdr.i_frame_type, fr.hdr.b_show_frame, fr.hdr.i_base_q_idx, fr.hdr.lr.i_type[0],
                    fr.hdr.lr.i_type[1], fr.hdr.lr.i_type[2], fr.hdr.lr.i_unit_size, fr.hdr.lr.i_uv_shift,
                    fr.lr_cols[0], fr.lr_rows[0], fr.lr_cols[1], fr.lr_rows[1], fr.lr_cols[2], fr.lr_rows[2],
                    fr.hdr.cdef.i_bits, fr.hdr.lf.i_level[0], fr.hdr.lf.i_level[1]);
        // The comparison adds 0 or 1, counting each frame with restoration units once.
        st->lr_frames += fr.lr_cols[0] + fr.lr_cols[1] + fr.lr_cols[2] > 0;
        st->palette_blocks += fr.palette_blocks, st->lossless_blocks += fr.lossless_blocks,
            st->blocks += fr.blocks;
    }
    // When LUMO_RS_DUMP names a file, the whole stream is written there as IVF before decoding. A
    // failed fopen is silently ignored.
    if (const char *dump = getenv("LUMO_RS_DUMP")) { // keep the stream for a look with other tools
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(k.w, k.h, tus);
        if (FILE *f = fopen(dump, "wb")) {
            fwrite(ivf.data(), 1, ivf.size(), f);
            fclose(f);
        }
    }
    std::vector<decoded_t> pics;
    std::string err;
    ASSERT_TRUE(dav1d_decode(tus, &pics, &err)) << err;
    // Checking the count first keeps the probes[f] lookups below within range.
    ASSERT_EQ(pics.size(), probes.size()) << "decoded picture count differs from the shown frames";
    // Maps k.csp by position to the dav1d layout, in the order 4:0:0, 4:2:0, 4:2:2, 4:4:4.
    static const int layouts[4] = {DAV1D_PIXEL_LAYOUT_I400, DAV1D_PIXEL_LAYOUT_I420, DAV1D_PIXEL_LAYOUT_I422,
                                   DAV1D_PIXEL_LAYOUT_I444};
    for (int f = 0; f < (int)pics.size(); f++) {
        EXPECT_EQ(pics[f].w, k.w);
        EXPECT_EQ(pics[f].h, k.h);
        EXPECT_EQ(pics[f].layout, layouts[k.csp]);
        // Each probe is a p.w x p.h window at (p.x, p.y) of one plane. p.pix is stored row by row
        // with p.w samples per row. Negative entries are left out both of the comparison and of
        // probe_samples.
        for (const lumo_rs::probe_t &p : probes[f]) {
            const decoded_t &d = pics[f];
            int bad = 0;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++)
                    bad += p.pix[(size_t)y * p.w + x] >= 0 &&
                           d.plane[p.plane][(size_t)(p.y + y) * d.pw[p.plane] + p.x + x] !=
                               p.pix[(size_t)y * p.w + x];
            EXPECT_EQ(bad, 0) << "frame " << f << ": palette block at plane " << p.plane << " (" << p.x
                              << ", " << p.y << ") " << p.w << "x" << p.h << " decoded differently";
            st->probes++;
            for (int16_t v : p.pix)
                st->probe_samples += v >= 0;
        }
    }
    // The stream is handed out only after every check has run; an earlier ASSERT failure returns
    // and leaves *tus_out untouched.
    if (tus_out)
        *tus_out = std::move(tus);
}

// Runs every case of kCases into one shared total. The checks after the loop make sure the run
// actually exercised palette probes, restoration units and lossless blocks, so the test cannot
// pass with empty checks.
TEST(RandomStreams, Dav1dDecodesEveryStreamExactly)
{
    stream_stats_t st;
    for (const case_t &k : kCases)
        run_case(k, &st);
    EXPECT_GT(st.probes, 20) << "too few palette probes: the exactness check would be empty";
    EXPECT_GT(st.lr_frames, 0) << "no frame coded loop-restoration units";
    EXPECT_GT(st.lossless_blocks, 0) << "no lossless block";
    printf("random streams: %d frames, %d blocks (%d palette, %d lossless), %d frames with restoration "
           "units, %lld "
           "palette probes (%lld samples)\n",
           st.frames, st.blocks, st.palette_blocks, st.lossless_blocks, st.lr_frames, (long long)st.probes,
           (long long)st.probe_samples);
}

// Draws twelve 256x192 two-frame streams and bounds the mean and worst relative errors of both
// estimates.
TEST(RandomStreams, RateEstimateTracksWrittenSize)
{
    // Two figures per frame against the range coder's exact bit count: the cost rule applied
    // at the writer's own CDF state (only the table rounding and the coder's arithmetic differ),
    // and the encoder's rate model, which costs each SB at the CDFs of the SB start.
    stream_stats_t st;
    for (uint32_t seed = 100; seed < 112; seed++) {
        // csp cycles through the four layouts and sb128 alternates. For example, seed 105 gives
        // csp 1 and sb128 1.
        const case_t k{"rate", 256, 192, (int)(seed % 4), (int)(seed & 1), 1, 1, seed, 2};
        run_case(k, &st);
    }
    // Only frames with at least 4096 written bits are counted, so this guards the divisions below.
    ASSERT_GT(st.frames, 0);
    printf("cost rule at the writer's state vs written bits: %d frames, mean error %.3f%%, worst %.3f%%\n",
           st.frames, 100.0 * st.sum_exact / st.frames, 100.0 * st.worst_exact);
    printf("per-SB rate model vs written bits: mean error %.3f%%, worst %.3f%%\n",
           100.0 * st.sum_rel / st.frames, 100.0 * st.worst_rel);
    // Mean cost-rule error must stay under 0.5% and its worst case under 1%. The rate model's mean
    // must stay under 10%; its worst case is printed but not bounded.
    EXPECT_LT(st.sum_exact / st.frames, 0.005);
    EXPECT_LT(st.worst_exact, 0.01);
    EXPECT_LT(st.sum_rel / st.frames, 0.10);
}

TEST(RandomStreams, CorruptedTileIsCaughtByTheProbes)
{
    // The exactness check must be able to fail: flip bits in the middle of a tile of a
    // frame with palette probes and expect decoded samples to differ (or dav1d to reject it).
    for (uint32_t seed = 200; seed < 240; seed++) {
        lumo_rs::config_t cfg;
        cfg.seed = seed, cfg.width = 128, cfg.height = 128;
        lumo_rs::generator_t gen(cfg);
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(gen.next(&fr, &err)) << err;
        // Only frames with at least four probes and a tile of at least 64 bytes are used.
        if (fr.probes.size() < 4 || fr.tile_bytes < 64)
            continue;
        std::vector<uint8_t> tu = fr.tu;
        // The tile data is taken to be the last tile_bytes bytes of the temporal unit.
        const size_t tile_start = tu.size() - fr.tile_bytes;
        // XOR-ing with 0x5A flips four bits of one byte a third of the way into the tile. For
        // example, with a 90-byte tile this is byte tile_start + 30.
        tu[tile_start + fr.tile_bytes / 3] ^= 0x5A;
        std::vector<decoded_t> pics;
        // dav1d rejecting the unit, or not outputting exactly one picture, counts as caught and
        // ends the test.
        if (!dav1d_decode({tu}, &pics, &err) || pics.size() != 1)
            return; // rejected: caught
        int64_t bad = 0;
        for (const lumo_rs::probe_t &p : fr.probes)
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++)
                    bad += p.pix[(size_t)y * p.w + x] >= 0 &&
                           pics[0].plane[p.plane][(size_t)(p.y + y) * pics[0].pw[p.plane] + p.x + x] !=
                               p.pix[(size_t)y * p.w + x];
        EXPECT_GT(bad, 0) << "seed " << seed << ": a corrupted tile went unnoticed";
        // Only the first seed that qualifies is corrupted and checked.
        return;
    }
    // Reached only when none of the 40 seeds gave a frame that qualifies.
    FAIL() << "no seed gave a frame with enough palette probes";
}

TEST(RandomStreams, AomdecAcceptsIvfFiles)
{
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    const std::string tool_path = lumo_test::av1_check_tool();
    LUMO_NEED_ORACLE(!tool_path.empty(), "av1-check (in the shared folder)");
    const char *tool = tool_path.c_str();
    const case_t cases[] = {
        {"ivf 420", 120, 72, lumo_rs::CSP_I420, 0, 2, 1, 31, 3},
        {"ivf 444 128", 140, 130, lumo_rs::CSP_I444, 1, 1, 2, 32, 2},
        {"ivf 400", 66, 34, lumo_rs::CSP_I400, 0, 1, 1, 33, 2},
        {"ivf 422", 100, 60, lumo_rs::CSP_I422, 0, 1, 1, 34, 2},
    };
    for (const case_t &k : cases) {
        stream_stats_t st;
        std::vector<std::vector<uint8_t>> tus;
        // run_case first runs the full dav1d checks on the stream, then hands the stream out so it
        // can be written as IVF for the checker.
        run_case(k, &st, &tus);
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(k.w, k.h, tus);
        std::string path_tmpl = lumo_tmp_template("lumo_rs");
        // mkstemp rewrites the template in place, so path points into path_tmpl's buffer and holds
        // the real file name afterwards.
        char *path = path_tmpl.data();
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, ivf.data(), ivf.size()), (ssize_t)ivf.size());
        close(fd);
        // The checker's output stays beside the stream when it refuses it.
        const std::string log = std::string(path) + ".log";
        // The paths are quoted with single quotes; both stdout and stderr of the checker go to the
        // log file.
        const std::string cmd = std::string(tool) + " '" + path + "' >'" + log + "' 2>&1";
        const int rc = system(cmd.c_str());
        EXPECT_EQ(rc, 0) << k.name << ": av1-check rejected the stream (see " << log << ")";
        unlink(path);
        // On refusal the log is kept; the stream file itself is always removed.
        if (rc == 0)
            unlink(log.c_str());
    }
}

// Checks these streams only on aomdec's raw output, with no dav1d decode at all.
TEST(RandomStreams, ChromaRestorationUnitsOf32DecodeWithAomdec)
{
    // 4:2:0 with 64-sample luma units and the chroma shift: valid AV1 that dav1d 1.0.0 crashes
    // on, so aomdec alone decodes these streams and the palette probes are checked on its output.
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    int checked = 0, probes = 0;
    // Tries at most 200 seeds and stops once six qualifying frames have been checked.
    for (uint32_t seed = 500; seed < 700 && checked < 6; seed++) {
        lumo_rs::config_t cfg;
        cfg.seed = seed, cfg.width = 150, cfg.height = 90, cfg.chroma_lr_32 = 1, cfg.filters = 0;
        lumo_rs::generator_t gen(cfg);
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(gen.next(&fr, &err)) << err;
        // Only frames whose header has 64-sample luma units and a chroma shift of 1 are checked;
        // other draws are skipped.
        if (!(fr.hdr.lr.i_unit_size == 64 && fr.hdr.lr.i_uv_shift == 1))
            continue;
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(cfg.width, cfg.height, {fr.tu});
        std::string in_tmpl = lumo_tmp_template("lumo_rs_lr");
        char *in = in_tmpl.data();
        const int fd = mkstemp(in);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, ivf.data(), ivf.size()), (ssize_t)ivf.size());
        close(fd);
        const std::string out = std::string(in) + ".yuv";
        // --rawvideo writes headerless planar samples, which the size check and offsets below rely
        // on.
        const std::string cmd = "aomdec --rawvideo -o '" + out + "' '" + in + "' >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << "seed " << seed << ": aomdec rejected the stream";
        std::vector<uint8_t> yuv;
        if (FILE *f = fopen(out.c_str(), "rb")) {
            int c;
            while ((c = fgetc(f)) != EOF)
                yuv.push_back((uint8_t)c);
            fclose(f);
        }
        unlink(in), unlink(out.c_str());
        // Chroma sizes round up. For 150x90, cw = 75 and ch = 45, so the expected size is 13500 +
        // 2 * 3375 = 20250 bytes.
        const int cw = (cfg.width + 1) / 2, ch = (cfg.height + 1) / 2;
        ASSERT_EQ(yuv.size(), (size_t)(cfg.width * cfg.height + 2 * cw * ch));
        // Y, U and V follow one another, each packed with its own width as stride.
        const size_t base[3] = {0, (size_t)cfg.width * cfg.height,
                                (size_t)cfg.width * cfg.height + (size_t)cw * ch};
        const int stride[3] = {cfg.width, cw, cw};
        for (const lumo_rs::probe_t &p : fr.probes) {
            int bad = 0;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++)
                    bad += p.pix[(size_t)y * p.w + x] >= 0 &&
                           yuv[base[p.plane] + (size_t)(p.y + y) * stride[p.plane] + p.x + x] !=
                               p.pix[(size_t)y * p.w + x];
            EXPECT_EQ(bad, 0) << "seed " << seed << ": palette block at plane " << p.plane << " (" << p.x
                              << ", " << p.y << ") decoded differently";
            probes++;
        }
        checked++;
    }
    EXPECT_GT(checked, 0) << "no seed drew 32-sample chroma units";
    EXPECT_GT(probes, 0) << "no palette probe in those frames";
    printf("32-sample chroma restoration units: %d frames, %d probes checked on aomdec output\n", checked,
           probes);
}

// Long run over random stream shapes, enabled only when LUMO_SOAK holds a positive count.
TEST(RandomStreams, Soak)
{
    const char *soak = getenv("LUMO_SOAK");
    if (!soak || atoi(soak) <= 0)
        GTEST_SKIP() << "set LUMO_SOAK=<streams> for the long run";
    const int n = atoi(soak);
    const char *first = getenv("LUMO_SOAK_FIRST");
    const bool verbose = getenv("LUMO_SOAK_VERBOSE") != nullptr;
    stream_stats_t st;
    // Stops at the first failure, so with LUMO_SOAK_VERBOSE set the last printed seed is the
    // failing one.
    for (int i = 0; i < n && !HasFailure(); i++) {
        // Seeds run up from LUMO_SOAK_FIRST when set, otherwise from 1000.
        const uint32_t seed = (first ? (uint32_t)atoi(first) : 1000u) + (uint32_t)i;
        if (verbose)
            fprintf(stderr, "soak seed %u\n", seed);
        std::mt19937 r(seed);
        // Sizes run from 1 to 300 in each dimension, csp from 0 to 3, and tile columns and rows
        // each take 1, 2 or 4.
        const case_t k{"soak",
                       (int)(r() % 300) + 1,
                       (int)(r() % 300) + 1,
                       (int)(r() % 4),
                       (int)(r() % 2),
                       1 << (r() % 3),
                       1 << (r() % 3),
                       seed,
                       2};
        run_case(k, &st);
    }
    // max(1, frames) avoids a division by zero when no frame reached the 4096-bit floor.
    printf("soak: %d frames, %lld probes; cost rule error mean %.3f%% worst %.3f%%; rate model error mean "
           "%.3f%% "
           "worst %.3f%%\n",
           st.frames, (long long)st.probes, 100.0 * st.sum_exact / std::max(1, st.frames),
           100.0 * st.worst_exact, 100.0 * st.sum_rel / std::max(1, st.frames), 100.0 * st.worst_rel);
}

} // namespace

namespace {

// Decisions the syntax must refuse: one field of one valid block is changed, and coding the
// frame again must fail with the named fault instead of producing a stream.
struct refusal_t {
    // what names the case in the trace; message must appear in the error text returned by code().
    const char *what;
    const char *message; // part of the walker's error text
    // picks a block of the frame and changes it; false when no block of this frame fits
    bool (*mutate)(const lumo_frame_hdr_t &h, lumo_frame_state_t *fs);
};

// Visits blocks in record order and stops at the first one pick accepts. Because pick both tests
// and changes the block, at most one block is changed.
template <class F> bool first_block(lumo_frame_state_t *fs, F pick)
{
    for (int i = 0; i < fs->i_block_count; i++)
        if (pick(&fs->p_blocks[i]))
            return true;
    return false;
}

const refusal_t kRefusals[] = {
    {"skip mode without skip", "skip mode without skip",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         // Only a block without skip gets skip mode set.
         return first_block(fs, [](lumo_block_rec_t *b) {
             if (b->b_skip)
                 return false;
             b->b_skip_mode = 1;
             return true;
         });
     }},
    {"angle delta on a 4xN block", "angle delta not allowed",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             // Takes the first block smaller than 8x8 in enum order whose luma mode lies between
             // V_PRED and D67_PRED inclusive, and gives it a nonzero angle delta.
             if (b->i_bsize >= LUMO_BLOCK_8X8 || b->i_y_mode < LUMO_V_PRED || b->i_y_mode > LUMO_D67_PRED)
                 return false;
             b->i_angle_y = 2;
             return true;
         });
     }},
    {"filter intra on a directional mode", "filter intra not allowed",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             // Filter intra is forced onto a block whose mode is not DC and whose size is at most
             // 32x32 in enum order.
             if (b->i_y_mode == LUMO_DC_PRED || b->i_bsize > LUMO_BLOCK_32X32)
                 return false;
             b->i_flags |= LUMO_BF_FILTER_INTRA;
             return true;
         });
     }},
    {"chroma from luma without alphas", "invalid chroma-from-luma alphas",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             if (b->i_uv_mode != LUMO_UV_CFL_PRED)
                 return false;
             // Zeroes both alphas of a chroma-from-luma block.
             b->i_cfl_alpha_u = b->i_cfl_alpha_v = 0;
             return true;
         });
     }},
    {"luma palette out of order", "luma palette colours must ascend strictly",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             if (b->i_pal_size_y < 2)
                 return false;
             // Swapping the first two luma colours breaks the strictly ascending order the syntax
             // requires.
             std::swap(b->i_pal_colors[0][0], b->i_pal_colors[0][1]);
             return true;
         });
     }},
    {"colour index outside the palette", "colour index outside the palette",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [fs](lumo_block_rec_t *b) {
             // Only palettes of 2 to 7 colours qualify. The value written equals the palette size,
             // one above the highest valid index.
             if (b->i_pal_size_y < 2 || b->i_pal_size_y == 8)
                 return false;
             const int bw = lumo_block_w(b->i_bsize);
             // Writes at offset bw + 1 from the start of the block's colour map.
             fs->p_palette_maps[b->i_palette_map + bw + 1] = b->i_pal_size_y; // one past the last colour
             return true;
         });
     }},
    {"transform size no depth reaches", "transform size not reachable by tx_depth",
     [](const lumo_frame_hdr_t &h, lumo_frame_state_t *fs) {
         // The case applies only when the frame codes transform sizes per block.
         if (h.d.i_tx_mode != LUMO_TX_MODE_SELECT)
             return false;
         return first_block(fs, [&h](lumo_block_rec_t *b) {
             // A non-lossless 64x64 block is given a 4x4 transform.
             if (b->i_bsize != LUMO_BLOCK_64X64 || h.d.b_lossless[b->i_seg_id])
                 return false;
             b->i_tx_size = LUMO_TX_4X4;
             return true;
         });
     }},
    {"segment id above the last active", "segment id above the last active",
     [](const lumo_frame_hdr_t &h, lumo_frame_state_t *fs) {
         // Requires segmentation to be on, a last active id below 7, and the segment id not read
         // before skip. Setting id 7 then exceeds the last active id.
         if (!h.seg.b_enabled || h.d.i_last_active_seg_id >= 7 || h.d.b_seg_id_pre_skip)
             return false;
         return first_block(fs, [](lumo_block_rec_t *b) {
             if (b->b_skip)
                 return false;
             b->i_seg_id = 7;
             return true;
         });
     }},
    {"last coefficient zero", "last coefficient before the end of block is zero",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         // Zeroes the last coefficient of the first transform unit whose end of block is above 1.
         for (int i = 0; i < fs->i_tu_count; i++)
             if (fs->p_tus[i].i_eob > 1) {
                 fs->p_coeffs[fs->p_tus[i].i_coeff + fs->p_tus[i].i_eob - 1] = 0;
                 return true;
             }
         return false;
     }},
    {"block moved off its partition", "block record does not match its partition",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             // Moves the first block one 4x4 column off the position its partition gives.
             b->i_mi_col++;
             return true;
         });
     }},
    {"inter block in an intra frame", "inter block in an intra frame",
     [](const lumo_frame_hdr_t &, lumo_frame_state_t *fs) {
         return first_block(fs, [](lumo_block_rec_t *b) {
             // Marks the first block of the frame as inter.
             b->i_flags |= LUMO_BF_INTER;
             return true;
         });
     }},
    {"qindex between delta steps", "block qindex not reachable by a delta",
     [](const lumo_frame_hdr_t &h, lumo_frame_state_t *fs) {
         // Needs delta q present with a nonzero resolution.
         if (!h.b_delta_q_present || h.i_delta_q_res == 0)
             return false;
         // the first block of the first SB reads the delta
         lumo_block_rec_t *b = &fs->p_blocks[0];
         // Uses block 0 only. qindex 255 is left alone so the increment stays in range, and a
         // skipped 64x64 block is excluded too.
         if (b->i_qindex >= 255 || (b->b_skip && b->i_bsize == LUMO_BLOCK_64X64))
             return false;
         b->i_qindex++;
         return true;
     }},
};

TEST(RandomStreams, SyntaxRefusesInvalidDecisions)
{
    for (const refusal_t &k : kRefusals) {
        SCOPED_TRACE(k.what);
        bool tried = false;
        for (uint32_t seed = 300; seed < 400 && !tried; seed++) {
            lumo_rs::config_t cfg;
            cfg.seed = seed, cfg.width = 96, cfg.height = 80;
            lumo_rs::generator_t gen(cfg);
            lumo_rs::frame_t fr;
            std::string err;
            ASSERT_TRUE(gen.next(&fr, &err)) << err;
            // Each refusal uses the first seed from 300 to 399 whose first frame offers a fitting
            // block. The change is made in the generator's own state, which code() then codes
            // again.
            if (!k.mutate(fr.hdr, gen.state()))
                continue;
            tried = true;
            // Captured stderr is dropped; only the returned error text is checked.
            testing::internal::CaptureStderr();
            const bool ok = gen.code(&fr, &err);
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(ok) << "the changed decision was coded";
            EXPECT_NE(err.find(k.message), std::string::npos) << err;
            // A refused frame must leave no bytes in tu.
            EXPECT_TRUE(fr.tu.empty());
        }
        EXPECT_TRUE(tried) << "no generated frame offered a block for this case";
    }
}

// Checks the exact text of the stderr report when skip mode is set on a block without skip.
TEST(RandomStreams, SkipModeWithoutSkipIsReported)
{
    for (uint32_t seed = 5; seed < 50; seed++) {
        lumo_rs::config_t cfg;
        cfg.seed = seed;
        lumo_rs::generator_t gen(cfg);
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(gen.next(&fr, &err)) << err;
        lumo_frame_state_t *fs = gen.state();
        int i = 0;
        // Finds the first block without skip; a frame whose blocks all have skip is passed over.
        while (i < fs->i_block_count && fs->p_blocks[i].b_skip)
            i++;
        if (i == fs->i_block_count)
            continue;
        fs->p_blocks[i].b_skip_mode = 1;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gen.code(&fr, &err));
        const std::string log = testing::internal::GetCapturedStderr();
        // The whole line, newline included, must appear in the captured stderr.
        EXPECT_NE(log.find("Wrong mode set: choose b_skip_mode but not use b_skip\n"), std::string::npos)
            << log;
        return;
    }
    FAIL() << "no frame with a coded block";
}

} // namespace
