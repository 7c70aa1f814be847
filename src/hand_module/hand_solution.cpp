#include "hand_module/hand_solution.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "core/idle_search.hpp"
#include "core/stage_times.hpp"
#include "nn/cpu_relax.hpp"
#include "nn/interpreter.hpp"

namespace gestrel::hand {

namespace {

// The landmark model's stage for the hands followed from the frame before, and for those the search
// found in this frame.
constexpr const char* kTrackedStage = "hand landmark model";
constexpr const char* kJoiningStage = "joining hand landmark model";

std::size_t element_count(const nn::TensorInfo& t) {
    std::size_t n = 1;
    for (int d : t.shape) n *= static_cast<std::size_t>(d);
    return n;
}

}  // namespace

namespace {

// How long a caller waiting for a worker's job looks before it sleeps: the job is the other half of
// the frame's work, mostly done within a millisecond of the caller's own, and a thread put to sleep
// takes 0.3-0.6 ms to run again once woken on a busy machine (a tenth of the frame). The first part
// of the look only pauses; after that the caller yields its core between looks, so a thread that
// is ready to run (the worker itself, on a machine with few free cores) is not kept from one.
constexpr auto kFinishSpin = std::chrono::microseconds(2000);
constexpr auto kFinishPauseOnly = std::chrono::microseconds(20);

}  // namespace

// A thread that runs one job at a time for the frame being processed; the caller waits for it
// within the frame.
class HandSolution::Worker {
public:
    Worker() : _thread([this] { loop(); }) {}
    ~Worker() {
        {
            const std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start(std::function<void()> job) {
        {
            const std::lock_guard lock(_mutex);
            _job = std::move(job);
            _busy = true;
            _running.store(true, std::memory_order_relaxed);
        }
        _changed.notify_all();
    }

    // Waits for the job started last (looking for a while before it sleeps); rethrows what it threw.
    void finish() {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned looks = 0; _running.load(std::memory_order_acquire); ++looks) {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= kFinishSpin) break;
            if (waited < kFinishPauseOnly) {
                nn::cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return !_busy; });
        if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
    }

    // Waits for the job, dropping what it threw (when another error is already on its way).
    void finish_quietly() noexcept {
        try {
            finish();
        } catch (...) {
        }
    }

private:
    void loop() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _stop || _job; });
            if (_stop) return;
            std::function<void()> job = std::exchange(_job, nullptr);
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            _error = error;
            _busy = false;
            _running.store(false, std::memory_order_release);
            _changed.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::function<void()> _job;
    bool _busy = false;
    std::atomic<bool> _running{false};  // _busy, for a caller that looks without the lock
    bool _stop = false;
    std::exception_ptr _error;
    std::thread _thread;  // last: starts once the members above exist
};

namespace {

std::vector<std::unique_ptr<nn::Interpreter>> landmark_models(const HandSolutionOptions& options,
                                                              const std::filesystem::path& model_dir) {
    const std::filesystem::path file = model_dir / "hand_landmark_full.tflite";
    const std::vector<std::uint8_t> bytes = read_checked_model_file(file);
    std::vector<std::unique_ptr<nn::Interpreter>> models;
    const int lanes = std::max(options.max_num_hands, 1);
    for (int i = 0; i < lanes; ++i)
        models.push_back(
            nn::Interpreter::load_from_memory(bytes, file.string(), options.num_threads, nn::WorkerPool::own));
    return models;
}

std::unique_ptr<nn::Interpreter> load_lone_model(const HandSolutionOptions& options,
                                                 const std::filesystem::path& model_dir) {
    if (options.num_threads == 0 || options.lone_hand_threads <= options.num_threads) return nullptr;
    const std::filesystem::path file = model_dir / "hand_landmark_full.tflite";
    return nn::Interpreter::load_from_memory(read_checked_model_file(file), file.string(), options.lone_hand_threads,
                                             nn::WorkerPool::own);
}

std::unique_ptr<nn::Interpreter> load_palm_model(const std::vector<std::uint8_t>& bytes,
                                                 const std::filesystem::path& model_dir, int threads) {
    return nn::Interpreter::load_from_memory(bytes, (model_dir / "palm_detection_full.tflite").string(), threads,
                                             nn::WorkerPool::own);
}

std::unique_ptr<nn::Interpreter> load_lone_palm_model(const HandSolutionOptions& options,
                                                      const std::vector<std::uint8_t>& bytes,
                                                      const std::filesystem::path& model_dir) {
    if (options.num_threads == 0 || options.lone_search_threads <= options.num_threads) return nullptr;
    return load_palm_model(bytes, model_dir, options.lone_search_threads);
}

std::vector<std::unique_ptr<nn::Interpreter>> one(std::unique_ptr<nn::Interpreter> model) {
    std::vector<std::unique_ptr<nn::Interpreter>> models;
    models.push_back(std::move(model));
    return models;
}

}  // namespace

