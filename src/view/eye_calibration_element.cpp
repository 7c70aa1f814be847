/*
 * Joins a text panel to the right of the camera frame while the element is visible. An update
 * parses the lines and drops the cached panel if they differ from the stored ones; the next draw
 * rebuilds the panel and later frames reuse it. The caller's image is replaced by a wider one.
 */
#include "view/eye_calibration_element.hpp"

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace gestrel {

void EyeCalibrationElement::update(const Json& args) {
    _visible = args.is_object() && args.value("visible", false);
    std::vector<Line> lines;
    if (_visible && args.contains("lines") && args["lines"].is_array()) {
        for (const Json& l : args["lines"]) {
            if (!l.is_array() || l.size() != 5 || !l[0].is_string() || !l[4].is_array() || l[4].size() != 3) continue;
            lines.push_back(Line{l[0].get<std::string>(), l[1].get<int>(), l[2].get<int>(), l[3].get<double>(),
                                 cv::Scalar(l[4][0].get<double>(), l[4][1].get<double>(), l[4][2].get<double>())});
        }
    }
    const auto same = [](const Line& a, const Line& b) {
        return a.text == b.text && a.x == b.x && a.y == b.y && a.scale == b.scale && a.colour == b.colour;
    };
    // Compared before _lines is overwritten; an empty panel is the signal to draw the text again.
    // Hiding the element empties the list, so a panel with text is dropped then too.
    if (!std::equal(lines.begin(), lines.end(), _lines.begin(), _lines.end(), same)) _panel.release();
    _lines = std::move(lines);
}

void EyeCalibrationElement::update_display(cv::Mat& image) {
    if (!_visible || image.empty()) return;
    // hconcat needs both halves to have the same type and row count, so a change of frame type
    // also rebuilds the panel.
    if (_panel.empty() || _panel_type != image.type()) {
        _panel.create(kPanelHeight, kPanelWidth, image.type());
        _panel.setTo(cv::Scalar::all(0));
        for (const Line& l : _lines) {
            cv::putText(_panel, l.text, cv::Point(l.x, l.y), cv::FONT_HERSHEY_SIMPLEX, l.scale, l.colour, 2,
                        cv::LINE_AA);
        }
        _panel_type = image.type();
    }
    cv::Mat frame = image;
    if (frame.rows != kPanelHeight) {
        const double scale = static_cast<double>(kPanelHeight) / frame.rows;
        // The width keeps the aspect ratio: 1280 x 720 becomes 853 x 480, and the joined picture
        // is 1493 wide.
        cv::resize(image, frame, cv::Size(std::max(1, cvRound(image.cols * scale)), kPanelHeight));
    }
    cv::Mat joined;
    cv::hconcat(frame, _panel, joined);
    image = joined;
}

}  // namespace gestrel
