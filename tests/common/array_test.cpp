// The library's allocation path: the growable array and the record helpers report every failure
// and keep what they held.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/array.h"
#include "common/mem.h"

namespace {

struct counted_t {
    static inline int live = 0;
    int v = 7;
    counted_t() { live++; }
    ~counted_t() { live--; }
};

TEST(Array, GrowsKeepsOrderAndValueInitialises)
{
    lumo_array_t<int> a;
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(a.push(i));
    ASSERT_EQ(a.size(), 1000u);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(a[(size_t)i], i);
    a.erase(0), a.erase(500);
    ASSERT_EQ(a.size(), 998u);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[499], 500);
    EXPECT_EQ(a[500], 502); // 501 was removed, the rest moved down in order
    // resize adds zeros after what is kept, even over old contents of the same memory
    a.clear();
    ASSERT_TRUE(a.resize(3));
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[2], 0);
    const int more[3] = {4, 5, 6};
    ASSERT_TRUE(a.append(more, 3));
    ASSERT_TRUE(a.assign(more + 1, 2));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], 5);
    ASSERT_TRUE(a.assign(4, -1));
    EXPECT_EQ(a[3], -1);
}

TEST(Array, FailedGrowthKeepsTheContents)
{
    lumo_array_t<uint64_t> a;
    ASSERT_TRUE(a.push(42));
    const size_t cap = a.i_cap;
    // sizes whose byte count overflows are refused before asking the allocator
    EXPECT_FALSE(a.reserve(SIZE_MAX / 4));
    EXPECT_FALSE(a.resize(SIZE_MAX / 2));
    const uint64_t v[2] = {1, 2};
    EXPECT_FALSE(a.append(v, SIZE_MAX / 8));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.i_cap, cap);
    EXPECT_EQ(a[0], 42u);
    ASSERT_TRUE(a.push(43)); // still usable
    EXPECT_EQ(a[1], 43u);
}

TEST(Array, ReservedRoomTakesPushesWithoutMoving)
{
    lumo_array_t<int> a;
    ASSERT_TRUE(a.reserve(64));
    const int *p = a.data();
    for (int i = 0; i < 64; i++)
        a.push_reserved(i);
    EXPECT_EQ(a.data(), p);
    EXPECT_EQ(a[63], 63);
}

TEST(Mem, RecordsAreBuiltAndDestroyed)
{
    counted_t *one = lumo_new<counted_t>();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->v, 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % LUMO_ALIGN, 0u);
    counted_t *many = lumo_new_array<counted_t>(5);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(counted_t::live, 6);
    lumo_delete_array(many, 5);
    lumo_delete(one);
    EXPECT_EQ(counted_t::live, 0);
    // a count whose byte size overflows is refused, not wrapped
    EXPECT_EQ(lumo_new_array<counted_t>(SIZE_MAX / 2), nullptr);
    EXPECT_EQ(counted_t::live, 0);
    lumo_delete<counted_t>(nullptr);
}

} // namespace
