#pragma once
// The face detector's pyramid and HOG features (dlib's extract_fhog_features for 8-bit grey images and a cell of 2 or
// more pixels): the same gradients, orientations, cell histograms added to in the same order, block
// energies and features, so the same floats (with AVX-512 or AVX2); the pyramid's levels the same bytes
// (with AVX-512).
#include <dlib/algs.h>  // before the containers: it declares what they use
#include <dlib/array.h>
#include <dlib/array2d.h>

#include "head_module/fhog_kernel.hpp"

namespace gestrel::face::detail {

using FhogPlanes = dlib::array<dlib::array2d<float>>;

// dlib's extract_fhog_features(img, hog, cell, rows_padding, cols_padding) into `hog`'s 31 planes. False
// when the processor lacks AVX2 or the cell is 1 pixel (nothing done: the caller runs dlib's own).
// `widest`: the AVX-512 kernel where the processor has it, else the AVX2 one; `avx2`: the AVX2 one.
enum class FhogKernel { widest, avx2 };
bool extract_fhog(const GreyView& img, FhogPlanes& hog, int cell, int rows_padding, int cols_padding,
                  FhogKernel kernel = FhogKernel::widest);

// dlib's pyramid_down<6>: `out` sized 5/6 of `img` and filled as its bilinear resize_image fills it. False
// when the processor lacks AVX-512 (nothing done: the caller runs dlib's own).
bool pyramid_down(const GreyView& img, dlib::array2d<unsigned char>& out);

}  // namespace gestrel::face::detail
