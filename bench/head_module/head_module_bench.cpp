// One head-module frame on a 640x480 camera image: resize, grey, contrast equalisation, face search,
// 68-point fit and the head position with every primitive. Each repetition is one frame (the frames of
// a face video in turn), so the median and p95 aggregates are per-frame figures, with the cores the
// frame keeps busy at 30 fps and the share of a camera's frames it keeps up with. Searches: 0 the whole
// image every frame; 1 near the previous frame's face (the wider window alone); 2 the shipped setting
// (the face followed from its last landmarks, the whole-image search at reduced scale); 3 the shipped
// setting on frames without a face (every frame a whole-image search); 4 (agreement only) the
// whole-image search at reduced scale alone, on every frame afresh; 5 the shipped setting on a photo of
// two faces (with a camera's noise, so that no two frames are alike).
// BM_HeadModuleAtCameraPace runs the shipped setting at a camera's 30 fps on the face videos and the
// two-face photo (see support/camera_pace.hpp for its figures).
// BM_FaceStage times the stages of a followed face on their own: the grey image, the search in the
// window around the face, the 68-point fit; and, for comparison, the last two as dlib's own objects run
// them (the same boxes and points, on one thread); and the mouth's dark inside on the fitted points.
// BM_DetectorCalls runs a search on the frames of a face video, a second of nobody and the video again
// (three times over, from no face)
// and gives the face detector's time per frame by what the frame's search had to do: confirm the face
// in the following window, search the window around the previous face, or search the whole image (at full
// resolution or reduced); with the pyramid levels scanned and the detector's p95 over all frames.
// BM_SearchAgreement compares searches 1 and 2 with the whole-image search on every frame of the face
// videos: the share of frames in which they find a face where the whole-image search does, the mean
// distance of the 68 points, and how the faces were found.
#include <benchmark/benchmark.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/raw_data.hpp"
#include "core/stage_times.hpp"
#include "head_module/face_frame_work.hpp"
#include "head_module/face_landmarks.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_position.hpp"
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

namespace fs = std::filesystem;
using namespace gestrel;

const fs::path kModel = fs::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / "head" / face::kShapeModelFile;
const fs::path kFixtures = GESTREL_HEAD_FIXTURES;

std::vector<cv::Mat> camera_frames(const std::string& name) {
    return bench::webcam_frames((kFixtures / name).string());
}

const std::vector<cv::Mat>& two_face_frames() {
    static const std::vector<cv::Mat> frames = bench::noisy_frames(
        bench::webcam_frame(cv::imread((kFixtures / "mediapipe_two_children_faces_1280x853.jpeg").string())), 16);
    return frames;
}

const std::vector<std::string> kVideos = {
    "liveportrait_d18_man_mouth_wide_open_480x480.mp4", "liveportrait_d0_man_smile_eyes_512x512.mp4",
    "liveportrait_d10_woman_eyebrow_raise_mouth_open_512x512.mp4",
    "liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4", "intel_head_pose_female_turning_head_480x270.mp4"};

HeadThresholds thresholds() {
    HeadThresholds t;
    t.smiling = 0.3;
    t.open_mouth = 0.6;
    t.fish_face = 0.17;
    t.raise_eyebrow = 0.23;
    t.eyes_close = 0.2;
    t.turn_left = 0.6;
    t.turn_right = 1.6;
    t.rotate_right = -0.15;
    t.rotate_left = -0.15;
    return t;
}

face::SearchOptions search_options(int64_t variant) {
    face::SearchOptions o;
    switch (variant) {
        case 0: o.track_previous_face = false; break;
        case 1:
            o.follow_landmarks = false;
            o.whole_image_scale = 1.0;
            o.full_search_every = 0;
            break;
        case 4: o.full_search_every = 0; break;
        default: break;
    }
    return o;
}

