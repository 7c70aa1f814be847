/*
 * Maps camera positions to the system cursor and works the pen from there. Moving only writes the
 * cursor position, and each pen call reads it back, so the cursor itself links the two: whatever
 * else moves it also moves the pen.
 */
#include "gesture_event_handlers/desktop_pen_input.hpp"

#include "gesture_event_handlers/desktop_pixels.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"

namespace gestrel {

DesktopPenInput::DesktopPenInput(AreaOfInterest& aoi, std::int64_t pressure, bool erase, platform::Desktop& desktop)
    : _cursor(desktop),
      _pen(desktop),
      _pressure(pressure),
      _erase(erase),
      _x_smoother(Smoother::window_setting("handlers/mouse/smoothing")),
      _y_smoother(Smoother::window_setting("handlers/mouse/smoothing")),
      _aoi(aoi) {
    disarm_virtual_key_fail_safe();
}

void DesktopPenInput::move_cursor(double cam_x, double cam_y) {
    const auto [x, y] = _aoi.convert_xy(cam_x, cam_y);
    const double sx = _x_smoother.smooth(x);
    const double sy = _y_smoother.smooth(y);
    _cursor.set_cursor_pos(to_pixel(sx), to_pixel(sy));
}

void DesktopPenInput::tap() { _pen.pentap(_cursor.get_cursor_pos(), _pressure, _erase); }

void DesktopPenInput::press() { _pen.pendown(_cursor.get_cursor_pos(), _pressure, _erase); }

// Passes the pressure but not the eraser flag, so a flag switched mid-stroke reaches the pen with
// the next tap or press.
void DesktopPenInput::update_pen() { _pen.update_pen_info(_cursor.get_cursor_pos(), _pressure); }

void DesktopPenInput::release() { _pen.penup(_cursor.get_cursor_pos()); }

}  // namespace gestrel
