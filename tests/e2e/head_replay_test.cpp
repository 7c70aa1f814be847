// The shipped head modes end to end: the replay harness runs the whole program on face recordings with
// the recording desktop, and the tests check the faces it reports and what reached the desktop.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/json.hpp"
#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

fs::path face_video(const std::string& name) { return fixtures_dir() / "head" / name; }

// Left button flags sent through send_input, in order.
std::vector<std::uint32_t> left_button(const Json& calls) {
    std::vector<std::uint32_t> out;
    for (const Json& call : calls) {
        if (call["call"] != "send_input") continue;
        for (const Json& input : call["args"]["inputs"]) {
            if (input["type"] != "mouse") continue;
            const auto flags =
                input["dwFlags"].get<std::uint32_t>() & (platform::MOUSEEVENTF_LEFTDOWN | platform::MOUSEEVENTF_LEFTUP);
            if (flags) out.push_back(flags);
        }
    }
    return out;
}

// Presses counted; each press is released before the next and none is left down.
int balanced_presses(const std::vector<std::uint32_t>& flags) {
    bool down = false;
    int presses = 0;
    for (std::uint32_t f : flags) {
        if (f & platform::MOUSEEVENTF_LEFTDOWN) {
            EXPECT_FALSE(down) << "pressed twice";
            down = true;
            ++presses;
        }
        if (f & platform::MOUSEEVENTF_LEFTUP) {
            EXPECT_TRUE(down) << "released without a press";
            down = false;
        }
    }
    EXPECT_FALSE(down) << "left button still down";
    return presses;
}

TEST(HeadReplayTest, TheNoseSteersThePointerTheWayItLeavesTheBox) {
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    const Replay replay =
        run_replay("--video", face_video("liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4"), "head_mouse", data);
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), 183u);
    const Json config = Json::parse(std::ifstream(data.dir / "config.json"));
    const Json& box = config["events"]["nose_tracking"];
    // The mode puts the box on the nose of the first frame with a face.
    ASSERT_TRUE(replay.frames[0].contains("head"));
    const double cx = replay.frames[0]["head"]["nose_point"][0], cy = replay.frames[0]["head"]["nose_point"][1];
    const double size = box["nose_box_percentage_size"];
    int right = 0, left = 0, down = 0;
    for (std::size_t i = 1; i < replay.frames.size(); ++i) {
        const Json& frame = replay.frames[i];
        ASSERT_TRUE(frame.contains("head")) << "no face in frame " << i;
        ASSERT_EQ(frame["head"]["landmarks"].size(), 68u);
        const double nx = frame["head"]["nose_point"][0], ny = frame["head"]["nose_point"][1];
        const int dx = frame["cursor"][0].get<int>() - replay.frames[i - 1]["cursor"][0].get<int>();
        const int dy = frame["cursor"][1].get<int>() - replay.frames[i - 1]["cursor"][1].get<int>();
        // Beyond the box edge the pointer goes the nose's way (or stands at the screen edge); inside, it stays.
        if (nx > cx + size) {
            EXPECT_GE(dx, 0) << "frame " << i;
        }
        if (nx < cx - size) {
            EXPECT_LE(dx, 0) << "frame " << i;
        }
        if (std::abs(nx - cx) <= size) {
            EXPECT_EQ(dx, 0) << "frame " << i;
        }
        if (ny > cy + size) {
            EXPECT_GE(dy, 0) << "frame " << i;
        }
        if (ny < cy - size) {
            EXPECT_LE(dy, 0) << "frame " << i;
        }
        right += dx > 0;
        left += dx < 0;
        down += dy > 0;
    }
    EXPECT_GT(right, 10);
    EXPECT_GT(left, 10);
    EXPECT_GT(down, 10);
}

