// Each model layer in turn: shapes inferred, constants folded, steps of the plan added.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "nn/constant_data.hpp"
#include "nn/ir_plan.hpp"

namespace gestrel::nn {
using namespace ir_detail;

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

}  // namespace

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
            fail("declared output shape " + shape_text(l.outputs[port].dims) + " differs from the inferred " +
                 shape_text(s));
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
        const bool to_int =
            dst == "i64" || dst == "i32" || dst == "u64" || dst == "u8" || dst == "i8" || dst == "boolean";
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
        if (!ok || (mode == "none" && val(x).shape != val(y).shape))
            fail("operand shapes " + shape_text(val(x).shape) + " and " + shape_text(val(y).shape) +
                 " do not broadcast");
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
        if ((is_const(x) && val(x).integer) || (is_const(y) && val(y).integer))
            fail("integer operands with computed values are not supported");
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
                    return full.size() == 4 && n == channels && full[0] == 1 && full[1] == out[1] && full[2] == 1 &&
                           full[3] == 1;
                };
                const auto& cv = val(c).f;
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
                        if (axis == channel_axis ? (cs[k] != 1 && cs[k] != static_cast<std::int64_t>(oc)) : cs[k] != 1)
                            per_channel = false;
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
            if (val(*p).shape.size() != 4 || !as_nhwc)
                *p = logical(*p, where);
            else
                *p = nhwc(*p, where);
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
        if (ws[1] != xs[1])
            fail("weights take " + std::to_string(ws[1]) + " input channels, the input has " + std::to_string(xs[1]));
        const auto strides = model.ints(l, "strides", {1, 1});
        const auto dil = model.ints(l, "dilations", {1, 1});
        auto pb = model.ints(l, "pads_begin", {0, 0});
        auto pe = model.ints(l, "pads_end", {0, 0});
        if (strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2)
            fail("strides, dilations and pads need two values");
        const auto pad = model.attr(l, "auto_pad", "explicit");
        Shape out = {xs[0], ws[0], 0, 0};
        std::int64_t p[2][2];
        for (int a = 0; a < 2; ++a) {
            const auto in_d = xs[2 + a], k = ws[2 + a], s = strides[a], d = dil[a];
            if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536)
                fail("bad stride, dilation or kernel size");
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
        if (double(count_of(out)) * double(ws[1]) * double(ws[2]) * double(ws[3]) > kMaxWindowWork)
            fail("convolution too large");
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
        if (kernel.size() != 2 || strides.size() != 2 || dil.size() != 2 || pb.size() != 2 || pe.size() != 2)
            fail("kernel, strides, dilations and pads need two values");
        const auto rounding = model.attr(l, "rounding_type", "floor");
        if (rounding != "floor" && rounding != "ceil") fail("unsupported rounding_type " + rounding);
        const auto pad = model.attr(l, "auto_pad", "explicit");
        Shape out = {xs[0], xs[1], 0, 0};
        std::int64_t p[2][2];
        for (int a = 0; a < 2; ++a) {
            const auto in_d = xs[2 + a], k = kernel[a], s = strides[a], d = dil[a];
            if (s < 1 || s > 65536 || d < 1 || d > 65536 || k < 1 || k > 65536)
                fail("bad stride, dilation or kernel size");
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
        if (l.outputs.size() > 1 && !shapes && l.outputs[1].dims != out)
            fail("declared index output shape differs from the inferred " + shape_text(out));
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
                if (known == 0 || n % known != 0)
                    fail("the target shape does not divide the input of " + std::to_string(n) + " values");
                out[static_cast<std::size_t>(infer)] = n / known;
            }
            if (count_of(out) != n)
                fail("the target shape " + shape_text(out) + " holds a different number of values than the input " +
                     shape_text(xs));
        } else if (t == "Squeeze") {
            std::set<std::size_t> axes;
            if (l.sources.size() == 2)
                for (auto a : const_ints(in(1), "the axes")) axes.insert(norm_axis(a, xs.size()));
            for (std::size_t k = 0; k < xs.size(); ++k) {
                const bool drop = axes.empty() ? xs[k] == 1 : axes.count(k) > 0;
                if (drop && xs[k] != 1)
                    fail("cannot squeeze dimension " + std::to_string(k) + " of size " + std::to_string(xs[k]));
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
                    d.insert(d.end(), p.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                             p.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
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
            const auto ps =
                is_const(v) ? std::vector<std::size_t>(val(v).shape.begin(), val(v).shape.end()) : physical(v);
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
        if (end.size() != begin.size() || stride.size() != begin.size())
            fail("begin, end and strides differ in length");
        const auto mask = [&](const char* key) {
            auto m = model.ints(l, key, {});
            if (model.attr(l, key).find_first_not_of(" ,") == std::string::npos) m.clear();
            m.resize(begin.size(), 0);
            return m;
        };
        const auto bm = mask("begin_mask"), em = mask("end_mask"), nm = mask("new_axis_mask"),
                   sm = mask("shrink_axis_mask"), elm = mask("ellipsis_mask");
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
            if (elm[k])
                ++ellipses;
            else if (!nm[k])
                ++real;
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
            const auto clampi = [&](std::int64_t v) {
                return s > 0 ? std::clamp<std::int64_t>(v, 0, dim) : std::clamp<std::int64_t>(v, -1, dim - 1);
            };
            if (bm[k])
                b = s > 0 ? 0 : dim - 1;
            else
                b = clampi(b < 0 ? b + dim : b);
            if (em[k])
                e = s > 0 ? dim : -1;
            else
                e = clampi(e < 0 ? e + dim : e);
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
                if (dims[k].axis >= 0)
                    off += (dims[k].start + pos[k] * dims[k].step) *
                           static_cast<std::int64_t>(st_in[static_cast<std::size_t>(dims[k].axis)]);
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
        if (is_const(a) || !is_const(b) || val(b).integer)
            fail("only a computed first operand times float constant weights is supported");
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
        if (widths.size() != heights.size() || widths.empty())
            fail("width and height lists differ in length or are empty");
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
                const double cx = (static_cast<double>(w) + offset) * step_w,
                             cy = (static_cast<double>(h) + offset) * step_h;
                for (std::int64_t s = 0; s < priors; ++s) {
                    const double bw = widths[static_cast<std::size_t>(s)], bh = heights[static_cast<std::size_t>(s)];
                    double box[4] = {(cx - bw / 2) / img_w, (cy - bh / 2) / img_h, (cx + bw / 2) / img_w,
                                     (cy + bh / 2) / img_h};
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
        if (val(loc).shape.size() != 2 || val(conf).shape.size() != 2)
            fail("box and confidence inputs need two dimensions");
        DetectionKernel::Params p;
        p.batch = static_cast<std::size_t>(val(loc).shape[0]);
        if (val(conf).shape[0] != val(loc).shape[0]) fail("box and confidence inputs differ in batch");
        p.share_location = model.flag(l, "share_location", true);
        p.variance_encoded = model.flag(l, "variance_encoded_in_target", false);
        p.background = static_cast<int>(model.integer(l, "background_label_id", 0, -1, 1 << 20));
        p.top_k = static_cast<int>(model.integer(l, "top_k", -1, -1, 1 << 24));
        {
            const auto keep = model.ints(l, "keep_top_k", {-1});
            if (keep.empty() || keep[0] < -1 || keep[0] > (1 << 24))
                fail("keep_top_k must be -1 or a count up to 2^24");
            p.keep_top_k = static_cast<int>(keep[0]);
        }
        p.nms_threshold = static_cast<float>(model.number(l, "nms_threshold", 0.45));
        p.confidence_threshold = static_cast<float>(model.number(l, "confidence_threshold", 0));
        p.clip_before_nms = model.flag(l, "clip_before_nms", false);
        p.clip_after_nms = model.flag(l, "clip_after_nms", false);
        const auto code = model.attr(l, "code_type", "caffe.PriorBoxParameter.CORNER");
        if (code == "caffe.PriorBoxParameter.CENTER_SIZE")
            p.center_size = true;
        else if (code != "caffe.PriorBoxParameter.CORNER")
            fail("unsupported code_type " + code);
        if (!model.flag(l, "normalized", false)) fail("only normalized boxes are supported");
        if (model.flag(l, "decrease_label_id", false)) fail("decrease_label_id is not supported");
        const Shape ps = val(prior).shape;
        if (ps.size() != 3 || ps[2] % 4 != 0 || ps[1] != (p.variance_encoded ? 1 : 2))
            fail("prior boxes need the shape [1, 2, 4 * priors]");
        if (ps[0] != 1) fail("one set of prior boxes for all images is supported");
        p.priors = static_cast<std::size_t>(ps[2] / 4);
        const std::size_t loc_classes =
            static_cast<std::size_t>(val(conf).shape[1]) / std::max<std::size_t>(p.priors, 1);
        p.classes = model.has_attr(l, "num_classes")
                        ? static_cast<std::size_t>(model.integer(l, "num_classes", 0, 1, 1 << 20))
                        : loc_classes;
        if (p.classes == 0 || p.classes > 100000 ||
            static_cast<std::size_t>(val(conf).shape[1]) != p.priors * p.classes)
            fail("confidences do not match the number of priors and classes");
        if (static_cast<std::size_t>(val(loc).shape[1]) != p.priors * 4 * (p.share_location ? 1 : p.classes))
            fail("box offsets do not match the number of priors");
        if (p.keep_top_k == 0 || p.top_k == 0) fail("top_k and keep_top_k must not be zero");
        const std::size_t rows = p.keep_top_k > 0
                                     ? static_cast<std::size_t>(p.keep_top_k)
                                     : p.classes * (p.top_k > 0 ? static_cast<std::size_t>(p.top_k) : p.priors);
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

}  // namespace gestrel::nn
