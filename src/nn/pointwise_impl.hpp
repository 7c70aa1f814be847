#pragma once
// The body of the 1x1 convolution kernels, compiled once per instruction set (see pointwise_*.cpp):
// `Lanes` floats per vector, POINTWISE_REGISTERS vector registers.
#include <cstring>

#include "nn/pointwise_kernel.hpp"

namespace gestrel::nn::detail {
namespace POINTWISE_ISA {

// Vector types spelled out per width (GCC drops vector_size on a type that depends on a template
// parameter).
template <int Lanes>
struct Vec;
template <>
struct Vec<2> {
    typedef float type __attribute__((vector_size(8)));
    static type splat(float x) { return type{x, x}; }
};
template <>
struct Vec<4> {
    typedef float type __attribute__((vector_size(16)));
    static type splat(float x) { return type{x, x, x, x}; }
};
template <>
struct Vec<8> {
    typedef float type __attribute__((vector_size(32)));
    template <class = void>  // compiled only where used (the portable file has no wide vectors)
    static type splat(float x) {
        return type{x, x, x, x, x, x, x, x};
    }
};
template <>
struct Vec<16> {
    typedef float type __attribute__((vector_size(64)));
    template <class = void>
    static type splat(float x) {
        return type{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
    }
};

template <class T>
inline T load(const float* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(float* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The clamp bounds of one tile's epilogue as vectors, made from copies of the arguments: the stores
// of the outputs could alias `PointwiseArgs`, which would make the compiler reload them per vector.
template <class T>
struct Bounds {
    T lo, hi, sum_lo, sum_hi;
    explicit Bounds(const PointwiseArgs& g) {
        const float l = g.lo, h = g.hi, sl = g.sum_lo, sh = g.sum_hi;
        lo = T{} + l;
        hi = T{} + h;
        sum_lo = T{} + sl;
        sum_hi = T{} + sh;
    }
};

// Bias clamp, then the residual sum with its clamp; the order of the unfused operators (the PRELU
// after them is the caller's).
template <class T, bool Residual>
inline __attribute__((always_inline)) T finish(const Bounds<T>& b, T v, const float* residual) {
    v = v < b.lo ? b.lo : v;
    v = v > b.hi ? b.hi : v;
    if constexpr (Residual) {
        v += load<T>(residual);
        v = v < b.sum_lo ? b.sum_lo : v;
        v = v > b.sum_hi ? b.sum_hi : v;
    }
    return v;
}

// The low half of a vector.
inline Vec<2>::type low_half(Vec<4>::type v) { return __builtin_shufflevector(v, v, 0, 1); }
template <class = void>
inline Vec<4>::type low_half(Vec<8>::type v) {
    return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
template <class = void>
inline Vec<8>::type low_half(Vec<16>::type v) {
    return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}

template <int Lanes>
struct Pointwise {
    static constexpr int HL = Lanes / 2;
    using V = typename Vec<Lanes>::type;
    using H = typename Vec<HL>::type;

    // Pixels per tile for blocks of `w` vectors: as many accumulators as the registers hold beside
    // the weights and the broadcast value, and no more than eight pixels (one address each).
    static constexpr int tile_rows(int w) {
        const int r = (POINTWISE_REGISTERS - w - 1) / w;
        return r > 8 ? 8 : r < 1 ? 1 : r;
    }

    // MR pixels by NV full vectors and NH (0 or 1) half vectors of output channels. The packed
    // weights keep a whole vector for the half one, so every row of them starts on a vector.
    template <int NV, int NH, int MR>
    static inline __attribute__((always_inline)) void tile(const PointwiseArgs& g, const float* w, const float* a,
                                                           float* out, const float* residual) {
        constexpr int W = (NV + NH) * Lanes;
        const std::size_t K = g.k;
        V acc[MR][NV > 0 ? NV : 1];
        [[maybe_unused]] H acch[MR];
        const float* bias = w + K * W;
        for (int j = 0; j < NV; ++j) {
            const V b = load<V>(bias + j * Lanes);
            for (int r = 0; r < MR; ++r) acc[r][j] = b;
        }
        if constexpr (NH > 0) {
            const H b = load<H>(bias + NV * Lanes);
            for (int r = 0; r < MR; ++r) acch[r] = b;
        }
        const float* ap[MR];
        for (int r = 0; r < MR; ++r) ap[r] = a + static_cast<std::size_t>(r) * K;
        for (std::size_t k = 0; k < K; ++k) {
            const float* wk = w + k * W;
            V wv[NV > 0 ? NV : 1];
            for (int j = 0; j < NV; ++j) wv[j] = load<V>(wk + j * Lanes);
            [[maybe_unused]] H wh{};
            if constexpr (NH > 0) wh = load<H>(wk + NV * Lanes);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                const float x = ap[r][k];
                if constexpr (NV > 0) {
                    const V xv = Vec<Lanes>::splat(x);
                    for (int j = 0; j < NV; ++j) acc[r][j] += xv * wv[j];
                    // The half vector takes the low half of the same broadcast (measured on the
                    // first-layer kernel: 20 % faster than a second broadcast).
                    if constexpr (NH > 0) acch[r] += low_half(xv) * wh;
                } else if constexpr (NH > 0) {
                    acch[r] += Vec<HL>::splat(x) * wh;
                }
            }
        }
        // Each case of the epilogue apart, so the accumulators stay in registers through it.
        if (residual) {
            if (g.slope)
                write<NV, NH, MR, true, true>(g, acc, acch, bias + W, out, residual);
            else
                write<NV, NH, MR, true, false>(g, acc, acch, bias + W, out, residual);
        } else {
            if (g.slope)
                write<NV, NH, MR, false, true>(g, acc, acch, bias + W, out, residual);
            else
                write<NV, NH, MR, false, false>(g, acc, acch, bias + W, out, residual);
        }
    }

    template <int NV, int NH, int MR, bool Residual, bool Slope>
    static inline __attribute__((always_inline)) void write(const PointwiseArgs& g, const V (&acc)[MR][NV > 0 ? NV : 1],
                                                            const H (&acch)[MR], const float* slope, float* out,
                                                            const float* residual) {
        const std::size_t N = g.n;
        const Bounds<V> bv(g);
        [[maybe_unused]] const Bounds<H> bh(g);
        // Slopes are the same for every pixel: loaded once per vector.
        V sv[NV > 0 ? NV : 1];
        [[maybe_unused]] H sh{};
        if constexpr (Slope) {
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) sv[j] = load<V>(slope + j * Lanes);
            if constexpr (NH > 0) sh = load<H>(slope + NV * Lanes);
        }
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            float* o = out + static_cast<std::size_t>(r) * N;
            const float* res = Residual ? residual + static_cast<std::size_t>(r) * N : nullptr;
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) {
                V v = finish<V, Residual>(bv, acc[r][j], res + j * Lanes);
                if constexpr (Slope) v = v < V{} ? v * sv[j] : v;
                store<V>(o + j * Lanes, v);
            }
            if constexpr (NH > 0) {
                H v = finish<H, Residual>(bh, acch[r], res + NV * Lanes);
                if constexpr (Slope) v = v < H{} ? v * sh : v;
                store<H>(o + NV * Lanes, v);
            }
        }
    }

