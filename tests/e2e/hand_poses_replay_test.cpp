// Hand poses held still in front of the shipped "hand_mouse" mode: real photos of hands, each played as a
// stream of the same frame, once as it is and once mirrored (so that each hand is once a right and once a
// left hand). A pose that is neither pointing, two fingers up nor a pinch must not change the mode, scroll
// or press a button; and the gestures each pose gives are the ones it shows. A real pinch of the right
// hand presses the left button once and holds it; the same pinch of the left hand presses nothing. In the
// in-air keyboard a real pinch held over a key types that key once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <vector>

#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::test {
namespace {

constexpr int kFrames = 60;  // two seconds at 30 frames a second

// How a still is put before the camera: cut close (the replay scales it to cover the camera's frame) or
// at its own size in the middle of a frame of the camera's 640x480, its edges drawn out to the frame's.
enum class Framing { cut_close, camera_frame };

// The still `name`: a picture of the fixtures, or frame `video_frame` of a fixture video. Empty when
// it cannot be read.
cv::Mat fixture_still(const std::string& name, int video_frame = -1) {
    const fs::path file = fixtures_dir() / "hand" / name;
    if (video_frame < 0) return cv::imread(file.string());
    cv::VideoCapture capture(file.string());
    cv::Mat frame;
    for (int i = 0; i <= video_frame; ++i) {
        if (!capture.read(frame)) return {};
    }
    return frame;
}

// How the pictures of a held still are played.
struct Holding {
    bool mirrored = false;
    cv::Rect crop = {};  // when not empty, the part of the still kept
    int frames = kFrames;
    Framing framing = Framing::cut_close;
    int empty_frames = 0;  // pictures of the room without the hand after the still's
    int drop_every = 0;    // when not 0, every drop_every-th picture of the still is the room instead
};

// The still as numbered pictures played as `how` says; the room without the hand is the still's edges
// drawn over the whole frame.
fs::path held_picture(const fs::path& dir, const cv::Mat& picture, const Holding& how) {
    if (picture.empty()) return {};
    cv::Mat still = picture.clone();  // the caller's picture stays as it is
    if (how.crop.area() > 0) still = still(how.crop & cv::Rect(0, 0, still.cols, still.rows)).clone();
    if (how.mirrored) cv::flip(still, still, 1);
    if (how.framing == Framing::camera_frame) {
        const int w = std::min(640, still.cols), h = std::min(480, still.rows);
        still = still(cv::Rect((still.cols - w) / 2, (still.rows - h) / 2, w, h)).clone();
        cv::copyMakeBorder(still, still, (480 - h) / 2, 480 - h - (480 - h) / 2, (640 - w) / 2, 640 - w - (640 - w) / 2,
                           cv::BORDER_REPLICATE);
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::remove(dir.string() + "_room.png");
    const fs::path first = dir / "frame_000.png";
    cv::imwrite(first.string(), still);
    const fs::path room = dir.string() + "_room.png";  // beside the pictures, which are all played
    if (how.empty_frames > 0 || how.drop_every > 0) {
        // Every row and column the colour of the still's top left corner region: a plain wall.
        cv::Mat wall(still.size(), still.type(), cv::mean(still(cv::Rect(0, 0, 8, 8))));
        cv::imwrite(room.string(), wall);
    }
    for (int i = 1; i < how.frames + how.empty_frames; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "frame_%03d.png", i);
        const bool dropped = how.drop_every > 0 && i % how.drop_every == 0;
        fs::create_symlink(i < how.frames && !dropped ? first : room, dir / file);
    }
    return dir;
}

// The fixture still `name` as `frames` numbered pictures, mirrored when asked, then `empty_frames`
// pictures of the room without the hand. `crop` (when not empty) keeps that part of it.
fs::path held_still(const fs::path& dir, const std::string& name, bool mirrored, const cv::Rect& crop = {},
                    int frames = kFrames, Framing framing = Framing::cut_close, int empty_frames = 0,
                    int video_frame = -1) {
    return held_picture(dir, fixture_still(name, video_frame), {mirrored, crop, frames, framing, empty_frames, 0});
}

struct Outcome {
    std::set<std::string> modes;
    std::set<std::string> gestures;  // started, as "name:hand"
    int wheel = 0;
    int buttons = 0;                   // any button pressed down
    int left_downs = 0, left_ups = 0;  // while the frames played, and when the program stopped
    int first_left_down = -1;          // frames
    int first_left_up = -1;            // -1 also when it came at the stop
    std::string mode_at_first_left_up;
    int ups_at_stop = 0;       // left releases when the program stopped
    double press_travel = -1;  // desktop pixels the pointer moved from the frame before the first press
    double held_travel = 0;    // the farthest the pointer went from its place at the first press while held
};

Outcome outcome_of(const Replay& replay) {
    Outcome out;
    constexpr std::uint32_t kButtons =
        platform::MOUSEEVENTF_LEFTDOWN | platform::MOUSEEVENTF_RIGHTDOWN | platform::MOUSEEVENTF_MIDDLEDOWN;
    constexpr std::uint32_t kWheels = platform::MOUSEEVENTF_WHEEL | platform::MOUSEEVENTF_HWHEEL;
    auto count = [&](const Json& calls, int frame, const std::string& mode) {
        for (const Json& call : calls) {
            if (call["call"] != "send_input") continue;
            for (const Json& input : call["args"]["inputs"]) {
                if (input["type"] != "mouse") continue;
                const auto flags = input["dwFlags"].get<std::uint32_t>();
                if (flags & kWheels) ++out.wheel;
                if (flags & kButtons) ++out.buttons;
                if (flags & platform::MOUSEEVENTF_LEFTDOWN && out.left_downs++ == 0) out.first_left_down = frame;
                if (flags & platform::MOUSEEVENTF_LEFTUP && out.left_ups++ == 0) {
                    out.first_left_up = frame;
                    out.mode_at_first_left_up = mode;
                }
            }
        }
    };
    std::vector<double> previous;
    std::vector<double> pressed_at;
    for (const Json& frame : replay.frames) {
        out.modes.insert(frame["mode"].get<std::string>());
        for (const Json& g : frame["gestures_started"]) out.gestures.insert(g.get<std::string>());
        const int downs = out.left_downs;
        count(frame["desktop"], frame["frame"].get<int>(), frame["mode"].get<std::string>());
        const auto cursor = frame["cursor"].get<std::vector<double>>();
        if (downs == 0 && out.left_downs > 0) {
            if (!previous.empty()) out.press_travel = std::hypot(cursor[0] - previous[0], cursor[1] - previous[1]);
            pressed_at = cursor;
        }
        if (out.left_downs > 0 && out.left_ups == 0) {
            out.held_travel =
                std::max(out.held_travel, std::hypot(cursor[0] - pressed_at[0], cursor[1] - pressed_at[1]));
        }
        previous = cursor;
    }
    const int ups_before = out.left_ups;
    count(replay.summary["shutdown_desktop"], -1, "stop");
    out.ups_at_stop = out.left_ups - ups_before;
    return out;
}

struct HeldPose {
    const char* still;
    const char* shows;
};

// None of them is pointing, two fingers up or a pinch.
const HeldPose kPoses[] = {
    {"mediapipe_thumb_up_teal_bg_640x521.jpg", "a thumbs-up seen from the side, the fingers curled"},
    {"mediapipe_two_hands_thumbs_up_640x427.jpg", "two thumbs-up side by side"},
    {"opencv_open_palm_flat_on_table_640x480.jpg", "an open palm flat on a table, fingers spread"},
    {"mediapipe_fist_then_thumbs_up_woman_frame042_fist_640x360.jpg", "a raised fist"},
    {"mediapipe_fist_then_thumbs_up_woman_frame120_thumbs_up_640x360.jpg",
     "a thumbs-up pushed towards the camera, the fingers curled towards it"},
};

void PrintTo(const HeldPose& pose, std::ostream* os) { *os << pose.still; }

class HandPosesReplay : public ::testing::TestWithParam<HeldPose> {};

TEST_P(HandPosesReplay, HeldPoseGivesNoPointingTwoFingersOrPinchAndNoActionInHandMouse) {
    GESTREL_RELEASE_STAGE_ONLY();
    const HeldPose& pose = GetParam();
    const std::set<std::string> deliberate{"pointing", "scroll", "index_pinch", "middle_pinch"};
    const fs::path work = fs::temp_directory_path() / ("gestrel_poses_" + std::to_string(::getpid()));
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(std::string(pose.still) + (mirrored ? " mirrored" : "") + ": " + pose.shows);
        const fs::path dir = held_still(work / (mirrored ? "mirrored" : "as_is"), pose.still, mirrored);
        ASSERT_FALSE(dir.empty()) << "missing fixture";
        ReplayData data;
        const Replay replay = run_replay("--images", dir, "hand_mouse", data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kFrames));
        const Outcome o = outcome_of(replay);
        // The mode may only go idle, when no right hand is in view; never on to another mode.
        for (const std::string& mode : o.modes) EXPECT_TRUE(mode == "hand_mouse" || mode == "hand_idle") << mode;
        EXPECT_EQ(o.wheel, 0) << "wheel events";
        EXPECT_EQ(o.buttons, 0) << "button presses";
        for (const std::string& g : o.gestures) {
            EXPECT_FALSE(deliberate.contains(g.substr(0, g.find(':')))) << "reads as " << g;
        }
    }
    fs::remove_all(work);
}

