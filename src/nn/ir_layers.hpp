/*
 * Works out tensor shapes and reorders data through tables of flat source positions in row-major
 * order. For broadcasting, broadcast settles the common shape and broadcast_index then maps an
 * operand onto it; transpose_index yields both the new shape and the table for a permutation.
 * gather_values applies either table to data of any element type. Constant data is computed in
 * double: numbers widens it and set_numbers narrows it back. LayerBuilder handles the one layer at
 * its index and works through references into the plan and model, so it must not outlive them.
 */
#pragma once
// Adding one model layer to the plan (ir_layers.cpp, ir_shape_layers.cpp, ir_window_layers.cpp):
// shapes inferred, constants folded, steps added; with the helpers on logical shapes and constant
// data those files share.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nn/ir_plan.hpp"

namespace gestrel::nn::ir_detail {

// Shapes align at their last axis and missing leading axes count as 1: {8,1,6} with {7,1} gives
// {8,7,6}. A clash such as 3 against 2 clears ok but still returns a shape, so test ok before
// using the result.
inline Shape broadcast(const Shape& a, const Shape& b, bool& ok) {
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
inline std::vector<std::uint32_t> broadcast_index(const Shape& from, const Shape& to) {
    // The rank of `from` must not exceed that of `to`, or the unsigned axis o wraps around.
    const std::size_t r = to.size();
    std::vector<std::int64_t> stride(r, 0);
    std::int64_t s = 1;
    for (std::size_t k = 0; k < from.size(); ++k) {
        const std::size_t d = from.size() - 1 - k;
        const std::size_t o = r - 1 - k;
        // Stride 0 makes a size-1 axis repeat its element. From {3,1} to {2,3,2} the strides are
        // {0,1,0}, giving 0,0,1,1,2,2 twice.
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
        // Counts like an odometer: the last axis moves fastest, and an axis that reaches its size
        // returns to 0 and carries into the one before.
        for (std::size_t k = r; k-- > 0;) {
            if (++pos[k] < to[k]) break;
            pos[k] = 0;
        }
    }
    return idx;
}

// Integers beyond 2^53 in magnitude may be rounded, because a double cannot hold them all exactly.
inline std::vector<double> numbers(const Value& v) {
    if (v.integer) return {v.i.begin(), v.i.end()};
    return {v.f.begin(), v.f.end()};
}

// Clears both lists, so just the one chosen by `integer` is filled. Integers are cut toward zero
// (2.7 becomes 2) and NaN becomes 0.
inline void set_numbers(Value& v, const std::vector<double>& x, bool integer) {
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

// Elements to skip per step along each axis: {2,3,4} gives {12,4,1}. An empty shape gives an empty
// list.
inline std::vector<std::size_t> row_strides(const Shape& s) {
    std::vector<std::size_t> st(s.size(), 1);
    for (std::size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * static_cast<std::size_t>(s[k]);
    return st;
}

// Source index of each output element of a transpose.
inline std::vector<std::uint32_t> transpose_index(const Shape& in, const std::vector<std::size_t>& perm, Shape& out) {
    // `out` is overwritten before `in` is read, so they must be different objects. With in {2,3}
    // and perm {1,0}, out is {3,2} and the indices are 0,3,1,4,2,5.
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

// The result is as long as idx, not src; entries must be below src.size(), as nothing checks them
// here.
template <class T>
std::vector<T> gather_values(const std::vector<T>& src, const std::vector<std::uint32_t>& idx) {
    std::vector<T> out(idx.size());
    for (std::size_t e = 0; e < idx.size(); ++e) out[e] = src[idx[e]];
    return out;
}

class LayerBuilder {
public:
    LayerBuilder(IrNetwork::Plan& plan, std::size_t index, const std::vector<std::vector<int>>* shapes,
                 std::size_t& rank);
    // Adds the layer: its values to `value_of[index]`, its steps to the plan.
    void add();

private:
    // Throws ModelError naming the layer, so callers need no return after it.
    [[noreturn]] void fail(const std::string& what) const { model.fail(l, what); }
    int in(std::size_t k) const;
    // A reference into a vector: it dangles once `values` reallocates, so fetch it again after
    // adding values.
    Value& val(int v) const { return values[static_cast<std::size_t>(v)]; }
    bool is_const(int v) const { return val(v).constant; }
    void need_inputs(std::size_t lo, std::size_t hi) const;
    std::vector<std::int64_t> const_ints(int v, const char* what) const;
    // Declared output shapes must match the inferred ones (unless inputs were reshaped).
    void check_shape(std::size_t port, const Shape& s) const;
    void make_const(Shape shape, std::vector<double> data, bool integer);
    void result(int v);
    std::size_t norm_axis(std::int64_t a, std::size_t r) const;
    int add_value(Value v) { return plan.add_value(std::move(v)); }
    int add_step(Step s, Shape shape, bool nhwc) { return plan.add_step(std::move(s), std::move(shape), nhwc); }
    int blob(std::vector<float> data) { return plan.blob(std::move(data)); }
    int logical(int v, const std::string& w) { return plan.logical(v, w); }
    int nhwc(int v, const std::string& w) { return plan.nhwc(v, w); }
    std::vector<std::size_t> physical(int v) const { return plan.physical(v); }

    // One function per kind of layer.
    void parameter();
    void constant();
    void convert();
    void shape_of();
    void arithmetic();
    bool fold_offset_into_scale(int x, int y, const Shape& out);
    bool fold_into_producer(int x, int y, const Shape& out);
    void relu();
    void softmax();
    void matmul();
    void convolution();
    void max_pool();
    void prior_box();
    void detection_output();
    void reshape();
    void transpose();
    void concat();
    void strided_slice();

    // Members are initialised in this order, whatever the constructor lists, so an initialiser may
    // use just the members above its own.
    IrNetwork::Plan& plan;
    const IrModel& model;
    std::vector<Value>& values;
    std::vector<Step>& steps;
    std::deque<std::vector<float>>& blobs;
    std::vector<std::vector<int>>& value_of;
    std::size_t& total;
    const bool own_kernels;
    const std::size_t index;
    const std::vector<std::vector<int>>* shapes;
    std::size_t& rank;
    const IrLayer& l;
    const std::string where;
    const std::string& t;
};

}  // namespace gestrel::nn::ir_detail
