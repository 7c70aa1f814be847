// One body-module frame on a 640x480 camera image: mirror, pose detection when needed (the frame
// sampled straight into the model inputs), landmarks and smoothing, and the body position with its
// extremity targets and exercise states (pose classification over the shipped samples, vote
// smoothing). Each repetition is one frame, so the median and p95 aggregates are per-frame figures,
// with the cores the frame keeps busy at 30 fps and the share of a camera's frames it keeps up with.
// The frames are 1/30 s apart on the detector's clock. The person case plays a squats clip (fitted
// into 640x480, forwards then backwards) so that the tracker follows real motion; the nobody case is
// measured after nobody has been seen for 2 s (the detector then runs at its idle pace, and as the
// picture, a still frame of noise, does not change, once per 2 s). BM_BodyModuleAtCameraPace plays the
// same at a camera's pace (a frame every 1/30 s, slow frames drop the ones that came meanwhile), and a
// third case of noise that changes on every frame (the detector then runs every 0.1 s), and
// reports the cores the process keeps busy, the frame's median and p95 and the share of frames
// processed. BM_BodyStage times the stages on their own. BM_BodyFirstDetection measures the delay
// from a person's first frame to the first frame with their landmarks, after a short and a long time
// with nobody in view.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "body_module/body_landmark_detector.hpp"
#include "body_module/body_module.hpp"
#include "body_module/body_position.hpp"
#include "body_module/classification/pose_classification.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/raw_data.hpp"
#include "support/camera_pace.hpp"
#include "support/frame_stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel;

using gestrel::bench::percentile;

const fs::path kData = GESTREL_SOURCE_DATA_DIR;

// OpenCV runs on the calling thread, as in the program; the load goes with the figures.
const bool kContext = [] {
    cv::setNumThreads(0);
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    benchmark::AddCustomContext("load_at_start", one + " " + five + " " + fifteen);
    return true;
}();

// The clip's frames as a 640x480 camera would see the scene (unmirrored): scaled to the height and
// centred on a grey background; played forwards then backwards.
const std::vector<cv::Mat>& person_frames() {
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        cv::VideoCapture cap(GESTREL_BODY_CLIP);
        cv::Mat frame;
        while (cap.read(frame)) {
            cv::Mat scaled, canvas(480, 640, CV_8UC3, cv::Scalar::all(128));
            const int w = frame.cols * 480 / frame.rows;
            cv::resize(frame, scaled, cv::Size(w, 480), 0, 0, cv::INTER_AREA);
            scaled.copyTo(canvas(cv::Rect((640 - w) / 2, 0, w, 480)));
            out.push_back(canvas);
        }
        const std::size_t n = out.size();
        for (std::size_t i = n; i-- > 1;) out.push_back(out[i - 1].clone());
        return out;
    }();
    return frames;
}

const std::vector<cv::Mat>& nobody_frames() {
    static const std::vector<cv::Mat> frames = [] {
        cv::Mat m(480, 640, CV_8UC3);
        cv::randu(m, cv::Scalar::all(60), cv::Scalar::all(140));
        return std::vector<cv::Mat>{m};
    }();
    return frames;
}

// Noise that differs on every frame (30 frames, looped): the change check never skips the detector.
const std::vector<cv::Mat>& changing_nobody_frames() {
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        for (int i = 0; i < 30; ++i) {
            cv::Mat m(480, 640, CV_8UC3);
            cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
            out.push_back(m);
        }
        return out;
    }();
    return frames;
}

// arg: 0 the person, 1 nobody (still noise), 2 nobody (noise that changes on every frame).
const std::vector<cv::Mat>& case_frames(int64_t arg) {
    return arg == 0 ? person_frames() : arg == 1 ? nobody_frames() : changing_nobody_frames();
}

struct Run {
    std::unique_ptr<BodyLandmarkDetector> detector;
    double clock = 0.0;  // seconds on the detector's clock, 1/30 s per frame
    std::size_t next = 0;
    std::size_t frames = 0, tracked = 0, whole_body = 0, detector_runs_before = 0;
};

