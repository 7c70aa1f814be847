#include "body_module/body_module.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "body_module/body_gesture.hpp"
#include "body_module/body_landmark_detector.hpp"
#include "body_module/body_landmark_names.hpp"
#include "body_module/body_media.hpp"
#include "body_module/body_position.hpp"
#include "core/position_tracker.hpp"
#include "gesture_loader.hpp"
#include "support/temp_data_dir.hpp"
#include "tools/config.hpp"
#include "tools/errors.hpp"
#include "tools/json_editors/json_editor.hpp"

namespace gestrel {
namespace {

class BodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        BodyPosition::reload_class_values();
    }
    void TearDown() override {
        Config::reset_for_tests();
        BodyPosition::reload_class_values();
    }
    test::TempDataDir _data;
};

// A pose whose landmarks are all at (i, 2i, 0.01 i) in image fractions, with ankle visibilities given.
body::PoseLandmarks numbered_pose(float left_ankle_vis, float right_ankle_vis) {
    body::PoseLandmarks lm{};
    for (std::size_t i = 0; i < lm.size(); ++i) {
        lm[i] = {0.01f * static_cast<float>(i), 0.02f * static_cast<float>(i), 0.01f * static_cast<float>(i), 0.9f};
    }
    lm[body::kLeftAnkle].visibility = left_ankle_vis;
    lm[body::kRightAnkle].visibility = right_ankle_vis;
    return lm;
}

TEST_F(BodyTest, DetectorStoresTheWholeBodyOnlyWhenAnAnkleIsVisible) {
    struct Case {
        float left, right;
        std::size_t stored;
    };
    const std::vector<Case> cases{{0.2f, 0.2f, 5}, {0.5f, 0.5f, 5}, {0.51f, 0.1f, 38}, {0.1f, 0.9f, 38}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
        RawData raw;
        BodyLandmarkDetector::add_landmarks(raw, numbered_pose(c.left, c.right), 640, 480, 0.5);
        ASSERT_NE(raw.get_data("body"), nullptr);
        EXPECT_EQ(raw.get_data("body")->size(), c.stored);
    }
    RawData raw;
    auto lm = numbered_pose(0.9f, 0.9f);
    lm[16] = {0.5f, 0.25f, -0.1f, 1.f};
    BodyLandmarkDetector::add_landmarks(raw, lm, 640, 480, 0.5);
    const auto wrist = raw.get_landmark("body", "right_wrist");
    ASSERT_TRUE(wrist);
    EXPECT_DOUBLE_EQ(wrist->x(), 320.0);
    EXPECT_DOUBLE_EQ(wrist->y(), 120.0);
    EXPECT_NEAR(wrist->z(), -0.1, 1e-7);
    // Extremity names name the opposite side: the left wrist extremity is index 16.
    EXPECT_EQ(raw.get_landmark("body", "left_wrist_extremity"), wrist);
    EXPECT_EQ(raw.get_landmark("body", "right_wrist_extremity"), raw.get_landmark("body", "left_wrist"));
    EXPECT_EQ(raw.get_landmark("body", "left_ankle_extremity"), raw.get_landmark("body", "right_ankle"));
    // Order: the 33 body landmarks in index order, then the five extremities.
    std::vector<std::string> names;
    for (const auto& [name, c] : *raw.get_data("body")) names.push_back(name);
    EXPECT_EQ(names.front(), "nose");
    EXPECT_EQ(names[32], "right_foot_index");
    EXPECT_EQ(names[33], "nose_extremity");
    EXPECT_EQ(names.back(), "right_ankle_extremity");
}

TEST(BodyTargets, SquareTargetWithTruncatedCoordinates) {
    struct Case {
        double x, y, lx, ly;
        bool inside;
    };
    const std::vector<Case> cases{
        {100, 200, 120.9, 180.0, true},   // truncated to the edge
        {100, 200, 121.0, 200.0, false},
        {100, 200, 80.0, 220.0, true},    // a corner of the square
        {100.7, 200.2, 120.9, 220.9, true},
        {100.7, 200.2, 79.0, 200.0, false},
        {10, 10, -0.5, 10, true},         // -0.5 is tested as 0
        {-15, 10, -35.9, 10, true},       // truncation toward zero, not down
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BodyPosition::inside_target(c.x, c.y, c.lx, c.ly, 20.0), c.inside) << c.lx << "," << c.ly;
    }
}

LandmarkMapPtr extremities_at(double x, double y) {
    auto map = std::make_shared<LandmarkMap>();
    for (const auto& [name, index] : body::kExtremityLandmarks) map->set(std::string(name), Coordinates(x, y, 0.0));
    return map;
}

TEST_F(BodyTest, TriggersAreTestedOnlyWhenUsedAndFollowNewCoordinates) {
    Config::get_editor().update("modules/body/extremity_circle_radius", 20);
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({100, 200}));
    const NameSet used{"up_walking"};
    const BodyPosition on(extremities_at(115, 190), &used);
    EXPECT_EQ(on.get_primitive("up_walking"), true);
    EXPECT_EQ(on.get_primitive("down_walking"), std::nullopt);  // not used
    EXPECT_EQ(on.get_primitive("squat_down"), std::nullopt);     // no whole body
    EXPECT_EQ(on.get_primitives_names(), used);
    // A new target point is seen by the next position.
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({400, 200}));
    const BodyPosition off(extremities_at(115, 190), &used);
    EXPECT_EQ(off.get_primitive("up_walking"), false);
    // Without landmarks: nothing, but the names stay.
    const BodyPosition empty(nullptr, &used);
    EXPECT_EQ(empty.get_primitive("up_walking"), std::nullopt);
    EXPECT_EQ(empty.get_primitives_names(), used);
    EXPECT_THROW(empty.get_landmark("nose"), NotImplementedError);
    // Without a used set: exercise names, "idle" and every trigger.
    const BodyPosition all(nullptr);
    for (const char* name : {"walking", "squat", "idle", "up_walking", "quit_key"}) {
        EXPECT_TRUE(all.get_primitives_names().contains(name)) << name;
    }
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({1, 2, 3}));
    EXPECT_THROW(BodyPosition(extremities_at(1, 2), &used), RuntimeError);
}

