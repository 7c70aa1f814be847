// The shipped body modes end to end: the replay harness runs the whole program on body recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/body_replay_support.hpp"

namespace gestrel::test {
namespace {

class BodyReplayTest : public testing::Test {
protected:
    void SetUp() override {
        if (!body_models_present()) GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
        // The recordings are portrait: a camera frame of their shape keeps the feet in view.
        data.set("general/camera/camera_w", 720);
        data.set("general/camera/camera_h", 1280);
    }
    ReplayData data;
};

TEST_F(BodyReplayTest, SquatsClipCountsEachSquatAsOneSpacePress) {
    const Replay replay =
        run_replay("--video", fixtures_dir() / "body" / "tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4",
                   "body_exercise", data);
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), 65u);
    // The person is found on every frame, with 33 landmarks inside the frame.
    std::size_t with_body = 0;
    for (const Json& frame : replay.frames) {
        if (!frame.contains("body")) continue;
        ++with_body;
        ASSERT_EQ(frame["body"]["landmarks"].size(), 33u);
        for (const Json& lm : frame["body"]["landmarks"]) {
            EXPECT_GT(lm[0].get<double>(), -0.05);
            EXPECT_LT(lm[0].get<double>(), 1.05);
        }
    }
    EXPECT_EQ(with_body, replay.frames.size());
    // Two full squats and a third that reaches the bottom before the clip ends; the arms never go up.
    const auto count = presses(keys(replay));
    EXPECT_EQ(count.count(0x39) ? count.at(0x39) : 0, 3);  // space
    EXPECT_EQ(count.count(0x12), 0u);                      // e
}

}  // namespace
}  // namespace gestrel::test
