#include "gesture_event_handlers/keyboard_settings.hpp"

#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

std::vector<std::string> keyboard_fingers_setting() {
    const Json fingers = Config::get_data("events/keyboard/landmarks");
    if (!fingers.is_array()) throw TypeError("events/keyboard/landmarks must be a list, got " + fingers.dump());
    std::vector<std::string> names;
    for (const Json& f : fingers) {
        if (!f.is_string()) throw TypeError("events/keyboard/landmarks must list finger names, got " + f.dump());
        names.push_back(f.get<std::string>());
    }
    return names;
}

std::string keyboard_gesture_type_setting() {
    const Json type = Config::get_data("events/keyboard/gesture_type");
    if (!type.is_string()) throw TypeError("events/keyboard/gesture_type must be a text, got " + type.dump());
    return type.get<std::string>();
}

}  // namespace gestrel