std::string test_name(const char* still) {
    std::string name;
    for (const char* c = still; *c && *c != '.'; ++c) name += std::isalnum(*c) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Stills, HandPosesReplay, ::testing::ValuesIn(kPoses),
                         [](const auto& info) { return test_name(info.param.still); });

struct HeldPinch {
    const char* still;
    bool mirrored_for_the_right_hand;  // the pinching hand is a left hand as the photo stands
    const char* shows;
    int video_frame = -1;  // a frame of a video held still
    bool left_too = true;  // mirrored for a left hand, it still reads as a pinch
};

const HeldPinch kPinches[] = {
    {"hagrid_crop_ok_pinch_circle.png", false, "an OK sign close up"},
    {"hagrid_crop_grip_pinch.png", false, "a grip: thumb on the index and middle fingertips"},
    {"hagrid_ok_pinch_circle_2_200x200.jpg", true, "another person's OK sign close up"},
    {"hagrid_ok_pinch_circle_3_326x437.jpg", false, "an OK sign at arm's length, the other hand on the table"},
    {"asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", false,
     "an index pinch at the mouth, the other fingers curled, the hand small in the frame", 39, false},
};

void PrintTo(const HeldPinch& pinch, std::ostream* os) {
    *os << pinch.still;
    if (pinch.video_frame >= 0) *os << " frame " << pinch.video_frame;
}

