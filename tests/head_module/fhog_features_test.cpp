#include "head_module/fhog_features.hpp"

#include <dlib/image_transforms/fhog.h>
#include <dlib/image_transforms/image_pyramid.h>
#include <dlib/opencv/cv_image.h>
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "head_module/head_media.hpp"

namespace gestrel {
namespace {

// Grey 640 x 480 camera frames of a face, named by their place in the video.
std::vector<std::pair<std::string, cv::Mat>> camera_face_frames() {
    std::vector<std::pair<std::string, cv::Mat>> images;
    int k = 0;
    for (const cv::Mat& frame : test::mirrored_face_video("liveportrait_d0_man_smile_eyes_512x512.mp4", 3, 20)) {
        cv::Mat grey, camera;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, camera, cv::Size(640, 480));
        images.emplace_back("face frame " + std::to_string(k++), camera);
    }
    return images;
}

// The planes' floats differing from dlib's in their bits (a negative zero for a zero counts).
long differing_floats(const face::detail::FhogPlanes& got, const face::detail::FhogPlanes& want) {
    if (got.size() != want.size()) return -1;
    long differing = 0;
    for (unsigned long i = 0; i < got.size(); ++i) {
        if (got[i].nr() != want[i].nr() || got[i].nc() != want[i].nc()) return -1;
        for (long r = 0; r < got[i].nr(); ++r) {
            for (long c = 0; c < got[i].nc(); ++c) {
                differing += std::memcmp(&got[i][r][c], &want[i][r][c], sizeof(float)) != 0;
            }
        }
    }
    return differing;
}

// dlib's HOG features, bit for bit, on camera frames of a face (whole, and windows of them as the
// following search cuts them, starting on odd columns of the frame's rows), on the pyramid's smaller
// levels, on noise and flat images, for image widths that do and do not fill the 8- and 16-wide loops,
// sizes whose last cells are cut off or too few for any feature, the detector's cell of 8 and padding of
// 10 and other cells and paddings; the planes' padding as dlib leaves it. Written into planes that held
// other features before (of another size), as the detector's reused planes are. By the widest kernel the
// processor runs and by the AVX2 one.
TEST(FhogFeatures, GivesDlibsFloats) {
    std::vector<std::pair<std::string, cv::Mat>> images = camera_face_frames();
    ASSERT_GE(images.size(), 2u) << "the face video of tests/fixtures/head";
    std::mt19937 rng(5);
    cv::Mat noise(331, 517, CV_8UC1), flat(120, 97, CV_8UC1, cv::Scalar(77)), edges(90, 130, CV_8UC1);
    cv::randu(noise, 0, 256);
    for (int r = 0; r < edges.rows; ++r) {
        for (int c = 0; c < edges.cols; ++c) edges.at<unsigned char>(r, c) = ((r / 7 + c / 5) % 2) ? 255 : 0;
    }
    images.emplace_back("noise", noise);
    images.emplace_back("flat", flat);
    images.emplace_back("edges", edges);
    std::uniform_int_distribution<int> side(1, 200);
    face::detail::FhogPlanes got;
    for (const auto& [what, image] : images) {
        std::vector<cv::Rect> rects = {{0, 0, image.cols, image.rows},
                                       {1, 1, image.cols - 1, image.rows - 2},
                                       {3, 2, 81, 81},
                                       {5, 7, 88, 96},
                                       {0, 0, 17, 17},
                                       {9, 4, 24, 24},
                                       {0, 0, 23, 41},
                                       {2, 3, 40, 7},
                                       {11, 0, 15, 15},
                                       {1, 1, 3, 3}};
        for (int i = 0; i < 12; ++i) {
            const int w = std::min(side(rng), image.cols - 3), h = std::min(side(rng), image.rows - 3);
            rects.push_back({std::uniform_int_distribution<int>(0, image.cols - w)(rng),
                             std::uniform_int_distribution<int>(0, image.rows - h)(rng), w, h});
        }
        for (cv::Rect rect : rects) {
            rect &= cv::Rect(0, 0, image.cols, image.rows);
            const cv::Mat window = image(rect);
            for (const auto& [cell, rows_padding, cols_padding] :
                 {std::tuple{8, 10, 10}, std::tuple{8, 1, 1}, std::tuple{4, 3, 6}, std::tuple{2, 10, 10},
                  std::tuple{5, 7, 2}}) {
                SCOPED_TRACE(what + " " + ::testing::PrintToString(rect) + " cell " + std::to_string(cell) +
                             " padding " + std::to_string(rows_padding) + " x " + std::to_string(cols_padding));
                const dlib::cv_image<unsigned char> dimg(window);
                face::detail::FhogPlanes want;
                dlib::extract_fhog_features(dimg, want, cell, rows_padding, cols_padding);
                const face::detail::GreyView view{window.data, window.rows, window.cols,
                                                  static_cast<long>(window.step)};
                for (const auto kernel : {face::detail::FhogKernel::widest, face::detail::FhogKernel::avx2}) {
                    SCOPED_TRACE(kernel == face::detail::FhogKernel::avx2 ? "AVX2" : "widest");
                    if (!face::detail::extract_fhog(view, got, cell, rows_padding, cols_padding, kernel)) {
                        GTEST_SKIP() << "no AVX2 on this processor";
                    }
                    EXPECT_EQ(differing_floats(got, want), 0);
                }
            }
        }
    }
}

// dlib's pyramid levels, byte for byte: every level of the pyramid of camera frames of a face and of noise
// (each level made from the one above, as the detector makes them), windows of them starting on odd columns,
// and sizes from one pixel up, thin ones, ones whose last columns fall to the one-column loop and ones that
// fill the 16-wide vectors, into an image that held a level of another size before.
TEST(FhogFeatures, PyramidGivesDlibsPixels) {
    std::vector<std::pair<std::string, cv::Mat>> images = camera_face_frames();
    ASSERT_GE(images.size(), 2u) << "the face video of tests/fixtures/head";
    std::mt19937 rng(9);
    cv::Mat noise(333, 517, CV_8UC1);
    cv::randu(noise, 0, 256);
    images.emplace_back("noise", noise);
    std::vector<std::pair<std::string, cv::Mat>> cases;
    for (const auto& [what, image] : images) {
        cases.emplace_back(what, image);
        for (const cv::Rect& rect : std::vector<cv::Rect>{{1, 1, 301, 213},
                                                          {3, 5, 97, 96},
                                                          {7, 2, 1, 1},
                                                          {0, 0, 2, 2},
                                                          {5, 5, 1, 40},
                                                          {9, 9, 40, 1},
                                                          {2, 0, 3, 7},
                                                          {11, 3, 6, 6},
                                                          {0, 0, 25, 17},
                                                          {1, 2, 64, 33},
                                                          {0, 0, 81, 20}}) {
            cases.emplace_back(what + " " + ::testing::PrintToString(rect), image(rect));
        }
    }
    dlib::pyramid_down<6> pyr;
    dlib::array2d<unsigned char> got;
    for (const auto& [what, image] : cases) {
        dlib::array2d<unsigned char> level;
        dlib::assign_image(level, dlib::cv_image<unsigned char>(image));
        for (int l = 1; level.size() > 0 && l <= 14; ++l) {
            SCOPED_TRACE(what + " level " + std::to_string(l) + " from " + std::to_string(level.nc()) + " x " +
                         std::to_string(level.nr()));
            dlib::array2d<unsigned char> want;
            pyr(level, want);
            const face::detail::GreyView view{&level[0][0], level.nr(), level.nc(),
                                              static_cast<long>(dlib::width_step(level))};
            if (!face::detail::pyramid_down(view, got)) GTEST_SKIP() << "no AVX-512 on this processor";
            ASSERT_EQ(got.nr(), want.nr());
            ASSERT_EQ(got.nc(), want.nc());
            long differing = 0;
            for (long r = 0; r < want.nr(); ++r) {
                for (long c = 0; c < want.nc(); ++c) differing += got[r][c] != want[r][c];
            }
            EXPECT_EQ(differing, 0);
            dlib::swap(level, want);
        }
    }
}

// A cell of one pixel is dlib's other algorithm: left to it.
TEST(FhogFeatures, LeavesCellsOfOnePixelToDlib) {
    cv::Mat image(20, 20, CV_8UC1, cv::Scalar(3));
    face::detail::FhogPlanes hog;
    EXPECT_FALSE(face::detail::extract_fhog({image.data, 20, 20, 20}, hog, 1, 1, 1));
}

}  // namespace
}  // namespace gestrel
