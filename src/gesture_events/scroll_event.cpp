/*
 * Turns the bend of the middle finger into a scroll speed. update() lets a frame through in
 * stages: the gesture must be old enough, the two fingertips close together, and the resulting
 * speed large enough. Lengths are divided by the palm height, so the settings hold for a hand near
 * the camera or far from it.
 */
#include "gesture_events/scroll_event.hpp"

#include <cmath>

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

ScrollEvent::ScrollEvent(EventArgs&) : ScrollEvent() {}

ScrollEvent::ScrollEvent()
    : SimpleGestureEvent({"scroll"}, {"scroll"}, {"hand"}),
      _threshold(hand_events::number_setting("events/scroll/index_middle_distance_threshold", 0, 1)),
      _movement_threshold(hand_events::number_setting("events/scroll/movement_threshold", 0, 1)),
      _n_frames_for_switch(hand_events::number_setting("events/scroll/frames_for_switch", 0, 1000)) {
    _gestures["hand"]["scroll"] = nullptr;
    _declare_trigger_arguments("scroll", {ArgKind::number});
}

void ScrollEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"scroll"}, "ScrollEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void ScrollEvent::_check_state() { _state = _gestures.at("hand").at("scroll") != nullptr; }

// With a fingertip distance of 0.02 and a palm height of 0.2 the ratio is 0.1. A palm height of 0
// gives infinity or not-a-number, and neither counts as together.
bool ScrollEvent::_index_middle_together(const HandPosition& position) const {
    const double d = position.get_landmarks_distance("index_tip", "middle_tip");
    return d / hand_events::palm_height(position) < _threshold;
}

double ScrollEvent::_get_tip_and_upperj_diff(const HandPosition& position) {
    const Coordinates tip = hand_events::landmark(position, "middle_tip");
    const Coordinates joint = hand_events::landmark(position, "middle_upperj");
    return (tip.y() - joint.y()) / hand_events::palm_height(position);
}

void ScrollEvent::update() {
    // The entry is dereferenced without a test, so this may run only while _state is true.
    const GesturePtr& gesture = _gestures.at("hand").at("scroll");
    if (gesture->get_frames_held() < _n_frames_for_switch) return;
    const HandPosition& position = hand_events::last_hand_position(gesture);
    if (!_index_middle_together(position)) return;
    // The offset moves the point of rest: a fingertip 0.15 palm heights above the joint gives
    // speed 0, one 0.25 above gives -0.10, and one level with it gives +0.15.
    const double speed = _get_tip_and_upperj_diff(position) + kSpeedOffset;
    // Not-a-number (a degenerate hand) never scrolls.
    if (!(std::abs(speed) >= _movement_threshold)) return;
    _call_trigger("scroll", {speed});
}

}  // namespace gestrel
