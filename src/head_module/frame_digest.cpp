/*
 * Folds a frame's pixels row by row into eight running lanes, one 8-byte word into one lane at a
 * time. Reading through the row pointers keeps padding between rows out of the digest, so a view
 * into a larger image digests like a packed copy of it.
 */
#include "head_module/frame_digest.hpp"

#include <algorithm>
#include <cstring>

namespace gestrel::face {

namespace {

constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;

// A bijection of the lane for each word and of the word for each lane.
std::uint64_t step(std::uint64_t lane, std::uint64_t word) {
    // The multiplier is odd, so the product can be undone modulo 2^64, as can the xor with the
    // shifted value.
    const std::uint64_t t = (lane ^ word) * kOdd;
    return t ^ (t >> 29);
}

}  // namespace

FrameDigest digest_of(const cv::Mat& frame) {
    FrameDigest d;
    if (frame.empty()) return d;
    d.rows = frame.rows;
    d.cols = frame.cols;
    d.type = frame.type();
    std::array<std::uint64_t, 8> lanes{1, 2, 3, 4, 5, 6, 7, 8};
    const std::size_t row = frame.cols * frame.elemSize();
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint8_t* p = frame.ptr<std::uint8_t>(y);
        std::size_t i = 0;
        for (; i + 64 <= row; i += 64) {
            for (std::size_t k = 0; k < 8; ++k) {
                std::uint64_t w;
                std::memcpy(&w, p + i + 8 * k, 8);
                lanes[k] = step(lanes[k], w);
            }
        }
        // A row of 70 bytes leaves 6 here: lane 0 takes them with two zero bytes above.
        for (std::size_t k = 0; i < row; i += 8, ++k) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i, std::min<std::size_t>(8, row - i));
            lanes[k] = step(lanes[k], w);
        }
    }
    d.lanes = lanes;
    d.valid = true;
    return d;
}

}  // namespace gestrel::face