// arg: the search (see the top of the file).
void BM_HeadModuleFrame(benchmark::State& state) {
    if (!fs::exists(kModel)) {
        state.SkipWithError("face landmark model missing (run tools/setup.sh)");
        return;
    }
    static const std::vector<cv::Mat> face_frames = camera_frames(kVideos[0]);
    // A room without anybody: a fixed picture with a camera's noise, so that no two frames are alike.
    static const std::vector<cv::Mat> empty_frames = [] {
        cv::Mat room(480, 640, CV_8UC3);
        cv::randu(room, cv::Scalar::all(60), cv::Scalar::all(140));
        cv::GaussianBlur(room, room, cv::Size(0, 0), 3);
        std::vector<cv::Mat> out;
        for (int i = 0; i < 16; ++i) {
            cv::Mat noise(480, 640, CV_8UC3), frame;
            cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(3));
            cv::add(room, noise, frame);
            out.push_back(frame);
        }
        return out;
    }();
    const std::vector<cv::Mat>& frames =
        state.range(0) == 3 ? empty_frames : (state.range(0) == 5 ? two_face_frames() : face_frames);
    static std::map<int64_t, std::unique_ptr<HeadLandmarkDetector>> detectors;
    static std::map<int64_t, std::size_t> next;
    auto& detector = detectors[state.range(0)];
    if (!detector) {
        detector = std::make_unique<HeadLandmarkDetector>(640, 480, search_options(state.range(0)), kModel);
    }
    std::size_t& i = next[state.range(0)];
    const HeadThresholds t = thresholds();
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    std::size_t faces = 0;
    gestrel::bench::FrameStats stats(state);
    for (auto _ : state) {
        stats.start();
        cv::Mat frame = frames[i++ % frames.size()];
        RawData raw;
        detector->get_raw_data(raw, frame);
        const HeadPosition position(raw.get_data("head"), nullptr, t, box);
        benchmark::DoNotOptimize(position.get_primitive("smiling"));
        faces += raw.get_data("head") != nullptr;
        stats.stop();
    }
    state.counters["faces_per_frame"] = static_cast<double>(faces);
}

double p95(const std::vector<double>& v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(s.size())))];
}

// arg: the search compared with the whole image (1 or 2).
void BM_SearchAgreement(benchmark::State& state) {
    if (!fs::exists(kModel)) {
        state.SkipWithError("face landmark model missing (run tools/setup.sh)");
        return;
    }
    for (auto _ : state) {
        int whole_faces = 0, both = 0, frames_seen = 0, extra = 0, within_2px = 0;
        int how[6] = {0, 0, 0, 0, 0, 0};
        double distance = 0, worst = 0;
        for (const std::string& video : kVideos) {
            face::FaceLandmarker whole(kModel, search_options(0));
            face::FaceLandmarker near(kModel, search_options(state.range(0)));
            for (const cv::Mat& frame : camera_frames(video)) {
                const cv::Mat grey = face::prepare_grey(frame, 640);
                const auto a = whole.find_first(grey);
                if (state.range(0) == 4) near.reset_tracking();
                const auto b = near.find_first(grey);
                ++how[static_cast<int>(near.last_found())];
                ++frames_seen;
                if (!a) {
                    extra += b.has_value();
                    continue;
                }
                ++whole_faces;
                if (!b) continue;
                ++both;
                double sum = 0;
                for (int k = 0; k < face::kShapePoints; ++k) sum += cv::norm(a->shape[k] - b->shape[k]);
                distance += sum / face::kShapePoints;
                worst = std::max(worst, sum / face::kShapePoints);
                within_2px += sum / face::kShapePoints <= 2.0;
            }
        }
        state.counters["frames"] = frames_seen;
        state.counters["faces_whole_image"] = whole_faces;
        state.counters["faces_kept_percent"] = 100.0 * both / std::max(1, whole_faces);
        state.counters["faces_only_here"] = extra;
        state.counters["mean_landmark_px"] = distance / std::max(1, both);
        state.counters["worst_frame_px"] = worst;
        state.counters["frames_within_2px_percent"] = 100.0 * within_2px / std::max(1, both);
        state.counters["followed"] = how[1];
        state.counters["near_previous"] = how[2];
        state.counters["whole_image"] = how[3];
        state.counters["held"] = how[5];
    }
}

