// Reference store: the store change by level and mini-GOP kind, slot choice and eviction, the
// distance rule, and the reference assignment with its primary reference.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitstream/frame_header.h"
#include "bitstream/ref_store.h"

namespace {

// Eight kept frames A..H in S0..S7 and slots 0..7.
struct StoreFixture {
    lumo_ref_pic_t pic[8];
    lumo_ref_pic_t cur{};
    lumo_ref_store_t st;
    StoreFixture()
    {
        const int poc[8] = {0, 8, 16, 12, 10, 9, 11, 13};
        const int level[8] = {0, 0, 1, 2, 3, 4, 4, 5};
        lumo_ref_store_init(&st, 7);
        for (int i = 0; i < 8; i++) {
            pic[i] = {};
            pic[i].i_poc = poc[i];
            pic[i].i_level = level[i];
            pic[i].i_type = 1;
            pic[i].b_pyramid = 1;
            pic[i].i_slot = i;
            st.p_entry[i] = &pic[i];
        }
    }
    // Entries as letters, '*' for the current frame.
    std::string entries() const
    {
        std::string s;
        for (int i = 0; i < 8; i++)
            s += st.p_entry[i] == &cur ? '*' : (char)('A' + (st.p_entry[i] - pic));
        return s;
    }
};

struct StoreCase {
    const char *name;
    int poc, level, type, pyramid, key;
    const char *entries;
    int slot, refresh;
};
const StoreCase kStore[] = {
    {"idr", 20, 0, LUMO_FTYPE_IDR, 1, 1, "********", 0, 0xFF},
    {"level 0", 20, 0, 1, 1, 0, "BC*DEFGH", 0, 0x01},
    {"level 1", 20, 1, 1, 1, 0, "BC*DEFGH", 0, 0x01},
    {"level 2", 20, 2, 1, 1, 0, "ABC*EFGH", 3, 0x08},
    {"level 3 pyramid", 20, 3, 1, 1, 0, "ABCD*FGH", 4, 0x10},
    // Not kept by the store change, all slots held: the oldest past frame of level 2 or more
    // (F, display 9) gives up its slot and its entry.
    {"level 3 flat", 20, 3, 1, 0, 0, "ABCDE*GH", 5, 0x20},
    {"level 4 pyramid", 20, 4, 1, 1, 0, "ABCDEGH*", 5, 0x20},
    {"level 5 flat", 20, 5, 1, 0, 0, "ABCDFGH*", 4, 0x10},
    {"level 6", 20, 6, 1, 1, 0, "ABCDEFGH", LUMO_REF_SLOT_NONE, 0},
    {"overlay", 20, 0, LUMO_FTYPE_OVERLAY, 1, 0, "BC*DEFGH", LUMO_REF_SLOT_NONE, 0},
    // Display 70 with 7 B frames: entries below display 14 are too far back and become the
    // current frame; only C (display 16) keeps its slot and the lowest free one (0) is taken.
    {"distance rule", 70, 2, 1, 1, 0, "**C*****", 0, 0x01},
    // Frames that are not stored do not take the place of far entries.
    {"distance rule, level 6", 70, 6, 1, 1, 0, "ABCDEFGH", LUMO_REF_SLOT_NONE, 0},
};

TEST(RefStore, StoreChangeAndSlotChoice)
{
    for (const StoreCase &c : kStore) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.cur.i_poc = c.poc;
        f.cur.i_level = c.level;
        f.cur.i_type = c.type;
        f.cur.b_pyramid = c.pyramid;
        f.cur.i_slot = 99;
        EXPECT_EQ(lumo_ref_store_start(&f.st, &f.cur, c.key), c.refresh);
        EXPECT_EQ(f.entries(), c.entries);
        EXPECT_EQ(f.cur.i_slot, c.slot);
        EXPECT_EQ(lumo_ref_store_holds(&f.st, &f.cur), strchr(c.entries, '*') != nullptr);
    }
}

