/*
 * Draws the head angles as text and three axis lines from the centre of the face box. axes()
 * validates the stored JSON and computes the end points; drawHeadPos draws nothing unless that
 * succeeds, so the text and the lines appear together. The text goes through pose_text and then
 * draw_text, which splits it and places one line below the other.
 */
#include "view/head_pos_element.hpp"

#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "view/update_args.hpp"

namespace gestrel {

namespace {

// Splits at CR, LF or CR LF. Empty lines in the middle are kept, while a line break at the very
// end adds no extra line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty
            // line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next line.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

void HeadPosElement::update(const Json& args) {
    UpdateArgs a(args, {}, {"headInfo", "headTl", "headBr"});
    _headInfo = a.has("headInfo") ? *a.find("headInfo") : Json();
    _headTl = a.has("headTl") ? *a.find("headTl") : Json();
    _headBr = a.has("headBr") ? *a.find("headBr") : Json();
}

void HeadPosElement::update_display(cv::Mat& image) {
    if (_headTl.is_null() || _headBr.is_null()) return;
    drawHeadPos(image);
}

std::string HeadPosElement::pose_text(const Json& yaw, const Json& pitch, const Json& roll) {
    // The angles are written by the JSON serializer, so an integer stays "30" without decimals.
    // The final line break adds no fourth line when draw_text splits the text.
    return "yaw: " + yaw.dump() + " \r\n pitch: " + pitch.dump() + " \r\n roll: " + roll.dump() + " \r\n";
}

std::optional<HeadPosElement::Axes> HeadPosElement::axes() const {
    const auto tl = json_pair(_headTl);
    const auto br = json_pair(_headBr);
    if (!tl || !br || !_headInfo.is_array() || _headInfo.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        // Checking the angles here also lets drawHeadPos index _headInfo directly once axes() has
        // returned a value.
        if (!_headInfo[i].is_number()) return std::nullopt;
    }
    const double w = br->x - tl->x;
    const double h = br->y - tl->y;
    constexpr double pi = std::numbers::pi;
    const double yaw = _headInfo[0].get<double>();
    const double pitch = _headInfo[1].get<double>();
    const double roll = _headInfo[2].get<double>();
    const double sinY = std::sin((yaw * pi) / 180.0), cosY = std::cos((yaw * pi) / 180.0);
    const double sinP = std::sin((pitch * pi) / 180.0), cosP = std::cos((pitch * pi) / 180.0);
    const double sinR = std::sin((roll * pi) / 180.0), cosR = std::cos((roll * pi) / 180.0);
    const double L = 0.4 * w;
    const cv::Point c(trunc_int(tl->x + w / 2), trunc_int(tl->y + h / 2));
    // Each end point is a rotated unit axis projected onto the image and scaled by L, with y
    // downwards. For a box 200 wide L is 80: with all angles 0, red ends 80 to the right, green 80
    // up, and blue stays on the centre. At yaw 90 red shrinks to the centre and blue ends 80 to
    // the right.
    return Axes{c,
                {c.x + trunc_int(L * (cosR * cosY + sinY * sinP * sinR)), c.y + trunc_int(L * cosP * sinR)},
                {c.x + trunc_int(L * (cosR * sinY * sinP + cosY * sinR)), c.y - trunc_int(L * cosP * cosR)},
                {c.x + trunc_int(L * sinY * cosP), c.y + trunc_int(L * sinP)}};
}

cv::Mat& HeadPosElement::drawHeadPos(cv::Mat& image) const {
    const auto a = axes();
    if (!a) return image;
    draw_text(image, pose_text(_headInfo[0], _headInfo[1], _headInfo[2]), {0, 0});
    cv::line(image, a->centre, a->red, cv::Scalar(0, 0, 255), 2);
    cv::line(image, a->centre, a->green, cv::Scalar(0, 255, 0), 2);
    cv::line(image, a->centre, a->blue, cv::Scalar(255, 0, 0), 2);
    return image;
}

cv::Mat& HeadPosElement::draw_text(cv::Mat& img, const std::string& text, cv::Point2d uv_top_left,
                                   const TextStyle& style) {
    cv::Point2d p = uv_top_left;
    for (const std::string& line : split_lines(text)) {
        int baseline = 0;
        const double h = cv::getTextSize(line, style.fontFace, style.fontScale, style.thickness, &baseline).height;
        // putText takes the baseline's left end, so the text height is added to keep p the
        // top-left corner of the line.
        const cv::Point origin(trunc_int(p.x), trunc_int(p.y + h));
        if (style.outline_color) {
            // The outline goes first; drawn later, its thicker strokes would cover the text.
            cv::putText(img, line, origin, style.fontFace, style.fontScale, *style.outline_color, style.thickness * 3,
                        cv::LINE_AA);
        }
        cv::putText(img, line, origin, style.fontFace, style.fontScale, style.color, style.thickness, cv::LINE_AA);
        p.y += h * style.line_spacing;
    }
    return img;
}

}  // namespace gestrel
