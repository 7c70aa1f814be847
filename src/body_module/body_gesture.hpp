#pragma once
// The body module's gesture: prints "gesture type:  <name>" (two blanks) when it starts; its position queue is bounded
// by "modules/body/gestures_max_pos_queue", read at each construction.
#include <string>

#include "core/gesture.hpp"

namespace gestrel {

class BodyGesture : public Gesture {
public:
    BodyGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker);

    // The validated queue bound from the settings (ValueError when not an integer of at least 1).
    static int max_pos_queue_from_settings();
};

}  // namespace gestrel
