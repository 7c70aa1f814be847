#pragma once
// The plan an Interpreter runs for a .tflite model: stages of XNNPACK subgraphs and our own kernels
// between them, with what the files that build it share: tflite_layers.cpp (constants, operators
// left out, each operator on XNNPACK), tflite_fuse.cpp (our kernels and what they fuse),
// tflite_plan.cpp (the passes in order, stages, memory) and tflite_steps.cpp (running).

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nn/depthwise_kernel.hpp"
#include "nn/input_conv_kernel.hpp"
#include "nn/interpreter.hpp"
#include "nn/pointwise_kernel.hpp"
#include "nn/tflite_model.hpp"
#include "nn/thread_pool.hpp"

namespace gestrel::nn {
namespace tflite_detail {

inline constexpr std::size_t kExtraFloats = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
// Limits that keep a hostile file from asking for gigabytes: all intermediate results together, and
// the window positions of one convolution or pooling (XNNPACK keeps a pointer per position).
// The largest shipped model needs 35 M and 0.6 M.
inline constexpr std::size_t kMaxActivations = std::size_t{1} << 28;
inline constexpr double kMaxWindowPositions = double(1 << 24);

inline std::pair<float, float> activation_range(Activation a) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (a) {
        case Activation::relu: return {0.0f, inf};
        case Activation::relu_n1_to_1: return {-1.0f, 1.0f};
        case Activation::relu6: return {0.0f, 6.0f};
        default: return {-inf, inf};
    }
}

// Activations XNNPACK and our kernels cannot fuse.
inline bool odd_activation(Activation a) { return a == Activation::tanh || a == Activation::sign_bit; }

// Output size of a strided window (TensorFlow's SAME/VALID rules) and the padding before/after it.
struct Window {
    int out = 0;
    std::uint32_t before = 0, after = 0;
};
inline Window window(int in, int k, int stride, int dilation, bool same) {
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

// Concatenation along one axis, the one operator run outside XNNPACK.
struct ConcatKernel {
    std::vector<const float*> inputs;
    std::vector<std::size_t> chunk;  // floats per outer step, per input
    std::size_t outer = 1;
    float* output = nullptr;
    float min = -std::numeric_limits<float>::infinity();
    float max = std::numeric_limits<float>::infinity();
    bool clamp = false;

    void run() const;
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

    static void task(void* context, std::size_t start, std::size_t count);
    void run(pthreadpool_t pool) const;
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
    const float* pointwise_residual = nullptr;  // the map an ADD sums with the 1x1 convolution's result
    float* pointwise_output = nullptr;
    std::size_t pixels = 0;
    // Run on the calling thread alone: too little work to pay for moving its data between cores.
    bool alone = false;
    // For profiles.
    std::string what;
    std::string shapes;
    std::uint64_t multiply_adds = 0;
    mutable double seconds = 0;
    mutable ThreadPoolTrace trace;  // with several threads: the pool's jobs for this stage
};

// Operators run with a depthwise convolution by our kernel: the 1x1 convolution after it, and the
// ADD after that (with the map it adds and the PRELU slope it took).
struct Fused {
    std::size_t conv = 0;
    std::optional<std::size_t> add;
    int residual = -1;
    int slope = -1;
    std::optional<std::size_t> expand;  // the 1x1 convolution whose result only the depthwise one reads
    int expand_slope = -1;              // the PRELU slope that convolution took
    std::optional<std::size_t> first;   // or the first-layer convolution whose result only it reads
};

// Steps too small to share out across threads: the cores' time to pass the step's input and
// output between their caches, and to start and end the job, exceeds what the split saves.
enum class StepKind { xnnpack, depthwise, add };
bool small_step(std::uint64_t multiply_adds, std::size_t elements, StepKind kind);

// Zero rows and columns around a feature map.
struct Padding {
    int top = 0, bottom = 0, left = 0, right = 0;
};

// What the passes of a build read and mark, by operator index.
struct Marks {
    std::vector<ModelOperator> ops;  // as the passes rewrite them (inputs of folded operators replaced)
    std::vector<bool> folded;        // computed at load, left out, or run inside another operator's step
    std::map<int, int> readers;      // tensor -> operators reading it (counted before any fusion)
    std::set<int> graph_outputs;
    std::map<int, std::size_t> written_by;  // tensor -> operator that writes it (after the first fusions)
    // Operators that run as our own kernels, and what those kernels need.
    std::vector<bool> own_add, own_dw, own_pw, own_ic;
    std::map<std::size_t, int> add_slope;  // operator -> slope tensor of the PRELU it absorbed
    std::map<std::size_t, DepthwiseShape> dw_shape;
    std::map<std::size_t, InputConvShape> ic_shape;
    std::map<std::size_t, int> add_pool;  // ADD -> the map it pools
    // Stages: per operator (-1 when folded), whether each stage is an XNNPACK subgraph.
    std::vector<int> stage_of;
    std::vector<bool> stage_is_xnn;
    std::map<int, int> producer;  // tensor -> stage writing it (-1: the caller)
    std::set<int> boundary;       // tensors with buffers: crossing stages or meeting the caller

    bool own(std::size_t i) const { return own_add[i] || own_dw[i] || own_pw[i] || own_ic[i]; }
};

}  // namespace tflite_detail

struct Interpreter::Impl {
    using Marks = tflite_detail::Marks;
    using Stage = tflite_detail::Stage;