// args: 0 person / 1 nobody; model threads (0 = all cores). One detector per configuration, kept
// across repetitions (one frame each) so that it keeps tracking.
void BM_BodyModuleFrame(benchmark::State& state) {
    set_data_dir(kData);
    BodyModule::module_class().pre_initialize();
    const auto& frames = case_frames(state.range(0));
    if (frames.empty()) {
        state.SkipWithError("missing fixture clip");
        return;
    }
    static std::map<std::pair<int64_t, int64_t>, Run> runs;
    Run& run = runs[{state.range(0), state.range(1)}];
    cv::Mat mirrored;
    if (!run.detector) {
        body::PoseSolutionOptions o = BodyLandmarkDetector::default_options();
        o.num_threads = static_cast<int>(state.range(1));
        Run* r = &run;
        run.detector = std::make_unique<BodyLandmarkDetector>(
            std::make_unique<body::PoseSolution>(o, kData / "ml_models" / "body"), [r] { return r->clock; });
        // Warm up: the first frame finds the person and the measured ones track them; nobody for 2 s.
        const int warm_frames = state.range(0) == 0 ? 1 : 61;
        cv::flip(frames.front(), mirrored, 1);
        for (int i = 0; i < warm_frames; ++i) {
            RawData warm;
            run.detector->get_raw_data(warm, mirrored);
            run.clock += 1.0 / 30.0;
        }
        run.detector_runs_before = run.detector->solution().detector_runs();
    }
    static const NameSet used = BodyPosition::class_values().primitive_names;
    gestrel::bench::FrameStats stats(state);
    for (auto _ : state) {
        stats.start();
        cv::flip(frames[run.next++ % frames.size()], mirrored, 1);
        RawData raw;
        run.detector->get_raw_data(raw, mirrored);
        const BodyPosition position(raw.get_data("body"), &used);
        benchmark::DoNotOptimize(position.get_primitive("squat_down"));
        if (const auto body = raw.get_data("body")) {
            ++run.tracked;
            run.whole_body += body->size() >= 33;
        }
        ++run.frames;
        run.clock += 1.0 / 30.0;
        stats.stop();
    }
    const auto n = static_cast<double>(run.frames);
    state.counters["detector_runs_per_frame"] =
        static_cast<double>(run.detector->solution().detector_runs() - run.detector_runs_before) / n;
    state.counters["person_per_frame"] = static_cast<double>(run.tracked) / n;
    state.counters["whole_body_per_frame"] = static_cast<double>(run.whole_body) / n;
}

void frame_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"nobody", "threads"});
    for (int threads : {1, 2, 3, 4}) {
        b->Args({0, threads});
        b->Args({1, threads});
    }
}

double p95(const std::vector<double>& v) { return percentile(v, 0.95); }

// The body module at a camera's pace: a camera hands out a frame every 1/30 s for 10 s; the loop takes
// the newest frame when it is ready, so a slow frame drops the ones that came meanwhile, as with a
// webcam. The detector's clock is the frame's time. Reports the cores the whole process keeps busy
// (CPU seconds per wall second, every thread included), the frame's median and p95 (mirror, module,
// body position), the share of frames processed, how many frames found the person, and the load at
// the end. args: 0 person / 1 nobody, still / 2 nobody, changing (both warmed up past the detector's idle
// delay); model threads.
void BM_BodyModuleAtCameraPace(benchmark::State& state) {
    set_data_dir(kData);
    BodyModule::module_class().pre_initialize();
    const auto& frames = case_frames(state.range(0));
    if (frames.empty()) {
        state.SkipWithError("missing fixture clip");
        return;
    }
    constexpr long kFrames = 300;
    static const NameSet used = BodyPosition::class_values().primitive_names;
    for (auto _ : state) {
        body::PoseSolutionOptions o = BodyLandmarkDetector::default_options();
        o.num_threads = static_cast<int>(state.range(1));
        double clock = 0.0;
        BodyLandmarkDetector detector(std::make_unique<body::PoseSolution>(o, kData / "ml_models" / "body"),
                                      [&clock] { return clock; });
        cv::Mat mirrored;
        const int warm_frames = state.range(0) == 0 ? 1 : 61;
        for (int i = 0; i < warm_frames; ++i) {
            cv::flip(frames.front(), mirrored, 1);
            RawData warm;
            detector.get_raw_data(warm, mirrored);
            clock += 1.0 / 30.0;
        }
        const double clock0 = clock;
        std::size_t tracked = 0, processed = 0;
        gestrel::bench::run_at_camera_pace(state, kFrames, [&](long i) {
            cv::flip(frames[static_cast<std::size_t>(i) % frames.size()], mirrored, 1);
            clock = clock0 + static_cast<double>(i) / 30.0;
            RawData raw;
            detector.get_raw_data(raw, mirrored);
            const BodyPosition position(raw.get_data("body"), &used);
            benchmark::DoNotOptimize(position.get_primitive("squat_down"));
            tracked += raw.get_data("body") ? 1 : 0;
            ++processed;
        });
        state.counters["person_per_frame"] = static_cast<double>(tracked) / static_cast<double>(processed);
    }
}

