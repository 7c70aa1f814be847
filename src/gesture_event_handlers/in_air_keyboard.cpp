/*
 * Turns fingertip positions and finger gestures into key presses on a keyboard drawn over the
 * camera image. click and release only record each gesture's state per hand; key_selection does
 * the work, finding the key under a fingertip, latching it while the gesture is inactive and
 * letting check_clicks decide what to send while it is active. The chosen keys are drawn first and
 * then sent through click_buttons, either to the shared keyboard handler or to an entry of the
 * action table. Changing layout or caps lock rebuilds the buttons and their coordinate index
 * through update_buttons, while the hand states keep their latched keys.
 */
#include "gesture_event_handlers/in_air_keyboard.hpp"

#include <algorithm>
#include <iostream>

#include "config/camera_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/logger.hpp"
#include "platform/desktop.hpp"

namespace gestrel {

namespace {

Logger& log() { return get_logger("gesture_event_handlers.in_air_keyboard"); }

// A notice the user should see: on the console and in the log.
void tell_user(const std::string& message) {
    std::cerr << message << std::endl;
    log().warning(message);
}

// Both names double as keys of the landmarks object; key_selection skips hands that
// initialise_hands did not enter under them.
const char* kHands[] = {"dom_hand", "off_hand"};

// Upper case of ASCII and Latin-1 letters; digits and signs stay.
std::string upper(const std::string& text) {
    std::string out;
    for (char32_t c : utf8_code_points(text)) {
        if (c >= 'a' && c <= 'z') {
            c = c - 'a' + 'A';
        } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
            c -= 0x20;
        }
        out += utf8_encode(c);
    }
    return out;
}

// The prefix must be given in lower case, since only the text is folded before the comparison.
bool starts_with_ci(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

InAirKeyboard::InAirKeyboard(Display& view, std::shared_ptr<Keyboard> keyboard,
                             std::shared_ptr<TranscriptionControl> sevra_transcriber)
    : _view(view), _kb(std::move(keyboard)) {
    // Tests the member because the parameter has been moved from. Later methods use _kb without a
    // null check, so construction must fail here.
    if (!_kb) throw ValueError("InAirKeyboard needs a keyboard handler");
    auto text_arg = [](const Json& args, std::size_t i) {
        // The index counts from 0 but the message from 1: a missing a[0] is reported as argument
        // 1.
        if (!args.is_array() || args.size() <= i || !args[i].is_string()) {
            throw TypeError("in-air key action: argument " + std::to_string(i + 1) + " must be a text");
        }
        return args[i].get<std::string>();
    };
    // Each entry receives the second element of a key's action, an argument list. The action
    // ["switch_layout", ["x"]] therefore ends in switch_keyboard_layout("x").
    _actions = {
        {"link", [this, text_arg](const Json& a) { open_link(text_arg(a, 0)); }},
        {"speech_to_text", [this](const Json&) { speech_to_text(); }},
        {"press_special", [this, text_arg](const Json& a) { press_special_key(text_arg(a, 0)); }},
        {"toggle_caps_lock", [this](const Json&) { toggle_caps_lock(); }},
        {"switch_layout", [this, text_arg](const Json& a) { switch_keyboard_layout(text_arg(a, 0)); }},
        {"press_special_combination",
         [this](const Json& a) {
             if (!a.is_array() || a.empty()) throw TypeError("press_special_combination takes a list of keys");
             _kb->key_combination(a[0]);
         }},
    };
    _sevra = std::move(sevra_transcriber);
    _width = camera_width_setting();
    _height = camera_height_setting();
    initialise_hands();
    update_buttons(_keyboard_loader.current_keyboard_layout);
}

void InAirKeyboard::initialise_hands() {
    for (const char* type : kHands) {
        HandState state;
        for (const std::string& finger : _keyboard_loader.landmarks) {
            // key_selection builds the same finger plus gesture_type name from a landmark, and
            // click and release must pass it too, or their flags land in an entry that is never
            // read.
            const std::string gesture = finger + _keyboard_loader.gesture_type;
            state.pressed[gesture] = false;
            state.key_activate[gesture] = false;
            state.time_held[gesture] = 0.0;
            state.last_key[gesture] = nullptr;
        }
        _hands[type] = std::move(state);
    }
}

// ---- key index ---------------------------------------------------------------------------------

void InAirKeyboard::update_buttons(const std::vector<std::string>& layout) {
    _button_x_coords.clear();
    _button_y_coords.clear();
    _buttons.clear();
    for (const std::string& text : layout) update_button_coordinates(create_button(text));
    // find_closest_value does a binary search, so the columns and the rows within each column must
    // be in ascending order.
    std::sort(_button_x_coords.begin(), _button_x_coords.end());
    for (auto& [cx, ys] : _button_y_coords) std::sort(ys.begin(), ys.end());
    std::vector<const KeyButton*> all;
    all.reserve(_buttons.size());
    for (const auto& [centre, button] : _buttons) all.push_back(button.get());
    _buttons_view = in_air_keyboard_update(all, {}, {}).at("buttons");
    _button_ids.clear();
    // Ids are positions in map order, by centre x and then y: centres (50,50), (50,150) and
    // (150,50) get "0", "1" and "2". They must follow the same order as the list the overlay map
    // was made from.
    for (std::size_t i = 0; i < all.size(); ++i) _button_ids[all[i]] = std::to_string(i);
}

InAirKeyboard::ButtonPtr InAirKeyboard::create_button(const std::string& key) {
    const Json& all = _keyboard_loader.all_keys;
    auto it = all.find(key);
    if (it == all.end()) throw KeyError(key);
    const Json& details = *it;
    Json action = details.value("action", Json());
    // Caps lock changes only keys that type their own text; a key with an action keeps its label.
    // The details are looked up under the original name, before the change.
    const std::string text = (_caps_lock && action.is_null()) ? upper(key) : key;
    const Json attributes = get_attributes(details);
    std::array<std::uint8_t, 3> colour{};
    const Json& bg = attributes[3];
    if (!bg.is_array() || bg.size() != 3) throw TypeError("Unknown key bg_colour");
    for (std::size_t i = 0; i < 3; ++i) {
        if (!bg[i].is_number()) throw TypeError("Unknown key bg_colour");
        // Clamping comes before the narrowing cast, so 300 becomes 255 and -5 becomes 0; fractions
        // are cut off.
        colour[i] = static_cast<std::uint8_t>(std::clamp(bg[i].get<double>(), 0.0, 255.0));
    }
    return std::make_shared<Button>(text, details.at("x").get<int>(), details.at("y").get<int>(),
                                    attributes[0].get<int>(), attributes[1].get<int>(), attributes[2].get<double>(),
                                    colour, std::move(action));
}

void InAirKeyboard::update_button_coordinates(const ButtonPtr& button) {
    const double cx = button->x + button->width / 2.0;
    const double cy = button->y + button->height / 2.0;
    // The exact centre values serve as map keys, for example x 100 and width 85 give 142.5.
    // Lookups reuse these stored doubles, so they match without rounding trouble. A second key
    // with the same centre replaces the first.
    _buttons[{cx, cy}] = button;
    _button_x_coords.push_back(cx);
    _button_y_coords[cx].push_back(cy);
}

Json InAirKeyboard::get_attributes(const Json& key_details) const {
    struct Row {
        const char* name;
        bool (Json::*is_type)() const noexcept;
        Json value;
    };
    // The order fixes the indices that create_button reads. An absent member takes the loader's
    // default, but a present one must have the exact JSON type: a font_size of 2 is refused where
    // 2.0 passes, and a width of 85.0 is refused where 85 passes.
    Row rows[] = {{"width", &Json::is_number_integer, _keyboard_loader.default_key_width},
                  {"height", &Json::is_number_integer, _keyboard_loader.default_key_height},
                  {"font_size", &Json::is_number_float, _keyboard_loader.default_key_font_size},
                  {"bg_colour", &Json::is_array, _keyboard_loader.default_key_bg_colour}};
    Json out = Json::array();
    for (Row& row : rows) {
        auto it = key_details.find(row.name);
        if (it != key_details.end()) {
            if (!((*it).*row.is_type)()) throw TypeError(std::string("Unknown key ") + row.name);
            row.value = *it;
        }
        out.push_back(row.value);
    }
    return out;
}

// ---- per frame ---------------------------------------------------------------------------------

void InAirKeyboard::click(const std::string& hand, const std::string& gesture, double time_held) {
    HandState& state = _hands.at(hand);
    state.key_activate[gesture] = true;
    state.time_held[gesture] = time_held;
}

// Leaves pressed and last_key alone; key_selection resets them once the inactive fingertip is seen
// over a key. The emptied time counts as 0 in check_clicks.
void InAirKeyboard::release(const std::string& hand, const std::string& gesture) {
    HandState& state = _hands.at(hand);
    state.key_activate[gesture] = false;
    state.time_held[gesture] = std::nullopt;
}

// Needs an ascending list. Values outside the range get the nearest end, and a tie goes to the
// lower value: 15 between 10 and 20 gives 10.
double InAirKeyboard::find_closest_value(double num, const std::vector<double>& lst) {
    if (lst.empty()) throw ValueError("find_closest_value(): empty list");
    const auto it = std::lower_bound(lst.begin(), lst.end(), num);
    if (it == lst.begin()) return lst.front();
    if (it == lst.end()) return lst.back();
    const double prev = *(it - 1);
    const double next = *it;
    return (num - prev <= next - num) ? prev : next;
}

// Scales camera fractions to pixels, so 0.25 of a width of 640 is 160, then picks the nearest
// column and the nearest row within that column. The key returned may not contain the point, so
// callers must still check its boundary.
std::pair<std::pair<double, double>, InAirKeyboard::ButtonPtr> InAirKeyboard::get_closest_key(double x,
                                                                                              double y) const {
    const std::pair<double, double> position{x * _width, y * _height};
    if (_button_x_coords.empty()) return {position, nullptr};  // a layout without keys hovers nothing
    const double cx = find_closest_value(position.first, _button_x_coords);
    const double cy = find_closest_value(position.second, _button_y_coords.at(cx));
    return {position, _buttons.at({cx, cy})};
}

bool InAirKeyboard::check_if_inside_button_boundary(std::pair<double, double> position, const Button& button) {
    return button.x <= position.first && position.first <= button.x + button.width && button.y <= position.second &&
           position.second <= button.y + button.height;
}

void InAirKeyboard::check_clicks(const std::string& hand, const std::string& gesture, const ButtonPtr& button,
                                 KeySet& pressed_keys, KeySet& keys_to_click) {
    HandState& state = _hands.at(hand);
    const double time_held = state.time_held[gesture].value_or(0.0);
    // The tap window is tested before the hold limit and wins if they overlap. With a window of
    // 0.1 to 0.5 and holds from 1.0, a time of 0.3 taps once, 0.7 does nothing and 1.2 repeats on
    // each call.
    const bool single_tap =
        _keyboard_loader.single_tap_min <= time_held && time_held <= _keyboard_loader.single_tap_max;
    if (!single_tap && time_held < _keyboard_loader.hold_min_duration) return;
    // The key latched before the gesture began is the one sent, so a fingertip that drifts to a
    // neighbour while tapping does not change the letter. It is null if the gesture started before
    // a key was hovered.
    const ButtonPtr last_key = state.last_key[gesture];
    if (single_tap) {
        // pressed stays set for the rest of the gesture, which limits a tap to one send although
        // this runs on every frame of the window.
        if (!state.pressed[gesture]) {
            state.pressed[gesture] = true;
            if (last_key) keys_to_click.insert(last_key);
        }
        pressed_keys.insert(last_key);
        return;
    }
    // Keys with an action do not repeat unless their text is listed as holdable; otherwise a held
    // caps lock or layout key would switch back and forth every frame.
    if (button->action.is_null() || _keyboard_loader.holdable_special_keys.count(button->text)) {
        keys_to_click.insert(last_key);
        pressed_keys.insert(last_key);
    }
}

void InAirKeyboard::key_selection(const Json& landmarks) {
    // Being sets, these merge fingertips: two fingers on the same key in one frame send it once.
    KeySet hovered_keys;
    KeySet pressed_keys;
    KeySet keys_to_click;
    if (landmarks.is_object()) {
        for (const auto& [hand, points] : landmarks.items()) {
            auto hand_it = _hands.find(hand);
            if (hand_it == _hands.end() || !points.is_array()) continue;
            for (const Json& point : points) {
                if (!point.is_array() || point.size() < 3 || !point[0].is_number() || !point[1].is_number() ||
                    !point[2].is_string()) {
                    continue;
                }
                const auto [position, key] = get_closest_key(point[0].get<double>(), point[1].get<double>());
                if (!key || !check_if_inside_button_boundary(position, *key)) continue;
                const std::string name = point[2].get<std::string>();
                if (name.size() < 4) continue;
                // Cuts the four characters of "_tip", so "index_tip" gives "index" before the
                // gesture type is added.
                const std::string gesture = name.substr(0, name.size() - 4) + _keyboard_loader.gesture_type;
                hovered_keys.insert(key);
                HandState& state = hand_it->second;
                if (state.key_activate[gesture]) {
                    check_clicks(hand, gesture, key, pressed_keys, keys_to_click);
                } else {
                    // Latches the hovered key and rearms the tap. A second tap therefore needs a
                    // frame with the gesture inactive over a key.
                    state.last_key[gesture] = key;
                    state.pressed[gesture] = false;
                }
            }
        }
    }
    // Drawn before sending, because an action may rebuild the buttons and the hovered keys would
    // then match no id. It also runs with empty sets, which clears old highlights when no hand is
    // seen.
    _push_view(hovered_keys, pressed_keys);
    click_buttons(keys_to_click);
}

void InAirKeyboard::_push_view(const KeySet& hovered, const KeySet& clicked) {
    // Ids of the keys of the current map, in map order; keys of an earlier build match nothing.
    auto ids = [this](const KeySet& keys) {
        Json out = Json::array();
        for (const auto& [centre, button] : _buttons) {
            if (keys.count(button) != 0) out.push_back(_button_ids.at(button.get()));
        }
        return out;
    };
    _view.update_display_element(
        "in_air_keyboard_element",
        Json{{"buttons", _buttons_view}, {"hovered_keys", ids(hovered)}, {"clicked_keys", ids(clicked)}});
}

void InAirKeyboard::clear_keyboard_keys() {
    // The button map itself is kept, so the next key_selection draws the keys again.
    _view.update_display_element("in_air_keyboard_element", in_air_keyboard_update({}, {}, {}));
    _kb->release_held_keys();
}

void InAirKeyboard::click_buttons(const KeySet& buttons) {
    // The set owns the buttons, so they outlive a rebuild triggered by one of their own actions.
    // Its order follows pointer values, not the layout, and an exception leaves the remaining keys
    // unsent.
    for (const ButtonPtr& button : buttons) {
        if (!button) continue;
        if (button->action.is_null()) {
            _kb->press(ControllerKey(button->text));
            continue;
        }
        const Json& action = button->action;
        if (!action.is_array() || action.size() != 2 || !action[0].is_string()) {
            throw ValueError("in-air key '" + button->text + "': malformed action " + action.dump());
        }
        auto it = _actions.find(action[0].get<std::string>());
        if (it == _actions.end()) {
            throw KeyError("in-air key '" + button->text + "': unknown action '" + action[0].get<std::string>() + "'");
        }
        it->second(action[1]);
    }
}

const Json& InAirKeyboard::get_key_details(const Button& button) const {
    const Json& all = _keyboard_loader.all_keys;
    if (auto it = all.find(button.text); it != all.end()) return *it;
    // Caps lock stores "A" for the key entered as "a", so a failed exact search is repeated in
    // lower case.
    if (auto it = all.find(ascii_lower(button.text)); it != all.end()) return *it;
    throw RuntimeError("Unknown Key Text: " + button.text);
}

// ---- key actions -------------------------------------------------------------------------------

void InAirKeyboard::open_link(const std::string& link) {
    if (!starts_with_ci(link, "http://") && !starts_with_ci(link, "https://")) {
        tell_user("Refused to open the link '" + link + "': only http and https addresses are opened");
        return;
    }
    // A failure to open is reported and swallowed here, so it does not break off the frame's
    // remaining keys.
    try {
        platform::desktop().shell_open(link);
    } catch (const std::exception& e) {
        tell_user("The link '" + link + "' could not be opened: " + e.what());
    }
}

void InAirKeyboard::speech_to_text() {
    if (!_sevra) {
        tell_user("Speech to text is not available: speech recognition is not part of this program yet");
        return;
    }
    // The transcriber's own state decides the direction, so the key still toggles correctly if
    // transcription ended by itself.
    if (_sevra->is_running()) {
        _sevra->stop_transcribe();
    } else {
        _sevra->start_transcribe();
    }
}

void InAirKeyboard::press_special_key(const std::string& key) {
    auto it = _kb->special_keys().find(key);
    if (it == _kb->special_keys().end()) throw KeyError(key);
    _kb->press(it->second);
}

void InAirKeyboard::toggle_caps_lock() {
    _caps_lock = !_caps_lock;
    // Button texts are fixed when created, so the new case shows and is typed only after a
    // rebuild.
    update_buttons(_keyboard_loader.current_keyboard_layout);
}

void InAirKeyboard::switch_keyboard_layout(const std::string& layout) {
    auto it = _keyboard_loader.keyboard_layouts.find(layout);
    if (it == _keyboard_loader.keyboard_layouts.end() || !it->is_array()) throw RuntimeError("Unknown keyboard layout");
    std::vector<std::string> texts;
    try {
        // Converted into a local list first, so a layout with a non-text entry is refused while
        // the current one stays in place. Caps lock carries over to the new layout.
        texts = it->get<std::vector<std::string>>();
    } catch (const std::exception&) {
        throw RuntimeError("Unknown keyboard layout");
    }
    _keyboard_loader.current_keyboard_layout = std::move(texts);
    update_buttons(_keyboard_loader.current_keyboard_layout);
}

}  // namespace gestrel
