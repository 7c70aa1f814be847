#pragma once
// Depthwise 2D convolution on NHWC float32 tensors (depth multiplier 1), with bias, output clamp and
// an optional per-channel PReLU slope applied after the clamp. Our own kernel: each task computes
// whole output rows one channel block at a time, the block's filter taps held in registers while it
// sweeps the row in tiles of eight outputs, so each input vector loaded serves every output of the
// tile whose window covers it.
#include <pthreadpool.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nn/input_conv_kernel.hpp"
#include "nn/pointwise_kernel.hpp"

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
    // Per channel block (see channel_block), at its first channel times kh*kw+2: taps [kh*kw][lanes],
    // bias [lanes], slope [lanes].
    const float* weights = nullptr;
    const float* zeros = nullptr;  // one input row of zeros, read in place of rows in the padding
    float lo = 0, hi = 0;
    bool one_row_out = false;  // every row goes to `output` itself (a scratch row), not to its place
    // Rows of several at a time go one channel block over all of them before the next: blocks of
    // whole vectors, stride 1 and filter rows of every channel beyond the first-level cache, so the
    // rows one block's window covers stay in that cache from one output row to the next.
    bool block_by_block = false;
    std::size_t block_begin = 0, block_end = static_cast<std::size_t>(-1);  // channel blocks to compute
};

// Channels in blocks of `widest` lanes, then one block of widest / 2 and one of widest / 4 lanes
// for those left (channels a multiple of four): 24 channels are 16 + 8 with 16-lane vectors.
struct ChannelBlock {
    std::size_t first, lanes;
};
std::size_t channel_blocks(std::size_t channels, std::size_t widest);
ChannelBlock channel_block(std::size_t channels, std::size_t widest, std::size_t block);

// Row kernels for `lanes` channels per vector; rows are batch * out_h, counted from `row`.
using DepthwiseRows = void (*)(const DepthwiseArgs& a, std::size_t row, std::size_t count);

class DepthwiseConv {
public:
    // `filter` in TensorFlow Lite's layout [1, kh, kw, channels]; `bias` and `slope` one value per
    // channel or null. Throws std::invalid_argument when `supported` is false for the shape, or the
    // processor lacks `isa`.
    DepthwiseConv(const DepthwiseShape& shape, const float* filter, const float* bias, const float* slope, float lo,
                  float hi, DepthwiseIsa isa = DepthwiseIsa::best);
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
    // Output row `row` (of batch * out_h) into `out` (out_w * channels floats), on the calling thread.
    void run_row(std::size_t row, float* out) const;
    // Output row `oy` of one image into `out`, reading only input rows [first, first + count) of that
    // image, held one after another at `band` (rows outside them are padding); on the calling thread.
    void run_band_row(const float* band, std::size_t first, std::size_t count, std::size_t oy, float* out) const;
    const DepthwiseShape& shape() const { return _args.s; }

private:
    DepthwiseArgs _args;
    std::vector<float> _packed, _zeros;
    DepthwiseRows _rows = nullptr;
    std::size_t _tile = 1;
    std::size_t _groups = 1;  // channel-block groups per row when rows alone are too few to share out
    std::size_t _blocks = 1;  // channel blocks
};

// A depthwise convolution followed by a 1x1 convolution of its result, and optionally a residual
// sum and a PRELU: the depthwise results of a few output rows stay in scratch rows of the thread
// that computes them, so the map between the two convolutions is never written out.
class DepthwisePointwise {
public:
    // `weights` [n][k] (TensorFlow Lite's [n, 1, 1, k]); `bias` n values or null; `lo`, `hi` the 1x1
    // convolution's clamp; `residual` whether a sum with another map of the output's shape follows,
    // clamped to `sum_lo`, `sum_hi`; `slope` n values or null. `threads`: the pool's thread count.
    DepthwisePointwise(std::unique_ptr<DepthwiseConv> depthwise, std::size_t n, const float* weights, const float* bias,
                       float lo, float hi, bool residual, float sum_lo, float sum_hi, const float* slope,
                       std::size_t threads, DepthwiseIsa isa = DepthwiseIsa::best);
    static bool supported(std::size_t n) { return PointwiseConv::supported(n); }
    // Whether this beats XNNPACK running the 1x1 convolution apart: only with two full vectors of
    // output channels per block and rows of at least 16 pixels (measured: narrower blocks and short
    // rows lose more than the saved pass gains).
    static bool worthwhile(std::size_t n, std::size_t row_pixels) {
        return n % (2 * DepthwiseConv::best_lanes()) == 0 && row_pixels >= 16;
    }

