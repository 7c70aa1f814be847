// Model layers that move values without computing new ones: reshapes, transposes, joins, slices.

#include <algorithm>
#include <limits>
#include <set>

#include "nn/ir_layers.hpp"

namespace gestrel::nn::ir_detail {

// Reshape, Squeeze, Unsqueeze: the same values under another shape.
void LayerBuilder::reshape() {
    // Only Squeeze may leave out its axes input, so it accepts one input; Reshape and Unsqueeze
    // need both.
    need_inputs(t == "Squeeze" ? 1 : 2, 2);
    const int x = in(0);
    const Shape xs = val(x).shape;
    Shape out;
    if (t == "Reshape") {
        const auto pattern = const_ints(in(1), "the target shape");
        // With this flag a 0 in the pattern copies the input dimension at the same position;
        // without it a 0 is a real dimension of size zero.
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
                // A 1 holds the place of the inferred dimension and `known` leaves it out. For an
                // input [2,3,4] and the pattern [0,-1] with special_zero, `known` ends at 2 and
                // the place is filled with 24 / 2 = 12.
                out.push_back(1);
                continue;
            }
            if (d < 0) fail("the target shape has a negative dimension");
            out.push_back(d);
            // Tested before multiplying, so the product below cannot overflow 64 bits however
            // large the pattern's numbers are. A zero dimension skips the test because it would be
            // the divisor.
            if (d > 0 && known > kMaxElements / d + 1) fail("target shape too large");
            known *= d;
        }
        const auto n = count_of(xs);
        if (infer >= 0) {
            // The zero test has to come first, since it keeps the remainder from dividing by zero.
            // A pattern with both a zero dimension and a -1 is therefore refused.
            if (known == 0 || n % known != 0)
                fail("the target shape does not divide the input of " + std::to_string(n) + " values");
            out[static_cast<std::size_t>(infer)] = n / known;
        }
        // Without a -1 in the pattern this is the one place where the target is compared with the
        // number of input values.
        if (count_of(out) != n)
            fail("the target shape " + shape_text(out) + " holds a different number of values than the input " +
                 shape_text(xs));
    } else if (t == "Squeeze") {
        // An empty set means that no axes were named, and then each dimension of size 1 goes:
        // [1,3,1,5] becomes [3,5]. With axes {0} the same input becomes [3,1,5], and naming an
        // axis of another size is an error.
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
        // Unsqueeze axes are positions in the result, so they are normalized against the output
        // rank. Input [3,5] with axes 0 and 3 has r = 4 and becomes [1,3,5,1].
        const std::size_t r = xs.size() + a.size();
        std::set<std::size_t> axes;
        for (auto x2 : a)
            if (!axes.insert(norm_axis(x2, r)).second) fail("repeated axis");
        std::size_t src = 0;
        // `src` moves on only at positions that are not new. The refusal of repeated axes above
        // leaves exactly xs.size() such positions, which keeps `src` inside the input shape.
        for (std::size_t k = 0; k < r; ++k) out.push_back(axes.count(k) ? 1 : xs[src++]);
    }
    // Constants need no step at run time: the numbers are stored again under the new shape and
    // keep their integer or float type.
    if (is_const(x)) {
        make_const(out, numbers(val(x)), val(x).integer);
        return;
    }
    check_shape(0, out);
    Step st;
    st.where = where;
    st.kind = Kind::copy;
    // A copy keeps the order of the values in memory, so an NHWC map has to go back to model order
    // first; otherwise the new shape would be laid over values in the wrong sequence.
    st.in = {logical(x, where)};
    if (out.size() > XNN_MAX_TENSOR_DIMS) fail("too many dimensions");
    value_of[index] = {add_step(std::move(st), out, false)};
}

// A transpose: folded for constants, a gather otherwise.
void LayerBuilder::transpose() {
    need_inputs(2, 2);
    const int x = in(0);
    // Copied rather than referenced, because logical() and add_step() append to `values` and can
    // move its elements.
    const Shape xs = val(x).shape;
    auto p = const_ints(in(1), "the permutation");
    std::vector<std::size_t> perm;
    // An empty permutation reverses the axes, so rank 3 gives 2, 1, 0.
    if (p.empty())
        for (std::size_t k = xs.size(); k-- > 0;) perm.push_back(k);
    for (auto a : p) perm.push_back(norm_axis(a, xs.size()));
    // Once sorted, a valid permutation reads 0, 1, 2 and so on up to the input rank; a repeated
    // axis or a wrong length breaks that sequence.
    std::vector<std::size_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != k || sorted.size() != xs.size()) fail("the permutation does not match the input rank");
    Shape out;
    // The index gives the source position of each output value in model order. It serves both ways
    // out: applied at once to a constant, or kept in the step for run_step.
    auto idx = transpose_index(xs, perm, out);
    if (is_const(x)) {
        const auto d = numbers(val(x));
        make_const(out, gather_values(d, idx), val(x).integer);
        return;
    }
    check_shape(0, out);
    Step st;
    st.where = where;
    // An NHWC map of logical shape [1,3,4,5] already lies in memory as [1,4,5,3], which is what
    // this permutation asks for. The step takes `x` itself, not logical(x), which would convert
    // the layout only to have it turned back. The result is marked as not NHWC because its own
    // shape now matches its storage.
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
}

