// Real recognition: every command phrase of the shipped events file, spoken by espeak-ng in two
// voices, through the PocketSphinx recogniser with the grammar of those phrases. The recogniser's
// rejection of speech that is no command is tuned on real voices (tools/figures/speech_figures.py); the
// synthesized voices check that a phrase is never taken for another and that most get through.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "e2e/speech_noise_support.hpp"
#include "speech_module/pocketsphinx_model_check.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/speech_guard.hpp"
#include "speech_test_support.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::test {
namespace {

using namespace gestrel::speech;

std::vector<std::string> shipped_phrases() {
    std::ifstream in(source_data_dir() / "events.json");
    const Json events = Json::parse(in);
    std::vector<std::string> phrases;
    for (const auto& [name, e] : events.items()) {
        if (e.value("type", "") == "SpeechEvent") phrases.push_back(e["args"]["phrase"].get<std::string>());
    }
    return phrases;
}

// The phrase spoken by espeak-ng, with silence before and after, at the voice's own rate.
WavAudio spoken(const std::string& phrase, const std::string& voice, const std::filesystem::path& dir) {
    const auto file = dir / "spoken.wav";
    const std::string cmd = "espeak-ng -v '" + voice + "' -w '" + file.string() + "' '" + phrase + "'";
    if (std::system(cmd.c_str()) != 0) throw RuntimeError("espeak-ng failed: " + cmd);
    WavAudio a = read_wav(file);
    std::vector<std::int16_t> padded(a.sample_rate * 3 / 10, 0);
    padded.insert(padded.end(), a.samples.begin(), a.samples.end());
    padded.insert(padded.end(), a.sample_rate, 0);
    a.samples = std::move(padded);
    return a;
}

// The last non-empty text the recogniser gave (partial or final).
std::string heard(const std::vector<TimedResult>& results) {
    std::string last;
    for (const auto& r : results) {
        for (const char* key : {"text", "partial"}) {
            if (r.result.contains(key) && !r.result[key].get<std::string>().empty()) last = r.result[key];
        }
    }
    return last;
}

TEST(PocketSphinxTest, ShippedCommandPhrasesInTwoVoices) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    TempDataDir data;
    auto phrases = shipped_phrases();
    ASSERT_GE(phrases.size(), 10u);
    std::vector<std::string> grammar = phrases;
    for (const auto& c : Sevra::control_phrases()) grammar.push_back(c);
    int total = 0, right = 0;
    for (const char* voice : {"en-us", "en+f2"}) {  // an American male and a British female voice
        for (const auto& phrase : phrases) {
            const WavAudio audio = spoken(phrase, voice, data.path());
            PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), audio.sample_rate);
            EXPECT_TRUE(r.set_phrases(grammar).empty());
            const std::string got = heard(run_recogniser(r, audio.samples, Sevra::kFramesPerBlock));
            ++total;
            right += got == phrase;
            EXPECT_TRUE(got == phrase || got.empty()) << voice << ": \"" << phrase << "\" heard as \"" << got << "\"";
        }
    }
    std::cout << "recognised " << right << " of " << total << std::endl;
    EXPECT_GE(right, 22) << "of " << total;  // 24 when the rejection was tuned
}

// Real voices (tests/fixtures/speech): the clips one after another, with a short pause (0.3 s) after
// each.
WavAudio real_voices(const std::vector<std::string>& clips) {
    WavAudio out{16000, std::vector<std::int16_t>(8000, 0)};
    for (const auto& c : clips) {
        const WavAudio a = read_wav(fixtures_dir() / "speech" / c);
        out.samples.insert(out.samples.end(), a.samples.begin(), a.samples.end());
        out.samples.insert(out.samples.end(), 4800, 0);
    }
    out.samples.insert(out.samples.end(), 16000, 0);
    return out;
}

std::vector<std::string> commands_of(const std::vector<TimedResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
        for (const auto& c : r.result.value("commands", Json::array())) out.push_back(c.get<std::string>());
    }
    return out;
}

// Words said one after another with the short pauses of their recordings: each heard once, in order;
// no partial result names a command.
TEST(PocketSphinxTest, CommandsOneAfterAnotherAreEachHeardOnceInOrder) {
    const WavAudio audio =
        real_voices({"sc2test_a6f2fd71_right.wav", "sc2test_c22d3f18_yes.wav", "sc2test_c9b5ff26_stop.wav"});
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), audio.sample_rate);
    r.set_phrases({"up", "down", "left", "right", "yes", "no", "go", "stop", "on", "off", "forward", "backward"});
    const auto results = run_recogniser(r, audio.samples, 640);
    EXPECT_EQ(commands_of(results), (std::vector<std::string>{"right", "yes", "stop"}));
    for (const auto& res : results) EXPECT_EQ(res.result.value("partial", std::string()), "") << res.result.dump();
}

