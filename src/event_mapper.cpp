#include "event_mapper.hpp"

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/parts_error.hpp"
#include "gesture_events/gesture_events.hpp"

namespace gestrel {
namespace {

std::filesystem::path events_file() { return get_data_path() / "events.json"; }

std::string place(const std::string& key_path) { return value_place(events_file(), key_path); }

const Json& member(const Json& entry, const std::string& name, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) throw KeyError(place(name + "/" + key) + " is missing");
    return *it;
}

// Rethrows the error being handled as the same kind, its own text first and then `suffix`.
[[noreturn]] void rethrow_with(const std::string& suffix) {
    try {
        throw;
    } catch (const PartsRuntimeError& e) {
        throw PartsRuntimeError(e, suffix);
    } catch (const RuntimeError& e) {
        throw RuntimeError(e.what() + suffix);
    } catch (const KeyError& e) {
        throw KeyError(e.what() + suffix);
    } catch (const TypeError& e) {
        throw TypeError(e.what() + suffix);
    } catch (const ValueError& e) {
        throw ValueError(e.what() + suffix);
    } catch (const FileNotFoundError& e) {
        throw FileNotFoundError(e.what() + suffix);
    } catch (const NotImplementedError& e) {
        throw NotImplementedError(e.what() + suffix);
    } catch (const nlohmann::json::type_error& e) {
        throw TypeError(e.what() + suffix);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what() + suffix);
    } catch (const std::exception& e) {
        throw RuntimeError(e.what() + suffix);
    }
}

// Runs one step of building event `name`, whose values are at `key_path`. A refusal that names the
// events file already passes as it is; one about a value of another data file (a setting the event
// reads, "\"<key path>\" in <file>") is followed by the event it was made for; any other is followed by
// the key path in the events file.
template <class Step>
void at(const std::string& name, const std::string& key_path, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (text.find(events_file().string()) != std::string::npos) throw;
        if (text.find("\" in " + get_data_path().string()) != std::string::npos)
            rethrow_with(" (event \"" + name + "\" in " + events_file().string() + ")");
        rethrow_with(" (" + place(key_path) + ")");
    }
}

// The key path below `path` of the first value or key in `value` that is the text `name`; "" if none.
std::string where_named(const Json& value, const std::string& name, const std::string& path) {
    if (value.is_string() && value.get<std::string>() == name) return path;
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            if (key == name) return path + "/" + key;
            std::string found = where_named(child, name, path + "/" + key);
            if (!found.empty()) return found;
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            std::string found = where_named(value[i], name, path + "/" + std::to_string(i));
            if (!found.empty()) return found;
        }
    }
    return "";
}

}  // namespace

EventMapper::EventMapper(GestureEventHandlers& event_handlers)
    : _events(JSONEditor("events.json").get_all_data()), _event_handlers(event_handlers) {}

bool EventMapper::defines_event(const std::string& name) const { return _events.contains(name); }

TriggerFunctions EventMapper::_get_trigger_functions(const std::string& name, const Json& trigger_to_name) {
    return _trigger_functions(name, trigger_to_name, true);
}

TriggerFunctions EventMapper::_check_triggers(const std::string& name, const Json& trigger_to_name) {
    return _trigger_functions(name, trigger_to_name, false);
}

TriggerFunctions EventMapper::_trigger_functions(const std::string& name, const Json& trigger_to_name, bool bind) {
    const std::string path = name + "/triggers";
    if (!trigger_to_name.is_object()) {
        throw TypeError(place(path) +
                        " must be an object of trigger types, each with a handler name and a function "
                        "name, got " +
                        shown_value(trigger_to_name));
    }
    TriggerFunctions trigger_to_func;
    for (const auto& [trigger_type, names] : trigger_to_name.items()) {
        const std::string trigger_path = path + "/" + trigger_type;
        if (!names.is_array() || names.size() != 2 || !names[0].is_string() || !names[1].is_string()) {
            throw TypeError(place(trigger_path) +
                            " must be a list of two texts, a handler name and a function name, got " +
                            shown_value(names));
        }
        at(name, trigger_path, [&] {
            if (!bind) {
                // A stand-in that takes any arguments: the event checks its trigger types, and no
                // argument list is compared (that needs the handler object).
                _event_handlers.check_handler_func(names[0].get<std::string>(), names[1].get<std::string>(),
                                                   place(trigger_path));
                trigger_to_func[trigger_type] = TriggerFunction(
                    names[0].get<std::string>() + "." + names[1].get<std::string>(), {}, [](const TriggerArgs&) {},
                    ArgKind::any);
                return;
            }
            trigger_to_func[trigger_type] =
                _event_handlers.get_handler_func(names[0].get<std::string>(), names[1].get<std::string>());
        });
    }
    return trigger_to_func;
}

