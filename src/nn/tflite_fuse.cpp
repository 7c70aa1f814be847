// Choosing which operators of a .tflite model run as our own kernels, and what those kernels take
// in: a PAD into a convolution, a PRELU into what it reads, a 1x1 convolution (and the ADD after it,
// and the 1x1 convolution before) into a depthwise convolution, a 2x2 MAX_POOL into an ADD.

#include "nn/constant_data.hpp"
#include "nn/tflite_plan.hpp"

namespace gestrel::nn {
using namespace tflite_detail;

namespace {

using Impl = Interpreter::Impl;

// The shape record of one of our convolution kernels, filled from the input `is`, filter `fs` and
// output `os` (NHWC; filter height and width in fs[1], fs[2]), the windows and a PAD folded in.
template <class Record>
Record conv_record(const std::vector<int>& is, const std::vector<int>& fs, const std::vector<int>& os,
                   const OpOptions& o, const Padding& extra, const Window& wh, const Window& ww) {
    Record r;
    r.batch = static_cast<std::size_t>(is[0]);
    r.in_h = static_cast<std::size_t>(is[1]);
    r.in_w = static_cast<std::size_t>(is[2]);
    r.out_h = static_cast<std::size_t>(os[1]);
    r.out_w = static_cast<std::size_t>(os[2]);
    r.kernel_h = static_cast<std::size_t>(fs[1]);
    r.kernel_w = static_cast<std::size_t>(fs[2]);
    r.stride_h = static_cast<std::size_t>(o.stride_h);
    r.stride_w = static_cast<std::size_t>(o.stride_w);
    r.pad_top = wh.before + static_cast<std::size_t>(extra.top);
    r.pad_left = ww.before + static_cast<std::size_t>(extra.left);
    if constexpr (requires { r.channels; }) {  // depthwise: as many channels out as in
        r.channels = static_cast<std::size_t>(is[3]);
        r.dilation_h = static_cast<std::size_t>(o.dilation_h);
        r.dilation_w = static_cast<std::size_t>(o.dilation_w);
    } else {
        r.in_c = static_cast<std::size_t>(is[3]);
        r.out_c = static_cast<std::size_t>(os[3]);
    }
    return r;
}

// Operand `k` is absent, or a constant of `channels` values.
bool bias_fits(const Impl& impl, const ModelOperator& op, std::size_t k, int channels) {
    const bool has_bias = op.inputs.size() > k && op.inputs[k] >= 0;
    return !has_bias || (impl.constants.count(op.inputs[k]) &&
                         impl.constants.at(op.inputs[k]).size() == static_cast<std::size_t>(channels));
}

// The one live operator that reads `t`, when nothing else (nor the caller) does.
std::optional<std::size_t> sole_reader(const Marks& m, int t) {
    const auto r = m.readers.find(t);
    if (r == m.readers.end() || r->second != 1 || m.graph_outputs.count(t)) return std::nullopt;
    for (std::size_t j = 0; j < m.ops.size(); ++j)
        if (!m.folded[j] && std::count(m.ops[j].inputs.begin(), m.ops[j].inputs.end(), t) == 1) return j;
    return std::nullopt;
}

// Operator `i` takes over the output of a PRELU with one slope per channel that alone reads its
// result; the PRELU is folded. Returns the slope tensor, or -1.
int absorb_prelu(const Impl& impl, Marks& m, std::size_t i) {
    auto& op = m.ops[i];
    const int out = op.outputs[0];
    const auto& os = impl.shape(out);
    const auto r = m.readers.find(out);
    if (r == m.readers.end() || r->second != 1 || m.graph_outputs.count(out)) return -1;
    for (std::size_t j = i + 1; j < m.ops.size(); ++j) {
        if (m.folded[j] || std::find(m.ops[j].inputs.begin(), m.ops[j].inputs.end(), out) == m.ops[j].inputs.end())
            continue;
        const auto& pr = m.ops[j];
        if (pr.code != static_cast<int>(OpCode::prelu) || pr.inputs.size() != 2 || pr.inputs[0] != out ||
            pr.outputs.size() != 1 || pr.outputs[0] < 0)
            return -1;
        const int alpha = pr.inputs[1];
        const auto c = alpha >= 0 ? impl.constants.find(alpha) : impl.constants.end();
        if (c == impl.constants.end() || impl.shape(pr.outputs[0]) != os ||
            c->second.size() != static_cast<std::size_t>(os.back()))
            return -1;
        const auto& as = impl.shape(alpha);
        bool per_channel = !as.empty() && as.back() == os.back();
        for (std::size_t k = 0; k + 1 < as.size(); ++k) per_channel = per_channel && as[k] == 1;
        if (!per_channel) return -1;
        op.outputs = pr.outputs;
        m.folded[j] = true;
        return alpha;
    }
    return -1;
}

// An ADD of two same-shaped results that are not constants.
bool own_add_fits(const Impl& impl, const ModelOperator& op) {
    if (op.inputs.size() != 2) return false;
    const int x = op.inputs[0], y = op.inputs[1], out = op.outputs[0];
    if (x < 0 || y < 0 || impl.is_const(x) || impl.is_const(y)) return false;
    const auto& os = impl.shape(out);
    return !os.empty() && impl.shape(x) == os && impl.shape(y) == os && (impl.own_kernels || impl.threads >= 2);
}

// The shape record of depthwise convolution `i` when our kernel can run it.
std::optional<DepthwiseShape> own_depthwise_shape(const Impl& impl, std::size_t i, const ModelOperator& op) {
    if (op.inputs.size() < 2 || op.inputs[0] < 0 || op.inputs[1] < 0 || impl.is_const(op.inputs[0]) ||
        !impl.constants.count(op.inputs[1]))
        return std::nullopt;
    const auto& is = impl.shape(op.inputs[0]);
    const auto& fs = impl.shape(op.inputs[1]);
    const auto& os = impl.shape(op.outputs[0]);
    if (is.size() != 4 || fs.size() != 4 || os.size() != 4 || fs[0] != 1 || fs[3] != is[3] || os[3] != is[3])
        return std::nullopt;
    if (!bias_fits(impl, op, 2, is[3])) return std::nullopt;
    const auto& o = op.options;
    const auto in_range = [](int v) { return v > 0 && v <= 64; };
    if (!in_range(o.stride_h) || !in_range(o.stride_w) || !in_range(o.dilation_h) || !in_range(o.dilation_w) ||
        !in_range(fs[1]) || !in_range(fs[2]))
        return std::nullopt;
    const auto extra = impl.extra_padding.count(i) ? impl.extra_padding.at(i) : Padding{};
    const auto wh = window(is[1] + extra.top + extra.bottom, fs[1], o.stride_h, o.dilation_h, o.same_padding);
    const auto ww = window(is[2] + extra.left + extra.right, fs[2], o.stride_w, o.dilation_w, o.same_padding);
    if (wh.out != os[1] || ww.out != os[2] || is[0] != os[0]) return std::nullopt;
    const auto d = conv_record<DepthwiseShape>(is, fs, os, o, extra, wh, ww);
    if (!DepthwiseConv::supported(d)) return std::nullopt;
    return d;
}

// The 1x1 convolution that alone reads our depthwise convolution `i`, when it can join it.
std::optional<std::size_t> pointwise_after(const Impl& impl, const Marks& m, std::size_t i) {
    const int d = m.ops[i].outputs[0];
    const auto j = sole_reader(m, d);
    if (!j || m.ops[*j].code != static_cast<int>(OpCode::conv_2d) || m.ops[*j].inputs.size() < 2 ||
        m.ops[*j].inputs[0] != d || m.ops[*j].outputs.size() != 1)
        return std::nullopt;
    const auto& conv = m.ops[*j];
    const int filter = conv.inputs[1];
    if (filter < 0 || !impl.constants.count(filter) || impl.extra_padding.count(*j)) return std::nullopt;
    const auto& fs = impl.shape(filter);
    const auto& ds = impl.shape(d);
    const int e = conv.outputs[0];
    if (fs.size() != 4 || fs[1] != 1 || fs[2] != 1 || fs[3] != ds[3] || conv.options.stride_h != 1 ||
        conv.options.stride_w != 1)
        return std::nullopt;
    if (impl.shape(e) != std::vector<int>{ds[0], ds[1], ds[2], fs[0]} ||
        !PointwiseConv::supported(static_cast<std::size_t>(fs[0])))
        return std::nullopt;
    if (odd_activation(conv.options.activation)) return std::nullopt;
    if (!bias_fits(impl, conv, 2, fs[0])) return std::nullopt;
    return j;
}

// The 1x1 convolution that expands the input of our depthwise convolution `i` when only `i` reads
// its result (through a per-channel PRELU, perhaps: then `via_prelu`).
std::optional<std::size_t> expand_before(const Impl& impl, const Marks& m, std::size_t i, bool& via_prelu) {
    const auto& ops = m.ops;
    std::optional<std::size_t> expand;
    via_prelu = false;
    const int x = ops[i].inputs[0];
    const auto& xs = impl.shape(x);
    const auto w = m.written_by.find(x);
    if (w != m.written_by.end() && sole_reader(m, x) == i && xs.size() == 4) {
        expand = w->second;
        if (ops[*expand].code == static_cast<int>(OpCode::prelu) && !ops[*expand].inputs.empty() &&
            ops[*expand].inputs[0] >= 0) {
            const auto w2 = m.written_by.find(ops[*expand].inputs[0]);
            expand = w2 == m.written_by.end() ? std::nullopt : std::optional<std::size_t>(w2->second);
            via_prelu = true;
        }
    }
    if (!expand) return expand;
    const auto& ex = ops[*expand];
    if (ex.code != static_cast<int>(OpCode::conv_2d) || ex.inputs.size() < 2 || ex.outputs.size() != 1 ||
        impl.extra_padding.count(*expand))
        return std::nullopt;
    const int in = ex.inputs[0], filter = ex.inputs[1];
    if (in < 0 || impl.is_const(in) || filter < 0 || !impl.constants.count(filter)) return std::nullopt;
    if (ex.options.stride_h != 1 || ex.options.stride_w != 1) return std::nullopt;
    if (odd_activation(ex.options.activation)) return std::nullopt;
    const auto& efs = impl.shape(filter);
    if (efs.size() != 4 || efs[0] != xs[3] || efs[1] != 1 || efs[2] != 1 ||
        impl.shape(in) != std::vector<int>{xs[0], xs[1], xs[2], efs[3]})
        return std::nullopt;
    if (!via_prelu && ex.outputs[0] != x) return std::nullopt;
    if (!bias_fits(impl, ex, 2, efs[0])) return std::nullopt;
    return expand;
}

// The shape of convolution `i` when our first-layer kernel can run it.
std::optional<InputConvShape> input_conv_shape(const Impl& impl, const Marks& m, std::size_t i) {
    const auto& op = m.ops[i];
    if (op.code != static_cast<int>(OpCode::conv_2d) || op.inputs.size() < 2 || op.outputs.size() != 1 ||
        op.inputs[0] < 0 || op.inputs[1] < 0 || op.outputs[0] < 0 || impl.is_const(op.inputs[0]) ||
        !impl.constants.count(op.inputs[1]))
        return std::nullopt;
    const auto& o = op.options;
    if (odd_activation(o.activation)) return std::nullopt;
    if (o.dilation_h != 1 || o.dilation_w != 1 || o.stride_h < 1 || o.stride_h > 2 || o.stride_w < 1 || o.stride_w > 2)
        return std::nullopt;
    const auto& is = impl.shape(op.inputs[0]);
    const auto& fs = impl.shape(op.inputs[1]);
    const auto& os = impl.shape(op.outputs[0]);
    if (is.size() != 4 || fs.size() != 4 || os.size() != 4 || fs[3] != is[3] || fs[0] != os[3] || is[0] != os[0])
        return std::nullopt;
    if (fs[1] < 1 || fs[1] > 7 || fs[2] < 1 || fs[2] > 7) return std::nullopt;
    if (!bias_fits(impl, op, 2, fs[0])) return std::nullopt;
    const auto extra = impl.extra_padding.count(i) ? impl.extra_padding.at(i) : Padding{};
    const auto wh = window(is[1] + extra.top + extra.bottom, fs[1], o.stride_h, 1, o.same_padding);
    const auto ww = window(is[2] + extra.left + extra.right, fs[2], o.stride_w, 1, o.same_padding);
    if (wh.out != os[1] || ww.out != os[2]) return std::nullopt;
    const auto c = conv_record<InputConvShape>(is, fs, os, o, extra, wh, ww);
    if (!InputConv::supported(c)) return std::nullopt;
    return c;
}

// The first-layer convolution whose result only our depthwise convolution `i` reads, directly (no
// PRELU between them).
std::optional<std::size_t> first_layer_before(const Impl& impl, const Marks& m, std::size_t i) {
    const int x = m.ops[i].inputs[0];
    const auto w = m.written_by.find(x);
    if (w == m.written_by.end() || sole_reader(m, x) != i || m.folded[w->second]) return std::nullopt;
    if (m.ops[w->second].outputs[0] != x || !input_conv_shape(impl, m, w->second)) return std::nullopt;
    return w->second;
}

// The pooling (and the channel PAD after it) that only ADD `i` reads on its side `side`, when it
// is a 2x2, stride-2 MAX_POOL the ADD can take in.
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> pool_into_add(const Impl& impl, const Marks& m,
                                                                                std::size_t i, std::size_t side) {
    const auto& ops = m.ops;
    const auto& add = ops[i];
    const auto& os = impl.shape(add.outputs[0]);
    const int t = add.inputs[side];
    if (sole_reader(m, t) != i) return std::nullopt;
    const auto w = m.written_by.find(t);
    if (w == m.written_by.end() || m.folded[w->second]) return std::nullopt;
    std::optional<std::size_t> pad, pool;
    if (ops[w->second].code == static_cast<int>(OpCode::pad)) {
        pad = w->second;
        const auto& pd = ops[*pad];
        if (pd.inputs.size() != 2 || pd.inputs[0] < 0 || pd.inputs[1] < 0 || !impl.is_const(pd.inputs[1]) ||
            sole_reader(m, pd.inputs[0]) != *pad)
            return std::nullopt;
        std::vector<std::int64_t> p;
        try {
            p = int_constant(impl.model.tensors()[static_cast<std::size_t>(pd.inputs[1])], impl.name);
        } catch (const ModelError&) {
            return std::nullopt;  // reported when the PAD itself is defined
        }
        if (p.size() != 8 || p[0] || p[1] || p[2] || p[3] || p[4] || p[5] || p[6] || p[7] < 0) return std::nullopt;
        const auto pw = m.written_by.find(pd.inputs[0]);
        if (pw == m.written_by.end() || m.folded[pw->second]) return std::nullopt;
        pool = pw->second;
    } else {
        pool = w->second;
    }
    const auto& mp = ops[*pool];
    if (mp.code != static_cast<int>(OpCode::max_pool_2d) || mp.inputs.empty() || mp.inputs[0] < 0 ||
        impl.is_const(mp.inputs[0]) || mp.outputs.size() != 1 || mp.options.activation != Activation::none ||
        mp.options.filter_h != 2 || mp.options.filter_w != 2 || mp.options.stride_h != 2 || mp.options.stride_w != 2)
        return std::nullopt;
    const auto& is = impl.shape(mp.inputs[0]);
    const auto& ps = impl.shape(mp.outputs[0]);
    // Even sizes: "same" and "valid" pad nothing, every window lies inside the map.
    if (is.size() != 4 || is[1] % 2 || is[2] % 2 || ps != std::vector<int>{is[0], is[1] / 2, is[2] / 2, is[3]} ||
        os[0] != is[0] || os[1] != ps[1] || os[2] != ps[2] || os[3] < is[3] || (!pad && os[3] != is[3]))
        return std::nullopt;
    return std::make_pair(*pool, pad);
}

}  // namespace

// Reads: the live operators. Marks: how many read each tensor, and the graph's outputs.
void Interpreter::Impl::count_readers(Marks& m) const {
    for (std::size_t i = 0; i < m.ops.size(); ++i)
        if (!m.folded[i])
            for (int t : m.ops[i].inputs)
                if (t >= 0) ++m.readers[t];
    m.graph_outputs = {model.outputs().begin(), model.outputs().end()};
}

// Reads: zero PADs of height and width whose only reader is a convolution. Marks: the PAD folded,
// the convolution reading its input with the padding as its own (the padded copy is never written).
void Interpreter::Impl::fold_pads(Marks& m) {
    auto& ops = m.ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto& op = ops[i];
        if (m.folded[i] || op.code != static_cast<int>(OpCode::pad) || op.inputs.size() != 2 || op.outputs.size() != 1)
            continue;
        const int in = op.inputs[0], out = op.outputs[0];
        if (in < 0 || out < 0 || op.inputs[1] < 0 || is_const(in) || !is_const(op.inputs[1]) || shape(in).size() != 4)
            continue;
        if (m.readers[out] != 1 || m.graph_outputs.count(out)) continue;
        std::vector<std::int64_t> p;
        try {
            p = int_constant(model.tensors()[static_cast<std::size_t>(op.inputs[1])], name);
        } catch (const ModelError&) {
            continue;  // reported when the PAD itself is defined
        }
        if (p.size() != 8 || p[0] || p[1] || p[6] || p[7]) continue;
        bool small = true;
        for (int k = 2; k < 6; ++k)
            small = small && p[static_cast<std::size_t>(k)] >= 0 && p[static_cast<std::size_t>(k)] <= 64;
        if (!small) continue;
        for (std::size_t j = i + 1; j < ops.size(); ++j) {
            if (m.folded[j] || std::find(ops[j].inputs.begin(), ops[j].inputs.end(), out) == ops[j].inputs.end())
                continue;
            auto& conv = ops[j];
            const bool is_conv = conv.code == static_cast<int>(OpCode::conv_2d) ||
                                 conv.code == static_cast<int>(OpCode::depthwise_conv_2d);
            if (is_conv && conv.inputs[0] == out && std::count(conv.inputs.begin(), conv.inputs.end(), out) == 1 &&
                !extra_padding.count(j)) {
                conv.inputs[0] = in;
                extra_padding[j] = {static_cast<int>(p[2]), static_cast<int>(p[3]), static_cast<int>(p[4]),
                                    static_cast<int>(p[5])};
                m.folded[i] = true;
            }
            break;
        }
    }
}

