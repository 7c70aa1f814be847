#include "nn/ir_network.hpp"

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "nn/constant_data.hpp"
#include "nn/ir_kernels.hpp"

namespace gestrel::nn {
namespace {

using Shape = std::vector<std::int64_t>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kExtraFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
// Limits that keep a hostile file from asking for gigabytes or hours.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;  // one tensor
constexpr std::size_t kMaxTotal = std::size_t{1} << 27;       // all computed tensors together
constexpr double kMaxWindowWork = 1e10;                       // multiply-adds of one convolution

std::string shape_text(const Shape& s) {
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
    affine,  // per-channel scale then offset of an NHWC map, one pass
    conv_into,  // a convolution writing its channels straight into a joined map (XNNPACK operator)
    joined,     // a channel join whose parts were written in place: nothing left to do
};

bool on_xnnpack(Kind k) { return k <= Kind::copy; }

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
    std::string where;     // layer, for messages
    std::vector<int> in;   // value ids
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
};

struct Stage {
    xnn_runtime_t runtime = nullptr;
    int step = -1;  // own kernel when runtime is null
    // For profiles.
    std::string what;
    std::uint64_t multiply_adds = 0;
    double seconds = 0;
};

std::int64_t count_of(const Shape& s) {
    std::int64_t n = 1;
    for (auto d : s) {
        if (d < 0) return -1;
        if (d != 0 && n > kMaxElements / d) return kMaxElements + 1;
        n *= d;
    }
    return n;
}

}  // namespace

struct IrNetwork::Plan {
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
    std::vector<Stage> stages;
    std::size_t total = 0;

    Plan(const IrModel& m, pthreadpool_t p, bool timed, bool own) : model(m), pool(p), profile(timed), own_kernels(own) {}
    ~Plan() {
        for (auto& s : stages)
            if (s.runtime) xnn_delete_runtime(s.runtime);
    }

    void build(const std::vector<std::vector<int>>* shapes);
    std::string step_label(const Step& st) const;
    std::uint64_t step_multiply_adds(const Step& st) const;
    void layer(std::size_t index, const std::vector<std::vector<int>>* shapes, std::size_t& next_input);
    void join_in_place();
    void allocate();
    void make_stages();