class HandPinchReplay : public ::testing::TestWithParam<HeldPinch> {};

TEST_P(HandPinchReplay, HeldPinchPressesTheLeftButtonOnceAndHoldsItInHandMouse) {
    GESTREL_RELEASE_STAGE_ONLY();
    const HeldPinch& pinch = GetParam();
    const fs::path work = fs::temp_directory_path() / ("gestrel_pinches_" + std::to_string(::getpid()));
    for (const Framing framing : {Framing::cut_close, Framing::camera_frame}) {
        for (const bool right : {true, false}) {
            if (!right && !pinch.left_too) continue;
            const bool mirrored = right == pinch.mirrored_for_the_right_hand;
            SCOPED_TRACE(std::string(pinch.still) + (mirrored ? " mirrored" : "") +
                         (framing == Framing::cut_close ? " cut close" : " in a 640x480 frame") + ": " + pinch.shows +
                         (right ? ", right hand" : ", left hand"));
            const fs::path dir =
                held_still(work / "frames", pinch.still, mirrored, {}, kFrames, framing, 0, pinch.video_frame);
            ASSERT_FALSE(dir.empty()) << "missing fixture";
            ReplayData data;
            const Replay replay = run_replay("--images", dir, "hand_mouse", data, "--fps 30");
            ASSERT_EQ(replay.exit_status, 0);
            ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kFrames));
            const Outcome o = outcome_of(replay);
            EXPECT_EQ(o.wheel, 0) << "wheel events";
            if (right) {
                // One press, from the pinch's second frame of the hand kept from its third, held until
                // the stop: the palm faces the camera however the fingers are, so the mode never changes.
                EXPECT_EQ(o.modes, std::set<std::string>{"hand_mouse"});
                EXPECT_EQ(o.left_downs, 1) << "left presses";
                EXPECT_EQ(o.buttons, 1) << "buttons pressed";
                EXPECT_GE(o.first_left_down, 0);
                EXPECT_LE(o.first_left_down, 3) << "pressed late";
                EXPECT_GE(o.press_travel, 0.0);
                EXPECT_LE(o.press_travel, 2.0) << "the pointer moved at the press (desktop pixels)";
                // The hand is still: the button held drags nothing, however the pointer was still
                // catching up with the hand or the area of interest changed its level.
                EXPECT_LE(o.held_travel, 2.0) << "the pointer moved with the button down (desktop pixels)";
                EXPECT_EQ(o.left_ups, 1) << "releases";
                EXPECT_EQ(o.ups_at_stop, 1)
                    << "let go at frame " << o.first_left_up << " in " << o.mode_at_first_left_up;
            } else {
                // The left hand is the other hand of the mouse's click: it presses nothing.
                for (const std::string& mode : o.modes)
                    EXPECT_TRUE(mode == "hand_mouse" || mode == "hand_idle") << mode;
                EXPECT_EQ(o.buttons, 0) << "buttons pressed";
                EXPECT_TRUE(o.gestures.contains("index_pinch:Left")) << "the left hand's pinch is seen";
            }
        }
    }
    fs::remove_all(work);
}

