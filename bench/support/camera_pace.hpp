#pragma once
// A module run at a camera's pace: frames handed out every 1/30 s, the loop taking the newest when it is
// ready (a slow frame drops the ones that came meanwhile, as with a webcam). Reports the cores the whole
// process keeps busy (CPU seconds per wall second, every thread), the median and p95 time of a processed
// frame, the share of the camera's frames processed and the load average at the end:
//
//   bench::run_at_camera_pace(state, 300, [&](long i) { detector->get_raw_data(raw, frames[i % n]); });
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "support/frame_stats.hpp"

namespace gestrel::bench {

// `process(i)`: the work of camera frame i (0 .. frames-1).
template <typename Process>
void run_at_camera_pace(benchmark::State& state, long frames, Process&& process) {
    using Clock = std::chrono::steady_clock;
    const auto gap = std::chrono::duration<double>(1.0 / FrameStats::kCameraFps);
    const auto due = [&](Clock::time_point start, long i) {
        return start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
    };
    std::vector<double> ms;
    const double cpu0 = process_cpu_seconds();
    const auto start = Clock::now();
    long next = 0;  // the first frame not yet handed out
    while (next < frames) {
        std::this_thread::sleep_until(due(start, next));
        const long i = std::min<long>(frames - 1, static_cast<long>((Clock::now() - start) / gap));
        next = i + 1;
        const auto t0 = Clock::now();
        process(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_until(due(start, frames));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cores"] = (process_cpu_seconds() - cpu0) / wall;
    state.counters["frame_ms_median"] = percentile(ms, 0.5);
    state.counters["frame_ms_p95"] = percentile(ms, 0.95);
    state.counters["frames_processed"] = static_cast<double>(ms.size()) / static_cast<double>(frames);
    state.counters["load"] = load_now();
}

// `base` with a camera's noise, `count` frames of it, so that no two frames are alike.
inline std::vector<cv::Mat> noisy_frames(const cv::Mat& base, int count) {
    std::vector<cv::Mat> out;
    cv::RNG rng(1);
    for (int i = 0; i < count; ++i) {
        cv::Mat noise(base.size(), CV_16SC3), frame;
        rng.fill(noise, cv::RNG::NORMAL, 0, 3);
        cv::add(base, noise, frame, cv::noArray(), CV_8UC3);
        out.push_back(frame);
    }
    return out;
}

}  // namespace gestrel::bench
