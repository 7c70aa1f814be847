// A custom gesture end to end: recorded from frames of a real palm photo moving across the image, then the
// whole program in the mode "customize" on a recording whose audio says the gesture's phrase before the
// hand comes in: the action fires on the same motion and not on the opposite one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "speech_module/recogniser.hpp"

namespace gestrel::test {
namespace {

// `blank` frames of background, then the palm (mirrored so that it shows a right hand) moving dx per frame.
std::vector<cv::Mat> palm_frames(int blank, int moving, int x0, int dx) {
    const cv::Mat still = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    cv::Mat right_hand, hand;
    cv::flip(still, right_hand, 1);
    cv::resize(right_hand, hand, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Scalar background = cv::mean(still.row(0));
    std::vector<cv::Mat> out;
    for (int i = 0; i < blank; ++i) out.emplace_back(480, 640, CV_8UC3, background);
    for (int i = 0; i < moving; ++i) {
        cv::Mat frame(480, 640, CV_8UC3, background);
        hand.copyTo(frame(cv::Rect(x0 + dx * i, 100, hand.cols, hand.rows)));
        out.push_back(frame);
    }
    return out;
}

fs::path write_frames(const std::vector<cv::Mat>& frames, const fs::path& dir) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03zu.png", i);
        cv::imwrite((dir / name).string(), frames[i]);
    }
    return dir;
}

// The phrase spoken by espeak-ng after a short silence, then silence to `seconds`.
void write_phrase(const fs::path& file, const std::string& phrase, double seconds) {
    const fs::path piece = file.parent_path() / "phrase.wav";
    const std::string cmd = "espeak-ng -v en-us -w '" + piece.string() + "' '" + phrase + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const speech::WavAudio spoken = speech::read_wav(piece);
    speech::WavAudio out{spoken.sample_rate, std::vector<std::int16_t>(spoken.sample_rate / 4, 0)};
    out.samples.insert(out.samples.end(), spoken.samples.begin(), spoken.samples.end());
    out.samples.resize(static_cast<std::size_t>(seconds * spoken.sample_rate), 0);
    speech::write_wav(file, out);
}

// Right-arrow key downs (virtual key 0x27 or its scan code) the replay sent.
int right_arrow_presses(const Replay& r) {
    int n = 0;
    for (const Json& frame : r.frames) {
        for (const Json& call : frame["desktop"]) {
            if (call["call"] == "keybd_event" && call["args"].value("bVk", 0) == 0x27 &&
                !(call["args"].value("dwFlags", 0u) & platform::KEYEVENTF_KEYUP)) {
                ++n;
            }
            if (call["call"] != "send_input") continue;
            for (const Json& in : call["args"]["inputs"]) {
                if (in["type"] == "keyboard" &&
                    (in.value("wVk", 0) == 0x27 || in.value("wScan", 0) == 0x14D || in.value("wScan", 0) == 0x4D) &&
                    !(in["dwFlags"].get<std::uint32_t>() & platform::KEYEVENTF_KEYUP)) {
                    ++n;
                }
            }
        }
    }
    return n;
}

TEST(CustomReplay, RecordedGestureFiresAfterItsPhraseOnTheSameMotionOnly) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    ReplayData data;
    {
        GestureEditor gestures;
        ModeEditor modes;
        EventEditor events;
        CustomizeGestureRecorder recorder;
        const std::string result =
            recorder.record_gesture_from_frames(palm_frames(0, 60, 10, 4), 30, "hand", "Right", "palm_sweep", false,
                                                "swipe", "index_tip", "Right", gestures, modes, events);
        ASSERT_EQ(result, CustomizeGestureRecorder::kCreated);
    }
    const fs::path audio = data.dir / "phrase.wav";
    write_phrase(audio, "swipe", 4.0);  // a synthesized word the recogniser takes every time
    // The phrase while no hand is in view, then the hand comes in and sweeps.
    const fs::path same = write_frames(palm_frames(40, 75, 10, 4), data.dir / "same");
    const Replay fired = run_replay("--images", same, "customize", data, "--fps 30 --audio " + audio.string());
    ASSERT_EQ(fired.exit_status, 0);
    EXPECT_EQ(right_arrow_presses(fired), 1);
    const fs::path other = write_frames(palm_frames(40, 75, 310, -4), data.dir / "other");
    const Replay quiet = run_replay("--images", other, "customize", data, "--fps 30 --audio " + audio.string());
    ASSERT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(right_arrow_presses(quiet), 0);
}

}  // namespace
}  // namespace gestrel::test
