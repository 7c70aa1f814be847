// Our 1x1 convolution kernel and first-layer convolution alone on one thread, over the shapes of the
// hand, palm and pose models (few input or output channels, maps of a few pixels, a residual sum
// and PRELU). Counter: multiply-adds per second of the thread's CPU time.
//   bench_nn --benchmark_filter='pointwise|input_conv'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "nn/input_conv_kernel.hpp"
#include "nn/pointwise_kernel.hpp"

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `pixels` of `k` channels to `n`; a residual sum and a PRELU when `fused`.
void pointwise(benchmark::State& state, std::size_t pixels, std::size_t k, std::size_t n, bool fused) {
    std::vector<float> a(pixels * k), w(n * k), bias(n, 0.1f), slope(n, 0.25f), out(pixels * n), res(pixels * n, 0.5f);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.91f * static_cast<float>(i));
    const float inf = INFINITY;
    gestrel::nn::PointwiseConv conv(k, n, w.data(), bias.data(), fused ? -inf : 0.0f, fused ? inf : 6.0f, -inf, inf,
                                    fused ? slope.data() : nullptr);
    const float* residual = fused ? res.data() : nullptr;
    conv.run(a.data(), pixels, out.data(), residual);  // warm-up
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        conv.run(a.data(), pixels, out.data(), residual);
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = thread_cpu_seconds() - t0;
    state.counters["GMAC/s"] =
        static_cast<double>(pixels * k * n) * static_cast<double>(state.iterations()) / cpu / 1e9;
}

#define GESTREL_POINTWISE(name, ...) BENCHMARK_CAPTURE(pointwise, name, __VA_ARGS__)->Unit(benchmark::kMicrosecond)

// A shape as a model's step meets it: copies of the convolution with 8 MiB of weights in all, run in
// turn, so each finds its weights outside the core's own caches, as a step does a whole model after
// its last run. Beside `pointwise` (weights in the caches), what their trip from the shared
// third-level cache or memory costs.
void pointwise_cold(benchmark::State& state, std::size_t pixels, std::size_t k, std::size_t n) {
    const std::size_t copies = std::max<std::size_t>(2, (std::size_t{8} << 20) / (k * n * sizeof(float)));
    std::vector<float> a(pixels * k), w(n * k), bias(n, 0.1f), out(pixels * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.91f * static_cast<float>(i));
    std::vector<std::unique_ptr<gestrel::nn::PointwiseConv>> convs;
    for (std::size_t c = 0; c < copies; ++c)
        convs.push_back(std::make_unique<gestrel::nn::PointwiseConv>(k, n, w.data(), bias.data(), 0.0f, 6.0f, -INFINITY,
                                                                     INFINITY, nullptr));
    for (auto& c : convs) c->run(a.data(), pixels, out.data(), nullptr);  // warm-up
    std::size_t next = 0;
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        convs[next]->run(a.data(), pixels, out.data(), nullptr);
        next = (next + 1) % copies;
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = thread_cpu_seconds() - t0;
    state.counters["GMAC/s"] =
        static_cast<double>(pixels * k * n) * static_cast<double>(state.iterations()) / cpu / 1e9;
}
#define GESTREL_POINTWISE_COLD(name, ...) \
    BENCHMARK_CAPTURE(pointwise_cold, name, __VA_ARGS__)->Unit(benchmark::kMicrosecond)
GESTREL_POINTWISE_COLD(7x7_192_1152, 7 * 7, 192, 1152);
GESTREL_POINTWISE_COLD(7x7_1152_192, 7 * 7, 1152, 192);
GESTREL_POINTWISE_COLD(14x14_112_672, 14 * 14, 112, 672);
GESTREL_POINTWISE_COLD(14x14_672_112, 14 * 14, 672, 112);
GESTREL_POINTWISE_COLD(12x12_256_256, 12 * 12, 256, 256);
GESTREL_POINTWISE_COLD(6x6_256_256, 6 * 6, 256, 256);

