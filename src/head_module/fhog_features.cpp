/*
 * Sizes the output and working memory for the vector kernels that compute HOG features and the
 * next smaller pyramid level, then picks the kernel to run. Each function tests the processor
 * first, and a false return there leaves the output untouched. The scratch vectors belong to the
 * calling thread and never shrink, so they carry stale values from one call into the next.
 */
#include "head_module/fhog_features.hpp"

#include <dlib/image_transforms/fhog.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace gestrel::face::detail {

bool extract_fhog(const GreyView& img, FhogPlanes& hog, int cell, int rows_padding, int cols_padding,
                  FhogKernel kernel) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (cell < 2 || !avx2) return false;
    // dlib's counts of cells and of feature cells, and its planes (their padding zeroed).
    const int cells_nr = static_cast<int>(static_cast<float>(img.rows) / static_cast<float>(cell) + 0.5);
    const int cells_nc = static_cast<int>(static_cast<float>(img.cols) / static_cast<float>(cell) + 0.5);
    // The outer ring of cells gets no features: 100 pixels with cell 8 give 12.5 + 0.5 = 13 cells,
    // hence 11 feature cells.
    const int hog_nr = std::max(cells_nr - 2, 0), hog_nc = std::max(cells_nc - 2, 0);
    if (cells_nr == 0 || cells_nc == 0 || hog_nr == 0 || hog_nc == 0) {
        // Too small for any feature: 31 empty planes.
        hog.clear();
        hog.resize(31);
        return true;
    }
    dlib::impl_fhog::init_hog(hog, hog_nr, hog_nc, rows_padding, cols_padding);
    float* planes[31];
    // Skips the leading padding to reach the first feature cell: padding 1 gives offset 0, padding
    // 3 gives offset 1.
    for (int i = 0; i < 31; ++i) planes[i] = &hog[i][(rows_padding - 1) / 2][(cols_padding - 1) / 2];
    // Kept per thread between calls, so that a frame's search touches no fresh pages.
    thread_local std::vector<float> scratch;
    thread_local std::vector<std::int32_t> scratch_ints;
    scratch.resize(std::max(scratch.size(), fhog_scratch_floats(cells_nr, cells_nc, img.cols)));
    scratch_ints.resize(std::max(scratch_ints.size(), fhog_scratch_ints(img.cols)));
    const long step = static_cast<long>(dlib::width_step(hog[0]) / sizeof(float));
    // The AVX-512 kernel refuses before it writes anything, so the AVX2 one can still use the same
    // planes and scratch.
    if (kernel == FhogKernel::widest &&
        fhog_avx512(img, cell, cells_nr, cells_nc, planes, step, scratch.data(), scratch_ints.data())) {
        return true;
    }
    return fhog_avx2(img, cell, cells_nr, cells_nc, planes, step, scratch.data(), scratch_ints.data());
}

bool pyramid_down(const GreyView& img, dlib::array2d<unsigned char>& out) {
    if (!kernels_avx512()) return false;
    constexpr long N = 6;
    out.set_size(static_cast<long>(((N - 1) * img.rows) / N + 0.5), static_cast<long>(((N - 1) * img.cols) / N + 0.5));
    // An empty level counts as success; &out[0][0] below needs at least one pixel.
    if (out.size() == 0 || img.rows == 0 || img.cols == 0) return true;
    thread_local std::vector<float> scratch;
    thread_local std::vector<std::int32_t> scratch_ints;
    scratch.resize(std::max(scratch.size(), pyramid_scratch_floats(img.cols, out.nc())));
    scratch_ints.resize(std::max(scratch_ints.size(), pyramid_scratch_ints(out.nc())));
    return bilinear_avx512(img, &out[0][0], out.nr(), out.nc(), static_cast<long>(dlib::width_step(out)),
                           scratch.data(), scratch_ints.data());
}

}  // namespace gestrel::face::detail