// A pyramid mini-GOP: key 0, then 8 (level 1), 4 (2), 2 (3), 1 (4), 3 (4), 6 (3), 5 (4), 7 (4);
// every frame is assigned its references from what the store holds before it is started.
TEST(RefStore, AssignmentOverAMiniGop)
{
    struct Step {
        int poc, level;
        const char *refs; // LAST..ALTREF as display numbers, '-' disabled
        int primary;      // reference index, or LUMO_PRIMARY_REF_NONE
    };
    const Step steps[] = {
        {0, 0, "-------", LUMO_PRIMARY_REF_NONE},
        {8, 1, "0--0---", 0}, // GOLDEN repeats LAST's frame: disabled
        {4, 2, "0--08-8", 4}, // ALTREF repeats BWDREF's frame: disabled
        {2, 3, "0--0488", 4},
        {1, 4, "0--0248", 4},
    };
    lumo_ref_store_t st;
    lumo_ref_store_init(&st, 7);
    lumo_ref_pic_t pics[5];
    for (int k = 0; k < 5; k++) {
        const Step &s = steps[k];
        SCOPED_TRACE(testing::Message() << "display " << s.poc);
        lumo_ref_pic_t &cur = pics[k];
        cur = {};
        cur.i_poc = s.poc;
        cur.i_order_hint = s.poc;
        cur.i_level = s.level;
        cur.i_type = k == 0 ? LUMO_FTYPE_IDR : 1;
        cur.b_pyramid = 1;
        lumo_ref_assign_t a;
        lumo_ref_assign(&st, &cur, 7, &a);
        std::string got;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
            got += a.p_ref[i] ? (char)('0' + a.p_ref[i]->i_poc) : '-';
        // Duplicates are disabled after the first use, so the expected string keeps only the first.
        std::string want = s.refs;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++)
            for (int j = 0; j < i; j++)
                if (want[i] != '-' && want[i] == want[j])
                    want[i] = '-';
        EXPECT_EQ(got, want);
        EXPECT_EQ(a.i_primary_ref_frame, s.primary);
        int count = 0;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            EXPECT_EQ((a.i_ref_mask >> i) & 1, a.p_ref[i] != nullptr);
            count += a.p_ref[i] != nullptr;
            if (a.p_ref[i]) {
                EXPECT_EQ(a.i_ref_frame_idx[i], a.p_ref[i]->i_slot);
            } else if (count) {
                EXPECT_GE(a.i_ref_frame_idx[i], 0) << "disabled references still name a held slot";
                EXPECT_LT(a.i_ref_frame_idx[i], 8);
            }
        }
        EXPECT_EQ(a.i_ref_count, count);
        lumo_ref_store_start(&st, &cur, k == 0);
    }
}

struct AssignCase {
    const char *name;
    int cur_poc, cur_level;
    std::vector<std::pair<int, int>> kept; // (display number, level), slots in order
    const char *refs;
    int primary;
    bool too_far;
};
const AssignCase kAssign[] = {
    // GOLDEN would repeat LAST2; the primary is the same-level frame two away.
    {"past only", 10, 0, {{0, 0}, {4, 2}, {6, 0}, {8, 3}}, "864----", 1, false},
    {"golden is the nearest past key or mini-GOP end",
     10,
     3,
     {{0, 0}, {4, 1}, {6, 2}, {8, 3}, {9, 4}},
     "9864---",
     1,
     false},
    {"future frames", 5, 3, {{0, 0}, {4, 2}, {6, 3}, {8, 1}, {16, 1}}, "40--6816", 4, false},
    {"no golden, furthest future is ALTREF",
     5,
     4,
     {{4, 2}, {6, 3}, {8, 1}, {16, 1}, {12, 2}},
     "4---6816",
     4,
     false},
    {"beyond the order hint range", 100, 1, {{30, 0}, {90, 1}}, "90------", 0, true},
};

TEST(RefStore, AssignmentRules)
{
    for (const AssignCase &c : kAssign) {
        SCOPED_TRACE(c.name);
        std::vector<lumo_ref_pic_t> kept(c.kept.size());
        lumo_ref_store_t st;
        lumo_ref_store_init(&st, 7);
        for (size_t i = 0; i < kept.size(); i++) {
            kept[i] = {};
            kept[i].i_poc = c.kept[i].first;
            kept[i].i_level = c.kept[i].second;
            kept[i].i_type = 1;
            kept[i].i_slot = (int)i;
            st.p_entry[i] = &kept[i];
        }
        lumo_ref_pic_t cur{};
        cur.i_poc = c.cur_poc;
        cur.i_level = c.cur_level;
        cur.i_type = 1;
        lumo_ref_assign_t a;
        testing::internal::CaptureStderr();
        lumo_ref_assign(&st, &cur, 7, &a);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string got;
        for (int i = 0; i < LUMO_REFS_PER_FRAME; i++) {
            if (a.p_ref[i])
                got += std::to_string(a.p_ref[i]->i_poc);
            else
                got += '-';
        }
        EXPECT_EQ(got, c.refs);
        EXPECT_EQ(a.i_primary_ref_frame, c.primary);
        EXPECT_EQ(err.find("ref relative dist is larger than POC bits\n") != std::string::npos, c.too_far)
            << err;
    }
}

} // namespace
