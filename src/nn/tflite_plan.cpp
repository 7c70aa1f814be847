// The .tflite plan pass by pass: constants, operators left out, our kernels and their fusions,
// stages, memory; then each stage set up on its buffers.

#include "nn/tflite_plan.hpp"

#include "nn/buffer_plan.hpp"
#include "nn/constant_data.hpp"

namespace gestrel::nn {
using namespace tflite_detail;

namespace {

// The bias of convolution `op` (null without one) and the slope of the PRELU that operator `i`
// absorbed (null without one).
struct BiasSlope {
    // Both pointers are borrowed from vectors held in the interpreter's constants, so they stay
    // valid only while those map entries are neither erased nor resized.
    const float* bias = nullptr;
    const float* slope = nullptr;
};

// The third input is the bias, which may be missing from the list or given as -1. The slope is
// found through add_slope, which is keyed by operator index. Both lookups in constants use at(),
// so a tensor that was never loaded there throws instead of giving a null pointer.
BiasSlope bias_and_slope(const Marks& m, const std::map<int, std::vector<float>>& constants, std::size_t i) {
    const auto& op = m.ops[i];
    BiasSlope out;
    if (op.inputs.size() > 2 && op.inputs[2] >= 0) out.bias = constants.at(op.inputs[2]).data();
    if (const auto sl = m.add_slope.find(i); sl != m.add_slope.end()) out.slope = constants.at(sl->second).data();
    return out;
}

}  // namespace

namespace tflite_detail {
// Tells whether a step is too little work to be worth splitting over threads. The bounds are
// strict: exactly 131072 multiply-adds is no longer small. A 3x3 depthwise convolution with a
// 40x40x8 output needs 12800 * 9 = 115200 and counts as small; with 16 channels it needs 230400
// and does not.
bool small_step(std::uint64_t multiply_adds, std::size_t elements, StepKind kind) {
    // About 5 us or less on one core, where starting and ending a job on four threads costs about
    // 3 us and the threads' caches then hold the step's input and output in pieces.
    constexpr std::uint64_t kFewMultiplyAdds = std::uint64_t{1} << 17;
    constexpr std::size_t kFewElements = 8192;
    // An XNNPACK step must pass both bounds. The depthwise case ignores `elements` and the add
    // case ignores `multiply_adds`, so callers pass 0 for the one that is not looked at.
    switch (kind) {
        case StepKind::xnnpack: return multiply_adds < kFewMultiplyAdds && elements < kFewElements;
        case StepKind::depthwise: return multiply_adds < kFewMultiplyAdds;
        case StepKind::add: return elements < kFewElements;
    }
    return false;
}
}  // namespace tflite_detail

// Runs the passes in a fixed order over one Marks, which lives only for this call. What must
// outlast it goes into members such as constants, fused, pointwise_add, buffers and stages. A pass
// may rely only on marks set before it, so moving one means checking what it reads.
void Interpreter::Impl::build() {
    Marks m;
    m.ops = model.operators();  // a copy: passes rewrite inputs and take over outputs
    const std::size_t n = m.ops.size();
    // The flags are indexed by the operator's position in the file. Operators that drop out are
    // flagged as folded, not erased, so that index i means the same operator in m.ops and in
    // model.operators(); make_stages relies on this.
    m.folded.assign(n, false);
    m.own_add.assign(n, false);
    m.own_dw.assign(n, false);
    m.own_pw.assign(n, false);
    m.own_ic.assign(n, false);
    fold_load_time_operators(m);
    dense_operands(m);
    drop_unread(m);
    count_readers(m);
    fold_pads(m);
    own_adds_and_depthwise(m);
    note_writers(m);
    fuse_depthwise(m);
    fuse_add_pools(m);
    own_pointwise(m);
    fuse_pointwise_adds(m);
    own_input_convs(m);
    // From here on each step needs the one before: the boundary compares stage numbers, the
    // buffers are laid out from the boundary and the stage order, and the stages take their
    // pointers from the buffers.
    split_stages(m);
    find_boundary(m);
    allocate(m);
    make_stages(m);
}

// Reads: the operators left and which run as our own kernels. Marks: each one's stage, a run of
// XNNPACK operators sharing one (every operator one of its own when profiling).
void Interpreter::Impl::split_stages(Marks& m) const {
    // Folded operators are squeezed out first, so that one lying between two XNNPACK operators
    // does not break their run. live[k] leads from the dense position back to the operator index.
    std::vector<std::size_t> live;
    std::vector<bool> xnn;
    for (std::size_t i = 0; i < m.ops.size(); ++i) {
        if (m.folded[i]) continue;
        live.push_back(i);
        xnn.push_back(m.ops[i].code != static_cast<int>(OpCode::concatenation) && !m.own(i));
    }
    const auto stage = nn::split_stages(xnn, profile);
    // Folded operators keep -1, which matches no stage when make_stages gathers the members.
    m.stage_of.assign(m.ops.size(), -1);
    for (std::size_t k = 0; k < live.size(); ++k) {
        m.stage_of[live[k]] = stage[k];
        // Adds an entry at the first operator of each stage, which works because stage numbers
        // start at 0 and rise by one. Without profiling, kinds {xnn, xnn, own, xnn} give stages 0,
        // 0, 1, 2 and stage_is_xnn {true, false, true}.
        if (static_cast<std::size_t>(stage[k]) == m.stage_is_xnn.size()) m.stage_is_xnn.push_back(xnn[k]);
    }
}

// Reads: the stages. Marks: which stage writes each tensor, and the tensors that cross stages or
// meet the caller (the boundary, which get buffers). Checks that results are float32, not empty,
// written once before they are read, and not too large together.
void Interpreter::Impl::find_boundary(Marks& m) const {
    const auto& tensors = model.tensors();
    const auto& ops = m.ops;
    // The caller's inputs count as produced by stage -1, before all stages. This lets operators
    // read them, and makes an operator that writes to one fail as a second write.
    for (int t : model.inputs()) m.producer[t] = -1;
    m.boundary.insert(model.inputs().begin(), model.inputs().end());
    std::size_t activations = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (m.folded[i]) continue;
        for (int t : ops[i].inputs) {
            // Left-out optional inputs and constants have no producing stage and need no buffer
            // here.
            if (t < 0 || is_const(t)) continue;
            auto p = m.producer.find(t);
            // The check is made in a single forward pass, so the operators must already be listed
            // in an order in which they can run.
            if (p == m.producer.end()) fail("tensor " + tensor_name(t) + " is read before it is written");
            // A tensor read only inside the stage that wrote it stays out of the boundary and gets
            // no buffer. One written in stage 2 and read in stage 3 must be in memory between the
            // two, so it goes in.
            if (p->second != m.stage_of[i]) m.boundary.insert(t);
        }
        for (int t : ops[i].outputs) {
            if (m.producer.count(t) || is_const(t)) fail("tensor " + tensor_name(t) + " is written twice");
            const auto count = element_count(shape(t), name);
            if (count == 0) fail("tensor " + tensor_name(t) + " has no elements");
            if (tensors[static_cast<std::size_t>(t)].type != TensorType::float32)
                fail("tensor " + tensor_name(t) + " is not float32; only float32 results are supported");
            // Sums every result of the remaining operators, including those that stay inside a
            // stage or will later share memory, so the limit applies to more than what allocate
            // reserves.
            activations += count;
            if (activations > kMaxActivations) fail("intermediate results too large");
            m.producer[t] = m.stage_of[i];
        }
    }
    for (int t : model.outputs()) {
        // An output that is also a model input passes, since it already has the producer -1.
        if (!m.producer.count(t) && !unused_outputs.count(t)) fail("output " + tensor_name(t) + " is never computed");
        m.boundary.insert(t);
    }
    // Results nobody reads still need memory to be written to.
    std::set<int> read;
    // Collected from the remaining operators only, so a result whose sole reader was folded counts
    // as unread. The set may hold -1 for left-out inputs.
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!m.folded[i]) read.insert(ops[i].inputs.begin(), ops[i].inputs.end());
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (!m.folded[i])
            for (int t : ops[i].outputs)
                if (!read.count(t)) m.boundary.insert(t);
    // The loop over operators checked only what they write. This one also covers the model's
    // inputs, which no operator produces.
    for (int t : m.boundary) {
        if (element_count(shape(t), name) == 0) fail("tensor " + tensor_name(t) + " has no elements");
        if (tensors[static_cast<std::size_t>(t)].type != TensorType::float32)
            fail("tensor " + tensor_name(t) + " is not float32; only float32 inputs and outputs are supported");
    }
}

