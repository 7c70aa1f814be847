/*
 * Recognises a click from the rise and fall of the palm's height in the image. Each update
 * compares the height with the previous frame's: a rise may open a push through
 * _check_if_start_of_motion, and a fall has _check_if_valid_motion judge it and then closes it.
 * The push's start height, time and position are kept together from opening to judgement.
 */
#include "gesture_events/hand_depth_click_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

HandDepthClickEvent::HandDepthClickEvent(EventArgs&) : HandDepthClickEvent(clock_seconds) {}

HandDepthClickEvent::HandDepthClickEvent(Clock clock)
    : SimpleGestureEvent({"facing_camera"}, {"click", "move"}, {"hand"}),
      _clock(std::move(clock)),
      _max_duration(hand_events::number_setting("events/hand_depth_click/max_duration", 0, 60)),
      _min_distance(hand_events::number_setting("events/hand_depth_click/min_distance", 0, 1)) {
    _gestures["hand"]["facing_camera"] = nullptr;
    _declare_trigger_arguments("click", {});
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

void HandDepthClickEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"click"}, "HandDepthClickEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void HandDepthClickEvent::_check_state() { _state = _gestures.at("hand").at("facing_camera") != nullptr; }

void HandDepthClickEvent::_check_if_start_of_motion(double current_height, const HandPosition& hand_position) {
    // Later rises of the same push keep the first height, time and position, so the whole motion
    // is measured from its start.
    if (_start_height) return;
    _start_height = current_height;
    _click_position = hand_events::landmark(hand_position, "palm_center");
    _time_started = _clock();
}

bool HandDepthClickEvent::_check_if_valid_motion(double current_height) const {
    if (!_start_height) return false;
    // Relative to the start height, so it does not depend on the hand's size in the image: from
    // 0.20 to 0.23 is 0.15, which passes a minimum of 0.1. The height judged is that of the first
    // falling frame, not the peak.
    const double change_in_height = (current_height - *_start_height) / *_start_height;
    const double time_taken = _clock() - *_time_started;
    return change_in_height > _min_distance && time_taken < _max_duration;
}

void HandDepthClickEvent::update() {
    const HandPosition& hand_position = hand_events::last_hand_position(_gestures.at("hand").at("facing_camera"));
    // NaN when the palm has no height. Both comparisons below are then false, on this frame and
    // the next, so an open push stays open.
    const double current_height = hand_events::palm_height(hand_position);
    if (_previous_height) {
        if (current_height > *_previous_height) {
            _check_if_start_of_motion(current_height, hand_position);
        } else if (*_previous_height > current_height) {
            if (_check_if_valid_motion(current_height)) {
                // The pointer goes back to where the push began before the click, since the palm
                // may have drifted meanwhile.
                _call_trigger("move", {_click_position->x(), _click_position->y()});
                _call_trigger("click");
            }
            _start_height.reset();
        }
    }
    _previous_height = current_height;
}

}  // namespace gestrel
