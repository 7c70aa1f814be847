#pragma once
// The base of every gesture event. It binds the event's triggers and body-part names from its events-file
// entry, keeps the live gesture per (body-part type, gesture name) as the model reports gestures starting
// and ending, and reports the state that the concrete event's _check_state sets.
//
// A concrete event, in its constructor: passes its gesture names, trigger types and body-part types to
// this constructor; fills _gestures with one inner map per body-part type and one empty entry per watched
// gesture; declares the argument kinds each trigger passes (so binding can check them):
//   _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
// It implements update() (fires triggers with _call_trigger) and _check_state() (sets _state).
#include <map>
#include <string>
#include <vector>

#include "core/gesture.hpp"
#include "core/gesture_event.hpp"
#include "core/trigger_function.hpp"

namespace gestrel {

// body-part type -> gesture name -> live gesture (null while none is active)
using GestureTable = std::map<std::string, std::map<std::string, GesturePtr>>;

class SimpleGestureEvent : public GestureEvent {
public:
    SimpleGestureEvent(NameSet gesture_types, NameSet event_trigger_types, NameSet bodypart_types);

    // RuntimeError "Unable to add trigger to event. <type> not defined in event class." at the first
    // undeclared key, TypeError when a function cannot take what its trigger passes; nothing is bound then.
    void set_trigger_functions(const TriggerFunctions& funcs) override;
    // RuntimeError "Unable to add bodypart names to event. <declared> expected, but <given> given" when a
    // declared type is not among the map's values; the earlier map stays then.
    void set_bodypart_names(const BodypartNames& name_to_type) override;
    bool get_state() override;
    void notify_gesture_activated(const GesturePtr& gesture) override;
    void notify_gesture_deactivated(const GesturePtr& gesture) override;

    // The live table itself.
    GestureTable& get_all_gestures() { return _gestures; }
    const TriggerFunctions& get_event_triggers() const { return _event_triggers; }
    const BodypartNames& get_bodypart_name_to_type() const { return _bodypart_name_to_type; }

protected:
    // Sets _state from _gestures and the event's own fields.
    virtual void _check_state() = 0;

    // The kinds of the values the trigger passes when it fires; checked against bound functions.
    void _declare_trigger_arguments(const std::string& trigger_type, std::vector<ArgKind> kinds);
    bool _has_trigger(const std::string& trigger_type) const;
    // Calls the bound function; an unbound trigger (left out of the events file) does nothing. A mode
    // change is refused within the lock-out of a switch asked by the same body parts (the names of
    // "bodypart_names_to_type"). Returns whether the function was called.
    bool _call_trigger(const std::string& trigger_type, const TriggerArgs& args = {}) const;
    // Whether the trigger is bound to a mode change.
    bool _is_mode_change(const std::string& trigger_type) const;

    bool _state = false;
    TriggerFunctions _event_triggers;
    BodypartNames _bodypart_name_to_type;
    GestureTable _gestures;

private:
    void _store(const GesturePtr& gesture, bool activated);
    std::map<std::string, std::vector<ArgKind>> _trigger_arguments;
};

}  // namespace gestrel
