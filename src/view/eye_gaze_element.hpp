#pragma once
// One gaze arrow from the middle of each eye; landmarks 0-1 bound one eye and 2-3 the other, as
// fractions of the face box.
#include <array>
#include <optional>

#include "view/display_element.hpp"

namespace gestrel {

class EyeGazeElement : public DisplayElement {
public:
    // update(headTl = None, headBr = None, landmarks = [], gaze = None); a left-out name goes back to its
    // default. The gaze's y points upwards.
    void update(const Json& args) override;
    // Draws when both corners are set; fewer than four landmark points or two gaze numbers draw nothing.
    void update_display(cv::Mat& image) override;
    cv::Mat& drawGaze(cv::Mat& image) const;

    // The two arrows (start, end) for the stored state, if it can be drawn.
    std::optional<std::array<std::pair<cv::Point, cv::Point>, 2>> arrows() const;

private:
    Json _headTl;
    Json _headBr;
    Json _landmarks = Json::array();
    Json _gaze;
};

}  // namespace gestrel
