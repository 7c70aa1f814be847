#pragma once
// The timing settings under "events/exercise_events" that several body events share: one reader of each,
// so that range and error text are defined once.
namespace gestrel {

// Seconds an exercise or walking key stays held after its gesture ends, from 0 to 3600.
double hold_key_down_interval_setting();
// Seconds after a released exercise or walk in which a new one is not taken, from 0 to 3600.
double exercise_release_interval_setting();

}  // namespace gestrel
