// Thread pool scheduling: queues, priorities, chained stages and failures.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// Kinds as their users would define them: picture jobs (queued normally, or always urgent) and
// superblock-like stages on the worker's context whose levels 0 and 1 are urgent.
const lumo_job_kind_t k_pic = {run_record, nullptr, false, 0};
const lumo_job_kind_t k_pic_urgent = {run_record, nullptr, false, INT_MAX};
const lumo_job_kind_t k_gate = {run_gate, nullptr, false, 0};
const lumo_job_kind_t k_stage = {run_record, nullptr, true, 2};

lumo_job_t pic_job(const lumo_job_kind_t *kind, int tag, lumo_job_sync_t *sync)
{
    lumo_job_t j{};
    j.p_kind = kind;
    j.i_arg0 = tag;
    j.p_sync = sync;
    return j;
}

TEST_F(ThreadPoolTest, EveryJobRunsOnceAndWaitersWake)
{
    for (int threads : {1, 2, 8}) {
        rec.order.clear();
        ASSERT_EQ(0, lumo_pool_open(pool.get(), threads, nullptr));
        constexpr int kJobs = 200;
        std::vector<lumo_job_sync_t> syncs(kJobs);
        std::vector<lumo_job_t> jobs(kJobs);
        for (int i = 0; i < kJobs; i++) {
            jobs[i] = pic_job(i % 2 ? &k_pic : &k_pic_urgent, i, &syncs[i]);
            lumo_pool_post(pool.get(), &jobs[i]);
        }
        for (int i = kJobs - 1; i >= 0; i--) {
            lumo_job_wait(&jobs[i]);
            std::lock_guard<std::mutex> lock(syncs[i].mutex);
            EXPECT_EQ(LUMO_JOB_DONE, jobs[i].i_state);
        }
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
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 1, nullptr));
    lumo_job_sync_t sync[8];
    lumo_job_t gate = pic_job(&k_gate, -1, &sync[0]);
    lumo_pool_post(pool.get(), &gate);
    // Normal: picture jobs of a kind that is never urgent, stages of levels 2 and above.
    // Priority: picture jobs of an always urgent kind, stages of levels 0 and 1.
    lumo_job_t jobs[] = {pic_job(&k_pic, 10, &sync[1]),  pic_job(&k_pic_urgent, 1, &sync[2]),
                         pic_job(&k_stage, 11, nullptr), pic_job(&k_stage, 2, nullptr),
                         pic_job(&k_pic, 12, &sync[3]),  pic_job(&k_pic_urgent, 3, &sync[4])};
    jobs[2].i_level = 2;
    jobs[3].i_level = 1;
    for (auto &j : jobs)
        lumo_pool_post(pool.get(), &j);
    open_gate();
    lumo_pool_close(pool.get()); // drains the queues before the workers end
    EXPECT_EQ((std::vector<int>{1, 2, 3, 10, 11, 12}), rec.order);
}

lumo_job_t g_filter_job;
lumo_job_t *encode_done_chains_filter(lumo_job_t *job)
{
    g_filter_job = {};
    g_filter_job.p_kind = &k_stage;
    g_filter_job.i_arg0 = job->i_arg0 + 100;
    return &g_filter_job;
}
const lumo_job_kind_t k_chaining_stage = {run_record, encode_done_chains_filter, true, 2};

TEST_F(ThreadPoolTest, CompletionChainsTheNextStageOnTheSameWorker)
{
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 4, nullptr));
    lumo_job_t enc = pic_job(&k_chaining_stage, 7, nullptr);
    lumo_pool_post(pool.get(), &enc);
    lumo_pool_close(pool.get());
    ASSERT_EQ((std::vector<int>{7, 107}), rec.order);
    EXPECT_EQ(rec.threads[0], rec.threads[1]);
}

// A picture job posted by a worker (the completion of another job hands it on) while the caller
// already waits for it: the worker's queued and done and the caller's reads meet under the
// picture's sync mutex only (under the thread sanitizer, a state written under the pool mutex is
// reported here).
lumo_job_t *g_second;
lumo_job_t *first_done_posts_second(lumo_job_t *)
{
    return g_second;
}
const lumo_job_kind_t k_hands_on = {run_record, first_done_posts_second, false, 0};

TEST_F(ThreadPoolTest, PictureJobPostedByAWorkerIsAwaited)
{
    for (int round = 0; round < 50; round++) {
        rec.order.clear();
        ASSERT_EQ(0, lumo_pool_open(pool.get(), 2, nullptr));
        lumo_job_sync_t sync[2];
        lumo_job_t first = pic_job(&k_hands_on, 1, &sync[0]), second = pic_job(&k_pic, 2, &sync[1]);
        g_second = &second;
        lumo_pool_post(pool.get(), &first);
        lumo_job_wait(&second);
        lumo_pool_close(pool.get());
        EXPECT_EQ((std::vector<int>{1, 2}), rec.order);
    }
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
    const lumo_job_kind_t k_failing = {run_fail, nullptr, true, 2};
    lumo_worker_hooks_t hooks{};
    hooks.bind = bind_fail_on_tag;
    ASSERT_EQ(0, lumo_pool_open(pool.get(), 2, &hooks));
    lumo_job_t jobs[] = {pic_job(&k_failing, 3, nullptr), pic_job(&k_failing, 99, nullptr),
                         pic_job(&k_failing, 4, nullptr), pic_job(&k_failing, 5, nullptr)};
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
    counted_t c;
    lumo_worker_hooks_t hooks{create_worker, destroy_worker, nullptr, &c};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, lumo_pool_open(pool.get(), 4, &hooks));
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
        counted_t c;
        lumo_worker_hooks_t hooks{create_worker_ok, destroy_worker, nullptr, &c};
        lumo_thread_pool_t *pool = new lumo_thread_pool_t{};
        const int opened = lumo_pool_open(pool, 256, &hooks); // 256 stacks do not fit in 64 MiB
        _exit(opened != -1 ? 12 : c.created != c.destroyed ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: an exception left the pool";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

} // namespace
