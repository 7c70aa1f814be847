// The program on a hand recording with the real X11 desktop back end: the pointer of the display moves.
#include <gtest/gtest.h>

#include <set>

#include "hand_replay_support.hpp"
#include "support/child_process.hpp"

namespace gestrel::test {
namespace {

TEST(HandReplayX11, PalmMovesTheRealPointer) {
    ReplayData data;
    data.set("general/show_welcome_msg", false);  // a real dialog would wait for a click
    const fs::path video = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";
    const Replay replay = run_replay("--video", video, "hand_mouse", data, "--desktop x11");
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_FALSE(replay.frames.empty());
    std::set<std::pair<int, int>> positions;
    int frames_moving = 0;
    for (const Json& frame : replay.frames) {
        positions.emplace(frame["cursor"][0].get<int>(), frame["cursor"][1].get<int>());
        if (frame["events_started"].size() + frame["events_ended"].size() > 0 || !frame["hands"].empty())
            ++frames_moving;
        EXPECT_TRUE(frame["desktop"].empty());  // nothing recorded: the calls went to the display
    }
    const Json& first = replay.frames.front()["cursor"];
    EXPECT_GE(positions.size(), 5u) << "the pointer hardly moved";
    // The signer's hand is at the mouth, high in the image: the pointer leaves the screen centre upwards.
    int highest = first[1].get<int>();
    for (const auto& p : positions) highest = std::min(highest, p.second);
    EXPECT_LT(highest, first[1].get<int>() - 200);
    EXPECT_GT(frames_moving, 0);
}

// The shipped settings ask for the first-run box; on a real display it would wait for a click, so
// the harness switches it off in its copy unless asked to show it.
TEST(HandReplayX11, FirstRunBoxDoesNotHoldTheHarness) {
    ReplayData data;
    data.set("general/show_welcome_msg", true);
    const fs::path video = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";
    ChildProcess replay({GESTREL_REPLAY_BIN, "--video", video.string(), "--data", data.dir.path().string(),
                         "--max-frames", "2", "--no-frames", "--desktop", "x11"},
                        fs::temp_directory_path());
    EXPECT_EQ(replay.wait(std::chrono::seconds(120)), 0) << replay.err();
    EXPECT_NE(replay.out().find("\"summary\""), std::string::npos);
}

}  // namespace
}  // namespace gestrel::test
