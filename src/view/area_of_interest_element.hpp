#pragma once
// Outlines the part of the camera image that the hand pointer maps onto the monitor.
#include <optional>

#include "view/display_element.hpp"

namespace gestrel {

class AreaOfInterestElement : public DisplayElement {
public:
    // `current_mode` names the mode now active (given by the mode controller); the fps and
    // "pseudovr_spiderman" modes shift the area by "events/fps_mode_keys/aoi_coordinates/x|y".
    AreaOfInterestElement(int height, int width, SettingsReader settings, ModeSource current_mode);
    // The offsets it reads in the first-person modes; ValueError naming the settings file and key path.
    static void check_settings(const SettingsReader& settings);

    // update(width_spacing = None, height_spacing = None): fractions of the frame the area covers,
    // both or neither; neither hides the area.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::optional<cv::Point>& aoi_start() const { return _aoi_start; }
    const std::optional<cv::Point>& aoi_end() const { return _aoi_end; }

private:
    std::optional<cv::Point> _aoi_start;
    std::optional<cv::Point> _aoi_end;
    int _height;
    int _width;
    SettingsReader _settings;
    ModeSource _current_mode;
};

}  // namespace gestrel
