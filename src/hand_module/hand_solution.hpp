#pragma once
// Hand tracking over a video stream: palm detection, a rotated crop per hand, the landmark model,
// handedness, and tracking regions carried to the next frame. While fewer hands than the maximum are
// tracked, the palm detector runs on the frame and the hands it finds are followed in that same
// frame; with every hand tracked it does not run. Handedness assumes a mirrored (selfie) image.
// The search beside a tracked hand is not paced: every third frame, once one hand had been alone for
// half a second, found a second palm coming up against the first up to six frames late (the paced
// frames' detections merged into the tracked hand).
//
// The work of a frame is spread over threads where it is independent: the palm detector runs on a
// thread of its own while the tracked hands' landmarks are computed, and goes on with the landmarks
// of the hands it finds while what is left of the tracked hands' runs; each hand has a landmark model
// of its own, so two hands are processed side by side. A hand the detector finds (which waits for the
// detector), and the one hand followed with at most one allowed, run on a model with more threads.
// The results are those of doing the same work one step after another.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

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
    // Threads of each model run (0 = all cores). The models of a frame already run side by side on
    // threads of their own (the palm detector beside the tracked hand, two hands beside each other),
    // so two threads each keep four cores busy. On four cores of a 16-vCPU AMD EPYC (the machine at
    // load 27, replays at 30 fps): one hand 9.3-9.6 ms model time per frame on one thread each, 7.7-9.2
    // on two (0.61 against 0.75 cores); two hands 10.0-10.6 against 8.2-8.6, p95 19 against 13.
    int num_threads = 2;
    // Threads of the landmark model for a lone hand: one hand the search finds (it runs after the
    // search while the frame waits, beside what is left of the tracked hands' landmarks), or the one
    // hand tracked while the search does not run (at most one hand). More threads shorten those
    // frames. Not above num_threads, or num_threads 0: it runs on the hands' models.
    // A frame where a hand joins, at load 8-10 on a 16-core virtual machine: 4 threads 33-46 ms, 2:
    // 35-47 ms, on the hands' models 42-54 ms (bench/hand_module, BM_HandJoins).
    int lone_hand_threads = 4;
    // Threads of the palm detector when no hand is tracked, so nothing runs beside it: the frames where
    // hands come into view wait for it before their landmarks. Not above num_threads, or num_threads 0:
    // it runs on the search's model. On four cores of a 16-vCPU AMD EPYC the palm model takes 4.6 ms on
    // two threads, 2.7 on four (bench/hand_module, BM_Stage).
    int lone_search_threads = 4;
    // While no hand is in view, the palm detector runs at most once in this many seconds of the
    // frames' time (0: on every frame). At 30 fps 0.09 s searches every third frame, so a hand coming
    // into view is found at most two frames (67 ms) later.
    double idle_search_period = 0.09;
    // The pace starts once no hand has been seen for this long (seconds): a hand that leaves the
    // view for a moment, or is lost to motion blur, is looked for on every frame meanwhile.
    double idle_search_delay = 1.0;
    // While paced, a picture unchanged beyond a camera's noise since the last search (IdleSearch::changed)
    // skips the search, unless that search ran this many seconds ago or more (0: no such check). An
    // empty room then costs a search every few seconds; anything coming into view changes the picture.
    double idle_still_interval = 2.0;
};

struct HandResult {
    std::string label;             // "Left" or "Right"
    float handedness_score = 0.f;  // score of the label, at least 0.5
    float presence = 0.f;
    Landmarks landmarks{};        // normalised image coordinates, z relative to the wrist
    Landmarks world_landmarks{};  // metres, rotated by the region's angle
    NormalizedRect roi{};         // the region the landmarks were found in
    // The same number for as long as the hand is followed from frame to frame; a new one for each hand
    // the palm detector finds.
    std::uint64_t track = 0;
};

