#pragma once
// Shrinking an 8-bit grey image by pixel-area interpolation, byte for byte as cv::resize(..., INTER_AREA)
// gives it (the same weights, sums in the same order), faster: each output pixel's sums are kept in a
// register instead of going through memory once per source pixel.
//
//   cv::Mat small = face::resize_area(grey(window), cv::Size(120, 90));
#include <opencv2/core.hpp>

namespace gestrel::face {

// `src`: 8-bit, 1 channel; `size`: at least 1 x 1. A size that is not smaller on both axes, or a whole
// factor of the source on both (OpenCV's integer path), is handed to cv::resize itself.
cv::Mat resize_area(const cv::Mat& src, cv::Size size);

}  // namespace gestrel::face