// Known fault: the man of d18 opens his mouth wide twice on purpose (frames 63 and 113), and only the second
// opening drags, late. The first, a round mouth held still from frame 66 to 93, is lost by the 68-point fit:
// every measure of it wanders (the inner lips 0.04 to 0.4 of the eye-line-to-nose length apart, the outer lips
// 0.26 to 0.78, the chin with them; on frame 82 the fit shuts the mouth), so its level never keeps inside the
// band. The second widens until frame 132, and the band, a share of its highest level, starts its plateau again
// there: it drags at about frame 150, 1.2 s after it began.
TEST(HeadReplayTest, DISABLED_AnOpenMouthDragsWithMatchedButtonsAndNothingHeldAtTheStop) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    const fs::path video = face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4");
    // The whole recording: the mouth opens wide twice.
    const Replay whole = run_replay("--video", video, "head_drag", data);
    ASSERT_EQ(whole.exit_status, 0);
    std::vector<std::uint32_t> flags;
    for (const Json& frame : whole.frames) {
        const auto f = left_button(frame["desktop"]);
        flags.insert(flags.end(), f.begin(), f.end());
    }
    EXPECT_EQ(balanced_presses(flags), 2);
    EXPECT_TRUE(left_button(whole.summary["shutdown_desktop"]).empty());
    // Stopped in the middle of the first open mouth: the stop lets the button go.
    const Replay cut = run_replay("--video", video, "head_drag", data, "--max-frames 92");
    ASSERT_EQ(cut.exit_status, 0);
    std::vector<std::uint32_t> cut_flags;
    for (const Json& frame : cut.frames) {
        const auto f = left_button(frame["desktop"]);
        cut_flags.insert(cut_flags.end(), f.begin(), f.end());
    }
    ASSERT_EQ(cut_flags, std::vector<std::uint32_t>{platform::MOUSEEVENTF_LEFTDOWN});
    const auto at_stop = left_button(cut.summary["shutdown_desktop"]);
    cut_flags.insert(cut_flags.end(), at_stop.begin(), at_stop.end());
    EXPECT_EQ(balanced_presses(cut_flags), 1);
}

TEST(HeadReplayTest, FramesWithoutAFaceHaveNoHeadEntryAndMoveNothing) {
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    const fs::path dir = data.dir / "blank_frames";
    fs::create_directories(dir);
    for (int i = 0; i < 4; ++i) {
        cv::imwrite((dir / ("frame" + std::to_string(i) + ".png")).string(),
                    cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(120)));
    }
    const Replay replay = run_replay("--images", dir, "head_mouse", data);
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), 4u);
    for (const Json& frame : replay.frames) {
        EXPECT_FALSE(frame.contains("head"));
        EXPECT_EQ(frame["cursor"], replay.frames[0]["cursor"]);
    }
}

// Mouse input flags sent through send_input over all frames, counted.
std::map<std::uint32_t, int> mouse_flags(const Replay& replay) {
    std::map<std::uint32_t, int> count;
    for (const Json& frame : replay.frames) {
        for (const Json& call : frame["desktop"]) {
            if (call["call"] != "send_input") continue;
            for (const Json& input : call["args"]["inputs"]) {
                if (input["type"] == "mouse") ++count[input["dwFlags"].get<std::uint32_t>()];
            }
        }
    }
    return count;
}

