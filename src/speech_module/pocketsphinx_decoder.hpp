#pragma once
// One PocketSphinx decoder with its settings: the one place where the command recogniser's decoders
// are configured and made. It is fed 16 kHz audio, either live in pieces (an utterance runs from the
// first piece on, the decoder's speech detector ends it) or as one whole utterance with a named search,
// and tells what it found with the acoustic scores of each piece of the best path.
#include <pocketsphinx.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace gestrel::speech {

constexpr int kModelRate = 16000;
constexpr std::size_t kHopSamples = 160;  // a 10 ms frame at 16 kHz

// How a decoder hears: live (the command grammar and dictation), whole utterances with the decoder's
// usual beams (a word said alone) or with wide ones (the guard's measures, which compare scores of
// paths the usual beams would prune), or with wide beams scoring every state of the model in every frame
// (ranked: the acoustic scores of two searches of the same audio share their per-frame normalisation, the
// frame's best state of the whole model, so that they can be compared).
enum class Hearing { live, whole, whole_wide, whole_ranked };

// What a decoder found in one utterance: the hypothesis, its frames and its acoustic scores.
struct Scored {
    std::string hyp;
    int frames = 0;                          // of the utterance
    int in_words = 0;                        // of them in words
    int first = -1, last = -1;               // of the words
    double acoustic = 0;                     // the best path's acoustic score
    double word_acoustic = 0;                // the part of it in words
    std::vector<std::array<int, 3>> pieces;  // first frame, last frame, acoustic score of each piece
    std::vector<std::array<int, 3>> words;   // the same of each word (no silence, noise or empty step)
    std::vector<std::string> names;          // those words, as the dictionary names them
};

class Decoder {
public:
    // model_dir holds "en-us" and "cmudict-en-us.dict"; postspeech is the pause (10 ms frames) that ends
    // an utterance. RuntimeError when the decoder cannot be made.
    Decoder(const std::filesystem::path& model_dir, const char* postspeech, Hearing hearing = Hearing::live);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // A finite-state grammar (PocketSphinx's text form) as the named search, made the current one.
    bool set_grammar(const char* search, const std::string& text);
    // The language model file as the named search, made the current one.
    bool set_language_model(const char* search, const std::filesystem::path& file);
    // The dictionary: a word's pronunciation (phones; "" when it is not in it), and a word added.
    std::string pronunciation(const std::string& word) const;
    void add_word(const std::string& word, const std::string& phones);

    // Live: ends the utterance going on, if any.
    void end();
    // Live: feeds one piece; returns true when it ended an utterance (its result is then ready).
    bool process(const std::int16_t* data, std::size_t n);
    std::string hypothesis();
    // Frames of the last utterance, and those of them in words (not silence or noise).
    std::pair<int, int> frames();

    // Decodes the samples as one utterance with the named search (its cepstral mean is the
    // utterance's own).
    Scored utterance(const char* search, std::span<const std::int16_t> samples);

    bool in_speech = false;           // speech was heard since the utterance started
    std::uint64_t fed = 0;            // samples fed so far
    std::uint64_t origin = 0;         // where in all the audio heard its first sample was
    std::uint64_t speech_start = 0;   // where the piece began in which speech was first heard
    std::uint64_t speech_end = 0;     // where the last utterance's speech ended (its end less the pause)
    std::uint64_t last_end = 0;       // speech_end of the utterance before it
    std::uint64_t pause_samples = 0;  // the silence that ends an utterance

private:
    cmd_ln_t* _config = nullptr;
    ps_decoder_t* _ps = nullptr;
    bool _started = false;  // ps_start_utt was called
};

}  // namespace gestrel::speech