    int add_value(Value v) {
        if (count_of(v.shape) < 0 || count_of(v.shape) > kMaxElements) throw ModelError(model.name() + ": a tensor of shape " + shape_text(v.shape) + " is too large");
        values.push_back(std::move(v));
        return static_cast<int>(values.size()) - 1;
    }
    int add_step(Step s, Shape shape, bool nhwc) {
        const auto n = count_of(shape);
        if (n < 0 || n > kMaxElements) throw ModelError(model.name() + ": " + s.where + ": result of shape " + shape_text(shape) + " is too large");
        if (n == 0) throw ModelError(model.name() + ": " + s.where + ": result of shape " + shape_text(shape) + " is empty");
        total += static_cast<std::size_t>(n);
        if (total > kMaxTotal) throw ModelError(model.name() + ": intermediate results too large");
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
            return {static_cast<std::size_t>(s[0]), static_cast<std::size_t>(s[2]), static_cast<std::size_t>(s[3]), static_cast<std::size_t>(s[1])};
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

namespace {

// ---- helpers on logical shapes and constant data ----

Shape broadcast(const Shape& a, const Shape& b, bool& ok) {
    Shape out(std::max(a.size(), b.size()));
    ok = true;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto x = k < out.size() - a.size() ? 1 : a[k - (out.size() - a.size())];
        const auto y = k < out.size() - b.size() ? 1 : b[k - (out.size() - b.size())];
        if (x != y && x != 1 && y != 1) ok = false;
        out[k] = x == 1 ? y : x;
    }
    return out;
}

// Flat index into a tensor of shape `from` (right-aligned, broadcast) for each element of `to`.
std::vector<std::uint32_t> broadcast_index(const Shape& from, const Shape& to) {
    const std::size_t r = to.size();
    std::vector<std::int64_t> stride(r, 0);
    std::int64_t s = 1;
    for (std::size_t k = 0; k < from.size(); ++k) {
        const std::size_t d = from.size() - 1 - k;
        const std::size_t o = r - 1 - k;
        stride[o] = from[d] == 1 ? 0 : s;
        s *= from[d];
    }
    const auto n = static_cast<std::size_t>(count_of(to));
    std::vector<std::uint32_t> idx(n);
    std::vector<std::int64_t> pos(r, 0);
    for (std::size_t e = 0; e < n; ++e) {
        std::int64_t off = 0;
        for (std::size_t k = 0; k < r; ++k) off += pos[k] * stride[k];
        idx[e] = static_cast<std::uint32_t>(off);
        for (std::size_t k = r; k-- > 0;) {
            if (++pos[k] < to[k]) break;
            pos[k] = 0;
        }
    }
    return idx;
}

std::vector<double> numbers(const Value& v) {
    if (v.integer) return {v.i.begin(), v.i.end()};
    return {v.f.begin(), v.f.end()};
}

void set_numbers(Value& v, const std::vector<double>& x, bool integer) {
    v.integer = integer;
    v.f.clear();
    v.i.clear();
    // Integers beyond +-2^62 (only in hostile files) are clamped rather than converted out of range.
    constexpr double limit = 4611686018427387904.0;
    if (integer)
        for (double d : x) v.i.push_back(std::isnan(d) ? 0 : static_cast<std::int64_t>(std::clamp(d, -limit, limit)));
    else
        for (double d : x) v.f.push_back(static_cast<float>(d));
}

std::vector<std::size_t> row_strides(const Shape& s) {
    std::vector<std::size_t> st(s.size(), 1);
    for (std::size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * static_cast<std::size_t>(s[k]);
    return st;
}

// Source index of each output element of a transpose.
std::vector<std::uint32_t> transpose_index(const Shape& in, const std::vector<std::size_t>& perm, Shape& out) {
    out.assign(perm.size(), 0);
    for (std::size_t k = 0; k < perm.size(); ++k) out[k] = in[perm[k]];
    const auto st = row_strides(in);
    const auto n = static_cast<std::size_t>(count_of(out));
    std::vector<std::uint32_t> idx(n);
    std::vector<std::int64_t> pos(out.size(), 0);
    for (std::size_t e = 0; e < n; ++e) {
        std::size_t off = 0;
        for (std::size_t k = 0; k < out.size(); ++k) off += static_cast<std::size_t>(pos[k]) * st[perm[k]];
        idx[e] = static_cast<std::uint32_t>(off);
        for (std::size_t k = out.size(); k-- > 0;) {
            if (++pos[k] < out[k]) break;
            pos[k] = 0;
        }
    }
    return idx;
}

template <class T>
std::vector<T> gather_values(const std::vector<T>& src, const std::vector<std::uint32_t>& idx) {
    std::vector<T> out(idx.size());
    for (std::size_t e = 0; e < idx.size(); ++e) out[e] = src[idx[e]];
    return out;
}

// Output window count and padding of one spatial axis of a convolution or pooling.
struct Axis {
    std::int64_t out = 0, before = 0, after = 0;
};

}  // namespace

void IrNetwork::Plan::build(const std::vector<std::vector<int>>* shapes) {
    const auto& layers = model.layers();
    value_of.assign(layers.size(), {});
    // Readers of each layer output.
    std::map<std::pair<std::size_t, std::size_t>, int> uses;
    for (const auto& l : layers)
        for (const auto& s : l.sources) ++uses[{s.layer, s.output}];
    std::size_t next_input = 0;
    // Parameters in file order, then the layers.
    std::vector<std::size_t> params;
    for (std::size_t k = 0; k < layers.size(); ++k)
        if (layers[k].type == "Parameter") params.push_back(k);
    std::sort(params.begin(), params.end(), [&](auto a, auto b) { return layers[a].file_index < layers[b].file_index; });
    if (params.empty()) model.fail("the model has no inputs");
    if (shapes && shapes->size() != params.size())
        model.fail("reshape needs " + std::to_string(params.size()) + " input shapes, " + std::to_string(shapes->size()) + " given");
    std::vector<std::size_t> param_rank(layers.size());
    for (auto k : params) param_rank[k] = next_input++;
    next_input = 0;
    std::vector<std::size_t> results;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        if (layers[k].type == "Result") {
            results.push_back(k);
            continue;
        }
        std::size_t rank = param_rank[k];
        layer(k, shapes, rank);
        for (std::size_t p = 0; p < value_of[k].size(); ++p) {
            if (value_of[k][p] < 0) continue;
            auto& v = values[static_cast<std::size_t>(value_of[k][p])];
            v.uses += uses[{k, p}];
        }
    }
    // Inputs in file order.
    input_values.assign(params.size(), -1);
    for (auto k : params) {
        input_values[param_rank[k]] = value_of[k][0];
        const auto& v = values[static_cast<std::size_t>(value_of[k][0])];
        const auto& port = layers[k].outputs[0];
        input_info.resize(params.size());
        input_info[param_rank[k]] = {port.names.empty() ? layers[k].name : port.names[0], std::vector<int>(v.shape.begin(), v.shape.end())};
    }
    std::sort(results.begin(), results.end(), [&](auto a, auto b) { return layers[a].file_index < layers[b].file_index; });
    if (results.empty()) model.fail("the model has no outputs");
    for (auto k : results) {
        const auto& l = layers[k];
        if (l.sources.size() != 1) model.fail(l, "a result needs one input");
        const auto& src = l.sources[0];
        int v = value_of[src.layer][src.output];
        if (v < 0) model.fail(l, "reads the index output of a max pooling, which is not supported");
        const auto& port = layers[src.layer].outputs[src.output];
        const std::string where = "result " + l.name;
        v = logical(v, where);
        const auto& val = values[static_cast<std::size_t>(v)];
        if (val.constant || val.step < 0 || std::find(output_values.begin(), output_values.end(), v) != output_values.end()) {
            // Outputs need a buffer of their own: copy constants, inputs and repeated results.
            if (val.constant) {
                if (val.integer) model.fail(l, "an integer result is not supported");
                // A constant result: keep it as an XNNPACK-free copy from constant data.
            }
            Step st;
            st.kind = Kind::gather;
            st.where = where;
            st.in = {v};
            st.index.resize(static_cast<std::size_t>(count_of(val.shape)));
            for (std::size_t e = 0; e < st.index.size(); ++e) st.index[e] = static_cast<std::uint32_t>(e);
            const Shape s = val.shape;
            v = add_step(std::move(st), s, false);
        }
        output_values.push_back(v);
        output_info.push_back({port.names.empty() ? layers[src.layer].name : port.names[0],
                               std::vector<int>(values[static_cast<std::size_t>(v)].shape.begin(), values[static_cast<std::size_t>(v)].shape.end())});
    }
    join_in_place();
    allocate();
    make_stages();
}

void IrNetwork::Plan::layer(std::size_t index, const std::vector<std::vector<int>>* shapes, std::size_t& rank) {
    const auto& l = model.layers()[index];
    const auto fail = [&](const std::string& what) { model.fail(l, what); };
    const std::string where = "layer " + std::to_string(l.id) + " \"" + l.name + "\" (" + l.type + ")";
    const auto in = [&](std::size_t k) -> int {
        if (k >= l.sources.size()) fail("missing input " + std::to_string(k));
        return value_of[l.sources[k].layer][l.sources[k].output];
    };
    const auto val = [&](int v) -> Value& { return values[static_cast<std::size_t>(v)]; };
    const auto need_inputs = [&](std::size_t lo, std::size_t hi) {
        if (l.sources.size() < lo || l.sources.size() > hi) {
            std::string range = std::to_string(lo);
            if (hi != lo) range += " to " + std::to_string(hi);
            fail("expects " + range + " inputs");
        }
    };
    const auto const_ints = [&](int v, const char* what) -> std::vector<std::int64_t> {
        const auto& x = val(v);
        if (!x.constant) fail(std::string(what) + " must be constant");
        if (x.shape.size() > 1) fail(std::string(what) + " must be a list");
        if (x.integer) return x.i;
        std::vector<std::int64_t> r;
        for (float f : x.f) {
            if (!std::isfinite(f) || std::fabs(f) > 1e15f) fail(std::string(what) + " holds a bad value");
            r.push_back(static_cast<std::int64_t>(f));
        }
        return r;
    };
    const auto is_const = [&](int v) { return val(v).constant; };
    // Declared output shapes must match the inferred ones (unless inputs were reshaped).
    const auto check_shape = [&](std::size_t port, const Shape& s) {
        if (!shapes && port < l.outputs.size() && l.outputs[port].dims != s)
            fail("declared output shape " + shape_text(l.outputs[port].dims) + " differs from the inferred " + shape_text(s));
    };
    const auto make_const = [&](Shape shape, std::vector<double> data, bool integer) {
        Value v;
        v.shape = std::move(shape);
        v.constant = true;
        set_numbers(v, data, integer);
        check_shape(0, v.shape);
        value_of[index] = {add_value(std::move(v))};
    };
    const auto result = [&](int v) {
        check_shape(0, val(v).shape);
        value_of[index] = {v};
    };
    const auto norm_axis = [&](std::int64_t a, std::size_t r) -> std::size_t {
        const auto rr = static_cast<std::int64_t>(r);
        if (a < -rr || a >= rr) fail("axis " + std::to_string(a) + " out of range");
        return static_cast<std::size_t>(a < 0 ? a + rr : a);
    };
    const std::string& t = l.type;
    for (std::size_t k = 0; k < l.sources.size(); ++k)
        if (in(k) < 0) fail("reads the index output of a max pooling, which is not supported");

    if (t == "Parameter") {
        Shape s;
        if (shapes) {
            const auto& want = (*shapes)[rank];
            for (int d : want) {
                if (d <= 0) fail("input dimensions must be positive");
                s.push_back(d);
            }
        } else {
            if (l.outputs.size() != 1) fail("a parameter needs one output");
            s = l.outputs[0].dims;
        }
        const std::string et = model.attr(l, "element_type", "f32");
        if (et != "f32") fail("only float32 inputs are supported (element_type " + et + ")");
        const auto n = count_of(s);
        if (n <= 0 || n > kMaxElements) fail("input shape " + shape_text(s) + " is empty or too large");
        total += static_cast<std::size_t>(n);
        Value v;
        v.shape = s;
        value_of[index] = {add_value(std::move(v))};
        return;
    }
    if (t == "Const") {
        Value v;
        v.shape = l.outputs[0].dims;
        v.constant = true;
        const auto& et = l.element_type;
        const auto n = static_cast<std::size_t>(count_of(v.shape));
        const auto* b = l.bytes.data();
        if (et == "f32") {
            v.f.resize(n);
            std::memcpy(v.f.data(), b, n * 4);
        } else if (et == "f16") {
            v.f.resize(n);
            for (std::size_t e = 0; e < n; ++e) {
                std::uint16_t h;
                std::memcpy(&h, b + 2 * e, 2);
                v.f[e] = half_to_float(h);
            }
        } else if (et == "i64" || et == "u64") {
            v.integer = true;
            v.i.resize(n);
            std::memcpy(v.i.data(), b, n * 8);
        } else if (et == "i32") {
            v.integer = true;
            for (std::size_t e = 0; e < n; ++e) {
                std::int32_t x;
                std::memcpy(&x, b + 4 * e, 4);
                v.i.push_back(x);
            }
        } else if (et == "u8" || et == "i8" || et == "boolean") {
            v.integer = true;
            for (std::size_t e = 0; e < n; ++e) v.i.push_back(et == "i8" ? static_cast<std::int8_t>(b[e]) : b[e]);
        } else {
            fail("unsupported constant element type " + et);
        }
        value_of[index] = {add_value(std::move(v))};
        return;
    }
    if (t == "Convert") {
        need_inputs(1, 1);
        const auto dst = model.attr(l, "destination_type");
        const bool to_int = dst == "i64" || dst == "i32" || dst == "u64" || dst == "u8" || dst == "i8" || dst == "boolean";
        if (!to_int && dst != "f32" && dst != "f16") fail("unsupported destination type " + dst);
        const int x = in(0);
        if (is_const(x)) {
            auto d = numbers(val(x));
            if (dst == "f16")
                for (auto& e : d) e = static_cast<double>(static_cast<float>(e));
            make_const(val(x).shape, d, to_int);
            return;
        }
        if (to_int) fail("conversion of computed values to integers is not supported");
        result(x);  // float32 stays float32
        return;
    }
    if (t == "ShapeOf") {
        need_inputs(1, 1);
        std::vector<double> d(val(in(0)).shape.begin(), val(in(0)).shape.end());
        make_const({static_cast<std::int64_t>(d.size())}, d, true);
        return;
    }
    if (t == "Add" || t == "Multiply" || t == "Subtract") {
        need_inputs(2, 2);
        int x = in(0), y = in(1);
        bool ok = false;
        const Shape out = broadcast(val(x).shape, val(y).shape, ok);
        const auto mode = model.attr(l, "auto_broadcast", "numpy");
        if (mode != "numpy" && mode != "none") fail("unsupported auto_broadcast " + mode);
        if (!ok || (mode == "none" && val(x).shape != val(y).shape)) fail("operand shapes " + shape_text(val(x).shape) + " and " + shape_text(val(y).shape) + " do not broadcast");
        if (count_of(out) > kMaxElements) fail("result too large");
        const auto op = [&](double a, double b) { return t == "Add" ? a + b : t == "Multiply" ? a * b : a - b; };
        if (is_const(x) && is_const(y)) {
            const auto a = numbers(val(x)), b = numbers(val(y));
            const auto ia = broadcast_index(val(x).shape, out), ib = broadcast_index(val(y).shape, out);
            std::vector<double> r(ia.size());
            for (std::size_t e = 0; e < r.size(); ++e) r[e] = op(a[ia[e]], b[ib[e]]);
            make_const(out, r, val(x).integer && val(y).integer);
            return;
        }
        if ((is_const(x) && val(x).integer) || (is_const(y) && val(y).integer)) fail("integer operands with computed values are not supported");
        check_shape(0, out);
        // A per-channel offset right after a per-channel scale (a batch normalisation after a ReLU):
        // one pass of our own instead of two.
        if (t == "Add" && own_kernels && (is_const(x) != is_const(y))) {
            const int c = is_const(x) ? x : y;
            const int r = c == x ? y : x;
            const auto& rv = val(r);
            if (rv.step >= 0 && rv.uses == 1 && rv.nhwc && out == rv.shape && out.size() == 4 && !val(c).integer) {
                auto& prod = steps[static_cast<std::size_t>(rv.step)];
                const auto channels = static_cast<std::size_t>(out[1]);
                const auto per_channel = [&](const Shape& cs, std::size_t n) {
                    if (n == 1) return true;
                    Shape full(4 - std::min<std::size_t>(cs.size(), 4), 1);
                    full.insert(full.end(), cs.begin(), cs.end());
                    return full.size() == 4 && n == channels && full[0] == 1 && full[1] == out[1] && full[2] == 1 && full[3] == 1;
                };
                const auto& cv = val(c).f;
                if (prod.kind == Kind::mul && prod.static_side >= 0 && prod.in.size() == 1 && prod.lo == -kInf && prod.hi == kInf &&
                    values[static_cast<std::size_t>(prod.in[0])].nhwc && per_channel(val(c).shape, cv.size())) {
                    const auto& scale = blobs[static_cast<std::size_t>(prod.weights)];
                    const auto& sd = prod.static_dims;
                    std::size_t n = 1;
                    for (auto d : sd) n *= d;
                    // The scale, already in NHWC order: one value, or [.., 1, 1, C].
                    bool scale_ok = n == 1;
                    if (!scale_ok && n == channels && sd.size() >= 1 && sd.back() == channels) scale_ok = true;
                    if (scale_ok) {
                        std::vector<float> sc(channels), sh(channels);
                        for (std::size_t k = 0; k < channels; ++k) {
                            sc[k] = scale.size() == 1 ? scale[0] : scale[k];
                            sh[k] = cv.size() == 1 ? cv[0] : cv[k];
                        }
                        prod.kind = Kind::affine;
                        prod.where = where;
                        prod.weights = blob(std::move(sc));
                        prod.bias = blob(std::move(sh));
                        prod.c = channels;
                        prod.static_side = -1;
                        val(r).uses = 0;  // replaced by this layer's readers
                        value_of[index] = {r};
                        return;
                    }
                }
            }
        }
        // Bias, scale or offset right after a convolution or matrix product folds into it.
        if (!is_const(x) || !is_const(y)) {
            const int c = is_const(x) ? x : is_const(y) ? y : -1;
            const int r = c == x ? y : x;
            if (c >= 0 && val(r).step >= 0 && val(r).uses == 1 && out == val(r).shape) {
                auto& prod = steps[static_cast<std::size_t>(val(r).step)];
                const bool conv_like = prod.kind == Kind::conv || prod.kind == Kind::fc;
                // Per-output-channel constant: shape [.., C, 1, 1] for conv, [.., N] for fc.
                const Shape cs = val(c).shape;
                const std::size_t oc = prod.out_channels;
                bool per_channel = conv_like && prod.hi == kInf && prod.lo == -kInf;
                std::size_t channel_axis = prod.kind == Kind::conv ? 1 : out.size() - 1;
                if (per_channel) {
                    const std::size_t off = out.size() - cs.size();
                    for (std::size_t k = 0; k < cs.size(); ++k) {
                        const std::size_t axis = k + off;
                        if (axis == channel_axis ? (cs[k] != 1 && cs[k] != static_cast<std::int64_t>(oc)) : cs[k] != 1) per_channel = false;
                    }
                }
                const bool add = t == "Add" || (t == "Subtract" && c == y);
                const bool scale = t == "Multiply";
                if (per_channel && (add || scale)) {
                    const auto& cv = val(c).f;
                    const auto at = [&](std::size_t ch) { return cv.size() == 1 ? cv[0] : cv[ch]; };
                    auto& bias = blobs[static_cast<std::size_t>(prod.bias)];
                    auto& w = blobs[static_cast<std::size_t>(prod.weights)];
                    const std::size_t per = w.size() / oc;
                    for (std::size_t ch = 0; ch < oc; ++ch) {
                        if (add) {
                            bias[ch] += t == "Subtract" ? -at(ch) : at(ch);
                        } else {
                            bias[ch] *= at(ch);
                            // fc weights [N,K] or, transposed, [K,N]
                            if (prod.kind == Kind::fc && (prod.flags & XNN_FLAG_TRANSPOSE_WEIGHTS)) {
                                for (std::size_t k = 0; k < per; ++k) w[k * oc + ch] *= at(ch);
                            } else {
                                for (std::size_t k = 0; k < per; ++k) w[ch * per + k] *= at(ch);
                            }
                        }
                    }
                    val(r).uses = 0;  // replaced by this layer's readers
                    value_of[index] = {r};
                    return;
                }
            }
        }
        Step st;
        st.where = where;
        st.kind = t == "Add" ? Kind::add : t == "Multiply" ? Kind::mul : Kind::sub;
        bool as_nhwc = false;
        if (out.size() == 4) {
            // Keep the layout of the computed operand(s).
            as_nhwc = (!is_const(x) && val(x).nhwc) || (!is_const(y) && val(y).nhwc);
        }
        for (int* p : {&x, &y}) {
            if (is_const(*p)) continue;
            if (val(*p).shape.size() != 4 || !as_nhwc) *p = logical(*p, where);
            else *p = nhwc(*p, where);
        }
        if (as_nhwc && ((!is_const(x) && !val(x).nhwc) || (!is_const(y) && !val(y).nhwc))) as_nhwc = false;
        // XNNPACK takes operands of the result's rank; constants become static data.
        for (int side = 0; side < 2; ++side) {
            const int v = side == 0 ? x : y;
            if (!is_const(v)) {
                st.in.push_back(v);
                continue;
            }
            Shape s(out.size() - val(v).shape.size(), 1);
            s.insert(s.end(), val(v).shape.begin(), val(v).shape.end());
            std::vector<float> data = val(v).f;
            if (as_nhwc) {
                Shape ps;
                data = gather_values(data, transpose_index(s, {0, 2, 3, 1}, ps));
                s = ps;
            }
            st.static_side = side;
            st.weights = blob(std::move(data));
            st.static_dims.assign(s.begin(), s.end());
        }
        if (out.size() > XNN_MAX_TENSOR_DIMS) fail("too many dimensions");
        value_of[index] = {add_step(std::move(st), out, as_nhwc)};
        return;
    }
    if (t == "ReLU") {
        need_inputs(1, 1);
        const int x = in(0);
        if (is_const(x)) {
            auto d = numbers(val(x));
            for (auto& e : d) e = std::max(e, 0.0);
            make_const(val(x).shape, d, val(x).integer);
            return;
        }
        check_shape(0, val(x).shape);
        if (val(x).step >= 0 && val(x).uses == 1) {
            auto& prod = steps[static_cast<std::size_t>(val(x).step)];
            if (on_xnnpack(prod.kind) && prod.kind != Kind::copy && prod.kind != Kind::softmax && prod.lo <= 0.0f) {
                prod.lo = 0.0f;
                val(x).uses = 0;
                value_of[index] = {x};
                return;
            }
        }
        Step st;
        st.where = where;
        st.kind = Kind::clamp;
        st.in = {x};
        st.lo = 0.0f;
        value_of[index] = {add_step(std::move(st), val(x).shape, val(x).nhwc)};
        return;
    }
    if (t == "Convolution") {
        need_inputs(2, 2);
        const int x = in(0), w = in(1);
        const Shape xs = val(x).shape;
        const Shape ws = val(w).shape;
        if (xs.size() != 4 || ws.size() != 4) fail("only 2D convolution of 4D tensors is supported");
        if (!is_const(w) || val(w).integer) fail("weights must be float constants");
        if (is_const(x)) fail("convolution of a constant input is not supported");
        if (ws[1] != xs[1]) fail("weights take " + std::to_string(ws[1]) + " input channels, the input has " + std::to_string(xs[1]));
        const auto strides = model.ints(l, "strides", {1, 1});
        const auto dil = model.ints(l, "dilations", {1, 1});
        auto pb = model.ints(l, "pads_begin", {0, 0});
        auto pe = model.ints(l, "pads_end", {0, 0});
        if (strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2) fail("strides, dilations and pads need two values");
        const auto pad = model.attr(l, "auto_pad", "explicit");
        Shape out = {xs[0], ws[0], 0, 0};
        std::int64_t p[2][2];
        for (int a = 0; a < 2; ++a) {
            const auto in_d = xs[2 + a], k = ws[2 + a], s = strides[a], d = dil[a];
            if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536) fail("bad stride, dilation or kernel size");
            if (pb[a] < 0 || pe[a] < 0 || pb[a] > 65536 || pe[a] > 65536) fail("bad padding");
            const auto eff = (k - 1) * d + 1;
            if (pad == "same_upper" || pad == "same_lower") {
                const auto o = (in_d + s - 1) / s;
                const auto total = std::max<std::int64_t>((o - 1) * s + eff - in_d, 0);
                p[a][0] = pad == "same_upper" ? total / 2 : total - total / 2;
                p[a][1] = total - p[a][0];
            } else if (pad == "valid") {
                p[a][0] = p[a][1] = 0;
            } else if (pad == "explicit" || pad == "notset") {
                p[a][0] = pb[a];
                p[a][1] = pe[a];
            } else {
                fail("unsupported auto_pad " + pad);
            }
            const auto span = in_d + p[a][0] + p[a][1] - eff;
            if (span < 0) fail("kernel larger than the padded input");
            out[2 + a] = span / s + 1;
        }
        check_shape(0, out);
        if (double(count_of(out)) * double(ws[1]) * double(ws[2]) * double(ws[3]) > kMaxWindowWork) fail("convolution too large");
        Step st;
        st.where = where;
        st.kind = Kind::conv;
        st.in = {nhwc(x, where)};
        st.pad_top = static_cast<std::uint32_t>(p[0][0]);
        st.pad_bottom = static_cast<std::uint32_t>(p[0][1]);
        st.pad_left = static_cast<std::uint32_t>(p[1][0]);
        st.pad_right = static_cast<std::uint32_t>(p[1][1]);
        st.kernel_h = static_cast<std::uint32_t>(ws[2]);
        st.kernel_w = static_cast<std::uint32_t>(ws[3]);
        st.stride_h = static_cast<std::uint32_t>(strides[0]);
        st.stride_w = static_cast<std::uint32_t>(strides[1]);
        st.dilation_h = static_cast<std::uint32_t>(dil[0]);
        st.dilation_w = static_cast<std::uint32_t>(dil[1]);
        st.in_channels = static_cast<std::size_t>(ws[1]);
        st.out_channels = static_cast<std::size_t>(ws[0]);
        // OIHW -> OHWI
        Shape ps;
        st.weights = blob(gather_values(val(w).f, transpose_index(ws, {0, 2, 3, 1}, ps)));
        st.bias = blob(std::vector<float>(st.out_channels, 0.0f));
        value_of[index] = {add_step(std::move(st), out, true)};
        return;
    }
    if (t == "MaxPool") {
        need_inputs(1, 1);
        const int x = in(0);
        const Shape xs = val(x).shape;
        if (xs.size() != 4) fail("only 2D pooling of 4D tensors is supported");
        if (is_const(x)) fail("pooling of a constant input is not supported");
        const auto kernel = model.ints(l, "kernel");
        const auto strides = model.ints(l, "strides", {1, 1});
        const auto dil = model.ints(l, "dilations", {1, 1});
        const auto pb = model.ints(l, "pads_begin", {0, 0});
        const auto pe = model.ints(l, "pads_end", {0, 0});
        if (kernel.size() != 2 || strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2) fail("kernel, strides, dilations and pads need two values");
        const auto rounding = model.attr(l, "rounding_type", "floor");
        if (rounding != "floor" && rounding != "ceil") fail("unsupported rounding_type " + rounding);
        const auto pad = model.attr(l, "auto_pad", "explicit");
        Shape out = {xs[0], xs[1], 0, 0};
        std::int64_t p[2][2];
        for (int a = 0; a < 2; ++a) {
            const auto in_d = xs[2 + a], k = kernel[a], s = strides[a], d = dil[a];
            if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536) fail("bad stride, dilation or kernel size");
            if (pb[a] < 0 || pe[a] < 0 || pb[a] >= k * d || pe[a] >= k * d) fail("bad padding");
            const auto eff = (k - 1) * d + 1;
            if (pad == "same_upper" || pad == "same_lower") {
                const auto o = (in_d + s - 1) / s;
                const auto total = std::max<std::int64_t>((o - 1) * s + eff - in_d, 0);
                p[a][0] = pad == "same_upper" ? total / 2 : total - total / 2;
                p[a][1] = total - p[a][0];
                out[2 + a] = o;
            } else if (pad == "valid" || pad == "explicit" || pad == "notset") {
                p[a][0] = pad == "valid" ? 0 : pb[a];
                p[a][1] = pad == "valid" ? 0 : pe[a];
                const auto span = in_d + p[a][0] + p[a][1] - eff;
                if (span < 0) fail("kernel larger than the padded input");
                auto o = (rounding == "ceil" ? (span + s - 1) / s : span / s) + 1;
                // A last window that would start inside the end padding only is dropped.
                if (rounding == "ceil" && (o - 1) * s >= in_d + p[a][0]) --o;
                out[2 + a] = o;
            } else {
                fail("unsupported auto_pad " + pad);
            }
            // Extra padding at the end so the last window fits (padding never wins a maximum).
            const auto need = (out[2 + a] - 1) * s + eff - in_d - p[a][0];
            p[a][1] = std::max(p[a][1], need);
        }
        check_shape(0, out);
        if (kernel[0] * kernel[1] == 1) fail("1x1 max pooling is not supported");
        if (l.outputs.size() > 1 && !shapes && l.outputs[1].dims != out) fail("declared index output shape differs from the inferred " + shape_text(out));
        Step st;
        st.where = where;
        st.kind = Kind::maxpool;
        st.in = {nhwc(x, where)};
        st.pad_top = static_cast<std::uint32_t>(p[0][0]);
        st.pad_bottom = static_cast<std::uint32_t>(p[0][1]);
        st.pad_left = static_cast<std::uint32_t>(p[1][0]);
        st.pad_right = static_cast<std::uint32_t>(p[1][1]);
        st.kernel_h = static_cast<std::uint32_t>(kernel[0]);
        st.kernel_w = static_cast<std::uint32_t>(kernel[1]);
        st.stride_h = static_cast<std::uint32_t>(strides[0]);
        st.stride_w = static_cast<std::uint32_t>(strides[1]);
        st.dilation_h = static_cast<std::uint32_t>(dil[0]);
        st.dilation_w = static_cast<std::uint32_t>(dil[1]);
        const int v = add_step(std::move(st), out, true);
        value_of[index] = {v};
        // The index output (opset 8) is not computed; a reader of it is refused below.
        if (l.outputs.size() > 1) value_of[index].push_back(-1);
        return;
    }
    if (t == "Reshape" || t == "Squeeze" || t == "Unsqueeze") {
        need_inputs(t == "Squeeze" ? 1 : 2, 2);
        const int x = in(0);
        const Shape xs = val(x).shape;
        Shape out;
        if (t == "Reshape") {
            const auto pattern = const_ints(in(1), "the target shape");
            const bool special_zero = model.flag(l, "special_zero", false);
            int infer = -1;
            std::int64_t known = 1;
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                std::int64_t d = pattern[k];
                if (d == 0 && special_zero) {
                    if (k >= xs.size()) fail("a zero in the target shape has no input dimension to copy");
                    d = xs[k];
                }
                if (d == -1) {
                    if (infer >= 0) fail("the target shape has more than one -1");
                    infer = static_cast<int>(k);
                    out.push_back(1);
                    continue;
                }
                if (d < 0) fail("the target shape has a negative dimension");
                out.push_back(d);
                if (d > 0 && known > kMaxElements / d + 1) fail("target shape too large");
                known *= d;
            }
            const auto n = count_of(xs);
            if (infer >= 0) {
                if (known == 0 || n % known != 0) fail("the target shape does not divide the input of " + std::to_string(n) + " values");
                out[static_cast<std::size_t>(infer)] = n / known;
            }
            if (count_of(out) != n) fail("the target shape " + shape_text(out) + " holds a different number of values than the input " + shape_text(xs));
        } else if (t == "Squeeze") {
            std::set<std::size_t> axes;
            if (l.sources.size() == 2)
                for (auto a : const_ints(in(1), "the axes")) axes.insert(norm_axis(a, xs.size()));
            for (std::size_t k = 0; k < xs.size(); ++k) {
                const bool drop = axes.empty() ? xs[k] == 1 : axes.count(k) > 0;
                if (drop && xs[k] != 1) fail("cannot squeeze dimension " + std::to_string(k) + " of size " + std::to_string(xs[k]));
                if (!drop) out.push_back(xs[k]);
            }
        } else {
            const auto a = const_ints(in(1), "the axes");
            const std::size_t r = xs.size() + a.size();
            std::set<std::size_t> axes;
            for (auto x2 : a)
                if (!axes.insert(norm_axis(x2, r)).second) fail("repeated axis");
            std::size_t src = 0;
            for (std::size_t k = 0; k < r; ++k) out.push_back(axes.count(k) ? 1 : xs[src++]);
        }
        if (is_const(x)) {
            make_const(out, numbers(val(x)), val(x).integer);
            return;
        }
        check_shape(0, out);
        Step st;
        st.where = where;
        st.kind = Kind::copy;
        st.in = {logical(x, where)};
        if (out.size() > XNN_MAX_TENSOR_DIMS) fail("too many dimensions");
        value_of[index] = {add_step(std::move(st), out, false)};
        return;
    }
    if (t == "Transpose") {
        need_inputs(2, 2);
        const int x = in(0);
        const Shape xs = val(x).shape;
        auto p = const_ints(in(1), "the permutation");
        std::vector<std::size_t> perm;
        if (p.empty())
            for (std::size_t k = xs.size(); k-- > 0;) perm.push_back(k);
        for (auto a : p) perm.push_back(norm_axis(a, xs.size()));
        std::vector<std::size_t> sorted = perm;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k = 0; k < sorted.size(); ++k)
            if (sorted[k] != k || sorted.size() != xs.size()) fail("the permutation does not match the input rank");
        Shape out;
        auto idx = transpose_index(xs, perm, out);
        if (is_const(x)) {
            const auto d = numbers(val(x));
            make_const(out, gather_values(d, idx), val(x).integer);
            return;
        }
        check_shape(0, out);
        Step st;
        st.where = where;
        if (val(x).nhwc && perm == std::vector<std::size_t>{0, 2, 3, 1}) {
            // Already stored in this order.
            st.kind = Kind::copy;
            st.in = {x};
        } else {
            st.kind = Kind::gather;
            st.in = {logical(x, where)};
            st.index = std::move(idx);
        }
        value_of[index] = {add_step(std::move(st), out, false)};
        return;
    }
    if (t == "Concat") {
        if (l.sources.empty()) fail("needs inputs");
        const Shape s0 = val(in(0)).shape;
        const std::size_t axis = norm_axis(model.integer(l, "axis", 0, -64, 64), s0.size());
        Shape out = s0;
        out[axis] = 0;
        bool all_const = true, all_nhwc = true;
        for (std::size_t k = 0; k < l.sources.size(); ++k) {
            const auto& s = val(in(k)).shape;
            if (s.size() != s0.size()) fail("inputs differ in rank");
            for (std::size_t d = 0; d < s.size(); ++d)
                if (d != axis && s[d] != s0[d]) fail("input shapes differ outside the axis");
            out[axis] += s[axis];
            all_const = all_const && is_const(in(k));
            all_nhwc = all_nhwc && !is_const(in(k)) && val(in(k)).nhwc;
        }
        if (all_const) {
            std::vector<double> d;
            std::size_t outer = 1;
            for (std::size_t a = 0; a < axis; ++a) outer *= static_cast<std::size_t>(s0[a]);
            std::vector<std::vector<double>> parts;
            bool integer = true;
            for (std::size_t k = 0; k < l.sources.size(); ++k) {
                parts.push_back(numbers(val(in(k))));
                integer = integer && val(in(k)).integer;
            }
            for (std::size_t o = 0; o < outer; ++o)
                for (auto& p : parts) {
                    const std::size_t chunk = p.size() / outer;
                    d.insert(d.end(), p.begin() + static_cast<std::ptrdiff_t>(o * chunk), p.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
                }
            make_const(out, d, integer);
            return;
        }
        check_shape(0, out);
        Step st;
        st.where = where;
        st.kind = Kind::concat;
        const bool as_nhwc = all_nhwc && s0.size() == 4;
        const std::size_t paxis = as_nhwc ? std::vector<std::size_t>{0, 3, 1, 2}[axis] : axis;
        for (std::size_t k = 0; k < l.sources.size(); ++k) {
            int v = in(k);
            if (is_const(v) && val(v).integer) fail("integer constants cannot join computed values");
            if (!is_const(v)) v = as_nhwc ? v : logical(v, where);
            st.in.push_back(v);
        }
        const auto first = as_nhwc ? physical(st.in[0]) : std::vector<std::size_t>(s0.begin(), s0.end());
        for (std::size_t a = 0; a < paxis; ++a) st.outer *= first[a];
        for (int v : st.in) {
            const auto ps = is_const(v) ? std::vector<std::size_t>(val(v).shape.begin(), val(v).shape.end()) : physical(v);
            std::size_t inner = 1;
            for (std::size_t a = paxis; a < ps.size(); ++a) inner *= ps[a];
            st.chunk.push_back(inner);
        }
        value_of[index] = {add_step(std::move(st), out, as_nhwc)};
        return;
    }
    if (t == "StridedSlice") {
        need_inputs(3, 4);
        const int x = in(0);
        const Shape xs = val(x).shape;
        const auto begin = const_ints(in(1), "begin");
        const auto end = const_ints(in(2), "end");
        std::vector<std::int64_t> stride(begin.size(), 1);
        if (l.sources.size() == 4) stride = const_ints(in(3), "strides");
        if (end.size() != begin.size() || stride.size() != begin.size()) fail("begin, end and strides differ in length");
        const auto mask = [&](const char* key) {
            auto m = model.ints(l, key, {});
            if (model.attr(l, key).find_first_not_of(" ,") == std::string::npos) m.clear();
            m.resize(begin.size(), 0);
            return m;
        };
        const auto bm = mask("begin_mask"), em = mask("end_mask"), nm = mask("new_axis_mask"), sm = mask("shrink_axis_mask"), elm = mask("ellipsis_mask");
        // Per output dimension: input axis (or -1 for a new one), start, step, count.
        struct Dim {
            int axis;
            std::int64_t start, step, count;
        };
        std::vector<Dim> dims;
        std::vector<std::pair<std::size_t, std::int64_t>> fixed;  // shrunk axes: axis, index
        std::size_t ax = 0;
        std::size_t real = 0;
        int ellipses = 0;
        for (std::size_t k = 0; k < begin.size(); ++k) {
            if (elm[k]) ++ellipses;
            else if (!nm[k]) ++real;
        }
        if (ellipses > 1) fail("more than one ellipsis");
        if (real > xs.size()) fail("more slice entries than input dimensions");
        for (std::size_t k = 0; k < begin.size(); ++k) {
            if (elm[k]) {
                const std::size_t covered = xs.size() - real;
                for (std::size_t c2 = 0; c2 < covered; ++c2, ++ax) dims.push_back({static_cast<int>(ax), 0, 1, xs[ax]});
                continue;
            }
            if (nm[k]) {
                dims.push_back({-1, 0, 1, 1});
                continue;
            }
            const auto dim = xs[ax];
            const auto s = stride[k];
            if (s == 0 || s == std::numeric_limits<std::int64_t>::min()) fail("a stride is zero or out of range");
            if (sm[k]) {
                auto b = begin[k] < 0 ? begin[k] + dim : begin[k];
                if (b < 0 || b >= dim) fail("shrunk index out of range");
                fixed.push_back({ax, b});
                ++ax;
                continue;
            }
            std::int64_t b = begin[k], e = end[k];
            const auto clampi = [&](std::int64_t v) { return s > 0 ? std::clamp<std::int64_t>(v, 0, dim) : std::clamp<std::int64_t>(v, -1, dim - 1); };
            if (bm[k]) b = s > 0 ? 0 : dim - 1;
            else b = clampi(b < 0 ? b + dim : b);
            if (em[k]) e = s > 0 ? dim : -1;
            else e = clampi(e < 0 ? e + dim : e);
            const std::int64_t n = s > 0 ? (e > b ? (e - b - 1) / s + 1 : 0) : (b > e ? (b - e - 1) / -s + 1 : 0);
            dims.push_back({static_cast<int>(ax), b, s, n});
            ++ax;
        }
        for (; ax < xs.size(); ++ax) dims.push_back({static_cast<int>(ax), 0, 1, xs[ax]});
        Shape out;
        for (const auto& d : dims) out.push_back(d.count);
        const auto n = count_of(out);
        if (n < 0 || n > kMaxElements) fail("result too large");
        const auto st_in = row_strides(xs);
        std::int64_t base = 0;
        for (const auto& [a, i2] : fixed) base += i2 * static_cast<std::int64_t>(st_in[a]);
        std::vector<std::uint32_t> idx(static_cast<std::size_t>(n));
        std::vector<std::int64_t> pos(out.size(), 0);
        for (std::size_t e = 0; e < idx.size(); ++e) {
            std::int64_t off = base;
            for (std::size_t k = 0; k < dims.size(); ++k)
                if (dims[k].axis >= 0) off += (dims[k].start + pos[k] * dims[k].step) * static_cast<std::int64_t>(st_in[static_cast<std::size_t>(dims[k].axis)]);
            idx[e] = static_cast<std::uint32_t>(off);
            for (std::size_t k = out.size(); k-- > 0;) {
                if (++pos[k] < out[k]) break;
                pos[k] = 0;
            }
        }
        if (is_const(x)) {
            make_const(out, gather_values(numbers(val(x)), idx), val(x).integer);
            return;
        }
        check_shape(0, out);
        if (n == 0) fail("empty slice");
        Step st;
        st.where = where;
        st.kind = Kind::gather;
        st.in = {logical(x, where)};
        st.index = std::move(idx);
        value_of[index] = {add_step(std::move(st), out, false)};
        return;
    }
    if (t == "SoftMax") {
        need_inputs(1, 1);
        const int x = in(0);
        const Shape xs = val(x).shape;
        if (is_const(x)) fail("softmax of a constant is not supported");
        const std::size_t axis = norm_axis(model.integer(l, "axis", 1, -64, 64), xs.size());
        check_shape(0, xs);
        Step st;
        st.where = where;
        st.in = {logical(x, where)};
        if (axis + 1 == xs.size()) {
            st.kind = Kind::softmax;
        } else {
            st.kind = Kind::softmax_axis;
            for (std::size_t a = 0; a < axis; ++a) st.outer *= static_cast<std::size_t>(xs[a]);
            st.axis_len = static_cast<std::size_t>(xs[axis]);
            for (std::size_t a = axis + 1; a < xs.size(); ++a) st.inner *= static_cast<std::size_t>(xs[a]);
        }
        value_of[index] = {add_step(std::move(st), xs, false)};
        return;
    }
    if (t == "MatMul") {
        need_inputs(2, 2);
        const int a = in(0), b = in(1);
        if (model.flag(l, "transpose_a", false)) fail("transpose_a is not supported");
        const bool tb = model.flag(l, "transpose_b", false);
        if (is_const(a) || !is_const(b) || val(b).integer) fail("only a computed first operand times float constant weights is supported");
        const Shape as = val(a).shape;
        const Shape bs = val(b).shape;
        if (as.size() < 2 || bs.size() < 2) fail("operands need at least two dimensions");
        for (std::size_t k = 0; k + 2 < bs.size(); ++k)
            if (bs[k] != 1) fail("batched weights are not supported");
        const auto k_dim = tb ? bs[bs.size() - 1] : bs[bs.size() - 2];
        const auto n_dim = tb ? bs[bs.size() - 2] : bs[bs.size() - 1];
        if (as.back() != k_dim) fail("inner dimensions differ: " + shape_text(as) + " x " + shape_text(bs));
        Shape out = as;
        out.back() = n_dim;
        while (out.size() < bs.size()) out.insert(out.begin(), 1);
        check_shape(0, out);
        Step st;
        st.where = where;
        st.kind = Kind::fc;
        st.in = {logical(a, where)};
        st.out_channels = static_cast<std::size_t>(n_dim);
        st.in_channels = static_cast<std::size_t>(k_dim);
        st.weights = blob(val(b).f);
        st.flags = tb ? 0 : XNN_FLAG_TRANSPOSE_WEIGHTS;
        st.bias = blob(std::vector<float>(st.out_channels, 0.0f));
        value_of[index] = {add_step(std::move(st), out, false)};
        return;
    }
    if (t == "PriorBoxClustered") {
        need_inputs(2, 2);
        const auto size = const_ints(in(0), "the feature map size");
        const auto image = const_ints(in(1), "the image size");
        if (size.size() != 2 || image.size() != 2) fail("sizes need two values");
        const auto widths = model.floats(l, "width"), heights = model.floats(l, "height");
        if (widths.size() != heights.size() || widths.empty()) fail("width and height lists differ in length or are empty");
        auto variance = model.floats(l, "variance", {0.1f});
        if (variance.size() == 1) variance.assign(4, variance[0]);
        if (variance.size() != 4) fail("variance needs one or four values");
        const bool clip = model.flag(l, "clip", true);
        const double offset = model.number(l, "offset", 0.5);
        double step_w = model.number(l, "step_w", 0), step_h = model.number(l, "step_h", 0);
        const double step = model.number(l, "step", 0);
        const auto H = size[0], W = size[1];
        if (H > (1 << 20) || W > (1 << 20) || widths.size() > (1 << 16)) fail("feature map or prior list too large");
        const double img_h = static_cast<double>(image[0]), img_w = static_cast<double>(image[1]);
        if (H <= 0 || W <= 0 || img_h <= 0 || img_w <= 0) fail("sizes must be positive");
        if (step_w == 0 && step_h == 0) {
            if (step != 0) {
                step_w = step_h = step;
            } else {
                step_w = img_w / static_cast<double>(W);
                step_h = img_h / static_cast<double>(H);
            }
        }
        const auto priors = static_cast<std::int64_t>(widths.size());
        const Shape out = {2, H * W * priors * 4};
        if (count_of(out) > kMaxElements || count_of(out) < 0) fail("too many priors");
        std::vector<double> d(static_cast<std::size_t>(count_of(out)));
        const std::size_t half = d.size() / 2;
        std::size_t e = 0;
        for (std::int64_t h = 0; h < H; ++h)
            for (std::int64_t w = 0; w < W; ++w) {
                const double cx = (static_cast<double>(w) + offset) * step_w, cy = (static_cast<double>(h) + offset) * step_h;
                for (std::int64_t s = 0; s < priors; ++s) {
                    const double bw = widths[static_cast<std::size_t>(s)], bh = heights[static_cast<std::size_t>(s)];
                    double box[4] = {(cx - bw / 2) / img_w, (cy - bh / 2) / img_h, (cx + bw / 2) / img_w, (cy + bh / 2) / img_h};
                    for (int c = 0; c < 4; ++c) {
                        d[e] = clip ? std::clamp(box[c], 0.0, 1.0) : box[c];
                        d[half + e] = variance[static_cast<std::size_t>(c)];
                        ++e;
                    }
                }
            }
        make_const(out, d, false);
        return;
    }
    if (t == "DetectionOutput") {
        need_inputs(3, 3);
        const int loc = in(0), conf = in(1), prior = in(2);
        if (!is_const(prior)) fail("computed prior boxes are not supported");
        if (val(loc).shape.size() != 2 || val(conf).shape.size() != 2) fail("box and confidence inputs need two dimensions");
        DetectionKernel::Params p;
        p.batch = static_cast<std::size_t>(val(loc).shape[0]);
        if (val(conf).shape[0] != val(loc).shape[0]) fail("box and confidence inputs differ in batch");
        p.share_location = model.flag(l, "share_location", true);
        p.variance_encoded = model.flag(l, "variance_encoded_in_target", false);
        p.background = static_cast<int>(model.integer(l, "background_label_id", 0, -1, 1 << 20));
        p.top_k = static_cast<int>(model.integer(l, "top_k", -1, -1, 1 << 24));
        {
            const auto keep = model.ints(l, "keep_top_k", {-1});
            if (keep.empty() || keep[0] < -1 || keep[0] > (1 << 24)) fail("keep_top_k must be -1 or a count up to 2^24");
            p.keep_top_k = static_cast<int>(keep[0]);
        }
        p.nms_threshold = static_cast<float>(model.number(l, "nms_threshold", 0.45));
        p.confidence_threshold = static_cast<float>(model.number(l, "confidence_threshold", 0));
        p.clip_before_nms = model.flag(l, "clip_before_nms", false);
        p.clip_after_nms = model.flag(l, "clip_after_nms", false);
        const auto code = model.attr(l, "code_type", "caffe.PriorBoxParameter.CORNER");
        if (code == "caffe.PriorBoxParameter.CENTER_SIZE") p.center_size = true;
        else if (code != "caffe.PriorBoxParameter.CORNER") fail("unsupported code_type " + code);
        if (!model.flag(l, "normalized", false)) fail("only normalized boxes are supported");
        if (model.flag(l, "decrease_label_id", false)) fail("decrease_label_id is not supported");
        const Shape ps = val(prior).shape;
        if (ps.size() != 3 || ps[2] % 4 != 0 || ps[1] != (p.variance_encoded ? 1 : 2)) fail("prior boxes need the shape [1, 2, 4 * priors]");
        if (ps[0] != 1) fail("one set of prior boxes for all images is supported");
        p.priors = static_cast<std::size_t>(ps[2] / 4);
        const std::size_t loc_classes = static_cast<std::size_t>(val(conf).shape[1]) / std::max<std::size_t>(p.priors, 1);
        p.classes = model.has_attr(l, "num_classes") ? static_cast<std::size_t>(model.integer(l, "num_classes", 0, 1, 1 << 20)) : loc_classes;
        if (p.classes == 0 || p.classes > 100000 || static_cast<std::size_t>(val(conf).shape[1]) != p.priors * p.classes)
            fail("confidences do not match the number of priors and classes");
        if (static_cast<std::size_t>(val(loc).shape[1]) != p.priors * 4 * (p.share_location ? 1 : p.classes)) fail("box offsets do not match the number of priors");
        if (p.keep_top_k == 0 || p.top_k == 0) fail("top_k and keep_top_k must not be zero");
        const std::size_t rows = p.keep_top_k > 0 ? static_cast<std::size_t>(p.keep_top_k) : p.classes * (p.top_k > 0 ? static_cast<std::size_t>(p.top_k) : p.priors);
        const Shape out = {1, 1, static_cast<std::int64_t>(p.batch * rows), 7};
        check_shape(0, out);
        if (count_of(out) > kMaxElements || count_of(out) < 0) fail("too many detections");
        p.rows = rows;
        Step st;
        st.where = where;
        st.kind = Kind::detection;
        st.in = {logical(loc, where), logical(conf, where), prior};
        st.detection = std::make_unique<DetectionKernel>(p);
        value_of[index] = {add_step(std::move(st), out, false)};
        return;
    }
    fail("unsupported operation " + t);
}