    // The last `m` (< MR) pixels, one tile.
    template <int NV, int NH, int MR>
    static inline void rest(const PointwiseArgs& g, const float* w, const float* a, std::size_t m, float* out,
                            const float* residual) {
        if constexpr (MR > 0) {
            if (m == MR)
                tile<NV, NH, MR>(g, w, a, out, residual);
            else
                rest<NV, NH, MR - 1>(g, w, a, m, out, residual);
        }
    }

    template <int NV, int NH>
    static void block(const PointwiseArgs& g, const float* w, const float* a, std::size_t m, float* out,
                      const float* residual) {
        constexpr int MR = tile_rows(NV + NH);
        const std::size_t K = g.k, N = g.n;
        std::size_t p = 0;
        for (; p + MR <= m; p += MR)
            tile<NV, NH, MR>(g, w, a + p * K, out + p * N, residual ? residual + p * N : nullptr);
        if (p < m) rest<NV, NH, MR - 1>(g, w, a + p * K, m - p, out + p * N, residual ? residual + p * N : nullptr);
    }

    template <int NH>
    static PointwiseTile pick_vectors(std::size_t vectors) {
        if constexpr (NH > 0)
            if (vectors == 0) return &block<0, NH>;
        switch (vectors) {
            case 1: return &block<1, NH>;
            case 2: return &block<2, NH>;
            case 3: return &block<3, NH>;
            case 4: return &block<4, NH>;
            default: return nullptr;
        }
    }
    static PointwiseTile pick(std::size_t vectors, std::size_t half) {
        if (half == 0) return pick_vectors<0>(vectors);
        if constexpr (HL >= 4)
            if (half == 1) return pick_vectors<1>(vectors);
        return nullptr;
    }
};

}  // namespace POINTWISE_ISA
}  // namespace gestrel::nn::detail
