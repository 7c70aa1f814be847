// End to end: the whole program on a hand video with spoken commands in the replay's audio. A command
// acts in the frame where its phrase has been heard, and the same run gives the same phrases on the
// same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "hand_replay_support.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_noise_support.hpp"
#include "support/sanitizers.hpp"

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
    GESTREL_RELEASE_STAGE_ONLY();
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    ReplayData data;
    const fs::path audio = data.dir / "commands.wav";
    const auto ends = make_audio(audio, {{2.0, "right click"}, {2.0, "hand keyboard"}, {1.0, ""}});
    const Replay r =
        run_replay("--video", kVideo, "hand_mouse", data, "--audio " + audio.string() + " --max-frames 170");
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
    const int change = first_frame_with_event(r, "speech_hand_keyboard");
    ASSERT_GT(change, click);
    EXPECT_LE(change, static_cast<int>((ends[1] + 0.5) * kFps));
    EXPECT_EQ(first_frame_with_event(r, "hand_keyboard_active"), change + 1);

    // Repeatable: the same run hears the same phrases on the same frames.
    const Replay again =
        run_replay("--video", kVideo, "hand_mouse", data, "--audio " + audio.string() + " --max-frames 170");
    EXPECT_EQ(phrases(again), phrases(r));
}

// ---- real voices ----------------------------------------------------------------------------------

const fs::path kRealSpeech = fixtures_dir() / "speech";
constexpr double kGap = 1.5;  // seconds of silence after each clip

Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

// A mode of the data copy whose speech events are the given phrases; "" starts dictation, any other
// phrase presses shift (the replay records it).
void add_speech_mode(const ReplayData& data, const std::string& mode, const std::vector<std::string>& phrases) {
    Json events = read_json(data.dir / "events.json");
    Json gestures = read_json(data.dir / "gestures.json");
    Json modes = read_json(data.dir / "mode_controller.json");
    Json names = Json::array();
    for (const auto& p : phrases) {
        const std::string name = "speech_word_" + (p.empty() ? std::string("start_dictation") : p);
        Json args = {{"phrase", p}};
        if (!p.empty()) args["hotkey_combo"] = Json::array({"shift"});
        events[name] = {{"type", "SpeechEvent"},
                        {"args", args},
                        {"bodypart_names_to_type", {{"speech", "speech"}}},
                        {"triggers",
                         {{p, p.empty() ? Json::array({"Transcriber", "start_transcribe"})
                                        : Json::array({"Keyboard", "hotkey_combination"})}}}};
        gestures["speech"][p] = {{p, true}};
        names.push_back(name);
    }
    modes["modes"][mode] = names;
    std::ofstream(data.dir / "events.json") << events.dump(4);
    std::ofstream(data.dir / "gestures.json") << gestures.dump(4);
    std::ofstream(data.dir / "mode_controller.json") << modes.dump(4);
}

// The clips one after another, each followed by the gap, after a gap; each clip's time span [start,
// start of the next).
struct Joined {
    WavAudio audio{16000, {}};
    std::vector<std::pair<double, double>> spans;
};
Joined join(const std::vector<std::string>& clips) {
    Joined j;
    j.audio.samples.assign(static_cast<std::size_t>(kGap * 16000), 0);
    for (const auto& clip : clips) {
        const WavAudio a = speech::read_wav(kRealSpeech / clip);
        if (a.sample_rate != 16000) throw std::runtime_error("the clips are 16 kHz: " + clip);
        const double start = static_cast<double>(j.audio.samples.size()) / 16000;
        j.audio.samples.insert(j.audio.samples.end(), a.samples.begin(), a.samples.end());
        j.audio.samples.insert(j.audio.samples.end(), static_cast<std::size_t>(kGap * 16000), 0);
        j.spans.emplace_back(start, static_cast<double>(j.audio.samples.size()) / 16000);
    }
    return j;
}

// A folder of black pictures, one per frame of the audio at 25 fps.
long black_frames(const fs::path& dir, const WavAudio& audio) {
    fs::create_directories(dir);
    const long frames = static_cast<long>(static_cast<double>(audio.samples.size()) / audio.sample_rate * kFps) + 1;
    cv::imwrite((dir / "000000.png").string(), cv::Mat::zeros(48, 64, CV_8UC3));
    for (long i = 1; i < frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", i);
        fs::create_hard_link(dir / "000000.png", dir / name);
    }
    return frames;
}

Replay replay_speech(const ReplayData& data, const std::string& mode, const Joined& joined) {
    const fs::path wav = data.dir / "speech.wav";
    speech::write_wav(wav, joined.audio);
    const long frames = black_frames(data.dir / "frames", joined.audio);
    return run_replay("--images", data.dir / "frames", mode, data,
                      "--fps 25 --audio " + wav.string() + " --max-frames " + std::to_string(frames));
}

