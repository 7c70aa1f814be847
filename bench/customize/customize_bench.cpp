// Custom gestures: the time to record a 5-second 640x480 video (30 fps, a real palm photo moving across
// the frame, real hand tracking), and the per-frame cost of an armed customized gesture event with a
// full window (feature, key frames, differences, stillness and similarity every frame).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "config/config.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/paths.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "gesture_events/customized_gesture_event.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "support/held_gesture.hpp"

namespace {

using namespace gestrel;
namespace fs = std::filesystem;

// A private copy of the shipped data folder (model files linked), made the data folder.
fs::path private_data() {
    // The first call builds the folder and both benchmarks then share it, along with any files
    // they write there.
    static fs::path dir;
    if (!dir.empty()) return dir;
    dir = fs::temp_directory_path() / ("gestrel-bench-" + std::to_string(::getpid()));
    // A reused process id can point at a folder left by an earlier run, and fs::copy without an
    // overwrite option fails on a file that already exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(GESTREL_SOURCE_DATA_DIR)) {
        if (entry.path().filename() == "ml_models") {
            // canonical makes the target absolute; a relative one would be resolved against dir
            // instead of the working directory.
            fs::create_directory_symlink(fs::canonical(entry.path()), dir / "ml_models");
        } else {
            fs::copy(entry.path(), dir / entry.path().filename(), fs::copy_options::recursive);
        }
    }
    set_data_dir(dir);
    return dir;
}

using bench::HeldGesture;

void BM_RecordFiveSecondVideo(benchmark::State& state) {
    private_data();
    const cv::Mat still = cv::imread(std::string(GESTREL_SOURCE_DATA_DIR) +
                                     "/../tests/fixtures/hand/opencv_open_palm_flat_on_table_640x480.jpg");
    cv::Mat flipped, hand;
    cv::flip(still, flipped, 1);
    cv::resize(flipped, hand, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 150; ++i) {
        // Allocated inside the loop because copying a cv::Mat shares its pixels: a single reused
        // frame would leave all 150 entries showing the last position.
        cv::Mat frame(480, 640, CV_8UC3, cv::mean(still.row(0)));
        // The halved photo is 320x240, so at i = 149 it spans columns 298 to 618 of 640 and rows
        // 100 to 340 of 480. A larger step or photo would leave the frame and make this throw.
        hand.copyTo(frame(cv::Rect(i * 2, 100, hand.cols, hand.rows)));
        frames.push_back(frame);
    }
    // Which hand the program sees in these frames.
    std::string label = "Right";
    {
        // Scoped so that the detector is gone before timing starts. It gets the first frame
        // mirrored, and label keeps "Right" if it reports no body part.
        HandLandmarkDetector detector;
        cv::Mat mirrored;
        cv::flip(frames.front(), mirrored, 1);
        RawData raw;
        detector.get_raw_data(raw, mirrored);
        if (!raw.get_bodyparts().empty()) label = raw.get_bodyparts().front();
    }
    int n = 0;
    for (auto _ : state) {
        // The editors and the recorder are built anew in each iteration, so their construction
        // counts in the measured time.
        GestureEditor gestures;
        ModeEditor modes;
        EventEditor events;
        CustomizeGestureRecorder recorder;
        // A new name for each iteration (bench_0, bench_1, bench_2), so no recording reuses the
        // name of the one before.
        const std::string tag = "bench_" + std::to_string(n++);
        benchmark::DoNotOptimize(recorder.record_gesture_from_frames(frames, 30, "hand", label, tag, false, "bench",
                                                                     "index_tip", "Up", gestures, modes, events));
    }
}
BENCHMARK(BM_RecordFiveSecondVideo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ArmedEventFrame(benchmark::State& state) {
    const fs::path dir = private_data();
    trace::Trace recorded = {{"Right", {}}};
    for (int i = 1; i <= 15; ++i) recorded[0].second.push_back({0.5 * i, -0.4 * i, 0.0});
    fs::create_directories(dir / "customize_gestures");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // event of the same name is built.
    std::ofstream(dir / "customize_gestures" / "bench_event.json") << trace::to_file_text(recorded);
    Config::get_editor().update("customize_gestures/time_setting", 3600);  // never times out below
    CustomizedGestureEvent event("bench_event", "hand", "Right", 30, "Up", 60, 4.0 / 3.0, "go", "index_tip", 0);
    int calls = 0;
    event.set_trigger_functions(
        {{"triggered", TriggerFunction(
                           "count", {}, [&calls](const TriggerArgs&) { ++calls; }, ArgKind::any)}});
    event.set_bodypart_names({{"Right", "hand"}});
    auto gesture = std::make_shared<HeldGesture>("bench_event", "Right");
    // The flag repeats the "go" given to the constructor, and the gesture notified next carries
    // the event's own name and the "Right" bound above.
    CustomizedGestureEvent::notify_audio_flag("go");
    event.notify_gesture_activated(gesture);
    // Positions that move back and forth, so the window is never still and never matches.
    static const NameSet kNone;
    std::vector<PositionPtr> positions;
    for (int i = 0; i < 64; ++i) {
        auto map = std::make_shared<LandmarkMap>();
        // The phase grows by 0.3 rad a frame, so 64 frames cover 19.2 rad, about three swings. dx
        // ends near 0.01 and restarts at 0, less than the 0.06 of the fastest steps, so replaying
        // the list adds no jump.
        const double dx = 0.2 * std::sin(i * 0.3);
        const std::pair<const char*, Coordinates> points[] = {
            {"thumb_tip", {0.30, 0.50, 0.0}},    {"index_tip", {0.40, 0.20, 0.0}},
            {"middle_tip", {0.50, 0.18, 0.0}},   {"ring_tip", {0.58, 0.22, 0.0}},
            {"pinky_tip", {0.66, 0.30, 0.0}},    {"thumb_base", {0.38, 0.62, 0.0}},
            {"index_base", {0.40, 0.50, 0.0}},   {"middle_base", {0.50, 0.50, 0.0}},
            {"ring_base", {0.56, 0.50, 0.0}},    {"pinky_base", {0.60, 0.50, 0.0}},
            {"wrist", {0.50, 0.80, 0.0}},        {"thumb_upperj", {0.33, 0.55, 0.0}},
            {"index_upperj", {0.40, 0.26, 0.0}}, {"middle_upperj", {0.50, 0.24, 0.0}},
            {"ring_upperj", {0.58, 0.28, 0.0}},  {"pinky_upperj", {0.65, 0.35, 0.0}},
            {"index_lowerj", {0.40, 0.36, 0.0}}, {"middle_lowerj", {0.50, 0.34, 0.0}},
            {"palm_center", {0.50, 0.65, 0.0}},  {"palm_normal", {0.50, 0.65, -0.03}},
        };
        // Only x moves, by the same amount for all points, so the hand keeps its shape.
        for (const auto& [name, c] : points) map->set(name, Coordinates(c.x() + dx, c.y(), c.z()));
        positions.push_back(std::make_shared<const HandPosition>(map, &kNone));
    }
    std::size_t frame = 0;
    for (auto _ : state) {
        // The position is set before update so that the event works on this frame; the 64
        // positions are built beforehand to keep that work out of the timing.
        gesture->hold(positions[frame++ % positions.size()]);
        if (event.get_state()) event.update();
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ArmedEventFrame)->Iterations(100000);

}  // namespace
