#include "nn/interpreter.hpp"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "nn/constant_data.hpp"
#include "nn/depthwise_kernel.hpp"
#include "nn/input_conv_kernel.hpp"
#include "nn/ir_network.hpp"
#include "nn/tflite_model.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::nn {
namespace {

constexpr std::size_t kExtraFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
// Limits that keep a hostile file from asking for gigabytes: all intermediate results together, and
// the window positions of one convolution or pooling (XNNPACK keeps a pointer per position).
// The largest shipped model needs 35 M and 0.6 M.
constexpr std::size_t kMaxActivations = std::size_t{1} << 28;
constexpr double kMaxWindowPositions = double(1 << 24);

std::pair<float, float> activation_range(Activation a) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (a) {
        case Activation::relu: return {0.0f, inf};
        case Activation::relu_n1_to_1: return {-1.0f, 1.0f};
        case Activation::relu6: return {0.0f, 6.0f};
        default: return {-inf, inf};
    }
}

// Concatenation along one axis, the one operator run outside XNNPACK.
struct ConcatKernel {
    std::vector<const float*> inputs;
    std::vector<std::size_t> chunk;  // floats per outer step, per input
    std::size_t outer = 1;
    float* output = nullptr;
    float min = -std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();
    bool clamp = false;

    void run() const {
        float* dst = output;
        for (std::size_t o = 0; o < outer; ++o) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                std::memcpy(dst, inputs[i] + o * chunk[i], chunk[i] * sizeof(float));
                dst += chunk[i];
            }
        }
        if (clamp)
            for (float* p = output; p != dst; ++p) *p = std::clamp(*p, min, max);
    }
};

// Elementwise sum of two same-shaped tensors, clamped, then optionally PReLU with one slope per
// channel. XNNPACK's add runs a contiguous tensor on one thread; this splits it into row blocks.
struct AddKernel {
    const float* a = nullptr;
    const float* b = nullptr;
    const float* slope = nullptr;  // null: no PReLU
    float* output = nullptr;
    std::size_t rows = 0, channels = 0, tile = 1;  // tile: rows per task
    // Instead of `b`: the 2x2, stride-2 maximum of `pooled` (pool_h x pool_w pixels of pool_c channels per
    // image, out_w = pool_w / 2 outputs a row), zeros in the channels beyond pool_c (a channel PAD).
    const float* pooled = nullptr;
    std::size_t pool_h = 0, pool_w = 0, pool_c = 0;
    float min = -std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();

    static void task(void* context, std::size_t start, std::size_t count) {
        const auto& k = *static_cast<const AddKernel*>(context);
        using V = float __attribute__((vector_size(16)));  // four lanes, SSE/NEON width
        constexpr std::size_t n = 4, n4 = 4;
        const std::size_t c = k.channels;
        const V lo = V{} + k.min, hi = V{} + k.max, zero = V{};
        const auto load = [](const float* p) {
            V v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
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
                const std::size_t img = q / per_image, oy = q % per_image / out_w, ox = q % out_w;
                const float* p0 = k.pooled + ((img * k.pool_h + 2 * oy) * k.pool_w + 2 * ox) * pc;
                const float* p1 = p0 + k.pool_w * pc;
                const float* a = k.a + q * c;
                float* y = k.output + q * c;
                std::size_t j = 0;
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
    void run(pthreadpool_t pool) const {
        pthreadpool_parallelize_1d_tile_1d(pool, &AddKernel::task, const_cast<AddKernel*>(this), rows, tile, 0);
    }
};

struct Stage {
    xnn_runtime_t runtime = nullptr;  // XNNPACK segment, or one of our own kernels when null
    bool is_add = false;
    ConcatKernel concat;
    AddKernel add;
    std::unique_ptr<DepthwiseConv> depthwise;
    std::unique_ptr<DepthwisePointwise> fused;        // a depthwise convolution with the 1x1 convolution after it
    std::unique_ptr<ExpandDepthwisePointwise> block;  // the same with the 1x1 convolution before it too
    std::unique_ptr<PointwiseConv> pointwise;         // a 1x1 convolution alone, over `pixels` pixels
    std::unique_ptr<InputConv> input_conv;            // a convolution of a map of few channels
    const float* pointwise_input = nullptr;
    float* pointwise_output = nullptr;
    std::size_t pixels = 0;
    // For profiles.
    std::string what;
    std::uint64_t multiply_adds = 0;
    mutable double seconds = 0;
};

std::shared_ptr<pthreadpool> new_pool(int threads) {
    if (!thread_pool_in_use()) {
        throw ModelError(
            "the model thread pool is not linked into this program (XNNPACK would call the system pthreadpool)");
    }
    pthreadpool_t raw = pthreadpool_create(static_cast<std::size_t>(threads));
    if (!raw) return nullptr;
    return {raw, pthreadpool_destroy};
}

// Interpreters with the same thread count share one pool, so two models never field two sets of
// workers competing for the cores; a pool runs one parallel job at a time.
std::shared_ptr<pthreadpool> shared_pool(int threads) {
    static std::mutex mutex;
    static std::map<int, std::weak_ptr<pthreadpool>> pools;
    const std::lock_guard lock(mutex);
    auto& slot = pools[threads];
    if (auto pool = slot.lock()) return pool;
    auto pool = new_pool(threads);
    if (pool) slot = pool;
    return pool;
}

std::once_flag xnn_once;
xnn_status xnn_init_status = xnn_status_success;

int thread_count(int num_threads, const std::string& name) {
    if (num_threads < 0) throw ModelError(name + ": negative thread count");
    return num_threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : num_threads;
}

}  // namespace

std::shared_ptr<pthreadpool> worker_pool(int threads) { return threads > 1 ? shared_pool(threads) : nullptr; }

// Operators run with a depthwise convolution by our kernel: the 1x1 convolution after it, and the
// ADD after that (with the map it adds and the PRELU slope it took).
struct Fused {
    std::size_t conv = 0;
    std::optional<std::size_t> add;
    int residual = -1;
    int slope = -1;
    std::optional<std::size_t> expand;  // the 1x1 convolution whose result only the depthwise one reads
    int expand_slope = -1;              // the PRELU slope that convolution took
};

// Zero rows and columns around a feature map.
struct Padding {
    int top = 0, bottom = 0, left = 0, right = 0;
};

struct Interpreter::Impl {
    std::string name;
    std::vector<std::uint8_t> bytes;
    TfliteModel model;
    int threads = 1;
    bool profile = false;
    bool own_kernels = true;
    bool fuse_blocks = true;
    std::set<int> unused_outputs;                  // tensor indices of outputs not computed
    std::map<std::size_t, Padding> extra_padding;  // convolution -> padding of the PAD folded into it
    std::map<std::size_t, Fused> fused;            // depthwise convolution -> what runs with it
    std::uint64_t multiply_adds = 0;
    std::shared_ptr<pthreadpool> pool;            // null for one thread
    std::map<int, std::vector<float>> constants;  // dense float32 constants by tensor index
    std::vector<std::vector<float>> storage;      // memory of the tensors below
    std::map<int, float*> buffers;                // tensors exchanged between stages and with the caller
    std::vector<Stage> stages;
    std::vector<TensorInfo> input_info, output_info;
    std::vector<float*> input_ptr;
    std::vector<const float*> output_ptr;
    std::vector<std::size_t> input_len, output_len;

    ~Impl() {
        for (auto& s : stages)
            if (s.runtime) xnn_delete_runtime(s.runtime);
    }

    [[noreturn]] void fail(const std::string& what) const { throw ModelError(name + ": " + what); }

    void build();
    std::uint64_t operator_multiply_adds(const ModelOperator& op) const;
};

namespace {

// Builds one XNNPACK subgraph from a run of operators.
class SegmentBuilder {
public:
    SegmentBuilder(Interpreter::Impl& m, const std::vector<int>& boundary) : _m(m) {
        if (xnn_create_subgraph(static_cast<std::uint32_t>(boundary.size()), 0, &_sg) != xnn_status_success)
            _m.fail("cannot create an XNNPACK subgraph");
        for (std::size_t k = 0; k < boundary.size(); ++k) _external[boundary[k]] = static_cast<std::uint32_t>(k);
    }
    ~SegmentBuilder() {
        if (_sg) xnn_delete_subgraph(_sg);
    }

    // Declares a boundary tensor read (`output` false) or written by this segment.
    void external(int t, bool output) {
        const auto id = _external.at(t);
        if (_values.count(t)) {
            // Read and written in the same segment: it is produced here, so it only needs the output flag.
            return;
        }
        define(t, nullptr, id, output ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
    }

    std::uint32_t value(int t) {
        if (auto it = _values.find(t); it != _values.end()) return it->second;
        if (auto c = _m.constants.find(t); c != _m.constants.end())
            return define(t, c->second.data(), XNN_INVALID_VALUE_ID, 0);
        _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " is read before it is written");
    }
    std::uint32_t output(int t) {
        if (_values.count(t))
            _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " is written twice");
        if (auto it = _external.find(t); it != _external.end())
            return define(t, nullptr, it->second, XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
        return define(t, nullptr, XNN_INVALID_VALUE_ID, 0);
    }
    // A value with an explicit shape, for intermediate steps.
    std::uint32_t temporary(const std::vector<std::size_t>& dims, const float* data = nullptr) {
        std::uint32_t id;
        if (xnn_define_tensor_value(_sg, xnn_datatype_fp32, dims.size(), dims.data(), data, XNN_INVALID_VALUE_ID, 0,
                                    &id) != xnn_status_success)
            _m.fail("cannot define an XNNPACK value");
        return id;
    }
    xnn_subgraph_t graph() const { return _sg; }

