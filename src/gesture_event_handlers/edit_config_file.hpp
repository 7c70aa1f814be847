#pragma once
// Handler that switches and sets settings from gesture events and the eye tracking. Works on the shared
// settings in memory and never saves the settings file.
#include <string>

#include "config/json.hpp"

namespace gestrel {

class EditConfigFile {
public:
    EditConfigFile();

    // Stores the opposite of the current value as a boolean (a value counts as true unless it is false,
    // null, zero, or an empty text, array or object).
    void switch_boolean(const std::string& path);
    // The current value at the path.
    Json get_value(const std::string& path);
    // Stores the value converted by the settings editor ("true"/"false" become booleans).
    void set_value(const std::string& path, const Json& value);
};

}  // namespace gestrel
