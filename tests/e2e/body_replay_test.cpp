// The shipped body modes end to end: the replay harness runs the whole program on body recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/hand_replay_support.hpp"
#include "support/temp_data_dir.hpp"
#include "tools/json.hpp"

namespace gestrel::test {
namespace {

constexpr unsigned kKeyUp = 0x0002;  // KEYEVENTF_KEYUP

// Scan-code key events (scan, up) in order over the calls given.
void collect_keys(const Json& calls, std::vector<std::pair<unsigned, bool>>& out) {
    for (const Json& call : calls) {
        if (call["call"] != "send_input") continue;
        for (const Json& input : call["args"]["inputs"]) {
            if (input["type"] != "keyboard") continue;
            out.emplace_back(input["wScan"].get<unsigned>(), (input["dwFlags"].get<unsigned>() & kKeyUp) != 0);
        }
    }
}

std::vector<std::pair<unsigned, bool>> keys(const Replay& replay) {
    std::vector<std::pair<unsigned, bool>> out;
    for (const Json& frame : replay.frames) collect_keys(frame["desktop"], out);
    collect_keys(replay.summary["shutdown_desktop"], out);
    return out;
}

// Presses per scan code; fails when a key is released while up or left down at the end.
std::map<unsigned, int> presses(const std::vector<std::pair<unsigned, bool>>& events) {
    std::map<unsigned, bool> down;
    std::map<unsigned, int> count;
    for (const auto& [scan, up] : events) {
        if (!up) {
            if (!down[scan]) ++count[scan];
            down[scan] = true;
        } else {
            EXPECT_TRUE(down[scan]) << "key up of " << scan << " while up";
            down[scan] = false;
        }
    }
    for (const auto& [scan, is_down] : down) EXPECT_FALSE(is_down) << "key " << scan << " left down";
    return count;
}

class BodyReplayTest : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(source_data_dir() / "ml_models" / "body" / "pose_landmark_full.tflite")) {
            GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
        }
        // The recordings are portrait: a camera frame of their shape keeps the feet in view.
        data.set("general/camera/camera_w", 720);
        data.set("general/camera/camera_h", 1280);
    }
    ReplayData data;
};

TEST_F(BodyReplayTest, SquatsClipCountsEachSquatAsOneSpacePress) {
    const Replay replay = run_replay("--video", fixtures_dir() / "body" / "tfjs_pexels_woman_squats_frontal_fullbody_720x1280.mp4",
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
    EXPECT_EQ(count.count(0x12), 0u);                         // e
}

// Real clips of other people, none of them among the pose samples' sources: the presses of each key,
// counted by eye, and no mode change of its own.
TEST(BodyReplayCounts, RealClipsCountWhatPeopleDoAndNothingWhenTheyDoNotExercise) {
    if (!std::filesystem::exists(source_data_dir() / "ml_models" / "body" / "pose_landmark_full.tflite")) {
        GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    }
    struct Case {
        const char* clip;
        int width, height;
        const char* mode;
        std::map<unsigned, int> presses;  // scan code -> presses counted by eye
    };
    constexpr unsigned space = 0x39, e = 0x12;
    const std::vector<Case> cases{
        // Three-quarter view, hands at the chest and arms forward: 2 squats, no arms raise.
        {"pexels6980032_woman_threequarter_squats_arms_forward_f0-255_10fps_190x360.mp4", 190, 360, "body_exercise",
         {{space, 2}}},
        // Two jumping jacks: two raises of both arms; the legs apart are no squat.
        {"sports2d_man_2_jumping_jacks_f0-79_crop_15fps_412x360.mp4", 412, 360, "body_exercise", {{e, 2}}},
        // Balancing on one leg, swinging a leg and the arms: no exercise.
        {"pose2sim_man_one_leg_balance_20fps_202x360.mp4", 202, 360, "body_exercise", {}},
        // People walking past: no exercise, no walking on the spot, no walking circle.
        {"sports2d_woman_walking_past_f70-199_10fps_480x270.mp4", 480, 270, "body_exercise", {}},
        {"sports2d_woman_walking_past_f70-199_10fps_480x270.mp4", 480, 270, "body_walking", {}},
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

// A woman walks past; the walking circles are put on her path (her wrists and nose pass through them).
// Walking past is not playing: no circle is hit, no step counted. The same replay with the passing check
// switched off hits the circles, so the clip does test it.
TEST(BodyReplayCounts, PeopleWalkingPastHitNoWalkingCircle) {
    if (!std::filesystem::exists(source_data_dir() / "ml_models" / "body" / "pose_landmark_full.tflite")) {
        GTEST_SKIP() << "body models missing (run tools/fetch_models.sh)";
    }
    const auto circle_gestures = [](double passing_speed) {
        ReplayData data;
        data.set("general/camera/camera_w", 480);
        data.set("general/camera/camera_h", 270);
        data.set("body_gestures/extremity_triggers/left_walking/coordinates", Json::array({220, 190}));
        data.set("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({300, 150}));
        data.set("body_gestures/extremity_triggers/right_walking/coordinates", Json::array({400, 195}));
        data.set("modules/body/passing_speed", passing_speed);
        const Replay replay = run_replay(
            "--video", fixtures_dir() / "body" / "sports2d_woman_walking_past_f70-199_10fps_480x270.mp4", "body_walking", data);
        EXPECT_EQ(replay.exit_status, 0);
        std::vector<std::string> started;
        for (const Json& frame : replay.frames) {
            for (const Json& g : frame["gestures_started"]) started.push_back(g.get<std::string>());
        }
        EXPECT_TRUE(presses(keys(replay)).empty());
        return started;
    };
    EXPECT_EQ(circle_gestures(1.5), std::vector<std::string>{});
    const auto unchecked = circle_gestures(0.0);
    EXPECT_NE(std::find(unchecked.begin(), unchecked.end(), "extremity_left_walking:body"), unchecked.end());
    EXPECT_NE(std::find(unchecked.begin(), unchecked.end(), "extremity_up_walking:body"), unchecked.end());
}

}  // namespace
}  // namespace gestrel::test
