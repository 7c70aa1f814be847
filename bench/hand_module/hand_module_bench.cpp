// One hand-module frame on a 640x480 camera image: mirror, colour conversion, palm detection when
// needed, landmarks, and the hand positions of both trackers with every primitive. Each repetition is
// one frame, so the median and p95 aggregates are per-frame figures.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <map>
#include <tuple>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "tools/config.hpp"
#include "tools/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel;

const fs::path kData = GESTREL_SOURCE_DATA_DIR;

// OpenCV runs on the calling thread, as in the program.
const bool kOpenCvOnCaller = [] {
    cv::setNumThreads(0);
    return true;
}();

cv::Mat camera_frame(bool with_hand) {
    if (!with_hand) {
        static const cv::Mat noise = [] {
            cv::Mat m(480, 640, CV_8UC3);
            cv::randu(m, cv::Scalar::all(60), cv::Scalar::all(140));
            return m;
        }();
        return noise;
    }
    // The raw (unmirrored) camera image of one open hand.
    return cv::imread(GESTREL_HAND_FIXTURE);
}

// args: 0 with hand / 1 without; max_num_hands; model threads (0 = all cores).
void BM_HandModuleFrame(benchmark::State& state) {
    set_data_dir(kData);
    const bool with_hand = state.range(0) == 0;
    hand::HandSolutionOptions o = HandLandmarkDetector::options_from_settings();
    o.max_num_hands = static_cast<int>(state.range(1));
    o.num_threads = static_cast<int>(state.range(2));
    // One detector per configuration, kept across repetitions so that it keeps tracking.
    static std::map<std::tuple<int64_t, int64_t, int64_t>, std::unique_ptr<HandLandmarkDetector>> detectors;
    auto& detector = detectors[{state.range(0), state.range(1), state.range(2)}];
    const bool first = !detector;
    if (first) {
        detector = std::make_unique<HandLandmarkDetector>(
            std::make_unique<hand::HandSolution>(o, kData / "ml_models" / "hand"));
    }
    const cv::Mat raw_frame = camera_frame(with_hand);
    if (raw_frame.empty()) {
        state.SkipWithError("missing fixture image");
        return;
    }
    cv::Mat mirrored;
    // Warm up: the first frame detects the hand; the measured ones track it.
    cv::flip(raw_frame, mirrored, 1);
    if (first) {
        RawData warm;
        detector->get_raw_data(warm, mirrored);
    }
    const std::size_t runs_before = detector->solution().palm_detector_runs();
    std::size_t frames = 0, hands = 0;
    for (auto _ : state) {
        cv::flip(raw_frame, mirrored, 1);
        RawData raw;
        detector->get_raw_data(raw, mirrored);
        for (const char* label : {"Left", "Right"}) {
            HandPosition position(raw.get_data(label));
            benchmark::DoNotOptimize(position.get_primitive("index_pinched"));
        }
        hands += raw.get_bodyparts().size();
        ++frames;
    }
    state.counters["palm_runs_per_frame"] =
        static_cast<double>(detector->solution().palm_detector_runs() - runs_before) / static_cast<double>(frames);
    state.counters["hands_per_frame"] = static_cast<double>(hands) / static_cast<double>(frames);
}

double p95(const std::vector<double>& v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(s.size())))];
}

void frame_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"no_hand", "max_hands", "threads"});
    for (int threads : {1, 2, 4, 0}) {
        b->Args({0, 1, threads});  // one hand tracked, maximum one: detector only to find it
        b->Args({0, 2, threads});  // one hand, maximum two (the shipped setting): detector every frame
        b->Args({1, 2, threads});  // no hand: detector every frame
    }
}

// Frames of a clip as the camera hands them out (BGR, mirrored).
std::vector<cv::Mat> camera_clip(const char* file) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture cap(file);
    cv::Mat frame;
    while (cap.read(frame)) {
        cv::Mat mirrored;
        cv::flip(frame, mirrored, 1);
        frames.push_back(mirrored);
    }
    return frames;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The hand module at a camera's pace: 300 frames, one every 1/30 s, played forwards and backwards.
// Reports the cores the whole process keeps busy (CPU seconds per wall second; the model's worker
// pool included) and the per-frame model time. args: clip (0 one hand, 1 two hands, 2 nobody: a
// still frame of noise), model threads.
void BM_HandModuleAtCameraPace(benchmark::State& state) {
    set_data_dir(kData);
    static const std::vector<std::vector<cv::Mat>> clips = {
        camera_clip(GESTREL_ONE_HAND_CLIP), camera_clip(GESTREL_TWO_HANDS_CLIP), {camera_frame(false)}};
    const auto& clip = clips.at(static_cast<std::size_t>(state.range(0)));
    if (clip.empty()) {
        state.SkipWithError("missing fixture clip");
        return;
    }
    hand::HandSolutionOptions o = HandLandmarkDetector::options_from_settings();
    o.num_threads = static_cast<int>(state.range(1));
    constexpr int kFrames = 300;
    const auto gap = std::chrono::duration<double>(1.0 / 30.0);
    for (auto _ : state) {
        HandLandmarkDetector detector(std::make_unique<hand::HandSolution>(o, kData / "ml_models" / "hand"));
        cv::Mat frame;
        std::vector<double> model_ms;
        std::size_t hands = 0;
        const double cpu0 = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap * i));
            const std::size_t n = clip.size();
            const std::size_t k = static_cast<std::size_t>(i) % (2 * n);
            clip[k < n ? k : 2 * n - 1 - k].copyTo(frame);
            const auto t0 = std::chrono::steady_clock::now();
            RawData raw;
            detector.get_raw_data(raw, frame);
            model_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            hands += raw.get_bodyparts().size();
        }
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap * kFrames));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cores"] = (process_cpu_seconds() - cpu0) / wall;
        std::sort(model_ms.begin(), model_ms.end());
        state.counters["model_ms_median"] = model_ms[model_ms.size() / 2];
        state.counters["model_ms_p95"] = model_ms[static_cast<std::size_t>(0.95 * static_cast<double>(model_ms.size()))];
        state.counters["palm_runs_per_frame"] = static_cast<double>(detector.solution().palm_detector_runs()) / kFrames;
        state.counters["hands_per_frame"] = static_cast<double>(hands) / kFrames;
    }
}

}  // namespace

BENCHMARK(BM_HandModuleAtCameraPace)
    ->ArgNames({"clip", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The stages on their own: the two models and the crop into the landmark tensor.
void BM_Stage(benchmark::State& state) {
    set_data_dir(kData);
    static auto solution = std::make_unique<hand::HandSolution>(hand::HandSolutionOptions{}, kData / "ml_models" / "hand");
    cv::Mat rgb;
    cv::cvtColor(camera_frame(true), rgb, cv::COLOR_BGR2RGB);
    const hand::NormalizedRect roi{0.53f, 0.52f, 1.15f, 1.54f, -1.5f};
    hand::HandResult result;
    cv::Mat scratch;
    std::vector<float> tensor(224 * 224 * 3);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(solution->detect_palms(rgb)); break;
            case 1: benchmark::DoNotOptimize(solution->landmarks_for(rgb, roi, result)); break;
            default: hand::crop_to_tensor(rgb, roi, 224, 224, true, tensor.data(), scratch); break;
        }
    }
}
BENCHMARK(BM_Stage)->ArgName("palm0_landmarks1_crop2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK(BM_HandModuleFrame)
    ->Apply(frame_args)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
