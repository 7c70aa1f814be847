// The equaliser's rows eight pixels at a time: the four table values gathered, then the plain loop's
// multiplications and additions in its order (no fused multiply-add), rounded to nearest even and
// saturated as cv::saturate_cast rounds and saturates.
#include <immintrin.h>

#include "head_module/equalise.hpp"

namespace gestrel::face::detail {

namespace {

bool has_avx2() {
    // The processor is asked once, on the first call; later rows only read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

}  // namespace

bool equalise_row_avx2(const std::uint8_t* src, std::uint8_t* dst, int x0, int x1, const std::uint8_t* lut1,
                       const std::uint8_t* lut2, const int* ind1, const int* ind2, const float* xa, const float* xa1,
                       float ya, float ya1) {
    if (!has_avx2()) return false;
    // Each gather fetches four bytes from a byte offset, and the table entry is the lowest of
    // them, so this mask drops the other three. For the last entries of a table those three lie
    // past its end, so the memory behind it must be readable.
    const __m256i bytes = _mm256_set1_epi32(0xff);
    const __m256 wy = _mm256_set1_ps(ya), wy1 = _mm256_set1_ps(ya1);
    const int* t1 = reinterpret_cast<const int*>(lut1);
    const int* t2 = reinterpret_cast<const int*>(lut2);
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + x)));
        // Offsets count bytes, hence the gathers' scale of 1: a column whose table starts at 256
        // and a pixel of 10 read entry 266.
        const __m256i i1 = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ind1 + x)), v);
        const __m256i i2 = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ind2 + x)), v);
        const __m256 a = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_i32gather_epi32(t1, i1, 1), bytes));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_i32gather_epi32(t1, i2, 1), bytes));
        const __m256 c = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_i32gather_epi32(t2, i1, 1), bytes));
        const __m256 d = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_i32gather_epi32(t2, i2, 1), bytes));
        const __m256 w = _mm256_loadu_ps(xa + x), w1 = _mm256_loadu_ps(xa1 + x);
        const __m256 top = _mm256_add_ps(_mm256_mul_ps(a, w1), _mm256_mul_ps(b, w));
        const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(c, w1), _mm256_mul_ps(d, w));
        const __m256 res = _mm256_add_ps(_mm256_mul_ps(top, wy1), _mm256_mul_ps(bottom, wy));
        const __m256i r = _mm256_cvtps_epi32(res);
        // Packing the two 128-bit halves keeps the pixels in column order, where a 256-bit pack
        // would work within each lane. Saturating twice clamps to a byte: 300 becomes 255 and -5
        // becomes 0.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(words, words));
    }
    // The columns left over, fewer than eight: from 0 to 20, the last four.
    for (; x < x1; ++x) {
        const int v = src[x];
        const float res =
            (static_cast<float>(lut1[ind1[x] + v]) * xa1[x] + static_cast<float>(lut1[ind2[x] + v]) * xa[x]) * ya1 +
            (static_cast<float>(lut2[ind1[x] + v]) * xa1[x] + static_cast<float>(lut2[ind2[x] + v]) * xa[x]) * ya;
        // Rounds by the same mode as the vector conversion, so 2.5 gives 2 in both loops; a plain
        // cast would truncate 2.7 to 2.
        const int r = _mm_cvtss_si32(_mm_set_ss(res));
        dst[x] = static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    }
    return true;
}

}  // namespace gestrel::face::detail
