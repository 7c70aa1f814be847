#pragma once
// The in-air keyboard's settings ("events/keyboard/...") and its layout file "in_air_keyboard.json",
// read once. The layout file is checked as it is loaded: every layout is a non-empty list of key
// texts that all have an entry under "keys", every entry shown has integer "x" and "y", every
// action is known and well formed, a key without an action types one character, and every
// "switch_layout" names an existing layout, positions, sizes and colours lie in range and links are at
// most kMaxLinkLength bytes. Errors name the file, the layout, the key and its key path.
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

class KeyboardLoader {
public:
    // Longest link a key may open (it is passed to the opener as one argument).
    static constexpr std::size_t kMaxLinkLength = 2048;

    KeyboardLoader();

    // Reads the "events/keyboard/..." settings as load_from_config does, for the start-up check; loads no
    // layout and keeps nothing.
    static void check_settings();

    void load_from_config();
    void load_fron_in_air_keyboard();
    // Throws ValueError naming the layout and key at the first problem.
    void validate() const;

    double single_tap_min = 0;
    double single_tap_max = 0;
    double hold_min_duration = 0;
    Json default_key_font_size;
    Json default_key_width;
    Json default_key_height;
    Json default_key_bg_colour;
    std::string gesture_type;  // "_" + the configured text
    std::vector<std::string> landmarks;
    Json keyboard_layouts;  // layout name -> key texts, file order
    std::set<std::string> holdable_special_keys;
    std::vector<std::string> current_keyboard_layout;
    Json all_keys;  // key text -> key object

private:
    struct SettingsOnly {};
    explicit KeyboardLoader(SettingsOnly) { load_from_config(); }

    std::filesystem::path _file;  // the layout file, for messages
};

// The special-key names a "press_special" action may use (the keyboard handler's table).
const std::set<std::string>& in_air_special_key_names();

}  // namespace gestrel
