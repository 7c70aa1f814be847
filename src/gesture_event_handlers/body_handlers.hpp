#pragma once
// Registry entries of the body handlers: "ExerciseActions", "ExtremityActions",
// "ExtremityWalkingActions". Called once from the start-up routine.
namespace gestrel {

void register_body_handlers();

}  // namespace gestrel
