/*
 * Finds one person's pose in each frame: a detector proposes a rotated region, the landmark model
 * reads its points in that crop, and they are projected back to image fractions. In video mode two
 * auxiliary points of an accepted pose give the next frame's region, so the detector runs only
 * when no usable region is left. A rejected pose drops region, result and both smoothers together.
 * A search may run on another thread between frames; process() and reset() collect it with get()
 * before going on, so that it never overlaps process()'s own use of the detector.
 */
#include "body_module/pose_solution.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <string>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "core/idle_search.hpp"
#include "core/stage_times.hpp"
#include "nn/interpreter.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::body {

namespace {

// Entries 33 and 34 are the auxiliary points; 35 to 38 are decoded but not used.
constexpr std::size_t kAuxFirst = 33;
constexpr int kHeatmapWindow = 3;  // 7 x 7 cells around the landmark

float sigmoid(float logit) { return 1.f / (1.f + std::exp(-logit)); }

std::size_t element_count(const nn::TensorInfo& t) {
    std::size_t n = 1;
    for (int d : t.shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Fractions are scaled to pixels first, because x and y have different units in a frame that is
// not square: 0.1 in both at 640 x 480 is 64 and 48 pixels, distance 80.
double pixel_distance(const PoseLandmark& a, const PoseLandmark& b, int w, int h) {
    return std::hypot(static_cast<double>(b.x - a.x) * w, static_cast<double>(b.y - a.y) * h);
}

}  // namespace

// ---- filters ----

double OneEuroFilter::LowPass::apply(double value, double alpha) {
    // The first value passes unblended, so the filter does not creep up from zero.
    const double result = initialized ? alpha * value + (1.0 - alpha) * stored : value;
    initialized = true;
    raw = value;
    stored = result;
    return result;
}

// Turns a cutoff in Hz into a blend weight between 0 and 1; a higher cutoff or a longer frame
// interval follows the input more. At 30 Hz and cutoff 1, tau / te is about 4.8 and alpha about
// 0.17.
double OneEuroFilter::_alpha(double cutoff) const {
    const double te = 1.0 / _frequency;
    const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
    return 1.0 / (1.0 + tau / te);
}

double OneEuroFilter::apply(double timestamp, double value_scale, double value) {
    if (_last_time && *_last_time >= timestamp) return value;  // time did not advance: pass through
    // The first call keeps the starting 30 Hz, which has no effect because both low-passes take
    // their first value as it is.
    if (_last_time) _frequency = 1.0 / (timestamp - *_last_time);
    _last_time = timestamp;
    const double dvalue = _x.initialized ? (value - _x.raw) * value_scale * _frequency : 0.0;
    const double edvalue = _dx.apply(dvalue, _alpha(_derivate_cutoff));
    // The cutoff grows with speed: a resting point is smoothed strongly, a fast one lags little.
    // With 0.05 and 80, a speed of 0.1 object sizes a second gives 8.05 Hz.
    const double cutoff = _min_cutoff + _beta * std::abs(edvalue);
    return _x.apply(value, _alpha(cutoff));
}

LandmarkSmoother::LandmarkSmoother(std::size_t count, double min_cutoff, double beta)
    : _filters(count * 3, OneEuroFilter(min_cutoff, beta, 1.0)), _visibility(count) {}

// `lm` must hold as many landmarks as the constructor's count. Visibility is smoothed before the
// scale check, so it advances even when the positions pass unchanged.
void LandmarkSmoother::apply(PoseLandmark* lm, double timestamp, double object_scale, int image_width,
                             int image_height) {
    for (std::size_t i = 0; i < _visibility.size(); ++i) {
        auto& v = _visibility[i];
        v = v ? 0.1f * lm[i].visibility + 0.9f * *v : lm[i].visibility;
        lm[i].visibility = *v;
    }
    // Written as a negation so that a NaN scale returns here too.
    if (!(object_scale >= 1e-6)) return;
    const double value_scale = 1.0 / object_scale;
    const double w = image_width;
    const double h = image_height;
    for (std::size_t i = 0; i < _visibility.size(); ++i) {
        lm[i].x = static_cast<float>(_filters[3 * i].apply(timestamp, value_scale, lm[i].x * w) / w);
        lm[i].y = static_cast<float>(_filters[3 * i + 1].apply(timestamp, value_scale, lm[i].y * h) / h);
        // z shares the scale of x, so it is converted with the width, not the height.
        lm[i].z = static_cast<float>(_filters[3 * i + 2].apply(timestamp, value_scale, lm[i].z * w) / w);
    }
}

// The next values then pass unblended, so a newly found person is not dragged from the old
// position.
void LandmarkSmoother::reset() {
    for (auto& f : _filters) f.reset();
    for (auto& v : _visibility) v.reset();
}

// ---- geometry ----

const std::vector<Point2>& pose_anchors() {
    // Strides 8, 16 and three times 32 on 224 pixels give 784 + 196 + 3 x 49 = 1127 cells; two
    // anchors in each make 2254.
    static const std::vector<Point2> anchors = hand::ssd_anchors(kPoseDetectorInputSize, {8, 16, 32, 32, 32});
    return anchors;
}

NormalizedRect alignment_roi(Point2 center, Point2 edge, int image_width, int image_height, float scale) {
    const float W = static_cast<float>(image_width);
    const float H = static_cast<float>(image_height);
    // The side is the circle's diameter in pixels, so width and height differ as fractions. At 640
    // x 480, centre (0.5, 0.5) and edge (0.5, 0.25) give 240 pixels: 0.375 wide and 0.5 high
    // before scaling.
    const float side = 2.f * std::hypot((edge.x - center.x) * W, (edge.y - center.y) * H);
    NormalizedRect r;
    r.x_center = center.x;
    r.y_center = center.y;
    r.width = side / W;
    r.height = side / H;
    r.rotation = hand::rotation_from_points(center, edge, image_width, image_height);
    return hand::transform_rect(r, image_width, image_height, scale, 0.f, 0.f);
}

void decode_pose_landmarks(const float* raw, const float* heatmap, std::array<PoseLandmark, kNumModelLandmarks>& out) {
    constexpr float size = static_cast<float>(kPoseLandmarkInputSize);
    constexpr int hm = kHeatmapSize;
    constexpr std::size_t channels = kNumModelLandmarks;
    for (std::size_t i = 0; i < kNumModelLandmarks; ++i) {
        const float* r = raw + 5 * i;
        PoseLandmark& lm = out[i];
        lm.x = r[0] / size;
        lm.y = r[1] / size;
        lm.z = r[2] / size;
        lm.visibility = sigmoid(r[3]);
        // Heatmap refinement: confidence-weighted mean cell around the landmark.
        const int col = static_cast<int>(lm.x * hm);  // truncation, as the graph does
        const int row = static_cast<int>(lm.y * hm);
        // A point outside the crop keeps its raw position: x = 1.0 gives column 64 and is skipped,
        // while x = -0.01 truncates to column 0 and is still refined.
        if (!(col >= 0 && col < hm && row >= 0 && row < hm)) continue;
        float sum = 0.f, max_conf = 0.f, wcol = 0.f, wrow = 0.f;
        // The window is clipped at the border: row 1 covers rows 0 to 4.
        for (int y = std::max(0, row - kHeatmapWindow); y < std::min(hm, row + kHeatmapWindow + 1); ++y) {
            for (int x = std::max(0, col - kHeatmapWindow); x < std::min(hm, col + kHeatmapWindow + 1); ++x) {
                const float c = sigmoid(heatmap[(static_cast<std::size_t>(y) * hm + x) * channels + i]);
                sum += c;
                max_conf = std::max(max_conf, c);
                wcol += static_cast<float>(x) * c;
                wrow += static_cast<float>(y) * c;
            }
        }
        // Without one cell of at least 0.5 the heatmap has no clear peak and the raw position
        // stays. Otherwise equal weights in columns 10 and 12 give 11 / 64 = 0.172. z is not
        // refined.
        if (max_conf >= 0.5f && sum > 0.f) {
            lm.x = wcol / hm / sum;
            lm.y = wrow / hm / sum;
        }
    }
}

bool usable_pose_landmarks(const PoseLandmark* landmarks, std::size_t count) {
    const auto near = [](float v) { return std::isfinite(v) && v >= -4.f && v <= 5.f; };
    for (std::size_t i = 0; i < count; ++i) {
        const PoseLandmark& l = landmarks[i];
        if (!near(l.x) || !near(l.y) || !std::isfinite(l.z) || std::abs(l.z) > 100.f || !std::isfinite(l.visibility))
            return false;
    }
    return true;
}

// Rotates about the crop's centre before scaling, which is right because the region is square in
// pixels. Unrotated, with width 0.5 and centre 0.5, crop x 0.75 becomes 0.625.
PoseLandmark project_to_image(const PoseLandmark& p, const NormalizedRect& roi) {
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    const float x = p.x - 0.5f;
    const float y = p.y - 0.5f;
    return {(c * x - s * y) * roi.width + roi.x_center, (s * x + c * y) * roi.height + roi.y_center, p.z * roi.width,
            p.visibility};
}

// ---- the solution ----

PoseSolution::PoseSolution(const PoseSolutionOptions& options, const std::filesystem::path& model_dir)
    : PoseSolution(
          options,
          nn::Interpreter::load_from_memory(read_checked_model_file(model_dir / "pose_detection.tflite"),
                                            (model_dir / "pose_detection.tflite").string(), options.num_threads),
          nn::Interpreter::load_from_memory(
              read_checked_model_file(model_dir / "pose_landmark_full.tflite"),
              (model_dir / "pose_landmark_full.tflite").string(),
              // The segmentation mask ("Identity_2") is never read: left out.
              nn::LoadOptions{options.num_threads, nn::WorkerPool::shared, {"Identity_2"}})) {}

// Tensor sizes are checked once here, since the later code indexes the outputs without checking.
PoseSolution::PoseSolution(const PoseSolutionOptions& options, std::unique_ptr<nn::Interpreter> detector,
                           std::unique_ptr<nn::Interpreter> landmark_model)
    : _options(options),
      _detector(std::move(detector)),
      _landmark(std::move(landmark_model)),
      _screen_smoother(kNumPoseLandmarks, 0.05, 80.0),
      _aux_smoother(2, 0.01, 10.0) {
    if (!_detector || !_landmark) throw ValueError("pose solution needs a detector model and a landmark model");
    auto expect = [](bool ok, const std::string& what) {
        if (!ok) throw nn::ModelError("unexpected pose model tensors: " + what);
    };
    const auto& di = _detector->inputs();
    const auto& dout = _detector->outputs();
    expect(di.size() == 1 && element_count(di[0]) == kPoseDetectorInputSize * kPoseDetectorInputSize * 3,
           "detector input");
    // 12 values per anchor: a box of four and four keypoints of two.
    expect(
        dout.size() == 2 && element_count(dout[0]) == kNumPoseAnchors * 12 && element_count(dout[1]) == kNumPoseAnchors,
        "detector outputs");
    const auto& li = _landmark->inputs();
    const auto& lo = _landmark->outputs();
    expect(li.size() == 1 && element_count(li[0]) == kPoseLandmarkInputSize * kPoseLandmarkInputSize * 3,
           "landmark input");
    expect(lo.size() >= 4 && element_count(lo[0]) == kNumModelLandmarks * 5 && element_count(lo[1]) == 1 &&
               element_count(lo[3]) == static_cast<std::size_t>(kHeatmapSize * kHeatmapSize) * kNumModelLandmarks,
           "landmark outputs");
}

// Defined here, where nn::Interpreter is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
PoseSolution::~PoseSolution() = default;

std::vector<PoseDetection> PoseSolution::detect(const cv::Mat& image, ChannelOrder order) {
    // Letterboxed whole frame, black padding, values in [-1, 1]; the map samples at the tensor pixels'
    // corners, not their centres.
    hand::Padding padding;
    const cv::Matx23d m = hand::crop_matrix({0.5f, 0.5f, 1.f, 1.f, 0.f}, image.cols, image.rows, kPoseDetectorInputSize,
                                            kPoseDetectorInputSize, &padding);
    {
        const stage_times::Scope crop("crop and warp");
        hand::sample_warp_to_tensor(image, order, m, kPoseDetectorInputSize, kPoseDetectorInputSize, false,
                                    _detector->input(0), 2.0 / 255.0, -1.0);
    }
    {
        const stage_times::Scope run("pose detector model");
        _detector->run();
    }
    // Atomic, because a search on another thread may count while the caller reads it.
    ++_detector_runs;
    std::vector<PoseDetection> detections =
        hand::decode_detections(_detector->output(0), _detector->output(1), pose_anchors(),
                                static_cast<float>(_options.min_detection_confidence), kPoseDetectorInputSize, 4);
    detections = hand::weighted_nms(std::move(detections));
    // Until here the boxes are fractions of the padded square, not of the image.
    for (auto& d : detections) hand::remove_letterbox(d, padding);
    return detections;
}

bool PoseSolution::landmarks_for(const cv::Mat& image, const NormalizedRect& roi, PoseResult& result,
                                 ChannelOrder order) {
    {
        const stage_times::Scope crop("crop and warp");
        hand::sample_to_tensor(image, order, roi, kPoseLandmarkInputSize, kPoseLandmarkInputSize, true,
                               _landmark->input(0));
    }
    {
        const stage_times::Scope run("pose landmark model");
        _landmark->run();
    }
    result.presence = _landmark->output(1)[0];
    result.roi = roi;
    std::array<PoseLandmark, kNumModelLandmarks> crop;
    decode_pose_landmarks(_landmark->output(0), _landmark->output(3), crop);
    for (std::size_t i = 0; i < kNumPoseLandmarks; ++i) result.landmarks[i] = project_to_image(crop[i], roi);
    for (std::size_t i = 0; i < 2; ++i) result.aux[i] = project_to_image(crop[kAuxFirst + i], roi);
    // What a damaged model gives is no person: it never reaches the measures or the next crop.
    if (!std::isfinite(result.presence) || !usable_pose_landmarks(result.landmarks.data(), result.landmarks.size()) ||
        !usable_pose_landmarks(result.aux.data(), result.aux.size()))
        return false;
    return static_cast<double>(result.presence) > _options.min_tracking_confidence;
}

const std::optional<PoseResult>& PoseSolution::process(const cv::Mat& image, ChannelOrder order, double timestamp) {
    // Thrown before any state changes, so a bad image does not disturb the tracking.
    if (image.empty() || image.type() != CV_8UC3) throw ValueError("pose solution expects an 8-bit 3-channel image");
    ++_frames;
    const bool tracking = !_options.static_image_mode;
    if (!tracking) _previous.reset();

    std::optional<NormalizedRect> roi = _previous;
    // The region the search beside the wait found on the frame before.
    if (_beside.valid()) roi = _beside.get();
    // The order matters: _detection_due() updates _idle, which the still check reads. With a
    // region at hand neither runs.
    if (!roi && _detection_due(timestamp) && !_still_since_last_run(image, timestamp)) {
        _last_detection = timestamp;
        if (_options.search_beside_wait && tracking && !_person_before && (_idle || !_person_ever)) {
            // A deep copy, because the caller may refill its image while the search runs.
            image.copyTo(_search_frame);
            ++_searches_beside;
            // `roi` stays empty, so this frame returns no pose; the next one collects the region.
            _beside = std::async(std::launch::async, [this, order] { return _search(_search_frame, order); });
        } else {
            roi = _search(image, order);
        }
    }
    PoseResult r;
    if (!roi || !landmarks_for(image, *roi, r, order)) {
        _person_before = false;
        _lose_track();
        return _result;
    }
    _person_before = _person_ever = true;
    _last_seen = timestamp;
    _idle = false;
    if (tracking) {
        // Measured before the next line smooths these points. The doubled distance is the body
        // circle's diameter in pixels.
        const auto object_scale = pixel_distance(r.aux[0], r.aux[1], image.cols, image.rows) * 2.0;
        _aux_smoother.apply(r.aux.data(), timestamp, object_scale, image.cols, image.rows);
        if (_options.smooth_landmarks) {
            _screen_smoother.apply(r.landmarks.data(), timestamp, object_scale, image.cols, image.rows);
        }
        // The smoothed points steady the next crop. An unusable region is dropped, and the next
        // frame searches again.
        _previous = alignment_roi({r.aux[0].x, r.aux[0].y}, {r.aux[1].x, r.aux[1].y}, image.cols, image.rows);
        if (!hand::usable_rect(*_previous)) _previous.reset();
    }
    _result = r;
    return _result;
}

std::optional<NormalizedRect> PoseSolution::_search(const cv::Mat& image, ChannelOrder order) {
    // Lives until the function returns, so it covers the detector run.
    std::optional<nn::CallerOnlyScope> one_thread;
    if (_options.search_on_one_thread) one_thread.emplace();
    const std::vector<PoseDetection> detections = detect(image, order);
    if (detections.empty()) return std::nullopt;
    const PoseDetection& d = detections.front();
    const NormalizedRect roi = alignment_roi(d.keypoints[0], d.keypoints[1], image.cols, image.rows);
    if (!hand::usable_rect(roi)) return std::nullopt;  // a damaged detector's box scales no crop
    return roi;
}

// Leaves the result in the future for process() to take.
void PoseSolution::wait_search() const {
    if (_beside.valid()) _beside.wait();
}

// With 2 s and 0.1 s and a person last seen at 10.0, each frame is due until 12.0; after a
// detection at 12.0, 12.05 is not due and 12.15 is.
bool PoseSolution::_detection_due(double timestamp) {
    if (_options.static_image_mode || !(_options.idle_after_seconds > 0.0)) return true;
    if (!_last_seen || timestamp < *_last_seen) _last_seen = timestamp;  // first frame, or the clock went back
    _idle = timestamp - *_last_seen >= _options.idle_after_seconds;
    if (!_idle || !_last_detection || timestamp < *_last_detection) return true;
    return timestamp - *_last_detection >= _options.idle_detection_interval;
}

bool PoseSolution::_still_since_last_run(const cv::Mat& image, double timestamp) {
    if (!_idle || !(_options.idle_still_interval > 0.0)) return false;
    // The thumbnails of the idle searches: averaging drowns the camera's noise, while a person (or any
    // part of one) fills several cells.
    IdleSearch::thumbnail(image, _idle_thumbnail);
    // A reference from 20.0 allows skips up to just before 22.0 at the default 2 s, however still
    // the picture.
    const bool still = !_idle_reference.empty() && timestamp >= _idle_reference_time &&
                       timestamp - _idle_reference_time < _options.idle_still_interval &&
                       !IdleSearch::changed(_idle_thumbnail, _idle_reference);
    if (still) {
        _last_detection = timestamp;  // checked: the next check comes an interval later
        ++_still_skips;
        return true;
    }
    // The reference is replaced only when the detector is about to run, so slow changes add up
    // against it instead of being absorbed check by check.
    std::swap(_idle_reference, _idle_thumbnail);
    _idle_reference_time = timestamp;
    return false;
}

// Leaves the pacing times alone, so the time without a person keeps counting.
void PoseSolution::_lose_track() {
    _previous.reset();
    _result.reset();
    _screen_smoother.reset();
    _aux_smoother.reset();
}

void PoseSolution::reset() {
    // The running search uses this object's detector and frame copy, so it must end first; its
    // region is discarded.
    if (_beside.valid()) _beside.get();
    // Makes the next frame search on the calling thread instead of beside the wait.
    _person_before = true;
    _person_ever = false;
    _lose_track();
    _last_seen.reset();
    _last_detection.reset();
    _idle = false;
    _idle_reference.release();
}

}  // namespace gestrel::body
