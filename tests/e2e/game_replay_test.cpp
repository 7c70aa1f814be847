// The shipped joystick mode end to end: the whole program on a hand recording with the recording
// desktop moves the virtual controller's stick, presses its buttons and leaves everything at rest.
#include <gtest/gtest.h>

#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"

namespace gestrel::test {
namespace {

std::vector<Json> controller_reports(const Json& calls) {
    std::vector<Json> out;
    for (const Json& call : calls) {
        if (call["call"] == "controller_target_update") out.push_back(call["args"]["report"]);
    }
    return out;
}

TEST(GameReplay, JoystickModeMovesTheStickPressesButtonsAndEndsAtRest) {
    // A raised fist nodding: the right hand opens and tilts, the left makes a fist.
    const fs::path video = fixtures_dir() / "hand" / "asl_yes_raised_fist_nodding_640x480.mkv";
    ReplayData data;
    const Replay replay = run_replay("--video", video, "joystick", data);
    ASSERT_EQ(replay.exit_status, 0);
    std::vector<Json> reports;
    for (const Json& frame : replay.frames) {
        for (Json& r : controller_reports(frame["desktop"])) reports.push_back(std::move(r));
    }
    ASSERT_FALSE(reports.empty());
    bool stick_moved = false, button_pressed = false;
    for (const Json& r : reports) {
        stick_moved |= r["sThumbLX"] != 0 || r["sThumbLY"] != 0;
        button_pressed |= r["wButtons"] != 0;
    }
    EXPECT_TRUE(stick_moved) << "the tilted open hand never moved the stick";
    EXPECT_TRUE(button_pressed) << "no gesture pressed a button";
    const std::vector<Json> at_stop = controller_reports(replay.summary["shutdown_desktop"]);
    ASSERT_FALSE(at_stop.empty()) << "stopping sent nothing although the controller was not at rest";
    for (const char* field : {"wButtons", "bLeftTrigger", "bRightTrigger", "sThumbLX", "sThumbLY", "sThumbRX", "sThumbRY"}) {
        EXPECT_EQ(at_stop.back()[field], 0) << field;
    }
}

}  // namespace
}  // namespace gestrel::test
