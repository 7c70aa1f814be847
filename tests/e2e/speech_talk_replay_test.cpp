// End to end: the whole program hears real talk that is no command (read, meeting, short and
// single-word speech of many speakers, children and non-native speakers among them), in every shipped
// mode with speech events. Nothing may start dictation or type a key, and at most one command per ten
// minutes of talk may be given. A spoken mode change is bound to the mode itself here, so one that is
// given is counted and the rest is still heard in the mode tested.
//
// The shipped modes that listen for the same phrases with the same actions hear the talk alike (the
// recogniser hears what the phrases let it; the pictures are black, so nothing else acts): one run
// serves each such group, in its first mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>

#include "config/paths.hpp"
#include "hand_replay_support.hpp"
#include "speech_module/recogniser.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::test {
namespace {

using speech::WavAudio;

constexpr double kFps = 10.0;
constexpr double kGap = 1.5;  // seconds of silence after each clip

Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

// A mode's speech events: phrase -> the handler call of each event that listens for it.
using SpeechActions = std::map<std::string, std::vector<Json>>;
SpeechActions speech_actions(const Json& events, const Json& names) {
    SpeechActions out;
    for (const auto& n : names) {
        const std::string name = n.get<std::string>();
        if (!events.contains(name) || events[name].value("type", "") != "SpeechEvent") continue;
        for (const auto& [phrase, trigger] : events[name]["triggers"].items()) out[phrase].push_back(trigger);
    }
    for (auto& [phrase, calls] : out) std::sort(calls.begin(), calls.end());
    return out;
}

// The shipped modes with speech events, grouped by their speech events (first mode of each group first).
std::vector<std::vector<std::string>> speech_mode_groups() {
    const Json events = read_json(source_data_dir() / "events.json");
    const Json modes = read_json(source_data_dir() / "mode_controller.json");
    std::vector<std::pair<SpeechActions, std::vector<std::string>>> groups;
    for (const auto& [mode, names] : modes["modes"].items()) {
        const SpeechActions actions = speech_actions(events, names);
        if (actions.empty()) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == actions; });
        if (g == groups.end()) {
            groups.push_back({actions, {mode}});
        } else {
            g->second.push_back(mode);
        }
    }
    std::vector<std::vector<std::string>> out;
    for (auto& [actions, ms] : groups) out.push_back(ms);
    return out;
}

std::vector<std::string> first_modes() {
    std::vector<std::string> out;
    for (const auto& g : speech_mode_groups()) out.push_back(g.front());
    return out;
}

// Every clip of real talk: the talk folders (of speech-talk-2 the subset its README names: every
// single word and every clip that gave a command or came near to it) and the sentences of the
// speech folder.
std::vector<fs::path> talk_clips() {
    std::vector<fs::path> out;
    for (const char* folder : {"speech-talk", "speech-talk-2"}) {
        for (const auto& e : fs::directory_iterator(fixtures_dir() / folder))
            if (e.path().extension() == ".wav") out.push_back(e.path());
    }
    for (const auto& e : fs::directory_iterator(fixtures_dir() / "speech")) {
        const std::string name = e.path().filename().string();
        const bool sentence = name.rfind("libri_", 0) == 0 || name.rfind("vctk_", 0) == 0 || name.rfind("ami_", 0) == 0;
        if (sentence && e.path().extension() == ".wav") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Heard {
    std::string clip;
    std::string event;
};

class SpeechTalkReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SpeechTalkReplayTest, RealTalkStartsNoDictationTypesNothingAndGivesAlmostNoCommand) {
    // About 16 minutes of talk: the sanitizer build's other speech tests run this code.
    GESTREL_RELEASE_STAGE_ONLY();
    const std::string mode = GetParam();
    std::vector<std::string> group;
    for (const auto& g : speech_mode_groups())
        if (g.front() == mode) group = g;
    ASSERT_FALSE(group.empty());
    std::string modes;
    for (const auto& m : group) modes += " " + m;
    ReplayData data;
    {
        Json events = read_json(data.dir / "events.json");
        for (auto& [name, e] : events.items()) {
            if (e.value("type", "") != "SpeechEvent") continue;
            for (auto& [phrase, trigger] : e["triggers"].items()) {
                if (trigger[0] == "ModeChange" || trigger[0] == "IterativeModeChange")
                    trigger = Json::array({"ModeChange", mode});
            }
        }
        std::ofstream(data.dir / "events.json") << events.dump(4);
    }
    const auto clips = talk_clips();
    ASSERT_GE(clips.size(), 190u);
    WavAudio audio{16000, std::vector<std::int16_t>(static_cast<std::size_t>(kGap * 16000), 0)};
    std::vector<std::pair<double, std::string>> starts;  // each clip's start (s)
    double talk_seconds = 0;
    for (const auto& clip : clips) {
        const WavAudio a = speech::read_wav(clip);
        ASSERT_EQ(a.sample_rate, 16000) << clip;
        starts.emplace_back(static_cast<double>(audio.samples.size()) / 16000, clip.filename().string());
        talk_seconds += static_cast<double>(a.samples.size()) / 16000;
        audio.samples.insert(audio.samples.end(), a.samples.begin(), a.samples.end());
        audio.samples.insert(audio.samples.end(), static_cast<std::size_t>(kGap * 16000), 0);
    }
    const fs::path wav = data.dir / "talk.wav";
    speech::write_wav(wav, audio);
    const fs::path frames_dir = data.dir / "frames";
    fs::create_directories(frames_dir);
    // 10 pictures a second: the speech engine hears the same audio in larger pieces.
    const long frames = static_cast<long>(static_cast<double>(audio.samples.size()) / 16000 * kFps) + 1;
    cv::imwrite((frames_dir / "000000.png").string(), cv::Mat::zeros(48, 64, CV_8UC3));
    for (long i = 1; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", i);
        fs::create_hard_link(frames_dir / "000000.png", frames_dir / name);
    }
    const Replay r = run_replay("--images", frames_dir, mode, data,
                                "--fps 10 --audio " + wav.string() + " --max-frames " + std::to_string(frames));
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_GE(static_cast<long>(r.frames.size()), frames - 1);

    std::vector<Heard> commands;
    int keys = 0;
    std::string typed;
    for (const auto& f : r.frames) {
        const double t = (f["frame"].get<int>() + 1) / kFps;
        auto clip = std::upper_bound(starts.begin(), starts.end(), std::make_pair(t, std::string()));
        const std::string at = clip == starts.begin() ? "(before the first clip)" : std::prev(clip)->second;
        for (const auto& e : f["events_started"]) {
            if (e.get<std::string>().rfind("speech_", 0) == 0) commands.push_back({at, e.get<std::string>()});
        }
        const Typed k = keys_typed(f["desktop"]);
        typed += k.text;
        keys += k.keys;
    }
    std::string said = "\nmodes:" + modes;
    for (const auto& c : commands) said += "\n  " + c.clip + ": " + c.event;
    EXPECT_EQ(
        std::count_if(commands.begin(), commands.end(), [](const Heard& h) { return h.event == "speech_transcribe"; }),
        0)
        << said;
    EXPECT_EQ(keys, 0) << "typed: " << typed << said;
    EXPECT_LE(static_cast<double>(commands.size()), std::max(1.0, talk_seconds / 600.0))
        << commands.size() << " commands in " << talk_seconds / 60 << " minutes of talk:" << said;
}

INSTANTIATE_TEST_SUITE_P(ShippedModes, SpeechTalkReplayTest, ::testing::ValuesIn(first_modes()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace gestrel::test
