/*
 * Counts the updates during which the hand contradicts the remembered state and calls one trigger
 * when the count reaches the setting. The notify methods filter gestures through _fresh before the
 * base class sees them, _check_state compares the held gestures with _currently_idle, and update
 * counts. _check_state also clears the count, so it has to run between updates for the frames to
 * be consecutive.
 */
#include "gesture_events/idle_state_change_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

IdleStateChangeEvent::IdleStateChangeEvent(EventArgs& args)
    : IdleStateChangeEvent(args.optional<bool>("currently_idle", false)) {}

IdleStateChangeEvent::IdleStateChangeEvent(bool currently_idle)
    : SimpleGestureEvent(currently_idle ? NameSet{"facing_camera"} : NameSet{"facing_camera", "index_pinch"},
                         {"active", "idle"}, {"hand"}),
      _n_frames_for_switch(hand_events::integer_setting("events/idle_state_change/frames_for_switch", 0, 1000)),
      _currently_idle(currently_idle) {
    _gestures["hand"]["facing_camera"] = nullptr;
    if (!currently_idle) _gestures["hand"]["index_pinch"] = nullptr;
    _declare_trigger_arguments("active", {});
    _declare_trigger_arguments("idle", {});
}

void IdleStateChangeEvent::_check_state() {
    const auto& held = _gestures.at("hand");
    // The short circuit is needed: an idle instance enters no "index_pinch" key, and at() throws
    // on a missing one.
    const bool pinching = !_currently_idle && held.at("index_pinch") != nullptr;
    const bool position_is_idle = held.at("facing_camera") == nullptr && !pinching;
    _state = _currently_idle != position_is_idle;
    if (!_state) _frame_count = 0;
}

bool IdleStateChangeEvent::get_state() {
    _fresh.state_checked();
    return SimpleGestureEvent::get_state();
}

// Only an idle instance filters starts, and only for "facing_camera" on a watched body part; other
// starts go straight to the base class.
void IdleStateChangeEvent::notify_gesture_activated(const GesturePtr& gesture) {
    if (_currently_idle && gesture->get_name() == "facing_camera" &&
        _bodypart_name_to_type.count(gesture->get_bodypart_name()) != 0 && !_fresh.starts(gesture)) {
        return;
    }
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void IdleStateChangeEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    if (_fresh.ignored(gesture)) return;
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

void IdleStateChangeEvent::update() {
    ++_frame_count;
    if (_frame_count == _n_frames_for_switch) {
        _call_trigger(_currently_idle ? "active" : "idle");
        // Starting over means that a lasting contrary state calls again: with a setting of 10, at
        // updates 10 and 20.
        _frame_count = 0;
    }
}

}  // namespace gestrel
