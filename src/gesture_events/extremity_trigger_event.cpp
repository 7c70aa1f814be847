/*
 * Follows one body target from being reached to being left and reports each step with the
 * configured action and key. _check_state() latches the sight of the gesture, and update() turns
 * that latch into "triggered", "held" and "released" calls. One timestamp serves the hold interval
 * throughout, and the hit count goes up only when the target is left.
 */
#include "gesture_events/extremity_trigger_event.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/body_event_settings.hpp"
#include "gesture_events/game_key_settings.hpp"

namespace gestrel {

namespace {

// The trigger named by the event's arguments, checked to be an entry of the settings.
std::string named_trigger(EventArgs& args) {
    const std::string name = args.required<std::string>("extremity_name");
    const Json triggers = Config::get_data("body_gestures/extremity_triggers");
    // The object test comes first, since only an object can be searched for the name.
    if (!triggers.is_object() || !triggers.contains(name)) {
        throw KeyError(args.place("extremity_name") + " names the extremity trigger \"" + name + "\", which " +
                       value_place(Config::get_editor().path(), "body_gestures/extremity_triggers") + " does not have");
    }
    return name;
}

}  // namespace

ExtremityTriggerEvent::ExtremityTriggerEvent(EventArgs& args) : ExtremityTriggerEvent(named_trigger(args)) {}

// The base uses the parameter before it is moved into _extremity_name. _gesture_type is then built
// from the member, which relies on _extremity_name being declared before it.
ExtremityTriggerEvent::ExtremityTriggerEvent(std::string extremity_name)
    : SimpleGestureEvent({extremity_name + "_extremity"},
                         {"set_extremity_circles", "triggered", "held", "released", "clear"}, {"body"}),
      _extremity_name(std::move(extremity_name)),
      _gesture_type(_extremity_name + "_extremity") {
    _hold_key_down_interval = hold_key_down_interval_setting();
    const std::string path = "body_gestures/extremity_triggers/" + _extremity_name;
    const Json entry = Config::get_data(path);
    if (!entry.is_object()) {
        throw TypeError(value_place(Config::get_editor().path(), path) +
                        " must be an object with \"action\", \"key\", \"landmark\" and \"coordinates\", got " +
                        shown_value(entry));
    }
    for (const char* key : {"action", "key"}) {
        if (!entry.contains(key)) throw KeyError(missing_key_message(Config::get_editor().path(), path + "/" + key));
    }
    // Both are checked now: a bad one would be accepted here and press nothing, or fail, when the
    // trigger first fires.
    _action_type = checked_body_action(entry["action"], path + "/action");
    _key = checked_action_key(_action_type, entry["key"], path + "/key");
    // _present() reads this entry with at(), which throws if it was never made.
    _gestures["body"][_gesture_type] = nullptr;
    _triggered_time = body_events::now();
    // A key that is not a string, such as null, would not fit the text kind.
    const ArgKind key_kind = _key.is_string() ? ArgKind::text : ArgKind::any;
    _declare_trigger_arguments("set_extremity_circles", {});
    _declare_trigger_arguments("triggered", {ArgKind::text, ArgKind::text, ArgKind::integer, key_kind});
    _declare_trigger_arguments("held", {ArgKind::text, key_kind});
    _declare_trigger_arguments("released", {ArgKind::text, ArgKind::text, ArgKind::integer, key_kind});
    _declare_trigger_arguments("clear", {});
}

bool ExtremityTriggerEvent::_present() const { return _gestures.at("body").at(_gesture_type) != nullptr; }

// _activated keeps the state true after the gesture has gone, so that update() can still send the
// release.
void ExtremityTriggerEvent::_check_state() {
    _state = false;
    if (_present() || _activated) {
        _seen = true;
        _state = true;
    }
}

void ExtremityTriggerEvent::set_up() { _call_trigger("set_extremity_circles"); }

void ExtremityTriggerEvent::update() {
    // _repeats is passed before this hit is counted: the first hit sends 0 here and 1 with its
    // release.
    if (_seen && !_activated) {
        _activated = true;
        _call_trigger("triggered", {_extremity_name, _action_type, _repeats, _key});
        _triggered_time = body_events::now();
    }
    // The timestamp was just renewed if the hit began in this update, so the first "held" waits
    // for a full interval.
    if (_activated && _present() && body_events::now() - _triggered_time > _hold_key_down_interval) {
        _call_trigger("held", {_action_type, _key});
        _triggered_time = body_events::now();
    }
    if (_activated && !_present()) {
        // Both flags are cleared together; with _seen left true, the next update would trigger
        // again without the gesture.
        _seen = false;
        _activated = false;
        ++_repeats;
        _call_trigger("released", {_extremity_name, _action_type, _repeats, _key});
        _triggered_time = body_events::now();
    }
    // Brings _state up to date after a release instead of leaving it true until the next frame.
    _check_state();
}

// A hit cut short is released but not added to the count, so its release carries the same number
// as its "triggered" call. "clear" is sent even when no hit was active.
void ExtremityTriggerEvent::force_deactivate() {
    if (_activated) {
        _activated = false;
        _call_trigger("released", {_extremity_name, _action_type, _repeats, _key});
        _triggered_time = body_events::now();
    }
    _call_trigger("clear");
}

}  // namespace gestrel