// A join along channels of NHWC maps whose parts are each a convolution read by nothing else: the
// convolutions write their channels into the joined map directly and the copy disappears.
void IrNetwork::Plan::join_in_place() {
    for (auto& st : steps) {
        if (st.kind != Kind::concat || !values[static_cast<std::size_t>(st.out)].nhwc || st.in.size() < 2) continue;
        const auto& out = values[static_cast<std::size_t>(st.out)];
        const auto total = static_cast<std::size_t>(out.shape[1]);
        std::size_t pixels = 1;
        for (std::size_t a : {0, 2, 3}) pixels *= static_cast<std::size_t>(out.shape[a]);
        if (st.outer != pixels) continue;  // not the channel axis
        bool ok = true;
        for (int v : st.in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            ok = ok && !val.constant && val.step >= 0 && val.uses == 1 && val.nhwc && steps[static_cast<std::size_t>(val.step)].kind == Kind::conv &&
                 std::find(output_values.begin(), output_values.end(), v) == output_values.end() &&
                 std::count(st.in.begin(), st.in.end(), v) == 1;
        }
        if (!ok) continue;
        std::size_t offset = 0;
        for (int v : st.in) {
            auto& conv = steps[static_cast<std::size_t>(values[static_cast<std::size_t>(v)].step)];
            conv.kind = Kind::conv_into;
            conv.channel_offset = offset;
            conv.channel_stride = total;
            offset += conv.out_channels;
            values[static_cast<std::size_t>(v)].joined_into = st.out;
        }
        st.kind = Kind::joined;
    }
}

