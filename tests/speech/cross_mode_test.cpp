// Every shipped phrase said in every shipped phrase set, as the engine gives a mode's phrases to the
// recogniser (the phrases of the mode's speech events and the control phrases, with their kinds and the
// phrases of the other modes as rivals): in its own set it is that phrase or nothing, and most tries are
// heard; in a set that does not hold it, nothing (a mode name of another mode would switch to a mode the
// map does not offer here). No phrase ever becomes another. Real command words (tests/fixtures/speech),
// quiet and at 15 and 10 dB in the fixture noises (the noise from half a second before the word), are no
// phrase of any shipped mode: nothing in every set, and in a set of the words themselves their own word
// or nothing (a known fault, named at its test). A word of a shipped phrase said alone is nothing.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "e2e/speech_noise_support.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/sevra.hpp"
#include "speech_test_support.hpp"

namespace gestrel::test {
namespace {

using namespace gestrel::speech;

struct PhraseSet {
    std::vector<std::string> modes;
    std::vector<std::string> phrases;
    PhraseKinds kinds;
};

Json read_json(const std::filesystem::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

// The shipped modes' phrase sets (modes that listen for the same phrases share one).
std::vector<PhraseSet> shipped_sets() {
    const Json events = read_json(source_data_dir() / "events.json");
    const Json modes = read_json(source_data_dir() / "mode_controller.json")["modes"];
    std::vector<PhraseSet> sets;
    for (const auto& [mode, names] : modes.items()) {
        std::vector<std::string> phrases;
        for (const auto& n : names) {
            if (!events.contains(n.get<std::string>())) continue;
            const Json& e = events[n.get<std::string>()];
            const Json parts = e.value("bodypart_names_to_type", Json::object());
            bool speech = false;
            for (const auto& [part, type] : parts.items()) speech = speech || type == "speech";
            if (!speech) continue;
            for (const auto& [phrase, trigger] : e["triggers"].items())
                if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) phrases.push_back(phrase);
        }
        if (phrases.empty()) continue;
        for (const auto& c : Sevra::control_phrases())
            if (std::find(phrases.begin(), phrases.end(), c) == phrases.end()) phrases.push_back(c);
        auto same = std::find_if(sets.begin(), sets.end(), [&](const PhraseSet& s) { return s.phrases == phrases; });
        if (same != sets.end()) {
            same->modes.push_back(mode);
            continue;
        }
        sets.push_back(PhraseSet{{mode}, phrases, Sevra::phrase_kinds(events, phrases)});
    }
    return sets;
}

std::vector<std::string> commands_of(const std::vector<TimedResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results)
        for (const auto& c : r.result.value("commands", Json::array())) out.push_back(c.get<std::string>());
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " + ") + s;
    return out;
}

// A clip said to a set: what it is and where it came from.
struct Said {
    std::string phrase;
    std::string who;
    std::vector<std::int16_t> audio;  // 16 kHz
};

// One recogniser for the set, not dictating, each clip after 1.5 s of silence (as a user pauses before a
// command): the commands each clip gave.
std::vector<std::vector<std::string>> hear(const PhraseSet& set, const std::vector<Said>& clips) {
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
    r.set_kinds(set.kinds);
    EXPECT_TRUE(r.set_phrases(set.phrases).empty()) << set.modes[0];
    const std::vector<std::int16_t> pause(24000, 0);
    run_recogniser(r, pause, 8000);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : clips) {
        std::vector<std::int16_t> audio = c.audio;
        audio.insert(audio.end(), pause.begin(), pause.end());
        out.push_back(commands_of(run_recogniser(r, audio, 8000)));
    }
    return out;
}

std::vector<std::int16_t> espeak(const std::filesystem::path& dir, const std::string& voice,
                                 const std::string& phrase) {
    const auto file = dir / "said.wav";
    const std::string cmd = "espeak-ng -v '" + voice + "' -w '" + file.string() + "' '" + phrase + "'";
    if (std::system(cmd.c_str()) != 0) throw RuntimeError("espeak-ng failed: " + cmd);
    const WavAudio a = read_wav(file);
    return resample(a.samples, a.sample_rate, 16000);
}

