// Runs every registered family checker for every vector level the host offers: a vector-filled
// table must give the plain table's results bit for bit, slot by slot.
#include "checkasm.h"

#include <set>

#include "api/param.h"
#include "common/cpu.h"

namespace {

struct Level {
    const char *name;
    uint32_t cpu; // cumulative, as a processor reports them
};

const Level kLevels[] = {
    {"SSSE3", LUMO_SIMD_SSSE3},
    {"SSE42", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42},
    {"AVX2", LUMO_SIMD_SSSE3 | LUMO_SIMD_SSE42 | LUMO_SIMD_AVX | LUMO_SIMD_AVX2},
};

class Checkasm : public ::testing::TestWithParam<Level> {};

TEST_P(Checkasm, EveryFamilyMatchesPlain)
{
    const uint32_t cpu = GetParam().cpu;
    if ((lumo_cpu_detect() & cpu) != cpu)
        GTEST_SKIP() << "host lacks " << GetParam().name;
    static lumo_dsp_t ref, opt; // static: zeroed padding, so the word compare sees only slots
    lumo_dsp_init(&ref, 0);
    lumo_dsp_init(&opt, cpu);
    ASSERT_FALSE(checkasm::families().empty());
    checkasm::coverage() = checkasm::Coverage{&opt, {}};
    for (const checkasm::Family &f : checkasm::families()) {
        SCOPED_TRACE(std::string("family ") + f.name + ", level " + GetParam().name);
        f.check(&ref, &opt);
    }
    // A vector kernel that no checker compared is a failure, not a pass.
    for (size_t off : checkasm::unchecked_slots(&ref, &opt))
        ADD_FAILURE() << "vector slot at byte " << off << " of lumo_dsp_t has no checker";
    checkasm::coverage() = checkasm::Coverage{};
}

INSTANTIATE_TEST_SUITE_P(Levels, Checkasm, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

// No slot uses the AVX bit alone: with only that bit the table stays plain.
TEST(CheckasmTable, UnsetLevelsLeaveThePlainKernels)
{
    static lumo_dsp_t plain, masked; // static: zeroed padding, so the byte compare is meaningful
    lumo_dsp_init(&plain, 0);
    lumo_dsp_init(&masked, LUMO_SIMD_AVX); // no slot uses the AVX bit alone
    EXPECT_EQ(0, memcmp(&plain, &masked, sizeof plain));
}

// The coverage check itself: a slot that differs from plain and that no checker compared is
// reported; once a checker compares it, it is not.
TEST(CheckasmTable, UncheckedVectorSlotIsReported)
{
    static lumo_dsp_t ref, opt;
    lumo_dsp_init(&ref, 0);
    lumo_dsp_init(&opt, 0);
    opt.lr.sse = nullptr; // stands in for a vector kernel
    checkasm::coverage() = checkasm::Coverage{&opt, {}};
    const std::vector<size_t> missed = checkasm::unchecked_slots(&ref, &opt);
    ASSERT_EQ(1u, missed.size());
    EXPECT_EQ((size_t)((const char *)&opt.lr.sse - (const char *)&opt), missed[0]);
    EXPECT_TRUE(checkasm::differs(ref.lr.sse, opt.lr.sse));
    EXPECT_TRUE(checkasm::unchecked_slots(&ref, &opt).empty());
    checkasm::coverage() = checkasm::Coverage{};
}

TEST(CheckasmTable, FamiliesRegisterOnce)
{
    std::set<std::string> names;
    for (const checkasm::Family &f : checkasm::families())
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
    // Every table of lumo_dsp_t has its checker.
    for (const char *want : {"ipred", "mc", "dist", "deblock", "residual", "transform+quant", "cdef", "lr",
                             "palnn", "analysis", "vmaf", "cuva", "tf"})
        EXPECT_TRUE(names.count(want)) << want;
}

} // namespace
