/*
 * Passes the palm centre of a hand showing "gun_move" to the trigger "move" on each update, with
 * _check_state deciding from the gesture's slot whether there is a hand to read.
 */
#include "gesture_events/gun_move_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

GunMoveEvent::GunMoveEvent(EventArgs&) : GunMoveEvent() {}

GunMoveEvent::GunMoveEvent() : SimpleGestureEvent({"gun_move"}, {"move"}, {"hand"}) {
    _gestures["hand"]["gun_move"] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
}

void GunMoveEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move"}, "GunMoveEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void GunMoveEvent::_check_state() { _state = _gestures.at("hand").at("gun_move") != nullptr; }

void GunMoveEvent::update() {
    // The slot is null while the gesture is absent and last_hand_position dereferences it, so this
    // test must come first.
    if (!_state) return;
    const Coordinates palm =
        hand_events::landmark(hand_events::last_hand_position(_gestures.at("hand").at("gun_move")), "palm_center");
    _call_trigger("move", {palm.x(), palm.y()});
}

}  // namespace gestrel