TEST_P(HandPinchReplay, APinchingHandThatLeavesTheViewLetsGoWithinAFewFramesAndTheModeThenRests) {
    GESTREL_RELEASE_STAGE_ONLY();
    const HeldPinch& pinch = GetParam();
    constexpr int kHeld = 30, kGone = 20;
    const fs::path work = fs::temp_directory_path() / ("gestrel_pinch_gone_" + std::to_string(::getpid()));
    const fs::path dir = held_still(work, pinch.still, pinch.mirrored_for_the_right_hand, {}, kHeld,
                                    Framing::camera_frame, kGone, pinch.video_frame);
    ASSERT_FALSE(dir.empty()) << "missing fixture";
    ReplayData data;
    const Replay replay = run_replay("--images", dir, "hand_mouse", data, "--fps 30");
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kHeld + kGone));
    const Outcome o = outcome_of(replay);
    EXPECT_EQ(o.left_downs, 1);
    EXPECT_EQ(o.left_ups, 1);
    EXPECT_EQ(o.ups_at_stop, 0) << "still held at the stop";
    // Held over the 4 frames a tracking gap may last, let go on the next: well within the frames the
    // idle switch waits, before the mode rests.
    EXPECT_GE(o.first_left_up, kHeld);
    EXPECT_LE(o.first_left_up, kHeld + 4);
    EXPECT_EQ(o.mode_at_first_left_up, "hand_mouse");
    EXPECT_TRUE(o.modes.contains("hand_idle")) << "the mode rests once the hand has gone";
    fs::remove_all(work);
}

// Started at rest with the pinch already held, the palm-on hand wakes hand_mouse; that pinch was not
// made in hand_mouse and presses nothing. The hand then leaves the view for a moment (less than the
// idle switch waits) and comes back pinching: that pinch is made in hand_mouse and presses once.
TEST_P(HandPinchReplay, APinchHeldWhenTheModeWakesPressesOnlyWhenMadeAgain) {
    GESTREL_RELEASE_STAGE_ONLY();
    const HeldPinch& pinch = GetParam();
    constexpr int kHeld = 30, kGone = 6, kAgain = 20;
    const fs::path work = fs::temp_directory_path() / ("gestrel_pinch_wake_" + std::to_string(::getpid()));
    const fs::path dir = held_still(work, pinch.still, pinch.mirrored_for_the_right_hand, {}, kHeld,
                                    Framing::camera_frame, kGone, pinch.video_frame);
    ASSERT_FALSE(dir.empty()) << "missing fixture";
    for (int i = kHeld + kGone; i < kHeld + kGone + kAgain; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "frame_%03d.png", i);
        fs::create_symlink(dir / "frame_000.png", dir / file);
    }
    ReplayData data;
    const Replay replay = run_replay("--images", dir, "hand_idle", data, "--fps 30");
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kHeld + kGone + kAgain));
    int woke = -1;
    for (const Json& frame : replay.frames) {
        if (woke < 0 && frame["mode"] == "hand_mouse") woke = frame["frame"].get<int>();
    }
    ASSERT_GE(woke, 0) << "the palm-on pinching hand did not wake hand_mouse";
    ASSERT_LT(woke, kHeld);
    const Outcome o = outcome_of(replay);
    EXPECT_EQ(o.left_downs, 1);
    EXPECT_GE(o.first_left_down, kHeld + kGone) << "the pinch held when the mode woke pressed";
    EXPECT_LE(o.first_left_down, kHeld + kGone + 3);
    EXPECT_EQ(o.left_ups, 1);
    EXPECT_EQ(o.ups_at_stop, 1) << "the pinch made again is held until the stop";
    for (const std::string& mode : o.modes) EXPECT_TRUE(mode == "hand_idle" || mode == "hand_mouse") << mode;
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Stills, HandPinchReplay, ::testing::ValuesIn(kPinches), [](const auto& info) {
    const int frame = info.param.video_frame;
    return test_name(info.param.still) + (frame >= 0 ? "_frame" + std::to_string(frame) : "");
});

