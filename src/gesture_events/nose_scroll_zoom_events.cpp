/*
 * Turns the nose's offset during a held expression into a signed speed. NoseAxisEvent::update
 * holds the shared sequence: choose the active gesture, wait until it has been held long enough,
 * get the speed, drop small values, call the trigger. The subclasses supply only the speed. Zoom
 * does so through _speed, while scroll also overrides _speed_of to prefer a landmark and falls
 * back to _speed without it.
 */
#include "gesture_events/nose_scroll_zoom_events.hpp"

#include <algorithm>
#include <cmath>

#include "config/config.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"
#include "gesture_events/hand_event_support.hpp"
#include "gesture_events/head_event_support.hpp"
#include "gesture_events/zoom_event.hpp"
#include "head_module/head_landmark_detector.hpp"

namespace gestrel {

NoseAxisEvent::NoseAxisEvent(const char* preferred, const char* other, const char* trigger, int frames_for_switch)
    : SimpleGestureEvent({preferred, other}, {trigger}, {"head"}),
      _preferred(preferred),
      _other(other),
      _trigger(trigger),
      _n_frames_for_switch(frames_for_switch) {
    _gestures["head"][preferred] = nullptr;
    _gestures["head"][other] = nullptr;
    _declare_trigger_arguments(trigger, {ArgKind::number});
}

void NoseAxisEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    // _trigger is a plain pointer, so the text is compared through std::string; the result only
    // picks the class name passed along.
    hand_events::require_triggers(funcs, {_trigger},
                                  _trigger == std::string("scroll") ? "NoseScrollEvent" : "NoseZoomEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void NoseAxisEvent::_check_state() {
    _state = _gestures.at("head").at(_preferred) != nullptr || _gestures.at("head").at(_other) != nullptr;
}

// The preferred gesture wins when both are held. The other name is returned even when neither is,
// which is why update still tests the slot for null.
const char* NoseAxisEvent::_get_active_gesture() const {
    return _gestures.at("head").at(_preferred) != nullptr ? _preferred : _other;
}

void NoseAxisEvent::update() {
    const GesturePtr& gesture = _gestures.at("head").at(_get_active_gesture());
    if (!gesture || gesture->get_frames_held() < _n_frames_for_switch) return;
    const double speed = _speed_of(gesture);
    // The limit applies to the finished speed, for scrolling after change_direction: an offset of
    // 0.02 is dropped with a factor of 1 but scrolls with a factor of 10, as 0.2.
    if (std::abs(speed) < kDeadZone) return;
    _call_trigger(_trigger, {speed});
}

double NoseAxisEvent::_speed_of(const GesturePtr& gesture) const {
    const Coordinates nose = head_events::nose_point(gesture);
    return _speed(nose.x(), nose.y());
}

NoseScrollEvent::NoseScrollEvent(EventArgs&)
    : NoseAxisEvent("nose_scroll_up_gesture", "nose_scroll_down_gesture", "scroll",
                    Config::integer("events/nose_scroll/frames_for_switch", 0, 100000)),
      _change_direction(Config::number("events/nose_scroll/change_direction", -1000.0, 1000.0)) {}

double NoseScrollEvent::_speed(double, double nose_y) const {
    return (nose_y - nose_box_centre_y_setting()) * _change_direction;
}

double NoseScrollEvent::_speed_of(const GesturePtr& gesture) const {
    const PositionPtr& position = gesture->get_last_position();
    const std::optional<Coordinates> height =
        position ? position->get_landmark(HeadLandmarkDetector::kRestHeight) : std::nullopt;
    if (!height) return NoseAxisEvent::_speed_of(gesture);
    // In this landmark x carries the offset and y tells whether a rest is known. Without a rest
    // the speed 0 falls into the dead zone, so update makes no call.
    return height->y() > 0.5 ? height->x() * _change_direction : 0.0;
}

NoseZoomEvent::NoseZoomEvent(EventArgs&)
    : NoseAxisEvent("nose_zoom_in_gesture", "nose_zoom_out_gesture", "zoom", zoom_frames_for_switch_setting()) {}

// The sign gives the zoom direction: with the centre at 0.5, a nose at 0.6 gives about 0.1 and one
// at 0.4 about -0.1.
double NoseZoomEvent::_speed(double nose_x, double) const { return nose_x - nose_box_centre_x_setting(); }

}  // namespace gestrel