    xnn_runtime_t finish(pthreadpool_t pool) {
        xnn_runtime_t rt = nullptr;
        if (xnn_create_runtime_v2(_sg, pool, 0, &rt) != xnn_status_success)
            _m.fail("XNNPACK cannot create the runtime");
        std::vector<xnn_external_value> ext;
        for (const auto& [t, id] : _external) ext.push_back({id, _m.buffers.at(t)});
        if (xnn_setup_runtime(rt, ext.size(), ext.data()) != xnn_status_success) {
            xnn_delete_runtime(rt);
            _m.fail("XNNPACK cannot set up the runtime");
        }
        return rt;
    }

private:
    std::uint32_t define(int t, const float* data, std::uint32_t ext, std::uint32_t flags) {
        const auto& shape = _m.model.tensors()[static_cast<std::size_t>(t)].shape;
        if (shape.size() > XNN_MAX_TENSOR_DIMS)
            _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " has too many dimensions");
        std::vector<std::size_t> dims(shape.begin(), shape.end());
        std::uint32_t id;
        if (xnn_define_tensor_value(_sg, xnn_datatype_fp32, dims.size(), dims.data(), data, ext, flags, &id) !=
            xnn_status_success)
            _m.fail("cannot define tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name);
        _values[t] = id;
        return id;
    }

