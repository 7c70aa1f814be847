// The guard's decisions on measures made by hand, and its audio measures on made signals.
#include "speech_module/speech_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "speech_module/speech_rejection.hpp"

namespace gestrel::speech::guard {
namespace {

// 16 kHz audio: a tone of `hz` at `amplitude` for `seconds`, or white noise from a fixed seed.
std::vector<std::int16_t> tone(double hz, double amplitude, double seconds) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
    return out;
}
std::vector<std::int16_t> noise(double amplitude, double seconds, std::uint32_t seed = 7) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(amplitude * ((static_cast<double>(seed >> 8) / (1 << 24)) * 2.0 - 1.0));
    }
    return out;
}

// Measures that bear out a guarded phrase of two vowels under every rule.
Measures good() {
    Measures m;
    m.heard = {"hand mouse"};
    m.frames = 100;
    m.in_words = 80;
    m.over_all = 5.0;
    m.phones_over = 6.0;
    m.phones = 6;
    m.frames_per_phone = 10.0;
    m.silence_before = 2.0;
    m.syllables = 2;
    m.vowels = 2;
    m.vowel_loud = -3.0;
    m.vowel_voiced = 0.9;
    return m;
}

Surroundings quiet_room() {
    Surroundings s;
    s.level = 70;
    s.before = 20;
    s.after = 22;
    s.frames = 100;
    s.in_words = 80;
    s.phones = 6;
    return s;
}

TEST(SpeechGuardTest, EachMeasureOfAGuardedPhraseCanRefuseIt) {
    struct Case {
        const char* what;
        void (*change)(Measures&);
        Verdict other;  // for a phrase that does not start dictation, not dictating
    };
    const std::vector<Case> cases = {
        {"all good", [](Measures&) {}, Verdict::now},
        {"heard again as another phrase", [](Measures& m) { m.heard = {"hand pen"}; }, Verdict::no},
        {"no spelling", [](Measures& m) { m.phones = 0; }, Verdict::no},
        {"too little silence before", [](Measures& m) { m.silence_before = 0.5; }, Verdict::no},
        {"too much not in words", [](Measures& m) { m.in_words = m.frames - kGuardedMaxRest - 1; }, Verdict::no},
        {"a syllable too many", [](Measures& m) { m.syllables = m.vowels + kGuardedMoreSyllables + 1; }, Verdict::no},
        {"a quiet vowel", [](Measures& m) { m.vowel_loud = -40.0; }, Verdict::no},
        {"scores below the sounds'", [](Measures& m) { m.over_all = -20.0; }, Verdict::no},
        // Above kGuardedOtherAfterSilence's scores but not kGuardedOther's: waits for the silence after.
        {"weak whole, strong phones", [](Measures& m) { m.over_all = 0.0; }, Verdict::after_silence},
    };
    for (const auto& c : cases) {
        Measures m = good();
        c.change(m);
        EXPECT_EQ(guarded_verdict(m, {"hand mouse"}, false, false, quiet_room()), c.other) << c.what;
        // While dictating nothing waits: dictation would type the phrase meanwhile.
        const Verdict dictating = c.other == Verdict::after_silence ? Verdict::no : c.other;
        EXPECT_EQ(guarded_verdict(m, {"hand mouse"}, false, true, quiet_room()), dictating) << c.what;
    }
    // Too little above the noise (or talk) around it.
    Surroundings noisy = quiet_room();
    noisy.after = noisy.level - kGuardedMinSnr + 1;
    EXPECT_EQ(guarded_verdict(good(), {"hand mouse"}, false, false, noisy), Verdict::no);
    EXPECT_EQ(guarded_verdict(good(), {"hand mouse"}, true, false, noisy), Verdict::no);
    // Two phrases heard at once, or a phrase that starts dictation weighed by its own, stricter rule.
    EXPECT_EQ(guarded_verdict(good(), {"hand mouse", "hand pen"}, false, false, quiet_room()), Verdict::no);
    Measures slow = good();
    slow.frames_per_phone = kGuardedStart.max_frames_per_phone + 1;
    EXPECT_EQ(guarded_verdict(slow, {"hand mouse"}, true, false, quiet_room()), Verdict::no);
    EXPECT_EQ(guarded_verdict(slow, {"hand mouse"}, false, false, quiet_room()), Verdict::now);
    // A phrase drawn out over a sentence is no phrase said, under either rule of the other phrases.
    for (const double over_all : {5.0, 0.0}) {
        Measures drawn = good();
        drawn.over_all = over_all;
        drawn.frames_per_phone = kGuardedOtherMaxFramesPerPhone + 1;
        EXPECT_EQ(guarded_verdict(drawn, {"hand mouse"}, false, false, quiet_room()), Verdict::no) << over_all;
    }
}

