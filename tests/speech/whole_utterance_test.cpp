// The utterance heard again as a whole, on a real decoder: the margin of the best phrase to the second best.
// (Apart from the recogniser's tests: PocketSphinx's headers and OpenCV's, which those include, clash.)
#include "speech_module/whole_utterance.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/speech_rejection.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

using namespace gestrel::speech;

// "hand mouse" said clearly (espeak-ng) against one other phrase: the margin to the second best is wide
// over a phrase of other sounds, narrower over one that shares a word, and narrow over one that differs in a
// single phone; the phrase itself is always the better.
TEST(WholeUtteranceTest, TheMarginToTheSecondBestPhraseNarrowsAsTheRivalSharesMoreOfItsSounds) {
    const WavAudio said = read_wav(fixtures_dir() / "speech" / "espeak_hand_mouse_140wpm.wav");
    ASSERT_EQ(said.sample_rate, 16000);
    std::vector<std::int16_t> audio = said.samples;
    dither(audio, Dither::level);
    WholeUtterance whole(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech);
    struct Case {
        std::string rival;
        rejection::Margin margin;
    };
    std::vector<Case> cases = {{"next mode", {}}, {"nose mouse", {}}, {"band mouse", {}}};
    for (auto& c : cases) {
        std::string second;
        c.margin = whole.margin(audio, {"hand mouse"}, {c.rival}, &second);
        EXPECT_EQ(second, c.rival);
        std::cout << c.rival << ": " << c.margin.over_all << " a frame, " << c.margin.over_word << " a frame of words"
                  << std::endl;
    }
    EXPECT_GT(cases[0].margin.over_all, cases[1].margin.over_all);
    EXPECT_GT(cases[1].margin.over_all, cases[2].margin.over_all);
    EXPECT_GT(cases[0].margin.over_word, cases[1].margin.over_word);
    EXPECT_GT(cases[1].margin.over_word, cases[2].margin.over_word);
    EXPECT_GE(cases[2].margin.over_all, 0.0);
    EXPECT_LT(cases[2].margin.over_all, 0.25 * cases[0].margin.over_all);
    // With no other phrase there is nothing to take it for.
    EXPECT_EQ(whole.margin(audio, {"hand mouse"}, {}).over_all, 1e9);
}

}  // namespace
}  // namespace gestrel::test
