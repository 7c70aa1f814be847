// The facial points and the 3D nose point the eye chain takes from the 68-point face shape, on real
// faces (boxes from the face model's own detector; the network-found boxes are tested with the chain).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>

#include "eye_module/face_shape.hpp"
#include "head_module/head_media.hpp"

namespace gestrel::test {
namespace {

FaceResult face_record(const cv::Rect& box) {
    const std::vector<float> row = {0, 1, 1, 0, 0, 0, 0};
    FaceResult f(row);
    f.position = {static_cast<float>(box.x), static_cast<float>(box.y)};
    f.size = {static_cast<float>(box.width), static_cast<float>(box.height)};
    return f;
}

// The camera-oriented image (the eye chain un-mirrors the frame).
cv::Mat camera_image(const std::string& name) { return cv::imread(head_fixture(name).string()); }

TEST(EyeFaceMedia, FivePointsAreTheEyeCornersAndTheNoseTipInOrder) {
    GESTREL_REQUIRE_HEAD_MODEL();
    face::FaceLandmarker landmarker(head_model_file());
    for (const char* name :
         {"liveportrait_d19_man_mouth_open_surprised.jpg", "liveportrait_d9_woman_surprised_mouth_open.jpg"}) {
        const cv::Mat image = camera_image(name);
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        const auto found = landmarker.find_first(grey);
        ASSERT_TRUE(found) << name;
        FaceShape68 shape;
        for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = cv::Point2f(found->shape[i]);
        const FaceResult face = face_record(found->box);
        const LandMarkResult points = five_points(shape, face);
        const LandMarkResult::Point* p[5] = {&points.left_eye, &points.right_eye, &points.nose_tip,
                                             &points.left_lip_corner, &points.right_lip_corner};
        // Left to right across the image: the two corners of one eye, then of the other.
        EXPECT_LT((*p[0])[0], (*p[1])[0]) << name;
        EXPECT_LT((*p[1])[0], (*p[2])[0]) << name;
        EXPECT_LT((*p[2])[0], (*p[3])[0]) << name;
        // The eyes on one line, the nose tip below them and between the inner corners.
        EXPECT_NEAR((*p[0])[1], (*p[3])[1], 0.08) << name;
        EXPECT_GT((*p[4])[1], (*p[1])[1] + 0.1) << name;
        EXPECT_GT((*p[4])[0], (*p[1])[0]) << name;
        EXPECT_LT((*p[4])[0], (*p[2])[0]) << name;
        // Each eye's width (outer to inner corner) is about a fifth of the face box.
        EXPECT_GT((*p[1])[0] - (*p[0])[0], 0.1) << name;
        EXPECT_LT((*p[1])[0] - (*p[0])[0], 0.35) << name;
        // The points are fractions of the face box that sit on the face.
        for (const auto* q : p) {
            EXPECT_GT((*q)[0], 0.0);
            EXPECT_LT((*q)[0], 1.0);
            EXPECT_GT((*q)[1], 0.0);
            EXPECT_LT((*q)[1], 1.0);
        }
    }
}

TEST(EyeFaceMedia, NoseDepthIsPlausibleSteadyAndScalesWithDistance) {
    GESTREL_REQUIRE_HEAD_MODEL();
    face::FaceLandmarker landmarker(head_model_file());
    std::vector<double> depth, half_depth;
    for (const cv::Mat& mirrored : mirrored_face_video("liveportrait_d18_man_mouth_wide_open_480x480.mp4", 6, 30)) {
        cv::Mat image;
        cv::flip(mirrored, image, 1);
        // The same frame, and the frame at half size in the middle of an image of the same size: the
        // face is then twice as far from the same camera.
        cv::Mat half(image.size(), image.type(), cv::Scalar::all(0)), small;
        cv::resize(image, small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        small.copyTo(half(cv::Rect(image.cols / 4, image.rows / 4, small.cols, small.rows)));
        for (auto [img, out] : {std::pair{&image, &depth}, std::pair{&half, &half_depth}}) {
            cv::Mat grey;
            cv::cvtColor(*img, grey, cv::COLOR_BGR2GRAY);
            landmarker.reset_tracking();
            const auto found = landmarker.find_first(grey);
            if (!found) continue;
            FaceShape68 shape;
            for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = cv::Point2f(found->shape[i]);
            const std::vector<float> nose = face_nose3d(shape, img->size());
            ASSERT_EQ(nose.size(), 3u);
            out->push_back(-nose[0]);
            EXPECT_LT(std::abs(nose[1]), 6.0) << "the nose is near the middle of the image";
        }
    }
    ASSERT_GE(depth.size(), 20u);
    ASSERT_GE(half_depth.size(), 20u);
    const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
    const double m = mean(depth);
    double var = 0;
    for (double d : depth) var += (d - m) * (d - m);
    const double sd = std::sqrt(var / depth.size());
    // A selfie clip: the face fills half of the 480-pixel frame, about 20 cm from a camera of this
    // field of view (focal length 0.8 x width).
    EXPECT_GT(m, 12.0);
    EXPECT_LT(m, 40.0);
    EXPECT_LT(sd, 2.5) << "steady while the head stays";
    EXPECT_NEAR(mean(half_depth) / m, 2.0, 0.25);
}

}  // namespace
}  // namespace gestrel::test