// Reads: ADDs of two same-shaped results, depthwise convolutions. Marks: them as our own kernels
// (XNNPACK runs such an add on one thread and a PRELU after it as a second pass), each with the
// per-channel PRELU that alone reads it.
void Interpreter::Impl::own_adds_and_depthwise(Marks& m) {
    for (std::size_t i = 0; i < m.ops.size(); ++i) {
        const auto& op = m.ops[i];
        if (m.folded[i] || op.outputs.size() != 1 || op.outputs[0] < 0) continue;
        if (odd_activation(op.options.activation)) continue;
        if (op.code == static_cast<int>(OpCode::add)) {
            if (!own_add_fits(*this, op)) continue;
            m.own_add[i] = true;
        } else if (op.code == static_cast<int>(OpCode::depthwise_conv_2d) && own_kernels) {
            const auto d = own_depthwise_shape(*this, i, op);
            if (!d) continue;
            m.own_dw[i] = true;
            m.dw_shape[i] = *d;
        } else {
            continue;
        }
        if (const int alpha = absorb_prelu(*this, m, i); alpha >= 0) m.add_slope[i] = alpha;
    }
}

// Reads: the live operators. Marks: which operator writes each tensor.
void Interpreter::Impl::note_writers(Marks& m) const {
    for (std::size_t i = 0; i < m.ops.size(); ++i)
        if (!m.folded[i])
            for (int t : m.ops[i].outputs) m.written_by[t] = i;
}

