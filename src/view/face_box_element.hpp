#pragma once
// A face rectangle between two corners in frame pixels.
#include "view/display_element.hpp"

namespace gestrel {

class FaceBoxElement : public DisplayElement {
public:
    // update(tl = None, br = None): corners [x, y]; a left-out corner goes back to None.
    void update(const Json& args) override;
    // Draws only when both corners are pairs of numbers.
    void update_display(cv::Mat& image) override;
    cv::Mat& drawBox(cv::Mat& image) const;

private:
    Json _startPos;
    Json _endPos;
};

}  // namespace gestrel
