#pragma once
// The interface of every gesture event. The event mapper builds and binds an event; the model switches it
// in (set_up), tells it of gestures starting and ending, updates it once per frame while its last state
// check was true, and force_deactivate()s it when it is removed. All calls come from the frame thread.
// Every concrete event derives from SimpleGestureEvent, which implements the binding and notifications.
#include <map>
#include <memory>
#include <string>

#include "core/gesture.hpp"
#include "core/position.hpp"
#include "core/trigger_function.hpp"

namespace gestrel {

// Trigger type -> trigger function (an unbound TriggerFunction for a declared but unbound trigger).
using TriggerFunctions = std::map<std::string, TriggerFunction>;
// Body-part name ("Left", "head", ...) -> body-part type ("hand", "dom_hand", ...).
using BodypartNames = std::map<std::string, std::string>;

class GestureEvent {
public:
    // The three sets are kept as given.
    GestureEvent(NameSet gesture_types, NameSet event_trigger_types, NameSet bodypart_types)
        : _gesture_types(std::move(gesture_types)),
          _event_trigger_types(std::move(event_trigger_types)),
          _bodypart_types(std::move(bodypart_types)) {}
    virtual ~GestureEvent() = default;
    GestureEvent(const GestureEvent&) = delete;
    GestureEvent& operator=(const GestureEvent&) = delete;

    virtual void set_trigger_functions(const TriggerFunctions& funcs) = 0;
    virtual void set_bodypart_names(const BodypartNames& bodypart_names) = 0;
    // Once, when the model switches the event in (after binding, before it hears of any gesture).
    virtual void set_up() {}
    // Once per frame while active; fires triggers.
    virtual void update() = 0;
    virtual bool get_state() = 0;
    // When the model removes the event, active or not: release held keys and buttons.
    virtual void force_deactivate() {}
    virtual void notify_gesture_activated(const GesturePtr& gesture) = 0;
    virtual void notify_gesture_deactivated(const GesturePtr& gesture) = 0;
    // The gesture names under which the model files the event; must not change while it is in the model.
    virtual const NameSet& get_all_used_gestures() const { return _gesture_types; }
    const NameSet& get_event_trigger_types() const { return _event_trigger_types; }
    const NameSet& get_bodypart_types() const { return _bodypart_types; }

protected:
    NameSet _gesture_types;
    NameSet _event_trigger_types;
    NameSet _bodypart_types;
};

using GestureEventPtr = std::shared_ptr<GestureEvent>;

}  // namespace gestrel
