#include "nn/depthwise_kernel.hpp"

#include <algorithm>
#include <stdexcept>

namespace gestrel::nn {
namespace {

bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}
bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

std::size_t widest(DepthwiseIsa isa) {
    switch (isa) {
    case DepthwiseIsa::best:
        return DepthwiseConv::best_lanes();
    case DepthwiseIsa::avx2:
        return 8;
    default:
        return 4;
    }
}

// The widest vector that divides the channels.
std::size_t lanes_for(std::size_t channels, DepthwiseIsa isa = DepthwiseIsa::best) {
    for (std::size_t l = widest(isa); l >= 4; l /= 2)
        if (channels % l == 0) return l;
    return 0;
}

DepthwiseRows rows_for(std::size_t lanes, const DepthwiseShape& s, bool slope, DepthwiseIsa isa) {
    if (isa == DepthwiseIsa::best && has_avx512())
        if (auto f = detail::depthwise_rows_avx512(lanes, s, slope)) return f;
    if (isa != DepthwiseIsa::generic && has_avx2())
        if (auto f = detail::depthwise_rows_avx2(lanes, s, slope)) return f;
    return detail::depthwise_rows_generic(lanes, s, slope);
}

}  // namespace

bool DepthwiseConv::available(DepthwiseIsa isa) { return isa != DepthwiseIsa::avx2 || has_avx2(); }

std::size_t DepthwiseConv::best_lanes() { return has_avx512() ? 16 : has_avx2() ? 8 : 4; }

bool DepthwiseConv::supported(const DepthwiseShape& s) {
    const auto within = [](std::size_t v, std::size_t hi) { return v >= 1 && v <= hi; };
    return lanes_for(s.channels) != 0 && within(s.kernel_h, 16) && within(s.kernel_w, 64) && within(s.stride_h, 16) && within(s.stride_w, 16) &&
           within(s.dilation_h, 64) && within(s.dilation_w, 64) && s.batch >= 1 && s.in_h >= 1 && s.in_w >= 1 && s.out_h >= 1 && s.out_w >= 1 &&
           s.pad_top < s.kernel_h * s.dilation_h && s.pad_left < s.kernel_w * s.dilation_w;
}

DepthwiseConv::DepthwiseConv(const DepthwiseShape& shape, const float* filter, const float* bias, const float* slope, float lo, float hi,
                             DepthwiseIsa isa) {
    if (!supported(shape)) throw std::invalid_argument("depthwise convolution shape not supported by our kernel");
    if (!available(isa)) throw std::invalid_argument("this processor lacks the instruction set asked for");
    const std::size_t lanes = lanes_for(shape.channels, isa);
    const std::size_t taps = shape.kernel_h * shape.kernel_w, c = shape.channels, blocks = c / lanes;
    _packed.assign(blocks * (taps + 2) * lanes, 0.0f);
    for (std::size_t b = 0; b < blocks; ++b) {
        float* dst = _packed.data() + b * (taps + 2) * lanes;
        for (std::size_t t = 0; t < taps; ++t)
            for (std::size_t l = 0; l < lanes; ++l) dst[t * lanes + l] = filter[t * c + b * lanes + l];
        for (std::size_t l = 0; l < lanes; ++l) {
            dst[taps * lanes + l] = bias ? bias[b * lanes + l] : 0.0f;
            dst[(taps + 1) * lanes + l] = slope ? slope[b * lanes + l] : 1.0f;
        }
    }
    _zeros.assign(shape.in_w * c, 0.0f);
    _args.s = shape;
    _args.weights = _packed.data();
    _args.zeros = _zeros.data();
    _args.lo = lo;
    _args.hi = hi;
    _rows = rows_for(lanes, shape, slope != nullptr, isa);
    // Rows per task: about eight tasks per worker of a four-thread pool, never less than one row.
    const std::size_t rows = shape.batch * shape.out_h;
    _tile = std::max<std::size_t>(1, rows / 32);
}

namespace {
struct Task {
    const DepthwiseArgs* args;
    DepthwiseRows rows;
};
void task(void* context, std::size_t start, std::size_t count) {
    const auto* t = static_cast<const Task*>(context);
    t->rows(*t->args, start, count);
}
}  // namespace

void DepthwiseConv::run(pthreadpool_t pool) const {
    const std::size_t rows = _args.s.batch * _args.s.out_h;
    if (!pool || rows <= _tile) {
        _rows(_args, 0, rows);
        return;
    }
    Task t{&_args, _rows};
    pthreadpool_parallelize_1d_tile_1d(pool, &task, &t, rows, _tile, 0);
}

}  // namespace gestrel::nn
