#pragma once
// A 1x1 convolution (a matrix product over pixels) on NHWC float32 maps, with bias and clamp, then
// optionally a residual sum with its clamp and a per-channel PRELU slope. Our own kernel: a tile of
// pixels by a block of output-channel vectors is accumulated in registers over all input channels,
// each step broadcasting one input value per pixel against the block's packed weight vectors.
#include <pthreadpool.h>

#include <cstddef>
#include <vector>

namespace gestrel::nn {

// Instruction sets the kernels are built for; `best` is the widest this processor runs.
enum class DepthwiseIsa { best, avx2, generic };

struct PointwiseArgs {
    std::size_t k = 0, n = 0;      // input and output channels
    float lo = 0, hi = 0;          // after bias
    float sum_lo = 0, sum_hi = 0;  // after the residual sum
    bool slope = false;
};
// `m` pixels of `a` (m * k floats) to `out` (m * n) for the output channels of one block, whose
// packed weights are `w`: [k][stride] weights, bias [stride], slope [stride]; `residual` or null.
using PointwiseTile = void (*)(const PointwiseArgs& g, const float* w, const float* a, std::size_t m, float* out,
                               const float* residual);
// One block of output channels, computed by one tile kernel.
struct PointwiseBlock {
    std::size_t n0 = 0, width = 0;  // first output channel, channels
    std::size_t stride = 0;         // floats per row of packed weights (whole vectors)
    std::size_t offset = 0;         // of its packed weights
    PointwiseTile run = nullptr;
};

// A 1x1 convolution packed for the kernels.
class PointwiseConv {
public:
    // `weights` [n][k] (TensorFlow Lite's [n, 1, 1, k]); `bias` n values or null; `lo`, `hi` the clamp
    // after the bias; `sum_lo`, `sum_hi` the clamp after a residual sum; `slope` n values or null.
    // Throws std::invalid_argument when `supported` is false or the processor lacks `isa`.
    PointwiseConv(std::size_t k, std::size_t n, const float* weights, const float* bias, float lo, float hi,
                  float sum_lo, float sum_hi, const float* slope, DepthwiseIsa isa = DepthwiseIsa::best);
    PointwiseConv(const PointwiseConv&) = delete;
    PointwiseConv& operator=(const PointwiseConv&) = delete;
    // Output channels a multiple of four.
    static bool supported(std::size_t n) { return n >= 4 && n % 4 == 0; }
    // Any other number of output channels, without a residual sum: computed for the next multiple of
    // four into scratch rows and copied out.
    static bool supported_without_residual(std::size_t n) { return n >= 1; }
    // `m` pixels of `a` (m * k floats) to `out` (m * n); `residual` (m * n) or null. On the calling thread.
    void run(const float* a, std::size_t m, float* out, const float* residual) const;
    // The same with the pixels shared out across `pool` (null: the calling thread).
    void run(pthreadpool_t pool, const float* a, std::size_t m, float* out, const float* residual) const;
    // Whether run() shares `m` pixels out across `threads` by blocks of output channels rather than
    // by pixels.
    static bool splits_by_channels(std::size_t m, std::size_t threads) { return m < 64 * threads; }
    // Blocks of output channels the widest kernels of this processor cut `n` channels into.
    static std::size_t block_count(std::size_t n);
    // Whether each of `threads` threads writes whole blocks, a range of the `n` channels of every one
    // of the `m` pixels, with the widest kernels.
    static bool threads_write_channel_ranges(std::size_t m, std::size_t n, std::size_t threads) {
        return splits_by_channels(m, threads) && supported(n) && block_count(n) >= threads;
    }
    std::size_t k() const { return _g.k; }
    std::size_t n() const { return _n; }

private:
    // The kernels over `m` pixels of `a` into `out` (rows of _g.n floats).
    void run_blocks(const float* a, std::size_t m, float* out, const float* residual) const;
    // Pixels of a width not a multiple of four, through scratch rows.
    void run_padded(const float* a, std::size_t m, float* out) const;
    std::size_t padded_piece() const;

    PointwiseArgs _g;    // _g.n: the width the kernels compute, `_n` rounded up to a multiple of four
    std::size_t _n = 0;  // output channels
    // With _n below _g.n: one piece of scratch rows per thread (by thread_pool_worker_index), made
    // for the calling thread here and for a pool's threads on the first run on it.
    mutable std::vector<std::vector<float>> _scratch;
    std::vector<float> _packed;
    std::vector<PointwiseBlock> _blocks;
};

namespace detail {
// The tile kernel of one instruction set for `lanes` floats per vector and a block of `vectors`
// full vectors and `half` (0 or 1) half vectors (null when it has none).
PointwiseTile pointwise_avx512(std::size_t lanes, std::size_t vectors, std::size_t half);
PointwiseTile pointwise_avx2(std::size_t lanes, std::size_t vectors, std::size_t half);
PointwiseTile pointwise_generic(std::size_t lanes, std::size_t vectors, std::size_t half);
}  // namespace detail

}  // namespace gestrel::nn
