#pragma once
// Slashing: while either hand shows "samurai_swipe" (the dominant hand wins when both do), "move"(x, y)
// with the middle fingertip every frame, then "press" when the thumb-index spread over the hand's
// length (pinky base to tip) rises above `sensitivity` and "release" when it falls back. A press held
// is also released when the gesture ends and when the event is removed; "release" never comes without
// its "press". A "samurai_swipe" already held when the event is switched in gives nothing until made
// again (FreshHoldings).
// Entry: "args": {"sensitivity": 0.6}, "bodypart_names_to_type": {"Right": "dom_hand", "Left": "off_hand"}.
#include <string>

#include "gesture_events/fresh_pose_event.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {

class SamuraiSwipeEvent : public FreshPoseEvent {
public:
    explicit SamuraiSwipeEvent(EventArgs& args);
    explicit SamuraiSwipeEvent(double sensitivity);

    // "move" must be bound (RuntimeError otherwise).
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    void update() override;
    void force_deactivate() override;

    bool click_held() const { return _click_held; }
    const std::string& current_hand() const { return _current_hand; }

protected:
    void _check_state() override;

private:
    bool _click_held = false;
    std::string _current_hand = "dom_hand";
    double _sensitivity;
};

}  // namespace gestrel
