#pragma once
// The program's clock, in seconds: the steady clock (intervals never jump with the wall clock), or
// another source set before start-up, such as a replay's recording time, so that what is timed
// (how long a gesture is held, smoothing, calibration steps) follows that source everywhere.
#include <functional>

namespace gestrel {

using ClockSource = std::function<double()>;

double clock_seconds();
// Replaces the clock; an empty function restores the steady clock.
void set_clock(ClockSource source);

}  // namespace gestrel
