#pragma once
// The in-air keyboard: keys of the current layout placed over the camera image, hovered by
// fingertips and pressed by finger gestures (a tap sends the latched key once, a hold repeats it
// every frame), with caps lock, layout switches, special keys, key combinations, web links and a
// speech key.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gesture_event_handlers/button.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/keyboard_loader.hpp"
#include "gesture_event_handlers/transcription_control.hpp"
#include "view/display.hpp"

namespace gestrel {

class InAirKeyboard {
public:
    using ButtonPtr = std::shared_ptr<Button>;
    using KeySet = std::set<ButtonPtr>;  // may hold the empty entry (null)

    struct HandState {
        std::map<std::string, bool> pressed;
        std::map<std::string, bool> key_activate;
        std::map<std::string, std::optional<double>> time_held;
        std::map<std::string, ButtonPtr> last_key;
    };

    // `sevra_transcriber` may be null while speech recognition is not available.
    InAirKeyboard(Display& view, std::shared_ptr<Keyboard> keyboard,
                  std::shared_ptr<TranscriptionControl> sevra_transcriber);

    // ---- handler functions ----
    void click(const std::string& hand, const std::string& gesture, double time_held);
    void release(const std::string& hand, const std::string& gesture);
    // landmarks: {"dom_hand"|"off_hand": [[x, y, "<finger>_tip"], ...]} in camera fractions.
    void key_selection(const Json& landmarks);
    // Empties the picture and lets go of modifiers the keyboard holds; the hands stay as they are.
    void clear_keyboard_keys();

    // ---- steps ----
    void initialise_hands();
    void update_buttons(const std::vector<std::string>& layout);
    ButtonPtr create_button(const std::string& key);
    void update_button_coordinates(const ButtonPtr& button);
    // [width, height, font_size, bg_colour]; TypeError "Unknown key <member>" for a wrong type.
    Json get_attributes(const Json& key_details) const;
    void check_clicks(const std::string& hand, const std::string& gesture, const ButtonPtr& button,
                      KeySet& pressed_keys, KeySet& keys_to_click);
    std::pair<std::pair<double, double>, ButtonPtr> get_closest_key(double x, double y) const;
    static double find_closest_value(double num, const std::vector<double>& lst);
    static bool check_if_inside_button_boundary(std::pair<double, double> position, const Button& button);
    void click_buttons(const KeySet& buttons);
    const Json& get_key_details(const Button& button) const;

    // ---- key actions ----
    // Opens http and https addresses only; anything else is refused with a logged message.
    void open_link(const std::string& link);
    void speech_to_text();
    void press_special_key(const std::string& key);
    void toggle_caps_lock();
    void switch_keyboard_layout(const std::string& layout);

    // ---- state, for the element and tests ----
    bool caps_lock() const { return _caps_lock; }
    const std::map<std::pair<double, double>, ButtonPtr>& buttons() const { return _buttons; }
    const std::vector<double>& button_x_coords() const { return _button_x_coords; }
    const std::map<double, std::vector<double>>& button_y_coords() const { return _button_y_coords; }
    std::map<std::string, HandState>& hands() { return _hands; }
    const KeyboardLoader& keyboard_loader() const { return _keyboard_loader; }
    std::pair<int, int> frame_size() const { return {_width, _height}; }

private:
    void _push_view(const KeySet& hovered, const KeySet& clicked);

    Display& _view;
    std::shared_ptr<Keyboard> _kb;
    bool _caps_lock = false;
    std::map<std::pair<double, double>, ButtonPtr> _buttons;
    std::vector<double> _button_x_coords;
    std::map<double, std::vector<double>> _button_y_coords;
    // The overlay's key map, made once per rebuild, and each key's id in it.
    Json _buttons_view;
    std::map<const KeyButton*, std::string> _button_ids;
    std::map<std::string, HandState> _hands;
    std::map<std::string, std::function<void(const Json&)>> _actions;
    KeyboardLoader _keyboard_loader;
    std::shared_ptr<TranscriptionControl> _sevra;
    int _width = 0;
    int _height = 0;
};

}  // namespace gestrel
