/*
 * Carries the keys to the overlay as JSON and draws them blended into the frame.
 * in_air_keyboard_update turns key objects into records and id lists; the element's update parses
 * these back into its own Key values, so drawing needs no key object. Drawing paints the boxes on
 * a copy of the frame and then mixes the copy with the original by _alpha.
 */
#include "view/in_air_keyboard_element.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "view/key_button.hpp"
#include "view/update_args.hpp"

namespace gestrel {

Json in_air_keyboard_update(const std::vector<const KeyButton*>& buttons,
                            const std::set<const KeyButton*>& hovered_keys,
                            const std::set<const KeyButton*>& clicked_keys) {
    Json map = Json::object();
    Json hovered = Json::array();
    Json clicked = Json::array();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const KeyButton* key = buttons[i];
        // The id is the key's index in this call, so it stays the same between updates only while
        // the list and its order do.
        const std::string id = std::to_string(i);
        const auto [x, y] = key->get_position();
        const auto [w, h] = key->get_size();
        const auto bg = key->get_bg_colour();
        map[id] = Json{{"x", x},
                       {"y", y},
                       {"width", w},
                       {"height", h},
                       {"text", key->get_text()},
                       {"font_size", key->get_font_size()},
                       {"bg_colour", {bg[0], bg[1], bg[2]}}};
        // Membership goes by address: two keys with equal text and position are still told apart.
        if (hovered_keys.count(key) != 0) hovered.push_back(id);
        if (clicked_keys.count(key) != 0) clicked.push_back(id);
    }
    return Json{
        {"buttons", std::move(map)}, {"hovered_keys", std::move(hovered)}, {"clicked_keys", std::move(clicked)}};
}

namespace {

// Reads a required numeric field; a missing or non-numeric one throws TypeError with the field's
// name. Fractional values are accepted and converted to whole pixels.
int key_int(const Json& record, const char* field) {
    auto it = record.find(field);
    if (it == record.end() || !it->is_number()) {
        throw TypeError(std::string("update() key field '") + field + "' must be a number");
    }
    return trunc_int(it->get<double>());
}

// Builds a Key from one record, throwing TypeError at the first missing or mistyped field, so a
// returned Key has every field set from the record.
InAirKeyboardElement::Key parse_key(const std::string& id, const Json& record) {
    if (!record.is_object()) throw TypeError("update() argument 'buttons' must map key ids to key records");
    InAirKeyboardElement::Key key;
    key.id = id;
    key.x = key_int(record, "x");
    key.y = key_int(record, "y");
    key.width = key_int(record, "width");
    key.height = key_int(record, "height");
    auto text = record.find("text");
    if (text == record.end() || !text->is_string()) throw TypeError("update() key field 'text' must be a text");
    key.text = text->get<std::string>();
    auto size = record.find("font_size");
    if (size == record.end() || !size->is_number()) {
        throw TypeError("update() key field 'font_size' must be a number");
    }
    key.font_size = size->get<double>();
    auto bg = record.find("bg_colour");
    if (bg == record.end() || !bg->is_array() || bg->size() != 3 || !(*bg)[0].is_number() || !(*bg)[1].is_number() ||
        !(*bg)[2].is_number()) {
        throw TypeError("update() key field 'bg_colour' must be three numbers");
    }
    key.bg_colour = cv::Scalar((*bg)[0].get<double>(), (*bg)[1].get<double>(), (*bg)[2].get<double>());
    return key;
}

// Collects the ids of one list argument into a set, so duplicates collapse. Ids are not checked
// against the buttons; an unknown one simply matches no key when drawing.
std::set<std::string, std::less<>> parse_ids(const UpdateArgs& a, const char* name) {
    std::set<std::string, std::less<>> ids;
    for (const Json& id : a.array(name)) {
        if (!id.is_string()) a.fail(name, "a list of key ids");
        ids.insert(id.get<std::string>());
    }
    return ids;
}

}  // namespace

InAirKeyboardElement::InAirKeyboardElement(const SettingsReader& settings)
    : _font_colour(colour("white")),
      _font_colour_on_hover(colour("black")),
      _key_bg_on_hover(colour("white")),
      _key_bg_on_click(colour("green")) {
    const char* const key = "events/keyboard/default_transparency";
    // The value is the weight of the key layer despite the setting's name: 0 leaves the keys
    // invisible and 1 makes them opaque. The bounds 0 and 1 keep both blend weights from going
    // negative.
    _alpha = checked_number(settings(key), get_data_path() / "config.json", key, 0, 1);
}

void InAirKeyboardElement::update(const Json& args) {
    UpdateArgs a(args, {"buttons", "hovered_keys", "clicked_keys"});
    std::vector<Key> buttons;
    // Everything is parsed into locals first and the members are assigned last. An exception from
    // a bad record or id therefore leaves the previous keyboard complete, never new buttons with
    // old hover ids.
    for (const auto& [id, record] : a.object("buttons").items()) buttons.push_back(parse_key(id, record));
    auto hovered = parse_ids(a, "hovered_keys");
    auto clicked = parse_ids(a, "clicked_keys");
    _buttons = std::move(buttons);
    _hovered_keys = std::move(hovered);
    _clicked_keys = std::move(clicked);
}

void InAirKeyboardElement::update_display(cv::Mat& image) {
    // The copy keeps the original pixels for the blend; drawing straight into the image would
    // leave nothing to mix with.
    cv::Mat overlay = image.clone();
    draw_buttons(overlay);
    // Where no key was drawn both inputs are equal, so the frame keeps its look there. With _alpha
    // 0.5, a key pixel of 200 over a frame pixel of 100 gives 150.
    cv::addWeighted(overlay, _alpha, image, 1 - _alpha, 0, image);
}

void InAirKeyboardElement::draw_buttons(cv::Mat& overlay) const {
    for (const Key& key : _buttons) {
        // The click colour is reached only through hover: a key that is clicked but not hovered is
        // drawn in its normal colours.
        if (_hovered_keys.count(key.id) != 0) {
            draw_button(overlay, key.x, key.y, key.width, key.height, key.font_size, _key_bg_on_hover, key.text,
                        _font_colour_on_hover);
            if (_clicked_keys.count(key.id) != 0) {
                // Paints over the hover box just drawn. Both have the same rectangle and are
                // filled, so only the click colours remain.
                draw_button(overlay, key.x, key.y, key.width, key.height, key.font_size, _key_bg_on_click, key.text,
                            _font_colour);
            }
        } else {
            draw_button(overlay, key.x, key.y, key.width, key.height, key.font_size, key.bg_colour, key.text,
                        _font_colour);
        }
    }
}

void InAirKeyboardElement::draw_button(cv::Mat& overlay, int x, int y, int w, int h, double text_size,
                                       const cv::Scalar& bg_colour, const std::string& text,
                                       const cv::Scalar& text_colour) const {
    // The label starts a tenth of the width in, with its baseline at six tenths of the height: a
    // 100 x 50 key at (10, 20) gets its text at (20, 50). The text is not measured, so a long
    // label or a large font can run past the box.
    const int text_offset_x = trunc_int(w * 0.1);
    const int text_offset_y = trunc_int(h * 0.6);
    cv::rectangle(overlay, cv::Point(x, y), cv::Point(x + w, y + h), bg_colour, cv::FILLED);
    cv::putText(overlay, text, cv::Point(x + text_offset_x, y + text_offset_y), _font, text_size, text_colour,
                _font_weight);
}

}  // namespace gestrel
