#include "head_module/fhog_filter.hpp"

#include <dlib/image_transforms/spatial_filtering.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

namespace gestrel {
namespace {

// The AVX-512 filter gives dlib's floats, bit for bit (the signs of zeros too), on images wider and narrower than its
// vectors, for filters of one to ten taps (the detector's are ten), written afresh and added to what is there; and on
// images whose values are zero in a border of rows and columns (as the detector's feature planes are
// padded), with negative zeros among them, or zero everywhere (the sums that skip the zeros' taps).
TEST(FhogFilter, GivesDlibsFloats) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (const auto& [rows, cols] :
         {std::pair{12L, 10L}, std::pair{30L, 47L}, std::pair{61L, 80L}, std::pair{20L, 17L}, std::pair{45L, 25L}}) {
        for (const long taps : {1L, 2L, 3L, 5L, 10L}) {
            // Zero rows on top and bottom, zero columns left and right (-1: every value zero).
            for (const auto& [top, bottom, left, right] : {std::array{0L, 0L, 0L, 0L}, std::array{4L, 5L, 4L, 5L},
                                                           std::array{9L, 1L, 0L, 17L}, std::array{-1L, 0L, 0L, 0L}})
                for (const bool add_to : {false, true}) {
                    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", " + std::to_string(taps) +
                                 " taps" + (add_to ? ", added" : "") + ", zeros " + std::to_string(top) + " " +
                                 std::to_string(bottom) + " " + std::to_string(left) + " " + std::to_string(right));
                    dlib::array2d<float> in(rows, cols), want(rows, cols), got(rows, cols), scratch;
                    for (long r = 0; r < rows; ++r) {
                        for (long c = 0; c < cols; ++c) {
                            const bool zero = top < 0 || r < top || r >= rows - bottom || c < left || c >= cols - right;
                            in[r][c] = zero ? ((r + c) % 3 == 0 ? -0.f : 0.f) : value(rng);
                            want[r][c] = got[r][c] = value(rng);
                        }
                    }
                    dlib::matrix<float, 0, 1> row_filter(taps), col_filter(taps + 1 > 10 ? taps : taps + 1);
                    for (long i = 0; i < row_filter.size(); ++i) row_filter(i) = value(rng);
                    for (long i = 0; i < col_filter.size(); ++i) col_filter(i) = value(rng);
                    dlib::float_spatially_filter_image_separable(in, want, row_filter, col_filter, scratch, add_to);
                    dlib::array2d<float> own_scratch(rows, cols);
                    const auto view = [](dlib::array2d<float>& a) {
                        return face::detail::FilterImage{&a[0][0], a.nr(), a.nc(), a.nc()};
                    };
                    if (!add_to)
                        dlib::zero_border_pixels(got, dlib::rectangle(row_filter.size() / 2, col_filter.size() / 2,
                                                                      cols - (row_filter.size() - 1) / 2 - 1,
                                                                      rows - (col_filter.size() - 1) / 2 - 1));
                    face::detail::FilterImage src = view(in), dst = view(got), tmp = view(own_scratch);
                    if (!face::detail::separable_filter_avx512(src, dst, tmp, &row_filter(0), row_filter.size(),
                                                               &col_filter(0), col_filter.size(), add_to)) {
                        GTEST_SKIP() << "no AVX-512 on this processor";
                    }
                    long differing = 0;
                    for (long r = 0; r < rows; ++r) {
                        for (long c = 0; c < cols; ++c)
                            differing += std::memcmp(&got[r][c], &want[r][c], sizeof(float)) != 0;
                    }
                    EXPECT_EQ(differing, 0);
                }
        }
    }
}

}  // namespace
}  // namespace gestrel