// Words said alone by real people that the "any sequence of sounds" branch outscores: each is still
// heard, once, as its own word (the phrases-only grammar beside it); background noise that the
// phrases-only grammar takes for a word is not.
TEST(PocketSphinxTest, WordsSaidAloneAreHeardWhenTheSoundsOutscoreThemAndNoiseIsNot) {
    struct Clip {
        const char* file;
        std::vector<std::string> commands;
    };
    const std::vector<Clip> clips = {
        {"sc2test_964e8cfd_left.wav", {"left"}}, {"sc2test_8fe67225_down.wav", {"down"}},
        {"sc2test_c9b5ff26_no.wav", {"no"}},     {"sc2test_e1469561_go.wav", {"go"}},
        {"sc2test_4fd1443e_stop.wav", {"stop"}}, {"sc2test_97f4c236_yes.wav", {"yes"}},
        {"scbg_running_tap_40-43s.wav", {}},     {"scbg_dude_miaowing_17.5-20.5s.wav", {}},
    };
    const std::vector<std::string> words = {"up", "down", "left", "right", "yes",     "no",
                                            "go", "stop", "on",   "off",   "forward", "backward"};
    for (const auto& clip : clips) {
        const WavAudio audio = real_voices({clip.file});
        PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), audio.sample_rate);
        r.set_phrases(words);
        EXPECT_EQ(commands_of(run_recogniser(r, audio.samples, 640)), clip.commands) << clip.file;
    }
}

// Short stretches of a real read sentence, each said alone (cut out with 10 ms fades, silence around),
// that the phrases-only grammar takes for one of the words: the phone loop explains them better, so
// none gives a command.
TEST(PocketSphinxTest, ShortStretchesOfOrdinarySpeechSaidAloneGiveNoCommand) {
    const WavAudio sentence = read_wav(fixtures_dir() / "speech" / "libri_1089-134686-0002.wav");
    const std::vector<std::string> words = {"up", "down", "left", "right", "yes",     "no",
                                            "go", "stop", "on",   "off",   "forward", "backward"};
    // First sample and length of each stretch (16 kHz).
    for (const auto& [from, length] :
         std::vector<std::pair<std::size_t, std::size_t>>{{2380, 6813}, {17168, 9706}, {18907, 7011}}) {
        WavAudio audio{16000, std::vector<std::int16_t>(8000, 0)};
        for (std::size_t i = 0; i < length; ++i) {
            const double fade = std::min({1.0, i / 160.0, (length - 1 - i) / 160.0});
            audio.samples.push_back(static_cast<std::int16_t>(sentence.samples.at(from + i) * fade));
        }
        audio.samples.insert(audio.samples.end(), 16000 + 4800, 0);
        PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), audio.sample_rate);
        r.set_phrases(words);
        EXPECT_EQ(commands_of(run_recogniser(r, audio.samples, 640)), std::vector<std::string>{})
            << "samples " << from << " + " << length;
    }
}

// While dictating, a command is still heard, and the utterance that held it is not dictated.
TEST(PocketSphinxTest, WhileDictatingCommandsAreHeardAndNotDictated) {
    const WavAudio audio = real_voices({"vctk_p301_102.wav", "sc2test_c9b5ff26_stop.wav"});
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), audio.sample_rate);
    r.set_phrases({"stop", "left click"});
    r.set_dictation(true);
    const auto results = run_recogniser(r, audio.samples, 640);
    EXPECT_EQ(commands_of(results), std::vector<std::string>{"stop"});
    std::vector<std::string> dictated;
    for (const auto& res : results) {
        if (res.result.contains("dictated") && !res.result["dictated"].get<std::string>().empty())
            dictated.push_back(res.result["dictated"]);
    }
    ASSERT_FALSE(dictated.empty()) << "the sentence was not dictated";
    for (const auto& d : dictated) std::cout << "dictated: " << d << std::endl;
    EXPECT_NE(dictated.front().find("sure"), std::string::npos) << dictated.front();
    for (const auto& d : dictated) EXPECT_EQ(d.find("stop"), std::string::npos) << d;
}