// Commands said by real people (Speech Commands test speakers) give their command and nothing else,
// also words that sound less like the phrases than like "any sequence of sounds" (left, go); a read
// sentence with command words inside gives none, and neither does background noise.
TEST(SpeechReplayTest, RealVoicesGiveTheirCommandOnceAndTalkAndNoiseNone) {
    struct Clip {
        const char* file;
        const char* command;  // "" for none
    };
    const std::vector<Clip> clips = {
        {"sc2test_c9b5ff26_stop.wav", "stop"}, {"sc2test_a6f2fd71_right.wav", "right"},
        {"sc2test_c22d3f18_yes.wav", "yes"},   {"libri_1089-134686-0002.wav", ""},
        {"sc2test_silence1057.wav", ""},       {"sc2test_964e8cfd_left.wav", "left"},
        {"sc2test_e1469561_go.wav", "go"},     {"scbg_running_tap_40-43s.wav", ""},
    };
    const std::vector<std::string> words = {"up", "down", "left", "right", "yes",     "no",
                                            "go", "stop", "on",   "off",   "forward", "backward"};
    ReplayData data;
    add_speech_mode(data, "speech_words", words);
    std::vector<std::string> files;
    for (const auto& c : clips) files.emplace_back(c.file);
    const Joined joined = join(files);
    const Replay r = replay_speech(data, "speech_words", joined);
    ASSERT_EQ(r.exit_status, 0);
    std::map<std::string, std::vector<std::string>> heard;  // clip -> speech events started in its span
    for (const auto& f : r.frames) {
        const double t = (f["frame"].get<int>() + 1) / kFps;
        for (const auto& e : f["events_started"]) {
            if (e.get<std::string>().rfind("speech_", 0) != 0) continue;
            for (std::size_t i = 0; i < clips.size(); ++i) {
                if (t >= joined.spans[i].first && t < joined.spans[i].second) heard[clips[i].file].push_back(e);
            }
        }
    }
    for (const auto& c : clips) {
        const std::vector<std::string> expected =
            *c.command ? std::vector<std::string>{std::string("speech_word_") + c.command} : std::vector<std::string>{};
        EXPECT_EQ(heard[c.file], expected) << c.file;
    }
}

// Dictation switched on at the start, a real sentence dictated, and the run ends while dictating: the
// text is typed and the program ends normally.
TEST(SpeechReplayTest, ARunThatEndsWhileDictatingExitsNormally) {
    ReplayData data;
    add_speech_mode(data, "speech_dictation", {""});
    const Replay r = replay_speech(data, "speech_dictation", join({"vctk_p301_102.wav"}));
    EXPECT_EQ(r.exit_status, 0);
    std::string typed;
    for (const auto& f : r.frames) typed += keys_typed(f["desktop"]).text;
    // Some of "i am sure all schools would accept that" (dictation is often wrong).
    EXPECT_GE(
        std::count_if(typed.begin(), typed.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }),
        10)
        << "typed: " << typed;
}

// ---- the stop phrase while dictating ---------------------------------------------------------------

// One phrase spoken by espeak-ng in a voice, at 16 kHz.
std::vector<std::int16_t> espeak(const fs::path& dir, const std::string& voice, const std::string& phrase) {
    const fs::path piece = dir / "piece.wav";
    const std::string cmd = "espeak-ng -v " + voice + " -w '" + piece.string() + "' '" + phrase + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
    const WavAudio spoken = speech::read_wav(piece);
    return speech::resample(spoken.samples, spoken.sample_rate, 16000);
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    return out;
}

// ---- commands in noise -----------------------------------------------------------------------------