TEST(SpeechGuardTest, AOneShotCommandIsTakenAtOnceOnlyAboveItsSurroundingsAndElseWhenWeighedWell) {
    struct Case {
        const char* what;
        double before, after;
        int frames, in_words;
        OneShot first;
    };
    const std::vector<Case> cases = {
        {"quiet room", 20, 22, 100, 80, OneShot::take},
        {"talk just before", 70 - kOneShotMinSnr + 1, 22, 100, 80, OneShot::weigh},
        {"noise after", 20, 70 - kOneShotMinSnr + 1, 100, 80, OneShot::weigh},
        {"the phrase a small part of its utterance", 20, 22, 100, 30,
         0.7 > kOneShotMaxRestShare ? OneShot::weigh : OneShot::take},
        {"no frames", 20, 22, 0, 0, OneShot::weigh},
    };
    for (const auto& c : cases) {
        Surroundings s = quiet_room();
        s.before = c.before;
        s.after = c.after;
        s.frames = c.frames;
        s.in_words = c.in_words;
        EXPECT_EQ(one_shot_first(s), c.first) << c.what;
    }
    // Weighed: in noise a score a little below the sounds' will do; in quiet, where the live decoder
    // lost the phrase all the same, it must score above them.
    Surroundings noisy = quiet_room();
    noisy.before = noisy.after = noisy.level - kOneShotMinSnr + 3;  // 17 dB above
    Surroundings drowned = quiet_room();
    drowned.before = drowned.after = drowned.level - kOneShotWeighed.min_snr + 1;
    struct Weighed {
        const char* what;
        Surroundings around;
        double over_all, phones_over, frames_per_phone;
        bool taken;
    };
    const std::vector<Weighed> weighed = {
        {"noisy, a little below the sounds", noisy, kOneShotWeighed.min_over_all + 1, 2.0, 8.0, true},
        {"noisy, well below the sounds", noisy, kOneShotWeighed.min_over_all - 1, 2.0, 8.0, false},
        {"noisy, its phones below the sounds", noisy, 2.0, kOneShotWeighed.min_phones_over - 1, 8.0, false},
        {"noisy, drawn out", noisy, 2.0, 2.0, kOneShotWeighed.max_frames_per_phone + 1, false},
        {"drowned in the noise", drowned, 5.0, 5.0, 8.0, false},
        {"quiet, a little below the sounds", quiet_room(), kOneShotWeighed.min_over_all_quiet - 1, 2.0, 8.0, false},
        {"quiet, above the sounds", quiet_room(), kOneShotWeighed.min_over_all_quiet + 1, 2.0, 8.0, true},
    };
    for (const auto& w : weighed) {
        Measures m = good();
        m.heard = {"right click"};
        m.over_all = w.over_all;
        m.phones_over = w.phones_over;
        m.frames_per_phone = w.frames_per_phone;
        EXPECT_EQ(one_shot_holds(m, {"right click"}, w.around), w.taken) << w.what;
    }
    // A word said alone is drawn out further than a phrase of several words may be.
    struct Length {
        const char* phrase;
        double frames_per_phone;
        bool taken;
    };
    const std::vector<Length> lengths = {
        {"right click", kOneShotWeighed.max_frames_per_phone + 1, false},
        {"left", kOneShotWeighed.max_frames_per_phone + 1, true},
        {"left", kOneShotWeighed.max_frames_per_phone_word, true},
        {"left", kOneShotWeighed.max_frames_per_phone_word + 1, false},
    };
    for (const auto& l : lengths) {
        Measures m = good();
        m.heard = {l.phrase};
        m.frames_per_phone = l.frames_per_phone;
        EXPECT_EQ(one_shot_holds(m, {l.phrase}, noisy), l.taken) << l.phrase << " at " << l.frames_per_phone;
    }
    Measures m = good();
    m.heard = {"right click"};
    ASSERT_TRUE(one_shot_holds(m, {"right click"}, noisy));
    EXPECT_FALSE(one_shot_holds(m, {"left click"}, noisy)) << "heard again as another phrase";
    m.phones = 0;
    EXPECT_FALSE(one_shot_holds(m, {"right click"}, noisy)) << "no spelling";
}

