// The shipped hand modes end to end: the replay harness runs the whole program on hand recordings with
// the recording desktop, and the tests check what reached the desktop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/json.hpp"
#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

// Mouse button flags sent through send_input, in order, over the calls given.
void collect_buttons(const Json& calls, std::vector<std::uint32_t>& out) {
    constexpr std::uint32_t kButtons = platform::MOUSEEVENTF_LEFTDOWN | platform::MOUSEEVENTF_LEFTUP |
                                       platform::MOUSEEVENTF_RIGHTDOWN | platform::MOUSEEVENTF_RIGHTUP;
    for (const Json& call : calls) {
        if (call["call"] != "send_input") continue;
        for (const Json& input : call["args"]["inputs"]) {
            if (input["type"] != "mouse") continue;
            const auto flags = input["dwFlags"].get<std::uint32_t>();
            if (flags & kButtons) out.push_back(flags & kButtons);
        }
    }
}

std::vector<std::uint32_t> buttons(const Replay& replay, bool with_shutdown = true) {
    std::vector<std::uint32_t> out;
    for (const Json& frame : replay.frames) collect_buttons(frame["desktop"], out);
    if (with_shutdown) collect_buttons(replay.summary["shutdown_desktop"], out);
    return out;
}

// Every press has its release before the next press, and none is left pressed.
void expect_balanced(const std::vector<std::uint32_t>& flags, std::uint32_t down, std::uint32_t up) {
    bool pressed = false;
    for (std::uint32_t f : flags) {
        if (f & down) {
            EXPECT_FALSE(pressed) << "pressed twice";
            pressed = true;
        }
        if (f & up) pressed = false;
    }
    EXPECT_FALSE(pressed) << "left pressed at the end";
}

// An open palm (the still, mirrored so that it shows a right hand) moved across a plain background.
// On a canvas of another size the 640x480 picture is scaled to fit its height or width and centred,
// with background bars on the other sides.
fs::path moving_palm_images(const fs::path& dir, bool left_to_right, int frames, cv::Size canvas = {640, 480}) {
    const cv::Mat still = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    if (still.empty()) return {};
    cv::Mat right_hand, hand;
    cv::flip(still, right_hand, 1);  // the still shows a left hand
    cv::resize(right_hand, hand, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Scalar background = cv::mean(still.row(0));
    fs::create_directories(dir);
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(480, 640, CV_8UC3, background);
        const int span = frame.cols - hand.cols;
        const int x = left_to_right ? span * i / (frames - 1) : span - span * i / (frames - 1);
        hand.copyTo(frame(cv::Rect(x, 120, hand.cols, hand.rows)));
        cv::Mat out(canvas, CV_8UC3, background);
        const double scale = std::min(canvas.width / 640.0, canvas.height / 480.0);
        const cv::Size placed(static_cast<int>(640 * scale), static_cast<int>(480 * scale));
        cv::resize(frame,
                   out(cv::Rect((canvas.width - placed.width) / 2, (canvas.height - placed.height) / 2, placed.width,
                                placed.height)),
                   placed, 0, 0, cv::INTER_AREA);
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d.png", i);
        cv::imwrite((dir / name).string(), out);
    }
    return dir;
}

TEST(HandReplay, OpenPalmMovesTheCursorTheWayTheHandMoves) {
    ReplayData data;
    const fs::path scratch = data.dir.path() / "frames";
    for (bool left_to_right : {true, false}) {
        SCOPED_TRACE(left_to_right ? "hand moves right in the recording" : "hand moves left in the recording");
        const fs::path images = moving_palm_images(scratch / (left_to_right ? "ltr" : "rtl"), left_to_right, 24);
        ASSERT_FALSE(images.empty());
        const Replay replay = run_replay("--images", images, "hand_mouse", data);
        ASSERT_EQ(replay.exit_status, 0);
        // Cursor positions and the palm centre of the frames that moved the cursor.
        std::vector<std::pair<double, int>> palm_and_cursor;
        for (const Json& frame : replay.frames) {
            if (!frame["hands"].contains("Right")) continue;
            for (const Json& call : frame["desktop"]) {
                if (call["call"] == "set_cursor_pos") {
                    palm_and_cursor.emplace_back(frame["hands"]["Right"]["palm_center"][0].get<double>(),
                                                 call["args"]["x"].get<int>());
                }
            }
        }
        ASSERT_GE(palm_and_cursor.size(), 16u) << "the palm moved the cursor on too few frames";
        // The camera mirrors: a hand moving right in the recording moves left in the image and on screen.
        const double palm_travel = palm_and_cursor.back().first - palm_and_cursor.front().first;
        const int cursor_travel = palm_and_cursor.back().second - palm_and_cursor.front().second;
        EXPECT_LT(left_to_right ? palm_travel : -palm_travel, -0.2);
        EXPECT_LT(left_to_right ? cursor_travel : -cursor_travel, -200);
        // Step by step the cursor never goes against the palm by more than jitter.
        for (std::size_t i = 1; i < palm_and_cursor.size(); ++i) {
            const double palm_step = palm_and_cursor[i].first - palm_and_cursor[i - 1].first;
            const int cursor_step = palm_and_cursor[i].second - palm_and_cursor[i - 1].second;
            if (std::abs(palm_step) > 0.01) {
                EXPECT_GE(palm_step * cursor_step, 0.0) << "step " << i;
            }
        }
        expect_balanced(buttons(replay), platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP);
    }
}

