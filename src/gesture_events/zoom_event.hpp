#pragma once
// Zooms while both hands hold "index_pinch". The hands distance (index fingertips apart, in mean palm
// heights) is measured every frame; once both pinches have been held for the larger of 2 and
// "events/zoom/frames_for_switch" frames, its change since the previous frame is passed to "zoom" when
// its magnitude exceeds "events/zoom/movement_threshold". An update without a stored distance of the
// previous frame only stores one.
#include <optional>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

// The frames a zoom gesture is held before zooming starts, shared by the hand and the nose zoom: the larger
// of 2 and "events/zoom/frames_for_switch", a whole number from 0 to 1000.
int zoom_frames_for_switch_setting();

class ZoomEvent : public SimpleGestureEvent {
public:
    explicit ZoomEvent(EventArgs& args);
    ZoomEvent();

    // Refuses an entry that leaves "zoom" unbound.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;

    int _get_frames_held() const;
    double _get_hands_dist() const;
    double frames_for_switch() const { return _n_frames_for_switch; }

protected:
    void _check_state() override;

private:
    double _n_frames_for_switch;
    double _movement_threshold;
    std::optional<double> _last_hands_dist;
};

}  // namespace gestrel
