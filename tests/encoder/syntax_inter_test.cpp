// Random-decision streams with inter frames: references, compound pairs, skip mode, modes
// from the AV1 MV stack, MV differences, inter-intra, motion modes, compound types, filters and
// var-tx, plus intra block copy in intra frames; every stream must decode in dav1d with the
// exact frame count and exact palette probes, and the three passes must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "dav1d_decode.h"
#include "encoder/mvpred.h"
#include "oracle.h"
#include "random_stream.h"
#include "tmp_path.h"

namespace {

// Connects the encoder's MV-stack search to the random generator. The callbacks get a pointer to
// state, so a provider must outlive any generator built from its mv.
struct provider_t {
    lumo_mvpred_state_t state{};
    lumo_rs::mv_provider_t mv;
    provider_t()
    {
        mv.pred.find_stack = lumo_mvpred_find_stack;
        mv.pred.p_opaque = &state;
        mv.opaque = &state;
        // Frame hooks forward to the mvpred state. Their return values are discarded.
        mv.begin_frame = [](void *o, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                            lumo_frame_state_t *) {
            (void)lumo_mvpred_begin_frame(static_cast<lumo_mvpred_state_t *>(o), seq, hdr);
        };
        mv.end_frame = [](void *o, const lumo_seq_hdr_t *seq, const lumo_frame_hdr_t *hdr,
                          const lumo_frame_state_t *fs) {
            (void)lumo_mvpred_end_frame(static_cast<lumo_mvpred_state_t *>(o), seq, hdr, fs);
        };
    }
    // Closes the mvpred state when the provider goes out of scope; in run it is declared before
    // the generator, so it is destroyed after it.
    ~provider_t() { lumo_mvpred_state_close(&state); }
};

// Decodes with libdav1d; returns the luma/chroma planes of each output picture.
struct pic_t {
    int w, h;
    std::vector<uint8_t> plane[3];
    int pw[3];
};

bool decode(const std::vector<std::vector<uint8_t>> &tus, std::vector<pic_t> *out, std::string *err)
{
    return lumo_test::dav1d_decode_each(
        tus,
        [out](const Dav1dPicture &p, std::string *) {
            lumo_test::dav1d_pic_t q = lumo_test::dav1d_pack(p);
            pic_t o{q.w, q.h, {}, {}};
            for (int i = 0; i < q.planes; i++)
                o.plane[i] = std::move(q.p[i]), o.pw[i] = q.pw[i];
            out->push_back(std::move(o));
            return true;
        },
        err);
}

struct totals_t {
    int frames = 0, inter_frames = 0, inter = 0, compound = 0, skip_mode = 0, new_mv = 0, intrabc = 0,
        probes = 0;
};

void run(uint32_t seed, int w, int h, int csp, int sb128, int tc, int tr, int frames, totals_t *t)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    provider_t prov;
    lumo_rs::config_t cfg;
    cfg.seed = seed, cfg.width = w, cfg.height = h, cfg.csp = csp, cfg.sb128 = sb128;
    cfg.tile_cols = tc, cfg.tile_rows = tr, cfg.inter = 1, cfg.mv = prov.mv;
    lumo_rs::generator_t gen(cfg);
    std::vector<std::vector<uint8_t>> tus;
    // Starts at 1 so the first frame always opens a new TU.
    int last_shown = 1;
    std::vector<std::vector<lumo_rs::probe_t>> probes;
    for (int f = 0; f < frames; f++) {
        lumo_rs::frame_t fr;
        std::string err;
        ASSERT_TRUE(gen.next(&fr, &err)) << "frame " << f << ": " << err;
        EXPECT_TRUE(fr.passes_agree) << "frame " << f;
        EXPECT_TRUE(fr.cdfs_agree) << "frame " << f;
        // A frame that is not shown is joined to the following frames in one TU. For shown flags
        // 1, 0, 1 this gives TUs [f0] and [f1 f2], so each TU ends on a shown frame.
        if (!tus.empty() && !last_shown)
            tus.back().insert(tus.back().end(), fr.tu.begin(), fr.tu.end());
        else
            tus.push_back(fr.tu);
        last_shown = fr.shown;
        // Probes are kept only for shown frames, so their count must equal the number of decoded
        // pictures.
        if (fr.shown)
            probes.push_back(fr.probes);
        t->frames++;
        t->inter_frames += fr.hdr.i_frame_type == LUMO_INTER_FRAME;
        t->inter += fr.inter_blocks, t->compound += fr.compound_blocks, t->skip_mode += fr.skip_mode_blocks;
        t->new_mv += fr.new_mv_blocks, t->intrabc += fr.intrabc_blocks;
    }
    std::vector<pic_t> pics;
    std::string err;
    ASSERT_TRUE(decode(tus, &pics, &err)) << err;
    ASSERT_EQ(pics.size(), probes.size());
    for (size_t f = 0; f < pics.size(); f++) {
        EXPECT_EQ(pics[f].w, w);
        EXPECT_EQ(pics[f].h, h);
        for (const lumo_rs::probe_t &p : probes[f]) {
            // Probe entries below zero are not checked. The rest must equal the decoded samples at
            // the probe's offset in its plane.
            int bad = 0;
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++)
                    bad += p.pix[(size_t)y * p.w + x] >= 0 &&
                           pics[f].plane[p.plane][(size_t)(p.y + y) * pics[f].pw[p.plane] + p.x + x] !=
                               p.pix[(size_t)y * p.w + x];
            EXPECT_EQ(bad, 0) << "shown frame " << f << ": palette block at plane " << p.plane << " (" << p.x
                              << ", " << p.y << ")";
            t->probes++;
        }
    }
}