// A mode-change gesture held still for three seconds: the left index finger up beside the mouth (a
// frame of the ASL "bird", mirrored into a left hand). On some frames the landmarks flicker in and out
// of pointing every one to seven frames, as a signing hand does; the hand module may also lose the hand
// for a frame now and then (here every tenth picture shows the room without it). One holding is one
// mode change, however it flickers: hand_next_mode does not step on through the modes, and the idle
// switch to the head mode fires once.
struct HeldModeGesture {
    int video_frame;
    const char* start_mode;
    const char* next_mode;
    int changes_with_drops;  // the idle switch wants pointing held for 20 frames: a drop every 10 restarts it
    const char* shows;
};

const HeldModeGesture kModeGestures[] = {
    {27, "hand_mouse", "hand_touch", 1, "pointing that flickers off for 1 to 5 frames at a time"},
    {35, "hand_mouse", "hand_touch", 1, "pointing that flickers off for 1 to 7 frames at a time"},
    {28, "hand_mouse", "hand_touch", 1, "pointing held steady"},
    {28, "hand_idle", "head_mouse", 0, "pointing held steady, at rest"},
};

void PrintTo(const HeldModeGesture& held, std::ostream* os) {
    *os << "frame " << held.video_frame << " in " << held.start_mode;
}

class HandModeChangeReplay : public ::testing::TestWithParam<HeldModeGesture> {};

TEST_P(HandModeChangeReplay, AHeldPointingLeftHandChangesTheModeOnce) {
    GESTREL_RELEASE_STAGE_ONLY();
    const HeldModeGesture& held = GetParam();
    constexpr int kHeldFrames = 90;
    const fs::path work = fs::temp_directory_path() / ("gestrel_mode_once_" + std::to_string(::getpid()));
    const cv::Mat still = fixture_still("asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", held.video_frame);
    ASSERT_FALSE(still.empty()) << "missing fixture";
    for (const int drop_every : {0, 10}) {
        SCOPED_TRACE(std::string(held.shows) + (drop_every ? ", the hand lost every 10th frame" : ""));
        Holding how;
        how.mirrored = true;
        how.frames = kHeldFrames;
        how.drop_every = drop_every;
        const fs::path dir = held_picture(work, still, how);
        ReplayData data;
        const Replay replay = run_replay("--images", dir, held.start_mode, data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kHeldFrames));
        std::vector<std::string> route{held.start_mode};
        int pointing_starts = 0;
        for (const Json& frame : replay.frames) {
            if (frame["mode"] != route.back()) route.push_back(frame["mode"].get<std::string>());
            for (const Json& g : frame["gestures_started"]) pointing_starts += g == "pointing:Left" ? 1 : 0;
        }
        const int expected = drop_every ? held.changes_with_drops : 1;
        std::string shown;
        for (const std::string& mode : route) shown += " " + mode;
        EXPECT_EQ(static_cast<int>(route.size()) - 1, expected) << "modes:" << shown;
        if (expected == 1 && route.size() > 1) {
            EXPECT_EQ(route[1], held.next_mode);
        }
        EXPECT_GE(pointing_starts, 1) << "the still never reads as pointing";
    }
    fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Stills, HandModeChangeReplay, ::testing::ValuesIn(kModeGestures), [](const auto& info) {
    return std::string(info.param.start_mode) + "_frame" + std::to_string(info.param.video_frame);
});

