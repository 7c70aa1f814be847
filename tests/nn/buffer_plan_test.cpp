#include "nn/buffer_plan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using gestrel::nn::BufferPlan;
using gestrel::nn::split_stages;

TEST(SplitStagesTest, RunsOfXnnpackStepsShareAStageAndOwnKernelsStandAlone) {
    struct Case {
        std::vector<bool> xnn;
        bool profile;
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {{}, false, {}},
        {{true, true, true}, false, {0, 0, 0}},
        {{true, true, false, true, true}, false, {0, 0, 1, 2, 2}},
        {{false, false, true}, false, {0, 1, 2}},
        {{false, true, true, false}, false, {0, 1, 1, 2}},
        {{true, true, false, true}, true, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_stages(c.xnn, c.profile), c.want);
}

// Which buffer each value got, as an index into `storage`.
std::map<int, std::size_t> slots(const std::map<int, float*>& buffers, const std::vector<std::vector<float>>& storage) {
    std::map<int, std::size_t> out;
    for (const auto& [v, p] : buffers)
        for (std::size_t k = 0; k < storage.size(); ++k)
            if (storage[k].data() == p) out[v] = k;
    return out;
}

TEST(BufferPlanTest, ValuesShareBuffersOnlyWhenTheirLifetimesDoNotMeet) {
    BufferPlan plan;
    plan.shared(1, 100, 0, 1);  // stages 0..1
    plan.shared(2, 50, 1, 2);   // meets 1 at stage 1
    plan.shared(3, 80, 2, 3);   // after 1 is released: takes its buffer
    plan.shared(4, 10, 3, 3);   // after 2 is released: takes its buffer
    std::vector<std::vector<float>> storage;
    const auto buffers = plan.allocate(4, 2, storage);
    ASSERT_EQ(buffers.size(), 4u);
    const auto slot = slots(buffers, storage);
    ASSERT_EQ(slot.size(), 4u);
    EXPECT_NE(slot.at(1), slot.at(2));
    EXPECT_EQ(slot.at(3), slot.at(1));
    EXPECT_EQ(slot.at(4), slot.at(2));
    EXPECT_EQ(storage.size(), 2u);
    // Each buffer holds the largest value it serves, plus the extra floats.
    EXPECT_EQ(storage[slot.at(1)].size(), 102u);
    EXPECT_EQ(storage[slot.at(2)].size(), 52u);
}

TEST(BufferPlanTest, DedicatedValuesKeepTheirOwnBuffers) {
    BufferPlan plan;
    plan.dedicated(7, 20);
    plan.shared(7, 20, 0, 0);  // also asked for as shared: stays dedicated
    plan.shared(1, 30, 0, 0);
    plan.shared(2, 30, 1, 1);  // may take 1's buffer, never 7's
    plan.dedicated(8, 5);
    std::vector<std::vector<float>> storage;
    const auto slot = slots(plan.allocate(2, 0, storage), storage);
    ASSERT_EQ(slot.size(), 4u);
    EXPECT_NE(slot.at(7), slot.at(8));
    for (int v : {1, 2}) {
        EXPECT_NE(slot.at(v), slot.at(7));
        EXPECT_NE(slot.at(v), slot.at(8));
    }
    EXPECT_EQ(slot.at(2), slot.at(1));
    EXPECT_EQ(storage[slot.at(7)].size(), 20u);
    EXPECT_EQ(storage[slot.at(8)].size(), 5u);
}

TEST(BufferPlanTest, TheSmallestFreeBufferThatFitsIsTakenElseTheLargestGrows) {
    BufferPlan plan;
    plan.shared(1, 100, 0, 0);
    plan.shared(2, 40, 0, 0);
    plan.shared(3, 30, 1, 1);   // both free: the 40 fits best
    plan.shared(4, 90, 1, 1);   // the 100 is left
    plan.shared(5, 500, 2, 2);  // none fits: the largest (100) grows
    std::vector<std::vector<float>> storage;
    const auto slot = slots(plan.allocate(3, 0, storage), storage);
    ASSERT_EQ(slot.size(), 5u);
    EXPECT_EQ(slot.at(3), slot.at(2));
    EXPECT_EQ(slot.at(4), slot.at(1));
    EXPECT_EQ(slot.at(5), slot.at(1));
    EXPECT_EQ(storage.size(), 2u);
    EXPECT_EQ(storage[slot.at(1)].size(), 500u);
    for (const auto& s : storage)
        for (float f : s) ASSERT_EQ(f, 0.0f);
}

}  // namespace
