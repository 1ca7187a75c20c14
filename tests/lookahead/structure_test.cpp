// The decided frame structure: types, levels, coded order, show flags, hidden copies, overlays,
// pending shows and the end sentinel, against sequences worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/speed_record.h"
#include "lookahead/lookahead.h"

namespace {

// expect is the whole stream as token produces it, tokens joined by single spaces.
struct Case {
    const char *name;
    int keyint, keyint_min, margin, bframes, preset, pass;
    unsigned fps;
    int frames;
    std::vector<int> idr_requests; // display numbers with a caller IDR request
    const char *expect;
};

lumo_la_cfg_t make_cfg(const Case &c)
{
    lumo_la_cfg_t cfg{};
    cfg.i_keyframe_max = c.keyint;
    cfg.i_keyframe_min = c.keyint_min;
    cfg.i_keyframe_margin = c.margin;
    cfg.i_bframes = c.bframes;
    // Here the preset reaches the lookahead only through this overlay flag, derived with all other
    // inputs zero.
    cfg.b_bref_overlays = lumo_speed_derive(c.preset, 0, 0, 0).b_bref_overlays;
    cfg.i_pass = c.pass;
    cfg.i_parallel_frames = 1;
    cfg.i_fps_num = c.fps;
    cfg.i_fps_den = 1;
    cfg.i_blocks = 1;
    return cfg;
}

class Structure : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Pictures are never filled. Only the display number and state set by picture feed the
        // lookahead, which is opened without hooks.
        lumo_pic_geom_t g{16, 16, 1, 64, 1, 1};
        ASSERT_EQ(lumo_pool_open(&pool, LUMO_POOL_SOURCE, &g), 0);
    }
    void TearDown() override { lumo_pool_close(&pool); }

    // One token per record in coded order: an optional show-existing "[S<poc>]", then the type
    // letter, the display number, '*' for a frame its packet does not show, '/' and the level.
    // The sentinel is "E", an end marker "M".
    static std::string token(const lumo_frame_t *f)
    {
        std::string s;
        // A show-existing prefix comes before the record's own token. "[S2]b3/6" shows frame 2 and
        // then codes b3, and the sentinel can carry one too, as in "[S3]E".
        if (f->i_show_poc >= 0)
            s += "[S" + std::to_string(f->i_show_poc) + "]";
        if (f->i_state == LUMO_STATE_EOS)
            return s + "E";
        if (f->i_state == LUMO_STATE_MARKER)
            return s + "M";
        s += LUMO_FRAME_TYPE_LETTERS[f->i_type];
        s += std::to_string(f->i_poc);
        if (!f->b_show)
            s += "*";
        s += "/" + std::to_string(f->i_level);
        return s;
    }

    lumo_frame_t *picture(int poc, int state)
    {
        lumo_frame_t *f = lumo_pic_take(&pool);
        f->i_poc = poc;
        f->i_state = state;
        return f;
    }

    // In flush mode it loops until flush returns 0. Otherwise it stops once the lookahead is not
    // ready or decide returns 0. guard caps the loop at 1000 rounds.
    std::string drain(lumo_lookahead_t *la, bool flush = false)
    {
        std::string out;
        for (int guard = 0; guard < 1000; guard++) {
            if (flush ? lumo_lookahead_flush(la) == 0
                      : !lumo_lookahead_ready(la) || lumo_lookahead_decide(la) == 0)
                break;
            while (lumo_frame_t *f = lumo_lookahead_pop(la)) {
                out += (out.empty() ? "" : " ") + token(f);
                // A copy is kept before release, so later checks read values that later takes from
                // the pool cannot overwrite.
                checked.push_back(*f);
                lumo_pic_release(f);
            }
        }
        return out;
    }

    std::string run(const Case &c)
    {
        lumo_la_cfg_t cfg = make_cfg(c);
        lumo_lookahead_t la;
        EXPECT_EQ(lumo_lookahead_open(&la, &cfg, &pool, nullptr), 0);
        std::string out;
        for (int i = 0; i < c.frames; i++) {
            int state = LUMO_STATE_AUTO;
            // A picture gets an IDR request only when its display number is listed in
            // idr_requests.
            for (int r : c.idr_requests)
                if (r == i)
                    state = LUMO_STATE_IDR;
            lumo_lookahead_push(&la, picture(i, state));
            const std::string part = drain(&la);
            // The space is added only when both sides are non-empty, so pushes that decide nothing
            // leave no double spaces.
            out += (out.empty() || part.empty() ? "" : " ") + part;
        }
        EXPECT_EQ(lumo_lookahead_push_eos(&la), 0);
        const std::string part = drain(&la);
        out += (out.empty() || part.empty() ? "" : " ") + part;
        lumo_lookahead_close(&la);
        return out;
    }

    lumo_pic_pool_t pool{};
    std::vector<lumo_frame_t> checked;
};