// Real talk that is no command, each clip heard alone, in which the grammar finds a phrase that starts
// dictation, changes speaker identification or the mode: unguarded the phrase is given, guarded it is not (the
// utterance heard again as a whole explains it no better than any sequence of sounds).
TEST(PocketSphinxTest, GuardedPhrasesAreNotTakenFromOrdinaryTalk) {
    struct Clip {
        const char* folder;
        const char* file;
        std::vector<std::string> unguarded;  // what the grammar alone gives
    };
    const std::vector<Clip> clips = {
        {"speech-talk", "librispeech_481_481-123719-0000.wav", {"transcribe"}},
        {"speech-talk-2", "speechcommands_742d6431_three3.wav", {"transcribe"}},  // the word "three"
        // Since the noise front end the live grammar no longer hears "hand mouse" here (before: 7 dB above
        // what was around it, dropped by the one-shot rule), nor anything in vctk_p227_005 (before: "enable
        // speaker identify").
        {"speech-talk", "librispeech_1998_1998-15444-0000.wav", {"disable speaker mode"}},
        {"speech-talk", "vctk_p227_005.wav", {}},
        {"speech-talk-2", "so762_3046_030460142.wav", {"hand pen"}},
    };
    std::vector<std::string> grammar = shipped_phrases();
    for (const auto& c : Sevra::control_phrases()) grammar.push_back(c);
    for (const auto& clip : clips) {
        const WavAudio talk = read_wav(fixtures_dir() / clip.folder / clip.file);
        WavAudio audio{16000, std::vector<std::int16_t>(24000, 0)};
        audio.samples.insert(audio.samples.end(), talk.samples.begin(), talk.samples.end());
        audio.samples.insert(audio.samples.end(), 24000, 0);
        for (const bool guarded : {false, true}) {
            PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
            r.set_phrases(grammar);
            if (guarded) r.set_kinds({grammar, {}, {}});
            const auto results = run_recogniser(r, audio.samples, 8000);
            const auto got = commands_of(results);
            if (guarded) {
                EXPECT_EQ(got, std::vector<std::string>{}) << clip.file;
            } else {
                // What the live grammar heard: the commands given and those the rule of the commands
                // that are not guarded weighed and dropped (it hears these clips too).
                std::vector<std::string> heard = got;
                for (const auto& res : results) {
                    for (const auto& c : res.result.value("checks", Json::array())) {
                        if (!c.value("one_shot", false) || c.value("taken", false) || c["path"] != "grammar") continue;
                        for (const auto& p : c["heard"]) heard.push_back(p.get<std::string>());
                    }
                }
                EXPECT_EQ(heard, clip.unguarded) << clip.file << " (the clip no longer shows what the guard is for)";
            }
        }
    }
}

// The phrases of a shipped mode and their kinds, as the engine gives them to the recogniser.
struct ModePhrases {
    std::vector<std::string> phrases;
    PhraseKinds kinds;
};
ModePhrases mode_phrases(const std::string& mode) {
    std::ifstream ev(source_data_dir() / "events.json");
    const Json events = Json::parse(ev);
    std::ifstream mo(source_data_dir() / "mode_controller.json");
    const Json modes = Json::parse(mo)["modes"];
    ModePhrases out;
    for (const auto& name : modes[mode]) {
        const Json& e = events[name.get<std::string>()];
        if (e.value("type", "") != "SpeechEvent") continue;
        for (const auto& [phrase, t] : e["triggers"].items()) {
            out.phrases.push_back(phrase);
            const std::string handler = t[0], function = t[1];
            if (function == "stop_transcribe" || function == "stop_correction_mode") {
                out.kinds.stops.push_back(phrase);
            } else if (handler == "Transcriber" || handler == "CorrectionMode" || handler == "SpeakerIdentification" ||
                       handler == "ModeChange" || handler == "IterativeModeChange") {
                out.kinds.guarded.push_back(phrase);
                if (function == "start_transcribe") out.kinds.starting.push_back(phrase);
                if (handler == "ModeChange" || handler == "IterativeModeChange")
                    out.kinds.mode_changes.push_back(phrase);
            }
        }
    }
    for (const auto& c : Sevra::control_phrases()) {
        if (std::find(out.phrases.begin(), out.phrases.end(), c) == out.phrases.end()) out.phrases.push_back(c);
        if (std::find(out.kinds.guarded.begin(), out.kinds.guarded.end(), c) == out.kinds.guarded.end())
            out.kinds.guarded.push_back(c);
    }
    return out;
}

