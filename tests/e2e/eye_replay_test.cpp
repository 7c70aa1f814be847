// The eye modes end to end: the whole program on face recordings through the replay harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "e2e/hand_replay_support.hpp"

namespace gestrel::test {
namespace {

fs::path face_video(const char* name) { return fixtures_dir() / "head" / name; }

TEST(EyeReplay, GazeMovesThePointerToWhereTheFaceLooks) {
    ReplayData data;
    const Replay r = run_replay("--video", face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4"), "eye_gaze",
                                data, "--max-frames 40");
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.frames.size(), 40u);
    int with_eye = 0;
    std::set<std::pair<int, int>> cursor_positions;
    for (const Json& f : r.frames) {
        if (f.contains("eye")) {
            ++with_eye;
            const Json& box = f["eye"]["face_box"];
            EXPECT_LT(box[0].get<double>(), box[2].get<double>());
            EXPECT_LT(box[1].get<double>(), box[3].get<double>());
            // The face is in the middle of the 480 x 480 recording.
            EXPECT_GT(box[0].get<double>() + box[2].get<double>(), 2 * 140.0);
            EXPECT_LT(box[0].get<double>() + box[2].get<double>(), 2 * 340.0);
            ASSERT_EQ(f["eye"]["gaze"].size(), 3u);
            ASSERT_EQ(f["eye"]["nose3d"].size(), 3u);
        }
        for (const Json& call : f["desktop"]) {
            if (call["call"] == "set_cursor_pos")
                cursor_positions.insert({call["args"]["x"].get<int>(), call["args"]["y"].get<int>()});
        }
    }
    EXPECT_GE(with_eye, 35) << "the face is found in nearly every frame";
    EXPECT_GE(cursor_positions.size(), 5u) << "the gaze moves the pointer";
}

// The man on the recording opens his mouth and never looks where the panels say: the four measurements
// give a box with left and right swapped (x 0.524 to 0.504) and 0.04 of the screen high, which used to
// be saved and steer the grid mode. It is refused, and the shipped box and switch stay.
TEST(EyeReplay, ACalibrationByAFaceThatDoesNotFollowThePanelsIsRefused) {
    ReplayData data;
    data.set("handlers/eye_cal_switch/enable", false);
    data.set("handlers/eye_mode_switch/enable", true);
    // The grid mode alone: the hand switches of the shipped mode would react to whatever the hand model
    // makes of a face-only recording.
    {
        std::ifstream in(data.dir / "mode_controller.json");
        Json modes = Json::parse(in);
        modes["modes"]["eye_grid"] = Json::array({"eye_grid_move"});
        std::ofstream(data.dir / "mode_controller.json") << modes.dump(4);
    }
    // 216 frames at 8 per second: 27 seconds of recording, enough for the 22 seconds of a calibration.
    const Replay r = run_replay("--video", face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4"), "eye_grid",
                                data, "--fps 8");
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.frames.size(), 216u);
    const Json& saved = r.summary["eye_calibration"];
    EXPECT_EQ(saved["calibrated"], false) << "refused: the grid mode calibrates again";
    EXPECT_EQ(saved["box"], Json::array({0.35, 0.65, 0.35, 0.65})) << "the shipped box is kept";
    for (const Json& f : r.frames) {
        for (const Json& call : f["desktop"]) {
            EXPECT_NE(call["call"], "set_cursor_pos") << "frame " << f["frame"] << ": no step of the pointer";
            EXPECT_NE(call["call"], "send_input") << "frame " << f["frame"];
        }
    }
}

}  // namespace
}  // namespace gestrel::test
