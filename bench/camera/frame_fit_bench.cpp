// Frame preparation per camera frame: the mirror against OpenCV's flip and a plain copy, and the
// scaling of other sizes to the configured 640x480.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "camera/frame_fit.hpp"

namespace {

cv::Mat noise(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

void BM_CopyOnly(benchmark::State& state) {
    const cv::Mat source = noise(640, 480);
    for (auto _ : state) {
        cv::Mat out = source.clone();
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMicrosecond);

void BM_OpenCvFlip(benchmark::State& state) {
    const cv::Mat source = noise(640, 480);
    for (auto _ : state) {
        cv::Mat out;
        cv::flip(source, out, 1);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_OpenCvFlip)->Unit(benchmark::kMicrosecond);

void BM_MirrorCopy(benchmark::State& state) {
    const cv::Mat source = noise(640, 480);
    for (auto _ : state) {
        cv::Mat out;
        gestrel::mirror_copy(source, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_MirrorCopy)->Unit(benchmark::kMicrosecond);

// A device frame of the given size brought to 640x480 and mirrored, as the camera's reader does.
void BM_PrepareFrame(benchmark::State& state) {
    const cv::Mat source = noise(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const gestrel::FrameFit fit = gestrel::FrameFit::of(source.size(), {640, 480});
    for (auto _ : state) {
        cv::Mat out;
        gestrel::prepare_frame(source, fit, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_PrepareFrame)->Args({640, 480})->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMicrosecond);

}  // namespace
