#pragma once
// Turns event names of the events file into live, bound events and switches them into the model.
// Everything is built and checked before the model changes: an unknown event, type, handler, function,
// trigger, body-part map, or a gesture that no module defines fails with nothing switched. Such an error
// keeps its kind and names the events file and the key path of the value it refuses ("<event>/args/x").
#include <map>
#include <set>
#include <string>

#include "config/json.hpp"
#include "core/gesture_event.hpp"
#include "core/model.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_loader.hpp"

namespace gestrel {

class EventMapper {
public:
    // Reads "events.json" once, then the gestures file (through its gesture loader).
    explicit EventMapper(GestureEventHandlers& event_handlers);

    void switch_events_in_model(Model& model, const std::set<std::string>& event_names_to_remove,
                                const std::set<std::string>& event_names_to_add);
    // A new map from trigger type to bound function of event `name`; TypeError unless each value is a
    // pair of texts.
    TriggerFunctions _get_trigger_functions(const std::string& name, const Json& trigger_to_name);
    // Whether the events file has an entry of that name.
    bool defines_event(const std::string& name) const;
    // Makes event `name` as a switch would and refuses it in the same words, but binds no trigger: no
    // handler object is created (a function name is checked against the names its handler declares).
    // Returns what the event needs when it runs: the names of its triggers' handlers and of the modules
    // whose gestures it uses.
    std::set<std::string> check_event(const std::string& name);

    const GestureLoader& gesture_loader() const { return _gesture_loader; }

private:
    // One entry of the events file as a bound event; errors carry their own text only.
    // Without `bind` the triggers are checked but left unbound (check_event).
    GestureEventPtr _build_event(const std::string& name, const Json& description, bool bind = true);

    TriggerFunctions _check_triggers(const std::string& name, const Json& trigger_to_name);
    TriggerFunctions _trigger_functions(const std::string& name, const Json& trigger_to_name, bool bind);

    Json _events;
    GestureEventHandlers& _event_handlers;
    GestureLoader _gesture_loader;
};

}  // namespace gestrel
