/*
 * Gives body events their time in seconds, from a replacement clock if one is set and otherwise
 * from the program's clock.
 */
#include "gesture_events/body_event_clock.hpp"

#include <mutex>

#include "core/clock.hpp"

namespace gestrel::body_events {

namespace {

std::mutex g_mutex;
Clock g_clock;

}  // namespace

double now() {
    {
        std::lock_guard lock(g_mutex);
        // Runs under the lock, so the replacement must not call now or set_clock itself: the mutex
        // is not recursive.
        if (g_clock) return g_clock();
    }
    return clock_seconds();
}

void set_clock(Clock clock) {
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}

}  // namespace gestrel::body_events
