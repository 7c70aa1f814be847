#pragma once
// The in-air keyboard over the camera image: every key as a filled box with its label, hovered keys
// white, hovered-and-clicked keys green, the whole layer blended into the frame with weight `alpha`.
#include <set>
#include <string>
#include <vector>

#include "view/display_element.hpp"

namespace gestrel {

class InAirKeyboardElement : public DisplayElement {
public:
    // One key as the element draws it.
    struct Key {
        std::string id;
        int x = 0, y = 0, width = 0, height = 0;
        std::string text;
        double font_size = 1.0;
        cv::Scalar bg_colour;
    };

    // Reads "events/keyboard/default_transparency" once.
    explicit InAirKeyboardElement(const SettingsReader& settings);

    // update(buttons, hovered_keys, clicked_keys), all required: the map of key id to key record and
    // the id lists made by in_air_keyboard_update (key_button.hpp).
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    void draw_buttons(cv::Mat& overlay) const;
    void draw_button(cv::Mat& overlay, int x, int y, int w, int h, double text_size, const cv::Scalar& bg_colour,
                     const std::string& text, const cv::Scalar& text_colour) const;

    double alpha() const { return _alpha; }
    const std::vector<Key>& buttons() const { return _buttons; }

private:
    std::vector<Key> _buttons;
    std::set<std::string, std::less<>> _hovered_keys;
    std::set<std::string, std::less<>> _clicked_keys;
    int _font_weight = 2;
    cv::Scalar _font_colour;
    cv::Scalar _font_colour_on_hover;
    cv::Scalar _key_bg_on_hover;
    cv::Scalar _key_bg_on_click;
    double _alpha;
};

}  // namespace gestrel
