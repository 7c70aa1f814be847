/*
 * Converts sample rates, feeds recorded audio to a recogniser in blocks, and reads and writes WAV
 * files. Resampler works as a stream: it low-passes when going down, then interpolates linearly,
 * carrying filter history, the last sample and running positions between calls, so blocks must
 * arrive in order. resample wraps it for audio that is held whole. run_recogniser pairs each
 * block's result with the number of samples consumed by then.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "config/errors.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_module/wav_stream.hpp"

namespace gestrel::speech {

Resampler::Resampler(int from_rate, int to_rate) : _from(from_rate), _to(to_rate) {
    if (from_rate <= 0 || to_rate <= 0) throw ValueError("sample rates must be positive");
    if (from_rate > to_rate) {
        // Going down, what the new rate cannot hold is taken out first (a windowed-sinc low-pass at
        // 0.45 of the new rate), or it folds back as noise the recogniser hears as sounds.
        constexpr int kTaps = 33;
        // From 48000 to 16000 this is 0.15 cycles per sample, or 7200 Hz, below the 8000 Hz that
        // the new rate can hold.
        const double cutoff = 0.45 * to_rate / from_rate;  // cycles per input sample
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double m = k - (kTaps - 1) / 2.0;
            // At the centre tap the quotient would be 0 / 0, so its limit, twice the cutoff, is
            // used.
            const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * m) / (M_PI * m);
            const double window = 0.54 - 0.46 * std::cos(2.0 * M_PI * k / (kTaps - 1));
            _taps.push_back(sinc * window);
            sum += _taps.back();
        }
        // Scaled to a sum of 1, so a constant signal keeps its level.
        for (double& t : _taps) t /= sum;
        // One sample fewer than there are taps: with silence ahead of the stream, the first input
        // already has a full window.
        _history.assign(_taps.size() - 1, 0.0);
    }
}

void Resampler::process(std::span<const std::int16_t> in_block, std::vector<std::int16_t>& out) {
    // An empty block has no last sample for in.back() below.
    if (in_block.empty()) return;
    std::span<const std::int16_t> in = in_block;
    if (!_taps.empty()) {
        // The block low-passed, carrying the last inputs over to the next block.
        _history.insert(_history.end(), in_block.begin(), in_block.end());
        _filtered.resize(in_block.size());
        for (std::size_t i = 0; i < in_block.size(); ++i) {
            double acc = 0.0;
            for (std::size_t k = 0; k < _taps.size(); ++k) acc += _taps[k] * _history[i + _taps.size() - 1 - k];
            _filtered[i] = static_cast<std::int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
        }
        // Keeps just the 32 inputs that the next block's first output looks back on.
        _history.erase(_history.begin(), _history.end() - static_cast<std::ptrdiff_t>(_taps.size() - 1));
        in = _filtered;
    }
    // Output sample j sits at input position j * from / to, computed exactly, so the result does
    // not depend on how the input is cut into blocks.
    const std::uint64_t from = static_cast<std::uint64_t>(_from), to = static_cast<std::uint64_t>(_to);
    const std::uint64_t end = _in_base + in.size();
    // An index before this block can only be the sample right before it: the loop stops once it
    // needs a sample at or past the end, so the next output starts at end - 1 or later.
    const auto at = [&](std::uint64_t g) -> double { return g < _in_base ? _last : in[g - _in_base]; };
    for (;;) {
        const std::uint64_t num = _out_index * from;
        // From 44100 to 16000, output 1 sits at 44100 / 16000: g = 2 and rem = 12100, so it lies
        // 0.756 of the way from sample 2 to 3. Integer positions do not drift, as an accumulated
        // fraction would.
        const std::uint64_t g = num / to, rem = num % to;
        double v;
        if (rem == 0) {
            if (g >= end) break;
            v = at(g);
        } else {
            // The right neighbour has not arrived yet, so this output waits for the next block.
            if (g + 1 >= end) break;
            v = at(g) + (at(g + 1) - at(g)) * static_cast<double>(rem) / static_cast<double>(to);
        }
        out.push_back(static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)));
        ++_out_index;
    }
    _in_base = end;
    _last = in.back();
}

std::vector<std::int16_t> resample(std::span<const std::int16_t> samples, int from_rate, int to_rate) {
    // Built before the reserve below because its constructor refuses a zero from_rate, which would
    // otherwise be a division by zero there.
    Resampler r(from_rate, to_rate);
    std::vector<std::int16_t> out;
    out.reserve(samples.size() * static_cast<std::size_t>(to_rate) / static_cast<std::size_t>(from_rate) + 1);
    r.process(samples, out);
    return out;
}

std::vector<TimedResult> run_recogniser(Recogniser& recogniser, std::span<const std::int16_t> samples,
                                        std::size_t block) {
    std::vector<TimedResult> out;
    // With a block of 0 the loop would never advance.
    if (block == 0) throw ValueError("block size must be positive");
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t n = std::min(block, samples.size() - at);
        // Stamped with the end of the block: 1000 samples in blocks of 400 give 400, 800 and 1000,
        // the last block being shorter.
        out.push_back({at + n, recogniser.accept(samples.subspan(at, n))});
    }
    return out;
}

WavAudio read_wav(const std::filesystem::path& file) {
    WavStream stream(file);
    WavAudio audio;
    audio.sample_rate = stream.sample_rate();
    for (auto block = stream.read(1 << 16); !block.empty(); block = stream.read(1 << 16)) {
        audio.samples.insert(audio.samples.end(), block.begin(), block.end());
    }
    return audio;
}

void write_wav(const std::filesystem::path& file, const WavAudio& audio) {
    std::ofstream out(file, std::ios::binary);
    if (!out) throw FileNotFoundError("Cannot write audio file: " + file.string());
    // Shifts write the low byte first whatever the machine's byte order, as WAV requires.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    const auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // data header make 36. For 16000 samples the field holds 32036.
    put32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(static_cast<std::uint32_t>(audio.sample_rate));
    put32(static_cast<std::uint32_t>(audio.sample_rate) * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(data_bytes);
    for (std::int16_t s : audio.samples) put16(static_cast<std::uint16_t>(s));
}

}  // namespace gestrel::speech