HandSolution::HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir)
    : HandSolution(options, model_dir, read_checked_model_file(model_dir / "palm_detection_full.tflite")) {}

// Both palm models from the one checked read of the file.
HandSolution::HandSolution(const HandSolutionOptions& options, const std::filesystem::path& model_dir,
                           const std::vector<std::uint8_t>& palm_bytes)
    : HandSolution(options, load_palm_model(palm_bytes, model_dir, options.num_threads),
                   landmark_models(options, model_dir), load_lone_model(options, model_dir),
                   load_lone_palm_model(options, palm_bytes, model_dir)) {}

HandSolution::HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                           std::unique_ptr<nn::Interpreter> landmark_model)
    : HandSolution(options, std::move(palm_model), one(std::move(landmark_model)), nullptr, nullptr) {}

HandSolution::HandSolution(const HandSolutionOptions& options, std::unique_ptr<nn::Interpreter> palm_model,
                           std::vector<std::unique_ptr<nn::Interpreter>> landmark_models,
                           std::unique_ptr<nn::Interpreter> lone_model,
                           std::unique_ptr<nn::Interpreter> lone_palm_model)
    : _options(options),
      _palm(std::move(palm_model)),
      _landmarks(std::move(landmark_models)),
      _lone(std::move(lone_model)),
      _lone_palm(std::move(lone_palm_model)) {
    if (_options.max_num_hands < 1) {
        throw ValueError("max_num_hands must be at least 1, got " + std::to_string(_options.max_num_hands));
    }
    if (_options.lone_hand_threads < 0) {
        throw ValueError("lone_hand_threads must be at least 0, got " + std::to_string(_options.lone_hand_threads));
    }
    if (_options.lone_search_threads < 0) {
        throw ValueError("lone_search_threads must be at least 0, got " + std::to_string(_options.lone_search_threads));
    }
    if (!(_options.idle_search_period >= 0.0)) {
        throw ValueError("idle_search_period must be at least 0, got " + std::to_string(_options.idle_search_period));
    }
    if (!(_options.idle_still_interval >= 0.0)) {
        throw ValueError("idle_still_interval must be at least 0, got " + std::to_string(_options.idle_still_interval));
    }
    if (!(_options.idle_search_delay >= 0.0)) {
        throw ValueError("idle_search_delay must be at least 0, got " + std::to_string(_options.idle_search_delay));
    }
    _check_models();
    _search_worker = std::make_unique<Worker>();
    for (std::size_t i = 1; i < _landmarks.size(); ++i) _lane_workers.push_back(std::make_unique<Worker>());
}

HandSolution::~HandSolution() = default;

void HandSolution::_check_models() const {
    if (!_palm || _landmarks.empty() ||
        !std::all_of(_landmarks.begin(), _landmarks.end(), [](const auto& m) { return m != nullptr; })) {
        throw ValueError("hand solution needs a palm model and a landmark model");
    }
    auto expect = [](bool ok, const std::string& what) {
        if (!ok) throw nn::ModelError("unexpected hand model tensors: " + what);
    };
    const auto& pi = _palm->inputs();
    const auto& po = _palm->outputs();
    expect(pi.size() == 1 && element_count(pi[0]) == kPalmInputSize * kPalmInputSize * 3, "palm input");
    expect(po.size() == 2 && element_count(po[0]) == kNumPalmAnchors * kPalmCoords &&
               element_count(po[1]) == kNumPalmAnchors,
           "palm outputs");
    const auto& li = _landmarks.front()->inputs();
    const auto& lo = _landmarks.front()->outputs();
    expect(li.size() == 1 && element_count(li[0]) == kLandmarkInputSize * kLandmarkInputSize * 3, "landmark input");
    expect(lo.size() == 4 && element_count(lo[0]) == kNumLandmarks * 3 && element_count(lo[1]) == 1 &&
               element_count(lo[2]) == 1 && element_count(lo[3]) == kNumLandmarks * 3,
           "landmark outputs");
}