// In bframes2_pyramid, for example, 7 frames with 2 B-frames form mini-GOPs of 3. P3 is coded
// hidden at level 1, b1 and b2 follow at level 6, P6's record first shows 3, and the sentinel
// shows 6.
TEST_F(Structure, DecidedSequences)
{
    const Case cases[] = {
        {"bframes0", 250, 1, 0, 0, 5, 0, 25, 5, {}, "I0/0 G1/1 G2/1 G3/1 G4/1 E"},
        {"keyint1", 1, 1, 0, 0, 5, 0, 25, 3, {}, "I0/0 I1/0 I2/0 E"},
        {"keyint2", 2, 1, 0, 0, 5, 0, 25, 5, {}, "I0/0 G1/1 I2/0 G3/1 I4/0 E"},
        {"bframes1_short_pyramid", 250, 1, 0, 1, 5, 0, 25, 4, {}, "I0/0 P2*/1 b1/6 [S2]b3/1 E"},
        {"bframes2_pyramid", 250, 1, 0, 2, 5, 0, 25, 7, {}, "I0/0 P3*/1 b1/6 b2/6 [S3]P6*/1 b4/6 b5/6 [S6]E"},
        {"bframes3_end_inside", 250, 1, 0, 3, 5, 0, 25, 6, {}, "I0/0 P4*/1 B2*/2 b1/6 [S2]b3/6 O4/6 b5/1 E"},
        {"bframes7_all_overlays",
         250,
         1,
         0,
         7,
         4,
         0,
         25,
         10,
         {},
         "I0*/0 O0/6 P8*/1 B4*/2 B2*/3 b1/6 [S2]b3/6 [S4]B6*/3 b5/6 [S6]b7/6 O8/6 b9/1 E"},
        {"bframes15_bref",
         250,
         1,
         0,
         15,
         4,
         0,
         25,
         18,
         {},
         "I0*/0 O0/6 P16*/1 B8*/2 B4*/3 B2*/4 b1/6 [S2]b3/6 [S4]B6*/4 b5/6 [S6]b7/6 O8/6 B12*/3 B10*/4 b9/6 "
         "[S10]b11/6 [S12]B14*/4 b13/6 [S14]b15/6 O16/6 b17/1 E"},
        {"bframes15_second_pass_no_bref",
         250,
         1,
         0,
         15,
         4,
         1,
         25,
         18,
         {},
         "I0*/0 O0/6 P16*/1 B8*/2 B4*/3 B2*/4 b1/6 [S2]b3/6 [S4]B6*/4 b5/6 [S6]b7/6 [S8]B12*/3 B10*/4 b9/6 "
         "[S10]b11/6 [S12]B14*/4 b13/6 [S14]b15/6 O16/6 b17/1 E"},
        {"fps60_flat", 250, 1, 0, 7, 3, 0, 60, 6, {}, "I0*/0 O0/6 b1/1 b2/1 b3/1 b4/1 b5/1 E"},
        {"fps25_pyramid", 250, 1, 0, 7, 3, 0, 25, 6, {}, "I0*/0 O0/6 P5*/1 B2*/2 b1/6 [S2]b3/6 b4/6 O5/6 E"},
        {"idr_request_and_keyint_min",
         250,
         3,
         2,
         0,
         5,
         0,
         25,
         8,
         {2, 5},
         "I0/0 G1/1 G2/1 G3/1 G4/1 I5/0 G6/1 G7/1 E"},
        {"margin_request_wins",
         4,
         1,
         2,
         0,
         5,
         0,
         25,
         10,
         {5},
         "I0/0 G1/1 G2/1 G3/1 G4/1 I5/0 G6/1 G7/1 G8/1 I9/0 E"},
        {"margin_periodic", 4, 1, 2, 0, 5, 0, 25, 6, {}, "I0/0 G1/1 G2/1 G3/1 I4/0 G5/1 E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.expect);
    }
}

// Every shown picture is displayed exactly once and in display order, whether by its own packet
// or by a show-existing header, for long streams of every B-frame count and intra period.
TEST_F(Structure, DisplayOrderIsComplete)
{
    // There are 6 B-frame counts, 6 periods and 2 presets, so 72 streams of 300 pictures each.
    for (int bframes : {0, 1, 3, 7, 15, 31})
        for (int keyint : {1, 2, 30, 64, 250, INT_MAX})
            for (int preset : {3, 5}) {
                SCOPED_TRACE(testing::Message()
                             << "bframes " << bframes << " keyint " << keyint << " preset " << preset);
                Case c{"", keyint, 1, 0, bframes, preset, 0, 30, 300, {}, ""};
                checked.clear();
                run(c);
                std::vector<int> shown;
                int idrs = 0;
                for (const lumo_frame_t &f : checked) {
                    // Shows are counted before the sentinel is skipped, because the sentinel can
                    // carry the last show of the stream.
                    if (f.i_show_poc >= 0)
                        shown.push_back(f.i_show_poc);
                    if (f.i_state == LUMO_STATE_EOS)
                        continue;
                    if (f.b_show)
                        shown.push_back(f.i_poc);
                    if (f.i_type == LUMO_TYPE_IDR)
                        idrs++;
                    EXPECT_LE(f.i_level, 6);
                }
                ASSERT_EQ(shown.size(), 300u);
                for (int i = 0; i < 300; i++)
                    EXPECT_EQ(shown[i], i);
                // One IDR per started period: keyint 64 gives (300 + 63) / 64 = 5, at 0, 64, 128,
                // 192 and 256. INT_MAX gives only the first.
                const int expect_idr = keyint == INT_MAX ? 1 : (300 + keyint - 1) / keyint;
                EXPECT_EQ(idrs, expect_idr);
            }
}

TEST_F(Structure, ParallelGopFlushEndsEveryPeriodWithItsShow)
{
    Case c{"", 4, 1, 0, 2, 5, 0, 25, 9, {}, ""};
    lumo_la_cfg_t cfg = make_cfg(c);
    // With two parallel periods, each period of 4 ends in a marker that carries its last show, as
    // the expected string shows.
    cfg.i_parallel_gop = 2;
    lumo_lookahead_t la;
    ASSERT_EQ(lumo_lookahead_open(&la, &cfg, &pool, nullptr), 0);
    // All 9 pictures are pushed before any decision, and then drain runs in flush mode.
    for (int i = 0; i < 9; i++)
        lumo_lookahead_push(&la, picture(i, LUMO_STATE_AUTO));
    ASSERT_EQ(lumo_lookahead_push_eos(&la), 0);
    EXPECT_EQ(drain(&la, true), "I0/0 P3*/1 b1/6 b2/6 [S3]M I4/0 P7*/1 b5/6 b6/6 [S7]M I8/0 E");
    lumo_lookahead_close(&la);
}

// With a first-pass log the mini-GOPs take its sizes (at most bframes + 1), and bframes + 1 again
// once it ends; every record is linked to its entry before it leaves.
TEST_F(Structure, MiniGopSizesFromAFirstPassLog)
{
    const Case c{"log", 64, 1, 0, 7, 3, 1, 25, 20, {}, ""};
    const lumo_la_cfg_t cfg = make_cfg(c);
    struct Log {
        std::vector<int> sizes{3, 12, 1, 5};
        lumo_frame_t entry{}; // stands for a log entry
    } log;
    lumo_la_hooks_t hooks{};
    hooks.p_opaque = &log;
    // Index i past the log's end returns 0. The expected sizes add up to 0 + 4 + 8 + 1 + 5 + 2 =
    // 20 pushed pictures.
    hooks.log_gop_size = [](void *o, int i) {
        const Log *l = static_cast<const Log *>(o);
        return i < (int)l->sizes.size() ? l->sizes[(size_t)i] : 0;
    };
    hooks.link_log = [](void *o, lumo_frame_t *const *list, int n) {
        for (int i = 0; i < n; i++)
            list[i]->p_fp_entry = &static_cast<Log *>(o)->entry;
    };
    lumo_lookahead_t la;
    ASSERT_EQ(lumo_lookahead_open(&la, &cfg, &pool, &hooks), 0);
    for (int i = 0; i < c.frames; i++) {
        lumo_lookahead_push(&la, picture(i, LUMO_STATE_AUTO));
        drain(&la);
    }
    ASSERT_EQ(lumo_lookahead_push_eos(&la), 0);
    drain(&la);
    lumo_lookahead_close(&la);
    std::vector<std::pair<int, int>> gops; // first display number, input frames
    for (const lumo_frame_t &f : checked) {
        if (f.i_state == LUMO_STATE_EOS)
            continue;
        EXPECT_EQ(f.p_fp_entry, &log.entry) << f.i_poc;
        // Each mini-GOP is counted once, through its first record that is not a copy of another
        // (p_source null).
        if (f.i_gop_index == 0 && !f.p_source)
            gops.emplace_back(f.i_poc, f.i_gop_size);
    }
    // Records arrive in coded order, so they are sorted by first display number before comparing.
    std::sort(gops.begin(), gops.end());
    // the IDR's mini-GOP holds it and the 3 frames after it; 12 is cut to 8; the stream ends in
    // the mini-GOP after the log's last one
    const std::vector<std::pair<int, int>> want{{0, 4}, {4, 8}, {12, 1}, {13, 5}, {18, 2}};
    EXPECT_EQ(gops, want);
}

TEST(StructureRules, MiniGopModeAndDepthClass)
{
    // q, starts with the IDR, min_hier -> mode
    const int modes[][4] = {
        {1, 1, 4, LUMO_GOP_FLAT},     {16, 0, 4, LUMO_GOP_PYRAMID16}, {32, 0, 4, LUMO_GOP_PYRAMID},
        {3, 0, 4, LUMO_GOP_FLAT},     {4, 0, 4, LUMO_GOP_PYRAMID},    {2, 1, 2, LUMO_GOP_FLAT},
        {3, 1, 2, LUMO_GOP_PYRAMID},  {2, 0, 2, LUMO_GOP_PYRAMID},    {16, 1, 32, LUMO_GOP_PYRAMID16},
        {17, 1, 4, LUMO_GOP_PYRAMID}, {6, 0, 7, LUMO_GOP_FLAT}};
    // Each row holds q, the starts-with-IDR flag, min_hier and the mode. For example, {2, 1, 2} is
    // flat while {3, 1, 2} is a pyramid.
    for (const auto &m : modes)
        EXPECT_EQ(lumo_la_gop_mode(m[0], m[1], m[2]), m[3]) << m[0] << " " << m[1] << " " << m[2];
    // Each pair is an argument and its class; the class steps up between 6 and 7, 12 and 13, and
    // 24 and 25.
    const int classes[][2] = {{2, 3}, {6, 3}, {7, 4}, {12, 4}, {13, 5}, {24, 5}, {25, 6}, {33, 6}};
    for (const auto &k : classes)
        EXPECT_EQ(lumo_la_depth_class(k[0]), k[1]) << k[0];
    // min_hier = min(max(4, trunc(fps / 8)), bframes + 1); depth = keyint + margin + 3 + frames, at most 770
    lumo_la_cfg_t cfg{};
    cfg.i_bframes = 15, cfg.i_fps_num = 60, cfg.i_fps_den = 1;
    // trunc(60 / 8) = 7, max(4, 7) = 7, and min(7, 16) = 7.
    EXPECT_EQ(lumo_la_min_hier(&cfg), 7);
    cfg.i_fps_num = 30000, cfg.i_fps_den = 1001;
    // 30000 / 1001 is about 29.97, and trunc(29.97 / 8) = 3, so max gives 4, and min(4, 16) = 4.
    EXPECT_EQ(lumo_la_min_hier(&cfg), 4);
    cfg.i_bframes = 2, cfg.i_fps_num = 120, cfg.i_fps_den = 1;
    // trunc(120 / 8) = 15, but bframes + 1 = 3 limits it to 3.
    EXPECT_EQ(lumo_la_min_hier(&cfg), 3);
    cfg.i_keyframe_max = 128, cfg.i_keyframe_margin = 2, cfg.i_parallel_frames = 4;
    // 128 + 2 + 3 + 4 = 137.
    EXPECT_EQ(lumo_la_depth(&cfg), 137);
    cfg.i_keyframe_max = INT_MAX;
    // The sum would overflow past INT_MAX; the result is held at the cap of 770.
    EXPECT_EQ(lumo_la_depth(&cfg), 770);
    cfg.i_keyframe_max = 60, cfg.i_parallel_gop = 3;
    // The same sum would give 60 + 2 + 3 + 4 = 69; with i_parallel_gop 3 the depth is 180.
    EXPECT_EQ(lumo_la_depth(&cfg), 180);
}

} // namespace
