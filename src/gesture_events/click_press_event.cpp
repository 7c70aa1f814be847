/*
 * Turns a held hand gesture into a click or press trigger at its start and a release at its end.
 * Activations pass a start check that refuses gestures held over from a mode switch, while the gap
 * object bridges short flickers so that they do not release the click. update fires the triggers
 * from the resulting state.
 */
#include "gesture_events/click_press_event.hpp"

#include "gesture_events/mode_change_guard.hpp"

namespace gestrel {

namespace {

// A flicker is a few frames; a second is a held gesture let go.
constexpr int kMaxFlickerFrames = 30;

}  // namespace

ClickPressEvent::ClickPressEvent(EventArgs& args)
    : ClickPressEvent(args.required<std::string>("gesture_type"),
                      args.optional<NameSet>("additional_bodypart_types", {}),
                      args.optional_integer("flicker_frames", 0, 0, kMaxFlickerFrames)) {}

ClickPressEvent::ClickPressEvent(std::string gesture_type, NameSet additional_bodypart_types, int flicker_frames)
    : SimpleGestureEvent({gesture_type}, {"click", "press", "release"},
                         [&] {
                             // The hand is added whatever the caller passes, since the gesture is
                             // looked up under it.
                             additional_bodypart_types.insert("hand");
                             return additional_bodypart_types;
                         }()),
      _gesture_type(std::move(gesture_type)),
      _gap(flicker_frames) {
    _gestures["hand"][_gesture_type] = nullptr;
    for (const char* trigger : {"click", "press", "release"}) _declare_trigger_arguments(trigger, {});
}

void ClickPressEvent::update() {
    if (_state && !_click_held) {
        _click_held = true;
        const char* trigger = _has_trigger("click") ? "click" : "press";
        // After a trigger that changes the mode, the next start must pass the made_again check.
        if (_is_mode_change(trigger)) _needs_gap = true;
        _call_trigger(trigger);
    }
    if (_click_held && !_hand_holds()) {
        // While the gap is bridged the click stays held, and a later update decides about the
        // release.
        if (_gap.bridges()) return;
        _click_held = false;
        _state = false;
        _call_trigger("release");
    }
}

bool ClickPressEvent::_watched_as_hand(const GesturePtr& gesture) const {
    auto type = _bodypart_name_to_type.find(gesture->get_bodypart_name());
    return type != _bodypart_name_to_type.end() && type->second == "hand" && gesture->get_name() == _gesture_type;
}

// Until the next get_state call, activations count as gestures already held at the switch and
// start nothing.
void ClickPressEvent::set_up() {
    _switching_in = true;
    _needs_gap = true;
}

bool ClickPressEvent::_starts(const GesturePtr& gesture) {
    if (_switching_in || gesture->began_before_watched()) {
        _needs_gap = true;
        return false;
    }
    // Follows the same choice as update: click decides when it has a trigger, otherwise press.
    const bool mode_change = _is_mode_change("click") || (!_has_trigger("click") && _is_mode_change("press"));
    if (_needs_gap && !mode_change_guard::made_again(*gesture, mode_change)) return false;
    _needs_gap = false;
    return true;
}

bool ClickPressEvent::get_state() {
    _switching_in = false;
    return SimpleGestureEvent::get_state();
}

void ClickPressEvent::notify_gesture_activated(const GesturePtr& gesture) {
    if (_watched_as_hand(gesture)) {
        if (!_click_held && !_starts(gesture)) {
            // Remembers the refused gesture so that its end is dropped too; the base class never
            // saw it begin.
            _held_at_switch = gesture;
            return;
        }
        _gap.gesture_found();
    }
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void ClickPressEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    if (gesture == _held_at_switch) {
        _held_at_switch.reset();
        return;
    }
    // Only the end of the gesture now filling the hand's slot opens a gap; an older one ending
    // does not.
    if (_click_held && _watched_as_hand(gesture) && _gestures.at("hand").at(_gesture_type) == gesture) {
        _gap.gesture_ended(gesture);
    }
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

void ClickPressEvent::force_deactivate() {
    if (_click_held) _call_trigger("release");
}

// A held click keeps the state true through a flicker, until update releases it.
void ClickPressEvent::_check_state() { _state = _hand_holds() || _click_held; }

}  // namespace gestrel