// --loop plays the recording again: frame indices go on counting, and each play gives the same hands.
TEST(HandReplay, LoopPlaysTheRecordingAgainWithTheSameResults) {
    ReplayData data;
    constexpr int kFrames = 8;
    const fs::path images = moving_palm_images(data.dir.path() / "loop", true, kFrames);
    const Replay replay = run_replay("--images", images, "hand_mouse", data, "--loop 3");
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(3 * kFrames));
    EXPECT_EQ(replay.summary["source_frames_delivered"], 3 * kFrames);
    int compared = 0;
    for (std::size_t i = 0; i < replay.frames.size(); ++i) {
        EXPECT_EQ(replay.frames[i]["source_frame"], static_cast<int>(i));
        if (i < kFrames) continue;
        const Json& first = replay.frames[i % kFrames]["hands"];
        const Json& again = replay.frames[i]["hands"];
        if (!first.contains("Right") || !again.contains("Right")) continue;
        if (!first["Right"].contains("palm_center") || !again["Right"].contains("palm_center")) continue;
        EXPECT_NEAR(again["Right"]["palm_center"][0].get<double>(), first["Right"]["palm_center"][0].get<double>(),
                    0.02)
            << "frame " << i;
        ++compared;
    }
    EXPECT_GE(compared, kFrames) << "the palm was found on too few frames";

    // A video is played again from its start.
    const fs::path video = data.dir.path() / "loop.avi";
    {
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(640, 480));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kFrames; ++i)
            writer.write(cv::imread((images / ("frame_00" + std::to_string(i) + ".png")).string()));
    }
    const Replay twice = run_replay("--video", video, "hand_mouse", data, "--no-frames --loop 2");
    ASSERT_EQ(twice.exit_status, 0);
    EXPECT_EQ(twice.summary["frames"], 2 * kFrames);
}

