#include "gesture_events/eye_mode_2_event.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "eye_module/gaze_to_screen.hpp"
#include "gesture_event_handlers/edit_config_file.hpp"

namespace gestrel {
namespace {

std::string direction_setting() {
    const Json v = Config::get_data("modules/eye/cons_direction");
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

EyeMode2Event::EyeMode2Event() : EyeMode2Event(HeadCalibrator::Services{}) {}

EyeMode2Event::EyeMode2Event(HeadCalibrator::Services calibrator_services)
    : SimpleGestureEvent({"gaze_nose3d_gesture"}, {"move"}, {"eye"}),
      _cal(calibrator_services.clock ? HeadCalibrator(std::move(calibrator_services)) : HeadCalibrator()) {
    // Read again in every update (the calibration changes some of them); checked now, so that a bad value
    // stops the mode's load and not a frame.
    check_eye_settings();
    GazeScreenSettings::from_settings();
    _gestures["eye"]["gaze_nose3d_gesture"] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

void EyeMode2Event::_check_state() {
    // A running calibration keeps the event active through a short gap without a face; it counts the
    // frames and stops itself, with a message, when the gap grows too long.
    _state = _gestures.at("eye").at("gaze_nose3d_gesture") != nullptr || _cal.bridging_face_gap();
}

void EyeMode2Event::force_deactivate() { _cal.abort(); }

double EyeMode2Event::axis_measure(double value, double lo, double hi) {
    const double size = std::abs(hi - lo);
    const double beyond = std::max(std::min(lo, hi) - value, value - std::max(lo, hi));
    return size > 0 ? beyond / size : beyond;
}

std::optional<std::string> EyeMode2Event::determine_direction(double x, double y, const Box& b) {
    if (axis_measure(x, b.xmin, b.xmax) >= axis_measure(y, b.ymin, b.ymax)) {
        if (x <= b.xmin) return "left";
        if (x >= b.xmax) return "right";
        return std::nullopt;
    }
    if (y <= b.ymin) return "up";
    if (y >= b.ymax) return "down";
    return std::nullopt;
}

std::optional<std::pair<double, double>> EyeMode2Event::magnet_step(const std::string& direction, double s) {
    if (direction == "left") return std::pair{-s, 0.0};
    if (direction == "right") return std::pair{s, 0.0};
    if (direction == "up") return std::pair{0.0, -s};
    if (direction == "down") return std::pair{0.0, s};
    return std::nullopt;
}

std::optional<std::pair<double, double>> EyeMode2Event::grid_step(double x, double y, const Box& b, double speed) {
    if (b.xmin < x && x < b.xmax && b.ymin < y && y < b.ymax) return std::nullopt;
    const auto direction = determine_direction(x, y, b);
    return direction ? magnet_step(*direction, speed) : std::nullopt;
}

void EyeMode2Event::_move(const std::optional<std::pair<double, double>>& step) {
    if (step) _call_trigger("move", {step->first, step->second});
}

void EyeMode2Event::update() {
    const GesturePtr& gesture = _gestures.at("eye").at("gaze_nose3d_gesture");
    const bool active = eye_switch_setting(kEyeSwitchKeys[0]);
    const bool calibrated = eye_switch_setting(kEyeSwitchKeys[1]);
    const bool go = eye_switch_setting(kEyeSwitchKeys[2]);
    const double speed = eye_mouse_speed_setting();
    const Box box{eye_box_setting(kEyeBoxKeys[0]), eye_box_setting(kEyeBoxKeys[1]), eye_box_setting(kEyeBoxKeys[2]),
                  eye_box_setting(kEyeBoxKeys[3])};
    if (!calibrated) {
        _cal.calibrate(gesture);
        return;
    }
    // The switch was turned on in mid-calibration: stop it and take its picture away, so that the
    // next calibration starts from its beginning.
    if (_cal.running() || _cal.panel_shown()) _cal.abort();
    if (!gesture) return;
    const int n = eye_denoise_count_setting();
    const EyeAverages averages = denoise_eye_positions(eye_recent_positions(*gesture, n));
    if (averages.gaze.empty() || averages.nose.empty()) return;
    EditConfigFile conf_edit;
    if (go) {
        std::string direction = direction_setting();
        if (direction.empty()) {
            const auto point = eye_screen_point(averages);
            if (!point) return;  // no finite gaze point yet: decide in a later frame
            const auto found = determine_direction(point->first, point->second, box);
            // A gaze inside the box decides nothing: the direction stays open for the next frame.
            if (!found) return;
            direction = *found;
            conf_edit.set_value("modules/eye/cons_direction", direction);
        }
        _move(magnet_step(direction, speed));
    } else if (active) {
        conf_edit.set_value("modules/eye/cons_direction", "");
        const auto point = eye_screen_point(averages);
        if (!point) return;
        _move(grid_step(point->first, point->second, box, speed));
    }
}

}  // namespace gestrel
