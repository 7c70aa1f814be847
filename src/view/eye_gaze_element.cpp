/*
 * Draws a green arrow from the middle of each eye along the gaze direction. An update replaces all
 * four stored values, and their shape is checked only when arrows() turns them into pixel points.
 * One unusable value yields no arrows at all, never just one.
 */
#include "view/eye_gaze_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void EyeGazeElement::update(const Json& args) {
    UpdateArgs a(args, {}, {"headTl", "headBr", "landmarks", "gaze"});
    _headTl = a.has("headTl") ? *a.find("headTl") : Json();
    _headBr = a.has("headBr") ? *a.find("headBr") : Json();
    _landmarks = a.has("landmarks") ? *a.find("landmarks") : Json::array();
    _gaze = a.has("gaze") ? *a.find("gaze") : Json();
}

void EyeGazeElement::update_display(cv::Mat& image) {
    if (_headTl.is_null() || _headBr.is_null()) return;
    drawGaze(image);
}

std::optional<std::array<std::pair<cv::Point, cv::Point>, 2>> EyeGazeElement::arrows() const {
    const auto tl = json_pair(_headTl);
    const auto br = json_pair(_headBr);
    if (!tl || !br || !_landmarks.is_array() || _landmarks.size() < 4) return std::nullopt;
    if (!_gaze.is_array() || _gaze.size() < 2 || !_gaze[0].is_number() || !_gaze[1].is_number()) return std::nullopt;
    const double w = br->x - tl->x;
    const double h = br->y - tl->y;
    std::array<cv::Point2d, 4> p;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto lm = json_pair(_landmarks[k]);
        if (!lm) return std::nullopt;
        // Fractions of the box become frame pixels: in a box from (100, 100) to (300, 300), the
        // landmark (0.2, 0.4) lands on (140, 180).
        p[k] = {lm->x * w + tl->x, lm->y * h + tl->y};
    }
    // The two points of an eye are averaged before truncation, so (140, 180) and (180, 180) give
    // (160, 180).
    const cv::Point a(trunc_int((p[0].x + p[1].x) / 2), trunc_int((p[0].y + p[1].y) / 2));
    const cv::Point b(trunc_int((p[2].x + p[3].x) / 2), trunc_int((p[2].y + p[3].y) / 2));
    const double length = 0.4 * w;
    // Image y grows downwards, hence the minus sign. The arrow scales with the face box: at width
    // 200 the length is 80, and a gaze of (0.5, 0.25) moves the tip by (40, -20).
    const cv::Point d(trunc_int(_gaze[0].get<double>() * length), trunc_int(-_gaze[1].get<double>() * length));
    return std::array<std::pair<cv::Point, cv::Point>, 2>{{{a, a + d}, {b, b + d}}};
}

cv::Mat& EyeGazeElement::drawGaze(cv::Mat& image) const {
    if (const auto pair = arrows()) {
        for (const auto& [from, to] : *pair) cv::arrowedLine(image, from, to, cv::Scalar(0, 255, 0), 3);
    }
    return image;
}

}  // namespace gestrel