    Interpreter::Impl& _m;
    xnn_subgraph_t _sg = nullptr;
    std::map<int, std::uint32_t> _external;
    std::map<int, std::uint32_t> _values;
};

// Output size of a strided window (TensorFlow's SAME/VALID rules) and the padding before/after it.
struct Window {
    int out = 0;
    std::uint32_t before = 0, after = 0;
};
Window window(int in, int k, int stride, int dilation, bool same) {
    // Callers keep k, stride and dilation within 1 .. 2^16, so 64-bit arithmetic cannot overflow.
    Window w;
    const std::int64_t eff = std::int64_t{k - 1} * dilation + 1;
    if (same) {
        w.out = static_cast<int>((std::int64_t{in} + stride - 1) / stride);
        const std::int64_t total = std::max<std::int64_t>(std::int64_t{w.out - 1} * stride + eff - in, 0);
        w.before = static_cast<std::uint32_t>(total / 2);
        w.after = static_cast<std::uint32_t>(total - total / 2);
    } else {
        w.out = in >= eff ? static_cast<int>((in - eff) / stride + 1) : 0;
    }
    return w;
}

// `op`: operator `index` as the plan has rewritten it (inputs of folded operators replaced).
void define_operator(Interpreter::Impl& m, SegmentBuilder& b, std::size_t index, const ModelOperator& op) {
    const auto& tensors = m.model.tensors();
    const auto& o = op.options;
    const std::string opname = TfliteModel::op_name(op.code, op.custom_code);
    const auto fail = [&](const std::string& what) {
        m.fail("operator " + std::to_string(index) + " " + opname + ": " + what);
    };
    const auto need = [&](bool ok, const char* what) {
        if (!ok) fail(what);
    };
    const auto shape = [&](int t) -> const std::vector<int>& { return tensors[static_cast<std::size_t>(t)].shape; };
    const auto input = [&](std::size_t k) {
        if (k >= op.inputs.size() || op.inputs[k] < 0) fail("missing input " + std::to_string(k));
        return op.inputs[k];
    };
    const auto constant = [&](int t) -> const std::vector<float>* {
        auto c = m.constants.find(t);
        return c == m.constants.end() ? nullptr : &c->second;
    };
    const auto ints = [&](int t) {
        return int_constant(tensors[static_cast<std::size_t>(t)],
                            m.name + ": operator " + std::to_string(index) + " " + opname);
    };
    need(op.outputs.size() == 1, "expects one output");
    const int out = op.outputs[0];
    const auto& os = shape(out);
    const auto expect_shape = [&](const std::vector<int>& want) {
        if (want != os) {
            std::string a, c;
            for (int d : want) a += std::to_string(d) + "x";
            for (int d : os) c += std::to_string(d) + "x";
            fail("output shape " + c.substr(0, c.size() ? c.size() - 1 : 0) + " differs from the computed " +
                 a.substr(0, a.size() ? a.size() - 1 : 0));
        }
    };
    if (o.activation == Activation::tanh || o.activation == Activation::sign_bit) fail("unsupported fused activation");
    const auto [lo, hi] = activation_range(o.activation);
    const auto check = [&](xnn_status st) {
        if (st != xnn_status_success)
            fail("XNNPACK rejected the operator (status " + std::to_string(static_cast<int>(st)) + ")");
    };
    // A bias value, or zeros when the operator has none.
    const auto bias = [&](std::size_t k, int channels) -> std::uint32_t {
        if (k < op.inputs.size() && op.inputs[k] >= 0) {
            const auto* c = constant(op.inputs[k]);
            need(c && shape(op.inputs[k]) == std::vector<int>{channels},
                 "bias must be a constant of one value per output channel");
            return b.value(op.inputs[k]);
        }
        auto& zeros = m.constants[-static_cast<int>(index) - 2];
        zeros.assign(static_cast<std::size_t>(channels), 0.0f);
        return b.temporary({static_cast<std::size_t>(channels)}, zeros.data());
    };

    switch (static_cast<OpCode>(op.code)) {
        case OpCode::conv_2d:
        case OpCode::depthwise_conv_2d: {
            const bool dw = op.code == static_cast<int>(OpCode::depthwise_conv_2d);
            const int in = input(0), filter = input(1);
            const auto& is = shape(in);
            const auto& fs = shape(filter);
            need(is.size() == 4 && fs.size() == 4, "expects 4D input and filter");
            need(constant(filter) != nullptr, "filter must be constant");
            const auto in_range = [](int v) { return v > 0 && v <= (1 << 16); };
            need(in_range(o.stride_h) && in_range(o.stride_w) && in_range(o.dilation_h) && in_range(o.dilation_w),
                 "bad stride or dilation");
            const int kh = fs[1], kw = fs[2];
            need(in_range(kh) && in_range(kw), "bad filter size");
            // A zero PAD before the convolution (folded away at load) widens its own padding.
            const auto extra = m.extra_padding.count(index) ? m.extra_padding.at(index) : Padding{};
            auto wh = window(is[1] + extra.top + extra.bottom, kh, o.stride_h, o.dilation_h, o.same_padding);
            auto ww = window(is[2] + extra.left + extra.right, kw, o.stride_w, o.dilation_w, o.same_padding);
            wh.before += static_cast<std::uint32_t>(extra.top);
            wh.after += static_cast<std::uint32_t>(extra.bottom);
            ww.before += static_cast<std::uint32_t>(extra.left);
            ww.after += static_cast<std::uint32_t>(extra.right);
            need(double(wh.out) * ww.out * kh * kw <= kMaxWindowPositions, "window too large");
            if (!dw) {
                const int oc = fs[0], ic = fs[3];
                need(ic > 0 && is[3] % ic == 0, "filter depth does not divide the input channels");
                const int groups = is[3] / ic;
                need(oc % groups == 0, "output channels do not split into groups");
                expect_shape({is[0], wh.out, ww.out, oc});
                const auto bid = bias(2, oc);
                check(xnn_define_convolution_2d(
                    b.graph(), wh.before, ww.after, wh.after, ww.before, static_cast<std::uint32_t>(kh),
                    static_cast<std::uint32_t>(kw), static_cast<std::uint32_t>(o.stride_h),
                    static_cast<std::uint32_t>(o.stride_w), static_cast<std::uint32_t>(o.dilation_h),
                    static_cast<std::uint32_t>(o.dilation_w), static_cast<std::uint32_t>(groups),
                    static_cast<std::size_t>(ic), static_cast<std::size_t>(oc / groups), lo, hi, b.value(in),
                    b.value(filter), bid, b.output(out), 0));
            } else {
                const int oc = fs[3];
                need(fs[0] == 1 && is[3] > 0 && oc % is[3] == 0, "filter does not match the input channels");
                expect_shape({is[0], wh.out, ww.out, oc});
                const auto bid = bias(2, oc);
                check(xnn_define_depthwise_convolution_2d(
                    b.graph(), wh.before, ww.after, wh.after, ww.before, static_cast<std::uint32_t>(kh),
                    static_cast<std::uint32_t>(kw), static_cast<std::uint32_t>(o.stride_h),
                    static_cast<std::uint32_t>(o.stride_w), static_cast<std::uint32_t>(o.dilation_h),
                    static_cast<std::uint32_t>(o.dilation_w), static_cast<std::uint32_t>(oc / is[3]),
                    static_cast<std::size_t>(is[3]), lo, hi, b.value(in), b.value(filter), bid, b.output(out), 0));
            }
            break;
        }
        case OpCode::add:
        case OpCode::mul: {
            const int x = input(0), y = input(1);
            const auto& xs = shape(x);
            const auto& ys = shape(y);
            need(xs.size() <= XNN_MAX_TENSOR_DIMS && ys.size() <= XNN_MAX_TENSOR_DIMS, "too many dimensions");
            std::vector<int> want(std::max(xs.size(), ys.size()));
            for (std::size_t k = 0; k < want.size(); ++k) {
                const int a = k < want.size() - xs.size() ? 1 : xs[k - (want.size() - xs.size())];
                const int c = k < want.size() - ys.size() ? 1 : ys[k - (want.size() - ys.size())];
                need(a == c || a == 1 || c == 1, "operand shapes do not broadcast");
                want[k] = a == 1 ? c : a;
            }
            expect_shape(want);
            const auto vx = b.value(x), vy = b.value(y);
            if (op.code == static_cast<int>(OpCode::add))
                check(xnn_define_add2(b.graph(), lo, hi, vx, vy, b.output(out), 0));
            else
                check(xnn_define_multiply2(b.graph(), lo, hi, vx, vy, b.output(out), 0));
            break;
        }
        case OpCode::prelu: {
            const int x = input(0), alpha = input(1);
            const auto& xs = shape(x);
            const auto* a = constant(alpha);
            need(a != nullptr, "slope must be constant");
            need(xs.size() == 4, "expects a 4D input");
            const auto& as = shape(alpha);
            bool per_channel = !as.empty() && as.back() == xs[3];
            for (std::size_t k = 0; k + 1 < as.size(); ++k) per_channel = per_channel && as[k] == 1;
            need(per_channel, "only a per-channel slope is supported");
            expect_shape(xs);
            const auto slope = b.temporary({static_cast<std::size_t>(xs[3])}, a->data());
            check(xnn_define_prelu(b.graph(), b.value(x), slope, b.output(out), 0));
            break;
        }
        case OpCode::max_pool_2d: {
            const int in = input(0);
            const auto& is = shape(in);
            need(is.size() == 4, "expects a 4D input");
            const auto in_range = [](int v) { return v > 0 && v <= (1 << 16); };
            need(in_range(o.stride_h) && in_range(o.stride_w) && in_range(o.filter_h) && in_range(o.filter_w),
                 "bad window");
            const auto wh = window(is[1], o.filter_h, o.stride_h, 1, o.same_padding);
            const auto ww = window(is[2], o.filter_w, o.stride_w, 1, o.same_padding);
            need(double(wh.out) * ww.out * o.filter_h * o.filter_w <= kMaxWindowPositions, "window too large");
            expect_shape({is[0], wh.out, ww.out, is[3]});
            check(xnn_define_max_pooling_2d(
                b.graph(), wh.before, ww.after, wh.after, ww.before, static_cast<std::uint32_t>(o.filter_h),
                static_cast<std::uint32_t>(o.filter_w), static_cast<std::uint32_t>(o.stride_h),
                static_cast<std::uint32_t>(o.stride_w), 1, 1, lo, hi, b.value(in), b.output(out), 0));
            break;
        }
        case OpCode::mean: {
            const int in = input(0);
            const auto& is = shape(in);
            auto axes = ints(input(1));
            for (auto& a : axes) a = a < 0 ? a + static_cast<std::int64_t>(is.size()) : a;
            std::sort(axes.begin(), axes.end());
            need(is.size() == 4 && axes == std::vector<std::int64_t>{1, 2},
                 "only the mean over height and width of a 4D tensor is supported");
            const auto n = static_cast<std::size_t>(is[0]), c = static_cast<std::size_t>(is[3]);
            if (o.keep_dims) {
                expect_shape({is[0], 1, 1, is[3]});
                check(xnn_define_global_average_pooling_2d(b.graph(), lo, hi, b.value(in), b.output(out), 0));
            } else {
                expect_shape({is[0], is[3]});
                const auto pooled = b.temporary({n, 1, 1, c});
                check(xnn_define_global_average_pooling_2d(b.graph(), lo, hi, b.value(in), pooled, 0));
                const std::size_t dims[2] = {n, c};
                check(xnn_define_static_reshape(b.graph(), 2, dims, pooled, b.output(out), 0));
            }
            break;
        }
        case OpCode::pad: {
            const int in = input(0);
            const auto& is = shape(in);
            need(op.inputs.size() == 2, "expects an input and its paddings");
            const auto p = ints(input(1));
            need(p.size() == 2 * is.size() && is.size() <= XNN_MAX_TENSOR_DIMS, "paddings do not match the input rank");
            std::vector<std::size_t> pre(is.size()), post(is.size());
            std::vector<int> want(is.size());
            for (std::size_t k = 0; k < is.size(); ++k) {
                need(p[2 * k] >= 0 && p[2 * k + 1] >= 0 && p[2 * k] < (1 << 20) && p[2 * k + 1] < (1 << 20),
                     "bad padding");
                pre[k] = static_cast<std::size_t>(p[2 * k]);
                post[k] = static_cast<std::size_t>(p[2 * k + 1]);
                want[k] = is[k] + static_cast<int>(pre[k] + post[k]);
            }
            expect_shape(want);
            check(xnn_define_static_constant_pad(b.graph(), pre.data(), post.data(), 0.0f, b.value(in), b.output(out),
                                                 0));
            break;
        }
        case OpCode::resize_bilinear: {
            const int in = input(0);
            const auto& is = shape(in);
            const auto size = ints(input(1));
            need(is.size() == 4 && size.size() == 2 && size[0] > 0 && size[1] > 0 && size[0] < (1 << 16) &&
                     size[1] < (1 << 16),
                 "expects a 4D input and a size of two positive values");
            need(!(o.align_corners && o.half_pixel_centers), "align_corners and half_pixel_centers exclude each other");
            expect_shape({is[0], static_cast<int>(size[0]), static_cast<int>(size[1]), is[3]});
            const std::uint32_t flags = o.align_corners        ? XNN_FLAG_ALIGN_CORNERS
                                        : o.half_pixel_centers ? 0
                                                               : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
            check(xnn_define_static_resize_bilinear_2d(b.graph(), static_cast<std::size_t>(size[0]),
                                                       static_cast<std::size_t>(size[1]), b.value(in), b.output(out),
                                                       flags));
            break;
        }
        case OpCode::reshape: {
            const int in = input(0);
            need(element_count(shape(in), m.name) == element_count(os, m.name), "element count changes");
            need(os.size() <= XNN_MAX_TENSOR_DIMS, "too many dimensions");
            const std::vector<std::size_t> dims(os.begin(), os.end());
            check(xnn_define_static_reshape(b.graph(), dims.size(), dims.data(), b.value(in), b.output(out), 0));
            break;
        }
        case OpCode::fully_connected: {
            const int in = input(0), filter = input(1);
            const auto& is = shape(in);
            const auto& fs = shape(filter);
            need(o.weights_format == 0, "only the default weights format is supported");
            need(constant(filter) != nullptr && fs.size() == 2 && fs[1] > 0, "weights must be a constant 2D tensor");
            const auto count = element_count(is, m.name);
            need(count % static_cast<std::size_t>(fs[1]) == 0, "input size is not a multiple of the weights' depth");
            std::uint32_t flags = 0;
            if (o.keep_num_dims) {
                need(!is.empty() && is.back() == fs[1], "input depth differs from the weights' depth");
                auto want = is;
                want.back() = fs[0];
                expect_shape(want);
            } else {
                expect_shape({static_cast<int>(count / static_cast<std::size_t>(fs[1])), fs[0]});
                flags = XNN_FLAG_TENSORFLOW_RESHAPE_2D;
            }
            const auto bid = bias(2, fs[0]);
            check(
                xnn_define_fully_connected(b.graph(), lo, hi, b.value(in), b.value(filter), bid, b.output(out), flags));
            break;
        }
        case OpCode::logistic: {
            const int in = input(0);
            expect_shape(shape(in));
            check(xnn_define_sigmoid(b.graph(), b.value(in), b.output(out), 0));
            break;
        }
        case OpCode::depth_to_space: {
            const int in = input(0);
            const auto& is = shape(in);
            const int bs = o.block_size;
            need(is.size() == 4 && bs > 0 && bs < 64 && is[3] % (bs * bs) == 0, "block size does not fit the input");
            expect_shape({is[0], is[1] * bs, is[2] * bs, is[3] / (bs * bs)});
            check(xnn_define_depth_to_space(b.graph(), b.value(in), b.output(out), static_cast<std::uint32_t>(bs), 0));
            break;
        }
        default: fail("unsupported operator");
    }
}

bool runs_on_xnnpack(int code) { return code != static_cast<int>(OpCode::concatenation); }

}  // namespace

// Multiply-adds of one convolution or matrix product (zero for other operators).
std::uint64_t Interpreter::Impl::operator_multiply_adds(const ModelOperator& op) const {
    const auto& tensors = model.tensors();
    const auto count = [&](int t) {
        std::uint64_t n = 1;
        for (int d : tensors[static_cast<std::size_t>(t)].shape) n *= static_cast<std::uint64_t>(std::max(d, 0));
        return n;
    };
    if (op.outputs.empty() || op.outputs[0] < 0 || op.inputs.size() < 2 || op.inputs[1] < 0) return 0;
    const auto& fs = tensors[static_cast<std::size_t>(op.inputs[1])].shape;
    switch (static_cast<OpCode>(op.code)) {
        case OpCode::conv_2d:  // filter [oc, kh, kw, ic per group]
            return fs.size() == 4 ? count(op.outputs[0]) * static_cast<std::uint64_t>(fs[1]) *
                                        static_cast<std::uint64_t>(fs[2]) * static_cast<std::uint64_t>(fs[3])
                                  : 0;
        case OpCode::depthwise_conv_2d:  // filter [1, kh, kw, oc]
            return fs.size() == 4
                       ? count(op.outputs[0]) * static_cast<std::uint64_t>(fs[1]) * static_cast<std::uint64_t>(fs[2])
                       : 0;
        case OpCode::fully_connected:  // weights [n, k]
            return fs.size() == 2 ? count(op.outputs[0]) * static_cast<std::uint64_t>(fs[1]) : 0;
        default: return 0;
    }
}

namespace {}  // namespace

void Interpreter::Impl::build() {
    const auto& tensors = model.tensors();
    // A copy: an ADD that absorbs the PRELU after it takes over that operator's output.
    auto ops = model.operators();
    const auto tname = [&](int t) { return tensors[static_cast<std::size_t>(t)].name; };
    const auto shape = [&](int t) -> const std::vector<int>& { return tensors[static_cast<std::size_t>(t)].shape; };
    const auto is_const = [&](int t) {
        return constants.count(t) || !tensors[static_cast<std::size_t>(t)].data.empty();
    };

    // Load-time operators: weights become dense float32 once.
    std::vector<bool> folded(ops.size(), false);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& op = ops[i];
        const auto code = static_cast<OpCode>(op.code);
        if (code != OpCode::dequantize && code != OpCode::densify) continue;
        const std::string where = name + ": operator " + std::to_string(i) + " " + TfliteModel::op_name(op.code);
        if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[0] < 0)
            throw ModelError(where + ": expects one input and one output");
        const int in = op.inputs[0], out = op.outputs[0];
        if (!is_const(in)) throw ModelError(where + ": only constant inputs are supported");
        if (constants.count(out)) throw ModelError(where + ": tensor " + tname(out) + " is written twice");
        std::vector<float> v;
        if (auto c = constants.find(in); c != constants.end()) {
            v = c->second;
        } else {
            v = code == OpCode::densify ? densify(tensors[static_cast<std::size_t>(in)], where)
                                        : dense_constant(tensors[static_cast<std::size_t>(in)], where);
        }
        if (v.size() != element_count(shape(out), where))
            throw ModelError(where + ": output shape does not match the input");
        constants[out] = std::move(v);
        folded[i] = true;
    }
    // Remaining constant operands of the graph.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (folded[i]) continue;
        for (int t : ops[i].inputs) {
            if (t < 0 || constants.count(t) || tensors[static_cast<std::size_t>(t)].data.empty()) continue;
            const auto type = tensors[static_cast<std::size_t>(t)].type;
            if (type == TensorType::float32 || type == TensorType::float16)
                constants[t] =
                    dense_constant(tensors[static_cast<std::size_t>(t)], name + ": operator " + std::to_string(i));
        }
    }

    // Operators whose results nobody reads (outputs the caller does not want) are left out.
    std::set<int> wanted(model.outputs().begin(), model.outputs().end());
    for (int t : unused_outputs) wanted.erase(t);
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (folded[i]) continue;
        bool live = false;
        for (int t : ops[i].outputs) live = live || wanted.count(t);
        if (!live) {
            folded[i] = true;
            continue;
        }
        for (int t : ops[i].inputs)
            if (t >= 0) wanted.insert(t);
    }

    // ADDs of two same-shaped results run as our own kernel, together with a per-channel PRELU that
    // is the only reader of the sum (XNNPACK runs such an add on one thread and the PRELU as a
    // second pass). Depthwise convolutions run as our own kernel too, also taking a PRELU after them.
    std::map<int, int> readers;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i])
            for (int t : ops[i].inputs)
                if (t >= 0) ++readers[t];
    const std::set<int> graph_outputs(model.outputs().begin(), model.outputs().end());
    // A zero PAD of height and width whose only reader is a convolution becomes that convolution's
    // own padding: the padded copy is never written.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& op = ops[i];
        if (folded[i] || op.code != static_cast<int>(OpCode::pad) || op.inputs.size() != 2 || op.outputs.size() != 1)
            continue;
        const int in = op.inputs[0], out = op.outputs[0];
        if (in < 0 || out < 0 || op.inputs[1] < 0 || is_const(in) || !is_const(op.inputs[1]) || shape(in).size() != 4)
            continue;
        if (readers[out] != 1 || graph_outputs.count(out)) continue;
        std::vector<std::int64_t> p;
        try {
            p = int_constant(tensors[static_cast<std::size_t>(op.inputs[1])], name);
        } catch (const ModelError&) {
            continue;  // reported when the PAD itself is defined
        }
        if (p.size() != 8 || p[0] || p[1] || p[6] || p[7]) continue;
        bool small = true;
        for (int k = 2; k < 6; ++k)
            small = small && p[static_cast<std::size_t>(k)] >= 0 && p[static_cast<std::size_t>(k)] <= 64;
        if (!small) continue;
        for (std::size_t j = i + 1; j < ops.size(); ++j) {
            if (folded[j] || std::find(ops[j].inputs.begin(), ops[j].inputs.end(), out) == ops[j].inputs.end())
                continue;
            auto& conv = ops[j];
            const bool is_conv = conv.code == static_cast<int>(OpCode::conv_2d) ||
                                 conv.code == static_cast<int>(OpCode::depthwise_conv_2d);
            if (is_conv && conv.inputs[0] == out && std::count(conv.inputs.begin(), conv.inputs.end(), out) == 1 &&
                !extra_padding.count(j)) {
                conv.inputs[0] = in;
                extra_padding[j] = {static_cast<int>(p[2]), static_cast<int>(p[3]), static_cast<int>(p[4]),
                                    static_cast<int>(p[5])};
                folded[i] = true;
            }
            break;
        }
    }
    // Takes over the output of a PRELU with one slope per channel that alone reads `op`'s result.
    const auto absorb_prelu = [&](std::size_t i) -> int {
        auto& op = ops[i];
        const int out = op.outputs[0];
        const auto& os = shape(out);
        if (readers[out] != 1 || graph_outputs.count(out)) return -1;
        for (std::size_t j = i + 1; j < ops.size(); ++j) {
            if (folded[j] || std::find(ops[j].inputs.begin(), ops[j].inputs.end(), out) == ops[j].inputs.end())
                continue;
            const auto& pr = ops[j];
            if (pr.code != static_cast<int>(OpCode::prelu) || pr.inputs.size() != 2 || pr.inputs[0] != out ||
                pr.outputs.size() != 1 || pr.outputs[0] < 0)
                return -1;
            const int alpha = pr.inputs[1];
            const auto c = alpha >= 0 ? constants.find(alpha) : constants.end();
            if (c == constants.end() || shape(pr.outputs[0]) != os ||
                c->second.size() != static_cast<std::size_t>(os.back()))
                return -1;
            const auto& as = shape(alpha);
            bool per_channel = !as.empty() && as.back() == os.back();
            for (std::size_t k = 0; k + 1 < as.size(); ++k) per_channel = per_channel && as[k] == 1;
            if (!per_channel) return -1;
            op.outputs = pr.outputs;
            folded[j] = true;
            return alpha;
        }
        return -1;
    };
    std::vector<bool> own_add(ops.size(), false), own_dw(ops.size(), false);
    std::map<std::size_t, int> add_slope;  // operator -> slope tensor of the absorbed PRELU
    std::map<std::size_t, DepthwiseShape> dw_shape;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        auto& op = ops[i];
        if (folded[i] || op.outputs.size() != 1 || op.outputs[0] < 0) continue;
        if (op.options.activation == Activation::tanh || op.options.activation == Activation::sign_bit) continue;
        if (op.code == static_cast<int>(OpCode::add)) {
            if (op.inputs.size() != 2) continue;
            const int x = op.inputs[0], y = op.inputs[1], out = op.outputs[0];
            if (x < 0 || y < 0 || is_const(x) || is_const(y)) continue;
            const auto& os = shape(out);
            if (os.empty() || shape(x) != os || shape(y) != os || (!own_kernels && threads < 2)) continue;
            own_add[i] = true;
        } else if (op.code == static_cast<int>(OpCode::depthwise_conv_2d) && own_kernels) {
            if (op.inputs.size() < 2 || op.inputs[0] < 0 || op.inputs[1] < 0 || is_const(op.inputs[0]) ||
                !constants.count(op.inputs[1]))
                continue;
            const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
            const auto& is = shape(op.inputs[0]);
            const auto& fs = shape(op.inputs[1]);
            const auto& os = shape(op.outputs[0]);
            if (is.size() != 4 || fs.size() != 4 || os.size() != 4 || fs[0] != 1 || fs[3] != is[3] || os[3] != is[3])
                continue;
            if (has_bias && (!constants.count(op.inputs[2]) ||
                             constants.at(op.inputs[2]).size() != static_cast<std::size_t>(is[3])))
                continue;
            const auto& o = op.options;
            const auto in_range = [](int v) { return v > 0 && v <= 64; };
            if (!in_range(o.stride_h) || !in_range(o.stride_w) || !in_range(o.dilation_h) || !in_range(o.dilation_w) ||
                !in_range(fs[1]) || !in_range(fs[2]))
                continue;
            const auto extra = extra_padding.count(i) ? extra_padding.at(i) : Padding{};
            const auto wh = window(is[1] + extra.top + extra.bottom, fs[1], o.stride_h, o.dilation_h, o.same_padding);
            const auto ww = window(is[2] + extra.left + extra.right, fs[2], o.stride_w, o.dilation_w, o.same_padding);
            if (wh.out != os[1] || ww.out != os[2] || is[0] != os[0]) continue;
            DepthwiseShape d;
            d.batch = static_cast<std::size_t>(is[0]);
            d.in_h = static_cast<std::size_t>(is[1]);
            d.in_w = static_cast<std::size_t>(is[2]);
            d.channels = static_cast<std::size_t>(is[3]);
            d.out_h = static_cast<std::size_t>(os[1]);
            d.out_w = static_cast<std::size_t>(os[2]);
            d.kernel_h = static_cast<std::size_t>(fs[1]);
            d.kernel_w = static_cast<std::size_t>(fs[2]);
            d.stride_h = static_cast<std::size_t>(o.stride_h);
            d.stride_w = static_cast<std::size_t>(o.stride_w);
            d.dilation_h = static_cast<std::size_t>(o.dilation_h);
            d.dilation_w = static_cast<std::size_t>(o.dilation_w);
            d.pad_top = wh.before + static_cast<std::size_t>(extra.top);
            d.pad_left = ww.before + static_cast<std::size_t>(extra.left);
            if (!DepthwiseConv::supported(d)) continue;
            own_dw[i] = true;
            dw_shape[i] = d;
        } else {
            continue;
        }
        if (const int alpha = absorb_prelu(i); alpha >= 0) add_slope[i] = alpha;
    }

    // A 1x1 convolution that alone reads one of our depthwise convolutions joins it, and so does an
    // ADD that alone reads the 1x1 convolution (with the PRELU it took): the maps between them are
    // never written out.
    std::map<int, std::size_t> written_by;  // tensor -> operator that writes it
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i])
            for (int t : ops[i].outputs) written_by[t] = i;
    const auto sole_reader = [&](int t) -> std::optional<std::size_t> {
        if (readers[t] != 1 || graph_outputs.count(t)) return std::nullopt;
        for (std::size_t j = 0; j < ops.size(); ++j)
            if (!folded[j] && std::count(ops[j].inputs.begin(), ops[j].inputs.end(), t) == 1) return j;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!own_dw[i] || !own_kernels) continue;
        const int d = ops[i].outputs[0];
        const auto j = sole_reader(d);
        if (!j || ops[*j].code != static_cast<int>(OpCode::conv_2d) || ops[*j].inputs.size() < 2 ||
            ops[*j].inputs[0] != d || ops[*j].outputs.size() != 1)
            continue;
        const auto& conv = ops[*j];
        const int filter = conv.inputs[1];
        if (filter < 0 || !constants.count(filter) || extra_padding.count(*j)) continue;
        const auto& fs = shape(filter);
        const auto& ds = shape(d);
        const int e = conv.outputs[0];
        if (fs.size() != 4 || fs[1] != 1 || fs[2] != 1 || fs[3] != ds[3] || conv.options.stride_h != 1 ||
            conv.options.stride_w != 1)
            continue;
        if (shape(e) != std::vector<int>{ds[0], ds[1], ds[2], fs[0]} ||
            !PointwiseConv::supported(static_cast<std::size_t>(fs[0])))
            continue;
        if (conv.options.activation == Activation::tanh || conv.options.activation == Activation::sign_bit) continue;
        const bool has_bias = conv.inputs.size() > 2 && conv.inputs[2] >= 0;
        if (has_bias && (!constants.count(conv.inputs[2]) ||
                         constants.at(conv.inputs[2]).size() != static_cast<std::size_t>(fs[0])))
            continue;
        // The 1x1 convolution that expands the block's input joins too when only this depthwise
        // convolution reads its result (through a per-channel PRELU, perhaps): rows are then expanded
        // band by band and the expanded map is never written out.
        std::optional<std::size_t> expand;
        bool via_prelu = false;
        if (fuse_blocks && ExpandDepthwisePointwise::worthwhile(dw_shape.at(i), static_cast<std::size_t>(threads))) {
            const int x = ops[i].inputs[0];
            const auto& xs = shape(x);
            const auto w = written_by.find(x);
            if (w != written_by.end() && sole_reader(x) == i && xs.size() == 4) {
                expand = w->second;
                if (ops[*expand].code == static_cast<int>(OpCode::prelu) && !ops[*expand].inputs.empty() &&
                    ops[*expand].inputs[0] >= 0) {
                    const auto w2 = written_by.find(ops[*expand].inputs[0]);
                    expand = w2 == written_by.end() ? std::nullopt : std::optional<std::size_t>(w2->second);
                    via_prelu = true;
                }
            }
            const auto expands = [&](std::size_t c) {
                const auto& ex = ops[c];
                if (ex.code != static_cast<int>(OpCode::conv_2d) || ex.inputs.size() < 2 || ex.outputs.size() != 1 ||
                    extra_padding.count(c))
                    return false;
                const int in = ex.inputs[0], filter = ex.inputs[1];
                if (in < 0 || is_const(in) || filter < 0 || !constants.count(filter)) return false;
                if (ex.options.stride_h != 1 || ex.options.stride_w != 1) return false;
                if (ex.options.activation == Activation::tanh || ex.options.activation == Activation::sign_bit)
                    return false;
                const auto& efs = shape(filter);
                if (efs.size() != 4 || efs[0] != xs[3] || efs[1] != 1 || efs[2] != 1 ||
                    shape(in) != std::vector<int>{xs[0], xs[1], xs[2], efs[3]})
                    return false;
                if (!via_prelu && ex.outputs[0] != x) return false;
                const bool ex_bias = ex.inputs.size() > 2 && ex.inputs[2] >= 0;
                return !ex_bias || (constants.count(ex.inputs[2]) &&
                                    constants.at(ex.inputs[2]).size() == static_cast<std::size_t>(efs[0]));
            };
            if (expand && !expands(*expand)) expand.reset();
        }
        if (!expand &&
            !DepthwisePointwise::worthwhile(static_cast<std::size_t>(fs[0]), static_cast<std::size_t>(ds[2])))
            continue;
        Fused f;
        f.conv = *j;
        if (expand) {
            const int x = ops[i].inputs[0];
            const int alpha = via_prelu ? absorb_prelu(*expand) : -1;  // takes over the PRELU's output, x
            if (!via_prelu || (alpha >= 0 && ops[*expand].outputs[0] == x)) {
                folded[*expand] = true;
                f.expand = expand;
                f.expand_slope = alpha;
                ops[i].inputs[0] = ops[*expand].inputs[0];
            }
        }
        // The residual must exist before the depthwise convolution runs.
        if (const auto k = sole_reader(e); k && own_add[*k]) {
            const auto& add = ops[*k];
            const int r = add.inputs[0] == e ? add.inputs[1] : add.inputs[0];
            const auto w = written_by.find(r);
            const bool before = w == written_by.end()
                                    ? std::find(model.inputs().begin(), model.inputs().end(), r) != model.inputs().end()
                                    : w->second < i;
            if (r != e && before) {
                f.add = *k;
                f.residual = r;
            }
        }
        folded[*j] = true;
        if (f.add) {
            folded[*f.add] = true;
            own_add[*f.add] = false;
            ops[i].outputs = ops[*f.add].outputs;
        } else {
            ops[i].outputs = ops[*j].outputs;
            if (const int alpha = absorb_prelu(*j); alpha >= 0) {
                f.slope = alpha;
                ops[i].outputs = ops[*j].outputs;
            }
        }
        if (f.add && add_slope.count(*f.add)) f.slope = add_slope.at(*f.add);
        if (f.residual >= 0) {
            while (ops[i].inputs.size() < 3) ops[i].inputs.push_back(-1);
            ops[i].inputs.push_back(f.residual);
        }
        fused[i] = f;
    }

    // An ADD of a 2x2, stride-2 MAX_POOL (perhaps widened by a PAD of zero channels after it) that
    // only the ADD reads takes the pooling in: the pooled and padded maps are never written out.
    std::map<std::size_t, int> add_pool;  // ADD -> the map it pools
    for (std::size_t i = 0; i < ops.size() && own_kernels; ++i) {
        if (folded[i] || !own_add[i]) continue;
        auto& add = ops[i];
        const auto& os = shape(add.outputs[0]);
        if (os.size() != 4) continue;
        for (std::size_t side = 0; side < 2; ++side) {
            const int t = add.inputs[side];
            if (sole_reader(t) != i) continue;
            const auto w = written_by.find(t);
            if (w == written_by.end() || folded[w->second]) continue;
            std::optional<std::size_t> pad, pool;
            if (ops[w->second].code == static_cast<int>(OpCode::pad)) {
                pad = w->second;
                const auto& pd = ops[*pad];
                if (pd.inputs.size() != 2 || pd.inputs[0] < 0 || pd.inputs[1] < 0 || !is_const(pd.inputs[1]) ||
                    sole_reader(pd.inputs[0]) != *pad)
                    continue;
                std::vector<std::int64_t> p;
                try {
                    p = int_constant(tensors[static_cast<std::size_t>(pd.inputs[1])], name);
                } catch (const ModelError&) {
                    continue;  // reported when the PAD itself is defined
                }
                if (p.size() != 8 || p[0] || p[1] || p[2] || p[3] || p[4] || p[5] || p[6] || p[7] < 0) continue;
                const auto pw = written_by.find(pd.inputs[0]);
                if (pw == written_by.end() || folded[pw->second]) continue;
                pool = pw->second;
            } else {
                pool = w->second;
            }
            const auto& mp = ops[*pool];
            if (mp.code != static_cast<int>(OpCode::max_pool_2d) || mp.inputs.empty() || mp.inputs[0] < 0 ||
                is_const(mp.inputs[0]) || mp.outputs.size() != 1 || mp.options.activation != Activation::none ||
                mp.options.filter_h != 2 || mp.options.filter_w != 2 || mp.options.stride_h != 2 ||
                mp.options.stride_w != 2)
                continue;
            const auto& is = shape(mp.inputs[0]);
            const auto& ps = shape(mp.outputs[0]);
            // Even sizes: "same" and "valid" pad nothing, every window lies inside the map.
            if (is.size() != 4 || is[1] % 2 || is[2] % 2 ||
                ps != std::vector<int>{is[0], is[1] / 2, is[2] / 2, is[3]} || os[0] != is[0] || os[1] != ps[1] ||
                os[2] != ps[2] || os[3] < is[3] || (!pad && os[3] != is[3]))
                continue;
            add_pool[i] = mp.inputs[0];
            add.inputs[side] = mp.inputs[0];
            folded[*pool] = true;
            if (pad) folded[*pad] = true;
            break;
        }
    }

    // 1x1 convolutions left over run as our own kernel, with the PRELU that alone reads them
    // (measured on the hand, palm and pose models: ours is faster on all their 1x1 shapes but one,
    // 56x56 pixels 24 -> 144 channels, where the two are within a few per cent).
    std::vector<bool> own_pw(ops.size(), false);
    for (std::size_t i = 0; i < ops.size() && own_kernels; ++i) {
        const auto& op = ops[i];
        if (folded[i] || op.code != static_cast<int>(OpCode::conv_2d) || op.inputs.size() < 2 ||
            op.outputs.size() != 1 || op.inputs[0] < 0 || op.inputs[1] < 0 || op.outputs[0] < 0 ||
            is_const(op.inputs[0]) || !constants.count(op.inputs[1]) || extra_padding.count(i))
            continue;
        if (op.options.activation == Activation::tanh || op.options.activation == Activation::sign_bit) continue;
        if (op.options.stride_h != 1 || op.options.stride_w != 1) continue;
        const auto& is = shape(op.inputs[0]);
        const auto& fs = shape(op.inputs[1]);
        const auto& os = shape(op.outputs[0]);
        if (is.size() != 4 || fs.size() != 4 || fs[1] != 1 || fs[2] != 1 || fs[3] != is[3] ||
            os != std::vector<int>{is[0], is[1], is[2], fs[0]})
            continue;
        const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
        if (has_bias &&
            (!constants.count(op.inputs[2]) || constants.at(op.inputs[2]).size() != static_cast<std::size_t>(fs[0])))
            continue;
        if (!PointwiseConv::supported(static_cast<std::size_t>(fs[0]))) continue;
        own_pw[i] = true;
        if (const int alpha = absorb_prelu(i); alpha >= 0) add_slope[i] = alpha;
    }

    // Convolutions of maps with few channels (a model's first layer) run as our own kernel, with the
    // PRELU that alone reads them.
    std::vector<bool> own_ic(ops.size(), false);
    std::map<std::size_t, InputConvShape> ic_shape;
    for (std::size_t i = 0; i < ops.size() && own_kernels; ++i) {
        const auto& op = ops[i];
        if (folded[i] || own_pw[i] || op.code != static_cast<int>(OpCode::conv_2d) || op.inputs.size() < 2 ||
            op.outputs.size() != 1 || op.inputs[0] < 0 || op.inputs[1] < 0 || op.outputs[0] < 0 ||
            is_const(op.inputs[0]) || !constants.count(op.inputs[1]))
            continue;
        const auto& o = op.options;
        if (o.activation == Activation::tanh || o.activation == Activation::sign_bit) continue;
        if (o.dilation_h != 1 || o.dilation_w != 1 || o.stride_h < 1 || o.stride_h > 2 || o.stride_w < 1 ||
            o.stride_w > 2)
            continue;
        const auto& is = shape(op.inputs[0]);
        const auto& fs = shape(op.inputs[1]);
        const auto& os = shape(op.outputs[0]);
        if (is.size() != 4 || fs.size() != 4 || os.size() != 4 || fs[3] != is[3] || fs[0] != os[3] || is[0] != os[0])
            continue;
        if (fs[1] < 1 || fs[1] > 7 || fs[2] < 1 || fs[2] > 7) continue;
        const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
        if (has_bias &&
            (!constants.count(op.inputs[2]) || constants.at(op.inputs[2]).size() != static_cast<std::size_t>(fs[0])))
            continue;
        const auto extra = extra_padding.count(i) ? extra_padding.at(i) : Padding{};
        const auto wh = window(is[1] + extra.top + extra.bottom, fs[1], o.stride_h, 1, o.same_padding);
        const auto ww = window(is[2] + extra.left + extra.right, fs[2], o.stride_w, 1, o.same_padding);
        if (wh.out != os[1] || ww.out != os[2]) continue;
        InputConvShape c;
        c.batch = static_cast<std::size_t>(is[0]);
        c.in_h = static_cast<std::size_t>(is[1]);
        c.in_w = static_cast<std::size_t>(is[2]);
        c.in_c = static_cast<std::size_t>(is[3]);
        c.out_h = static_cast<std::size_t>(os[1]);
        c.out_w = static_cast<std::size_t>(os[2]);
        c.out_c = static_cast<std::size_t>(os[3]);
        c.kernel_h = static_cast<std::size_t>(fs[1]);
        c.kernel_w = static_cast<std::size_t>(fs[2]);
        c.stride_h = static_cast<std::size_t>(o.stride_h);
        c.stride_w = static_cast<std::size_t>(o.stride_w);
        c.pad_top = wh.before + static_cast<std::size_t>(extra.top);
        c.pad_left = ww.before + static_cast<std::size_t>(extra.left);
        if (!InputConv::supported(c)) continue;
        own_ic[i] = true;
        ic_shape[i] = c;
        if (const int alpha = absorb_prelu(i); alpha >= 0) add_slope[i] = alpha;
    }

    // Split the operators into stages: runs of XNNPACK operators, and our own kernels between them.
    std::vector<int> stage_of(ops.size(), -1);
    std::vector<bool> stage_is_xnn;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (folded[i]) continue;
        const bool xnn = runs_on_xnnpack(ops[i].code) && !own_add[i] && !own_dw[i] && !own_pw[i] && !own_ic[i];
        if (!xnn || stage_is_xnn.empty() || !stage_is_xnn.back() || profile) stage_is_xnn.push_back(xnn);
        stage_of[i] = static_cast<int>(stage_is_xnn.size()) - 1;
    }
    // Which stage writes each tensor; which tensors cross stages or meet the caller.
    std::map<int, int> producer;
    for (int t : model.inputs()) producer[t] = -1;
    std::set<int> boundary(model.inputs().begin(), model.inputs().end());
    std::size_t activations = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (folded[i]) continue;
        for (int t : ops[i].inputs) {
            if (t < 0 || is_const(t)) continue;
            auto p = producer.find(t);
            if (p == producer.end()) fail("tensor " + tname(t) + " is read before it is written");
            if (p->second != stage_of[i]) boundary.insert(t);
        }
        for (int t : ops[i].outputs) {
            if (producer.count(t) || is_const(t)) fail("tensor " + tname(t) + " is written twice");
            const auto n = element_count(shape(t), name);
            if (n == 0) fail("tensor " + tname(t) + " has no elements");
            if (tensors[static_cast<std::size_t>(t)].type != TensorType::float32)
                fail("tensor " + tname(t) + " is not float32; only float32 results are supported");
            activations += n;
            if (activations > kMaxActivations) fail("intermediate results too large");
            producer[t] = stage_of[i];
        }
    }
    for (int t : model.outputs()) {
        if (!producer.count(t) && !unused_outputs.count(t)) fail("output " + tname(t) + " is never computed");
        boundary.insert(t);
    }
    // Results nobody reads still need memory to be written to.
    std::set<int> read;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i]) read.insert(ops[i].inputs.begin(), ops[i].inputs.end());
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i])
            for (int t : ops[i].outputs)
                if (!read.count(t)) boundary.insert(t);
    for (int t : boundary) {
        if (element_count(shape(t), name) == 0) fail("tensor " + tname(t) + " has no elements");
        if (tensors[static_cast<std::size_t>(t)].type != TensorType::float32)
            fail("tensor " + tname(t) + " is not float32; only float32 inputs and outputs are supported");
    }
    // Memory for boundary tensors. The caller's inputs and outputs keep their own; the others share
    // buffers when their lifetimes (producing stage .. last reading stage) do not overlap.
    std::map<int, int> last_use;
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!folded[i])
            for (int t : ops[i].inputs)
                if (t >= 0 && boundary.count(t)) last_use[t] = std::max(last_use[t], stage_of[i]);
    std::set<int> dedicated(model.inputs().begin(), model.inputs().end());
    dedicated.insert(graph_outputs.begin(), graph_outputs.end());
    std::map<int, std::size_t> slot_of;
    std::vector<std::size_t> slot_size;
    for (int t : dedicated) {
        slot_of[t] = slot_size.size();
        slot_size.push_back(element_count(shape(t), name) + kExtraFloats);
    }
    std::vector<std::size_t> free_slots;
    std::map<int, std::vector<int>> produced_in, released_after;
    for (int t : boundary) {
        if (dedicated.count(t)) continue;
        const int p = producer.at(t);
        produced_in[p].push_back(t);
        released_after[std::max(p, last_use.count(t) ? last_use.at(t) : p)].push_back(t);
    }
    for (int s = 0; s < static_cast<int>(stage_is_xnn.size()); ++s) {
        for (int t : produced_in[s]) {
            const std::size_t need = element_count(shape(t), name) + kExtraFloats;
            // Smallest free buffer that fits, else the largest one grown, else a new one.
            auto best = free_slots.end();
            for (auto it = free_slots.begin(); it != free_slots.end(); ++it) {
                const bool fits = slot_size[*it] >= need;
                if (best == free_slots.end()) {
                    best = it;
                    continue;
                }
                const bool best_fits = slot_size[*best] >= need;
                if (fits ? (!best_fits || slot_size[*it] < slot_size[*best])
                         : (!best_fits && slot_size[*it] > slot_size[*best]))
                    best = it;
            }
            if (best == free_slots.end()) {
                slot_of[t] = slot_size.size();
                slot_size.push_back(need);
            } else {
                slot_of[t] = *best;
                slot_size[*best] = std::max(slot_size[*best], need);
                free_slots.erase(best);
            }
        }
        for (int t : released_after[s]) free_slots.push_back(slot_of.at(t));
    }
    storage.resize(slot_size.size());
    for (std::size_t k = 0; k < slot_size.size(); ++k) storage[k].assign(slot_size[k], 0.0f);
    for (const auto& [t, k] : slot_of) buffers[t] = storage[k].data();

    for (std::size_t s = 0; s < stage_is_xnn.size(); ++s) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (stage_of[i] == static_cast<int>(s)) members.push_back(i);
        // Boundary tensors this stage touches.
        std::vector<int> ext;
        std::set<int> written;
        for (auto i : members) {
            for (int t : ops[i].inputs)
                if (t >= 0 && boundary.count(t) && !written.count(t) &&
                    std::find(ext.begin(), ext.end(), t) == ext.end())
                    ext.push_back(t);
            for (int t : ops[i].outputs) {
                written.insert(t);
                if (boundary.count(t)) ext.push_back(t);
            }
        }
        Stage stage;
        for (auto i : members) {
            const auto& op = ops[i];
            stage.what += (stage.what.empty() ? "" : " + ") + TfliteModel::op_name(op.code, op.custom_code) + " #" +
                          std::to_string(i);
            stage.multiply_adds +=
                operator_multiply_adds(model.operators()[i]);  // as the file has it (outputs may be taken over)
            if (add_slope.count(i)) stage.what += " + PRELU";
        }
        multiply_adds += stage.multiply_adds;
        if (!stage_is_xnn[s] && own_dw[members.front()]) {
            const auto i = members.front();
            const auto& op = ops[i];
            const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? constants.at(op.inputs[2]).data() : nullptr;
            const auto sl = add_slope.find(i);
            const float* slope = sl != add_slope.end() ? constants.at(sl->second).data() : nullptr;
            const auto [lo, hi] = activation_range(op.options.activation);
            auto dw =
                std::make_unique<DepthwiseConv>(dw_shape.at(i), constants.at(op.inputs[1]).data(), bias, slope, lo, hi);
            if (const auto f = fused.find(i); f != fused.end()) {
                const auto& conv = ops[f->second.conv];
                const std::size_t n = static_cast<std::size_t>(shape(conv.inputs[1])[0]);
                const float* conv_bias =
                    conv.inputs.size() > 2 && conv.inputs[2] >= 0 ? constants.at(conv.inputs[2]).data() : nullptr;
                const auto [conv_lo, conv_hi] = activation_range(conv.options.activation);
                const auto [sum_lo, sum_hi] = f->second.add ? activation_range(ops[*f->second.add].options.activation)
                                                            : activation_range(Activation::none);
                const float* out_slope = f->second.slope >= 0 ? constants.at(f->second.slope).data() : nullptr;
                const std::size_t workers = pool ? pthreadpool_get_threads_count(pool.get()) : 1;
                const float* residual = f->second.residual >= 0 ? buffers.at(f->second.residual) : nullptr;
                if (const auto e = f->second.expand) {
                    const auto& ex = ops[*e];
                    const auto& fs = shape(ex.inputs[1]);
                    const float* ex_bias =
                        ex.inputs.size() > 2 && ex.inputs[2] >= 0 ? constants.at(ex.inputs[2]).data() : nullptr;
                    const float* ex_slope =
                        f->second.expand_slope >= 0 ? constants.at(f->second.expand_slope).data() : nullptr;
                    const auto [ex_lo, ex_hi] = activation_range(ex.options.activation);
                    auto expand = std::make_unique<PointwiseConv>(
                        static_cast<std::size_t>(fs[3]), static_cast<std::size_t>(fs[0]),
                        constants.at(ex.inputs[1]).data(), ex_bias, ex_lo, ex_hi, ex_lo, ex_hi, ex_slope);
                    auto project = std::make_unique<PointwiseConv>(static_cast<std::size_t>(fs[0]), n,
                                                                   constants.at(conv.inputs[1]).data(), conv_bias,
                                                                   conv_lo, conv_hi, sum_lo, sum_hi, out_slope);
                    stage.block = std::make_unique<ExpandDepthwisePointwise>(
                        std::move(expand), std::move(dw), std::move(project), residual != nullptr, workers);
                    stage.block->set_buffers(buffers.at(op.inputs[0]), residual, buffers.at(op.outputs[0]));
                    stage.what = TfliteModel::op_name(ex.code) + " #" + std::to_string(*e) +
                                 (ex_slope ? " + PRELU + " : " + ") + stage.what;
                    stage.multiply_adds += operator_multiply_adds(model.operators()[*e]);
                    multiply_adds += operator_multiply_adds(model.operators()[*e]);
                } else {
                    stage.fused = std::make_unique<DepthwisePointwise>(
                        std::move(dw), n, constants.at(conv.inputs[1]).data(), conv_bias, conv_lo, conv_hi,
                        f->second.residual >= 0, sum_lo, sum_hi, out_slope, workers);
                    stage.fused->set_buffers(buffers.at(op.inputs[0]), residual, buffers.at(op.outputs[0]));
                }
                stage.what += " + " + TfliteModel::op_name(conv.code) + " #" + std::to_string(f->second.conv);
                stage.multiply_adds += operator_multiply_adds(conv);
                multiply_adds += operator_multiply_adds(conv);
                if (f->second.add) stage.what += " + ADD #" + std::to_string(*f->second.add);
                if (f->second.slope >= 0) stage.what += " + PRELU";
            } else {
                stage.depthwise = std::move(dw);
                stage.depthwise->set_buffers(buffers.at(op.inputs[0]), buffers.at(op.outputs[0]));
            }
            stage.what += " (ours)";
            stages.push_back(std::move(stage));
            continue;
        }
        if (!stage_is_xnn[s] && own_pw[members.front()]) {
            const auto i = members.front();
            const auto& op = ops[i];
            const auto& fs = shape(op.inputs[1]);
            const auto& is = shape(op.inputs[0]);
            const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? constants.at(op.inputs[2]).data() : nullptr;
            const auto sl = add_slope.find(i);
            const float* slope = sl != add_slope.end() ? constants.at(sl->second).data() : nullptr;
            const auto [lo, hi] = activation_range(op.options.activation);
            stage.pointwise =
                std::make_unique<PointwiseConv>(static_cast<std::size_t>(fs[3]), static_cast<std::size_t>(fs[0]),
                                                constants.at(op.inputs[1]).data(), bias, lo, hi, lo, hi, slope);
            stage.pointwise_input = buffers.at(op.inputs[0]);
            stage.pointwise_output = buffers.at(op.outputs[0]);
            stage.pixels =
                static_cast<std::size_t>(is[0]) * static_cast<std::size_t>(is[1]) * static_cast<std::size_t>(is[2]);
            stage.what += " (ours)";
            stages.push_back(std::move(stage));
            continue;
        }
        if (!stage_is_xnn[s] && own_ic[members.front()]) {
            const auto i = members.front();
            const auto& op = ops[i];
            const float* bias = op.inputs.size() > 2 && op.inputs[2] >= 0 ? constants.at(op.inputs[2]).data() : nullptr;
            const auto sl = add_slope.find(i);
            const float* slope = sl != add_slope.end() ? constants.at(sl->second).data() : nullptr;
            const auto [lo, hi] = activation_range(op.options.activation);
            stage.input_conv =
                std::make_unique<InputConv>(ic_shape.at(i), constants.at(op.inputs[1]).data(), bias, slope, lo, hi);
            stage.input_conv->set_buffers(buffers.at(op.inputs[0]), buffers.at(op.outputs[0]));
            stage.what += " (ours)";
            stages.push_back(std::move(stage));
            continue;
        }
        if (!stage_is_xnn[s] && own_add[members.front()]) {
            const auto i = members.front();
            const auto& op = ops[i];
            const auto& os = shape(op.outputs[0]);
            auto& k = stage.add;
            k.a = buffers.at(op.inputs[0]);
            k.b = buffers.at(op.inputs[1]);
            if (const auto pool = add_pool.find(i); pool != add_pool.end()) {
                const bool first = op.inputs[0] == pool->second;
                if (first) k.a = k.b;
                k.b = nullptr;
                k.pooled = buffers.at(pool->second);
                const auto& ps = shape(pool->second);
                k.pool_h = static_cast<std::size_t>(ps[1]);
                k.pool_w = static_cast<std::size_t>(ps[2]);
                k.pool_c = static_cast<std::size_t>(ps[3]);
                stage.what += std::string(" + MAX_POOL_2D") + " (ours)";
            }
            k.output = buffers.at(op.outputs[0]);
            k.channels = static_cast<std::size_t>(os.back());
            k.rows = element_count(os, name) / k.channels;
            if (auto sl = add_slope.find(i); sl != add_slope.end()) k.slope = constants.at(sl->second).data();
            std::tie(k.min, k.max) = activation_range(op.options.activation);
            // About four tasks per thread, each of at least a few thousand values.
            const std::size_t per_task = std::max<std::size_t>(
                (k.rows + 4 * static_cast<std::size_t>(threads) - 1) / (4 * static_cast<std::size_t>(threads)),
                (4096 + k.channels - 1) / k.channels);
            k.tile = std::max<std::size_t>(1, per_task);
            stage.is_add = true;
            stages.push_back(std::move(stage));
            continue;
        }
        if (!stage_is_xnn[s]) {
            const auto i = members.front();
            const auto& op = ops[i];
            const std::string where = "operator " + std::to_string(i) + " CONCATENATION: ";
            if (op.inputs.empty() || op.outputs.size() != 1) fail(where + "needs inputs and one output");
            const auto& out_shape = shape(op.outputs[0]);
            const int rank = static_cast<int>(out_shape.size());
            int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
            if (axis < 0 || axis >= rank) fail(where + "axis out of range");
            auto& k = stage.concat;
            for (int d = 0; d < axis; ++d) k.outer *= static_cast<std::size_t>(out_shape[static_cast<std::size_t>(d)]);
            int total = 0;
            for (int t : op.inputs) {
                if (t < 0) fail(where + "missing input");
                const auto& sh = shape(t);
                if (static_cast<int>(sh.size()) != rank) fail(where + "inputs differ in rank");
                std::size_t inner = 1;
                for (int d = 0; d < rank; ++d) {
                    if (d != axis && sh[static_cast<std::size_t>(d)] != out_shape[static_cast<std::size_t>(d)])
                        fail(where + "input shapes do not match the output");
                    if (d >= axis) inner *= static_cast<std::size_t>(sh[static_cast<std::size_t>(d)]);
                }
                total += sh[static_cast<std::size_t>(axis)];
                const auto c = constants.find(t);
                if (c == constants.end() && !buffers.count(t)) fail(where + "inputs must be float32");
                k.inputs.push_back(c != constants.end() ? c->second.data() : buffers.at(t));
                k.chunk.push_back(inner);
                if (c != constants.end() && c->second.size() != inner * k.outer)
                    fail(where + "constant input has the wrong size");
            }
            if (total != out_shape[static_cast<std::size_t>(axis)])
                fail(where + "input sizes do not add up to the output");
            k.output = buffers.at(op.outputs[0]);
            std::tie(k.min, k.max) = activation_range(op.options.activation);
            k.clamp = op.options.activation != Activation::none;
            if (op.options.activation == Activation::tanh || op.options.activation == Activation::sign_bit)
                fail(where + "unsupported fused activation");
            stages.push_back(std::move(stage));
            continue;
        }
        SegmentBuilder b(*this, ext);
        for (int t : ext)
            if (!written.count(t) || producer.at(t) != static_cast<int>(s)) b.external(t, false);
        for (auto i : members) define_operator(*this, b, i, ops[i]);
        stage.runtime = b.finish(pool.get());
        stages.push_back(std::move(stage));
    }
}

}  // namespace gestrel::nn

