// dlib's separable float filter (float_spatially_filter_image_separable) 16 columns at a time with
// AVX-512, each column's sums as dlib makes them: the columns of its 8-wide loop with its three partial
// sums (taps n, n + 1, n + 2 in turn, then the rest into the first, then first + (second + third)), the
// columns after them with one sum; no fused multiply-add.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source of their unmasked forms, which
// it then reports as maybe used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "head_module/fhog_filter.hpp"

namespace gestrel::face::detail {

namespace {

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

// One output vector of the columns with three partial sums: `at(n)` points at tap n's 16 inputs. Only the
// taps [lo, hi) are read: the others read zeros, whose products add nothing (a sum of none is +0, as a
// sum of zeros is), so the floats are the same. Each partial sum takes its taps in dlib's order.
template <typename At>
__m512 three_sums(const float* f, long taps, long lo, long hi, __mmask16 lanes, At at) {
    // dlib's loop takes taps n, n + 1, n + 2 while n < taps - 2: the taps below `grouped`.
    const long grouped = taps > 2 ? (taps - 2 + 2) / 3 * 3 : 0;
    const long end = std::min(hi, grouped);
    const auto term = [&](long n) { return _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, at(n)), _mm512_set1_ps(f[n])); };
    __m512 t = _mm512_setzero_ps(), t2 = _mm512_setzero_ps(), t3 = _mm512_setzero_ps();
    long n = lo - lo % 3;
    if (n < lo && n + 1 >= lo && n + 1 < end) t2 = _mm512_add_ps(t2, term(n + 1));
    if (n < lo && n + 2 >= lo && n + 2 < end) t3 = _mm512_add_ps(t3, term(n + 2));
    if (n < lo) n += 3;
    for (; n + 2 < end; n += 3) {
        t = _mm512_add_ps(t, term(n));
        t2 = _mm512_add_ps(t2, term(n + 1));
        t3 = _mm512_add_ps(t3, term(n + 2));
    }
    if (n < end) t = _mm512_add_ps(t, term(n));
    if (n + 1 < end) t2 = _mm512_add_ps(t2, term(n + 1));
    for (n = std::max(lo, grouped); n < hi; ++n) t = _mm512_add_ps(t, term(n));
    return _mm512_add_ps(t, _mm512_add_ps(t2, t3));
}

// The rows and columns holding every non-zero value of `in`: [r0, r1) x [c0, c1) (empty when all are zero).
struct Extent {
    long r0, r1, c0, c1;
};

Extent non_zero_extent(const FilterImage& in) {
    Extent e{in.rows, 0, in.cols, 0};
    const __m512 zero = _mm512_setzero_ps();
    for (long r = 0; r < in.rows; ++r) {
        const float* row = in.row(r);
        long first = -1, last = -1;
        for (long c = 0; c < in.cols; c += 16) {
            const __mmask16 lanes = in.cols - c >= 16 ? __mmask16(0xffff) : __mmask16((1u << (in.cols - c)) - 1);
            const __mmask16 set =
                _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, row + c), zero, _CMP_NEQ_UQ);
            if (!set) continue;
            if (first < 0) first = c + __builtin_ctz(set);
            last = c + 31 - __builtin_clz(static_cast<unsigned>(set));
        }
        if (first < 0) continue;
        e.r0 = std::min(e.r0, r);
        e.r1 = r + 1;
        e.c0 = std::min(e.c0, first);
        e.c1 = std::max(e.c1, last + 1);
    }
    return e;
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
    // Zeros read add nothing: the rows of the scratch image outside the input's rows with a non-zero value
    // are never read, and each sum reads only the taps that reach non-zero columns or rows.
    const Extent e = non_zero_extent(in);
    for (long r = e.r0; r < e.r1; ++r) {
        const float* src = in.row(r);
        float* dst = scratch.row(r);
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            // Lane k reads input column c - first_col + k + n.
            const long lo = std::max(0L, e.c0 - (c - first_col) - 15), hi = std::min(row_taps, e.c1 - (c - first_col));
            const __m512 t = three_sums(row_filter, row_taps, lo, std::max(lo, hi), lanes,
                                        [&](long n) { return src + c - first_col + n; });
            _mm512_mask_storeu_ps(dst + c, lanes, t);
        }
        for (long c = vector_end; c < last_col; ++c) {
            float t = 0;
            for (long n = std::max(0L, e.c0 - (c - first_col)); n < std::min(row_taps, e.c1 - (c - first_col)); ++n)
                t += src[c - first_col + n] * row_filter[n];
            dst[c] = t;
        }
    }
    for (long r = first_row; r < last_row; ++r) {
        float* dst = out.row(r);
        // Output row r reads scratch row r - first_row + m.
        const long lo = std::max(0L, e.r0 - (r - first_row)),
                   hi = std::max(lo, std::min(col_taps, e.r1 - (r - first_row)));
        for (long c = first_col; c < vector_end; c += 16) {
            const __mmask16 lanes = first_lanes(vector_end - c);
            __m512 t = three_sums(col_filter, col_taps, lo, hi, lanes,
                                  [&](long m) { return scratch.row(r - first_row + m) + c; });
            if (add_to) t = _mm512_add_ps(t, _mm512_maskz_loadu_ps(lanes, dst + c));
            _mm512_mask_storeu_ps(dst + c, lanes, t);
        }
        for (long c = vector_end; c < last_col; ++c) {
            float t = 0;
            for (long m = lo; m < hi; ++m) t += scratch.row(r - first_row + m)[c] * col_filter[m];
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
