#pragma once
// The face detector's filtering of its feature planes: dlib's separable float filter, the same sums in the
// same order (so the same floats), with AVX-512 where the processor has it.

namespace gestrel::face::detail {

// Rows of floats, `step` floats apart.
struct FilterImage {
    float* data;
    long rows, cols, step;
    float* row(long r) const { return data + r * step; }
};

// The row filter then the column filter over the pixels dlib filters (`out` and `scratch` of `in`'s size;
// the border of `out` left as it is); the column filter's sums added to `out` with `add_to`. False when
// the processor lacks AVX-512 (nothing done).
bool separable_filter_avx512(const FilterImage& in, FilterImage& out, FilterImage& scratch, const float* row_filter,
                             long row_taps, const float* col_filter, long col_taps, bool add_to);

}  // namespace gestrel::face::detail
