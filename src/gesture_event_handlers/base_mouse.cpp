/*
 * Turns pointer, button, wheel and zoom requests into input on a Desktop. Absolute moves pass
 * through one smoother per axis and then share `_set_pointer` with relative moves, which skip the
 * smoothers. Clicks, presses and releases end in `_button`, and two held flags record what was
 * pressed, so that releases and the destructor send an up event only when one is owed. Scroll and
 * zoom both end in `_wheel`, zoom with Ctrl pressed around it.
 */
#include "gesture_event_handlers/base_mouse.hpp"

#include "config/config.hpp"
#include "gesture_event_handlers/desktop_pixels.hpp"
#include "gesture_event_handlers/pointer_settings.hpp"

namespace gestrel {

using namespace platform;

void set_pos(Desktop& desktop, double dx, double dy) {
    MouseInput motion;
    motion.dx = to_pixel(dx);
    motion.dy = to_pixel(dy);
    motion.mouseData = 0;
    motion.dwFlags = MOUSEEVENTF_MOVE;
    const Input input = Input::mouse(motion);
    desktop.send_input({&input, 1});
}

BaseMouse::BaseMouse(Desktop& desktop)
    : _mouse(desktop),
      _mouse_x_smoother(Smoother::window_setting("handlers/mouse/smoothing")),
      _mouse_y_smoother(Smoother::window_setting("handlers/mouse/smoothing")),
      _zoom_smoother(Smoother::window_setting("handlers/zoom/smoothing")),
      _zoom_multiplier(zoom_speed_setting()),
      _scroll_multiplier(scroll_speed_setting()) {}

// Each axis has its own smoother, so x values do not mix with y values. A call feeds both
// smoothers, so it is not a plain query.
std::pair<double, double> BaseMouse::_smooth_mouse(double x, double y) {
    const double sx = _mouse_x_smoother.smooth(x);
    const double sy = _mouse_y_smoother.smooth(y);
    return {sx, sy};
}

void BaseMouse::_set_pointer(double x, double y) {
    // The layout is read at the first move; the pointer is then kept on the monitors.
    if (!_monitors) _monitors = monitor_areas(_mouse);
    const Point p = nearest_on_monitors(*_monitors, to_pixel(x), to_pixel(y));
    _mouse.set_cursor_pos(p.x, p.y);
}

void BaseMouse::move_cursor_pixel(double pixel_x, double pixel_y) {
    const auto [x, y] = _smooth_mouse(pixel_x, pixel_y);
    _set_pointer(x, y);
}

void BaseMouse::move_cursor_relative(double change_x, double change_y) {
    // Starts from the pointer's present position, so moves made by other means count; the
    // smoothers are not told of the jump.
    const Point now = _mouse.get_cursor_pos();
    _set_pointer(now.x + change_x, now.y + change_y);
}

void BaseMouse::_button(std::uint32_t flag) {
    MouseInput button;
    button.dwFlags = flag;
    const Input input = Input::mouse(button);
    _mouse.send_input({&input, 1});
}

void BaseMouse::_click(std::uint32_t down, std::uint32_t up, int count) {
    for (int i = 0; i < count; ++i) {
        _button(down);
        _button(up);
    }
}

// A click ends with the button up, also when it was held before.
void BaseMouse::left_click() {
    _click(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 1);
    _left_held = false;
}
void BaseMouse::left_press() {
    _button(MOUSEEVENTF_LEFTDOWN);
    // Set after the event, so a send that throws leaves the flag as it was.
    _left_held = true;
}
void BaseMouse::left_release() {
    // A second release, or one after a click, finds the flag false and sends nothing.
    if (!_left_held) return;
    _button(MOUSEEVENTF_LEFTUP);
    _left_held = false;
}
void BaseMouse::right_click() {
    _click(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 1);
    _right_held = false;
}
void BaseMouse::right_press() {
    _button(MOUSEEVENTF_RIGHTDOWN);
    _right_held = true;
}
void BaseMouse::right_release() {
    if (!_right_held) return;
    _button(MOUSEEVENTF_RIGHTUP);
    _right_held = false;
}

// An exception leaving a destructor would end the program, so a failed send is swallowed. The
// Desktop is held by reference and must outlive the handler.
BaseMouse::~BaseMouse() {
    try {
        if (_left_held) _button(MOUSEEVENTF_LEFTUP);
        if (_right_held) _button(MOUSEEVENTF_RIGHTUP);
    } catch (...) {
        // Nothing more can be done at the end of the handler's life.
    }
}
void BaseMouse::double_click() {
    _click(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 2);
    _left_held = false;
}

void BaseMouse::_wheel(double amount) {
    if (amount == 0) return;
    MouseInput wheel;
    wheel.dwFlags = MOUSEEVENTF_WHEEL;
    // WHEEL_DELTA is 120, one notch, so an amount of 1.5 becomes 180; a negative amount turns the
    // wheel the other way.
    wheel.mouseData = to_pixel(amount * WHEEL_DELTA);
    const Input input = Input::mouse(wheel);
    _mouse.send_input({&input, 1});
}

void BaseMouse::_ctrl(bool down) {
    KeyboardInput key;
    key.wVk = VK_CONTROL;
    key.wScan = static_cast<std::uint16_t>(_mouse.map_virtual_key(VK_CONTROL, MAPVK_VK_TO_VSC));
    key.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    const Input input = Input::keyboard(key);
    _mouse.send_input({&input, 1});
}

void BaseMouse::scroll(double speed) { _wheel(speed * _scroll_multiplier); }

void BaseMouse::zoom(double speed) {
    _ctrl(true);
    try {
        // Ctrl is already down here, so smoothing sits inside the try: an exception from it or
        // from the wheel must still reach the release.
        const double amount = _zoom_smoother.smooth(speed * _zoom_multiplier);
        _wheel(amount);
    } catch (...) {
        _ctrl(false);
        throw;
    }
    _ctrl(false);
}

}  // namespace gestrel
