// End to end: the whole program on a hand video with spoken commands in the replay's audio. A command
// acts in the frame where its phrase has been heard, and the same run gives the same phrases on the
// same frames.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hand_replay_support.hpp"
#include "speech_module/recogniser.hpp"

namespace gestrel::test {
namespace {

using speech::WavAudio;

const fs::path kVideo = fixtures_dir() / "hand" / "mediapipe_open_hand_palm_up_reaching_640x360.mp4";
constexpr double kFps = 25.0;  // the video's rate

// Silence and phrases spoken by espeak-ng, in order; returns the end of each phrase in seconds.
std::vector<double> make_audio(const fs::path& file, const std::vector<std::pair<double, std::string>>& parts) {
    WavAudio out{22050, {}};
    std::vector<double> ends;
    for (const auto& [silence, phrase] : parts) {
        out.samples.insert(out.samples.end(), static_cast<std::size_t>(silence * out.sample_rate), 0);
        if (phrase.empty()) continue;
        const fs::path piece = file.parent_path() / "piece.wav";
        const std::string cmd = "espeak-ng -v en-us -w '" + piece.string() + "' '" + phrase + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
        const WavAudio spoken = speech::read_wav(piece);
        if (spoken.sample_rate != out.sample_rate) throw std::runtime_error("unexpected espeak-ng rate");
        out.samples.insert(out.samples.end(), spoken.samples.begin(), spoken.samples.end());
        ends.push_back(static_cast<double>(out.samples.size()) / out.sample_rate);
    }
    speech::write_wav(file, out);
    return ends;
}

int first_frame_with_event(const Replay& r, const std::string& event) {
    for (const auto& f : r.frames) {
        for (const auto& e : f["events_started"]) {
            if (e == event) return f["frame"].get<int>();
        }
    }
    return -1;
}

std::vector<std::pair<int, std::string>> phrases(const Replay& r) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& f : r.frames) {
        if (f.contains("speech")) out.emplace_back(f["frame"].get<int>(), f["speech"]["phrase"].get<std::string>());
    }
    return out;
}

TEST(SpeechReplayTest, SpokenCommandsClickAndSwitchTheModeWhereThePhraseEnds) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    ReplayData data;
    const fs::path audio = data.dir / "commands.wav";
    const auto ends = make_audio(audio, {{2.0, "right click"}, {2.0, "hand touch"}, {1.0, ""}});
    const Replay r = run_replay("--video", kVideo, "hand_mouse", data, "--audio " + audio.string() + " --max-frames 170");
    ASSERT_EQ(r.exit_status, 0);

    // The right click: in the frame of the event, two buttons records (down, up) and the phrase.
    const int click = first_frame_with_event(r, "speech_right_click");
    ASSERT_GE(click, 0);
    const Json& frame = r.frames[click];
    EXPECT_EQ(frame["speech"]["phrase"], "right click");
    int mouse_inputs = 0;
    for (const auto& call : frame["desktop"]) mouse_inputs += call["call"] == "send_input";
    EXPECT_GE(mouse_inputs, 2);
    // Heard within half a second of the phrase's end (espeak-ng's files end in a short silence).
    EXPECT_LE(click, static_cast<int>((ends[0] + 0.5) * kFps));
    EXPECT_GE(click, static_cast<int>((ends[0] - 1.0) * kFps));

    // The mode change: touch events run from the next frame on.
    const int change = first_frame_with_event(r, "speech_hand_touch");
    ASSERT_GT(change, click);
    EXPECT_LE(change, static_cast<int>((ends[1] + 0.5) * kFps));
    EXPECT_EQ(first_frame_with_event(r, "hand_touch_move"), change + 1);

    // Repeatable: the same run hears the same phrases on the same frames.
    const Replay again = run_replay("--video", kVideo, "hand_mouse", data, "--audio " + audio.string() + " --max-frames 170");
    EXPECT_EQ(phrases(again), phrases(r));
}

}  // namespace
}  // namespace gestrel::test
