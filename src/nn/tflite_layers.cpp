// Constants of a .tflite model, the operators left out, and each operator defined on XNNPACK.

#include <algorithm>
#include <tuple>

#include "nn/constant_data.hpp"
#include "nn/tflite_plan.hpp"

namespace gestrel::nn {
using namespace tflite_detail;

// Reads: DEQUANTIZE and DENSIFY operators of constants. Marks: them folded; their results dense
// float32 constants (weights become dense once, at load).
void Interpreter::Impl::fold_load_time_operators(Marks& m) {
    // One pass in operator order is enough for chains, such as a DENSIFY whose result a DEQUANTIZE
    // reads, because each result is stored in `constants` before the next operator is looked at.
    const auto& tensors = model.tensors();
    const auto& ops = m.ops;
    auto& folded = m.folded;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& op = ops[i];
        const auto code = static_cast<OpCode>(op.code);
        if (code != OpCode::dequantize && code != OpCode::densify) continue;
        const std::string where = name + ": operator " + std::to_string(i) + " " + TfliteModel::op_name(op.code);
        // Checked before the inputs and outputs are indexed; -1 stands for an absent operand.
        if (op.inputs.size() != 1 || op.outputs.size() != 1 || op.inputs[0] < 0)
            throw ModelError(where + ": expects one input and one output");
        const int in = op.inputs[0], out = op.outputs[0];
        // Failing here is final: OperatorBuilder::define has no case for these two operators, so
        // one that is not folded could not run later.
        if (!is_const(in)) throw ModelError(where + ": only constant inputs are supported");
        if (constants.count(out)) throw ModelError(where + ": tensor " + tensor_name(out) + " is written twice");
        std::vector<float> v;
        // An operand that is already dense, for example the result of an earlier operator in this
        // loop, is copied and not decoded again. It is a copy and not a move because other
        // operators may read the same tensor.
        if (auto c = constants.find(in); c != constants.end()) {
            v = c->second;
        } else {
            v = code == OpCode::densify ? densify(tensors[static_cast<std::size_t>(in)], where)
                                        : dense_constant(tensors[static_cast<std::size_t>(in)], where);
        }
        // Only the element counts are compared, so 16 values fit an output of 16 or of 2x8. The
        // values are later handed to XNNPACK as a bare pointer with the output's declared shape,
        // so a shorter vector would be read past its end.
        if (v.size() != element_count(shape(out), where))
            throw ModelError(where + ": output shape does not match the input");
        constants[out] = std::move(v);
        folded[i] = true;
    }
}

// Reads: constant float32 and float16 operands of the operators left. Marks: them dense constants.
void Interpreter::Impl::dense_operands(const Marks& m) {
    const auto& tensors = model.tensors();
    const auto& ops = m.ops;
    const auto& folded = m.folded;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (folded[i]) continue;
        for (int t : ops[i].inputs) {
            // Skips absent operands, tensors made dense before (by folding, or for an earlier
            // reader), and tensors without stored data, whose values come only at run time.
            if (t < 0 || constants.count(t) || tensors[static_cast<std::size_t>(t)].data.empty()) continue;
            const auto type = tensors[static_cast<std::size_t>(t)].type;
            // Constants of other types, such as the int32 paddings of a PAD or the axes of a MEAN,
            // stay in the model; OperatorBuilder::ints reads them from there.
            if (type == TensorType::float32 || type == TensorType::float16)
                constants[t] =
                    dense_constant(tensors[static_cast<std::size_t>(t)], name + ": operator " + std::to_string(i));
        }
    }
}

// Reads: the outputs the caller wants. Marks: operators whose results nobody reads folded (left out).
void Interpreter::Impl::drop_unread(Marks& m) const {
    const auto& ops = m.ops;
    auto& folded = m.folded;
    // Starts as the graph outputs the caller reads and grows by the inputs of each operator found
    // live.
    std::set<int> wanted(model.outputs().begin(), model.outputs().end());
    // A tensor removed here can come back: if a live operator reads it, the loop below adds it
    // again and its writer stays.
    for (int t : unused_outputs) wanted.erase(t);
    // Going backwards settles it in one pass, since an operator comes after those whose results it
    // reads. In a chain A, B, C where C's output is unused, C is folded without adding its inputs,
    // so B and then A are folded as well.
    for (std::size_t i = ops.size(); i-- > 0;) {
        if (folded[i]) continue;
        bool live = false;
        // One wanted output is enough to keep an operator with several.
        for (int t : ops[i].outputs) live = live || wanted.count(t);
        if (!live) {
            folded[i] = true;
            continue;
        }
        for (int t : ops[i].inputs)
            if (t >= 0) wanted.insert(t);
    }
}

