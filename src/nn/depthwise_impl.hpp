#pragma once
// The body of the depthwise row kernels, compiled once per instruction set (see depthwise_*.cpp):
// `Lanes` channels per vector, filter sizes fixed at compile time for the common 3x3 and 5x5.
#include <cstring>

#include "nn/depthwise_kernel.hpp"

namespace gestrel::nn::detail {
namespace DEPTHWISE_ISA {

// Vector types spelled out per width (GCC drops vector_size on a type that depends on a template
// parameter).
template <int Lanes>
struct Vector;
template <>
struct Vector<4> {
    typedef float type __attribute__((vector_size(16)));
    template <class = void>  // compiled only where used (the portable file has no wide vectors)
    static type splat(float x) {
        return type{x, x, x, x};
    }
};
template <>
struct Vector<8> {
    typedef float type __attribute__((vector_size(32)));
    template <class = void>  // compiled only where used (the portable file has no wide vectors)
    static type splat(float x) {
        return type{x, x, x, x, x, x, x, x};
    }
};
template <>
struct Vector<16> {
    typedef float type __attribute__((vector_size(64)));
    template <class = void>  // compiled only where used (the portable file has no wide vectors)
    static type splat(float x) {
        return type{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
    }
};

template <int Lanes>
struct Depthwise {
    using V = typename Vector<Lanes>::type;
    static_assert(sizeof(V) == Lanes * sizeof(float));

    static inline V load(const float* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static inline void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }

    struct Finish {
        V lo, hi, slope;
        template <bool Slope>
        inline V apply(V acc) const {
            acc = acc < lo ? lo : acc;
            acc = acc > hi ? hi : acc;
            if constexpr (Slope) acc = acc < V{} ? acc * slope : acc;
            return acc;
        }
    };

