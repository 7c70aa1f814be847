/*
 * Builds a gesture whose queue bound is looked up in the settings while the base class's arguments
 * are evaluated, so a bad bound throws before any part of the gesture is constructed.
 */
#include "head_module/head_gesture.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

std::optional<int> HeadGesture::max_pos_queue_from_settings() {
    const Json value = Config::get_data("modules/head/gestures_max_pos_queue");
    if (value.is_null()) return std::nullopt;
    // null: no bound; else a whole number of positions.
    return Config::integer("modules/head/gestures_max_pos_queue", 1, 100000);
}

HeadGesture::HeadGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(std::move(name), std::move(position_checker), std::move(tracker), max_pos_queue_from_settings()) {}

}  // namespace gestrel