namespace gestrel::nn {

Interpreter::Interpreter(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
Interpreter::Interpreter(std::unique_ptr<IrNetwork> ir, int threads) : _ir(std::move(ir)), _ir_threads(threads) {}
Interpreter::~Interpreter() = default;

namespace {
std::vector<std::uint8_t> read_file(const std::filesystem::path& file, const char* what) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) throw ModelError(file.string() + ": cannot open the " + what);
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError(file.string() + ": cannot read the " + what);
    return bytes;
}
}  // namespace

std::unique_ptr<Interpreter> Interpreter::load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                              const std::string& name, int num_threads) {
    return load_ir(std::move(xml), std::move(weights), name, num_threads, LoadOptions{});
}

std::unique_ptr<Interpreter> Interpreter::load_ir_from_memory(std::string xml, std::vector<std::uint8_t> weights,
                                                              const std::string& name, const LoadOptions& options) {
    if (!options.unused_outputs.empty())
        throw ModelError(name + ": leaving outputs out is supported for .tflite models only");
    return load_ir(std::move(xml), std::move(weights), name, options.num_threads, options);
}

std::unique_ptr<Interpreter> Interpreter::load_ir(std::string xml, std::vector<std::uint8_t> weights,
                                                  const std::string& name, int num_threads,
                                                  const LoadOptions& options) {
    std::call_once(xnn_once, [] { xnn_init_status = xnn_initialize(nullptr); });
    if (xnn_init_status != xnn_status_success) throw ModelError(name + ": XNNPACK is not usable on this processor");
    const int threads = thread_count(num_threads, name);
    auto pool = worker_pool(threads);
    if (threads > 1 && !pool) throw ModelError(name + ": cannot create the thread pool");
    auto net = std::make_unique<IrNetwork>(std::move(xml), std::move(weights), name, std::move(pool), options.profile,
                                           options.own_kernels);
    return std::unique_ptr<Interpreter>(new Interpreter(std::move(net), threads));
}

