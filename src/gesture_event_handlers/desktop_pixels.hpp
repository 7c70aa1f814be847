#pragma once
// Helpers shared by the pointer handlers: desktop pixels handed to the system, and the absolute
// mouse move that shows the cursor again after touch or pen input.
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace gestrel {

// A desktop coordinate computed as a real, truncated toward zero for the system. Values beyond
// the integer range are held at its ends; a non-finite value is a ValueError.
int to_pixel(double value);

// The monitors' areas (every monitor the desktop lists; none when it lists none).
std::vector<platform::Rect> monitor_areas(platform::Desktop& desktop);

// (x, y) when it lies on a monitor, else the nearest point of the nearest monitor: a pointer kept on
// the monitors, also where they leave gaps in the box around them. Unchanged when there is no monitor.
platform::Point nearest_on_monitors(const std::vector<platform::Rect>& monitors, int x, int y);

// One absolute mouse move to the desktop pixel (x, y), normalised on the virtual desktop (every
// monitor), then a pause of 0.1 s. Errors are printed as one line and not passed on.
void jiggle_cursor(platform::Desktop& desktop, int x, int y);

// One console line "Failed with Error: " (after `prefix`) and the system text of the last error; nothing
// when the desktop has already said why (a missing device, said once).
void print_injection_failure(platform::Desktop& desktop, const std::string& prefix = "");

}  // namespace gestrel
