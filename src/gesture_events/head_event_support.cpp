/*
 * Reads face landmarks from a head gesture's newest position: nose_point throws when it has
 * nothing to return, while face_size answers with an empty optional.
 */
#include "gesture_events/head_event_support.hpp"

#include <cmath>

#include "config/errors.hpp"

namespace gestrel::head_events {

Coordinates nose_point(const GesturePtr& gesture) {
    const PositionPtr& position = gesture->get_last_position();
    if (!position) throw ValueError("head gesture " + gesture->get_name() + " recorded no position");
    const std::optional<Coordinates> nose = position->get_landmark("nose_point");
    if (!nose) throw ValueError("head gesture " + gesture->get_name() + " has no nose point");
    return *nose;
}

std::optional<std::pair<double, double>> face_size(const GesturePtr& gesture) {
    const PositionPtr& position = gesture->get_last_position();
    if (!position) return std::nullopt;
    const auto nose = position->get_landmark("nose_point"), tip = position->get_landmark("33");
    const auto a = position->get_landmark("36"), b = position->get_landmark("45");
    // Written as negated comparisons so that not-a-number is refused along with zero and
    // negatives; tip is a divisor below.
    if (!nose || !tip || !a || !b || !(nose->x() > 0) || !(nose->y() > 0) || !(tip->x() > 0) || !(tip->y() > 0)) {
        return std::nullopt;
    }
    const double eyes = std::hypot(a->x() - b->x(), a->y() - b->y());
    // Pixels over fraction give the frame's size: a nose at 0.5 and 320 pixels means a width of
    // 640, so eyes 64 pixels apart give 64 * 0.5 / 320 = 0.1.
    return std::pair{eyes * nose->x() / tip->x(), eyes * nose->y() / tip->y()};
}

}  // namespace gestrel::head_events
