#pragma once
// A frame recognised when it is met again, without keeping a copy of it: its size, type and eight
// 64-bit lanes over its bytes (lane k takes the k-th 8-byte word of each 64 bytes of a row; each step is
// a bijection of the lane, so two frames that differ in one word always differ).
//
//   const face::FrameDigest d = face::digest_of(frame);
//   if (d.same(last)) return cached;
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>

namespace gestrel::face {

struct FrameDigest {
    int rows = 0, cols = 0, type = 0;
    std::array<std::uint64_t, 8> lanes{};
    bool valid = false;  // of a frame with pixels
    // Both of frames with pixels, of the same size, type and lanes.
    bool same(const FrameDigest& o) const {
        return valid && o.valid && rows == o.rows && cols == o.cols && type == o.type && lanes == o.lanes;
    }
};

// Of any 8-bit-element image (a row's bytes beyond its last whole word are taken zero-padded); an empty
// one gives an invalid digest, the same as nothing.
FrameDigest digest_of(const cv::Mat& frame);

}  // namespace gestrel::face
