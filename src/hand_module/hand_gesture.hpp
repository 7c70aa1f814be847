#pragma once
// The hand module's gesture: a gesture whose position queue is bounded by
// "modules/hand/gestures_max_pos_queue", read at each construction.
#include <string>

#include "core/gesture.hpp"

namespace gestrel {

class HandGesture : public Gesture {
public:
    // ValueError when the setting is null, not an integer or below 1.
    HandGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker);

    // The validated queue bound from the settings.
    static int max_pos_queue_from_settings();
};

}  // namespace gestrel
