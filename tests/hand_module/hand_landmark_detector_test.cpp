#include "hand_module/hand_landmark_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/faces_in_view.hpp"
#include "hand_module/hand_landmark_names.hpp"
#include "hand_module/hand_media.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel {
namespace {

void expect_point(const std::optional<Coordinates>& c, double x, double y, double z) {
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->x(), x, 1e-12);
    EXPECT_NEAR(c->y(), y, 1e-12);
    EXPECT_NEAR(c->z(), z, 1e-12);
}

TEST(HandLandmarkDetector, PalmCentreIsTheMidpointOfWristAndMiddleBase) {
    RawData raw;
    raw.add_landmark("Left", "middle_base", Coordinates{0.5, 0.4, -0.05});
    raw.add_landmark("Left", "wrist", Coordinates{0.5, 0.6, 0.0});
    HandLandmarkDetector::_add_palm_center(raw, "Left");
    expect_point(raw.get_landmark("Left", "palm_center"), 0.5, 0.5, -0.025);
}

// A left hand's palm as the mirrored frame shows it facing the camera: the wrist below, the thumb's
// root and the knuckles above it from right to left; depth `lean` per unit of height above the wrist
// (negative: the fingers' side nearer the camera) and `turn` per unit of x (the thumb's side).
hand::Landmarks flat_left_palm(float lean = 0.f, float turn = 0.f) {
    hand::Landmarks lm{};
    auto at = [&](std::size_t i, float x, float y) { lm[i] = {x, y, lean * (0.8f - y) + turn * (x - 0.5f)}; };
    at(0, 0.50f, 0.80f);
    at(1, 0.62f, 0.70f);
    at(5, 0.58f, 0.50f);
    at(9, 0.50f, 0.48f);
    at(13, 0.44f, 0.50f);
    at(17, 0.38f, 0.54f);
    return lm;
}

TEST(HandLandmarkDetector, PalmNormalIsTheUnitNormalOfThePalmOrientedByTheLabel) {
    struct Case {
        const char* what;
        const char* label;
        hand::Landmarks palm;
        double aspect;
        double facing;  // the normal's depth towards the camera (minus its z)
    };
    // Tilting the palm back by 45 degrees (depth growing by 1 per unit of height) leaves a cosine of
    // 1/sqrt(2); at 4:3 the same depth (on x's scale) counts 4/3 as much against the height.
    const std::vector<Case> cases{
        {"flat, left", "Left", flat_left_palm(), 1.0, 1.0},
        {"flat, the same points labelled right", "Right", flat_left_palm(), 1.0, -1.0},
        {"leaning back 45 degrees", "Left", flat_left_palm(1.f), 1.0, 1.0 / std::sqrt(2.0)},
        {"leaning back at 4:3", "Left", flat_left_palm(0.75f), 4.0 / 3.0, 1.0 / std::sqrt(2.0)},
        {"edge-on: turned to the side", "Left", flat_left_palm(0.f, 1e4f), 1.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawData raw;
        HandLandmarkDetector::_add_base_landmarks(raw, c.label, c.palm);
        HandLandmarkDetector::_add_derived_landmarks(raw, c.label, c.palm, c.aspect);
        const auto n = raw.get_landmark(c.label, "palm_normal");
        const auto centre = raw.get_landmark(c.label, "palm_center");
        ASSERT_TRUE(n && centre);
        const Coordinates d(n->x() - centre->x(), n->y() - centre->y(), n->z() - centre->z());
        EXPECT_NEAR(std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z()), 1.0, 1e-9);
        EXPECT_NEAR(-d.z(), c.facing, 1e-3);
    }
    // Only the two hand labels get a normal; a palm of no size gets none of length 1.
    RawData raw;
    HandLandmarkDetector::_add_base_landmarks(raw, "Other", flat_left_palm());
    HandLandmarkDetector::_add_derived_landmarks(raw, "Other", flat_left_palm(), 1.0);
    EXPECT_FALSE(raw.get_data("Other")->contains("palm_normal"));
    RawData point;
    HandLandmarkDetector::_add_base_landmarks(point, "Left", hand::Landmarks{});
    HandLandmarkDetector::_add_derived_landmarks(point, "Left", hand::Landmarks{}, 1.0);
    expect_point(point.get_landmark("Left", "palm_normal"), 0.0, 0.0, 0.0);
}

