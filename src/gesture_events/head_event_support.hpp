#pragma once
// Helpers shared by the head events.
#include <string>

#include "core/gesture.hpp"
#include "core/raw_data.hpp"

namespace gestrel::head_events {

// The landmark "nose_point" of the gesture's newest position (fractions of the camera image).
// ValueError when the gesture recorded no position or the position has no nose point.
Coordinates nose_point(const GesturePtr& gesture);

}  // namespace gestrel::head_events
