/*
 * Registers the three body event classes with GestureEvents, each under a string equal to its
 * class name, which ties the name to the type.
 */
#include "gesture_events/body_events.hpp"

#include "gesture_events/exercise_event.hpp"
#include "gesture_events/extremity_trigger_event.hpp"
#include "gesture_events/extremity_walking_event.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {

void register_body_events() {
    GestureEvents::register_event<ExerciseEvent>("ExerciseEvent");
    GestureEvents::register_event<ExtremityTriggerEvent>("ExtremityTriggerEvent");
    GestureEvents::register_event<ExtremityWalkingEvent>("ExtremityWalkingEvent");
}

}  // namespace gestrel