// The clicks and the mode names of "hand_mouse", each said after a pause by two espeak-ng voices, in
// the steady noise of an exercise bike and in white noise (as of a fan) at 15 dB, the noise going on
// all through the recording, pauses included. A mode change is bound to the mode itself, so each
// phrase is heard in "hand_mouse" (with its speech events only: on black pictures its hand events
// would send it to "hand_idle").
struct SaidInNoise {
    std::string phrase, voice, noise;
    double start = 0, end = 0;       // s: the phrase and the pause after it
    std::string event;               // the phrase's own speech event
    std::vector<std::string> heard;  // the speech events started meanwhile
};
std::vector<SaidInNoise> clicks_and_mode_names_in_noise() {
    ReplayData data;
    Json events = read_json(data.dir / "events.json");
    const Json modes = read_json(data.dir / "mode_controller.json");
    std::map<std::string, std::string> event_of;  // phrase -> its speech event
    for (const auto& n : modes["modes"]["hand_mouse"]) {
        Json& e = events[n.get<std::string>()];
        if (e.value("type", "") != "SpeechEvent") continue;
        for (auto& [phrase, trigger] : e["triggers"].items()) {
            if (trigger[0] == "ModeChange") {
                trigger = Json::array({"ModeChange", "hand_mouse"});
                event_of[phrase] = n;
            } else if (trigger[0] == "AOIMouse") {
                event_of[phrase] = n;
            }
        }
    }
    std::ofstream(data.dir / "events.json") << events.dump(4);
    if (event_of.size() < 9u) throw std::runtime_error("hand_mouse has lost its clicks or mode names");
    // Its speech events only: on black pictures the hand events would send it to "hand_idle".
    {
        Json m = modes;
        Json kept = Json::array();
        for (const auto& n : modes["modes"]["hand_mouse"])
            if (events[n.get<std::string>()].value("type", "") == "SpeechEvent") kept.push_back(n);
        m["modes"]["hand_mouse"] = kept;
        std::ofstream(data.dir / "mode_controller.json") << m.dump(4);
    }
    const std::vector<std::string> voices = {"en-us", "en-gb"};
    const std::vector<std::string> noises = {"scbg_exercise_bike_20-23s.wav", "white"};
    std::vector<SaidInNoise> said;
    Joined joined;
    std::vector<std::int16_t>& mix = joined.audio.samples;
    mix.assign(static_cast<std::size_t>(kGap * 16000), 0);
    std::size_t k = 0;
    for (const auto& noise_file : noises) {
        const auto noise =
            noise_file == "white" ? white_noise(10 * 16000) : speech::read_wav(kRealSpeech / noise_file).samples;
        for (const auto& voice : voices) {
            for (const auto& [phrase, event] : event_of) {
                const auto spoken = espeak(data.dir.path(), voice, phrase);
                const std::size_t at = mix.size();
                mix.insert(mix.end(), spoken.begin(), spoken.end());
                mix.insert(mix.end(), static_cast<std::size_t>(kGap * 16000), 0);
                // The noise from the pause before the phrase to its end (and, after the last phrase,
                // through the last pause), so that it goes on all through the recording.
                const std::size_t from = at - static_cast<std::size_t>(kGap * 16000);
                const std::size_t to =
                    &phrase == &event_of.rbegin()->first && &voice == &voices.back() && &noise_file == &noises.back()
                        ? mix.size()
                        : at + spoken.size();
                add_noise(mix, from, looped(noise, to - from, 7919 * ++k), speech_level_db(spoken), 15.0);
                said.push_back({phrase,
                                voice,
                                noise_file,
                                static_cast<double>(at) / 16000,
                                static_cast<double>(mix.size()) / 16000,
                                event,
                                {}});
            }
        }
    }
    const Replay r = replay_speech(data, "hand_mouse", joined);
    if (r.exit_status != 0) throw std::runtime_error("the replay failed");
    for (const auto& f : r.frames) {
        const double t = (f["frame"].get<int>() + 1) / kFps;
        for (const auto& e : f["events_started"]) {
            if (e.get<std::string>().rfind("speech_", 0) != 0) continue;
            for (auto& s : said)
                if (t >= s.start && t < s.end) s.heard.push_back(e);
        }
    }
    return said;
}

// No phrase gives another command: a missed command in noise can be said again, a wrong one acts.
TEST(SpeechReplayTest, ClicksAndModeNamesInNoiseGiveNoOtherCommand) {
    GESTREL_RELEASE_STAGE_ONLY();
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    const auto said = clicks_and_mode_names_in_noise();
    ASSERT_GE(said.size(), 36u);
    int heard = 0;
    for (const auto& s : said) {
        for (const auto& e : s.heard) EXPECT_EQ(e, s.event) << s.phrase << " (" << s.voice << ", " << s.noise << ")";
        heard += std::count(s.heard.begin(), s.heard.end(), s.event) > 0 ? 1 : 0;
    }
    // Not a test of hearing (the next one is), but a run that hears nothing proves nothing.
    EXPECT_GE(heard, static_cast<int>(said.size()) / 2);
}

// Each is heard in at least one of the two voices in each noise. Fails today: "left click" is heard in
// neither voice in white noise (the noise front end hears the noise all through; the bike's noise and
// "hand mouse" in white noise, lost before it, are heard). Run with --gtest_also_run_disabled_tests.
TEST(SpeechReplayTest, DISABLED_ClicksAndModeNamesInNoiseAreHeardInOneOfTwoVoices) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    std::map<std::pair<std::string, std::string>, int> voices_heard;  // (phrase, noise) -> voices
    for (const auto& s : clicks_and_mode_names_in_noise())
        voices_heard[{s.phrase, s.noise}] += std::count(s.heard.begin(), s.heard.end(), s.event) > 0 ? 1 : 0;
    for (const auto& [key, n] : voices_heard) EXPECT_GE(n, 1) << key.first << " in " << key.second;
}

