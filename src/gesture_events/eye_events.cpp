/*
 * Binds two event names to their classes through GestureEvents::register_event; neither is entered
 * until register_eye_events is called.
 */
#include "gesture_events/eye_events.hpp"

#include "gesture_events/eye_mode_2_event.hpp"
#include "gesture_events/eye_tracking_event.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {

void register_eye_events() {
    GestureEvents::register_event<EyeTrackingEvent>("EyeTrackingEvent");
    GestureEvents::register_event<EyeMode2Event>("EyeMode2Event");
}

}  // namespace gestrel
