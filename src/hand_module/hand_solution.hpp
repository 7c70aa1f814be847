#pragma once
// Hand tracking over a video stream: palm detection, a rotated crop per hand, the landmark model,
// handedness, and tracking regions carried to the next frame so that the palm detector runs only
// while fewer hands than the maximum are tracked. Handedness assumes a mirrored (selfie) image.
// While a hand is tracked, the search for more runs on a thread of its own after the frame's
// landmarks, in the gap before the next frame, which takes the hands it found; so at a camera's pace
// the frames of a tracked hand cost the landmark model alone. With no hand tracked the search runs
// within the frame and what it finds is followed at once.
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
    // Threads of each model's runtime (0 = all cores); the palm detector has a pool of its own and
    // runs on its thread alone when it searches in the background. At 30 fps with one hand tracked on
    // an idle 16-core virtual machine, 3 threads: 6.5-9 ms a frame (median) at 0.6-0.8 cores; 2:
    // 9-12.5 ms at 0.6-0.7; 4: 6.5-8 ms at 0.8-0.9 (bench/hand_module, BM_HandModuleAtCameraPace).
    // How long the machine takes to wake an idle core moves these by a few ms from hour to hour
    // (bench/nn, BM_PoolWorkerJoinAfterIdle).
    int num_threads = 3;
    // While fewer hands than the maximum are tracked, the palm detector looks for more on every n-th
    // frame only (1: every frame). A tracked hand that is lost is looked for again on the next frame.
    // The detector costs more than the landmark model, so searching on every frame doubles the work
    // of tracking one hand. With a hand tracked, a search's hands join a frame later: at 30 fps a
    // second hand is followed at most 100 ms after it comes into view.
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

    // The stages on their own, for tests and tools (not while process runs).
    std::vector<PalmDetection> detect_palms(const cv::Mat& rgb);  // image-relative, NMS applied, unclipped
    // Runs the landmark model on one region; false when the hand presence is not above the threshold
    // (the result is filled either way).
    bool landmarks_for(const cv::Mat& rgb, const NormalizedRect& roi, HandResult& result);

    nn::Interpreter& palm_model() { return *_palm; }
    nn::Interpreter& landmark_model() { return *_landmark; }

private:
    class PalmSearch;
    void _check_models() const;
    std::vector<PalmDetection> _find_palms(const cv::Mat& rgb);

    HandSolutionOptions _options;
    std::unique_ptr<nn::Interpreter> _palm;
    std::unique_ptr<nn::Interpreter> _landmark;
    std::vector<NormalizedRect> _previous;
    std::vector<HandResult> _results;
    cv::Mat _scratch;       // landmark crops
    cv::Mat _palm_scratch;  // palm crops
    cv::Mat _search_frame;  // the frame the search thread reads
    std::unique_ptr<PalmSearch> _search;
    bool _search_pending = false;
    std::size_t _palm_runs = 0;
    std::size_t _frames = 0;
    int _frames_since_search = 0;
    bool _search_now = true;  // the next frame runs the detector whatever the interval
};

}  // namespace gestrel::hand
