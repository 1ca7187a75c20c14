// Motion-vector prediction: stacks of hand-built neighbourhoods worked out by hand from the AV1
// rules (weights, sorting, contexts, extra search, global candidates, precision, clamping, the
// coding order of the top-right neighbour), the projected motion field and its temporal
// candidates, warp samples, and random inter / intra-block-copy streams that libdav1d decodes
// with this predictor supplying the stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/block.h"
#include "bitstream/frame_header.h"
#include "dav1d_decode.h"
#include "encoder/mvpred.h"
#include "encoder/syntax.h"
#include "random_stream.h"

namespace {

// A motion vector in eighth pels, row first, in the order lumo_mv_pack takes its arguments;
// whole-pel values in the tables appear as multiples of 8.
struct mv {
    int y, x;
};

// One hand-placed block: row and col in 4x4 units. place() stores a block whose mode is below
// NEARESTMV and that is not block copy as an intra block, so its references and vectors are then
// ignored.
struct blk_t {
    int bs, row, col;
    int ref0, ref1; // ref1 -1: single
    int mode;
    mv m0, m1;
    int intrabc;
};

// A frame of mi_rows x mi_cols 4x4 units with blocks placed by hand. Blocks may sit anywhere,
// also after the current block in coding order: the syntax passes see a finished frame.
struct scene_t {
    lumo_seq_hdr_t seq{};
    lumo_frame_hdr_t hdr{};
    lumo_frame_state_t fs{};
    // Points at seq, hdr and fs of this same object, so a copied scene_t would still point at the
    // original's members.
    lumo_syntax_tile_t tile{};

    // The default 32 gives a 32x32 grid of 4x4 units, 128x128 samples; i_sb_mi of 16 makes column
    // 16 the start of the next SB, which the "next SB" stack case relies on.
    explicit scene_t(int mi = 32)
    {
        seq.b_enable_order_hint = 1;
        seq.i_order_hint_bits = 7;
        hdr.i_frame_type = LUMO_INTER_FRAME;
        hdr.b_allow_high_precision_mv = 1;
        hdr.d.i_mi_rows = hdr.d.i_mi_cols = mi;
        EXPECT_EQ(lumo_frame_state_alloc(&fs, mi, mi, 16, 0), 0);
        tile.p_seq = &seq, tile.p_hdr = &hdr, tile.p_fs = &fs;
        tile.i_sb_mi = 16;
        tile.i_mi_row_end = tile.i_mi_col_end = mi;
    }
    ~scene_t() { lumo_frame_state_free(&fs); }

