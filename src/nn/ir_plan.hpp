#pragma once
// The plan an IrNetwork runs: values, steps and stages, with the helpers shared by the files that
// build it (ir_layers.cpp, ir_plan.cpp), run it (ir_steps.cpp) and own it (ir_network.cpp).

#include <pthreadpool.h>
#include <xnnpack.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nn/ir_kernels.hpp"
#include "nn/ir_network.hpp"
#include "nn/pointwise_kernel.hpp"

namespace gestrel::nn {
namespace ir_detail {

using Shape = std::vector<std::int64_t>;
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr std::size_t kExtraFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
// Limits that keep a hostile file from asking for gigabytes or hours.
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;  // one tensor
inline constexpr std::size_t kMaxTotal = std::size_t{1} << 27;       // all computed tensors together
inline constexpr double kMaxWindowWork = 1e10;                       // multiply-adds of one convolution

inline std::string shape_text(const Shape& s) {
    std::string t = "[";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) t += ',';
        t += std::to_string(s[k]);
    }
    t += ']';
    return t;
}

enum class Kind {
    // XNNPACK operators
    conv,
    maxpool,
    add,
    mul,
    sub,
    clamp,
    fc,
    softmax,
    copy,  // reshape or a layout change that keeps the order of values
    // own kernels
    to_nhwc,
    to_nchw,
    gather,
    concat,
    softmax_axis,
    detection,
    affine,     // per-channel scale then offset of an NHWC map, one pass
    conv_into,  // a convolution writing its channels straight into a joined map (XNNPACK operator)
    joined,     // a channel join whose parts were written in place: nothing left to do
    pointwise,  // a 1x1 convolution of an NHWC map by our own kernel
};

inline bool on_xnnpack(Kind k) { return k <= Kind::copy; }

struct Value {
    Shape shape;  // logical (the model's) shape
    bool constant = false;
    bool integer = false;  // constant of an integer type (values in `i`)
    std::vector<float> f;
    std::vector<std::int64_t> i;
    bool nhwc = false;  // 4D value stored as N,H,W,C
    int uses = 0;       // readers in the graph
    int step = -1;      // producing step
    float* buffer = nullptr;
    int joined_into = -1;  // lives as channels of this value (a join written in place); no buffer of its own
};

struct Step {
    Kind kind = Kind::copy;
    std::string where;    // layer, for messages
    std::vector<int> in;  // value ids
    int out = -1;
    // XNNPACK operands and parameters
    int weights = -1, bias = -1;  // blob indices
    std::vector<std::size_t> static_dims;
    int static_side = -1;  // binary: operand (0 or 1) given by blob `weights`
    std::uint32_t pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;
    std::uint32_t kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    std::size_t in_channels = 0, out_channels = 0;
    float lo = -kInf, hi = kInf;
    std::uint32_t flags = 0;
    // own kernels
    std::vector<std::uint32_t> index;  // gather: source of each output value
    std::size_t n = 0, c = 0, hw = 0;  // layout changes
    std::size_t outer = 1, axis_len = 0, inner = 1;
    std::vector<std::size_t> chunk;  // concat
    std::unique_ptr<DetectionKernel> detection;
    std::vector<const float*> src;
    float* dst = nullptr;
    const float* scale = nullptr;  // affine
    const float* shift = nullptr;
    std::size_t channel_offset = 0, channel_stride = 0;  // conv_into: where its channels go in the joined map
    std::unique_ptr<xnn_operator, decltype(&xnn_delete_operator)> op{nullptr, xnn_delete_operator};
    std::unique_ptr<PointwiseConv> pointwise;  // pixels in `n`
};

struct Stage {
    xnn_runtime_t runtime = nullptr;
    int step = -1;  // own kernel when runtime is null
    // For profiles.
    std::string what;
    std::uint64_t multiply_adds = 0;
    double seconds = 0;
};

inline std::int64_t count_of(const Shape& s) {
    std::int64_t n = 1;
    for (auto d : s) {
        if (d < 0) return -1;
        if (d != 0 && n > kMaxElements / d) return kMaxElements + 1;
        n *= d;
    }
    return n;
}

// Runs one step of our own kernels (ir_steps.cpp).
void run_step(Step& st, pthreadpool_t pool);

}  // namespace ir_detail

struct IrNetwork::Plan {
    using Shape = ir_detail::Shape;
    using Kind = ir_detail::Kind;
    using Value = ir_detail::Value;
    using Step = ir_detail::Step;
    using Stage = ir_detail::Stage;

    const IrModel& model;
    pthreadpool_t pool;
    bool profile = false;
    bool own_kernels = true;  // false: XNNPACK runs what it can (for comparisons)
    std::vector<Value> values;
    std::vector<Step> steps;
    std::deque<std::vector<float>> blobs;  // static XNNPACK data
    std::map<int, int> nhwc_copy, logical_copy;
    std::vector<std::vector<int>> value_of;  // layer -> value per output port
    std::vector<int> input_values, output_values;
    std::vector<TensorInfo> input_info, output_info;
    std::vector<std::vector<float>> storage;
    std::vector<int> stage_of;  // step -> stage
    std::vector<Stage> stages;
    std::size_t total = 0;

