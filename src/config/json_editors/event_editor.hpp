#pragma once
// Editor of "events.json": event name -> {"type", "args", "bodypart_names_to_type", "triggers"}.
#include <array>
#include <string>

#include "config/json_editors/json_editor.hpp"

namespace gestrel {

class EventEditor : public JSONEditor {
public:
    // The keys an event given to add() must have, and no others.
    static constexpr std::array<const char*, 5> REQUIRED_ATTRS = {"type", "args", "bodypart_names_to_type", "triggers",
                                                                  "name"};

    EventEditor();

    // Removes the entry at the path (normally an event name), in memory; a missing path throws KeyError.
    void remove(const std::string& path);
    // Checks the event (a map with the keys of REQUIRED_ATTRS, or its literal text) and stores it without
    // "name" under that name inside the object at path ("" = the top level), in memory.
    void add(const std::string& path, const Json& event);
    // The event's name; throws when the event is not valid.
    static std::string validate_event(const Json& event);
};

}  // namespace gestrel
