#pragma once
// The three ways a key leaves the program:
//  - ScanCodeInput: hardware scan codes (games reading the keyboard directly see them), with a
//    0.1 s pause after every call and the (0, 0) corner fail-safe;
//  - KeyController: virtual keys through SendInput, no pause, no fail-safe; one per owner, which
//    remembers the modifiers pressed through it;
//  - VirtualKeyInput: keybd_event virtual keys by name, hotkeys and typing, with a 0.1 s pause
//    and the four-corner fail-safe.
// Pauses go through the desktop's sleep_for, so the recording desktop sees them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/errors.hpp"

namespace gestrel {

// A corner fail-safe refused an action.
class FailSafeError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// UTF-8 helpers: the code points of a text, and a code point's UTF-8 form.
std::vector<char32_t> utf8_code_points(const std::string& text);
std::string utf8_encode(char32_t cp);
// Number of code points (a "character" is one code point).
std::size_t utf8_length(const std::string& text);
// Lower-cases ASCII letters only (key names are ASCII).
std::string ascii_lower(std::string text);

class ScanCodeInput {
public:
    // Name -> table value (104 names). Values above 0xFF are extended keys.
    static const std::map<std::string, std::uint16_t>& table();
    // Whether the table has the name (a name it lacks sends nothing).
    static bool has_key(const std::string& name) { return table().count(name) != 0; }
    static void key_down(const std::string& name);
    static void key_up(const std::string& name);
    static void press(const std::vector<std::string>& names, int presses = 1, double interval = 0.0);
    static void press(const std::string& name, int presses = 1, double interval = 0.0) {
        press(std::vector<std::string>{name}, presses, interval);
    }
    // Throws FailSafeError while armed and the pointer is at (0, 0).
    static void fail_safe_check();

private:
    static void _send(const std::string& name, bool up);
};

// A key of the key controller: a virtual key (with its extended flag) or one character.
struct VirtualKey {
    std::uint16_t vk = 0;
    bool extended = false;
    friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
    friend auto operator<=>(const VirtualKey&, const VirtualKey&) = default;
};
using ControllerKey = std::variant<VirtualKey, std::string>;

class KeyController {
public:
    // ValueError for a text that is not one character.
    void press(const ControllerKey& key);
    void release(const ControllerKey& key);
    // Whether a Shift key pressed through this controller is down.
    bool shift_held() const;
    const std::set<std::uint16_t>& held_modifiers() const { return _held_modifiers; }
    static bool is_modifier(std::uint16_t vk);

private:
    void _event(const ControllerKey& key, bool up);
    std::set<std::uint16_t> _held_modifiers;
    // What each character key that is down was sent as, so its key-up matches its key-down
    // whatever the Shift state is by then.
    std::map<std::string, std::vector<std::pair<std::uint16_t, std::uint16_t>>> _down_chars;
};

class VirtualKeyInput {
public:
    // Name -> VkKeyScanA-style value (low byte virtual key, high byte modifiers); built on first use.
    static const std::map<std::string, std::int16_t>& table();
    static void key_down(const std::string& name);
    static void key_up(const std::string& name);
    static void hotkey(const std::vector<std::string>& names);
    static void press(const std::vector<std::string>& names, int presses = 1, double interval = 0.0);
    static void press(const std::string& name, int presses = 1, double interval = 0.0) {
        press(std::vector<std::string>{name}, presses, interval);
    }
    // Characters outside the table are typed as Unicode input.
    static void typewrite(const std::string& text, double interval = 0.0);
    // Throws FailSafeError while armed and the pointer is on a corner pixel of the primary screen.
    static void fail_safe_check();

private:
    static void _key(const std::string& name, bool up);
    static void _unicode_char(char32_t cp);
};

}  // namespace gestrel
