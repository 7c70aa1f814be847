#pragma once
// Scrolls while one hand holds the "scroll" gesture with the index and middle fingertips together.
// Each frame from the "events/scroll/frames_for_switch"-th of the gesture on, "scroll" gets the speed:
// (middle fingertip y - middle upper joint y) / palm height + 0.15, when its magnitude reaches
// "events/scroll/movement_threshold". Negative when the fingertip is well above the joint.
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class HandPosition;

class ScrollEvent : public SimpleGestureEvent {
public:
    static constexpr double kSpeedOffset = 0.15;

    explicit ScrollEvent(EventArgs& args);
    ScrollEvent();

    // Refuses an entry that leaves "scroll" unbound.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

    bool _index_middle_together(const HandPosition& position) const;
    static double _get_tip_and_upperj_diff(const HandPosition& position);

protected:
    void _check_state() override;

private:
    double _threshold;
    double _movement_threshold;
    double _n_frames_for_switch;
};

}  // namespace gestrel
