/*
 * Passes a hand gesture's parts on to the base class; the queue bound is read while the base is
 * initialised, so a throwing setting leaves no gesture.
 */
#include "hand_module/hand_gesture.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"
#include "hand_module/hand_settings.hpp"

namespace gestrel {

int HandGesture::max_pos_queue_from_settings() { return hand_max_pos_queue_setting(); }

HandGesture::HandGesture(std::string name, PositionChecker position_checker, PositionTrackerPtr tracker)
    : Gesture(std::move(name), std::move(position_checker), std::move(tracker), max_pos_queue_from_settings()) {}

}  // namespace gestrel
