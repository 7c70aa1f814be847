// The hand commands of the shipped "eye_grid" mode (a right fist recalibrates, pointing stops, pinches
// switch the magnet and the grid) on faces where nobody gives one, through the whole program: a hand
// the palm model finds on a face, or on one frame only, acts on nothing; a real fist still recalibrates.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "hand_replay_support.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::test {
namespace {

struct HandActions {
    int frames_with_hand = 0;           // hands the hand module kept (the replay gives them a palm centre)
    std::vector<std::string> gestures;  // hand gestures started, "name:hand"
    std::vector<int> recalibrations;    // frames where the fist's event started
    int hand_events = 0;                // starts of the mode's other hand events
};

HandActions hand_actions(const Replay& replay) {
    HandActions out;
    for (const Json& f : replay.frames) {
        bool hand = false;
        for (const auto& [name, h] : f["hands"].items()) hand = hand || h.contains("palm_center");
        out.frames_with_hand += hand ? 1 : 0;
        for (const Json& g : f["gestures_started"]) {
            const std::string name = g.get<std::string>();
            if (name.ends_with(":Left") || name.ends_with(":Right")) out.gestures.push_back(name);
        }
        for (const Json& e : f["events_started"]) {
            const std::string name = e.get<std::string>();
            if (name == "eye_grid_recalibrate") out.recalibrations.push_back(f["frame"].get<int>());
            if (name == "eye_grid_stop" || name == "eye_grid_magnet" || name == "eye_grid_grid") ++out.hand_events;
        }
    }
    return out;
}

// A woman talking and smiling, no hand in view. At the clip's own size (256 x 256, as MediaPipe Hands
// is given it) the palm model finds a hand on her face, inside the face the eye module follows, for 12
// and then 8 frames in a row (MediaPipe's own graph for 24, 13 and 8).
TEST(EyeGridHandsReplay, AHandFoundInsideATalkingFaceIsNoHand) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    data.set("general/camera/camera_w", 256);
    data.set("general/camera/camera_h", 256);
    const Replay replay =
        run_replay("--video", fixtures_dir() / "eye" / "edtalk_smilewoman_talking.mp4", "eye_grid", data);
    ASSERT_EQ(replay.exit_status, 0);
    ASSERT_EQ(replay.frames.size(), 389u);
    const HandActions a = hand_actions(replay);
    EXPECT_EQ(a.frames_with_hand, 0);
    EXPECT_TRUE(a.gestures.empty()) << a.gestures.front();
    EXPECT_TRUE(a.recalibrations.empty());
    EXPECT_EQ(a.hand_events, 0);
}

// A man's face (frontal, talking) with a real right fist cut from a photo and set beside his face, once
// on a single frame (as the palm model finds a hand on a face for one frame) and once held for a second.
class PastedFist : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(_work); }

    fs::path frames_with_fist(const std::string& name, int first, int last) {
        const cv::Mat photo = cv::imread(
            (fixtures_dir() / "hand" / "mediapipe_fist_then_thumbs_up_woman_frame042_fist_640x360.jpg").string());
        const cv::Mat fist = photo(cv::Rect(185, 35, 73, 115));  // the fist and its wrist
        cv::VideoCapture face((fixtures_dir() / "head" / "liveportrait_d18_man_mouth_wide_open_480x480.mp4").string());
        const fs::path dir = _work / name;
        fs::create_directories(dir);
        cv::Mat frame;
        for (int i = 0; i < 120 && face.read(frame); ++i) {
            if (i >= first && i <= last) fist.copyTo(frame(cv::Rect(380, 264, fist.cols, fist.rows)));
            char file[32];
            std::snprintf(file, sizeof file, "frame_%04d.png", i);
            cv::imwrite((dir / file).string(), frame);
        }
        return dir;
    }

    const fs::path _work = fs::temp_directory_path() / ("gestrel_eye_fist_" + std::to_string(::getpid()));
};

TEST_F(PastedFist, AFistOnOneFrameDoesNotRecalibrateAHeldOneDoes) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    {
        SCOPED_TRACE("one frame");
        ReplayData data;
        const Replay replay = run_replay("--images", frames_with_fist("once", 60, 60), "eye_grid", data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        const HandActions a = hand_actions(replay);
        EXPECT_EQ(a.frames_with_hand, 0);
        EXPECT_TRUE(a.recalibrations.empty());
    }
    {
        SCOPED_TRACE("held for 30 frames");
        ReplayData data;
        const Replay replay = run_replay("--images", frames_with_fist("held", 60, 89), "eye_grid", data, "--fps 30");
        ASSERT_EQ(replay.exit_status, 0);
        const HandActions a = hand_actions(replay);
        // Followed for three frames first: the fist acts on its third frame, and once.
        EXPECT_EQ(a.recalibrations, std::vector<int>{62});
        EXPECT_EQ(a.gestures, std::vector<std::string>{"fist:Right"});
    }
}

}  // namespace
}  // namespace gestrel::test
