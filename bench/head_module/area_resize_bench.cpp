// The area shrinks of the face search on a 640x480 grey camera frame of noise: a followed face's window
// (some 500 pixels square) to the detector's scale, the whole frame to 0.6, a face's box to 16 x 16;
// ours (face::resize_area) against OpenCV's cv::resize(INTER_AREA), which gives the same bytes.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "head_module/area_resize.hpp"

namespace {

const cv::Mat& frame() {
    static const cv::Mat grey = [] {
        cv::Mat g(480, 640, CV_8UC1);
        cv::randu(g, 0, 256);
        return g;
    }();
    return grey;
}

struct Shrink {
    cv::Rect from;
    cv::Size to;
};
const Shrink kShrinks[] = {
    {{70, 0, 500, 480}, {240, 230}}, {{0, 0, 640, 480}, {384, 288}}, {{190, 100, 250, 330}, {16, 16}}};

void BM_AreaShrink(benchmark::State& state) {
    const Shrink& s = kShrinks[state.range(0)];
    const cv::Mat src = frame()(s.from);
    const bool ours = state.range(1) == 1;
    for (auto _ : state) {
        cv::Mat out;
        if (ours) {
            out = gestrel::face::resize_area(src, s.to);
        } else {
            cv::resize(src, out, s.to, 0, 0, cv::INTER_AREA);
        }
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_AreaShrink)->ArgNames({"shrink", "ours"})->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
