/*
 * Checks action and key names taken from the settings file, returning a usable name or throwing
 * ValueError with the file and key path. checked_action_key chooses the rule for a key from its
 * action, so the action is meant to be checked first.
 */
#include "gesture_events/game_key_settings.hpp"

#include <array>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/key_senders.hpp"

namespace gestrel {
namespace {

// Compared exactly, case included. The message in checked_body_action spells these names out
// again, so the two must change together.
constexpr std::array<const char*, 4> kActions{"key_press", "key_down", "left_click", "right_click"};

std::string settings_place(const std::string& key_path) { return value_place(Config::get_editor().path(), key_path); }

}  // namespace

std::string checked_body_action(const Json& value, const std::string& key_path) {
    if (value.is_string()) {
        for (const char* action : kActions) {
            if (value.get<std::string>() == action) return action;
        }
    }
    throw ValueError(settings_place(key_path) +
                     " must be one of \"key_press\", \"key_down\", \"left_click\" and \"right_click\", got " +
                     shown_value(value));
}

std::string checked_game_key(const Json& value, const std::string& key_path, bool pressed) {
    if (value.is_string()) {
        const std::string& name = value.get_ref<const std::string&>();
        if (ScanCodeInput::has_key(name)) return name;
        // Reached only when the name as written is unknown: "Enter" is then tried, and returned,
        // as "enter". A single character is never lowered.
        if (pressed && utf8_length(name) > 1 && ScanCodeInput::has_key(ascii_lower(name))) return name;
    }
    throw ValueError(settings_place(key_path) +
                     " must be the name of a key the game keys send (a letter, a digit, a sign such as \",\" or a "
                     "key such as \"space\", \"enter\", \"esc\", \"tab\", \"up\" or \"f1\"), got " +
                     shown_value(value));
}

Json checked_action_key(const std::string& action, const Json& value, const std::string& key_path) {
    // A click's value passes through unchecked, even null; key_down gets the exact match without
    // the lower-case retry.
    if (action == "left_click" || action == "right_click") return value;
    return checked_game_key(value, key_path, action == "key_press");
}

}  // namespace gestrel