void IrNetwork::Plan::allocate() {
    // Values read outside the stage that writes them, and the caller's inputs and outputs, get buffers.
    std::vector<int> stage_of(steps.size());
    int stage = -1;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const bool xnn = on_xnnpack(steps[s].kind);
        if (!xnn || s == 0 || !on_xnnpack(steps[s - 1].kind) || profile) ++stage;
        stage_of[s] = stage;
    }
    std::set<int> boundary(input_values.begin(), input_values.end());
    boundary.insert(output_values.begin(), output_values.end());
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const bool own = !on_xnnpack(steps[s].kind);
        if (own) boundary.insert(steps[s].out);
        for (int v : steps[s].in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            if (val.constant) continue;
            if (own || val.step < 0 || stage_of[static_cast<std::size_t>(val.step)] != stage_of[s]) boundary.insert(v);
        }
    }
    // Every XNNPACK result needs somewhere to go: unread ones are boundary too.
    std::set<int> read;
    for (const auto& st : steps) read.insert(st.in.begin(), st.in.end());
    for (const auto& st : steps)
        if (!read.count(st.out)) boundary.insert(st.out);
    // Parts of a join written in place have no buffer; the joined map is live from its first part.
    std::map<int, int> first_stage;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const int into = values[static_cast<std::size_t>(steps[s].out)].joined_into;
        if (into < 0) continue;
        boundary.erase(steps[s].out);
        if (!first_stage.count(into)) first_stage[into] = stage_of[s];
    }
    // The caller's inputs and outputs keep buffers of their own; the others share buffers when their
    // lifetimes (writing stage .. last reading stage) do not overlap.
    const auto floats = [&](int v) { return static_cast<std::size_t>(count_of(values[static_cast<std::size_t>(v)].shape)) + kExtraFloats; };
    std::set<int> dedicated(input_values.begin(), input_values.end());
    dedicated.insert(output_values.begin(), output_values.end());
    std::map<int, int> last_use;
    for (std::size_t s = 0; s < steps.size(); ++s)
        for (int v : steps[s].in)
            if (boundary.count(v)) last_use[v] = std::max(last_use.count(v) ? last_use[v] : 0, stage_of[s]);
    std::vector<std::size_t> slot_size;
    std::map<int, std::size_t> slot_of;
    for (int v : dedicated) {
        slot_of[v] = slot_size.size();
        slot_size.push_back(floats(v));
    }
    std::map<int, std::vector<int>> produced_in, released_after;
    for (int v : boundary) {
        if (dedicated.count(v)) continue;
        const int p = first_stage.count(v) ? first_stage.at(v) : stage_of[static_cast<std::size_t>(values[static_cast<std::size_t>(v)].step)];
        produced_in[p].push_back(v);
        released_after[std::max(p, last_use.count(v) ? last_use[v] : p)].push_back(v);
    }
    std::vector<std::size_t> free_slots;
    for (int st = 0; st <= stage; ++st) {
        for (int v : produced_in[st]) {
            const std::size_t need = floats(v);
            // The smallest free buffer that fits, else the largest one grown, else a new one.
            auto best = free_slots.end();
            for (auto it = free_slots.begin(); it != free_slots.end(); ++it) {
                if (best == free_slots.end()) {
                    best = it;
                    continue;
                }
                const bool fits = slot_size[*it] >= need, best_fits = slot_size[*best] >= need;
                if (fits ? (!best_fits || slot_size[*it] < slot_size[*best]) : (!best_fits && slot_size[*it] > slot_size[*best])) best = it;
            }
            if (best == free_slots.end()) {
                slot_of[v] = slot_size.size();
                slot_size.push_back(need);
            } else {
                slot_of[v] = *best;
                slot_size[*best] = std::max(slot_size[*best], need);
                free_slots.erase(best);
            }
        }
        for (int v : released_after[st]) free_slots.push_back(slot_of.at(v));
    }
    storage.resize(slot_size.size());
    for (std::size_t k = 0; k < slot_size.size(); ++k) storage[k].assign(slot_size[k], 0.0f);
    for (const auto& [v, k] : slot_of) values[static_cast<std::size_t>(v)].buffer = storage[k].data();
    for (auto& st : steps) {
        for (int v : st.in) {
            const auto& val = values[static_cast<std::size_t>(v)];
            st.src.push_back(val.constant ? val.f.data() : val.buffer);
        }
        st.dst = values[static_cast<std::size_t>(st.out)].buffer;
        if (st.kind == Kind::conv_into)
            st.dst = values[static_cast<std::size_t>(values[static_cast<std::size_t>(st.out)].joined_into)].buffer + st.channel_offset;
        if (st.kind == Kind::affine) {
            st.scale = blobs[static_cast<std::size_t>(st.weights)].data();
            st.shift = blobs[static_cast<std::size_t>(st.bias)].data();
            st.n = static_cast<std::size_t>(count_of(values[static_cast<std::size_t>(st.out)].shape)) / st.c;
        }
    }
}

