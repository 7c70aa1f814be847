#pragma once
// A quick push of the palm towards the camera as a click. While the hand faces the camera, the first
// frame on which the palm height rises opens a push (its height, palm centre and time); the first
// frame on which it falls judges it: a relative rise above "events/hand_depth_click/min_distance" in
// less than "events/hand_depth_click/max_duration" seconds calls "move"(x, y of the push's start) when
// bound, then "click". Either way the push ends there.
#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "core/raw_data.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class HandPosition;

class HandDepthClickEvent : public SimpleGestureEvent {
public:
    // Seconds, increasing.
    using Clock = std::function<double()>;

    explicit HandDepthClickEvent(EventArgs& args);
    explicit HandDepthClickEvent(Clock clock = clock_seconds);

    // Refuses an entry that leaves "click" unbound.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

    void _check_if_start_of_motion(double current_height, const HandPosition& hand_position);
    bool _check_if_valid_motion(double current_height) const;
    bool push_under_way() const { return _start_height.has_value(); }

protected:
    void _check_state() override;

private:
    Clock _clock;
    std::optional<double> _previous_height;
    std::optional<double> _start_height;
    std::optional<double> _time_started;
    std::optional<Coordinates> _click_position;
    double _max_duration;
    double _min_distance;
};

}  // namespace gestrel
