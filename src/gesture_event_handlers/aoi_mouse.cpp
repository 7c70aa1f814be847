/*
 * Turns camera points into pointer motion, choosing the path by mode name at each move. Absolute
 * modes place the pointer or, while a button is held, drag it from a pin; relative modes send the
 * difference between successive mapped points.
 */
#include "gesture_event_handlers/aoi_mouse.hpp"

#include <cmath>
#include <utility>

namespace gestrel {

AOIMouse::AOIMouse(AreaOfInterest& aoi, std::function<std::string()> current_mode, platform::Desktop& desktop)
    : BaseMouse(desktop), _aoi(aoi), _current_mode(std::move(current_mode)) {}

bool AOIMouse::is_relative_mode(const std::string& mode) {
    return mode.find("fps") != std::string::npos || mode.find("pseudovr") != std::string::npos;
}

void AOIMouse::move_cursor(double cam_x, double cam_y) {
    const std::string mode = _current_mode ? _current_mode() : std::string();
    if (!is_relative_mode(mode)) {
        // Makes a later return to relative motion start from a fresh reference instead of jumping
        // from an old point.
        _relative_mode.reset();
        if (!_left_held && !_right_held) {
            _pin.reset();
            const auto [x, y] = _aoi.convert_xy(cam_x, cam_y);
            move_cursor_pixel(x, y);
            return;
        }
        if (!_pin) {
            const platform::Point now = _mouse.get_cursor_pos();
            _pin = Pin{cam_x, cam_y, static_cast<double>(now.x), static_cast<double>(now.y)};
        }
        // Once set, dragging skips this test, so a hand back inside the radius still moves the
        // pointer.
        if (!_pin->dragging && std::hypot(cam_x - _pin->cam_x, cam_y - _pin->cam_y) < kPinRadius) return;
        _pin->dragging = true;
        const auto [x0, y0] = _aoi.convert_xy(_pin->cam_x, _pin->cam_y);
        const auto [x, y] = _aoi.convert_xy(cam_x, cam_y);
        // Adds only the hand's mapped travel: pin pixel 500, x0 480 and x 530 give 550.
        move_cursor_pixel(_pin->pixel_x + (x - x0), _pin->pixel_y + (y - y0));
        return;
    }
    const auto [x, y] = _aoi.convert_xy_fps(cam_x, cam_y);
    const std::array<double, 2> old = _cursor_xy;
    // Stored even when nothing is sent: x 100, then 108, sends 8 on the second move.
    _cursor_xy = {x, y};
    if (_relative_mode != mode) {
        // First relative move after construction or a mode switch: a new reference point only.
        _relative_mode = mode;
        return;
    }
    set_pos(_mouse, x - old[0], y - old[1]);
}

}  // namespace gestrel
