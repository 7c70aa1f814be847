// The program on a hand recording with the real X11 desktop back end: the pointer of the display moves.
#include <gtest/gtest.h>

#include <algorithm>
// Xlib's macros (None, Bool) must come after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// A held pinch presses the left button on the display; the replay is then ended before the pinch ends,
// by SIGKILL (which it cannot catch) or by a SIGTERM and a SIGINT at once (the second ends it at once,
// while the first waits for a main loop that is blocked writing its output). Nothing may stay held: once every
// process the replay left has ended, the button is up.
TEST(HandReplayX11, AReplayKilledWhileAPinchHoldsTheButtonLeavesNothingHeld) {
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    const auto left_down = [&] {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned int mask = 0;
        XQueryPointer(probe, DefaultRootWindow(probe), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return (mask & Button1Mask) != 0;
    };
    ASSERT_FALSE(left_down());
    // The pinch for ten seconds: the replay cannot reach its end before it is killed, as it waits for
    // its output to be read.
    const fs::path frames = fs::temp_directory_path() / ("gestrel_killed_pinch_" + std::to_string(getpid()));
    fs::remove_all(frames);
    fs::create_directories(frames);
    const fs::path still = frames / "frame_000.png";
    fs::copy_file(fixtures_dir() / "hand" / "hagrid_crop_ok_pinch_circle.png", still);
    for (int i = 1; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d.png", i);
        fs::create_symlink(still, frames / name);
    }
    struct End {
        const char* how;
        std::vector<int> signals;
    };
    const End ends[] = {{"SIGKILL", {SIGKILL}}, {"SIGTERM then SIGINT", {SIGTERM, SIGINT}}};
    for (const End& end : ends) {
        SCOPED_TRACE(end.how);
        ReplayData data;
        data.set("general/show_welcome_msg", false);
        // Whatever the replay leaves behind becomes our child, so that its end can be waited for.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        fcntl(out[1], F_SETPIPE_SZ, 4096);  // the smallest: the replay waits soon after its reader stops
        const std::string bin = GESTREL_REPLAY_BIN, dir = frames.string(), data_dir = data.dir.path().string();
        const pid_t replay = fork();
        ASSERT_GE(replay, 0);
        if (replay == 0) {
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(bin.c_str(), bin.c_str(), "--images", dir.c_str(), "--data", data_dir.c_str(), "--mode", "hand_mouse",
                  "--fps", "30", "--desktop", "x11", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        ASSERT_NE(lines, nullptr);
        int frames_read = 0;
        bool pressed = false;
        char line[1 << 16];
        while (!pressed && fgets(line, sizeof line, lines) != nullptr) {
            ++frames_read;
            pressed = left_down();
        }
        for (const int sig : end.signals) kill(replay, sig);
        fclose(lines);
        int status = 0;
        ASSERT_EQ(waitpid(replay, &status, 0), replay);
        int left_status = 0;
        while (waitpid(-1, &left_status, 0) > 0 || errno == EINTR) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        // Ended by the signal, or by the stop of whichever of the signals it took first.
        const bool by_a_signal_sent = std::any_of(end.signals.begin(), end.signals.end(), [&](int sig) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig;
        });
        EXPECT_TRUE(WIFSIGNALED(status) || by_a_signal_sent) << status;
        EXPECT_TRUE(pressed) << "the pinch never pressed the button (" << frames_read << " frames)";
        EXPECT_FALSE(left_down()) << "the left button stayed down after the replay ended";
        XTestFakeButtonEvent(probe, 1, False, CurrentTime);
        XSync(probe, False);
    }
    fs::remove_all(frames);
    XCloseDisplay(probe);
}

}  // namespace
}  // namespace gestrel::test