TEST(RandomInterStreams, Dav1dDecodesEveryStreamExactly)
{
    struct case_t {
        uint32_t seed;
        int w, h, csp, sb128, tc, tr, frames;
    } const cases[] = {
        {41, 64, 64, lumo_rs::CSP_I420, 0, 1, 1, 6},   {42, 150, 94, lumo_rs::CSP_I420, 0, 2, 1, 6},
        {43, 200, 140, lumo_rs::CSP_I444, 1, 1, 2, 5}, {44, 97, 61, lumo_rs::CSP_I400, 0, 1, 1, 6},
        {45, 130, 66, lumo_rs::CSP_I422, 0, 2, 2, 5},  {46, 260, 130, lumo_rs::CSP_I420, 1, 2, 1, 4},
    };
    totals_t t;
    for (const case_t &k : cases)
        run(k.seed, k.w, k.h, k.csp, k.sb128, k.tc, k.tr, k.frames, &t);
    printf("inter streams: %d frames (%d inter), %d inter blocks (%d compound, %d skip mode, %d new MV), %d "
           "intra "
           "block copy, %d probes\n",
           t.frames, t.inter_frames, t.inter, t.compound, t.skip_mode, t.new_mv, t.intrabc, t.probes);
    EXPECT_GT(t.inter_frames, 0);
    EXPECT_GT(t.compound, 0);
    EXPECT_GT(t.skip_mode, 0);
}

TEST(RandomInterStreams, IntraBlockCopy)
{
    totals_t t;
    // Tries at most 100 seeds and stops as soon as 8 block-copy blocks are seen or a failure
    // occurs. The colour layout cycles with the seed.
    for (uint32_t seed = 100; seed < 200 && t.intrabc < 8 && !HasFailure(); seed++)
        run(seed, 320, 192, (int)(seed % 4), 0, 1, 1, 3, &t);
    printf("intra block copy: %d blocks over %d frames\n", t.intrabc, t.frames);
    EXPECT_GE(t.intrabc, 8) << "too few intra-block-copy blocks drawn";
}

TEST(RandomInterStreams, AomdecAgreesWithDav1d)
{
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    const std::string tool_path = lumo_test::av1_check_tool();
    LUMO_NEED_ORACLE(!tool_path.empty(), "av1-check (in the shared folder)");
    const char *tool = tool_path.c_str();
    const struct {
        uint32_t seed;
        int w, h, csp, sb128;
    } cases[] = {{61, 120, 80, lumo_rs::CSP_I420, 0},
                 {62, 96, 130, lumo_rs::CSP_I444, 1},
                 {63, 72, 40, lumo_rs::CSP_I422, 0}};
    for (const auto &k : cases) {
        provider_t prov;
        lumo_rs::config_t cfg;
        cfg.seed = k.seed, cfg.width = k.w, cfg.height = k.h, cfg.csp = k.csp, cfg.sb128 = k.sb128,
        cfg.inter = 1;
        cfg.mv = prov.mv;
        lumo_rs::generator_t gen(cfg);
        std::vector<std::vector<uint8_t>> tus;
        int last_shown = 1, shown = 0;
        // Stops after 5 shown frames or 15 frames in all, whichever comes first.
        for (int f = 0; shown < 5 && f < 15; f++) { // the stream ends with a shown frame
            lumo_rs::frame_t fr;
            std::string err;
            ASSERT_TRUE(gen.next(&fr, &err)) << err;
            if (!tus.empty() && !last_shown)
                tus.back().insert(tus.back().end(), fr.tu.begin(), fr.tu.end());
            else
                tus.push_back(fr.tu);
            last_shown = fr.shown;
            shown += fr.shown;
        }
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(k.w, k.h, tus);
        std::string path_tmpl = lumo_tmp_template("lumo_rs_inter");
        char *path = path_tmpl.data();
        // mkstemp creates and opens a unique file from the template and rewrites path with its
        // name.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, ivf.data(), ivf.size()), (ssize_t)ivf.size());
        close(fd);
        // The checker's output stays beside the stream when it refuses it.
        const std::string log = std::string(path) + ".log";
        const std::string cmd = std::string(tool) + " '" + path + "' >'" + log + "' 2>&1";
        const int rc = system(cmd.c_str());
        EXPECT_EQ(rc, 0) << "seed " << k.seed << ": see " << log;
        unlink(path);
        // The stream is always removed, but the log is removed only on success.
        if (rc == 0)
            unlink(log.c_str());
    }
}

TEST(RandomInterStreams, Soak)
{
    const char *soak = getenv("LUMO_SOAK");
    if (!soak || atoi(soak) <= 0)
        GTEST_SKIP() << "set LUMO_SOAK=<streams> for the long run";
    const char *first = getenv("LUMO_SOAK_FIRST");
    totals_t t;
    for (int i = 0; i < atoi(soak) && !HasFailure(); i++) {
        // Seeds start at LUMO_SOAK_FIRST, or 5000 if it is unset, and run for LUMO_SOAK streams.
        // The loop stops at the first failure.
        const uint32_t seed = (first ? (uint32_t)atoi(first) : 5000u) + (uint32_t)i;
        if (getenv("LUMO_SOAK_VERBOSE"))
            fprintf(stderr, "inter soak seed %u\n", seed);
        std::mt19937 r(seed);
        // Each seed fixes a size of 1..200 per side, a colour layout, the superblock size, and 1
        // or 2 tile columns and rows.
        run(seed, (int)(r() % 200) + 1, (int)(r() % 200) + 1, (int)(r() % 4), (int)(r() % 2), 1 << (r() % 2),
            1 << (r() % 2), 5, &t);
    }
    printf("inter soak: %d frames (%d inter), %d inter blocks, %d compound, %d intra block copy, %d probes\n",
           t.frames, t.inter_frames, t.inter, t.compound, t.intrabc, t.probes);
}

} // namespace
