#pragma once
// The monitors of the desktop, which one is selected, and fractions of the selected monitor's work
// area turned into desktop pixels. Monitors are read once, at construction; the main thread calls
// every operation (no lock).
#include <map>
#include <utility>

#include "platform/desktop.hpp"

namespace gestrel {

class MonitorTracker {
public:
    // Enumerates the monitors and selects the first one the system reports. Fails with a
    // RuntimeError when there is no monitor or a work area has no width or height.
    explicit MonitorTracker(platform::Desktop& desktop = platform::desktop());

    // (width, height) of the selected work area, pixels.
    std::pair<int, int> get_monitor_size() const { return {_screen_width, _screen_height}; }
    // Width over height of the selected work area.
    double get_screen_ratio() const { return _screen_ratio; }
    // Selects the next monitor in enumeration order, the first again after the last.
    void change_monitor();
    // Fractions of the selected work area (not clamped) to desktop pixels, as reals.
    std::pair<double, double> convert_xy(double x_screen_percent, double y_screen_percent) const;

    int current_monitor() const { return _current_monitor; }
    const std::map<int, platform::Rect>& monitors() const { return _monitors; }

    // Work areas of every monitor, keyed 0..n-1 in enumeration order.
    static std::map<int, platform::Rect> _init_monitors(platform::Desktop& desktop);

private:
    void _update_proportions();

    std::map<int, platform::Rect> _monitors;
    int _current_monitor = -1;
    std::pair<int, int> _top_left{0, 0};
    int _screen_width = 0;
    int _screen_height = 0;
    double _screen_ratio = 0.0;
};

}  // namespace gestrel