hand::Landmarks numbered_landmarks(float offset) {
    hand::Landmarks lm{};
    for (std::size_t i = 0; i < lm.size(); ++i) {
        lm[i] = {offset + 0.01f * static_cast<float>(i), 0.5f + 0.01f * static_cast<float>(i), -0.001f * i};
    }
    return lm;
}

TEST(HandLandmarkDetector, StoresTwentyNamedLandmarksInTableOrder) {
    RawData raw;
    HandLandmarkDetector::_add_base_landmarks(raw, "Right", numbered_landmarks(0.1f));
    HandLandmarkDetector::_add_derived_landmarks(raw, "Right", numbered_landmarks(0.1f), 1.0);
    const LandmarkMapPtr map = raw.get_data("Right");
    ASSERT_TRUE(map);
    std::vector<std::string> names;
    for (const auto& [name, c] : *map) names.push_back(name);
    std::vector<std::string> expected;
    for (const auto& [index, name] : hand::kLandmarkNames) expected.emplace_back(name);
    expected.emplace_back("palm_center");
    expected.emplace_back("palm_normal");
    EXPECT_EQ(names, expected);
    // Each name holds its model point: "index_upperj" is point 7.
    expect_point(raw.get_landmark("Right", "index_upperj"), static_cast<double>(0.1f + 0.07f),
                 static_cast<double>(0.5f + 0.07f), static_cast<double>(-0.007f));

    // A second hand under the same label replaces every point, derived ones included.
    HandLandmarkDetector::_add_base_landmarks(raw, "Right", numbered_landmarks(0.3f));
    HandLandmarkDetector::_add_derived_landmarks(raw, "Right", numbered_landmarks(0.3f), 1.0);
    EXPECT_EQ(raw.get_data("Right")->size(), 20u);
    EXPECT_NEAR(raw.get_landmark("Right", "wrist")->x(), 0.3, 1e-6);
    EXPECT_NEAR(raw.get_landmark("Right", "palm_center")->x(), (0.3 + 0.3 + 0.09) / 2, 1e-6);
}

class HandDetectorMedia : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    test::TempDataDir _data;
};

TEST_F(HandDetectorMedia, SettingsBecomeSolutionOptions) {
    Config::get_editor().update("modules/hand/min_detection_confidence", 0.7);
    Config::get_editor().update("modules/hand/min_tracking_confidence", 0.4);
    Config::get_editor().update("modules/hand/max_num_hands", 1);
    const hand::HandSolutionOptions o = HandLandmarkDetector::options_from_settings();
    EXPECT_DOUBLE_EQ(o.min_detection_confidence, 0.7);
    EXPECT_DOUBLE_EQ(o.min_tracking_confidence, 0.4);
    EXPECT_EQ(o.max_num_hands, 1);
    EXPECT_FALSE(o.static_image_mode);
}

