#include "gesture_events/eye_tracking_event.hpp"

#include "config/config.hpp"

namespace gestrel {

EyeTrackingEvent::EyeTrackingEvent() : SimpleGestureEvent({"gaze_nose3d_gesture"}, {"move"}, {"eye"}) {
    // Read again in every frame; checked now, so that a bad value stops the mode's load and not a frame.
    eye_denoise_count_setting();
    GazeScreenSettings::from_settings();
    _gestures["eye"]["gaze_nose3d_gesture"] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

void EyeTrackingEvent::_check_state() { _state = _gestures.at("eye").at("gaze_nose3d_gesture") != nullptr; }

void EyeTrackingEvent::update() {
    const GesturePtr& gesture = _gestures.at("eye").at("gaze_nose3d_gesture");
    if (!gesture) return;
    const int n = eye_denoise_count_setting();
    const auto point = _get_coor(_denoise(eye_recent_positions(*gesture, n)));
    if (!point) return;
    _call_trigger("move", {point->first, point->second});
}

}  // namespace gestrel
