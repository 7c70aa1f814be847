#pragma once
// Follows the gaze: while "gaze_nose3d_gesture" of body part "eye" is held, averages the gaze vector
// and the 3D nose point of the last "modules/eye/num_to_denoise" positions (0: all stored), converts
// them to fractions of the primary monitor and calls "move"(x, y) once per frame. A frame whose
// averages are empty or whose point is not finite calls nothing.
#include <optional>
#include <utility>
#include <vector>

#include "core/position.hpp"
#include "eye_module/gaze_to_screen.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class EyeTrackingEvent : public SimpleGestureEvent {
public:
    EyeTrackingEvent();
    explicit EyeTrackingEvent(EventArgs& args) : EyeTrackingEvent() { (void)args; }

    void update() override;

    static EyeAverages _denoise(const std::vector<PositionPtr>& position_list) {
        return denoise_eye_positions(position_list);
    }
    static std::optional<std::pair<double, double>> _get_coor(const EyeAverages& averages) {
        return eye_screen_point(averages);
    }

protected:
    void _check_state() override;
};

}  // namespace gestrel
