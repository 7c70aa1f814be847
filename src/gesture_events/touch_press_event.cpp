/*
 * Turns one hand's gesture into a touch with a beginning, a position and an end, the other hand
 * supplying the position. The notify methods filter which gestures reach the base class and tell
 * _gap when the touch's gesture ends or returns. update then sends the triggers from the stored
 * gestures, with _click_held as the memory of an open touch.
 */
#include "gesture_events/touch_press_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

TouchPressEvent::TouchPressEvent(EventArgs& args) : TouchPressEvent(args.required<std::string>("gesture_type")) {}

TouchPressEvent::TouchPressEvent(std::string gesture_type)
    : SimpleGestureEvent({gesture_type}, {"click", "press", "release"}, {"dom_hand", "off_hand"}),
      _gesture_type(std::move(gesture_type)) {
    _gestures["dom_hand"][_gesture_type] = nullptr;
    _gestures["off_hand"][_gesture_type] = nullptr;
    _declare_trigger_arguments("click", {});
    _declare_trigger_arguments("press", {ArgKind::list});
    _declare_trigger_arguments("release", {});
}

void TouchPressEvent::update() {
    if (_state && !_click_held) {
        _click_held = true;
        _call_trigger("click");
    }
    if (!_click_held) return;
    if (_held("dom_hand") == nullptr) {
        // A hand lost from view is bridged for four updates and released on the fifth; a hand
        // still seen without the gesture is released at once.
        if (_gap.bridges()) return;  // the touch stays down where it was
        _click_held = false;
        _state = false;
        _call_trigger("release");
    } else if (_held("off_hand") == nullptr) {
        _call_trigger("press", {Json()});
    } else if (_has_trigger("press")) {
        const Coordinates tip = hand_events::landmark(hand_events::last_hand_position(_held("off_hand")), "index_tip");
        _call_trigger("press", {Json::array({tip.x(), tip.y()})});
    }
}

bool TouchPressEvent::get_state() {
    _fresh.state_checked();
    return SimpleGestureEvent::get_state();
}

bool TouchPressEvent::_is_dominant(const GesturePtr& gesture) const {
    auto type = _bodypart_name_to_type.find(gesture->get_bodypart_name());
    return type != _bodypart_name_to_type.end() && type->second == "dom_hand" && gesture->get_name() == _gesture_type;
}

void TouchPressEvent::notify_gesture_activated(const GesturePtr& gesture) {
    if (_is_dominant(gesture)) {
        // Freshness matters only for starting a touch. While one is held, the gesture found again
        // must get through to continue it.
        if (!_click_held && !_fresh.starts(gesture)) return;
        _gap.gesture_found();
    }
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void TouchPressEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    if (_fresh.ignored(gesture)) return;
    // Compares with the stored gesture, so it comes before the base class handles the end.
    if (_click_held && _held("dom_hand") == gesture) _gap.gesture_ended(gesture);
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

void TouchPressEvent::force_deactivate() {
    if (_click_held) _call_trigger("release");
}

// _click_held keeps the state true after the gesture is gone, until update has sent "release".
void TouchPressEvent::_check_state() { _state = _held("dom_hand") != nullptr || _click_held; }

}  // namespace gestrel
