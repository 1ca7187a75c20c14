// The outside decoders the tests compare against: where to find them, and what a missing one
// means (a visible skip on a developer's machine, a failure on CI, where all are installed).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace lumo_test {

// The shared folder beside the source tree, as CMake found it; LUMO_SHARED_DIR overrides it.
inline std::string shared_dir()
{
    if (const char *e = std::getenv("LUMO_SHARED_DIR"); e && *e)
        return e;
#ifdef LUMO_SHARED_DIR
    return LUMO_SHARED_DIR;
#else
    return "";
#endif
}

// The two-decoder stream checker (dav1d and aomdec agree, and equal a recon file); "" when absent.
inline std::string av1_check_tool()
{
    const std::string dir = shared_dir();
    if (dir.empty())
        return "";
    const std::string tool = dir + "/tools/av1-check";
    return access(tool.c_str(), X_OK) == 0 ? tool : "";
}

// A program found on PATH (names are fixed words of the tests, never outside text).
inline bool have_program(const char *name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline bool have_aomdec()
{
    return have_program("aomdec");
}

// CI sets CI to a non-empty value other than "0" or "false".
inline bool on_ci()
{
    const char *e = std::getenv("CI");
    return e && *e && std::strcmp(e, "0") != 0 && std::strcmp(e, "false") != 0;
}

} // namespace lumo_test

// Ends the test when an oracle is missing: skipped (and so listed by ctest) on a developer's
// machine, failed when CI is set. Placed after the checks that need no oracle, it keeps them.
#define LUMO_NEED_ORACLE(present, what)                                                                      \
    do {                                                                                                     \
        if (!(present)) {                                                                                    \
            if (lumo_test::on_ci())                                                                          \
                FAIL() << (what) << " missing while CI is set";                                              \
            GTEST_SKIP() << (what) << " missing: its check did not run";                                     \
        }                                                                                                    \
    } while (0)