// Recordings of another size are brought to the configured 640x480 before anything looks at them: the
// palm drives the pointer box exactly as in the 640x480 recording, and the positions the harness reports
// are mapped back onto the recording's own frame.
TEST(HandReplay, RecordingsOfOtherSizesLineUpWithTheConfiguredFrame) {
    ReplayData data;
    const fs::path scratch = data.dir.path() / "sizes";
    constexpr int kFrames = 12;
    auto replay_of = [&](cv::Size canvas) {
        const fs::path images = moving_palm_images(scratch / std::to_string(canvas.width), true, kFrames, canvas);
        return run_replay("--images", images, "hand_mouse", data);
    };
    const Replay native = replay_of({640, 480});
    ASSERT_EQ(native.exit_status, 0);
    ASSERT_EQ(native.frames.size(), static_cast<std::size_t>(kFrames));
    int compared = 0;
    for (const cv::Size canvas : {cv::Size(1280, 720), cv::Size(640, 360)}) {
        SCOPED_TRACE(testing::Message() << canvas);
        const Replay other = replay_of(canvas);
        ASSERT_EQ(other.exit_status, 0);
        ASSERT_EQ(other.frames.size(), native.frames.size());
        const double scale = std::min(canvas.width / 640.0, canvas.height / 480.0);
        const double pad_x = (canvas.width - 640 * scale) / 2;
        for (std::size_t i = 0; i < native.frames.size(); ++i) {
            const Json& a = native.frames[i];
            const Json& b = other.frames[i];
            EXPECT_EQ(b["image"]["source"], Json::array({canvas.width, canvas.height}));
            EXPECT_EQ(b["image"]["frame"], Json::array({640, 480}));
            EXPECT_NEAR(b["cursor"][0].get<double>(), a["cursor"][0].get<double>(), 40) << "frame " << i;
            EXPECT_NEAR(b["cursor"][1].get<double>(), a["cursor"][1].get<double>(), 40) << "frame " << i;
            if (!a["hands"].contains("Right") || !b["hands"].contains("Right")) continue;
            if (!a["hands"]["Right"].contains("palm_center") || !b["hands"]["Right"].contains("palm_center")) continue;
            // The palm centre on the recording's own (mirrored) frame: the native position placed on
            // the canvas.
            const double native_x = a["hands"]["Right"]["palm_center"][0].get<double>();
            const double native_y = a["hands"]["Right"]["palm_center"][1].get<double>();
            EXPECT_NEAR(b["hands"]["Right"]["palm_center"][0].get<double>(),
                        (native_x * 640 * scale + pad_x) / canvas.width, 0.02)
                << "frame " << i;
            EXPECT_NEAR(b["hands"]["Right"]["palm_center"][1].get<double>(), native_y, 0.02) << "frame " << i;
            ++compared;
        }
    }
    EXPECT_GE(compared, kFrames) << "the palm was found on too few frames";
}

TEST(HandReplay, PinchPressesAndReleasesAndNothingStaysPressed) {
    const fs::path video = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";
    ReplayData data;  // the shipped settings
    const Replay replay = run_replay("--video", video, "hand_mouse", data);
    ASSERT_EQ(replay.exit_status, 0);
    const std::vector<std::uint32_t> flags = buttons(replay);
    const auto downs = std::count(flags.begin(), flags.end(), platform::MOUSEEVENTF_LEFTDOWN);
    EXPECT_GE(downs, 1) << "no pinch pressed the left button";
    EXPECT_EQ(downs, std::count(flags.begin(), flags.end(), platform::MOUSEEVENTF_LEFTUP));
    expect_balanced(flags, platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP);
    expect_balanced(flags, platform::MOUSEEVENTF_RIGHTDOWN, platform::MOUSEEVENTF_RIGHTUP);
}

// Real pinch-and-release motion: ASL "bird" (the index closing onto the thumb and opening again) and ASL
// "no" (the index and middle finger snapping onto the thumb). Every pinch that begins in hand_mouse
// presses once and lets go once ("index_pinch", the left button) or clicks once ("middle_pinch", the
// right button), and the pointer stays where it was on the frames of the press and the release.
TEST(HandReplay, EveryRealPinchPressesAndLetsGoOnceWhereThePointerWas) {
    constexpr double kMaxTravel = 2.0;  // desktop pixels, from the frame before
    for (const char* clip :
         {"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", "asl_no_index_middle_tap_thumb_640x480.mkv"}) {
        SCOPED_TRACE(clip);
        ReplayData data;
        const Replay replay = run_replay("--video", fixtures_dir() / "hand" / clip, "hand_mouse", data);
        ASSERT_EQ(replay.exit_status, 0);
        int index_pinches = 0, middle_pinches = 0, left_downs = 0, left_ups = 0, right_clicks = 0;
        std::vector<double> previous;
        for (const Json& frame : replay.frames) {
            const auto cursor = frame["cursor"].get<std::vector<double>>();
            const bool in_mouse = frame["mode"] == "hand_mouse";
            for (const Json& g : frame["gestures_started"]) {
                if (in_mouse && g == "index_pinch:Right") ++index_pinches;
                if (in_mouse && g == "middle_pinch:Right") ++middle_pinches;
            }
            std::vector<std::uint32_t> flags;
            collect_buttons(frame["desktop"], flags);
            for (const std::uint32_t f : flags) {
                left_downs += (f & platform::MOUSEEVENTF_LEFTDOWN) != 0;
                left_ups += (f & platform::MOUSEEVENTF_LEFTUP) != 0;
                right_clicks += (f & platform::MOUSEEVENTF_RIGHTDOWN) != 0;
                ASSERT_FALSE(previous.empty()) << "a button on the first frame";
                EXPECT_LE(std::hypot(cursor[0] - previous[0], cursor[1] - previous[1]), kMaxTravel)
                    << "pointer moved at frame " << frame["frame"] << " with button flags " << f;
            }
            previous = cursor;
        }
        EXPECT_GE(index_pinches + middle_pinches, 1) << "no pinch in hand_mouse";
        EXPECT_EQ(left_downs, index_pinches);
        EXPECT_EQ(right_clicks, middle_pinches);
        EXPECT_EQ(left_ups, left_downs) << "every press let go while the frames played";
        expect_balanced(buttons(replay), platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP);
    }
}

