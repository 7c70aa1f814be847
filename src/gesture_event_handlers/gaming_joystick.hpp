#pragma once
// The virtual Xbox 360 controller as an event handler: buttons by name, two sticks, two triggers.
// Buttons and sticks send the whole report at once; triggers only write their value, which goes out
// with the next report sent for any reason or when a mode switch ends. All calls come
// from the frame thread.
#include <cstdint>
#include <map>
#include <string>

#include "platform/windows_types.hpp"

namespace gestrel {

class GamingJoystick {
public:
    // Button name -> report bit ("a", "up", "s_left", ...; exact, case-sensitive).
    static const std::map<std::string, std::uint16_t>& button_bits();

    // Plugs in one controller and sends the all-rest report. RuntimeError "The virtual game controller
    // could not be plugged in through /dev/uinput." when the target is not attached.
    GamingJoystick();
    // Sends the all-rest report (no button held, sticks centred, triggers released), then unplugs.
    ~GamingJoystick();
    GamingJoystick(const GamingJoystick&) = delete;
    GamingJoystick& operator=(const GamingJoystick&) = delete;

    // An unknown name changes nothing; the report is sent either way.
    void press_action(const std::string& button_name);
    void release_action(const std::string& button_name);
    void joystick_left_move(int x_value, int y_value);
    void joystick_right_move(int x_value, int y_value);
    // Not sent until the next report.
    void joystick_left_trigger(int value);
    void joystick_right_trigger(int value);
    // Sends the report when it holds values the driver was not sent (trigger writes), so that what the
    // events of a mode let go of when they were switched out reaches the driver. Called once a mode
    // switch is over; a failure is printed, not raised.
    void send_pending();

    const platform::XusbReport& report() const { return _report; }

private:
    // RuntimeError with the bus's name of the error code when the update fails.
    void _send();

    platform::ControllerTargetHandle _target = 0;
    platform::XusbReport _report{};
    platform::XusbReport _sent{};  // the last report the driver accepted
};

// Whether the controller bus can be used: connects once per process (an already open connection
// counts as usable).
bool game_controller_available();

}  // namespace gestrel
