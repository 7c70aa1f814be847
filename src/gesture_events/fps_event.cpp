/*
 * Builds six game modes on the walking event, with keys from two settings maps per family and
 * triggers that carry key lists. _variant decides what a step holds: one, the key of the walking
 * circle reached last; two, the keys of the walking circles active now; three, the up-walking key
 * alone, with the other circles as buttons. _set_extremity_keys prepares this at construction and
 * _key_list hands it to the steps of update; an empty optional there means that the list is worked
 * out from the records when the trigger is called.
 */
#include "gesture_events/fps_event.hpp"

#include <algorithm>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/game_key_settings.hpp"

namespace gestrel {

namespace {

constexpr const char* kLeftStep = "walking_left_state";
constexpr const char* kRightStep = "walking_right_state";
constexpr const char* kUpWalking = "extremity_up_walking";

const NameSet& fps_gestures() {
    static const NameSet types{kLeftStep,
                               kRightStep,
                               kUpWalking,
                               "extremity_down_walking",
                               "extremity_left_walking",
                               "extremity_right_walking",
                               "extremity_start_key",
                               "extremity_quit_key"};
    return types;
}

NameSet without_up_walking(NameSet types) {
    types.erase(kUpWalking);
    return types;
}

NameSet with_buttons(NameSet types) {
    for (const char* g :
         {"extremity_up_button", "extremity_down_button", "extremity_left_button", "extremity_right_button"}) {
        types.insert(g);
    }
    return types;
}

// A settings map of gesture type -> key name, each a key the game keys send (checked now: a key they cannot
// send would press nothing when its circle is reached).
std::map<std::string, std::string> key_map(const char* path) {
    const Json map = Config::get_data(path);
    if (!map.is_object()) {
        throw ValueError(value_place(Config::get_editor().path(), path) + " must map gestures to key names, got " +
                         shown_value(map));
    }
    std::map<std::string, std::string> keys;
    for (const auto& [gesture, key] : map.items())
        keys[gesture] = checked_game_key(key, std::string(path) + "/" + gesture);
    return keys;
}

// The circles are the names sent with "set_displays", gesture types without "extremity_".
// circles_left replaces them in a left pointer mode, where "_rh" marks a circle with a display of
// its own. Both lists must leave out the up circle when the gesture set does.
FpsModeEvent::Family fps_family(bool without_up) {
    FpsModeEvent::Family f{
        "events/fps_mode_keys/walking_extremities", "events/fps_mode_keys/button_extremities", {}, {}};
    if (without_up) {
        f.circles = {"left_walking", "right_walking", "down_walking", "start_key", "quit_key"};
        f.circles_left = {"left_walking_rh", "right_walking_rh", "down_walking_rh", "start_key", "quit_key"};
    } else {
        f.circles = {"left_walking", "right_walking", "up_walking", "down_walking", "start_key", "quit_key"};
        f.circles_left = {"left_walking_rh", "right_walking_rh", "up_walking_rh",
                          "down_walking_rh", "start_key",        "quit_key"};
    }
    return f;
}

FpsModeEvent::Family gamepad_family(bool without_up) {
    FpsModeEvent::Family f{"events/gamepad_mode_keys/walking_extremities",
                           "events/gamepad_mode_keys/button_extremities",
                           {"left_walking", "right_walking", "up_walking", "down_walking", "down_button",
                            "right_button", "left_button", "up_button", "start_key", "quit_key"},
                           {}};
    // The list above contains "up_walking", so find cannot return the end iterator, which erase
    // must not be given.
    if (without_up) f.circles.erase(std::find(f.circles.begin(), f.circles.end(), "up_walking"));
    return f;
}

}  // namespace

// The base constructor runs first and reads its own settings, so "events/extremity_walking" must
// be valid and hold up_key even though _set_extremity_keys then replaces the keys.
FpsModeEvent::FpsModeEvent(NameSet gesture_types, Family family, Variant variant)
    : ExtremityWalkingEvent(std::move(gesture_types), default_event_trigger_types()),
      _family(std::move(family)),
      _variant(variant) {
    // The base has declared the walking triggers with a single key text. They are declared again
    // because the keys go out as a list here: several circles can be active at once.
    _declare_trigger_arguments("set_displays", {ArgKind::list});
    _declare_trigger_arguments("walking_triggered", {ArgKind::integer, ArgKind::list});
    _declare_trigger_arguments("extremity_triggered", {ArgKind::text, ArgKind::integer});
    _declare_trigger_arguments("held", {ArgKind::list});
    _declare_trigger_arguments("extremity_released", {ArgKind::text, ArgKind::integer});
    _declare_trigger_arguments("walking_released", {ArgKind::list});
    _declare_trigger_arguments("clear", {});
    _set_extremity_keys();
}

void FpsModeEvent::_set_extremity_keys() {
    const auto walking = key_map(_family.walking_keys_path);
    const auto buttons = key_map(_family.button_keys_path);
    if (_variant == Variant::three) {
        // Every circle is a button (a walking key wins over a button key); the up-walking key walks.
        _button_keys = buttons;
        for (const auto& [g, key] : walking) _button_keys[g] = key;
        const auto up = _button_keys.find(kUpWalking);
        if (up == _button_keys.end()) {
            throw KeyError(missing_key_message(Config::get_editor().path(),
                                               std::string(_family.walking_keys_path) + "/" + kUpWalking) +
                           " (nor has " + _family.button_keys_path + ")");
        }
        _current_key = up->second;
        // With the up key taken out and _walking_keys empty, _extremity_trigger_action treats the
        // remaining circles as buttons, and no circle changes _current_key.
        _button_keys.erase(up);
        _walking_keys.clear();
        return;
    }
    // From here the map is indexed by gesture type, such as "extremity_up_walking", and no longer
    // by entries such as "up_key" as in the base.
    _walking_keys = walking;
    _button_keys = buttons;
    // The button map comes second, so a gesture in both maps ends with its button key in the
    // record. This agrees with the trigger action, which looks among the buttons first.
    for (const auto* map : {&_walking_keys, &_button_keys}) {
        const char* path = map == &_walking_keys ? _family.walking_keys_path : _family.button_keys_path;
        for (const auto& [g, key] : *map) {
            const auto record = _gesture_info_dict.find(g);
            if (record == _gesture_info_dict.end()) {
                throw KeyError(value_place(Config::get_editor().path(), std::string(path) + "/" + g) +
                               " is not a gesture of this mode");
            }
            record->second.key = key;
        }
    }
    if (_variant == Variant::one) {
        const auto up = _gesture_info_dict.find(kUpWalking);
        // Without an up key the list stays empty, and steps trigger with no key until a walking
        // circle sets one.
        _current_key = up != _gesture_info_dict.end() && up->second.key ? *up->second.key : "";
    }
}

void FpsModeEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    for (const std::string& trigger : _event_trigger_types) {
        const auto it = funcs.find(trigger);
        if (it == funcs.end() || !it->second) {
            throw RuntimeError("Unable to create the body game event: its trigger \"" + trigger +
                               "\" must be bound in the events file.");
        }
    }
    SimpleGestureEvent::set_trigger_functions(funcs);
}

