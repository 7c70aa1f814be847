// Running the steps of our own kernels between the XNNPACK subgraphs.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/ir_plan.hpp"

namespace gestrel::nn::ir_detail {
namespace {

// Runs `body(start, count)` over [0, n) in tiles on the pool (inline without one).
template <class F>
void parallel(pthreadpool_t pool, std::size_t n, std::size_t tile, const F& body) {
    // Work that fits in one tile stays on the calling thread, and so does n = 0, where the body
    // gets a count of 0.
    if (!pool || n <= tile) {
        body(std::size_t{0}, n);
        return;
    }
    // The C callback carries only a void pointer, so the body's address goes through it and is
    // cast back to const. The call returns after all tiles are done, which lets the body and its
    // captures live on the caller's stack. Tiles run at the same time, so a body must write only
    // its own range.
    pthreadpool_parallelize_1d_tile_1d(
        pool, [](void* f, std::size_t start, std::size_t count) { (*static_cast<const F*>(f))(start, count); },
        const_cast<F*>(&body), n, tile, 0);
}

}  // namespace

// Works on the pointers in st.src and st.dst, which must be set beforehand. Kinds without a case
// here fall through to the default and do nothing.
void run_step(Step& st, pthreadpool_t pool) {
    constexpr std::size_t kTile = 1 << 14;  // values per task
    switch (st.kind) {
        case Kind::to_nhwc:
        case Kind::to_nchw: {
            // Per image, a [rows, cols] matrix becomes [cols, rows].
            const bool to_nhwc = st.kind == Kind::to_nhwc;
            // With 3 channels and 4 positions, to_nhwc has rows = 3 and cols = 4, so channel 2 of
            // position 1 moves from 2 * 4 + 1 = 9 to 1 * 3 + 2 = 5.
            const std::size_t rows = to_nhwc ? st.c : st.hw, cols = to_nhwc ? st.hw : st.c;
            for (std::size_t n = 0; n < st.n; ++n) {
                const float* src = st.src[0] + n * rows * cols;
                float* dst = st.dst + n * rows * cols;
                // Split by destination row, so no two tasks write the same values. The tile counts
                // rows, not values: 3 channels give 5461 per task, and the lower bound of 1 covers
                // rows longer than a tile.
                parallel(pool, cols, std::max<std::size_t>(1, kTile / rows), [&](std::size_t j0, std::size_t count) {
                    for (std::size_t j = j0; j < j0 + count; ++j)
                        for (std::size_t i = 0; i < rows; ++i) dst[j * rows + i] = src[i * cols + j];
                });
            }
            break;
        }
        case Kind::gather: {
            const float* src = st.src[0];
            parallel(pool, st.index.size(), kTile, [&](std::size_t e0, std::size_t count) {
                for (std::size_t e = e0; e < e0 + count; ++e) st.dst[e] = src[st.index[e]];
            });
            break;
        }
        case Kind::concat: {
            std::size_t row = 0;
            // `row` is the length of one joined output row, from which each task finds its own
            // starting point in the destination.
            for (auto c : st.chunk) row += c;
            parallel(pool, st.outer, std::max<std::size_t>(1, kTile / row), [&](std::size_t o0, std::size_t count) {
                float* dst = st.dst + o0 * row;
                for (std::size_t o = o0; o < o0 + count; ++o)
                    for (std::size_t i = 0; i < st.src.size(); ++i) {
                        std::memcpy(dst, st.src[i] + o * st.chunk[i], st.chunk[i] * sizeof(float));
                        dst += st.chunk[i];
                    }
            });
            break;
        }
        case Kind::conv_into:
            // Nothing is passed but the pool: the operator must already hold its input and output
            // pointers.
            if (xnn_run_operator(st.op.get(), pool) != xnn_status_success)
                throw ModelError(st.where + ": XNNPACK failed to run the convolution");
            break;
        case Kind::joined: break;
        case Kind::pointwise: st.pointwise->run(pool, st.src[0], st.n, st.dst, nullptr); break;
        case Kind::affine: {
            const float* src = st.src[0];
            const float* scale = st.scale;
            const float* shift = st.shift;
            const std::size_t c = st.c, pixels = st.n;
            // Tiles are whole pixels, so each task starts at channel 0 and `scale` and `shift`
            // line up with the data.
            parallel(pool, pixels, std::max<std::size_t>(1, kTile / c), [&](std::size_t p0, std::size_t count) {
                for (std::size_t p = p0; p < p0 + count; ++p) {
                    const float* x = src + p * c;
                    float* y = st.dst + p * c;
                    for (std::size_t k = 0; k < c; ++k) y[k] = x[k] * scale[k] + shift[k];
                }
            });
            break;
        }
        case Kind::softmax_axis: {
            for (std::size_t o = 0; o < st.outer; ++o)
                for (std::size_t i = 0; i < st.inner; ++i) {
                    const float* x = st.src[0] + o * st.axis_len * st.inner + i;
                    float* y = st.dst + o * st.axis_len * st.inner + i;
                    // Subtracting the maximum keeps finite inputs from overflowing exp: the
                    // largest term becomes 1 and the sum is at least 1. Inputs 1000 and 1001 turn
                    // into exp(-1) and 1, hence about 0.27 and 0.73. Neighbours along the axis lie
                    // `inner` values apart.
                    float m = -kInf;
                    for (std::size_t a = 0; a < st.axis_len; ++a) m = std::max(m, x[a * st.inner]);
                    float sum = 0.0f;
                    for (std::size_t a = 0; a < st.axis_len; ++a)
                        sum += (y[a * st.inner] = std::exp(x[a * st.inner] - m));
                    for (std::size_t a = 0; a < st.axis_len; ++a) y[a * st.inner] /= sum;
                }
            break;
        }
        case Kind::detection: st.detection->run(st.src[0], st.src[1], st.dst); break;
        default: break;
    }
}

}  // namespace gestrel::nn::ir_detail
