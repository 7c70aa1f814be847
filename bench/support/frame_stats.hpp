#pragma once
// Per-frame figures of a module bench run with one iteration per repetition (one frame each): the
// process's CPU time of the frame (every thread, the model runtime's workers included) turned into
// the cores it would keep busy at a camera's 30 frames per second, and the share of a camera's frames
// the module would process at that pace (1 while the frame takes at most 1/30 s, less beyond). The
// repetitions' aggregates then give median and p95 of each. The CPU model is added to the context.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace gestrel::bench {

inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

// The q-quantile (0..1) of some figures, by rank.
inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The machine's load average over the last minute.
inline double load_now() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

inline const bool kCpuModelInContext = [] {
    benchmark::AddCustomContext("cpu_model", cpu_model());
    return true;
}();

// Wraps one frame inside the benchmark loop:  FrameStats stats(state); for (auto _ : state) { stats.start(); ...;
// stats.stop(); }
class FrameStats {
public:
    static constexpr double kCameraFps = 30.0;

    explicit FrameStats(benchmark::State& state) : _state(state) {}
    void start() {
        _cpu = process_cpu_seconds();
        _wall = wall_seconds();
    }
    void stop() {
        const double cpu = process_cpu_seconds() - _cpu;
        const double wall = wall_seconds() - _wall;
        _cpu_total += cpu;
        _wall_total += wall;
        ++_frames;
    }
    ~FrameStats() {
        if (_frames == 0) return;
        const double wall = _wall_total / _frames;
        _state.counters["cpu_ms"] = 1000.0 * _cpu_total / _frames;
        _state.counters["cores_at_30fps"] = _cpu_total / _frames * kCameraFps;
        _state.counters["processed_at_30fps"] = wall > 0 ? std::min(1.0, 1.0 / (kCameraFps * wall)) : 1.0;
    }

private:
    benchmark::State& _state;
    double _cpu = 0, _wall = 0, _cpu_total = 0, _wall_total = 0;
    int _frames = 0;
};

}  // namespace gestrel::bench