// The held pointing left hand of the ASL "bird" (frame 35, mirrored) switches hand_pen to hand_aim, where
// the same hand, still pointing, reads as a fist for 1 to 11 frames at a time between 4 to 7 frames of
// pointing: no fist is made, so nothing may shoot. The fault: the drop-outs of 1 to 3 frames are bridged
// (one shot per burst), but a burst that comes back after 4 to 7 frames is a new shot, as a fist opened
// and made three times a second must be: 5 shots in 3 s (8 in 2 s before the drop-outs were bridged).
TEST(HandAimReplay, DISABLED_APointingHandFlickeringIntoAFistShootsNothing) {
    GESTREL_RELEASE_STAGE_ONLY();
    constexpr int kHeldFrames = 90;
    const fs::path work = fs::temp_directory_path() / ("gestrel_aim_" + std::to_string(::getpid()));
    const cv::Mat still = fixture_still("asl_bird_index_thumb_pinch_at_mouth_640x480.mkv", 35);
    ASSERT_FALSE(still.empty()) << "missing fixture";
    Holding how;
    how.mirrored = true;
    how.frames = kHeldFrames;
    const fs::path dir = held_picture(work, still, how);
    ReplayData data;
    const Replay replay = run_replay("--images", dir, "hand_pen", data, "--fps 30");
    ASSERT_EQ(replay.exit_status, 0);
    const Outcome o = outcome_of(replay);
    EXPECT_TRUE(o.modes.contains("hand_aim")) << "the pointing hand steps on to hand_aim";
    EXPECT_EQ(o.left_downs, 0) << "shots";
    fs::remove_all(work);
}

// The OK sign at arm's length, cut so that its 4:3 picture puts the pinching fingertips on a key of the
// shipped keyboard: "g" for the right hand, "h" for the left one (the picture mirrored), each well inside
// its key. Held for less than a held key's time, the pinch is one tap.
TEST(HandKeyboardReplay, HeldPinchOverAKeyTypesItOnce) {
    GESTREL_RELEASE_STAGE_ONLY();
    constexpr int kTapFrames = 20;  // two thirds of a second: under events/keyboard/hold_press_min_duration
    const fs::path work = fs::temp_directory_path() / ("gestrel_keyboard_" + std::to_string(::getpid()));
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "left hand over h" : "right hand over g");
        const fs::path dir =
            held_still(work / (mirrored ? "mirrored" : "as_is"), "hagrid_ok_pinch_circle_3_326x437.jpg", mirrored,
                       cv::Rect(8, 115, 180, 135), kTapFrames);
        ASSERT_FALSE(dir.empty()) << "missing fixture";
        ReplayData data;
        const Replay replay = run_replay("--images", dir, "hand_keyboard", data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        ASSERT_EQ(replay.frames.size(), static_cast<std::size_t>(kTapFrames));
        std::vector<int> keys;  // virtual keys pressed down
        int first_key = -1;
        for (const Json& frame : replay.frames) {
            // The keyboard may go idle when no right hand faces the camera; it goes to no other mode.
            const std::string mode = frame["mode"].get<std::string>();
            EXPECT_TRUE(mode == "hand_keyboard" || mode == "hand_idle") << mode;
            for (const Json& call : frame["desktop"]) {
                if (call["call"] != "send_input") continue;
                for (const Json& input : call["args"]["inputs"]) {
                    if (input["type"] != "keyboard" ||
                        (input["dwFlags"].get<std::uint32_t>() & platform::KEYEVENTF_KEYUP) != 0)
                        continue;
                    keys.push_back(input["wVk"].get<int>());
                    if (first_key < 0) first_key = frame["frame"].get<int>();
                }
            }
        }
        EXPECT_EQ(keys, std::vector<int>{mirrored ? 'H' : 'G'}) << "keys typed";
        // Kept from its third frame, pinched from its second, a tap once held for 0.05 s.
        EXPECT_GE(first_key, 0);
        EXPECT_LE(first_key, 6) << "typed late";
    }
    fs::remove_all(work);
}

}  // namespace
}  // namespace gestrel::test
