// Recording a custom gesture from a video file holds the landmarks of its frames, not the frames: a long,
// large video is recorded in about the memory of a short one. Its own test program, so that the peak
// memory it measures is its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

// Sees no hand; counts the frames it is shown.
class CountingDetector : public LandmarkDetector {
public:
    explicit CountingDetector(int& frames) : _frames(frames) {}
    void get_raw_data(RawData&, cv::Mat&) override { ++_frames; }

private:
    int& _frames;
};

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(RecordFromFile, DecodesOneFrameAtATime) {
    TempDataDir data;
    // 60 full-HD frames: 373 MB when decoded whole.
    constexpr int kFrames = 60;
    const cv::Size size(1920, 1080);
    const fs::path clip = data / "long_clip.avi";
    {
        cv::VideoWriter writer(clip.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, size);
        ASSERT_TRUE(writer.isOpened());
        cv::Mat frame(size, CV_8UC3);
        for (int i = 0; i < kFrames; ++i) {
            frame.setTo(cv::Scalar::all(0));
            cv::circle(frame, {100 + 20 * i, 540}, 80, cv::Scalar(40, 200, 90), cv::FILLED);
            writer.write(frame);
        }
    }
    GestureEditor gestures{true};
    ModeEditor modes;
    EventEditor events;
    CustomizeGestureRecorder recorder;
    int seen = 0;
    recorder.set_detector_factory([&seen](const std::string&) { return std::make_unique<CountingDetector>(seen); });

    const long before = peak_kib();
    try {
        recorder.record_gesture_from_file(clip.string(), "hand", "Right", "long", false, "long one", "index_tip", "Up",
                                          gestures, modes, events);
        ADD_FAILURE() << "recorded without a hand";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), CustomizeGestureRecorder::kHandLost);
    }
    EXPECT_EQ(seen, kFrames) << "every frame was shown to the detector";
    const long grown_mib = (peak_kib() - before) / 1024;
    RecordProperty("peak_growth_mib", static_cast<int>(grown_mib));
    EXPECT_LT(grown_mib, 120) << "the peak memory grew by " << grown_mib << " MiB";
}

}  // namespace
}  // namespace gestrel::test