    // Takes the next record of the block array, so records sit in placement order. It zeroes the
    // record and points every covered 4x4 unit of the map at it. A later placement over the same
    // units replaces the earlier one in the map, while both records stay in the array.
    lumo_block_rec_t *place(const blk_t &b)
    {
        lumo_block_rec_t *r = &fs.p_blocks[fs.i_block_count++];
        memset(r, 0, sizeof(*r));
        r->i_bsize = (uint8_t)b.bs;
        r->i_mi_row = (uint16_t)b.row, r->i_mi_col = (uint16_t)b.col;
        r->i_flags = LUMO_BF_INTER | (b.intrabc ? LUMO_BF_INTRABC : 0);
        r->i_y_mode = (uint8_t)(b.intrabc ? LUMO_MODE_INTRABC : b.mode);
        r->i_ref[0] = (int8_t)(b.intrabc ? LUMO_INTRA_FRAME : b.ref0), r->i_ref[1] = (int8_t)b.ref1;
        r->i_mv[0] = lumo_mv_pack(b.m0.y, b.m0.x), r->i_mv[1] = lumo_mv_pack(b.m1.y, b.m1.x);
        // Intra neighbour: no inter flag, reference 0 and no second reference, which is what the
        // "an intra neighbour neither" case expects the search to skip.
        if (b.mode < LUMO_NEARESTMV && !b.intrabc)
            r->i_flags = 0, r->i_ref[0] = 0, r->i_ref[1] = -1;
        // Sizes in samples divided by 4, e.g. LUMO_BLOCK_16X16 covers 4x4 units.
        const int h4 = lumo_block_h(b.bs) >> 2, w4 = lumo_block_w(b.bs) >> 2;
        // Clipped to the frame, so an 8x8 at column 30 of 32 covers columns 30 and 31, and nothing
        // is written past the frame's rows or columns.
        for (int y = b.row; y < b.row + h4 && y < hdr.d.i_mi_rows; y++)
            for (int x = b.col; x < b.col + w4 && x < hdr.d.i_mi_cols; x++)
                fs.pp_mi[y * fs.i_mi_stride + x] = r;
        return r;
    }
};

// Short names for the reference frames the tables use.
constexpr int L = LUMO_LAST_FRAME, A = LUMO_ALTREF_FRAME, G = LUMO_GOLDEN_FRAME;

// One hand-worked expectation for lumo_mvpred_find_stack on a fresh 32x32 scene, with cur placed
// after its neighbours.
struct stack_case_t {
    const char *name;
    std::vector<blk_t> around;
    blk_t cur;
    int hp, force_int;                  // frame precision
    // gm_ty and gm_tx go into parameters 0 and 1 shifted left by 16, so a translation of 3 whole
    // pels becomes 3 << 16 and shows up as 24 eighths in the stack.
    int gm_type, gm_ty, gm_tx;          // global motion of LAST: type and translation (whole pels)
    int num;                            // NumMvFound
    // Rows past num are checked too. They hold the padding the search writes, which is LAST's
    // global vector: (24, 40) with translation (3, 5), and (0, 0) with the identity model.
    std::vector<std::vector<mv>> stack; // expected entries (one or two MVs each), at least two rows
    int new_ctx, ref_ctx, zero_ctx;
    // Only as many DRL contexts as are listed get compared, one per found entry.
    std::vector<int> drl; // DrlCtxStack of the found entries
};

// Clamping case worked through: the 8x8 block at row 0 and column 30 has its top on the frame's
// top and its right edge on the frame's right edge (30 + 2 = 32 units). Both limits therefore
// reduce to the border alone, and (-2000, 3000) becomes (-192, 192).
const stack_case_t kStackCases[] = {
    {"no neighbours: the translation model fills the stack, first parameter as the row",
     {},
     {LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_TRANSLATION,
     3,
     5,
     0,
     {{{3 * 8, 5 * 8}}, {{3 * 8, 5 * 8}}},
     0,
     0,
     0,
     {}},
    {"above and left share one vector: weights add, one NEWMV neighbour",
     {{LUMO_BLOCK_8X8, 2, 4, L, -1, LUMO_NEWMV, {10, -20}, {0, 0}, 0},
      {LUMO_BLOCK_8X8, 4, 2, L, -1, LUMO_NEARESTMV, {10, -20}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEARMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     1,
     {{{10, -20}}, {{0, 0}}},
     4,
     5,
     0,
     {0}},
    {"weights order the nearest entries; outer rows add to them; top-left joins after",
     {{LUMO_BLOCK_8X8, 2, 2, L, -1, LUMO_NEWMV, {-4, 12}, {0, 0}, 0},
      {LUMO_BLOCK_8X8, 2, 4, L, -1, LUMO_NEARMV, {8, 8}, {0, 0}, 0},
      {LUMO_BLOCK_8X8, 2, 6, L, -1, LUMO_NEARMV, {16, 0}, {0, 0}, 0},
      {LUMO_BLOCK_16X16, 4, 0, L, -1, LUMO_GLOBALMV, {16, 0}, {0, 0}, 0}},
     {LUMO_BLOCK_16X16, 4, 4, L, -1, LUMO_NEARMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     3,
     {{{16, 0}}, {{8, 8}}, {{-4, 12}}},
     5,
     5,
     0,
     {0, 1, 0}},
    {"other references do not count; an intra neighbour neither",
     {{LUMO_BLOCK_8X8, 2, 4, G, -1, LUMO_NEWMV, {40, 40}, {0, 0}, 0},
      {LUMO_BLOCK_8X8, 4, 2, L, -1, LUMO_DC_PRED, {0, 0}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     1,
     {{{40, 40}}, {{0, 0}}},
     0,
     0,
     0,
     {0}},
    {"compound pair: extra search mixes same-reference and sign-flipped vectors",
     {{LUMO_BLOCK_16X16, 0, 4, L, A, LUMO_NEW_NEWMV, {4, 4}, {-4, -4}, 0},
      {LUMO_BLOCK_16X16, 4, 0, L, -1, LUMO_NEWMV, {2, 2}, {0, 0}, 0}},
     {LUMO_BLOCK_16X16, 4, 4, L, A, LUMO_NEAREST_NEARESTMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     2,
     {{{4, 4}, {-4, -4}}, {{2, 2}, {-4, -4}}},
     2,
     3,
     0,
     {1, 0}},
    {"clamped to the frame edge plus the border",
     {{LUMO_BLOCK_8X8, 0, 28, L, -1, LUMO_NEWMV, {-2000, 3000}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 0, 30, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     1,
     {{{-192, 192}}, {{0, 0}}},
     2,
     3,
     0,
     {0}},
    {"top-right coded first under a split",
     {{LUMO_BLOCK_8X8, 0, 0, L, -1, LUMO_NEARMV, {8, 0}, {0, 0}, 0},
      {LUMO_BLOCK_8X8, 0, 2, L, -1, LUMO_NEARMV, {20, 20}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 2, 0, L, -1, LUMO_NEARMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     2,
     {{{8, 0}}, {{20, 20}}},
     3,
     3,
     0,
     {0, 0}},
    {"top-right coded later under a vertical A partition",
     {{LUMO_BLOCK_8X8, 0, 0, L, -1, LUMO_NEARMV, {8, 0}, {0, 0}, 0},
      {LUMO_BLOCK_8X16, 0, 2, L, -1, LUMO_NEARMV, {20, 20}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 2, 0, L, -1, LUMO_NEARMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     1,
     {{{8, 0}}, {{0, 0}}},
     3,
     3,
     0,
     {0}},
    {"top-right in the next SB is not coded yet",
     {{LUMO_BLOCK_8X8, 12, 16, L, -1, LUMO_NEARMV, {20, 20}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 14, 14, L, -1, LUMO_NEARMV, {0, 0}, {0, 0}, 0},
     1,
     0,
     LUMO_WM_IDENTITY,
     0,
     0,
     0,
     {{{0, 0}}, {{0, 0}}},
     0,
     0,
     0,
     {}},
    {"intra block copy gathers block-copy neighbours only",
     {{LUMO_BLOCK_8X8, 2, 4, 0, -1, 0, {-64, 0}, {0, 0}, 1},
      {LUMO_BLOCK_8X8, 4, 2, 0, -1, LUMO_DC_PRED, {0, 0}, {0, 0}, 0}},
     {LUMO_BLOCK_8X8, 4, 4, 0, -1, 0, {0, 0}, {0, 0}, 1},
     0,
     1,
     LUMO_WM_IDENTITY,
     0,
     0,
     1,
     {{{-64, 0}}, {{0, 0}}},
     3,
     3,
     0,
     {0}},
};

// Each case builds a fresh scene, so no block or header setting carries over between cases. The
// current block is placed last, so it owns its units in the map.
TEST(MvPred, HandBuiltStacks)
{
    for (const stack_case_t &k : kStackCases) {
        SCOPED_TRACE(k.name);
        scene_t s;
        s.hdr.b_allow_high_precision_mv = k.hp;
        s.hdr.b_force_integer_mv = k.force_int;
        s.hdr.gm[L].i_type = k.gm_type;
        // Parameter 0 is the row translation and parameter 1 the column one, both with 16
        // fractional bits.
        s.hdr.gm[L].i_params[0] = k.gm_ty << 16, s.hdr.gm[L].i_params[1] = k.gm_tx << 16;
        // Parameters 2 and 5 are the diagonal scale terms. 1 << 16 is a scale of one, so the
        // TRANSLATION and IDENTITY cases see no zoom.
        s.hdr.gm[L].i_params[2] = s.hdr.gm[L].i_params[5] = 1 << 16;
        // Only ALTREF gets a sign bias of 1, so LAST and ALTREF lie on opposite sides; the
        // sign-flipped vectors of the compound case depend on this difference.
        s.hdr.d.b_ref_frame_sign_bias[A] = 1;
        for (const blk_t &b : k.around)
            s.place(b);
        lumo_block_rec_t *cur = s.place(k.cur);
        // Compound is read from the second reference. -1 marks a single-reference block, including
        // the block-copy case.
        const int comp = k.cur.ref1 > 0;
        lumo_mv_stack_t st;
        // No motion-field state is passed. That is accepted only while b_use_ref_frame_mvs stays
        // 0, as the refusal test shows from the other side.
        ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, comp, &st), 0);
        EXPECT_EQ(st.i_num_mv_found, k.num);
        // Iterates the expected rows, not num, so the padding rows are checked as well.
        for (size_t i = 0; i < k.stack.size(); i++)
            for (size_t l = 0; l < k.stack[i].size(); l++) {
                EXPECT_EQ(lumo_mv_y(st.i_ref_stack_mv[i][l]), k.stack[i][l].y)
                    << "entry " << i << " list " << l;
                EXPECT_EQ(lumo_mv_x(st.i_ref_stack_mv[i][l]), k.stack[i][l].x)
                    << "entry " << i << " list " << l;
            }
        EXPECT_EQ(st.i_new_mv_ctx, k.new_ctx);
        EXPECT_EQ(st.i_ref_mv_ctx, k.ref_ctx);
        EXPECT_EQ(st.i_zero_mv_ctx, k.zero_ctx);
        for (size_t i = 0; i < k.drl.size(); i++)
            EXPECT_EQ(st.i_drl_ctx[i], k.drl[i]) << "drl " << i;
    }
}

// Each refusal undoes its own change before the next one, so every call has exactly one reason to
// be rejected.
TEST(MvPred, RefusesWhatItCannotPredict)
{
    scene_t s;
    lumo_block_rec_t *cur = s.place({LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    lumo_mv_stack_t st;
    cur->i_ref[0] = 9;
    EXPECT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), -1) << "reference out of range";
    cur->i_ref[0] = L, cur->i_ref[1] = -1;
    EXPECT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 1, &st), -1)
        << "compound without a second reference";
    s.hdr.b_use_ref_frame_mvs = 1;
    EXPECT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), -1)
        << "temporal candidates without a field";
    s.hdr.b_use_ref_frame_mvs = 0;
    // The tile now starts at column 8, so the block at column 4 lies left of it.
    s.tile.i_mi_col_start = 8;
    EXPECT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), -1) << "block outside the tile";
    s.tile.i_mi_col_start = 0;
    // The header claims 40 rows while fs was allocated for 32, so the map does not cover the frame
    // the header describes.
    s.hdr.d.i_mi_rows = 40, s.tile.i_mi_row_end = 40; // a header larger than the frame state
    EXPECT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), -1)
        << "frame state smaller than the frame";
    lumo_mvpred_state_t mp{};
    // Slots 0 and 1 are asked to refresh. The rejection must leave both invalid, so a failed store
    // publishes no partial motion.
    s.hdr.i_refresh_frame_flags = 3;
    EXPECT_EQ(lumo_mvpred_end_frame(&mp, &s.seq, &s.hdr, &s.fs), -1)
        << "storing from a too small frame state";
    EXPECT_FALSE(mp.slot[0].b_valid || mp.slot[1].b_valid);
    lumo_mvpred_state_close(&mp);
}

TEST(MvPred, GlobalMotionOfAffineModels)
{
    // A zoom about the origin: the block centre moves by (zoom - 1) * position.
    struct gcase {
        int hp, row, col, bs;
        int64_t zoom;
        mv want;
    };
    const gcase cases[] = {
        // centre (39, 39): 39 / 8 eighths rounds to 5; in quarters 39 / 16 rounds to 2, doubled
        {1, 8, 8, LUMO_BLOCK_16X16, (1 << 16) + (1 << 10), {5, 5}},
        {0, 8, 8, LUMO_BLOCK_16X16, (1 << 16) + (1 << 10), {4, 4}},
        // centre (3, 3): -3 / 2 eighths rounds away from zero to -2
        {1, 0, 0, LUMO_BLOCK_8X8, (1 << 16) - (1 << 12), {-2, -2}},
    };
    for (const gcase &g : cases) {
        scene_t s;
        s.hdr.b_allow_high_precision_mv = g.hp;
        s.hdr.gm[L].i_type = LUMO_WM_ROTZOOM;
        // Only the diagonal terms are set: a uniform scale about the frame origin with no
        // translation. (1 << 16) + (1 << 10) is 1 + 1/64, so a centre 39 pels from the origin
        // moves 39/64 pels, which is 39/8 eighths.
        s.hdr.gm[L].i_params[2] = s.hdr.gm[L].i_params[5] = (int32_t)g.zoom;
        lumo_block_rec_t *cur = s.place({g.bs, g.row, g.col, L, -1, LUMO_GLOBALMV, {0, 0}, {0, 0}, 0});
        lumo_mv_stack_t st;
        ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), 0);
        // Slot 0 of i_global_mv is the global vector of the block's first reference, LAST.
        EXPECT_EQ(lumo_mv_y(st.i_global_mv[0]), g.want.y) << "hp " << g.hp << " at " << g.row;
        EXPECT_EQ(lumo_mv_x(st.i_global_mv[0]), g.want.x) << "hp " << g.hp << " at " << g.row;
    }
}

TEST(MvPred, WarpSamplesAndOverlap)
{
    scene_t s;
    s.place({LUMO_BLOCK_16X16, 0, 4, L, -1, LUMO_NEWMV, {8, 8}, {0, 0}, 0});
    s.place({LUMO_BLOCK_8X8, 2, 2, L, -1, LUMO_NEWMV, {-8, 0}, {0, 0}, 0});
    s.place({LUMO_BLOCK_8X8, 4, 2, L, -1, LUMO_NEWMV, {0, 200}, {0, 0}, 0}); // too far from the block's MV
    s.place({LUMO_BLOCK_8X8, 6, 2, L, -1, LUMO_NEWMV, {4, 4}, {0, 0}, 0});
    lumo_block_rec_t *cur = s.place({LUMO_BLOCK_16X16, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    lumo_mv_stack_t st;
    ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &s.tile, cur, 0, &st), 0);
    // Stops the case before rows the search did not fill are read.
    ASSERT_EQ(st.i_num_samples, 3);
    // Each sample is a neighbour's centre (row then column, in eighths, taken as start plus half
    // the size minus one), followed by that centre moved by the neighbour's vector. The above
    // 16x16 spans rows 0..15 and columns 16..31, giving 7 * 8 = 56 and 23 * 8 = 184, then 64 and
    // 192 with (8, 8). The order is above, then the 8x8 at row 6, then the top-left one at (2, 2).
    const int32_t want[3][4] = {{56, 184, 64, 192}, {216, 88, 220, 92}, {88, 88, 80, 88}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(st.i_cand_list[i][j], want[i][j]) << "sample " << i << " value " << j;
    // Overlap needs an inter neighbour above or to the left; here there are several.
    EXPECT_EQ(st.b_overlappable, 1);

    // only a far vector: it is kept as the single sample
    scene_t t;
    t.place({LUMO_BLOCK_8X8, 4, 2, L, -1, LUMO_NEWMV, {0, 200}, {0, 0}, 0});
    t.place({LUMO_BLOCK_8X8, 2, 4, G, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0}); // other reference: not a sample
    cur = t.place({LUMO_BLOCK_16X16, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &t.tile, cur, 0, &st), 0);
    EXPECT_EQ(st.i_num_samples, 1);
    // The far block spans columns 8..15, so its centre column is 11, and its moved column is 11 *
    // 8 plus the 200 of its vector.
    EXPECT_EQ(st.i_cand_list[0][3], 11 * 8 + 200);
    EXPECT_EQ(st.b_overlappable, 1);

    // right half of a vertical A partition: the bottom-left quadrant was coded before it
    scene_t v;
    v.place({LUMO_BLOCK_8X8, 0, 0, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    v.place({LUMO_BLOCK_8X8, 2, 0, L, -1, LUMO_NEWMV, {4, 4}, {0, 0}, 0});
    cur = v.place({LUMO_BLOCK_8X16, 0, 2, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &v.tile, cur, 0, &st), 0);
    ASSERT_EQ(st.i_num_samples, 2);
    // The second sample comes from the bottom-left 8x8 at rows 8..15: centre row 11 gives 88, and
    // its row vector of 4 gives 92.
    EXPECT_EQ(st.i_cand_list[1][0], 88);
    EXPECT_EQ(st.i_cand_list[1][2], 92);

    // intra neighbours only: nothing to overlap, no samples
    scene_t u;
    u.place({LUMO_BLOCK_16X16, 0, 4, 0, -1, LUMO_DC_PRED, {0, 0}, {0, 0}, 0});
    u.place({LUMO_BLOCK_16X16, 4, 0, 0, -1, LUMO_DC_PRED, {0, 0}, {0, 0}, 0});
    cur = u.place({LUMO_BLOCK_16X16, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(nullptr, &u.tile, cur, 0, &st), 0);
    // place() stores both DC_PRED neighbours as intra, so neither adds a sample or allows overlap.
    EXPECT_EQ(st.i_num_samples, 0);
    EXPECT_EQ(st.b_overlappable, 0);
}

// Previous frame (order hint 2) with one block; the current frame (order hint 3) projects it.
struct temporal_t {
    lumo_mvpred_state_t mp{};
    scene_t prev, cur;
    // prev sits at hint 2, with every reference at last_hint_of_prev, and refreshes slot 0 only.
    // Its block at 4x4 unit (4, 4) is 8x8 unit (2, 2). Every reference of cur is at hint 2, one
    // frame back, so begin_frame projects prev's motion for each reference.
    temporal_t(mv m, int last_hint_of_prev)
    {
        prev.hdr.i_order_hint = 2;
        for (int r = 1; r < 8; r++)
            prev.hdr.d.i_order_hints[r] = last_hint_of_prev;
        prev.hdr.i_refresh_frame_flags = 1;
        prev.place({LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, m, {0, 0}, 0});
        EXPECT_EQ(lumo_mvpred_end_frame(&mp, &prev.seq, &prev.hdr, &prev.fs), 0);
        cur.hdr.i_order_hint = 3;
        cur.hdr.b_use_ref_frame_mvs = 1;
        for (int r = 1; r < 8; r++)
            cur.hdr.d.i_order_hints[r] = 2;
        EXPECT_EQ(lumo_mvpred_begin_frame(&mp, &cur.seq, &cur.hdr), 0);
    }
    // The motion state is closed in the body, before the two scenes free their own frame states as
    // members.
    ~temporal_t() { lumo_mvpred_state_close(&mp); }
    // Scans the 16x16 grid of 8x8 units a 32-unit frame has. It counts entries whose row is not
    // -32768, the value the field holds where nothing was projected.
    int valid_entries(int ref) const
    {
        int n = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                n += lumo_mv_y(lumo_mvpred_field(&mp, ref, y, x)) != -32768;
        return n;
    }
};

TEST(MvPred, MotionFieldProjection)
{
    struct pcase {
        const char *name;
        mv m;
        int prev_last;
        int y8, x8;
        mv want;
    };
    // Worked: with prev_last 0, prev's block points two frames back while cur's reference is one
    // frame back, so the vector is scaled by 1/2. (16, -128) becomes (8, -64), and its -8-pel
    // column moves the landing from 8x8 column 2 to 3. With prev_last 1, the full -16 pels move it
    // to column 4.
    const pcase cases[] = {
        {"one frame on, same distance, stays put", {16, -32}, 1, 2, 2, {16, -32}},
        {"lands two 8x8 blocks to the right", {16, -128}, 1, 2, 4, {16, -128}},
        {"half the distance, half the vector", {16, -128}, 0, 2, 3, {8, -64}},
    };
    for (const pcase &k : cases) {
        SCOPED_TRACE(k.name);
        temporal_t t(k.m, k.prev_last);
        // Every reference of cur has hint 2, so each one from LAST to ALTREF gets the same single
        // projection.
        for (int r = L; r <= A; r++) {
            EXPECT_EQ(t.valid_entries(r), 1) << "ref " << r;
            const int32_t f = lumo_mvpred_field(&t.mp, r, k.y8, k.x8);
            EXPECT_EQ(lumo_mv_y(f), k.want.y);
            EXPECT_EQ(lumo_mv_x(f), k.want.x);
        }
    }
    // a vector beyond the storage limit and a forward-pointing reference are not kept
    {
        temporal_t t({0, 5000}, 1);
        EXPECT_EQ(t.valid_entries(L), 0);
    }
    {
        temporal_t t({8, 8}, 3); // the previous frame's reference lies after it
        EXPECT_EQ(t.valid_entries(L), 0);
    }
}

TEST(MvPred, TemporalCandidates)
{
    temporal_t t({16, -128}, 0); // field at (2, 3): (8, -64)
    // 4x4 unit (4, 6) is 8x8 unit (2, 3), exactly where the projection landed.
    lumo_block_rec_t *b = t.cur.place({LUMO_BLOCK_8X8, 4, 6, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    lumo_mv_stack_t st;
    ASSERT_EQ(lumo_mvpred_find_stack(&t.mp, &t.cur.tile, b, 0, &st), 0);
    EXPECT_EQ(st.i_num_mv_found, 1);
    EXPECT_EQ(lumo_mv_y(st.i_ref_stack_mv[0][0]), 8);
    EXPECT_EQ(lumo_mv_x(st.i_ref_stack_mv[0][0]), -64);
    EXPECT_EQ(st.i_weight[0], 2);
    EXPECT_EQ(st.i_zero_mv_ctx, 1) << "temporal vector far from the global one";
    EXPECT_EQ(st.i_new_mv_ctx, 0);

    // the same field seen from a block whose own position has no projection: the extension
    // positions below the block find nothing either, and the zero context is set
    b = t.cur.place({LUMO_BLOCK_8X8, 8, 8, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(&t.mp, &t.cur.tile, b, 0, &st), 0);
    EXPECT_EQ(st.i_num_mv_found, 0);
    EXPECT_EQ(st.i_zero_mv_ctx, 1);

    // a near-zero temporal vector at the block's own position clears the zero context
    temporal_t z({4, 4}, 1);
    // 4x4 unit (4, 4) is 8x8 unit (2, 2), where the unscaled (4, 4) of z stays put.
    b = z.cur.place({LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(&z.mp, &z.cur.tile, b, 0, &st), 0);
    EXPECT_EQ(st.i_num_mv_found, 1);
    EXPECT_EQ(st.i_zero_mv_ctx, 0);

    // a compound block needs both references projected; the pair goes in as one entry
    b = z.cur.place({LUMO_BLOCK_8X8, 4, 4, L, A, LUMO_NEW_NEWMV, {0, 0}, {0, 0}, 0});
    ASSERT_EQ(lumo_mvpred_find_stack(&z.mp, &z.cur.tile, b, 1, &st), 0);
    EXPECT_EQ(st.i_weight[0], 2);
    EXPECT_EQ(lumo_mv_x(st.i_ref_stack_mv[0][1]), 4);
}

TEST(MvPred, TemporalCandidatesTakeTheFramePrecision)
{
    // Projected vectors keep the previous frame's eighths; the current frame lowers them.
    struct pcase {
        int hp, force_int;
        mv want;
    };
    // Worked: without high precision, odd eighths drop one step toward zero, so 5 becomes 4 and -7
    // becomes -6. With forced integer vectors they go to whole pels, so 5 becomes 8 and -7 becomes
    // -8.
    const pcase cases[] = {{1, 0, {5, -7}}, {0, 0, {4, -6}}, {0, 1, {8, -8}}};
    for (const pcase &k : cases) {
        temporal_t t({5, -7}, 1);
        t.cur.hdr.b_allow_high_precision_mv = k.hp, t.cur.hdr.b_force_integer_mv = k.force_int;
        lumo_block_rec_t *b = t.cur.place({LUMO_BLOCK_8X8, 4, 4, L, -1, LUMO_NEWMV, {0, 0}, {0, 0}, 0});
        lumo_mv_stack_t st;
        ASSERT_EQ(lumo_mvpred_find_stack(&t.mp, &t.cur.tile, b, 0, &st), 0);
        ASSERT_EQ(st.i_num_mv_found, 1);
        EXPECT_EQ(lumo_mv_y(st.i_ref_stack_mv[0][0]), k.want.y)
            << "hp " << k.hp << " integer " << k.force_int;
        EXPECT_EQ(lumo_mv_x(st.i_ref_stack_mv[0][0]), k.want.x)
            << "hp " << k.hp << " integer " << k.force_int;
    }
}

// ---- random streams decoded by libdav1d with this predictor ----

bool dav1d_count(const std::vector<std::vector<uint8_t>> &tus, std::vector<std::vector<uint8_t>> *planes,
                 std::vector<int> *widths, std::string *err)
{
    // The callback packs each decoded picture's planes back to back into one buffer and appends
    // each plane's width. Picture f's plane p width is therefore widths[f * planes + p], which
    // run_stream relies on.
    return lumo_test::dav1d_decode_each(
        tus,
        [&](const Dav1dPicture &p, std::string *) {
            const lumo_test::dav1d_pic_t q = lumo_test::dav1d_pack(p);
            std::vector<uint8_t> all;
            for (int i = 0; i < q.planes; i++) {
                all.insert(all.end(), q.p[i].begin(), q.p[i].end());
                widths->push_back(q.pw[i]);
            }
            planes->push_back(std::move(all));
            return true;
        },
        err);
}

// One generated stream: frame size, chroma format, SB size, tile grid, seed and frame count.
struct stream_case_t {
    const char *name;
    int w, h, csp, sb128, tile_cols, tile_rows;
    uint32_t seed;
    int frames;
    int inter; // 0: intra frames only (block copy where allowed)
    int tools; // switch on the sequence's inter tools (reference MVs, warped motion, compound masks)
};

// Seven inter cases and three block-copy cases. The block-copy ones are left out when alterations
// are tried, since wrapped_find passes block-copy stacks through unaltered.
const stream_case_t kStreams[] = {
    {"420 64x64", 64, 64, lumo_rs::CSP_I420, 0, 1, 1, 301, 8, 1, 0},
    {"420 odd size, tools", 157, 93, lumo_rs::CSP_I420, 0, 1, 1, 302, 8, 1, 1},
    {"420 tiles 2x2, tools", 200, 136, lumo_rs::CSP_I420, 0, 2, 2, 303, 6, 1, 1},
    {"444 128 SB, tools", 250, 140, lumo_rs::CSP_I444, 1, 1, 1, 304, 6, 1, 1},
    {"400 tiles", 99, 75, lumo_rs::CSP_I400, 0, 2, 1, 305, 8, 1, 1},
    {"422 tall 128 SB", 18, 200, lumo_rs::CSP_I422, 1, 1, 2, 306, 6, 1, 0},
    {"420 tiny", 8, 8, lumo_rs::CSP_I420, 0, 1, 1, 307, 8, 1, 1},
    {"420 block copy", 160, 96, lumo_rs::CSP_I420, 0, 1, 1, 308, 10, 0, 0},
    {"444 block copy tiles", 200, 120, lumo_rs::CSP_I444, 0, 2, 1, 309, 10, 0, 0},
    {"420 block copy 128 SB", 260, 140, lumo_rs::CSP_I420, 1, 1, 1, 310, 8, 0, 0},
};

// An inter block whose luma a decoder forms by copying the reference: one reference, simple
// motion, whole-pel vector, no residual, in a frame without in-loop filters. Its decoded samples
// follow from the reference's decoded picture and the block's vector alone, so a vector that
// differs from the decoder's (a wrong candidate) shows up in the samples.
struct copy_check_t {
    int ref_pic;            // shown-picture index of the reference
    int x, y, w, h;         // luma rectangle inside the frame
    int dx, dy;             // whole-pel vector
    int mode, ref, bs, idx; // for messages
};

// Only luma filters are examined because the copy check reads only the luma plane. Any loop filter
// level, luma restoration, or luma CDEF strength in the 8 presets rules the frame out.
bool filters_off(const lumo_frame_hdr_t &h)
{
    if (h.lf.i_level[0] || h.lf.i_level[1] || h.lr.i_type[0])
        return false;
    for (int i = 0; i < 8; i++)
        if (h.cdef.i_y_pri[i] || h.cdef.i_y_sec[i])
            return false;
    return true;
}

// Records the luma rectangle and vector of every block in the frame that meets copy_check_t's
// rules. slot_pic gives, per reference slot, the shown-picture index of what the slot holds, or
// -1.
void collect_copies(const lumo_rs::frame_t &fr, const int slot_pic[8], int fw, int fh,
                    std::vector<copy_check_t> *out)
{
    const lumo_frame_hdr_t &h = fr.hdr;
    if (h.i_frame_type != LUMO_INTER_FRAME || !filters_off(h))
        return;
    for (int i = 0; i < fr.fs->i_block_count; i++) {
        const lumo_block_rec_t &b = fr.fs->p_blocks[i];
        if (!lumo_rec_is_inter(&b) || lumo_rec_is_intrabc(&b) || !b.b_skip || b.i_ref[1] != LUMO_NONE_FRAME ||
            b.i_motion_mode != LUMO_SIMPLE)
            continue;
        const int ref = b.i_ref[0];
        // A GLOBALMV block takes its motion from the global model, so any model beyond translation
        // warps the prediction and the samples are no longer a copy.
        if ((b.i_y_mode == LUMO_GLOBALMV) && h.gm[ref].i_type > LUMO_WM_TRANSLATION)
            continue; // warped
        const int dy = lumo_mv_y(b.i_mv[0]), dx = lumo_mv_x(b.i_mv[0]);
        // Whole pels only: an eighth fraction in either component would bring in the interpolation
        // filter.
        if ((dy & 7) || (dx & 7))
            continue;
        // References are numbered from LAST, so ref - 1 indexes the header's slot table. The
        // slot's picture is read as it stood before this frame's own refresh.
        const int pic = slot_pic[h.i_ref_frame_idx[ref - 1]];
        if (pic < 0)
            continue; // a hidden reference: not in the decoder's output
        copy_check_t c{pic,
                       b.i_mi_col * 4,
                       b.i_mi_row * 4,
                       lumo_block_w(b.i_bsize),
                       lumo_block_h(b.i_bsize),
                       dx / 8,
                       dy / 8,
                       b.i_y_mode,
                       ref,
                       b.i_bsize,
                       b.i_ref_mv_idx};
        // Cut at the frame's right and bottom edges; e.g. a 16-wide block at x 152 of a 157-wide
        // frame checks 5 columns.
        c.w = std::min(c.w, fw - c.x), c.h = std::min(c.h, fh - c.y);
        out->push_back(c);
    }
}

// Counters summed over all streams of one test, used to check that the set actually exercised each
// feature.
struct stream_stats_t {
    int frames = 0, inter_frames = 0, inter_blocks = 0, compound = 0, new_mv = 0, intrabc = 0, warp = 0;
    int temporal_stacks = 0;
    int64_t probes = 0, copy_blocks = 0;
};

// The predictor under test, optionally with one output altered (to show the check can fail).
struct wrapped_t {
    lumo_mvpred_state_t mp{};
    int alter = 0; // 0 none, 1 NewMvContext, 2 first candidate moved, 3 DRL context, 4 no motion kept
    int temporal_stacks = 0; // stacks of frames that use the projected motion field
    int oracle = 0;          // compare with the stack over only the blocks coded before
    std::string oracle_diff;
    // Scratch copy of the mi map, kept in the wrapper so stack_before reuses its storage from call
    // to call.
    std::vector<lumo_block_rec_t *> mi;
};

// The frame state as a decoder has it when it reaches rec: only blocks coded before it (the
// block array is in coding order).
bool stack_before(wrapped_t *w, const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int comp,
                  lumo_mv_stack_t *out)
{
    // Shallow copy of the frame state: the block array is shared, and only the map pointer is
    // replaced below, so the generator's state is left as it was.
    lumo_frame_state_t fs = *t->p_fs;
    const ptrdiff_t me = rec - fs.p_blocks;
    if (me < 0 || me >= fs.i_block_count)
        return false;
    // The map is taken over its rows rounded up to a multiple of 32 (e.g. 19 rows become 32),
    // times the stride.
    const size_t n = (size_t)fs.i_mi_stride * (size_t)((fs.i_mi_rows + 31) & ~31);
    w->mi.assign(fs.pp_mi, fs.pp_mi + n);
    // Entries pointing at rec itself, at any later record, or outside the array are cleared. What
    // remains is what a decoder has seen when it reaches rec.
    for (lumo_block_rec_t *&p : w->mi)
        if (p && (p - fs.p_blocks < 0 || p - fs.p_blocks >= me))
            p = nullptr;
    fs.pp_mi = w->mi.data();
    lumo_syntax_tile_t tt = *t;
    tt.p_fs = &fs;
    // Set only around this call and reset right after, so the normal prediction in wrapped_find
    // runs without it.
    w->mp.b_coded_only = 1;
    const bool ok = lumo_mvpred_find_stack(&w->mp, &tt, rec, comp, out) == 0;
    w->mp.b_coded_only = 0;
    return ok;
}

int wrapped_find(void *o, const lumo_syntax_tile_t *t, const lumo_block_rec_t *rec, int comp,
                 lumo_mv_stack_t *out)
{
    wrapped_t *w = (wrapped_t *)o;
    const int r = lumo_mvpred_find_stack(&w->mp, t, rec, comp, out);
    // Only the first disagreement is kept; once oracle_diff is filled, no further comparisons are
    // made.
    if (!r && w->oracle && w->oracle_diff.empty()) {
        lumo_mv_stack_t o;
        if (stack_before(w, t, rec, comp, &o)) {
            // overlap and warp samples only matter where the motion mode is coded (8x8 and up)
            const bool mm = std::min(lumo_block_w(rec->i_bsize), lumo_block_h(rec->i_bsize)) >= 8;
            // memcmp covers the whole candidate and DRL arrays, including entries past the found
            // count, so the padding must match as well.
            bool same =
                o.i_num_mv_found == out->i_num_mv_found && o.i_new_mv_ctx == out->i_new_mv_ctx &&
                o.i_ref_mv_ctx == out->i_ref_mv_ctx && o.i_zero_mv_ctx == out->i_zero_mv_ctx &&
                (!mm || (o.b_overlappable == out->b_overlappable && o.i_num_samples == out->i_num_samples)) &&
                !memcmp(o.i_drl_ctx, out->i_drl_ctx, sizeof(o.i_drl_ctx)) &&
                !memcmp(o.i_ref_stack_mv, out->i_ref_stack_mv, sizeof(o.i_ref_stack_mv));
            if (!same)
                w->oracle_diff = "block " + std::to_string(rec - t->p_fs->p_blocks) + " size " +
                                 std::to_string(rec->i_bsize) + " at (" + std::to_string(rec->i_mi_row) +
                                 ", " + std::to_string(rec->i_mi_col) +
                                 ") disagrees with the coded-blocks-only state";
        }
    }
    // Failed calls and block-copy stacks pass through untouched, so the alterations and the
    // temporal count apply only to inter predictions.
    if (r || lumo_rec_is_intrabc(rec))
        return r;
    w->temporal_stacks += t->p_hdr->b_use_ref_frame_mvs;
    // Adding 1 modulo 6 always yields a different value in 0..5; e.g. 5 becomes 0.
    if (w->alter == 1)
        out->i_new_mv_ctx = (out->i_new_mv_ctx + 1) % 6;
    // Moves the first candidate one whole pel, 8 eighths, to the right.
    if (w->alter == 2)
        out->i_ref_stack_mv[0][0] =
            lumo_mv_pack(lumo_mv_y(out->i_ref_stack_mv[0][0]), lumo_mv_x(out->i_ref_stack_mv[0][0]) + 8);
    // The same for the first DRL context, modulo 3.
    if (w->alter == 3)
        out->i_drl_ctx[0] = (uint8_t)((out->i_drl_ctx[0] + 1) % 3);
    return 0;
}

// Generates and decodes one stream; returns what went wrong (empty when dav1d decoded every
// frame with the palette probes exact).
std::string run_stream(const stream_case_t &k, int alter, stream_stats_t *st, int oracle = 0)
{
    wrapped_t w;
    w.alter = alter;
    w.oracle = oracle;
    lumo_rs::config_t cfg;
    cfg.seed = k.seed, cfg.width = k.w, cfg.height = k.h, cfg.csp = k.csp, cfg.sb128 = k.sb128;
    cfg.tile_cols = k.tile_cols, cfg.tile_rows = k.tile_rows;
    cfg.inter = k.inter;
    // pred and both frame hooks receive &w as their opaque pointer, so they share one wrapped_t
    // and its motion state.
    cfg.mv.pred = lumo_mvpred_t{wrapped_find, &w};
    cfg.mv.opaque = &w;
    // Captureless lambdas convert to plain function pointers; the state reaches them only through
    // the opaque argument.
    cfg.mv.begin_frame = [](void *o, const lumo_seq_hdr_t *q, const lumo_frame_hdr_t *h,
                            lumo_frame_state_t *) {
        if (lumo_mvpred_begin_frame(&((wrapped_t *)o)->mp, q, h))
            ADD_FAILURE() << "motion field allocation";
    };
    cfg.mv.end_frame = [](void *o, const lumo_seq_hdr_t *q, const lumo_frame_hdr_t *h,
                          const lumo_frame_state_t *fs) {
        wrapped_t *w = (wrapped_t *)o;
        // Alteration 4 skips storing, so later frames find no motion kept for the refreshed slots.
        if (w->alter != 4 && lumo_mvpred_end_frame(&w->mp, q, h, fs))
            ADD_FAILURE() << "motion storage allocation";
    };
    std::string fail;
    std::vector<std::vector<uint8_t>> tus;
    std::vector<std::vector<lumo_rs::probe_t>> probes;
    std::vector<std::vector<copy_check_t>> copies;
    int slot_pic[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    {
        // The generator lives in this block, so it is destroyed before the motion state is closed
        // and the stream decoded.
        lumo_rs::generator_t gen(cfg);
        // The sequence header is changed in place through const_cast, before the first next(), so
        // every frame is coded with it.
        if (k.tools) { // the generator leaves these off; nothing has been coded yet
            lumo_seq_hdr_t &q = const_cast<lumo_seq_hdr_t &>(gen.seq());
            q.b_enable_ref_frame_mvs = q.b_enable_warped_motion = q.b_enable_interintra_compound = 1;
            q.b_enable_masked_compound = q.b_enable_jnt_comp = q.b_enable_dual_filter = 1;
        }
        for (int f = 0; f < k.frames && fail.empty(); f++) {
            lumo_rs::frame_t fr;
            std::string err;
            if (!gen.next(&fr, &err)) {
                fail = "frame " + std::to_string(f) + ": " + err;
                break;
            }
            // A frame whose passes disagree is still stored and counted; the loop condition ends
            // the run after it.
            if (!fr.passes_agree)
                fail = "frame " + std::to_string(f) + ": passes coded different elements";
            if (getenv("LUMO_SOAK_VERBOSE"))
                fprintf(stderr,
                        "frame %d: type %d show %d intrabc %d hp %d int %d interp %d mmsw %d refsel %d "
                        "skipmode %d "
                        "inter %d comp %d skipm %d new %d ibc %d blocks %d gm %d%d%d%d%d%d%d seg %d\n",
                        f, fr.hdr.i_frame_type, fr.hdr.b_show_frame, fr.hdr.b_allow_intrabc,
                        fr.hdr.b_allow_high_precision_mv, fr.hdr.b_force_integer_mv,
                        fr.hdr.i_interpolation_filter, fr.hdr.b_is_motion_mode_switchable,
                        fr.hdr.b_reference_select, fr.hdr.b_skip_mode_present, fr.inter_blocks,
                        fr.compound_blocks, fr.skip_mode_blocks, fr.new_mv_blocks, fr.intrabc_blocks,
                        fr.blocks, fr.hdr.gm[1].i_type, fr.hdr.gm[2].i_type, fr.hdr.gm[3].i_type,
                        fr.hdr.gm[4].i_type, fr.hdr.gm[5].i_type, fr.hdr.gm[6].i_type, fr.hdr.gm[7].i_type,
                        fr.hdr.seg.b_enabled);
            tus.push_back(fr.tu);
            // probes and copies get one entry per shown frame, matching the decoder's output order
            // that pictures are indexed by below.
            if (fr.shown) {
                probes.push_back(fr.probes);
                copies.emplace_back();
                collect_copies(fr, slot_pic, k.w, k.h, &copies.back());
            }
            // Updated after collect_copies, so a frame's copies read the slots as they were before
            // its own refresh; a hidden frame marks its slots -1. E.g. the third shown frame
            // refreshing slots 0 and 2 sets both to 2.
            for (int i = 0; i < 8; i++)
                if ((fr.hdr.i_refresh_frame_flags >> i) & 1)
                    slot_pic[i] = fr.shown ? (int)probes.size() - 1 : -1;
            st->frames++;
            st->inter_frames += fr.hdr.i_frame_type == LUMO_INTER_FRAME;
            st->inter_blocks += fr.inter_blocks, st->compound += fr.compound_blocks;
            st->new_mv += fr.new_mv_blocks, st->intrabc += fr.intrabc_blocks;
            for (int i = 0; i < fr.fs->i_block_count; i++)
                st->warp += fr.fs->p_blocks[i].i_motion_mode == LUMO_LOCALWARP;
        }
    }
    lumo_mvpred_state_close(&w.mp);
    st->temporal_stacks += w.temporal_stacks;
    // An oracle disagreement is reported before anything else, even before a generator failure.
    if (!w.oracle_diff.empty())
        return w.oracle_diff;
    // Written before a generator failure is returned, so a broken stream can still be inspected.
    if (const char *dump = getenv("LUMO_RS_DUMP")) { // keep the stream for a look with other tools
        const std::vector<uint8_t> ivf = lumo_rs::ivf_file(k.w, k.h, tus);
        if (FILE *fp = fopen(dump, "wb")) {
            fwrite(ivf.data(), 1, ivf.size(), fp);
            fclose(fp);
        }
    }
    if (!fail.empty())
        return fail;
    std::vector<std::vector<uint8_t>> pics;
    std::vector<int> widths;
    std::string err;
    if (!dav1d_count(tus, &pics, &widths, &err))
        return err;
    if (pics.size() != probes.size())
        return "decoded picture count differs from the shown frames";
    // np is the number of planes per picture; sy halves the chroma rows for 4:2:0 only.
    const int np = k.csp == lumo_rs::CSP_I400 ? 1 : 3;
    const int sy = k.csp == lumo_rs::CSP_I420;
    for (size_t f = 0; f < pics.size(); f++) {
        size_t offs[3] = {0, 0, 0};
        for (int p = 1; p < np; p++)
            offs[p] = offs[p - 1] + (size_t)widths[f * np + p - 1] * (p == 1 ? k.h : (k.h + sy) >> sy);
        for (const lumo_rs::probe_t &pr : probes[f]) {
            const int w = widths[f * np + pr.plane];
            int bad = 0;
            for (int y = 0; y < pr.h; y++)
                for (int x = 0; x < pr.w; x++) {
                    const int16_t v = pr.pix[(size_t)y * pr.w + x];
                    // Probe samples below zero are skipped.
                    bad += v >= 0 && pics[f][offs[pr.plane] + (size_t)(pr.y + y) * w + pr.x + x] != v;
                }
            // Only the first bad probe's message is kept, but every probe is still counted.
            if (bad && fail.empty())
                fail = "frame " + std::to_string(f) + ": palette block at plane " + std::to_string(pr.plane) +
                       " (" + std::to_string(pr.x) + ", " + std::to_string(pr.y) + ") decoded differently";
            st->probes++;
        }
        for (const copy_check_t &c : copies[f]) {
            // Both pictures' luma is read from the start of each buffer, with k.w as the row
            // stride.
            const uint8_t *ref = pics[c.ref_pic].data(), *cur = pics[f].data();
            int bad = 0;
            for (int y = c.y; y < c.y + c.h; y++)
                for (int x = c.x; x < c.x + c.w; x++) {
                    // Clamping the reference coordinates reproduces the replicated edge that a
                    // copy reaching outside the frame reads.
                    const int ry = std::clamp(y + c.dy, 0, k.h - 1), rx = std::clamp(x + c.dx, 0, k.w - 1);
                    bad += cur[(size_t)y * k.w + x] != ref[(size_t)ry * k.w + rx];
                }
            if (bad && fail.empty()) {
                fail = "frame " + std::to_string(f) + ": copied block at (" + std::to_string(c.x) + ", " +
                       std::to_string(c.y) + ") with vector (" + std::to_string(c.dx) + ", " +
                       std::to_string(c.dy) + ") decoded differently (mode " + std::to_string(c.mode) +
                       " ref " + std::to_string(c.ref) + " size " + std::to_string(c.bs) + " drl " +
                       std::to_string(c.idx) + ")";
                // which whole-pel vector would explain the samples
                for (int vy = -40; vy <= 40 && getenv("LUMO_SOAK_VERBOSE"); vy++)
                    for (int vx = -40; vx <= 40; vx++) {
                        int b2 = 0;
                        for (int y = c.y; y < c.y + c.h; y++)
                            for (int x = c.x; x < c.x + c.w; x++)
                                b2 += cur[(size_t)y * k.w + x] !=
                                      ref[(size_t)std::clamp(y + vy, 0, k.h - 1) * k.w +
                                          std::clamp(x + vx, 0, k.w - 1)];
                        if (!b2)
                            fail += " fits (" + std::to_string(vx) + ", " + std::to_string(vy) + ")";
                    }
            }
            st->copy_blocks++;
        }
    }
    return fail;
}

TEST(MvPred, Dav1dDecodesInterAndBlockCopyStreams)
{
    // Oracle on: each stack is also compared with the one built from earlier-coded blocks only.
    stream_stats_t st;
    for (const stream_case_t &k : kStreams)
        EXPECT_EQ(run_stream(k, 0, &st, 1), "") << k.name << " seed " << k.seed;
    printf(
        "mvpred streams: %d frames (%d inter), %d inter blocks (%d compound, %d NEWMV, %d local warp), "
        "%d stacks with temporal candidates, %d block-copy blocks, %lld probes, %lld copied blocks checked\n",
        st.frames, st.inter_frames, st.inter_blocks, st.compound, st.new_mv, st.warp, st.temporal_stacks,
        st.intrabc, (long long)st.probes, (long long)st.copy_blocks);
    // Lower bounds that show the set exercised copies, temporal stacks, compound, local warp,
    // block copy and palette probes at all.
    EXPECT_GT(st.copy_blocks, 20);
    EXPECT_GT(st.temporal_stacks, 0);
    EXPECT_GT(st.inter_frames, 10);
    EXPECT_GT(st.compound, 0);
    EXPECT_GT(st.warp, 0);
    EXPECT_GT(st.intrabc, 0);
    EXPECT_GT(st.probes, 10);
}

// More seeds and shapes: LUMO_SOAK=<streams>.
TEST(MvPred, Dav1dSoak)
{
    const char *env = getenv("LUMO_SOAK");
    if (!env)
        GTEST_SKIP() << "set LUMO_SOAK=<streams> to run";
    const int n = atoi(env);
    stream_stats_t st;
    for (int i = 0; i < n; i++) {
        // LUMO_SOAK_FIRST shifts the range of seeds. Worked: seed 1000 gives width 16 + 37000 %
        // 300 = 116 and height 16 + 53000 % 200 = 16, csp 0, sb128 0, two tile columns (1 + 125 %
        // 2) and one tile row (1 + 62 % 2). It is intra only because 1000 % 5 is 0, and has tools
        // off.
        const uint32_t seed =
            1000 + (uint32_t)i + (uint32_t)(getenv("LUMO_SOAK_FIRST") ? atoi(getenv("LUMO_SOAK_FIRST")) : 0);
        const stream_case_t k{"soak",
                              16 + (int)(seed * 37 % 300),
                              16 + (int)(seed * 53 % 200),
                              (int)(seed % 4),
                              (int)(seed / 4 % 2),
                              1 + (int)(seed / 8 % 2),
                              1 + (int)(seed / 16 % 2),
                              seed,
                              8,
                              (int)(seed % 5 != 0),
                              (int)(seed / 2 % 2)};
        EXPECT_EQ(run_stream(k, 0, &st, 1), "") << k.w << "x" << k.h << " csp " << k.csp << " seed " << seed;
    }
    printf("mvpred soak: %d frames, %d inter blocks, %d temporal stacks, %d block-copy blocks\n", st.frames,
           st.inter_blocks, st.temporal_stacks, st.intrabc);
}

TEST(MvPred, AlteredPredictionIsCaught)
{
    // The decode check must be able to fail: a context or a candidate that differs from what a
    // decoder derives must show up in some stream of the set.
    const char *what[] = {"", "NewMvContext", "first candidate", "DRL context", "motion kept per slot"};
    for (int alter = 1; alter <= 4; alter++) {
        stream_stats_t st;
        int caught = 0;
        // Oracle off: the alterations are applied after the oracle comparison, so each one has to
        // show up in dav1d's output alone. Streams without inter frames are skipped because their
        // block-copy stacks are never altered.
        for (const stream_case_t &k : kStreams)
            if (k.inter)
                caught += !run_stream(k, alter, &st).empty();
        EXPECT_GT(caught, 0) << "altered " << what[alter] << " went unnoticed";
    }
}

} // namespace
