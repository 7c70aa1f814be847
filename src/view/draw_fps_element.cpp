/*
 * Keeps the last frame rate as text and draws it right-aligned near the bottom corner; nothing is
 * drawn before the first value.
 */
#include "view/draw_fps_element.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void DrawFPSElement::update(const Json& args) {
    UpdateArgs a(args, {"fps"});
    if (a.is_none("fps")) return;
    // A string is kept as given, while a number becomes its JSON text, so 30 shows as "30 fps".
    const Json& v = *a.find("fps");
    if (v.is_string()) {
        _fps = v.get<std::string>();
    } else if (v.is_number()) {
        _fps = v.dump();
    } else {
        a.fail("fps", "a text");
    }
}

void DrawFPSElement::update_display(cv::Mat& image) {
    if (!_fps) return;
    // Labelled, and kept inside the bottom-right corner whatever the frame's size and the number's width.
    const std::string text = *_fps + " fps";
    const double scale = frame_scale(image, 0.7);
    int baseline = 0;
    // A text 100 wide on a 640 by 480 frame starts at 630 - 100 = 530.
    const int width = cv::getTextSize(text, _font, scale, 1, &baseline).width;
    const cv::Point corner = frame_point(image, {630, 470});
    draw_kept_text(image, text, {std::max(0, corner.x - width), corner.y}, scale, cv::Scalar(0, 0, 0));
}

}  // namespace gestrel
