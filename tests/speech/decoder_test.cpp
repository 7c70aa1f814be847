// One PocketSphinx decoder's cepstral mean, on a real decoder: what the live decoder carries from one
// utterance to the next, a whole utterance normalised by a mean it is given or evened with a recent one, and
// one heard with a warped front end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/pocketsphinx_recogniser.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/whole_utterance.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

using namespace gestrel::speech;

const std::vector<std::string> kWords = {"yes", "no", "stop", "go", "left", "right"};

std::vector<std::int16_t> clip(const char* name) {
    const WavAudio a = read_wav(fixtures_dir() / "speech" / name);
    return a.sample_rate == kModelRate ? a.samples : resample(a.samples, a.sample_rate, kModelRate);
}

double distance(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(d);
}

// The live decoder starts from the model's mean; once an utterance of real speech has ended, the next one
// is normalised by the mean of what it heard, and a mean set is the one it carries on with.
TEST(DecoderTest, TheLiveDecoderCarriesTheMeanOfTheSpeechItHeardToTheNextUtterance) {
    Decoder live(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech);
    ASSERT_TRUE(live.set_grammar("commands", grammar::commands(kWords, {}, false)));
    const std::vector<float> initial = live.cepstral_mean();
    ASSERT_EQ(initial.size(), 13u);
    EXPECT_EQ(live.cepstral_frames(), 0);
    std::vector<std::int16_t> audio(8000, 0);
    const auto word = clip("sc2test_c9b5ff26_stop.wav");
    audio.insert(audio.end(), word.begin(), word.end());
    audio.resize(audio.size() + 16000, 0);
    bool ended = false;
    for (std::size_t at = 0; at + 320 <= audio.size(); at += 320) ended = live.process(audio.data() + at, 320) || ended;
    ASSERT_TRUE(ended);
    const std::vector<float> heard = live.cepstral_mean();
    EXPECT_GT(live.cepstral_frames(), 20);
    EXPECT_GT(distance(heard, initial), 1.0);

    std::vector<float> set = heard;
    set[1] += 3.0f;
    live.set_cepstral_mean(set, 300);
    EXPECT_EQ(live.cepstral_frames(), 300);
    EXPECT_LT(distance(live.cepstral_mean(), set), 1e-4);
}

// A whole utterance normalised by a mean it is given: its own mean gives what the utterance's own
// normalisation gives, a mean far from it scores the audio otherwise, and the utterance after it is normalised
// by its own mean again (the same audio, the same scores as before).
TEST(DecoderTest, AWholeUtteranceIsNormalisedByTheMeanGivenAndTheNextByItsOwn) {
    Decoder whole(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech,
                  Hearing::whole);
    ASSERT_TRUE(whole.set_grammar("words", grammar::commands(kWords, {}, false)));
    std::vector<std::int16_t> audio = clip("sc2test_97f4c236_yes.wav");
    dither(audio, Dither::level);
    const Scored own = whole.utterance("words", audio);
    EXPECT_EQ(own.hyp, "yes");
    const std::vector<float> mean = whole.cepstral_mean();

    const Scored given_own = whole.utterance("words", audio, mean);
    EXPECT_EQ(given_own.hyp, "yes");
    EXPECT_NEAR(given_own.acoustic, own.acoustic, 0.02 * std::abs(own.acoustic));

    std::vector<float> far = mean;
    far[0] += 8.0f;
    far[1] -= 8.0f;
    const Scored given_far = whole.utterance("words", audio, far);
    EXPECT_NE(given_far.acoustic, own.acoustic);

    const Scored again = whole.utterance("words", audio);
    const Scored third = whole.utterance("words", audio);
    EXPECT_EQ(third.pieces, own.pieces);
    const Scored given_again = whole.utterance("words", audio, mean);
    EXPECT_EQ(given_again.pieces, given_own.pieces);
    EXPECT_EQ(again.hyp, own.hyp);
    EXPECT_EQ(again.acoustic, own.acoustic);
    EXPECT_EQ(again.pieces, own.pieces);
}

