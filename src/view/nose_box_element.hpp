#pragma once
// The nose box of head navigation, with a line from its centre to the current nose point.
#include <optional>

#include "view/display_element.hpp"

namespace gestrel {

class NoseBoxElement : public DisplayElement {
public:
    NoseBoxElement(int height, int width);

    // update(nose_box_size, nose_point, nose_box_centre): all required, each may be None. Size is half
    // the box side as a fraction of the frame, point and centre are fractions of the frame. A nose
    // point of None keeps the last one.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    const std::optional<cv::Point>& nose_point() const { return _nose_point; }
    const std::optional<cv::Point>& nose_box_start() const { return _nose_box_start; }
    const std::optional<cv::Point>& nose_box_end() const { return _nose_box_end; }
    // Centre of the box in pixels, where the line starts.
    cv::Point centre_pixels() const;

private:
    std::optional<cv::Point> _nose_box_start;
    std::optional<cv::Point> _nose_box_end;
    int _height;
    int _width;
    std::optional<cv::Point> _nose_point;
    std::optional<double> _nose_box_size;
    std::optional<cv::Point2d> nose_box_centre;
};

}  // namespace gestrel
