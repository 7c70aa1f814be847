/*
 * Draws a dot for each face landmark after mapping it from the face box to frame pixels. Updates
 * only store the JSON; drawing checks it, so one bad point costs one dot and not the whole set.
 */
#include "view/face_land_mark_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void FaceLandMarkElement::update(const Json& args) {
    UpdateArgs a(args, {}, {"landmarks", "headTl", "headBr"});
    _landMarks = a.has("landmarks") ? *a.find("landmarks") : Json::array();
    _headTl = a.has("headTl") ? *a.find("headTl") : Json();
    _headBr = a.has("headBr") ? *a.find("headBr") : Json();
}

void FaceLandMarkElement::update_display(cv::Mat& image) {
    if (_headTl.is_null() || _headBr.is_null()) return;
    drawLandMarks(image);
}

cv::Mat& FaceLandMarkElement::drawLandMarks(cv::Mat& image) const {
    const auto tl = json_pair(_headTl);
    const auto br = json_pair(_headBr);
    if (!tl || !br || !_landMarks.is_array()) return image;
    const double w = br->x - tl->x;
    const double h = br->y - tl->y;
    for (const Json& point : _landMarks) {
        const auto p = json_pair(point);
        if (!p) continue;
        // With a box from (100, 50) to (300, 250), the landmark (0.5, 0.25) is drawn at (200,
        // 100).
        cv::circle(image, cv::Point(trunc_int(tl->x + w * p->x), trunc_int(tl->y + h * p->y)), 2,
                   cv::Scalar(255, 255, 0), 4);
    }
    return image;
}

}  // namespace gestrel
