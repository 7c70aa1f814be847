#pragma once
// Single-person body tracking over a video stream: pose detection on the letterboxed frame, a rotated
// region from the detection's hip-centre and body-size keypoints, the landmark model on that crop
// (presence, visibility, heatmap refinement), projection back into the image, and a tracking region
// from the two auxiliary landmarks so that the detector runs only while nobody is tracked. Landmarks
// are smoothed with One-Euro filters (visibility with a low-pass filter) as the frames arrive.
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "hand_module/hand_geometry.hpp"

namespace gestrel::nn {
class Interpreter;
}

namespace gestrel::body {

using hand::ChannelOrder;
using hand::NormalizedRect;
using hand::Point2;
// Box of the face; keypoints 0 hip centre, 1 full-body size and rotation, 2 shoulder centre,
// 3 upper-body size and rotation (4 to 6 unused).
using PoseDetection = hand::PalmDetection;

inline constexpr int kPoseDetectorInputSize = 224;
inline constexpr std::size_t kNumPoseAnchors = 2254;
inline constexpr int kPoseLandmarkInputSize = 256;
inline constexpr std::size_t kNumPoseLandmarks = 33;
inline constexpr std::size_t kNumModelLandmarks = 39;  // 33, two auxiliary, four unused
inline constexpr int kHeatmapSize = 64;

struct PoseLandmark {
    float x = 0.f;  // fraction of the image width
    float y = 0.f;  // fraction of the image height
    float z = 0.f;  // same scale as x, origin at the hips, smaller is closer
    float visibility = 0.f;
};
using PoseLandmarks = std::array<PoseLandmark, kNumPoseLandmarks>;
using AuxLandmarks = std::array<PoseLandmark, 2>;

struct PoseSolutionOptions {
    double min_detection_confidence = 0.5;
    double min_tracking_confidence = 0.5;
    bool static_image_mode = false;
    bool smooth_landmarks = true;
    // Model runtime threads (0 = all cores). On four cores of a 16-vCPU AMD EPYC (the machine at load
    // 27, replays at 30 fps) four threads ran the landmark model in 4.1-4.8 ms a frame against 5.8-5.9
    // on two, for 0.1 cores more.
    int num_threads = 4;
    // The detector, which runs only while nobody is tracked, on the calling thread alone: the workers
    // stay asleep, which spares the CPU they spend spinning around each run, for a slower search.
    bool search_on_one_thread = true;
    // While nobody is tracked the detector runs on every frame, as the pose graph does, until nobody has
    // been found for `idle_after_seconds`; from then on it runs at most once per `idle_detection_interval`
    // seconds, so a person who steps into view is found within that interval. 0 keeps every frame. At
    // 0.2 s a person stepping in after 5 s of a dark room was found up to 10 frames (0.33 s) later at a
    // camera's pace on a busy machine; while the picture stays still (below) a shorter interval costs
    // only the check.
    double idle_after_seconds = 2.0;
    double idle_detection_interval = 0.1;
    // While paced, a check that finds the picture as it was when the detector last ran (nobody came in:
    // no part of it changed beyond camera noise) skips the detector, unless it last ran
    // `idle_still_interval` seconds ago or more. 0 runs it at every check.
    double idle_still_interval = 2.0;
    // A search with nobody on the frame before, paced or before anybody was found since the start (the
    // first frame excepted), runs on a copy of the frame beside the wait for the next frame, whose
    // landmarks are taken in the region it found: the frames of nobody in view cost little, and a person
    // comes in one frame later. A person lost for a moment is searched for at once.
    bool search_beside_wait = false;
};

struct PoseResult {
    float presence = 0.f;
    PoseLandmarks landmarks{};  // smoothed when smoothing is on
    AuxLandmarks aux{};         // smoothed (always)
    NormalizedRect roi{};       // the region the landmarks were found in
};

// The One-Euro filter as the pose graph applies it: the derivative uses the previous raw value, scaled
// by `value_scale`; timestamps in seconds.
class OneEuroFilter {
public:
    OneEuroFilter(double min_cutoff, double beta, double derivate_cutoff)
        : _min_cutoff(min_cutoff), _beta(beta), _derivate_cutoff(derivate_cutoff) {}
    double apply(double timestamp, double value_scale, double value);
    void reset() { *this = OneEuroFilter(_min_cutoff, _beta, _derivate_cutoff); }

private:
    struct LowPass {
        bool initialized = false;
        double raw = 0.0;
        double stored = 0.0;
        double apply(double value, double alpha);
    };
    double _alpha(double cutoff) const;

    double _min_cutoff;
    double _beta;
    double _derivate_cutoff;
    double _frequency = 30.0;
    std::optional<double> _last_time;
    LowPass _x;
    LowPass _dx;
};

// Smooths a set of normalised landmarks in pixel units, one One-Euro filter per axis, and their
// visibility with a low-pass filter (alpha 0.1).
class LandmarkSmoother {
public:
    LandmarkSmoother(std::size_t count, double min_cutoff, double beta);
    // object_scale in pixels; below 1e-6 the values pass unchanged.
    void apply(PoseLandmark* landmarks, double timestamp, double object_scale, int image_width, int image_height);
    void reset();

private:
    std::vector<OneEuroFilter> _filters;  // x, y, z per landmark
    std::vector<std::optional<float>> _visibility;
};

class PoseSolution {
public:
    // Loads "pose_detection.tflite" and "pose_landmark_full.tflite" from `model_dir`.
    PoseSolution(const PoseSolutionOptions& options, const std::filesystem::path& model_dir);
    PoseSolution(const PoseSolutionOptions& options, std::unique_ptr<nn::Interpreter> detector,
                 std::unique_ptr<nn::Interpreter> landmark_model);
    ~PoseSolution();
    PoseSolution(const PoseSolution&) = delete;
    PoseSolution& operator=(const PoseSolution&) = delete;

