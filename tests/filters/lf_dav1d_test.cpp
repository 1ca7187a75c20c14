// The in-loop filter drivers against libdav1d: random-decision intra streams with random filter
// parameters are decoded with the in-loop filters off, then the drivers filter that
// reconstruction stage by stage, and each stage must equal dav1d's output with the filters
// enabled up to that stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "dav1d_decode.h"
#include "dsp/cdef.h"
#include "dsp/deblock.h"
#include "dsp/lr.h"
#include "encoder/random_stream.h"
#include "filters/cdef_frame.h"
#include "filters/deblock_frame.h"
#include "filters/lr_frame.h"

namespace {

// Picture with each plane packed row after row, so a plane's stride equals its width pw;
// first_diff and the test rely on that when they turn a flat index into (x, y) and pass pw as the
// stride.
struct pic_t {
    int planes = 0, pw[3] = {}, ph[3] = {};
    std::vector<uint8_t> p[3];
};

// Decodes the temporal units with the given in-loop filters and returns the last shown picture.
bool decode_last(const std::vector<std::vector<uint8_t>> &tus, int filters, pic_t *out, std::string *err)
{
    lumo_test::dav1d_opts_t opts;
    opts.inloop_filters = filters, opts.strict = false;
    bool got = false;
    // Decodes the whole list from its first temporal unit; the callback overwrites *out for every
    // picture dav1d outputs, so only the last one survives. A decode that succeeds but outputs
    // nothing is reported as a failure with "no picture".
    const bool ok = lumo_test::dav1d_decode_each(
        tus,
        [&](const Dav1dPicture &p, std::string *) {
            lumo_test::dav1d_pic_t q = lumo_test::dav1d_pack(p);
            out->planes = q.planes;
            for (int i = 0; i < 3; i++)
                out->pw[i] = q.pw[i], out->ph[i] = q.ph[i], out->p[i] = std::move(q.p[i]);
            got = true;
            return true;
        },
        err, opts);
    if (ok && !got)
        *err = "no picture";
    return ok && got;
}

// Returns "" when every sample of a's planes equals b's, else the first mismatch as plane and (x,
// y). It uses a's plane count and sizes, so b must have the same layout; with packed rows, index k
// sits at (k % pw, k / pw).
std::string first_diff(const pic_t &a, const pic_t &b)
{
    for (int i = 0; i < a.planes; i++)
        for (size_t k = 0; k < a.p[i].size(); k++)
            if (a.p[i][k] != b.p[i][k])
                return "plane " + std::to_string(i) + " (" + std::to_string(k % a.pw[i]) + ", " +
                       std::to_string(k / a.pw[i]) + "): " + std::to_string(a.p[i][k]) + " vs dav1d " +
                       std::to_string(b.p[i][k]);
    return "";
}

struct Case {
    const char *name;
    int w, h, csp, sb128;
};
// Sizes are multiples of 8, so the decoded picture holds the whole 4x4 grid the filters read.
const Case kCases[] = {{"420", 136, 96, lumo_rs::CSP_I420, 0},
                       {"444-sb128", 200, 136, lumo_rs::CSP_I444, 1},
                       {"422", 128, 72, lumo_rs::CSP_I422, 0},
                       {"400", 96, 80, lumo_rs::CSP_I400, 0}};

struct Level {
    const char *name;
    uint32_t cpu;
};
class LfDav1d : public ::testing::TestWithParam<Level> {};

TEST_P(LfDav1d, StagesMatchDav1d)
{
    // A level is a mask of CPU flags; the test runs only when every one of its flags is detected.
    if ((lumo_cpu_detect() & GetParam().cpu) != GetParam().cpu)
        GTEST_SKIP() << "host lacks the level";
    lumo_deblock_fns_t dbk;
    lumo_cdef_fns_t cdef;
    lumo_lr_fns_t lr;
    lumo_deblock_init(&dbk, GetParam().cpu);
    lumo_cdef_init(&cdef, GetParam().cpu);
    lumo_lr_init(&lr, GetParam().cpu);
    int compared = 0, dbk_frames = 0, cdef_frames = 0, lr_frames = 0; // frames each stage changed
    for (const Case &k : kCases) {
        lumo_rs::config_t cfg;
        // Each case gets its own fixed seed from its width, so runs repeat exactly.
        cfg.seed = 0x1f00u + (uint32_t)k.w;
        cfg.width = k.w, cfg.height = k.h, cfg.csp = k.csp, cfg.sb128 = k.sb128;
        cfg.filters = 1;
        lumo_rs::generator_t g(cfg);
        std::vector<std::vector<uint8_t>> tus;
        // tus keeps growing, so each decode below replays the stream up to and including this
        // frame, and its last shown picture is this frame's.
        for (int fno = 0; fno < 5; fno++) {
            SCOPED_TRACE(std::string(k.name) + " frame " + std::to_string(fno));
            lumo_rs::frame_t fr;
            std::string err;
            ASSERT_TRUE(g.next(&fr, &err)) << err;
            tus.push_back(fr.tu);
            // Hidden frames and frames that re-show an earlier one add no new reconstruction to
            // compare.
            if (!fr.shown || fr.hdr.b_show_existing_frame)
                continue;
            // raw has every in-loop filter off; ref[0..2] add deblocking, then CDEF, then loop
            // restoration, one stage at a time.
            pic_t raw, ref[3];
            ASSERT_TRUE(decode_last(tus, DAV1D_INLOOPFILTER_NONE, &raw, &err)) << err;
            ASSERT_TRUE(decode_last(tus, DAV1D_INLOOPFILTER_DEBLOCK, &ref[0], &err)) << err;
            ASSERT_TRUE(decode_last(tus, DAV1D_INLOOPFILTER_DEBLOCK | DAV1D_INLOOPFILTER_CDEF, &ref[1], &err))
                << err;
            ASSERT_TRUE(decode_last(tus, DAV1D_INLOOPFILTER_ALL, &ref[2], &err)) << err;
            // The drivers filter cur in place through f, whose planes point into cur with the
            // packed width as stride.
            pic_t cur = raw;
            lumo_lf_frame_t f{&fr.hdr, &g.seq(), fr.fs, {}, {}};
            for (int i = 0; i < cur.planes; i++)
                f.p_plane[i] = cur.p[i].data(), f.i_stride[i] = cur.pw[i];
            lumo_deblock_frame(&dbk, &f);
            ASSERT_EQ(first_diff(cur, ref[0]), "") << "deblocking";
            // Kept because loop restoration reads the deblocked, pre-CDEF samples through dsrc as
            // well as the CDEF output in cur.
            const pic_t deblocked = cur;
            ASSERT_EQ(lumo_cdef_frame(&cdef, &f), 0);
            ASSERT_EQ(first_diff(cur, ref[1]), "") << "cdef";
            lumo_cdef_src_t dsrc{};
            for (int i = 0; i < cur.planes; i++)
                dsrc.p_plane[i] = deblocked.p[i].data(), dsrc.i_stride[i] = cur.pw[i];
            lumo_lr_units_t units[3] = {};
            for (int i = 0; i < 3; i++)
                units[i] = {fr.lr_units[i], fr.lr_cols[i], fr.lr_rows[i]};
            ASSERT_EQ(lumo_lr_frame(&lr, &f, &dsrc, units), 0);
            ASSERT_EQ(first_diff(cur, ref[2]), "") << "loop restoration";
            compared++;
            // These counts only record whether dav1d's stage changed the picture. The EXPECTs at
            // the end use them to make sure each comparison had something to check.
            dbk_frames += first_diff(raw, ref[0]) != "";
            cdef_frames += first_diff(ref[0], ref[1]) != "";
            lr_frames += first_diff(ref[1], ref[2]) != "";
        }
    }
    EXPECT_GT(compared, 8);
    EXPECT_GT(dbk_frames, 4);
    EXPECT_GT(cdef_frames, 4);
    EXPECT_GT(lr_frames, 1);
}

// C needs no CPU flags, so it always runs; the other level is skipped on hosts that lack its
// flags.
const Level kLevels[] = {{"C", 0u}, {"AVX2", 15u}};
INSTANTIATE_TEST_SUITE_P(Levels, LfDav1d, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

} // namespace