TEST(CrossModeTest, EveryShippedPhraseIsItselfInItsSetsAndNothingInTheOthers) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    TempDataDir data;
    const auto sets = shipped_sets();
    ASSERT_GE(sets.size(), 4u);
    std::vector<std::string> all;
    for (const auto& s : sets)
        for (const auto& p : s.phrases)
            if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
    // Each phrase in an American and a British voice.
    std::vector<Said> clips;
    for (const char* voice : {"en-us", "en-gb-x-rp"})
        for (const auto& p : all) clips.push_back({p, voice, espeak(data.path(), voice, p)});
    int own = 0, own_heard = 0, other = 0;
    for (const auto& set : sets) {
        const auto heard = hear(set, clips);
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const Said& c = clips[i];
            const bool holds = std::find(set.phrases.begin(), set.phrases.end(), c.phrase) != set.phrases.end();
            const auto& got = heard[i];
            const bool stop =
                std::find(set.kinds.stops.begin(), set.kinds.stops.end(), c.phrase) != set.kinds.stops.end();
            if (holds && stop) {
                // Nothing is being dictated: a stop phrase has nothing to stop.
                EXPECT_TRUE(got.empty()) << set.modes[0] << ": \"" << c.phrase << "\" (" << c.who
                                         << ") with nothing to stop taken as \"" << joined(got) << "\"";
            } else if (holds) {
                ++own;
                own_heard += got == std::vector<std::string>{c.phrase};
                EXPECT_TRUE(got.empty() || got == std::vector<std::string>{c.phrase})
                    << set.modes[0] << ": \"" << c.phrase << "\" (" << c.who << ") taken as \"" << joined(got) << "\"";
            } else {
                ++other;
                EXPECT_TRUE(got.empty()) << set.modes[0] << " does not hold \"" << c.phrase << "\" (" << c.who
                                         << ") and took it as \"" << joined(got) << "\"";
            }
        }
    }
    std::cout << own_heard << " of " << own << " phrases heard in their own sets; " << other
              << " said in sets without them" << std::endl;
    EXPECT_GE(own_heard, 0.85 * own) << own_heard << " of " << own;
}

// A word of a shipped phrase of several words said alone ("right" of "right click", "box" of "box
// left") is no phrase of any shipped set: nothing in every set, never the phrase it is part of.
TEST(CrossModeTest, AWordOfAPhraseSaidAloneIsNothingInEverySet) {
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
    TempDataDir data;
    const auto sets = shipped_sets();
    std::set<std::string> phrases, parts;
    for (const auto& s : sets) phrases.insert(s.phrases.begin(), s.phrases.end());
    for (const auto& p : phrases) {
        std::istringstream in(p);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() > 1)
            for (const auto& w : words)
                if (!phrases.count(w)) parts.insert(w);
    }
    ASSERT_TRUE(parts.count("right") && parts.count("left") && parts.count("box"));
    std::vector<Said> clips;
    for (const char* voice : {"en-us", "en-gb-x-rp"})
        for (const auto& w : parts) clips.push_back({w, voice, espeak(data.path(), voice, w)});
    for (const auto& set : sets) {
        const auto heard = hear(set, clips);
        for (std::size_t i = 0; i < clips.size(); ++i)
            EXPECT_TRUE(heard[i].empty()) << set.modes[0] << ": \"" << clips[i].phrase << "\" (" << clips[i].who
                                          << ") said alone taken as \"" << joined(heard[i]) << "\"";
    }
}

const std::vector<std::string> kWordFiles = {
    "sc2test_4fd1443e_stop.wav", "sc2test_8fe67225_down.wav", "sc2test_964e8cfd_left.wav", "sc2test_97f4c236_yes.wav",
    "sc2test_a6f2fd71_right.wav", "sc2test_c22d3f18_yes.wav", "sc2test_c9b5ff26_no.wav", "sc2test_c9b5ff26_stop.wav",
    "sc2test_e1469561_go.wav",
    // Speakers whose "right" or "left" said alone was taken as "right click", "left click" (heard again as
    // a whole) or "box right".
    "sc2test_f292725f_left.wav", "sc2test_cd85758f_right.wav", "sc2test_bfd26d6b_right.wav"};

