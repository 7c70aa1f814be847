// The hand module's frame on a camera image: mirror, palm detection when needed, landmarks, and the
// hand positions with every primitive. Figures per configuration: median and p95 per frame, cores at
// a camera's 30 fps, frames processed, and how soon a hand coming into view is found; the context
// names the CPU model and the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel;
using Clock = std::chrono::steady_clock;

const fs::path kData = GESTREL_SOURCE_DATA_DIR;

std::string first_line_with(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
    }
    return "unknown";
}

// OpenCV runs on the calling thread, as in the program; the CPU model and load go with the figures.
const bool kContext = [] {
    cv::setNumThreads(0);
    benchmark::AddCustomContext("cpu_model", first_line_with("/proc/cpuinfo", "model name"));
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    benchmark::AddCustomContext("load_at_start", one + " " + five + " " + fifteen);
    return true;
}();

double load_now() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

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

hand::HandSolutionOptions options(int max_hands, int threads) {
    hand::HandSolutionOptions o = HandLandmarkDetector::options_from_settings();
    o.max_num_hands = max_hands;
    o.num_threads = threads;
    return o;
}

std::unique_ptr<HandLandmarkDetector> paced_detector(const hand::HandSolutionOptions& o) {
    // As in the program: the clock paces the search while no hand is in view.
    return std::make_unique<HandLandmarkDetector>(std::make_unique<hand::HandSolution>(o, kData / "ml_models" / "hand"),
                                                  clock_seconds);
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double p95(const std::vector<double>& v) { return percentile(v, 0.95); }

// args: 0 with hand / 1 without; max_num_hands; model threads (0 = all cores). As fast as possible.
void BM_HandModuleFrame(benchmark::State& state) {
    set_data_dir(kData);
    const bool with_hand = state.range(0) == 0;
    // One detector per configuration, kept across repetitions so that it keeps tracking.
    static std::map<std::tuple<int64_t, int64_t, int64_t>, std::unique_ptr<HandLandmarkDetector>> detectors;
    auto& detector = detectors[{state.range(0), state.range(1), state.range(2)}];
    const bool first = !detector;
    if (first) {
        detector = paced_detector(options(static_cast<int>(state.range(1)), static_cast<int>(state.range(2))));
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

void frame_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"no_hand", "max_hands", "threads"});
    for (int threads : {1, 2, 4}) {
        b->Args({0, 1, threads});  // one hand tracked, maximum one: detector only to find it
        b->Args({0, 2, threads});  // one hand, maximum two (the shipped setting): detector every frame
        b->Args({1, 2, threads});  // no hand: detector paced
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

// The hand module at a camera's pace: a camera hands out a frame every 1/30 s for 10 s (the clip
// played forwards and backwards); the loop takes the newest frame when it is ready, so a slow frame
// drops the ones that came meanwhile, as with a webcam. Reports the cores the whole process keeps
// busy (CPU seconds per wall second, every thread included), the per-frame time of the hand module
// (all frames, and those where a hand joins), the share of frames processed, and the load at the
// end. args: clip (0 one hand, 1 two hands, 2 nobody: a still frame of noise, 3 two hands coming up
// together, then apart and back), model threads, threads of a joining hand's landmarks (0: on the
// hands' own models).
void BM_HandModuleAtCameraPace(benchmark::State& state) {
    set_data_dir(kData);
    static const std::vector<std::vector<cv::Mat>> clips = {camera_clip(GESTREL_ONE_HAND_CLIP),
                                                            camera_clip(GESTREL_TWO_HANDS_CLIP),
                                                            {camera_frame(false)},
                                                            camera_clip(GESTREL_TWO_PALMS_CLIP)};
    const auto& clip = clips.at(static_cast<std::size_t>(state.range(0)));
    if (clip.empty()) {
        state.SkipWithError("missing fixture clip");
        return;
    }
    constexpr int kFrames = 300;
    const auto gap = std::chrono::duration<double>(1.0 / 30.0);
    const auto due = [&](Clock::time_point start, long i) {
        return start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
    };
    for (auto _ : state) {
        hand::HandSolutionOptions o = options(2, static_cast<int>(state.range(1)));
        o.lone_hand_threads = static_cast<int>(state.range(2));
        auto detector = paced_detector(o);
        cv::Mat frame;
        std::vector<double> model_ms, joining_ms;  // every frame; frames with more hands than the one before
        std::size_t hands = 0, hands_before = 0;
        const double cpu0 = process_cpu_seconds();
        const auto start = Clock::now();
        long next = 0;  // the first frame not yet handed out
        while (next < kFrames) {
            std::this_thread::sleep_until(due(start, next));
            // The newest frame the camera has handed out.
            const long i = std::min<long>(kFrames - 1, static_cast<long>((Clock::now() - start) / gap));
            next = i + 1;
            const std::size_t n = clip.size();
            const std::size_t k = static_cast<std::size_t>(i) % (2 * n);
            clip[k < n ? k : 2 * n - 1 - k].copyTo(frame);
            const auto t0 = Clock::now();
            RawData raw;
            detector->get_raw_data(raw, frame);
            model_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            const std::size_t now = raw.get_bodyparts().size();
            if (now > hands_before) joining_ms.push_back(model_ms.back());
            hands_before = now;
            hands += now;
        }
        std::this_thread::sleep_until(due(start, kFrames));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const auto processed = static_cast<double>(model_ms.size());
        state.counters["cores"] = (process_cpu_seconds() - cpu0) / wall;
        state.counters["model_ms_median"] = percentile(model_ms, 0.5);
        state.counters["model_ms_p95"] = percentile(model_ms, 0.95);
        if (!joining_ms.empty()) {
            state.counters["joining_ms_median"] = percentile(joining_ms, 0.5);
            state.counters["joining_frames"] = static_cast<double>(joining_ms.size());
        }
        state.counters["frames_processed"] = processed / kFrames;
        state.counters["palm_runs_per_frame"] =
            static_cast<double>(detector->solution().palm_detector_runs()) / processed;
        state.counters["hands_per_frame"] = static_cast<double>(hands) / processed;
        state.counters["load"] = load_now();
    }
}

// How soon a hand coming into view is found while the search is paced: the camera shows nobody
// (noise) for about a second, then the open hand; the time from the hand's frame being handed out to
// the end of the first frame that reports it, over twelve entries that fall on every phase of the pace.
// args: model threads; paced (1: as the program, 0: the detector on every frame, for comparison).
void BM_FirstHandFound(benchmark::State& state) {
    set_data_dir(kData);
    cv::Mat hand_frame;
    cv::flip(camera_frame(true), hand_frame, 1);
    const cv::Mat nobody = camera_frame(false);
    const auto gap = std::chrono::duration<double>(1.0 / 30.0);
    for (auto _ : state) {
        const hand::HandSolutionOptions o = options(2, static_cast<int>(state.range(0)));
        auto detector = state.range(1) != 0
                            ? paced_detector(o)
                            : std::make_unique<HandLandmarkDetector>(
                                  std::make_unique<hand::HandSolution>(o, kData / "ml_models" / "hand"));
        std::vector<double> latency_ms, frames_late;
        for (int entry = 0; entry < 12; ++entry) {
            detector->solution().reset();
            const int blank = 30 + entry;
            const auto start = Clock::now();
            cv::Mat frame;
            for (int i = 0;; ++i) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
                std::this_thread::sleep_until(due);
                (i < blank ? nobody : hand_frame).copyTo(frame);
                RawData raw;
                detector->get_raw_data(raw, frame);
                if (i >= blank && !raw.get_bodyparts().empty()) {
                    const auto shown =
                        start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(blank));
                    latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - shown).count());
                    frames_late.push_back(i - blank);
                    break;
                }
                if (i > blank + 30) {
                    state.SkipWithError("the hand was not found");
                    return;
                }
            }
        }
        state.counters["found_after_ms_median"] = percentile(latency_ms, 0.5);
        state.counters["found_after_ms_max"] = *std::max_element(latency_ms.begin(), latency_ms.end());
        state.counters["frames_late_max"] = *std::max_element(frames_late.begin(), frames_late.end());
        state.counters["load"] = load_now();
    }
}

