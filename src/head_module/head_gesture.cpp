#include "head_module/head_gesture.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

std::optional<int> HeadGesture::max_pos_queue_from_settings() {
    const Json value = Config::get_data("modules/head/gestures_max_pos_queue");
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_integer()) {
        throw ValueError("modules/head/gestures_max_pos_queue must be null or an integer of at least 1, got " +
                         value.dump());
    }
    try {
        return Gesture::check_queue_size(value.get<long long>());
    } catch (const ValueError& e) {
        throw ValueError("modules/head/gestures_max_pos_queue: " + std::string(e.what()));
    }
}

HeadGesture::HeadGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(std::move(name), std::move(position_checker), std::move(tracker), max_pos_queue_from_settings()) {}

}  // namespace gestrel