namespace {

// Builds one XNNPACK subgraph from a run of operators.
class SegmentBuilder {
public:
    // A tensor's place in `boundary` becomes its external ID: {12, 40} gives tensor 12 ID 0 and
    // tensor 40 ID 1. The calls then go in a fixed order: external() for the tensors read from
    // outside, the operators in execution order, finish() last.
    SegmentBuilder(Interpreter::Impl& m, const std::vector<int>& boundary) : _m(m) {
        if (xnn_create_subgraph(static_cast<std::uint32_t>(boundary.size()), 0, &_sg) != xnn_status_success)
            _m.fail("cannot create an XNNPACK subgraph");
        for (std::size_t k = 0; k < boundary.size(); ++k) _external[boundary[k]] = static_cast<std::uint32_t>(k);
    }
    // Frees the subgraph only. A runtime returned by finish() belongs to the caller and outlives
    // the builder.
    ~SegmentBuilder() {
        if (_sg) xnn_delete_subgraph(_sg);
    }

    // Declares a boundary tensor read (`output` false) or written by this segment.
    void external(int t, bool output) {
        // Throws if `t` was not in the boundary list given to the constructor.
        const auto id = _external.at(t);
        if (_values.count(t)) {
            // Read and written in the same segment: it is produced here, so it only needs the output flag.
            return;
        }
        define(t, nullptr, id, output ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : XNN_VALUE_FLAG_EXTERNAL_INPUT);
    }

    // The XNNPACK value to read tensor `t` from. A constant is defined at its first use and shared
    // by later readers in the segment. Anything else must be known already, through external() or
    // as the output of an earlier operator, so defining operators out of order fails here.
    std::uint32_t value(int t) {
        if (auto it = _values.find(t); it != _values.end()) return it->second;
        // XNNPACK keeps this pointer and does not copy the values, so the vector in `constants`
        // must stay alive and unresized as long as the runtime does.
        if (auto c = _m.constants.find(t); c != _m.constants.end())
            return define(t, c->second.data(), XNN_INVALID_VALUE_ID, 0);
        _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " is read before it is written");
    }
    // Defines the result of an operator, once per segment. A boundary tensor gets its external ID,
    // so the runtime writes into the buffer bound in finish(); other results stay inside the
    // subgraph, in memory XNNPACK manages.
    std::uint32_t output(int t) {
        if (_values.count(t))
            _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " is written twice");
        if (auto it = _external.find(t); it != _external.end())
            return define(t, nullptr, it->second, XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
        return define(t, nullptr, XNN_INVALID_VALUE_ID, 0);
    }
    // A value with an explicit shape, for intermediate steps.
    std::uint32_t temporary(const std::vector<std::size_t>& dims, const float* data = nullptr) {
        // The value is not entered in _values, so value() cannot find it: the caller has to keep
        // the ID. Any `data` must outlive the runtime, as for constants.
        std::uint32_t id;
        if (xnn_define_tensor_value(_sg, xnn_datatype_fp32, dims.size(), dims.data(), data, XNN_INVALID_VALUE_ID, 0,
                                    &id) != xnn_status_success)
            _m.fail("cannot define an XNNPACK value");
        return id;
    }
    xnn_subgraph_t graph() const { return _sg; }