std::vector<PalmDetection> HandSolution::detect_palms(const cv::Mat& image, ChannelOrder order) {
    if (image.empty() || image.type() != CV_8UC3) throw ValueError("hand solution expects an 8-bit 3-channel image");
    ++_palm_runs;
    return _find_palms(*_palm, image, order);
}

std::vector<PalmDetection> HandSolution::_find_palms(nn::Interpreter& model, const cv::Mat& image, ChannelOrder order) {
    const NormalizedRect whole{0.5f, 0.5f, 1.f, 1.f, 0.f};
    const stage_times::Scope stage("post-processing");
    Padding padding;
    {
        const stage_times::Scope crop("crop and warp");
        sample_to_tensor(image, order, whole, kPalmInputSize, kPalmInputSize, false, model.input(0), &padding);
    }
    {
        const stage_times::Scope run("palm model");
        model.run();
    }
    std::vector<PalmDetection> detections = decode_palm_detections(
        model.output(0), model.output(1), palm_anchors(), static_cast<float>(_options.min_detection_confidence));
    // What a damaged model gives (NaN, huge boxes) never reaches the crops.
    detections.erase(std::remove_if(detections.begin(), detections.end(),
                                    [](const PalmDetection& d) { return !usable_detection(d); }),
                     detections.end());
    detections = weighted_nms(std::move(detections));
    for (auto& d : detections) remove_letterbox(d, padding);
    return detections;
}

bool HandSolution::landmarks_for(const cv::Mat& image, const NormalizedRect& roi, HandResult& result,
                                 ChannelOrder order) {
    if (image.empty() || image.type() != CV_8UC3) throw ValueError("hand solution expects an 8-bit 3-channel image");
    return _landmarks_on(0, image, order, roi, result, kTrackedStage);
}

bool HandSolution::_landmarks_on(std::size_t lane, const cv::Mat& image, ChannelOrder order, const NormalizedRect& roi,
                                 HandResult& result, const char* stage) {
    return _landmarks_with(*_landmarks[lane], image, order, roi, result, stage);
}

bool HandSolution::_landmarks_with(nn::Interpreter& model, const cv::Mat& image, ChannelOrder order,
                                   const NormalizedRect& roi, HandResult& result, const char* model_stage) {
    const stage_times::Scope stage("post-processing");
    {
        const stage_times::Scope crop("crop and warp");
        sample_to_tensor(image, order, roi, kLandmarkInputSize, kLandmarkInputSize, true, model.input(0));
    }
    {
        const stage_times::Scope run(model_stage);
        model.run();
    }
    result.presence = model.output(1)[0];
    const float q = model.output(2)[0];
    if (q > 0.5f) {
        result.label = "Left";
        result.handedness_score = q;
    } else {
        result.label = "Right";
        result.handedness_score = 1.f - q;
    }
    result.roi = roi;
    result.landmarks = project_landmarks(model.output(0), roi);
    const float* world = model.output(3);
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    bool world_finite = true;
    for (std::size_t i = 0; i < kNumLandmarks; ++i) {
        const float x = world[3 * i];
        const float y = world[3 * i + 1];
        result.world_landmarks[i] = {c * x - s * y, s * x + c * y, world[3 * i + 2]};
        world_finite = world_finite && std::isfinite(x) && std::isfinite(y) && std::isfinite(world[3 * i + 2]);
    }
    // Landmarks a damaged model puts anywhere (NaN, far outside) are no hand: they would scale the next
    // frame's crop and reach every measure of the hand.
    if (!std::isfinite(result.presence) || !std::isfinite(q) || !world_finite || !usable_landmarks(result.landmarks))
        return false;
    return static_cast<double>(result.presence) > _options.min_tracking_confidence;
}

