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
    template <int L>
    using Vec = typename Vector<L>::type;

    template <int L>
    static inline Vec<L> load(const float* p) {
        Vec<L> v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <int L>
    static inline void store(float* p, Vec<L> v) {
        std::memcpy(p, &v, sizeof v);
    }

    // The value in a register from here on: the compiler would otherwise read a weight or input again
    // from memory at each of its multiply-adds, which the load ports cannot keep up with.
    template <class V>
    static inline V pinned(V v) {
#if defined(__x86_64__)
        asm("" : "+v"(v));
#endif
        return v;
    }

    // The clamp and PRELU slope of one channel block, applied to each output vector.
    template <int L>
    struct Finish {
        Vec<L> lo, hi, slope;
        template <bool Slope>
        inline Vec<L> apply(Vec<L> acc) const {
            acc = acc < lo ? lo : acc;
            acc = acc > hi ? hi : acc;
            if constexpr (Slope) acc = acc < Vec<L>{} ? acc * slope : acc;
            return acc;
        }
    };
    template <int L, bool Slope>
    static inline Finish<L> finish_of(const DepthwiseArgs& a, const float* slope) {
        Finish<L> f{Vec<L>{} + a.lo, Vec<L>{} + a.hi, Vec<L>{}};
        if constexpr (Slope) f.slope = load<L>(slope);
        return f;
    }

    // A channel block's filter taps, held in registers for the whole row up to 5x5 (measured: reading
    // a 5x5 filter's taps from the packed weights one filter row at a time is slower than the spill
    // of a few of them); larger filters are read from the packed weights.
    template <int L, int N>
    struct Taps {
        static constexpr bool held = N <= 25;
        Vec<L> v[held ? N : 1];
        const float* p;
        explicit Taps(const float* weights) : p(weights) {
            if constexpr (held) {
#pragma GCC unroll 32
                for (int t = 0; t < N; ++t) v[t] = load<L>(weights + t * L);
            }
        }
        inline Vec<L> at(int t) const {
            if constexpr (held)
                return v[t];
            else
                return load<L>(p + t * L);
        }
    };

    // One output row as the row kernels see it.
    struct Row {
        const float* rowp[16];     // input rows of the filter rows (the zero row where padded); kh <= 16
        std::size_t ky_lo, ky_hi;  // filter rows that fall inside the image
        float* out;                // output row
        std::size_t ox_lo, ox_hi;  // output columns whose whole window lies inside the input row
    };

    // Independent sums per output so that at least eight multiply-add chains are in flight: an
    // output's filter rows go to S partial sums (row ky to sum ky % S), added at the end. With one
    // sum per output, a tile of one or two outputs waits on the multiply-add latency over every tap.
    template <int T, int KH>
    static constexpr int splits() {
        const int s = (8 + T - 1) / T;
        return s < KH ? s : KH;
    }

    // T neighbouring output pixels of one channel block whose windows lie inside the row, from input
    // column ix0 on, with the block's taps `w` held in registers: each input vector is loaded once
    // and used by every output of the tile whose window covers it. Filter rows in the padding are
    // left out.
    template <int L, int T, int KH, int KW, int SW, bool Slope>
    static inline void tile(const DepthwiseArgs& a, const Row& r, const Taps<L, KH * KW>& w, Vec<L> bias,
                            const Finish<L>& f, std::size_t c0, std::size_t ix0, std::size_t ox) {
        using V = Vec<L>;
        constexpr int span = (T - 1) * SW + KW;
        constexpr int S = splits<T, KH>();
        // Measured: pinning gains on 3x3 filters (large maps by a quarter and more) and loses on 5x5.
        constexpr bool pin = KH * KW <= 9;
        const std::size_t C = a.s.channels;
        V acc[T][S];
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
            acc[t][0] = bias;
#pragma GCC unroll 8
            for (int k = 1; k < S; ++k) acc[t][k] = V{};
        }
#pragma GCC unroll 8
        for (int ky = 0; ky < KH; ++ky) {
            if (static_cast<std::size_t>(ky) < r.ky_lo || static_cast<std::size_t>(ky) >= r.ky_hi) continue;
            const float* p = r.rowp[ky] + ix0 * C + c0;
            V wr[KW];
#pragma GCC unroll 16
            for (int kx = 0; kx < KW; ++kx) wr[kx] = pin ? pinned(w.at(ky * KW + kx)) : w.at(ky * KW + kx);
#pragma GCC unroll 64
            for (int j = 0; j < span; ++j) {
                const V x = pin ? pinned(load<L>(p)) : load<L>(p);
                p += C;
#pragma GCC unroll 16
                for (int kx = 0; kx < KW; ++kx) {
                    const int d = j - kx;
                    if (d >= 0 && d % SW == 0 && d / SW < T) acc[d / SW][ky % S] += x * wr[kx];
                }
            }
        }
        float* o = r.out + ox * C + c0;
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) {
            V v = acc[t][0];
#pragma GCC unroll 8
            for (int k = 1; k < S; ++k) v += acc[t][k];
            store<L>(o, f.template apply<Slope>(v));
            o += C;
        }
    }

    // One output pixel near the edges: taps outside the input row are left out. Each filter row has
    // a partial sum of its own (see splits).
    template <int L, int KH, int KW, bool Slope>
    static inline void edge(const DepthwiseArgs& a, const Row& r, const Taps<L, KH * KW>& w, Vec<L> bias,
                            const Finish<L>& f, std::size_t c0, std::size_t ox) {
        using V = Vec<L>;
        constexpr int S = splits<1, KH>();
        const std::size_t C = a.s.channels;
        const auto ix0 = static_cast<std::ptrdiff_t>(ox * a.s.stride_w) - static_cast<std::ptrdiff_t>(a.s.pad_left);
        const auto in_w = static_cast<std::ptrdiff_t>(a.s.in_w);
        V acc[S];
        acc[0] = bias;
#pragma GCC unroll 8
        for (int k = 1; k < S; ++k) acc[k] = V{};
#pragma GCC unroll 8
        for (int ky = 0; ky < KH; ++ky) {
            if (static_cast<std::size_t>(ky) < r.ky_lo || static_cast<std::size_t>(ky) >= r.ky_hi) continue;
#pragma GCC unroll 16
            for (int kx = 0; kx < KW; ++kx) {
                const std::ptrdiff_t ix = ix0 + kx;
                if (ix >= 0 && ix < in_w)
                    acc[ky % S] += load<L>(r.rowp[ky] + static_cast<std::size_t>(ix) * C + c0) * w.at(ky * KW + kx);
            }
        }
        V v = acc[0];
#pragma GCC unroll 8
        for (int k = 1; k < S; ++k) v += acc[k];
        store<L>(r.out + ox * C + c0, f.template apply<Slope>(v));
    }

    static constexpr int TW = 8;  // outputs per tile
    template <int L, int KH, int KW, int SW, bool Slope>
    static inline __attribute__((always_inline)) void columns(const DepthwiseArgs& a, const Row& r, std::size_t c0,
                                                              std::size_t x0, std::size_t x1) {
        const DepthwiseShape& s = a.s;
        const float* wb = a.weights + c0 * (s.kernel_h * s.kernel_w + 2);
        if constexpr (KH > 0) {
            using V = Vec<L>;
            constexpr int taps = KH * KW;
            const V bias = load<L>(wb + taps * L);
            const Finish<L> f = finish_of<L, Slope>(a, wb + (taps + 1) * L);
            const Taps<L, taps> w(wb);
            std::size_t ox = x0;
            const std::size_t lo = r.ox_lo < x1 ? r.ox_lo : x1, hi = r.ox_hi < x1 ? r.ox_hi : x1;
            for (; ox < lo; ++ox) edge<L, KH, KW, Slope>(a, r, w, bias, f, c0, ox);
            if (ox < hi) {
                const auto at = [&](std::size_t x) { return x * SW - s.pad_left; };
                for (; ox + TW <= hi; ox += TW) tile<L, TW, KH, KW, SW, Slope>(a, r, w, bias, f, c0, at(ox), ox);
                if constexpr (TW > 4)
                    if (ox + 4 <= hi) {
                        tile<L, 4, KH, KW, SW, Slope>(a, r, w, bias, f, c0, at(ox), ox);
                        ox += 4;
                    }
                if (ox + 2 <= hi) {
                    tile<L, 2, KH, KW, SW, Slope>(a, r, w, bias, f, c0, at(ox), ox);
                    ox += 2;
                }
                if (ox < hi) {
                    tile<L, 1, KH, KW, SW, Slope>(a, r, w, bias, f, c0, at(ox), ox);
                    ++ox;
                }
            }
            for (; ox < x1; ++ox) edge<L, KH, KW, Slope>(a, r, w, bias, f, c0, ox);
        } else {
            using V = Vec<L>;
            const std::size_t kh = s.kernel_h, kw = s.kernel_w, taps = kh * kw, C = s.channels;
            const V bias = load<L>(wb + taps * L);
            const Finish<L> f = finish_of<L, Slope>(a, wb + (taps + 1) * L);
            for (std::size_t ox = x0; ox < x1; ++ox) {
                V acc = bias;
                for (std::size_t ky = 0; ky < kh; ++ky)
                    for (std::size_t kx = 0; kx < kw; ++kx) {
                        const auto ix = static_cast<std::ptrdiff_t>(ox * s.stride_w + kx * s.dilation_w) -
                                        static_cast<std::ptrdiff_t>(s.pad_left);
                        if (ix < 0 || ix >= static_cast<std::ptrdiff_t>(s.in_w)) continue;
                        acc += load<L>(r.rowp[ky] + static_cast<std::size_t>(ix) * C + c0) *
                               load<L>(wb + (ky * kw + kx) * L);
                    }
                store<L>(r.out + ox * C + c0, f.template apply<Slope>(acc));
            }
        }
    }

    // KH, KW, SW: filter size and horizontal stride fixed at compile time with a dilation of one; all
    // three 0 for the general case. Slope: a PRELU follows the clamp. Channels go in blocks of Lanes,
    // then one block of Lanes / 2 and one of Lanes / 4 for those left (see channel_block).
    template <int KH, int KW, int SW, bool Slope>
    static void rows(const DepthwiseArgs& a, std::size_t row, std::size_t count) {
        constexpr bool fixed = KH > 0;
        const DepthwiseShape& s = a.s;
        const std::size_t kh = s.kernel_h, kw = s.kernel_w, sw = s.stride_w;
        const std::size_t dw = fixed ? 1 : s.dilation_w, dh = fixed ? 1 : s.dilation_h;
        const std::size_t C = s.channels, pl = s.pad_left;
        // Blocks of Lanes channels, then one of Lanes / 2 and one of Lanes / 4 (as channel_block).
        const std::size_t full = C / Lanes, left = C % Lanes, half = left & (Lanes / 2);
        const std::size_t blocks = full + (half ? 1 : 0) + (left - half ? 1 : 0);
        const std::size_t b_end = a.block_end < blocks ? a.block_end : blocks;
        Row r;
        // Output columns whose whole window lies inside the input row. (No std::min here: a library
        // template instantiated with this file's instruction set could be the copy the linker keeps
        // for every other file.)
        r.ox_lo = (pl + sw - 1) / sw;
        const std::size_t reach = (kw - 1) * dw;
        r.ox_hi = s.in_w - 1 + pl >= reach ? (s.in_w - 1 + pl - reach) / sw + 1 : 0;
        if (r.ox_lo > s.out_w) r.ox_lo = s.out_w;
        if (r.ox_hi < r.ox_lo) r.ox_hi = r.ox_lo;
        if (r.ox_hi > s.out_w) r.ox_hi = s.out_w;
        // When channel blocks share cache lines (channels not a multiple of Lanes), the row goes in
        // pieces whose input fits the first-level cache, so the blocks after the first find it there.
        std::size_t piece = s.out_w;
        if (C % Lanes != 0) {
            const std::size_t per_column = kh * sw * C * sizeof(float);
            piece = (std::size_t{24} << 10) / per_column / 8 * 8;
            if (piece < 8) piece = 8;
        }
        const auto set_row = [&](std::size_t q) {
            const std::size_t n = q / s.out_h, oy = q % s.out_h;
            const float* image = a.input + n * s.in_h * s.in_w * C;
            r.ky_lo = kh;
            r.ky_hi = 0;
            for (std::size_t ky = 0; ky < kh; ++ky) {
                const auto iy =
                    static_cast<std::ptrdiff_t>(oy * s.stride_h + ky * dh) - static_cast<std::ptrdiff_t>(s.pad_top);
                const bool inside = iy >= 0 && iy < static_cast<std::ptrdiff_t>(s.in_h);
                r.rowp[ky] = inside ? image + static_cast<std::size_t>(iy) * s.in_w * C : a.zeros;
                if (inside && r.ky_lo > ky) r.ky_lo = ky;
                if (inside) r.ky_hi = ky + 1;
            }
            if (r.ky_hi < r.ky_lo) r.ky_hi = r.ky_lo;  // no row inside: bias only
            r.out = a.one_row_out ? a.output : a.output + q * s.out_w * C;
        };
        const std::size_t b_full = b_end < full ? b_end : full;
        if (C % Lanes == 0 && count > 1 && s.stride_h == 1 &&
            kh * s.in_w * C * sizeof(float) > (std::size_t{32} << 10)) {
            // Blocks of their own cache lines, and a window of input rows beyond the first-level
            // cache: one block over all the rows, so the rows its window covers stay in that cache
            // from one output row to the next (measured: 5x5 filters on 7x7 to 28x28 maps gain 5-20 %;
            // strides of two and maps that fit the cache lose).
            for (std::size_t b = a.block_begin; b < b_full; ++b)
                for (std::size_t q = row; q < row + count; ++q) {
                    set_row(q);
                    columns<Lanes, KH, KW, SW, Slope>(a, r, b * Lanes, 0, s.out_w);
                }
            return;
        }
        for (std::size_t q = row; q < row + count; ++q) {
            set_row(q);
            // Pieces start at the first inner column so that tiles are not cut short.
            std::size_t x0 = 0;
            while (x0 < s.out_w) {
                std::size_t x1 = x0 == 0 ? r.ox_lo + piece : x0 + piece;
                if (x1 > s.out_w || piece == s.out_w) x1 = s.out_w;
                for (std::size_t b = a.block_begin; b < b_full; ++b)
                    columns<Lanes, KH, KW, SW, Slope>(a, r, b * Lanes, x0, x1);
                if constexpr (Lanes >= 8) {
                    for (std::size_t b = a.block_begin > full ? a.block_begin : full; b < b_end; ++b) {
                        if (b == full && half)
                            columns<Lanes / 2, KH, KW, SW, Slope>(a, r, full * Lanes, x0, x1);
                        else if constexpr (Lanes >= 16)
                            columns<Lanes / 4, KH, KW, SW, Slope>(a, r, full * Lanes + half, x0, x1);
                    }
                }
                x0 = x1;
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
