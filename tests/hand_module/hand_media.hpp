/*
 * Finds the hand model files and recorded fixtures on disk, decodes the media into mirrored BGR
 * frames and builds a HandSolution with a fixed main thread count. A test first invokes
 * GESTREL_REQUIRE_HAND_MODELS, then loads its frames, passing them through to_rgb where RGB order
 * is needed. A fixture that yields no pixels throws, so a wrong name cannot pass as a clip without
 * hands.
 */
#pragma once
// Shared set-up of the tests that run the real hand models on recorded media.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "hand_module/hand_solution.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

inline std::filesystem::path hand_models_dir() { return source_data_dir() / "ml_models" / "hand"; }

inline bool hand_models_present() {
    return std::filesystem::exists(hand_models_dir() / "palm_detection_full.tflite") &&
           std::filesystem::exists(hand_models_dir() / "hand_landmark_full.tflite");
}

// GTEST_SKIP returns from the function it stands in, so use this directly in a test body; inside a
// helper only the helper would end.
#define GESTREL_REQUIRE_HAND_MODELS()            \
    if (!::gestrel::test::hand_models_present()) \
    GTEST_SKIP() << "hand models missing under " << ::gestrel::test::hand_models_dir() << " (run tools/fetch_models.sh)"

inline std::filesystem::path hand_fixture(const std::string& name) { return fixtures_dir() / "hand" / name; }

// The image as the camera hands it out: BGR, mirrored.
inline cv::Mat mirrored_image(const std::string& name) {
    // imread reports a missing or undecodable file by an empty Mat, not by an exception.
    cv::Mat bgr = cv::imread(hand_fixture(name).string());
    if (bgr.empty()) throw std::runtime_error("cannot read fixture " + name);
    cv::flip(bgr, bgr, 1);
    return bgr;
}

inline std::vector<cv::Mat> mirrored_video(const std::string& name) {
    cv::VideoCapture cap(hand_fixture(name).string());
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (cap.read(frame)) {
        // A new Mat for each frame: copies of a Mat share their pixels, so reusing one would make
        // every stored frame show the last.
        cv::Mat mirrored;
        cv::flip(frame, mirrored, 1);
        frames.push_back(mirrored);
    }
    if (frames.empty()) throw std::runtime_error("cannot read fixture " + name);
    return frames;
}

inline cv::Mat to_rgb(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

inline std::unique_ptr<hand::HandSolution> make_solution(
    int max_num_hands = 2, bool static_image_mode = false,
    int lone_hand_threads = hand::HandSolutionOptions{}.lone_hand_threads,
    int lone_search_threads = hand::HandSolutionOptions{}.lone_search_threads) {
    hand::HandSolutionOptions o;
    o.max_num_hands = max_num_hands;
    o.static_image_mode = static_image_mode;
    o.num_threads = 1;  // tests share the machine; one thread keeps them steady
    o.lone_hand_threads = lone_hand_threads;
    o.lone_search_threads = lone_search_threads;
    return std::make_unique<hand::HandSolution>(o, hand_models_dir());
}

}  // namespace gestrel::test