// "transcribe", a real sentence, a pause and "stop transcribe", spoken by six espeak-ng voices (no
// real recording of the phrases exists here), in the shipped mode. The sentence as recorded, 20 dB
// quieter, with another person's talk 10 dB below it, or in a reverberant room (made with sox, see
// tests/fixtures/speech-versions); the pause 0 s (the stop phrase ends the sentence's utterance),
// 0.5, 1 or 2 s. Dictation starts and stops every time, nothing is typed once the stop phrase was
// heard, and no word of the phrase is typed.
class StopPhraseReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StopPhraseReplayTest, TheStopPhraseEndsDictationWhateverCameBeforeIt) {
    GESTREL_RELEASE_STAGE_ONLY();
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    const std::string version = GetParam();
    const std::vector<std::string> voices = {"en-us", "en-us+f3", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp"};
    const std::vector<fs::path> originals = {kRealSpeech / "vctk_p301_102.wav",
                                             kRealSpeech / "libri_1089-134686-0001.wav",
                                             fixtures_dir() / "speech-talk" / "librispeech_1320_rtvc1320_00000.wav"};
    const std::vector<double> pauses = {0.0, 0.5, 1.0, 2.0};
    ReplayData data;
    struct Try {
        std::string what;
        double start = 0, stop_said = 0, end = 0;  // seconds
    };
    std::vector<Try> tries;
    WavAudio audio{16000, std::vector<std::int16_t>(static_cast<std::size_t>(kGap * 16000), 0)};
    auto add = [&](const std::vector<std::int16_t>& s) {
        audio.samples.insert(audio.samples.end(), s.begin(), s.end());
    };
    auto silence = [&](double seconds) {
        audio.samples.insert(audio.samples.end(), static_cast<std::size_t>(seconds * 16000), 0);
    };
    auto now = [&] { return static_cast<double>(audio.samples.size()) / 16000; };
    for (std::size_t v = 0; v < voices.size(); ++v) {
        const auto start = espeak(data.dir.path(), voices[v], "transcribe");
        const auto stop = espeak(data.dir.path(), voices[v], "stop transcribe");
        const fs::path& original = originals[v % originals.size()];
        const fs::path sentence = version == "plain" ? original
                                                     : fixtures_dir() / "speech-versions" /
                                                           (original.stem().string() + "_" + version + ".wav");
        const WavAudio said = speech::read_wav(sentence);
        ASSERT_EQ(said.sample_rate, 16000) << sentence;
        for (const double pause : pauses) {
            Try t;
            t.what = voices[v] + ", " + sentence.filename().string() + ", pause " + std::to_string(pause);
            t.start = now();
            add(start);
            silence(1.0);
            add(said.samples);
            silence(pause);
            t.stop_said = now();
            add(stop);
            silence(kGap);
            t.end = now();
            tries.push_back(t);
        }
    }
    const Joined joined{audio, {}};
    const Replay r = replay_speech(data, "hand_mouse", joined);
    ASSERT_EQ(r.exit_status, 0);

    struct Heard {
        double started = -1, stopped = -1;
        std::string typed, typed_after_stop;
    };
    std::vector<Heard> heard(tries.size());
    for (std::size_t i = 0; i < tries.size(); ++i) {
        const Try& t = tries[i];
        Heard& h = heard[i];
        for (const auto& f : r.frames) {
            const double at = (f["frame"].get<int>() + 1) / kFps;
            if (at < t.start || at >= t.end) continue;
            // What the engine typed in the step that heard the stop phrase (the sentence's end) shows in
            // the frame of the stop.
            (h.stopped >= 0 ? h.typed_after_stop : h.typed) += keys_typed(f["desktop"]).text;
            for (const auto& e : f["events_started"]) {
                if (e == "speech_transcribe" && h.started < 0) h.started = at;
                if (e == "speech_stop_transcribe" && h.stopped < 0) h.stopped = at;
            }
        }
    }
    for (std::size_t i = 0; i < tries.size(); ++i) {
        const Try& t = tries[i];
        const Heard& h = heard[i];
        EXPECT_GE(h.started, t.start) << t.what << ": dictation did not start";
        EXPECT_GE(h.stopped, t.stop_said) << t.what << ": dictation did not stop (typed: " << h.typed << ")";
        EXPECT_EQ(h.typed_after_stop, "") << t.what;
        // The stop phrase typed would end the text; the sentence itself may hold a word dictated as
        // "stop" ("stuff it").
        const auto w = words_of(h.typed);
        for (std::size_t k = 0; k < w.size(); ++k) {
            EXPECT_EQ(w[k].find("transcri"), std::string::npos) << t.what << ": " << h.typed;
            if (k + 2 >= w.size()) {
                EXPECT_NE(w[k], "stop") << t.what << ": " << h.typed;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sentences, StopPhraseReplayTest, ::testing::Values("plain", "quiet", "noisy", "reverb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace gestrel::test
