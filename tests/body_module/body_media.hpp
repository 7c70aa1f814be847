/*
 * Finds the pose model files and recorded fixtures on disk, reads images and clips through OpenCV,
 * and builds a pose solution from those models. A test can skip itself when a model file is
 * absent, then load its media. The readers throw on unreadable media, so a test never runs on zero
 * frames.
 */
#pragma once
// Shared set-up of the tests that run the real pose models on recorded media.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "body_module/pose_solution.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

inline std::filesystem::path body_models_dir() { return source_data_dir() / "ml_models" / "body"; }

inline bool body_models_present() {
    return std::filesystem::exists(body_models_dir() / "pose_detection.tflite") &&
           std::filesystem::exists(body_models_dir() / "pose_landmark_full.tflite");
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a void test body or
// SetUp; in a helper it would end only the helper.
#define GESTREL_REQUIRE_BODY_MODELS()            \
    if (!::gestrel::test::body_models_present()) \
    GTEST_SKIP() << "body models missing under " << ::gestrel::test::body_models_dir() << " (run tools/fetch_models.sh)"

inline std::filesystem::path body_fixture(const std::string& name) { return fixtures_dir() / "body" / name; }

inline cv::Mat body_image(const std::string& name) {
    // imread reports failure by an empty image, not an exception.
    cv::Mat bgr = cv::imread(body_fixture(name).string());
    if (bgr.empty()) throw std::runtime_error("cannot read fixture " + name);
    return bgr;
}

// BGR frames of a clip, as recorded (not mirrored); at most `limit` frames.
inline std::vector<cv::Mat> body_video(const std::string& name, std::size_t limit = 100000) {
    cv::VideoCapture cap(body_fixture(name).string());
    std::vector<cv::Mat> frames;
    // The decoder may reuse this buffer, so the loop stores clones; plain copies would share
    // pixels.
    cv::Mat frame;
    while (frames.size() < limit && cap.read(frame)) frames.push_back(frame.clone());
    // An unopenable clip fails its first read and lands here, as does a limit of 0.
    if (frames.empty()) throw std::runtime_error("cannot read fixture " + name);
    return frames;
}

inline cv::Mat bgr_to_rgb(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

inline std::unique_ptr<body::PoseSolution> make_pose_solution(bool static_image_mode = false, bool smooth = true) {
    body::PoseSolutionOptions o;
    o.min_detection_confidence = 0.6;
    o.min_tracking_confidence = 0.6;
    o.static_image_mode = static_image_mode;
    o.smooth_landmarks = smooth;
    o.num_threads = 1;  // tests share the machine; one thread keeps them steady
    return std::make_unique<body::PoseSolution>(o, body_models_dir());
}

}  // namespace gestrel::test