std::string IrNetwork::Plan::step_label(const Step& st) const {
    static const char* const names[] = {"conv",    "maxpool", "add",    "mul",          "sub",          "clamp",        "fc",       "softmax",
                                        "reshape", "to_nhwc", "to_nchw", "gather", "concat", "softmax_axis", "detection", "affine", "conv", "join"};
    return std::string(names[static_cast<int>(st.kind)]) + " " + st.where;
}

std::uint64_t IrNetwork::Plan::step_multiply_adds(const Step& st) const {
    const auto out = static_cast<std::uint64_t>(count_of(values[static_cast<std::size_t>(st.out)].shape));
    if (st.kind == Kind::conv || st.kind == Kind::conv_into) return out * st.kernel_h * st.kernel_w * st.in_channels;
    if (st.kind == Kind::fc) return out * st.in_channels;
    return 0;
}

void IrNetwork::Plan::make_stages() {
    std::size_t s = 0;
    while (s < steps.size()) {
        if (!on_xnnpack(steps[s].kind)) {
            auto& st = steps[s];
            if (st.kind == Kind::detection) {
                const auto& c = values[static_cast<std::size_t>(st.in[2])];
                st.detection->set_priors(c.f.data());
            }
            if (st.kind == Kind::conv_into) {
                xnn_operator_t op = nullptr;
                const auto& in = values[static_cast<std::size_t>(st.in[0])];
                if (xnn_create_convolution2d_nhwc_f32(st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h, st.kernel_w, st.stride_h, st.stride_w,
                                                      st.dilation_h, st.dilation_w, 1, st.in_channels, st.out_channels, st.in_channels, st.channel_stride,
                                                      blobs[static_cast<std::size_t>(st.weights)].data(), blobs[static_cast<std::size_t>(st.bias)].data(), st.lo,
                                                      st.hi, 0, &op) != xnn_status_success)
                    model.fail(st.where + ": XNNPACK rejected the convolution");
                st.op.reset(op);
                if (xnn_setup_convolution2d_nhwc_f32(op, static_cast<std::size_t>(in.shape[0]), static_cast<std::size_t>(in.shape[2]),
                                                     static_cast<std::size_t>(in.shape[3]), st.src[0], st.dst, pool) != xnn_status_success)
                    model.fail(st.where + ": XNNPACK cannot set up the convolution");
            }
            stages.push_back({nullptr, static_cast<int>(s), step_label(st), step_multiply_adds(st), 0});
            ++s;
            continue;
        }
        std::size_t e = s;
        while (e < steps.size() && on_xnnpack(steps[e].kind) && (e == s || !profile)) ++e;
        // Externals of this run: buffered values it reads or writes.
        std::map<int, std::uint32_t> external;
        for (std::size_t k = s; k < e; ++k) {
            for (int v : steps[k].in)
                if (values[static_cast<std::size_t>(v)].buffer && !external.count(v)) external.emplace(v, static_cast<std::uint32_t>(external.size()));
            if (values[static_cast<std::size_t>(steps[k].out)].buffer) external.emplace(steps[k].out, static_cast<std::uint32_t>(external.size()));
        }
        xnn_subgraph_t g = nullptr;
        if (xnn_create_subgraph(static_cast<std::uint32_t>(external.size()), 0, &g) != xnn_status_success) model.fail("cannot create an XNNPACK subgraph");
        std::unique_ptr<xnn_subgraph, decltype(&xnn_delete_subgraph)> guard(g, xnn_delete_subgraph);
        std::map<int, std::uint32_t> ids;
        const auto define = [&](const std::vector<std::size_t>& dims, const float* data, std::uint32_t ext, std::uint32_t flags) {
            std::uint32_t id = 0;
            if (xnn_define_tensor_value(g, xnn_datatype_fp32, dims.size(), dims.data(), data, ext, flags, &id) != xnn_status_success)
                model.fail("cannot define an XNNPACK value");
            return id;
        };
        const auto value_id = [&](int v, bool output) -> std::uint32_t {
            if (auto it = ids.find(v); it != ids.end()) return it->second;
            const auto dims = physical(v);
            std::uint32_t id;
            if (auto it = external.find(v); it != external.end())
                id = define(dims, nullptr, it->second, output ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
            else if (values[static_cast<std::size_t>(v)].constant)
                id = define(dims, values[static_cast<std::size_t>(v)].f.data(), XNN_INVALID_VALUE_ID, 0);
            else
                id = define(dims, nullptr, XNN_INVALID_VALUE_ID, 0);
            ids[v] = id;
            return id;
        };
        for (std::size_t k = s; k < e; ++k) {
            const auto& st = steps[k];
            const auto check = [&](xnn_status status) {
                if (status != xnn_status_success) model.fail(st.where + ": XNNPACK rejected the operation (status " + std::to_string(static_cast<int>(status)) + ")");
            };
            std::vector<std::uint32_t> in;
            for (int v : st.in) in.push_back(value_id(v, false));
            const std::uint32_t out = value_id(st.out, true);
            switch (st.kind) {
            case Kind::conv: {
                const auto& w = blobs[static_cast<std::size_t>(st.weights)];
                const auto wid = define({st.out_channels, st.kernel_h, st.kernel_w, st.in_channels}, w.data(), XNN_INVALID_VALUE_ID, 0);
                const auto bid = define({st.out_channels}, blobs[static_cast<std::size_t>(st.bias)].data(), XNN_INVALID_VALUE_ID, 0);
                check(xnn_define_convolution_2d(g, st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h, st.kernel_w, st.stride_h, st.stride_w,
                                                st.dilation_h, st.dilation_w, 1, st.in_channels, st.out_channels, st.lo, st.hi, in[0], wid, bid, out, 0));
                break;
            }
            case Kind::maxpool:
                check(xnn_define_max_pooling_2d(g, st.pad_top, st.pad_right, st.pad_bottom, st.pad_left, st.kernel_h, st.kernel_w, st.stride_h, st.stride_w,
                                                st.dilation_h, st.dilation_w, st.lo, st.hi, in[0], out, 0));
                break;
            case Kind::add:
            case Kind::mul:
            case Kind::sub: {
                std::uint32_t a = 0, b = 0;
                if (st.static_side >= 0) {
                    const auto cid = define(st.static_dims, blobs[static_cast<std::size_t>(st.weights)].data(), XNN_INVALID_VALUE_ID, 0);
                    a = st.static_side == 0 ? cid : in[0];
                    b = st.static_side == 0 ? in[0] : cid;
                } else {
                    a = in[0];
                    b = in[1];
                }
                if (st.kind == Kind::add) check(xnn_define_add2(g, st.lo, st.hi, a, b, out, 0));
                else if (st.kind == Kind::mul) check(xnn_define_multiply2(g, st.lo, st.hi, a, b, out, 0));
                else check(xnn_define_subtract(g, st.lo, st.hi, a, b, out, 0));
                break;
            }
            case Kind::clamp:
                check(xnn_define_clamp(g, st.lo, st.hi, in[0], out, 0));
                break;
            case Kind::fc: {
                const auto& w = blobs[static_cast<std::size_t>(st.weights)];
                const std::vector<std::size_t> wd = (st.flags & XNN_FLAG_TRANSPOSE_WEIGHTS) ? std::vector<std::size_t>{st.in_channels, st.out_channels}
                                                                                           : std::vector<std::size_t>{st.out_channels, st.in_channels};
                const auto wid = define(wd, w.data(), XNN_INVALID_VALUE_ID, 0);
                const auto bid = define({st.out_channels}, blobs[static_cast<std::size_t>(st.bias)].data(), XNN_INVALID_VALUE_ID, 0);
                check(xnn_define_fully_connected(g, st.lo, st.hi, in[0], wid, bid, out, st.flags));
                break;
            }
            case Kind::softmax:
                check(xnn_define_softmax(g, in[0], out, 0));
                break;
            case Kind::copy: {
                const auto dims = physical(st.out);
                check(xnn_define_static_reshape(g, dims.size(), dims.data(), in[0], out, 0));
                break;
            }
            default:
                break;
            }
        }
        xnn_runtime_t rt = nullptr;
        if (xnn_create_runtime_v2(g, pool, 0, &rt) != xnn_status_success) model.fail("XNNPACK cannot create the runtime");
        Stage stage{rt, -1, {}, 0, 0};
        for (std::size_t k = s; k < e; ++k) {
            stage.what += (stage.what.empty() ? "" : " + ") + step_label(steps[k]);
            stage.multiply_adds += step_multiply_adds(steps[k]);
        }
        stages.push_back(std::move(stage));
        std::vector<xnn_external_value> ext;
        for (const auto& [v, id] : external) ext.push_back({id, values[static_cast<std::size_t>(v)].buffer});
        if (xnn_setup_runtime(rt, ext.size(), ext.data()) != xnn_status_success) model.fail("XNNPACK cannot set up the runtime");
        s = e;
    }
}


}  // namespace gestrel::nn

