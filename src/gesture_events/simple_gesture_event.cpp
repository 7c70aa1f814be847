/*
 * Holds the bookkeeping that concrete events build on: bound functions, body-part names and the
 * table of live gestures. Binding checks everything it is given before it changes anything.
 * Gesture notifications are translated from body-part name to type, stored in the table and
 * followed at once by the event's own _check_state. Triggers then go out through _call_trigger,
 * which puts mode changes to a shared guard first.
 */
#include "gesture_events/simple_gesture_event.hpp"

#include "config/errors.hpp"
#include "core/clock.hpp"
#include "core/parts_error.hpp"
#include "gesture_events/mode_change_guard.hpp"

namespace gestrel {

SimpleGestureEvent::SimpleGestureEvent(NameSet gesture_types, NameSet event_trigger_types, NameSet bodypart_types)
    : GestureEvent(std::move(gesture_types), std::move(event_trigger_types), std::move(bodypart_types)) {
    // The keys made here are the list of declared triggers that binding checks against; an empty
    // function means unbound.
    for (const std::string& trigger_type : _event_trigger_types)
        _event_triggers.emplace(trigger_type, TriggerFunction());
}

void SimpleGestureEvent::set_trigger_functions(const TriggerFunctions& funcs) {
    for (const auto& [trigger_type, func] : funcs) {
        if (_event_triggers.count(trigger_type) == 0) {
            throw PartsRuntimeError({"Unable to add trigger to event. ", trigger_type, " not defined in event class."},
                                    "");
        }
    }
    // A function that cannot take what its trigger passes is refused here, not at its first call.
    for (const auto& [trigger_type, func] : funcs) {
        auto declared = _trigger_arguments.find(trigger_type);
        // A trigger without declared argument kinds is bound unchecked, and an empty function
        // leaves its trigger unbound.
        if (declared == _trigger_arguments.end() || !func) continue;
        std::string problem = func.check_call(declared->second);
        if (!problem.empty()) {
            throw TypeError("Unable to bind trigger " + trigger_type + " to " + func.name() + ": " + problem);
        }
    }
    // Writing starts only after both loops have passed, so a refusal leaves the earlier bindings
    // whole. Triggers absent from funcs keep the function they had.
    for (const auto& [trigger_type, func] : funcs) _event_triggers[trigger_type] = func;
}

void SimpleGestureEvent::set_bodypart_names(const BodypartNames& name_to_type) {
    NameSet given;
    for (const auto& [name, type] : name_to_type) given.insert(type);
    // Only the declared types are required. With "hand" declared, {"Right": "hand", "Left":
    // "other"} is accepted, and gestures of "Left" are later dropped by _store.
    for (const std::string& declared : _bodypart_types) {
        if (given.count(declared) == 0) {
            throw PartsRuntimeError({"Unable to add bodypart names to event. ",
                                     format_name_set({_bodypart_types.begin(), _bodypart_types.end()}),
                                     " expected, but ", format_name_set({given.begin(), given.end()}), " given"},
                                    "");
        }
    }
    _bodypart_name_to_type = name_to_type;
}

bool SimpleGestureEvent::get_state() {
    _check_state();
    return _state;
}

void SimpleGestureEvent::notify_gesture_activated(const GesturePtr& gesture) { _store(gesture, true); }

void SimpleGestureEvent::notify_gesture_deactivated(const GesturePtr& gesture) { _store(gesture, false); }

// Finds the entry by type and gesture name, and ignores whatever the event does not watch. It
// never creates entries, which is why constructors must add an empty one for each watched gesture.
// Body parts mapped to the same type share one entry, where the latest activation replaces the
// earlier one.
void SimpleGestureEvent::_store(const GesturePtr& gesture, bool activated) {
    auto type = _bodypart_name_to_type.find(gesture->get_bodypart_name());
    if (type == _bodypart_name_to_type.end()) return;
    // A type given beyond the declared ones has no table of its own: nothing to store.
    auto table = _gestures.find(type->second);
    if (table == _gestures.end()) return;
    auto entry = table->second.find(gesture->get_name());
    if (entry == table->second.end()) return;
    entry->second = activated ? gesture : nullptr;
    // Keeps _state in step with the table without waiting for get_state. An override may fire
    // triggers from here, as SamuraiSwipeEvent does with "release", so the entry must already be
    // updated.
    _check_state();
}

void SimpleGestureEvent::_declare_trigger_arguments(const std::string& trigger_type, std::vector<ArgKind> kinds) {
    _trigger_arguments[trigger_type] = std::move(kinds);
}

bool SimpleGestureEvent::_has_trigger(const std::string& trigger_type) const {
    auto it = _event_triggers.find(trigger_type);
    return it != _event_triggers.end() && static_cast<bool>(it->second);
}

bool SimpleGestureEvent::_call_trigger(const std::string& trigger_type, const TriggerArgs& args) const {
    auto it = _event_triggers.find(trigger_type);
    if (it == _event_triggers.end() || !it->second) return false;
    if (mode_change_guard::is_mode_change(it->second)) {
        // The guard gets the body-part names, not their types: {"Right": "hand"} asks for "Right".
        // It is asked only for a bound mode change, so other triggers are not held up by the
        // lock-out.
        std::set<std::string> parts;
        for (const auto& [name, type] : _bodypart_name_to_type) parts.insert(name);
        if (!mode_change_guard::allow_switch(parts, clock_seconds())) return false;
    }
    it->second(args);
    return true;
}

// Only looks at the bound function, without calling it or asking the guard for a switch.
bool SimpleGestureEvent::_is_mode_change(const std::string& trigger_type) const {
    auto it = _event_triggers.find(trigger_type);
    return it != _event_triggers.end() && it->second && mode_change_guard::is_mode_change(it->second);
}

}  // namespace gestrel
