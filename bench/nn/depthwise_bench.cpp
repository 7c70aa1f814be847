// Our depthwise convolution kernel alone on one thread, over the shapes of the hand landmark model's
// slowest depthwise steps and a few more (channel counts that are not a multiple of 16, strides of
// two, short rows, PRELU). Counters: multiply-adds per second of the thread's CPU time, over every
// tap and over the taps inside the input; the least bytes moved per multiply-add inside. The
// depthwise_pool runs take the small maps on a pool of 1, 2 or 4 threads (wall time): how far the
// kernel's split of them pays for the pool's dispatch.
//   bench_nn --benchmark_filter=depthwise
#include <benchmark/benchmark.h>
#include <pthreadpool.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "nn/depthwise_kernel.hpp"

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

gestrel::nn::DepthwiseShape same_shape(std::size_t h, std::size_t w, std::size_t channels, std::size_t k,
                                       std::size_t stride) {
    gestrel::nn::DepthwiseShape s;
    s.in_h = h;
    s.in_w = w;
    s.channels = channels;
    s.kernel_h = s.kernel_w = k;
    s.stride_h = s.stride_w = stride;
    s.out_h = (h + stride - 1) / stride;
    s.out_w = (w + stride - 1) / stride;
    // Padding before the input: half of the total the output size asks for, rounded down.
    s.pad_top = ((s.out_h - 1) * stride + k - h) / 2;
    s.pad_left = ((s.out_w - 1) * stride + k - w) / 2;
    return s;
}

// Filter taps along one axis that fall inside the input, summed over the outputs.
std::size_t taps_inside(std::size_t outs, std::size_t in, std::size_t k, std::size_t stride, std::size_t pad) {
    std::size_t n = 0;
    for (std::size_t o = 0; o < outs; ++o)
        for (std::size_t t = 0; t < k; ++t) {
            const std::size_t i = o * stride + t;
            n += i >= pad && i - pad < in ? 1 : 0;
        }
    return n;
}

// Input h x w x channels, square filter k, stride, "same" padding; PRELU when `slope`; `isa` the
// instruction set (AVX2 on a processor with AVX-512 shows what one without it runs).
void depthwise(benchmark::State& state, std::size_t h, std::size_t w, std::size_t channels, std::size_t k,
               std::size_t stride, bool slope, gestrel::nn::DepthwiseIsa isa = gestrel::nn::DepthwiseIsa::best) {
    if (!gestrel::nn::DepthwiseConv::available(isa)) {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    const gestrel::nn::DepthwiseShape s = same_shape(h, w, channels, k, stride);
    std::vector<float> in(h * w * channels), filter(k * k * channels), bias(channels, 0.1f), slopes(channels, 0.25f),
        out(s.out_h * s.out_w * channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i));
    gestrel::nn::DepthwiseConv conv(s, filter.data(), bias.data(), slope ? slopes.data() : nullptr, 0.0f, 6.0f, isa);
    conv.set_buffers(in.data(), out.data());
    conv.run(nullptr);  // warm-up
    // The clock is read around the whole loop: reading it costs about as much as a run on a small map.
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        conv.run(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = thread_cpu_seconds() - t0;
    const double macs = static_cast<double>(s.out_h * s.out_w * channels * k * k);
    state.counters["GMAC/s"] = macs * static_cast<double>(state.iterations()) / cpu / 1e9;
    // The kernel skips taps in the padding: the rate of those it computes, and the bytes of input and
    // output a run must move at least per such multiply-add (each read or written once).
    const double inside = static_cast<double>(taps_inside(s.out_h, h, k, stride, s.pad_top) *
                                              taps_inside(s.out_w, w, k, stride, s.pad_left) * channels);
    state.counters["inside_GMAC/s"] = inside * static_cast<double>(state.iterations()) / cpu / 1e9;
    state.counters["bytes_per_MAC"] =
        static_cast<double>((h * w + s.out_h * s.out_w) * channels * sizeof(float)) / inside;
}

// The same on a pool of state.range(0) threads, wall time per run.
void depthwise_pool(benchmark::State& state, std::size_t h, std::size_t w, std::size_t channels, std::size_t k,
                    std::size_t stride) {
    const gestrel::nn::DepthwiseShape s = same_shape(h, w, channels, k, stride);
    std::vector<float> in(h * w * channels), filter(k * k * channels), bias(channels, 0.1f),
        out(s.out_h * s.out_w * channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i));
    gestrel::nn::DepthwiseConv conv(s, filter.data(), bias.data(), nullptr, 0.0f, 6.0f);
    conv.set_buffers(in.data(), out.data());
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(
        pthreadpool_create(static_cast<std::size_t>(state.range(0))), pthreadpool_destroy);
    conv.run(pool.get());  // warm-up
    for (auto _ : state) {
        conv.run(pool.get());
        benchmark::DoNotOptimize(out.data());
    }
}
#define GESTREL_DEPTHWISE_POOL(name, ...)                \
    BENCHMARK_CAPTURE(depthwise_pool, name, __VA_ARGS__) \
        ->Arg(1)                                         \
        ->Arg(2)                                         \
        ->Arg(4)                                         \
        ->Unit(benchmark::kMicrosecond)                  \
        ->UseRealTime()
