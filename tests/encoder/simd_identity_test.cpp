// Whole encodes with plain kernels only and with every vector level the host offers must give
// the same bytes and the same reconstruction: the end-to-end side of the kernel harness.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "api/param.h"
#include "common/cpu.h"
#include "encoder/frame_enc.h"

namespace {

using lumo_test::pic_t;

lumo_seq_hdr_t seq_for(int w, int h, int mono)
{
    lumo_seq_hdr_t s{};
    s.i_profile = 0;
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    auto bits = [](int v) {
        int b = 1;
        while ((1 << b) < v)
            b++;
        return b;
    };
    s.i_frame_width_bits = bits(w), s.i_frame_height_bits = bits(h);
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.b_mono_chrome = mono;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = 1, s.i_subsampling_y = 1;
    return s;
}

// Every temporal unit and every reconstructed plane, concatenated.
std::vector<uint8_t> encode(const lumo_seq_hdr_t &seq, lumo_frame_enc_cfg_t cfg,
                            const std::vector<pic_t> &pics)
{
    std::vector<uint8_t> out;
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    if (!fe)
        return out;
    for (size_t f = 0; f < pics.size(); f++) {
        const pic_t &p = pics[f];
        lumo_fe_plane_t src[3] = {};
        for (int i = 0; i < p.planes; i++)
            src[i] = {const_cast<uint8_t *>(p.p[i].data()), p.pw[i], p.pw[i], p.ph[i]};
        if (lumo_frame_enc_encode(fe, src, f == 0) != 0) {
            out.clear();
            break;
        }
        // Bytes and reconstruction are appended into one buffer, so a single comparison covers
        // both.
        out.insert(out.end(), fe->tu.begin(), fe->tu.end());
        for (int i = 0; i < p.planes; i++)
            for (int y = 0; y < p.ph[i]; y++) {
                const uint8_t *row = fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride;
                out.insert(out.end(), row, row + p.pw[i]);
            }
    }
    lumo_frame_enc_close(fe);
    return out;
}

TEST(SimdIdentity, PlainAndVectorEncodesAreIdentical)
{
    // The test is skipped without SSSE3. Otherwise the vector run uses every flag the host
    // reports.
    const uint32_t host = lumo_cpu_detect();
    if (!(host & LUMO_SIMD_SSSE3))
        GTEST_SKIP() << "no vector level on this host";
    const struct {
        int w, h, mono, qindex, preset;
    } cases[] = {{96, 80, 0, 100, 9}, {67, 45, 0, 20, 5}, {130, 66, 1, 200, 3}, {64, 64, 0, 0, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.qindex));
        std::vector<pic_t> pics;
        for (uint32_t seed = 1; seed <= 2; seed++)
            pics.push_back(lumo_test::synth(c.w, c.h, c.mono ? 1 : 3, 1, 1, seed * 77 + (uint32_t)c.w));
        const lumo_seq_hdr_t seq = seq_for(c.w, c.h, c.mono);
        // The two configurations differ only in their last field: 0 for plain kernels versus the
        // detected host flags.
        const std::vector<uint8_t> plain = encode(seq, {c.qindex, c.preset, 1, 1, 1, 0}, pics);
        const std::vector<uint8_t> vec = encode(seq, {c.qindex, c.preset, 1, 1, 1, host}, pics);
        ASSERT_FALSE(plain.empty());
        EXPECT_TRUE(plain == vec) << "plain and vector kernels give different streams or reconstructions";
    }
}

} // namespace
