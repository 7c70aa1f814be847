// End to end: the whole program hears real talk that is no command (read, meeting, short and
// single-word speech of many speakers, children and non-native speakers among them), in every shipped
// mode with speech events. Nothing may start dictation or type a key, and at most one command per ten
// minutes of talk may be given. A spoken mode change is bound to the mode itself here, so one that is
// given is counted and the rest is still heard in the mode tested.
//
// The same talk in noise (washing-up, the babble of other talkers; an exercise bike, a running tap, a
// person miaowing, white and pink noise; at 5 and 10 dB) is heard by all of those modes side by side;
// summed over them at most one command per 30 minutes of talk may be given.
//
// The shipped modes that listen for the same phrases with the same actions hear the talk alike (the
// recogniser hears what the phrases let it; the pictures are black, so nothing else acts): one run
// serves each such group, in its first mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <set>

#include "config/paths.hpp"
#include "hand_replay_support.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_noise_support.hpp"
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

// The talk as one recording: the clips one after another, each followed by kGap of silence (or, in
// noise, by the noise going on); each clip's start.
struct Talk {
    WavAudio audio{16000, {}};
    std::vector<std::pair<double, std::string>> starts;  // each clip's start (s) and name
    double seconds = 0;                                  // of talk
};
// Noise under a clip: the noise (as long as the clip and its gap) and the ratio; none when empty.
using NoiseFor = std::function<std::pair<std::vector<std::int16_t>, double>(std::size_t clip, std::size_t samples)>;
Talk join_talk(const std::vector<fs::path>& clips, const NoiseFor& noise = nullptr) {
    Talk t;
    t.audio.samples.assign(static_cast<std::size_t>(kGap * 16000), 0);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const WavAudio a = speech::read_wav(clips[i]);
        if (a.sample_rate != 16000) throw std::runtime_error("the clips are 16 kHz: " + clips[i].string());
        const std::size_t at = t.audio.samples.size();
        t.starts.emplace_back(static_cast<double>(at) / 16000, clips[i].filename().string());
        t.seconds += static_cast<double>(a.samples.size()) / 16000;
        t.audio.samples.insert(t.audio.samples.end(), a.samples.begin(), a.samples.end());
        t.audio.samples.insert(t.audio.samples.end(), static_cast<std::size_t>(kGap * 16000), 0);
        if (!noise) continue;
        const auto [bed, snr] = noise(i, t.audio.samples.size() - at);
        if (!bed.empty()) add_noise(t.audio.samples, at, bed, speech_level_db(a.samples), snr);
    }
    return t;
}

