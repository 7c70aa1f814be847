#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "speech_module/recogniser.hpp"
#include "tools/errors.hpp"

namespace gestrel::speech {

Resampler::Resampler(int from_rate, int to_rate) : _from(from_rate), _to(to_rate) {
    if (from_rate <= 0 || to_rate <= 0) throw ValueError("sample rates must be positive");
    if (from_rate > to_rate) {
        // Going down, what the new rate cannot hold is taken out first (a windowed-sinc low-pass at
        // 0.45 of the new rate), or it folds back as noise the recogniser hears as sounds.
        constexpr int kTaps = 33;
        const double cutoff = 0.45 * to_rate / from_rate;  // cycles per input sample
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double m = k - (kTaps - 1) / 2.0;
            const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * m) / (M_PI * m);
            const double window = 0.54 - 0.46 * std::cos(2.0 * M_PI * k / (kTaps - 1));
            _taps.push_back(sinc * window);
            sum += _taps.back();
        }
        for (double& t : _taps) t /= sum;
        _history.assign(_taps.size() - 1, 0.0);
    }
}

void Resampler::process(std::span<const std::int16_t> in_block, std::vector<std::int16_t>& out) {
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
        _history.erase(_history.begin(), _history.end() - static_cast<std::ptrdiff_t>(_taps.size() - 1));
        in = _filtered;
    }
    // Output sample j sits at input position j * from / to, computed exactly, so the result does
    // not depend on how the input is cut into blocks.
    const std::uint64_t from = static_cast<std::uint64_t>(_from), to = static_cast<std::uint64_t>(_to);
    const std::uint64_t end = _in_base + in.size();
    const auto at = [&](std::uint64_t g) -> double { return g < _in_base ? _last : in[g - _in_base]; };
    for (;;) {
        const std::uint64_t num = _out_index * from;
        const std::uint64_t g = num / to, rem = num % to;
        double v;
        if (rem == 0) {
            if (g >= end) break;
            v = at(g);
        } else {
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
    Resampler r(from_rate, to_rate);
    std::vector<std::int16_t> out;
    out.reserve(samples.size() * static_cast<std::size_t>(to_rate) / static_cast<std::size_t>(from_rate) + 1);
    r.process(samples, out);
    return out;
}

std::vector<TimedResult> run_recogniser(Recogniser& recogniser, std::span<const std::int16_t> samples, std::size_t block) {
    std::vector<TimedResult> out;
    if (block == 0) throw ValueError("block size must be positive");
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t n = std::min(block, samples.size() - at);
        out.push_back({at + n, recogniser.accept(samples.subspan(at, n))});
    }
    return out;
}

namespace {

std::uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

WavAudio read_wav(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw FileNotFoundError("Cannot read audio file: " + file.string());
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string where = "WAV file " + file.string() + ": ";
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw ValueError(where + "not a RIFF/WAVE file");
    }
    int format = 0, channels = 0, rate = 0, bits = 0;
    const unsigned char* data = nullptr;
    std::size_t data_size = 0;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = u32(&bytes[pos + 4]);
        const std::size_t body = pos + 8;
        const std::size_t avail = bytes.size() - body;
        if (std::memcmp(&bytes[pos], "fmt ", 4) == 0) {
            if (size < 16 || avail < 16) throw ValueError(where + "short fmt chunk");
            format = u16(&bytes[body]);
            channels = u16(&bytes[body + 2]);
            rate = static_cast<int>(u32(&bytes[body + 4]));
            bits = u16(&bytes[body + 14]);
            if (format == 0xFFFE && size >= 26 && avail >= 26) format = u16(&bytes[body + 24]);  // extensible
        } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            data = &bytes[body];
            data_size = std::min<std::size_t>(size, avail);  // streams written live may leave the size open
        }
        pos = body + size + (size & 1);
        if (data) break;
    }
    if (!data || channels <= 0 || rate <= 0) throw ValueError(where + "no fmt or data chunk");
    const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && bits == 32;
    if (!pcm && !flt) throw ValueError(where + "unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits) + " bit");
    const std::size_t width = static_cast<std::size_t>(bits / 8);
    const std::size_t frames = data_size / (width * static_cast<std::size_t>(channels));
    WavAudio audio;
    audio.sample_rate = rate;
    audio.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
            const unsigned char* p = data + (f * channels + c) * width;
            double v = 0.0;
            if (flt) {
                float x;
                std::memcpy(&x, p, 4);
                v = x * 32767.0;
            } else if (bits == 8) {
                v = (static_cast<int>(p[0]) - 128) * 256.0;
            } else if (bits == 16) {
                v = static_cast<std::int16_t>(u16(p));
            } else if (bits == 24) {
                const std::int32_t x = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t(p[2]) << 24)) >> 8;
                v = x / 256.0;
            } else {
                v = static_cast<std::int32_t>(u32(p)) / 65536.0;
            }
            sum += v;
        }
        audio.samples[f] = static_cast<std::int16_t>(std::clamp(std::lround(sum / channels), -32768L, 32767L));
    }
    return audio;
}

void write_wav(const std::filesystem::path& file, const WavAudio& audio) {
    std::ofstream out(file, std::ios::binary);
    if (!out) throw FileNotFoundError("Cannot write audio file: " + file.string());
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto put16 = [&](std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)); out.put(static_cast<char>(v >> 8)); };
    const auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
    out.write("RIFF", 4);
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
