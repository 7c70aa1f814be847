#pragma once
// Shared set-up of the tests that run the face models on recorded media.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "head_module/face_landmarks.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

inline std::filesystem::path head_model_file() {
    return source_data_dir() / "ml_models" / "head" / face::kShapeModelFile;
}

inline bool head_model_present() { return std::filesystem::exists(head_model_file()); }

#define GESTREL_REQUIRE_HEAD_MODEL()            \
    if (!::gestrel::test::head_model_present()) \
    GTEST_SKIP() << "face landmark model missing: " << ::gestrel::test::head_model_file() << " (run tools/setup.sh)"

inline std::filesystem::path head_fixture(const std::string& name) { return fixtures_dir() / "head" / name; }

// The image as the camera hands it out: BGR, mirrored.
inline cv::Mat mirrored_face_image(const std::string& name) {
    cv::Mat bgr = cv::imread(head_fixture(name).string());
    if (bgr.empty()) throw std::runtime_error("cannot read fixture " + name);
    cv::flip(bgr, bgr, 1);
    return bgr;
}

// Every frame (or every `step`-th, at most `max_frames`), mirrored.
inline std::vector<cv::Mat> mirrored_face_video(const std::string& name, int step = 1, int max_frames = 100000) {
    cv::VideoCapture cap(head_fixture(name).string());
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    for (int i = 0; cap.read(frame) && static_cast<int>(frames.size()) < max_frames; ++i) {
        if (i % step != 0) continue;
        cv::Mat mirrored;
        cv::flip(frame, mirrored, 1);
        frames.push_back(mirrored);
    }
    if (frames.empty()) throw std::runtime_error("cannot read fixture " + name);
    return frames;
}

}  // namespace gestrel::test