    // Call it after the last operator is defined. With a null `pool` the runtime works on the
    // calling thread alone.
    xnn_runtime_t finish(pthreadpool_t pool) {
        xnn_runtime_t rt = nullptr;
        if (xnn_create_runtime_v2(_sg, pool, 0, &rt) != xnn_status_success)
            _m.fail("XNNPACK cannot create the runtime");
        std::vector<xnn_external_value> ext;
        // Each boundary tensor needs a buffer by now. The runtime keeps these addresses, so a
        // buffer that moves or is reallocated later would leave it pointing at old memory.
        for (const auto& [t, id] : _external) ext.push_back({id, _m.buffers.at(t)});
        if (xnn_setup_runtime(rt, ext.size(), ext.data()) != xnn_status_success) {
            // Nothing else owns the runtime yet and fail() does not return, so it has to be
            // released first.
            xnn_delete_runtime(rt);
            _m.fail("XNNPACK cannot set up the runtime");
        }
        return rt;
    }

private:
    // The dimensions come from the model's declared shape, not from what the operator computes;
    // OperatorBuilder::expect_shape makes sure that the two agree. Each value is declared float32,
    // which is why constants are made dense float32 beforehand.
    std::uint32_t define(int t, const float* data, std::uint32_t ext, std::uint32_t flags) {
        const auto& shape = _m.model.tensors()[static_cast<std::size_t>(t)].shape;
        if (shape.size() > XNN_MAX_TENSOR_DIMS)
            _m.fail("tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name + " has too many dimensions");
        std::vector<std::size_t> dims(shape.begin(), shape.end());
        std::uint32_t id;
        if (xnn_define_tensor_value(_sg, xnn_datatype_fp32, dims.size(), dims.data(), data, ext, flags, &id) !=
            xnn_status_success)
            _m.fail("cannot define tensor " + _m.model.tensors()[static_cast<std::size_t>(t)].name);
        // From here on value() finds the tensor, and output() refuses to define it again.
        _values[t] = id;
        return id;
    }

    Interpreter::Impl& _m;
    xnn_subgraph_t _sg = nullptr;
    // Model tensor number to external ID, for the boundary tensors; filled once in the
    // constructor.
    std::map<int, std::uint32_t> _external;
    // Model tensor number to XNNPACK value ID, for the tensors defined so far.
    std::map<int, std::uint32_t> _values;
};

// Defines one operator on an XNNPACK subgraph, its shapes and parameters checked; `op` is the
// operator `index` as the plan has rewritten it (inputs of folded operators replaced).
class OperatorBuilder {
public:
    OperatorBuilder(Interpreter::Impl& m, SegmentBuilder& b, std::size_t index, const ModelOperator& op)
        : m(m),
          b(b),
          index(index),
          op(op),
          o(op.options),
          tensors(m.model.tensors()),
          opname(TfliteModel::op_name(op.code, op.custom_code)),
          out(sole_output()),
          os(shape(out)) {
        // The other activations are applied as a clamp to [lo, hi], the form in which XNNPACK
        // operators take them. Neither of these two functions can be written as a clamp.
        if (o.activation == Activation::tanh || o.activation == Activation::sign_bit)
            fail("unsupported fused activation");
        std::tie(lo, hi) = activation_range(o.activation);
    }

