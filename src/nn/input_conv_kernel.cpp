// The first-layer convolution kernel (this file is compiled with -mavx512f -mavx512vl: sixteen-float
// vectors, with one eight-float vector for the rest of 8 or 24 channels, in 32 registers;
// InputConv::supported checks the processor before anything here runs).
#include "nn/input_conv_kernel.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gestrel::nn {
namespace {

typedef float W __attribute__((vector_size(64)));  // sixteen floats
typedef float H __attribute__((vector_size(32)));  // eight

// Brace-initialised splats: a broadcast straight from memory (adding to a zero vector is not the
// same value for -0, so that would cost an add and a register broadcast per value).
inline W splat_w(float x) { return W{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }
inline H splat_h(float x) { return H{x, x, x, x, x, x, x, x}; }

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

// The clamp, then the PRELU slope when there is one.
template <class T>
inline T finish(T v, T lo, T hi, const float* slope) {
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    if (slope) v = v < T{} ? v * load<T>(slope) : v;
    return v;
}

// PX output pixels (the first `count` of them written) by NW sixteen-float vectors and NH (0 or 1)
// eight-float vectors of output channels. `Edge`: some taps fall outside the input row, and those
// read zero. IC, SW, KW: the input channels, stride along the row and filter width when fixed at
// compile time (0: the shape's): the pixels' inputs are then one address at fixed offsets and a
// filter row's taps one unrolled run, instead of a pointer per pixel (more than the general
// registers hold).
template <int NW, int NH, int PX, bool Edge, int IC = 0, int SW = 0, int KW = 0>
void tile(const InputConvShape& s, const float* packed, const float* image, std::size_t oy, std::size_t ox0,
          std::size_t count, float lo, float hi, bool slope, float* out) {
    constexpr std::size_t oc = NW * 16 + NH * 8;
    constexpr bool fixed = IC > 0 && SW > 0 && KW > 0;
    const std::size_t ic = fixed ? IC : s.in_c;
    const float* bias = packed + s.kernel_h * s.kernel_w * ic * oc;
    W acc[PX][NW > 0 ? NW : 1];
    [[maybe_unused]] H acch[PX];
#pragma GCC unroll 16
    for (int p = 0; p < PX; ++p) {
#pragma GCC unroll 2
        for (int j = 0; j < NW; ++j) acc[p][j] = load<W>(bias + j * 16);
        if constexpr (NH > 0) acch[p] = load<H>(bias + NW * 16);
    }
    const auto top = static_cast<std::ptrdiff_t>(oy * s.stride_h) - static_cast<std::ptrdiff_t>(s.pad_top);
    const auto left = static_cast<std::ptrdiff_t>(ox0 * s.stride_w) - static_cast<std::ptrdiff_t>(s.pad_left);
    const auto in_w = static_cast<std::ptrdiff_t>(s.in_w);
    // Edge tiles read a copy of the columns they cover, with zeros outside the row.
    constexpr std::size_t kStrip = (PX - 1) * 2 + 7;  // columns, at the largest stride and filter
    [[maybe_unused]] float strip[kStrip * 4];
    const std::size_t run = fixed ? static_cast<std::size_t>(KW * IC) : s.kernel_w * ic;
    const std::size_t sw = fixed ? SW : s.stride_w;
    for (std::size_t ky = 0; ky < s.kernel_h; ++ky) {
        const std::ptrdiff_t iy = top + static_cast<std::ptrdiff_t>(ky);
        if (iy < 0 || iy >= static_cast<std::ptrdiff_t>(s.in_h)) continue;  // zero rows add nothing
        const float* row = image + static_cast<std::size_t>(iy) * s.in_w * ic;
        const float* wrow = packed + ky * s.kernel_w * ic * oc;
        // A filter row's taps and channels are one run of kw * ic values, in the input as in the
        // weights.
        const float* x[PX];
        const float* x0;
        if constexpr (Edge) {
            const std::size_t columns = (PX - 1) * sw + s.kernel_w;
            for (std::size_t col = 0; col < columns; ++col) {
                const std::ptrdiff_t ix = left + static_cast<std::ptrdiff_t>(col);
                for (std::size_t c = 0; c < ic; ++c)
                    strip[col * ic + c] = ix >= 0 && ix < in_w ? row[static_cast<std::size_t>(ix) * ic + c] : 0.0f;
            }
            x0 = strip;
        } else {
            x0 = row + static_cast<std::size_t>(left) * ic;
        }
        if constexpr (!fixed)
            for (int p = 0; p < PX; ++p) x[p] = x0 + static_cast<std::size_t>(p) * sw * ic;
        // The input value of pixel p at position q of the filter row's run.
        const auto value = [&](int p, std::size_t q) {
            if constexpr (fixed)
                return x0[static_cast<std::size_t>(p * SW * IC) + q];
            else
                return x[p][q];
        };
#pragma GCC unroll 1
        for (std::size_t q = 0; q < run; ++q) {
            W wv[NW > 0 ? NW : 1];
#pragma GCC unroll 2
            for (int j = 0; j < NW; ++j) wv[j] = load<W>(wrow + q * oc + j * 16);
            [[maybe_unused]] H wh{};
            if constexpr (NH > 0) wh = load<H>(wrow + q * oc + NW * 16);
#pragma GCC unroll 16
            for (int p = 0; p < PX; ++p) {
                if constexpr (NH > 0) {
                    // One broadcast per input value, its low half for the eight-float vector
                    // (measured: 20 % faster than a broadcast in each multiply-add).
                    const W v = splat_w(value(p, q));
#pragma GCC unroll 2
                    for (int j = 0; j < NW; ++j) acc[p][j] += v * wv[j];
                    acch[p] += __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) * wh;
                } else {
                    const float v = value(p, q);
#pragma GCC unroll 2
                    for (int j = 0; j < NW; ++j) acc[p][j] += splat_w(v) * wv[j];
                }
            }
        }
    }
    const W wlo = splat_w(lo), whi = splat_w(hi);
    const H hlo = splat_h(lo), hhi = splat_h(hi);
    const float* sl = slope ? bias + oc : nullptr;
#pragma GCC unroll 16
    for (int p = 0; p < PX; ++p) {
        if (static_cast<std::size_t>(p) >= count) break;
        float* o = out + static_cast<std::size_t>(p) * oc;
#pragma GCC unroll 2
        for (int j = 0; j < NW; ++j) store<W>(o + j * 16, finish<W>(acc[p][j], wlo, whi, sl ? sl + j * 16 : nullptr));
        if constexpr (NH > 0) store<H>(o + NW * 16, finish<H>(acch[p], hlo, hhi, sl ? sl + NW * 16 : nullptr));
    }
}

template <int NW, int NH, int IC = 0, int SW = 0, int KW = 0>
void row_kernel(const InputConvShape& s, const float* packed, const float* image, std::size_t oy, float lo, float hi,
                bool slope, float* out) {
    // 24 accumulators at most, beside the weights and the broadcast value.
    constexpr int PX = NW + NH >= 2 ? 12 : 16;
    constexpr std::size_t oc = NW * 16 + NH * 8;
    // Output columns whose taps all fall inside the row: from `first` up to `last`.
    std::size_t first = 0;
    while (first < s.out_w && first * s.stride_w < s.pad_left) ++first;
    std::size_t last = first;
    while (last < s.out_w && last * s.stride_w + s.kernel_w <= s.in_w + s.pad_left) ++last;
    std::size_t ox = 0;
    for (; ox < first; ox += PX)
        tile<NW, NH, PX, true, IC, SW, KW>(s, packed, image, oy, ox, std::min<std::size_t>(PX, s.out_w - ox), lo, hi,
                                           slope, out + ox * oc);
    for (; ox + PX <= last; ox += PX)
        tile<NW, NH, PX, false, IC, SW, KW>(s, packed, image, oy, ox, PX, lo, hi, slope, out + ox * oc);
    for (; ox < s.out_w; ox += PX)
        tile<NW, NH, PX, true, IC, SW, KW>(s, packed, image, oy, ox, std::min<std::size_t>(PX, s.out_w - ox), lo, hi,
                                           slope, out + ox * oc);
}

// row_kernel for the layer's output width: 16-wide blocks NW and an 8-wide tail NH.
template <int IC = 0, int SW = 0, int KW = 0>
void row_kernel_for_width(const InputConvShape& s, const float* packed, const float* image, std::size_t oy, float lo,
                          float hi, bool slope, float* out) {
    switch (s.out_c / 8) {
        case 1: row_kernel<0, 1, IC, SW, KW>(s, packed, image, oy, lo, hi, slope, out); break;
        case 2: row_kernel<1, 0, IC, SW, KW>(s, packed, image, oy, lo, hi, slope, out); break;
        case 3: row_kernel<1, 1, IC, SW, KW>(s, packed, image, oy, lo, hi, slope, out); break;
        default: row_kernel<2, 0, IC, SW, KW>(s, packed, image, oy, lo, hi, slope, out); break;
    }
}

void rows_task(void* context, std::size_t row, std::size_t count) {
    static_cast<const InputConv*>(context)->run_rows(row, count);
}

}  // namespace