// A frame where a hand joins: the palm search, then the landmarks of the hand it found, which wait
// for it. Each frame starts with nothing tracked and shows one open hand. args: threads of the models,
// of the joining hand's landmarks (0: on the hands' models) and of the search with no hand tracked (0:
// on the search's model). Run with --benchmark_enable_random_interleaving=true to spread the
// machine's load over the settings alike.
void BM_HandJoins(benchmark::State& state) {
    set_data_dir(kData);
    static std::map<std::tuple<int64_t, int64_t, int64_t>, std::unique_ptr<hand::HandSolution>> solutions;
    auto& solution = solutions[{state.range(0), state.range(1), state.range(2)}];
    if (!solution) {
        hand::HandSolutionOptions o = options(2, static_cast<int>(state.range(0)));
        o.lone_hand_threads = static_cast<int>(state.range(1));
        o.lone_search_threads = static_cast<int>(state.range(2));
        solution = std::make_unique<hand::HandSolution>(o, kData / "ml_models" / "hand");
    }
    cv::Mat frame;
    cv::flip(camera_frame(true), frame, 1);
    if (frame.empty()) {
        state.SkipWithError("missing fixture image");
        return;
    }
    std::size_t hands = 0;
    for (auto _ : state) {
        solution->reset();
        hands += solution->process(frame, hand::ChannelOrder::bgr).size();
    }
    state.counters["hands_per_frame"] = static_cast<double>(hands) / static_cast<double>(state.iterations());
    state.counters["load"] = load_now();
}

