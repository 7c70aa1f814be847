// One eye-module frame on a 640x480 camera image: mirror, face detection, head pose, the facial points
// (68-point face shape), the two eye crops, gaze and the 3D nose point. Each iteration is one frame;
// the repetitions give median and p95 per frame, with the cores the frame keeps busy at 30 fps and the
// share of a camera's frames it keeps up with.
// BM_EyeAndHeadFrame: the eye modes' frame, eye and head module one after the other on the frames of a
// face video: 0 each with its own face work (the head module searching near the previous face, the eye
// fitting its own 68 points), 1 the head following the face from its last landmarks and the eye taking
// the head's 68 points, 2 as 1 on a photo of two faces (with a camera's noise, so no two frames are alike).
// BM_EyeAndHeadAtCameraPace: the shared pair at a camera's 30 fps (clip 0 the face video, 1 the two-face
// photo; the IR models on 1 or 2 threads; see support/camera_pace.hpp for its figures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/paths.hpp"
#include "core/raw_data.hpp"
#include "eye_module/eye_module.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "pose3d/ir_network_reader.hpp"
#include "support/camera_pace.hpp"
#include "support/frame_stats.hpp"
#include "support/webcam_frames.hpp"

namespace {

// OpenCV runs on the calling thread, as in the program (load_system): its idle workers would otherwise
// spin between the frame's calls and count in the cores.
const bool kOpenCvOnCaller = [] {
    cv::setNumThreads(0);
    return true;
}();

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
    gestrel::bench::FrameStats stats(state);
    for (auto _ : state) {
        stats.start();
        RawData raw;
        detector->get_raw_data(raw, frame);
        benchmark::DoNotOptimize(raw);
        stats.stop();
    }
    if (state.range(0) == 1 && !detector->last_record()) state.SkipWithError("no face found in the benchmark frame");
}
BENCHMARK(BM_EyeModuleFrame)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(60)
    ->ComputeStatistics("p95",
                        [](const std::vector<double>& v) {
                            std::vector<double> s = v;
                            std::sort(s.begin(), s.end());
                            return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
                        })
    ->ReportAggregatesOnly(true);

const std::vector<cv::Mat>& video_frames() {
    static const std::vector<cv::Mat> frames = bench::webcam_frames(GESTREL_FACE_VIDEO);
    return frames;
}

const std::vector<cv::Mat>& two_face_frames() {
    static const std::vector<cv::Mat> frames =
        bench::noisy_frames(bench::webcam_frame(cv::imread(GESTREL_TWO_FACES_FIXTURE)), 16);
    return frames;
}

// The old pair: the head's own search near the previous face, unpublished, so the eye fits its own points.
class OwnHeadWork {
public:
    OwnHeadWork()
        : _landmarker(face::shape_model_path(),
                      face::SearchOptions{.follow_landmarks = false, .whole_image_scale = 1.0}) {}
    void run(RawData& raw, const cv::Mat& frame) {
        const cv::Mat grey = face::prepare_grey(frame, 640);
        if (const auto found = _landmarker.find_first(grey))
            HeadLandmarkDetector::_add_landmarks(raw, found->shape, grey.size());
    }

private:
    face::FaceLandmarker _landmarker;
};

struct PairRun {
    std::unique_ptr<OwnHeadWork> own;
    std::unique_ptr<HeadLandmarkDetector> head;
    std::unique_ptr<EyeLandmarkDetector> eye;
    std::size_t next = 0;
};

void BM_EyeAndHeadFrame(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    install_ir_network_reader();
    const std::vector<cv::Mat>& frames = state.range(0) == 2 ? two_face_frames() : video_frames();
    if (frames.empty()) {
        state.SkipWithError("missing face video");
        return;
    }
    // One pair per variant, kept across the repetitions (one frame each); the unshared variant runs
    // first, before any head detector publishes its work.
    static std::map<int64_t, PairRun> runs;
    PairRun& run = runs[state.range(0)];
    if (!run.eye) {
        if (state.range(0) == 0) {
            run.own = std::make_unique<OwnHeadWork>();
        } else {
            run.head = std::make_unique<HeadLandmarkDetector>(640, 480, face::SearchOptions{});
        }
        run.eye = std::make_unique<EyeLandmarkDetector>();
    }
    std::size_t eye_faces = 0, head_faces = 0;
    gestrel::bench::FrameStats stats(state);
    for (auto _ : state) {
        stats.start();
        // Each module on its own copy of the frame, as the model hands them out.
        const cv::Mat& source = frames[run.next++ % frames.size()];
        cv::Mat eye_frame = source.clone();
        cv::Mat head_frame = source.clone();
        RawData eye_raw, head_raw;
        run.eye->get_raw_data(eye_raw, eye_frame);
        if (run.own) {
            run.own->run(head_raw, head_frame);
        } else {
            run.head->get_raw_data(head_raw, head_frame);
        }
        eye_faces += eye_raw.get_data("eye") != nullptr;
        head_faces += head_raw.get_data("head") != nullptr;
        stats.stop();
    }
    state.counters["eye_faces_per_frame"] = static_cast<double>(eye_faces);
    state.counters["head_faces_per_frame"] = static_cast<double>(head_faces);
}
BENCHMARK(BM_EyeAndHeadFrame)
    ->ArgName("shared")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(150)
    ->ComputeStatistics("p95",
                        [](const std::vector<double>& v) {
                            std::vector<double> s = v;
                            std::sort(s.begin(), s.end());
                            return s[static_cast<std::size_t>(0.95 * (s.size() - 1))];
                        })
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// args: clip; the threads of each IR model.
void BM_EyeAndHeadAtCameraPace(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    install_ir_network_reader(static_cast<int>(state.range(1)));
    const std::vector<cv::Mat>& frames = state.range(0) == 1 ? two_face_frames() : video_frames();
    if (frames.empty()) {
        state.SkipWithError("missing face video");
        return;
    }
    for (auto _ : state) {
        HeadLandmarkDetector head(640, 480, face::SearchOptions{});
        EyeLandmarkDetector eye;
        std::size_t eye_faces = 0, head_faces = 0, processed = 0;
        cv::Mat eye_frame, head_frame;
        bench::run_at_camera_pace(state, 300, [&](long i) {
            const cv::Mat& source = frames[static_cast<std::size_t>(i) % frames.size()];
            source.copyTo(eye_frame);
            source.copyTo(head_frame);
            RawData eye_raw, head_raw;
            eye.get_raw_data(eye_raw, eye_frame);
            head.get_raw_data(head_raw, head_frame);
            eye_faces += eye_raw.get_data("eye") != nullptr;
            head_faces += head_raw.get_data("head") != nullptr;
            ++processed;
        });
        state.counters["eye_faces_per_frame"] = static_cast<double>(eye_faces) / static_cast<double>(processed);
        state.counters["head_faces_per_frame"] = static_cast<double>(head_faces) / static_cast<double>(processed);
    }
}
BENCHMARK(BM_EyeAndHeadAtCameraPace)
    ->ArgNames({"clip", "ir_threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
