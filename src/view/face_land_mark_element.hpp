#pragma once
// One dot per face landmark, the landmarks given as fractions of the face box.
#include "view/display_element.hpp"

namespace gestrel {

class FaceLandMarkElement : public DisplayElement {
public:
    // update(landmarks = [], headTl = None, headBr = None); a left-out name goes back to its default.
    void update(const Json& args) override;
    // Draws when both corners are set; points that are not number pairs are skipped.
    void update_display(cv::Mat& image) override;
    cv::Mat& drawLandMarks(cv::Mat& image) const;

private:
    Json _landMarks = Json::array();
    Json _headTl;
    Json _headBr;
};

}  // namespace gestrel
