#pragma once
// The mouse handler "DesktopMouse": positions given as fractions of the selected monitor.
#include "gesture_event_handlers/base_mouse.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"

namespace gestrel {

class DesktopMouse : public BaseMouse {
public:
    explicit DesktopMouse(MonitorTracker& monitor_tracker, platform::Desktop& desktop = platform::desktop());

    // Fractions of the selected monitor (not clamped) to desktop pixels, smoothed, then the pointer.
    void move_cursor(double screen_precent_x, double screen_precent_y);

private:
    MonitorTracker& _monitor_tracker;
};

}  // namespace gestrel
