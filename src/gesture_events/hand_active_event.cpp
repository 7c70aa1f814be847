/*
 * Moves a pointer with the palm centre while "facing_camera" is held, leaving out frames on which
 * a pinch changes. _check_state forgets the pinch state when the hand is lost, and update compares
 * and renews it.
 */
#include "gesture_events/hand_active_event.hpp"

#include "gesture_events/hand_event_support.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel {

HandActiveEvent::HandActiveEvent(EventArgs&) : HandActiveEvent() {}

HandActiveEvent::HandActiveEvent() : SimpleGestureEvent({"facing_camera"}, {"move"}, {"hand"}) {
    _gestures["hand"]["facing_camera"] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

void HandActiveEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move"}, "HandActiveEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void HandActiveEvent::_check_state() {
    _state = _gestures.at("hand").at("facing_camera") != nullptr;
    if (!_state) _pinches = -1;
}

void HandActiveEvent::update() {
    const HandPosition& position = hand_events::last_hand_position(_gestures.at("hand").at("facing_camera"));
    // Finger 1 gives bit 1 and finger 2 gives bit 2, so both pinched is 3. Going from 1 to 3 skips
    // "move" for that frame.
    const int pinches = (position.pinch_state(1).pinched ? 1 : 0) | (position.pinch_state(2).pinched ? 2 : 0);
    const bool pinch_changed = _pinches >= 0 && pinches != _pinches;
    // Stored before the early return; otherwise the same change would be seen again on the next
    // frame and block "move" for the whole pinch.
    _pinches = pinches;
    if (pinch_changed) return;
    const Coordinates centre = hand_events::landmark(position, "palm_center");
    _call_trigger("move", {centre.x(), centre.y()});
}

}  // namespace gestrel
