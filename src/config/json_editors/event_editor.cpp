/*
 * Adds and removes event entries in the in-memory document inherited from JSONEditor, checking a
 * new event's keys first and storing it under its own name; saving is left to the base class.
 */
#include "config/json_editors/event_editor.hpp"

#include <algorithm>
#include <string_view>

#include "config/errors.hpp"

namespace gestrel {

EventEditor::EventEditor() : JSONEditor("events.json", "tuple") {}

void EventEditor::remove(const std::string& path) {
    const auto parts = split_path(path);
    Json& container = _traverse_json(parts);
    // _traverse_json also accepts a key that it finds as an element of a list or as part of a
    // text, and neither has members to erase.
    if (!container.is_object()) throw TypeError("'" + _type_name(container) + "' object doesn't support item deletion");
    container.erase(parts.back());
}

void EventEditor::add(const std::string& path, const Json& event) {
    Json converted = _to_correct_type(event);
    const std::string name = validate_event(converted);
    converted.erase("name");
    JSONEditor::add(path, std::move(converted), name);
}

std::string EventEditor::validate_event(const Json& event) {
    if (!event.is_object()) throw TypeError("Events must be of type dict");
    for (auto it = event.begin(); it != event.end(); ++it) {
        const bool known = std::any_of(REQUIRED_ATTRS.begin(), REQUIRED_ATTRS.end(),
                                       [&](const char* attr) { return it.key() == attr; });
        if (!known) throw KeyError("Invalid event attribute: " + it.key());
    }
    // Keys in an object are distinct and were all found known above, so an equal count means that
    // none is missing.
    if (event.size() != REQUIRED_ATTRS.size()) throw KeyError("Missing event attribute");
    return _key_text(event["name"]);
}

}  // namespace gestrel