BENCHMARK(BM_BodyModuleAtCameraPace)
    ->ArgNames({"nobody", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The stages of a tracked frame on their own: the detector (frame to tensor, model, decoding), the
// landmark model on a person's region (crop, model, decoding), each on 1 to 4 threads; the landmark crop
// in two steps (colour conversion of the frame, warp, conversion to float) or in one pass from the BGR
// frame (also from a large frame, warm or just written by another thread).
void BM_BodyStage(benchmark::State& state) {
    set_data_dir(kData);
    const auto& frames = person_frames();
    if (frames.empty()) {
        state.SkipWithError("missing fixture clip");
        return;
    }
    static std::map<int64_t, std::unique_ptr<body::PoseSolution>> solutions;
    auto& solution = solutions[state.range(1)];
    if (!solution) {
        body::PoseSolutionOptions o = BodyLandmarkDetector::default_options();
        o.num_threads = static_cast<int>(state.range(1));
        solution = std::make_unique<body::PoseSolution>(o, kData / "ml_models" / "body");
    }
    cv::Mat bgr, rgb;
    cv::flip(frames.front(), bgr, 1);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto found = solution->detect(bgr, body::ChannelOrder::bgr);
    if (found.empty()) {
        state.SkipWithError("nobody found in the clip's first frame");
        return;
    }
    const body::NormalizedRect roi =
        body::alignment_roi(found.front().keypoints[0], found.front().keypoints[1], bgr.cols, bgr.rows);
    body::PoseResult result;
    cv::Mat scratch;
    std::vector<float> tensor(static_cast<std::size_t>(body::kPoseLandmarkInputSize) * body::kPoseLandmarkInputSize *
                              3);
    // Cases 4 and 5 sample the frame stretched to 720x1280 (a portrait phone clip's size, the same
    // region of it); case 4 one another thread has just written (the camera reader's mirror), as the
    // program does: its rows sit in that thread's caches, not in this one's.
    cv::Mat large, fresh;
    cv::resize(bgr, large, cv::Size(720, 1280));
    fresh = large.clone();
    for (auto _ : state) {
        if (state.range(0) == 4) {
            state.PauseTiming();
            std::thread([&] { cv::flip(large, fresh, 1); }).join();
            state.ResumeTiming();
        }
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(solution->detect(bgr, body::ChannelOrder::bgr)); break;
            case 1: benchmark::DoNotOptimize(solution->landmarks_for(bgr, roi, result, body::ChannelOrder::bgr)); break;
            case 2:
                cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
                hand::crop_to_tensor(rgb, roi, body::kPoseLandmarkInputSize, body::kPoseLandmarkInputSize, true,
                                     tensor.data(), scratch);
                break;
            default:
                hand::sample_to_tensor(state.range(0) == 4   ? fresh
                                       : state.range(0) == 5 ? large
                                                             : bgr,
                                       hand::ChannelOrder::bgr, roi, body::kPoseLandmarkInputSize,
                                       body::kPoseLandmarkInputSize, true, tensor.data());
                break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BodyStage)
    ->ArgNames({"detector0_landmarks1_twostep2_onepass3_fresh4_large5", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4}})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true);

// The pose samples' folder: the shipped one, or GESTREL_BENCH_BODY_SAMPLES (another sample set to
// compare with, holding "no_equipment" and "equipment").
fs::path samples_dir() {
    const char* other = std::getenv("GESTREL_BENCH_BODY_SAMPLES");
    return other ? fs::path(other) : kData / "ml_models" / "body";
}

// Loading and embedding every sample of both body modes, as the body module's set-up does once.
void BM_PoseSamplesLoad(benchmark::State& state) {
    set_data_dir(kData);
    std::size_t samples = 0;
    for (auto _ : state) {
        std::streambuf* out = std::cout.rdbuf(nullptr);  // the class lists printed at load
        const PoseClassification classification(samples_dir(), std::nullopt);
        std::cout.rdbuf(out);
        samples = classification.no_equipment_pose_samples().size() + classification.equipment_pose_samples().size();
    }
    state.counters["samples"] = static_cast<double>(samples);
}

// One classification of a whole-body frame (38 rows) against the exercise counter's samples, the
// per-frame cost of the exercise states besides the pose model.
void BM_PoseClassificationCall(benchmark::State& state) {
    set_data_dir(kData);
    std::streambuf* out = std::cout.rdbuf(nullptr);
    const PoseClassification classification(samples_dir(), std::nullopt);
    std::cout.rdbuf(out);
    const auto& samples = classification.no_equipment_pose_samples();
    if (samples.empty()) {
        state.SkipWithError("no samples");
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        LandmarkArray pose = samples[(i++ * 7919) % samples.size()].landmarks;
        for (std::size_t r : {0, 16, 15, 28, 27}) pose.push_back(pose[r]);
        NameSet used{"arms_up", "squat_down", "t_pose"};
        benchmark::DoNotOptimize(classification.classify(pose, "no_equipment", &used));
    }
    state.counters["samples"] = static_cast<double>(samples.size());
}

BENCHMARK(BM_PoseSamplesLoad)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoseClassificationCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// arg: tenths of a second with nobody in view before the person steps in. Every phase of the idle
// detector's pace (one frame after another) is tried once; reported in milliseconds of the camera's clock.
void BM_BodyFirstDetection(benchmark::State& state) {
    set_data_dir(kData);
    BodyModule::module_class().pre_initialize();
    const auto& people = person_frames();
    const cv::Mat& nobody = nobody_frames().front();
    const int nobody_frames_count = static_cast<int>(state.range(0) * 3);
    double total_delay = 0, worst_delay = 0, runs = 0;
    for (auto _ : state) {
        for (int phase = 0; phase < 6; ++phase) {
            double clock = 0.0;
            BodyLandmarkDetector detector(std::make_unique<body::PoseSolution>(BodyLandmarkDetector::default_options(),
                                                                               kData / "ml_models" / "body"),
                                          [&clock] { return clock; });
            cv::Mat mirrored;
            for (int i = 0; i < nobody_frames_count + phase; ++i) {
                RawData raw;
                cv::Mat frame = nobody.clone();
                detector.get_raw_data(raw, frame);
                clock += 1.0 / 30.0;
            }
            int waited = 0;
            for (;; ++waited) {
                cv::flip(people[static_cast<std::size_t>(waited) % people.size()], mirrored, 1);
                RawData raw;
                detector.get_raw_data(raw, mirrored);
                clock += 1.0 / 30.0;
                if (detector.last_pose() || waited > 300) break;
            }
            const double delay_ms = waited * 1000.0 / 30.0;
            total_delay += delay_ms;
            worst_delay = std::max(worst_delay, delay_ms);
            ++runs;
        }
    }
    state.counters["mean_delay_ms"] = total_delay / runs;
    state.counters["worst_delay_ms"] = worst_delay;
}
BENCHMARK(BM_BodyFirstDetection)
    ->ArgName("nobody_tenths_s")
    ->Arg(5)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BodyModuleFrame)
    ->Apply(frame_args)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