    void set_buffers(const float* input, const float* residual, float* output);
    void run(pthreadpool_t pool) const;
    // Output rows [row, row + count) of batch * out_h, on the calling thread (a task of run()).
    void run_rows(std::size_t row, std::size_t count) const;

private:
    std::unique_ptr<DepthwiseConv> _dw;
    std::unique_ptr<PointwiseConv> _pw;
    mutable std::vector<std::vector<float>> _scratch;  // `_group` rows per thread
    std::size_t _group = 1;                            // depthwise rows per 1x1 product
    bool _residual = false;
    const float* _residual_map = nullptr;
    float* _output = nullptr;
    std::size_t _tile = 1;
};

// An expand 1x1 convolution, the depthwise convolution of its result and a project 1x1 convolution
// (optionally with a residual sum and PRELU), run band of rows by band: each thread expands only the
// input rows its output rows need, into a band of a few rows it keeps, so the expanded map is never
// written out in full. The rows at the edges of each thread's share, and of a task one thread takes
// from another's, are expanded twice.
class ExpandDepthwisePointwise {
public:
    // `expand` k -> channels of `depthwise`; `project` channels -> n. `threads`: the pool's thread count.
    ExpandDepthwisePointwise(std::unique_ptr<PointwiseConv> expand, std::unique_ptr<DepthwiseConv> depthwise,
                             std::unique_ptr<PointwiseConv> project, bool residual, std::size_t threads);
    // The same with a model's first layer in place of the expand convolution: `first` computes the
    // depthwise convolution's input rows from the model's input.
    ExpandDepthwisePointwise(std::unique_ptr<InputConv> first, std::unique_ptr<DepthwiseConv> depthwise,
                             std::unique_ptr<PointwiseConv> project, bool residual, std::size_t threads);
    // Whether the band execution beats the three steps apart for this shape, with `threads` sharing
    // the rows (measured on the hand and pose models: the expanded map must be large, and each share
    // several rows high, or the rows expanded twice cost more than the map's trip through memory).
    static bool worthwhile(const DepthwiseShape& s, std::size_t threads);

    void set_buffers(const float* input, const float* residual, float* output);
    void run(pthreadpool_t pool) const;
    // Output rows [row, row + count) of batch * out_h, on the calling thread (a task of run()).
    void run_rows(std::size_t row, std::size_t count) const;

private:
    void make_bands(std::size_t threads);

    std::unique_ptr<PointwiseConv> _expand;
    std::unique_ptr<InputConv> _first;  // in place of _expand
    std::unique_ptr<DepthwiseConv> _dw;
    std::unique_ptr<PointwiseConv> _project;
    bool _residual = false;
    const float* _input = nullptr;
    const float* _residual_map = nullptr;
    float* _output = nullptr;
    std::size_t _capacity = 0;                                // expanded rows a band holds
    std::size_t _tile = 1;                                    // output rows per task
    std::size_t _group = 1;                                   // depthwise rows per 1x1 product
    mutable std::vector<std::vector<float>> _band, _scratch;  // per thread: expanded rows, `_group` depthwise rows
    // Per thread: which expanded rows its band holds, and of which run.
    struct alignas(64) Held {
        std::uint64_t run = 0;
        std::size_t image = static_cast<std::size_t>(-1), first = 0, last = 0;
    };
    mutable std::vector<Held> _held;
    mutable std::uint64_t _run = 0;
};

namespace detail {
// Row kernels of one instruction set for `lanes` floats per vector (null when it has none).
DepthwiseRows depthwise_rows_avx512(std::size_t lanes, const DepthwiseShape& s, bool slope);
DepthwiseRows depthwise_rows_avx2(std::size_t lanes, const DepthwiseShape& s, bool slope);
DepthwiseRows depthwise_rows_generic(std::size_t lanes, const DepthwiseShape& s, bool slope);
}  // namespace detail

}  // namespace gestrel::nn
