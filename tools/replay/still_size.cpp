/*
 * Works out a picture's pixel size from its leading bytes and refuses frames larger than the
 * limit. still_size recognises the format by its first bytes: PNG and BMP sizes sit at fixed
 * offsets in the block already read, while JPEG and PNM rewind the stream and parse on. A header
 * that can't be understood yields nullopt, which check_still turns into a ValueError.
 * check_video_frame_size opens no file and tests the dimensions its caller passes.
 */
#include "replay/still_size.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "config/errors.hpp"

namespace gestrel::replay {

namespace fs = std::filesystem;

namespace {

// The most of a file read to find a JPEG's frame header (markers before it: EXIF, thumbnails, tables).
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;

std::uint32_t big_endian(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    // The first byte ends up highest: 0x02 0x80 gives 2 * 256 + 128 = 640.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}
std::int32_t little_endian32(const unsigned char* p) {
    // Shifting as unsigned keeps the top byte out of the sign bit until the final cast: 38 FF FF
    // FF becomes -200.
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[3]} << 24));
}

std::optional<StillSize> jpeg_size(std::istream& in) {
    std::vector<unsigned char> data(kMaxHeaderBytes);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer ends the read early, so trimming to gcount makes the bounds
    // checks below cover only bytes really read.
    data.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t at = 2;  // after the start of image
    while (at + 4 <= data.size()) {
        if (data[at] != 0xFF) return std::nullopt;
        const unsigned char marker = data[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // These markers stand alone with no length field, so only their two bytes are skipped.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        const std::size_t length = big_endian(&data[at + 2], 2);
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie within the frame header range but mark other segments.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // After the marker come length (2 bytes), precision (1), height (2) and width (2), so
            // height precedes width and nine bytes are needed.
            if (at + 9 > data.size()) return std::nullopt;
            return StillSize{big_endian(&data[at + 7], 2), big_endian(&data[at + 5], 2)};
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20.
        at += 2 + length;
    }
    return std::nullopt;
}

// A PNM header's next number, skipping white space and comments.
std::optional<long long> pnm_number(std::istream& in) {
    int c = in.get();
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = in.get();
        }
        c = in.get();
    }
    if (c == EOF || !std::isdigit(c)) return std::nullopt;
    long long v = 0;
    for (int digits = 0; c != EOF && std::isdigit(c); c = in.get()) {
        // Twelve digits at most, leading zeros included, keep v far from overflowing.
        if (++digits > 12) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::optional<StillSize> still_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<unsigned char, 26> head{};
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 24 && std::equal(std::begin(kPng), std::end(kPng), head.begin())) {
        if (head[12] != 'I' || head[13] != 'H' || head[14] != 'D' || head[15] != 'R') return std::nullopt;
        return StillSize{big_endian(&head[16], 4), big_endian(&head[20], 4)};
    }
    if (got >= 4 && head[0] == 0xFF && head[1] == 0xD8) {
        // A file under 26 bytes leaves the stream failed after the first read, and seekg would not
        // move it until that is cleared.
        in.clear();
        in.seekg(0);
        return jpeg_size(in);
    }
    if (got >= 26 && head[0] == 'B' && head[1] == 'M') {
        const long long width = little_endian32(&head[18]);
        // A negative height marks rows stored top down, so the sign is dropped; long long also
        // holds the magnitude of the lowest 32-bit value.
        const long long height = little_endian32(&head[22]);
        return StillSize{std::llabs(width), std::llabs(height)};
    }
    if (got >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') {
        in.clear();
        in.seekg(2);
        const std::optional<long long> width = pnm_number(in);
        // Height is read only after a width was found, so testing height alone covers both.
        const std::optional<long long> height = width ? pnm_number(in) : std::nullopt;
        if (!height) return std::nullopt;
        return StillSize{*width, *height};
    }
    return std::nullopt;
}

void check_still(const fs::path& file) {
    const std::optional<StillSize> size = still_size(file);
    if (!size) {
        throw ValueError("The image " + file.string() +
                         " is no PNG, JPEG, BMP or PPM file whose size its header gives, so it is not read");
    }
    // The limit itself is allowed: 4096 passes, 4097 is refused.
    if (size->width > kMaxFrameSide || size->height > kMaxFrameSide) {
        throw ValueError("The image " + file.string() + " is " + std::to_string(size->width) + "x" +
                         std::to_string(size->height) + " pixels; frames may be at most " +
                         std::to_string(kMaxFrameSide) + " pixels on either side (scale it down first)");
    }
}

void check_video_frame_size(const fs::path& file, double width, double height) {
    if (width > kMaxFrameSide || height > kMaxFrameSide) {
        throw ValueError("The video " + file.string() + " has frames of " + std::to_string(std::lround(width)) + "x" +
                         std::to_string(std::lround(height)) + " pixels; frames may be at most " +
                         std::to_string(kMaxFrameSide) + " pixels on either side (scale it down first)");
    }
}

}  // namespace gestrel::replay
