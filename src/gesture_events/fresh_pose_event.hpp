#pragma once
// A gesture event watching one pose that, already held when the event is switched in (or made again too
// soon after), starts nothing until made again (FreshHoldings).
#include <string>
#include <utility>

#include "gesture_events/fresh_holdings.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class FreshPoseEvent : public SimpleGestureEvent {
public:
    FreshPoseEvent(const std::string& pose, NameSet event_trigger_types, NameSet bodypart_types)
        : SimpleGestureEvent({pose}, std::move(event_trigger_types), std::move(bodypart_types)), _pose(pose) {}

    void set_up() override { _fresh.switched_in(); }
    bool get_state() override {
        _fresh.state_checked();
        return SimpleGestureEvent::get_state();
    }
    void notify_gesture_activated(const GesturePtr& gesture) override {
        if (gesture->get_name() == _pose && _bodypart_name_to_type.count(gesture->get_bodypart_name()) != 0 &&
            !_fresh.starts(gesture))
            return;
        SimpleGestureEvent::notify_gesture_activated(gesture);
    }
    void notify_gesture_deactivated(const GesturePtr& gesture) override {
        if (_fresh.ignored(gesture)) return;
        SimpleGestureEvent::notify_gesture_deactivated(gesture);
    }

private:
    std::string _pose;
    FreshHoldings _fresh;
};

}  // namespace gestrel