// args: the face video (index in kVideos); the search: 0 the shipped setting, 1 every level of the whole
// image at once on each call without a face (the reduced-scale search after the first 8 such calls, at full
// resolution every 8th), without the search around a lost face.
void BM_DetectorCalls(benchmark::State& state) {
    if (!fs::exists(kModel)) {
        state.SkipWithError("face landmark model missing (run tools/setup.sh)");
        return;
    }
    // The video, a second of nobody in view (a camera's noise on an empty wall), the video again.
    std::vector<cv::Mat> greys;
    const std::vector<cv::Mat> video = camera_frames(kVideos[static_cast<std::size_t>(state.range(0))]);
    for (const cv::Mat& f : video) greys.push_back(face::prepare_grey(f, 640));
    cv::RNG rng(5);
    for (int i = 0; i < 30; ++i) {
        cv::Mat wall(video.front().size(), CV_8UC3);
        rng.fill(wall, cv::RNG::NORMAL, cv::Scalar::all(110), cv::Scalar::all(8));
        greys.push_back(face::prepare_grey(wall, 640));
    }
    for (const cv::Mat& f : video) greys.push_back(face::prepare_grey(f, 640));
    face::SearchOptions options{};
    if (state.range(1) == 1) {
        options.whole_image_parts = 1;
        options.lost_face_calls = 0;
        options.whole_image_scale = 0.6;
    }
    face::FaceLandmarker landmarker(kModel, options);
    struct Kind {
        const char* name;
        std::vector<double> ms;
        double levels = 0;
    };
    Kind kinds[] = {{"held", {}}, {"follow", {}}, {"near", {}}, {"whole_full", {}}, {"whole_reduced", {}}};
    std::vector<double> all;
    const bool was = stage_times::enabled();
    stage_times::enable(true);
    for (auto _ : state) {
        for (int pass = 0; pass < 3; ++pass) {
            landmarker.reset_tracking();
            int misses = 0;
            for (const cv::Mat& grey : greys) {
                const bool whole = !landmarker.following();
                const int every = options.full_search_every;
                const bool full =
                    options.whole_image_scale >= 1.0 || (every > 0 && (misses < every || misses % every == 0));
                stage_times::take();
                const auto face = landmarker.find_first(grey);
                double ms = 0;
                for (const auto& [stage, t] : stage_times::take()) ms += stage == "face detector" ? t : 0.0;
                misses = face ? 0 : misses + 1;
                const face::FaceLandmarker::Found how = landmarker.last_found();
                Kind& k = whole || how == face::FaceLandmarker::Found::none
                              ? kinds[full ? 3 : 4]
                              : kinds[how == face::FaceLandmarker::Found::held       ? 0
                                      : how == face::FaceLandmarker::Found::followed ? 1
                                                                                     : 2];
                k.ms.push_back(ms);
                k.levels += landmarker.last_levels_scanned();
                all.push_back(ms);
            }
        }
    }
    stage_times::enable(was);
    for (const Kind& k : kinds) {
        const std::string name = k.name;
        const double n = static_cast<double>(k.ms.size());
        double sum = 0;
        for (double v : k.ms) sum += v;
        state.counters[name + "_frames"] = n;
        state.counters[name + "_ms"] = n > 0 ? sum / n : 0.0;
        state.counters[name + "_p95_ms"] = n > 0 ? p95(k.ms) : 0.0;
        state.counters[name + "_levels"] = n > 0 ? k.levels / n : 0.0;
    }
    state.counters["detector_p95_ms"] = p95(all);
    state.SetLabel(bench::cpu_model());
}

// arg: 0-4 the face videos in kVideos' order, 5 the two-face photo.
void BM_HeadModuleAtCameraPace(benchmark::State& state) {
    if (!fs::exists(kModel)) {
        state.SkipWithError("face landmark model missing (run tools/setup.sh)");
        return;
    }
    const std::vector<cv::Mat> frames =
        state.range(0) == 5 ? two_face_frames() : camera_frames(kVideos[static_cast<std::size_t>(state.range(0))]);
    const HeadThresholds t = thresholds();
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    for (auto _ : state) {
        HeadLandmarkDetector detector(640, 480, face::SearchOptions{}, kModel);
        std::size_t faces = 0, processed = 0;
        cv::Mat frame;
        bench::run_at_camera_pace(state, 300, [&](long i) {
            frames[static_cast<std::size_t>(i) % frames.size()].copyTo(frame);
            RawData raw;
            detector.get_raw_data(raw, frame);
            const HeadPosition position(raw.get_data("head"), nullptr, t, box);
            benchmark::DoNotOptimize(position.get_primitive("smiling"));
            faces += raw.get_data("head") != nullptr;
            ++processed;
        });
        state.counters["faces_per_frame"] = static_cast<double>(faces) / static_cast<double>(processed);
    }
}

