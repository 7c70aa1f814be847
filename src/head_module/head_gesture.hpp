#pragma once
// The head module's gesture: its position queue is bounded by "modules/head/gestures_max_pos_queue"
// (null: unbounded), read at each construction.
#include <optional>
#include <string>

#include "core/gesture.hpp"

namespace gestrel {

class HeadGesture : public Gesture {
public:
    HeadGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker);

    // The queue bound from the settings: no value for null; ValueError unless null or an integer >= 1.
    static std::optional<int> max_pos_queue_from_settings();
};

}  // namespace gestrel
