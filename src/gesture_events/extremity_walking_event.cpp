/*
 * Turns body gestures into walking-key triggers, with one Record per gesture. _check_state marks
 * the records whose gesture is present, and update then works in a fixed order: the pending
 * release, new activations, hold repeats, releases. A walking circle only picks _current_key; the
 * walking states are what send it. When a leg goes down, _held_before_release is set and the
 * walking release follows once the release interval is over. A record's released_time is also its
 * repeat timer, restarted by activation, each hold and release.
 */
#include "gesture_events/extremity_walking_event.hpp"

#include <iostream>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/body_event_settings.hpp"
#include "gesture_events/game_key_settings.hpp"

namespace gestrel {

namespace {

constexpr const char* kLeft = "walking_left_state";
constexpr const char* kRight = "walking_right_state";

}  // namespace

const NameSet& ExtremityWalkingEvent::default_gesture_types() {
    static const NameSet types{kLeft,
                               kRight,
                               "extremity_up_walking",
                               "extremity_down_walking",
                               "extremity_left_walking",
                               "extremity_right_walking"};
    return types;
}

const NameSet& ExtremityWalkingEvent::default_event_trigger_types() {
    static const NameSet types{"set_displays", "walking_triggered", "extremity_triggered",
                               "held",         "walking_released",  "extremity_released",
                               "clear"};
    return types;
}

ExtremityWalkingEvent::ExtremityWalkingEvent(EventArgs& args)
    : ExtremityWalkingEvent(args.optional<NameSet>("gesture_types", default_gesture_types()),
                            args.optional<NameSet>("event_trigger_types", default_event_trigger_types())) {
    // Each target circle walks with its own key: one the settings lack would fail when the circle is reached.
    for (const std::string& g : _gesture_types) {
        // The two walking states have no key of their own, they send whatever key is current, so
        // only circles are looked up.
        if (is_walking_state(g) || _walking_keys.count(key_map_entry(g)) != 0) continue;
        throw KeyError(
            missing_key_message(Config::get_editor().path(), "events/extremity_walking/" + key_map_entry(g)) +
            " (the key of the gesture \"" + g + "\")");
    }
}

ExtremityWalkingEvent::ExtremityWalkingEvent(NameSet gesture_types, NameSet event_trigger_types)
    : SimpleGestureEvent(std::move(gesture_types), std::move(event_trigger_types), {"body"}) {
    _set_extremity_walking_attributes();
    const double t = body_events::now();
    for (const auto& g : _gesture_types) {
        // A null pointer means the gesture is absent now. The entry itself must exist, since
        // _present reads the "body" map with at().
        _gestures["body"][g] = nullptr;
        Record r;
        r.released_time = t;
        _gesture_info_dict[g] = r;
    }
    // A leg can be lifted before a circle is reached, so the walk needs a starting key; up_key is
    // required even when the gesture set has no up circle.
    const auto up = _walking_keys.find("up_key");
    if (up == _walking_keys.end())
        throw KeyError(missing_key_message(Config::get_editor().path(), "events/extremity_walking/up_key"));
    _current_key = up->second;
    _held_before_release = false;
    _event_released_time = t;
    _declare_trigger_arguments("walking_triggered", {ArgKind::integer, ArgKind::text});
    _declare_trigger_arguments("extremity_triggered", {ArgKind::text, ArgKind::integer});
    _declare_trigger_arguments("held", {ArgKind::text});
    _declare_trigger_arguments("walking_released", {ArgKind::text});
    _declare_trigger_arguments("extremity_released", {ArgKind::text, ArgKind::integer});
    _declare_trigger_arguments("set_displays", {});
    _declare_trigger_arguments("clear", {});
}

void ExtremityWalkingEvent::_set_extremity_walking_attributes() {
    const Json keys = Config::get_data("events/extremity_walking");
    if (!keys.is_object()) {
        throw ValueError(value_place(Config::get_editor().path(), "events/extremity_walking") +
                         " must map key entries to key names, got " + shown_value(keys));
    }
    _walking_keys.clear();
    for (const auto& [entry, key] : keys.items())
        _walking_keys[entry] = checked_game_key(key, "events/extremity_walking/" + entry);
    _exercise_release_interval = exercise_release_interval_setting();
    _hold_key_down_interval = hold_key_down_interval_setting();
}

bool ExtremityWalkingEvent::is_walking_state(const std::string& g) { return g == kLeft || g == kRight; }

// The prefix "extremity_" is 10 characters long. A name no longer than that gives an empty string;
// substr would throw for a shorter one.
std::string ExtremityWalkingEvent::circle_name(const std::string& g) { return g.size() > 10 ? g.substr(10) : ""; }

// In "extremity_up_walking" the underscores are at 9 and 12, so 2 characters from index 10 give
// "up". With one underscore the rest of the name is taken, with none the result is just "_key".
std::string ExtremityWalkingEvent::key_map_entry(const std::string& g) {
    const auto first = g.find('_');
    if (first == std::string::npos) return "_key";
    const auto second = g.find('_', first + 1);
    return g.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) + "_key";
}

bool ExtremityWalkingEvent::_present(const std::string& g) const {
    const auto& body = _gestures.at("body");
    const auto it = body.find(g);
    return it != body.end() && it->second != nullptr;
}

long long ExtremityWalkingEvent::_get_walking_repeats() const {
    long long n = 0;
    for (const char* g : {kLeft, kRight}) {
        const auto it = _gesture_info_dict.find(g);
        if (it != _gesture_info_dict.end()) n += it->second.repeats;
    }
    return n;
}