// Reads: our depthwise convolutions. Marks: the 1x1 convolution that alone reads one joining it,
// and the ADD that alone reads that (with the PRELU it took), and the 1x1 convolution expanding
// its input when only it reads that (rows then expanded band by band): the maps between them are
// never written out. The joined operators are folded; the depthwise one takes over their output.
void Interpreter::Impl::fuse_depthwise(Marks& m) {
    auto& ops = m.ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!m.own_dw[i] || !own_kernels) continue;
        const auto j = pointwise_after(*this, m, i);
        if (!j) continue;
        const auto& fs = shape(ops[*j].inputs[1]);
        const auto& ds = shape(ops[i].outputs[0]);
        const int e = ops[*j].outputs[0];
        std::optional<std::size_t> expand;
        bool via_prelu = false;
        std::optional<std::size_t> first;
        if (fuse_blocks && ExpandDepthwisePointwise::worthwhile(m.dw_shape.at(i), static_cast<std::size_t>(threads))) {
            expand = expand_before(*this, m, i, via_prelu);
            if (!expand) first = first_layer_before(*this, m, i);
        }
        if (!expand && !first &&
            !DepthwisePointwise::worthwhile(static_cast<std::size_t>(fs[0]), static_cast<std::size_t>(ds[2])))
            continue;
        Fused f;
        f.conv = *j;
        if (first) {
            m.folded[*first] = true;
            m.ic_shape[*first] = *input_conv_shape(*this, m, *first);
            f.first = first;
            ops[i].inputs[0] = ops[*first].inputs[0];
        }
        if (expand) {
            const int x = ops[i].inputs[0];
            const int alpha = via_prelu ? absorb_prelu(*this, m, *expand) : -1;  // takes over the PRELU's output, x
            if (!via_prelu || (alpha >= 0 && ops[*expand].outputs[0] == x)) {
                m.folded[*expand] = true;
                f.expand = expand;
                f.expand_slope = alpha;
                ops[i].inputs[0] = ops[*expand].inputs[0];
            }
        }
        // The residual must exist before the depthwise convolution runs.
        if (const auto k = sole_reader(m, e); k && m.own_add[*k]) {
            const auto& add = ops[*k];
            const int r = add.inputs[0] == e ? add.inputs[1] : add.inputs[0];
            const auto w = m.written_by.find(r);
            const bool before = w == m.written_by.end()
                                    ? std::find(model.inputs().begin(), model.inputs().end(), r) != model.inputs().end()
                                    : w->second < i;
            if (r != e && before) {
                f.add = *k;
                f.residual = r;
            }
        }
        m.folded[*j] = true;
        if (f.add) {
            m.folded[*f.add] = true;
            m.own_add[*f.add] = false;
            ops[i].outputs = ops[*f.add].outputs;
        } else {
            ops[i].outputs = ops[*j].outputs;
            if (const int alpha = absorb_prelu(*this, m, *j); alpha >= 0) {
                f.slope = alpha;
                ops[i].outputs = ops[*j].outputs;
            }
        }
        if (f.add && m.add_slope.count(*f.add)) f.slope = m.add_slope.at(*f.add);
        if (f.residual >= 0) {
            while (ops[i].inputs.size() < 3) ops[i].inputs.push_back(-1);
            ops[i].inputs.push_back(f.residual);
        }
        fused[i] = f;
    }
}