std::unique_ptr<Interpreter> Interpreter::load(const std::filesystem::path& file, int num_threads, WorkerPool pool) {
    LoadOptions options;
    options.num_threads = num_threads;
    options.pool = pool;
    return load(file, options);
}

std::unique_ptr<Interpreter> Interpreter::load(const std::filesystem::path& file, const LoadOptions& options) {
    const int num_threads = options.num_threads;
    if (file.extension() == ".xml") {
        if (!options.unused_outputs.empty())
            throw ModelError(file.string() + ": leaving outputs out is supported for .tflite models only");
        // The weights lie beside the model under the same base name.
        auto weights_path = file;
        weights_path.replace_extension(".bin");
        const auto xml = read_file(file, "model file");
        auto weights = read_file(weights_path, "weights file");
        return load_ir(std::string(xml.begin(), xml.end()), std::move(weights), file.string(), num_threads, options);
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) throw ModelError(file.string() + ": cannot open the model file");
    std::vector<std::uint8_t> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError(file.string() + ": cannot read the model file");
    return load_from_memory(std::move(bytes), file.string(), options);
}

std::unique_ptr<Interpreter> Interpreter::load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                           int num_threads, WorkerPool pool) {
    LoadOptions options;
    options.num_threads = num_threads;
    options.pool = pool;
    return load_from_memory(std::move(bytes), name, options);
}

