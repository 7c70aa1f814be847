/*
 * Turns fractions of the configured frame size into pixels and draws a box with a line from its
 * centre to the nose point. update converts and checks its arguments before it stores them, so a
 * rejected call leaves the previous state. update_display needs both a centre and a size and
 * otherwise draws nothing.
 */
#include "view/nose_box_element.hpp"

#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"
#include "view/update_args.hpp"

namespace gestrel {

NoseBoxElement::NoseBoxElement(int height, int width) : _height(height), _width(width) {}

void NoseBoxElement::update(const Json& args) {
    UpdateArgs a(args, {"nose_box_size", "nose_point", "nose_box_centre"});
    std::optional<cv::Point2d> point;
    std::optional<double> size;
    std::optional<cv::Point2d> centre;
    if (!a.is_none("nose_point")) point = a.pair("nose_point");
    if (!a.is_none("nose_box_size")) size = a.number("nose_box_size");
    if (!a.is_none("nose_box_centre")) centre = a.pair("nose_box_centre");
    if (centre && !size) throw TypeError("update() argument 'nose_box_size' must be a number when a centre is given");

    if (point) _nose_point = cv::Point(trunc_int(point->x * _width), trunc_int(point->y * _height));
    // Unlike the nose point, a null size or centre is stored, which hides the box until a later
    // update gives both.
    _nose_box_size = size;
    nose_box_centre = centre;
}

cv::Point NoseBoxElement::centre_pixels() const {
    if (!nose_box_centre) return {};
    return {trunc_int(_width * nose_box_centre->x), trunc_int(_height * nose_box_centre->y)};
}

void NoseBoxElement::update_display(cv::Mat& image) {
    if (!nose_box_centre || !_nose_box_size) return;
    const double s = *_nose_box_size;
    // Width 640, height 480, centre (0.5, 0.5) and size 0.125 give the corners (240, 180) and
    // (400, 300).
    const double height_from_origin = _height * (nose_box_centre->y - s);
    const double width_from_origin = _width * (nose_box_centre->x - s);
    _nose_box_start = cv::Point(trunc_int(width_from_origin), trunc_int(height_from_origin));
    _nose_box_end =
        cv::Point(trunc_int(width_from_origin + 2 * s * _width), trunc_int(height_from_origin + 2 * s * _height));
    cv::rectangle(image, *_nose_box_start, *_nose_box_end, colour("blue"), 2);
    if (_nose_point) {
        cv::line(image, centre_pixels(), *_nose_point, colour("green"), 1);
        cv::circle(image, *_nose_point, 5, colour("red"), -1);
    }
}

}  // namespace gestrel
