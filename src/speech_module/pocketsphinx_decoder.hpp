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
    float warp = 1.0f;                       // of the front end (see Decoder::utterance)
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

    // The live cepstral mean (13 values) the next utterance is normalised by, and the frames it stands
    // for; set_cepstral_mean makes it that mean as if it stood for `frames` frames of speech (0: the mean
    // is replaced by the next utterance's own at its end).
    std::vector<float> cepstral_mean() const;
    int cepstral_frames() const;
    void set_cepstral_mean(std::span<const float> mean, int frames);

    // Decodes the samples as one utterance with the named search. Its cepstral mean is the utterance's
    // own, or, once a recent mean is set, half its own and half that (a short word's own mean takes part
    // of the word's sound away with it, more so in noise; the speaker's recent speech steadies it).
    Scored utterance(const char* search, std::span<const std::int16_t> samples);
    // The same, normalised by the given cepstral mean.
    Scored utterance(const char* search, std::span<const std::int16_t> samples, std::span<const float> mean);
    // As utterance(search, samples), its cepstra made with the frequency axis warped by `warp` (vocal tract
    // length normalisation: the front end's inverse linear warp, each frequency over `warp`; 1 is the plain
    // front end). The result's warp says which.
    Scored utterance(const char* search, std::span<const std::int16_t> samples, float warp);
    // The cepstral mean of the speaker's recent speech (empty: none, each utterance its own mean).
    void set_recent_mean(std::vector<float> mean) { _recent_mean = std::move(mean); }
    // Live: the cepstral mean the utterance going on (or the last one) is normalised by, and the frames of
    // speech heard before it that it stands for (0: none yet, the model's own starting mean).
    const std::vector<float>& mean_before() const { return _mean_before; }
    int frames_before() const { return _frames_before; }

    bool in_speech = false;           // speech was heard since the utterance started
    std::uint64_t fed = 0;            // samples fed so far
    std::uint64_t origin = 0;         // where in all the audio heard its first sample was
    std::uint64_t speech_start = 0;   // where the piece began in which speech was first heard
    std::uint64_t speech_end = 0;     // where the last utterance's speech ended (its end less the pause)
    std::uint64_t last_end = 0;       // speech_end of the utterance before it
    std::uint64_t pause_samples = 0;  // the silence that ends an utterance

private:
    Scored decode_raw(const char* search, std::span<const std::int16_t> samples);  // its own mean
    Scored decode(const char* search, std::vector<std::vector<mfcc_t>> cep, std::span<const float> mean);
    Scored scored();  // what the utterance that just ended found
    std::vector<float> evened_mean(const std::vector<std::vector<mfcc_t>>& cep) const;  // empty: no frame
    fe_t* warped_front_end(float warp);

    cmd_ln_t* _config = nullptr;
    ps_decoder_t* _ps = nullptr;
    bool _started = false;  // ps_start_utt was called
    std::vector<float> _recent_mean;
    std::vector<float> _mean_before;
    int _frames_before = 0;
    std::vector<std::pair<float, fe_t*>> _warped;  // front ends made so far, by warp
};

}  // namespace gestrel::speech
