#pragma once
// Helpers shared by the pointer handlers: desktop pixels handed to the system, and the absolute
// mouse move that shows the cursor again after touch or pen input.
#include <string>

#include "platform/desktop.hpp"

namespace gestrel {

// A desktop coordinate computed as a real, truncated toward zero for the system. Values beyond
// the integer range are held at its ends; a non-finite value is a ValueError.
int to_pixel(double value);

// One absolute mouse move to the desktop pixel (x, y), normalised on the virtual desktop (every
// monitor), then a pause of 0.1 s. Errors are printed as one line and not passed on.
void jiggle_cursor(platform::Desktop& desktop, int x, int y);

// One console line "Failed with Error: " (after `prefix`) and the system text of the last error; nothing
// when the desktop has already said why (a missing device, said once).
void print_injection_failure(platform::Desktop& desktop, const std::string& prefix = "");

}  // namespace gestrel