// Reads: our ADDs. Marks: a 2x2, stride-2 MAX_POOL (perhaps widened by a PAD of zero channels after
// it) that only the ADD reads folded into it: the pooled and padded maps are never written out.
void Interpreter::Impl::fuse_add_pools(Marks& m) {
    for (std::size_t i = 0; i < m.ops.size() && own_kernels; ++i) {
        if (m.folded[i] || !m.own_add[i]) continue;
        auto& add = m.ops[i];
        if (shape(add.outputs[0]).size() != 4) continue;
        for (std::size_t side = 0; side < 2; ++side) {
            const auto found = pool_into_add(*this, m, i, side);
            if (!found) continue;
            const auto [pool_op, pad] = *found;
            const int pooled = m.ops[pool_op].inputs[0];
            m.add_pool[i] = pooled;
            add.inputs[side] = pooled;
            m.folded[pool_op] = true;
            if (pad) m.folded[*pad] = true;
            break;
        }
    }
}

// Reads: 1x1 convolutions left. Marks: them as our own kernel, with the PRELU that alone reads them
// (measured on the hand, palm and pose models: ours is faster on all their 1x1 shapes but one,
// 56x56 pixels 24 -> 144 channels, where the two are within a few per cent).
void Interpreter::Impl::own_pointwise(Marks& m) {
    for (std::size_t i = 0; i < m.ops.size() && own_kernels; ++i) {
        const auto& op = m.ops[i];
        if (m.folded[i] || op.code != static_cast<int>(OpCode::conv_2d) || op.inputs.size() < 2 ||
            op.outputs.size() != 1 || op.inputs[0] < 0 || op.inputs[1] < 0 || op.outputs[0] < 0 ||
            is_const(op.inputs[0]) || !constants.count(op.inputs[1]) || extra_padding.count(i))
            continue;
        if (odd_activation(op.options.activation)) continue;
        if (op.options.stride_h != 1 || op.options.stride_w != 1) continue;
        const auto& is = shape(op.inputs[0]);
        const auto& fs = shape(op.inputs[1]);
        const auto& os = shape(op.outputs[0]);
        if (is.size() != 4 || fs.size() != 4 || fs[1] != 1 || fs[2] != 1 || fs[3] != is[3] ||
            os != std::vector<int>{is[0], is[1], is[2], fs[0]})
            continue;
        if (!bias_fits(*this, op, 2, fs[0])) continue;
        if (!PointwiseConv::supported_without_residual(static_cast<std::size_t>(fs[0]))) continue;
        m.own_pw[i] = true;
        if (const int alpha = absorb_prelu(*this, m, i); alpha >= 0) m.add_slope[i] = alpha;
    }
}

