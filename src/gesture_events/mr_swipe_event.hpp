#pragma once
// Swipes out of a centre square while the hand shows "mr_swipe". The middle fingertip must first be
// seen in the centre square (threshold_min < x, y <= threshold_max); then leaving the central band of
// the event's axis calls "press"(side) once, and staying on that side more than `sensitivity` frames
// calls the side's own trigger ("left"/"right" or "up"/"down", larger coordinate = "right"/"up") every
// frame. Entry: "args": {"horizontal": true, "sensitivity": 3, "threshold_min": 0.35,
// "threshold_max": 0.65}, triggers "press" (one text) and the two sides of the axis (no arguments).
#include <optional>
#include <string>

#include "config/json.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class MRSwipeEvent : public SimpleGestureEvent {
public:
    explicit MRSwipeEvent(EventArgs& args);
    MRSwipeEvent(bool horizontal, double sensitivity, double threshold_min, double threshold_max);

    // "press" and the two sides of the axis must be bound (RuntimeError otherwise).
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

    bool check_is_centre(double x, double y) const;
    // The side of the point on the event's axis; none inside the band.
    std::optional<std::string> check_hand_pos(double x, double y) const;

protected:
    void _check_state() override;

private:
    bool _horizontal;
    double _sensitivity;
    double _threshold_min;
    double _threshold_max;
    bool _started = false;
    int _counter = 0;
    // None before the first started frame; an empty text while in the band.
    std::optional<std::string> _previous_direction;
};

}  // namespace gestrel
