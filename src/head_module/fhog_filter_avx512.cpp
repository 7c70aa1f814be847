// dlib's separable float filter (float_spatially_filter_image_separable) 16 columns at a time with
// AVX-512, each column's sums as dlib makes them: the columns of its 8-wide loop with its three partial
// sums (taps n, n + 1, n + 2 in turn, then the rest into the first, then first + (second + third)), the
// columns after them with one sum; no fused multiply-add.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source of their unmasked forms, which
// it then reports as maybe used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "head_module/fhog_filter.hpp"

namespace gestrel::face::detail {

namespace {

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

// One output vector of the columns with three partial sums: `at(n)` points at tap n's 16 inputs.
template <typename At>
__m512 three_sums(const float* f, long taps, __mmask16 lanes, At at) {
    __m512 t = _mm512_setzero_ps(), t2 = _mm512_setzero_ps(), t3 = _mm512_setzero_ps();
    long n = 0;
    for (; n < taps - 2; n += 3) {
        t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])));
        t2 = _mm512_add_ps(t2, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n + 1)), _mm512_set1_ps(f[n + 1])));
        t3 = _mm512_add_ps(t3, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n + 2)), _mm512_set1_ps(f[n + 2])));
    }
    for (; n < taps; ++n)
        t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])));
    return _mm512_add_ps(t, _mm512_add_ps(t2, t3));
}

__mmask16 first_lanes(long n) { return n >= 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1); }

}  // namespace

bool separable_filter_avx512(const FilterImage& in, FilterImage& out, FilterImage& scratch, const float* row_filter,
                             long row_taps, const float* col_filter, long col_taps, bool add_to) {
    if (!has_avx512()) return false;
    const long first_row = col_taps / 2, first_col = row_taps / 2;
    const long last_row = in.rows - (col_taps - 1) / 2, last_col = in.cols - (row_taps - 1) / 2;
    // dlib's 8-wide loop runs while c < last_col - 7: the columns [first_col, vector_end).
    long vector_end = first_col;
    while (vector_end < last_col - 7) vector_end += 8;
    for (long r = 0; r < in.rows; ++r) {
        const float* src = in.row(r);
        float* dst = scratch.row(r);
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            const __m512 t = three_sums(row_filter, row_taps, lanes, [&](long n) { return src + c - first_col + n; });
            _mm512_mask_storeu_ps(dst + c, lanes, t);
        }
        for (long c = vector_end; c < last_col; ++c) {
            float t = 0;
            for (long n = 0; n < row_taps; ++n) t += src[c - first_col + n] * row_filter[n];
            dst[c] = t;
        }
    }
    for (long r = first_row; r < last_row; ++r) {
        float* dst = out.row(r);
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            __m512 t =
                three_sums(col_filter, col_taps, lanes, [&](long m) { return scratch.row(r - first_row + m) + c; });
            if (add_to) t = _mm512_add_ps(t, _mm512_maskz_loadu_ps(lanes, dst + c));
            _mm512_mask_storeu_ps(dst + c, lanes, t);
        }
        for (long c = vector_end; c < last_col; ++c) {
            float t = 0;
            for (long m = 0; m < col_taps; ++m) t += scratch.row(r - first_row + m)[c] * col_filter[m];
            if (add_to) {
                dst[c] += t;
            } else {
                dst[c] = t;
            }
        }
    }
    return true;
}

}  // namespace gestrel::face::detail