    // One frame, 8-bit RGB, taken at `timestamp` seconds (strictly increasing for smoothing). The pose,
    // or nothing when nobody is found; valid until the next call.
    const std::optional<PoseResult>& process(const cv::Mat& rgb, double timestamp) {
        return process(rgb, ChannelOrder::rgb, timestamp);
    }
    // The same for an 8-bit image in either channel order (the models see the same values).
    const std::optional<PoseResult>& process(const cv::Mat& image, ChannelOrder order, double timestamp);

    // Forgets the tracked region, the filters and how long nobody has been seen; the next frame starts
    // with detection.
    void reset();

    const std::optional<PoseResult>& result() const { return _result; }
    const PoseSolutionOptions& options() const { return _options; }
    std::size_t detector_runs() const { return _detector_runs; }
    // Paced checks that skipped the detector because the picture had not changed.
    std::size_t still_skips() const { return _still_skips; }
    std::size_t frames() const { return _frames; }
    // True while the detector is paced (nobody found for `idle_after_seconds`).
    bool idle() const { return _idle; }
    // Waits until a search started beside the wait for the next frame has run (for tests).
    void wait_search() const;
    // Searches that ran beside the wait for the next frame.
    std::size_t searches_beside() const { return _searches_beside; }

    // The stages on their own, for tests and tools.
    // Image-relative, NMS applied.
    std::vector<PoseDetection> detect(const cv::Mat& image, ChannelOrder order = ChannelOrder::rgb);
    // Runs the landmark model on one region, unsmoothed; false when the presence is not above the
    // tracking threshold (the result is filled either way).
    bool landmarks_for(const cv::Mat& image, const NormalizedRect& roi, PoseResult& result,
                       ChannelOrder order = ChannelOrder::rgb);

    nn::Interpreter& detector_model() { return *_detector; }
    nn::Interpreter& landmark_model() { return *_landmark; }

private:
    PoseSolutionOptions _options;
    std::unique_ptr<nn::Interpreter> _detector;
    std::unique_ptr<nn::Interpreter> _landmark;
    std::optional<NormalizedRect> _previous;
    std::optional<PoseResult> _result;
    LandmarkSmoother _screen_smoother;
    LandmarkSmoother _aux_smoother;
    bool _detection_due(double timestamp);
    bool _still_since_last_run(const cv::Mat& image, double timestamp);
    void _lose_track();

    // Pacing of the detector while nobody is tracked: when somebody was last tracked (or the first
    // frame after a reset) and when the detector last ran.
    std::optional<double> _last_seen;
    std::optional<double> _last_detection;
    bool _idle = false;
    // The picture, much reduced, when the detector last ran while paced, and when that was.
    cv::Mat _idle_reference;
    cv::Mat _idle_thumbnail;
    double _idle_reference_time = 0.0;
    std::atomic<std::size_t> _detector_runs = 0;
    std::size_t _still_skips = 0;
    std::size_t _frames = 0;
    std::size_t _searches_beside = 0;
    bool _person_before = true;  // the frame before had a person (the first frame searches itself)
    bool _person_ever = false;   // somebody was found since the start or the reset
    cv::Mat _search_frame;       // the copy the search beside the wait reads, reused
    // The region found by the search beside the wait; last, so that it ends before what it uses goes.
    std::future<std::optional<NormalizedRect>> _beside;
    std::optional<NormalizedRect> _search(const cv::Mat& image, ChannelOrder order);
};

// Anchor centres of the pose detector, in model output order (2254 entries).
const std::vector<Point2>& pose_anchors();

// Region from two alignment points (centre, and a point on the circle around it), side twice their
// pixel distance, turned so that centre -> point is up, enlarged by 1.25 and squared.
NormalizedRect alignment_roi(Point2 center, Point2 edge, int image_width, int image_height, float scale = 1.25f);

// Landmark model output (39 x 5: x, y, z in crop pixels, visibility and presence logits) refined by the
// 64 x 64 heatmap (HWC, 39 channels) with a 7 x 7 window; fills `out` (39 entries) in crop fractions.
void decode_pose_landmarks(const float* raw, const float* heatmap, std::array<PoseLandmark, kNumModelLandmarks>& out);

// Crop fractions (z in crop units) to image fractions through the region.
PoseLandmark project_to_image(const PoseLandmark& crop, const NormalizedRect& roi);
// Whether landmarks from the model are finite and within four image sizes of the image (a damaged model
// gives NaN or 1e30, which would scale the next frame's crop and reach every measure of the body).
bool usable_pose_landmarks(const PoseLandmark* landmarks, std::size_t count);

}  // namespace gestrel::body
