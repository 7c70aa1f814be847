#pragma once
// A WAV file read in pieces: the header at opening, then the samples a block at a time, as 16-bit mono
// (PCM 8/16/24/32-bit or 32-bit float; channels are averaged). Whatever the file's length, only the
// block asked for is held.
//   WavStream wav(path);                     // ValueError / FileNotFoundError naming the file
//   while (auto block = wav.read(4096); !block.empty()) use(block, wav.sample_rate());
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace gestrel::speech {

class WavStream {
public:
    // Sample rates outside this range are refused: no recording is made at them.
    static constexpr int kMinSampleRate = 4000;
    static constexpr int kMaxSampleRate = 384000;

    explicit WavStream(const std::filesystem::path& file);

    int sample_rate() const { return _rate; }
    // Up to `frames` mono samples; empty at the end of the data.
    std::vector<std::int16_t> read(std::size_t frames);

private:
    std::filesystem::path _file;
    std::ifstream _in;
    int _format = 0;
    int _channels = 0;
    int _rate = 0;
    int _bits = 0;
    std::uint64_t _left = 0;  // data bytes not read yet
    std::vector<unsigned char> _buffer;
};

}  // namespace gestrel::speech