void FpsModeEvent::set_up() {
    Config::get_editor().update("modules/body/mode", "no_equipment");
    _shown_as.clear();
    // The gamepad family has no left list, so it shows the same circles in a left mode too.
    const bool left = !_family.circles_left.empty() && pointer_current_mode().find("left") != std::string::npos;
    const auto& circles = left ? _family.circles_left : _family.circles;
    for (const std::string& shown : circles) {
        // "left_walking_rh" has "_rh" at 12, and 12 + 3 is its length 15, so "left_walking" is
        // shown as "left_walking_rh". "start_key" has no such ending and keeps its name.
        const auto rh = shown.rfind("_rh");
        if (rh != std::string::npos && rh + 3 == shown.size()) _shown_as[shown.substr(0, rh)] = shown;
    }
    _call_trigger("set_displays", {Json(circles)});
}

std::string FpsModeEvent::_display_name(const std::string& g) const {
    const std::string name = circle_name(g);
    const auto it = _shown_as.find(name);
    return it == _shown_as.end() ? name : it->second;
}

// No value tells the callee to build the list from the circles. An empty list is a different
// answer: a walk without a key.
std::optional<FpsModeEvent::KeyList> FpsModeEvent::_key_list() const {
    if (_variant == Variant::two) return std::nullopt;
    return _current_key.empty() ? KeyList{} : KeyList{_current_key};
}

