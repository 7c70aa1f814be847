// dlib's HOG features of a grey image in plain loops that the compiler vectorises for AVX2, float for
// float: each loop runs over pixels or cells that do not depend on each other, with the operations of
// dlib's sums in dlib's order (a vectorised loop computes each element as the loop says; nothing is
// reordered or fused), the votes added to the cell histograms in the image's order as dlib adds them.
#include <cmath>
#include <cstdint>

#include "head_module/fhog_kernel.hpp"

namespace gestrel::face::detail {

namespace {

// The unit vectors of the 9 unsigned orientations, as dlib rounds them to floats.
constexpr float kDirX[9] = {1.0000f, 0.9397f, 0.7660f, 0.500f, 0.1736f, -0.1736f, -0.5000f, -0.7660f, -0.9397f};
constexpr float kDirY[9] = {0.0000f, 0.3420f, 0.6428f, 0.8660f, 0.9848f, 0.9848f, 0.8660f, 0.6428f, 0.3420f};

// As _mm_min_ps: the second when neither is smaller.
inline float min_ps(float a, float b) { return a < b ? a : b; }

}  // namespace

// Works in three passes over shared scratch: pixels vote into 18 orientation planes, the planes
// give one energy per cell, and the energies normalise the votes into 31 feature planes. The
// caller sizes both scratch arrays and passes plane pointers already moved past the padding;
// plane_step counts floats, not bytes.
bool fhog_avx2(const GreyView& img, int cell, int cells_nr, int cells_nc, float* const* planes, long plane_step,
               float* scratch, std::int32_t* scratch_ints) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!avx2) return false;
    const long cells_rows = static_cast<long>(cells_nr) * cell, cells_cols = static_cast<long>(cells_nc) * cell;
    // Rounding can put the last cell past the image, so the smaller extent counts. The extra 1
    // keeps the y + 1 and x + 1 neighbours inside: 100 rows with cell 8 make 104 cell rows,
    // visible_nr is 99, and the last y, 98, reads row 99.
    const int visible_nr = static_cast<int>(cells_rows < img.rows ? cells_rows : img.rows) - 1;
    const int visible_nc = static_cast<int>(cells_cols < img.cols ? cells_cols : img.cols) - 1;

    // The AVX-512 kernel's scratch layout.
    const long hw = cells_nc + 2;
    const long hplane = (cells_nr + 2) * hw;
    float* const hist = scratch;
    // Votes are added to what is there, and scratch may still hold an earlier image's sums.
    for (long i = 0; i < 18 * hplane; ++i) hist[i] = 0.f;
    float* const norm = hist + 18 * hplane;
    const long width = img.cols + 16;
    // Arrays apart from each other.
    float* __restrict const fx0 = norm + cells_nr * cells_nc + 16;
    float* __restrict const fx1 = fx0 + width;
    float* __restrict const v = fx1 + width;
    float* __restrict const w11 = v + width;
    float* __restrict const w01 = w11 + width;
    float* __restrict const w10 = w01 + width;
    float* __restrict const w00 = w10 + width;
    std::int32_t* __restrict const col = scratch_ints;
    std::int32_t* __restrict const ori = scratch_ints + width;

    // Ends the 8-wide range at the last full group: visible_nc 99 gives vector_end 97, leaving
    // columns 97 and 98 to the one-pixel formula. Below 10 visible columns the range is empty.
    int vector_end = 1;
    while (vector_end < visible_nc - 7) vector_end += 8;
    for (int x = 1; x < visible_nc; ++x) {
        if (x < vector_end) {
            // Both branches mean the same position but round differently, so they must stay apart.
            // For cell 8 and x = 10, this one gives xp 1.8125, the other 0.8125; both store col 1,
            // fx0 0.8125 (right cell's share) and fx1 0.1875 (left cell's share).
            const float xp = (static_cast<float>(x) + 0.5f) / static_cast<float>(cell) + 0.5f;
            const std::int32_t ixp = static_cast<std::int32_t>(xp);
            fx0[x] = xp - static_cast<float>(ixp);
            fx1[x] = 1.0f - fx0[x];
            col[x] = ixp;
        } else {
            const float xp = static_cast<float>((static_cast<double>(x) + 0.5) / static_cast<double>(cell) - 0.5);
            const int ixp = static_cast<int>(std::floor(xp));
            fx0[x] = xp - static_cast<float>(ixp);
            fx1[x] = static_cast<float>(1.0 - static_cast<double>(fx0[x]));
            col[x] = ixp + 1;
        }
    }

    for (int y = 1; y < visible_nr; ++y) {
        const float yp = static_cast<float>(
            (static_cast<double>(static_cast<float>(y)) + 0.5) / static_cast<double>(static_cast<float>(cell)) - 0.5);
        // Needs floor, not truncation: y = 1 with cell 8 gives yp -0.3125 and iyp -1, which the +
        // 1 below turns into the top border row.
        const int iyp = static_cast<int>(std::floor(yp));
        const float vy0 = yp - static_cast<float>(iyp);
        const float vy1 = static_cast<float>(1.0 - static_cast<double>(vy0));
        const unsigned char* up = img.data + (y - 1) * img.step;
        const unsigned char* mid = img.data + y * img.step;
        const unsigned char* down = img.data + (y + 1) * img.step;
        for (int x = 1; x < visible_nc; ++x) {
            const float gx = static_cast<float>(static_cast<int>(mid[x + 1]) - static_cast<int>(mid[x - 1]));
            const float gy = static_cast<float>(static_cast<int>(down[x]) - static_cast<int>(up[x]));
            const float length = std::sqrt(gx * gx + gy * gy);
            float best = 0.f;
            // A flat pixel keeps orientation 0 and votes with length 0. The strict comparisons
            // keep the first of equals: gx 0, gy 10 scores 9.848 for both 4 and 5, and 4 stays.
            std::int32_t best_o = 0;
#pragma GCC unroll 9
            for (int o = 0; o < 9; ++o) {
                const float dot = gx * kDirX[o] + gy * kDirY[o];
                // The index must be chosen before best is raised, since both lines compare with
                // the old best.
                best_o = dot > best ? o : best_o;
                best = dot > best ? dot : best;
                const float neg = dot * -1.f;
                best_o = neg > best ? o + 9 : best_o;
                best = neg > best ? neg : best;
            }
            ori[x] = best_o;
            v[x] = length;
        }
        // The 8-wide loop's weights (the magnitude first), then the one-pixel loop's.
        for (int x = 1; x < vector_end; ++x) {
            const float a1 = fx1[x] * v[x], a0 = fx0[x] * v[x];
            w11[x] = vy1 * a1;
            w01[x] = vy0 * a1;
            w10[x] = vy1 * a0;
            w00[x] = vy0 * a0;
        }
        // Float products depend on grouping, so folding this loop into the one above could change
        // the last bit.
        for (int x = vector_end; x < visible_nc; ++x) {
            w11[x] = vy1 * fx1[x] * v[x];
            w01[x] = vy0 * fx1[x] * v[x];
            w10[x] = vy1 * fx0[x] * v[x];
            w00[x] = vy0 * fx0[x] * v[x];
        }
        float* const row = hist + (iyp + 1) * hw;
        for (int x = 1; x < visible_nc; ++x) {
            // The four weights share out the pixel's length over two rows and two columns of
            // cells. With both fractions 0.8125, the shares are about 0.035, 0.152, 0.152 and
            // 0.660, which add up to 1. Neighbouring pixels often hit the same cell, so these
            // additions depend on each other and their order affects the rounding.
            float* b = row + ori[x] * hplane + col[x];
            b[0] += w11[x];
            b[hw] += w01[x];
            b[1] += w10[x];
            b[hw + 1] += w00[x];
        }
    }

    const long nw = cells_nc;
    for (int r = 0; r < cells_nr; ++r) {
        float* e = norm + r * nw;
        // Skips the histogram's border ring; norm has entries for real cells only.
        const float* h = hist + (r + 1) * hw + 1;
        for (int c = 0; c < cells_nc; ++c) e[c] = 0.f;
        for (int o = 0; o < 9; ++o) {
            const float* a = h + o * hplane;
            const float* b = h + (o + 9) * hplane;
            for (int c = 0; c < cells_nc; ++c) {
                // Opposite directions are joined before squaring: votes of 3 and 4 add 49 to the
                // energy, not 25.
                const float sum = a[c] + b[c];
                e[c] += sum * sum;
            }
        }
    }

    // Per feature row: the four blocks' normalisers of each cell, then each orientation's features.
    const int hog_nr = cells_nr - 2, hog_nc = cells_nc - 2;
    float* const nn = w00 + width;  // 4 x hog_nc: the four blocks' clamps, then their scales, then the textures
    float* const n = nn + 4 * static_cast<long>(hog_nc);
    float* const t = n + 4 * static_cast<long>(hog_nc);
    const float eps = 0.0001f;
    const float texture_scale = static_cast<float>(2 * 0.2357);
    for (int y = 0; y < hog_nr; ++y) {
        // Feature (y, x) describes cell (y + 1, x + 1), and these are the top-left corners of the
        // four 2 x 2 blocks containing it. The order matters for the grouped sums below.
        const int block_r[4] = {y + 1, y, y + 1, y}, block_dc[4] = {1, 1, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const float* top = norm + block_r[k] * nw + block_dc[k];
            const float* bottom = top + nw;
            float* nk = nn + k * hog_nc;
            float* sk = n + k * hog_nc;
            float* tk = t + k * hog_nc;
            for (int x = 0; x < hog_nc; ++x) {
                // eps keeps the division below finite: an empty block gives a sum of 0.0001, a
                // clamp of 0.002 and a scale of 50.
                const float sum = top[x] + top[x + 1] + bottom[x] + bottom[x + 1] + eps;
                nk[x] = 0.2f * std::sqrt(sum);
                // Clamp times scale is 0.1, so one block adds at most about 0.1 to a feature,
                // however strong the gradient.
                sk[x] = 0.1f / nk[x];
                tk[x] = 0.f;
            }
        }
        // One step for the border ring and one for the outer cells, which have no features, in
        // each direction.
        const float* h = hist + (y + 2) * hw + 2;
        const long out = y * plane_step;
        // Goes in threes because the texture sums add three orientations together before adding
        // them to the running total.
        for (int o = 0; o < 18; o += 3) {
            const float* h0 = h + o * hplane;
            const float* h1 = h0 + hplane;
            const float* h2 = h1 + hplane;
            float* p0 = planes[o] + out;
            float* p1 = planes[o + 1] + out;
            float* p2 = planes[o + 2] + out;
            for (int x = 0; x < hog_nc; ++x) {
                float q[3][4];
                for (int k = 0; k < 4; ++k) {
                    const float clamp = nn[k * hog_nc + x], scale = n[k * hog_nc + x];
                    q[0][k] = min_ps(h0[x], clamp) * scale;
                    q[1][k] = min_ps(h1[x], clamp) * scale;
                    q[2][k] = min_ps(h2[x], clamp) * scale;
                }
                p0[x] = (q[0][0] + q[0][2]) + (q[0][1] + q[0][3]);
                p1[x] = (q[1][0] + q[1][2]) + (q[1][1] + q[1][3]);
                p2[x] = (q[2][0] + q[2][2]) + (q[2][1] + q[2][3]);
                for (int k = 0; k < 4; ++k) t[k * hog_nc + x] += (q[0][k] + q[1][k]) + q[2][k];
            }
        }
        for (int o = 0; o < 9; ++o) {
            const float* a = h + o * hplane;
            const float* b = h + (o + 9) * hplane;
            float* p = planes[18 + o] + out;
            for (int x = 0; x < hog_nc; ++x) {
                // The clamp applies to the joined value, so this plane is not the sum of two
                // signed ones: 3 and 4 under a clamp of 5 give 5, not 7.
                const float value = a[x] + b[x];
                float q[4];
                for (int k = 0; k < 4; ++k) q[k] = min_ps(value, nn[k * hog_nc + x]) * n[k * hog_nc + x];
                p[x] = (q[0] + q[2]) + (q[1] + q[3]);
            }
        }
        for (int k = 0; k < 4; ++k) {
            // The last four planes, one per block, follow the 18 signed and 9 unsigned ones. The
            // totals come from the signed loop alone.
            float* p = planes[27 + k] + out;
            for (int x = 0; x < hog_nc; ++x) p[x] = t[k * hog_nc + x] * texture_scale;
        }
    }
    return true;
}

}  // namespace gestrel::face::detail
