#pragma once
// Reports that the tracked hand has been in the state contrary to the remembered one for
// "events/idle_state_change/frames_for_switch" consecutive frames: "idle" for an instance made for an
// active hand (currently_idle false), "active" for one made for an idle hand. The hand is idle exactly
// while its "facing_camera" gesture is not held; an active hand that holds "index_pinch" is not idle
// either, whatever way its palm turns, so a held press lasts until the fingers part. For an idle hand, a
// "facing_camera" already held when the event is switched in (or on the first frames of a hand module
// made at the switch) wakes nothing until made again (FreshHoldings): the gesture that switched to the
// idle mode does not also switch out of it. Entry:
// "args": {"currently_idle": true|false} or {}.
#include "gesture_events/fresh_holdings.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class IdleStateChangeEvent : public SimpleGestureEvent {
public:
    explicit IdleStateChangeEvent(EventArgs& args);
    explicit IdleStateChangeEvent(bool currently_idle = false);

    // The rest that switched to an idle mode is no holding: the first palm after it wakes at once.
    void set_up() override { _fresh.switched_in(false); }
    bool get_state() override;
    void update() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;

    int frame_count() const { return _frame_count; }

protected:
    void _check_state() override;

private:
    int _n_frames_for_switch;
    int _frame_count = 0;
    bool _currently_idle;
    FreshHoldings _fresh;
};

}  // namespace gestrel
