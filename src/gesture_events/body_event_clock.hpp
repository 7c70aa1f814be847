#pragma once
// The clock of the body events: the program's clock, unless a test replaces it to script time.
#include <functional>

namespace gestrel::body_events {

using Clock = std::function<double()>;

double now();
// Replaces the clock; an empty function restores the program's clock.
void set_clock(Clock clock);

}  // namespace gestrel::body_events
