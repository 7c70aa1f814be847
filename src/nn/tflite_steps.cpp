// Running a .tflite plan: the kernels of our own that live with it, and its stages in order.

#include <cstring>

#include "nn/tflite_plan.hpp"

namespace gestrel::nn {
namespace tflite_detail {

// Each outer step appends one chunk from every input in turn, so input i is read at stride
// chunk[i] while dst only moves forward. With outer = 2 and chunks of 3 and 5 floats, the second
// input's second chunk starts at its offset 5 and lands at output offset 11.
void ConcatKernel::run() const {
    float* dst = output;
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::memcpy(dst, inputs[i] + o * chunk[i], chunk[i] * sizeof(float));
            dst += chunk[i];
        }
    }
    // dst now stands one past the last float written, so it serves as the end of the clamp.
    if (clamp)
        for (float* p = output; p != dst; ++p) *p = std::clamp(*p, min, max);
}

// Tasks write disjoint ranges of output and only read the kernel, so they need no locking. In the
// pooled form a row is one output pixel.
void AddKernel::task(void* context, std::size_t start, std::size_t count) {
    const auto& k = *static_cast<const AddKernel*>(context);
    using V = float __attribute__((vector_size(16)));  // four lanes, SSE/NEON width
    constexpr std::size_t n = 4, n4 = 4;
    const std::size_t c = k.channels;
    const V lo = V{} + k.min, hi = V{} + k.max, zero = V{};
    // The copy lets p have any alignment, which the loops below rely on.
    const auto load = [](const float* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    // The clamp comes before the slope, so a min of 0 leaves PReLU nothing to scale. scalar must
    // keep the same order, or the tail channels would differ from the vector ones.
    const auto value = [&](V v, const float* slope) {
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        return slope ? (v < zero ? v * load(slope) : v) : v;
    };
    const auto scalar = [&](float v, const float* slope) {
        v = std::min(std::max(v, k.min), k.max);
        return slope && v < 0.0f ? v * *slope : v;
    };
    if (k.pooled) {
        // Per pixel: the maximum of its 2x2 window of the pooled map, then zeros.
        const std::size_t out_w = k.pool_w / 2, per_image = (k.pool_h / 2) * out_w, pc = k.pool_c;
        for (std::size_t q = start; q < start + count; ++q) {
            // With a 4x6 map per image, out_w is 3 and per_image 6: q = 10 gives img 1, oy 1, ox
            // 1, and p0 points at pixel (4 + 2) * 6 + 2 = 38. Stepping by the full pool_h and
            // pool_w skips an odd last row or column.
            const std::size_t img = q / per_image, oy = q % per_image / out_w, ox = q % out_w;
            const float* p0 = k.pooled + ((img * k.pool_h + 2 * oy) * k.pool_w + 2 * ox) * pc;
            const float* p1 = p0 + k.pool_w * pc;
            const float* a = k.a + q * c;
            float* y = k.output + q * c;
            std::size_t j = 0;
            // j runs on through all four loops. With pc = 6 and c = 16 they cover channels 0-3,
            // 4-5, 6-13 and 14-15.
            for (; j + n4 <= pc; j += n4) {
                V m0 = load(p0 + j), m1 = load(p0 + pc + j), m2 = load(p1 + j), m3 = load(p1 + pc + j);
                m0 = m1 > m0 ? m1 : m0;
                m2 = m3 > m2 ? m3 : m2;
                m0 = m2 > m0 ? m2 : m0;
                const V v = value(load(a + j) + m0, k.slope ? k.slope + j : nullptr);
                std::memcpy(y + j, &v, sizeof v);
            }
            for (; j < pc; ++j)
                y[j] = scalar(a[j] + std::max(std::max(p0[j], p0[pc + j]), std::max(p1[j], p1[pc + j])),
                              k.slope ? k.slope + j : nullptr);
            for (; j + n4 <= c; j += n4) {
                const V v = value(load(a + j) + zero, k.slope ? k.slope + j : nullptr);
                std::memcpy(y + j, &v, sizeof v);
            }
            for (; j < c; ++j) y[j] = scalar(a[j] + 0.0f, k.slope ? k.slope + j : nullptr);
        }
        return;
    }
    // Without a slope the rows are one contiguous run.
    const std::size_t row = k.slope ? c : count * c;
    // With a slope, j must restart at every row, because it also indexes the slope by channel.
    const std::size_t rows = k.slope ? count : 1;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t base = (start * c) + r * row;
        const float* a = k.a + base;
        const float* b = k.b + base;
        float* y = k.output + base;
        std::size_t j = 0;
        for (; j + n <= row; j += n) {
            const V v = value(load(a + j) + load(b + j), k.slope ? k.slope + j : nullptr);
            std::memcpy(y + j, &v, sizeof v);
        }
        for (; j < row; ++j) y[j] = scalar(a[j] + b[j], k.slope ? k.slope + j : nullptr);
    }
}
// The call returns only after the last task, so passing this as the context is enough. Ten rows
// with a tile of 4 become tasks of 4, 4 and 2 rows.
void AddKernel::run(pthreadpool_t pool) const {
    pthreadpool_parallelize_1d_tile_1d(pool, &AddKernel::task, const_cast<AddKernel*>(this), rows, tile, 0);
}

}  // namespace tflite_detail

// Stages run strictly in order, since later ones read buffers that earlier ones fill. A failing
// XNNPACK stage throws, and the stages after it do not run.
void Interpreter::Impl::run() {
    const bool timed = profile;
    const bool traced = timed && pool;
    if (traced) set_thread_pool_tracing(pool.get(), true);
    for (const auto& s : stages) {
        // The pool's trace is a running total, so a stage's share is the difference between two
        // snapshots.
        const ThreadPoolTrace before = traced ? thread_pool_trace(pool.get()) : ThreadPoolTrace{};
        const double start = timed ? profile_clock(threads == 1) : 0.0;
        // This choice does not reach an XNNPACK stage, whose invocation takes no pool.
        pthreadpool_t const p = s.alone ? nullptr : pool.get();
        // Our own kernels also have a null runtime, so they must be tested before the
        // concatenation, which is what remains when nothing else is set.
        if (s.pointwise) {
            s.pointwise->run(p, s.pointwise_input, s.pixels, s.pointwise_output, s.pointwise_residual);
        } else if (s.block) {
            s.block->run(p);
        } else if (s.fused) {
            s.fused->run(p);
        } else if (s.depthwise) {
            s.depthwise->run(p);
        } else if (s.input_conv) {
            s.input_conv->run(p);
        } else if (s.is_add) {
            s.add.run(p);
        } else if (!s.runtime) {
            s.concat.run();
        } else if (xnn_invoke_runtime(s.runtime) != xnn_status_success) {
            throw ModelError(name + ": XNNPACK failed to run the model");
        }
        // Times add up over successive runs.
        if (timed) s.seconds += profile_clock(threads == 1) - start;
        if (traced) {
            const ThreadPoolTrace after = thread_pool_trace(pool.get());
            s.trace.jobs += after.jobs - before.jobs;
            s.trace.joined += after.joined - before.joined;
            s.trace.wall += after.wall - before.wall;
            s.trace.busiest += after.busiest - before.busiest;
            s.trace.busy += after.busy - before.busy;
        }
    }
}

}  // namespace gestrel::nn
