/*
 * Loads the in-air keyboard's timing, default key look and gesture settings from the
 * configuration, then its layouts and keys from the in-air keyboard file. Values are checked as
 * they are read, and validate() follows every key text of every layout to its entry under "keys"
 * and checks that entry's attributes and action. The first bad value throws an error naming the
 * file and the path inside it, so a finished loader holds layouts whose keys exist. The checks
 * build on each other: the outer shapes are tested first, because the later steps index into them.
 */
#include "gesture_event_handlers/keyboard_loader.hpp"

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/in_air_keyboard_editor.hpp"
#include "gesture_event_handlers/key_senders.hpp"
#include "gesture_event_handlers/keyboard_settings.hpp"

namespace gestrel {

namespace {

// Upper limit for the tap and hold times, one hour.
constexpr double kMaxSeconds = 3600;

// Key sides and positions are pixels of the camera picture, written as integers.
void check_pixels(const Json& v, const std::filesystem::path& file, const std::string& key, int lo, int hi) {
    // The type is tested before the range, so 12.0 is refused although its value is whole.
    if (!v.is_number_integer()) {
        throw ValueError(value_place(file, key) + " must be an integer number of pixels, got " + v.dump());
    }
    checked_int(v, file, key, lo, hi);
}
// A side is at least 1 pixel; 0 is refused.
void check_key_side(const Json& v, const std::filesystem::path& file, const std::string& key) {
    check_pixels(v, file, key, 1, kMaxCameraSide);
}
// Negative positions are accepted, down to minus the largest camera side.
void check_position(const Json& v, const std::filesystem::path& file, const std::string& key) {
    check_pixels(v, file, key, -kMaxCameraSide, kMaxCameraSide);
}
// A key's own font size is written with a decimal point (1.0); the default may be any number.
void check_font_size(const Json& v, const std::filesystem::path& file, const std::string& key) {
    checked_number(v, file, key, 0.05, 20);
}
void check_key_font_size(const Json& v, const std::filesystem::path& file, const std::string& key) {
    // An integer 1 is refused here and 1.0 passes. A value such as 25.0 passes this test but fails
    // the range check, whose upper bound is 20.
    if (!v.is_number_float()) {
        throw ValueError(value_place(file, key) + " must be a number with a decimal point, got " + v.dump());
    }
    check_font_size(v, file, key);
}
// A colour is exactly three numbers, each from 0 to 255.
void check_colour(const Json& v, const std::filesystem::path& file, const std::string& key) {
    checked_numbers(v, file, key, 3, 3, 0, 255);
}

}  // namespace

// The names that the press_special and press_special_combination actions may use. The lookup is
// exact, so "Ctrl" is not found. The set is built on the first call and lives until the process
// ends, which keeps the returned reference valid.
const std::set<std::string>& in_air_special_key_names() {
    static const std::set<std::string> names{"esc",  "ctrl", "shift",   "alt",       "windows",      "enter",  "f1",
                                             "f2",   "f3",   "f4",      "f5",        "f6",           "f7",     "f8",
                                             "f9",   "f10",  "f11",     "f12",       "print_screen", "insert", "delete",
                                             "home", "end",  "page_up", "page_down", "space"};
    return names;
}

// An error in either step leaves the constructor, so no half-loaded loader can be used.
KeyboardLoader::KeyboardLoader() {
    load_from_config();
    load_fron_in_air_keyboard();
}

// Builds a temporary loader and drops it; only an error thrown on the way matters to the caller.
void KeyboardLoader::check_settings() { KeyboardLoader{SettingsOnly{}}; }

void KeyboardLoader::load_from_config() {
    single_tap_min = Config::number("events/keyboard/single_tap_min_bound", 0, kMaxSeconds);
    single_tap_max = Config::number("events/keyboard/single_tap_max_bound", 0, kMaxSeconds);
    hold_min_duration = Config::number("events/keyboard/hold_press_min_duration", 0, kMaxSeconds);
    // Checked, then kept as read: a whole font size stays whole for the key attribute checks.
    const auto kept = [](const char* path, auto check) {
        // The check gets the configuration's path and the key so that its error can name both. The
        // value is stored only after the check has returned.
        const Json v = Config::get_data(path);
        check(v, Config::get_editor().path(), path);
        return v;
    };
    default_key_font_size = kept("events/keyboard/default_key_font_size", check_font_size);
    default_key_width = kept("events/keyboard/default_key_width", check_key_side);
    default_key_height = kept("events/keyboard/default_key_height", check_key_side);
    default_key_bg_colour = kept("events/keyboard/default_key_bg_colour", check_colour);
    // The preview's keyboard reads it when it first draws: checked now, so that the mode's load stops.
    Config::number("events/keyboard/default_transparency", 0, 1);
    // The stored name is the setting with an underscore in front: a setting of "pinch" would
    // become "_pinch".
    gesture_type = std::string("_").append(keyboard_gesture_type_setting());
    landmarks = keyboard_fingers_setting();
}

void KeyboardLoader::load_fron_in_air_keyboard() {
    InAirKeyboardEditor editor;
    // Set before any check, since every error message below starts from this path.
    _file = editor.path();
    keyboard_layouts = editor.get_data("layouts");
    const Json holdable = editor.get_data("holdable_special_keys");
    if (!holdable.is_array()) {
        throw ValueError(value_place(_file, "holdable_special_keys") + " must be a list of key texts, got " +
                         shown_value(holdable));
    }
    // Emptied first, so that loading again doesn't keep entries from an earlier load.
    holdable_special_keys.clear();
    // The index goes into the error path counting from 0: a bad third entry is reported as
    // "holdable_special_keys/2".
    for (std::size_t i = 0; i < holdable.size(); ++i) {
        if (!holdable[i].is_string()) {
            throw ValueError(value_place(_file, "holdable_special_keys/" + std::to_string(i)) +
                             " must be a key text, got " + shown_value(holdable[i]));
        }
        holdable_special_keys.insert(holdable[i].get<std::string>());
    }
    // An empty object is refused too, because the starting layout is taken from begin() below,
    // which must not be dereferenced when there is none.
    if (!keyboard_layouts.is_object() || keyboard_layouts.empty()) {
        throw ValueError(value_place(_file, "layouts") + " must be an object of at least one layout, got " +
                         shown_value(keyboard_layouts));
    }
    all_keys = editor.get_data("keys");
    if (!all_keys.is_object())
        throw ValueError(value_place(_file, "keys") + " must be an object, got " + shown_value(all_keys));
    // Must come after the shape checks, as it walks the layouts and looks keys up as object
    // members, and before the conversion below, which relies on each layout being a list of texts.
    validate();
    // The starting layout is the first one in the Json object's own iteration order; no setting
    // chooses it.
    current_keyboard_layout = keyboard_layouts.begin()->get<std::vector<std::string>>();
}

// Starts from the layouts, so a key under "keys" that no layout names is not looked at, and a key
// used in two layouts is checked twice. It changes nothing and stops at the first error.
void KeyboardLoader::validate() const {
    const auto place = [this](const std::string& key_path) { return value_place(_file, key_path); };
    for (const auto& [layout, texts] : keyboard_layouts.items()) {
        const std::string layout_path = "layouts/" + layout;
        if (!texts.is_array() || texts.empty()) {
            throw ValueError(place(layout_path) + " must be a non-empty list of key texts, got " + shown_value(texts));
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Json& t = texts[i];
            const std::string item_path = layout_path + "/" + std::to_string(i);
            if (!t.is_string()) throw ValueError(place(item_path) + " must be a key text, got " + shown_value(t));
            const std::string text = t.get<std::string>();
            const std::string key_path = "keys/" + text;
            // The key's text is also its name under "keys". For a layout "main" whose third text
            // is "a", the item path is "layouts/main/2" and the key path "keys/a"; a missing key
            // is reported at the item, where the unknown name stands.
            auto it = all_keys.find(text);
            if (it == all_keys.end()) {
                throw ValueError(place(item_path) + " names the key \"" + text + "\", which " + place("keys") +
                                 " does not have");
            }
            const Json& key = *it;
            if (!key.is_object()) throw ValueError(place(key_path) + " must be an object, got " + shown_value(key));
            // Only the position is required. Width, height, font size and colour may be left out,
            // and the loader has a default for each of them.
            for (const char* member : {"x", "y"}) {
                if (!key.contains(member)) {
                    throw ValueError(missing_key_message(_file, key_path + "/" + member) +
                                     " (a whole number of pixels)");
                }
            }
            using Check = void (*)(const Json&, const std::filesystem::path&, const std::string&);
            // Pairs each attribute with its check, all with one signature so that a single loop
            // can run them. A new attribute needs just one more row.
            const std::pair<const char*, Check> attributes[] = {{"x", check_position},
                                                                {"y", check_position},
                                                                {"width", check_key_side},
                                                                {"height", check_key_side},
                                                                {"font_size", check_key_font_size},
                                                                {"bg_colour", check_colour}};
            for (const auto& [member, check] : attributes) {
                if (key.contains(member)) check(key.at(member), _file, key_path + "/" + member);
            }
            // A missing action and an explicit null both give null here and are treated alike.
            const Json action = key.value("action", Json());
            const std::string action_path = key_path + "/action";
            if (action.is_null()) {
                // Length is counted in characters, not bytes: "é" takes two bytes in UTF-8 but is
                // one character and may type itself, while "ab" needs an action.
                if (utf8_length(text) != 1) {
                    throw ValueError(place(key_path) +
                                     " has no \"action\", so it types its own text, which must then be one character");
                }
                continue;
            }
            // The size is tested before the elements because indexing a constant Json list past
            // its end is undefined. A valid action looks like ["switch_layout", ["symbols"]].
            if (!action.is_array() || action.size() != 2 || !action[0].is_string() || !action[1].is_array()) {
                throw ValueError(place(action_path) + " must be [action name, [arguments]], got " +
                                 shown_value(action));
            }
            const std::string name = action[0].get<std::string>();
            const Json& args = action[1];
            const std::string args_path = action_path + "/1";
            // Gives the single text argument of an action, or throws if there are none, several,
            // or one that isn't text. Callers can therefore use args[0] as text afterwards.
            auto one_text = [&] {
                if (args.size() != 1 || !args[0].is_string()) {
                    throw ValueError(place(args_path) + " must hold one text for \"" + name + "\", got " +
                                     shown_value(args));
                }
                return args[0].get<std::string>();
            };
            if (name == "link") {
                if (one_text().size() > kMaxLinkLength) {
                    throw ValueError(place(args_path + "/0") + " is longer than " + std::to_string(kMaxLinkLength) +
                                     " characters");
                }
            } else if (name == "speech_to_text" || name == "toggle_caps_lock") {
                // The empty list still has to be written, as in ["toggle_caps_lock", []], since
                // the shape test above wants two elements.
                if (!args.empty()) {
                    throw ValueError(place(args_path) + " must be empty: \"" + name + "\" takes no arguments, got " +
                                     shown_value(args));
                }
            } else if (name == "press_special") {
                const std::string special = one_text();
                if (!in_air_special_key_names().count(special)) {
                    throw ValueError(place(args_path + "/0") + " must be the name of a special key, got " +
                                     shown_value(args[0]));
                }
            } else if (name == "switch_layout") {
                const std::string target = one_text();
                // The target is looked up among the layouts of the same file, so a switch key
                // can't lead to a layout that doesn't exist. A layout may name itself.
                if (!keyboard_layouts.contains(target)) {
                    throw ValueError(place(args_path + "/0") + " names the layout \"" + target + "\", which " +
                                     place("layouts") + " does not have");
                }
            } else if (name == "press_special_combination") {
                // The key names sit in a list inside the argument list:
                // ["press_special_combination", [["ctrl", "c"]]] has one argument holding two
                // keys. Without the inner brackets there would be two arguments, which is refused.
                if (args.size() != 1 || !args[0].is_array() || args[0].empty()) {
                    throw ValueError(
                        place(args_path) +
                        " must hold one non-empty list of key names for \"press_special_combination\", got " +
                        shown_value(args));
                }
                for (std::size_t j = 0; j < args[0].size(); ++j) {
                    const Json& k = args[0][j];
                    // The type test comes first because reading a non-text value as a string would
                    // throw a different error, without file and path. In the example "c" passes by
                    // its length and "ctrl" by the set of names.
                    if (!k.is_string() || (utf8_length(k.get<std::string>()) != 1 &&
                                           !in_air_special_key_names().count(k.get<std::string>()))) {
                        throw ValueError(place(args_path + "/0/" + std::to_string(j)) +
                                         " must be a character or the name of a special key, got " + shown_value(k));
                    }
                }
            } else {
                // A new action needs its own branch above and its name in this message; otherwise
                // every layout that uses it is refused at load.
                throw ValueError(place(action_path + "/0") +
                                 " must be one of the actions \"link\", \"speech_to_text\", \"toggle_caps_lock\", "
                                 "\"press_special\", \"switch_layout\" and \"press_special_combination\", got " +
                                 shown_value(action[0]));
            }
        }
    }
}

}  // namespace gestrel
