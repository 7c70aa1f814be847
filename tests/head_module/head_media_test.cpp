// The head module on real faces: the shipped thresholds give the expected expression primitives over
// the fixture videos, and the module runs through the core like any other.
#include "head_module/head_media.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/raw_data.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_module.hpp"
#include "head_module/head_position.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

class HeadMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        // The program's clock follows the frames, as with a camera (expressions are timed).
        set_clock([this] { return _frame_time; });
    }
    void TearDown() override {
        set_clock({});
        Config::reset_for_tests();
    }
    static double fps_of(const std::string& video) {
        cv::VideoCapture cap(test::head_fixture(video).string());
        const double fps = cap.get(cv::CAP_PROP_FPS);
        return fps > 0 ? fps : 30.0;
    }

    // The state of one primitive in every frame of the video (no value without a face), with the
    // shipped settings.
    std::vector<PrimitiveState> primitive_over(const std::string& video, const std::string& primitive) {
        HeadLandmarkDetector detector;
        std::vector<PrimitiveState> states;
        const double fps = fps_of(video);
        for (cv::Mat& frame : test::mirrored_face_video(video)) {
            _frame_time = static_cast<double>(states.size()) / fps;
            RawData raw;
            detector.get_raw_data(raw, frame);
            states.push_back(HeadPosition(raw.get_data("head"), nullptr).get_primitive(primitive));
        }
        return states;
    }
    struct PrimitiveCase {
        const char* video;
        const char* primitive;
        std::size_t from, to;            // frames showing the expression
        double at_least;                 // share of those frames in which the primitive holds
        std::size_t calm_from, calm_to;  // frames without it
    };
    void expect_primitives(const std::vector<PrimitiveCase>& cases) {
        std::map<std::string, std::vector<PrimitiveState>> seen;
        for (const PrimitiveCase& c : cases) {
            SCOPED_TRACE(std::string(c.video) + " " + c.primitive);
            auto& states = seen[std::string(c.video) + c.primitive];
            if (states.empty()) states = primitive_over(c.video, c.primitive);
            EXPECT_GE(share_true(states, c.from, c.to), c.at_least);
            for (std::size_t i = c.calm_from; i <= c.calm_to; ++i) EXPECT_EQ(states.at(i), false) << "frame " << i;
        }
    }
    static double share_true(const std::vector<PrimitiveState>& s, std::size_t from, std::size_t to) {
        int n = 0;
        for (std::size_t i = from; i <= to; ++i) n += s.at(i) == true;
        return static_cast<double>(n) / static_cast<double>(to - from + 1);
    }
    test::TempDataDir _data;
    double _frame_time = 0;
};

TEST_F(HeadMediaTest, ShippedThresholdsFindTheExpressionsOfTheFixtureVideos) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HEAD_MODEL();
    const std::vector<PrimitiveCase> cases = {
        // Expressions are judged once the neutral face is learnt (1.5 s of face) and count once held
        // (0.6 s): the man starts to smile at frame 19 of 30 a second and holds it to frame 69.
        {"pyfeat_singleface_held_smile.mp4", "smiling", 47, 66, 0.9, 0, 40},
        // A frown, one brow raised, grimaces: the brows rise amid a stream of faces, never out of a
        // resting one, so they are no expression held on purpose.
        {"liveportrait_d6_woman_frown_eyes_shut_frames_600_1007_480x480.mp4", "raise_eye_brow", 0, 0, 0.0, 0, 407},
        {"intel_head_pose_female_turning_head_480x270.mp4", "turn_left", 10, 16, 0.9, 19, 19},
        {"intel_head_pose_female_turning_head_480x270.mp4", "turn_right", 5, 7, 0.6, 9, 9},
    };
    expect_primitives(cases);
}

// The man of d18 opens his mouth wide twice on purpose (frames 63 and 113), a round mouth held still from frame 66
// to 93 and one that widens until frame 132: the module alone counts each once.
TEST_F(HeadMediaTest, TheTwoWideOpenMouthsOfD18Count) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HEAD_MODEL();
    const std::vector<PrimitiveCase> cases = {
        // The second opening spreads the corners too while it widens (a grin), so it counts once the mouth
        // has held still as well, by frame 141.
        {"liveportrait_d18_man_mouth_wide_open_480x480.mp4", "open_mouth", 84, 96, 0.9, 0, 75},
        {"liveportrait_d18_man_mouth_wide_open_480x480.mp4", "open_mouth", 141, 150, 0.9, 160, 185},
    };
    expect_primitives(cases);
}

