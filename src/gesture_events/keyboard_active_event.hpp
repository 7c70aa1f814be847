#pragma once
// Feeds the in-air keyboard with fingertips: every frame, "move" gets the configured fingertips of
// each hand whose "facing_camera" gesture holds, as {"dom_hand"|"off_hand": [[x, y, "<finger>_tip"],
// ...]}; "clear" (no arguments) is called once when the event is switched out. Always active.
#include <map>
#include <string>
#include <vector>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class KeyboardActiveEvent : public SimpleGestureEvent {
public:
    // Reads "events/keyboard/landmarks" once.
    KeyboardActiveEvent();
    explicit KeyboardActiveEvent(EventArgs& args);

    void update() override;
    void force_deactivate() override;
    Json get_landmarks() const;

    const std::map<std::string, std::vector<std::string>>& required_landmarks() const { return _required_landmarks; }

protected:
    void _check_state() override { _state = true; }

private:
    std::map<std::string, std::vector<std::string>> _required_landmarks;
};

}  // namespace gestrel