    // KH, KW, SW: filter size and horizontal stride fixed at compile time with a dilation of one; all
    // three 0 for the general case. Slope: a PRELU follows the clamp.
    template <int KH, int KW, int SW, bool Slope>
    static void rows(const DepthwiseArgs& a, std::size_t row, std::size_t count) {
        constexpr bool fixed = KH > 0;
        const DepthwiseShape& s = a.s;
        const std::size_t kh = fixed ? KH : s.kernel_h, kw = fixed ? KW : s.kernel_w;
        const std::size_t sw = fixed ? SW : s.stride_w, dw = fixed ? 1 : s.dilation_w;
        constexpr std::size_t kMaxRows = 16;  // filter rows kept as pointers
        const std::size_t taps = kh * kw;
        const std::size_t C = s.channels, blocks = C / Lanes;
        const std::size_t block_floats = (taps + 2) * Lanes;
        const std::size_t pl = s.pad_left;
        // Output columns whose whole window lies inside the input row. (No std::min here: a library
        // template instantiated with this file's instruction set could be the copy the linker keeps
        // for every other file.)
        std::size_t ox_lo = (pl + sw - 1) / sw;
        const std::size_t reach = (kw - 1) * dw;
        std::size_t ox_hi = s.in_w - 1 + pl >= reach ? (s.in_w - 1 + pl - reach) / sw + 1 : 0;
        if (ox_lo > s.out_w) ox_lo = s.out_w;
        if (ox_hi < ox_lo) ox_hi = ox_lo;
        if (ox_hi > s.out_w) ox_hi = s.out_w;
        Finish finish{V{} + a.lo, V{} + a.hi, V{}};

        const float* rowp[kMaxRows];
        for (std::size_t r = row; r < row + count; ++r) {
            const std::size_t n = r / s.out_h, oy = r % s.out_h;
            const float* image = a.input + n * s.in_h * s.in_w * C;
            for (std::size_t ky = 0; ky < kh; ++ky) {
                const auto iy = static_cast<std::ptrdiff_t>(oy * s.stride_h + ky * s.dilation_h) -
                                static_cast<std::ptrdiff_t>(s.pad_top);
                rowp[ky] = iy >= 0 && iy < static_cast<std::ptrdiff_t>(s.in_h)
                               ? image + static_cast<std::size_t>(iy) * s.in_w * C
                               : a.zeros;
            }
            float* out_row = a.one_row_out ? a.output : a.output + r * s.out_w * C;
            const std::size_t b_end = a.block_end < blocks ? a.block_end : blocks;
            for (std::size_t b = a.block_begin; b < b_end; ++b) {
                const float* wb = a.weights + b * block_floats;
                const std::size_t c0 = b * Lanes;
                if constexpr (Slope) finish.slope = load(wb + (taps + 1) * Lanes);
                const V bias = load(wb + taps * Lanes);
                if constexpr (fixed) {
                    V w[KH * KW];
                    for (int t = 0; t < KH * KW; ++t) w[t] = load(wb + t * Lanes);
                    // Columns near the edges read zeros for taps outside the row.
                    const auto edge = [&](std::size_t ox) {
                        V acc = bias;
                        for (int kx = 0; kx < KW; ++kx) {
                            const auto ix = static_cast<std::ptrdiff_t>(ox * SW + static_cast<std::size_t>(kx)) -
                                            static_cast<std::ptrdiff_t>(pl);
                            const bool inside = ix >= 0 && ix < static_cast<std::ptrdiff_t>(s.in_w);
                            const std::size_t off = inside ? static_cast<std::size_t>(ix) * C + c0 : c0;
                            for (int ky = 0; ky < KH; ++ky)
                                acc += load((inside ? rowp[ky] : a.zeros) + off) * w[ky * KW + kx];
                        }
                        store(out_row + ox * C + c0, finish.template apply<Slope>(acc));
                    };
                    for (std::size_t ox = 0; ox < ox_lo; ++ox) edge(ox);
                    constexpr std::size_t step = SW;
                    std::size_t ox = ox_lo;
                    // Four outputs at a time share the filter taps held in registers; with a stride of
                    // one, neighbouring outputs also share the input vectors loaded.
                    for (; ox + 4 <= ox_hi; ox += 4) {
                        V acc0 = bias, acc1 = bias, acc2 = bias, acc3 = bias;
                        const std::size_t ix0 = ox * SW - pl;
                        for (int ky = 0; ky < KH; ++ky) {
                            const float* p = rowp[ky] + ix0 * C + c0;
                            V x[KW + 3 * SW];
                            for (std::size_t k = 0; k < KW + 3 * step; ++k) x[k] = load(p + k * C);
                            for (int kx = 0; kx < KW; ++kx) {
                                const V wv = w[ky * KW + kx];
                                acc0 += x[kx] * wv;
                                acc1 += x[kx + step] * wv;
                                acc2 += x[kx + 2 * step] * wv;
                                acc3 += x[kx + 3 * step] * wv;
                            }
                        }
                        float* o = out_row + ox * C + c0;
                        store(o, finish.template apply<Slope>(acc0));
                        store(o + C, finish.template apply<Slope>(acc1));
                        store(o + 2 * C, finish.template apply<Slope>(acc2));
                        store(o + 3 * C, finish.template apply<Slope>(acc3));
                    }
                    for (; ox < ox_hi; ++ox) {
                        V acc = bias;
                        const std::size_t ix0 = ox * SW - pl;
                        for (int ky = 0; ky < KH; ++ky) {
                            const float* p = rowp[ky] + ix0 * C + c0;
                            for (int kx = 0; kx < KW; ++kx)
                                acc += load(p + static_cast<std::size_t>(kx) * C) * w[ky * KW + kx];
                        }
                        store(out_row + ox * C + c0, finish.template apply<Slope>(acc));
                    }
                    for (std::size_t ox2 = ox_hi; ox2 < s.out_w; ++ox2) edge(ox2);
                } else {
                    for (std::size_t ox = 0; ox < s.out_w; ++ox) {
                        V acc = bias;
                        for (std::size_t ky = 0; ky < kh; ++ky)
                            for (std::size_t kx = 0; kx < kw; ++kx) {
                                const auto ix =
                                    static_cast<std::ptrdiff_t>(ox * sw + kx * dw) - static_cast<std::ptrdiff_t>(pl);
                                if (ix < 0 || ix >= static_cast<std::ptrdiff_t>(s.in_w)) continue;
                                acc += load(rowp[ky] + static_cast<std::size_t>(ix) * C + c0) *
                                       load(wb + (ky * kw + kx) * Lanes);
                            }
                        store(out_row + ox * C + c0, finish.template apply<Slope>(acc));
                    }
                }
            }
        }
    }

    template <bool Slope>
    static DepthwiseRows pick_slope(const DepthwiseShape& s) {
        if (s.dilation_h == 1 && s.dilation_w == 1) {
            if (s.kernel_h == 3 && s.kernel_w == 3 && s.stride_w == 1) return &rows<3, 3, 1, Slope>;
            if (s.kernel_h == 3 && s.kernel_w == 3 && s.stride_w == 2) return &rows<3, 3, 2, Slope>;
            if (s.kernel_h == 5 && s.kernel_w == 5 && s.stride_w == 1) return &rows<5, 5, 1, Slope>;
            if (s.kernel_h == 5 && s.kernel_w == 5 && s.stride_w == 2) return &rows<5, 5, 2, Slope>;
        }
        return &rows<0, 0, 0, Slope>;
    }
    static DepthwiseRows pick(const DepthwiseShape& s, bool slope) {
        return slope ? pick_slope<true>(s) : pick_slope<false>(s);
    }
};

}  // namespace DEPTHWISE_ISA
}  // namespace gestrel::nn::detail
