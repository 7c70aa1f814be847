/*
 * Turns a fraction of the selected monitor into desktop pixels through the monitor tracker, then
 * leaves moving the pointer to BaseMouse.
 */
#include "gesture_event_handlers/desktop_mouse.hpp"

namespace gestrel {

DesktopMouse::DesktopMouse(MonitorTracker& monitor_tracker, platform::Desktop& desktop)
    : BaseMouse(desktop), _monitor_tracker(monitor_tracker) {}

void DesktopMouse::move_cursor(double screen_precent_x, double screen_precent_y) {
    const auto [x, y] = _monitor_tracker.convert_xy(screen_precent_x, screen_precent_y);
    move_cursor_pixel(x, y);
}

}  // namespace gestrel
