/*
 * Counts repetitions of an exercise from body poses and turns them into key calls. The settings
 * entry is checked while the event is built, and its activated states become the watched gestures,
 * each with a record of its progress. update() takes the records through entry, holding and
 * leaving, relying on _check_state() having marked the poses present. For "key_down" exercises,
 * leaving a pose opens a release window shared by all states, and new entries wait until it
 * closes.
 */
#include "gesture_events/exercise_event.hpp"

#include "config/body_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/body_event_settings.hpp"
#include "gesture_events/game_key_settings.hpp"

namespace gestrel {

namespace {

// An exercise repeated this often before it presses: from every time to once in a long session.
constexpr int kMaxCountToActivate = 100000;

// Works on its own copy of the entry, so the checked key written back below does not alter the
// settings.
Json exercise_entry(const std::string& mode, const std::string& exercise_name) {
    const std::string path = "body_gestures/exercises/" + mode + "/" + exercise_name;
    const std::filesystem::path& file = Config::get_editor().path();
    Json e = Config::get_data(path);
    if (!e.is_object()) {
        throw TypeError(value_place(file, path) + " must be an object with \"action\", \"key\", " +
                        "\"count_to_activate\" and \"states\", got " + shown_value(e));
    }
    // Presence is checked for all four before any is read, so the error can name the missing key
    // path.
    for (const char* key : {"action", "key", "count_to_activate", "states"}) {
        if (!e.contains(key)) throw KeyError(missing_key_message(file, path + "/" + key));
    }
    // Checked now: a bad action or key would be accepted and press nothing when the exercise is done.
    const std::string action = checked_body_action(e["action"], path + "/action");
    // The action is checked first because the key is checked against it.
    e["key"] = checked_action_key(action, e["key"], path + "/key");
    // The lower limit of 1 matters: _trigger_action() uses this count as a divisor.
    checked_int(e["count_to_activate"], file, path + "/count_to_activate", 1, kMaxCountToActivate);
    return e;
}

// The exercise named by the event's arguments, checked to be an entry of its body mode in the settings.
std::string named_exercise(EventArgs& args) {
    const std::string name = args.required<std::string>("exercise_name");
    const std::string mode = args.required<std::string>("mode");
    const std::filesystem::path& file = Config::get_editor().path();
    const Json exercises = Config::get_data("body_gestures/exercises");
    if (!exercises.is_object()) {
        throw TypeError(value_place(file, "body_gestures/exercises") + " must be an object of body modes, got " +
                        shown_value(exercises));
    }
    // The mode has to be known to exist before it is used as an index in the next check.
    if (!exercises.contains(mode)) {
        throw KeyError(args.place("mode") + " names the body mode \"" + mode + "\", which " +
                       value_place(file, "body_gestures/exercises") + " does not have");
    }
    if (!exercises[mode].is_object() || !exercises[mode].contains(name)) {
        throw KeyError(args.place("exercise_name") + " names the exercise \"" + name + "\", which " +
                       value_place(file, "body_gestures/exercises/" + mode) + " does not have");
    }
    return name;
}

}  // namespace

// Static because it runs while the base is being initialised, before the event's own members
// exist. With "up" activated and "down" not, the result is just "up_state".
NameSet ExerciseEvent::_gesture_types_of(const Json& exercise, const std::string& exercise_path) {
    NameSet types;
    // end() stands for both a non-object entry and a missing "states", so one test covers the two.
    const auto states = exercise.is_object() ? exercise.find("states") : exercise.end();
    if (states == exercise.end() || !states->is_object()) {
        throw TypeError(value_place(Config::get_editor().path(), exercise_path + "/states") +
                        " must map exercise states to their settings");
    }
    for (const auto& [state, entry] : states->items()) {
        if (body_entry_activated(entry, exercise_path + "/states/" + state)) types.insert(state + "_state");
    }
    return types;
}

ExerciseEvent::ExerciseEvent(EventArgs& args)
    : ExerciseEvent(named_exercise(args), args.required<std::string>("mode")) {}

// Both strings are passed on as copies, not moved: exercise_entry() reads them in the same call,
// and the order in which arguments are evaluated is not fixed.
ExerciseEvent::ExerciseEvent(std::string exercise_name, std::string mode)
    : ExerciseEvent(exercise_name, mode, exercise_entry(mode, exercise_name)) {}

// The base initialiser reads the name and mode before the member initialisers move them away; the
// body must use the members.
ExerciseEvent::ExerciseEvent(std::string exercise_name, std::string mode, const Json& exercise)
    : SimpleGestureEvent(_gesture_types_of(exercise, "body_gestures/exercises/" + mode + "/" + exercise_name),
                         {"set_exercise_display", "triggered", "held", "released", "clear"}, {"body"}),
      _exercise_name(std::move(exercise_name)),
      _mode(std::move(mode)) {
    _exercise_release_interval = exercise_release_interval_setting();
    _hold_key_down_interval = hold_key_down_interval_setting();
    _min_repetition_interval = Config::number("events/exercise_events/min_repetition_interval", 0, 1e6);
    _action_type = exercise["action"].get<std::string>();
    _key = exercise["key"];
    _count_to_activate = exercise["count_to_activate"].get<long long>();
    const double t = body_events::now();
    // Creates the "body" entry even when no state is activated.
    _gestures["body"];
    for (const auto& g : _gesture_types) {
        _gestures["body"][g] = nullptr;
        Record r;
        r.released_time = t;
        _gesture_info_dict[g] = r;
    }
    _event_released_time = t;
    _declare_trigger_arguments("set_exercise_display", {});
    // A null key does not fit the text kind, so it is declared as any.
    _declare_trigger_arguments("triggered", {ArgKind::text, ArgKind::boolean, ArgKind::text, ArgKind::integer,
                                             _key.is_null() ? ArgKind::any : ArgKind::text});
    _declare_trigger_arguments("held", {ArgKind::text, _key.is_null() ? ArgKind::any : ArgKind::text});
    _declare_trigger_arguments("released", {ArgKind::text, _key.is_null() ? ArgKind::any : ArgKind::text});
    _declare_trigger_arguments("clear", {});
}

bool ExerciseEvent::_present(const std::string& g) const { return _gestures.at("body").at(g) != nullptr; }

Json ExerciseEvent::_key_json() const { return _key; }

// Only sets record.state; clearing it is left to _check_released(). An activated record or an open
// release window keeps the event on after the pose is gone, so that its end can still be handled.
void ExerciseEvent::_check_state() {
    _state = _held_before_release;
    for (auto& [g, record] : _gesture_info_dict) {
        if (_present(g) || record.activated) {
            record.state = true;
            _state = true;
        }
    }
}

// The mode is set before the display call, so handlers that read it find this exercise's mode.
void ExerciseEvent::set_up() {
    Config::get_editor().update("modules/body/mode", _mode);
    _call_trigger("set_exercise_display");
}

// The release window is handled first: if it closes now, a pose already present can count in the
// same update. While it stays open, the three checks pass over the records.
void ExerciseEvent::update() {
    if (_held_before_release) _hold_exercise_after_release();
    _check_triggered();
    _check_held();
    _check_released();
}

void ExerciseEvent::_check_triggered() {
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.state || record.activated || _held_before_release) continue;
        // A gap equal to the interval is still too soon. With 0.5 seconds and a repetition at
        // 10.0, a pose entered at 10.4 is marked activated and too_soon, so staying in it does not
        // count later. The time of the last repetition is left alone, so flickers do not extend
        // the wait.
        if (_last_repetition_time && body_events::now() - *_last_repetition_time <= _min_repetition_interval) {
            record.activated = true;
            record.too_soon = true;
            continue;
        }
        _trigger_action(g);
    }
}

