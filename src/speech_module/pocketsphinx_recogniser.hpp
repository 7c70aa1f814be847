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
    void set_guarded(const std::vector<std::string>& phrases) override;
    void set_dictation(bool on) override;
    bool speaker_vectors() const override { return false; }
    std::string speaker_unavailable_reason() const override;
    std::string name() const override { return "PocketSphinx"; }

    // Whether every word of the phrase is in the dictionary.
    bool can_spell(const std::string& phrase) const;
    // The grammar of the phrases (PocketSphinx's finite-state grammar text), with "any sequence of
    // sounds" beside them or without; "" for none.
    static std::string grammar(const std::vector<std::string>& phrases, bool sounds = true);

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
    // A guarded phrase is taken only when the utterance, heard again as a whole with the phrases
    // only, is that phrase again, and its acoustic score less that of any sequence of sounds, per
    // frame, is at least kGuardedMinWord over its words and kGuardedMinAll over the whole utterance,
    // of at most kGuardedMaxFrames frames. Chosen on 128 clips of real talk that is no command (read,
    // meeting and short speech, 45 speakers): of the 11 utterances there in which the grammar found
    // such a phrase, none scored 3 over the utterance (the best 2.35, with -1.65 over its words), and
    // those above -1 over their words scored at most 0.37 over the utterance.
    static constexpr double kGuardedMinWord = -1.0;
    static constexpr double kGuardedMinAll = 3.0;
    static constexpr int kGuardedMaxFrames = 300;
    // The model folder of Debian's pocketsphinx-en-us.
    static std::filesystem::path debian_model_dir();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace gestrel::speech