    Plan(const IrModel& m, pthreadpool_t p, bool timed, bool own)
        : model(m), pool(p), profile(timed), own_kernels(own) {}
    ~Plan() {
        for (auto& s : stages)
            if (s.runtime) xnn_delete_runtime(s.runtime);
    }

    void build(const std::vector<std::vector<int>>* shapes);
    std::string step_label(const Step& st) const;
    std::uint64_t step_multiply_adds(const Step& st) const;
    void layer(std::size_t index, const std::vector<std::vector<int>>* shapes, std::size_t& next_input);
    void join_in_place();
    void own_pointwise();
    void allocate();
    void make_stages();
    void own_stage(std::size_t s);
    void xnnpack_stage(std::size_t s, std::size_t e);
    std::uint32_t define_value(xnn_subgraph_t g, const std::vector<std::size_t>& dims, const float* data,
                               std::uint32_t ext, std::uint32_t flags) const;
    void define_step(xnn_subgraph_t g, const Step& st, const std::vector<std::uint32_t>& in, std::uint32_t out);

    int add_value(Value v) {
        if (ir_detail::count_of(v.shape) < 0 || ir_detail::count_of(v.shape) > ir_detail::kMaxElements)
            throw ModelError(model.name() + ": a tensor of shape " + ir_detail::shape_text(v.shape) + " is too large");
        values.push_back(std::move(v));
        return static_cast<int>(values.size()) - 1;
    }
    int add_step(Step s, Shape shape, bool nhwc) {
        const auto n = ir_detail::count_of(shape);
        if (n < 0 || n > ir_detail::kMaxElements)
            throw ModelError(model.name() + ": " + s.where + ": result of shape " + ir_detail::shape_text(shape) +
                             " is too large");
        if (n == 0)
            throw ModelError(model.name() + ": " + s.where + ": result of shape " + ir_detail::shape_text(shape) +
                             " is empty");
        total += static_cast<std::size_t>(n);
        if (total > ir_detail::kMaxTotal) throw ModelError(model.name() + ": intermediate results too large");
        Value v;
        v.shape = std::move(shape);
        v.nhwc = nhwc;
        v.step = static_cast<int>(steps.size());
        values.push_back(std::move(v));
        s.out = static_cast<int>(values.size()) - 1;
        steps.push_back(std::move(s));
        return steps.back().out;
    }
    int blob(std::vector<float> data) {
        blobs.push_back(std::move(data));
        return static_cast<int>(blobs.size()) - 1;
    }
    std::vector<std::size_t> physical(int v) const {
        const auto& s = values[static_cast<std::size_t>(v)].shape;
        if (values[static_cast<std::size_t>(v)].nhwc)
            return {static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[2]), static_cast<std::size_t>(s[3]),
                    static_cast<std::size_t>(s[1])};
        return {s.begin(), s.end()};
    }
    // The value in model (NCHW) order, converting when needed.
    int logical(int v, const std::string& where) {
        if (!values[static_cast<std::size_t>(v)].nhwc) return v;
        if (auto it = logical_copy.find(v); it != logical_copy.end()) return it->second;
        const auto s = values[static_cast<std::size_t>(v)].shape;
        Step st;
        st.where = where;
        st.in = {v};
        // With one channel or a single position both orders coincide.
        st.kind = (s[1] == 1 || s[2] * s[3] == 1) ? Kind::copy : Kind::to_nchw;
        st.n = static_cast<std::size_t>(s[0]);
        st.c = static_cast<std::size_t>(s[1]);
        st.hw = static_cast<std::size_t>(s[2] * s[3]);
        const int out = add_step(std::move(st), s, false);
        logical_copy[v] = out;
        nhwc_copy[out] = v;
        return out;
    }
    int nhwc(int v, const std::string& where) {
        if (values[static_cast<std::size_t>(v)].nhwc) return v;
        if (auto it = nhwc_copy.find(v); it != nhwc_copy.end()) return it->second;
        const auto s = values[static_cast<std::size_t>(v)].shape;
        Step st;
        st.where = where;
        st.in = {v};
        st.kind = (s[1] == 1 || s[2] * s[3] == 1) ? Kind::copy : Kind::to_nhwc;
        st.n = static_cast<std::size_t>(s[0]);
        st.c = static_cast<std::size_t>(s[1]);
        st.hw = static_cast<std::size_t>(s[2] * s[3]);
        const int out = add_step(std::move(st), s, true);
        nhwc_copy[v] = out;
        logical_copy[out] = v;
        return out;
    }
};

}  // namespace gestrel::nn
