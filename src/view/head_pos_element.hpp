#pragma once
// Yaw, pitch and roll as outlined text in the top-left corner, and the three head axes drawn from the
// centre of the face box.
#include <optional>
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class HeadPosElement : public DisplayElement {
public:
    struct TextStyle {
        cv::Scalar color{255, 255, 255};
        double fontScale = 0.5;
        int thickness = 1;
        int fontFace = 0;  // FONT_HERSHEY_SIMPLEX
        std::optional<cv::Scalar> outline_color = cv::Scalar(0, 0, 0);
        double line_spacing = 1.5;
    };

    // update(headInfo = None, headTl = None, headBr = None): angles [yaw, pitch, roll] in degrees and
    // the face box corners; a left-out name goes back to None.
    void update(const Json& args) override;
    // Draws when both corners are set; corners that are not number pairs or fewer than three angles
    // draw nothing.
    void update_display(cv::Mat& image) override;
    cv::Mat& drawHeadPos(cv::Mat& image) const;

    // Multi-line text whose first line's top-left corner is `uv_top_left`; each line is drawn over an
    // outline three times as thick, the next line starting line_spacing heights lower.
    static cv::Mat& draw_text(cv::Mat& img, const std::string& text, cv::Point2d uv_top_left, const TextStyle& style);
    static cv::Mat& draw_text(cv::Mat& img, const std::string& text, cv::Point2d uv_top_left) {
        return draw_text(img, text, uv_top_left, TextStyle{});
    }
    // Centre of the face box and the ends of the red, green and blue axes, if the state can be drawn.
    struct Axes {
        cv::Point centre, red, green, blue;
    };
    std::optional<Axes> axes() const;

    // The text drawn for these angles, written as given ("30", "30.5").
    static std::string pose_text(const Json& yaw, const Json& pitch, const Json& roll);

private:
    Json _headInfo;
    Json _headTl;
    Json _headBr;
};

}  // namespace gestrel
