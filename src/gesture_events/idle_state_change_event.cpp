#include "gesture_events/idle_state_change_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

IdleStateChangeEvent::IdleStateChangeEvent(EventArgs& args)
    : IdleStateChangeEvent(args.optional<bool>("currently_idle", false)) {}

IdleStateChangeEvent::IdleStateChangeEvent(bool currently_idle)
    : SimpleGestureEvent({"facing_camera"}, {"active", "idle"}, {"hand"}),
      _n_frames_for_switch(hand_events::integer_setting("events/idle_state_change/frames_for_switch", 0, 1000)),
      _currently_idle(currently_idle) {
    _gestures["hand"]["facing_camera"] = nullptr;
    _declare_trigger_arguments("active", {});
    _declare_trigger_arguments("idle", {});
}

void IdleStateChangeEvent::_check_state() {
    const bool position_is_idle = _gestures.at("hand").at("facing_camera") == nullptr;
    _state = _currently_idle != position_is_idle;
    if (!_state) _frame_count = 0;
}

void IdleStateChangeEvent::update() {
    ++_frame_count;
    if (_frame_count == _n_frames_for_switch) {
        _call_trigger(_currently_idle ? "active" : "idle");
        _frame_count = 0;
    }
}

}  // namespace gestrel