GestureEventPtr EventMapper::_build_event(const std::string& name, const Json& description, bool bind) {
    if (!description.is_object()) {
        throw TypeError(
            place(name) +
            " must be an object with \"type\", \"args\", \"bodypart_names_to_type\" and \"triggers\", got " +
            shown_value(description));
    }
    const Json& type = member(description, name, "type");
    if (!type.is_string())
        throw TypeError(place(name + "/type") + " must be the name of an event class, got " + shown_value(type));
    const Json& args = member(description, name, "args");
    const Json& triggers = member(description, name, "triggers");
    const Json& bodyparts = member(description, name, "bodypart_names_to_type");

    GestureEvents::EventFactory factory;
    at(name, name + "/type", [&] { factory = GestureEvents::get_event(type.get<std::string>()); });
    GestureEventPtr event;
    at(name, name + "/args", [&] {
        EventArgsPlace args_place(events_file(), name);
        event = factory(args);
    });
    TriggerFunctions functions = bind ? _get_trigger_functions(name, triggers) : _check_triggers(name, triggers);
    at(name, name + "/triggers", [&] {
        try {
            event->set_trigger_functions(functions);
        } catch (const PartsRuntimeError& e) {
            // A trigger type the event does not have is named by its own key path, with those it has.
            if (e.parts().size() >= 2) {
                std::string types;
                for (const std::string& t : event->get_event_trigger_types())
                    types += (types.empty() ? "\"" : ", \"") + t + "\"";
                rethrow_with(" (" + place(name + "/triggers/" + e.parts()[1]) + "; the event's triggers are " +
                             (types.empty() ? "none" : types) + ")");
            }
            throw;
        }
    });
    if (!bodyparts.is_object()) {
        throw TypeError(place(name + "/bodypart_names_to_type") +
                        " must be an object of body-part names and their types, got " + shown_value(bodyparts));
    }
    BodypartNames bodypart_names;
    for (const auto& [bodypart, bodypart_type] : bodyparts.items()) {
        if (!bodypart_type.is_string()) {
            throw TypeError(place(name + "/bodypart_names_to_type/" + bodypart) +
                            " must be a body-part type (a text), got " + shown_value(bodypart_type));
        }
        bodypart_names[bodypart] = bodypart_type.get<std::string>();
    }
    // A member whose type the class does not have is named by its own key path.
    std::string bodyparts_path = name + "/bodypart_names_to_type";
    for (const auto& [bodypart, bodypart_type] : bodypart_names) {
        if (event->get_bodypart_types().count(bodypart_type) == 0) {
            bodyparts_path += "/" + bodypart;
            break;
        }
    }
    at(name, bodyparts_path, [&] { event->set_bodypart_names(bodypart_names); });
    // A gesture that no module defines would never reach the event and would make the mode
    // impossible to leave: refuse the switch now, before the model changes.
    for (const std::string& gesture : event->get_all_used_gestures()) {
        if (!_gesture_loader.defines_gesture(gesture)) {
            const std::string where = where_named(args, gesture, name + "/args");
            throw RuntimeError((where.empty() ? "Event \"" + name + "\" in " + events_file().string() + " uses"
                                              : place(where) + " names") +
                               " the gesture \"" + gesture + "\", which no module of " +
                               (get_data_path() / "gestures.json").string() + " defines");
        }
    }
    return event;
}

std::set<std::string> EventMapper::check_event(const std::string& name) {
    auto found = _events.find(name);
    if (found == _events.end()) throw KeyError("There is no event \"" + name + "\" in " + events_file().string());
    GestureEventPtr event;
    at(name, name, [&] { event = _build_event(name, *found, false); });
    std::set<std::string> needs;
    for (const auto& [trigger, names] : found->at("triggers").items()) needs.insert(names[0].get<std::string>());
    for (const std::string& gesture : event->get_all_used_gestures()) {
        for (const std::string& module : _gesture_loader.modules_of(gesture)) needs.insert(module);
    }
    return needs;
}

void EventMapper::switch_events_in_model(Model& model, const std::set<std::string>& event_names_to_remove,
                                         const std::set<std::string>& event_names_to_add) {
    std::vector<std::pair<std::string, GestureEventPtr>> events_to_add;
    std::set<std::string> gestures_to_add;
    for (const std::string& name : event_names_to_add) {
        auto found = _events.find(name);
        if (found == _events.end()) throw KeyError("There is no event \"" + name + "\" in " + events_file().string());
        GestureEventPtr event;
        // Every refusal of an entry names the file and the key path of what it refuses.
        at(name, name, [&] { event = _build_event(name, *found); });
        gestures_to_add.insert(event->get_all_used_gestures().begin(), event->get_all_used_gestures().end());
        events_to_add.emplace_back(name, std::move(event));
    }
    _gesture_loader.add_gestures_to_model(model, gestures_to_add);
    model.switch_events(event_names_to_remove, events_to_add);
}

}  // namespace gestrel
