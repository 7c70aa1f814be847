#pragma once
// The clock of the body events: seconds of the steady clock (intervals never jump with the wall
// clock). Tests replace it to script time.
#include <functional>

namespace gestrel::body_events {

using Clock = std::function<double()>;

double now();
// Replaces the clock; an empty function restores the steady clock.
void set_clock(Clock clock);

}  // namespace gestrel::body_events