void camera_pace_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"clip", "threads", "joining_threads"});
    const int joining = hand::HandSolutionOptions{}.lone_hand_threads;
    for (int clip : {0, 1, 2, 3}) {
        for (int threads : {1, 2, 3, 4}) b->Args({clip, threads, std::max(joining, threads)});
        b->Args({clip, 1, 0});  // a joining hand on the lanes' one-thread models, for comparison
    }
}

}  // namespace

BENCHMARK(BM_HandModuleAtCameraPace)->Apply(camera_pace_args)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_FirstHandFound)
    ->ArgNames({"threads", "paced"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The stages on their own: the two models (on 1, 2 or 4 threads), and the pre-processing of the landmark crop in two
// steps (colour conversion of the frame, warp, conversion to float) or in one pass from the BGR frame.
void BM_Stage(benchmark::State& state) {
    set_data_dir(kData);
    static std::map<int64_t, std::unique_ptr<hand::HandSolution>> solutions;
    auto& solution = solutions[state.range(1)];
    if (!solution) {
        solution = std::make_unique<hand::HandSolution>(options(2, static_cast<int>(state.range(1))),
                                                        kData / "ml_models" / "hand");
    }
    const cv::Mat bgr = camera_frame(true);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const hand::NormalizedRect roi{0.53f, 0.52f, 1.15f, 1.54f, -1.5f};
    // A tracked hand's region, inside the frame (the one above hangs far over its edges).
    const hand::NormalizedRect hand_roi{0.45f, 0.55f, 0.4f, 0.53f, 0.3f};
    hand::HandResult result;
    cv::Mat scratch;
    std::vector<float> tensor(224 * 224 * 3);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(solution->detect_palms(rgb)); break;
            case 1: benchmark::DoNotOptimize(solution->landmarks_for(rgb, roi, result)); break;
            case 2:
                cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
                hand::crop_to_tensor(rgb, hand_roi, 224, 224, true, tensor.data(), scratch);
                break;
            case 3:
                hand::sample_to_tensor(bgr, hand::ChannelOrder::bgr, hand_roi, 224, 224, true, tensor.data());
                break;
            default:
                // The palm search's input: the whole frame, letterboxed.
                hand::sample_to_tensor(bgr, hand::ChannelOrder::bgr, {0.5f, 0.5f, 1.f, 1.f, 0.f}, 192, 192, false,
                                       tensor.data());
                break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Stage)
    ->ArgNames({"palm0_landmarks1_twostep2_onepass3_letterbox4", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 4}})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_HandJoins)
    ->ArgNames({"threads", "joining_threads", "search_threads"})
    ->Args({1, 0, 0})
    ->Args({1, 2, 0})
    ->Args({1, 4, 0})
    ->Args({2, 4, 0})
    ->Args({2, 4, 4})
    ->Iterations(1)
    ->Repetitions(100)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_HandModuleFrame)
    ->Apply(frame_args)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