// A sentence read in pink noise (15 dB below it), cut after 2.5 s, in digital silence before and after:
// its first words, heard again as a whole, bear out "hand mouse" well enough for the guard once the
// silence after them has lasted. Fails today ("hand mouse" is given): with the noise front end the
// guarded phrases' ratio is measured on the audio as it came, but here the noise is only under the
// words (silence around them), so the phrase stands far above its surroundings and nothing weighed
// tells it from a mode name said alone. In the noisy talk of the figures, where the noise goes on
// before and after, that ratio refuses the same sentence (14 dB). Run with
// --gtest_also_run_disabled_tests.
TEST(PocketSphinxTest, DISABLED_AModeNameBorneOutByTalkInNoiseIsNoModeChange) {
    const WavAudio talk =
        read_wav(fixtures_dir() / "speech-versions" / "librispeech_1088_1088-134315-0000_pink_15_first_2.5s.wav");
    WavAudio audio{16000, std::vector<std::int16_t>(24000, 0)};
    audio.samples.insert(audio.samples.end(), talk.samples.begin(), talk.samples.end());
    audio.samples.insert(audio.samples.end(), 24000, 0);
    const ModePhrases mode = mode_phrases("hand_idle");
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
    r.set_phrases(mode.phrases);
    r.set_kinds(mode.kinds);
    const auto results = run_recogniser(r, audio.samples, 8000);
    EXPECT_EQ(commands_of(results), std::vector<std::string>{});
    // The guard weighed it as a mode change, above the guarded phrases' least ratio.
    bool weighed = false;
    for (const auto& res : results)
        for (const auto& c : res.result.value("checks", Json::array()))
            if (c["heard"] == Json::array({"hand mouse"}) && c.value("mode_change", false)) {
                weighed = true;
                EXPECT_GE(c["snr"].get<double>(), guard::kGuardedMinSnr);
            }
    EXPECT_TRUE(weighed) << "the clip no longer shows the fault";
}

// A sentence read in the steady noise of an exercise bike (10 dB below it), the noise going on from a
// second before it to a second after it: its words are no mode name, in the modes whose phrases hold
// "hand pen" (without the noise front end both took "hand pen": heard again as a whole it stood above the
// bike's noise and scored well enough for the guard).
TEST(PocketSphinxTest, ASentenceInTheNoiseOfABikeIsNoModeChange) {
    const WavAudio talk = read_wav(fixtures_dir() / "speech" / "vctk_p255_367.wav");
    const WavAudio bike = read_wav(fixtures_dir() / "speech" / "scbg_exercise_bike_20-23s.wav");
    std::vector<std::int16_t> audio(16000, 0);
    audio.insert(audio.end(), talk.samples.begin(), talk.samples.end());
    audio.insert(audio.end(), 32000, 0);
    test::add_noise(audio, 0, test::looped(bike.samples, audio.size() - 16000, 0), test::speech_level_db(talk.samples),
                    10.0);
    for (const char* name : {"hand_idle", "hand_keyboard"}) {
        const ModePhrases mode = mode_phrases(name);
        ASSERT_NE(std::find(mode.phrases.begin(), mode.phrases.end(), "hand pen"), mode.phrases.end()) << name;
        PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
        r.set_phrases(mode.phrases);
        r.set_kinds(mode.kinds);
        EXPECT_EQ(commands_of(run_recogniser(r, audio, 8000)), std::vector<std::string>{}) << name;
    }
}