TEST_F(HeadMediaTest, StillsGiveALandmarkSetAndNosePointAndBlankFramesNone) {
    GESTREL_REQUIRE_HEAD_MODEL();
    HeadLandmarkDetector detector;
    cv::Mat face = test::mirrored_face_image("liveportrait_d19_man_mouth_open_surprised.jpg");
    RawData raw;
    detector.get_raw_data(raw, face);
    const LandmarkMapPtr head = raw.get_data("head");
    ASSERT_NE(head, nullptr);
    // The 68 points, the nose point, the three expressions, the talk, the roll and nose height from the
    // rest, and the mouth's dark inside (the man's mouth is wide open).
    EXPECT_EQ(head->size(), 76u);
    EXPECT_GT(head->get(HeadLandmarkDetector::kMouthDark)->x(), 0.05);
    // One still gives no rest either.
    EXPECT_EQ(head->get(HeadLandmarkDetector::kRestRoll)->y(), 0.0);
    EXPECT_EQ(head->get(HeadLandmarkDetector::kRestHeight)->y(), 0.0);
    for (int i = 0; i < 68; ++i) EXPECT_TRUE(head->contains(std::to_string(i))) << i;
    // The 720 x 720 still is prepared at 640 x 640: the nose point is the nose tip over that size.
    const Coordinates tip = *head->get("33");
    const Coordinates nose = *head->get("nose_point");
    EXPECT_DOUBLE_EQ(nose.x(), tip.x() / 640.0);
    EXPECT_DOUBLE_EQ(nose.y(), tip.y() / 640.0);
    EXPECT_GT(nose.y(), 0.3);
    EXPECT_LT(nose.y(), 0.8);
    // One still gives no neutral face: its open mouth is not judged (a missed click, not a false one);
    // the same landmarks without the detector's expressions give the open mouth of the biometrics.
    EXPECT_EQ(HeadPosition(head, nullptr).get_primitive("open_mouth"), false);
    EXPECT_EQ(head->get(HeadLandmarkDetector::kOpenMouthExpression)->y(), 0.0);
    auto landmarks_only = std::make_shared<LandmarkMap>();
    for (int i = 0; i < 68; ++i) landmarks_only->set(std::to_string(i), head->get(std::to_string(i)));
    landmarks_only->set("nose_point", nose);
    EXPECT_EQ(HeadPosition(landmarks_only, nullptr).get_primitive("open_mouth"), true);
    cv::Mat blank(480, 640, CV_8UC3, cv::Scalar::all(30));
    RawData none;
    detector.get_raw_data(none, blank);
    EXPECT_EQ(none.get_data("head"), nullptr);
}

TEST_F(HeadMediaTest, TiltingARealFaceFromItsRestSetsTheRotatePrimitiveOfItsSide) {
    GESTREL_REQUIRE_HEAD_MODEL();
    // Upright frames of two people, turned in the image plane as a head tilt turns them. The frames are
    // mirrored as the camera hands them out, so a turn counter-clockwise on screen is the user's head
    // tilting to the user's left. A tilt is measured from the rest: the face is first seen for 0.6 s at
    // its rest, upright or already rolled by `rest` degrees.
    const std::vector<cv::Mat> faces = {
        test::mirrored_face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4", 1, 1).front(),
        test::mirrored_face_video("liveportrait_d0_man_smile_eyes_512x512.mp4", 1, 1).front()};
    struct Case {
        double rest, degrees;  // counter-clockwise on screen
        bool left, right;
    };
    const Case cases[] = {{0, 0, false, false},     {0, 5, false, false},   {0, -5, false, false},
                          {0, 22, true, false},     {0, -22, false, true},  {12, 12, false, false},
                          {-12, -12, false, false}, {12, -10, false, true}, {-12, 10, true, false}};
    // Each picture on its own: the whole image is searched every time.
    Config::get_editor().update("modules/head/track_face_between_frames", false);
    const auto rolled = [](const cv::Mat& upright, double degrees) {
        const cv::Point2f centre(upright.cols / 2.0f, upright.rows / 2.0f);
        cv::Mat out;
        cv::warpAffine(upright, out, cv::getRotationMatrix2D(centre, degrees, 1.0), upright.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        return out;
    };
    for (std::size_t f = 0; f < faces.size(); ++f) {
        for (const Case& c : cases) {
            SCOPED_TRACE("face " + std::to_string(f) + ", resting at " + std::to_string(c.rest) + ", rolled to " +
                         std::to_string(c.degrees) + " degrees");
            HeadLandmarkDetector detector;
            cv::Mat rest = rolled(faces[f], c.rest), tilted = rolled(faces[f], c.degrees);
            for (int i = 0; i <= 15; ++i) {
                _frame_time = i / 25.0;
                RawData raw;
                detector.get_raw_data(raw, i < 15 ? rest : tilted);
                const HeadPosition position(raw.get_data("head"), nullptr);
                ASSERT_TRUE(position.get_primitive("rotate_left").has_value()) << "no face found";
                if (i < 15) {
                    // At rest, and before the rest is known, no tilt.
                    EXPECT_EQ(position.get_primitive("rotate_left"), false) << "frame " << i;
                    EXPECT_EQ(position.get_primitive("rotate_right"), false) << "frame " << i;
                    continue;
                }
                EXPECT_EQ(position.get_primitive("rotate_left"), c.left);
                EXPECT_EQ(position.get_primitive("rotate_right"), c.right);
            }
        }
    }
}

TEST_F(HeadMediaTest, TheModuleMakesHeadGesturesFromFrames) {
    GESTREL_RELEASE_STAGE_ONLY();
    GESTREL_REQUIRE_HEAD_MODEL();
    HeadModule module;
    module.add_gesture("open_mouth_gesture", {Primitive{"open_mouth", true}});
    std::vector<std::size_t> started;
    std::vector<cv::Mat> frames = test::mirrored_face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        _frame_time = static_cast<double>(i) / 30.0;
        RawData raw;
        if (!module.update_and_get_activated_gestures(raw, frames[i]).empty()) started.push_back(i);
    }
    // The mouth opens wide twice (a new gesture each time it becomes true again), from frames 63 and
    // 113: each counts once held 0.6 s, within a second of its start.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_GE(started.front(), 63u + 18u);
    EXPECT_LE(started.front(), 63u + 30u);
    EXPECT_GE(started.back(), 113u + 18u);
    EXPECT_LE(started.back(), 113u + 30u);
}

}  // namespace
}  // namespace gestrel
