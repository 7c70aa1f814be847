#include "gesture_events/head_event_support.hpp"

#include "config/errors.hpp"

namespace gestrel::head_events {

Coordinates nose_point(const GesturePtr& gesture) {
    const PositionPtr& position = gesture->get_last_position();
    if (!position) throw ValueError("head gesture " + gesture->get_name() + " recorded no position");
    const std::optional<Coordinates> nose = position->get_landmark("nose_point");
    if (!nose) throw ValueError("head gesture " + gesture->get_name() + " has no nose point");
    return *nose;
}

}  // namespace gestrel::head_events