std::unique_ptr<Interpreter> Interpreter::load_from_memory(std::vector<std::uint8_t> bytes, const std::string& name,
                                                           const LoadOptions& options) {
    const int num_threads = options.num_threads;
    const WorkerPool pool = options.pool;
    std::call_once(xnn_once, [] { xnn_init_status = xnn_initialize(nullptr); });
    if (xnn_init_status != xnn_status_success) throw ModelError(name + ": XNNPACK is not usable on this processor");
    if (num_threads < 0) throw ModelError(name + ": negative thread count");

    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->bytes = std::move(bytes);
    impl->model = TfliteModel::parse(impl->bytes, name);
    const auto& model = impl->model;

    static const std::set<int> supported = {static_cast<int>(OpCode::add),
                                            static_cast<int>(OpCode::concatenation),
                                            static_cast<int>(OpCode::conv_2d),
                                            static_cast<int>(OpCode::depthwise_conv_2d),
                                            static_cast<int>(OpCode::depth_to_space),
                                            static_cast<int>(OpCode::dequantize),
                                            static_cast<int>(OpCode::fully_connected),
                                            static_cast<int>(OpCode::logistic),
                                            static_cast<int>(OpCode::max_pool_2d),
                                            static_cast<int>(OpCode::mul),
                                            static_cast<int>(OpCode::reshape),
                                            static_cast<int>(OpCode::resize_bilinear),
                                            static_cast<int>(OpCode::pad),
                                            static_cast<int>(OpCode::mean),
                                            static_cast<int>(OpCode::prelu),
                                            static_cast<int>(OpCode::densify)};
    for (std::size_t i = 0; i < model.operators().size(); ++i) {
        const auto& op = model.operators()[i];
        if (!supported.count(op.code))
            impl->fail("unsupported operator " + TfliteModel::op_name(op.code, op.custom_code) + " (operator " +
                       std::to_string(i) + ")");
    }
    if (model.inputs().empty() || model.outputs().empty()) impl->fail("the model has no inputs or no outputs");

    impl->profile = options.profile;
    impl->own_kernels = options.own_kernels;
    impl->fuse_blocks = options.fuse_blocks;
    for (const auto& out : options.unused_outputs) {
        const auto it = std::find_if(model.outputs().begin(), model.outputs().end(),
                                     [&](int t) { return model.tensors()[static_cast<std::size_t>(t)].name == out; });
        if (it == model.outputs().end()) impl->fail("the model has no output named " + out);
        impl->unused_outputs.insert(*it);
    }
    impl->threads =
        num_threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : num_threads;
    if (impl->threads > 1) {
        impl->pool = pool == WorkerPool::shared ? shared_pool(impl->threads) : new_pool(impl->threads);
        if (!impl->pool) impl->fail("cannot create the thread pool");
    }
    impl->build();

    for (int t : model.inputs()) {
        const auto& tensor = model.tensors()[static_cast<std::size_t>(t)];
        impl->input_info.push_back({tensor.name, tensor.shape});
        impl->input_ptr.push_back(impl->buffers.at(t));
        impl->input_len.push_back(element_count(tensor.shape, name));
    }
    for (int t : model.outputs()) {
        const auto& tensor = model.tensors()[static_cast<std::size_t>(t)];
        impl->output_info.push_back({tensor.name, tensor.shape});
        impl->output_ptr.push_back(impl->buffers.at(t));
        impl->output_len.push_back(element_count(tensor.shape, name));
    }
    // The file's bytes and its description are no longer needed; the dense weights stay.
    impl->model = TfliteModel{};
    impl->bytes = {};
    return std::unique_ptr<Interpreter>(new Interpreter(std::move(impl)));
}

