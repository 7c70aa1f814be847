/*
 * Stores two corners as raw JSON on update and draws a green rectangle between them, reading the
 * numbers only at draw time.
 */
#include "view/face_box_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void FaceBoxElement::update(const Json& args) {
    UpdateArgs a(args, {}, {"tl", "br"});
    _startPos = a.has("tl") ? *a.find("tl") : Json();
    _endPos = a.has("br") ? *a.find("br") : Json();
}

void FaceBoxElement::update_display(cv::Mat& image) {
    if (_startPos.is_null() || _endPos.is_null()) return;
    drawBox(image);
}

cv::Mat& FaceBoxElement::drawBox(cv::Mat& image) const {
    const auto start = json_pair(_startPos);
    const auto end = json_pair(_endPos);
    // The null test in update_display lets other malformed corners through; they end here with the
    // image untouched.
    if (!start || !end) return image;
    cv::rectangle(image, cv::Point(trunc_int(start->x), trunc_int(start->y)),
                  cv::Point(trunc_int(end->x), trunc_int(end->y)), colour("green"), 2);
    return image;
}

}  // namespace gestrel