TEST_F(HandDetectorMedia, OpenPalmFrameGivesOneLeftHandFacingTheCamera) {
    GESTREL_REQUIRE_HAND_MODELS();
    HandLandmarkDetector detector(test::make_solution());
    cv::Mat frame = test::mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg");
    const cv::Mat before = frame.clone();
    RawData raw;
    detector.get_raw_data(raw, frame);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);  // the caller's frame is untouched
    ASSERT_EQ(raw.get_bodyparts(), std::vector<std::string>{"Left"});
    EXPECT_EQ(raw.get_data("Left")->size(), 20u);

    const HandPosition position(raw.get_data("Left"));
    EXPECT_EQ(position.get_primitive("palm_facing_camera"), true);
    for (const char* finger : {"index", "middle", "ring", "pinky"}) {
        EXPECT_EQ(position.get_primitive(std::string(finger) + "_stretched"), true) << finger;
        EXPECT_EQ(position.get_primitive(std::string(finger) + "_folded"), false) << finger;
    }
    EXPECT_EQ(position.get_primitive("index_pinched"), false);
    EXPECT_GT(*position.get_palm_height(), 0.1);

    RawData empty;
    cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    detector.get_raw_data(empty, blank);
    EXPECT_TRUE(empty.get_bodyparts().empty());
}

// A hand is kept only once it has been followed for the minimum of frames outside every face in view;
// inside a face it is left out at once, and followed that many frames again once the face is gone.
TEST_F(HandDetectorMedia, HandsAreKeptAfterFramesFollowedOutsideFaces) {
    GESTREL_REQUIRE_HAND_MODELS();
    set_clock([] { return 100.0; });  // the faces posted below stay in view however slow the frames
    HandLandmarkDetector detector(test::make_solution(), {}, 3);
    const cv::Mat still = test::mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg");
    auto kept = [&] {
        cv::Mat frame = still.clone();
        RawData raw;
        detector.get_raw_data(raw, frame);
        EXPECT_EQ(detector.last_hands().size(), 1u) << "the solution follows the hand all along";
        return !raw.get_bodyparts().empty();
    };
    EXPECT_FALSE(kept());
    EXPECT_FALSE(kept());
    EXPECT_TRUE(kept());
    EXPECT_TRUE(kept());
    const int owner = 0;
    FacesInView::post(&owner, {FaceBox{0.0, 0.0, 1.0, 1.0}});  // a face around the whole hand
    EXPECT_FALSE(kept());
    FacesInView::post(&owner, {FaceBox{0.0, 0.0, 0.5, 1.0}});  // a face that holds only part of it
    EXPECT_FALSE(kept());
    EXPECT_FALSE(kept());
    EXPECT_TRUE(kept());
    FacesInView::withdraw(&owner);
    EXPECT_TRUE(kept());
    set_clock({});
}

TEST(FacesInView, ShareInsideAndAgeOfPosts) {
    EXPECT_DOUBLE_EQ(share_inside({0.2, 0.2, 0.4, 0.4}, {0.0, 0.0, 1.0, 1.0}), 1.0);
    EXPECT_DOUBLE_EQ(share_inside({0.2, 0.2, 0.4, 0.4}, {0.3, 0.0, 1.0, 1.0}), 0.5);
    EXPECT_DOUBLE_EQ(share_inside({0.2, 0.2, 0.4, 0.4}, {0.5, 0.5, 1.0, 1.0}), 0.0);
    EXPECT_DOUBLE_EQ(share_inside({0.2, 0.2, 0.2, 0.4}, {0.0, 0.0, 1.0, 1.0}), 0.0);  // no area
    double now = 10.0;
    set_clock([&now] { return now; });
    const int a = 0, b = 0;
    FacesInView::post(&a, {FaceBox{0.1, 0.1, 0.3, 0.3}});
    FacesInView::post(&b, {});
    EXPECT_EQ(FacesInView::recent(0.25).size(), 1u);
    FacesInView::post(&a, {FaceBox{0.1, 0.1, 0.3, 0.3}, FaceBox{0.5, 0.5, 0.7, 0.7}});  // replaces a's post
    EXPECT_EQ(FacesInView::recent(0.25).size(), 2u);
    now = 10.3;  // the face module stopped posting: its faces are out of view
    EXPECT_TRUE(FacesInView::recent(0.25).empty());
    now = 9.0;  // a clock started again
    EXPECT_TRUE(FacesInView::recent(0.25).empty());
    FacesInView::withdraw(&a);
    FacesInView::withdraw(&b);
    set_clock({});
}