// Reads: the boundary and the stages. Marks: a buffer for every boundary tensor. The caller's inputs
// and outputs keep their own; the others share buffers when their lifetimes (producing stage .. last
// reading stage) do not overlap.
void Interpreter::Impl::allocate(const Marks& m) {
    // A new entry starts at 0, the lowest stage number, so taking the maximum is right from the
    // first reader on.
    std::map<int, int> last_use;
    for (std::size_t i = 0; i < m.ops.size(); ++i)
        if (!m.folded[i])
            for (int t : m.ops[i].inputs)
                if (t >= 0 && m.boundary.count(t)) last_use[t] = std::max(last_use[t], m.stage_of[i]);
    // Being a set, it gives a tensor that is both input and output of the model a single buffer.
    std::set<int> dedicated(model.inputs().begin(), model.inputs().end());
    dedicated.insert(m.graph_outputs.begin(), m.graph_outputs.end());
    BufferPlan plan;
    for (int t : dedicated) plan.dedicated(t, element_count(shape(t), name));
    for (int t : m.boundary) {
        if (dedicated.count(t)) continue;
        const int p = m.producer.at(t);
        // A tensor written in stage 2 and last read in stage 5 holds its memory over 2..5. One
        // that nobody reads holds it over 2..2, so that its producer can write without spoiling
        // another live tensor.
        plan.shared(t, element_count(shape(t), name), p, last_use.count(t) ? last_use.at(t) : p);
    }
    buffers = plan.allocate(static_cast<int>(m.stage_is_xnn.size()), kExtraFloats, storage);
}

