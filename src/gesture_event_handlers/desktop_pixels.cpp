/*
 * Converts computed coordinates to whole desktop pixels, keeps points on the monitors, and sends
 * the absolute mouse move. The list from monitor_areas is what nearest_on_monitors searches, and
 * the first leaves out the empty areas that the second could not clamp to. Nothing is stored
 * between calls.
 */
#include "gesture_event_handlers/desktop_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "config/errors.hpp"

namespace gestrel {

int to_pixel(double value) {
    if (!std::isfinite(value)) {
        throw ValueError("Cannot send a non-finite value to the desktop: " + std::to_string(value));
    }
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    // The clamp comes before the cast because converting a double outside the int range is
    // undefined. Truncation makes -3.7 become -3, not -4.
    return static_cast<int>(std::trunc(std::clamp(value, lo, hi)));
}

namespace {

// (v - origin) * 65536 / extent rounded down, plus one, as the system's normalised coordinate.
std::int32_t normalise(std::int64_t v, std::int64_t origin, std::int64_t extent) {
    if (extent <= 0) throw RuntimeError("the virtual screen has no size");
    // Computed in 64 bits, since a difference of 32768 pixels times 65536 already exceeds a 32-bit
    // int. With origin -1920 and extent 3840, v = 960 gives 2880 * 65536 / 3840 = 49152, returned
    // as 49153.
    const std::int64_t scaled = (v - origin) * 65536;
    std::int64_t q = scaled / extent;
    // C++ division rounds toward zero, so negative inexact results need one less: one pixel left
    // of a 1920-wide screen gives -34, corrected to -35.
    if (scaled % extent != 0 && scaled < 0) --q;  // floor division
    return static_cast<std::int32_t>(q + 1);
}

}  // namespace

std::vector<platform::Rect> monitor_areas(platform::Desktop& desktop) {
    std::vector<platform::Rect> areas;
    for (const platform::MonitorHandle handle : desktop.enum_display_monitors()) {
        const auto info = desktop.get_monitor_info(handle);
        if (info && info->rcMonitor.width() > 0 && info->rcMonitor.height() > 0) areas.push_back(info->rcMonitor);
    }
    return areas;
}

platform::Point nearest_on_monitors(const std::vector<platform::Rect>& monitors, int x, int y) {
    std::optional<platform::Point> best;
    std::int64_t best_distance = 0;
    for (const platform::Rect& r : monitors) {
        // The right and bottom edges are exclusive: on a monitor from 0 to 1920, x = 2000 is held
        // at 1919.
        const int cx = std::clamp(x, r.left, r.right - 1);
        const int cy = std::clamp(y, r.top, r.bottom - 1);
        const std::int64_t dx = static_cast<std::int64_t>(cx) - x, dy = static_cast<std::int64_t>(cy) - y;
        const std::int64_t distance = dx * dx + dy * dy;
        // A point on a monitor has distance 0 and wins; on a tie the monitor listed first is kept.
        if (!best || distance < best_distance) {
            best = platform::Point{cx, cy};
            best_distance = distance;
        }
    }
    return best ? *best : platform::Point{x, y};
}

void jiggle_cursor(platform::Desktop& desktop, int x, int y) {
    try {
        using namespace platform;
        const int vx = desktop.get_system_metrics(SM_XVIRTUALSCREEN);
        const int vy = desktop.get_system_metrics(SM_YVIRTUALSCREEN);
        const int vw = desktop.get_system_metrics(SM_CXVIRTUALSCREEN);
        const int vh = desktop.get_system_metrics(SM_CYVIRTUALSCREEN);
        MouseInput move;
        move.dx = normalise(x, vx, vw);
        move.dy = normalise(y, vy, vh);
        move.mouseData = 0;
        move.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        const Input input = Input::mouse(move);
        desktop.send_input({&input, 1});
        desktop.sleep_for(0.1);
    } catch (const std::exception& e) {
        std::cout << "Mouse input action failed: " << e.what() << std::endl;
    }
}

void print_injection_failure(platform::Desktop& desktop, const std::string& prefix) {
    // Read before any other desktop call, which could replace the code.
    const std::uint32_t code = desktop.get_last_error();
    if (desktop.last_error_said()) return;
    std::cout << prefix << "Failed with Error: " << desktop.format_message(code) << std::endl;
}

}  // namespace gestrel