// Guarded phrases said on their own, after a pause, by five espeak-ng English voices (no real
// recording of them exists here) at 140 to 190 words a minute, with the phrases of the shipped
// "hand_mouse": "transcribe" starts dictation in at least 9 of 10 tries in every voice (10 rates),
// and of all the guarded phrases (3 rates) at least 0.85 are heard over the voices. None is ever
// taken for another phrase.
TEST(PocketSphinxTest, GuardedPhrasesAreHeardInEveryVoiceAtNormalRates) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    TempDataDir data;
    const ModePhrases mode = mode_phrases("hand_mouse");
    ASSERT_FALSE(mode.kinds.starting.empty());
    const std::string start = mode.kinds.starting.front();
    const std::vector<std::string> voices = {"en-us", "en-us+f3", "en-gb", "en-gb-scotland", "en-029"};
    struct Tally {
        int started = 0, start_tries = 0, heard = 0, tries = 0;
        std::string wrong, missed;
    };
    // One voice after another: PocketSphinx keeps one log file for all its decoders, which decoders
    // made in parallel threads would race for.
    std::vector<Tally> tallies;
    for (const auto& voice : voices) {
        tallies.push_back([&] {
            Tally t;
            PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
            r.set_phrases(mode.phrases);
            r.set_kinds(mode.kinds);
            const std::vector<std::int16_t> pause(24000, 0);
            run_recogniser(r, pause, 8000);
            auto say = [&](const std::string& phrase, int rate) {
                const auto file = data.path() / (voice + "_" + std::to_string(rate) + ".wav");
                const std::string cmd = "espeak-ng -v '" + voice + "' -s " + std::to_string(rate) + " -w '" +
                                        file.string() + "' '" + phrase + "'";
                if (std::system(cmd.c_str()) != 0) throw RuntimeError("espeak-ng failed: " + cmd);
                const WavAudio a = read_wav(file);
                std::vector<std::int16_t> audio = resample(a.samples, a.sample_rate, 16000);
                audio.insert(audio.end(), pause.begin(), pause.end());
                const auto got = commands_of(run_recogniser(r, audio, 8000));
                const bool right = got == std::vector<std::string>{phrase};
                if (!got.empty() && !right) t.wrong += " \"" + phrase + "\"@" + std::to_string(rate);
                if (!right) t.missed += " \"" + phrase + "\"@" + std::to_string(rate);
                return right;
            };
            for (const int rate : {140, 145, 150, 155, 160, 170, 175, 180, 185, 190}) {
                ++t.start_tries;
                t.started += say(start, rate);
            }
            for (const auto& phrase : mode.kinds.guarded) {
                for (const int rate : {140, 165, 190}) {
                    ++t.tries;
                    t.heard += say(phrase, rate);
                }
            }
            return t;
        }());
    }
    int heard = 0, tries = 0;
    for (std::size_t v = 0; v < voices.size(); ++v) {
        const Tally& t = tallies[v];
        EXPECT_GE(t.started, 9) << voices[v] << ": \"" << start << "\" heard " << t.started << " of " << t.start_tries;
        EXPECT_EQ(t.wrong, "") << voices[v] << ": taken for another phrase";
        std::cout << voices[v] << ": " << t.heard << " of " << t.tries << " guarded phrases heard; missed" << t.missed
                  << std::endl;
        heard += t.heard;
        tries += t.tries;
    }
    EXPECT_GE(heard, 0.85 * tries) << heard << " of " << tries;
}

// The dictated texts of the results, in order.
std::vector<std::string> dictated_of(const std::vector<TimedResult>& results) {
    std::vector<std::string> out;
    for (const auto& res : results) {
        if (res.result.contains("dictated") && !res.result["dictated"].get<std::string>().empty())
            out.push_back(res.result["dictated"]);
    }
    return out;
}

// A sentence and the stop phrase right after it (one utterance for both decoders) or after a short
// pause (one dictated utterance): the stop phrase is heard, the sentence before it is dictated and
// no word of the phrase is.
TEST(PocketSphinxTest, AStopPhraseAfterAShortPauseEndsTheDictatedTextBeforeIt) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    TempDataDir data;
    for (const double pause : {0.0, 0.5, 1.0}) {
        WavAudio audio = real_voices({"vctk_p301_102.wav"});
        audio.samples.resize(audio.samples.size() - 16000 - 4800 + static_cast<std::size_t>(pause * 16000));
        const WavAudio stop = spoken("stop transcribe", "en-us", data.path());
        const auto stop16 = resample(stop.samples, stop.sample_rate, 16000);
        audio.samples.insert(audio.samples.end(), stop16.begin(), stop16.end());
        PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
        r.set_phrases({"stop transcribe", "transcribe", "left click"});
        r.set_kinds({{"transcribe"}, {"transcribe"}, {"stop transcribe"}});
        r.set_dictation(true);
        const auto results = run_recogniser(r, audio.samples, 8000);
        EXPECT_EQ(commands_of(results), std::vector<std::string>{"stop transcribe"}) << pause;
        const auto dictated = dictated_of(results);
        ASSERT_FALSE(dictated.empty()) << "the sentence was not dictated, pause " << pause;
        std::string all;
        for (const auto& d : dictated) all += d + " ";
        EXPECT_NE(all.find("sure"), std::string::npos) << all;
        EXPECT_EQ(all.find("stop"), std::string::npos) << all;
        EXPECT_EQ(all.find("transcri"), std::string::npos) << all;
    }
}

