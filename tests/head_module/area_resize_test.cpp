#include "head_module/area_resize.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "head_module/head_media.hpp"

namespace gestrel {
namespace {

cv::Mat opencv_area(const cv::Mat& src, cv::Size size) {
    cv::Mat out;
    cv::resize(src, out, size, 0, 0, cv::INTER_AREA);
    return out;
}

// OpenCV's bytes for the shrinks the face search makes (a face's box to 16 x 16, a window to the detector's
// scale, the whole image to 0.6) on camera frames of faces and on noise, for factors just above 1, large
// ones, whole factors and sizes that are no whole factor on one axis only.
TEST(AreaResize, GivesOpenCvsPixels) {
    std::vector<std::pair<std::string, cv::Mat>> images;
    int k = 0;
    for (const cv::Mat& frame : test::mirrored_face_video("liveportrait_d0_man_smile_eyes_512x512.mp4", 3, 20)) {
        cv::Mat grey, camera;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, camera, cv::Size(640, 480));  // the camera's size, as the module sees frames
        images.emplace_back("face frame " + std::to_string(k++), camera);
    }
    ASSERT_GE(images.size(), 2u) << "the face video of tests/fixtures/head";
    std::mt19937 rng(11);
    cv::Mat noise(480, 640, CV_8UC1);
    cv::randu(noise, 0, 256);
    images.emplace_back("noise", noise);
    std::uniform_int_distribution<int> side(1, 300);
    for (const auto& [what, image] : images) {
        std::vector<std::pair<cv::Rect, cv::Size>> cases = {
            {{0, 0, 640, 480}, {384, 288}}, {{100, 50, 301, 297}, {16, 16}}, {{3, 7, 250, 250}, {16, 16}},
            {{0, 0, 640, 480}, {639, 479}}, {{0, 0, 640, 480}, {320, 240}},  {{0, 0, 640, 480}, {320, 241}},
            {{200, 100, 17, 300}, {16, 1}}, {{0, 0, 640, 480}, {1, 1}},      {{41, 13, 333, 222}, {123, 87}},
            {{0, 0, 640, 480}, {640, 300}},
        };
        for (int i = 0; i < 20; ++i) {
            const cv::Size size(side(rng), side(rng));
            cases.push_back(
                {{5, 9, std::min(630, size.width + side(rng)), std::min(470, size.height + side(rng))}, size});
        }
        for (const auto& [rect, size] : cases) {
            SCOPED_TRACE(what + " " + ::testing::PrintToString(rect) + " to " + ::testing::PrintToString(size));
            const cv::Mat src = image(rect);
            const cv::Mat want = opencv_area(src, size);
            const cv::Mat got = face::resize_area(src, size);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(cv::countNonZero(got != want), 0);
        }
    }
}

TEST(AreaResize, RefusesWhatItCannotShrink) {
    EXPECT_THROW(face::resize_area(cv::Mat(), {4, 4}), ValueError);
    EXPECT_THROW(face::resize_area(cv::Mat(8, 8, CV_8UC3), {4, 4}), ValueError);
    EXPECT_THROW(face::resize_area(cv::Mat(8, 8, CV_8UC1), {0, 4}), ValueError);
}

}  // namespace
}  // namespace gestrel
