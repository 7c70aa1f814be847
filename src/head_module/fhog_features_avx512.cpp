// dlib's HOG features of a grey image with AVX-512, float for float: the gradients, orientations and
// bilinear votes 16 pixels at a time (the columns of dlib's 8-wide loop with its weights, the columns
// after them with those of its one-pixel loop); the votes added to the cell histograms one pixel after
// another in the image's order, as dlib adds them; then the cells' energies and features 16 cells at a
// time, each of dlib's four-block vectors one register per block. No fused multiply-add.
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

// The unit vectors of the 9 unsigned orientations, as dlib rounds them to floats.
constexpr float kDirX[9] = {1.0000f, 0.9397f, 0.7660f, 0.500f, 0.1736f, -0.1736f, -0.5000f, -0.7660f, -0.9397f};
constexpr float kDirY[9] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f, 0.9848f, 0.8660f, 0.6428f, 0.3420f};

__m512 widen(__mmask16 lanes, const unsigned char* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, p)));
}

}  // namespace

bool fhog_avx512(const GreyView& img, int cell, int cells_nr, int cells_nc, float* const* planes, long plane_step,
                 float* scratch, std::int32_t* scratch_ints) {
    if (!kernels_avx512()) return false;
    const long cells_rows = static_cast<long>(cells_nr) * cell, cells_cols = static_cast<long>(cells_nc) * cell;
    const int visible_nr = static_cast<int>(cells_rows < img.rows ? cells_rows : img.rows) - 1;
    const int visible_nc = static_cast<int>(cells_cols < img.cols ? cells_cols : img.cols) - 1;

    // 18 histogram planes of (cells_nr + 2) x (cells_nc + 2) cells (a cell of border all round).
    const long hw = cells_nc + 2;
    const long hplane = (cells_nr + 2) * hw;
    float* const hist = scratch;
    for (long i = 0; i < 18 * hplane; ++i) hist[i] = 0.f;
    float* const norm = hist + 18 * hplane;
    const long width = img.cols + 16;
    struct {
        float *fx0, *fx1, *v, *w11, *w01, *w10, *w00;
        std::int32_t *col, *ori;
    } s;
    float* f = norm + cells_nr * cells_nc + 16;
    float** const arrays[] = {&s.fx0, &s.fx1, &s.v, &s.w11, &s.w01, &s.w10, &s.w00};
    for (float** a : arrays) {
        *a = f;
        f += width;
    }
    s.col = scratch_ints;
    s.ori = scratch_ints + width;

    // Each column's votes: its left cell's histogram column and the weights of the left and right cells.
    // dlib's 8-wide loop covers the columns [1, vector_end); its one-pixel loop the rest.
    int vector_end = 1;
    while (vector_end < visible_nc - 7) vector_end += 8;
    for (int x = 1; x < visible_nc; ++x) {
        if (x < vector_end) {
            const float xp = (static_cast<float>(x) + 0.5f) / static_cast<float>(cell) + 0.5f;
            const std::int32_t ixp = static_cast<std::int32_t>(xp);
            s.fx0[x] = xp - static_cast<float>(ixp);
            s.fx1[x] = 1.0f - s.fx0[x];
            s.col[x] = ixp;
        } else {
            const float xp = static_cast<float>((static_cast<double>(x) + 0.5) / static_cast<double>(cell) - 0.5);
            const int ixp = static_cast<int>(std::floor(xp));
            s.fx0[x] = xp - static_cast<float>(ixp);
            s.fx1[x] = static_cast<float>(1.0 - static_cast<double>(s.fx0[x]));
            s.col[x] = ixp + 1;
        }
    }

    for (int y = 1; y < visible_nr; ++y) {
        const float yp = static_cast<float>(
            (static_cast<double>(static_cast<float>(y)) + 0.5) / static_cast<double>(static_cast<float>(cell)) - 0.5);
        const int iyp = static_cast<int>(std::floor(yp));
        const float vy0 = yp - static_cast<float>(iyp);
        const float vy1 = static_cast<float>(1.0 - static_cast<double>(vy0));
        const unsigned char* up = img.data + (y - 1) * img.step;
        const unsigned char* mid = img.data + y * img.step;
        const unsigned char* down = img.data + (y + 1) * img.step;
        const __m512 vy0s = _mm512_set1_ps(vy0), vy1s = _mm512_set1_ps(vy1);
        for (int x = 1; x < visible_nc; x += 16) {
            const __mmask16 lanes = first_lanes(visible_nc - x);
            const __m512 gx = _mm512_sub_ps(widen(lanes, mid + x + 1), widen(lanes, mid + x - 1));
            const __m512 gy = _mm512_sub_ps(widen(lanes, down + x), widen(lanes, up + x));
            const __m512 v = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(gx, gx), _mm512_mul_ps(gy, gy)));
            // The orientation whose direction (or its opposite) has the largest dot product, the first on ties.
            __m512 best = _mm512_setzero_ps();
            __m512i best_o = _mm512_setzero_si512();
            for (int o = 0; o < 9; ++o) {
                const __m512 dot = _mm512_add_ps(_mm512_mul_ps(gx, _mm512_set1_ps(kDirX[o])),
                                                 _mm512_mul_ps(gy, _mm512_set1_ps(kDirY[o])));
                __mmask16 k = _mm512_cmp_ps_mask(dot, best, _CMP_GT_OQ);
                best = _mm512_mask_mov_ps(best, k, dot);
                best_o = _mm512_mask_mov_epi32(best_o, k, _mm512_set1_epi32(o));
                const __m512 neg = _mm512_mul_ps(dot, _mm512_set1_ps(-1.f));
                k = _mm512_cmp_ps_mask(neg, best, _CMP_GT_OQ);
                best = _mm512_mask_mov_ps(best, k, neg);
                best_o = _mm512_mask_mov_epi32(best_o, k, _mm512_set1_epi32(o + 9));
            }
            _mm512_mask_storeu_epi32(s.ori + x, lanes, best_o);
            _mm512_mask_storeu_ps(s.v + x, lanes, v);
            const __m512 a1 = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, s.fx1 + x), v);
            const __m512 a0 = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, s.fx0 + x), v);
            _mm512_mask_storeu_ps(s.w11 + x, lanes, _mm512_mul_ps(vy1s, a1));
            _mm512_mask_storeu_ps(s.w01 + x, lanes, _mm512_mul_ps(vy0s, a1));
            _mm512_mask_storeu_ps(s.w10 + x, lanes, _mm512_mul_ps(vy1s, a0));
            _mm512_mask_storeu_ps(s.w00 + x, lanes, _mm512_mul_ps(vy0s, a0));
        }
        // The one-pixel loop's weights: the fractions multiplied first, then the magnitude.
        for (int x = vector_end; x < visible_nc; ++x) {
            s.w11[x] = vy1 * s.fx1[x] * s.v[x];
            s.w01[x] = vy0 * s.fx1[x] * s.v[x];
            s.w10[x] = vy1 * s.fx0[x] * s.v[x];
            s.w00[x] = vy0 * s.fx0[x] * s.v[x];
        }
        float* const row = hist + (iyp + 1) * hw;
        for (int x = 1; x < visible_nc; ++x) {
            float* b = row + s.ori[x] * hplane + s.col[x];
            b[0] += s.w11[x];
            b[hw] += s.w01[x];
            b[1] += s.w10[x];
            b[hw + 1] += s.w00[x];
        }
    }

    // Each cell's energy: the squares of its 9 unsigned orientations' sums, added in turn.
    const long nw = cells_nc;
    for (int r = 0; r < cells_nr; ++r) {
        for (int c = 0; c < cells_nc; c += 16) {
            const __mmask16 lanes = first_lanes(cells_nc - c);
            const float* h = hist + (r + 1) * hw + c + 1;
            __m512 e = _mm512_setzero_ps();
            for (int o = 0; o < 9; ++o) {
                const __m512 sum = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, h + o * hplane),
                                                 _mm512_maskz_loadu_ps(lanes, h + (o + 9) * hplane));
                e = _mm512_add_ps(e, _mm512_mul_ps(sum, sum));
            }
            _mm512_mask_storeu_ps(norm + r * nw + c, lanes, e);
        }
    }

    // The features of the cells not on the border: each of the four blocks around a cell normalises its
    // histogram, the 18 signed and 9 unsigned orientations summed over the blocks, the 4 texture
    // features summed over the orientations.
    const int hog_nr = cells_nr - 2, hog_nc = cells_nc - 2;
    const __m512 eps = _mm512_set1_ps(0.0001f);
    const __m512 fifth = _mm512_set1_ps(0.2f), tenth = _mm512_set1_ps(0.1f);
    const __m512 texture_scale = _mm512_set1_ps(static_cast<float>(2 * 0.2357));
    for (int y = 0; y < hog_nr; ++y) {
        for (int x = 0; x < hog_nc; x += 16) {
            const __mmask16 lanes = first_lanes(hog_nc - x);
            const auto at = [&](int r, int c) { return _mm512_maskz_loadu_ps(lanes, norm + r * nw + c); };
            // The blocks' top-left cells, in dlib's lane order.
            const int block_r[4] = {y + 1, y, y + 1, y}, block_c[4] = {x + 1, x + 1, x, x};
            __m512 nn[4], n[4], t[4];
            for (int k = 0; k < 4; ++k) {
                const int r = block_r[k], c = block_c[k];
                const __m512 sum = _mm512_add_ps(
                    _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(at(r, c), at(r, c + 1)), at(r + 1, c)), at(r + 1, c + 1)),
                    eps);
                nn[k] = _mm512_mul_ps(fifth, _mm512_sqrt_ps(sum));
                n[k] = _mm512_div_ps(tenth, nn[k]);
                t[k] = _mm512_setzero_ps();
            }
            const float* h = hist + (y + 2) * hw + x + 2;
            const long out = y * plane_step + x;
            for (int o = 0; o < 18; o += 3) {
                __m512 hk[3][4];
                for (int i = 0; i < 3; ++i) {
                    const __m512 value = _mm512_maskz_loadu_ps(lanes, h + (o + i) * hplane);
                    for (int k = 0; k < 4; ++k) hk[i][k] = _mm512_mul_ps(_mm512_min_ps(value, nn[k]), n[k]);
                    _mm512_mask_storeu_ps(
                        planes[o + i] + out, lanes,
                        _mm512_add_ps(_mm512_add_ps(hk[i][0], hk[i][2]), _mm512_add_ps(hk[i][1], hk[i][3])));
                }
                for (int k = 0; k < 4; ++k)
                    t[k] = _mm512_add_ps(t[k], _mm512_add_ps(_mm512_add_ps(hk[0][k], hk[1][k]), hk[2][k]));
            }
            for (int o = 0; o < 9; ++o) {
                const __m512 value = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, h + o * hplane),
                                                   _mm512_maskz_loadu_ps(lanes, h + (o + 9) * hplane));
                __m512 hk[4];
                for (int k = 0; k < 4; ++k) hk[k] = _mm512_mul_ps(_mm512_min_ps(value, nn[k]), n[k]);
                _mm512_mask_storeu_ps(planes[18 + o] + out, lanes,
                                      _mm512_add_ps(_mm512_add_ps(hk[0], hk[2]), _mm512_add_ps(hk[1], hk[3])));
            }
            for (int k = 0; k < 4; ++k)
                _mm512_mask_storeu_ps(planes[27 + k] + out, lanes, _mm512_mul_ps(t[k], texture_scale));
        }
    }
    return true;
}

}  // namespace gestrel::face::detail
