/*
 * Runs the trigger calibration against scripted devices instead of a camera and a screen, then
 * checks both the returned coordinates and the settings on disk. The fixture owns one clock: the
 * fake window moves it forward on key polls and the calibration reads it back, so countdowns pass
 * without real waiting. Poses are chosen by the running number of the request, which ties each
 * scenario to the order in which the calibration measures. Config is global state, so it is reset
 * around each test, and again inside a test to force a fresh read of the saved file.
 */
#include "body_module/extremity_trigger_calibration.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

// A window whose key polls advance a scripted clock by their delay.
class ScriptedWindow : public ViewWindow {
public:
    explicit ScriptedWindow(double& clock) : _clock(clock) {}
    void show(const std::string& name, const cv::Mat& image) override {
        shown.push_back(name);
        last = image.clone();
    }
    int wait_key(int delay_ms) override {
        // Time moves only here. A poll of 500 ms adds 0.5 to the clock, so a loop that waits for a
        // deadline without polling would never end.
        _clock += delay_ms / 1000.0;
        // OpenCV's value for no key pressed, so no scripted run is cut short by the keyboard.
        return -1;
    }
    double visible(const std::string&) override { return 1.0; }
    void set_topmost(const std::string&) override {}
    void destroy(const std::string& name) override { destroyed.push_back(name); }
    std::vector<std::string> shown, destroyed;
    cv::Mat last;

private:
    double& _clock;
};

class CalibrationTest : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }

    // A calibration on 640x480 frames; `pose(call)` gives the pose of the n-th pose request (from 1),
    // or no value.
    ExtremityTriggerCalibration make(std::function<std::optional<body::PoseLandmarks>(int)> pose) {
        // The callbacks capture the fixture by pointer, so the calibration must not outlive the
        // test body that made it.
        ExtremityTriggerCalibration::Devices d;
        d.read_frame = [this](cv::Mat& frame) {
            ++frames_read;
            frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
            return true;
        };
        auto window = std::make_unique<ScriptedWindow>(clock);
        // The raw pointer is taken before ownership moves away. It is good only while the
        // calibration that now holds the window is alive.
        this->window = window.get();
        d.window = std::move(window);
        d.now = [this] { return clock; };
        d.pose = [this, pose](const cv::Mat& rgb) {
            // Each pose request must get the whole 640x480 frame, because the expected pixels
            // below are fractions of that size.
            EXPECT_EQ(rgb.size(), cv::Size(640, 480));
            return pose(++pose_calls);
        };
        return ExtremityTriggerCalibration(std::move(d));
    }

    double clock = 100.0;
    int frames_read = 0;
    int pose_calls = 0;
    ScriptedWindow* window = nullptr;
    test::TempDataDir _data;
};

body::PoseLandmarks pose_with(std::size_t index, float x, float y, float nose_x, float nose_y) {
    body::PoseLandmarks lm{};
    // Unnamed landmarks sit in the middle of the frame at (320, 240), so a wrong index gives a
    // visibly different coordinate.
    for (auto& l : lm) l = {0.5f, 0.5f, 0.f, 0.9f};
    lm[index] = {x, y, 0.f, 0.9f};
    // Written after the indexed landmark, so with index 0 the nose values would win.
    lm[0] = {nose_x, nose_y, 0.f, 0.9f};
    return lm;
}

TEST_F(CalibrationTest, LimbTargetsAreTheLandmarkAtTheEndAndHeadTargetsTheFarthestNose) {
    auto calibration = make([&](int call) -> std::optional<body::PoseLandmarks> {
        // 1 get-ready measurement, 2 idle measurement (nose at 320, 120), 3 left_button measurement
        // (index 16 at 160.5, 240.9), then the head round's countdown frames and its measurement.
        if (call == 5) return pose_with(16, 0.25f, 0.5f, 0.5f, 0.1f);  // the jump: nose at 320, 48
        // Pixels are cut, not rounded: 240.9 must come out as 240. The nose is at y 120 for the
        // first two calls and at 96 later, apart from the jump.
        return pose_with(16, 160.5f / 640.f, 240.9f / 480.f, 0.5f, call <= 2 ? 0.25f : 0.2f);
    });
    // The repeated name must neither be refused nor disturb the results of the other trigger.
    calibration.set_selected_triggers(Json::array({"left_button", "up_walking", "left_button"}));
    const auto result = calibration.calibrate();
    EXPECT_TRUE(result.completed) << result.message;
    EXPECT_EQ(result.coordinates.at("left_button"), (std::vector<int>{160, 240}));
    // From the idle nose at y 120, the jump to 48 is 72 pixels away and the other frames at 96
    // only 24, so the jump wins although it is not the last frame.
    EXPECT_EQ(result.coordinates.at("up_walking"), (std::vector<int>{320, 48}));
    // Written and saved.
    Config::reset_for_tests();
    EXPECT_EQ(Config::get_data("body_gestures/extremity_triggers/left_button/coordinates"), Json::array({160, 240}));
    EXPECT_EQ(Config::get_data("body_gestures/extremity_triggers/up_walking/coordinates"), Json::array({320, 48}));
    ASSERT_FALSE(window->destroyed.empty());
    EXPECT_EQ(window->destroyed.back(), ExtremityTriggerCalibration::kWindowName);
}

