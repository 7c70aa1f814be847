/*
 * Turns two fractions of the frame into a centred rectangle and draws it as a thin blue outline.
 * update() stores the two corners and update_display() only reads them, so mode and offsets count
 * at the moment of the update, not of the frame. The corners are set together or cleared together.
 */
#include "view/area_of_interest_element.hpp"

#include <opencv2/imgproc.hpp>

#include "config/aoi_settings.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "view/update_args.hpp"

namespace gestrel {

namespace {

int aoi_offset(const SettingsReader& settings, const char* key) {
    return checked_aoi_offset(settings(key), get_data_path() / "config.json", key);
}

}  // namespace

// Only the exceptions matter here, so the values are dropped; update() goes through the same
// helper.
void AreaOfInterestElement::check_settings(const SettingsReader& settings) {
    aoi_offset(settings, kAoiOffsetXKey);
    aoi_offset(settings, kAoiOffsetYKey);
}

AreaOfInterestElement::AreaOfInterestElement(int height, int width, SettingsReader settings, ModeSource current_mode)
    : _height(height), _width(width), _settings(std::move(settings)), _current_mode(std::move(current_mode)) {}

void AreaOfInterestElement::update(const Json& args) {
    UpdateArgs a(args, {}, {"width_spacing", "height_spacing"});
    const bool no_width = a.is_none("width_spacing");
    const bool no_height = a.is_none("height_spacing");
    if (no_width && no_height) {
        _aoi_start.reset();
        _aoi_end.reset();
        return;
    }
    if (no_width || no_height) {
        throw TypeError("update() needs both width_spacing and height_spacing, or neither");
    }
    const double height_spacing = a.number("height_spacing");
    const double width_spacing = a.number("width_spacing");
    // Half of what the area leaves free lies on each side: height 480 with spacing 0.5 gives 120,
    // so the area runs from 120 to 360.
    const double height_from_origin = _height * (1 - height_spacing) * 0.5;
    const double width_from_origin = _width * (1 - width_spacing) * 0.5;

    const std::string mode = _current_mode ? _current_mode() : std::string();
    int x = 0;
    int y = 0;
    // "fps" may stand anywhere in the mode name, the other name must match whole. The offsets are
    // read before either corner changes, so a throw keeps the old area.
    if (mode.find("fps") != std::string::npos || mode == "pseudovr_spiderman") {
        x = aoi_offset(_settings, kAoiOffsetXKey);
        y = aoi_offset(_settings, kAoiOffsetYKey);
    }
    _aoi_start = cv::Point(trunc_int(width_from_origin) + x, trunc_int(height_from_origin) + y);
    _aoi_end = cv::Point(trunc_int(_width - width_from_origin) + x, trunc_int(_height - height_from_origin) + y);
}

void AreaOfInterestElement::update_display(cv::Mat& image) {
    if (!_aoi_start || !_aoi_end) return;
    cv::rectangle(image, *_aoi_start, *_aoi_end, colour("blue"), 1);
}

}  // namespace gestrel