// Within a frame whose modules run side by side, a reader sees the posts of the modules before it made in
// that frame, once they have settled, and those of the others as they were when the frame began.
TEST(FacesInView, ReaderOfAnOpenFrameSeesTheModulesBeforeItAsInItsTurn) {
    const int before = 0, reader = 0, after = 0, outside = 0;
    FacesInView::post(&before, {FaceBox{0.1, 0.0, 0.2, 0.1}});
    FacesInView::post(&after, {FaceBox{0.3, 0.0, 0.4, 0.1}});
    FacesInView::post(&outside, {FaceBox{0.5, 0.0, 0.6, 0.1}});
    EXPECT_EQ(FacesInView::recent_for(&reader, 1e9).size(), 3u) << "no open frame: every recent post";
    FacesInView::begin_frame({&before, &reader, &after});
    std::vector<FaceBox> seen;
    std::thread reading([&] { seen = FacesInView::recent_for(&reader, 1e9); });
    FacesInView::post(&after, {FaceBox{0.7, 0.0, 0.8, 0.1}});  // its post of this frame comes after the reader's turn
    FacesInView::post(&outside, {FaceBox{0.9, 0.0, 1.0, 0.1}});
    FacesInView::post(&before, {FaceBox{0.11, 0.0, 0.2, 0.1}, FaceBox{0.15, 0.0, 0.25, 0.1}});
    FacesInView::settle(&before);
    reading.join();
    std::vector<double> x0;
    for (const FaceBox& f : seen) x0.push_back(f.x0);
    std::sort(x0.begin(), x0.end());
    EXPECT_EQ(x0, (std::vector<double>{0.11, 0.15, 0.3, 0.5}));
    // A module that settles without a post (it failed, or saw nothing new) lets the reader go on.
    FacesInView::end_frame();
    FacesInView::begin_frame({&before, &reader});
    std::thread settling([&] { FacesInView::settle(&before); });
    EXPECT_EQ(FacesInView::recent_for(&reader, 1e9).size(), 4u);
    settling.join();
    FacesInView::end_frame();
    for (const int* owner : {&before, &after, &outside}) FacesInView::withdraw(owner);
}

TEST_F(HandDetectorMedia, PalmFacingHoldsForBothLabels) {
    GESTREL_REQUIRE_HAND_MODELS();
    // The same left palm unmirrored reads as a right hand; the label-dependent normal still points
    // towards the camera.
    struct Case {
        bool mirrored;
        const char* label;
    };
    for (const Case c : {Case{true, "Left"}, Case{false, "Right"}}) {
        SCOPED_TRACE(c.label);
        HandLandmarkDetector detector(test::make_solution(2, true));
        cv::Mat frame = test::mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg");
        if (!c.mirrored) cv::flip(frame, frame, 1);
        RawData raw;
        detector.get_raw_data(raw, frame);
        ASSERT_EQ(raw.get_bodyparts(), std::vector<std::string>{c.label});
        const HandPosition position(raw.get_data(c.label));
        EXPECT_EQ(position.get_primitive("palm_facing_camera"), true);
        const auto normal = raw.get_landmark(c.label, "palm_normal");
        const auto centre = raw.get_landmark(c.label, "palm_center");
        EXPECT_LT(normal->z() - centre->z(), 0.0);
    }
}

