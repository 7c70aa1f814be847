#pragma once
// Hand tracking over a video stream: palm detection, a rotated crop per hand, the landmark model,
// handedness, and tracking regions carried to the next frame so that the palm detector runs only
// while fewer hands than the maximum are tracked. Handedness assumes a mirrored (selfie) image.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "hand_module/hand_geometry.hpp"

namespace gestrel::nn {
class Interpreter;
}

namespace gestrel::hand {

struct HandSolutionOptions {
    double min_detection_confidence = 0.5;
    double min_tracking_confidence = 0.5;
    int max_num_hands = 2;
    bool static_image_mode = false;
    // Model runtime threads (0 = all cores). Two by default: every operator waits for all workers, so
    // as soon as other work holds the cores a wider pool collapses. At 30 fps with one hand tracked on
    // a 16-core machine at load 60-76, 2 threads kept 0.85-0.94 cores busy at 12-14 ms a frame, 4
    // threads 2.0-2.4 cores at 23-160 ms; on an idle machine 4 threads save ~2 ms a frame
    // (bench/hand_module, BM_HandModuleAtCameraPace and BM_HandModuleFrame).
    int num_threads = 2;
    // While fewer hands than the maximum are tracked, the palm detector looks for more on every n-th
    // frame only (1: every frame). A tracked hand that is lost is looked for again on the next frame.
    // Three frames is 100 ms at 30 fps; the detector costs more than the landmark model, so searching
    // on every frame doubles the work of tracking one hand.
    int palm_search_interval = 3;
};

struct HandResult {
    std::string label;             // "Left" or "Right"
    float handedness_score = 0.f;  // score of the label, at least 0.5
    float presence = 0.f;
    Landmarks landmarks{};        // normalised image coordinates, z relative to the wrist
    Landmarks world_landmarks{};  // metres, rotated by the region's angle
    NormalizedRect roi{};         // the region the landmarks were found in
};

class HandSolution {
public:
    // Loads "palm_detection_full.tflite" and "hand_landmark_full.tflite" from `model_dir`.
    HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir);
    HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                 std::unique_ptr<nn::Interpreter> landmark_model);
    ~HandSolution();
    HandSolution(const HandSolution&) = delete;
    HandSolution& operator=(const HandSolution&) = delete;

    // One frame, 8-bit RGB (3 channels). Results in region order; valid until the next call.
    const std::vector<HandResult>& process(const cv::Mat& rgb);

    // Forgets the tracked regions; the next frame starts with detection.
    void reset();

    // The results of the latest process call.
    const std::vector<HandResult>& process_results() const { return _results; }
    const HandSolutionOptions& options() const { return _options; }
    std::size_t palm_detector_runs() const { return _palm_runs; }
    std::size_t frames() const { return _frames; }

    // The stages on their own, for tests and tools.
    std::vector<PalmDetection> detect_palms(const cv::Mat& rgb);  // image-relative, NMS applied, unclipped
    // Runs the landmark model on one region; false when the hand presence is not above the threshold
    // (the result is filled either way).
    bool landmarks_for(const cv::Mat& rgb, const NormalizedRect& roi, HandResult& result);

    nn::Interpreter& palm_model() { return *_palm; }
    nn::Interpreter& landmark_model() { return *_landmark; }

private:
    void _check_models() const;

    HandSolutionOptions _options;
    std::unique_ptr<nn::Interpreter> _palm;
    std::unique_ptr<nn::Interpreter> _landmark;
    std::vector<NormalizedRect> _previous;
    std::vector<HandResult> _results;
    cv::Mat _scratch;
    std::size_t _palm_runs = 0;
    std::size_t _frames = 0;
    int _frames_since_search = 0;
    bool _search_now = true;  // the next frame runs the detector whatever the interval
};

}  // namespace gestrel::hand