const std::vector<TensorInfo>& Interpreter::inputs() const { return _ir ? _ir->inputs() : _impl->input_info; }
const std::vector<TensorInfo>& Interpreter::outputs() const { return _ir ? _ir->outputs() : _impl->output_info; }

int Interpreter::input_index(const std::string& name) const {
    const auto& info = inputs();
    for (std::size_t i = 0; i < info.size(); ++i)
        if (info[i].name == name) return static_cast<int>(i);
    return -1;
}
int Interpreter::output_index(const std::string& name) const {
    const auto& info = outputs();
    for (std::size_t i = 0; i < info.size(); ++i)
        if (info[i].name == name) return static_cast<int>(i);
    return -1;
}

float* Interpreter::input(std::size_t index) { return _ir ? _ir->input(index) : _impl->input_ptr.at(index); }
const float* Interpreter::output(std::size_t index) const {
    return _ir ? _ir->output(index) : _impl->output_ptr.at(index);
}
std::size_t Interpreter::input_size(std::size_t index) const {
    return _ir ? _ir->input_size(index) : _impl->input_len.at(index);
}
std::size_t Interpreter::output_size(std::size_t index) const {
    return _ir ? _ir->output_size(index) : _impl->output_len.at(index);
}
int Interpreter::num_threads() const { return _ir ? _ir_threads : _impl->threads; }

