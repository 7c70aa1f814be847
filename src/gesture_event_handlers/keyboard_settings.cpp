/*
 * Reads two keyboard settings through Config and rejects values of the wrong type, keeping nothing
 * between calls.
 */
#include "gesture_event_handlers/keyboard_settings.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace gestrel {

std::vector<std::string> keyboard_fingers_setting() {
    const char* key = "events/keyboard/landmarks";
    const Json fingers = Config::get_data(key);
    if (!fingers.is_array()) {
        throw TypeError(value_place(Config::get_editor().path(), key) + " must be a list of finger names, got " +
                        shown_value(fingers));
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < fingers.size(); ++i) {
        // The entry's own path, such as "events/keyboard/landmarks/1" for the second finger, goes
        // to the text check. An empty list passes and gives an empty result.
        const std::string item = std::string(key).append("/").append(std::to_string(i));
        names.push_back(checked_text(fingers[i], Config::get_editor().path(), item));
    }
    return names;
}

std::string keyboard_gesture_type_setting() { return Config::text("events/keyboard/gesture_type"); }

}  // namespace gestrel