TEST(HandReplay, TwoFingersTogetherScrollBothWays) {
    // ASL "no": index and middle finger held up together, bending towards the thumb and back.
    const fs::path video = fixtures_dir() / "hand" / "asl_no_index_middle_tap_thumb_640x480.mkv";
    ReplayData data;
    const Replay replay = run_replay("--video", video, "hand_mouse", data);
    ASSERT_EQ(replay.exit_status, 0);
    int up = 0, down = 0;
    for (const Json& frame : replay.frames) {
        for (const Json& call : frame["desktop"]) {
            if (call["call"] != "send_input") continue;
            for (const Json& input : call["args"]["inputs"]) {
                if (input["type"] != "mouse" || !(input["dwFlags"].get<std::uint32_t>() & platform::MOUSEEVENTF_WHEEL))
                    continue;
                const int delta = static_cast<std::int32_t>(input["mouseData"].get<std::int64_t>());
                (delta > 0 ? up : down) += 1;
            }
        }
    }
    EXPECT_GE(up, 1) << "bent fingers never scrolled up";
    EXPECT_GE(down, 1) << "straight fingers never scrolled down";
    expect_balanced(buttons(replay), platform::MOUSEEVENTF_RIGHTDOWN, platform::MOUSEEVENTF_RIGHTUP);
}

// Pointer ids in contact and lifted by touch and pen injections, in order: +id in contact (put down
// or moved while down), -id - 1 lifted; `put_down` counts the contacts that were put down.
void collect_pointer_moves(const Json& calls, std::vector<int>& out, int& put_down) {
    auto note = [&out, &put_down](const Json& info) {
        const auto flags = info["pointerFlags"].get<std::uint32_t>();
        const int id = info["pointerId"].get<int>();
        if (flags & (platform::POINTER_FLAG_DOWN | platform::POINTER_FLAG_INCONTACT)) out.push_back(id);
        if (flags & platform::POINTER_FLAG_DOWN) ++put_down;
        if (flags & platform::POINTER_FLAG_UP) out.push_back(-id - 1);
    };
    for (const Json& call : calls) {
        if (call["call"] == "inject_touch_input") {
            for (const Json& contact : call["args"]["contacts"]) note(contact["pointerInfo"]);
        } else if (call["call"] == "inject_synthetic_pointer_input") {
            for (const Json& pointer : call["args"]["pointers"]) {
                if (pointer.contains("penInfo")) note(pointer["penInfo"]["pointerInfo"]);
                if (pointer.contains("touchInfo")) note(pointer["touchInfo"]["pointerInfo"]);
            }
        }
    }
}

TEST(HandReplay, TouchAndPenPinchesPutDownAndLiftEverything) {
    const fs::path video = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";
    for (const char* mode : {"hand_touch", "hand_pen"}) {
        SCOPED_TRACE(mode);
        ReplayData data;
        const Replay replay = run_replay("--video", video, mode, data);
        ASSERT_EQ(replay.exit_status, 0);
        std::vector<int> moves;
        int put_down = 0;
        for (const Json& frame : replay.frames) collect_pointer_moves(frame["desktop"], moves, put_down);
        collect_pointer_moves(replay.summary["shutdown_desktop"], moves, put_down);
        EXPECT_GE(put_down, 1) << "contact moved but never put down";
        std::map<int, bool> down;
        int downs = 0;
        for (int m : moves) {
            if (m >= 0) {
                down[m] = true;
                ++downs;
            } else {
                down[-m - 1] = false;
            }
        }
        EXPECT_GE(downs, 1) << "no pinch touched or put the pen down";
        for (const auto& [id, is_down] : down) EXPECT_FALSE(is_down) << "pointer " << id << " left down";
    }
}

}  // namespace
}  // namespace gestrel::test