TEST(SpeechGuardTest, APhraseTakenAtOnceMustBeHeardAgainAsItselfOrItsEnd) {
    struct Case {
        const char* again;
        const char* phrase;
        bool borne_out;
    };
    const std::vector<Case> cases = {
        {"right click", "right click", true}, {"click", "right click", true},  // its start heard as silence
        {"right", "right click", false},                                       // the word said alone
        {"box reset", "box left", false},                                      // another phrase
        {"left", "box left", true},           {"box", "box left", false},
        {"", "right click", false},  // a rival or nothing
        {"left click", "right click", false}, {"right click click", "right click", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bears_out(c.again, c.phrase), c.borne_out) << "\"" << c.again << "\" for \"" << c.phrase << "\"";
}

TEST(SpeechGuardTest, SurroundingsMeasureTheUtteranceAgainstTheSoundBeforeAndAfterIt) {
    const auto hum = noise(300, 1.0);
    const auto word = tone(200, 10000, 0.5);
    const Surroundings s = surroundings(hum, word, hum);
    // A tone of amplitude 10000 (77 dB) over uniform noise of 300 (173 rms, 44.8 dB): 32 dB apart.
    EXPECT_NEAR(s.snr(), 32.2, 1.5);
    // Talk before it as loud as the word: nothing between them.
    const Surroundings talk = surroundings(tone(150, 10000, 1.0), word, hum);
    EXPECT_LT(talk.snr(), 2.0);
    // Nothing kept before it (digital silence): the level after decides.
    const Surroundings none = surroundings({}, word, noise(3000, 0.2));
    EXPECT_NEAR(none.snr(), 77.0 - 64.8, 1.5);
    // Voicing around it: none in a hum or in silence, nearly all in a voice going on before it.
    EXPECT_EQ(s.voiced_before, 0.0);
    EXPECT_EQ(s.voiced_after, 0.0);
    EXPECT_GT(talk.voiced_before, 0.9);
    EXPECT_EQ(talk.voiced_after, 0.0);
    EXPECT_EQ(none.voiced_before, 0.0);
    // Half a voice, half a hum: about half its hops voiced.
    std::vector<std::int16_t> half = tone(150, 10000, 0.5);
    const auto rest = noise(300, 0.5);
    half.insert(half.end(), rest.begin(), rest.end());
    EXPECT_NEAR(voiced_share(half), 0.5, 0.05);
}

TEST(SpeechGuardTest, VoicingAndSyllablesOfMadeSignals) {
    EXPECT_TRUE(voiced(tone(150, 5000, 0.03).data()));
    EXPECT_FALSE(voiced(noise(5000, 0.03).data())) << "noise has no period";
    EXPECT_FALSE(voiced(tone(150, 30, 0.03).data())) << "below 50 rms is silence";
    // Three voiced bursts apart by silence are three syllables; one long one is one.
    std::vector<std::int16_t> three;
    for (int k = 0; k < 3; ++k) {
        const auto b = tone(180, 8000, 0.15);
        three.insert(three.end(), b.begin(), b.end());
        three.insert(three.end(), 2400, 0);
    }
    EXPECT_EQ(syllables(three), 3);
    std::vector<std::int16_t> one(1600, 0);
    const auto long_tone = tone(180, 8000, 0.5);
    one.insert(one.end(), long_tone.begin(), long_tone.end());
    one.insert(one.end(), 1600, 0);
    EXPECT_EQ(syllables(one), 1);
    EXPECT_EQ(syllables(noise(8000, 0.5)), 0) << "unvoiced";
    // Vowels: the quietest vowel's loudest hop against the loudest hop, and the least voiced share.
    std::vector<std::int16_t> loud_then_quiet = tone(180, 8000, 0.2);
    const auto quiet = tone(180, 800, 0.2);
    loud_then_quiet.insert(loud_then_quiet.end(), quiet.begin(), quiet.end());
    const VowelMeasures v = vowel_measures(loud_then_quiet, {{2, 15}, {22, 35}});
    EXPECT_NEAR(v.loud, -20.0, 1.0);
    EXPECT_GT(v.voiced, 0.9);
    EXPECT_TRUE(is_vowel("AH"));
    EXPECT_TRUE(is_vowel("uw"));
    EXPECT_FALSE(is_vowel("K"));
}

TEST(SpeechGuardTest, AWordSaidAloneMustFitBeVoicedAndScoreNearTheSounds) {
    EXPECT_TRUE(alone_word_fits(kAloneMaxFrames, kAloneMaxFrames - kAloneMaxRest));
    EXPECT_TRUE(alone_word_fits(kAloneMinWord, kAloneMinWord));
    EXPECT_FALSE(alone_word_fits(kAloneMaxFrames + 1, kAloneMaxFrames)) << "too long";
    EXPECT_FALSE(alone_word_fits(kAloneMaxFrames, kAloneMinWord - 1)) << "the word too short";
    EXPECT_FALSE(alone_word_fits(kAloneMaxRest + 40, 30)) << "too much besides the word";
    EXPECT_TRUE(alone_word_voiced(kAloneMinVoiced));
    EXPECT_FALSE(alone_word_voiced(kAloneMinVoiced - 1));
    EXPECT_TRUE(alone_word_scores(kAloneMinRatio, kAloneMinRatio));
    EXPECT_FALSE(alone_word_scores(kAloneMinRatio - 0.1, 0.0));
    EXPECT_FALSE(alone_word_scores(0.0, kAloneMinRatio - 0.1));
}

// A word the rules let through is dropped only when the utterance heard as a whole is one other phrase, ahead
// of the second best by the margin; the same phrase, several phrases, nothing or no measured margin keep it.
TEST(SpeechGuardTest, AWordSaidAloneIsDroppedWhenTheWholeUtteranceIsSurelyAnotherPhrase) {
    struct Case {
        std::vector<std::string> whole;
        double margin;
        bool rivalled;
        const char* what;
    };
    const Case cases[] = {
        {{"down"}, kAloneMaxRivalMargin, true, "another phrase at the margin"},
        {{"down"}, kAloneMaxRivalMargin + 5.0, true, "another phrase well ahead"},
        {{"down"}, kAloneMaxRivalMargin - 0.1, false, "another phrase, but not sure of it"},
        {{"left"}, kAloneMaxRivalMargin + 5.0, false, "the same phrase"},
        {{}, kAloneMaxRivalMargin + 5.0, false, "nothing heard as a whole"},
        {{"down", "left"}, kAloneMaxRivalMargin + 5.0, false, "more than one phrase"},
        {{"down"}, 1e9, false, "no other phrase gave a path: no margin measured"},
        {{"down"}, -1e9, false, "no margin worked out"},
    };
    for (const auto& c : cases) {
        Measures m;
        m.heard = c.whole;
        m.margin = c.margin;
        EXPECT_EQ(alone_word_rivalled({"left"}, m), c.rivalled) << c.what;
    }
}

// A word the rules let through is dropped when the utterance heard as a whole is one other phrase, by any
// margin, and the word scores less than kAloneDisputedMinWord over its frames; agreeing decoders, nothing or
// several phrases heard as a whole, no margin worked out or a well-scored word keep it.
TEST(SpeechGuardTest, AWordSaidAloneThatTheWholeUtteranceDisputesMustScoreWell) {
    struct Case {
        std::vector<std::string> whole;
        double margin, over_word;
        bool disputed;
        const char* what;
    };
    const Case cases[] = {
        {{"go"}, 0.07, kAloneDisputedMinWord - 0.1, true, "another phrase, a word that barely scores"},
        {{"go"}, -0.2, kAloneDisputedMinWord - 5.0, true, "another phrase not ahead, a word that scores badly"},
        {{"go"}, 1e9, kAloneDisputedMinWord - 5.0, true, "another phrase with no second best"},
        {{"go"}, 0.07, kAloneDisputedMinWord, false, "another phrase, a word that scores well enough"},
        {{"no"}, 0.07, kAloneDisputedMinWord - 5.0, false, "the same phrase"},
        {{}, 0.07, kAloneDisputedMinWord - 5.0, false, "nothing heard as a whole"},
        {{"go", "up"}, 0.07, kAloneDisputedMinWord - 5.0, false, "more than one phrase"},
        {{"go"}, -1e9, kAloneDisputedMinWord - 5.0, false, "no margin worked out"},
    };
    for (const auto& c : cases) {
        Measures m;
        m.heard = c.whole;
        m.margin = c.margin;
        EXPECT_EQ(alone_word_disputed({"no"}, m, c.over_word), c.disputed) << c.what;
    }
}

// The margin to the second best: the gap of the two decodings' acoustic scores per frame of the utterance and
// of the best phrase's words; no margin when the other phrases give no path, the two cover other frames or the
// best holds no word.
TEST(SpeechGuardTest, TheMarginToTheSecondBestIsTheGapPerFrameWhenBothCoverTheSameFrames) {
    Scored best;
    best.frames = 100;
    best.first = 20;
    best.last = 59;
    best.acoustic = -50000;
    best.pieces = {{0, 19, -5000}, {20, 59, -40000}, {60, 99, -5000}};
    Scored second = best;
    second.acoustic = -58000;
    const rejection::Margin m = rejection::margin(best, second);
    EXPECT_DOUBLE_EQ(m.over_all, 80.0);
    EXPECT_DOUBLE_EQ(m.over_word, 200.0);
    // The second best scores better (the best was chosen with the grammar's weights): a margin below 0.
    second.acoustic = -49000;
    EXPECT_DOUBLE_EQ(rejection::margin(best, second).over_all, -10.0);
    Scored none;
    none.frames = 100;
    EXPECT_EQ(rejection::margin(best, none).over_all, -1e9);
    Scored shorter = second;
    shorter.frames = 90;
    EXPECT_EQ(rejection::margin(best, shorter).over_all, -1e9);
    Scored wordless = best;
    wordless.first = wordless.last = -1;
    EXPECT_EQ(rejection::margin(wordless, second).over_word, -1e9);
}

}  // namespace
}  // namespace gestrel::speech::guard
