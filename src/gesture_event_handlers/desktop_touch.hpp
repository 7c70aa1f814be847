#pragma once
// The touch handler "DesktopTouch": the hand moves the cursor through the area of interest, and
// touch gestures put synthetic fingers down at the cursor: one to tap and drag, a second at the
// off hand's point to pinch, three side by side to swipe. Frame thread only; no lock.
#include <optional>
#include <utility>

#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/smoother.hpp"
#include "gesture_event_handlers/touch.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

class DesktopTouch {
public:
    // Disarms both key senders' corner fail-safes; reads "handlers/touch/radius" and
    // "handlers/touch/smoothing".
    explicit DesktopTouch(AreaOfInterest& aoi, platform::Desktop& desktop = platform::desktop());

    // The cursor to the mapped, smoothed point, kept as the touch point. No touch frame.
    void move_cursor(double cam_x, double cam_y);
    // One finger down at the cursor.
    void tap();
    // The held finger to the touch point; with an off-hand point (camera fractions) a second finger
    // there. Nothing before the first move_cursor.
    void press(std::optional<std::pair<double, double>> off_hand_coords = std::nullopt);
    // Three fingers in a row at the touch point. Nothing before the first move_cursor.
    void triple_swipe();
    // Lifts every finger, then shows the cursor again at its position.
    void release();
    // One finger down and up at the cursor.
    void singletap();

    std::pair<double, double> _smooth_mouse(double x, double y);
    std::pair<double, double> _smooth_off_hand(double x, double y);

    const Touch& touch() const { return _touch; }
    const std::optional<std::pair<double, double>>& coords() const { return _coords; }

private:
    platform::Point _cursor() const;

    AreaOfInterest& _aoi;
    platform::Desktop& _mouse;
    Touch _touch;
    std::optional<std::pair<double, double>> _coords;
    Smoother _mouse_x_smoother;
    Smoother _mouse_y_smoother;
    Smoother _off_hand_x_smoother;
    Smoother _off_hand_y_smoother;
};

}  // namespace gestrel
