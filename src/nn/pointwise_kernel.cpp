#include "nn/pointwise_kernel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "nn/cpu_features.hpp"
#include "nn/depthwise_kernel.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::nn {
namespace {

PointwiseTile tile_for(DepthwiseIsa isa, std::size_t lanes, std::size_t vectors, std::size_t half) {
    if (isa == DepthwiseIsa::best && has_avx512()) return detail::pointwise_avx512(lanes, vectors, half);
    if (isa != DepthwiseIsa::generic && has_avx2()) return detail::pointwise_avx2(lanes, vectors, half);
    return detail::pointwise_generic(lanes, vectors, half);
}

// Pixels per piece of work on one thread: every block of output channels reads the piece's input
// and writes its strip of the piece's output, both of which stay in the second-level cache (up to
// 256 KiB each); the weights are read once per piece.
std::size_t piece_pixels(std::size_t k, std::size_t n) {
    return std::clamp<std::size_t>(65536 / std::max<std::size_t>(std::max(k, n), 1), 32, 1024);
}

// Pieces of work per thread when a product is shared out.
constexpr std::size_t kChunksPerThread = 8;

}  // namespace

std::size_t PointwiseConv::block_count(std::size_t n) {
    // As the constructor cuts them for DepthwiseIsa::best.
    const bool avx512 = has_avx512();
    const std::size_t lanes = avx512 ? 16 : has_avx2() ? 8 : 4, widest = avx512 ? 4 : 2;
    n = (n + 3) / 4 * 4;
    const std::size_t full = n / lanes, half = n % lanes == lanes / 2 ? 1 : 0, rest = half ? 0 : n % lanes;
    return (full ? (full + widest - 1) / widest : half) + (rest ? 1 : 0);
}

PointwiseConv::PointwiseConv(std::size_t k, std::size_t n, const float* weights, const float* bias, float lo, float hi,
                             float sum_lo, float sum_hi, const float* slope, DepthwiseIsa isa) {
    if (!supported_without_residual(n) || k == 0)
        throw std::invalid_argument("1x1 convolution width not supported by our kernel");
    _n = n;
    n = (n + 3) / 4 * 4;  // the kernels' width; the channels beyond `_n` have zero weights
    if (!DepthwiseConv::available(isa))
        throw std::invalid_argument("this processor lacks the instruction set asked for");
    const bool avx512 = isa == DepthwiseIsa::best && has_avx512();
    const std::size_t lanes = avx512 ? 16 : isa != DepthwiseIsa::generic && has_avx2() ? 8 : 4;
    // Full vectors and at most one half vector (24 channels: 16 + 8 lanes); other remainders (4 or
    // 12 of 16 lanes) make a last block of half-width vectors.
    const std::size_t full = n / lanes, half = n % lanes == lanes / 2 ? 1 : 0;
    const std::size_t rest = half ? 0 : n % lanes;
    std::size_t n0 = 0, offset = 0;
    const auto add = [&](std::size_t l, std::size_t vectors, std::size_t h) {
        PointwiseBlock block;
        block.n0 = n0;
        block.width = vectors * l + h * l / 2;
        block.stride = (vectors + h) * l;
        block.offset = offset;
        block.run = tile_for(isa, l, vectors, h);
        if (!block.run) throw std::invalid_argument("1x1 convolution width not supported by our kernel");
        _blocks.push_back(block);
        n0 += block.width;
        offset += (k + 2) * block.stride;
    };
    // Blocks of at most four vectors with 32 registers, two with 16, of near equal width.
    const std::size_t widest = avx512 ? 4 : 2;
    const std::size_t count = full ? (full + widest - 1) / widest : half;
    for (std::size_t b = 0; b < count; ++b)
        add(lanes, full / count + (b < full % count ? 1 : 0), b + 1 == count ? half : 0);
    if (rest) add(lanes / 2, rest / (lanes / 2), rest % (lanes / 2) ? 1 : 0);
    // Weights start on a cache line: no vector load of them crosses one.
    _packed.assign(offset + 16, 0.0f);
    const auto misalign = reinterpret_cast<std::uintptr_t>(_packed.data()) % 64 / sizeof(float);
    const std::size_t base = misalign ? 16 - misalign : 0;
    for (auto& b : _blocks) {
        b.offset += base;
        float* dst = _packed.data() + b.offset;
        const std::size_t w = b.width, s = b.stride;
        const std::size_t real = b.n0 < _n ? std::min(w, _n - b.n0) : 0;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < real; ++j) dst[i * s + j] = weights[(b.n0 + j) * k + i];
        for (std::size_t j = 0; j < real; ++j) {
            dst[k * s + j] = bias ? bias[b.n0 + j] : 0.0f;
            dst[(k + 1) * s + j] = slope ? slope[b.n0 + j] : 1.0f;
        }
    }
    _g.k = k;
    _g.n = n;
    _g.lo = lo;
    _g.hi = hi;
    _g.sum_lo = sum_lo;
    _g.sum_hi = sum_hi;
    _g.slope = slope != nullptr;
    if (_n != _g.n) _scratch.assign(1, std::vector<float>(padded_piece() * _g.n));
}

void PointwiseConv::run(const float* a, std::size_t m, float* out, const float* residual) const {
    if (_n != _g.n) {
        if (residual) throw std::invalid_argument("a residual sum needs a width that is a multiple of four");
        run_padded(a, m, out);
        return;
    }
    run_blocks(a, m, out, residual);
}

