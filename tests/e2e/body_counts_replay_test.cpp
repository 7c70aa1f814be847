// Exercise counting on real clips of people who are not among the pose samples' sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/body_replay_support.hpp"

namespace gestrel::test {
namespace {

// Real clips of other people, none of them among the pose samples' sources: the presses of each key,
// counted by eye, and no mode change of its own.
TEST(BodyReplayCounts, RealClipsCountWhatPeopleDoAndNothingWhenTheyDoNotExercise) {
    if (!body_models_present()) GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    struct Case {
        const char* clip;
        int width, height;
        const char* mode;
        std::map<unsigned, int> presses;  // scan code -> presses counted by eye
    };
    constexpr unsigned space = 0x39, e = 0x12;
    const std::vector<Case> cases{
        // Three-quarter view, hands at the chest and arms forward: 2 squats, no arms raise.
        {"pexels6980032_woman_threequarter_squats_arms_forward_f0-255_10fps_190x360.mp4",
         190,
         360,
         "body_exercise",
         {{space, 2}}},
        // Two jumping jacks: two raises of both arms; the legs apart are no squat.
        {"sports2d_man_2_jumping_jacks_f0-79_crop_15fps_412x360.mp4", 412, 360, "body_exercise", {{e, 2}}},
        // Balancing on one leg, swinging a leg and the arms: no exercise.
        {"pose2sim_man_one_leg_balance_20fps_202x360.mp4", 202, 360, "body_exercise", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " in " + c.mode);
        ReplayData data;
        data.set("general/camera/camera_w", c.width);
        data.set("general/camera/camera_h", c.height);
        const Replay replay = run_replay("--video", fixtures_dir() / "body" / c.clip, c.mode, data);
        ASSERT_EQ(replay.exit_status, 0);
        EXPECT_EQ(presses(keys(replay)), c.presses);
        EXPECT_EQ(replay.summary["mode_at_stop"], c.mode) << "the mode changed on its own";
    }
}

}  // namespace
}  // namespace gestrel::test
