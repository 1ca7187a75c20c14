// Frame state pools: sizes past what their 32-bit positions address are refused, not wrapped.
#include <gtest/gtest.h>

#include <cstdint>

#include "bitstream/block.h"

namespace {

TEST(FrameState, PoolsBeyondTheirPositionsAreRefused)
{
    // A coefficient pool one past 32-bit positions once wrapped to an empty pool that every
    // superblock then overran.
    const size_t over = size_t(UINT32_MAX) + 1;
    const struct {
        size_t coeffs, maps;
    } refused[] = {{over, 0}, {1024, over}, {over * 3, 0}};
    for (const auto &c : refused) {
        lumo_frame_state_t s;
        EXPECT_EQ(lumo_frame_state_alloc(&s, 16, 16, c.coeffs, c.maps), -1);
        EXPECT_EQ(s.p_coeffs, nullptr);
        EXPECT_EQ(s.p_blocks, nullptr);
    }

    lumo_frame_state_t s;
    ASSERT_EQ(lumo_frame_state_alloc(&s, 16, 16, 5000, 300), 0);
    EXPECT_EQ(s.i_coeff_cap, 5000u);
    EXPECT_EQ(s.i_map_cap, 300u);
    EXPECT_EQ(s.i_block_cap, 32 * 32);
    EXPECT_EQ(s.i_tu_cap, 3 * 32 * 32);
    lumo_frame_state_free(&s);
}

} // namespace
