// Whether a step slows down per thread when four threads run it, and why: the same 1x1 convolution
// run by 1 to 4 plain threads at once, each on data of its own (`private`: what the cores, their
// shared third-level cache and memory give each thread when nothing is shared), against the model
// pool sharing one convolution of the same size out over its threads (`pool`: the split, its
// data movement and the pool's start and end of each job on top). Counters: multiply-adds per
// second per thread and `per_thread_vs_one`, that rate against one thread alone. Run it on as many
// quiet cores as threads:
//   taskset -c 12-15 bench_nn --benchmark_filter=scaling
#include <benchmark/benchmark.h>
#include <pthreadpool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "nn/pointwise_kernel.hpp"
#include "nn/thread_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Conv {
    Conv(std::size_t pixels, std::size_t k, std::size_t n)
        : pixels(pixels), k(k), n(n), a(pixels * k), w(n * k), bias(n, 0.1f), out(pixels * n) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i));
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.91f * static_cast<float>(i));
        conv = std::make_unique<gestrel::nn::PointwiseConv>(k, n, w.data(), bias.data(), 0.0f, 6.0f, -INFINITY,
                                                            INFINITY, nullptr);
    }
    std::size_t pixels, k, n;
    std::vector<float> a, w, bias, out;
    std::unique_ptr<gestrel::nn::PointwiseConv> conv;
    double macs() const { return static_cast<double>(pixels * k * n); }
};

// Runs of one convolution per measurement: a few milliseconds of work on one thread.
int runs_for(const Conv& c) { return std::max(4, static_cast<int>(3e7 / c.macs())); }

// One thread alone on its own data, per shape: the reference of `per_thread_vs_one`.
double one_thread_rate(std::size_t pixels, std::size_t k, std::size_t n) {
    static std::map<std::tuple<std::size_t, std::size_t, std::size_t>, double> known;
    auto& rate = known[{pixels, k, n}];
    if (rate > 0) return rate;
    Conv c(pixels, k, n);
    const int runs = runs_for(c);
    double best = 0;
    for (int rep = 0; rep < 20; ++rep) {
        const auto t0 = Clock::now();
        for (int r = 0; r < runs; ++r) c.conv->run(c.a.data(), c.pixels, c.out.data(), nullptr);
        best = std::max(best, c.macs() * runs / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return rate = best;
}

void report(benchmark::State& state, double per_thread, double one) {
    state.counters["GMAC/s_per_thread"] = per_thread / 1e9;
    state.counters["per_thread_vs_one"] = per_thread / one;
}

// `threads` threads at once, each running its own convolution on its own data; the rate of the
// slowest of them, from a start they all wait for.
void private_copies(benchmark::State& state, std::size_t pixels, std::size_t k, std::size_t n) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const double one = one_thread_rate(pixels, k, n);
    std::vector<std::unique_ptr<Conv>> convs;
    for (std::size_t t = 0; t < threads; ++t) convs.push_back(std::make_unique<Conv>(pixels, k, n));
    const int runs = runs_for(*convs[0]);
    double best = 0;
    for (auto _ : state) {
        std::atomic<std::size_t> ready{0};
        std::vector<double> seconds(threads);
        std::vector<std::thread> team;
        for (std::size_t t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                Conv& c = *convs[t];
                c.conv->run(c.a.data(), c.pixels, c.out.data(), nullptr);  // warm caches
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                const auto t0 = Clock::now();
                for (int r = 0; r < runs; ++r) c.conv->run(c.a.data(), c.pixels, c.out.data(), nullptr);
                seconds[t] = std::chrono::duration<double>(Clock::now() - t0).count();
            });
        for (auto& t : team) t.join();
        double slowest = 0;
        for (double s : seconds) slowest = std::max(slowest, s);
        best = std::max(best, convs[0]->macs() * runs / slowest);
    }
    report(state, best, one);
}

// The pool of `threads` threads running one convolution of the same size, shared out as a model
// step is; its rate divided by the threads.
void pool_split(benchmark::State& state, std::size_t pixels, std::size_t k, std::size_t n) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    const double one = one_thread_rate(pixels, k, n);
    Conv c(pixels, k, n);
    pthreadpool_t pool = pthreadpool_create(threads);
    const int runs = runs_for(c);
    c.conv->run(pool, c.a.data(), c.pixels, c.out.data(), nullptr);
    gestrel::nn::set_thread_pool_tracing(pool, true);
    double best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int r = 0; r < runs; ++r) c.conv->run(pool, c.a.data(), c.pixels, c.out.data(), nullptr);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, c.macs() * runs / s / static_cast<double>(threads));
    }
    // Where the threads' time went, over every run: the work itself (all threads' time in items),
    // the busiest thread's beyond its quarter, and the job's start and end beyond the busiest.
    const auto trace = gestrel::nn::thread_pool_trace(pool);
    pthreadpool_destroy(pool);
    report(state, best, one);
    if (trace.jobs && threads > 1) {
        const double macs = c.macs() * static_cast<double>(trace.jobs);
        state.counters["work_vs_one"] = macs / trace.busy / one;
        state.counters["uneven"] = trace.busiest / (trace.busy / static_cast<double>(threads)) - 1;
        state.counters["start_end"] = trace.wall / trace.busiest - 1;
    }
}

// Shapes of the hand, palm and pose models: large maps of few channels (pixels split), small maps
// of many (channels split), and one between.
#define GESTREL_SCALING(name, ...)                                                                                   \
    BENCHMARK_CAPTURE(private_copies, scaling_##name, __VA_ARGS__)->DenseRange(1, 4)->Iterations(20)->UseRealTime(); \
    BENCHMARK_CAPTURE(pool_split, scaling_##name, __VA_ARGS__)->DenseRange(1, 4)->Iterations(20)->UseRealTime()

GESTREL_SCALING(112x112_16_64, 112 * 112, 16, 64);
GESTREL_SCALING(56x56_24_144, 56 * 56, 24, 144);
GESTREL_SCALING(28x28_40_240, 28 * 28, 40, 240);
GESTREL_SCALING(14x14_112_672, 14 * 14, 112, 672);
GESTREL_SCALING(7x7_192_1152, 7 * 7, 192, 1152);

}  // namespace
