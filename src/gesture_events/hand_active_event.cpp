#include "gesture_events/hand_active_event.hpp"

#include "gesture_events/hand_event_support.hpp"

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

void HandActiveEvent::_check_state() { _state = _gestures.at("hand").at("facing_camera") != nullptr; }

void HandActiveEvent::update() {
    const Coordinates centre =
        hand_events::landmark(hand_events::last_hand_position(_gestures.at("hand").at("facing_camera")), "palm_center");
    _call_trigger("move", {centre.x(), centre.y()});
}

}  // namespace gestrel