std::size_t PointwiseConv::padded_piece() const { return std::max<std::size_t>(piece_pixels(_g.k, _g.n) / 8 * 8, 8); }

void PointwiseConv::run_padded(const float* a, std::size_t m, float* out) const {
    // Scratch rows of one piece of the second-level cache's size, per thread.
    float* scratch = _scratch.at(thread_pool_worker_index()).data();
    const std::size_t piece = padded_piece();
    for (std::size_t p = 0; p < m; p += piece) {
        const std::size_t count = std::min(piece, m - p);
        run_blocks(a + p * _g.k, count, scratch, nullptr);
        for (std::size_t q = 0; q < count; ++q) std::memcpy(out + (p + q) * _n, scratch + q * _g.n, _n * sizeof(float));
    }
}

void PointwiseConv::run_blocks(const float* a, std::size_t m, float* out, const float* residual) const {
    // Pieces of near equal size (whole tiles of eight pixels): no short last piece reads all the
    // weights for a few pixels.
    const std::size_t most = piece_pixels(_g.k, _g.n), pieces = (m + most - 1) / most;
    const std::size_t piece =
        std::max<std::size_t>(((m + pieces - 1) / std::max<std::size_t>(pieces, 1) + 7) / 8 * 8, 8);
    for (std::size_t p = 0; p < m; p += piece) {
        const std::size_t count = std::min(piece, m - p);
        for (const auto& b : _blocks)
            b.run(_g, _packed.data() + b.offset, a + p * _g.k, count, out + p * _g.n + b.n0,
                  residual ? residual + p * _g.n + b.n0 : nullptr);
    }
}

namespace {
struct Job {
    const PointwiseArgs* g;
    const float* packed;
    const PointwiseBlock* blocks;
    std::size_t blocks_count;
    const float* a;
    float* out;
    const float* residual;
    std::size_t m, chunk;
};
// One block of output channels over one chunk of pixels.
void job_task(void* context, std::size_t block, std::size_t chunk) {
    const auto* j = static_cast<const Job*>(context);
    const auto& b = j->blocks[block];
    const std::size_t p = chunk * j->chunk, count = std::min(j->chunk, j->m - p);
    b.run(*j->g, j->packed + b.offset, j->a + p * j->g->k, count, j->out + p * j->g->n + b.n0,
          j->residual ? j->residual + p * j->g->n + b.n0 : nullptr);
}
// Every block over one chunk of pixels.
void chunk_task(void* context, std::size_t chunk) {
    const auto* j = static_cast<const Job*>(context);
    for (std::size_t b = 0; b < j->blocks_count; ++b) job_task(context, b, chunk);
}
struct PaddedJob {
    const PointwiseConv* conv;
    const float* a;
    float* out;
    std::size_t m, chunk;
};
void padded_task(void* context, std::size_t chunk) {
    const auto* j = static_cast<const PaddedJob*>(context);
    const std::size_t p = chunk * j->chunk, count = std::min(j->chunk, j->m - p);
    j->conv->run(j->a + p * j->conv->k(), count, j->out + p * j->conv->n(), nullptr);
}
}  // namespace

void PointwiseConv::run(pthreadpool_t pool, const float* a, std::size_t m, float* out, const float* residual) const {
    const std::size_t threads = pool ? pthreadpool_get_threads_count(pool) : 1;
    if (threads <= 1 || m == 0) {
        run(a, m, out, residual);
        return;
    }
    if (_n != _g.n) {
        if (residual) throw std::invalid_argument("a residual sum needs a width that is a multiple of four");
        // By pixels alone, about eight chunks of whole tiles per thread, each through its thread's
        // scratch rows.
        if (_scratch.size() < threads) _scratch.resize(threads, std::vector<float>(padded_piece() * _g.n));
        PaddedJob j{this, a, out, m,
                    std::max<std::size_t>(
                        ((m + kChunksPerThread * threads - 1) / (kChunksPerThread * threads) + 7) / 8 * 8, 8)};
        pthreadpool_parallelize_1d(pool, &padded_task, &j, (m + j.chunk - 1) / j.chunk, 0);
        return;
    }
    const std::size_t blocks = _blocks.size(), piece = piece_pixels(_g.k, _g.n);
    Job j{&_g, _packed.data(), _blocks.data(), blocks, a, out, residual, m, 0};
    if (!splits_by_channels(m, threads)) {
        // Maps of many pixels: about eight chunks of whole tiles per thread, every block of each. With
        // four, a thread that starts late or runs on a slower core leaves a quarter of its share to
        // another, and the job ends a quarter of a share late.
        j.chunk = std::min(((m + kChunksPerThread * threads - 1) / (kChunksPerThread * threads) + 7) / 8 * 8, piece);
        pthreadpool_parallelize_1d(pool, &chunk_task, &j, (m + j.chunk - 1) / j.chunk, 0);
        return;
    }
    // Small maps with many channels are shared out by blocks as well, so each thread reads only its
    // blocks' weights: about eight tasks per thread, blocks outer so a thread's run of tasks keeps
    // one block's weights.
    const std::size_t chunks = (kChunksPerThread * threads + blocks - 1) / blocks;
    j.chunk = std::min(std::max<std::size_t>(((m + chunks - 1) / chunks + 7) / 8 * 8, 8), piece);
    pthreadpool_parallelize_2d(pool, &job_task, &j, blocks, (m + j.chunk - 1) / j.chunk, 0);
}

}  // namespace gestrel::nn
