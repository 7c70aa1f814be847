#pragma once
// One exercise of a body mode ("body_gestures/exercises/<mode>/<exercise>"): each entry into one of its
// activated states (the gesture "<state>_state") is a repetition. Triggers: "set_exercise_display",
// "triggered" (exercise, matching, action, count, key), "held" (action, key) every hold interval while
// a state is held and, for "key_down" exercises, through the release window after it ended,
// "released" (action, key) at the end of that window and on a forced stop, "clear".
// A state entered no more than "events/exercise_events/min_repetition_interval" seconds after the
// exercise's last repetition is no repetition: it is held and left without any call (a flicker of the
// pose, or a pose no one can repeat that fast).
#include <map>
#include <optional>
#include <string>

#include "config/json.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel {

class ExerciseEvent : public SimpleGestureEvent {
public:
    struct Record {
        bool state = false;
        bool activated = false;
        double released_time = 0.0;  // seconds of the body event clock
        bool too_soon = false;       // entered too soon after the last repetition: held without counting
    };

    explicit ExerciseEvent(EventArgs& args);
    ExerciseEvent(std::string exercise_name, std::string mode);

    void set_up() override;
    void update() override;
    void force_deactivate() override;

    const std::string& get_exercise_name() const { return _exercise_name; }
    long long repeats() const { return _repeats; }
    bool held_before_release() const { return _held_before_release; }

protected:
    void _check_state() override;

private:
    ExerciseEvent(std::string exercise_name, std::string mode, const Json& exercise);
    // The exercise's activated states; exercise_path is its key path in the settings.
    static NameSet _gesture_types_of(const Json& exercise, const std::string& exercise_path);
    bool _present(const std::string& gesture_type) const;
    void _check_triggered();
    void _trigger_action(const std::string& gesture_type);
    void _check_held();
    void _check_released();
    void _hold_exercise_after_release();
    void _release_action();
    Json _key_json() const;

    std::string _exercise_name;
    std::string _mode;
    double _exercise_release_interval = 0.0;
    double _hold_key_down_interval = 0.0;
    std::string _action_type;
    Json _key;  // a key name or null
    long long _count_to_activate = 1;
    std::map<std::string, Record> _gesture_info_dict;
    long long _repeats = 0;
    double _min_repetition_interval = 0.0;
    std::optional<double> _last_repetition_time;
    bool _held_before_release = false;
    double _event_released_time = 0.0;
};

}  // namespace gestrel
