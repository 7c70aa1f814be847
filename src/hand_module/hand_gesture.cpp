#include "hand_module/hand_gesture.hpp"

#include "tools/config.hpp"
#include "tools/errors.hpp"

namespace gestrel {

int HandGesture::max_pos_queue_from_settings() {
    const Json value = Config::get_data("modules/hand/gestures_max_pos_queue");
    if (!value.is_number_integer()) {
        throw ValueError("modules/hand/gestures_max_pos_queue must be an integer of at least 1, got " + value.dump());
    }
    return Gesture::check_queue_size(value.get<long long>());
}

HandGesture::HandGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(std::move(name), std::move(position_checker), std::move(tracker), max_pos_queue_from_settings()) {}

}  // namespace gestrel
