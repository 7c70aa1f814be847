#pragma once
// Aiming: every frame the hand shows "gun_move", "move"(x, y) with the palm centre (fractions of the
// mirrored frame, unclamped). Entry: "args": {}, "bodypart_names_to_type": {"Right": "hand"},
// "triggers": {"move": ["DesktopMouse", "move_cursor"]}
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class GunMoveEvent : public SimpleGestureEvent {
public:
    explicit GunMoveEvent(EventArgs& args);
    GunMoveEvent();

    // "move" must be bound (RuntimeError otherwise).
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

protected:
    void _check_state() override;
};

}  // namespace gestrel