void HandSolution::_landmarks_side_by_side(const cv::Mat& image, ChannelOrder order,
                                           const std::vector<NormalizedRect>& regions, std::vector<HandResult>& results,
                                           std::vector<char>& accepted, bool alone, std::size_t first_lane,
                                           const char* stage) {
    results.resize(regions.size());
    accepted.assign(regions.size(), 0);
    if (alone && _lone && regions.size() == 1) {
        // One hand with nothing beside it: its model takes more threads.
        ++_lone_runs;
        accepted[0] = _landmarks_with(*_lone, image, order, regions[0], results[0], stage) ? 1 : 0;
        return;
    }
    const std::size_t lanes = _landmarks.size() - first_lane;
    // Region i runs on lane first_lane + i % lanes; each lane takes its regions in order.
    const auto run_lane = [&, lanes, first_lane, stage](std::size_t k) {
        for (std::size_t i = k; i < regions.size(); i += lanes) {
            accepted[i] = _landmarks_on(first_lane + k, image, order, regions[i], results[i], stage) ? 1 : 0;
        }
    };
    const std::size_t used = std::min(lanes, regions.size());
    // Lane l (from 1) has worker l - 1; the first lane runs on this thread.
    const auto worker = [this, first_lane](std::size_t k) -> Worker& { return *_lane_workers[first_lane + k - 1]; };
    for (std::size_t k = 1; k < used; ++k) worker(k).start([&run_lane, k] { run_lane(k); });
    try {
        if (used > 0) run_lane(0);
    } catch (...) {
        for (std::size_t k = 1; k < used; ++k) worker(k).finish_quietly();
        throw;
    }
    std::exception_ptr error;
    const stage_times::Scope wait("waiting for threads");
    for (std::size_t k = 1; k < used; ++k) {
        try {
            worker(k).finish();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

void HandSolution::_merge_found(const cv::Mat& image, std::vector<PalmDetection>& palms, bool searched) {
    const auto max_hands = static_cast<std::size_t>(_options.max_num_hands);
    _detected.clear();
    if (searched) {
        if (palms.size() > max_hands) palms.resize(max_hands);
        for (const auto& p : palms) {
            const NormalizedRect roi = palm_detection_to_roi(p, image.cols, image.rows);
            if (usable_rect(roi)) _detected.push_back(roi);
        }
    }
    _regions = associate_regions(_detected, _previous, max_hands);
    _new_rois.clear();
    for (const auto& r : _regions) {
        if (r.previous < 0) _new_rois.push_back(r.rect);
    }
}

bool HandSolution::_search_due(bool nobody_tracked, const std::optional<double>& time, const cv::Mat& image) {
    if (!nobody_tracked || _options.static_image_mode) return true;
    // No hand in view: searches may be paced by the frames' time, but not right after a hand was seen.
    const bool recent_hand = _hand_last_frame || (time && _last_hand && *time >= *_last_hand &&
                                                  *time - *_last_hand < _options.idle_search_delay);
    const bool paced = time && _options.idle_search_period > 0.0 && !recent_hand;
    if (!paced) _idle_reference.release();
    const bool due = !paced || !_last_idle_search || *time < *_last_idle_search ||
                     *time - *_last_idle_search >= _options.idle_search_period;
    if (due && time) _last_idle_search = time;
    if (!due || !paced || _options.idle_still_interval <= 0.0) return due;
    // A paced search on a picture that has not changed since the last one finds what that one found.
    cv::Mat thumbnail = IdleSearch::thumbnail(image);
    const bool recent = !_idle_reference.empty() && *time >= _idle_reference_time &&
                        *time - _idle_reference_time < _options.idle_still_interval;
    if (recent && !IdleSearch::changed(thumbnail, _idle_reference)) {
        ++_still_skips;
        return false;
    }
    _idle_reference = thumbnail;
    _idle_reference_time = *time;
    return true;
}

const std::vector<HandResult>& HandSolution::process(const cv::Mat& image, ChannelOrder order,
                                                     std::optional<double> time) {
    if (image.empty() || image.type() != CV_8UC3) {
        throw ValueError("hand solution expects an 8-bit 3-channel image");
    }
    ++_frames;
    const auto max_hands = static_cast<std::size_t>(_options.max_num_hands);
    if (_options.static_image_mode) {
        _previous.clear();
        _previous_tracks.clear();
    }

    // The tracked regions that the merge with this frame's detections keeps, whatever those are.
    _tracked_rois.clear();
    _tracked_slot.assign(_previous.size(), -1);
    for (const auto& r : associate_regions({}, _previous, max_hands)) {
        _tracked_slot[static_cast<std::size_t>(r.previous)] = static_cast<int>(_tracked_rois.size());
        _tracked_rois.push_back(r.rect);
    }

    // Fewer hands tracked than the maximum: the detector runs on this frame, beside the tracked hands.
    // The tracked hands' landmarks run on this thread, already awake; the search goes to a worker, which
    // goes on with the landmarks of the hands it finds (the merge with this frame's detections reads
    // only the previous frame's regions): one such hand on the lone hand's model, more on the lanes the
    // tracked hands leave free. A joining hand's landmarks so start as soon as the search ends, beside
    // what is left of the tracked hands', and take every thread once those are done. Measured on
    // four cores of a 16-vCPU AMD EPYC (asl_yes, a second hand joining on 17 % of the frames):
    // the lanes' two threads made the joining frames 0.5-1.5 ms slower than running the hand after the
    // tracked ones on the lone hand's model; the lone hand's model beside them was as fast or faster.
    const bool search = _previous.size() < max_hands && _search_due(_previous.empty(), time, image);
    const std::size_t free_lane = _tracked_rois.size();
    if (search && !_tracked_rois.empty()) {
        ++_palm_runs;
        const bool beside = free_lane < _landmarks.size();
        // Two pointers: the job is kept inside the std::function, with no allocation.
        const auto search_job = [&image, order, beside, free_lane](HandSolution& self) {
            std::vector<PalmDetection> palms = self._find_palms(*self._palm, image, order);
            self._merge_found(image, palms, true);
            if (beside) {
                self._joined_beside_runs += self._new_rois.size();
                self._landmarks_side_by_side(image, order, self._new_rois, self._new_results, self._new_accepted, true,
                                             free_lane, kJoiningStage);
            }
        };
        _search_worker->start([this, &search_job] { search_job(*this); });
        try {
            _landmarks_side_by_side(image, order, _tracked_rois, _tracked_results, _tracked_accepted, false, 0,
                                    kTrackedStage);
        } catch (...) {
            _search_worker->finish_quietly();
            throw;
        }
        {
            const stage_times::Scope wait("waiting for threads");
            _search_worker->finish();
        }
        // One landmark model for every hand: the hands the search found come after the tracked ones.
        if (!beside) {
            _landmarks_side_by_side(image, order, _new_rois, _new_results, _new_accepted, true, 0, kJoiningStage);
        }

    } else {
        _landmarks_side_by_side(image, order, _tracked_rois, _tracked_results, _tracked_accepted, true, 0,
                                kTrackedStage);
        std::vector<PalmDetection> palms;
        if (search) {
            // No hand tracked: nothing of this solution runs beside the search, whose model takes more
            // threads unless other modules' models run beside it.
            ++_palm_runs;
            nn::Interpreter* const lone = _models_beside ? nullptr : _lone_palm.get();
            if (lone) ++_lone_search_runs;
            palms = _find_palms(lone ? *lone : *_palm, image, order);
        }
        // The detector's hands join this frame: merged with the tracked regions, those that are new get
        // their landmarks now.
        _merge_found(image, palms, search);
        _landmarks_side_by_side(image, order, _new_rois, _new_results, _new_accepted, true, 0, kJoiningStage);
    }

    // In the merge's order: the detector's regions first, then the tracked ones.
    _results.clear();
    _previous_tracks.swap(_tracks_of_previous);  // read below by each region's previous index
    _previous.clear();
    _previous_tracks.clear();
    std::size_t next_new = 0;
    for (const auto& r : _regions) {
        const bool from_detector = r.previous < 0;
        const std::size_t i =
            from_detector ? next_new++ : static_cast<std::size_t>(_tracked_slot[static_cast<std::size_t>(r.previous)]);
        if (!(from_detector ? _new_accepted[i] : _tracked_accepted[i])) continue;
        HandResult& result = _results.emplace_back(from_detector ? _new_results[i] : _tracked_results[i]);
        result.track = from_detector ? ++_tracks_started : _tracks_of_previous[static_cast<std::size_t>(r.previous)];
        if (!_options.static_image_mode) {
            const NormalizedRect next = landmarks_to_roi(result.landmarks, image.cols, image.rows);
            if (usable_rect(next)) {
                _previous.push_back(next);
                _previous_tracks.push_back(result.track);
            }
        }
    }
    _hand_last_frame = !_results.empty() || !_tracked_rois.empty();
    if (_hand_last_frame && time) _last_hand = time;
    return _results;
}

void HandSolution::reset() {
    _previous.clear();
    _previous_tracks.clear();
    _results.clear();
    _hand_last_frame = false;
    _last_hand.reset();
    _last_idle_search.reset();
    _idle_reference.release();
}

}  // namespace gestrel::hand
