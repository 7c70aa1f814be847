// Each model layer in turn: shapes inferred, constants folded, steps of the plan added. This file
// holds the layer builder and the layers of values and arithmetic; ir_shape_layers.cpp and
// ir_window_layers.cpp hold the others.

#include "nn/ir_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/constant_data.hpp"

namespace gestrel::nn {
using namespace ir_detail;

// The builder lives for this one layer; what has to last is written through its references into
// the plan.
void IrNetwork::Plan::layer(std::size_t index, const std::vector<std::vector<int>>* shapes, std::size_t& rank) {
    LayerBuilder(*this, index, shapes, rank).add();
}

namespace ir_detail {

// where and t are built from l, so l must be declared before them in the class: members are
// initialised in order of declaration, not in the order of this list.
LayerBuilder::LayerBuilder(IrNetwork::Plan& plan, std::size_t index, const std::vector<std::vector<int>>* shapes,
                           std::size_t& rank)
    : plan(plan),
      model(plan.model),
      values(plan.values),
      steps(plan.steps),
      blobs(plan.blobs),
      value_of(plan.value_of),
      total(plan.total),
      own_kernels(plan.own_kernels),
      index(index),
      shapes(shapes),
      rank(rank),
      l(plan.model.layers()[index]),
      where("layer " + std::to_string(l.id) + " \"" + l.name + "\" (" + l.type + ")"),
      t(l.type) {}

// Follows an input port to the index of the value that feeds it. The source layer must already
// have been added, since its value_of entry is filled only then; layers therefore go in with
// sources before readers.
int LayerBuilder::in(std::size_t k) const {
    if (k >= l.sources.size()) fail("missing input " + std::to_string(k));
    return value_of[l.sources[k].layer][l.sources[k].output];
}

void LayerBuilder::need_inputs(std::size_t lo, std::size_t hi) const {
    if (l.sources.size() < lo || l.sources.size() > hi) {
        std::string range = std::to_string(lo);
        if (hi != lo) range += " to " + std::to_string(hi);
        fail("expects " + range + " inputs");
    }
}

std::vector<std::int64_t> LayerBuilder::const_ints(int v, const char* what) const {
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
}

// Compares only while the model has its declared shapes. After a reshape the declared ones no
// longer apply, so the test is skipped; an output port without a declaration passes as well.
void LayerBuilder::check_shape(std::size_t port, const Shape& s) const {
    if (!shapes && port < l.outputs.size() && l.outputs[port].dims != s)
        fail("declared output shape " + shape_text(l.outputs[port].dims) + " differs from the inferred " +
             shape_text(s));
}

// Makes a folded result this layer's output without adding a step. The numbers arrive as doubles
// whatever their final type, and set_numbers stores them as integers or floats.
void LayerBuilder::make_const(Shape shape, std::vector<double> data, bool integer) {
    Value v;
    v.shape = std::move(shape);
    v.constant = true;
    set_numbers(v, data, integer);
    check_shape(0, v.shape);
    value_of[index] = {add_value(std::move(v))};
}

// Points the layer's output at a value that exists already, so its readers use that one directly
// and no copy is planned.
void LayerBuilder::result(int v) {
    check_shape(0, val(v).shape);
    value_of[index] = {v};
}

// With rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5 fail.
std::size_t LayerBuilder::norm_axis(std::int64_t a, std::size_t r) const {
    const auto rr = static_cast<std::int64_t>(r);
    if (a < -rr || a >= rr) fail("axis " + std::to_string(a) + " out of range");
    return static_cast<std::size_t>(a < 0 ? a + rr : a);
}

void LayerBuilder::add() {
    // Looks up every source before choosing a handler, so a negative value index is refused here
    // and the handlers can use in() as an index without testing it.
    for (std::size_t k = 0; k < l.sources.size(); ++k)
        if (in(k) < 0) fail("reads the index output of a max pooling, which is not supported");
    if (t == "Parameter") return parameter();
    if (t == "Const") return constant();
    if (t == "Convert") return convert();
    if (t == "ShapeOf") return shape_of();
    if (t == "Add" || t == "Multiply" || t == "Subtract") return arithmetic();
    if (t == "ReLU") return relu();
    if (t == "Convolution") return convolution();
    if (t == "MaxPool") return max_pool();
    if (t == "Reshape" || t == "Squeeze" || t == "Unsqueeze") return reshape();
    if (t == "Transpose") return transpose();
    if (t == "Concat") return concat();
    if (t == "StridedSlice") return strided_slice();
    if (t == "SoftMax") return softmax();
    if (t == "MatMul") return matmul();
    if (t == "PriorBoxClustered") return prior_box();
    if (t == "DetectionOutput") return detection_output();
    fail("unsupported operation " + t);
}

// An input of the model, of its declared shape or the one given to reshape.
void LayerBuilder::parameter() {
    Shape s;
    if (shapes) {
        // The caller's dimensions replace the declared ones completely; the declared shape is not
        // consulted on this path.
        const auto& want = (*shapes)[rank];
        for (int d : want) {
            if (d <= 0) fail("input dimensions must be positive");
            s.push_back(d);
        }
    } else {
        if (l.outputs.size() != 1) fail("a parameter needs one output");
        s = l.outputs[0].dims;
    }
    // A parameter without the attribute counts as f32.
    const std::string et = model.attr(l, "element_type", "f32");
    if (et != "f32") fail("only float32 inputs are supported (element_type " + et + ")");
    const auto n = count_of(s);
    if (n <= 0 || n > kMaxElements) fail("input shape " + shape_text(s) + " is empty or too large");
    total += static_cast<std::size_t>(n);
    Value v;
    v.shape = s;
    value_of[index] = {add_value(std::move(v))};
}

// Constant data from the weights file.
void LayerBuilder::constant() {
    // Floating types end up in f as float32 and integer types in i as 64-bit numbers, so later
    // code has two cases to tell apart, by the integer flag.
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
            // The two bytes were copied out with memcpy because the weights carry no promise of
            // alignment for the element type, and a read through a cast pointer would need one.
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
        // Only i8 is read as signed: the byte 0xFF gives -1 there and 255 for u8.
        for (std::size_t e = 0; e < n; ++e) v.i.push_back(et == "i8" ? static_cast<std::int8_t>(b[e]) : b[e]);
    } else {
        fail("unsupported constant element type " + et);
    }
    value_of[index] = {add_value(std::move(v))};
}

// A change of element type: folded for constants, nothing for float32 results.
void LayerBuilder::convert() {
    need_inputs(1, 1);
    const auto dst = model.attr(l, "destination_type");
    const bool to_int = dst == "i64" || dst == "i32" || dst == "u64" || dst == "u8" || dst == "i8" || dst == "boolean";
    if (!to_int && dst != "f32" && dst != "f16") fail("unsupported destination type " + dst);
    const int x = in(0);
    if (is_const(x)) {
        auto d = numbers(val(x));
        // Values are held as float32, so for f16 the numbers are brought to float precision and
        // not rounded further to half.
        if (dst == "f16")
            for (auto& e : d) e = static_cast<double>(static_cast<float>(e));
        make_const(val(x).shape, d, to_int);
        return;
    }
    if (to_int) fail("conversion of computed values to integers is not supported");
    // A computed value converted to f16 takes this path as well and keeps its float32 data.
    result(x);  // float32 stays float32
}

// The shape of a value, as a constant.
void LayerBuilder::shape_of() {
    need_inputs(1, 1);
    // Works for computed values too, because shapes are known while the plan is built. An input of
    // [1,3,224,224] gives a constant list of four integers, so shape arithmetic that follows can
    // fold away.
    std::vector<double> d(val(in(0)).shape.begin(), val(in(0)).shape.end());
    make_const({static_cast<std::int64_t>(d.size())}, d, true);
}

// Add, Multiply, Subtract: folded for constants, into the step before where it can be, else a step.
void LayerBuilder::arithmetic() {
    need_inputs(2, 2);
    int x = in(0), y = in(1);
    bool ok = false;
    const Shape out = broadcast(val(x).shape, val(y).shape, ok);
    const auto mode = model.attr(l, "auto_broadcast", "numpy");
    if (mode != "numpy" && mode != "none") fail("unsupported auto_broadcast " + mode);
    // Mode none demands identical shapes, even where the two would broadcast.
    if (!ok || (mode == "none" && val(x).shape != val(y).shape))
        fail("operand shapes " + shape_text(val(x).shape) + " and " + shape_text(val(y).shape) + " do not broadcast");
    if (count_of(out) > kMaxElements) fail("result too large");
    // Operand order matters for Subtract, so x and y keep their places throughout.
    const auto op = [&](double a, double b) { return t == "Add" ? a + b : t == "Multiply" ? a * b : a - b; };
    if (is_const(x) && is_const(y)) {
        const auto a = numbers(val(x)), b = numbers(val(y));
        // Each index list names, for every element of the result, the operand element that feeds
        // it: [2,1] spread to [2,3] gives 0,0,0,1,1,1.
        const auto ia = broadcast_index(val(x).shape, out), ib = broadcast_index(val(y).shape, out);
        std::vector<double> r(ia.size());
        for (std::size_t e = 0; e < r.size(); ++e) r[e] = op(a[ia[e]], b[ib[e]]);
        // Integer only when both operands are; a mix of the two gives floats.
        make_const(out, r, val(x).integer && val(y).integer);
        return;
    }
    // The static operand below is taken from f, which constant() leaves empty for integer data.
    if ((is_const(x) && val(x).integer) || (is_const(y) && val(y).integer))
        fail("integer operands with computed values are not supported");
    check_shape(0, out);
    // The shape check comes before this because a fold adds no step of its own. Either fold sets
    // value_of itself, so nothing more is left to do once one succeeds.
    if (fold_offset_into_scale(x, y, out) || fold_into_producer(x, y, out)) return;
    Step st;
    st.where = where;
    st.kind = t == "Add" ? Kind::add : t == "Multiply" ? Kind::mul : Kind::sub;
    bool as_nhwc = false;
    if (out.size() == 4) {
        // Keep the layout of the computed operand(s).
        as_nhwc = (!is_const(x) && val(x).nhwc) || (!is_const(y) && val(y).nhwc);
    }
    // An element-wise step reads its operands in the same order, so a four-dimensional one is
    // brought to the layout chosen above. The pointer lets the converted value replace x or y
    // itself.
    for (int* p : {&x, &y}) {
        if (is_const(*p)) continue;
        if (val(*p).shape.size() != 4 || !as_nhwc)
            *p = logical(*p, where);
        else
            *p = nhwc(*p, where);
    }
    if (as_nhwc && ((!is_const(x) && !val(x).nhwc) || (!is_const(y) && !val(y).nhwc))) as_nhwc = false;
    // XNNPACK takes operands of the result's rank; constants become static data.
    for (int side = 0; side < 2; ++side) {
        // At most one side can be constant here, as two constants were folded above. static_side
        // remembers which it was, since a - b and b - a differ.
        const int v = side == 0 ? x : y;
        if (!is_const(v)) {
            st.in.push_back(v);
            continue;
        }
        // Leading ones bring the constant to the result's rank: [64,1,1] becomes [1,64,1,1] for a
        // four-dimensional result, and [1,1,1,64] once rearranged for NHWC.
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
}

// A per-channel offset right after a per-channel scale (a batch normalisation after a ReLU): one
// pass of our own instead of two.
bool LayerBuilder::fold_offset_into_scale(int x, int y, const Shape& out) {
    if (t == "Add" && own_kernels && (is_const(x) != is_const(y))) {
        const int c = is_const(x) ? x : y;
        const int r = c == x ? y : x;
        const auto& rv = val(r);
        // The earlier step is rewritten in place, so this layer must be the only reader of its
        // result; another one would see the offset too. Equal shapes rule out an offset that would
        // broadcast the result to a larger one.
        if (rv.step >= 0 && rv.uses == 1 && rv.nhwc && out == rv.shape && out.size() == 4 && !val(c).integer) {
            auto& prod = steps[static_cast<std::size_t>(rv.step)];
            const auto channels = static_cast<std::size_t>(out[1]);
            // For 64 channels, [64,1,1] is widened to [1,64,1,1] and passes, while [1,1,1,64]
            // fails because it varies along the width. A single value fits any channel.
            const auto per_channel = [&](const Shape& cs, std::size_t n) {
                if (n == 1) return true;
                Shape full(4 - std::min<std::size_t>(cs.size(), 4), 1);
                full.insert(full.end(), cs.begin(), cs.end());
                return full.size() == 4 && n == channels && full[0] == 1 && full[1] == out[1] && full[2] == 1 &&
                       full[3] == 1;
            };
            const auto& cv = val(c).f;
            // The multiply must have one constant side and no clamp. A clamp would apply between
            // the scale and the offset, and the merged step would no longer give the same numbers.
            if (prod.kind == Kind::mul && prod.static_side >= 0 && prod.in.size() == 1 && prod.lo == -kInf &&
                prod.hi == kInf && values[static_cast<std::size_t>(prod.in[0])].nhwc &&
                per_channel(val(c).shape, cv.size())) {
                const auto& scale = blobs[static_cast<std::size_t>(prod.weights)];
                const auto& sd = prod.static_dims;
                std::size_t n = 1;
                for (auto d : sd) n *= d;
                // The scale, already in NHWC order: one value, or [.., 1, 1, C].
                bool scale_ok = n == 1;
                if (!scale_ok && n == channels && sd.size() >= 1 && sd.back() == channels) scale_ok = true;
                if (scale_ok) {
                    // Both constants are spread to one value per channel and copied before blob()
                    // is called, because adding to blobs may move its contents and leave the
                    // reference `scale` dangling.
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
                    // Both constants now sit in weights and bias, so the step no longer has a
                    // static operand.
                    prod.static_side = -1;
                    val(r).uses = 0;  // replaced by this layer's readers
                    // The value keeps its index but now stands for scale and offset together.
                    value_of[index] = {r};
                    return true;
                }
            }
        }
    }
    return false;
}

// Bias, scale or offset right after a convolution or matrix product folds into it.
bool LayerBuilder::fold_into_producer(int x, int y, const Shape& out) {
    if (!is_const(x) || !is_const(y)) {
        // c is the constant operand and r the computed one; c is -1 when both are computed, and
        // nothing folds.
        const int c = is_const(x) ? x : is_const(y) ? y : -1;
        const int r = c == x ? y : x;
        // As the weights and bias are changed in place, the product must have no second reader,
        // and the constant must not broadcast it to a larger shape.
        if (c >= 0 && val(r).step >= 0 && val(r).uses == 1 && out == val(r).shape) {
            auto& prod = steps[static_cast<std::size_t>(val(r).step)];
            const bool conv_like = prod.kind == Kind::conv || prod.kind == Kind::fc;
            // Per-output-channel constant: shape [.., C, 1, 1] for conv, [.., N] for fc.
            const Shape cs = val(c).shape;
            const std::size_t oc = prod.out_channels;
            // A clamp already folded into the step blocks this: max(0, v) + b is not max(0, v +
            // b).
            bool per_channel = conv_like && prod.hi == kInf && prod.lo == -kInf;
            std::size_t channel_axis = prod.kind == Kind::conv ? 1 : out.size() - 1;
            if (per_channel) {
                // Shapes line up at their last dimension. For an output of [1,64,56,56] and a
                // constant of [64,1,1] the shift is 1, so the 64 falls on axis 1, the channel axis
                // of a convolution.
                const std::size_t off = out.size() - cs.size();
                for (std::size_t k = 0; k < cs.size(); ++k) {
                    const std::size_t axis = k + off;
                    if (axis == channel_axis ? (cs[k] != 1 && cs[k] != static_cast<std::int64_t>(oc)) : cs[k] != 1)
                        per_channel = false;
                }
            }
            // Result minus constant is an addition of the negated constant. Constant minus result
            // is left out, since it would have to negate the weights as well.
            const bool add = t == "Add" || (t == "Subtract" && c == y);
            const bool scale = t == "Multiply";
            if (per_channel && (add || scale)) {
                const auto& cv = val(c).f;
                const auto at = [&](std::size_t ch) { return cv.size() == 1 ? cv[0] : cv[ch]; };
                auto& bias = blobs[static_cast<std::size_t>(prod.bias)];
                auto& w = blobs[static_cast<std::size_t>(prod.weights)];
                // Weights per output channel: a 3x3 convolution from 3 to 64 channels has 1728 of
                // them, so 27 each.
                const std::size_t per = w.size() / oc;
                for (std::size_t ch = 0; ch < oc; ++ch) {
                    if (add) {
                        bias[ch] += t == "Subtract" ? -at(ch) : at(ch);
                    } else {
                        // A scale has to reach both parts, since (w * x + b) * s = (w * s) * x + b
                        // * s. With s = 2 a bias of 1 becomes 2 and each weight of the channel
                        // doubles; an offset changes the bias alone.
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
                return true;
            }
        }
    }
    return false;
}

// ReLU: folded for constants, into the clamp of the step before where it can be, else a clamp.
void LayerBuilder::relu() {
    need_inputs(1, 1);
    const int x = in(0);
    if (is_const(x)) {
        auto d = numbers(val(x));
        for (auto& e : d) e = std::max(e, 0.0);
        make_const(val(x).shape, d, val(x).integer);
        return;
    }
    // Done before the fold, which returns without adding a step.
    check_shape(0, val(x).shape);
    if (val(x).step >= 0 && val(x).uses == 1) {
        auto& prod = steps[static_cast<std::size_t>(val(x).step)];
        // Raising the lower bound to 0 equals a ReLU after the clamp only while that bound is not
        // above 0. The new bound also keeps the two folds above from moving a later scale or
        // offset across the ReLU.
        if (on_xnnpack(prod.kind) && prod.kind != Kind::copy && prod.kind != Kind::softmax && prod.lo <= 0.0f) {
            prod.lo = 0.0f;
            // Readers of this layer take over the value, so the count starts again from zero.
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
    // A clamp treats each element alone, so it works in either layout and hands on the one its
    // input has.
    value_of[index] = {add_step(std::move(st), val(x).shape, val(x).nhwc)};
}

// SoftMax along one axis.
void LayerBuilder::softmax() {
    need_inputs(1, 1);
    const int x = in(0);
    const Shape xs = val(x).shape;
    if (is_const(x)) fail("softmax of a constant is not supported");
    // The axis defaults to 1 and may count from the end, so -1 means the last dimension.
    const std::size_t axis = norm_axis(model.integer(l, "axis", 1, -64, 64), xs.size());
    check_shape(0, xs);
    Step st;
    st.where = where;
    // The axis refers to the model's own order of dimensions, so an NHWC value is brought back to
    // that order first.
    st.in = {logical(x, where)};
    if (axis + 1 == xs.size()) {
        st.kind = Kind::softmax;
    } else {
        st.kind = Kind::softmax_axis;
        // Splits the shape around the axis into three sizes: axis 1 of [2,21,100] gives outer 2,
        // axis_len 21 and inner 100. The case where the axis is last goes to the plain softmax
        // above.
        for (std::size_t a = 0; a < axis; ++a) st.outer *= static_cast<std::size_t>(xs[a]);
        st.axis_len = static_cast<std::size_t>(xs[axis]);
        for (std::size_t a = axis + 1; a < xs.size(); ++a) st.inner *= static_cast<std::size_t>(xs[a]);
    }
    value_of[index] = {add_step(std::move(st), xs, false)};
}

// A matrix product of a computed value by constant weights.
void LayerBuilder::matmul() {
    need_inputs(2, 2);
    const int a = in(0), b = in(1);
    if (model.flag(l, "transpose_a", false)) fail("transpose_a is not supported");
    const bool tb = model.flag(l, "transpose_b", false);
    if (is_const(a) || !is_const(b) || val(b).integer)
        fail("only a computed first operand times float constant weights is supported");
    // Copied, not referenced: logical() below may add a value, and growth of the table would leave
    // a reference dangling.
    const Shape as = val(a).shape;
    const Shape bs = val(b).shape;
    if (as.size() < 2 || bs.size() < 2) fail("operands need at least two dimensions");
    for (std::size_t k = 0; k + 2 < bs.size(); ++k)
        if (bs[k] != 1) fail("batched weights are not supported");
    // Weights are [K,N], or [N,K] with transpose_b. An input of [1,10,512] times [512,256] has K =
    // 512 and N = 256 and gives [1,10,256]; the input's leading dimensions carry over unchanged.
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
    // XNNPACK takes fully connected weights as [N,K] unless this flag says they are [K,N], so the
    // data need not be rearranged. fold_into_producer reads the same flag to find the weights of a
    // channel.
    st.flags = tb ? 0 : XNN_FLAG_TRANSPOSE_WEIGHTS;
    // The product has no bias of its own; the zeros give fold_into_producer a place to add a later
    // offset.
    st.bias = blob(std::vector<float>(st.out_channels, 0.0f));
    value_of[index] = {add_step(std::move(st), out, false)};
}

}  // namespace ir_detail
}  // namespace gestrel::nn
