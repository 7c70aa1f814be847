/*
 * Turns one head gesture slot, null or filled, into a button that is pressed and released.
 * _check_state derives _state from the slot, and update then counts frames and switches
 * _click_held. update and force_deactivate share that flag, so "release" is called only after a
 * "click" or "press".
 */
#include "gesture_events/mouth_trigger_event.hpp"

#include "config/config.hpp"

namespace gestrel {

MouthTriggerEvent::MouthTriggerEvent(const std::string& gesture_type, EventArgs& args)
    : SimpleGestureEvent({gesture_type}, {"click", "press", "release"}, {"head"}),
      _frames_for_press(Config::number("events/mouth_events/frames_for_press", 0.0, 100000.0)),
      _trigger_count(Config::integer("events/mouth_events/trigger_count", 1, 100000)),
      _gesture_type(gesture_type),
      _key(args.optional<Json>("key", nullptr)) {
    _gestures["head"][_gesture_type] = nullptr;
    for (const char* trigger : {"click", "press", "release"}) _declare_trigger_arguments(trigger, {});
}

bool MouthTriggerEvent::_gesture_holds() const { return _gestures.at("head").at(_gesture_type) != nullptr; }

// A held button keeps the state true after the gesture has gone, so the event still counts as
// active until update has called "release".
void MouthTriggerEvent::_check_state() { _state = _gesture_holds() || _click_held; }

void MouthTriggerEvent::update() {
    if (_state && !_click_held) {
        ++_current_count;
        // With a trigger count of 3 the third counted frame fires; _click_held then stops the
        // counting, so a long hold fires once.
        if (_current_count == _trigger_count) {
            _click_held = true;
            if (_has_trigger("click")) {
                _call_trigger("click");
            } else {
                _call_trigger("press");
            }
        }
    }
    if (_click_held && !_gesture_holds()) {
        _click_held = false;
        _state = false;
        _current_count = 0;
        _call_trigger("release");
    }
}

void MouthTriggerEvent::force_deactivate() {
    if (!_click_held) return;
    _click_held = false;
    _state = false;
    _current_count = 0;
    _call_trigger("release");
}

}  // namespace gestrel
