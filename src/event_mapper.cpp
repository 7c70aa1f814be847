#include "event_mapper.hpp"

#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/parts_error.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {
namespace {

std::string events_file() { return (get_data_path() / "events.json").string(); }

const Json& key(const Json& object, const std::string& name) {
    if (!object.is_object()) throw TypeError("the entry must be an object, not " + object.dump());
    auto it = object.find(name);
    if (it == object.end()) throw KeyError("'" + name + "': the entry has no \"" + name + "\" member");
    return *it;
}

// Rethrows the error being handled as the same kind, its own text first and then `place`.
[[noreturn]] void rethrow_with_place(const std::string& place) {
    try {
        throw;
    } catch (const PartsRuntimeError& e) {
        throw PartsRuntimeError(e, place);
    } catch (const RuntimeError& e) {
        throw RuntimeError(e.what() + place);
    } catch (const KeyError& e) {
        throw KeyError(e.what() + place);
    } catch (const TypeError& e) {
        throw TypeError(e.what() + place);
    } catch (const ValueError& e) {
        throw ValueError(e.what() + place);
    } catch (const FileNotFoundError& e) {
        throw FileNotFoundError(e.what() + place);
    } catch (const NotImplementedError& e) {
        throw NotImplementedError(e.what() + place);
    } catch (const nlohmann::json::type_error& e) {
        throw TypeError(e.what() + place);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what() + place);
    } catch (const std::exception& e) {
        throw RuntimeError(e.what() + place);
    }
}

}  // namespace

EventMapper::EventMapper(GestureEventHandlers& event_handlers)
    : _events(JSONEditor("events.json").get_all_data()), _event_handlers(event_handlers) {}

TriggerFunctions EventMapper::_get_trigger_functions(const Json& trigger_to_name) {
    if (!trigger_to_name.is_object()) throw TypeError("\"triggers\" must be an object, not " + trigger_to_name.dump());
    TriggerFunctions trigger_to_func;
    for (const auto& [trigger_type, names] : trigger_to_name.items()) {
        if (!names.is_array() || names.size() != 2 || !names[0].is_string() || !names[1].is_string()) {
            throw TypeError("get_handler_func() takes a handler name and a function name, trigger " + trigger_type +
                            " gives " + names.dump());
        }
        trigger_to_func[trigger_type] =
            _event_handlers.get_handler_func(names[0].get<std::string>(), names[1].get<std::string>());
    }
    return trigger_to_func;
}

GestureEventPtr EventMapper::_build_event(const std::string& name, const Json& description) {
    const Json& type = key(description, "type");
    if (!type.is_string()) throw TypeError("\"type\" must be a text, not " + type.dump());
    const Json& args = key(description, "args");
    const Json& triggers = key(description, "triggers");
    const Json& bodyparts = key(description, "bodypart_names_to_type");

    auto event = GestureEvents::get_event(type.get<std::string>())(args);
    event->set_trigger_functions(_get_trigger_functions(triggers));
    BodypartNames bodypart_names;
    if (!bodyparts.is_object())
        throw TypeError("\"bodypart_names_to_type\" must be an object, not " + bodyparts.dump());
    for (const auto& [bodypart, bodypart_type] : bodyparts.items()) {
        if (!bodypart_type.is_string()) throw TypeError("body-part types must be texts, not " + bodypart_type.dump());
        bodypart_names[bodypart] = bodypart_type.get<std::string>();
    }
    event->set_bodypart_names(bodypart_names);
    // A gesture that no module defines would never reach the event and would make the mode
    // impossible to leave: refuse the switch now, before the model changes.
    for (const std::string& gesture : event->get_all_used_gestures()) {
        if (!_gesture_loader.defines_gesture(gesture)) {
            throw RuntimeError("Event " + name + " uses the gesture " + gesture +
                               ", which no module defines in the gestures file");
        }
    }
    return event;
}

void EventMapper::switch_events_in_model(Model& model, const std::set<std::string>& event_names_to_remove,
                                         const std::set<std::string>& event_names_to_add) {
    std::vector<std::pair<std::string, GestureEventPtr>> events_to_add;
    std::set<std::string> gestures_to_add;
    for (const std::string& name : event_names_to_add) {
        auto found = _events.find(name);
        if (found == _events.end()) throw KeyError("'" + name + "': no event of that name in " + events_file());
        GestureEventPtr event;
        // Every refusal of an entry names the entry and the file after its own text.
        try {
            event = _build_event(name, *found);
        } catch (...) {
            rethrow_with_place(" (event \"" + name + "\" in " + events_file() + ")");
        }
        gestures_to_add.insert(event->get_all_used_gestures().begin(), event->get_all_used_gestures().end());
        events_to_add.emplace_back(name, std::move(event));
    }
    _gesture_loader.add_gestures_to_model(model, gestures_to_add);
    model.switch_events(event_names_to_remove, events_to_add);
}

}  // namespace gestrel