// Reads: our 1x1 convolutions and ADDs left. Marks: an ADD (with its PRELU) that alone reads such a
// convolution's result summed by it, as the kernel's residual sum: one step and one pass over the
// map fewer (the same sum, clamp and slope in the same order, so the same values).
void Interpreter::Impl::fuse_pointwise_adds(Marks& m) {
    auto& ops = m.ops;
    for (std::size_t i = 0; i < ops.size() && own_kernels; ++i) {
        if (!m.own_pw[i] || m.folded[i] || m.add_slope.count(i)) continue;
        if (!PointwiseConv::supported(static_cast<std::size_t>(shape(ops[i].inputs[1])[0]))) continue;
        const int e = ops[i].outputs[0];
        const auto k = sole_reader(m, e);
        if (!k || !m.own_add[*k] || m.folded[*k] || m.add_pool.count(*k)) continue;
        const auto& add = ops[*k];
        if (add.inputs.size() != 2 || add.outputs.size() != 1 || add.inputs[0] < 0 || add.inputs[1] < 0) continue;
        const int r = add.inputs[0] == e ? add.inputs[1] : add.inputs[0];
        if (r == e || shape(r) != shape(e) || is_const(r)) continue;
        // The residual must exist before the convolution runs.
        const auto w = m.written_by.find(r);
        const bool before = w == m.written_by.end()
                                ? std::find(model.inputs().begin(), model.inputs().end(), r) != model.inputs().end()
                                : w->second < i;
        if (!before) continue;
        m.folded[*k] = true;
        m.own_add[*k] = false;
        pointwise_add[i] = *k;
        ops[i].outputs = add.outputs;
        while (ops[i].inputs.size() < 3) ops[i].inputs.push_back(-1);
        ops[i].inputs.push_back(r);
    }
}

// Reads: convolutions of maps with few channels (a model's first layer). Marks: them as our own
// kernel, with the PRELU that alone reads them.
void Interpreter::Impl::own_input_convs(Marks& m) {
    for (std::size_t i = 0; i < m.ops.size() && own_kernels; ++i) {
        if (m.folded[i] || m.own_pw[i]) continue;
        const auto c = input_conv_shape(*this, m, i);
        if (!c) continue;
        m.own_ic[i] = true;
        m.ic_shape[i] = *c;
        if (const int alpha = absorb_prelu(*this, m, i); alpha >= 0) m.add_slope[i] = alpha;
    }
}

}  // namespace gestrel::nn
