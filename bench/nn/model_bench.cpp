// Latency of one run of each model at several thread counts, after warm-up runs. Per configuration:
// median and p95 of the runs, the multiply-add rate, and on one thread that rate as a share of one
// core's FMA peak (measured just before and after the runs, as fma_peak measures it). The CPU model is in the context.
//   bench_nn --benchmark_filter=palm_detection_full
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nn/interpreter.hpp"
#include "nn/peak_flops.hpp"

namespace {

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// One core's multiply-adds per second, measured once per program.
double core_peak() {
    static const double peak = gestrel::bench::fma_peak_per_second();
    return peak;
}

void fma_peak(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(core_peak());
    state.counters["GFMA/s"] = core_peak() / 1e9;
}
BENCHMARK(fma_peak)->Iterations(1);

// `unused`: outputs the program never reads, left out as the module loads the model. `fuse_blocks`
// false runs expand, depthwise and project convolutions as separate steps (for A/B comparisons).
void run_model(benchmark::State& state, const std::string& relative, std::vector<std::string> unused = {},
               bool fuse_blocks = true) {
    const auto file = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / relative;
    std::unique_ptr<gestrel::nn::Interpreter> net;
    try {
        gestrel::nn::LoadOptions options;
        options.num_threads = static_cast<int>(state.range(0));
        options.unused_outputs = std::move(unused);
        options.fuse_blocks = fuse_blocks;
        net = gestrel::nn::Interpreter::load(file, options);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (std::size_t k = 0; k < net->inputs().size(); ++k)
        for (std::size_t i = 0; i < net->input_size(k); ++i) net->input(k)[i] = static_cast<float>(i % 251) / 251.0f;
    for (int i = 0; i < 5; ++i) net->run();  // warm-up: caches, thread pool, page faults
    // The core's clock moves with the machine's load (on a shared host by a fifth and more within a
    // minute): its peak is measured again just before and after these runs.
    const double peak_before = net->num_threads() == 1 ? gestrel::bench::fma_peak_per_second() : 0;
    // Wall time per run, and the calling thread's CPU time: on a busy machine the scheduler stretches
    // the first, while the second still shows the work of a one-thread run.
    std::vector<double> ms, cpu_ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        net->run();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(net->output(0));
    }
    const double peak_after = net->num_threads() == 1 ? gestrel::bench::fma_peak_per_second() : 0;
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    const auto at = [](const std::vector<double>& v, double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    const double median = at(ms, 0.5);
    const double rate = static_cast<double>(net->multiply_adds()) / (median * 1e-3);
    state.counters["threads"] = net->num_threads();
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = at(ms, 0.95);
    state.counters["cpu_median_ms"] = at(cpu_ms, 0.5);
    state.counters["GMAC/s"] = rate / 1e9;
    state.counters["MMAC"] = static_cast<double>(net->multiply_adds()) / 1e6;
    // Against one core's peak at the time of the runs, from the thread's CPU time (what the core
    // itself achieved).
    if (net->num_threads() == 1) {
        const double peak = (peak_before + peak_after) / 2;
        state.counters["peak_GFMA/s"] = peak / 1e9;
        state.counters["peak_%"] = 100.0 * static_cast<double>(net->multiply_adds()) / (at(cpu_ms, 0.5) * 1e-3) / peak;
    }
}

// Arguments: thread count, 0 = all cores (4 and 2 show the scaling between the two ends).
#define GESTREL_MODEL_BENCH(name, path)                   \
    BENCHMARK_CAPTURE(run_model, name, std::string(path)) \
        ->Arg(0)                                          \
        ->Arg(4)                                          \
        ->Arg(2)                                          \
        ->Arg(1)                                          \
        ->Unit(benchmark::kMillisecond)                   \
        ->UseRealTime()

GESTREL_MODEL_BENCH(palm_detection_full, "hand/palm_detection_full.tflite");
GESTREL_MODEL_BENCH(hand_landmark_full, "hand/hand_landmark_full.tflite");
GESTREL_MODEL_BENCH(pose_detection, "body/pose_detection.tflite");
GESTREL_MODEL_BENCH(pose_landmark_full, "body/pose_landmark_full.tflite");
// Without the segmentation mask ("Identity_2"), which the body module does not read.
BENCHMARK_CAPTURE(run_model, pose_landmark_full_no_segmentation, std::string("body/pose_landmark_full.tflite"),
                  std::vector<std::string>{"Identity_2"})
    ->Arg(0)
    ->Arg(4)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same with expand, depthwise and project convolutions as separate steps: the models whose
// blocks run band by band, against themselves (run with --benchmark_enable_random_interleaving).
BENCHMARK_CAPTURE(run_model, hand_landmark_full_blocks_apart, std::string("hand/hand_landmark_full.tflite"),
                  std::vector<std::string>{}, false)
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(run_model, pose_detection_blocks_apart, std::string("body/pose_detection.tflite"),
                  std::vector<std::string>{}, false)
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(run_model, pose_landmark_full_no_segmentation_blocks_apart,
                  std::string("body/pose_landmark_full.tflite"), std::vector<std::string>{"Identity_2"}, false)
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
GESTREL_MODEL_BENCH(palm_detection_lite, "hand/palm_detection_lite.tflite");
GESTREL_MODEL_BENCH(hand_landmark_lite, "hand/hand_landmark_lite.tflite");
GESTREL_MODEL_BENCH(pose_landmark_lite, "body/pose_landmark_lite.tflite");
GESTREL_MODEL_BENCH(pose_landmark_heavy, "body/pose_landmark_heavy.tflite");
GESTREL_MODEL_BENCH(face_detection_retail_0004, "eye/face-detection-retail-0004.xml");
GESTREL_MODEL_BENCH(head_pose_estimation_adas_0001, "eye/head-pose-estimation-adas-0001.xml");
GESTREL_MODEL_BENCH(gaze_estimation_adas_0002, "eye/gaze-estimation-adas-0002.xml");

}  // namespace

// The CPU model goes with every figure.
static const bool kContext = [] {
    benchmark::AddCustomContext("cpu_model", cpu_model());
    return true;
}();
