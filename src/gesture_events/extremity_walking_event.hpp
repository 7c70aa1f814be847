#pragma once
// Walking on the spot as a held game key. A lifted leg ("walking_left_state", "walking_right_state")
// holds the current walking key down, with "held" repeated every hold interval; when the step ends the
// key stays down for the release interval, then "walking_released". Four walking circles
// ("extremity_up_walking", ...) choose the current key from "events/extremity_walking". Triggers:
// "set_displays", "walking_triggered" (count, key), "extremity_triggered" (circle, count),
// "held" (key), "walking_released" (key), "extremity_released" (circle, count), "clear".
//
// Base of the body game-mode events: they pass their own gesture and trigger sets, replace the
// virtual per-frame steps and keep the fields, the state check and the forced deactivation (which
// always lets a held walking key go).
#include <map>
#include <optional>
#include <string>

#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class ExtremityWalkingEvent : public SimpleGestureEvent {
public:
    struct Record {
        bool state = false;
        bool activated = false;
        long long repeats = 0;
        double released_time = 0.0;      // seconds of the body event clock
        std::optional<std::string> key;  // for subclasses
    };

    static const NameSet& default_gesture_types();
    static const NameSet& default_event_trigger_types();

    explicit ExtremityWalkingEvent(EventArgs& args);
    ExtremityWalkingEvent(NameSet gesture_types = default_gesture_types(),
                          NameSet event_trigger_types = default_event_trigger_types());

    void set_up() override;
    void update() override;
    void force_deactivate() override;

    static bool is_walking_state(const std::string& gesture_type);
    // "extremity_up_walking" -> "up_walking"
    static std::string circle_name(const std::string& gesture_type);
    // "extremity_up_walking" -> "up_key"
    static std::string key_map_entry(const std::string& gesture_type);

    const std::string& current_key() const { return _current_key; }
    const std::map<std::string, Record>& records() const { return _gesture_info_dict; }
    bool held_before_release() const { return _held_before_release; }

protected:
    void _set_extremity_walking_attributes();
    void _check_state() override;

    virtual void _hold_walking_after_release();
    virtual void _walking_hold_action();
    virtual void _walking_release_action();
    virtual void _check_triggered();
    virtual void _extremity_trigger_action(const std::string& gesture_type);
    virtual void _walking_trigger_action(const std::string& gesture_type);
    virtual void _check_held();
    virtual void _hold_action(const std::string& gesture_type);
    virtual void _check_released();
    virtual void _extremity_release_action(const std::string& gesture_type);

    bool _present(const std::string& gesture_type) const;
    long long _get_walking_repeats() const;
    double _time_since_state_released(const std::string& gesture_type) const;

    std::map<std::string, std::string> _walking_keys;  // "up_key" -> key name
    double _exercise_release_interval = 0.0;
    double _hold_key_down_interval = 0.0;
    std::string _current_key;
    bool _held_before_release = false;
    double _event_released_time = 0.0;
    std::map<std::string, Record> _gesture_info_dict;
};

}  // namespace gestrel
