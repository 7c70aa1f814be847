#pragma once
// "Camera Switch Mode On" and the current camera index while the user chooses a camera.
#include <optional>
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class ChangeCameraElement : public DisplayElement {
public:
    // update(display, index[, missing]): a flag and an integer, both required; no value keeps the stored
    // one. `missing`: a camera number that has no camera, said on screen; no value says nothing.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    // Black outline (thickness 2) under white text (thickness 1), on one line.
    void draw_outlined_text(cv::Mat& image, const std::string& text, cv::Point position, double scale) const;

private:
    bool _display = false;
    std::optional<std::string> _current_camera;
    std::optional<long long> _missing;
};

}  // namespace gestrel
