/*
 * Turns camera fractions into desktop pixels in two ways. The constructor takes the screen size,
 * camera size, bounds and level table from the desktop and the settings, then sizes the box;
 * `update_spacing_level` resizes it later and passes the sizes on to the view. `convert_xy`
 * divides by those stored sizes and leaves the last step to the monitor tracker, while
 * `convert_xy_fps` uses neither and works from the offsets and the virtual screen size.
 */
#include "gesture_event_handlers/area_of_interest.hpp"

#include <algorithm>
#include <string>

#include "config/aoi_settings.hpp"
#include "config/camera_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/pointer_settings.hpp"

namespace gestrel {

namespace {

constexpr const char* kElementName = "area_of_interest_element";

}  // namespace

AreaOfInterest::AreaOfInterest(Display& view, MonitorTracker& monitor_tracker, int current_spacing,
                               platform::Desktop& desktop)
    : _monitor_tracker(monitor_tracker), _view(view) {
    _screen_width = desktop.get_system_metrics(platform::SM_CXVIRTUALSCREEN);
    _screen_height = desktop.get_system_metrics(platform::SM_CYVIRTUALSCREEN);
    _cam_height = camera_height_setting();
    _cam_width = camera_width_setting();
    _cam_ratio = static_cast<double>(_cam_width) / static_cast<double>(_cam_height);
    _screen_y_bound = aoi_screen_y_bound_setting();
    _screen_x_bound = aoi_screen_x_bound_setting();
    _spacing_levels = aoi_spacing_levels_setting();
    // Needs `_cam_ratio` and `_spacing_levels`, so it has to follow the lines that set them.
    update_spacing_level(current_spacing);
    _aoi_x = aoi_offset_x_setting();
    _aoi_y = aoi_offset_y_setting();
}

void AreaOfInterest::update_spacing_level(std::optional<int> level) {
    if (!level) {
        // Only the drawing is cleared: the stored spacings stay, so `convert_xy` goes on using the
        // last box.
        _view.update_display_element(kElementName, Json::object());
        return;
    }
    const int n = static_cast<int>(_spacing_levels.size());
    if (*level >= n || *level < 0) {
        throw RuntimeError("Attempt to set AOI to an invalid spacing level: " + std::to_string(*level) +
                           ". Available levels are 0 - " + std::to_string(n - 1));
    }
    _current_height_spacing = _spacing_levels[static_cast<std::size_t>(*level)];
    // With height 0.5, a screen ratio of 1.6 and a 640 x 480 camera (1.333) the width is 0.5 * 1.6
    // / 1.333 = 0.6.
    _current_width_spacing = _current_height_spacing * _monitor_tracker.get_screen_ratio() / _cam_ratio;
    Json properties = Json::object();
    properties["width_spacing"] = _current_width_spacing;
    properties["height_spacing"] = _current_height_spacing;
    _view.update_display_element(kElementName, properties);
}

std::pair<double, double> AreaOfInterest::convert_xy(double x_cam_percent, double y_cam_percent) const {
    const double dx = x_cam_percent - 0.5;
    const double dy = y_cam_percent - 0.5;
    // With a height of 0.5, a y of 0.75 gives 0.25 / 0.5 + 0.5 = 1.0, the edge of the box; 0.9
    // gives 1.3 and is clamped below.
    double y_screen_percent = dy / _current_height_spacing + 0.5;
    double x_screen_percent = dx / _current_width_spacing + 0.5;
    y_screen_percent = std::max(0.0, std::min(y_screen_percent, _screen_y_bound));
    x_screen_percent = std::max(0.0, std::min(x_screen_percent, _screen_x_bound));
    return _monitor_tracker.convert_xy(x_screen_percent, y_screen_percent);
}

std::pair<double, double> AreaOfInterest::convert_xy_fps(double x_cam_percent, double y_cam_percent) const {
    const double x = x_cam_percent * _cam_width;
    const double y = y_cam_percent * _cam_height;
    const double window_x = _aoi_x * 16 / 15.0 + 160;
    const double window_y = _aoi_y * 6 / 5.0 + 120;
    // At offset 0 the window starts at 160, so x = 320 gives 2 * 160 = 320, half the screen width.
    const double x_new = std::min(640.0, std::max(0.0, 2 * (x - window_x)));
    const double y_new = std::min(480.0, std::max(0.0, 2 * (y - window_y)));
    return {x_new / 640 * _screen_width, y_new / 480 * _screen_height};
}

}  // namespace gestrel
