#pragma once
// The recogniser that works on a fresh machine for English: Debian's PocketSphinx with its US English
// acoustic model. Commands: a grammar that offers the phrases (one or several in a row) or any sequence
// of sounds, so speech that is not a command comes out as sounds and is dropped (a short utterance
// whose sounds won is heard again as a whole, and a one-word phrase said alone is taken from it when
// it explains the audio about as well as the sounds do, see kAloneMaxFrames); a guarded phrase needs
// more (see kGuardedMinWord). A command is given out once, when its utterance ends ({"text": the
// phrases, "commands": [phrase, ...]}; "checks" lists the scores of each guarded phrase weighed).
// Dictation: the model's language model on a second decoder beside the grammar, so the commands are
// still heard; dictated utterances come as {"text": text, "commands": [], "dictated": text}. When a
// command is heard while dictating, only what was said before the command's utterance is dictated
// (decoded again up to that point); an utterance that was going on when dictation started is not
// dictated. Audio is resampled to the model's 16 kHz. No speaker vectors.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech_module/recogniser.hpp"

namespace gestrel::speech {

class PocketSphinxRecogniser : public Recogniser {
public:
    // model_dir holds "en-us" (acoustic model), "en-us.lm.bin" and "cmudict-en-us.dict".
    // RuntimeError when the decoder cannot be made.
    PocketSphinxRecogniser(const std::filesystem::path& model_dir, int sample_rate);
    ~PocketSphinxRecogniser() override;

    Json accept(std::span<const std::int16_t> samples) override;
    std::vector<std::string> set_phrases(const std::vector<std::string>& phrases) override;
    void set_kinds(const PhraseKinds& kinds) override;
    void set_dictation(bool on) override;
    bool speaker_vectors() const override { return false; }
    std::string speaker_unavailable_reason() const override;
    std::string name() const override { return "PocketSphinx"; }

    // A pronunciation (phones) as a speaker without the r after a vowel says it: "ER" becomes "AH"
    // ("AH R" before a vowel), an "R" after a vowel and not before one goes.
    static std::string non_rhotic(const std::string& pronunciation);
    // Whether every word of the phrase is in the dictionary.
    bool can_spell(const std::string& phrase) const;
    // The grammar of the phrases (PocketSphinx's finite-state grammar text), with "any sequence of
    // sounds" beside them or without; "" for none.
    static std::string grammar(const std::vector<std::string>& phrases, bool sounds = true);
    // The grammar of any sequence of sounds (none too) followed by one of the stop phrases.
    static std::string ending_grammar(const std::vector<std::string>& stops);

