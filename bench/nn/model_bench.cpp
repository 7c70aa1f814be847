// Latency of one run of each model, with all cores and with one thread, after warm-up runs.
//   bench_nn --benchmark_filter=palm_detection_full
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "nn/interpreter.hpp"

namespace {

void run_model(benchmark::State& state, const std::string& relative) {
    const auto file = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / relative;
    std::unique_ptr<gestrel::nn::Interpreter> net;
    try {
        net = gestrel::nn::Interpreter::load(file, static_cast<int>(state.range(0)));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (std::size_t k = 0; k < net->inputs().size(); ++k)
        for (std::size_t i = 0; i < net->input_size(k); ++i) net->input(k)[i] = static_cast<float>(i % 251) / 251.0f;
    for (int i = 0; i < 5; ++i) net->run();  // warm-up: caches, thread pool, page faults
    for (auto _ : state) {
        net->run();
        benchmark::DoNotOptimize(net->output(0));
    }
    state.counters["threads"] = net->num_threads();
}

// Arguments: thread count, 0 = all cores (4 and 2 show the scaling between the two ends).
#define GESTREL_MODEL_BENCH(name, path) \
    BENCHMARK_CAPTURE(run_model, name, std::string(path))->Arg(0)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()

GESTREL_MODEL_BENCH(palm_detection_full, "hand/palm_detection_full.tflite");
GESTREL_MODEL_BENCH(hand_landmark_full, "hand/hand_landmark_full.tflite");
GESTREL_MODEL_BENCH(pose_detection, "body/pose_detection.tflite");
GESTREL_MODEL_BENCH(pose_landmark_full, "body/pose_landmark_full.tflite");
GESTREL_MODEL_BENCH(palm_detection_lite, "hand/palm_detection_lite.tflite");
GESTREL_MODEL_BENCH(hand_landmark_lite, "hand/hand_landmark_lite.tflite");
GESTREL_MODEL_BENCH(pose_landmark_lite, "body/pose_landmark_lite.tflite");
GESTREL_MODEL_BENCH(pose_landmark_heavy, "body/pose_landmark_heavy.tflite");
GESTREL_MODEL_BENCH(face_detection_retail_0004, "eye/face-detection-retail-0004.xml");
GESTREL_MODEL_BENCH(head_pose_estimation_adas_0001, "eye/head-pose-estimation-adas-0001.xml");
GESTREL_MODEL_BENCH(gaze_estimation_adas_0002, "eye/gaze-estimation-adas-0002.xml");

}  // namespace
