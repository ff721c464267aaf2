#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Kernels.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One job's report to a StallWatch.
struct Job {
    microseconds length, tail;
};

struct TurnoutCase {
    const char* name;
    int threads;
    std::vector<Job> jobs;
    int active;
};

void PrintTo(const TurnoutCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Job> Repeat(Job job, int times) {
    return std::vector<Job>(static_cast<size_t>(times), job);
}

std::vector<Job> Then(std::vector<Job> a, const std::vector<Job>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Job kStall{milliseconds(3), milliseconds(2)};
const Job kClean{microseconds(900), microseconds(20)};
const int kRun = kernels::StallWatch::kCleanJobsToWake;

class Turnout : public testing::TestWithParam<TurnoutCase> {};

TEST_P(Turnout, FollowsTheStallsOfThePastJobs) {
    kernels::StallWatch watch(GetParam().threads);
    for (const Job& job : GetParam().jobs) watch.AfterJob(job.length, job.tail);
    EXPECT_EQ(watch.Active(), GetParam().active);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, Turnout,
    testing::Values(
        TurnoutCase{"all_take_part_at_first", 8, {}, 8},
        TurnoutCase{"each_stall_parks_one", 8, Repeat(kStall, 3), 5},
        TurnoutCase{"never_below_the_caller", 8, Repeat(kStall, 20), 1},
        // A long tail of a longer job is its last part, not a held thread;
        // a short one is not worth a worker.
        TurnoutCase{"tail_shorter_than_the_rest", 8, Repeat({milliseconds(10), milliseconds(4)}, 5), 8},
        TurnoutCase{"short_tail_of_a_short_job", 8, Repeat({microseconds(150), microseconds(120)}, 5), 8},
        TurnoutCase{"a_clean_run_wakes_one", 8, Then(Repeat(kStall, 4), Repeat(kClean, kRun)), 5},
        TurnoutCase{"clean_runs_wake_all_but_no_more", 8, Then(Repeat(kStall, 4), Repeat(kClean, 10 * kRun)),
                    8},
        TurnoutCase{
            "a_stall_restarts_the_run", 8,
            Then(Then(Repeat(kStall, 2), Repeat(kClean, kRun - 1)), Then({kStall}, Repeat(kClean, kRun - 1))),
            5},
        TurnoutCase{"one_thread", 1, Then(Repeat(kStall, 3), Repeat(kClean, 3 * kRun)), 1}),
    [](const testing::TestParamInfo<TurnoutCase>& info) { return std::string(info.param.name); });

// A pool whose workers are held up in their parts parks some of them, while
// every part of every job still runs exactly once; SetThreads brings them
// all back.
TEST(ThreadPool, HeldUpWorkersAreParkedAndEveryPartStillRuns) {
    kernels::SetThreads(8);
    EXPECT_EQ(kernels::ActiveThreads(), 8);
    const int n = 256;
    bool allRanOnce = true;
    // Jobs until one counts as stalled; on a busy machine a worker may be
    // late to take part, so the bound is time, not a number of jobs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kernels::ActiveThreads() == 8 && std::chrono::steady_clock::now() < giveUp) {
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> runs(n);
        for (std::atomic<int>& r : runs) r.store(0);
        std::atomic<bool> heldOne{false}, waited{false};
        kernels::ParallelFor(n, 1, [&](int b, int e) {
            if (std::this_thread::get_id() == caller) {
                // The caller's first part waits for a worker to take one.
                const auto until = std::chrono::steady_clock::now() + milliseconds(100);
                if (!waited.exchange(true))
                    while (!heldOne.load() && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
            } else if (!heldOne.exchange(true)) {
                // The first part a worker takes stands for one whose thread
                // the system took away.
                std::this_thread::sleep_for(milliseconds(20));
            }
            for (int i = b; i < e; i++) runs[i].fetch_add(1);
        });
        for (const std::atomic<int>& r : runs) allRanOnce = allRanOnce && r.load() == 1;
    }
    EXPECT_TRUE(allRanOnce);
    EXPECT_LT(kernels::ActiveThreads(), 8);

    // Parked workers wake when the pool is set again, and take parts.
    kernels::SetThreads(8);
    EXPECT_EQ(kernels::ActiveThreads(), 8);
    std::vector<int> sums(n, 0);
    kernels::ParallelFor(n, 1, [&](int b, int e) {
        for (int i = b; i < e; i++) sums[i] = 2 * i;
    });
    for (int i = 0; i < n; i++) ASSERT_EQ(sums[i], 2 * i);
    kernels::SetThreads(0);
}

// Roles of unequal length run once each; with one thread in order.
TEST(ThreadPool, RolesRunOnceEachWhateverTheThreads) {
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        kernels::SetThreads(threads);
        std::vector<std::atomic<int>> runs(5);
        for (std::atomic<int>& r : runs) r.store(0);
        std::vector<int> order;
        std::atomic<int> finished{0};
        bool othersRanBeside = false;
        // The first job of a new pool: its workers take part even when they
        // start after it was posted, so role 0 sees the others finish.
        kernels::ParallelRoles(5, [&](int role) {
            if (role == 0 && threads > 1) {
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (finished.load() < 4 && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::yield();
                othersRanBeside = finished.load() == 4;
            }
            runs[role].fetch_add(1);
            finished.fetch_add(1);
            if (threads == 1) order.push_back(role);
        });
        for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_EQ(othersRanBeside, threads > 1);
        if (threads == 1) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        }
        // Roles never count as stalls: every thread still takes part.
        EXPECT_EQ(kernels::ActiveThreads(), threads);
    }
    kernels::SetThreads(0);
}

// A part that throws on a worker (with one thread, on the caller) hands its
// exception to the caller, after every part already running has returned;
// no worker takes a part after its own threw, so at most one part a thread
// runs; the next job of the pool runs whole.
struct ThrowCase {
    const char* name;
    bool roles;
    int threads;
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << c.name;
}

class PartThatThrows : public testing::TestWithParam<ThrowCase> {
  protected:
    void TearDown() override { kernels::SetThreads(0); }
};

TEST_P(PartThatThrows, ReachesTheCallerAndThePoolGoesOn) {
    const int threads = GetParam().threads;
    kernels::SetThreads(threads);
    const int parts = 4 * threads;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    std::atomic<int> ran{0}, running{0};
    auto part = [&] {
        running.fetch_add(1);
        ran.fetch_add(1);
        if (threads > 1 && std::this_thread::get_id() == caller) {
            // The caller's parts wait for a worker to throw.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!thrown.load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            // Parts beside it still run while it waits, and the thrower's
            // exception reaches the pool (its unwinding can take a few
            // milliseconds on a loaded machine, under the sanitizers).
            std::this_thread::sleep_for(milliseconds(50));
            running.fetch_sub(1);
            return;
        }
        thrown.store(true);
        running.fetch_sub(1);
        throw std::bad_alloc();
    };
    if (GetParam().roles)
        EXPECT_THROW(kernels::ParallelRoles(parts, [&](int) { part(); }), std::bad_alloc);
    else
        EXPECT_THROW(kernels::ParallelFor(parts, 1, [&](int, int) { part(); }), std::bad_alloc);
    EXPECT_EQ(running.load(), 0);
    EXPECT_LE(ran.load(), threads);

    std::vector<std::atomic<int>> runs(parts);
    for (std::atomic<int>& r : runs) r.store(0);
    if (GetParam().roles)
        kernels::ParallelRoles(parts, [&](int role) { runs[role].fetch_add(1); });
    else
        kernels::ParallelFor(parts, 1, [&](int b, int e) {
            for (int i = b; i < e; i++) runs[i].fetch_add(1);
        });
    for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PartThatThrows,
    testing::Values(ThrowCase{"parts_one_thread", false, 1}, ThrowCase{"parts_two_threads", false, 2},
                    ThrowCase{"parts_eight_threads", false, 8}, ThrowCase{"roles_one_thread", true, 1},
                    ThrowCase{"roles_eight_threads", true, 8}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return std::string(info.param.name); });

}  // namespace
