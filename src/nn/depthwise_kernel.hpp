#pragma once
// Depthwise 2D convolution on NHWC float32 tensors (depth multiplier 1), with bias, output clamp and
// an optional per-channel PReLU slope applied after the clamp. Our own kernel: each task computes
// whole output rows one channel block at a time, the block's filter taps held in registers while it
// sweeps the row, so every multiply-add reads one input vector and nothing else.
#include <pthreadpool.h>

#include <cstddef>
#include <vector>

namespace gestrel::nn {

struct DepthwiseShape {
    std::size_t batch = 1, in_h = 0, in_w = 0, channels = 0;
    std::size_t out_h = 0, out_w = 0;
    std::size_t kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    std::size_t pad_top = 0, pad_left = 0;  // padding after the input follows from the output size
};

// The arguments of one row kernel; `weights` packed by DepthwiseConv.
struct DepthwiseArgs {
    DepthwiseShape s;
    const float* input = nullptr;
    float* output = nullptr;
    const float* weights = nullptr;  // per channel block: taps [kh*kw][lanes], bias [lanes], slope [lanes]
    const float* zeros = nullptr;    // one input row of zeros, read in place of rows in the padding
    float lo = 0, hi = 0;
};

// Row kernels for `lanes` channels per vector; rows are batch * out_h, counted from `row`.
using DepthwiseRows = void (*)(const DepthwiseArgs& a, std::size_t row, std::size_t count);

// Instruction sets the kernel is built for; `best` is the widest this processor runs.
enum class DepthwiseIsa { best, avx2, generic };

class DepthwiseConv {
public:
    // `filter` in TensorFlow Lite's layout [1, kh, kw, channels]; `bias` and `slope` one value per
    // channel or null. Throws std::invalid_argument when `supported` is false for the shape, or the
    // processor lacks `isa`.
    DepthwiseConv(const DepthwiseShape& shape, const float* filter, const float* bias, const float* slope, float lo, float hi,
                  DepthwiseIsa isa = DepthwiseIsa::best);
    static bool available(DepthwiseIsa isa);

    // Whether this kernel runs the shape (channels a multiple of 4, taps and strides within limits).
    static bool supported(const DepthwiseShape& shape);
    // Vector width this processor runs (16, 8 or 4 floats), for reports.
    static std::size_t best_lanes();

    void set_buffers(const float* input, float* output) {
        _args.input = input;
        _args.output = output;
    }
    void run(pthreadpool_t pool) const;

private:
    DepthwiseArgs _args;
    std::vector<float> _packed, _zeros;
    DepthwiseRows _rows = nullptr;
    std::size_t _tile = 1;
};

namespace detail {
// Row kernels of one instruction set for `lanes` floats per vector (null when it has none).
DepthwiseRows depthwise_rows_avx512(std::size_t lanes, const DepthwiseShape& s, bool slope);
DepthwiseRows depthwise_rows_avx2(std::size_t lanes, const DepthwiseShape& s, bool slope);
DepthwiseRows depthwise_rows_generic(std::size_t lanes, const DepthwiseShape& s, bool slope);
}  // namespace detail

}  // namespace gestrel::nn