void ExerciseEvent::_trigger_action(const std::string& g) {
    // Tested before the count goes up, so the first repetition matches. With a count of 3,
    // repetitions 1, 4 and 7 match; the trigger receives the count after the increment.
    const bool matching = _repeats % _count_to_activate == 0;
    auto& record = _gesture_info_dict[g];
    record.activated = true;
    ++_repeats;
    record.released_time = body_events::now();
    _last_repetition_time = record.released_time;
    _call_trigger("triggered", {_exercise_name, matching, _action_type, _repeats, _key_json()});
}

void ExerciseEvent::_check_held() {
    for (auto& [g, record] : _gesture_info_dict) {
        // While a pose is held, released_time is the time of the last "triggered" or "held" call,
        // and resetting it below spaces the calls by the interval.
        if (record.activated && !record.too_soon && _present(g) && !_held_before_release &&
            body_events::now() - record.released_time > _hold_key_down_interval) {
            _call_trigger("held", {_action_type, _key_json()});
            record.released_time = body_events::now();
        }
    }
}

void ExerciseEvent::_check_released() {
    for (auto& [g, record] : _gesture_info_dict) {
        // Once one record opens the release window, the others are skipped in this pass too and
        // end after it has closed.
        if (!record.activated || _present(g) || _held_before_release) continue;
        if (record.too_soon) {  // nothing was pressed for it: it just ends
            record = Record{false, false, record.released_time, false};
            continue;
        }
        // No "released" call is made here; for "key_down" it follows from
        // _hold_exercise_after_release() when the window ends.
        if (_action_type == "key_down") _held_before_release = true;
        record.state = false;
        record.activated = false;
        record.released_time = body_events::now();
        _event_released_time = body_events::now();
    }
    // Recomputed so that _state drops in this same update when nothing is left to follow.
    _check_state();
}

// Makes one "held" call for the whole exercise, not one per state, and then resets all the times.
// With one state, a window of 1.0 and a hold interval of 0.3, a pose left at 10.0 gives calls soon
// after 10.3, 10.6 and 10.9, and the release on the first update from 11.0.
void ExerciseEvent::_hold_exercise_after_release() {
    const double t = body_events::now();
    if (t - _event_released_time < _exercise_release_interval) {
        bool due = false;
        for (const auto& [g, record] : _gesture_info_dict)
            due = due || t - record.released_time > _hold_key_down_interval;
        if (due) {
            _call_trigger("held", {_action_type, _key_json()});
            for (auto& [g, record] : _gesture_info_dict) record.released_time = body_events::now();
        }
    } else {
        _release_action();
        _check_state();
    }
}

void ExerciseEvent::_release_action() {
    _call_trigger("released", {_action_type, _key_json()});
    _event_released_time = body_events::now();
    // Clearing the flag lets _check_triggered() accept entries again.
    _held_before_release = false;
}

// The window flag is saved before it is cleared, because the end of the method still needs it.
// Records marked too_soon finish silently, as nothing was triggered for them.
void ExerciseEvent::force_deactivate() {
    const bool window_open = _held_before_release;
    _held_before_release = false;
    bool released = false;
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated) continue;
        record.activated = false;
        if (record.too_soon) {
            record.too_soon = false;
            continue;
        }
        _call_trigger("released", {_action_type, _key_json()});
        released = true;
        record.released_time = body_events::now();
    }
    // The key kept down for an open release window is let go as well.
    if (window_open && !released) _call_trigger("released", {_action_type, _key_json()});
    _call_trigger("clear");
}

}  // namespace gestrel
