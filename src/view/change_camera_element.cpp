/*
 * Shows the camera choice on the preview: update() stores flag, index and missing number, and
 * update_display() writes them as outlined lines placed for a 640 by 480 frame.
 */
#include "view/change_camera_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void ChangeCameraElement::update(const Json& args) {
    // Every argument is read into a local before the members change, so a bad one leaves the shown
    // state whole.
    UpdateArgs a(args, {"display", "index"}, {"missing"});
    const bool display = a.is_none("display") ? _display : a.flag("display");
    std::optional<std::string> index = _current_camera;
    if (!a.is_none("index")) index = std::to_string(a.integer("index"));
    const std::optional<long long> missing = a.is_none("missing") ? std::nullopt : std::optional(a.integer("missing"));
    _display = display;
    _current_camera = std::move(index);
    _missing = missing;
}

void ChangeCameraElement::update_display(cv::Mat& image) {
    // This notice does not depend on the display flag, so it shows outside switch mode too.
    if (_missing) draw_outlined_text(image, "No camera at number " + std::to_string(*_missing), {30, 425}, 0.8);
    if (!_display || !_current_camera) return;
    draw_outlined_text(image, "Camera Switch Mode On", {30, 375}, 1.0);
    draw_outlined_text(image, "Current Camera: " + *_current_camera, {30, 400}, 0.8);
}

void ChangeCameraElement::draw_outlined_text(cv::Mat& image, const std::string& text, cv::Point position,
                                             double scale) const {
    const cv::Point at = frame_point(image, position);
    const double size = frame_scale(image, scale);
    // The order matters: the thicker black part goes first, or it would cover the white one.
    draw_kept_texts(image, {{text, at, size, cv::Scalar(0, 0, 0), frame_thickness(image, 2), cv::LINE_AA},
                            {text, at, size, cv::Scalar(255, 255, 255), frame_thickness(image, 1), cv::LINE_AA}});
}

}  // namespace gestrel
