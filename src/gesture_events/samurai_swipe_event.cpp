#include "gesture_events/samurai_swipe_event.hpp"

#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

// "sensitivity": the ratio of the thumb-index spread to the little finger's length above which it presses.
SamuraiSwipeEvent::SamuraiSwipeEvent(EventArgs& args)
    : SamuraiSwipeEvent(args.required_number("sensitivity", 0, 1000)) {}

SamuraiSwipeEvent::SamuraiSwipeEvent(double sensitivity)
    : FreshPoseEvent("samurai_swipe", {"press", "move", "release"}, {"dom_hand", "off_hand"}),
      _sensitivity(sensitivity) {
    _gestures["dom_hand"]["samurai_swipe"] = nullptr;
    _gestures["off_hand"]["samurai_swipe"] = nullptr;
    _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
    _declare_trigger_arguments("press", {});
    _declare_trigger_arguments("release", {});
}

void SamuraiSwipeEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    hand_events::require_triggers(funcs, {"move"}, "SamuraiSwipeEvent");
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void SamuraiSwipeEvent::_check_state() {
    _state = _gestures.at("dom_hand").at("samurai_swipe") != nullptr ||
             _gestures.at("off_hand").at("samurai_swipe") != nullptr;
    // The press it holds is let go once when the gesture is gone; nothing held, nothing released.
    if (!_state && _click_held) {
        _click_held = false;
        _call_trigger("release");
    }
}

void SamuraiSwipeEvent::update() {
    if (!_state) return;
    _current_hand = _gestures.at("dom_hand").at("samurai_swipe") == nullptr ? "off_hand" : "dom_hand";
    const HandPosition& hand = hand_events::last_hand_position(_gestures.at(_current_hand).at("samurai_swipe"));
    const Coordinates tip = hand_events::landmark(hand, "middle_tip");
    const double spread = hand.get_landmarks_distance("index_tip", "thumb_tip");
    const double scale = hand.get_landmarks_distance("pinky_base", "pinky_tip");
    _call_trigger("move", {tip.x(), tip.y()});
    // A hand of no length (a degenerate frame) never presses.
    const bool open = scale > 0 && spread / scale > _sensitivity;
    if (open && !_click_held) {
        _click_held = true;
        _call_trigger("press");
    } else if (!open && _click_held) {
        _click_held = false;
        _call_trigger("release");
    }
}

void SamuraiSwipeEvent::force_deactivate() {
    if (!_click_held) return;
    _click_held = false;
    _call_trigger("release");
}

}  // namespace gestrel
