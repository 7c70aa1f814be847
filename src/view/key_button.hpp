#pragma once
// What the in-air keyboard overlay reads of one key, and the update map that carries the keys to it
// through the Display interface.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

class KeyButton {
public:
    virtual ~KeyButton() = default;
    virtual std::pair<int, int> get_position() const = 0;           // top-left corner (x, y), frame pixels
    virtual std::pair<int, int> get_size() const = 0;               // (width, height) in pixels
    virtual std::string get_text() const = 0;                       // the label
    virtual double get_font_size() const = 0;                       // the label's font scale
    virtual std::array<std::uint8_t, 3> get_bg_colour() const = 0;  // blue, green, red
};

// The "in_air_keyboard_element" update map for these keys in drawing order: "buttons" maps a key id to
// the key's record ({"x","y","width","height","text","font_size","bg_colour"}), "hovered_keys" and
// "clicked_keys" list the ids of the keys in each set. A key is identified by the object itself, so a
// set member that is not among `buttons` is left out (it would not be drawn anyway).
Json in_air_keyboard_update(const std::vector<const KeyButton*>& buttons,
                            const std::set<const KeyButton*>& hovered_keys,
                            const std::set<const KeyButton*>& clicked_keys);

}  // namespace gestrel
