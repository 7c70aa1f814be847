#include "view/draw_fps_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void DrawFPSElement::update(const Json& args) {
    UpdateArgs a(args, {"fps"});
    if (a.is_none("fps")) return;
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
    draw_text(image, *_fps, {600, 470}, 0.7, cv::Scalar(0, 0, 0));
}

}  // namespace gestrel
