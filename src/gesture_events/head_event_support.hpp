#pragma once
// Helpers shared by the head events.
#include <optional>
#include <string>
#include <utility>

#include "core/gesture.hpp"
#include "core/raw_data.hpp"

namespace gestrel::head_events {

// The landmark "nose_point" of the gesture's newest position (fractions of the camera image).
// ValueError when the gesture recorded no position or the position has no nose point.
Coordinates nose_point(const GesturePtr& gesture);
// The distance of the outer eye corners (landmarks "36" and "45", pixels) as fractions of the frame's
// width and height, the frame's size taken from the nose point (landmark "33" over that size); none
// when a landmark is missing or the nose sits on the frame's edge.
std::optional<std::pair<double, double>> face_size(const GesturePtr& gesture);

}  // namespace gestrel::head_events