// A whole-body landmark map made from a shipped sample row.
LandmarkMapPtr whole_body(const LandmarkArray& rows) {
    auto map = std::make_shared<LandmarkMap>();
    for (std::size_t i = 0; i < 33; ++i) {
        map->set(std::string(body::kLandmarkNames[i]), Coordinates(rows[i][0], rows[i][1], rows[i][2]));
    }
    for (const auto& [name, index] : body::kExtremityLandmarks) {
        map->set(std::string(name), Coordinates(rows[index][0], rows[index][1], rows[index][2]));
    }
    return map;
}

TEST_F(BodyTest, ExerciseStatesFollowTheSmoothedVotesOfTheShippedSamples) {
    BodyModule::module_class().pre_initialize();
    ASSERT_TRUE(BodyPosition::pose_classification);
    const auto& samples = BodyPosition::pose_classification->no_equipment_pose_samples();
    const PoseSample* squat = nullptr;
    const PoseSample* idle = nullptr;
    for (const auto& s : samples) {
        if (!squat && s.class_name == "squat_down") squat = &s;
        if (!idle && s.class_name == "idle") idle = &s;
    }
    ASSERT_TRUE(squat && idle);
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    Config::get_editor().update("modules/body/min_confidence_threshold", 5.0);
    const NameSet used{"squat_down"};
    const BodyPosition first(whole_body(idle->landmarks), &used);
    EXPECT_EQ(first.get_primitive("idle"), true);
    EXPECT_EQ(first.get_primitive("squat_down"), std::nullopt);
    EXPECT_TRUE(first.get_primitives_names().contains("idle"));  // added by the classifier
    // One squat frame after an idle one: the smoothed squat vote is 10 / 1.7 > 5.
    const BodyPosition second(whole_body(squat->landmarks), &used);
    EXPECT_EQ(second.get_primitive("squat_down"), true);
    EXPECT_EQ(second.get_primitive("idle"), false);
    // A vote equal to the threshold is not above it.
    Config::get_editor().update("modules/body/min_confidence_threshold", 10.0);
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    const BodyPosition equal(whole_body(squat->landmarks), &used);
    EXPECT_EQ(equal.get_primitive("squat_down"), false);
    // A whole body whose pose has no size is not classified, and the smoother keeps its history.
    const BodyPosition flat(whole_body(LandmarkArray(33, LandmarkRow{50.f, 50.f, 0.f})), &used);
    EXPECT_EQ(flat.get_primitive("squat_down"), std::nullopt);
    EXPECT_EQ(BodyPosition::filtered_pose_classification->window_data().size(), 1u);
}

TEST_F(BodyTest, ModuleClassPreInitialisesOnceAndChecksTriggersOfBodyGestures) {
    const auto& a = BodyModule::module_class().attributes();
    EXPECT_EQ(a.tracker_names, NameSet{"body"});
    register_body_module();
    EXPECT_EQ(GestureLoader::get_module_class("body"), &BodyModule::module_class());
    BodyModule::module_class().pre_initialize();
    const auto classifier = BodyPosition::pose_classification;
    BodyModule::module_class().pre_initialize();
    EXPECT_EQ(BodyPosition::pose_classification, classifier);

    JSONEditor gestures("gestures.json");
    EXPECT_NO_THROW(BodyModule::check_body_gestures(gestures.get_all_data()["body"]));
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/landmark", "left_wrist");
    try {
        BodyModule::check_body_gestures(gestures.get_all_data()["body"]);
        ADD_FAILURE() << "accepted a trigger on a landmark the frame does not hold";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("extremity_up_walking"), std::string::npos) << e.what();
    }
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/landmark", "nose_extremity");
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({1}));
    EXPECT_THROW(BodyModule::check_body_gestures(gestures.get_all_data()["body"]), RuntimeError);
}

TEST_F(BodyTest, BodyGestureAnnouncesItselfAndBoundsItsQueue) {
    Config::get_editor().update("modules/body/gestures_max_pos_queue", 2);
    auto tracker = std::make_shared<PositionTracker>("body", position_class<BodyPosition>());
    testing::internal::CaptureStdout();
    BodyGesture gesture("up", [](const PositionPtr&) { return true; }, tracker);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "gesture type:  up\n");
    RawData raw;
    for (int i = 0; i < 4; ++i) {
        tracker->update(raw, nullptr);
        gesture.update();
    }
    EXPECT_EQ(gesture.get_frames_stored(), 2);
    Config::get_editor().update("modules/body/gestures_max_pos_queue", 0);
    EXPECT_THROW(BodyGesture("up", [](const PositionPtr&) { return true; }, tracker), ValueError);
}

}  // namespace
}  // namespace gestrel