InputConv::InputConv(const InputConvShape& shape, const float* filter, const float* bias, const float* slope, float lo,
                     float hi)
    : _s(shape), _lo(lo), _hi(hi), _slope(slope != nullptr) {
    if (!supported(shape)) throw std::invalid_argument("convolution shape not supported by our first-layer kernel");
    const std::size_t kh = shape.kernel_h, kw = shape.kernel_w, ic = shape.in_c, oc = shape.out_c;
    _packed.assign(kh * kw * ic * oc + 2 * oc, 0.0f);
    for (std::size_t o = 0; o < oc; ++o)
        for (std::size_t y = 0; y < kh; ++y)
            for (std::size_t x = 0; x < kw; ++x)
                for (std::size_t c = 0; c < ic; ++c)
                    _packed[((y * kw + x) * ic + c) * oc + o] = filter[((o * kh + y) * kw + x) * ic + c];
    float* tail = _packed.data() + kh * kw * ic * oc;
    for (std::size_t o = 0; o < oc; ++o) {
        tail[o] = bias ? bias[o] : 0.0f;
        tail[oc + o] = slope ? slope[o] : 1.0f;
    }
}

void InputConv::run_rows_to(std::size_t row, std::size_t count, float* rows_out) const {
    const std::size_t image_floats = _s.in_h * _s.in_w * _s.in_c, out_row = _s.out_w * _s.out_c;
    for (std::size_t r = row; r < row + count; ++r) {
        const std::size_t n = r / _s.out_h, oy = r % _s.out_h;
        const float* image = _input + n * image_floats;
        float* out = rows_out + (r - row) * out_row;
        // The models' first layers (3x3 and 5x5 filters of stride two over an image's three channels)
        // with their taps fixed at compile time.
        if (_s.in_c == 3 && _s.kernel_w == 3 && _s.stride_w == 2)
            row_kernel_for_width<3, 2, 3>(_s, _packed.data(), image, oy, _lo, _hi, _slope, out);
        else if (_s.in_c == 3 && _s.kernel_w == 5 && _s.stride_w == 2)
            row_kernel_for_width<3, 2, 5>(_s, _packed.data(), image, oy, _lo, _hi, _slope, out);
        else
            row_kernel_for_width(_s, _packed.data(), image, oy, _lo, _hi, _slope, out);
    }
}

void InputConv::run(pthreadpool_t pool) const {
    const std::size_t rows = _s.batch * _s.out_h;
    pthreadpool_parallelize_1d_tile_1d(pool, &rows_task, const_cast<InputConv*>(this), rows, 1, 0);
}

}  // namespace gestrel::nn