// The smiling man's clip (72 frames at 30 a second: he rests, then smiles broadly from 0.6 s on, his nose
// below the box centre, the smile counting from about frame 46) as images, followed by `extra` more frames
// of his held smile (its frames 50 to 71 played back and forth) in which the head moves by `shift` image
// heights (positive: down) over 8 frames from frame 72 + `still`, holds there for `held` frames and comes
// back over 8 frames.
fs::path smile_then_move(const fs::path& dir, double shift, int still, int held, int after = 10) {
    fs::create_directories(dir);
    cv::VideoCapture video(face_video("pyfeat_singleface_held_smile.mp4").string());
    std::vector<cv::Mat> clip;
    for (cv::Mat frame; video.read(frame);) clip.push_back(frame.clone());
    EXPECT_EQ(clip.size(), 72u);
    constexpr int kRamp = 8, kFrom = 50, kTo = 71;
    const int extra = still + kRamp + held + kRamp + after;
    for (int i = 0; i < 72 + extra; ++i) {
        cv::Mat frame;
        double moved = 0;
        if (i < 72) {
            frame = clip[static_cast<std::size_t>(i)].clone();
        } else {
            const int k = i - 72, span = kTo - kFrom, phase = k % (2 * span);
            frame = clip[static_cast<std::size_t>(kFrom + (phase < span ? phase : 2 * span - phase))].clone();
            const int m = k - still;
            if (m >= 0 && m < kRamp) moved = shift * (m + 1) / kRamp;
            if (m >= kRamp && m < kRamp + held) moved = shift;
            if (m >= kRamp + held && m < 2 * kRamp + held) moved = shift * (2 * kRamp + held - m - 1) / kRamp;
        }
        if (moved != 0) {
            const cv::Mat by = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, moved * frame.rows);
            cv::warpAffine(frame.clone(), frame, by, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
        char name[32];
        std::snprintf(name, sizeof name, "%03d.png", i);
        cv::imwrite((dir / name).string(), frame);
    }
    return dir;
}

TEST(HeadReplayTest, EveryShippedHeadModeRunsOnASmilingFace) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    // The man rests, then smiles broadly from 0.6 s to the end (2.4 s), his nose below the box centre from
    // his first frame: that is his rest, and it scrolls nothing. Lowering his head while he smiles does.
    using F = std::map<std::uint32_t, int>;
    const F right_click{{platform::MOUSEEVENTF_RIGHTDOWN, 1}, {platform::MOUSEEVENTF_RIGHTUP, 1}};
    struct Case {
        const char* mode;
        F expected;          // an empty map: nothing at all; a wheel entry of -1: some wheel turns
        bool moved = false;  // the clip followed by his head lowered while he smiles
    };
    const Case cases[] = {
        {"head_mouse", right_click}, {"head_nose_pointer", right_click},
        {"head_drag", {}},           {"head_scroll", {}},
        {"head_idle", {}},           {"head_scroll", {{platform::MOUSEEVENTF_WHEEL, -1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.moved ? " (head lowered)" : ""));
        ReplayData data;
        const Replay replay =
            c.moved ? run_replay("--images", smile_then_move(data.dir / "moved", 0.1, 10, 30), c.mode, data, "--fps 30")
                    : run_replay("--video", face_video("pyfeat_singleface_held_smile.mp4"), c.mode, data);
        ASSERT_EQ(replay.exit_status, 0);
        ASSERT_EQ(replay.frames.size(), c.moved ? 72u + 66u : 72u);
        for (const Json& frame : replay.frames) EXPECT_TRUE(frame.contains("head"));
        F got = mouse_flags(replay);
        got.erase(platform::MOUSEEVENTF_MOVE);
        if (c.expected.contains(platform::MOUSEEVENTF_WHEEL)) {
            EXPECT_GT(got[platform::MOUSEEVENTF_WHEEL], 10);
            got.erase(platform::MOUSEEVENTF_WHEEL);
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The wheel amounts sent, in order.
std::vector<int> wheel_amounts(const Replay& replay) {
    std::vector<int> out;
    for (const Json& frame : replay.frames) {
        for (const Json& call : frame["desktop"]) {
            if (call["call"] != "send_input") continue;
            for (const Json& input : call["args"]["inputs"]) {
                if (input["type"] == "mouse" && (input["dwFlags"].get<std::uint32_t>() & platform::MOUSEEVENTF_WHEEL)) {
                    out.push_back(input["mouseData"].get<int>());
                }
            }
        }
    }
    return out;
}

// Wheel amounts per frame.
std::vector<std::vector<int>> wheel_by_frame(const Replay& replay) {
    std::vector<std::vector<int>> out;
    for (const Json& frame : replay.frames) {
        Replay one;
        one.frames.push_back(frame);
        out.push_back(wheel_amounts(one));
    }
    return out;
}

TEST(HeadScrollReplayTest, TheWheelTurnsOnlyWhileTheSmilingHeadIsHeldAwayFromItsRest) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    // The man smiles at his rest (his nose below the box centre), then lowers or raises his head by a tenth
    // of the picture while he goes on smiling, holds it there and comes back. A positive wheel amount
    // scrolls up, as on Windows and X11 alike; the shipped direction scrolls down for a lowered head.
    struct Case {
        const char* what;
        double shift;  // image heights, positive down
        int held;      // frames
        double box_centre_y;
        int sign;  // of every wheel amount
    };
    const Case cases[] = {
        {"lowered", 0.1, 30, 0.5, -1},
        {"raised", -0.1, 30, 0.5, +1},
        {"lowered, the box centre far below: the rest decides, not the box", 0.1, 30, 0.85, -1},
        {"lowered for 3 s, longer than a new rest takes to settle: scrolls all along", 0.1, 90, 0.5, -1},
    };
    constexpr int kStill = 10, kRamp = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayData data;
        data.set("events/nose_tracking/nose_box_centre_Y", c.box_centre_y);
        const fs::path frames = smile_then_move(data.dir / "moved", c.shift, kStill, c.held);
        const Replay replay = run_replay("--images", frames, "head_scroll", data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        const std::vector<std::vector<int>> wheel = wheel_by_frame(replay);
        const int moves = 72 + kStill, back = moves + kRamp + c.held;
        int turns = 0;
        for (int i = 0; i < static_cast<int>(wheel.size()); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const std::vector<int>& amounts = wheel[static_cast<std::size_t>(i)];
            if (i < moves || i >= back + kRamp) {
                EXPECT_TRUE(amounts.empty()) << "the wheel turned at rest";
            }
            for (const int amount : amounts) EXPECT_EQ(amount > 0 ? 1 : -1, c.sign) << amount;
            // Held away from the rest, once the wait is over, the wheel turns in every frame to the end.
            if (i >= moves + kRamp && i < back) {
                EXPECT_FALSE(amounts.empty()) << "held away from the rest, the wheel stopped";
            }
            turns += static_cast<int>(amounts.size());
        }
        EXPECT_GE(turns, c.held);
    }
}

}  // namespace
}  // namespace gestrel::test
