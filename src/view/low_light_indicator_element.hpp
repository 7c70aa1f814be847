#pragma once
// Warns when the camera image is too dark (or the camera delivers black frames).
#include "view/display_element.hpp"

namespace gestrel {

class LowLightIndicatorElement : public DisplayElement {
public:
    // Reads "general/view/low_light_indicator_on" and "general/view/brightness_threshold" once.
    explicit LowLightIndicatorElement(const SettingsReader& settings);

    // update(): takes no names.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    // Mean grey level of a BGR frame weighted as the warning measures it (0.299 on the first channel).
    static double brightness(const cv::Mat& image);
    // The same, with the grey picture in `grey` (kept from frame to frame, so made once).
    static double brightness(const cv::Mat& image, cv::Mat& grey);

private:
    cv::Mat _grey;
    bool _check_low_light;
    double _min_brightness;
};

}  // namespace gestrel
