/*
 * Moves the cursor with the hand and turns gestures into frames of synthetic fingers. move_cursor
 * stores the smoothed point in _coords; press and triple_swipe place their fingers from that
 * stored point, while tap, singletap and release ask the system for the cursor position and so
 * also work before any move.
 */
#include "gesture_event_handlers/desktop_touch.hpp"

#include "config/config.hpp"
#include "gesture_event_handlers/desktop_pixels.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/pointer_settings.hpp"

namespace gestrel {

using platform::Point;

namespace {

// Disarms the scan-code fail-safe before anything else is made, as the first construction step.
int touch_radius_after_disarming() {
    disarm_scan_code_fail_safe();
    return touch_radius_setting();
}

}  // namespace

// The smoothing setting is read once and its window handed to the other three smoothers. Members
// are initialised in declaration order, so _mouse_x_smoother must stay declared before them.
DesktopTouch::DesktopTouch(AreaOfInterest& aoi, platform::Desktop& desktop)
    : _aoi(aoi),
      _mouse(desktop),
      _touch(touch_radius_after_disarming(), desktop),
      _mouse_x_smoother(Smoother::window_setting("handlers/touch/smoothing")),
      _mouse_y_smoother(_mouse_x_smoother.window()),
      _off_hand_x_smoother(_mouse_x_smoother.window()),
      _off_hand_y_smoother(_mouse_x_smoother.window()) {
    disarm_virtual_key_fail_safe();
}

std::pair<double, double> DesktopTouch::_smooth_mouse(double x, double y) {
    const double sx = _mouse_x_smoother.smooth(x);
    const double sy = _mouse_y_smoother.smooth(y);
    return {sx, sy};
}

std::pair<double, double> DesktopTouch::_smooth_off_hand(double x, double y) {
    const double sx = _off_hand_x_smoother.smooth(x);
    const double sy = _off_hand_y_smoother.smooth(y);
    return {sx, sy};
}

Point DesktopTouch::_cursor() const { return _mouse.get_cursor_pos(); }

void DesktopTouch::move_cursor(double cam_x, double cam_y) {
    const auto [x, y] = _aoi.convert_xy(cam_x, cam_y);
    // Kept unrounded; each use converts it with to_pixel, so the finger lands on the same pixel as
    // the cursor set here.
    _coords = _smooth_mouse(x, y);
    _mouse.set_cursor_pos(to_pixel(_coords->first), to_pixel(_coords->second));
}

void DesktopTouch::tap() { _touch.update({_cursor()}, false); }

void DesktopTouch::press(std::optional<std::pair<double, double>> off_hand_coords) {
    if (!_coords) return;
    const Point p{to_pixel(_coords->first), to_pixel(_coords->second)};
    if (!off_hand_coords) {
        _touch.update({p}, true);
        return;
    }
    // The off hand takes the same mapping as the main hand but has its own smoothers, so the two
    // positions never mix.
    const auto [mx, my] = _aoi.convert_xy(off_hand_coords->first, off_hand_coords->second);
    const auto [ox, oy] = _smooth_off_hand(mx, my);
    _touch.update({p, Point{to_pixel(ox), to_pixel(oy)}}, true);
}

void DesktopTouch::triple_swipe() {
    if (!_coords) return;
    const int x = to_pixel(_coords->first);
    const int y = to_pixel(_coords->second);
    // The outer fingers sit 50 pixels to each side: x = 400 gives fingers at 400, 450 and 350, all
    // at the same height.
    _touch.update({Point{x, y}, Point{x + 50, y}, Point{x - 50, y}}, true);
}

void DesktopTouch::release() { _touch.touchup(_cursor()); }

void DesktopTouch::singletap() { _touch.singletap(_cursor()); }

}  // namespace gestrel
