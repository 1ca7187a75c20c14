// The lookahead's screen-content analysis reaches the frame encoder: text pictures are coded with
// palette and intra block copy allowed, natural pictures without, and both decode exactly.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dav1d_util.h"
#include "lumo/lumo.h"

namespace {

// Dense two-colour text made of a few repeated glyphs (or, unique, of glyphs that never repeat, so
// that no block finds a copy of itself).
lumo_test::pic_t text_picture(int w, int h, uint32_t seed, bool unique = false)
{
    // Luma starts as a flat 235 background and both chroma planes at 128, so only the luma plane
    // carries the text.
    lumo_test::pic_t r = lumo_test::make_pic(w, h, 3, 1, 1);
    std::fill(r.p[0].begin(), r.p[0].end(), 235);
    std::fill(r.p[1].begin(), r.p[1].end(), 128);
    std::fill(r.p[2].begin(), r.p[2].end(), 128);
    // A fixed seed makes each picture reproducible; different seeds give different glyph sets.
    std::mt19937 rng(seed);
    // Eight 7 x 5 glyphs, each cell inked when rng() % 3 == 0, about one cell in three.
    uint8_t glyphs[8][7][5];
    for (auto &g : glyphs)
        for (auto &row : g)
            for (auto &v : row)
                v = rng() % 3 == 0;
    // Text lines are 10 rows apart and glyph cells 6 columns apart, both starting at 2; the bounds
    // keep every glyph inside the picture, e.g. h = 480 gives lines at 2, 12, ..., 462, which is
    // 47 lines.
    for (int ly = 2; ly + 8 < h; ly += 10)
        for (int cx = 2; cx + 6 < w; cx += 6) {
            // In unique mode glyph 0 is redrawn for every cell instead of picking one of the
            // eight, so the cells do not reuse a shared pattern.
            if (unique)
                for (auto &row : glyphs[0])
                    for (auto &v : row)
                        v = rng() % 3 == 0;
            const auto &g = glyphs[unique ? 0 : rng() % 8];
            for (int y = 0; y < 7; y++)
                for (int x = 0; x < 5; x++)
                    if (g[y][x])
                        r.p[0][(size_t)(ly + y) * w + cx + x] = 16;
        }
    return r;
}

// One entry per frame dav1d shows, in display order; exact holds only while every shown luma plane
// matches the encoder's reconstruction.
struct coded_t {
    std::vector<int> intrabc, sct; // per decoded frame
    std::vector<int> filters;      // per decoded frame: some in-loop filter is coded
    bool exact = true;
};

// Codes every picture as an all-intra CQP frame at QP 180 with the given screen-content setting,
// drains the encoder, then decodes the stream with dav1d, recording each frame's header switches
// and whether its luma matches the reconstruction.
coded_t encode(const std::vector<lumo_test::pic_t> &src, int w, int h, int scc_tool)
{
    coded_t out;
    lumo_api_t api;
    lumo_api_get(&api);
    lumo_param_t p;
    api.param_default(&p, 1, 0);
    p.i_width = w, p.i_height = h, p.i_csp = 1;
    p.i_fps_num = 25, p.i_fps_den = 1;
    p.b_allintra = 1, p.i_keyframe_max = 1;
    p.rc.i_rc_mode = LUMO_RC_CQP, p.rc.i_qp = 180;
    p.b_scc_tool = scc_tool;
    testing::internal::CaptureStderr();
    lumo_t *enc = api.encoder_open(&p);
    // The open's log is captured and dropped so that it does not reach the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(enc, nullptr);
    if (!enc)
        return out;
    std::vector<std::vector<uint8_t>> tus;
    std::vector<lumo_test::pic_t> recs;
    lumo_packet_t *hdr = nullptr;
    // The sequence header is kept apart and later placed in front of the first temporal unit, so
    // the decoded stream opens with it.
    api.encoder_headers(enc, &hdr);
    std::vector<uint8_t> seq(hdr[0].p_data, hdr[0].p_data + hdr[0].i_size);
    // A call that returns zero or less gives nothing to keep; otherwise its n packets form one
    // temporal unit, and the reconstruction is copied row by row because its stride may exceed the
    // width.
    auto take = [&](int r, lumo_packet_t *pk, int n, const lumo_picture_t &rec) {
        if (r <= 0)
            return;
        std::vector<uint8_t> tu;
        for (int i = 0; i < n; i++)
            tu.insert(tu.end(), pk[i].p_data, pk[i].p_data + pk[i].i_size);
        tus.push_back(tu);
        lumo_test::pic_t rp = lumo_test::make_pic(w, h, 3, 1, 1);
        for (int i = 0; i < 3; i++)
            for (int y = 0; y < rp.ph[i]; y++)
                memcpy(&rp.p[i][(size_t)y * rp.pw[i]], rec.p_plane[i] + (ptrdiff_t)y * rec.i_stride[i],
                       (size_t)rp.pw[i]);
        recs.push_back(rp);
    };
    testing::internal::CaptureStderr();
    for (size_t f = 0; f <= src.size(); f++) {
        lumo_picture_t in{}, rec{};
        lumo_packet_t *pk = nullptr;
        int n = 0;
        if (f < src.size()) {
            in.i_frame = (int64_t)f, in.i_csp = 1, in.i_planes = 3, in.i_type = LUMO_PIC_NORMAL,
            in.i_bitdepth = 8;
            for (int i = 0; i < 3; i++) {
                in.i_width[i] = src[f].pw[i], in.i_height[i] = src[f].ph[i], in.i_stride[i] = src[f].pw[i];
                in.p_plane[i] = const_cast<uint8_t *>(src[f].p[i].data());
            }
            const int r = api.encoder_encode(enc, &pk, &n, &rec, &in);
            take(r, pk, n, rec);
        } else {
            // Draining passes a null picture at least once and repeats while frames are still
            // delayed.
            do {
                const int r = api.encoder_encode(enc, &pk, &n, &rec, nullptr);
                take(r, pk, n, rec);
            } while (api.encoder_delayed_frames(enc) > 0);
        }
    }
    testing::internal::GetCapturedStderr();
    api.encoder_close(enc, nullptr);
    api.param_cleanup(&p);
    // decode, reading each frame's header switches
    std::vector<std::vector<uint8_t>> units = tus;
    if (!units.empty())
        units[0].insert(units[0].begin(), seq.begin(), seq.end());
    size_t shown = 0;
    lumo_test::dav1d_opts_t opts;
    opts.strict = false;
    std::string err;
    const bool decoded = lumo_test::dav1d_decode_each(
        units,
        [&](const Dav1dPicture &pic, std::string *) {
            out.intrabc.push_back(pic.frame_hdr->allow_intrabc);
            out.sct.push_back(pic.frame_hdr->allow_screen_content_tools);
            const Dav1dFrameHeader &fh = *pic.frame_hdr;
            // A frame counts as filtered when it has any non-zero luma deblocking level, any CDEF
            // bits or strength, or restoration on any plane.
            bool filtered = fh.loopfilter.level_y[0] || fh.loopfilter.level_y[1] || fh.cdef.n_bits ||
                            fh.cdef.y_strength[0] || fh.cdef.uv_strength[0];
            for (int i = 0; i < 3; i++)
                filtered |= fh.restoration.type[i] != DAV1D_RESTORATION_NONE;
            out.filters.push_back(filtered);
            // The guard stops the comparison if dav1d shows more frames than there are
            // reconstructions; that case still fails through the count check below.
            for (int y = 0; y < h && shown < recs.size(); y++)
                out.exact &= !memcmp(recs[shown].p[0].data() + (size_t)y * w,
                                     (const uint8_t *)pic.data[0] + y * pic.stride[0], (size_t)w);
            shown++;
            return true;
        },
        &err, opts);
    // A failed decode or a different number of shown frames also makes the result inexact.
    out.exact &= decoded;
    out.exact &= shown == recs.size();
    return out;
}

TEST(ScreenContent, AnalysisSwitchesTheToolsPerPicture)
{
    const int w = 640, h = 480;
    std::vector<lumo_test::pic_t> src = {text_picture(w, h, 1), lumo_test::synth(w, h, 3, 1, 1, 7),
                                         text_picture(w, h, 2)};
    // With the tool set to 1 the analysis decides per picture: both text pictures get the tools,
    // and the synthetic natural picture in between does not.
    const coded_t on = encode(src, w, h, 1);
    ASSERT_EQ(on.intrabc.size(), 3u);
    EXPECT_TRUE(on.exact);
    EXPECT_EQ(on.intrabc, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(on.sct, (std::vector<int>{1, 0, 1}));
    // With the tool set to 0, even a text picture is coded without screen-content tools.
    const coded_t off = encode({src[0]}, w, h, 0);
    ASSERT_EQ(off.intrabc.size(), 1u);
    EXPECT_TRUE(off.exact);
    EXPECT_EQ(off.sct, (std::vector<int>{0}));
}

// A picture the analysis takes for text, in which no block finds a copy of itself: block copy is
// switched off again at the end of the frame and the in-loop filters it kept off are back; palette
// stays where blocks used it.
TEST(ScreenContent, UnusedBlockCopyGivesTheFiltersBack)
{
    const int w = 640, h = 480;
    // The unique-glyph picture keeps screen-content tools but loses block copy, so its filters
    // return; the repeated-glyph picture keeps block copy and codes no in-loop filter.
    const coded_t c = encode({text_picture(w, h, 3, true), text_picture(w, h, 1)}, w, h, 1);
    ASSERT_EQ(c.intrabc.size(), 2u);
    EXPECT_TRUE(c.exact);
    EXPECT_EQ(c.intrabc, (std::vector<int>{0, 1}));
    EXPECT_EQ(c.sct, (std::vector<int>{1, 1}));
    EXPECT_EQ(c.filters, (std::vector<int>{1, 0}));
}

} // namespace
