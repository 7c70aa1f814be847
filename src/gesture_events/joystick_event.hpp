#pragma once
// Hand events that drive the virtual game controller.
//
// JoystickButtonPressEvent holds one controller button while a hand gesture is held: "press" on the
// frame the gesture starts, "release" on the frame it ends or when the event is removed. Entry:
//   "args": {"button_name": "a", "gesture_type": "fist"}, "bodypart_names_to_type": {"Right": "hand"},
//   "triggers": {"press": ["GamingJoystick", "press_action"], "release": ["GamingJoystick", "release_action"]}
//
// JoystickWristEvent turns the palm's tilt into a stick ("analog_name": "sticks") or the two triggers
// (any other name) while its gesture has been held "events/joystick/settings/frames_for_switch" frames
// (at least 2). Inside the dead zones nothing is sent. When the event is removed, a stick it deflected
// is centred and triggers it pressed are released. Entry:
//   "args": {"analog_name": "sticks", "gesture_type": "open_palm", "switch": "on", "mode": "default"}
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class JoystickButtonPressEvent : public SimpleGestureEvent {
public:
    explicit JoystickButtonPressEvent(EventArgs& args);
    JoystickButtonPressEvent(std::string button_name, std::string gesture_type);

    void update() override;
    void force_deactivate() override;

    bool button_pressed() const { return _off_button_pressed; }

protected:
    void _check_state() override;

private:
    std::string _button_name;
    std::string _gesture_type;
    bool _off_button_pressed = false;
    bool _hand_active_state = false;
};

class JoystickWristEvent : public SimpleGestureEvent {
public:
    static constexpr double kStickDeadZone = 0.0875;
    static constexpr double kTriggerDeadZone = 0.15;
    static constexpr int kStickFullScale = 32767;
    static constexpr int kTriggerFullScale = 255;

    explicit JoystickWristEvent(EventArgs& args);
    JoystickWristEvent(std::string analog_name, std::string gesture_type, std::string switch_, std::string mode);

    // The triggers of the chosen output must be bound (RuntimeError otherwise).
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;
    void force_deactivate() override;

    // value / ratio * full scale, clipped to full scale on the tilt's side, rounded half to even.
    static int scale(double tilt, double ratio_positive, double ratio_other, int full_scale);

protected:
    void _check_state() override;

private:
    bool _sticks() const { return _analog_name == "sticks"; }
    void _stick_mapper(double fb, double lr);
    void _trigger_mapper(double lr);

    std::string _analog_name;
    std::string _gesture_type;
    std::string _switch;
    std::string _mode;
    double _n_frames_for_switch;
    double _ratio_stick_left, _ratio_stick_right, _ratio_stick_forward, _ratio_stick_backward;
    double _ratio_trigger_outwards, _ratio_trigger_inwards;
    bool _stick_deflected = false;  // the last stick value sent was off centre
    bool _trigger_pressed = false;  // the last trigger values sent were not both 0
};

}  // namespace gestrel
