// Whole encodes with loop restoration: every chroma format, both SB sizes, tile grids and presets
// with and without the Wiener search; the streams must decode in libdav1d (and aomdec, through
// av1-check) to the encoder's reconstruction, with identical bytes for 1, 2 and 8 threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "common/cpu.h"
#include "encoder/frame_enc.h"
#include "oracle.h"
#include "tmp_path.h"

namespace {

using lumo_test::pic_t;

// csp picks the layout: 0 is monochrome, 1 is 4:2:0, 2 is 4:2:2 in profile 2, and 3 is 4:4:4 in
// profile 1. Size bits are the smallest count, at least 1, whose power of two reaches the size.
lumo_seq_hdr_t seq_for(int w, int h, int csp, int sb)
{
    lumo_seq_hdr_t s{};
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_use_128x128_superblock = sb == 128;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_cdef = 1;
    s.b_enable_restoration = 1;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = csp == 0;
    s.i_profile = csp == 3 ? 1 : csp == 2 ? 2 : 0;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = csp == 3 ? 0 : 1, s.i_subsampling_y = (csp == 0 || csp == 1) ? 1 : 0;
    return s;
}

// Every sample gets uniform noise in [-amp, amp], clamped to 0..255. The fixed seed keeps sources
// equal across thread counts.
pic_t noisy(const pic_t &src, uint32_t seed, int amp)
{
    pic_t r = src;
    std::mt19937 rng(seed);
    for (int i = 0; i < src.planes; i++)
        for (auto &v : r.p[i])
            v = (uint8_t)std::clamp((int)v + (int)(rng() % (2 * amp + 1)) - amp, 0, 255);
    return r;
}

// lr goes to the encoder's i_lr. The cases use -1 for the default and 1 for a fixed request.
struct enc_case_t {
    int w, h, csp, preset, sb, tiles, qindex, lr;
};

// Encodes one frame and returns false if the encoder cannot open or the encode fails. The encoder
// is closed on every path after it opens.
bool encode(const enc_case_t &k, const pic_t &src, int threads, lumo_frame_hdr_t *hdr, pic_t *rec,
            std::vector<uint8_t> *tu, int64_t *filter_ns = nullptr)
{
    const lumo_seq_hdr_t seq = seq_for(k.w, k.h, k.csp, k.sb);
    lumo_frame_enc_cfg_t cfg{};
    cfg.i_qindex = k.qindex, cfg.i_preset = k.preset, cfg.i_tile_cols = cfg.i_tile_rows = k.tiles;
    cfg.i_threads = threads, cfg.i_cpu = lumo_cpu_detect(), cfg.b_deblock = 1, cfg.i_lr = k.lr;
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return false;
    lumo_fe_plane_t in[3] = {};
    // Source planes are passed with the width as stride.
    for (int i = 0; i < src.planes; i++)
        in[i] = {const_cast<uint8_t *>(src.p[i].data()), src.pw[i], src.pw[i], src.ph[i]};
    const bool ok = lumo_frame_enc_encode(fe, in, 1) == 0;
    if (ok) {
        *hdr = fe->hdr;
        tu->assign(fe->tu.begin(), fe->tu.end());
        // Per-part filter times are read only when the caller asks for them.
        if (filter_ns)
            for (int i = 0; i < LUMO_FILTER_PARTS; i++)
                filter_ns[i] = fe->i_filter_ns[i].load();
        *rec = lumo_test::make_pic(k.w, k.h, src.planes, seq.i_subsampling_x, seq.i_subsampling_y);
        // The encoder's reconstruction has its own stride, so rows are copied one at a time into a
        // tightly packed picture of the frame's size.
        for (int i = 0; i < src.planes; i++)
            for (int y = 0; y < src.ph[i]; y++)
                memcpy(&rec->p[i][(size_t)y * src.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)src.pw[i]);
    }
    lumo_frame_enc_close(fe);
    return ok;
}

TEST(LrDecideEncode, RestoredStreamsDecodeExactly)
{
    const enc_case_t cases[] = {
        {640, 360, 1, 4, 64, 1, 150, -1},
        {520, 300, 2, 6, 128, 2, 170, -1},
        {400, 272, 3, 2, 64, 2, 130, -1},
        {448, 320, 0, 5, 64, 1, 160, -1},
        {600, 330, 1, 6, 128, 2, 190, 1},
        {300, 240, 1, 0, 64, 1, 150, -1},
        // an even number of SB rows with units two SBs high: the last unit row spans the last two
        {384, 768, 1, 5, 128, 1, 150, -1},
        {448, 512, 1, 3, 64, 2, 140, -1},
    };
    const std::string tool_path = lumo_test::av1_check_tool();
    const char *tool = tool_path.c_str();
    // The aomdec check runs only when both aomdec and the av1-check tool are present.
    const bool aom = lumo_test::have_aomdec() && !tool_path.empty();
    std::string dir_tmpl = lumo_tmp_template("lumo_lr");
    char *dir = dir_tmpl.data();
    // mkdtemp fills in the template in place, and dir points into dir_tmpl's buffer.
    ASSERT_NE(mkdtemp(dir), nullptr);
    int restored_planes = 0;
    for (const enc_case_t &k : cases) {
        const std::string name = std::to_string(k.w) + "x" + std::to_string(k.h) + "-csp" +
                                 std::to_string(k.csp) + "-p" + std::to_string(k.preset) + "-sb" +
                                 std::to_string(k.sb);
        SCOPED_TRACE(name);
        const int sx = k.csp == 3 ? 0 : 1, sy = (k.csp == 0 || k.csp == 1) ? 1 : 0;
        const pic_t src = noisy(lumo_test::synth(k.w, k.h, k.csp ? 3 : 1, sx, sy, 21u + (uint32_t)k.h), 4, 5);
        lumo_frame_hdr_t hdr{};
        pic_t rec;
        std::vector<uint8_t> tu;
        int64_t ns[LUMO_FILTER_PARTS];
        // The single-thread run is the reference stream and supplies the filter timings.
        ASSERT_TRUE(encode(k, src, 1, &hdr, &rec, &tu, ns));
        // the filter stage's processor time is kept by part: the decisions always run, the
        // restoration part whenever the frame restores, the parts below the decision rows
        // whenever there are rows below them
        EXPECT_GT(ns[LUMO_FILTER_DEBLOCK_DECIDE], 0);
        EXPECT_GT(ns[LUMO_FILTER_CDEF_DECIDE], 0);
        if (hdr.d.b_uses_lr)
            EXPECT_GT(ns[LUMO_FILTER_RESTORE], 0);
        // SB rows are the height rounded up to whole superblocks. 768 at 128 gives 6, and 360 at
        // 64 gives 6.
        const int sb_rows = (k.h + k.sb - 1) / k.sb;
        if (sb_rows > 3)
            EXPECT_GT(ns[LUMO_FILTER_DEBLOCK] + ns[LUMO_FILTER_CDEF], 0);
        // the same bytes whatever the thread count
        for (int threads : {2, 8}) {
            lumo_frame_hdr_t h2{};
            pic_t r2;
            std::vector<uint8_t> t2;
            ASSERT_TRUE(encode(k, src, threads, &h2, &r2, &t2));
            EXPECT_TRUE(t2 == tu) << threads << " threads";
        }
        std::vector<pic_t> dec;
        std::string err;
        // libdav1d must decode the unit to one picture equal to the encoder's reconstruction in
        // every plane.
        ASSERT_TRUE(lumo_test::dav1d_decode({tu}, &dec, &err)) << err;
        ASSERT_EQ(dec.size(), 1u);
        for (int i = 0; i < rec.planes; i++)
            EXPECT_TRUE(dec[0].p[i] == rec.p[i]) << "plane " << i;
        for (int i = 0; i < rec.planes; i++)
            restored_planes += hdr.lr.i_type[i] != LUMO_RESTORE_NONE;
        // Preset 0 never turns restoration on.
        if (k.preset == 0) {
            EXPECT_EQ(hdr.d.b_uses_lr, 0);
        }
        // An lr request of 1 leaves both chroma planes unrestored.
        if (k.lr == 1) {
            EXPECT_EQ(hdr.lr.i_type[1] | hdr.lr.i_type[2], LUMO_RESTORE_NONE);
        }
        // Presets 0 to 3 never signal Wiener as a plane's type.
        for (int i = 0; i < 3 && k.preset <= 3; i++)
            EXPECT_NE(hdr.lr.i_type[i], LUMO_RESTORE_WIENER);
        if (aom) {
            const std::string base = std::string(dir) + "/" + name;
            // The tool gets the stream as IVF and the reconstruction as raw planes written one
            // after another.
            const std::vector<uint8_t> ivf = lumo_test::ivf_file(k.w, k.h, {tu});
            FILE *f = fopen((base + ".ivf").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(ivf.data(), 1, ivf.size(), f);
            fclose(f);
            f = fopen((base + ".yuv").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            for (int i = 0; i < rec.planes; i++)
                fwrite(rec.p[i].data(), 1, rec.p[i].size(), f);
            fclose(f);
            const std::string cmd = std::string(tool) + " '" + base + ".ivf' '" + base + ".yuv' " +
                                    std::to_string(k.w) + " " + std::to_string(k.h) + " " +
                                    std::to_string(k.csp) + " >" + base + ".log 2>&1";
            EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
            // Files are removed only while the test has no failure, so a failing case leaves its
            // stream, picture and log in the directory.
            if (!HasFailure())
                remove((base + ".ivf").c_str()), remove((base + ".yuv").c_str()),
                    remove((base + ".log").c_str());
        }
    }
    // The directory is removed only when empty of failures, since failing cases leave their files
    // in it.
    if (!::testing::Test::HasFailure())
        rmdir(dir);
    EXPECT_GT(restored_planes, 0) << "no encode restored anything";
    // These follow all the checks, so the dav1d comparisons have already run whether or not aomdec
    // or the tool is present.
    LUMO_NEED_ORACLE(lumo_test::have_aomdec(), "aomdec");
    LUMO_NEED_ORACLE(!tool_path.empty(), "av1-check (in the shared folder)");
}

} // namespace
