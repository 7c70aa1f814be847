#pragma once
// Tells the in-air keyboard which finger gestures are on: one gesture per configured finger
// ("<finger>_<events/keyboard/gesture_type>") on each hand. "click" (hand, gesture, held seconds)
// goes out on every frame the gesture is present, "release" (hand, gesture) once when it ended,
// and for every gesture still held when the event is switched out.
#include <map>
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class KeyboardClickEvent : public SimpleGestureEvent {
public:
    // Reads "events/keyboard/landmarks" and "events/keyboard/gesture_type" once.
    KeyboardClickEvent();
    explicit KeyboardClickEvent(EventArgs& args);

    void update() override;
    void force_deactivate() override;
    void initialise_gestures();

    bool click_held(const std::string& type, const std::string& gesture) const;

protected:
    void _check_state() override;

private:
    std::map<std::string, std::map<std::string, bool>> _click_held;
};

}  // namespace gestrel