TEST_F(CalibrationTest, NoBodyOnAMeasurementEndsEarlyReportsAndKeepsCompletedRounds) {
    auto calibration = make([&](int call) -> std::optional<body::PoseLandmarks> {
        if (call >= 4) return std::nullopt;  // nobody when the second trigger is measured
        return pose_with(15, 0.75f, 0.5f, 0.5f, 0.25f);
    });
    calibration.set_selected_triggers(Json::array({"right_button", "left_walking"}));
    const auto result = calibration.calibrate();
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.message, "Landmark not detected.");
    Config::reset_for_tests();
    // Landmark 15 at (0.75, 0.5) gives 0.75 * 640 = 480 and 0.5 * 480 = 240.
    EXPECT_EQ(Config::get_data("body_gestures/extremity_triggers/right_button/coordinates"), Json::array({480, 240}));
    // The value already in the settings. No scripted pose could produce an x of 70, so this shows
    // that the failed round wrote nothing.
    EXPECT_EQ(Config::get_data("body_gestures/extremity_triggers/left_walking/coordinates"), Json::array({70, 240}));
}

TEST_F(CalibrationTest, AFailedWriteIsReportedAndKeepsUnsavedSettings) {
    // A trigger without "coordinates": the editor cannot create the key.
    {
        JSONEditor file("config.json");
        file.get_all_data()["body_gestures"]["extremity_triggers"]["start_key"].erase("coordinates");
        file.save();
    }
    // Makes Config load the file just edited rather than keep settings read earlier.
    Config::reset_for_tests();
    Config::get_editor().update("modules/body/extremity_circle_radius", 44);  // unsaved change
    auto calibration = make([](int) { return pose_with(28, 0.1f, 0.9f, 0.5f, 0.25f); });
    calibration.set_selected_triggers(Json::array({"start_key"}));
    const auto result = calibration.calibrate();
    EXPECT_FALSE(result.completed);
    // Only the trigger's name is required in the message, so the rest of the wording may change.
    EXPECT_NE(result.message.find("start_key"), std::string::npos) << result.message;
    // The failure must not be handled by reloading the settings, which would lose the 44 that
    // exists only in memory.
    EXPECT_EQ(Config::get_data("modules/body/extremity_circle_radius"), 44);
}

TEST_F(CalibrationTest, UnknownTriggersOrLandmarksAreRefusedBeforeAnyWindow) {
    auto calibration = make([](int) { return std::nullopt; });
    EXPECT_THROW(calibration.set_selected_triggers(Json::array({"no_such_trigger"})), KeyError);
    Config::get_editor().update("body_gestures/extremity_triggers/start_key/landmark", "left_knee");
    EXPECT_THROW(calibration.set_selected_triggers(Json::array({"start_key"})), KeyError);
    // A bare string is refused even though it names a real trigger: the selection has to be an
    // array.
    EXPECT_THROW(calibration.set_selected_triggers(Json("start_key")), ValueError);
    // A landmark that is no text names its key path and the settings file.
    Config::get_editor().with_data(
        [](Json& d) { d["body_gestures"]["extremity_triggers"]["start_key"]["landmark"] = 3; });
    try {
        calibration.set_selected_triggers(Json::array({"start_key"}));
        // Records a failure if nothing was thrown; without it an accepted value would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "\"body_gestures/extremity_triggers/start_key/landmark\" in " +
                                             Config::get_editor().path().string() + " must be a text, got 3");
    }
    EXPECT_TRUE(window->shown.empty());
}

}  // namespace
}  // namespace gestrel