GESTREL_DEPTHWISE_POOL(14x14x672_k5_s1, 14, 14, 672, 5, 1);
GESTREL_DEPTHWISE_POOL(14x14x672_k5_s2, 14, 14, 672, 5, 2);
GESTREL_DEPTHWISE_POOL(14x14x480_k3_s1, 14, 14, 480, 3, 1);
GESTREL_DEPTHWISE_POOL(14x14x192_k3_s1, 14, 14, 192, 3, 1);
GESTREL_DEPTHWISE_POOL(7x7x1152_k5_s1, 7, 7, 1152, 5, 1);
GESTREL_DEPTHWISE_POOL(6x6x256_k5_s1, 6, 6, 256, 5, 1);
GESTREL_DEPTHWISE_POOL(4x4x288_k3_s1, 4, 4, 288, 3, 1);
GESTREL_DEPTHWISE_POOL(28x28x240_k5_s1, 28, 28, 240, 5, 1);
GESTREL_DEPTHWISE_POOL(32x32x32_k3_s1, 32, 32, 32, 3, 1);

#define GESTREL_DEPTHWISE(name, ...) BENCHMARK_CAPTURE(depthwise, name, __VA_ARGS__)->Unit(benchmark::kMicrosecond)

GESTREL_DEPTHWISE(112x112x24_k3_s1, 112, 112, 24, 3, 1, false);
GESTREL_DEPTHWISE(56x56x72_k3_s1, 56, 56, 72, 3, 1, false);
GESTREL_DEPTHWISE(56x56x144_k5_s2, 56, 56, 144, 5, 2, false);
GESTREL_DEPTHWISE(28x28x240_k5_s1, 28, 28, 240, 5, 1, false);
GESTREL_DEPTHWISE(28x28x240_k3_s2, 28, 28, 240, 3, 2, false);
GESTREL_DEPTHWISE(28x28x40_k3_s1, 28, 28, 40, 3, 1, false);
GESTREL_DEPTHWISE(14x14x672_k5_s1, 14, 14, 672, 5, 1, false);
GESTREL_DEPTHWISE(7x7x1152_k5_s1, 7, 7, 1152, 5, 1, false);
GESTREL_DEPTHWISE(96x96x32_k5_s1_prelu, 96, 96, 32, 5, 1, true);
GESTREL_DEPTHWISE(24x24x128_k5_s1_prelu, 24, 24, 128, 5, 1, true);
GESTREL_DEPTHWISE(8x8x64_k3_s1, 8, 8, 64, 3, 1, false);
GESTREL_DEPTHWISE(112x112x24_k3_s1_avx2, 112, 112, 24, 3, 1, false, gestrel::nn::DepthwiseIsa::avx2);
GESTREL_DEPTHWISE(56x56x144_k5_s2_avx2, 56, 56, 144, 5, 2, false, gestrel::nn::DepthwiseIsa::avx2);
GESTREL_DEPTHWISE(28x28x240_k5_s1_avx2, 28, 28, 240, 5, 1, false, gestrel::nn::DepthwiseIsa::avx2);
GESTREL_DEPTHWISE(14x14x672_k5_s1_avx2, 14, 14, 672, 5, 1, false, gestrel::nn::DepthwiseIsa::avx2);
GESTREL_DEPTHWISE(28x28x40_k3_s1_avx2, 28, 28, 40, 3, 1, false, gestrel::nn::DepthwiseIsa::avx2);

}  // namespace
