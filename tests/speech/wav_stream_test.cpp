// WAV files read a block at a time: every sample format gives the samples of the whole-file reader, the
// blocks never exceed what was asked for, and bad files are refused naming the file.
#include "speech_module/wav_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "config/errors.hpp"
#include "speech_module/recogniser.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

using speech::WavStream;
namespace fs = std::filesystem;

// A WAV file of the given format whose data chunk holds `data`; extra chunks before "fmt " and "data".
void write_raw(const fs::path& file, int format, int channels, std::uint32_t rate, int bits, const std::string& data,
               std::uint32_t data_size_field = 0xFFFFFFFFu) {
    // The RIFF size is four dots, not a number, so these files suit a reader that goes by the
    // chunks and not by that field.
    std::string out = "RIFF....WAVE";
    // Writes the low byte first whatever the host's byte order: 16000, or 0x3E80, becomes 80 3E 00
    // 00.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "LIST";
    // The size counts the three letters but not the padding; a reader skipping by the size alone
    // would stop one byte short of "fmt ".
    put32(3);
    out += "abc";
    out.push_back('\0');  // odd chunk: one byte of padding
    out += "fmt ";
    put32(16);
    put16(static_cast<std::uint16_t>(format));
    put16(static_cast<std::uint16_t>(channels));
    put32(rate);
    // Bytes per second: 16000 Hz, two channels and 16 bits give 16000 * 4 = 64000. The next field
    // is the 4, the bytes in one frame.
    put32(rate * static_cast<std::uint32_t>(channels * bits / 8));
    put16(static_cast<std::uint16_t>(channels * bits / 8));
    put16(static_cast<std::uint16_t>(bits));
    out += "data";
    // The default argument stands for the true size, so that one value cannot be written as a
    // false size; the open-size test passes 0xFFFFFFF0.
    put32(data_size_field == 0xFFFFFFFFu ? static_cast<std::uint32_t>(data.size()) : data_size_field);
    out += data;
    std::ofstream(file, std::ios::binary) << out;
}

std::string le16(std::initializer_list<std::int16_t> values) {
    std::string s;
    for (std::int16_t v : values) {
        s.push_back(static_cast<char>(v & 0xFF));
        // Made unsigned before the shift, so no sign bits come in: -1000 is 0xFC18 and gives the
        // bytes 18 FC.
        s.push_back(static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xFF));
    }
    return s;
}

std::string le_float(std::initializer_list<float> values) {
    std::string s;
    for (float v : values) {
        char b[4];
        // Copies the bytes in the host's order, which matches the WAV format on a little-endian
        // machine.
        std::memcpy(b, &v, 4);
        s.append(b, 4);
    }
    return s;
}

