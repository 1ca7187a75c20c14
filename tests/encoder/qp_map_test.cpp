// Quantiser per frame and per superblock: dav1d reads the frame's base index and delta-q
// signalling from the header, rebuilds exactly the encoder's reconstruction (so every SB was
// dequantised with the index the encoder used), and the SBs' errors follow their indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../e2e/dav1d_util.h"
#include "encoder/frame_enc.h"
#include "encoder/intra_search.h"

namespace {

using lumo_test::pic_t;
using lumo_test::quant_header_t;

lumo_seq_hdr_t make_seq(int w, int h)
{
    lumo_seq_hdr_t s{};
    s.i_profile = 0;
    s.i_level_idx = 31;
    s.i_max_width = w, s.i_max_height = h;
    s.i_frame_width_bits = 16, s.i_frame_height_bits = 16;
    s.b_enable_intra_edge_filter = 1;
    s.b_enable_order_hint = 1;
    s.i_order_hint_bits = 7;
    s.i_seq_force_screen_content_tools = LUMO_SELECT_SCREEN_CONTENT_TOOLS;
    s.i_seq_force_integer_mv = LUMO_SELECT_INTEGER_MV;
    s.i_bit_depth = 8;
    s.i_color_primaries = LUMO_CP_UNSPECIFIED, s.i_transfer_characteristics = LUMO_TC_UNSPECIFIED;
    s.i_matrix_coefficients = LUMO_MC_UNSPECIFIED;
    s.i_subsampling_x = 1, s.i_subsampling_y = 1;
    return s;
}

TEST(QpMap, FramesAndSuperblocksCarryTheirQuantisers)
{
    // 200 / 64 rounds up to 4 SB columns and 136 / 64 to 3 SB rows, so every map below has 12
    // entries in SB raster order; the rightmost column is 8 samples wide and the bottom row 8 rows
    // tall.
    const int w = 200, h = 136; // 4 x 3 SBs of 64, the last column and row partial
    const lumo_seq_hdr_t seq = make_seq(w, h);
    lumo_frame_enc_cfg_t cfg{};
    cfg.i_qindex = 100, cfg.i_preset = 2, cfg.i_tile_cols = 1, cfg.i_tile_rows = 1, cfg.i_threads = 2;
    cfg.b_deblock = 1, cfg.i_lr = -1;
    lumo_frame_enc_t *fe = lumo_frame_enc_open(&seq, &cfg);
    ASSERT_NE(fe, nullptr);
    ASSERT_EQ(fe->i_sb_cols * fe->i_sb_rows, 12);
    // frame QPs; the third and fourth frames with a map around their QP
    struct frame_t {
        int qp, res;
        std::vector<uint8_t> map;
    };
    // Frame 2 codes its map with resolution 2, so every entry differs from its base 120 by a
    // multiple of 4 (±80). Frame 3 uses resolution 0, where any step of 1 fits.
    std::vector<frame_t> frames = {
        {40, 0, {}},
        {200, 0, {}},
        {120, 2, {40, 200, 40, 200, 120, 120, 120, 120, 200, 40, 200, 40}},
        {61, 0, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71}},
    };
    std::vector<std::vector<uint8_t>> tus;
    std::vector<pic_t> recs;
    const pic_t src = lumo_test::synth(w, h, 3, 1, 1, 7);
    for (size_t f = 0; f < frames.size(); f++) {
        const frame_t &fr = frames[f];
        // Per-SB lambdas follow the map, e.g. an entry of 40 gives 100 + 40 * 40 = 1700. Frames
        // without a map skip the loop, leave zeros and pass a null map.
        std::vector<int64_t> lambda(12, 0);
        for (int i = 0; i < 12 && !fr.map.empty(); i++)
            lambda[(size_t)i] = 100 + 40 * fr.map[(size_t)i];
        const lumo_fe_qp_map_t map{fr.res, fr.map.data(), lambda.data()};
        ASSERT_EQ(lumo_frame_enc_set_qp(fe, fr.qp, fr.map.empty() ? nullptr : &map), 0);
        lumo_fe_plane_t planes[3];
        for (int i = 0; i < 3; i++)
            planes[i] = {const_cast<uint8_t *>(src.p[i].data()), src.pw[i], src.pw[i], src.ph[i]};
        ASSERT_EQ(lumo_frame_enc_encode(fe, planes, f == 0), 0);
        // The temporal unit is copied out before the next encode call.
        tus.push_back(std::vector<uint8_t>(fe->tu.begin(), fe->tu.end()));
        pic_t r = lumo_test::make_pic(w, h, 3, 1, 1);
        // The reconstruction is copied row by row because the encoder's planes have their own
        // stride, while pic_t rows are exactly pw wide.
        for (int i = 0; i < 3; i++)
            for (int y = 0; y < r.ph[i]; y++)
                memcpy(&r.p[i][(size_t)y * r.pw[i]], fe->rec[i].p + (ptrdiff_t)y * fe->rec[i].i_stride,
                       (size_t)r.pw[i]);
        recs.push_back(std::move(r));
        // In frame 2, SBs 0, 2 and 9 are at qindex 40 and SBs 1, 3 and 8 at 200, so each
        // comparison below pairs neighbours quantised at the two extremes.
        if (f == 2) {
            // the SBs at 40 rebuild the source closer than those at 200
            auto sb_mse = [&](int sb) {
                // SB index to sample origin, e.g. SB 9 starts at x 64, y 128; the loops clip to
                // the frame, so SB 9 covers only 8 rows.
                const int x0 = (sb % 4) * 64, y0 = (sb / 4) * 64;
                double e = 0, n = 0;
                for (int y = y0; y < std::min(y0 + 64, h); y++)
                    for (int x = x0; x < std::min(x0 + 64, w); x++, n++) {
                        const double d =
                            (double)src.p[0][(size_t)y * w + x] - recs.back().p[0][(size_t)y * w + x];
                        e += d * d;
                    }
                return e / n;
            };
            // A factor of 4 in mean squared luma error is the margin asked of a step from qindex
            // 40 to 200.
            EXPECT_LT(sb_mse(0) * 4, sb_mse(1));
            EXPECT_LT(sb_mse(2) * 4, sb_mse(3));
            EXPECT_LT(sb_mse(9) * 4, sb_mse(8));
        }
    }
    // a map off the delta-q grid is refused
    std::vector<uint8_t> off(12, 120);
    // 121 - 120 = 1 is not a multiple of 1 << 2, so with resolution 2 the map must be refused. A
    // base of 256 lies outside 0..255.
    off[5] = 121;
    std::vector<int64_t> lam(12, 1000);
    const lumo_fe_qp_map_t bad{2, off.data(), lam.data()};
    // The refusals print to stderr; it is captured and thrown away so the test output stays quiet.
    testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_frame_enc_set_qp(fe, 120, &bad), -1);
    EXPECT_EQ(lumo_frame_enc_set_qp(fe, 256, nullptr), -1);
    testing::internal::GetCapturedStderr();
    lumo_frame_enc_close(fe);

    std::vector<pic_t> dec;
    std::vector<quant_header_t> hdrs;
    // The decoder has to accept every temporal unit and report the quantiser header fields of each
    // frame.
    ASSERT_TRUE(lumo_test::dav1d_decode_quant(tus, &dec, &hdrs));
    ASSERT_EQ(dec.size(), frames.size());
    for (size_t f = 0; f < frames.size(); f++) {
        EXPECT_EQ(hdrs[f].base_q_idx, frames[f].qp) << f;
        EXPECT_EQ(hdrs[f].delta_q_present, !frames[f].map.empty()) << f;
        EXPECT_EQ(hdrs[f].delta_q_res, frames[f].res) << f;
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(dec[f].p[p], recs[f].p[p]) << "frame " << f << " plane " << p;
    }
}

} // namespace
