#include "eye_module/face_shape.hpp"

#include <cmath>
#include <opencv2/calib3d.hpp>

namespace gestrel {

LandMarkResult five_points(const FaceShape68& shape, const FaceResult& face) {
    std::vector<LandMarkResult::Point> points;
    for (const int i : kFivePointIndexes) {
        const float fx = face.size[0] > 0 ? (shape[i].x - face.position[0]) / face.size[0] : 0.0f;
        const float fy = face.size[1] > 0 ? (shape[i].y - face.position[1]) / face.size[1] : 0.0f;
        points.push_back({fx, fy});
    }
    return LandMarkResult(std::move(points));
}

namespace {

// A generic adult face in centimetres, origin at the nose tip, x to the image's right, y down, z away
// from the camera (the OpenCV camera axes for a face looking at the camera), for the dlib points listed.
struct ModelPoint {
    int index;
    cv::Point3d p;
};
const std::vector<ModelPoint>& face_model() {
    static const std::vector<ModelPoint> model = {
        {30, {0.0, 0.0, 0.0}},                            // nose tip
        {27, {0.0, -4.5, 2.2}},                           // top of the nose bridge
        {33, {0.0, 1.4, 1.1}},                            // below the nose
        {31, {-1.3, 1.1, 1.5}},                           // nostril wings
        {35, {1.3, 1.1, 1.5}},  {36, {-4.4, -3.5, 3.1}},  // outer eye corners
        {45, {4.4, -3.5, 3.1}}, {39, {-1.5, -3.4, 2.4}},  // inner eye corners
        {42, {1.5, -3.4, 2.4}}, {48, {-2.5, 3.6, 2.4}},   // mouth corners
        {54, {2.5, 3.6, 2.4}},  {51, {0.0, 2.9, 1.3}},    // upper lip
        {57, {0.0, 4.6, 1.6}},                            // lower lip
        {8, {0.0, 7.0, 2.6}},                             // chin
        {0, {-7.0, -2.8, 9.0}},                           // face outline at the ears
        {16, {7.0, -2.8, 9.0}},
    };
    return model;
}

}  // namespace

std::optional<cv::Point3d> face_nose_point(const FaceShape68& shape, cv::Size image_size) {
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (const ModelPoint& m : face_model()) {
        object.push_back(m.p);
        image.emplace_back(shape[m.index].x, shape[m.index].y);
    }
    const double f = 0.8 * image_size.width;
    const cv::Matx33d camera(f, 0, image_size.width / 2.0, 0, f, image_size.height / 2.0, 0, 0, 1);
    cv::Mat rvec, tvec;
    // Start from a face straight ahead at arm's length, so the iteration cannot settle behind the camera.
    rvec = cv::Mat::zeros(3, 1, CV_64F);
    tvec = (cv::Mat_<double>(3, 1) << 0, 0, 60);
    if (!cv::solvePnP(object, image, camera, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE)) {
        return std::nullopt;
    }
    const cv::Point3d t(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    if (!std::isfinite(t.x) || !std::isfinite(t.y) || !(t.z > 0)) return std::nullopt;
    return t;
}

std::vector<float> face_nose3d(const FaceShape68& shape, cv::Size image_size) {
    const auto p = face_nose_point(shape, image_size);
    if (!p) return {};
    return {static_cast<float>(-p->z), static_cast<float>(p->x), static_cast<float>(-p->y)};
}

}  // namespace gestrel