    std::string name;
    std::vector<std::uint8_t> bytes;
    TfliteModel model;
    int threads = 1;
    bool profile = false;
    bool own_kernels = true;
    bool fuse_blocks = true;
    std::set<int> unused_outputs;                                 // tensor indices of outputs not computed
    std::map<std::size_t, tflite_detail::Padding> extra_padding;  // convolution -> padding of the PAD folded into it
    std::map<std::size_t, tflite_detail::Fused> fused;            // depthwise convolution -> what runs with it
    std::map<std::size_t, std::size_t> pointwise_add;             // our 1x1 convolution -> the ADD it runs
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
    const std::vector<int>& shape(int t) const { return model.tensors()[static_cast<std::size_t>(t)].shape; }
    const std::string& tensor_name(int t) const { return model.tensors()[static_cast<std::size_t>(t)].name; }
    bool is_const(int t) const {
        return constants.count(t) || !model.tensors()[static_cast<std::size_t>(t)].data.empty();
    }

    // The build, pass by pass (tflite_plan.cpp); each pass says what it reads and what it marks.
    void build();
    // tflite_layers.cpp
    void fold_load_time_operators(Marks& m);
    void dense_operands(const Marks& m);
    void drop_unread(Marks& m) const;
    void xnnpack_stage(const Marks& m, std::size_t s, const std::vector<std::size_t>& members, Stage& stage);
    // tflite_fuse.cpp
    void count_readers(Marks& m) const;
    void fold_pads(Marks& m);
    void own_adds_and_depthwise(Marks& m);
    void note_writers(Marks& m) const;
    void fuse_depthwise(Marks& m);
    void fuse_add_pools(Marks& m);
    void own_pointwise(Marks& m);
    void fuse_pointwise_adds(Marks& m);
    void own_input_convs(Marks& m);
    // tflite_plan.cpp
    void split_stages(Marks& m) const;
    void find_boundary(Marks& m) const;
    void allocate(const Marks& m);
    void make_stages(const Marks& m);
    void depthwise_stage(const Marks& m, std::size_t i, Stage& stage);
    void pointwise_stage(const Marks& m, std::size_t i, Stage& stage);
    void input_conv_stage(const Marks& m, std::size_t i, Stage& stage);
    void add_stage(const Marks& m, std::size_t i, Stage& stage);
    void concat_stage(const Marks& m, std::size_t i, Stage& stage);
    // tflite_steps.cpp
    void run();

    std::uint64_t operator_multiply_adds(const ModelOperator& op) const;
    // A convolution's filter, channels and output size for profiles ("" for other operators).
    std::string operator_shape(const ModelOperator& op) const;
};

}  // namespace gestrel::nn
