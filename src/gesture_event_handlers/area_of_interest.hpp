#pragma once
// The area of interest: a box centred in the camera image whose inside maps onto the whole work
// area of the selected monitor. Its height comes from a table of spacing levels, its width follows
// the monitor's proportions; the view draws it as "area_of_interest_element". A second mapping,
// `convert_xy_fps`, maps a fixed 320 x 240 window onto the whole virtual screen for the game modes.
// Settings are read once, at construction; the main thread calls every operation (no lock).
#include <optional>
#include <utility>
#include <vector>

#include "gesture_event_handlers/monitor_tracker.hpp"
#include "platform/desktop.hpp"
#include "view/display.hpp"

namespace gestrel {

class AreaOfInterest {
public:
    // Shows the box at `current_spacing` before it returns; an invalid level fails construction.
    // The camera frame size is the view's: "general/camera/camera_w" by "general/camera/camera_h".
    AreaOfInterest(Display& view, MonitorTracker& monitor_tracker, int current_spacing = 0,
                   platform::Desktop& desktop = platform::desktop());

    // Sizes and shows the box at `level`, or hides it without a level. A level outside the table
    // fails with a RuntimeError and changes nothing.
    void update_spacing_level(std::optional<int> level = std::nullopt);

    // Camera fractions to desktop pixels on the selected monitor (clamped to the work area's
    // fractions 0..bound), as reals.
    std::pair<double, double> convert_xy(double x_cam_percent, double y_cam_percent) const;
    // Camera fractions to desktop pixels of the virtual screen through the game-mode window.
    std::pair<double, double> convert_xy_fps(double x_cam_percent, double y_cam_percent) const;

    double current_width_spacing() const { return _current_width_spacing; }
    double current_height_spacing() const { return _current_height_spacing; }

private:
    int _screen_width = 0;
    int _screen_height = 0;
    int _cam_height = 0;
    int _cam_width = 0;
    double _cam_ratio = 0.0;
    MonitorTracker& _monitor_tracker;
    double _screen_y_bound = 1.0;
    double _screen_x_bound = 1.0;
    Display& _view;
    std::vector<double> _spacing_levels;
    double _current_height_spacing = 0.0;
    double _current_width_spacing = 0.0;
    int _aoi_x = 0;
    int _aoi_y = 0;
};

}  // namespace gestrel
