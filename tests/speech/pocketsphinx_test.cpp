// Real recognition: every command phrase of the shipped events file, spoken by espeak-ng in two
// voices, recognised through the PocketSphinx recogniser with the grammar of those phrases.
#include <cstdlib>
#include <fstream>

#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/sevra.hpp"
#include "speech_test_support.hpp"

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
    if (std::system("command -v espeak-ng > /dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng is not installed (tools/setup.sh installs it)";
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
            EXPECT_EQ(got, phrase) << voice;
        }
    }
    std::cout << "recognised " << right << " of " << total << std::endl;
}

TEST(PocketSphinxTest, UnknownWordsAreLeftOutOfTheGrammarAndSilenceGivesNothing) {
    PocketSphinxRecogniser r(PocketSphinxRecogniser::debian_model_dir(), 16000);
    EXPECT_EQ(r.set_phrases({"left click", "zzqx blorf"}), std::vector<std::string>{"zzqx blorf"});
    const std::vector<std::int16_t> silence(16000, 0);
    EXPECT_EQ(heard(run_recogniser(r, silence, 8000)), "");
    EXPECT_THROW(PocketSphinxRecogniser("/nonexistent", 16000), RuntimeError);
}

TEST(AudioTest, ResamplingKeepsLengthAndShapeAcrossBlocks) {
    std::vector<std::int16_t> ramp(4410);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    const auto whole = resample(ramp, 44100, 16000);
    EXPECT_NEAR(static_cast<double>(whole.size()), 1600.0, 1.0);
    // Block by block gives the same samples as at once.
    Resampler r(44100, 16000);
    std::vector<std::int16_t> pieces;
    for (std::size_t at = 0; at < ramp.size(); at += 1000) r.process(std::span(ramp).subspan(at, std::min<std::size_t>(1000, ramp.size() - at)), pieces);
    EXPECT_EQ(pieces, whole);
    for (std::size_t i = 1; i < whole.size(); ++i) EXPECT_NEAR(whole[i] - whole[i - 1], 2.75625, 1.0);
    // Up-sampling interpolates.
    const auto up = resample(std::vector<std::int16_t>{0, 100}, 8000, 16000);
    ASSERT_GE(up.size(), 3u);
    EXPECT_EQ(up[1], 50);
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
