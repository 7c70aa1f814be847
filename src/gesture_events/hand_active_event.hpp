#pragma once
// Follows one hand facing the camera: every frame its "facing_camera" gesture is held, "move" gets the
// palm centre's x and y (fractions of the mirrored image from its top-left corner), as the landmark
// holds them. On a frame where the hand's index or middle finger starts or ends a pinch (which presses,
// clicks or lets go) "move" is not called: closing and opening the fingers shift the palm's centre, and
// the click is to land where the pointer was.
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

private:
    int _pinches = -1;  // the index's and middle finger's pinches on the frame before; -1 none known
};

}  // namespace gestrel