    // The methods share one pattern: check operands and options, compare the computed output shape
    // with the declared one, and only then add the node. The checks come first so that a malformed
    // model gives a message naming the operator.
    void define() {
        switch (static_cast<OpCode>(op.code)) {
            case OpCode::conv_2d:
            case OpCode::depthwise_conv_2d: return convolution();
            case OpCode::add:
            case OpCode::mul: return add_or_mul();
            case OpCode::prelu: return prelu();
            case OpCode::max_pool_2d: return max_pool();
            case OpCode::mean: return mean();
            case OpCode::pad: return pad();
            case OpCode::resize_bilinear: return resize_bilinear();
            case OpCode::reshape: return reshape();
            case OpCode::fully_connected: return fully_connected();
            case OpCode::logistic: return logistic();
            case OpCode::depth_to_space: return depth_to_space();
            default: fail("unsupported operator");
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        m.fail("operator " + std::to_string(index) + " " + opname + ": " + what);
    }
    void need(bool ok, const char* what) const {
        if (!ok) fail(what);
    }
    // `t` is used as an index without a check, so it must be a tensor number and never the -1 of
    // an absent operand; input() sees to that for operands.
    const std::vector<int>& shape(int t) const { return tensors[static_cast<std::size_t>(t)].shape; }
    int sole_output() const {
        need(op.outputs.size() == 1, "expects one output");
        return op.outputs[0];
    }
    // For required operands. An optional one, such as a bias, is tested by its user, because
    // absence is an error here.
    int input(std::size_t k) const {
        if (k >= op.inputs.size() || op.inputs[k] < 0) fail("missing input " + std::to_string(k));
        return op.inputs[k];
    }
    // Null when the tensor is computed at run time, and also for integer constants, which are not
    // in `constants` and are read with ints().
    const std::vector<float>* constant(int t) const {
        auto c = m.constants.find(t);
        return c == m.constants.end() ? nullptr : &c->second;
    }
    std::vector<std::int64_t> ints(int t) const {
        return int_constant(tensors[static_cast<std::size_t>(t)],
                            m.name + ": operator " + std::to_string(index) + " " + opname);
    }
    void expect_shape(const std::vector<int>& want) const {
        if (want != os) {
            // Builds text such as 1x112x112x24; the trailing x is cut off in the message.
            std::string a, c;
            for (int d : want) a += std::to_string(d) + "x";
            for (int d : os) c += std::to_string(d) + "x";
            fail("output shape " + c.substr(0, c.size() ? c.size() - 1 : 0) + " differs from the computed " +
                 a.substr(0, a.size() ? a.size() - 1 : 0));
        }
    }
    void check(xnn_status st) const {
        if (st != xnn_status_success)
            fail("XNNPACK rejected the operator (status " + std::to_string(static_cast<int>(st)) + ")");
    }
    // A bias value, or zeros when the operator has none.
    std::uint32_t bias(std::size_t k, int channels) {
        if (k < op.inputs.size() && op.inputs[k] >= 0) {
            const auto* c = constant(op.inputs[k]);
            // The shape must be exactly {channels}: with 24 channels, a bias of shape {1, 24} is
            // refused although its count is right.
            need(c && shape(op.inputs[k]) == std::vector<int>{channels},
                 "bias must be a constant of one value per output channel");
            return b.value(op.inputs[k]);
        }
        // The zeros live in `constants` so that they outlast this builder, since the runtime keeps
        // pointing at them. The key is negative to stay clear of tensor numbers, and starts at -2
        // because -1 means absent: operator 0 uses -2, operator 5 uses -7.
        auto& zeros = m.constants[-static_cast<int>(index) - 2];
        zeros.assign(static_cast<std::size_t>(channels), 0.0f);
        return b.temporary({static_cast<std::size_t>(channels)}, zeros.data());
    }

    void convolution() {
        const bool dw = op.code == static_cast<int>(OpCode::depthwise_conv_2d);
        const int in = input(0), filter = input(1);
        const auto& is = shape(in);
        const auto& fs = shape(filter);
        need(is.size() == 4 && fs.size() == 4, "expects 4D input and filter");
        need(constant(filter) != nullptr, "filter must be constant");
        const auto in_range = [](int v) { return v > 0 && v <= (1 << 16); };
        // Also keeps the casts to unsigned below sound: a negative stride would turn into a huge
        // one.
        need(in_range(o.stride_h) && in_range(o.stride_w) && in_range(o.dilation_h) && in_range(o.dilation_w),
             "bad stride or dilation");
        const int kh = fs[1], kw = fs[2];
        need(in_range(kh) && in_range(kw), "bad filter size");
        // A zero PAD before the convolution (folded away at load) widens its own padding.
        const auto extra = m.extra_padding.count(index) ? m.extra_padding.at(index) : Padding{};
        // The window is computed on the padded size, and the folded padding is then added to its
        // margins. With valid padding, a height of 224, one extra row at the bottom, a 3-high
        // filter and stride 2, it sees 225 rows, giving (225 - 3) / 2 + 1 = 112, and `after` ends
        // as 1.
        auto wh = window(is[1] + extra.top + extra.bottom, kh, o.stride_h, o.dilation_h, o.same_padding);
        auto ww = window(is[2] + extra.left + extra.right, kw, o.stride_w, o.dilation_w, o.same_padding);
        wh.before += static_cast<std::uint32_t>(extra.top);
        wh.after += static_cast<std::uint32_t>(extra.bottom);
        ww.before += static_cast<std::uint32_t>(extra.left);
        ww.after += static_cast<std::uint32_t>(extra.right);
        // Multiplied as double because the product of four such numbers can overflow an int.
        need(double(wh.out) * ww.out * kh * kw <= kMaxWindowPositions, "window too large");
        if (!dw) {
            // The filter is laid out as output channels, height, width, input channels of one
            // group.
            const int oc = fs[0], ic = fs[3];
            need(ic > 0 && is[3] % ic == 0, "filter depth does not divide the input channels");
            // 32 input channels with a filter depth of 8 make 4 groups; 64 output channels then
            // give 16 for each group.
            const int groups = is[3] / ic;
            need(oc % groups == 0, "output channels do not split into groups");
            expect_shape({is[0], wh.out, ww.out, oc});
            const auto bid = bias(2, oc);
            // XNNPACK takes the padding as top, right, bottom, left, hence the interleaving of
            // `wh` and `ww`. The depthwise and pooling calls below use the same order.
            check(xnn_define_convolution_2d(
                b.graph(), wh.before, ww.after, wh.after, ww.before, static_cast<std::uint32_t>(kh),
                static_cast<std::uint32_t>(kw), static_cast<std::uint32_t>(o.stride_h),
                static_cast<std::uint32_t>(o.stride_w), static_cast<std::uint32_t>(o.dilation_h),
                static_cast<std::uint32_t>(o.dilation_w), static_cast<std::uint32_t>(groups),
                static_cast<std::size_t>(ic), static_cast<std::size_t>(oc / groups), lo, hi, b.value(in),
                b.value(filter), bid, b.output(out), 0));
        } else {
            // The filter is 1 x height x width x output channels, and the channel multiplier is
            // output over input: 32 channels in and 64 out give 2. Our own depthwise kernel takes
            // only a multiplier of 1, so other cases come here.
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
    }
    void add_or_mul() {
        const int x = input(0), y = input(1);
        const auto& xs = shape(x);
        const auto& ys = shape(y);
        need(xs.size() <= XNN_MAX_TENSOR_DIMS && ys.size() <= XNN_MAX_TENSOR_DIMS, "too many dimensions");
        // Shapes are aligned at their last dimension and missing leading ones count as 1. For
        // 1x56x56x24 and a second operand of shape 24, the first three steps compare with 1 and
        // the last one 24 with 24, so the result is 1x56x56x24.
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
    }
    void prelu() {
        const int x = input(0), alpha = input(1);
        const auto& xs = shape(x);
        const auto* a = constant(alpha);
        need(a != nullptr, "slope must be constant");
        need(xs.size() == 4, "expects a 4D input");
        const auto& as = shape(alpha);
        // A slope of shape 24 or 1x1x24 passes for 24 channels. One of 56x56x24 has a slope for
        // each pixel and is refused.
        bool per_channel = !as.empty() && as.back() == xs[3];
        for (std::size_t k = 0; k + 1 < as.size(); ++k) per_channel = per_channel && as[k] == 1;
        need(per_channel, "only a per-channel slope is supported");
        expect_shape(xs);
        // Declares the same values, uncopied, with one dimension; the leading dimensions are 1, so
        // the count is unchanged.
        const auto slope = b.temporary({static_cast<std::size_t>(xs[3])}, a->data());
        check(xnn_define_prelu(b.graph(), b.value(x), slope, b.output(out), 0));
    }
    void max_pool() {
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
        // The two literal ones are the vertical and horizontal dilation, matching the 1 passed to
        // window() above.
        check(xnn_define_max_pooling_2d(b.graph(), wh.before, ww.after, wh.after, ww.before,
                                        static_cast<std::uint32_t>(o.filter_h), static_cast<std::uint32_t>(o.filter_w),
                                        static_cast<std::uint32_t>(o.stride_h), static_cast<std::uint32_t>(o.stride_w),
                                        1, 1, lo, hi, b.value(in), b.output(out), 0));
    }
    void mean() {
        const int in = input(0);
        const auto& is = shape(in);
        auto axes = ints(input(1));
        // Negative axes count from the end: for four dimensions, -3 and -2 become 1 and 2.
        // Together with the sort, this accepts the two axes in either order and either notation.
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
            // The pooling node yields n x 1 x 1 x c, so without keep_dims it writes to a temporary
            // that a reshape then turns into n x c.
            const auto pooled = b.temporary({n, 1, 1, c});
            check(xnn_define_global_average_pooling_2d(b.graph(), lo, hi, b.value(in), pooled, 0));
            const std::size_t dims[2] = {n, c};
            check(xnn_define_static_reshape(b.graph(), 2, dims, pooled, b.output(out), 0));
        }
    }
    // Receives the PADs that could not be folded into a neighbour, for example one read by several
    // operators.
    void pad() {
        const int in = input(0);
        const auto& is = shape(in);
        need(op.inputs.size() == 2, "expects an input and its paddings");
        const auto p = ints(input(1));
        need(p.size() == 2 * is.size() && is.size() <= XNN_MAX_TENSOR_DIMS, "paddings do not match the input rank");
        std::vector<std::size_t> pre(is.size()), post(is.size());
        std::vector<int> want(is.size());
        // The paddings are pairs of before and after for each dimension: 0,0, 0,1, 0,1, 0,0 turn
        // 1x224x224x3 into 1x225x225x3. The bounds are tested before the casts, which would hide a
        // negative value.
        for (std::size_t k = 0; k < is.size(); ++k) {
            need(p[2 * k] >= 0 && p[2 * k + 1] >= 0 && p[2 * k] < (1 << 20) && p[2 * k + 1] < (1 << 20), "bad padding");
            pre[k] = static_cast<std::size_t>(p[2 * k]);
            post[k] = static_cast<std::size_t>(p[2 * k + 1]);
            want[k] = is[k] + static_cast<int>(pre[k] + post[k]);
        }
        expect_shape(want);
        check(xnn_define_static_constant_pad(b.graph(), pre.data(), post.data(), 0.0f, b.value(in), b.output(out), 0));
    }
    void resize_bilinear() {
        const int in = input(0);
        const auto& is = shape(in);
        const auto size = ints(input(1));
        need(is.size() == 4 && size.size() == 2 && size[0] > 0 && size[1] > 0 && size[0] < (1 << 16) &&
                 size[1] < (1 << 16),
             "expects a 4D input and a size of two positive values");
        // Without this check the choice of flags below would silently favour align_corners.
        need(!(o.align_corners && o.half_pixel_centers), "align_corners and half_pixel_centers exclude each other");
        expect_shape({is[0], static_cast<int>(size[0]), static_cast<int>(size[1]), is[3]});
        // Picks how output pixels map to input positions. Half-pixel centers are what XNNPACK does
        // without a flag; with neither option set, the older TensorFlow mapping applies.
        const std::uint32_t flags = o.align_corners        ? XNN_FLAG_ALIGN_CORNERS
                                    : o.half_pixel_centers ? 0
                                                           : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        check(xnn_define_static_resize_bilinear_2d(b.graph(), static_cast<std::size_t>(size[0]),
                                                   static_cast<std::size_t>(size[1]), b.value(in), b.output(out),
                                                   flags));
    }
    void reshape() {
        const int in = input(0);
        // The target is the output's declared shape; a second operand holding the new shape is not
        // consulted.
        need(element_count(shape(in), m.name) == element_count(os, m.name), "element count changes");
        need(os.size() <= XNN_MAX_TENSOR_DIMS, "too many dimensions");
        const std::vector<std::size_t> dims(os.begin(), os.end());
        check(xnn_define_static_reshape(b.graph(), dims.size(), dims.data(), b.value(in), b.output(out), 0));
    }
    void fully_connected() {
        const int in = input(0), filter = input(1);
        const auto& is = shape(in);
        const auto& fs = shape(filter);
        need(o.weights_format == 0, "only the default weights format is supported");
        need(constant(filter) != nullptr && fs.size() == 2 && fs[1] > 0, "weights must be a constant 2D tensor");
        const auto count = element_count(is, m.name);
        need(count % static_cast<std::size_t>(fs[1]) == 0, "input size is not a multiple of the weights' depth");
        std::uint32_t flags = 0;
        // Keeps the leading dimensions and replaces the last: input 1x4x32 with weights 8x32 gives
        // 1x4x8.
        if (o.keep_num_dims) {
            need(!is.empty() && is.back() == fs[1], "input depth differs from the weights' depth");
            auto want = is;
            want.back() = fs[0];
            expect_shape(want);
        } else {
            // Flattens the input into rows as long as the weights' depth: 1x7x7x16 is 784 values,
            // so weights of 10x784 give an output of 1x10. The flag makes XNNPACK regard the input
            // the same way.
            expect_shape({static_cast<int>(count / static_cast<std::size_t>(fs[1])), fs[0]});
            flags = XNN_FLAG_TENSORFLOW_RESHAPE_2D;
        }
        const auto bid = bias(2, fs[0]);
        check(xnn_define_fully_connected(b.graph(), lo, hi, b.value(in), b.value(filter), bid, b.output(out), flags));
    }
    void logistic() {
        const int in = input(0);
        expect_shape(shape(in));
        check(xnn_define_sigmoid(b.graph(), b.value(in), b.output(out), 0));
    }
    void depth_to_space() {
        const int in = input(0);
        const auto& is = shape(in);
        const int bs = o.block_size;
        // The tests run from left to right, so the block size is known to be positive before it
        // divides, and below 64 its square stays small. A block size of 2 turns 1x8x8x16 into
        // 1x16x16x4.
        need(is.size() == 4 && bs > 0 && bs < 64 && is[3] % (bs * bs) == 0, "block size does not fit the input");
        expect_shape({is[0], is[1] * bs, is[2] * bs, is[3] / (bs * bs)});
        check(xnn_define_depth_to_space(b.graph(), b.value(in), b.output(out), static_cast<std::uint32_t>(bs), 0));
    }

    // Members are initialised in the order declared here. `out` calls sole_output(), which reads
    // `op` and may report through `index` and `opname`, and `os` looks up `tensors`, so those must
    // stay above them.
    Interpreter::Impl& m;
    SegmentBuilder& b;
    const std::size_t index;
    const ModelOperator& op;
    const OpOptions& o;
    const std::vector<ModelTensor>& tensors;
    const std::string opname;
    const int out;
    const std::vector<int>& os;
    float lo = 0, hi = 0;
};

}  // namespace

// One XNNPACK subgraph of the operators `members` of stage `s`, on the buffers of the boundary
// tensors it touches.
void Interpreter::Impl::xnnpack_stage(const Marks& m, std::size_t s, const std::vector<std::size_t>& members,
                                      Stage& stage) {
    // Boundary tensors this stage touches; the position in this list becomes the external ID in
    // SegmentBuilder.
    std::vector<int> ext;
    std::set<int> written;
    for (auto i : members) {
        // `written` holds the results of the members before this one, so a tensor made and then
        // read inside the stage is not listed as an input. The search keeps an input with several
        // readers from being listed twice.
        for (int t : m.ops[i].inputs)
            if (t >= 0 && m.boundary.count(t) && !written.count(t) && std::find(ext.begin(), ext.end(), t) == ext.end())
                ext.push_back(t);
        for (int t : m.ops[i].outputs) {
            written.insert(t);
            if (m.boundary.count(t)) ext.push_back(t);
        }
    }
    SegmentBuilder b(*this, ext);
    // Inputs are declared before any operator, as value() would otherwise report them as read
    // before written. Tensors this stage produces are left to output(). The producer is looked up
    // only for written tensors, so a graph input needs no entry there.
    for (int t : ext)
        if (!written.count(t) || m.producer.at(t) != static_cast<int>(s)) b.external(t, false);
    // `members` must be in execution order, since each operator looks up values that earlier ones
    // defined.
    for (auto i : members) OperatorBuilder(*this, b, i, m.ops[i]).define();
    // Counts the elements of each member's outputs, including those that stay inside the subgraph,
    // as part of the estimate of whether the stage is worth sharing among threads.
    std::size_t results = 0;
    for (auto i : members)
        for (int t : m.ops[i].outputs) results += element_count(shape(t), name);
    stage.alone = pool && small_step(stage.multiply_adds, results, StepKind::xnnpack);
    // A stage judged small gets no thread pool and runs on the calling thread.
    stage.runtime = b.finish(stage.alone ? nullptr : pool.get());
    // The stage now holds the runtime, and the subgraph goes away with `b` on return. `stage` has
    // been moved from, so the caller must not read it afterwards.
    stages.push_back(std::move(stage));
}

}  // namespace gestrel::nn
