/*
 * Reads the two body event intervals from the configuration on each call, passing the same bounds
 * of 0 to 3600 seconds for both.
 */
#include "gesture_events/body_event_settings.hpp"

#include "config/config.hpp"

namespace gestrel {

namespace {

constexpr double kMaxIntervalSeconds = 3600;

}  // namespace

double hold_key_down_interval_setting() {
    return Config::number("events/exercise_events/hold_key_down_interval", 0, kMaxIntervalSeconds);
}

double exercise_release_interval_setting() {
    return Config::number("events/exercise_events/exercise_release_interval", 0, kMaxIntervalSeconds);
}

}  // namespace gestrel
