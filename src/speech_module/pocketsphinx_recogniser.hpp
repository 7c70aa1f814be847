#pragma once
// The recogniser that works on a fresh machine for English: Debian's PocketSphinx with its US English
// acoustic model. Commands: a grammar that offers the phrases (one or several in a row) or any sequence
// of sounds, so speech that is not a command comes out as sounds and is dropped; the phrases of the
// other modes stand in it as rivals, heard as nothing, so that they are not taken for this mode's
// nearest phrase, and in the live grammar so do the words of its phrases of several words said alone
// (speech_grammar.hpp). A phrase of several words the live grammar heard is taken at once only when the
// utterance heard again as a whole, with the phrases, the rivals and the phrase's words alone, is that
// phrase (or its end alone), not its start alone or another phrase. A short utterance whose sounds won
// is heard again as a whole (whole_utterance.hpp), and a one-word phrase said alone is taken from it
// when it explains the audio about as well as the sounds do; a guarded phrase needs more. What is weighed
// (speech_rejection.hpp) and how it is decided is the guard's (speech_guard.hpp). A command is given out once, when its
// utterance ends ({"text": the phrases, "commands": [phrase, ...]}; "checks" lists the scores of each
// phrase weighed). Dictation: the model's language model on a second decoder beside the grammar, so the
// commands are still heard; dictated utterances come as {"text": text, "commands": [], "dictated":
// text}. When a command is heard while dictating, only what was said before the command's utterance is
// dictated (decoded again up to that point); an utterance that was going on when dictation started is
// not dictated. Audio is resampled to the model's 16 kHz and its steady noise taken out
// (noise_reducer.hpp) before any decoder hears it, live or as a whole. No speaker vectors.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech_module/noise_reducer.hpp"
#include "speech_module/recogniser.hpp"

namespace gestrel::speech {

class Decoder;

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
    // For the tools that choose the guard's rules: every command's utterance is heard again as a whole
    // and its measures listed in "checks", whether the rules need them or not, and a word said alone is
    // asked of every rule of its path ("refusals"; a word refused by one still has its one-shot check,
    // marked "refused"). What is taken stays.
    void set_weigh_every_command(bool on);
    // For the tools that weigh it: on, an utterance heard again as a whole is normalised by its own
    // cepstral mean evened with that of the speech the live decoder heard before it (off: its own only).
    void set_even_means(bool on);
    // Whether the phrases' words are also spelt as a speaker who says "caught" as "cot" says them (before
    // set_phrases).
    void set_unrounded(bool on);
    // The front-end warps a word said alone is heard again with, the best-fitting kept (vocal tract length
    // normalisation; empty: the plain front end only).
    void set_warps(std::vector<float> warps);
    // Steady noise taken out of the audio (noise_reducer.hpp) before any decoder hears it, live or as a
    // whole (kNoiseReduction unless set; set before the first audio). A guarded phrase's ratio to what is
    // around it is measured on the audio as it came (the room's noise), the rest on the cleaned audio.
    void set_noise_reduction(bool on);
    // The front end on, with these settings (for the tools that sweep them; before the first audio).
    void set_noise_reducer(const NoiseReducer::Settings& settings);
    // The command grammar's live decoder (for the tools that hear a clip as after earlier ones).
    Decoder& live_decoder();

    // Whether every word of the phrase is in the dictionary.
    bool can_spell(const std::string& phrase) const;

    // Tuned on recordings of real speakers (tools/figures/speech_figures.py): how long a pause (10 ms frames)
    // ends an utterance of commands and of dictation.
    static constexpr const char* kCommandPostspeech = "25";
    // The noise front end: chosen by tools/figures/speech_words.py --clean and speech_guard_snr.py --clean
    // (see speech_guard.hpp, kGuardedMinSnr).
    static constexpr bool kNoiseReduction = true;
    static constexpr const char* kDictationPostspeech = "50";
    // When the sounds won, the utterance, from kAlonePreRoll samples (16 kHz) before the point where
    // speech was heard to its end, is decoded again as a whole (its cepstral mean its own): once with
    // the phrases only and once with the sounds only; the guard (speech_guard.hpp) weighs what they
    // give. While dictating, the last kStopTail samples of an utterance are heard again with any
    // sequence of sounds followed by a stop phrase.
    static constexpr std::size_t kAlonePreRoll = 3200;
    static constexpr std::size_t kStopTail = 40000;
    // The model folder of Debian's pocketsphinx-en-us.
    static std::filesystem::path debian_model_dir();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace gestrel::speech
