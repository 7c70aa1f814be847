#pragma once
// Follows one hand facing the camera: every frame its "facing_camera" gesture is held, "move" gets the
// palm centre's x and y (fractions of the mirrored image from its top-left corner), as the landmark
// holds them.
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class HandActiveEvent : public SimpleGestureEvent {
public:
    explicit HandActiveEvent(EventArgs& args);
    HandActiveEvent();

    // Refuses an entry that leaves "move" unbound.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

protected:
    void _check_state() override;
};

}  // namespace gestrel
