// One eye-module frame on a 640x480 camera image: mirror, face detection, head pose, the facial points
// (68-point face shape), the two eye crops, gaze and the 3D nose point. Each iteration is one frame;
// the repetitions give median and p95 per frame.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/raw_data.hpp"
#include "eye_module/eye_module.hpp"
#include "pose3d/ir_network_reader.hpp"
#include "tools/paths.hpp"

namespace {

using namespace gestrel;

// The face photo scaled to 480 rows and centred on a 640 x 480 grey frame, as a webcam would see it.
cv::Mat camera_frame(bool with_face) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 100, 110));
    if (!with_face) return frame;
    const cv::Mat face = cv::imread(GESTREL_FACE_FIXTURE);
    cv::Mat scaled;
    const double s = 480.0 / face.rows;
    cv::resize(face, scaled, cv::Size(), s, s, cv::INTER_AREA);
    scaled.copyTo(frame(cv::Rect((640 - scaled.cols) / 2, 0, scaled.cols, scaled.rows)));
    return frame;
}

// arg: 1 with a face, 0 without (only the mirror and the face network run).
void BM_EyeModuleFrame(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    install_ir_network_reader();
    static std::unique_ptr<EyeLandmarkDetector> detector = std::make_unique<EyeLandmarkDetector>();
    cv::Mat frame = camera_frame(state.range(0) == 1);
    for (auto _ : state) {
        RawData raw;
        detector->get_raw_data(raw, frame);
        benchmark::DoNotOptimize(raw);
    }
    if (state.range(0) == 1 && !detector->last_record()) state.SkipWithError("no face found in the benchmark frame");
}
BENCHMARK(BM_EyeModuleFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(60)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
    })
    ->ReportAggregatesOnly(true);

}  // namespace
