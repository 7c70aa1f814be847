/*
 * Takes a snapshot of the monitors' work areas and keeps one selected, with its origin, size and
 * ratio cached for later conversions. The constructor reads and checks the whole map, then makes
 * its first selection with the same step that later switches monitors. Each step refreshes the
 * cached values that convert_xy combines with its fractions.
 */
#include "gesture_event_handlers/monitor_tracker.hpp"

#include <string>

#include "config/errors.hpp"

namespace gestrel {

namespace {

std::string describe(const platform::Rect& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
           std::to_string(r.bottom) + ")";
}

}  // namespace

std::map<int, platform::Rect> MonitorTracker::_init_monitors(platform::Desktop& desktop) {
    std::map<int, platform::Rect> monitors;
    int index = 0;
    for (platform::MonitorHandle handle : desktop.enum_display_monitors()) {
        const std::optional<platform::MonitorInfo> info = desktop.get_monitor_info(handle);
        if (!info) {
            throw RuntimeError("Monitor tracker: could not read the work area of monitor " + std::to_string(index));
        }
        // Keys stay gapless because an unreadable monitor throws instead of being skipped;
        // change_monitor relies on that when it looks areas up by number.
        monitors[index++] = info->rcWork;
    }
    return monitors;
}

MonitorTracker::MonitorTracker(platform::Desktop& desktop) : _monitors(_init_monitors(desktop)) {
    if (_monitors.empty()) {
        throw RuntimeError("Monitor tracker: the system reports no monitor");
    }
    // A work area without width or height would make every ratio and mapping meaningless.
    for (const auto& [index, area] : _monitors) {
        if (area.width() <= 0 || area.height() <= 0) {
            throw RuntimeError("Monitor tracker: monitor " + std::to_string(index) + " has an empty work area " +
                               describe(area));
        }
    }
    // The index starts at -1, so this step selects monitor 0. It must follow the checks, since the
    // ratio divides by the height.
    change_monitor();
}

void MonitorTracker::change_monitor() {
    const int n = static_cast<int>(_monitors.size());
    _current_monitor = (_current_monitor == n - 1) ? 0 : _current_monitor + 1;
    const platform::Rect& area = _monitors.at(_current_monitor);
    _top_left = {area.left, area.top};
    _update_proportions();
}

void MonitorTracker::_update_proportions() {
    const platform::Rect& area = _monitors.at(_current_monitor);
    _screen_width = area.right - area.left;
    _screen_height = area.bottom - area.top;
    _screen_ratio = static_cast<double>(_screen_width) / static_cast<double>(_screen_height);
}

std::pair<double, double> MonitorTracker::convert_xy(double x_screen_percent, double y_screen_percent) const {
    // With a left edge of 1920 and a width of 1000, x = 0.25 gives 2170.
    return {_top_left.first + x_screen_percent * _screen_width, _top_left.second + y_screen_percent * _screen_height};
}

}  // namespace gestrel
