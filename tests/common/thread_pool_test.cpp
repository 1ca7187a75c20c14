// Thread pool scheduling: queues, priorities, chained stages and failures.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_pool.h"

namespace {

// A test-side recorder; the pool itself uses no atomics, the tests only observe it.
struct recorder_t {
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::condition_variable gate_cv;
    bool gate_open = false;
};
recorder_t *g_rec;

int run_record(lumo_job_t *job, void *)
{
    std::lock_guard<std::mutex> lock(g_rec->m);
    g_rec->order.push_back(job->i_arg0);
    g_rec->threads.push_back(std::this_thread::get_id());
    return 0;
}

int run_gate(lumo_job_t *job, void *)
{
    std::unique_lock<std::mutex> lock(g_rec->m);
    g_rec->gate_cv.wait(lock, [] { return g_rec->gate_open; });
    return 0;
}

void open_gate()
{
    {
        std::lock_guard<std::mutex> lock(g_rec->m);
        g_rec->gate_open = true;
    }
    g_rec->gate_cv.notify_all();
}

struct ThreadPoolTest : ::testing::Test {
    recorder_t rec;
    std::unique_ptr<lumo_thread_pool_t> pool{new lumo_thread_pool_t{}};
    void SetUp() override { g_rec = &rec; }
};

lumo_job_t pic_job(int kind, int tag, lumo_job_sync_t *sync)
{
    lumo_job_t j{};
    j.i_kind = kind;
    j.i_arg0 = tag;
    j.p_sync = sync;
    return j;
}

TEST_F(ThreadPoolTest, EveryJobRunsOnceAndWaitersWake)
{
    for (int threads : {1, 2, 8}) {
        rec.order.clear();
        lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
        for (auto &k : kinds)
            k.run = run_record;
        ASSERT_EQ(0, lumo_pool_open(pool.get(), threads, kinds, nullptr));
        constexpr int kJobs = 200;
        std::vector<lumo_job_sync_t> syncs(kJobs);
        std::vector<lumo_job_t> jobs(kJobs);
        for (int i = 0; i < kJobs; i++) {
            jobs[i] = pic_job(LUMO_JOB_PIC_PREP + i % 4, i, &syncs[i]);
            lumo_pool_post(pool.get(), &jobs[i]);
        }
        for (int i = kJobs - 1; i >= 0; i--)
            lumo_job_wait(&jobs[i]);
        lumo_pool_close(pool.get());
        std::vector<int> seen(kJobs, 0);
        for (int tag : rec.order)
            seen[tag]++;
        for (int i = 0; i < kJobs; i++)
            EXPECT_EQ(1, seen[i]) << "job " << i << " with " << threads << " threads";
    }
}

TEST_F(ThreadPoolTest, PriorityQueueGoesFirstInPostingOrder)
{
    lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
    for (auto &k : kinds)
        k.run = run_record;
    kinds[LUMO_JOB_PIC_PREP].run = run_gate;
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 1, kinds, nullptr));
    lumo_job_sync_t sync[8];
    lumo_job_t gate = pic_job(LUMO_JOB_PIC_PREP, -1, &sync[0]);
    lumo_pool_post(pool.get(), &gate);
    // Normal: analysis, filter, and superblock jobs of levels 2 and above.
    // Priority: input copies, superblock jobs of levels 0 and 1.
    lumo_job_t jobs[] = {
        pic_job(LUMO_JOB_PIC_ANALYSE, 10, &sync[1]), pic_job(LUMO_JOB_PIC_COPY, 1, &sync[2]),
        pic_job(LUMO_JOB_SB_ENCODE, 11, nullptr),    pic_job(LUMO_JOB_SB_FILTER, 2, nullptr),
        pic_job(LUMO_JOB_PIC_TFILTER, 12, &sync[3]), pic_job(LUMO_JOB_PIC_COPY, 3, &sync[4])};
    jobs[2].i_level = 2;
    jobs[3].i_level = 1;
    for (auto &j : jobs)
        lumo_pool_post(pool.get(), &j);
    open_gate();
    lumo_pool_close(pool.get()); // drains the queues before the workers end
    EXPECT_EQ((std::vector<int>{1, 2, 3, 10, 11, 12}), rec.order);
    EXPECT_EQ(LUMO_JOB_IDLE, jobs[2].i_state) << "an encode stage leaves its job reusable";
    EXPECT_EQ(LUMO_JOB_DONE, jobs[3].i_state);
}

lumo_job_t g_filter_job;
lumo_job_t *encode_done_chains_filter(lumo_job_t *job)
{
    g_filter_job = {};
    g_filter_job.i_kind = LUMO_JOB_SB_FILTER;
    g_filter_job.i_arg0 = job->i_arg0 + 100;
    return &g_filter_job;
}