// Dictation switched on while an utterance goes on: its end is not dictated; the next one is.
TEST(PocketSphinxTest, AnUtteranceBegunBeforeDictationStartedIsNotDictated) {
    const WavAudio sentence = read_wav(fixtures_dir() / "speech" / "vctk_p301_102.wav");
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
    r.set_phrases({"transcribe", "stop transcribe"});
    std::vector<std::int16_t> first(8000, 0);
    const std::size_t half = sentence.samples.size() / 2;
    first.insert(first.end(), sentence.samples.begin(), sentence.samples.begin() + static_cast<std::ptrdiff_t>(half));
    run_recogniser(r, first, 640);
    r.set_dictation(true);
    std::vector<std::int16_t> rest(sentence.samples.begin() + static_cast<std::ptrdiff_t>(half),
                                   sentence.samples.end());
    rest.insert(rest.end(), 24000, 0);
    EXPECT_EQ(dictated_of(run_recogniser(r, rest, 640)), std::vector<std::string>{});
    std::vector<std::int16_t> again = sentence.samples;
    again.insert(again.end(), 24000, 0);
    const auto next = dictated_of(run_recogniser(r, again, 640));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("schools would accept that"), std::string::npos) << next[0];
}

// The command grammar offers the phrases and "any sequence of sounds"; the one beside it the phrases
// only. Both let one phrase follow another.
TEST(PocketSphinxTest, TheGrammarOffersTheSoundsOnlyWhenAsked) {
    for (const bool sounds : {true, false}) {
        const std::string text = grammar::commands({"left click", "up"}, {}, sounds);
        for (const char* word : {" left\n", " click\n", " up\n"})
            EXPECT_NE(text.find(word), std::string::npos) << word << " in\n" << text;
        EXPECT_EQ(text.find("gestrelphone") != std::string::npos, sounds) << text;
        EXPECT_NE(text.find("TRANSITION 3 2 "), std::string::npos) << "no phrase after a phrase:\n" << text;
    }
    EXPECT_EQ(grammar::commands({}, {"hand touch"}, false), "");
}