// The order follows _walking_keys, sorted by gesture type, and not dict: with the left and up
// circles active the left key comes first. A name without a walking key adds nothing.
FpsModeEvent::KeyList FpsModeEvent::_default_walking_keys(const std::vector<std::string>& dict) const {
    KeyList keys;
    for (const auto& [g, key] : _walking_keys) {
        if (std::find(dict.begin(), dict.end(), g) != dict.end()) keys.push_back(key);
    }
    return keys;
}

// No value gives every circle, true the activated ones and false an empty list. Walking states are
// left out, since the keys of a walk come from the circles.
std::vector<std::string> FpsModeEvent::_get_extremity_dict(std::optional<bool> state_of_extremities) const {
    std::vector<std::string> out;
    for (const auto& [g, record] : _gesture_info_dict) {
        if (is_walking_state(g)) continue;
        if (!state_of_extremities || (*state_of_extremities && record.activated)) out.push_back(g);
    }
    return out;
}

bool FpsModeEvent::_walking_held() const {
    if (_held_before_release) return true;
    for (const char* g : {kLeftStep, kRightStep}) {
        const auto it = _gesture_info_dict.find(g);
        if (it != _gesture_info_dict.end() && it->second.activated) return true;
    }
    return false;
}

void FpsModeEvent::update() {
    if (_held_before_release) _hold_walking_after_release(_key_list());
    _check_triggered();
    // The key list is read anew because a circle reached in _check_triggered may have changed
    // _current_key.
    _check_held(_key_list());
    _check_released();
}

void FpsModeEvent::_check_triggered() {
    bool walking = false;
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.state || record.activated) continue;
        record.activated = true;
        // A leg lifted while a release is pending takes the other branch, where a gesture without
        // a key in either map calls no trigger, so the walk simply goes on.
        if (is_walking_state(g) && !_held_before_release) {
            walking = true;
            // Raised before the trigger, unlike in the base, so the first step reports 1; two legs
            // first lifted in the same frame report 2 in one call.
            ++record.repeats;
        } else {
            _extremity_trigger_action(g);
        }
        record.released_time = body_events::now();
    }
    // Called after the loop, when the circles reached in this frame are activated and have set the
    // current key, so that the list takes them in.
    if (walking) _walking_trigger_action(_key_list());
}

void FpsModeEvent::_extremity_trigger_action(const std::string& g) {
    Record& record = _gesture_info_dict.at(g);
    const std::string name = _display_name(g);
    if (const auto button = _button_keys.find(g); button != _button_keys.end()) {
        _call_trigger("extremity_triggered", {name, record.repeats, button->second});
    } else if (_walking_keys.contains(g)) {
        _call_trigger("extremity_triggered", {name, record.repeats});
        // Variant two needs nothing here: the circle is already activated, which puts its key in
        // the lists built from now on.
        if (_variant == Variant::one && record.key && *record.key != _current_key) {
            // The walking key changes: a walking key held now is let go first.
            if (_walking_held() && !_current_key.empty())
                _call_trigger("walking_released", {Json(KeyList{_current_key})});
            _current_key = *record.key;
        }
    }
    record.released_time = body_events::now();
}

