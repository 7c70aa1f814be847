/*
 * Tests how HandGesture stores positions and how HandModule checks its settings, registers itself,
 * starts calibration and turns camera frames into gestures. The tests share a fixture that resets
 * Config before and after each one, so a setting changed in one test does not reach the next. Most
 * need no model files; the last one runs the real detector on a still image and is skipped when
 * the models are absent.
 */
#include "hand_module/hand_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/gesture_factory.hpp"
#include "core/module_registry.hpp"
#include "hand_module/depth_calibration.hpp"
#include "hand_module/hand_gesture.hpp"
#include "hand_module/hand_media.hpp"
#include "hand_module/hand_position.hpp"
#include "hand_module/hand_test_support.hpp"
#include "view/view_window.hpp"

namespace gestrel {
namespace {

class HandModuleTest : public ::testing::Test {
protected:
    // The data directory member is constructed before SetUp and destroyed after TearDown, so both
    // resets run while it exists.
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override {
        // A test may have installed a factory that points to one of its own locals, which is gone
        // by now, so it must not stay installed.
        set_view_window_factory({});
        Config::reset_for_tests();
    }
    // Replaces the whole "hand" entry, not single gestures, and saves it. Call it before creating
    // the module that is meant to read it.
    void write_hand_gestures(const Json& hand) {
        JSONEditor gestures("gestures.json");
        gestures.get_all_data()["hand"] = hand;
        gestures.save();
    }
    test::TempDataDir _data;
};

PositionTrackerPtr tracker_with(const std::string& name) {
    return std::make_shared<PositionTracker>(name, position_class<HandPosition>());
}

TEST_F(HandModuleTest, HandGestureKeepsTheConfiguredNumberOfNewestPositions) {
    Config::get_editor().update("modules/hand/gestures_max_pos_queue", 3);
    auto tracker = tracker_with("Left");
    HandGesture gesture(
        "open", [](const PositionPtr& p) { return p != nullptr; }, tracker);
    RawData raw;
    // The landmarks go in under the tracker's own name, the body part the gesture reports at the
    // end.
    for (const auto& [name, c] : test::open_hand()) raw.add_landmark("Left", name, c);
    std::vector<PositionPtr> seen;
    for (int i = 0; i < 5; ++i) {
        tracker->update(raw);
        seen.push_back(tracker->get_current_position());
        EXPECT_TRUE(gesture.update());
        // Compares pointers: the gesture has to hold the tracker's own position object, not an
        // equal copy.
        EXPECT_EQ(gesture.get_last_position(), seen.back());
    }
    // Five passing updates against a bound of 3: the held count still reaches 5, while the queue
    // has dropped seen[0] and seen[1] and returns the rest oldest first.
    EXPECT_EQ(gesture.get_frames_held(), 5);
    EXPECT_EQ(gesture.get_frames_stored(), 3);
    EXPECT_EQ(gesture.get_last_n_positions(3), (std::vector<PositionPtr>{seen[2], seen[3], seen[4]}));
    EXPECT_EQ(gesture.get_bodypart_name(), "Left");
}

TEST_F(HandModuleTest, QueueBoundBelowOneOrNullIsRefused) {
    struct Case {
        Json value;
        // Text the error message must contain; null where only the refusal itself is checked, as
        // for 0 and -2.
        const char* shown;
    };
    // The string "5" is refused although it looks like a number, and its quotes must appear in the
    // message; 2.5 is refused, not rounded.
    const std::vector<Case> cases{{nullptr, "null"}, {0, nullptr}, {-2, nullptr}, {"5", "\"5\""}, {2.5, "2.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config::get_editor().with_data([&](Json& d) { d["modules"]["hand"]["gestures_max_pos_queue"] = c.value; });
        try {
            HandGesture(
                "g", [](const PositionPtr&) { return true; }, tracker_with("Right"));
            // ADD_FAILURE records the failure and goes on, so the remaining cases are still tried;
            // FAIL would leave the test here.
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            if (c.shown) {
                EXPECT_NE(std::string(e.what()).find(c.shown), std::string::npos) << e.what();
            }
        }
        // The module refuses the same setting when it is created, before any frame.
        EXPECT_THROW(HandModule(), ValueError);
    }
}

TEST_F(HandModuleTest, GesturesNamingUnknownPrimitivesAreRefusedAtLoad) {
    // The gestures already in the file must pass before the next step overwrites them.
    EXPECT_NO_THROW(HandModule::check_hand_gestures(JSONEditor("gestures.json").get_all_data()["hand"]));
    // The valid "fist" stands beside the bad entry, so the message has to single out "pinch" and
    // its primitive.
    write_hand_gestures({{"fist", {{"index_folded", true}}}, {"pinch", {{"index_pinch", true}}}});
    try {
        HandModule module;
        FAIL() << "a hand gesture with an unknown primitive must be refused";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Hand gesture \"pinch\" names an unknown hand primitive: index_pinch");
    }
}

TEST_F(HandModuleTest, ModuleClassAndRegistration) {
    const auto& a = HandModule::module_class().attributes();
    EXPECT_EQ(a.name, "HandModule");
    EXPECT_EQ(a.tracker_names, (NameSet{"Left", "Right"}));
    register_hand_module();
    // Compares addresses: the registry must hand back the one class object itself.
    EXPECT_EQ(ModuleRegistry::get_module_class("hand"), &HandModule::module_class());
    HandModule::module_class().pre_initialize();
    // The second call checks that repeating the initialisation does no harm.
    HandModule::module_class().pre_initialize();
    EXPECT_TRUE(HandModule::module_class().is_pre_initialized());
}

// Counts how often a window is requested. The factory captures this object's address, so the
// object must outlive every call to it.
class CountingWindowFactory {
public:
    int made = 0;
    ViewWindowFactory factory() {
        return [this]() -> std::unique_ptr<ViewWindow> {
            ++made;
            return nullptr;  // never shown: the tests below stop before a window is used
        };
    }
};

TEST_F(HandModuleTest, CalibrateRunsOnlyForDepth) {
    CountingWindowFactory windows;
    set_view_window_factory(windows.factory());
    // Only the exact string "depth" counts: a capital letter, a trailing space, a number, null or
    // an array holding the word must all be ignored without an error.
    for (const Json& params : {Json(nullptr), Json("Depth"), Json("depth "), Json(5), Json::array({"depth"})}) {
        EXPECT_NO_THROW(HandModule::module_class().calibrate(params)) << params.dump();
    }
    EXPECT_EQ(windows.made, 0);
    // "depth" starts a calibration; without a camera frame source it cannot run and says so.
    DepthCalibration::set_frame_source_factory({});
    EXPECT_THROW(HandModule::module_class().calibrate("depth"), RuntimeError);
}

TEST_F(HandModuleTest, FrameRoadCreatesHandGesturesOnTheRightHand) {
    GESTREL_REQUIRE_HAND_MODELS();
    HandModule module;
    cv::Mat palm = test::mirrored_image("opencv_open_palm_flat_on_table_640x480.jpg");
    RawData idle;
    // No gesture has been added yet, so this frame also does not count towards the three the hand
    // must be followed.
    EXPECT_TRUE(module.update_and_get_activated_gestures(idle, palm).empty());
    EXPECT_TRUE(idle.get_bodyparts().empty());  // inactive: the detector did not run

    module.add_gesture("open_palm", {{"palm_facing_camera", true}, {"index_stretched", true}});
    // A second gesture that the open palm does not satisfy, so that exactly one of the two may be
    // created below.
    module.add_gesture("fist", {{"index_folded", true}, {"middle_folded", true}});
    // The hand is kept from its third frame followed (the shipped "modules/hand/min_frames_followed").
    ASSERT_EQ(Config::get_data("modules/hand/min_frames_followed"), 3);
    for (int i = 0; i < 2; ++i) {
        RawData early;
        EXPECT_TRUE(module.update_and_get_activated_gestures(early, palm).empty());
        EXPECT_TRUE(early.get_bodyparts().empty());
    }
    // Each call gets a fresh RawData, so landmarks found on an earlier frame cannot be mistaken
    // for new ones.
    RawData first;
    const auto made = module.update_and_get_activated_gestures(first, palm);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front()->get_name(), "open_palm");
    EXPECT_EQ(made.front()->get_bodypart_name(), "Left");
    // The module must create its own gesture type, not just the base class.
    EXPECT_NE(dynamic_cast<HandGesture*>(made.front().get()), nullptr);
    EXPECT_EQ(first.get_data("Left")->size(), 20u);

    // Nothing changed: no new gesture. The hand leaves: nothing is created either.
    RawData second;
    EXPECT_TRUE(module.update_and_get_activated_gestures(second, palm).empty());
    // Uniform grey at 480 rows by 640 columns, the size in the photo's name, so there is no hand
    // to find.
    cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(80, 80, 80));
    RawData third;
    EXPECT_TRUE(module.update_and_get_activated_gestures(third, blank).empty());
    EXPECT_FALSE(made.front()->update());  // the live gesture fails its check without the hand
}

}  // namespace
}  // namespace gestrel
