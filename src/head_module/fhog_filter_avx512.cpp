// dlib's separable float filter (float_spatially_filter_image_separable) 16 columns at a time with
// AVX-512, each column's sums as dlib makes them: the columns of its 8-wide loop with its three partial
// sums (taps n, n + 1, n + 2 in turn, then the rest into the first, then first + (second + third)), the
// columns after them with one sum (16 columns at a time as well); no fused multiply-add.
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

// One output vector of the columns with three partial sums: `at(n)` points at tap n's 16 inputs. `Taps`
// fixes the number of taps at compile time (0: `taps`).
template <long Taps, typename At>
__m512 three_sums(const float* f, long taps, __mmask16 lanes, At at) {
    const long count = Taps > 0 ? Taps : taps;
    __m512 t = _mm512_setzero_ps(), t2 = _mm512_setzero_ps(), t3 = _mm512_setzero_ps();
    long n = 0;
    for (; n < count - 2; n += 3) {
        t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])));
        t2 = _mm512_add_ps(t2, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n + 1)), _mm512_set1_ps(f[n + 1])));
        t3 = _mm512_add_ps(t3, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n + 2)), _mm512_set1_ps(f[n + 2])));
    }
    for (; n < count; ++n)
        t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])));
    return _mm512_add_ps(t, _mm512_add_ps(t2, t3));
}

// One output vector of the columns with one sum (dlib's one-column loop), the taps in turn.
template <long Taps, typename At>
__m512 one_sum(const float* f, long taps, __mmask16 lanes, At at) {
    const long count = Taps > 0 ? Taps : taps;
    __m512 t = _mm512_setzero_ps();
    for (long n = 0; n < count; ++n)
        t = _mm512_add_ps(t, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])));
    return t;
}

__mmask16 first_lanes(long n) { return n >= 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1); }

template <long RowTaps, long ColTaps>
void filter(const FilterImage& in, FilterImage& out, FilterImage& scratch, const float* row_filter, long row_taps,
            const float* col_filter, long col_taps, bool add_to) {
    const long first_row = col_taps / 2, first_col = row_taps / 2;
    const long last_row = in.rows - (col_taps - 1) / 2, last_col = in.cols - (row_taps - 1) / 2;
    // dlib's 8-wide loop runs while c < last_col - 7: the columns [first_col, vector_end); its one-column
    // loop the columns [vector_end, last_col), at most 7, here one masked vector.
    long vector_end = first_col;
    while (vector_end < last_col - 7) vector_end += 8;
    const __mmask16 rest = last_col > vector_end ? first_lanes(last_col - vector_end) : __mmask16(0);
    for (long r = 0; r < in.rows; ++r) {
        const float* src = in.row(r);
        float* dst = scratch.row(r);
        const auto at = [&](long c) { return [src, c, first_col](long n) { return src + c - first_col + n; }; };
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            _mm512_mask_storeu_ps(dst + c, lanes, three_sums<RowTaps>(row_filter, row_taps, lanes, at(c)));
        }
        if (rest) {
            _mm512_mask_storeu_ps(dst + vector_end, rest, one_sum<RowTaps>(row_filter, row_taps, rest, at(vector_end)));
        }
    }
    for (long r = first_row; r < last_row; ++r) {
        float* dst = out.row(r);
        const float* top = scratch.row(r - first_row);
        const long step = scratch.step;
        const auto at = [&](long c) { return [top, c, step](long m) { return top + m * step + c; }; };
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            __m512 t = three_sums<ColTaps>(col_filter, col_taps, lanes, at(c));
            if (add_to) t = _mm512_add_ps(t, _mm512_maskz_loadu_ps(lanes, dst + c));
            _mm512_mask_storeu_ps(dst + c, lanes, t);
        }
        if (rest) {
            __m512 t = one_sum<ColTaps>(col_filter, col_taps, rest, at(vector_end));
            if (add_to) t = _mm512_add_ps(_mm512_maskz_loadu_ps(rest, dst + vector_end), t);
            _mm512_mask_storeu_ps(dst + vector_end, rest, t);
        }
    }
}

}  // namespace

bool separable_filter_avx512(const FilterImage& in, FilterImage& out, FilterImage& scratch, const float* row_filter,
                             long row_taps, const float* col_filter, long col_taps, bool add_to) {
    if (!has_avx512()) return false;
    // The detector's filters are 10 x 10: their loops unrolled.
    if (row_taps == 10 && col_taps == 10) {
        filter<10, 10>(in, out, scratch, row_filter, row_taps, col_filter, col_taps, add_to);
    } else {
        filter<0, 0>(in, out, scratch, row_filter, row_taps, col_filter, col_taps, add_to);
    }
    return true;
}

}  // namespace gestrel::face::detail