void Interpreter::reshape(const std::vector<std::vector<int>>& input_shapes) {
    if (!_ir) throw ModelError(_impl->name + ": only IR models can be reshaped");
    _ir->reshape(input_shapes);
}

void Interpreter::run() {
    if (_ir) {
        _ir->run();
        return;
    }
    const bool timed = _impl->profile;
    for (const auto& s : _impl->stages) {
        const double start = timed ? profile_clock(_impl->threads == 1) : 0.0;
        if (s.pointwise) {
            s.pointwise->run(_impl->pool.get(), s.pointwise_input, s.pixels, s.pointwise_output, nullptr);
        } else if (s.block) {
            s.block->run(_impl->pool.get());
        } else if (s.fused) {
            s.fused->run(_impl->pool.get());
        } else if (s.depthwise) {
            s.depthwise->run(_impl->pool.get());
        } else if (s.input_conv) {
            s.input_conv->run(_impl->pool.get());
        } else if (s.is_add) {
            s.add.run(_impl->pool.get());
        } else if (!s.runtime) {
            s.concat.run();
        } else if (xnn_invoke_runtime(s.runtime) != xnn_status_success) {
            throw ModelError(_impl->name + ": XNNPACK failed to run the model");
        }
        if (timed) s.seconds += profile_clock(_impl->threads == 1) - start;
    }
}

double profile_clock(bool one_thread) {
    if (one_thread) {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t Interpreter::multiply_adds() const { return _ir ? _ir->multiply_adds() : _impl->multiply_adds; }

std::vector<StepProfile> Interpreter::profile() const {
    if (_ir) return _ir->profile();
    std::vector<StepProfile> out;
    if (!_impl->profile) return out;
    for (const auto& s : _impl->stages) out.push_back({s.what, s.multiply_adds, s.seconds});
    return out;
}

}  // namespace gestrel::nn
