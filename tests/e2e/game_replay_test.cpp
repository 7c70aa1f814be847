// The shipped joystick mode end to end: the whole program on a hand recording with the recording
// desktop moves the virtual controller's stick, presses its buttons and leaves everything at rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "video_pictures.hpp"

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
    // The stick: a right hand rising from the side and opening, palm up and tilted. The buttons: the
    // raised fist nodding, mirrored so that it is a left hand (the "fist" gesture of button A).
    struct Clip {
        const char* video;
        bool mirrored, moves_stick, presses_button;
    };
    const fs::path work = fs::temp_directory_path() / ("gestrel_game_" + std::to_string(::getpid()));
    for (const Clip& clip : {Clip{"mediapipe_open_hand_palm_up_reaching_640x360.mp4", false, true, false},
                             Clip{"asl_yes_raised_fist_nodding_640x480.mkv", true, false, true}}) {
        SCOPED_TRACE(clip.video);
        ReplayData data;
        const fs::path video = fixtures_dir() / "hand" / clip.video;
        const Replay replay = clip.mirrored ? run_replay("--images", mirrored_pictures(video, work), "joystick", data)
                                            : run_replay("--video", video, "joystick", data);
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
        if (clip.moves_stick) {
            EXPECT_TRUE(stick_moved) << "the tilted open hand never moved the stick";
        }
        if (clip.presses_button) {
            EXPECT_TRUE(button_pressed) << "no gesture pressed a button";
        }
        const std::vector<Json> at_stop = controller_reports(replay.summary["shutdown_desktop"]);
        ASSERT_FALSE(at_stop.empty()) << "stopping sent nothing although the controller was not at rest";
        for (const char* field :
             {"wButtons", "bLeftTrigger", "bRightTrigger", "sThumbLX", "sThumbLY", "sThumbRX", "sThumbRY"}) {
            EXPECT_EQ(at_stop.back()[field], 0) << field;
        }
    }
    fs::remove_all(work);
}

// Scan codes sent, in order: +code pressed, -code released.
void collect_scan_codes(const Json& calls, std::vector<int>& out) {
    for (const Json& call : calls) {
        if (call["call"] != "send_input") continue;
        for (const Json& input : call["args"]["inputs"]) {
            if (input["type"] != "keyboard") continue;
            const int code = input["wScan"].get<int>();
            out.push_back((input["dwFlags"].get<std::uint32_t>() & platform::KEYEVENTF_KEYUP) ? -code : code);
        }
    }
}

TEST(GameReplay, FirstPersonWalkingModeHoldsTheWalkingKeyAndLetsItGo) {
    // A person lifting one leg: the walking mode holds "w" (scan code 0x11) while the leg is up.
    const fs::path video = fixtures_dir() / "body" / "tfjs_synthetic_person_one_leg_arms_raise_overhead_576x576.mp4";
    ReplayData data;
    const Replay replay = run_replay("--video", video, "fps_walk", data, "--max-frames 30");
    ASSERT_EQ(replay.exit_status, 0);
    std::vector<int> codes;
    for (const Json& frame : replay.frames) collect_scan_codes(frame["desktop"], codes);
    const auto downs = std::count(codes.begin(), codes.end(), 0x11);
    EXPECT_GE(downs, 1) << "walking never pressed w";
    collect_scan_codes(replay.summary["shutdown_desktop"], codes);
    std::map<int, bool> down;
    for (int c : codes) down[std::abs(c)] = c > 0;
    for (const auto& [code, is_down] : down) EXPECT_FALSE(is_down) << "scan code " << code << " left down";
}

}  // namespace
}  // namespace gestrel::test
