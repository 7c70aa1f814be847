/*
 * Keeps one controller report in memory, changes single fields of it and hands the whole report to
 * the driver. Button and stick calls send at once; trigger calls leave their value for the next
 * send or for send_pending. Comparing _report with _sent, the last accepted one, tells whether
 * anything is still waiting.
 */
#include "gesture_event_handlers/gaming_joystick.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include "config/errors.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

namespace {

// Values outside a report field's range are clamped to it (a cast would wrap a stick from full
// right to full left).
template <class Field>
Field clamp_to(int value) {
    // For a stick, 40000 becomes 32767, where a plain cast would give -25536; for a trigger, 300
    // becomes 255 and -5 becomes 0.
    return static_cast<Field>(
        std::clamp<int>(value, std::numeric_limits<Field>::min(), std::numeric_limits<Field>::max()));
}

}  // namespace

const std::map<std::string, std::uint16_t>& GamingJoystick::button_bits() {
    static const std::map<std::string, std::uint16_t> bits = {
        {"up", 0x0001},    {"down", 0x0002}, {"left", 0x0004},   {"right", 0x0008},
        {"start", 0x0010}, {"back", 0x0020}, {"s_left", 0x0100}, {"s_right", 0x0200},
        {"a", 0x1000},     {"b", 0x2000},    {"x", 0x4000},      {"y", 0x8000},
    };
    return bits;
}

GamingJoystick::GamingJoystick() {
    auto& desktop = platform::desktop();
    platform::ControllerError error = platform::ControllerError::none;
    _target = desktop.controller_target_add(error);
    if (_target == 0 || !desktop.controller_target_is_attached(_target)) {
        // The destructor does not run for an object whose constructor throws, so the unattached
        // target is removed here.
        if (_target != 0) desktop.controller_target_remove(_target);
        throw RuntimeError("The virtual game controller could not be plugged in through /dev/uinput.");
    }
    _send();
}

GamingJoystick::~GamingJoystick() {
    auto& desktop = platform::desktop();
    // What the driver shows last may differ from the report (triggers written but not sent).
    if (_sent != platform::XusbReport{} || _report != platform::XusbReport{}) {
        _report = {};
        // An exception leaving a destructor would end the program, so a failed last send is
        // printed and the unplugging still follows.
        try {
            _send();
        } catch (const std::exception& e) {
            std::cout << "Failed with Error: " << e.what() << std::endl;
        }
    }
    desktop.controller_target_remove(_target);
}

// Each button owns one bit, so held buttons add up: "a" then "up" gives 0x1000 | 0x0001 = 0x1001,
// and releasing "a" leaves 0x0001.
void GamingJoystick::press_action(const std::string& button_name) {
    const auto it = button_bits().find(button_name);
    if (it != button_bits().end()) _report.wButtons |= it->second;
    _send();
}

void GamingJoystick::release_action(const std::string& button_name) {
    const auto it = button_bits().find(button_name);
    if (it != button_bits().end()) _report.wButtons &= static_cast<std::uint16_t>(~it->second);
    _send();
}

void GamingJoystick::joystick_left_move(int x_value, int y_value) {
    _report.sThumbLX = clamp_to<std::int16_t>(x_value);
    _report.sThumbLY = clamp_to<std::int16_t>(y_value);
    _send();
}

void GamingJoystick::joystick_right_move(int x_value, int y_value) {
    _report.sThumbRX = clamp_to<std::int16_t>(x_value);
    _report.sThumbRY = clamp_to<std::int16_t>(y_value);
    _send();
}

// Two trigger writes before a send leave only the later value to go out.
void GamingJoystick::joystick_left_trigger(int value) { _report.bLeftTrigger = clamp_to<std::uint8_t>(value); }

void GamingJoystick::joystick_right_trigger(int value) { _report.bRightTrigger = clamp_to<std::uint8_t>(value); }

void GamingJoystick::send_pending() {
    if (_report == _sent) return;
    try {
        _send();
    } catch (const std::exception& e) {
        std::cout << "Failed with Error: " << e.what() << std::endl;
    }
}

// _sent changes only after success. A failed report therefore still differs from it, and
// send_pending tries again.
void GamingJoystick::_send() {
    const auto error = platform::desktop().controller_target_update(_target, _report);
    if (error != platform::ControllerError::none) throw RuntimeError(platform::controller_error_name(error));
    _sent = _report;
}

bool game_controller_available() {
    const auto error = platform::desktop().controller_bus_connect();
    return error == platform::ControllerError::none || error == platform::ControllerError::bus_already_connected;
}

}  // namespace gestrel