double ExtremityWalkingEvent::_time_since_state_released(const std::string& g) const {
    return body_events::now() - _gesture_info_dict.at(g).released_time;
}

// Only raises record.state; the release steps put it back to false. An activated record counts
// even when its gesture has gone, so the event stays active until _check_released has handled the
// end. A pending release keeps it active with no gesture present.
void ExtremityWalkingEvent::_check_state() {
    _state = _held_before_release;
    for (auto& [g, record] : _gesture_info_dict) {
        if (_present(g) || record.activated) {
            record.state = true;
            _state = true;
        }
    }
}

void ExtremityWalkingEvent::set_up() {
    Config::get_editor().update("modules/body/mode", "no_equipment");
    _call_trigger("set_displays");
}

void ExtremityWalkingEvent::update() {
    // Comes first so that an expired release interval is closed before the steps below test
    // _held_before_release: a leg lifted in that frame then starts a new walk with its own
    // trigger.
    if (_held_before_release) _hold_walking_after_release();
    _check_triggered();
    _check_held();
    _check_released();
}

void ExtremityWalkingEvent::_hold_walking_after_release() {
    if (body_events::now() - _event_released_time < _exercise_release_interval) {
        bool due = false;
        for (const char* g : {kLeft, kRight}) {
            // One leg past the hold interval is enough. The hold action restarts both timers, so
            // the two legs together give one "held" per interval.
            if (!due && _gesture_info_dict.contains(g)) due = _time_since_state_released(g) > _hold_key_down_interval;
        }
        if (due) _walking_hold_action();
    } else {
        _walking_release_action();
        _check_state();
    }
}

void ExtremityWalkingEvent::_walking_hold_action() {
    _call_trigger("held", {_current_key});
    const double t = body_events::now();
    for (const char* g : {kLeft, kRight}) {
        if (_gesture_info_dict.contains(g)) _gesture_info_dict[g].released_time = t;
    }
}

void ExtremityWalkingEvent::_walking_release_action() {
    _call_trigger("walking_released", {_current_key});
    _event_released_time = body_events::now();
    _held_before_release = false;
}

void ExtremityWalkingEvent::_check_triggered() {
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.state || record.activated) continue;
        record.activated = true;
        if (is_walking_state(g)) {
            // A leg lifted while the release is pending becomes active without a trigger, as
            // "walking_released" has not been called yet and the walk goes on.
            if (!_held_before_release) _walking_trigger_action(g);
        } else {
            _extremity_trigger_action(g);
        }
        record.released_time = body_events::now();
    }
}

void ExtremityWalkingEvent::_walking_trigger_action(const std::string& g) {
    // The count is read before the increment: after 2 left and 1 right steps the next one reports
    // 3, and the very first reports 0.
    const long long count = _get_walking_repeats();
    ++_gesture_info_dict[g].repeats;
    _call_trigger("walking_triggered", {count, _current_key});
}

void ExtremityWalkingEvent::_extremity_trigger_action(const std::string& g) {
    const auto it = _walking_keys.find(key_map_entry(g));
    if (it == _walking_keys.end()) {
        throw KeyError(
            missing_key_message(Config::get_editor().path(), "events/extremity_walking/" + key_map_entry(g)));
    }
    _current_key = it->second;
    std::cout << circle_name(g) << std::endl;
    _call_trigger("extremity_triggered", {circle_name(g), _gesture_info_dict[g].repeats});
}

void ExtremityWalkingEvent::_check_held() {
    for (auto& [g, record] : _gesture_info_dict) {
        // A pending release is excluded because _hold_walking_after_release does the repeats
        // during it; both at once would double them.
        if (record.activated && _present(g) && is_walking_state(g) && !_held_before_release &&
            _time_since_state_released(g) > _hold_key_down_interval) {
            _hold_action(g);
        }
    }
}

void ExtremityWalkingEvent::_hold_action(const std::string& g) {
    _call_trigger("held", {_current_key});
    _gesture_info_dict[g].released_time = body_events::now();
}

void ExtremityWalkingEvent::_check_released() {
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated || _present(g)) continue;
        if (is_walking_state(g)) {
            if (!_held_before_release) {
                // The record stays activated for now. The next pass finds the release pending and
                // resets it, unless the leg is up again and the record just carries on.
                _held_before_release = true;
                _event_released_time = body_events::now();
                continue;
            }
        } else {
            _extremity_release_action(g);
        }
        record.state = false;
        record.activated = false;
        record.released_time = body_events::now();
    }
    _check_state();
}

void ExtremityWalkingEvent::_extremity_release_action(const std::string& g) {
    auto& record = _gesture_info_dict[g];
    // Counted on leaving, so a circle's first visit triggers with 0 and releases with 1.
    ++record.repeats;
    record.state = false;
    record.activated = false;
    record.released_time = body_events::now();
    _call_trigger("extremity_released", {circle_name(g), record.repeats});
}

void ExtremityWalkingEvent::force_deactivate() {
    bool walking = _held_before_release;  // a pending hold keeps the key down too: let it go
    // Has to be found out before the loop below clears activated, or a leg that is still up would
    // end without "walking_released".
    for (const char* g : {kLeft, kRight}) {
        const auto it = _gesture_info_dict.find(g);
        if (it != _gesture_info_dict.end() && it->second.activated) walking = true;
    }
    if (walking) _walking_release_action();
    const double t = body_events::now();
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated) continue;
        record.activated = false;
        record.released_time = t;
    }
    _held_before_release = false;
    _event_released_time = t;
    _call_trigger("clear");
}

}  // namespace gestrel
