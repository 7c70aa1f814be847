/*
 * Draws one line of text naming the calibrated nose range: update stores the direction, and each
 * display cycle words it anew, drawing nothing for "none".
 */
#include "view/nose_bound_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void NoseBoundElement::update(const Json& args) {
    UpdateArgs a(args, {"direction"});
    _direction = a.text("direction");
}

void NoseBoundElement::update_display(cv::Mat& image) {
    if (_direction == "none") return;
    if (_direction == "right" || _direction == "left") {
        _presented_text = _direction + " range is calibrated";
    } else {
        _presented_text = "Both ranges calibrated";
    }
    draw_kept_text(image, _presented_text, frame_point(image, {10, 440}), frame_scale(image, 0.7), colour("white"));
}

}  // namespace gestrel