// A join along one axis: folded for constants, a step otherwise.
void LayerBuilder::concat() {
    if (l.sources.empty()) fail("needs inputs");
    const Shape s0 = val(in(0)).shape;
    const std::size_t axis = norm_axis(model.integer(l, "axis", 0, -64, 64), s0.size());
    Shape out = s0;
    // Starts at zero because the loop below adds the size of each input, the first included.
    out[axis] = 0;
    bool all_const = true, all_nhwc = true;
    for (std::size_t k = 0; k < l.sources.size(); ++k) {
        const auto& s = val(in(k)).shape;
        if (s.size() != s0.size()) fail("inputs differ in rank");
        for (std::size_t d = 0; d < s.size(); ++d)
            if (d != axis && s[d] != s0[d]) fail("input shapes differ outside the axis");
        out[axis] += s[axis];
        all_const = all_const && is_const(in(k));
        // One constant or one map in model order is enough to put the whole join in model order.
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
        // Takes one chunk from each part per outer position. Joining [2,3] and [2,1] on axis 1
        // gives outer = 2 with chunks of 3 and 1, so the result reads a0 a1 a2 b0 a3 a4 a5 b1.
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
    // Finds where the logical axis sits in NHWC storage: channels move from 1 to 3, height from 2
    // to 1 and width from 3 to 2.
    const std::size_t paxis = as_nhwc ? std::vector<std::size_t>{0, 3, 1, 2}[axis] : axis;
    for (std::size_t k = 0; k < l.sources.size(); ++k) {
        int v = in(k);
        // The concat kernel copies floats, while integer constants keep their values in `i`.
        if (is_const(v) && val(v).integer) fail("integer constants cannot join computed values");
        if (!is_const(v)) v = as_nhwc ? v : logical(v, where);
        st.in.push_back(v);
    }
    // The axes before the joined one are equal in all inputs, so the first input can set `outer`
    // for the rest.
    const auto first = as_nhwc ? physical(st.in[0]) : std::vector<std::size_t>(s0.begin(), s0.end());
    for (std::size_t a = 0; a < paxis; ++a) st.outer *= first[a];
    // A chunk is what one input adds per outer position. Maps [1,2,4,4] and [1,3,4,4] joined on
    // channels give outer = 16 with chunks 2 and 3 in NHWC, but outer = 1 with chunks 32 and 48 in
    // model order.
    for (int v : st.in) {
        const auto ps = is_const(v) ? std::vector<std::size_t>(val(v).shape.begin(), val(v).shape.end()) : physical(v);
        std::size_t inner = 1;
        for (std::size_t a = paxis; a < ps.size(); ++a) inner *= ps[a];
        st.chunk.push_back(inner);
    }
    value_of[index] = {add_step(std::move(st), out, as_nhwc)};
}

// A strided slice: folded for constants, a gather otherwise.
void LayerBuilder::strided_slice() {
    need_inputs(3, 4);
    const int x = in(0);
    const Shape xs = val(x).shape;
    const auto begin = const_ints(in(1), "begin");
    const auto end = const_ints(in(2), "end");
    std::vector<std::int64_t> stride(begin.size(), 1);
    if (l.sources.size() == 4) stride = const_ints(in(3), "strides");
    if (end.size() != begin.size() || stride.size() != begin.size()) fail("begin, end and strides differ in length");
    // An attribute of only blanks and commas counts as an empty mask. Resizing fills missing
    // entries with 0, so each mask can be indexed by any slice entry.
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
    // Counts the entries that use up an input axis, which must be known before the ellipsis can be
    // sized. An ellipsis bit wins over a new-axis bit, here and in the loop below.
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
            // The ellipsis takes the axes no other entry claims: with rank 4 and two real entries
            // it covers two. The check on `real` above keeps this unsigned subtraction from
            // wrapping.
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
        // The lowest 64-bit value is refused because the count below negates the stride, which
        // would overflow.
        if (s == 0 || s == std::numeric_limits<std::int64_t>::min()) fail("a stride is zero or out of range");
        // A shrunk axis keeps a single index and vanishes from the result, so it adds to the base
        // offset instead of `dims`. Its end value plays no part.
        if (sm[k]) {
            auto b = begin[k] < 0 ? begin[k] + dim : begin[k];
            if (b < 0 || b >= dim) fail("shrunk index out of range");
            fixed.push_back({ax, b});
            ++ax;
            continue;
        }
        std::int64_t b = begin[k], e = end[k];
        // Going backwards, the end may be -1, one place before the first element; a lower bound of
        // 0 would make index 0 unreachable.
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
        // The distance divided by the stride, rounded up. With size 10, begin 1, end 8 and stride
        // 3 this is (7 - 1) / 3 + 1 = 3, picking 1, 4, 7. With size 5, begin -1, a masked end and
        // stride -2, b = 4 and e = -1 give 3, picking 4, 2, 0.
        const std::int64_t n = s > 0 ? (e > b ? (e - b - 1) / s + 1 : 0) : (b > e ? (b - e - 1) / -s + 1 : 0);
        dims.push_back({static_cast<int>(ax), b, s, n});
        ++ax;
    }
    // Axes beyond the last slice entry are kept whole.
    for (; ax < xs.size(); ++ax) dims.push_back({static_cast<int>(ax), 0, 1, xs[ax]});
    Shape out;
    for (const auto& d : dims) out.push_back(d.count);
    const auto n = count_of(out);
    // Checked before the index is allocated, since its length is this count.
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
        // Counts up like an odometer: the last dimension moves fastest, and one that reaches its
        // size returns to 0 and carries to the left.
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
    // Only computed values are refused here; an empty slice of a constant has already been folded
    // above.
    if (n == 0) fail("empty slice");
    Step st;
    st.where = where;
    st.kind = Kind::gather;
    st.in = {logical(x, where)};
    st.index = std::move(idx);
    value_of[index] = {add_step(std::move(st), out, false)};
}

}  // namespace gestrel::nn::ir_detail
