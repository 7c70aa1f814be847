/*
 * Keeps recent audio next to a command decoder so that a finished utterance can be cut out and
 * compared with its surroundings. feed stores each piece before decoding it, so the audio is there
 * when an utterance ends. Positions count samples since the start; the decoder's own become such
 * positions by adding its origin, which set_grammar realigns after a stretch without a grammar.
 */
#include "speech_module/live_decoding.hpp"

#include <algorithm>
#include <cstdlib>

namespace gestrel::speech {

void RecentAudio::add(const std::int16_t* data, std::size_t n) {
    _samples.insert(_samples.end(), data, data + n);
    _end += n;
    // Trimming waits until twice the limit is exceeded, so between 30 and 60 seconds are held and
    // the costly move to the front is rare.
    if (_samples.size() > 2 * kKept) _samples.erase(_samples.begin(), _samples.end() - kKept);
}

std::span<const std::int16_t> RecentAudio::since(std::uint64_t from) const {
    // The first test protects the unsigned subtraction in the second. With _end at 1000 and 300
    // samples kept, 800 returns the last 200 and 600 returns nothing.
    if (from > _end || _end - from > _samples.size()) return {};
    return std::span<const std::int16_t>(_samples).subspan(_samples.size() - (_end - from));
}

std::span<const std::int16_t> RecentAudio::between(std::uint64_t from, std::uint64_t to) const {
    from = std::max(from, first_kept());
    to = std::min(to, _end);
    if (to <= from) return {};
    return since(from).first(to - from);
}

int RecentAudio::longest_voiced_run(std::size_t hops) const {
    constexpr std::size_t kWindow = guard::kWindow, kHop = guard::kHop;
    // Enough samples for `hops` overlapping windows; with less audio than one window the loop does
    // not run and the result is 0.
    const std::size_t span = std::min(_samples.size(), hops * kHop + kWindow - kHop);
    int run = 0, best = 0;
    for (std::size_t at = _samples.size() - span; at + kWindow <= _samples.size(); at += kHop) {
        run = guard::voiced(_samples.data() + at) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

LiveDecoding::LiveDecoding(const std::filesystem::path& model_dir, const char* postspeech)
    : _decoder(std::make_unique<Decoder>(model_dir, postspeech)) {}

bool LiveDecoding::set_grammar(const std::string& text) {
    _decoder->end();
    _recent.clear();
    // Without a grammar, feed adds to _recent but not to the decoder. With 48000 samples in total
    // and 16000 fed, the origin becomes 32000, so the decoder's 16000 means 48000 again.
    if (!_have_grammar) _decoder->origin = _recent.total() - _decoder->fed;
    _have_grammar = _decoder->set_grammar("commands", text);
    return _have_grammar;
}

void LiveDecoding::drop_grammar() {
    _decoder->end();
    _recent.clear();
    _have_grammar = false;
}

bool LiveDecoding::feed(const std::int16_t* data, std::size_t n) {
    _recent.add(data, n);
    return _have_grammar && _decoder->process(data, n);
}

double LiveDecoding::silence_before() const {
    const Decoder& c = *_decoder;
    // The min gives 0 instead of an unsigned wrap when last_end lies after the start.
    return static_cast<double>(c.speech_start - std::min(c.speech_start, c.last_end)) / kModelRate;
}

std::vector<std::int16_t> LiveDecoding::utterance_audio(std::size_t max_samples, std::size_t pre_roll) const {
    const Decoder& c = *_decoder;
    const std::uint64_t start = c.origin + c.speech_start;
    std::uint64_t from = start > kLookBack ? start - kLookBack : 0;
    // Each min with start keeps `from` from passing the start of speech. If the start itself is no
    // longer kept, since() returns nothing and so does this method.
    from = std::max(from, std::min(start, c.origin + c.last_end));
    from = std::max(from, std::min(start, _recent.first_kept()));  // not before a change of grammar
    const auto audio = _recent.since(from);
    if (audio.empty()) return {};
    int top = 0;
    for (const auto v : audio) top = std::max(top, std::abs(static_cast<int>(v)));
    // A peak of 10000 sets the bar at 316; a peak of 1000 would give 31, so the floor of 50
    // applies, and audio entirely below 50 yields no utterance.
    const int loud = std::max(50, static_cast<int>(top * 0.0316));  // 30 dB below the loudest sample
    std::size_t first = audio.size(), last = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (std::abs(static_cast<int>(audio[i])) < loud) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == audio.size()) return {};
    const std::size_t begin = first > pre_roll ? first - pre_roll : 0;
    const std::size_t end = std::min(audio.size(), last + 1 + kTail);
    if (end - begin > max_samples) return {};
    return std::vector<std::int16_t>(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                                     audio.begin() + static_cast<std::ptrdiff_t>(end));
}

guard::Surroundings LiveDecoding::surroundings(std::size_t pre_roll, const RecentAudio* audio) const {
    const RecentAudio& a = audio ? *audio : _recent;
    const std::uint64_t start = speech_start(), end = speech_end(), now = _recent.total();
    // Both subtractions are guarded, as positions near the start of the audio would wrap around;
    // between() then trims the ranges to what is kept.
    const std::uint64_t onset = start > pre_roll ? start - pre_roll : 0;
    return guard::surroundings(a.between(onset > kModelRate ? onset - kModelRate : 0, onset), a.between(onset, end),
                               a.between(end + kHopSamples * 10, now));
}

}  // namespace gestrel::speech
