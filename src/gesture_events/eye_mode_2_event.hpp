#pragma once
// The grid and magnet eye mode. While "gaze_nose3d_gesture" is held, each frame reads the switches:
// calibration ("handlers/eye_cal_switch/enable" false) runs one step of the eye calibration, which
// also goes on through a few frames without a face (the event stays active for them); magnet mode
// ("handlers/eye_go/enable") fixes a direction once ("modules/eye/cons_direction", "" = still to find)
// and steps that way every frame; grid mode ("handlers/eye_mode_switch/enable") clears the direction
// and steps towards a gaze outside the calibrated box. "move"(dx, dy) gets one step of
// "modules/eye/Eye_mouse_speed" along one axis.
//
// The axis: on each axis the gaze's signed distance beyond the nearer edge of the box (negative inside,
// 0 on the edge), divided by the box's size on that axis; the larger wins, a tie goes to the horizontal
// axis. So a gaze beyond a side edge at mid-height steps sideways, one on the top or bottom edge at
// mid-width steps vertically, and one beyond a corner steps along the axis it is further out on.
#include <optional>
#include <string>

#include "eye_module/eye_calibration.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class EyeMode2Event : public SimpleGestureEvent {
public:
    struct Box {
        double xmin, xmax, ymin, ymax;
    };

    EyeMode2Event();
    explicit EyeMode2Event(EventArgs& args) : EyeMode2Event() { (void)args; }
    // With a calibrator of its own services (tests).
    explicit EyeMode2Event(HeadCalibrator::Services calibrator_services);

    void update() override;
    void force_deactivate() override;

    // "left", "right", "up", "down", or none when the gaze is not beyond an edge on the chosen axis.
    static std::optional<std::string> determine_direction(double x, double y, const Box& box);
    // The step of a direction; none for anything else.
    static std::optional<std::pair<double, double>> magnet_step(const std::string& direction, double speed);
    // The grid step for a gaze; none inside the box.
    static std::optional<std::pair<double, double>> grid_step(double x, double y, const Box& box, double speed);
    // The signed deviation beyond the box on one axis, over the box's size there.
    static double axis_measure(double value, double lo, double hi);

    HeadCalibrator& calibrator() { return _cal; }

protected:
    void _check_state() override;

private:
    void _move(const std::optional<std::pair<double, double>>& step);
    HeadCalibrator _cal;
};

}  // namespace gestrel
