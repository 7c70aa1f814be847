#pragma once
// The AVX-512 kernels of the face detector's HOG features and of its pyramid (see fhog_features.hpp); free
// of dlib and of the standard containers, so that nothing inline is compiled for AVX-512 but the kernels.
#include <cstddef>
#include <cstdint>

namespace gestrel::face::detail {

// Whether the processor runs the kernels (AVX-512 F, BW and VL).
bool kernels_avx512();

// An 8-bit grey image, rows `step` bytes apart.
struct GreyView {
    const unsigned char* data;
    long rows, cols, step;
};

// The kernel's scratch for `cells_nr` x `cells_nc` cells of an image `cols` wide.
constexpr std::size_t fhog_scratch_floats(int cells_nr, int cells_nc, long cols) {
    return static_cast<std::size_t>(18 * (cells_nr + 2) * (cells_nc + 2) + cells_nr * cells_nc + 16 + 7 * (cols + 16) +
                                    12 * (cells_nc + 16));
}
constexpr std::size_t fhog_scratch_ints(long cols) { return static_cast<std::size_t>(2 * (cols + 16)); }

// `planes` are the 31 planes' first interior pixels (the features of cell row 1, column 1), rows
// `plane_step` floats apart; `cells_nr` x `cells_nc` cells as dlib counts them (3 or more each). False
// when the processor lacks AVX-512 (nothing done).
bool fhog_avx512(const GreyView& img, int cell, int cells_nr, int cells_nc, float* const* planes, long plane_step,
                 float* scratch, std::int32_t* scratch_ints);

// The same features in plain loops vectorised for AVX2 (the same scratch). False when the processor lacks
// AVX2 (nothing done).
bool fhog_avx2(const GreyView& img, int cell, int cells_nr, int cells_nc, float* const* planes, long plane_step,
               float* scratch, std::int32_t* scratch_ints);

// The scratch of the pyramid's kernel for an image `in_cols` wide shrunk to `out_cols`.
constexpr std::size_t pyramid_scratch_floats(long in_cols, long out_cols) {
    return static_cast<std::size_t>(2 * (out_cols + 16) + 2 * (in_cols + 16));
}
constexpr std::size_t pyramid_scratch_ints(long out_cols) { return static_cast<std::size_t>(out_cols + 16); }

// dlib's bilinear resize_image of a grey image to `out` (rows `out_step` bytes apart, 1 x 1 or larger,
// `in` 1 x 1 or larger). False when the processor lacks AVX-512 (nothing done).
bool bilinear_avx512(const GreyView& in, unsigned char* out, long out_rows, long out_cols, long out_step,
                     float* scratch, std::int32_t* scratch_ints);

}  // namespace gestrel::face::detail
