// Messages: with a callback installed, what would reach standard output or error reaches the
// callback whole, from any thread; other streams are still written; without one, printing resumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

struct Sink {
    std::mutex lock;
    std::string out, err;
};

void collect(void *opaque, int stream, const char *text)
{
    Sink *s = static_cast<Sink *>(opaque);
    std::lock_guard<std::mutex> hold(s->lock);
    (stream == LUMO_LOG_TO_STDOUT ? s->out : s->err) += text;
}

struct Installed {
    Sink sink;
    Installed() { lumo_log_set_sink(collect, &sink); }
    ~Installed() { lumo_log_set_sink(nullptr, nullptr); }
};

TEST(Log, CallbackTakesStandardStreamsOnly)
{
    Installed c;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    lumo_log(stderr, "frame %d refused\n", 7);
    lumo_log(stdout, "%s", "report line\n");
    const std::string long_text(3000, 'x'); // past the formatting buffer
    lumo_log(stderr, "%s!\n", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.sink.err, "frame 7 refused\n" + long_text + "!\n");
    EXPECT_EQ(c.sink.out, "report line\n");

    // A caller's own stream is written, not diverted.
    char buf[64] = {};
    FILE *m = fmemopen(buf, sizeof(buf), "w");
    ASSERT_NE(m, nullptr);
    lumo_log(m, "to the file %d\n", 1);
    std::fclose(m);
    EXPECT_STREQ(buf, "to the file 1\n");
    EXPECT_EQ(c.sink.err.size(), 16 + long_text.size() + 2);
}

TEST(Log, ManyThreadsAndUninstall)
{
    {
        Installed c;
        std::vector<std::thread> t;
        for (int i = 0; i < 4; i++)
            t.emplace_back([i] {
                for (int k = 0; k < 100; k++)
                    lumo_log(stderr, "%d\n", i);
            });
        for (std::thread &x : t)
            x.join();
        EXPECT_EQ(c.sink.err.size(), 4u * 100u * 2u);
    }
    testing::internal::CaptureStderr();
    lumo_log(stderr, "printed again\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "printed again\n");
}

} // namespace