// args: 0 the grey image, 1 the search in the window around the face followed, 2 the 68-point fit, 3 and 4
// the search and the fit by dlib's own objects; the threads of the search (1). On the frames of the first face video in
// turn, the face followed as the module follows it.
void BM_FaceStage(benchmark::State& state) {
    if (!fs::exists(kModel)) {
        state.SkipWithError("face landmark model missing (run tools/setup.sh)");
        return;
    }
    static const std::vector<cv::Mat> frames = camera_frames(kVideos[0]);
    static std::vector<cv::Mat> greys;
    static std::vector<std::optional<face::FaceLandmarker::Face>> found;
    static face::FaceLandmarker landmarker(kModel, {});
    static dlib::frontal_face_detector dlib_detector = dlib::get_frontal_face_detector();
    static dlib::shape_predictor dlib_predictor;
    if (state.range(0) == 4 && dlib_predictor.num_parts() == 0) {
        std::ifstream in(kModel, std::ios::binary);
        dlib::deserialize(dlib_predictor, in);
    }
    static std::map<int64_t, std::unique_ptr<face::FaceLandmarker>> searchers;
    auto& searcher = searchers[state.range(1)];
    if (!searcher) {
        searcher = std::make_unique<face::FaceLandmarker>(
            kModel, face::SearchOptions{.search_threads = static_cast<int>(state.range(1))});
    }
    if (greys.empty()) {
        for (const cv::Mat& f : frames) {
            greys.push_back(face::prepare_grey(f, 640));
            found.push_back(landmarker.find_first(greys.back()));
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % frames.size();
        switch (state.range(0)) {
            case 0: benchmark::DoNotOptimize(face::prepare_grey(frames[k], 640)); break;
            case 1:
            case 3: {
                // The window the follower searches: the previous face and half its size around it, the face
                // scaled to about 110 pixels.
                const std::size_t prev = (k + frames.size() - 1) % frames.size();
                if (!found[prev]) break;
                const cv::Rect b = found[prev]->box;
                const cv::Rect window = cv::Rect(b.x - b.width / 2, b.y - b.height / 2, 2 * b.width, 2 * b.height) &
                                        cv::Rect(0, 0, greys[k].cols, greys[k].rows);
                cv::Mat small;
                const double s = std::min(1.0, 110.0 / b.width);
                cv::resize(greys[k](window), small, cv::Size(), s, s, cv::INTER_AREA);
                if (state.range(0) == 1) {
                    benchmark::DoNotOptimize(searchers.at(state.range(1))->detect(small));
                } else {
                    benchmark::DoNotOptimize(dlib_detector(dlib::cv_image<unsigned char>(small)));
                }
                break;
            }
            case 2:
                if (found[k]) benchmark::DoNotOptimize(landmarker.fit(greys[k], found[k]->box));
                break;
            case 5:
                if (found[k]) benchmark::DoNotOptimize(face::mouth_darkness(greys[k], found[k]->shape));
                break;
            default:
                if (found[k]) {
                    const cv::Rect& b = found[k]->box;
                    benchmark::DoNotOptimize(
                        dlib_predictor(dlib::cv_image<unsigned char>(greys[k]),
                                       dlib::rectangle(b.x, b.y, b.x + b.width - 1, b.y + b.height - 1)));
                }
                break;
        }
    }
}

}  // namespace

BENCHMARK(BM_HeadModuleAtCameraPace)
    ->ArgName("clip")
    ->Arg(0)
    ->Arg(4)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FaceStage)
    ->ArgNames({"grey0_search1_fit2_dlibsearch3_dlibfit4_mouthdark5", "threads"})
    ->Args({0, 3})
    ->Args({5, 1})
    ->ArgsProduct({{1}, {1, 2, 3, 4}})
    ->Args({2, 3})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Repetitions(5)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadModuleFrame)
    ->ArgName("search")
    ->DenseRange(0, 3)
    ->Arg(5)
    ->Iterations(1)
    ->Repetitions(216)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DetectorCalls)
    ->ArgNames({"clip", "search"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchAgreement)->ArgName("search")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);