namespace gestrel::nn {
namespace {

// Runs `body(start, count)` over [0, n) in tiles on the pool (inline without one).
template <class F>
void parallel(pthreadpool_t pool, std::size_t n, std::size_t tile, const F& body) {
    if (!pool || n <= tile) {
        body(std::size_t{0}, n);
        return;
    }
    pthreadpool_parallelize_1d_tile_1d(
        pool, [](void* f, std::size_t start, std::size_t count) { (*static_cast<const F*>(f))(start, count); }, const_cast<F*>(&body), n, tile, 0);
}

void run_step(Step& st, pthreadpool_t pool) {
    constexpr std::size_t kTile = 1 << 14;  // values per task
    switch (st.kind) {
    case Kind::to_nhwc:
    case Kind::to_nchw: {
        // Per image, a [rows, cols] matrix becomes [cols, rows].
        const bool to_nhwc = st.kind == Kind::to_nhwc;
        const std::size_t rows = to_nhwc ? st.c : st.hw, cols = to_nhwc ? st.hw : st.c;
        for (std::size_t n = 0; n < st.n; ++n) {
            const float* src = st.src[0] + n * rows * cols;
            float* dst = st.dst + n * rows * cols;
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
        if (xnn_run_operator(st.op.get(), pool) != xnn_status_success) throw ModelError(st.where + ": XNNPACK failed to run the convolution");
        break;
    case Kind::joined:
        break;
    case Kind::affine: {
        const float* src = st.src[0];
        const float* scale = st.scale;
        const float* shift = st.shift;
        const std::size_t c = st.c, pixels = st.n;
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
                float m = -kInf;
                for (std::size_t a = 0; a < st.axis_len; ++a) m = std::max(m, x[a * st.inner]);
                float sum = 0.0f;
                for (std::size_t a = 0; a < st.axis_len; ++a) sum += (y[a * st.inner] = std::exp(x[a * st.inner] - m));
                for (std::size_t a = 0; a < st.axis_len; ++a) y[a * st.inner] /= sum;
            }
        break;
    }
    case Kind::detection:
        st.detection->run(st.src[0], st.src[1], st.dst);
        break;
    default:
        break;
    }
}

}  // namespace

IrNetwork::IrNetwork(std::string xml, std::vector<std::uint8_t> bin, std::string name, std::shared_ptr<pthreadpool> pool, bool profile, bool own_kernels)
    : _name(std::move(name)), _bin(std::move(bin)), _pool(std::move(pool)), _profile(profile), _own_kernels(own_kernels) {
    _model = IrModel::parse(xml, _bin, _name);
    auto plan = std::make_unique<Plan>(_model, _pool.get(), _profile, _own_kernels);
    plan->build(nullptr);
    _plan = std::move(plan);
}

IrNetwork::~IrNetwork() = default;

void IrNetwork::reshape(const std::vector<std::vector<int>>& shapes) {
    auto plan = std::make_unique<Plan>(_model, _pool.get(), _profile, _own_kernels);
    plan->build(&shapes);
    _plan = std::move(plan);
}

const std::vector<TensorInfo>& IrNetwork::inputs() const { return _plan->input_info; }
const std::vector<TensorInfo>& IrNetwork::outputs() const { return _plan->output_info; }
float* IrNetwork::input(std::size_t index) { return _plan->values.at(static_cast<std::size_t>(_plan->input_values.at(index))).buffer; }
const float* IrNetwork::output(std::size_t index) const { return _plan->values.at(static_cast<std::size_t>(_plan->output_values.at(index))).buffer; }
std::size_t IrNetwork::input_size(std::size_t index) const {
    return static_cast<std::size_t>(count_of(_plan->values.at(static_cast<std::size_t>(_plan->input_values.at(index))).shape));
}
std::size_t IrNetwork::output_size(std::size_t index) const {
    return static_cast<std::size_t>(count_of(_plan->values.at(static_cast<std::size_t>(_plan->output_values.at(index))).shape));
}

void IrNetwork::run() {
    for (auto& s : _plan->stages) {
        const double start = _profile ? profile_clock(!_plan->pool) : 0.0;
        if (s.runtime) {
            if (xnn_invoke_runtime(s.runtime) != xnn_status_success) throw ModelError(_name + ": XNNPACK failed to run the model");
        } else {
            run_step(_plan->steps[static_cast<std::size_t>(s.step)], _plan->pool);
        }
        if (_profile) s.seconds += profile_clock(!_plan->pool) - start;
    }
}

std::uint64_t IrNetwork::multiply_adds() const {
    std::uint64_t n = 0;
    for (const auto& s : _plan->stages) n += s.multiply_adds;
    return n;
}

std::vector<StepProfile> IrNetwork::profile() const {
    std::vector<StepProfile> out;
    if (!_profile) return out;
    for (const auto& s : _plan->stages) out.push_back({s.what, s.multiply_adds, s.seconds});
    return out;
}

}  // namespace gestrel::nn
