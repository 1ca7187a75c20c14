// Every stored reader input (tests/ratecontrol/fixtures): the fuzz bodies run over it, and a file
// named ok_* is accepted while bad_* is refused. Inputs a fuzzer found are stored as crash_*.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/rc_fuzz_bodies.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> fixtures(const char *sub)
{
    const char *root = std::getenv("LUMO_SOURCE_DIR");
    std::vector<fs::path> out;
    if (!root)
        return out;
    for (const auto &e : fs::directory_iterator(fs::path(root) / "tests/ratecontrol/fixtures" / sub))
        out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches the prefix only at position 0 of the file name, so the fixture directory's own path
// never affects which expectation applies.
bool starts(const fs::path &p, const char *prefix)
{
    return p.filename().string().rfind(prefix, 0) == 0;
}

TEST(RcFixtures, StatisticsFiles)
{
    const auto files = fixtures("stat");
    if (files.empty())
        GTEST_SKIP() << "LUMO_SOURCE_DIR not set";
    const lumo_rc_stat_cfg_t cfg = {352, 288, 30, 1, 128, 15, 5};
    for (const fs::path &p : files) {
        SCOPED_TRACE(p.filename().string());
        const std::string data = slurp(p);
        // The fuzz body runs on every file's raw bytes before any expectation, so crash_* files,
        // which match neither prefix, are checked only for running through it.
        lumo_fuzz_rc_stat(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        const std::string name = p.string();
        const char *names[] = {name.c_str()};
        lumo_rc_log_t log;
        // Stderr is captured around the load so an ok_ failure can print the reader's message and
        // a bad_ refusal can be required to report something.
        testing::internal::CaptureStderr();
        const int r = lumo_rc_stat_load(&log, names, 1, &cfg);
        const std::string err = testing::internal::GetCapturedStderr();
        if (starts(p, "ok_")) {
            EXPECT_EQ(r, 0) << err;
            EXPECT_GT(log.i_count, 0);
        } else if (starts(p, "bad_")) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(err, "");
        }
        // Freed after every load, whether it succeeded or was refused.
        lumo_rc_log_free(&log);
    }
}

TEST(RcFixtures, QpAndDeltaQFiles)
{
    const auto files = fixtures("side");
    if (files.empty())
        GTEST_SKIP() << "LUMO_SOURCE_DIR not set";
    for (const fs::path &p : files) {
        SCOPED_TRACE(p.filename().string());
        const std::string data = slurp(p);
        lumo_fuzz_rc_sidefile(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        // Each file is opened both ways: an ok_qp file is only required to succeed as a QP file,
        // an ok_deltaq file only as a delta-q file, and bad_ files must fail both.
        for (int deltaq = 0; deltaq < 2; deltaq++) {
            lumo_rc_qpfile_t q;
            testing::internal::CaptureStderr();
            const int r = deltaq ? lumo_rc_deltaq_open(&q, p.c_str()) : lumo_rc_qpfile_open(&q, p.c_str());
            const std::string err = testing::internal::GetCapturedStderr();
            const bool want_ok = starts(p, deltaq ? "ok_deltaq" : "ok_qp");
            if (want_ok)
                EXPECT_EQ(r, 0) << err;
            else if (starts(p, "bad_"))
                EXPECT_EQ(r, -1);
            // Whatever the prefix, any refusal must name the file in its message.
            if (r != 0)
                EXPECT_NE(err.find(p.filename().string()), std::string::npos) << err;
            // Closed even after a failed open.
            lumo_rc_qpfile_close(&q);
        }
    }
}

} // namespace
