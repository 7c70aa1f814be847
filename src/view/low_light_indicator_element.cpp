/*
 * Measures the mean grey level of each frame and writes a two-line warning on it when the level is
 * below a configured threshold. Both settings are read once in the constructor, so a later change
 * needs a new element. With the indicator switched off, no brightness is computed.
 */
#include "view/low_light_indicator_element.hpp"

#include <opencv2/imgproc.hpp>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "view/update_args.hpp"

namespace gestrel {

LowLightIndicatorElement::LowLightIndicatorElement(const SettingsReader& settings) {
    _check_low_light = json_truth(settings("general/view/low_light_indicator_on"));
    const char* const key = "general/view/brightness_threshold";
    _min_brightness = checked_number(settings(key), get_data_path() / "config.json", key, 0, 255);
}

// There is no state to set; the temporary only checks the arguments against an empty list of
// names.
void LowLightIndicatorElement::update(const Json& args) { UpdateArgs(args, {}); }

double LowLightIndicatorElement::brightness(const cv::Mat& image) {
    cv::Mat grey;
    return brightness(image, grey);
}

// The caller supplies the grey buffer so that it can be reused: cvtColor allocates only when the
// size or type changes. update_display passes _grey for this reason.
double LowLightIndicatorElement::brightness(const cv::Mat& image, cv::Mat& grey) {
    // Channel order as stored: the red weight falls on the first (blue) channel.
    cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    // The result lies between 0 and 255 for 8-bit frames. A pure blue BGR frame (255, 0, 0) gives
    // about 76, because blue gets the weight 0.299 here.
    return cv::mean(grey)[0];
}

void LowLightIndicatorElement::update_display(cv::Mat& image) {
    if (!_check_low_light) return;
    // The comparison is strict: a frame exactly at the threshold gets no warning, and a threshold
    // of 0 never warns.
    if (brightness(image, _grey) < _min_brightness) {
        const cv::Scalar white(255, 255, 255);
        const double scale = frame_scale(image, 0.6);
        const int thickness = frame_thickness(image, 1);
        draw_kept_texts(image, {{"Your camera may be disconnected", frame_point(image, {160, 230}), scale, white,
                                 thickness, cv::LINE_AA},
                                {"Or there is not enough light where you are", frame_point(image, {130, 255}), scale,
                                 white, thickness, cv::LINE_AA}});
    }
}

}  // namespace gestrel
