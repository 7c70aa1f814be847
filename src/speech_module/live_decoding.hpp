#pragma once
// Live decoding of commands: the command grammar's decoder fed the audio as it comes, in 20 ms pieces,
// with the last seconds of that audio kept, so that an utterance the decoder ended can be cut out again
// (to be heard as a whole) and set against what was around it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/speech_guard.hpp"

namespace gestrel::speech {

// The last few seconds of audio, and how voiced their end is: the longest run of voiced 10 ms hops
// (periodic at 80-400 Hz, above a low level). Background noise has next to no runs of them, a spoken
// word several. Worked out only when asked, for the few utterances that need it.
class RecentAudio {
public:
    void clear() { _samples.clear(); }
    void add(const std::int16_t* data, std::size_t n);
    std::uint64_t total() const { return _end; }
    std::uint64_t first_kept() const { return _end - _samples.size(); }
    // The samples from the `from`th one added on (counted since the start), empty when they are no
    // longer all kept.
    std::span<const std::int16_t> since(std::uint64_t from) const;
    // The samples in [from, to), as far as they are kept and heard.
    std::span<const std::int16_t> between(std::uint64_t from, std::uint64_t to) const;
    // Over the last `hops` hops.
    int longest_voiced_run(std::size_t hops) const;

private:
    static constexpr std::ptrdiff_t kKept = 30 * 16000;  // a long dictated utterance
    std::vector<std::int16_t> _samples;
    std::uint64_t _end = 0;  // samples added since the start
};

class LiveDecoding {
public:
    // The command decoder ends an utterance after postspeech 10 ms frames of silence.
    LiveDecoding(const std::filesystem::path& model_dir, const char* postspeech);

    Decoder& decoder() { return *_decoder; }
    const Decoder& decoder() const { return *_decoder; }
    RecentAudio& recent() { return _recent; }
    const RecentAudio& recent() const { return _recent; }

    // A new command grammar: the utterance going on and the audio kept are dropped.
    bool set_grammar(const std::string& text);
    bool have_grammar() const { return _have_grammar; }
    void drop_grammar();

    // One piece of audio: kept, and heard when there is a grammar. True when it ended an utterance.
    bool feed(const std::int16_t* data, std::size_t n);

    // Where (samples since the start of all audio) the utterance that ended last began to be speech and
    // where its speech ended.
    std::uint64_t speech_start() const { return _decoder->origin + _decoder->speech_start; }
    std::uint64_t speech_end() const { return _decoder->origin + _decoder->speech_end; }
    // The silence before that utterance (seconds since the one before it ended).
    double silence_before() const;

    // The utterance as its sound shows it: from pre_roll samples before its first loud sample (within
    // 30 dB of its loudest) to kTail samples after its last one, looked for from half a second before
    // the point where the decoder heard speech begin (not before the end of the utterance before it,
    // nor before a change of grammar). So the same words give the same audio, however the decoder's
    // speech detector, which follows the noise of what came before, placed the utterance. Empty when
    // it is longer than max_samples or no longer kept.
    std::vector<std::int16_t> utterance_audio(std::size_t max_samples, std::size_t pre_roll) const;
    // The utterance as the decoder placed it against the second before it (from pre_roll before the
    // point where speech was heard) and the pause after it; measured on `audio` when given (audio kept in
    // step with what the decoder heard, sample for sample), else on what the decoder heard.
    guard::Surroundings surroundings(std::size_t pre_roll, const RecentAudio* audio = nullptr) const;

private:
    static constexpr std::uint64_t kLookBack = 8000, kTail = 4000;
    std::unique_ptr<Decoder> _decoder;
    RecentAudio _recent;
    bool _have_grammar = false;
};

}  // namespace gestrel::speech