TEST(WavStream, FormatsAndChannelsGiveMonoSixteenBitSamples) {
    TempDataDir data;
    struct Case {
        const char* what;
        int format, channels, bits;
        std::string bytes;
        std::vector<std::int16_t> expected;
    };
    // Worked values: stereo (100 + 300) / 2 = 200; 8-bit is unsigned around 128, so (255 - 128) *
    // 256 = 32512; 24-bit keeps the upper two bytes, so 00 10 00 gives 16; float 0.5 * 32768 =
    // 16384. In the last case three values fill one stereo frame, (10 + 20) / 2 = 15, and the 30
    // is left over. The explicit string lengths keep the zero bytes.
    const Case cases[] = {
        {"16-bit mono", 1, 1, 16, le16({0, 1000, -1000, 32767, -32768}), {0, 1000, -1000, 32767, -32768}},
        {"16-bit stereo averaged", 1, 2, 16, le16({100, 300, -32768, -32768}), {200, -32768}},
        {"8-bit", 1, 1, 8, std::string("\x80\xff\x00", 3), {0, 32512, -32768}},
        {"24-bit", 1, 1, 24, std::string("\x00\x10\x00\x00\x00\x80", 6), {16, -32768}},
        {"float, clipped beyond full scale, NaN silent",
         3,
         1,
         32,
         le_float({0.5f, 4.0f, -4.0f, std::nanf("")}),
         {16384, 32767, -32768, 0}},
        {"a last frame cut short is dropped", 1, 2, 16, le16({10, 20, 30}), {15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_raw(data / "a.wav", c.format, c.channels, 16000, c.bits, c.bytes);
        WavStream stream(data / "a.wav");
        EXPECT_EQ(stream.sample_rate(), 16000);
        std::vector<std::int16_t> all;
        // Blocks of one put a border after each frame, so the position must be kept between reads.
        // The count is in mono samples: a stereo frame gives one. An empty block means the end.
        for (auto block = stream.read(1); !block.empty(); block = stream.read(1)) {
            ASSERT_EQ(block.size(), 1u);
            all.insert(all.end(), block.begin(), block.end());
        }
        EXPECT_EQ(all, c.expected);
        EXPECT_EQ(speech::read_wav(data / "a.wav").samples, c.expected) << "the whole-file reader agrees";
    }
}

TEST(WavStream, AnOpenDataSizeReadsToTheEndOfTheFileInBoundedBlocks) {
    TempDataDir data;
    std::vector<std::int16_t> ramp(50000);
    // Stays below 32767, so the cast loses nothing, and neighbouring samples differ, so a lost or
    // repeated block would show.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 30000);
    std::string bytes(reinterpret_cast<const char*>(ramp.data()), ramp.size() * 2);
    // The header claims almost 4 GiB while 100000 bytes follow, so the end of the file must end
    // the stream.
    write_raw(data / "live.wav", 1, 1, 48000, 16, bytes, 0xFFFFFFF0u);  // a size written live, never fixed
    WavStream stream(data / "live.wav");
    std::vector<std::int16_t> all;
    for (auto block = stream.read(4096); !block.empty(); block = stream.read(4096)) {
        // At most, not exactly: 50000 samples make twelve blocks of 4096 and a last one of 848.
        EXPECT_LE(block.size(), 4096u);
        all.insert(all.end(), block.begin(), block.end());
    }
    EXPECT_EQ(all, ramp);
    // The end is lasting: a further read gives an empty block again.
    EXPECT_TRUE(stream.read(4096).empty());
}

TEST(WavStream, BadFilesAndAbsurdRatesAreRefusedNamingTheFile) {
    TempDataDir data;
    const fs::path file = data / "a.wav";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;  // after "WAV file <file>: "
    };
    // The file labelled "not RIFF" does start with RIFF and WAVE; only four bytes follow, too few
    // for a chunk header, so the missing fmt chunk is reported.
    const std::vector<Case> cases{
        {"a rate of 1 Hz", [&] { write_raw(file, 1, 1, 1, 16, le16({1})); },
         "sample rate 1 Hz is outside 4000 to 384000 Hz"},
        {"a rate of 2e9 Hz", [&] { write_raw(file, 1, 1, 2000000000u, 16, le16({1})); },
         "sample rate 2000000000 Hz is outside 4000 to 384000 Hz"},
        {"a rate of 0", [&] { write_raw(file, 1, 1, 0, 16, le16({1})); }, "sample rate 0 Hz is outside"},
        {"no channels", [&] { write_raw(file, 1, 0, 16000, 16, le16({1})); }, "the fmt chunk gives 0 channels"},
        {"12-bit", [&] { write_raw(file, 1, 1, 16000, 12, le16({1})); }, "unsupported sample format 1/12 bit"},
        {"not RIFF", [&] { std::ofstream(file) << "RIFF1234WAVEjunk"; }, "no fmt chunk"},
        {"no data chunk",
         [&] {
             write_raw(file, 1, 1, 16000, 16, le16({1}));
             std::string bytes;
             {
                 // The inner scope closes this stream before the same file is opened again and
                 // cut.
                 std::ifstream in(file, std::ios::binary);
                 bytes.assign(std::istreambuf_iterator<char>(in), {});
             }
             std::ofstream(file, std::ios::binary | std::ios::trunc)
                 << bytes.substr(0, 12 + 12 + 24);  // header, LIST and fmt chunks
         },
         "no data chunk"},
        {"empty", [&] { std::ofstream{file}; }, "not a RIFF/WAVE file"},
        {"a folder", [&] { fs::create_directories(file); }, "is a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away a folder as well as a file, so a case does not meet what the one before it
        // left.
        fs::remove_all(file);
        c.make();
        try {
            // Only the constructor runs here, so the refusal has to come from the header, before
            // any samples are read.
            WavStream stream(file);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            // Compares the beginning only, so a case may give just the first words of its message.
            EXPECT_EQ(std::string(e.what()).rfind("WAV file " + file.string() + ": " + c.message, 0), 0u) << e.what();
        }
    }
    fs::remove_all(file);
    // With nothing at the path the error is of another kind than for a file with bad contents.
    EXPECT_THROW(WavStream{file}, FileNotFoundError);
    // A device that never ends is refused at its header.
    EXPECT_THROW(WavStream{"/dev/zero"}, ValueError);
}

}  // namespace
}  // namespace gestrel::test
