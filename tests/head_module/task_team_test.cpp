/*
 * Runs jobs on a task team and checks that every task index runs exactly once, that at least two
 * threads work on a job at the same time, and that an exception thrown by one task comes out of
 * run after the other tasks have finished. Tasks may run on different threads, so they report
 * through atomics, which the assertions read once run has returned.
 */
#include "head_module/task_team.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace gestrel {
namespace {

TEST(TaskTeamTest, EveryTaskRunsOnceInEveryJob) {
    for (const int threads : {1, 2, 4}) {
        face::TaskTeam team(threads);
        EXPECT_EQ(team.threads(), threads);
        for (const int tasks : {0, 1, 3, 30}) {
            for (int job = 0; job < 20; ++job) {
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
                team.run(tasks, [&](int i) { runs[static_cast<std::size_t>(i)]++; });
                int wrong = 0;
                for (const auto& r : runs) wrong += r.load() != 1;
                EXPECT_EQ(wrong, 0) << threads << " threads, " << tasks << " tasks, job " << job;
            }
        }
    }
}

TEST(TaskTeamTest, TheCallerAndTheHelpersShareTheWork) {
    face::TaskTeam team(3);
    std::atomic<int> inside{0}, most{0};
    // Tasks that wait for one another: done only when at least two threads run them at once.
    team.run(3, [&](int) {
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends when this task's count is stored or
        // another task has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gestrel::test::eventually([&] { return most.load() >= 2; });
        --inside;
    });
    EXPECT_GE(most.load(), 2);
}

TEST(TaskTeamTest, ATaskErrorReachesTheCallerAfterTheOtherTasks) {
    face::TaskTeam team(3);
    std::atomic<int> done{0};
    EXPECT_THROW(team.run(10,
                          [&](int i) {
                              if (i == 4) throw std::runtime_error("task 4");
                              ++done;
                          }),
                 std::runtime_error);
    // Ten tasks less the one that throws; the next job's five bring the count to 14.
    EXPECT_EQ(done.load(), 9);
    // The team still works afterwards.
    team.run(5, [&](int) { ++done; });
    EXPECT_EQ(done.load(), 14);
}

}  // namespace
}  // namespace gestrel
