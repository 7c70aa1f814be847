#include "hand_module/hand_solution.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "nn/interpreter.hpp"
#include "nn/thread_pool.hpp"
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

// The palm detector's thread: one search at a time, collected by the next frame.
class HandSolution::PalmSearch {
public:
    explicit PalmSearch(HandSolution& owner) : _owner(owner), _thread([this] { loop(); }) {}
    ~PalmSearch() {
        {
            const std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    PalmSearch(const PalmSearch&) = delete;
    PalmSearch& operator=(const PalmSearch&) = delete;

    void start(const cv::Mat& rgb) {
        {
            const std::lock_guard lock(_mutex);
            _rgb = &rgb;
            _busy = true;
        }
        _changed.notify_all();
    }

    // The detections of the search started last, once it ends; rethrows what it threw.
    std::vector<PalmDetection> finish() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return !_busy; });
        if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
        return std::move(_palms);
    }

private:
    void loop() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _stop || _rgb; });
            if (_stop) return;
            const cv::Mat& rgb = *std::exchange(_rgb, nullptr);
            lock.unlock();
            std::vector<PalmDetection> palms;
            std::exception_ptr error;
            try {
                // In the background the search has a whole frame's time: it runs on this thread
                // alone rather than keep the pool's workers busy for as long as it lasts.
                const nn::CallerOnlyScope alone;
                palms = _owner._find_palms(rgb);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            _palms = std::move(palms);
            _error = error;
            _busy = false;
            _changed.notify_all();
        }
    }

    HandSolution& _owner;
    std::mutex _mutex;
    std::condition_variable _changed;
    const cv::Mat* _rgb = nullptr;
    bool _busy = false;
    bool _stop = false;
    std::vector<PalmDetection> _palms;
    std::exception_ptr _error;
    std::thread _thread;  // last: starts once the members above exist
};

HandSolution::HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir)
    : HandSolution(options,
                   nn::Interpreter::load(checked_model_file(model_dir / "palm_detection_full.tflite"), options.num_threads,
                                         nn::WorkerPool::own),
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
    _search = std::make_unique<PalmSearch>(*this);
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
    ++_palm_runs;
    return _find_palms(rgb);
}

std::vector<PalmDetection> HandSolution::_find_palms(const cv::Mat& rgb) {
    NormalizedRect whole{0.5f, 0.5f, 1.f, 1.f, 0.f};
    Padding padding;
    crop_to_tensor(rgb, whole, kPalmInputSize, kPalmInputSize, false, _palm->input(0), _palm_scratch, &padding);
    _palm->run();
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
    const auto add_detections = [&](std::vector<PalmDetection> palms, const cv::Size& size) {
        if (palms.size() > max_hands) palms.resize(max_hands);
        for (const auto& p : palms) detected.push_back(palm_detection_to_roi(p, size.width, size.height));
    };
    // A search started on the previous frame: its hands join this frame's regions. At a camera's pace
    // it ended long ago; waiting for it keeps the results the same however fast the machine is.
    if (_search_pending) {
        _search_pending = false;
        add_detections(_search->finish(), _search_frame.size());
    }
    ++_frames_since_search;
    const bool search = _previous.size() < max_hands &&
                        (_search_now || _frames_since_search >= _options.palm_search_interval);
    if (search) _frames_since_search = 0;
    // Nothing to follow meanwhile: search this frame and use what it finds at once.
    if (search && _previous.empty()) add_detections(detect_palms(rgb), rgb.size());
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
    // Hands were tracked: their landmarks are out, and the search runs on its own thread in the time
    // before the next frame, which takes its hands.
    if (search && tracked_before > 0) {
        rgb.copyTo(_search_frame);
        ++_palm_runs;
        _search->start(_search_frame);
        _search_pending = true;
    }
    // Fewer hands than were tracked: one was lost, look for it again at once. Static images always search.
    _search_now = _options.static_image_mode || _previous.size() < tracked_before;
    return _results;
}

void HandSolution::reset() {
    if (_search_pending) {
        _search_pending = false;
        try {
            _search->finish();
        } catch (...) {
            // the search is dropped with its outcome
        }
    }
    _previous.clear();
    _results.clear();
    _search_now = true;
}

}  // namespace gestrel::hand