    // Tuned on recordings of real speakers (tools/speech_figures.py): the weight of "sounds" against
    // commands at the start of an utterance, the chance that another command follows one, and how
    // long a pause (10 ms frames) ends an utterance of commands and of dictation.
    static constexpr double kGarbageWeight = 1.0;
    static constexpr double kNextCommand = 1e-6;
    static constexpr const char* kCommandPostspeech = "25";
    static constexpr const char* kDictationPostspeech = "50";
    // At most this many frames (10 ms) of an utterance of commands are not the phrases' words.
    static constexpr int kCommandMaxRest = 100;
    // When the sounds won, the utterance, from kAlonePreRoll samples (16 kHz) before the point where
    // speech was heard to its end, is decoded again as a whole (its cepstral mean its own): once with
    // the phrases only and once with the sounds only. A one-word phrase is taken from it within an
    // utterance of at most kAloneMaxFrames frames (10 ms) of which at most kAloneMaxRest are not the
    // word, the word at least kAloneMinWord long, the utterance holding kAloneMinVoiced voiced frames
    // in a row, and the word's acoustic score less the sounds' at least kAloneMinRatio per frame (the
    // acoustic score units of PocketSphinx), both over the word's frames and over the whole utterance.
    static constexpr std::size_t kAlonePreRoll = 3200;
    static constexpr int kAloneMaxFrames = 150;
    static constexpr int kAloneMaxRest = 100;
    static constexpr int kAloneMinWord = 15;
    static constexpr int kAloneMinVoiced = 3;
    static constexpr double kAloneMinRatio = -6.0;
    // A guarded phrase is taken only when it is said on its own and the utterance, heard again as a
    // whole (at most kGuardedMaxFrames frames, cut where its sound is), bears it out:
    // - with the phrases only it is that phrase again, and of its frames at most kGuardedMaxRest are
    //   not the phrase's words (silence, breath, other sounds);
    // - its acoustic score less that of any sequence of sounds, per frame of the utterance, is at
    //   least min_over_all; the phrase spelt as its sounds (one phone after another, aligned) less
    //   any sequence of sounds, per frame of those phones, at least min_phones_over;
    // - its words last min_frames_per_phone to max_frames_per_phone frames per phone;
    // - it holds as many syllables (voiced loudness peaks, see syllables()) as its spelling has
    //   vowels, up to kGuardedMoreSyllables more, and at least kGuardedMinSyllables when the
    //   spelling has that many (quick speech runs short syllables together); each vowel of the
    //   alignment is loud (its loudest 10 ms at least min_vowel_loud dB against the utterance's
    //   loudest) and voiced in at least min_vowel_voiced of its frames;
    // - at least kGuardedMinSilence seconds of silence came before it.
    // A phrase that starts dictation follows kGuardedStart; the others kGuardedOther, or, when they
    // are not dictated over, kGuardedOtherAfterSilence once kGuardedSilenceAfter seconds of silence
    // followed them (they are given out then, or dropped when speech goes on).
    // Chosen by tools/speech_guard_cv.py (--rules tiers --budget 60 --margin 3 --rate-margin 0.15): 350 clips of real
    // talk that is no command (26.6 min, 203 speakers: read, meeting, short and single-word speech,
    // non-native children and adults) split by speaker into 5 folds, and the guarded phrases said by
    // 10 espeak-ng voices at 140-190 words a minute split by voice into the same folds; chosen on four
    // folds (the most phrases heard with no dictation start and at most one false command per hour of
    // their talk in any shipped phrase set, every score of the talk counted 3 higher, and a phrase said
    // counted as heard only when it would still be heard said 15 % faster or slower), counted on the
    // fifth. Summed over the held folds: no dictation start, at most 1 false command in any shipped
    // phrase set (0.38 per 10 minutes), 0.891 of the phrases said heard, and each voice's dictation
    // phrase heard in all its tries. The values are those chosen on all folds.
    struct GuardRule {
        double min_over_all;
        double min_phones_over;
        double min_frames_per_phone;
        double max_frames_per_phone;
        double min_vowel_voiced;
        double min_vowel_loud;  // dB
    };
    static constexpr GuardRule kGuardedStart{-6.5, -4.0, 0.0, 16.0, 0.4, -12.0};
    static constexpr GuardRule kGuardedOther{3.0, -5.0, 0.0, 1e9, 0.2, -20.0};
    static constexpr GuardRule kGuardedOtherAfterSilence{-12.0, 4.5, 0.0, 1e9, 0.4, -12.0};
    static constexpr double kGuardedSilenceAfter = 0.75;
    static constexpr int kGuardedMaxRest = 70;
    static constexpr int kGuardedMinSyllables = 3;
    static constexpr int kGuardedMoreSyllables = 1;
    static constexpr double kGuardedMinSilence = 1.0;
    static constexpr int kGuardedMaxFrames = 300;
    // While dictating, a stop phrase said on its own that the grammar missed (the cepstral mean of
    // the dictated speech before it misleads the live decoder) is taken when, heard again as a whole,
    // it is the phrase again and its acoustic score less that of any sequence of sounds is at least
    // kStopMinAll per frame. One at the end of an utterance of other speech: the last kStopTail
    // samples are heard with any sequence of sounds followed by a stop phrase, which is taken when
    // the phrase's frames score at least kStopMinWord per frame against any sequence of sounds.
    static constexpr double kStopMinAll = -2.0;
    static constexpr std::size_t kStopTail = 40000;
    static constexpr double kStopMinWord = -2.0;
    // The model folder of Debian's pocketsphinx-en-us.
    static std::filesystem::path debian_model_dir();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace gestrel::speech
