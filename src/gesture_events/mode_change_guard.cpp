/*
 * Decides whether a gesture occurrence is new enough to act on and whether a mode change may
 * follow the last one; the switch times are shared by all callers behind one mutex.
 */
#include "gesture_events/mode_change_guard.hpp"

#include <map>
#include <mutex>

#include "gesture_events/tracking_gap_bridge.hpp"

namespace gestrel::mode_change_guard {
namespace {

std::mutex g_mutex;
std::map<std::string, double> g_last_switch;  // body-part name -> clock time of its last switch asked

}  // namespace

bool made_again(const Gesture& gesture, bool mode_change) {
    const Gesture::FramesWithout& without = gesture.frames_without_before();
    if (without.first) return true;
    if (without.seen >= kFramesSeenWithout) return true;
    return !mode_change && without.unseen > TrackingGapBridge::kFramesBridged;
}

bool is_mode_change(const TriggerFunction& function) {
    const std::string& name = function.name();
    return name == "IterativeModeChange" || name.starts_with("ModeChange.");
}

bool allow_switch(const std::set<std::string>& body_parts, double now) {
    std::lock_guard lock(g_mutex);
    for (const std::string& part : body_parts) {
        auto last = g_last_switch.find(part);
        // With a switch noted at 10.0, a request at 10.3 is refused and one at 10.5 passes. A
        // clock that reads earlier than the noted time does not block.
        if (last != g_last_switch.end() && now - last->second < kLockoutSeconds && now >= last->second) return false;
    }
    // Noted only after every part has passed, so a refused request does not extend the lock-out.
    for (const std::string& part : body_parts) g_last_switch[part] = now;
    return true;
}

void reset() {
    std::lock_guard lock(g_mutex);
    g_last_switch.clear();
}

}  // namespace gestrel::mode_change_guard
