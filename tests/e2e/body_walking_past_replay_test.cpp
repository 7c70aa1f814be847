// People walking past the camera, in the exercise counter and the walking mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/body_replay_support.hpp"

namespace gestrel::test {
namespace {

// People walking past do not exercise: the exercise counter counts nothing and keeps its mode (the
// walking mode is the next test's).
TEST(BodyReplayWalkingPast, TheExerciseCounterCountsNothing) {
    if (!body_models_present()) GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    ReplayData data;
    data.set("general/camera/camera_w", 480);
    data.set("general/camera/camera_h", 270);
    const Replay replay =
        run_replay("--video", fixtures_dir() / "body" / "sports2d_woman_walking_past_f70-199_10fps_480x270.mp4",
                   "body_exercise", data);
    ASSERT_EQ(replay.exit_status, 0);
    EXPECT_TRUE(presses(keys(replay)).empty());
    EXPECT_EQ(replay.summary["mode_at_stop"], "body_exercise") << "the mode changed on its own";
}

// A camera high on the wall: a man walks away from it to a table, stands there, turns and walks out. Seen
// from above his legs look short, which the pose samples alone take for the bottom of a squat; his legs
// never bend, so neither exercise counter counts, and with the bend and rise switched off they do, so the
// clip does test it.
TEST(BodyReplayWalkingPast, AManWalkingAwayFromACameraHighOnTheWallIsNoSquat) {
    if (!body_models_present()) GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    const auto space_presses = [](const char* mode, const Json& bend_and_rise_states) {
        ReplayData data;
        data.set("general/camera/camera_w", 384);
        data.set("general/camera/camera_h", 216);
        data.set("modules/body/bend_and_rise_states", bend_and_rise_states);
        const Replay replay = run_replay(
            "--video", fixtures_dir() / "body" / "intel_room_walking_f1240-1393_10fps_384x216.mp4", mode, data);
        EXPECT_EQ(replay.exit_status, 0);
        EXPECT_EQ(replay.summary["mode_at_stop"], mode) << "the mode changed on its own";
        const auto count = presses(keys(replay));
        EXPECT_EQ(count.size(), count.count(0x39)) << "only the squat's key could have been pressed";
        return count.count(0x39) ? count.at(0x39) : 0;
    };
    for (const auto& [mode, state] : std::vector<std::pair<const char*, const char*>>{
             {"body_exercise", "squat_down"}, {"body_equipment", "band_squat_down"}}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(space_presses(mode, Json::array({state})), 0);
        EXPECT_GT(space_presses(mode, Json::array()), 0);
    }
}

// In the walking mode, with the walking circles put on her path (her wrists and nose pass through them):
// walking past is not playing: no circle is hit, no step counted, no key pressed. The same replay with the passing
// check switched off hits the circles, so the clip does test it.
TEST(BodyReplayWalkingPast, TheirPathThroughTheWalkingCirclesHitsNone) {
    if (!body_models_present()) GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    const auto circle_gestures = [](double passing_speed) {
        ReplayData data;
        data.set("general/camera/camera_w", 480);
        data.set("general/camera/camera_h", 270);
        data.set("body_gestures/extremity_triggers/left_walking/coordinates", Json::array({220, 190}));
        data.set("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({300, 150}));
        data.set("body_gestures/extremity_triggers/right_walking/coordinates", Json::array({400, 195}));
        data.set("modules/body/passing_speed", passing_speed);
        const Replay replay =
            run_replay("--video", fixtures_dir() / "body" / "sports2d_woman_walking_past_f70-199_10fps_480x270.mp4",
                       "body_walking", data);
        EXPECT_EQ(replay.exit_status, 0);
        std::vector<std::string> started;
        for (const Json& frame : replay.frames) {
            for (const Json& g : frame["gestures_started"]) started.push_back(g.get<std::string>());
        }
        EXPECT_TRUE(presses(keys(replay)).empty());
        EXPECT_EQ(replay.summary["mode_at_stop"], "body_walking");
        return started;
    };
    EXPECT_EQ(circle_gestures(1.5), std::vector<std::string>{});
    const auto unchecked = circle_gestures(0.0);
    EXPECT_NE(std::find(unchecked.begin(), unchecked.end(), "extremity_left_walking:body"), unchecked.end());
    EXPECT_NE(std::find(unchecked.begin(), unchecked.end(), "extremity_up_walking:body"), unchecked.end());
}

}  // namespace
}  // namespace gestrel::test
