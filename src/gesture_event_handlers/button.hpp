#pragma once
// One key of the in-air keyboard, placed in view pixels. Keys are told apart by identity.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "config/json.hpp"
#include "view/key_button.hpp"

namespace gestrel {

class Button : public KeyButton {
public:
    Button(std::string text, int x, int y, int width, int height, double font_size,
           std::array<std::uint8_t, 3> bg_colour, Json action)
        : text(std::move(text)),
          x(x),
          y(y),
          width(width),
          height(height),
          font_size(font_size),
          bg_colour(bg_colour),
          action(std::move(action)) {}

    std::pair<int, int> get_position() const override { return {x, y}; }
    std::pair<int, int> get_size() const override { return {width, height}; }
    std::string get_text() const override { return text; }
    double get_font_size() const override { return font_size; }
    std::array<std::uint8_t, 3> get_bg_colour() const override { return bg_colour; }

    std::string text;
    int x;
    int y;
    int width;
    int height;
    double font_size;
    std::array<std::uint8_t, 3> bg_colour;  // blue, green, red
    Json action;                            // null, or [action name, [arguments]]
};

}  // namespace gestrel
