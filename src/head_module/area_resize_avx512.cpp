// One source row's sums per output column of the area shrink with AVX-512: 16 columns at a time, each
// column's taps gathered from the row widened to floats, multiplied and added in the taps' order (no
// fused multiply-add), so every sum is the plain loop's.
// GCC 12's AVX-512 intrinsics pass an undefined vector as the merge source of their unmasked forms, which
// it then reports as (maybe) used uninitialised; at -O1 (the sanitizer build) as plainly uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "head_module/area_resize.hpp"

namespace gestrel::face::detail {

bool area_row_avx512(const std::uint8_t* src, int cols, const AreaTaps& taps, float* row, float* sums) {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (!avx512) return false;
    int x = 0;
    for (; x + 16 <= cols; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        _mm512_storeu_ps(row + x, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)));
    }
    for (; x < cols; ++x) row[x] = static_cast<float>(src[x]);
    const int width = taps.width;
    for (int dx = 0; dx < width; dx += 16) {
        const int n = width - dx < 16 ? width - dx : 16;
        const __mmask16 lanes = n == 16 ? __mmask16(0xffff) : __mmask16((1u << n) - 1);
        __m512 b = _mm512_setzero_ps();
        for (int k = 0; k < taps.per_column; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * taps.stride + static_cast<std::size_t>(dx);
            const __m512i index = _mm512_maskz_loadu_epi32(lanes, taps.index.data() + at);
            const __m512 weight = _mm512_maskz_loadu_ps(lanes, taps.weight.data() + at);
            const __m512 value = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, index, row, 4);
            b = _mm512_add_ps(b, _mm512_mul_ps(value, weight));
        }
        _mm512_mask_storeu_ps(sums + dx, lanes, b);
    }
    return true;
}

}  // namespace gestrel::face::detail