// Rivals (the phrases of other modes) stand in the grammar beside the phrases; a hypothesis that holds
// one is nothing, whatever phrases of the mode come with it, and the longest match decides what a word
// belongs to.
TEST(PocketSphinxTest, ARivalInTheGrammarIsHeardAsNothing) {
    const std::string text = grammar::commands({"centre box", "box left"}, {"hand touch", "box left"});
    for (const char* word : {" hand\n", " touch\n", " centre\n"})
        EXPECT_NE(text.find(word), std::string::npos) << word << " in\n" << text;
    EXPECT_EQ(text.find(" box left\n"), text.rfind(" box left\n")) << "a phrase is not also a rival:\n" << text;
    const std::vector<std::string> phrases = {"centre box", "box left", "left"};
    const std::vector<std::string> rivals = {"hand touch", "left click"};
    struct Case {
        const char* hyp;
        std::vector<std::string> heard;
        bool rival;
    };
    const std::vector<Case> cases = {
        {"centre box", {"centre box"}, false},
        {"centre box box left", {"centre box", "box left"}, false},
        {"hand touch", {}, true},
        {"centre box hand touch", {}, true},
        {"left", {"left"}, false},
        {"left click", {}, true},
        {"left gestrelphoneaa", {}, false},
        {"touch", {}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        bool rival = false;
        EXPECT_EQ(grammar::commands_in(c.hyp, phrases, rivals, &rival), c.heard) << c.hyp;
        EXPECT_EQ(rival, c.rival) << c.hyp;
    }
}

// A mode's rivals: the phrases of other modes and every word of its phrases of several words that is no
// phrase of the mode, each once.
TEST(PocketSphinxTest, TheWordsOfPhrasesOfSeveralWordsAreRivals) {
    struct Case {
        std::vector<std::string> phrases, given, rivals;
    };
    const std::vector<Case> cases = {
        {{"right click", "left click"}, {}, {"right", "click", "left"}},
        {{"right click", "right"}, {"box right"}, {"box right", "click"}},
        {{"transcribe", "stop transcribe"}, {"hand touch"}, {"hand touch", "stop"}},
        {{"up", "down"}, {"go"}, {"go"}},
        {{"left click"}, {"left click"}, {"left", "click"}},
    };
    for (const auto& c : cases) EXPECT_EQ(grammar::rivals_of(c.phrases, c.given), c.rivals) << c.phrases[0];
}

// A word's pronunciation as accents say it: without the r after a vowel (an r before a vowel stays), and with
// "caught" said as "cot" (AO becomes AA, but not before an r).
TEST(PocketSphinxTest, PronunciationsAsAccentsSayThem) {
    struct Case {
        std::string phones, non_rhotic, unrounded;
    };
    const std::vector<Case> cases = {
        {"F AO R W ER D", "F AO W AH D", "F AO R W ER D"},
        {"B AE K W ER D", "B AE K W AH D", "B AE K W ER D"},
        {"AO F", "AO F", "AA F"},
        {"AO N", "AO N", "AA N"},
        {"K AO L", "K AO L", "K AA L"},
        {"S T AA P", "S T AA P", "S T AA P"},
        {"K ER EH K SH AH N", "K AH R EH K SH AH N", "K ER EH K SH AH N"},
        {"AO", "AO", "AA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grammar::non_rhotic(c.phones), c.non_rhotic) << c.phones;
        EXPECT_EQ(grammar::unrounded(c.phones), c.unrounded) << c.phones;
    }
}

TEST(PocketSphinxTest, UnknownWordsAreLeftOutOfTheGrammarAndSilenceGivesNothing) {
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
    EXPECT_EQ(r.set_phrases({"left click", "zzqx blorf"}), std::vector<std::string>{"zzqx blorf"});
    const std::vector<std::int16_t> silence(16000, 0);
    EXPECT_EQ(heard(run_recogniser(r, silence, 8000)), "");
    EXPECT_THROW(PocketSphinxRecogniser("/nonexistent", 16000), RuntimeError);
}

// A model folder whose files the library would block on or end the process over is refused with a
// message naming the file, and the program goes on: the shipped model then loads as before. Each case
// puts one file in place of the Debian model's (the others are links to it).
// The sanitizer build checks the model's files alone (its allocator is not safe in a child forked from a
// process with threads), so the library itself would read the damaged files there.
TEST(PocketSphinxTest, ADamagedModelFolderIsRefusedAndNothingEndsTheProcess) {
    GESTREL_RELEASE_STAGE_ONLY();
    namespace fs = std::filesystem;
    const fs::path debian = PocketSphinxRecogniser::debian_model_dir();
    const fs::path root = fs::temp_directory_path() / ("gestrel_ps_model_" + std::to_string(::getpid()));
    const auto random_bytes = [](const fs::path& file, std::size_t n) {
        std::ofstream out(file, std::ios::binary);
        std::uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            out.put(static_cast<char>(x & 0xFF));
        }
    };
    struct Case {
        const char* file;  // in the model folder
        std::function<void(const fs::path&)> make;
        std::vector<std::string> said;  // in the message
    };
    const std::vector<Case> cases = {
        {"en-us/mdef", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, {"en-us/mdef", "a FIFO"}},
        {"en-us/noisedict",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         {"en-us/noisedict", "a FIFO"}},
        {"README.txt", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, {"README.txt", "a FIFO"}},
        {"cmudict-en-us.dict",
         [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
         {"cmudict-en-us.dict", "a character device"}},
        {"en-us.lm.bin",
         [](const fs::path& f) {
             std::ofstream(f).close();
             fs::resize_file(f, std::uintmax_t{300} << 20);  // sparse
         },
         {"en-us.lm.bin", "larger than 256 MiB"}},
        {"en-us/mdef", [&](const fs::path& f) { random_bytes(f, 1 << 16); }, {"could not be loaded", "exit status"}},
        {"en-us/mdef",
         [&](const fs::path& f) {
             std::ifstream in(debian / "en-us" / "mdef", std::ios::binary);
             std::string half(1 << 20, '\0');
             in.read(half.data(), static_cast<std::streamsize>(half.size()));
             std::ofstream(f, std::ios::binary) << half;
         },
         {"could not be loaded"}},
        {"en-us/means", [&](const fs::path& f) { random_bytes(f, 1 << 16); }, {"could not be loaded"}},
        {"en-us/feat.params", [&](const fs::path& f) { random_bytes(f, 4096); }, {"could not be loaded"}},
        {"en-us.lm.bin", [&](const fs::path& f) { random_bytes(f, 1 << 16); }, {"could not be loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" replaced, expecting: ") + c.said.front());
        fs::remove_all(root);
        fs::create_directories(root / "en-us");
        for (const char* top : {"cmudict-en-us.dict", "en-us.lm.bin"}) fs::create_symlink(debian / top, root / top);
        for (const auto& entry : fs::directory_iterator(debian / "en-us"))
            fs::create_symlink(entry.path(), root / "en-us" / entry.path().filename());
        fs::remove(root / c.file);
        c.make(root / c.file);
        try {
            PocketSphinxRecogniser refused(root, 16000);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            const std::string said = e.what();
            for (const std::string& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
        }
    }
    fs::remove_all(root);
    PocketSphinxRecogniser shipped(debian, 16000);
    EXPECT_EQ(shipped.set_phrases({"left click"}), std::vector<std::string>{});
}

// However the trial load ends, the caller hears it as a refusal that says how; only a load that worked
// passes. A trial that never ends is stopped at the limit: a short one for that case, a long one for the
// others, which end by themselves however slowly the machine runs them (a crash under the sanitizers takes
// its report's time).
TEST(PocketSphinxTest, HoweverTheTrialLoadEndsTheCallerIsToldHow) {
    struct Case {
        const char* what;
        std::function<bool()> trial;
        const char* said;  // empty: accepted
        std::chrono::milliseconds limit = std::chrono::minutes(2);
    };
    const std::vector<Case> cases = {
        {"loads", [] { return true; }, ""},
        {"refused", [] { return false; }, "the library refused it"},
        {"throws", []() -> bool { throw RuntimeError("no"); }, "the library refused it"},
        {"exits", []() -> bool { std::exit(1); }, "the library ended with exit status 1"},
        {"crashes",
         []() -> bool {
             std::raise(SIGSEGV);
             return true;
         },
         // The sanitizers catch the crash themselves and end the child with a status.
         GESTREL_UNDER_SANITIZERS ? "could not be loaded" : "the library ended by signal"},
        {"never ends",
         []() -> bool {
             for (;;) ::pause();
         },
         "did not end within 200 ms", std::chrono::milliseconds(200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            check_pocketsphinx_model(PocketSphinxRecogniser::debian_model_dir(), c.trial, c.limit);
            EXPECT_STREQ(c.said, "") << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            EXPECT_NE(std::string(c.said), "") << e.what();
        }
    }
}

TEST(AudioTest, ResamplingKeepsLengthAndShapeAcrossBlocks) {
    std::vector<std::int16_t> ramp(4410);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    const auto whole = resample(ramp, 44100, 16000);
    EXPECT_NEAR(static_cast<double>(whole.size()), 1600.0, 1.0);
    // Block by block gives the same samples as at once.
    Resampler r(44100, 16000);
    std::vector<std::int16_t> pieces;
    for (std::size_t at = 0; at < ramp.size(); at += 1000)
        r.process(std::span(ramp).subspan(at, std::min<std::size_t>(1000, ramp.size() - at)), pieces);
    EXPECT_EQ(pieces, whole);
    // Past the low-pass's first taps (it starts from silence), the ramp keeps its slope.
    for (std::size_t i = 16; i < whole.size(); ++i) EXPECT_NEAR(whole[i] - whole[i - 1], 2.75625, 1.0);
    // Up-sampling interpolates.
    const auto up = resample(std::vector<std::int16_t>{0, 100}, 8000, 16000);
    ASSERT_GE(up.size(), 3u);
    EXPECT_EQ(up[1], 50);
}

// Going down in rate, sound the new rate cannot hold is taken out instead of folding back into what
// the recogniser hears (a 10 kHz tone at 44.1 kHz would come out of 16 kHz as a 6 kHz one).
TEST(AudioTest, ResamplingDownRemovesWhatTheNewRateCannotHold) {
    auto rms_after = [](double hz) {
        std::vector<std::int16_t> tone(44100);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * hz * i / 44100.0));
        const auto out = resample(tone, 44100, 16000);
        double sum = 0;
        for (std::size_t i = 100; i < out.size(); ++i) sum += double(out[i]) * out[i];
        return std::sqrt(sum / double(out.size() - 100)) / (10000 / std::sqrt(2.0));
    };
    EXPECT_GT(rms_after(1000), 0.95);
    EXPECT_LT(rms_after(10000), 0.05);
}

TEST(AudioTest, WavFilesRoundTripAndBadFilesAreRefused) {
    TempDataDir data;
    WavAudio a{22050, {0, 1000, -1000, 32767, -32768}};
    write_wav(data / "a.wav", a);
    const WavAudio b = read_wav(data / "a.wav");
    EXPECT_EQ(b.sample_rate, 22050);
    EXPECT_EQ(b.samples, a.samples);
    std::ofstream(data / "bad.wav") << "RIFF1234WAVEjunk";
    EXPECT_THROW(read_wav(data / "bad.wav"), ValueError);
    EXPECT_THROW(read_wav(data / "missing.wav"), FileNotFoundError);
}

}  // namespace
}  // namespace gestrel::test