TEST_F(ThreadPoolTest, CompletionChainsTheNextStageOnTheSameWorker)
{
    lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
    for (auto &k : kinds)
        k.run = run_record;
    kinds[LUMO_JOB_SB_ENCODE].done = encode_done_chains_filter;
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 4, kinds, nullptr));
    lumo_job_t enc = pic_job(LUMO_JOB_SB_ENCODE, 7, nullptr);
    lumo_pool_post(pool.get(), &enc);
    lumo_pool_close(pool.get());
    ASSERT_EQ((std::vector<int>{7, 107}), rec.order);
    EXPECT_EQ(rec.threads[0], rec.threads[1]);
    EXPECT_EQ(LUMO_JOB_DONE, g_filter_job.i_state);
}

int run_fail(lumo_job_t *job, void *)
{
    run_record(job, nullptr);
    return job->i_arg0 == 3 ? -1 : 0;
}

int bind_fail_on_tag(void *, lumo_job_t *job)
{
    return job->i_arg0 == 99;
}

TEST_F(ThreadPoolTest, StageFailuresAreReportedAndSchedulingContinues)
{
    lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
    for (auto &k : kinds)
        k.run = run_fail;
    lumo_worker_hooks_t hooks{};
    hooks.bind = bind_fail_on_tag;
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 2, kinds, &hooks));
    lumo_job_t jobs[] = {pic_job(LUMO_JOB_SB_ENCODE, 3, nullptr), pic_job(LUMO_JOB_SB_ENCODE, 99, nullptr),
                         pic_job(LUMO_JOB_SB_ENCODE, 4, nullptr), pic_job(LUMO_JOB_SB_ENCODE, 5, nullptr)};
    jobs[0].i_poc = 12;
    jobs[0].i_arg1 = 6;
    testing::internal::CaptureStderr();
    for (auto &j : jobs)
        lumo_pool_post(pool.get(), &j);
    lumo_pool_close(pool.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Encoding thread fails at (poc 12 x 3 y 6)\n"));
    EXPECT_NE(std::string::npos, err.find("thread_data init fail!\n"));
    std::vector<int> ran = rec.order;
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ((std::vector<int>{3, 4, 5}), ran) << "a failed bind runs nothing, the other worker carries on";
}

struct counted_t {
    int created = 0, destroyed = 0;
    std::mutex m;
};
void *create_worker(void *opaque, int index)
{
    auto *c = static_cast<counted_t *>(opaque);
    std::lock_guard<std::mutex> lock(c->m);
    c->created++;
    return index == 2 ? nullptr : new int(index);
}
void *create_worker_ok(void *opaque, int index)
{
    auto *c = static_cast<counted_t *>(opaque);
    std::lock_guard<std::mutex> lock(c->m);
    c->created++;
    return new int(index);
}
void destroy_worker(void *opaque, void *w)
{
    auto *c = static_cast<counted_t *>(opaque);
    std::lock_guard<std::mutex> lock(c->m);
    c->destroyed++;
    delete static_cast<int *>(w);
}

TEST_F(ThreadPoolTest, FailedWorkerContextClosesThePoolCleanly)
{
    lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
    for (auto &k : kinds)
        k.run = run_record;
    counted_t c;
    lumo_worker_hooks_t hooks{create_worker, destroy_worker, nullptr, &c};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, lumo_pool_open(pool.get(), 4, kinds, &hooks));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("thread_data init fail!\n"));
    EXPECT_EQ(3, c.created);
    EXPECT_EQ(2, c.destroyed);
    lumo_pool_close(pool.get()); // a second close is harmless
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A thread that cannot start (here: no address space left for its stack) throws from std::thread;
// the pool reports the failure instead, having joined the threads that started and released
// every worker context. In a child process, whose address space is capped.
TEST(ThreadPoolStart, ThreadThatCannotStartFailsTheOpen)
{
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        if (pages <= 0)
            _exit(10);
        const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(64) << 20);
        const rlimit r{cap, cap};
        if (setrlimit(RLIMIT_AS, &r))
            _exit(11);
        lumo_job_kind_t kinds[LUMO_JOB_KINDS] = {};
        for (auto &k : kinds)
            k.run = run_record;
        counted_t c;
        lumo_worker_hooks_t hooks{create_worker_ok, destroy_worker, nullptr, &c};
        lumo_thread_pool_t *pool = new lumo_thread_pool_t{};
        const int opened = lumo_pool_open(pool, 256, kinds, &hooks); // 256 stacks do not fit in 64 MiB
        _exit(opened != -1 ? 12 : c.created != c.destroyed ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: an exception left the pool";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
