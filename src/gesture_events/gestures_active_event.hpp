#pragma once
// Fires its one trigger "active" (no arguments) once every listed gesture has been in its desired state
// (held or not held) for frames_nr frames. A wanted gesture already held when the event is switched in
// or begins to be watched does not count, nor one made again too soon after such a one (or, for a mode
// change, after any holding before: mode_change_guard::made_again). Entirely defined by its events-file
// entry:
//   "args": {"desired_gesture_states": {"<body-part type>": {"<gesture>": true|false}}, "frames_nr": 1}
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class GesturesActiveEvent : public SimpleGestureEvent {
public:
    using DesiredStates = std::map<std::string, std::map<std::string, bool>>;

    explicit GesturesActiveEvent(EventArgs& args);
    GesturesActiveEvent(DesiredStates desired_gesture_states, int frames_nr = 1);

    void set_up() override;
    bool get_state() override;
    void update() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;
    // The smallest held count among the held gestures; none when no gesture is held.
    std::optional<int> _get_frames_held() const;

protected:
    void _check_state() override;

private:
    DesiredStates _desired_gesture_states;
    int _n_frames_for_switch;
    bool _switching_in = false;      // from set_up to the model's first state check
    bool _needs_gap = false;         // a wanted gesture counts only when made again after a gap
    std::vector<GesturePtr> _stale;  // held wanted gestures that do not count, until they end
};

// Enters GesturesActiveEvent in the event registry.
void register_core_events();

}  // namespace gestrel
