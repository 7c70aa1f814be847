#include "core/stage_times.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace gestrel {
namespace {

std::vector<std::string> names(const std::vector<std::pair<std::string, double>>& stages) {
    std::vector<std::string> out;
    for (const auto& [name, ms] : stages) out.push_back(name);
    return out;
}

class StageTimes : public ::testing::Test {
protected:
    void SetUp() override {
        stage_times::enable(true);
        stage_times::take();
    }
    void TearDown() override {
        stage_times::enable(false);
        stage_times::take();
    }
};

TEST_F(StageTimes, OffByDefaultAndWhenTurnedOffNothingIsRecorded) {
    stage_times::enable(false);
    EXPECT_FALSE(stage_times::enabled());
    { const stage_times::Scope stage("model"); }
    EXPECT_TRUE(stage_times::take().empty());
}

TEST_F(StageTimes, EachStageOnceInTheOrderFirstSeenAndTakeClears) {
    for (int frame = 0; frame < 3; ++frame) {
        { const stage_times::Scope stage("crop"); }
        { const stage_times::Scope stage("model"); }
        // A name with the same text from another place is the same stage.
        const std::string copy = "crop";
        { const stage_times::Scope stage(copy.c_str()); }
    }
    const auto got = stage_times::take();
    EXPECT_EQ(names(got), (std::vector<std::string>{"crop", "model"}));
    for (const auto& [name, ms] : got) EXPECT_GE(ms, 0.0) << name;
    EXPECT_TRUE(stage_times::take().empty());
}

// A stage inside another counts to the inner one only: the outer keeps what it spent outside it, so the
// two together never exceed the time around them (counted twice they would be nearly twice that).
TEST_F(StageTimes, AnInnerStageIsNotCountedToTheOuterOne) {
    const auto before = std::chrono::steady_clock::now();
    {
        const stage_times::Scope outer("outer");
        const stage_times::Scope inner("inner");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double around = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    const auto got = stage_times::take();
    ASSERT_EQ(names(got), (std::vector<std::string>{"inner", "outer"}));
    EXPECT_GE(got[0].second, 20.0);
    EXPECT_GE(got[1].second, 0.0);
    EXPECT_LE(got[0].second + got[1].second, around);
}

// Stages on other threads add up with this thread's; a thread's stages never nest in another's.
TEST_F(StageTimes, StagesOnSeveralThreadsAddUp) {
    const stage_times::Scope outer("outer");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            const stage_times::Scope stage("lane");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    }
    for (auto& t : threads) t.join();
    const auto got = stage_times::take();
    ASSERT_EQ(names(got), (std::vector<std::string>{"lane"}));
    EXPECT_GE(got[0].second, 40.0);
}

}  // namespace
}  // namespace gestrel
