#include "view/display_element.hpp"

#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"

namespace gestrel {

const ColourTable& default_colour_table() {
    static const ColourTable table{
        {"red", cv::Scalar(0, 0, 255)},           {"blue", cv::Scalar(255, 0, 0)},
        {"green", cv::Scalar(0, 255, 0)},         {"orange", cv::Scalar(0, 165, 255)},
        {"orange2", cv::Scalar(56, 159, 249)},    {"black", cv::Scalar(0, 0, 0)},
        {"white", cv::Scalar(255, 255, 255)},     {"gray", cv::Scalar(86, 86, 86)},
        {"lightGray", cv::Scalar(114, 114, 114)},
    };
    return table;
}

DisplayElement::DisplayElement() : _font(cv::FONT_HERSHEY_SIMPLEX), _colour_dict(default_colour_table()) {}

void DisplayElement::update(const Json&) { throw NotImplementedError(""); }

void DisplayElement::update_display(cv::Mat&) { throw NotImplementedError(""); }

const cv::Scalar& DisplayElement::colour(const std::string& name) const {
    auto it = _colour_dict.find(name);
    if (it == _colour_dict.end()) throw KeyError("'" + name + "'");
    return it->second;
}

}  // namespace gestrel

namespace gestrel {

void DisplayElement::draw_text(cv::Mat& image, const std::string& text, cv::Point origin, double scale,
                               const cv::Scalar& colour, int thickness, int line_type) const {
    const double luminance = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
    const cv::Scalar outline = luminance < 128 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
    cv::putText(image, text, origin, _font, scale, outline, thickness + 2, line_type);
    cv::putText(image, text, origin, _font, scale, colour, thickness, line_type);
}

}  // namespace gestrel