// Multiply-adds of one convolution or matrix product (zero for other operators).
std::uint64_t Interpreter::Impl::operator_multiply_adds(const ModelOperator& op) const {
    const auto& tensors = model.tensors();
    // The product of the dimensions, with negative ones taken as 0; a tensor without dimensions
    // counts as 1.
    const auto count = [&](int t) {
        std::uint64_t n = 1;
        for (int d : tensors[static_cast<std::size_t>(t)].shape) n *= static_cast<std::uint64_t>(std::max(d, 0));
        return n;
    };
    if (op.outputs.empty() || op.outputs[0] < 0 || op.inputs.size() < 2 || op.inputs[1] < 0) return 0;
    const auto& fs = tensors[static_cast<std::size_t>(op.inputs[1])].shape;
    // Each output value costs one multiply-add per filter value that feeds it. A convolution with
    // output 1x112x112x16 and filter [16, 3, 3, 3] needs 200704 * 27 = 5419008. In a depthwise one
    // each output value sees a single input channel, so the filter's last dimension is left out.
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

// Makes a short label for a stage's shapes: "3x3/2 3>16 @112x112" is a 3x3 convolution of stride 2
// from 3 to 16 channels with a 112x112 output, and "dw3x3 16 @112x112" a depthwise one. Other
// operators, or tensors not of rank 4, give an empty string, which make_stages skips.
std::string Interpreter::Impl::operator_shape(const ModelOperator& op) const {
    if (op.outputs.empty() || op.outputs[0] < 0 || op.inputs.size() < 2 || op.inputs[0] < 0 || op.inputs[1] < 0)
        return {};
    const auto& fs = shape(op.inputs[1]);
    const auto& is = shape(op.inputs[0]);
    const auto& os = shape(op.outputs[0]);
    if (fs.size() != 4 || is.size() != 4 || os.size() != 4) return {};
    const auto d = [](int v) { return std::to_string(v); };
    const std::string at = " @" + d(os[1]) + "x" + d(os[2]);
    // Only the vertical stride is shown, and only when it is above 1.
    const std::string stride = op.options.stride_h > 1 ? "/" + d(op.options.stride_h) : "";
    switch (static_cast<OpCode>(op.code)) {
        case OpCode::conv_2d: return d(fs[1]) + "x" + d(fs[2]) + stride + " " + d(is[3]) + ">" + d(os[3]) + at;
        case OpCode::depthwise_conv_2d: return "dw" + d(fs[1]) + "x" + d(fs[2]) + stride + " " + d(os[3]) + at;
        default: return {};
    }
}

// Reads: the stages, their operators and buffers. Marks: each stage set up, in order.
void Interpreter::Impl::make_stages(const Marks& m) {
    const auto& ops = m.ops;
    for (std::size_t s = 0; s < m.stage_is_xnn.size(); ++s) {
        // Never empty, because split_stages opens a stage only for an operator it puts there. A
        // stage that is not XNNPACK's has exactly one member, which is why its first one is enough
        // below.
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (m.stage_of[i] == static_cast<int>(s)) members.push_back(i);
        Stage stage;
        for (auto i : members) {
            const auto& op = ops[i];
            stage.what += (stage.what.empty() ? "" : " + ") + TfliteModel::op_name(op.code, op.custom_code) + " #" +
                          std::to_string(i);
            stage.multiply_adds +=
                operator_multiply_adds(model.operators()[i]);  // as the file has it (outputs may be taken over)
            if (const auto sh = operator_shape(model.operators()[i]); !sh.empty())
                stage.shapes += (stage.shapes.empty() ? "" : ", ") + sh;
            if (m.add_slope.count(i)) stage.what += " + PRELU";
        }
        // Adds only what the members themselves cost. Operators absorbed by a depthwise
        // convolution belong to no stage, so depthwise_stage adds theirs to both the stage and
        // this total.
        multiply_adds += stage.multiply_adds;
        const auto first = members.front();
        // Each of these functions finishes the stage and appends it to stages, so the order of the
        // calls is the order of the stages. The last branch takes the concatenations.
        if (m.stage_is_xnn[s])
            xnnpack_stage(m, s, members, stage);
        else if (m.own_dw[first])
            depthwise_stage(m, first, stage);
        else if (m.own_pw[first])
            pointwise_stage(m, first, stage);
        else if (m.own_ic[first])
            input_conv_stage(m, first, stage);
        else if (m.own_add[first])
            add_stage(m, first, stage);
        else
            concat_stage(m, first, stage);
    }
}

// Our depthwise convolution `i`, alone or with what it took in (1x1 convolutions, ADD, PRELU).
void Interpreter::Impl::depthwise_stage(const Marks& m, std::size_t i, Stage& stage) {
    // Sets up one of four forms: expansion, depthwise and projection; input convolution, depthwise
    // and projection; depthwise and projection; or the depthwise convolution alone. The depthwise
    // kernel is built first in all of them and then moved into whatever owns it.
    const auto& ops = m.ops;
    const auto& dw_shape = m.dw_shape;
    const auto& op = ops[i];
    const auto [bias, slope] = bias_and_slope(m, constants, i);
    const auto [lo, hi] = activation_range(op.options.activation);
    auto dw = std::make_unique<DepthwiseConv>(dw_shape.at(i), constants.at(op.inputs[1]).data(), bias, slope, lo, hi);
    if (const auto f = fused.find(i); f != fused.end()) {
        const auto& conv = ops[f->second.conv];
        // A convolution filter is [out, height, width, in], so its first dimension is the number
        // of channels the block puts out.
        const std::size_t n = static_cast<std::size_t>(shape(conv.inputs[1])[0]);
        const float* conv_bias =
            conv.inputs.size() > 2 && conv.inputs[2] >= 0 ? constants.at(conv.inputs[2]).data() : nullptr;
        // Two ranges are kept apart: the convolution's own, and that of the ADD it absorbed. A
        // convolution without activation followed by an ADD with relu6 has 0..6 only as its sum
        // range.
        const auto [conv_lo, conv_hi] = activation_range(conv.options.activation);
        const auto [sum_lo, sum_hi] = f->second.add ? activation_range(ops[*f->second.add].options.activation)
                                                    : activation_range(Activation::none);
        // In the fusion record a negative tensor index means "none", for the slopes as well as for
        // the residual.
        const float* out_slope = f->second.slope >= 0 ? constants.at(f->second.slope).data() : nullptr;
        const std::size_t workers = pool ? pthreadpool_get_threads_count(pool.get()) : 1;
        const float* residual = f->second.residual >= 0 ? buffers.at(f->second.residual) : nullptr;
        if (const auto e = f->second.expand) {
            const auto& ex = ops[*e];
            const auto& fs = shape(ex.inputs[1]);
            const float* ex_bias =
                ex.inputs.size() > 2 && ex.inputs[2] >= 0 ? constants.at(ex.inputs[2]).data() : nullptr;
            const float* ex_slope = f->second.expand_slope >= 0 ? constants.at(f->second.expand_slope).data() : nullptr;
            const auto [ex_lo, ex_hi] = activation_range(ex.options.activation);
            // No ADD follows the expansion, so its own range is passed for both the convolution
            // and the sum.
            auto expand = std::make_unique<PointwiseConv>(
                static_cast<std::size_t>(fs[3]), static_cast<std::size_t>(fs[0]), constants.at(ex.inputs[1]).data(),
                ex_bias, ex_lo, ex_hi, ex_lo, ex_hi, ex_slope);
            // The projection reads fs[0] channels, the number the expansion puts out, so the
            // depthwise step between them must keep the channel count.
            auto project =
                std::make_unique<PointwiseConv>(static_cast<std::size_t>(fs[0]), n, constants.at(conv.inputs[1]).data(),
                                                conv_bias, conv_lo, conv_hi, sum_lo, sum_hi, out_slope);
            stage.block = std::make_unique<ExpandDepthwisePointwise>(std::move(expand), std::move(dw),
                                                                     std::move(project), residual != nullptr, workers);
            // `op` is the copy the passes rewrote: its first input is what the whole block reads
            // and its first output what the whole block leaves. The tensors in between get no
            // buffers from here.
            stage.block->set_buffers(buffers.at(op.inputs[0]), residual, buffers.at(op.outputs[0]));
            // The expansion runs before the depthwise convolution, so its name and shape go in
            // front of what make_stages already wrote.
            stage.what = TfliteModel::op_name(ex.code) + " #" + std::to_string(*e) +
                         (ex_slope ? " + PRELU + " : " + ") + stage.what;
            stage.multiply_adds += operator_multiply_adds(model.operators()[*e]);
            stage.shapes = operator_shape(model.operators()[*e]) + ", " + stage.shapes;
            multiply_adds += operator_multiply_adds(model.operators()[*e]);
        } else if (const auto e1 = f->second.first) {
            const auto& fl = ops[*e1];
            const auto [fl_bias, fl_slope] = bias_and_slope(m, constants, *e1);
            const auto [fl_lo, fl_hi] = activation_range(fl.options.activation);
            auto first = std::make_unique<InputConv>(m.ic_shape.at(*e1), constants.at(fl.inputs[1]).data(), fl_bias,
                                                     fl_slope, fl_lo, fl_hi);
            const std::size_t k = static_cast<std::size_t>(shape(conv.inputs[1])[3]);
            auto project = std::make_unique<PointwiseConv>(k, n, constants.at(conv.inputs[1]).data(), conv_bias,
                                                           conv_lo, conv_hi, sum_lo, sum_hi, out_slope);
            stage.block = std::make_unique<ExpandDepthwisePointwise>(std::move(first), std::move(dw),
                                                                     std::move(project), residual != nullptr, workers);
            stage.block->set_buffers(buffers.at(op.inputs[0]), residual, buffers.at(op.outputs[0]));
            stage.what = TfliteModel::op_name(fl.code) + " #" + std::to_string(*e1) + " + " + stage.what;
            stage.multiply_adds += operator_multiply_adds(model.operators()[*e1]);
            stage.shapes = operator_shape(model.operators()[*e1]) + ", " + stage.shapes;
            multiply_adds += operator_multiply_adds(model.operators()[*e1]);
        } else {
            stage.fused = std::make_unique<DepthwisePointwise>(std::move(dw), n, constants.at(conv.inputs[1]).data(),
                                                               conv_bias, conv_lo, conv_hi, f->second.residual >= 0,
                                                               sum_lo, sum_hi, out_slope, workers);
            stage.fused->set_buffers(buffers.at(op.inputs[0]), residual, buffers.at(op.outputs[0]));
        }
        stage.what += " + " + TfliteModel::op_name(conv.code) + " #" + std::to_string(f->second.conv);
        stage.multiply_adds += operator_multiply_adds(conv);
        stage.shapes += ", " + operator_shape(model.operators()[f->second.conv]);
        multiply_adds += operator_multiply_adds(conv);
        if (f->second.add) stage.what += " + ADD #" + std::to_string(*f->second.add);
        if (f->second.slope >= 0) stage.what += " + PRELU";
    } else {
        stage.depthwise = std::move(dw);
        stage.depthwise->set_buffers(buffers.at(op.inputs[0]), buffers.at(op.outputs[0]));
        // Only a depthwise convolution on its own is tested for being small; the fused forms leave
        // `alone` as it was. Without a thread pool it is false.
        stage.alone = pool && small_step(stage.multiply_adds, 0, StepKind::depthwise);
    }
    stage.what += " (ours)";
    stages.push_back(std::move(stage));
}

// Our 1x1 convolution `i`.
void Interpreter::Impl::pointwise_stage(const Marks& m, std::size_t i, Stage& stage) {
    const auto& ops = m.ops;
    const auto& op = ops[i];
    const auto& fs = shape(op.inputs[1]);
    const auto& is = shape(op.inputs[0]);
    auto [bias, slope] = bias_and_slope(m, constants, i);
    const auto [lo, hi] = activation_range(op.options.activation);
    // Without an ADD the sum range equals the convolution's range. With one, the ADD's activation
    // replaces the sum range, and its PRELU, if it has one, replaces the slope found for the
    // convolution.
    auto [sum_lo, sum_hi] = std::pair{lo, hi};
    if (const auto a = pointwise_add.find(i); a != pointwise_add.end()) {
        std::tie(sum_lo, sum_hi) = activation_range(ops[a->second].options.activation);
        if (const auto sl = m.add_slope.find(a->second); sl != m.add_slope.end())
            slope = constants.at(sl->second).data();
        // The other side of the ADD is taken from the end of the input list, so nothing may be
        // appended after it.
        stage.pointwise_residual = buffers.at(op.inputs.back());
        stage.what += " + ADD #" + std::to_string(a->second) + (m.add_slope.count(a->second) ? " + PRELU" : "");
    }
    stage.pointwise =
        std::make_unique<PointwiseConv>(static_cast<std::size_t>(fs[3]), static_cast<std::size_t>(fs[0]),
                                        constants.at(op.inputs[1]).data(), bias, lo, hi, sum_lo, sum_hi, slope);
    stage.pointwise_input = buffers.at(op.inputs[0]);
    stage.pointwise_output = buffers.at(op.outputs[0]);
    // A 1x1 convolution treats every position alike, so batch, height and width become one count:
    // 1x56x56 gives 3136 pixels.
    stage.pixels = static_cast<std::size_t>(is[0]) * static_cast<std::size_t>(is[1]) * static_cast<std::size_t>(is[2]);
    stage.what += " (ours)";
    stages.push_back(std::move(stage));
}

// Our convolution `i` of a map with few channels.
void Interpreter::Impl::input_conv_stage(const Marks& m, std::size_t i, Stage& stage) {
    const auto& ops = m.ops;
    const auto& ic_shape = m.ic_shape;
    const auto& op = ops[i];
    const auto [bias, slope] = bias_and_slope(m, constants, i);
    const auto [lo, hi] = activation_range(op.options.activation);
    // The shape comes from the pass that chose this kernel; at() throws if that pass left none for
    // `i`.
    stage.input_conv =
        std::make_unique<InputConv>(ic_shape.at(i), constants.at(op.inputs[1]).data(), bias, slope, lo, hi);
    stage.input_conv->set_buffers(buffers.at(op.inputs[0]), buffers.at(op.outputs[0]));
    stage.what += " (ours)";
    stages.push_back(std::move(stage));
}

// Our ADD `i`, perhaps pooling one side.
void Interpreter::Impl::add_stage(const Marks& m, std::size_t i, Stage& stage) {
    const auto& ops = m.ops;
    const auto& add_slope = m.add_slope;
    const auto& add_pool = m.add_pool;
    const auto& op = ops[i];
    const auto& os = shape(op.outputs[0]);
    auto& k = stage.add;
    k.a = buffers.at(op.inputs[0]);
    k.b = buffers.at(op.inputs[1]);
    // Leaves the side that is not pooled in k.a and the tensor still to be pooled in k.pooled,
    // whichever way round the ADD had them. Inside this block `pool` is the map entry and hides
    // the thread pool tested further down.
    if (const auto pool = add_pool.find(i); pool != add_pool.end()) {
        const bool first = op.inputs[0] == pool->second;
        if (first) k.a = k.b;
        k.b = nullptr;
        k.pooled = buffers.at(pool->second);
        // These are the sizes before pooling, since the kernel reads the pool's input directly.
        const auto& ps = shape(pool->second);
        k.pool_h = static_cast<std::size_t>(ps[1]);
        k.pool_w = static_cast<std::size_t>(ps[2]);
        k.pool_c = static_cast<std::size_t>(ps[3]);
        stage.what += std::string(" + MAX_POOL_2D") + " (ours)";
    }
    k.output = buffers.at(op.outputs[0]);
    k.channels = static_cast<std::size_t>(os.back());
    // All dimensions but the last are flattened into rows. The division is sound because
    // find_boundary refused results with no elements, so the channel count is not 0.
    k.rows = element_count(os, name) / k.channels;
    if (auto sl = add_slope.find(i); sl != add_slope.end()) k.slope = constants.at(sl->second).data();
    std::tie(k.min, k.max) = activation_range(op.options.activation);
    // About four tasks per thread, each of at least a few thousand values.
    const std::size_t per_task = std::max<std::size_t>(
        (k.rows + 4 * static_cast<std::size_t>(threads) - 1) / (4 * static_cast<std::size_t>(threads)),
        (4096 + k.channels - 1) / k.channels);
    // Counted in rows. For 56x56x16 on 4 threads there are 3136 rows: sixteen tasks would take 196
    // each, but 4096 values need 256 rows, so the larger number, 256, wins.
    k.tile = std::max<std::size_t>(1, per_task);
    stage.is_add = true;
    stage.alone = pool && small_step(0, element_count(os, name), StepKind::add);
    stages.push_back(std::move(stage));
}

// The CONCATENATION `i`.
void Interpreter::Impl::concat_stage(const Marks& m, std::size_t i, Stage& stage) {
    const auto& ops = m.ops;
    const auto& op = ops[i];
    const std::string where = "operator " + std::to_string(i) + " CONCATENATION: ";
    if (op.inputs.empty() || op.outputs.size() != 1) fail(where + "needs inputs and one output");
    const auto& out_shape = shape(op.outputs[0]);
    const int rank = static_cast<int>(out_shape.size());
    // A negative axis counts from the end: -1 with rank 4 becomes 3.
    int axis = op.options.axis < 0 ? op.options.axis + rank : op.options.axis;
    if (axis < 0 || axis >= rank) fail(where + "axis out of range");
    auto& k = stage.concat;
    // The dimensions before the axis say how often the inputs take turns, those from the axis on
    // how much each gives per turn. Joining 16 and 32 channels into [1, 8, 8, 48] along axis 3
    // takes 64 turns with chunks of 16 and 32.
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
        // Constants are looked up first, as they are kept in their own vectors and find_boundary
        // gives them no buffer as operator inputs.
        const auto c = constants.find(t);
        if (c == constants.end() && !buffers.count(t)) fail(where + "inputs must be float32");
        k.inputs.push_back(c != constants.end() ? c->second.data() : buffers.at(t));
        k.chunk.push_back(inner);
        // The chunk size comes from the declared shape, so the loaded data must hold exactly
        // `outer` chunks, or copying would run past its end.
        if (c != constants.end() && c->second.size() != inner * k.outer)
            fail(where + "constant input has the wrong size");
    }
    // The loop skipped the axis when comparing shapes, so the sizes along it are checked here as a
    // sum.
    if (total != out_shape[static_cast<std::size_t>(axis)]) fail(where + "input sizes do not add up to the output");
    k.output = buffers.at(op.outputs[0]);
    std::tie(k.min, k.max) = activation_range(op.options.activation);
    k.clamp = op.options.activation != Activation::none;
    // Neither of these can be expressed as a lower and an upper limit, which is all the stage
    // carries.
    if (op.options.activation == Activation::tanh || op.options.activation == Activation::sign_bit)
        fail(where + "unsupported fused activation");
    stages.push_back(std::move(stage));
}

}  // namespace gestrel::nn