void FpsModeEvent::_walking_trigger_action(std::optional<KeyList> key_list) {
    if (!key_list) key_list = _default_walking_keys(_get_extremity_dict(true));
    _call_trigger("walking_triggered", {_get_walking_repeats(), Json(*key_list)});
}

void FpsModeEvent::_check_held(std::optional<KeyList> key_list) {
    const std::vector<std::string> active = _get_extremity_dict(true);
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated || !_present(g)) continue;
        // Circles are timed as well as legs, so a button repeats "held" while its circle stays
        // reached.
        if (_time_since_state_released(g) > _hold_key_down_interval) _hold_action(g, active, key_list);
    }
}

void FpsModeEvent::_hold_action(const std::string& g, const std::vector<std::string>& extremity_dict,
                                std::optional<KeyList> key_list) {
    // During a pending release a lifted leg sends no walking keys here, since
    // _hold_walking_after_release repeats them. A walking circle has no "held" of its own either;
    // in both cases only the timer below restarts.
    if (is_walking_state(g) && !_held_before_release) {
        if (!key_list) key_list = _default_walking_keys(extremity_dict);
        _call_trigger("held", {Json(*key_list)});
    } else if (const auto button = _button_keys.find(g); button != _button_keys.end()) {
        _call_trigger("held", {Json(KeyList{button->second})});
    }
    _gesture_info_dict.at(g).released_time = body_events::now();
}

void FpsModeEvent::_check_released() {
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated || _present(g)) continue;
        if (!is_walking_state(g)) {
            _extremity_release_action(g);
        } else if (!_held_before_release) {
            // The leg went down: the walking keys stay held for the release interval.
            _held_before_release = true;
            _event_released_time = body_events::now();
            continue;
        }
        // The release action of this class, unlike the base's, leaves state and activated as they
        // are, so this reset is what lets the circle trigger again.
        record.state = false;
        record.activated = false;
        record.released_time = body_events::now();
    }
    _check_state();
}

void FpsModeEvent::_extremity_release_action(const std::string& g) {
    Record& record = _gesture_info_dict.at(g);
    ++record.repeats;
    const std::string name = _display_name(g);
    if (const auto button = _button_keys.find(g); button != _button_keys.end()) {
        _call_trigger("extremity_released", {name, record.repeats, button->second});
    } else {
        _call_trigger("extremity_released", {name, record.repeats});
    }
}

void FpsModeEvent::_hold_walking_after_release(std::optional<KeyList> key_list) {
    const double elapsed = body_events::now() - _event_released_time;
    if (elapsed < _exercise_release_interval) {
        // Both leg records are read without a test that they exist, so a gesture set given to this
        // class must contain both walking states.
        if (_time_since_state_released(kLeftStep) > _hold_key_down_interval ||
            _time_since_state_released(kRightStep) > _hold_key_down_interval) {
            _walking_hold_action(std::move(key_list));
        }
    } else {
        _walking_release_action(std::move(key_list));
    }
}

void FpsModeEvent::_walking_hold_action(std::optional<KeyList> key_list) {
    if (!key_list) key_list = _default_walking_keys(_get_extremity_dict(true));
    _call_trigger("held", {Json(*key_list)});
    const double t = body_events::now();
    for (const char* g : {kLeftStep, kRightStep}) _gesture_info_dict.at(g).released_time = t;
}

void FpsModeEvent::_walking_release_action(std::optional<KeyList> key_list) {
    if (!key_list) {
        key_list = KeyList{};
        // A circle may have been left since its key went out, so all circles are gone through and
        // not only the active ones. The records hold button keys too, which therefore join this
        // list.
        for (const std::string& g : _get_extremity_dict(std::nullopt)) {
            if (const auto& key = _gesture_info_dict.at(g).key) key_list->push_back(*key);
        }
    }
    _call_trigger("walking_released", {Json(*key_list)});
    _event_released_time = body_events::now();
    _held_before_release = false;
    // With the pending flag down, the event's state is taken again from the records before update
    // goes on.
    _check_state();
}

