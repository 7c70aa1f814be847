#include "gesture_events/click_press_event.hpp"

namespace gestrel {

ClickPressEvent::ClickPressEvent(EventArgs& args)
    : ClickPressEvent(args.required<std::string>("gesture_type"),
                      args.optional<NameSet>("additional_bodypart_types", {})) {}

ClickPressEvent::ClickPressEvent(std::string gesture_type, NameSet additional_bodypart_types)
    : SimpleGestureEvent({gesture_type}, {"click", "press", "release"},
                         [&] {
                             additional_bodypart_types.insert("hand");
                             return additional_bodypart_types;
                         }()),
      _gesture_type(std::move(gesture_type)) {
    _gestures["hand"][_gesture_type] = nullptr;
    for (const char* trigger : {"click", "press", "release"}) _declare_trigger_arguments(trigger, {});
}

void ClickPressEvent::update() {
    if (_state && !_click_held) {
        _click_held = true;
        if (_has_trigger("click")) {
            _call_trigger("click");
        } else {
            _call_trigger("press");
        }
    }
    if (_click_held && !_hand_holds()) {
        _click_held = false;
        _state = false;
        _call_trigger("release");
    }
}

void ClickPressEvent::force_deactivate() {
    if (_click_held) _call_trigger("release");
}

void ClickPressEvent::_check_state() { _state = _hand_holds() || _click_held; }

}  // namespace gestrel
