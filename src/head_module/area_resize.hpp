#pragma once
// Shrinking an 8-bit grey image by pixel-area interpolation, byte for byte as cv::resize(..., INTER_AREA)
// gives it (the same weights, sums in the same order), faster: each output pixel's sums are kept in a
// register instead of going through memory once per source pixel.
//
//   cv::Mat small = face::resize_area(grey(window), cv::Size(120, 90));
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace gestrel::face {

// `src`: 8-bit, 1 channel; `size`: at least 1 x 1. A size that is not smaller on both axes, or a whole
// factor of the source on both (OpenCV's integer path), is handed to cv::resize itself.
cv::Mat resize_area(const cv::Mat& src, cv::Size size);

namespace detail {
// The taps of the columns, `per_column` for each (the most any column has; a column with fewer takes its
// last source pixel again with a zero weight, which adds nothing): tap k of column dx reads
// index[k * stride + dx] with weight[k * stride + dx].
struct AreaTaps {
    int width = 0;
    int per_column = 0;
    std::size_t stride = 0;
    std::vector<int> index;
    std::vector<float> weight;
};
// One source row's sums per column (`sums`: `taps.width` values) by AVX-512, `row` a scratch of `cols`
// floats; false when the processor lacks it (nothing done).
bool area_row_avx512(const std::uint8_t* src, int cols, const AreaTaps& taps, float* row, float* sums);
}  // namespace detail

}  // namespace gestrel::face