GESTREL_POINTWISE(56x56_24_144, 56 * 56, 24, 144, false);
GESTREL_POINTWISE(56x56_144_24_residual, 56 * 56, 144, 24, true);
GESTREL_POINTWISE(112x112_24_16, 112 * 112, 24, 16, false);
GESTREL_POINTWISE(112x112_16_64, 112 * 112, 16, 64, false);
GESTREL_POINTWISE(28x28_240_40, 28 * 28, 240, 40, false);
GESTREL_POINTWISE(28x28_40_240, 28 * 28, 40, 240, false);
GESTREL_POINTWISE(14x14_112_672, 14 * 14, 112, 672, false);
GESTREL_POINTWISE(14x14_672_112, 14 * 14, 672, 112, false);
GESTREL_POINTWISE(7x7_192_1152, 7 * 7, 192, 1152, false);
GESTREL_POINTWISE(7x7_1152_192, 7 * 7, 1152, 192, false);
GESTREL_POINTWISE(96x96_32_32_residual_prelu, 96 * 96, 32, 32, true);
GESTREL_POINTWISE(12x12_256_256, 12 * 12, 256, 256, false);
// Widths not a multiple of four (through scratch rows): pose landmarks' heat maps beside its 40.
GESTREL_POINTWISE(64x64_48_39, 64 * 64, 48, 39, false);
GESTREL_POINTWISE(64x64_48_40, 64 * 64, 48, 40, false);
GESTREL_POINTWISE(64x64_48_8, 64 * 64, 48, 8, false);
// One row of a fused block's scratch (what the depthwise and 1x1 step runs per product).
GESTREL_POINTWISE(row_of_56_144_24_residual, 56, 144, 24, true);

}  // namespace

namespace {

// Our first-layer convolution alone on one thread: an h x w x 3 image, square filter k, stride 2,
// "same" padding, to `oc` channels. Counter as above.
void input_conv(benchmark::State& state, std::size_t h, std::size_t w, std::size_t k, std::size_t oc) {
    gestrel::nn::InputConvShape s;
    s.in_h = h;
    s.in_w = w;
    s.in_c = 3;
    s.out_c = oc;
    s.kernel_h = s.kernel_w = k;
    s.stride_h = s.stride_w = 2;
    s.out_h = (h + 1) / 2;
    s.out_w = (w + 1) / 2;
    s.pad_top = ((s.out_h - 1) * 2 + k - h) / 2;
    s.pad_left = ((s.out_w - 1) * 2 + k - w) / 2;
    if (!gestrel::nn::InputConv::supported(s)) {
        state.SkipWithError("this processor lacks AVX-512");
        return;
    }
    std::vector<float> in(h * w * 3), filter(oc * k * k * 3), bias(oc, 0.1f), out(s.out_h * s.out_w * oc);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i));
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i));
    gestrel::nn::InputConv conv(s, filter.data(), bias.data(), nullptr, 0.0f, 6.0f);
    conv.set_buffers(in.data(), out.data());
    conv.run(nullptr);  // warm-up
    const double t0 = thread_cpu_seconds();
    for (auto _ : state) {
        conv.run(nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = thread_cpu_seconds() - t0;
    state.counters["GMAC/s"] =
        static_cast<double>(s.out_h * s.out_w * oc * k * k * 3) * static_cast<double>(state.iterations()) / cpu / 1e9;
}

BENCHMARK_CAPTURE(input_conv, 224x224_k3_24, 224, 224, 3, 24)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(input_conv, 256x256_k3_24, 256, 256, 3, 24)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(input_conv, 192x192_k5_32, 192, 192, 5, 32)->Unit(benchmark::kMicrosecond);
// A tenth of the rows: the output stays in the second-level cache.
BENCHMARK_CAPTURE(input_conv, 24x224_k3_24, 24, 224, 3, 24)->Unit(benchmark::kMicrosecond);

}  // namespace