class HandSolution {
public:
    // Loads "palm_detection_full.tflite" and "hand_landmark_full.tflite" from `model_dir`; one landmark
    // model per hand ("max_num_hands"), one for a lone hand ("lone_hand_threads") and a second palm
    // model for a search with no hand tracked ("lone_search_threads").
    HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir);
    // With models loaded elsewhere: the hands share the one landmark model and run one after another
    // (no model of its own for a lone hand or a lone search).
    HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                 std::unique_ptr<nn::Interpreter> landmark_model);
    ~HandSolution();
    HandSolution(const HandSolution&) = delete;
    HandSolution& operator=(const HandSolution&) = delete;

    // One frame, 8-bit with 3 channels in `order`. `time` (seconds, the frames' clock) paces the search
    // while no hand is in view; without it the detector runs on every such frame. Results in region
    // order; valid until the next call.
    const std::vector<HandResult>& process(const cv::Mat& image, ChannelOrder order = ChannelOrder::rgb,
                                           std::optional<double> time = std::nullopt);

    // Whether other modules' models run beside this solution's frames, on the same cores: a search with
    // no hand tracked then runs on the search's model (num_threads) rather than on lone_search_threads,
    // whose extra threads only take cores from them. The palms are the same either way. On four cores
    // of a 16-vCPU AMD EPYC in eye_grid (the eye and head modules beside, a face clip): the frames with
    // such a search had 8-11 involuntary context switches each on four threads, 2-3 on two, and the
    // model stage's p95 went from 7.3-8.1 to 7.0-7.6 ms (medians alike; two alternated rounds at load 1).
    void set_models_beside(bool beside) { _models_beside = beside; }

    // Forgets the tracked regions; the next frame starts with detection.
    void reset();

    // The results of the latest process call.
    const std::vector<HandResult>& process_results() const { return _results; }
    const HandSolutionOptions& options() const { return _options; }
    std::size_t palm_detector_runs() const { return _palm_runs; }
    std::size_t frames() const { return _frames; }
    // Paced searches skipped because the picture had not changed since the last one.
    std::size_t still_skips() const { return _still_skips; }
    // Landmark runs on the lone hand's model of its own (beside tracked hands included).
    std::size_t lone_hand_runs() const { return _lone_runs; }
    // Searches on the lone search's model of its own.
    std::size_t lone_search_runs() const { return _lone_search_runs; }
    // Landmark runs of hands the search found beside tracked ones, while the tracked hands' ran.
    std::size_t joined_beside_runs() const { return _joined_beside_runs; }

    // The stages on their own, for tests and tools (not while process runs).
    std::vector<PalmDetection> detect_palms(
        const cv::Mat& image, ChannelOrder order = ChannelOrder::rgb);  // image-relative, NMS applied, unclipped
    // Runs the landmark model on one region; false when the hand presence is not above the threshold
    // (the result is filled either way).
    bool landmarks_for(const cv::Mat& image, const NormalizedRect& roi, HandResult& result,
                       ChannelOrder order = ChannelOrder::rgb);

    nn::Interpreter& palm_model() { return *_palm; }
    nn::Interpreter& landmark_model() { return *_landmarks.front(); }
    // How many hands are processed side by side.
    std::size_t landmark_lanes() const { return _landmarks.size(); }

private:
    class Worker;
    HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir,
                 const std::vector<std::uint8_t>& palm_bytes);
    HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                 std::vector<std::unique_ptr<nn::Interpreter>> landmark_models,
                 std::unique_ptr<nn::Interpreter> lone_model, std::unique_ptr<nn::Interpreter> lone_palm_model);
    void _check_models() const;
    std::vector<PalmDetection> _find_palms(nn::Interpreter& model, const cv::Mat& image, ChannelOrder order);
    // `stage`: the name the landmark model's time is counted under.
    bool _landmarks_on(std::size_t lane, const cv::Mat& image, ChannelOrder order, const NormalizedRect& roi,
                       HandResult& result, const char* stage);
    bool _landmarks_with(nn::Interpreter& model, const cv::Mat& image, ChannelOrder order, const NormalizedRect& roi,
                         HandResult& result, const char* stage);
    // Landmarks for regions[i] into results[i], accepted[i]; spread over the lanes from `first_lane` on,
    // or one region that may take more threads (`alone`) on the lone hand's model.
    void _landmarks_side_by_side(const cv::Mat& image, ChannelOrder order, const std::vector<NormalizedRect>& regions,
                                 std::vector<HandResult>& results, std::vector<char>& accepted, bool alone,
                                 std::size_t first_lane, const char* stage);
    // The search's palms (when it ran; the first max_num_hands are kept) merged with the previous
    // frame's regions into _regions; the new ones into _new_rois.
    void _merge_found(const cv::Mat& image, std::vector<PalmDetection>& palms, bool searched);
    bool _search_due(bool nobody_tracked, const std::optional<double>& time, const cv::Mat& image);

    HandSolutionOptions _options;
    std::unique_ptr<nn::Interpreter> _palm;
    std::vector<std::unique_ptr<nn::Interpreter>> _landmarks;  // one per lane
    std::unique_ptr<nn::Interpreter> _lone;                    // more threads, for a lone hand
    std::unique_ptr<nn::Interpreter> _lone_palm;               // more threads, for a search with no hand tracked
    std::unique_ptr<Worker> _search_worker;                    // the search and its hands' landmarks
    std::vector<std::unique_ptr<Worker>> _lane_workers;        // lanes 1.. (lane 0 runs on the caller)
    std::vector<NormalizedRect> _previous;
    std::vector<std::uint64_t> _previous_tracks;  // the track of each previous region
    std::vector<std::uint64_t> _tracks_of_previous;
    std::uint64_t _tracks_started = 0;
    std::vector<HandResult> _results;
    // Per frame, kept to reuse their storage.
    std::vector<NormalizedRect> _tracked_rois, _new_rois, _detected;
    std::vector<AssociatedRect> _regions;  // this frame's, in the merge's order
    std::vector<int> _tracked_slot;        // per previous region, its place in _tracked_rois
    std::vector<HandResult> _tracked_results, _new_results;
    std::vector<char> _tracked_accepted, _new_accepted;
    std::size_t _palm_runs = 0;
    std::size_t _lone_runs = 0;
    std::size_t _lone_search_runs = 0;
    std::size_t _joined_beside_runs = 0;
    std::size_t _frames = 0;
    bool _hand_last_frame = false;            // the previous frame followed or found a hand
    std::optional<double> _last_hand;         // time of the latest frame that followed or found a hand
    std::optional<double> _last_idle_search;  // time of the latest search with no hand in view
    cv::Mat _idle_reference;                  // thumbnail of the picture of the latest paced search
    double _idle_reference_time = 0.0;
    std::size_t _still_skips = 0;
    bool _models_beside = false;  // set_models_beside
};

}  // namespace gestrel::hand
