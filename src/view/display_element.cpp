#include "view/display_element.hpp"

#include <algorithm>
#include <cmath>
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

namespace {

double frame_ratio(const cv::Mat& image) {
    if (image.cols <= 0 || image.rows <= 0) return 1.0;
    return std::max(1.0 / 3.0, std::min(image.cols / 640.0, image.rows / 480.0));
}

}  // namespace

cv::Point DisplayElement::frame_point(const cv::Mat& image, cv::Point at) {
    if (image.cols <= 0 || image.rows <= 0) return at;
    return {static_cast<int>(std::lround(at.x * image.cols / 640.0)),
            static_cast<int>(std::lround(at.y * image.rows / 480.0))};
}

double DisplayElement::frame_scale(const cv::Mat& image, double scale) { return scale * frame_ratio(image); }

int DisplayElement::frame_thickness(const cv::Mat& image, int thickness) {
    return std::max(1, static_cast<int>(std::lround(thickness * frame_ratio(image))));
}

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
    if (line_type != cv::LINE_AA) {
        const TextStamp& stamp = _stamp(text, origin, scale, thickness, line_type, image.size());
        if (!stamp.box.empty()) {
            cv::Mat region = image(stamp.box);
            region.setTo(outline, stamp.outline);
            region.setTo(colour, stamp.strokes);
            return;
        }
    }
    cv::putText(image, text, origin, _font, scale, outline, thickness + 2, line_type);
    cv::putText(image, text, origin, _font, scale, colour, thickness, line_type);
}

const DisplayElement::TextStamp& DisplayElement::_stamp(const std::string& text, cv::Point origin, double scale,
                                                        int thickness, int line_type, cv::Size image_size) const {
    for (const TextStamp& s : _stamps) {
        if (s.text == text && s.origin == origin && s.scale == scale && s.thickness == thickness &&
            s.line_type == line_type && (s.box.empty() || (s.box & cv::Rect({0, 0}, image_size)) == s.box)) {
            return s;
        }
    }
    constexpr std::size_t kStamps = 8;
    if (_stamps.size() < kStamps) _stamps.emplace_back();
    TextStamp& s = _stamps[_next_stamp++ % _stamps.size()];
    s = TextStamp{text, origin, scale, thickness, line_type, {}, {}, {}};
    // A box with room to spare around the text, cut to the image (whose edges cut the text as they
    // would the frame's); the masks are kept only when no stroke reaches one of the box's other edges
    // (nothing was cut off there).
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, _font, scale, thickness + 2, &baseline);
    const int margin = thickness + 8 + static_cast<int>(scale * 10);
    const cv::Rect image_box({0, 0}, image_size);
    const cv::Rect box = image_box & cv::Rect(origin.x - margin, origin.y - size.height - margin,
                                              size.width + 2 * margin, size.height + baseline + 2 * margin);
    if (box.width < 2 || box.height < 2) return s;
    cv::Mat outline = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::Mat strokes = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::putText(outline, text, origin - box.tl(), _font, scale, cv::Scalar(255), thickness + 2, line_type);
    cv::putText(strokes, text, origin - box.tl(), _font, scale, cv::Scalar(255), thickness, line_type);
    const auto touches_edge = [&](const cv::Mat& m) {
        return (box.y > 0 && cv::countNonZero(m.row(0)) > 0) ||
               (box.br().y < image_size.height && cv::countNonZero(m.row(m.rows - 1)) > 0) ||
               (box.x > 0 && cv::countNonZero(m.col(0)) > 0) ||
               (box.br().x < image_size.width && cv::countNonZero(m.col(m.cols - 1)) > 0);
    };
    if (touches_edge(outline) || touches_edge(strokes)) return s;
    s.box = box;
    s.outline = outline;
    s.strokes = strokes;
    return s;
}

}  // namespace gestrel