void FpsModeEvent::force_deactivate() {
    // What is held is let go (with this family's key lists) before the base resets and clears.
    for (auto& [g, record] : _gesture_info_dict) {
        if (!record.activated || is_walking_state(g)) continue;
        // Walking circles need no call here, as their keys go out with the walk below. repeats is
        // not raised, so a first visit cut short reports 0.
        if (const auto button = _button_keys.find(g); button != _button_keys.end()) {
            _call_trigger("extremity_released", {_display_name(g), record.repeats, button->second});
        }
    }
    if (_walking_held()) {
        std::optional<KeyList> keys = _key_list();
        // Again the keys of all walking circles, active or not. Button keys are not in this list;
        // the loop above has dealt with the active ones.
        if (!keys) keys = _default_walking_keys(_get_extremity_dict(std::nullopt));
        _call_trigger("walking_released", {Json(*keys)});
        // Nothing is left for the base to release.
        const double t = body_events::now();
        // The base calls "walking_released" itself when it finds an active leg or a pending
        // release, so both are cleared to avoid a second call. Active circles are left for it to
        // reset.
        for (const char* g : {kLeftStep, kRightStep}) {
            Record& record = _gesture_info_dict.at(g);
            record.activated = false;
            record.released_time = t;
        }
        _held_before_release = false;
    }
    ExtremityWalkingEvent::force_deactivate();
}

// ---- the six registered variants ----

FpsMode1Event::FpsMode1Event(EventArgs&) : FpsMode1Event() {}
FpsMode1Event::FpsMode1Event() : FpsModeEvent(fps_gestures(), fps_family(false), Variant::one) {}
FpsMode2Event::FpsMode2Event(EventArgs&) : FpsMode2Event() {}
FpsMode2Event::FpsMode2Event() : FpsModeEvent(fps_gestures(), fps_family(false), Variant::two) {}
FpsMode3Event::FpsMode3Event(EventArgs&) : FpsMode3Event() {}
// Gesture set, shown circles and variant have to agree: the up circle is dropped from the first
// two because variant three walks with its key all the time.
FpsMode3Event::FpsMode3Event() : FpsModeEvent(without_up_walking(fps_gestures()), fps_family(true), Variant::three) {}

// Whether "up_walking" is shown follows from the variant, so a caller with variant three must pass
// a set without that gesture.
GamepadModeEvent::GamepadModeEvent(NameSet gesture_types, Variant variant)
    : FpsModeEvent(std::move(gesture_types), gamepad_family(variant == Variant::three), variant) {}
GamepadMode1Event::GamepadMode1Event(EventArgs&) : GamepadMode1Event() {}
GamepadMode1Event::GamepadMode1Event() : GamepadModeEvent(with_buttons(fps_gestures()), Variant::one) {}
GamepadMode2Event::GamepadMode2Event(EventArgs&) : GamepadMode2Event() {}
GamepadMode2Event::GamepadMode2Event() : GamepadModeEvent(with_buttons(fps_gestures()), Variant::two) {}
GamepadMode3Event::GamepadMode3Event(EventArgs&) : GamepadMode3Event() {}
GamepadMode3Event::GamepadMode3Event()
    : GamepadModeEvent(with_buttons(without_up_walking(fps_gestures())), Variant::three) {}

// Registers the classes that fix their own gesture set and variant; the two shared bases need
// these as constructor arguments and are not entered.
void register_body_game_events() {
    GestureEvents::register_event<FpsMode1Event>("FpsMode1Event");
    GestureEvents::register_event<FpsMode2Event>("FpsMode2Event");
    GestureEvents::register_event<FpsMode3Event>("FpsMode3Event");
    GestureEvents::register_event<GamepadMode1Event>("GamepadMode1Event");
    GestureEvents::register_event<GamepadMode2Event>("GamepadMode2Event");
    GestureEvents::register_event<GamepadMode3Event>("GamepadMode3Event");
}

}  // namespace gestrel
