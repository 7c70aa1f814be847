#pragma once
// One extremity trigger ("body_gestures/extremity_triggers/<name>") followed through its body gesture
// "<name>_extremity": "triggered" (name, action, hits so far, key) when the target is reached, "held"
// (action, key) every hold interval while it stays reached, "released" (name, action, hits, key) when
// it is left or the event is forced off, "set_extremity_circles" at set-up and "clear" when forced off.
#include <string>

#include "config/json.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class ExtremityTriggerEvent : public SimpleGestureEvent {
public:
    explicit ExtremityTriggerEvent(EventArgs& args);
    explicit ExtremityTriggerEvent(std::string extremity_name);

    void set_up() override;
    void update() override;
    void force_deactivate() override;

    const std::string& extremity_name() const { return _extremity_name; }
    long long repeats() const { return _repeats; }

protected:
    void _check_state() override;

private:
    bool _present() const;

    std::string _extremity_name;
    std::string _gesture_type;
    double _hold_key_down_interval = 0.0;
    std::string _action_type;
    Json _key;
    bool _seen = false;  // the record's "state"
    bool _activated = false;
    long long _repeats = 0;
    double _triggered_time = 0.0;
};

}  // namespace gestrel