// The words quiet (level 0) and at each level in the fixture noises, heard in every shipped set (own_set
// false) or in a set of their own.
void real_words_in_every_set(const std::vector<double>& levels, bool own_set,
                             const std::vector<std::string>& files = kWordFiles) {
    const std::vector<std::string> noises = {"scbg_doing_the_dishes_36-39s.wav", "scbg_exercise_bike_20-23s.wav"};
    std::vector<std::vector<std::int16_t>> beds;
    for (const auto& n : noises) beds.push_back(read_wav(fixtures_dir() / "speech" / n).samples);
    std::vector<Said> clips;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const WavAudio a = read_wav(fixtures_dir() / "speech" / files[k]);
        ASSERT_EQ(a.sample_rate, 16000) << files[k];
        const std::string word = files[k].substr(files[k].rfind('_') + 1, files[k].size() - files[k].rfind('_') - 5);
        if (std::find(levels.begin(), levels.end(), 0.0) != levels.end())
            clips.push_back({word, files[k] + " quiet", a.samples});
        for (const double snr : levels) {
            if (snr == 0.0) continue;
            // The noise runs from half a second before the word to its end, as a room's noise does.
            std::vector<std::int16_t> mix(8000, 0);
            mix.insert(mix.end(), a.samples.begin(), a.samples.end());
            const auto& bed = beds[k % beds.size()];
            add_noise(mix, 0, looped(bed, mix.size(), 4000 * k), speech_level_db(a.samples), snr);
            clips.push_back({word, files[k] + " " + std::to_string(static_cast<int>(snr)) + " dB", mix});
        }
    }
    auto sets = shipped_sets();
    const std::vector<std::string> words = {"up", "down", "left", "right", "yes",     "no",
                                            "go", "stop", "on",   "off",   "forward", "backward"};
    for (const auto& w : words)
        for (const auto& s : sets)
            EXPECT_TRUE(std::find(s.phrases.begin(), s.phrases.end(), w) == s.phrases.end())
                << "a shipped mode holds \"" << w << "\"";
    // The words' own set: the words, the control phrases, and the shipped phrases as rivals.
    std::vector<std::string> own = words;
    for (const auto& c : Sevra::control_phrases()) own.push_back(c);
    const PhraseSet words_set{
        {"the command words"}, own, Sevra::phrase_kinds(read_json(source_data_dir() / "events.json"), own)};
    EXPECT_FALSE(words_set.kinds.rivals.empty());
    if (own_set) sets = {words_set};
    int right = 0;
    for (const auto& set : sets) {
        const auto heard = hear(set, clips);
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const auto& got = heard[i];
            const std::vector<std::string> itself{clips[i].phrase};
            if (own_set) {
                right += got == itself;
                EXPECT_TRUE(got.empty() || got == itself)
                    << clips[i].who << " taken as \"" << joined(got) << "\" in the words' own set";
            } else {
                EXPECT_TRUE(got.empty()) << set.modes[0] << ": " << clips[i].who << " taken as \"" << joined(got)
                                         << "\"";
            }
        }
    }
    if (own_set) std::cout << right << " of " << clips.size() << " words heard in their own set" << std::endl;
}

TEST(CrossModeTest, RealCommandWordsAreNoShippedPhraseQuietOrAt15Db) { real_words_in_every_set({0.0, 15.0}, false); }

// The dishes' clatter that starts half a second before "left" (sc2test_964e8cfd) at 10 dB was heard as a
// whole as "show help" in the hand modes' sets before the noise front end.
TEST(CrossModeTest, RealCommandWordsAreNoShippedPhraseAt10Db) { real_words_in_every_set({10.0}, false); }

// "right" said alone by speaker 7257420c is heard by the live grammar as "right click" in the hand modes'
// set, 74 dB above its surroundings: a phrase of several words is taken at once only when the utterance
// heard again as a whole is that phrase, not one of its words.
TEST(CrossModeTest, RightSaidAloneIsNoRightClick) {
    real_words_in_every_set({0.0}, false, {"sc2test_7257420c_right.wav"});
}

// Known fault: in a set of the words themselves a word is sometimes taken for another in noise: "stop"
// (c9b5ff26) at 15 and 10 dB as "go", "stop" (4fd1443e) at 15 dB as "up". Quiet, each is its own word or
// nothing ("no" of c9b5ff26, heard "go" by the word decoder and "no" as a whole, is now nothing).
TEST(CrossModeTest, DISABLED_RealCommandWordsAreTheirOwnWordOrNothingInASetOfTheWords) {
    real_words_in_every_set({0.0, 15.0, 10.0}, true);
}

}  // namespace
}  // namespace gestrel::test