// What the program did on the talk in one mode: the commands given (clip, event), the dictation
// starts, the keys typed and their text.
struct TalkRun {
    int exit_status = -1;
    long frames = 0, frames_seen = 0;
    std::vector<Heard> commands;
    int dictation_starts = 0;
    int keys = 0;
    std::string typed;
};
// speech_only: the mode keeps only its speech events, so that the black pictures (no hand, no face)
// do not send it to its idle mode, whose phrases are others.
TalkRun replay_talk(const std::string& mode, const Talk& talk, bool speech_only = false) {
    ReplayData data;
    {
        // A spoken mode change is bound to the mode itself, so the rest is still heard in this mode.
        Json events = read_json(data.dir / "events.json");
        for (auto& [name, e] : events.items()) {
            if (e.value("type", "") != "SpeechEvent") continue;
            for (auto& [phrase, trigger] : e["triggers"].items()) {
                if (trigger[0] == "ModeChange" || trigger[0] == "IterativeModeChange")
                    trigger = Json::array({"ModeChange", mode});
            }
        }
        std::ofstream(data.dir / "events.json") << events.dump(4);
        if (speech_only) {
            Json modes = read_json(data.dir / "mode_controller.json");
            Json kept = Json::array();
            for (const auto& n : modes["modes"][mode])
                if (events[n.get<std::string>()].value("type", "") == "SpeechEvent") kept.push_back(n);
            modes["modes"][mode] = kept;
            std::ofstream(data.dir / "mode_controller.json") << modes.dump(4);
        }
    }
    const fs::path wav = data.dir / "talk.wav";
    speech::write_wav(wav, talk.audio);
    const fs::path frames_dir = data.dir / "frames";
    fs::create_directories(frames_dir);
    // 10 pictures a second: the speech engine hears the same audio in larger pieces.
    TalkRun out;
    out.frames = static_cast<long>(static_cast<double>(talk.audio.samples.size()) / 16000 * kFps) + 1;
    cv::imwrite((frames_dir / "000000.png").string(), cv::Mat::zeros(48, 64, CV_8UC3));
    for (long i = 1; i < out.frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", i);
        fs::create_hard_link(frames_dir / "000000.png", frames_dir / name);
    }
    const Replay r = run_replay("--images", frames_dir, mode, data,
                                "--fps 10 --audio " + wav.string() + " --max-frames " + std::to_string(out.frames));
    out.exit_status = r.exit_status;
    out.frames_seen = static_cast<long>(r.frames.size());
    for (const auto& f : r.frames) {
        const double t = (f["frame"].get<int>() + 1) / kFps;
        auto clip = std::upper_bound(talk.starts.begin(), talk.starts.end(), std::make_pair(t, std::string()));
        const std::string at = clip == talk.starts.begin() ? "(before the first clip)" : std::prev(clip)->second;
        for (const auto& e : f["events_started"]) {
            if (e.get<std::string>().rfind("speech_", 0) == 0) out.commands.push_back({at, e.get<std::string>()});
        }
        const Typed k = keys_typed(f["desktop"]);
        out.typed += k.text;
        out.keys += k.keys;
    }
    out.dictation_starts = static_cast<int>(std::count_if(
        out.commands.begin(), out.commands.end(), [](const Heard& h) { return h.event == "speech_transcribe"; }));
    return out;
}

std::string group_of(const std::string& mode) {
    std::string modes;
    for (const auto& g : speech_mode_groups())
        if (g.front() == mode)
            for (const auto& m : g) modes += " " + m;
    return modes;
}

class SpeechTalkReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SpeechTalkReplayTest, RealTalkStartsNoDictationTypesNothingAndGivesAlmostNoCommand) {
    // About 16 minutes of talk: the sanitizer build's other speech tests run this code.
    GESTREL_RELEASE_STAGE_ONLY();
    const std::string mode = GetParam();
    const std::string modes = group_of(mode);
    ASSERT_FALSE(modes.empty());
    const auto clips = talk_clips();
    ASSERT_GE(clips.size(), 190u);
    const Talk talk = join_talk(clips);
    const TalkRun run = replay_talk(mode, talk);
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_GE(run.frames_seen, run.frames - 1);
    std::string said = "\nmodes:" + modes;
    for (const auto& c : run.commands) said += "\n  " + c.clip + ": " + c.event;
    EXPECT_EQ(run.dictation_starts, 0) << said;
    EXPECT_EQ(run.keys, 0) << "typed: " << run.typed << said;
    EXPECT_LE(static_cast<double>(run.commands.size()), std::max(1.0, talk.seconds / 600.0))
        << run.commands.size() << " commands in " << talk.seconds / 60 << " minutes of talk:" << said;
}

// The same talk in noise: each clip once, in one of the noises of a case, at 5 or 10 dB, the noises and
// levels taking turns over the clips; the noise goes on through the pause after each clip. Every group
// of modes hears it, side by side, each mode with its speech events only (the black pictures would send
// it to its idle mode, which listens for other phrases): none starts dictation or types a key, and
// summed over the modes at most one command per 30 minutes of talk is given.
struct NoisyTalk {
    std::string name;
    // The fixture recordings looped under the talk ("babble": four talkers of the speech folder at the
    // same level each); a clip of one of the babble's talkers gets the first noise of the case.
    std::vector<std::string> noises;
    int least_per_condition;  // clips in each noise and level
};
void PrintTo(const NoisyTalk& c, std::ostream* os) { *os << c.name; }

class SpeechNoisyTalkReplayTest : public ::testing::TestWithParam<NoisyTalk> {};

