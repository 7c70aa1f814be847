#pragma once
// Registers the body events ("ExerciseEvent", "ExtremityTriggerEvent", "ExtremityWalkingEvent").
namespace gestrel {

void register_body_events();

}  // namespace gestrel