TEST_F(HandDetectorMedia, TwoHandsWithOneLabelLeaveTheLaterInTheRecord) {
    GESTREL_REQUIRE_HAND_MODELS();
    // ASL "want": both hands move fast; now and then both are labelled alike.
    const auto frames = test::mirrored_video("asl_want_two_open_palms_up_640x480.mkv");
    HandLandmarkDetector detector(test::make_solution());
    int same_label_frames = 0, two_label_frames = 0;
    for (auto frame : frames) {
        RawData raw;
        detector.get_raw_data(raw, frame);
        const auto& hands = detector.last_hands();
        for (const auto& label : raw.get_bodyparts()) EXPECT_EQ(raw.get_data(label)->size(), 20u);
        if (hands.size() == 2 && hands[0].label == hands[1].label) {
            ++same_label_frames;
            ASSERT_EQ(raw.get_bodyparts().size(), 1u);
            EXPECT_FLOAT_EQ(static_cast<float>(raw.get_landmark(hands[1].label, "wrist")->x()),
                            hands[1].landmarks[0].x);
        } else if (hands.size() == 2) {
            ++two_label_frames;
            EXPECT_EQ(raw.get_bodyparts().size(), 2u);
        }
    }
    EXPECT_GT(same_label_frames, 0);
    EXPECT_GT(two_label_frames, 0);
}

TEST_F(HandDetectorMedia, PinchPrimitiveFollowsThumbAndIndexOverTime) {
    GESTREL_REQUIRE_HAND_MODELS();
    // ASL "bird": the right hand rises to the mouth (about frames 12 to 45) and closes index and thumb
    // repeatedly, while the left hand rests at the bottom edge.
    const auto frames = test::mirrored_video("asl_bird_index_thumb_pinch_at_mouth_640x480.mkv");
    // The shipped pinch sensitivity; each frame is judged on its own (no position before it).
    HandLandmarkDetector detector(test::make_solution());
    const NameSet used{"index_pinched"};
    std::string states;  // per frame: 'P' pinched, 'o' open, '-' right hand not at the mouth
    for (auto frame : frames) {
        RawData raw;
        detector.get_raw_data(raw, frame);
        const auto wrist = raw.get_landmark("Right", "wrist");
        if (!wrist || wrist->y() > 0.5) {
            states += '-';
            continue;
        }
        const HandPosition position(raw.get_data("Right"), &used);
        states += *position.get_primitive("index_pinched") ? 'P' : 'o';
    }
    SCOPED_TRACE(states);
    const auto pinched = std::count(states.begin(), states.end(), 'P');
    const auto open = std::count(states.begin(), states.end(), 'o');
    EXPECT_GE(pinched, 5);
    EXPECT_GE(open, 5);
    // The fingers open and close more than once while the hand is at the mouth.
    std::size_t changes = 0;
    char last = 0;
    for (char c : states) {
        if (c == '-') continue;
        if (last && c != last) ++changes;
        last = c;
    }
    EXPECT_GE(changes, 3u);
    // The hand is at the mouth in the middle of the clip, not at its ends.
    EXPECT_EQ(states.front(), '-');
    EXPECT_EQ(states.back(), '-');
}

TEST_F(HandDetectorMedia, PalmFacesTheCameraWhileTheOpenHandIsShown) {
    GESTREL_REQUIRE_HAND_MODELS();
    // The hand rises and opens, palm towards the camera, and stays open from about frame 50.
    const auto frames = test::mirrored_video("mediapipe_open_hand_palm_up_reaching_640x360.mp4");
    HandLandmarkDetector detector(test::make_solution());
    const NameSet used{"palm_facing_camera", "index_stretched"};
    int shown = 0, facing = 0, stretched = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        cv::Mat frame = frames[i];
        RawData raw;
        detector.get_raw_data(raw, frame);
        if (i < 50) continue;
        for (const auto& label : raw.get_bodyparts()) {
            const HandPosition position(raw.get_data(label), &used);
            ++shown;
            facing += *position.get_primitive("palm_facing_camera") ? 1 : 0;
            stretched += *position.get_primitive("index_stretched") ? 1 : 0;
        }
    }
    EXPECT_GE(shown, static_cast<int>(frames.size() - 50) * 9 / 10);
    EXPECT_GE(facing, shown * 9 / 10);
    EXPECT_GE(stretched, shown * 9 / 10);
}

}  // namespace
}  // namespace gestrel
