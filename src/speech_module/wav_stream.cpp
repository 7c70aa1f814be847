/*
 * Turns a WAV file into 16-bit mono samples in a single forward pass. The constructor walks the
 * chunks, checks the format and leaves the stream at the first data byte; read carries on from
 * there and never seeks back. _left counts the data bytes still expected, and setting it to zero
 * ends the stream for later calls too.
 */
#include "speech_module/wav_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "config/errors.hpp"

namespace gestrel::speech {
namespace {

// Building the value byte by byte makes it independent of the host's byte order and alignment: 44
// AC 00 00 gives 0xAC44, or 44100. The top byte is widened to unsigned first, because shifting it
// by 24 as an int could reach the sign bit.
std::uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// At most this many bytes are read for one block, whatever the channel count.
constexpr std::size_t kMaxBlockBytes = 1 << 20;

}  // namespace

WavStream::WavStream(const std::filesystem::path& file) : _file(file) {
    const std::string where = "WAV file " + file.string() + ": ";
    std::error_code ec;
    // Opening a folder as a stream can succeed on Linux and fail only at the first read, so it is
    // ruled out first to give a clear message.
    if (std::filesystem::is_directory(file, ec)) throw ValueError(where + "is a folder, not a file");
    _in.open(file, std::ios::binary);
    if (!_in) throw FileNotFoundError("Cannot read audio file: " + file.string());
    unsigned char head[12];
    if (!_in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        throw ValueError(where + "not a RIFF/WAVE file");
    }
    // Chunks up to the data chunk; only "fmt " is read, the others are skipped.
    bool have_format = false, have_data = false;
    std::uint32_t header_rate = 0;
    unsigned char chunk[8];
    // The walk stops at the data chunk, so a "fmt " chunk placed after it is not seen and the file
    // is refused.
    while (!have_data && _in.read(reinterpret_cast<char*>(chunk), 8)) {
        const std::uint32_t size = u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) throw ValueError(where + "short fmt chunk");
            unsigned char fmt[26] = {};
            // 26 bytes reach just past the format code that an extensible header stores at offset
            // 24. Shorter chunks leave the rest of fmt zero.
            const std::size_t want = std::min<std::size_t>(size, sizeof fmt);
            if (!_in.read(reinterpret_cast<char*>(fmt), static_cast<std::streamsize>(want))) {
                throw ValueError(where + "short fmt chunk");
            }
            _format = u16(fmt);
            _channels = u16(fmt + 2);
            header_rate = u32(fmt + 4);
            // A rate above the limit may not fit an int, so -1 stands for it and fails the range
            // check below; header_rate keeps the real number for the message.
            _rate = header_rate > static_cast<std::uint32_t>(kMaxSampleRate) ? -1 : static_cast<int>(header_rate);
            _bits = u16(fmt + 14);
            if (_format == 0xFFFE && want >= 26) _format = u16(fmt + 24);  // extensible
            // Skips the unread rest and the pad byte that follows an odd-sized chunk: size 40
            // skips 14 bytes, size 17 skips 1.
            _in.seekg(static_cast<std::streamoff>(size - want + (size & 1)), std::ios::cur);
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            _left = size;  // streams written live may leave the size open: the end of the file ends it
            have_data = true;
        } else {
            _in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
        }
    }
    if (!have_format) throw ValueError(where + "no fmt chunk");
    if (_channels <= 0) throw ValueError(where + "the fmt chunk gives 0 channels");
    if (!have_data) throw ValueError(where + "no data chunk");
    if (_rate < kMinSampleRate || _rate > kMaxSampleRate) {
        throw ValueError(where + "sample rate " + std::to_string(header_rate) + " Hz is outside " +
                         std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz");
    }
    // read relies on this check: its branches cover just these combinations, and its last one
    // takes 32-bit PCM for granted.
    const bool pcm = _format == 1 && (_bits == 8 || _bits == 16 || _bits == 24 || _bits == 32);
    const bool flt = _format == 3 && _bits == 32;
    if (!pcm && !flt) {
        throw ValueError(where + "unsupported sample format " + std::to_string(_format) + "/" + std::to_string(_bits) +
                         " bit");
    }
}

// Gives fewer frames than asked only when the data runs out. Leftover bytes that don't fill a
// whole frame are dropped.
std::vector<std::int16_t> WavStream::read(std::size_t frames) {
    const std::size_t width = static_cast<std::size_t>(_bits / 8);
    const std::size_t frame_bytes = width * static_cast<std::size_t>(_channels);
    std::vector<std::int16_t> out;
    while (out.size() < frames && _left >= frame_bytes) {
        // Each pass is limited by the frames still wanted, the frames left and the block cap. For
        // 16-bit stereo a frame is 4 bytes, so one pass reads at most 262144 frames.
        const std::size_t n = std::min<std::uint64_t>(
            {frames - out.size(), _left / frame_bytes, std::max<std::size_t>(1, kMaxBlockBytes / frame_bytes)});
        _buffer.resize(n * frame_bytes);
        _in.read(reinterpret_cast<char*>(_buffer.data()), static_cast<std::streamsize>(_buffer.size()));
        const std::size_t got = static_cast<std::size_t>(_in.gcount()) / frame_bytes;
        // A short read means the file ended before the size in its header. The whole frames that
        // did arrive are still converted below.
        _left = got < n ? 0 : _left - n * frame_bytes;
        for (std::size_t f = 0; f < got; ++f) {
            double sum = 0.0;
            for (int c = 0; c < _channels; ++c) {
                const unsigned char* p = _buffer.data() + (f * _channels + c) * width;
                double v = 0.0;
                if (_format == 3) {
                    float x;
                    std::memcpy(&x, p, 4);
                    v = x * 32767.0;
                } else if (_bits == 8) {
                    // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -32768 and 255
                    // becomes 32512.
                    v = (static_cast<int>(p[0]) - 128) * 256.0;
                } else if (_bits == 16) {
                    v = static_cast<std::int16_t>(u16(p));
                } else if (_bits == 24) {
                    // The three bytes go into the top of a 32-bit word so that the sample's sign
                    // bit becomes the word's; shifting back by 8 then extends the sign. Bytes FF
                    // FF 7F give 8388607, which is 32767.996 after the division and is clamped to
                    // 32767.
                    const std::int32_t x =
                        static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t(p[2]) << 24)) >> 8;
                    v = x / 256.0;
                } else {
                    v = static_cast<std::int32_t>(u32(p)) / 65536.0;
                }
                sum += v;
            }
            // Channels are summed as doubles and rounded once, so loud channels can't overflow:
            // 100 and 101 average to 100.5 and give 101.
            const double mean = sum / _channels;
            // Float samples beyond full scale are clipped; NaN is silence.
            out.push_back(
                static_cast<std::int16_t>(std::isfinite(mean) ? std::lround(std::clamp(mean, -32768.0, 32767.0)) : 0));
        }
    }
    return out;
}

}  // namespace gestrel::speech
