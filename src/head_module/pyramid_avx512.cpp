// dlib's bilinear resize of a grey image (the face detector's pyramid) with AVX-512, byte for byte: the
// columns of its 4-wide loop 16 at a time, their source positions the floats its loop adds up (the same
// for every row, so found once), the weights and sums as it makes them and each sum rounded as it rounds
// it (in double); the columns after them as its one-column loop makes them. No fused multiply-add.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source of their unmasked forms, which
// it then reports as (maybe) used uninitialised; at -O1 (the sanitizer build) as plainly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "head_module/fhog_kernel.hpp"

namespace gestrel::face::detail {

namespace {

__mmask16 first_lanes(long n) { return n >= 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1); }

void widen_row(const unsigned char* src, long cols, float* dst) {
    for (long c = 0; c < cols; c += 16) {
        const __mmask16 lanes = first_lanes(cols - c);
        _mm512_mask_storeu_ps(dst + c, lanes,
                              _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, src + c))));
    }
}

}  // namespace

bool kernels_avx512() {
    static const bool yes =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return yes;
}

bool bilinear_avx512(const GreyView& in, unsigned char* out, long out_rows, long out_cols, long out_step,
                     float* scratch, std::int32_t* scratch_ints) {
    if (!kernels_avx512()) return false;
    const double x_scale = static_cast<double>(in.cols - 1) / static_cast<double>(out_cols - 1 > 1 ? out_cols - 1 : 1);
    const double y_scale = static_cast<double>(in.rows - 1) / static_cast<double>(out_rows - 1 > 1 ? out_rows - 1 : 1);

    // The 4-wide loop's columns: lane l of the group at column c holds the float x of column c + l, each
    // group's the previous group's plus 4 x_scale; it stops at the first group whose last right
    // neighbour is outside the image.
    float* const frac = scratch;
    float* const inv_frac = frac + out_cols + 16;
    float* const top_row = inv_frac + out_cols + 16;
    float* const bottom_row = top_row + in.cols + 16;
    std::int32_t* const left = scratch_ints;
    const double x0 = -4 * x_scale;
    const float step4 = static_cast<float>(4 * x_scale);
    float xs[4] = {static_cast<float>(x0), static_cast<float>(x0 + x_scale), static_cast<float>(x0 + 2 * x_scale),
                   static_cast<float>(x0 + 3 * x_scale)};
    long vector_end = 0;
    for (;; vector_end += 4) {
        std::int32_t l[4];
        for (int i = 0; i < 4; ++i) {
            xs[i] += step4;
            l[i] = static_cast<std::int32_t>(xs[i]);
        }
        if (l[3] + 1 >= in.cols || vector_end + 4 > out_cols) break;
        for (int i = 0; i < 4; ++i) {
            left[vector_end + i] = l[i];
            frac[vector_end + i] = xs[i] - static_cast<float>(l[i]);
            inv_frac[vector_end + i] = 1.f - frac[vector_end + i];
        }
    }

    double y = -y_scale;
    for (long r = 0; r < out_rows; ++r) {
        y += y_scale;
        const long top = static_cast<long>(std::floor(y));
        const long bottom = top + 1 < in.rows - 1 ? top + 1 : in.rows - 1;
        const double tb_frac = y - static_cast<double>(top);
        const unsigned char* top_src = in.data + top * in.step;
        const unsigned char* bottom_src = in.data + bottom * in.step;
        unsigned char* dst = out + r * out_step;
        if (vector_end > 0) {
            widen_row(top_src, in.cols, top_row);
            widen_row(bottom_src, in.cols, bottom_row);
            const __m512 tb = _mm512_set1_ps(static_cast<float>(tb_frac));
            const __m512 inv_tb = _mm512_set1_ps(static_cast<float>(1 - tb_frac));
            const __m512d half = _mm512_set1_pd(0.5);
            for (long c = 0; c < vector_end; c += 16) {
                const __mmask16 lanes = first_lanes(vector_end - c);
                const __m512i l = _mm512_maskz_loadu_epi32(lanes, left + c);
                const __m512i rt = _mm512_add_epi32(l, _mm512_set1_epi32(1));
                const __m512 lr = _mm512_maskz_loadu_ps(lanes, frac + c);
                const __m512 inv_lr = _mm512_maskz_loadu_ps(lanes, inv_frac + c);
                const __m512 zero = _mm512_setzero_ps();
                const __m512 tl = _mm512_mask_i32gather_ps(zero, lanes, l, top_row, 4);
                const __m512 tr = _mm512_mask_i32gather_ps(zero, lanes, rt, top_row, 4);
                const __m512 bl = _mm512_mask_i32gather_ps(zero, lanes, l, bottom_row, 4);
                const __m512 br = _mm512_mask_i32gather_ps(zero, lanes, rt, bottom_row, 4);
                const __m512 sum =
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(inv_tb, inv_lr), tl),
                                                              _mm512_mul_ps(_mm512_mul_ps(inv_tb, lr), tr)),
                                                _mm512_mul_ps(_mm512_mul_ps(tb, inv_lr), bl)),
                                  _mm512_mul_ps(_mm512_mul_ps(tb, lr), br));
                // value + 0.5 in double, truncated.
                const __m256i lo =
                    _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(sum)), half));
                const __m256i hi = _mm512_cvttpd_epi32(_mm512_add_pd(
                    _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sum), 1))), half));
                const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
                _mm_mask_storeu_epi8(dst + c, lanes, _mm512_cvtepi32_epi8(both));
            }
        }
        // The one-column loop: x in double, the sums in float and double as dlib's expression has them,
        // the result clamped and truncated.
        double x = -x_scale + static_cast<double>(vector_end) * x_scale;
        for (long c = vector_end; c < out_cols; ++c) {
            x += x_scale;
            const long l = static_cast<long>(std::floor(x));
            const long rt = l + 1 < in.cols - 1 ? l + 1 : in.cols - 1;
            const float lr_frac = static_cast<float>(x - static_cast<double>(l));
            const float tl = top_src[l], tr = top_src[rt], bl = bottom_src[l], br = bottom_src[rt];
            const float temp = static_cast<float>((1 - tb_frac) * ((1 - lr_frac) * tl + lr_frac * tr) +
                                                  tb_frac * ((1 - lr_frac) * bl + lr_frac * br));
            dst[c] = temp <= 255.f ? (temp >= 0.f ? static_cast<unsigned char>(temp) : 0) : 255;
        }
    }
    return true;
}

}  // namespace gestrel::face::detail
