// The equaliser's rows 64 pixels at a time with AVX-512 (VBMI): over a run of columns that blend the
// same two tiles, each of the four 256-byte tables is looked up for 64 pixels by two two-register byte
// permutes and a blend on the pixel's top bit; then the plain loop's multiplications and additions in
// its order (no fused multiply-add), rounded to nearest even and saturated as cv::saturate_cast does.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source of their unmasked forms, which
// it then reports as (maybe) used uninitialised; at -O1 (the sanitizer build) as plainly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>

#include "head_module/equalise.hpp"

namespace gestrel::face::detail {

namespace {

bool has_avx512_vbmi() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return yes;
}

struct Table {
    __m512i q[4];
    explicit Table(const std::uint8_t* t) {
        for (int i = 0; i < 4; ++i) q[i] = _mm512_loadu_si512(t + 64 * i);
    }
    __m512i operator()(__m512i v, __mmask64 high) const {
        const __m512i lo = _mm512_permutex2var_epi8(q[0], v, q[1]);
        const __m512i hi = _mm512_permutex2var_epi8(q[2], v, q[3]);
        return _mm512_mask_blend_epi8(high, lo, hi);
    }
};

__m512 quarter(__m512i bytes, int q) {
    __m128i part;
    switch (q) {
        case 0: part = _mm512_extracti32x4_epi32(bytes, 0); break;
        case 1: part = _mm512_extracti32x4_epi32(bytes, 1); break;
        case 2: part = _mm512_extracti32x4_epi32(bytes, 2); break;
        default: part = _mm512_extracti32x4_epi32(bytes, 3); break;
    }
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(part));
}

}  // namespace

bool equalise_row_avx512(const std::uint8_t* src, std::uint8_t* dst, int x0, int x1, const std::uint8_t* lut1,
                         const std::uint8_t* lut2, const int* ind1, const int* ind2, const int* run_end,
                         const float* xa, const float* xa1, float ya, float ya1) {
    if (!has_avx512_vbmi()) return false;
    const __m512 wy = _mm512_set1_ps(ya), wy1 = _mm512_set1_ps(ya1);
    const __m512i zero = _mm512_setzero_si512();
    int x = x0;
    while (x < x1) {
        const int end = std::min(run_end[x], x1);
        const Table a(lut1 + ind1[x]), b(lut1 + ind2[x]), c(lut2 + ind1[x]), d(lut2 + ind2[x]);
        for (; x < end; x += 64) {
            const int n = std::min(64, end - x);
            const __mmask64 in = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
            const __m512i v = _mm512_maskz_loadu_epi8(in, src + x);
            const __mmask64 high = _mm512_movepi8_mask(v);
            const __m512i va = a(v, high), vb = b(v, high), vc = c(v, high), vd = d(v, high);
            for (int q = 0; q * 16 < n; ++q) {
                const int m = std::min(16, n - q * 16);
                const __mmask16 lanes = m == 16 ? __mmask16(0xffff) : __mmask16((1u << m) - 1);
                const __m512 w = _mm512_maskz_loadu_ps(lanes, xa + x + q * 16);
                const __m512 w1 = _mm512_maskz_loadu_ps(lanes, xa1 + x + q * 16);
                const __m512 top = _mm512_add_ps(_mm512_mul_ps(quarter(va, q), w1), _mm512_mul_ps(quarter(vb, q), w));
                const __m512 bottom =
                    _mm512_add_ps(_mm512_mul_ps(quarter(vc, q), w1), _mm512_mul_ps(quarter(vd, q), w));
                const __m512 res = _mm512_add_ps(_mm512_mul_ps(top, wy1), _mm512_mul_ps(bottom, wy));
                const __m512i r = _mm512_max_epi32(_mm512_cvtps_epi32(res), zero);
                _mm_mask_storeu_epi8(dst + x + q * 16, lanes, _mm512_cvtusepi32_epi8(r));
            }
        }
        x = end;
    }
    return true;
}

}  // namespace gestrel::face::detail
