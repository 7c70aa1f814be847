#pragma once
// Offline speech recognition behind one interface, fed 16-bit mono blocks by the speech engine.
//
// A recogniser listens either for a fixed list of command phrases (a grammar: the current mode's
// phrases and the engine's control phrases) or, while dictating, for free speech. Each block gives one
// result: {"partial": text} while an utterance goes on (also "" in silence), {"text": text} when it
// ended, with "spk" (the speaker vector) when the back end has a speaker model attached.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel::speech {

// What the phrases of the grammar do.
struct PhraseKinds {
    // Those that change what happens to the user's speech or the desktop at large (dictation,
    // correction, speaker identification, language, modes): taken only on stronger evidence.
    std::vector<std::string> guarded;
    // Of those, the ones that start dictation (all that is said after them is typed).
    std::vector<std::string> starting;
    // Those that end dictation or correction: taken by mistake they only stop something, so while
    // dictating they are looked for harder.
    std::vector<std::string> stops;
    // Phrases that are not this grammar's (those of the other modes, and of none): heard, they are
    // nothing, never the nearest phrase of this one. A back end that cannot weigh them ignores them.
    std::vector<std::string> rivals = {};
    // Of the guarded ones, those that change the mode (they throw the user out of what they were doing).
    std::vector<std::string> mode_changes = {};
};

class Recogniser {
public:
    virtual ~Recogniser() = default;
    // One block of samples at the rate the recogniser was made for.
    virtual Json accept(std::span<const std::int16_t> samples) = 0;
    // The phrases to listen for from the next block on. Phrases the back end cannot spell are
    // left out (and returned); an empty list listens for nothing but silence.
    virtual std::vector<std::string> set_phrases(const std::vector<std::string>& phrases) = 0;
    // What the phrases do, for a back end that can weigh its evidence. Kept across set_phrases.
    virtual void set_kinds(const PhraseKinds& kinds) { (void)kinds; }
    // True: free speech (dictation); false: the phrases only.
    virtual void set_dictation(bool on) = 0;
    // Whether final results carry "spk".
    virtual bool speaker_vectors() const = 0;
    // Why final results carry no "spk" (empty when they do).
    virtual std::string speaker_unavailable_reason() const = 0;
    virtual std::string name() const = 0;
};

// Resamples 16-bit mono audio by linear interpolation, keeping the fractional position across calls;
// going down in rate it low-passes first.
class Resampler {
public:
    Resampler(int from_rate, int to_rate);
    // Appends the converted samples of one block to `out`.
    void process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);
    int from_rate() const { return _from; }
    int to_rate() const { return _to; }

private:
    int _from;
    int _to;
    std::uint64_t _out_index = 0;  // the next output sample
    std::uint64_t _in_base = 0;    // input samples before this block
    std::int16_t _last = 0;        // the last input sample of the previous block
    std::vector<double> _taps;     // the low-pass going down; empty going up
    std::vector<double> _history;  // the inputs the filter still needs
    std::vector<std::int16_t> _filtered;
};

// A mono 16-bit WAV file (PCM 8/16/24/32-bit or 32-bit float, any channel count: channels are
// averaged). ValueError for anything else, FileNotFoundError when it cannot be read.
struct WavAudio {
    int sample_rate = 0;
    std::vector<std::int16_t> samples;
};
WavAudio read_wav(const std::filesystem::path& file);
void write_wav(const std::filesystem::path& file, const WavAudio& audio);
// One result of run_recogniser: where in the audio the block ended (in samples) and what it gave.
struct TimedResult {
    std::size_t end_sample = 0;
    Json result;
};
// Feeds the samples block by block (the last block may be shorter) and keeps every result.
std::vector<TimedResult> run_recogniser(Recogniser& recogniser, std::span<const std::int16_t> samples,
                                        std::size_t block);

// The whole audio at another rate.
std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int from_rate, int to_rate);

}  // namespace gestrel::speech
