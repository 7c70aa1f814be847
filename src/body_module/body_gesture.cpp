/*
 * Builds a body gesture by handing the base class its name, position checker, tracker and the
 * queue bound from the settings.
 */
#include "body_module/body_gesture.hpp"

#include <iostream>

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

namespace {

// Returns the name it prints, so the line appears while the base's arguments are evaluated.
std::string announced(std::string name) {
    std::cout << "gesture type: "
              << " " << name << std::endl;
    return name;
}

}  // namespace

int BodyGesture::max_pos_queue_from_settings() {
    return Config::integer("modules/body/gestures_max_pos_queue", 1, 100000);
}

BodyGesture::BodyGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(announced(std::move(name)), std::move(position_checker), std::move(tracker),
              max_pos_queue_from_settings()) {}

}  // namespace gestrel
