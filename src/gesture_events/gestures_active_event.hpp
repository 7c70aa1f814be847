#pragma once
// Fires its one trigger "active" (no arguments) once every listed gesture has been in its desired state
// (held or not held) for frames_nr frames. Entirely defined by its events-file entry:
//   "args": {"desired_gesture_states": {"<body-part type>": {"<gesture>": true|false}}, "frames_nr": 1}
#include <map>
#include <optional>
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class GesturesActiveEvent : public SimpleGestureEvent {
public:
    using DesiredStates = std::map<std::string, std::map<std::string, bool>>;

    explicit GesturesActiveEvent(EventArgs& args);
    GesturesActiveEvent(DesiredStates desired_gesture_states, int frames_nr = 1);

    void update() override;
    // The smallest held count among the held gestures; none when no gesture is held.
    std::optional<int> _get_frames_held() const;

protected:
    void _check_state() override;

private:
    DesiredStates _desired_gesture_states;
    int _n_frames_for_switch;
};

// Enters GesturesActiveEvent in the event registry.
void register_core_events();

}  // namespace gestrel
