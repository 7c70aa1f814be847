// One hand-module frame on a 640x480 camera image: mirror, colour conversion, palm detection when
// needed, landmarks, and the hand positions of both trackers with every primitive. Each repetition is
// one frame, so the median and p95 aggregates are per-frame figures.
#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "tools/config.hpp"
#include "tools/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel;

const fs::path kData = GESTREL_SOURCE_DATA_DIR;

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

}  // namespace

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
