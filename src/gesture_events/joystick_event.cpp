/*
 * Turns held hand gestures into controller output: one class presses and releases a button, the
 * other maps palm tilt to a stick or a pair of triggers. In both, _check_state reads the gesture
 * table first and update then acts on what it found. Each class keeps flags for what it last sent,
 * and force_deactivate uses them to undo only output that is still on. In the wrist event the tilt
 * passes from update through one of two mappers to scale, which yields a clipped whole number.
 */
#include "gesture_events/joystick_event.hpp"

#include <algorithm>
#include <cmath>

#include "config/errors.hpp"
#include "gesture_events/hand_event_support.hpp"

namespace gestrel {

// ---- JoystickButtonPressEvent ------------------------------------------------------------------

JoystickButtonPressEvent::JoystickButtonPressEvent(EventArgs& args)
    : JoystickButtonPressEvent(args.required<std::string>("button_name"), args.required<std::string>("gesture_type")) {}

JoystickButtonPressEvent::JoystickButtonPressEvent(std::string button_name, std::string gesture_type)
    : SimpleGestureEvent({gesture_type}, {"press", "release"}, {"hand"}),
      _button_name(std::move(button_name)),
      _gesture_type(std::move(gesture_type)) {
    // The key must exist before the first _check_state, which looks it up with at() and would
    // throw without it.
    _gestures["hand"][_gesture_type] = nullptr;
    _declare_trigger_arguments("press", {ArgKind::text});
    _declare_trigger_arguments("release", {ArgKind::text});
}

void JoystickButtonPressEvent::_check_state() {
    // The event stays active without its gesture because update also has to run on the frame where
    // the gesture is gone, to send the release.
    _state = true;
    _hand_active_state = _gestures.at("hand").at(_gesture_type) != nullptr;
}

void JoystickButtonPressEvent::update() {
    if (_hand_active_state && !_off_button_pressed) {
        // The flag changes before the call, so a press whose trigger throws is not repeated on the
        // next frame and is still released by force_deactivate.
        _off_button_pressed = true;
        _call_trigger("press", {_button_name});
    } else if (!_hand_active_state && _off_button_pressed && _gestures.at("hand").at(_gesture_type) == nullptr) {
        _off_button_pressed = false;
        _call_trigger("release", {_button_name});
    }
}

void JoystickButtonPressEvent::force_deactivate() {
    if (!_off_button_pressed) return;
    _off_button_pressed = false;
    _call_trigger("release", {_button_name});
}

// ---- JoystickWristEvent ------------------------------------------------------------------------

namespace {

// The lower limit keeps the ratio above zero: scale divides by it, and a negative ratio would also
// turn the tilt's sign around.
double positive_ratio(const char* key) {
    const std::string path = std::string("events/joystick/ratios/") + key;
    return hand_events::number_setting(path, 1e-6, 1e6);
}

}  // namespace

JoystickWristEvent::JoystickWristEvent(EventArgs& args)
    : JoystickWristEvent(args.required<std::string>("analog_name"), args.required<std::string>("gesture_type"),
                         args.required<std::string>("switch"), args.required<std::string>("mode")) {}

JoystickWristEvent::JoystickWristEvent(std::string analog_name, std::string gesture_type, std::string switch_,
                                       std::string mode)
    : SimpleGestureEvent({gesture_type}, {"stick_move", "joystick_left_trig", "joystick_right_trig"}, {"hand"}),
      _analog_name(std::move(analog_name)),
      _gesture_type(std::move(gesture_type)),
      _switch(std::move(switch_)),
      _mode(std::move(mode)),
      _n_frames_for_switch(
          std::max(2.0, hand_events::number_setting("events/joystick/settings/frames_for_switch", 0, 1000))),
      _ratio_stick_left(positive_ratio("stick_left")),
      _ratio_stick_right(positive_ratio("stick_right")),
      _ratio_stick_forward(positive_ratio("stick_forward")),
      _ratio_stick_backward(positive_ratio("stick_backward")),
      _ratio_trigger_outwards(positive_ratio("trigger_outwards")),
      _ratio_trigger_inwards(positive_ratio("trigger_inwards")) {
    _gestures["hand"][_gesture_type] = nullptr;
    _declare_trigger_arguments("stick_move", {ArgKind::integer, ArgKind::integer});
    _declare_trigger_arguments("joystick_left_trig", {ArgKind::integer});
    _declare_trigger_arguments("joystick_right_trig", {ArgKind::integer});
}

// Only the triggers that update can reach are demanded. With the switch at anything but "on",
// update returns before any call, so unbound triggers are accepted.
void JoystickWristEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    if (_switch == "on") {
        if (_sticks()) {
            hand_events::require_triggers(funcs, {"stick_move"}, "JoystickWristEvent");
        } else {
            hand_events::require_triggers(funcs, {"joystick_left_trig", "joystick_right_trig"}, "JoystickWristEvent");
        }
    }
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void JoystickWristEvent::_check_state() { _state = _gestures.at("hand").at(_gesture_type) != nullptr; }

// The tilt's sign picks the ratio and the limit; zero takes the second branch and gives 0. A tilt
// of 0.2 with ratio 0.5 and full scale 255 gives 0.4 * 255 = 102, while -1 with ratio 0.8 would
// give -318.75 and is clipped to -255. The tilt must be finite, since converting not-a-number to
// int is undefined; update checks that beforehand.
int JoystickWristEvent::scale(double tilt, double ratio_positive, double ratio_other, int full_scale) {
    const double m = full_scale;
    double v = tilt > 0 ? std::min(tilt / ratio_positive * m, m) : std::max(tilt / ratio_other * m, -m);
    // Half to even, as the default floating-point rounding mode does.
    return static_cast<int>(std::nearbyint(v));
}

void JoystickWristEvent::update() {
    if (!_state) return;
    const GesturePtr& gesture = _gestures.at("hand").at(_gesture_type);
    // The constructor raises the setting to at least 2, so a gesture held for a single frame sends
    // nothing even when the setting is 0.
    if (gesture->get_frames_held() < _n_frames_for_switch) return;
    const HandPosition& position = hand_events::last_hand_position(gesture);
    const auto fb = position.get_palm_front_back_tilt();
    const auto lr = position.get_palm_left_right_tilt();
    // A degenerate hand (wrist and knuckle at one height) moves nothing.
    if (!fb || !lr || !std::isfinite(*fb) || !std::isfinite(*lr)) return;
    if (_switch != "on") return;
    if (_sticks()) {
        // One axis outside the dead zone is enough to send both, so the smaller tilt goes along
        // unfiltered.
        if (std::abs(*fb) > kStickDeadZone || std::abs(*lr) > kStickDeadZone) _stick_mapper(*fb, *lr);
    } else if (std::abs(*lr) > kTriggerDeadZone) {
        _trigger_mapper(*lr);
    }
}

void JoystickWristEvent::_stick_mapper(double fb, double lr) {
    const int v = scale(fb, _ratio_stick_forward, _ratio_stick_backward, kStickFullScale);
    const int h = scale(lr, _ratio_stick_left, _ratio_stick_right, kStickFullScale);
    // Taken from the rounded values, not the tilt: with a very large ratio, a tilt outside the
    // dead zone can still round to 0.
    _stick_deflected = h != 0 || v != 0;
    // A left lean is positive here but negative on the stick's first axis. Negating cannot
    // overflow, as scale keeps h within full scale.
    _call_trigger("stick_move", {-h, v});
}

// The left trigger goes with the outwards ratio and the right one with the inwards ratio in either
// mode; the mode decides which lean presses which. In "default", lr = -0.3 with an inwards ratio
// of 0.75 scales to -102, which is sent as 102 to the right trigger.
void JoystickWristEvent::_trigger_mapper(double lr) {
    const bool swap = _mode != "default";
    const bool left_lean = lr > 0;
    // "default": leaning left is outwards and presses the left trigger; otherwise the triggers swap.
    const double ratio = (left_lean != swap) ? _ratio_trigger_outwards : _ratio_trigger_inwards;
    // The ratio is already chosen for this lean, so it is passed for both signs. The result
    // carries the sign of the lean, which the next step removes.
    int value = scale(lr, ratio, ratio, kTriggerFullScale);
    if (!left_lean) value = -value;
    const bool press_left = left_lean != swap;
    _trigger_pressed = value != 0;
    // Both triggers are sent each time, so a hand that tips over to the other side lets go of the
    // first trigger.
    if (press_left) {
        _call_trigger("joystick_left_trig", {value});
        _call_trigger("joystick_right_trig", {0});
    } else {
        _call_trigger("joystick_right_trig", {value});
        _call_trigger("joystick_left_trig", {0});
    }
}

void JoystickWristEvent::force_deactivate() {
    // Zeroed triggers reach the controller with the report the handler sends once the switch is over.
    if (_trigger_pressed) {
        // Clearing the flag makes a second call send nothing. It does not tell which trigger was
        // pressed, so both are zeroed.
        _trigger_pressed = false;
        _call_trigger("joystick_left_trig", {0});
        _call_trigger("joystick_right_trig", {0});
    }
    if (_stick_deflected) {
        _stick_deflected = false;
        _call_trigger("stick_move", {0, 0});
    }
}

}  // namespace gestrel
