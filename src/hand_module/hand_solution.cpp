#include "hand_module/hand_solution.hpp"

#include <algorithm>
#include <cmath>

#include "nn/interpreter.hpp"
#include "tools/errors.hpp"
#include "tools/model_files.hpp"

namespace gestrel::hand {

namespace {

std::size_t element_count(const nn::TensorInfo& t) {
    std::size_t n = 1;
    for (int d : t.shape) n *= static_cast<std::size_t>(d);
    return n;
}

}  // namespace

HandSolution::HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir)
    : HandSolution(options,
                   nn::Interpreter::load(checked_model_file(model_dir / "palm_detection_full.tflite"), options.num_threads),
                   nn::Interpreter::load(checked_model_file(model_dir / "hand_landmark_full.tflite"), options.num_threads)) {}

HandSolution::HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                           std::unique_ptr<nn::Interpreter> landmark_model)
    : _options(options), _palm(std::move(palm_model)), _landmark(std::move(landmark_model)) {
    if (_options.max_num_hands < 1) {
        throw ValueError("max_num_hands must be at least 1, got " + std::to_string(_options.max_num_hands));
    }
    if (_options.palm_search_interval < 1) {
        throw ValueError("palm_search_interval must be at least 1, got " +
                         std::to_string(_options.palm_search_interval));
    }
    _check_models();
}

HandSolution::~HandSolution() = default;

void HandSolution::_check_models() const {
    if (!_palm || !_landmark) throw ValueError("hand solution needs a palm model and a landmark model");
    auto expect = [](bool ok, const std::string& what) {
        if (!ok) throw nn::ModelError("unexpected hand model tensors: " + what);
    };
    const auto& pi = _palm->inputs();
    const auto& po = _palm->outputs();
    expect(pi.size() == 1 && element_count(pi[0]) == kPalmInputSize * kPalmInputSize * 3, "palm input");
    expect(po.size() == 2 && element_count(po[0]) == kNumPalmAnchors * kPalmCoords &&
               element_count(po[1]) == kNumPalmAnchors,
           "palm outputs");
    const auto& li = _landmark->inputs();
    const auto& lo = _landmark->outputs();
    expect(li.size() == 1 && element_count(li[0]) == kLandmarkInputSize * kLandmarkInputSize * 3,
           "landmark input");
    expect(lo.size() == 4 && element_count(lo[0]) == kNumLandmarks * 3 && element_count(lo[1]) == 1 &&
               element_count(lo[2]) == 1 && element_count(lo[3]) == kNumLandmarks * 3,
           "landmark outputs");
}

std::vector<PalmDetection> HandSolution::detect_palms(const cv::Mat& rgb) {
    NormalizedRect whole{0.5f, 0.5f, 1.f, 1.f, 0.f};
    Padding padding;
    crop_to_tensor(rgb, whole, kPalmInputSize, kPalmInputSize, false, _palm->input(0), _scratch, &padding);
    _palm->run();
    ++_palm_runs;
    std::vector<PalmDetection> detections =
        decode_palm_detections(_palm->output(0), _palm->output(1), palm_anchors(),
                               static_cast<float>(_options.min_detection_confidence));
    detections = weighted_nms(std::move(detections));
    for (auto& d : detections) remove_letterbox(d, padding);
    return detections;
}

bool HandSolution::landmarks_for(const cv::Mat& rgb, const NormalizedRect& roi, HandResult& result) {
    crop_to_tensor(rgb, roi, kLandmarkInputSize, kLandmarkInputSize, true, _landmark->input(0), _scratch);
    _landmark->run();
    result.presence = _landmark->output(1)[0];
    const float q = _landmark->output(2)[0];
    if (q > 0.5f) {
        result.label = "Left";
        result.handedness_score = q;
    } else {
        result.label = "Right";
        result.handedness_score = 1.f - q;
    }
    result.roi = roi;
    result.landmarks = project_landmarks(_landmark->output(0), roi);
    const float* world = _landmark->output(3);
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    for (std::size_t i = 0; i < kNumLandmarks; ++i) {
        const float x = world[3 * i];
        const float y = world[3 * i + 1];
        result.world_landmarks[i] = {c * x - s * y, s * x + c * y, world[3 * i + 2]};
    }
    return static_cast<double>(result.presence) > _options.min_tracking_confidence;
}

const std::vector<HandResult>& HandSolution::process(const cv::Mat& rgb) {
    if (rgb.empty() || rgb.type() != CV_8UC3) {
        throw ValueError("hand solution expects an 8-bit 3-channel RGB image");
    }
    ++_frames;
    const auto max_hands = static_cast<std::size_t>(_options.max_num_hands);
    if (_options.static_image_mode) _previous.clear();

    std::vector<NormalizedRect> detected;
    ++_frames_since_search;
    const bool search = _previous.size() < max_hands &&
                        (_search_now || _frames_since_search >= _options.palm_search_interval);
    if (search) {
        _frames_since_search = 0;
        std::vector<PalmDetection> palms = detect_palms(rgb);
        if (palms.size() > max_hands) palms.resize(max_hands);
        for (const auto& p : palms) detected.push_back(palm_detection_to_roi(p, rgb.cols, rgb.rows));
    }
    const std::vector<NormalizedRect> rois = associate_rects(detected, _previous, max_hands);

    const std::size_t tracked_before = _previous.size();
    _results.clear();
    _previous.clear();
    HandResult result;
    for (const auto& roi : rois) {
        if (!landmarks_for(rgb, roi, result)) continue;
        _results.push_back(result);
        if (!_options.static_image_mode) _previous.push_back(landmarks_to_roi(result.landmarks, rgb.cols, rgb.rows));
    }
    // Fewer hands than were tracked: one was lost, look for it again at once. Static images always search.
    _search_now = _options.static_image_mode || _previous.size() < tracked_before;
    return _results;
}

void HandSolution::reset() {
    _previous.clear();
    _results.clear();
    _search_now = true;
}

}  // namespace gestrel::hand