TEST_P(SpeechNoisyTalkReplayTest, TalkInNoiseStartsNoDictationTypesNothingAndGivesAtMostOneCommandPerHalfHour) {
    GESTREL_RELEASE_STAGE_ONLY();
    const NoisyTalk& c = GetParam();
    const std::vector<std::string> talkers = {"libri_1089-134686-0000.wav", "libri_2412-153948-0000.wav",
                                              "vctk_p255_367.wav", "vctk_p314_272.wav"};
    std::vector<std::vector<std::int16_t>> voices;
    for (const auto& t : talkers) voices.push_back(speech::read_wav(fixtures_dir() / "speech" / t).samples);
    std::vector<std::vector<std::int16_t>> beds;
    for (const auto& n : c.noises)
        beds.push_back(n == "babble" ? std::vector<std::int16_t>{}
                                     : speech::read_wav(fixtures_dir() / "speech" / n).samples);
    const auto clips = talk_clips();
    ASSERT_GE(clips.size(), 190u);
    const std::size_t kinds = c.noises.size();
    std::map<std::string, int> per_condition;
    const Talk talk = join_talk(clips, [&](std::size_t i, std::size_t n) {
        const std::string name = clips[i].filename().string();
        const bool own = std::any_of(talkers.begin(), talkers.end(),
                                     [&](const std::string& t) { return name.substr(0, 10) == t.substr(0, 10); });
        std::size_t k = i % kinds;
        if (c.noises[k] == "babble" && own) k = 0;
        const double snr = (i / kinds) % 2 ? 10.0 : 5.0;
        ++per_condition[c.noises[k] + (snr == 5.0 ? " 5 dB" : " 10 dB")];
        const std::size_t offset = i * 7919;
        return std::make_pair(c.noises[k] == "babble" ? babble(voices, n, offset) : looped(beds[k], n, offset), snr);
    });
    EXPECT_EQ(per_condition.size(), 2 * kinds);
    for (const auto& [condition, count] : per_condition) EXPECT_GE(count, c.least_per_condition) << condition;
    std::vector<std::string> modes = first_modes();
    std::vector<std::future<TalkRun>> runs;
    for (const auto& m : modes)
        runs.push_back(std::async(std::launch::async, [&talk, m] { return replay_talk(m, talk, true); }));
    std::size_t commands = 0;
    std::string said;
    for (std::size_t k = 0; k < modes.size(); ++k) {
        const TalkRun run = runs[k].get();
        ASSERT_EQ(run.exit_status, 0) << modes[k];
        ASSERT_GE(run.frames_seen, run.frames - 1) << modes[k];
        said += "\nmodes:" + group_of(modes[k]);
        for (const auto& h : run.commands) said += "\n  " + h.clip + ": " + h.event;
        EXPECT_EQ(run.dictation_starts, 0) << modes[k];
        EXPECT_EQ(run.keys, 0) << modes[k] << " typed: " << run.typed;
        commands += run.commands.size();
    }
    const double minutes = talk.seconds / 60.0 * static_cast<double>(modes.size());
    EXPECT_LE(static_cast<double>(commands), std::max(1.0, minutes / 30.0))
        << commands << " commands in " << minutes << " minutes of talk summed over the modes:" << said;
}

// A kitchen and other people talking: washing-up and babble. The steady and the other fixture noises: an
// exercise bike, a running tap, a person miaowing, white and pink noise.
INSTANTIATE_TEST_SUITE_P(
    Noises, SpeechNoisyTalkReplayTest,
    ::testing::Values(NoisyTalk{"KitchenAndBabble", {"scbg_doing_the_dishes_36-39s.wav", "babble"}, 40},
                      NoisyTalk{"BikeTapMiaowingWhiteAndPink",
                                {"scbg_dude_miaowing_17.5-20.5s.wav", "scbg_pink_noise_10-12s.wav",
                                 "scbg_running_tap_40-43s.wav", "scbg_white_noise_10-12s.wav",
                                 "scbg_exercise_bike_20-23s.wav"},
                                15}),
    [](const ::testing::TestParamInfo<NoisyTalk>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(ShippedModes, SpeechTalkReplayTest, ::testing::ValuesIn(first_modes()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace gestrel::test