// Evened with a recent mean, an utterance heard again keeps its frames, whatever was heard before it and
// whichever search hears it: the word and the sounds decoded from the same audio can be set against each
// other frame for frame.
TEST(DecoderTest, AnUtteranceEvenedWithARecentMeanKeepsItsFramesInEverySearch) {
    WholeUtterance whole(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech);
    const std::string words = grammar::commands(kWords, {}, false);
    ASSERT_TRUE(whole.set_phrases(words, words));
    std::vector<std::int16_t> yes = clip("sc2test_97f4c236_yes.wav"), stop = clip("sc2test_c9b5ff26_stop.wav");
    dither(yes, Dither::sparse);
    dither(stop, Dither::sparse);
    const Scored own = whole.word(yes);
    ASSERT_EQ(own.hyp, "yes");
    const int frames = own.frames;
    ASSERT_GT(frames, 50);
    whole.set_recent_mean({39.0f, 5.0f, -6.0f, 0.5f, -8.0f, -1.5f, -1.5f, -1.5f, 6.0f, -1.0f, 4.0f, 1.0f, -2.0f});
    for (int round = 0; round < 2; ++round) {
        whole.word(stop);
        const Scored found = whole.word(yes);
        EXPECT_EQ(found.frames, frames) << round;
        EXPECT_EQ(whole.sounds(yes).frames, frames) << round;
        const WordAlone w = whole.word_scores(yes, found);
        EXPECT_GT(w.over_all, -1e8) << round;
    }
}

// A whole utterance heard with the frequency axis warped: the same frames, other scores, the same again
// each time; the plain front end (a warp of 1, and the decoder's own after a warped one was made) hears as
// before. The word said alone heard over several warps keeps one of them, and its ratios to the phone loop
// come from the same warp (the same frames).
TEST(DecoderTest, AWarpedFrontEndKeepsTheFramesAndLeavesThePlainOneAsItWas) {
    Decoder whole(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech,
                  Hearing::whole);
    ASSERT_TRUE(whole.set_grammar("words", grammar::commands(kWords, {}, false)));
    std::vector<std::int16_t> audio = clip("sc2test_97f4c236_yes.wav");
    dither(audio, Dither::level);
    const Scored plain = whole.utterance("words", audio);
    ASSERT_EQ(plain.hyp, "yes");
    EXPECT_EQ(whole.utterance("words", audio, 1.0f).pieces, plain.pieces);
    for (const float warp : {0.88f, 1.12f}) {
        const Scored warped = whole.utterance("words", audio, warp);
        EXPECT_EQ(warped.warp, warp);
        EXPECT_EQ(warped.frames, plain.frames) << warp;
        EXPECT_NE(warped.acoustic, plain.acoustic) << warp;
        EXPECT_EQ(whole.utterance("words", audio, warp).pieces, warped.pieces) << warp;
        const Scored after = whole.utterance("words", audio);
        EXPECT_EQ(after.pieces, plain.pieces) << warp;
        EXPECT_EQ(after.warp, 1.0f);
    }

    WholeUtterance words(PocketSphinxRecogniser::debian_model_dir(), PocketSphinxRecogniser::kCommandPostspeech);
    const std::string grammar = grammar::commands(kWords, {}, false);
    ASSERT_TRUE(words.set_phrases(grammar, grammar));
    words.set_warps({0.9f, 1.0f, 1.1f});
    std::vector<std::int16_t> sparse = clip("sc2test_97f4c236_yes.wav");
    dither(sparse, Dither::sparse);
    const Scored found = words.word(sparse);
    EXPECT_EQ(found.hyp, "yes");
    EXPECT_TRUE(found.warp == 0.9f || found.warp == 1.0f || found.warp == 1.1f) << found.warp;
    const WordAlone w = words.word_scores(sparse, found);
    EXPECT_GT(w.over_all, -1e8);
    EXPECT_EQ(w.found.warp, found.warp);
}

}  // namespace
}  // namespace gestrel::test
