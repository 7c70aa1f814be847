/*
 * Builds landmark maps from a small record, wraps them in positions, and offers a gesture that
 * accepts such positions directly, so tests can skip the camera and networks. The fixture replaces
 * the global configuration and desktop for each test and puts the desktop back afterwards.
 */
#pragma once
// Eye records, positions and gestures for tests, and a settings fixture with a 1920 x 1080 recording
// desktop.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "eye_module/eye_position.hpp"
#include "platform/desktop.hpp"
#include "platform/recording_desktop.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

// The listed flags decide whether a landmark has an entry at all, and the optional decides whether
// that entry holds a value. An unlisted landmark ignores its optional.
struct EyeRecord {
    bool head_box = true;
    std::optional<Coordinates> gaze = Coordinates(0.1, 0.15, -1.0);
    bool gaze_listed = true;
    std::optional<Coordinates> nose = Coordinates(60, 0, 0);
    bool nose_listed = true;
};

inline LandmarkMapPtr eye_landmark_map(const EyeRecord& r) {
    auto map = std::make_shared<LandmarkMap>();
    if (r.head_box) {
        map->set(eye_landmarks::kHeadBoxTopLeft, Coordinates(136, 222));
        // This is the corner of a 368 x 276 box at 136, 222: 136 + 368 = 504 and 222 + 276 = 498.
        map->set(eye_landmarks::kHeadBoxBottomRight, Coordinates(504, 498));
    }
    // An empty optional is still stored, which keeps an entry without a value distinct from a
    // missing one.
    if (r.gaze_listed) map->set(eye_landmarks::kGaze, r.gaze);
    if (r.nose_listed) map->set(eye_landmarks::kNose3d, r.nose);
    return map;
}

inline PositionPtr eye_position(const EyeRecord& r) { return std::make_shared<const EyePosition>(eye_landmark_map(r)); }

// An eye gesture whose positions the test hands it.
class ScriptedEyeGesture : public Gesture {
public:
    ScriptedEyeGesture()
        : Gesture(
              "gaze_nose3d_gesture", [](const PositionPtr&) { return true; },
              std::make_shared<PositionTracker>("eye", position_class<EyePosition>())) {}
    // Adds the position and counts the frame by hand, bypassing update and the tracker. No queue
    // bound is applied here, so the list grows with each call.
    void hold(PositionPtr position) {
        _positions.push_back(std::move(position));
        ++_frames_held;
    }
};

class EyeSettingsTest : public ::testing::Test {
protected:
    // set_desktop returns the desktop it replaces, which is kept so that TearDown can restore it.
    void SetUp() override {
        Config::reset_for_tests();
        _previous = platform::set_desktop(desktop);
    }
    void TearDown() override {
        platform::set_desktop(_previous);
        Config::reset_for_tests();
    }
    static void set(const std::string& key, const Json& value) { Config::get_editor().update(key, value); }
    // The settings of the worked conversion example: a 32 x 18 cm screen on a 1920 x 1080 monitor.
    static void worked_example_settings() {
        set("modules/eye/screen_w", 32.0);
        set("modules/eye/screen_h", 18.0);
        set("modules/eye/camera_h", 1.0);
        set("modules/eye/ys_calibrate", 0.0);
        set("modules/eye/distance_bias", 0.0);
        set("modules/eye/x_l_coefficient", 1.0);
        set("modules/eye/x_r_coefficient", 1.0);
        set("modules/eye/y_coefficient", 1.0);
        set("modules/eye/x_bias", 0.0);
        set("modules/eye/x_r_y_coefficient", 0.0);
        set("modules/eye/y_x_coefficient", 0.0);
    }

    // Members are built before SetUp and destroyed after TearDown, so both configuration resets
    // run while this object exists.
    TempDataDir data_dir;
    std::shared_ptr<platform::RecordingDesktop> desktop = std::make_shared<platform::RecordingDesktop>();

private:
    std::shared_ptr<platform::Desktop> _previous;
};

}  // namespace gestrel::test
