// Runs every registered family checker for every vector level the host offers: a vector-filled
// table must give the plain table's results bit for bit, slot by slot.
#include "checkasm.h"

#include <set>

#include "api/param.h"
#include "dsp/cpu.h"

namespace {

struct Level {
    const char *name;
    uint32_t cpu; // cumulative, as a processor reports them
};

const Level kLevels[] = {
    {"SSSE3", LUMO_CPU_SSSE3},
    {"SSE42", LUMO_CPU_SSSE3 | LUMO_CPU_SSE42},
    {"AVX2", LUMO_CPU_SSSE3 | LUMO_CPU_SSE42 | LUMO_CPU_AVX | LUMO_CPU_AVX2},
};

class Checkasm : public ::testing::TestWithParam<Level> {};

TEST_P(Checkasm, EveryFamilyMatchesPlain)
{
    const uint32_t cpu = GetParam().cpu;
    if ((lumo_cpu_detect() & cpu) != cpu)
        GTEST_SKIP() << "host lacks " << GetParam().name;
    lumo_dsp_t ref, opt;
    lumo_dsp_init(&ref, 0);
    lumo_dsp_init(&opt, cpu);
    ASSERT_FALSE(checkasm::families().empty());
    for (const checkasm::Family &f : checkasm::families()) {
        SCOPED_TRACE(std::string("family ") + f.name + ", level " + GetParam().name);
        f.check(&ref, &opt);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Checkasm, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level> &i) { return std::string(i.param.name); });

// No slot uses the AVX bit alone: with only that bit the table stays plain.
TEST(CheckasmTable, UnsetLevelsLeaveThePlainKernels)
{
    static lumo_dsp_t plain, masked; // static: zeroed padding, so the byte compare is meaningful
    lumo_dsp_init(&plain, 0);
    lumo_dsp_init(&masked, LUMO_CPU_AVX); // no slot uses the AVX bit alone
    EXPECT_EQ(0, memcmp(&plain, &masked, sizeof plain));
}

TEST(CheckasmTable, FamiliesRegisterOnce)
{
    std::set<std::string> names;
    for (const checkasm::Family &f : checkasm::families())
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
    // Every table of lumo_dsp_t has its checker.
    for (const char *want : {"ipred", "mc", "dist", "deblock", "residual", "transform+quant", "cdef", "lr"})
        EXPECT_TRUE(names.count(want)) << want;
}

} // namespace
