// IR operations, each in a small model written here, against results worked out by plain loops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include "nn/ir_builder.hpp"

namespace gestrel::nn::test {
namespace {

using Map = std::map<std::string, std::string>;

// The generator is seeded by the caller, so a failing case gives the same values on the next run.
// Callers give inputs and weights different seeds; with the same seed one would be a prefix of the
// other. Values lie in [lo, hi).
std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// The int64 start value sets the type the product is accumulated in; a plain 1 would multiply in
// int. Empty dims give 1, the size of a scalar.
std::size_t count(const Dims& d) {
    return static_cast<std::size_t>(std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>()));
}

// Loads a fresh network from the builder, fills its inputs and runs it once. Inputs go in the
// order the parameters were added, and results come back in the order of the b.result calls, which
// is how the tests index them. The outputs are copied into vectors because the network, which
// holds the buffers, is destroyed on return.
std::vector<std::vector<float>> run(const IrBuilder& b, const std::vector<std::vector<float>>& inputs,
                                    int threads = 1) {
    auto net = b.load(threads);
    EXPECT_EQ(net->inputs().size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        EXPECT_EQ(net->input_size(k), inputs[k].size());
        std::copy(inputs[k].begin(), inputs[k].end(), net->input(k));
    }
    net->run();
    std::vector<std::vector<float>> out;
    for (std::size_t k = 0; k < net->outputs().size(); ++k)
        out.emplace_back(net->output(k), net->output(k) + net->output_size(k));
    return out;
}

// The tolerance is absolute for expected values up to 1 in size and relative above: with 1e-4, a
// wanted 0.01 may be off by 1e-4 and a wanted 50 by 5e-3. ASSERT leaves just this helper at the
// first mismatch, so the calling test carries on with its next case.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-4f) {
    // The lengths are compared first because the loop indexes both vectors by the size of one.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << "at " << i;
}

// Plain NCHW convolution; pads are (top, left, bottom, right).
std::vector<float> conv_ref(const std::vector<float>& x, const Dims& xs, const std::vector<float>& w, const Dims& ws,
                            int sh, int sw, int dh, int dw, int pt, int pl, int pb, int pr, Dims& out) {
    // Weights are laid out output channels, input channels, kernel height, kernel width. ws[1] is
    // not read, so it has to equal the input's channel count.
    const auto N = xs[0], C = xs[1], H = xs[2], W = xs[3], O = ws[0], KH = ws[2], KW = ws[3];
    // A dilated kernel spans (K - 1) * d + 1 positions, and the integer division drops a last step
    // that does not fit. In the "explicit" case below, the height gives (7 + 1 + 1 - 3) / 2 + 1 =
    // 4 and the width, with dilation 2, (6 + 0 + 2 - 5) / 1 + 1 = 4.
    const auto OH = (H + pt + pb - ((KH - 1) * dh + 1)) / sh + 1, OW = (W + pl + pr - ((KW - 1) * dw + 1)) / sw + 1;
    // The shape is handed back as well because callers declare it as the layer's output shape, and
    // loading refuses a declared shape that differs from the inferred one. So the network's own
    // size calculation is tested against this formula too.
    out = {N, O, OH, OW};
    std::vector<float> y(count(out), 0.0f);
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t o = 0; o < O; ++o)
            for (std::int64_t oy = 0; oy < OH; ++oy)
                for (std::int64_t ox = 0; ox < OW; ++ox) {
                    // Summing in double keeps the reference's rounding error far below the
                    // tolerance of expect_near.
                    double s = 0;
                    for (std::int64_t c = 0; c < C; ++c)
                        for (std::int64_t ky = 0; ky < KH; ++ky)
                            for (std::int64_t kx = 0; kx < KW; ++kx) {
                                // Signed arithmetic matters here: with a top padding of 1, the
                                // first output row and first kernel row give iy = -1, which the
                                // check below must see as negative.
                                const auto iy = oy * sh - pt + ky * dh, ix = ox * sw - pl + kx * dw;
                                // Skipping a position outside the input is the same as multiplying
                                // the weight by zero padding.
                                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                                s += double(x[static_cast<std::size_t>(((n * C + c) * H + iy) * W + ix)]) *
                                     w[static_cast<std::size_t>(((o * C + c) * KH + ky) * KW + kx)];
                            }
                    y[static_cast<std::size_t>(((n * O + o) * OH + oy) * OW + ox)] = static_cast<float>(s);
                }
    return y;
}

// The reference is computed from the numeric pads in the table, while the network gets the
// auto_pad mode as well. A mode that resolves to other pads than those listed therefore fails on
// values or on shape.
TEST(IrOperatorsTest, ConvolutionPaddingStrideDilation) {
    struct Case {
        const char* name;
        Dims in, weights;
        int sh, sw, dh, dw;
        std::string auto_pad;
        int pt, pl, pb, pr;  // explicit pads, or those auto_pad must produce
    };
    // For same_upper, height 6 with kernel 4 and stride 2 needs ceil(6 / 2) = 3 outputs, so (3 -
    // 1) * 2 + 4 - 6 = 2 rows of padding, split 1 and 1. For same_lower, size 6 with kernel 2 and
    // stride 1 needs a total of 1, and the odd one goes to the beginning, hence 1, 1, 0, 0. In the
    // valid case the last input column is left unread: kernel width 2 at stride 2 covers columns 0
    // to 3 of 5.
    const Case cases[] = {
        {"explicit", {1, 3, 7, 6}, {4, 3, 3, 3}, 2, 1, 1, 2, "explicit", 1, 0, 1, 2},
        {"valid", {1, 2, 5, 5}, {3, 2, 3, 2}, 1, 2, 1, 1, "valid", 0, 0, 0, 0},
        {"same_upper", {1, 2, 6, 5}, {2, 2, 4, 3}, 2, 2, 1, 1, "same_upper", 1, 1, 1, 1},
        {"same_lower", {1, 2, 6, 6}, {2, 2, 2, 2}, 1, 1, 1, 1, "same_lower", 1, 1, 0, 0},
        {"1x1 batch 2", {2, 5, 3, 4}, {6, 5, 1, 1}, 1, 1, 1, 1, "explicit", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = random_values(count(c.in), 1);
        const auto w = random_values(count(c.weights), 2);
        Dims out;
        // Has to come before the model is built, since it fills `out`, which the Convolution layer
        // declares as its shape.
        const auto want = conv_ref(x, c.in, w, c.weights, c.sh, c.sw, c.dh, c.dw, c.pt, c.pl, c.pb, c.pr, out);
        IrBuilder b;
        const auto in = b.parameter("x", c.in);
        const auto wt = b.constant(c.weights, w);
        const auto y = b.op("Convolution", {in, wt},
                            {{"strides", std::to_string(c.sh) + "," + std::to_string(c.sw)},
                             {"dilations", std::to_string(c.dh) + "," + std::to_string(c.dw)},
                             {"pads_begin", std::to_string(c.pt) + "," + std::to_string(c.pl)},
                             {"pads_end", std::to_string(c.pb) + "," + std::to_string(c.pr)},
                             {"auto_pad", c.auto_pad}},
                            out);
        b.result(y, "y");
        // One reference serves both thread counts, so splitting the work must not change the
        // result beyond the tolerance.
        for (int threads : {1, 3}) expect_near(run(b, {x}, threads)[0], want);
    }
}

// Bias, scale and ReLU after a convolution fold into it; each must keep its meaning.
TEST(IrOperatorsTest, ConvolutionWithFoldedBiasScaleAndRelu) {
    const Dims xs = {1, 2, 5, 5}, ws = {3, 2, 3, 3};
    const auto x = random_values(count(xs), 3);
    // Multiples of 1/64 below 1: exact as halves, the form these weights are stored in.
    auto w = random_values(count(ws), 4);
    // A half has 11 significant bits and k/64 with |k| up to 64 needs at most 7, so storing these
    // weights as halves loses nothing and the reference can use the same numbers.
    for (auto& v : w) v = std::round(v * 64.0f) / 64.0f;
    // The values differ per channel so that a mix-up of channels or of the order of steps shows.
    // Channel 1 becomes (v - 0.25) * -1 - 0.2 = 0.05 - v, so its ReLU passes the values of v below
    // 0.05; channel 0 becomes 2v + 1.1.
    const std::vector<float> bias = {0.5f, -0.25f, 1.0f}, scale = {2.0f, -1.0f, 0.5f}, shift = {-0.1f, 0.2f, 0.3f};
    Dims out;
    auto want = conv_ref(x, xs, w, ws, 1, 1, 1, 1, 1, 1, 1, 1, out);
    // A 3x3 kernel with padding 1 and stride 1 keeps the 5x5 map, giving 25 values per channel.
    const std::size_t hw = 25;
    for (std::size_t o = 0; o < 3; ++o)
        for (std::size_t p = 0; p < hw; ++p) {
            float& v = want[o * hw + p];
            // The same order as the layers below: add, multiply, subtract, then clamp. Clamping
            // any earlier would change channel 1, whose scale is negative.
            v = std::max(((v + bias[o]) * scale[o]) - shift[o], 0.0f);
        }
    IrBuilder b;
    const auto in = b.parameter("x", xs);
    const Map conv = {
        {"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "1,1"}, {"pads_end", "1,1"}, {"auto_pad", "explicit"}};
    // The third argument asks for the weights to be stored as halves, so this path also covers
    // their conversion on loading.
    auto y = b.op("Convolution", {in, b.constant(ws, w, true)}, conv, out);
    y = b.op("Add", {y, b.constant({1, 3, 1, 1}, bias)}, {{"auto_broadcast", "numpy"}}, out);
    // The constant comes first and has rank 3. Broadcasting aligns shapes from the right, so
    // {3,1,1} still means one factor per channel, and the fold must recognise the constant on
    // either side.
    y = b.op("Multiply", {b.constant({3, 1, 1}, scale), y}, {{"auto_broadcast", "numpy"}}, out);
    // Here the operand order counts: the constant is taken away from the map, so as a bias it
    // enters with its sign turned.
    y = b.op("Subtract", {y, b.constant({1, 3, 1, 1}, shift)}, {{"auto_broadcast", "numpy"}}, out);
    y = b.op("ReLU", {y}, {}, out);
    b.result(y, "y");
    expect_near(run(b, {x})[0], want);
}

// A per-channel scale then offset after a ReLU (a batch normalisation the convolution cannot take)
// runs as one pass; a scaled value that a second layer also reads keeps both steps.
TEST(IrOperatorsTest, ScaleThenOffsetAfterReluMatches) {
    const Dims xs = {1, 3, 6, 5}, ws = {4, 3, 3, 3};
    const auto x = random_values(count(xs), 5);
    auto w = random_values(count(ws), 6);
    // The negative scale is what keeps these steps behind the ReLU. For v = 2 on channel 1 the
    // model gives max(2, 0) * -1 = -2, whereas scaling before the clamp would give max(-2, 0) = 0.
    const std::vector<float> scale = {2.0f, -1.0f, 0.5f, 0.25f}, shift = {-0.1f, 0.2f, 0.3f, -0.4f};
    Dims out;
    const auto conv = conv_ref(x, xs, w, ws, 1, 1, 1, 1, 1, 1, 1, 1, out);
    const std::size_t hw = static_cast<std::size_t>(out[2] * out[3]);
    // The scaled value is kept apart from the shifted one because the second output is built from
    // it without the offset.
    std::vector<float> scaled(conv.size()), want(conv.size()), want_twice(conv.size());
    for (std::size_t o = 0; o < 4; ++o)
        for (std::size_t p = 0; p < hw; ++p) {
            const std::size_t i = o * hw + p;
            scaled[i] = std::max(conv[i], 0.0f) * scale[o];
            want[i] = scaled[i] + shift[o];
            want_twice[i] = scaled[i] + scaled[i];
        }
    // The same graph is built twice; the second time the scaled map has further readers beside the
    // offset step.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "scaled value read twice" : "scale read once");
        IrBuilder b;
        const auto in = b.parameter("x", xs);
        const Map c = {{"strides", "1,1"},
                       {"dilations", "1,1"},
                       {"pads_begin", "1,1"},
                       {"pads_end", "1,1"},
                       {"auto_pad", "explicit"}};
        auto y = b.op("Convolution", {in, b.constant(ws, w)}, c, out);
        y = b.op("ReLU", {y}, {}, out);
        const auto m = b.op("Multiply", {y, b.constant({1, 4, 1, 1}, scale)}, {{"auto_broadcast", "numpy"}}, out);
        // The constant is the left operand and has rank 3, so the pairing of scale and offset must
        // be found in this form as well.
        const auto a = b.op("Add", {b.constant({4, 1, 1}, shift), m}, {{"auto_broadcast", "numpy"}}, out);
        b.result(a, "y");
        // Both operands are the scaled map itself. If the scale and offset were merged regardless,
        // this sum would come out as 2 * (scaled + shift) instead of 2 * scaled.
        if (shared) b.result(b.op("Add", {m, m}, {{"auto_broadcast", "numpy"}}, out), "twice");
        for (int threads : {1, 3}) {
            const auto got = run(b, {x}, threads);
            expect_near(got[0], want);
            if (shared) expect_near(got[1], want_twice);
        }
        // Correct values alone do not show whether the two steps were merged, so a separate load
        // with profiling turned on lists the planned steps. It is read without a run. rfind with
        // position 0 tests for a prefix, and the merged step is the one whose name starts with
        // "affine".
        const auto steps = b.load(1, true)->profile();
        const auto affine = std::count_if(steps.begin(), steps.end(),
                                          [](const StepProfile& st) { return st.what.rfind("affine", 0) == 0; });
        EXPECT_EQ(affine, shared ? 0 : 1);
    }
}

// Convolutions joined along channels write their channels into the joined map (a 1x1 and a 3x3
// part, ReLU folded in); when a part is also a model output the join copies as before.
TEST(IrOperatorsTest, ChannelJoinOfConvolutionsWrittenInPlace) {
    // The 1x1 part without padding and the 3x3 part with padding 1 both keep the 5x6 map, which
    // the join needs: 3 + 5 channels make the 8 declared for it.
    const Dims xs = {1, 4, 5, 6}, w1s = {3, 4, 1, 1}, w3s = {5, 4, 3, 3};
    const auto x = random_values(count(xs), 7);
    const auto w1 = random_values(count(w1s), 8), w3 = random_values(count(w3s), 9);
    Dims o1, o3;
    auto c1 = conv_ref(x, xs, w1, w1s, 1, 1, 1, 1, 0, 0, 0, 0, o1);
    auto c3 = conv_ref(x, xs, w3, w3s, 1, 1, 1, 1, 1, 1, 1, 1, o3);
    // Just the first part is clamped here. The second keeps its negative values until the ReLU
    // after the join, so the two parts enter the join in different states.
    for (auto& v : c1) v = std::max(v, 0.0f);
    std::vector<float> want = c1;  // NCHW: the 1x1 part's channels, then the 3x3 part's
    // Appending one part after the other equals a join along channels because the batch size is 1;
    // with a larger batch the parts would alternate per batch item.
    want.insert(want.end(), c3.begin(), c3.end());
    const Dims joined = {1, 8, 5, 6};
    for (const bool part_is_output : {false, true}) {
        SCOPED_TRACE(part_is_output ? "a part is also an output" : "parts read by the join alone");
        IrBuilder b;
        const auto in = b.parameter("x", xs);
        const Map k1 = {{"strides", "1,1"},
                        {"dilations", "1,1"},
                        {"pads_begin", "0,0"},
                        {"pads_end", "0,0"},
                        {"auto_pad", "explicit"}};
        const Map k3 = {{"strides", "1,1"},
                        {"dilations", "1,1"},
                        {"pads_begin", "1,1"},
                        {"pads_end", "1,1"},
                        {"auto_pad", "explicit"}};
        auto a = b.op("Convolution", {in, b.constant(w1s, w1)}, k1, o1);
        a = b.op("ReLU", {a}, {}, o1);
        const auto c = b.op("Convolution", {in, b.constant(w3s, w3)}, k3, o3);
        const auto j = b.op("Concat", {a, c}, {{"axis", "1"}}, joined);
        // The ReLU after the join clamps the 3x3 part and leaves the 1x1 part unchanged, since
        // clamping twice equals clamping once.
        b.result(b.op("ReLU", {j}, {}, joined), "y");
        // The raw 3x3 result becomes a second output, so its negative values have to survive the
        // ReLU that follows the join. The comparison with the unclamped c3 below checks that.
        if (part_is_output) b.result(c, "part");
        // A copy, because `want` is used again in the second round of the outer loop.
        std::vector<float> want_relu = want;
        for (auto& v : want_relu) v = std::max(v, 0.0f);
        for (int threads : {1, 3}) {
            const auto got = run(b, {x}, threads);
            expect_near(got[0], want_relu);
            if (part_is_output) expect_near(got[1], c3);
        }
        // As with the affine step above, the plan is inspected because both ways of joining give
        // equal values. A step named "join" is expected once when the join is the parts' sole
        // reader, and not at all when one part is also an output.
        const auto steps = b.load(1, true)->profile();
        const auto joins = std::count_if(steps.begin(), steps.end(),
                                         [](const StepProfile& st) { return st.what.rfind("join", 0) == 0; });
        EXPECT_EQ(joins, part_is_output ? 0 : 1);
    }
}

// A value read twice (convolution output also feeding a second branch) must not lose the bias fold.
TEST(IrOperatorsTest, SharedConvolutionOutputIsNotFolded) {
    // With a 1x1 weight of 2 and an offset of 10, the input 3 must give 6 on "conv" and 16 on
    // "plus". Folding the offset into the convolution without keeping its plain result would make
    // "conv" read 16 as well.
    const Dims xs = {1, 1, 3, 3}, ws = {1, 1, 1, 1};
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    IrBuilder b;
    const auto in = b.parameter("x", xs);
    const Map conv = {
        {"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}, {"auto_pad", "explicit"}};
    const auto c = b.op("Convolution", {in, b.constant(ws, {2.0f})}, conv, {1, 1, 3, 3});
    const auto plus = b.op("Add", {c, b.constant({1, 1, 1, 1}, {10.0f})}, {}, {1, 1, 3, 3});
    // The order of these two calls decides that out[0] is the sum and out[1] the plain
    // convolution.
    b.result(plus, "plus");
    b.result(c, "conv");
    const auto out = run(b, {x});
    std::vector<float> want_plus, want_conv;
    for (float v : x) {
        want_conv.push_back(2 * v);
        want_plus.push_back(2 * v + 10);
    }
    expect_near(out[0], want_plus);
    expect_near(out[1], want_conv);
}

// Compares the network with a loop over the real input values in each window. The expected output
// size is written out by hand per case, so a wrong rounding shows up as a shape that differs from
// the declared one.
TEST(IrOperatorsTest, MaxPoolRoundingAndPadding) {
    struct Case {
        const char* name;
        Dims in;
        int k, s;
        int pb, pe;
        std::string rounding;
        std::int64_t out;
    };
    // Size 6 with kernel 3 and stride 2 gives (6 - 3) / 2 = 1.5 steps: ceil makes 3 outputs, the
    // last window covering rows 4 and 5 alone, and floor makes 2. Size 5 with padding 1 on both
    // sides gives (5 + 2 - 3) / 2 + 1 = 3, and size 7 with padding 1 at the beginning gives (7 + 1
    // - 2) / 2 + 1 = 4.
    const Case cases[] = {
        {"ceil adds a partial window", {1, 2, 6, 6}, 3, 2, 0, 0, "ceil", 3},
        {"floor drops it", {1, 2, 6, 6}, 3, 2, 0, 0, "floor", 2},
        {"explicit padding never wins", {1, 3, 5, 5}, 3, 2, 1, 1, "floor", 3},
        {"ceil with padding", {1, 1, 7, 7}, 2, 2, 1, 0, "ceil", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All values negative: a padding value of zero would show up as a maximum.
        const auto x = random_values(count(c.in), 5, -5.0f, -1.0f);
        const auto H = c.in[2], W = c.in[3];
        // One number serves for height and width because the inputs, kernels, strides and pads in
        // the table are square.
        Dims out = {c.in[0], c.in[1], c.out, c.out};
        std::vector<float> want;
        for (std::int64_t n = 0; n < c.in[0] * c.in[1]; ++n)
            for (std::int64_t oy = 0; oy < c.out; ++oy)
                for (std::int64_t ox = 0; ox < c.out; ++ox) {
                    // In these cases each window covers at least one input value, so the infinity
                    // does not reach the expected result.
                    float m = -INFINITY;
                    for (int ky = 0; ky < c.k; ++ky)
                        for (int kx = 0; kx < c.k; ++kx) {
                            // Output positions are shifted back by the leading padding, so with pb
                            // = 1 the first window starts at -1 and its first row and column are
                            // ignored.
                            const auto iy = oy * c.s - c.pb + ky, ix = ox * c.s - c.pb + kx;
                            if (iy >= 0 && iy < H && ix >= 0 && ix < W)
                                m = std::max(m, x[static_cast<std::size_t>((n * H + iy) * W + ix)]);
                        }
                    want.push_back(m);
                }
        IrBuilder b;
        const auto in = b.parameter("x", c.in);
        const auto p = std::to_string(c.pb) + "," + std::to_string(c.pb);
        // MaxPool in opset8 has two outputs, the values and their indices, so two shapes are
        // declared. The model uses the first one.
        const auto y = b.layer("MaxPool", {in},
                               {{"kernel", std::to_string(c.k) + "," + std::to_string(c.k)},
                                {"strides", std::to_string(c.s) + "," + std::to_string(c.s)},
                                {"pads_begin", p},
                                {"pads_end", std::to_string(c.pe) + "," + std::to_string(c.pe)},
                                {"rounding_type", c.rounding},
                                {"auto_pad", "explicit"}},
                               {out, out}, "opset8");
        b.result(y[0], "y");
        expect_near(run(b, {x})[0], want);
    }
}

TEST(IrOperatorsTest, ElementwiseBroadcasting) {
    // The two flags choose which operand is stored in the model and which is fed at run time; at
    // least one is fed in each case.
    struct Case {
        const char* type;
        Dims a, b;
        bool b_constant, a_constant;
    };
    // The Subtract with a constant on the left checks that c - x is not computed as x - c. The
    // {4,1} with {1,5} case stretches both operands at once, to {4,5}.
    const Case cases[] = {
        {"Add", {1, 3, 4, 5}, {1, 3, 1, 1}, true, false},
        {"Multiply", {2, 3}, {3}, true, false},
        {"Subtract", {1, 3, 4, 5}, {1, 3, 4, 5}, false, false},
        {"Subtract", {1, 1, 2, 3}, {2, 1, 1, 1}, false, true},
        {"Add", {4, 1}, {1, 5}, false, false},
        {"Multiply", {1, 2, 3, 4}, {4}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + IrBuilder::join(c.a) + " with " + IrBuilder::join(c.b));
        // The result has the longer rank and shapes are aligned from the right, with 1 standing in
        // for missing leading axes. For {2,3} with {3}, axis 0 pairs 2 with 1 and axis 1 pairs 3
        // with 3, giving {2,3}.
        Dims out(std::max(c.a.size(), c.b.size()));
        for (std::size_t k = 0; k < out.size(); ++k) {
            const auto da = k + c.a.size() >= out.size() ? c.a[k + c.a.size() - out.size()] : 1;
            const auto db = k + c.b.size() >= out.size() ? c.b[k + c.b.size() - out.size()] : 1;
            // Taking the larger size is enough because the paired sizes in the table are equal or
            // one of them is 1.
            out[k] = std::max(da, db);
        }
        const auto av = random_values(count(c.a), 6), bv = random_values(count(c.b), 7);
        // Broadcast by coordinates.
        std::vector<float> want(count(out));
        // Splits the flat output index into coordinates from the last axis to the first, and
        // builds an index into each operand with that operand's own strides. For {4,1} with {1,5},
        // e = 7 has column 2 and row 1, so it reads a[1] and b[2].
        for (std::size_t e = 0; e < want.size(); ++e) {
            std::size_t rest = e, ia = 0, ib = 0, sa = 1, sb = 1;
            for (std::size_t k = out.size(); k-- > 0;) {
                const auto pos = rest % static_cast<std::size_t>(out[k]);
                rest /= static_cast<std::size_t>(out[k]);
                if (k + c.a.size() >= out.size()) {
                    const auto d = static_cast<std::size_t>(c.a[k + c.a.size() - out.size()]);
                    // An axis of size 1 is repeated, so its position adds nothing to the index.
                    ia += (d == 1 ? 0 : pos) * sa;
                    sa *= d;
                }
                if (k + c.b.size() >= out.size()) {
                    const auto d = static_cast<std::size_t>(c.b[k + c.b.size() - out.size()]);
                    ib += (d == 1 ? 0 : pos) * sb;
                    sb *= d;
                }
            }
            const float x = av[ia], y = bv[ib];
            want[e] = std::string(c.type) == "Add" ? x + y : std::string(c.type) == "Multiply" ? x * y : x - y;
        }
        IrBuilder b;
        std::vector<std::vector<float>> inputs;
        IrBuilder::Out a, bb;
        // A constant operand adds no network input. The values for the others are pushed in the
        // order the parameters are created, a before b, which is the order run() copies them in.
        if (c.a_constant)
            a = b.constant(c.a, av);
        else {
            a = b.parameter("a", c.a);
            inputs.push_back(av);
        }
        if (c.b_constant)
            bb = b.constant(c.b, bv);
        else {
            bb = b.parameter("b", c.b);
            inputs.push_back(bv);
        }
        b.result(b.op(c.type, {a, bb}, {{"auto_broadcast", "numpy"}}, out), "y");
        expect_near(run(b, inputs)[0], want);
    }
}

// Feature maps kept channels-last inside meet operations that see the model's order.
TEST(IrOperatorsTest, LayoutIsInvisibleAcrossConcatTransposeReshape) {
    const Dims xs = {1, 2, 3, 4};
    const auto x = random_values(count(xs), 8);
    const Map conv = {
        {"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "0,0"}, {"pads_end", "0,0"}, {"auto_pad", "explicit"}};
    // Identity 1x1 convolutions put the values into the internal layout unchanged.
    const std::vector<float> eye2 = {1, 0, 0, 1};
    IrBuilder b;
    const auto in = b.parameter("x", xs);
    const auto c1 = b.op("Convolution", {in, b.constant({2, 2, 1, 1}, eye2)}, conv, xs);
    // Output channel 0 takes input channel 1 and the reverse, so the joined map has four channels
    // that can be told apart by position.
    const auto c2 = b.op("Convolution", {in, b.constant({2, 2, 1, 1}, {0, 1, 1, 0})}, conv, xs);  // channels swapped
    const auto cat = b.op("Concat", {c1, c2}, {{"axis", "1"}}, {1, 4, 3, 4});
    // Asks for channels-last explicitly, which is the order the values already have inside.
    // Treating the internal order as the model's order would permute them twice.
    const auto perm = b.op("Transpose", {cat, b.ints({0, 2, 3, 1})}, {}, {1, 3, 4, 4});
    // With special_zero, 0 copies the batch size and -1 takes the rest, 3 * 4 * 4 = 48. The values
    // must come out in the transposed order, not in the order they had before.
    const auto flat = b.op("Reshape", {perm, b.ints({0, -1})}, {{"special_zero", "true"}}, {1, 48});
    // Moves width first and batch third, a permutation that is not a plain change between the two
    // layouts.
    const auto general = b.op("Transpose", {cat, b.ints({3, 1, 0, 2})}, {}, {4, 4, 1, 3});
    // Axis -1 is the width in the model's order, though it is not the last axis of the
    // channels-last form. Joining along the stored last axis would mix channels instead.
    const auto cat_w = b.op("Concat", {c1, c2}, {{"axis", "-1"}}, {1, 2, 3, 8});
    b.result(flat, "flat");
    b.result(general, "general");
    b.result(cat_w, "cat_w");
    const auto out = run(b, {x});
    const auto at = [&](std::int64_t c, std::int64_t h, std::int64_t w) {
        return x[static_cast<std::size_t>((c * 3 + h) * 4 + w)];
    };
    // cat[c][h][w]: channels 0,1 = x, channels 2,3 = x with channels swapped
    const auto cat_at = [&](std::int64_t c, std::int64_t h, std::int64_t w) {
        // The swapped copy gives channel 2 = x channel 1 and channel 3 = x channel 0, which is 3 -
        // c.
        return c < 2 ? at(c, h, w) : at(3 - c, h, w);
    };
    std::vector<float> want_flat, want_general, want_w;
    // The loops run in the order of the output axes, slowest first: height, width, channel here,
    // and width, channel, height for the general transposition, whose batch axis has size 1.
    for (std::int64_t h = 0; h < 3; ++h)
        for (std::int64_t w = 0; w < 4; ++w)
            for (std::int64_t c = 0; c < 4; ++c) want_flat.push_back(cat_at(c, h, w));
    for (std::int64_t w = 0; w < 4; ++w)
        for (std::int64_t c = 0; c < 4; ++c)
            for (std::int64_t h = 0; h < 3; ++h) want_general.push_back(cat_at(c, h, w));
    // The first four columns come from x itself, the other four from the swapped map, where
    // channel c is x channel 1 - c.
    for (std::int64_t c = 0; c < 2; ++c)
        for (std::int64_t h = 0; h < 3; ++h)
            for (std::int64_t w = 0; w < 8; ++w) want_w.push_back(w < 4 ? at(c, h, w) : at(1 - c, h, w - 4));
    expect_near(out[0], want_flat);
    expect_near(out[1], want_general);
    expect_near(out[2], want_w);
}

TEST(IrOperatorsTest, ShapeOperationsAndStridedSlice) {
    const Dims xs = {2, 3, 4};
    std::vector<float> x(24);
    // Counting up makes a value tell its place: x[i][j][k] = 12i + 4j + k, so 21 is x[1][2][1].
    std::iota(x.begin(), x.end(), 0.0f);
    IrBuilder b;
    const auto in = b.parameter("x", xs);
    // Axes count in the result's rank, so -1 is the last of five axes and {2,3,4} becomes
    // {1,2,3,4,1}.
    const auto sq = b.op("Unsqueeze", {in, b.ints({0, -1})}, {}, {1, 2, 3, 4, 1});
    const auto back = b.op("Squeeze", {sq, b.ints({4})}, {}, {1, 2, 3, 4});
    // Without an axes input, Squeeze drops the axes of size 1, here the leading one.
    const auto all = b.op("Squeeze", {back}, {}, {2, 3, 4});
    // x[1, ::-2, 1:] with the middle axis reversed in steps of two, first axis shrunk away.
    const auto slice = b.op("StridedSlice", {all, b.ints({1, -1, 1}), b.ints({2, 0, 0}), b.ints({1, -2, 1})},
                            {{"begin_mask", "0,0,0"},
                             {"end_mask", "0,1,1"},
                             {"shrink_axis_mask", "1,0,0"},
                             {"new_axis_mask", "0,0,0"},
                             {"ellipsis_mask", "0,0,0"}},
                            {2, 3});
    // Masked begin (ignored) and an inserted axis.
    const auto slice2 =
        b.op("StridedSlice", {all, b.ints({5, 0, 2}), b.ints({1, 0, 3}), b.ints({1, 1, 1})},
             {{"begin_mask", "1,0,0"}, {"end_mask", "0,0,0"}, {"new_axis_mask", "0,1,0"}}, {1, 1, 1, 4});
    b.result(slice, "slice");
    b.result(slice2, "slice2");
    // In the first slice the end mask ignores the zeros given as ends for the last two axes, so
    // the middle one runs from -1 (index 2) in steps of -2 down to 0. In the second, the begin
    // mask turns the out-of-range 5 into 0, the second entry just inserts an axis and uses up none
    // of the input's, the third applies to the middle axis, and the last axis has no entry and is
    // taken whole.
    const auto out = run(b, {x});
    // x[1][2][1..3], x[1][0][1..3]
    expect_near(out[0], {21, 22, 23, 13, 14, 15});
    // x[0:1, newaxis, 2:3, :]
    expect_near(out[1], {8, 9, 10, 11});
}

// Shapes computed from shapes (ShapeOf, StridedSlice, Concat, Multiply) fold away at load.
TEST(IrOperatorsTest, ShapeArithmeticFoldsIntoReshape) {
    IrBuilder b;
    const auto in = b.parameter("x", {2, 3, 4});
    const auto shape = b.op("ShapeOf", {in}, {{"output_type", "i64"}}, {3}, "opset3");
    // Takes the [2] out of the shape [2,3,4]; the next slice takes [3,4], its end of 0 being
    // ignored through the end mask.
    const auto first = b.op("StridedSlice", {shape, b.ints({0}), b.ints({1}), b.ints({1})},
                            {{"begin_mask", "0"}, {"end_mask", "0"}}, {1});
    const auto rest = b.op("StridedSlice", {shape, b.ints({1}), b.ints({0}), b.ints({1})},
                           {{"begin_mask", "0"}, {"end_mask", "1"}}, {2});
    const auto prod = b.op("Multiply", {rest, b.ints({1, 1})}, {}, {2});
    // [3,4] times [1,1], joined with [2], gives the target [3,4,2]. The Reshape can get its
    // declared shape just if this chain is worked out while loading.
    const auto target = b.op("Concat", {prod, first}, {{"axis", "0"}}, {3});
    const auto y = b.op("Reshape", {in, target}, {{"special_zero", "false"}}, {3, 4, 2});
    b.result(y, "y");
    std::vector<float> x(24);
    std::iota(x.begin(), x.end(), 1.0f);
    // Loaded directly instead of through run(), so that the output shape can be checked before the
    // first run.
    auto net = b.load();
    EXPECT_EQ(net->outputs()[0].shape, (std::vector<int>{3, 4, 2}));
    std::copy(x.begin(), x.end(), net->input(0));
    net->run();
    // A reshape leaves the flat order alone, so the output must equal the input.
    expect_near(std::vector<float>(net->output(0), net->output(0) + 24), x);
}

TEST(IrOperatorsTest, SoftMaxOnLastAndInnerAxis) {
    const Dims xs = {2, 3, 4};
    const auto x = random_values(24, 9, -3.0f, 3.0f);
    // Covers the last axis, an inner one and, through -3, the first one counted from the end.
    for (int axis : {2, 1, -3}) {
        SCOPED_TRACE(axis);
        const std::size_t a = static_cast<std::size_t>(axis < 0 ? axis + 3 : axis);
        std::vector<float> want(24);
        std::size_t strides[3] = {12, 4, 1};
        for (std::size_t e = 0; e < 24; ++e) {
            // Finds the element's position along the axis and then the start of its line. For axis
            // 1 and e = 17, pos = (17 / 4) % 3 = 1 and base = 13, so the sum runs over elements
            // 13, 17 and 21.
            const std::size_t pos = (e / strides[a]) % static_cast<std::size_t>(xs[a]);
            const std::size_t base = e - pos * strides[a];
            double sum = 0;
            for (std::int64_t k = 0; k < xs[a]; ++k)
                sum += std::exp(double(x[base + static_cast<std::size_t>(k) * strides[a]]));
            want[e] = static_cast<float>(std::exp(double(x[e])) / sum);
        }
        IrBuilder b;
        const auto in = b.parameter("x", xs);
        b.result(b.op("SoftMax", {in}, {{"axis", std::to_string(axis)}}, xs, "opset8"), "y");
        expect_near(run(b, {x})[0], want);
    }
}

TEST(IrOperatorsTest, MatMulTransposeFlagsAndBias) {
    const auto a = random_values(2 * 5, 10);
    const auto w = random_values(5 * 3, 11);
    for (bool transpose_b : {false, true}) {
        SCOPED_TRACE(transpose_b);
        // w as [K=5, N=3], or its transpose [N, K] with the flag.
        std::vector<float> stored = w;
        // The stored matrix is transposed along with the flag, so both rounds describe the same
        // product and share one expected result. Setting the flag alone would not even fit the
        // shapes.
        if (transpose_b)
            for (std::size_t n = 0; n < 3; ++n)
                for (std::size_t k = 0; k < 5; ++k) stored[n * 5 + k] = w[k * 3 + n];
        const std::vector<float> bias = {1, -2, 0.5f};
        std::vector<float> want(6);
        for (std::size_t m = 0; m < 2; ++m)
            for (std::size_t n = 0; n < 3; ++n) {
                // Starting from the bias stands for the Add layer that follows the product in the
                // model.
                double s = bias[n];
                for (std::size_t k = 0; k < 5; ++k) s += double(a[m * 5 + k]) * w[k * 3 + n];
                want[m * 3 + n] = static_cast<float>(s);
            }
        IrBuilder b;
        const auto in = b.parameter("a", {2, 5});
        const auto wc = b.constant(transpose_b ? Dims{3, 5} : Dims{5, 3}, stored);
        auto y = b.op("MatMul", {in, wc}, {{"transpose_a", "false"}, {"transpose_b", transpose_b ? "true" : "false"}},
                      {2, 3});
        y = b.op("Add", {y, b.constant({1, 3}, bias)}, {}, {2, 3});
        b.result(y, "y");
        expect_near(run(b, {a})[0], want);
    }
}

// Two priors on a 1x2 map; hand-worked decoding and suppression.
TEST(IrOperatorsTest, PriorBoxClusteredAndDetectionOutput) {
    IrBuilder b;
    // Image 20x40 (h x w), feature map 1x2, step 20: centres (10,10) and (30,10); one prior 20x20.
    const auto priors = b.op("PriorBoxClustered", {b.ints({1, 2}), b.ints({20, 40})},
                             {{"width", "20"},
                              {"height", "20"},
                              {"step", "20"},
                              {"step_w", "0"},
                              {"step_h", "0"},
                              {"clip", "false"},
                              {"offset", "0.5"},
                              {"variance", "0.1,0.1,0.2,0.2"}},
                             {2, 8});
    // DetectionOutput takes the priors with a leading batch axis. Of the two rows behind it, the
    // first holds the boxes and the second their variances.
    const auto pri = b.op("Unsqueeze", {priors, b.ints({0})}, {}, {1, 2, 8});
    // Four offsets for each of the two priors, and below it two class scores for each, background
    // first.
    const auto loc = b.parameter("loc", {1, 8});
    const auto conf = b.parameter("conf", {1, 4});
    const auto det = b.op("DetectionOutput", {loc, conf, pri},
                          {{"background_label_id", "0"},
                           {"top_k", "10"},
                           {"keep_top_k", "3"},
                           {"code_type", "caffe.PriorBoxParameter.CENTER_SIZE"},
                           {"share_location", "true"},
                           {"nms_threshold", "0.5"},
                           {"confidence_threshold", "0.1"},
                           {"variance_encoded_in_target", "false"},
                           {"normalized", "true"},
                           {"clip_before_nms", "false"},
                           {"clip_after_nms", "false"}},
                          {1, 1, 3, 7}, "opset8");
    b.result(det, "det");
    b.result(priors, "priors");
    // Prior 0: x 0..0.5, y 0..1. Prior 1: x 0.5..1, y 0..1.
    // Box 0 moved right by 0.5 of its width (dx = 0.5/0.1 = 5): becomes 0.25..0.75.
    // Box 1 grown by e^(0.2*ln2/0.2)=2 in width: 0.25..1.25 -> overlap with box 0 = 0.5/1.0 -> IoU 0.5, kept (> 0.5
    // suppresses).
    const float l2 = std::log(2.0f) / 0.2f;
    // Offsets are ordered centre x, centre y, width, height, and are multiplied by the variances
    // on decoding. Dividing ln 2 by the variance 0.2 here therefore makes the decoded width factor
    // exp(ln 2) = 2.
    const std::vector<float> loc_v = {5, 0, 0, 0, 0, 0, l2, 0};
    const std::vector<float> conf_v = {0.1f, 0.9f, 0.2f, 0.8f};
    auto out = run(b, {loc_v, conf_v});
    // The corners are divided by the image size: prior 0 spans 0 to 20 pixels of the width 40,
    // hence 0 to 0.5, and the full height of 20, hence 0 to 1. The eight variances follow the
    // eight coordinates.
    expect_near(out[1], {0, 0, 0.5f, 1, 0.5f, 0, 1, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f});
    // A row is image index, class, score, then left, top, right, bottom. Clipping is off, so the
    // right edge of 1.25 stays beyond the image. The row after the last detection starts with -1,
    // which is where a reader has to stop.
    expect_near(out[0], {0,  1, 0.9f, 0.25f, 0, 0.75f, 1,  //
                         0,  1, 0.8f, 0.25f, 0, 1.25f, 1,  //
                         -1, 0, 0,    0,     0, 0,     0});
    // Box 1 moved left onto box 0 (dx = -0.5/0.1): identical boxes, the weaker one goes; the
    // background class never appears, and scores at the threshold do not pass.
    out = run(b, {{5, 0, 0, 0, -5, 0, 0, 0}, {0.9f, 0.1f, 0.2f, 0.8f}});
    // Prior 1 moves by -5 * 0.1 * 0.5 = -0.25 to 0.25..0.75. With one detection left, the end mark
    // sits in the second row and the third is zeros, so a reader that ignored the mark would take
    // zeros for a detection.
    expect_near(out[0], {0,  1, 0.8f, 0.25f, 0, 0.75f, 1,  //
                         -1, 0, 0,    0,     0, 0,     0,  //
                         0,  0, 0,    0,     0, 0,     0});
}

TEST(IrOperatorsTest, ReshapeAtRunTimeRebuildsThePlan) {
    const Dims ws = {2, 3, 3, 3};
    const auto w = random_values(count(ws), 12);
    IrBuilder b;
    const auto in = b.parameter("x", {1, 3, 8, 8});
    auto y = b.op("Convolution", {in, b.constant(ws, w)},
                  {{"strides", "2,2"},
                   {"dilations", "1,1"},
                   {"pads_begin", "1,1"},
                   {"pads_end", "1,1"},
                   {"auto_pad", "explicit"}},
                  {1, 2, 4, 4});
    y = b.op("ReLU", {y}, {}, {1, 2, 4, 4});
    // The target names no fixed size: 0 keeps the batch and -1 follows from the rest. That is what
    // lets the same graph accept the other input sizes below.
    const auto flat = b.op("Reshape", {y, b.ints({0, -1})}, {{"special_zero", "true"}}, {1, 32});
    b.result(flat, "y");
    auto net = b.load(2);
    // The first size is the one the model was loaded with and runs on the initial plan. 13x6
    // convolves to 7x3, so the flat output has 2 * 7 * 3 = 42 values, and the last size also
    // changes the batch, giving {2, 30}.
    for (const Dims& size : {Dims{1, 3, 8, 8}, Dims{1, 3, 13, 6}, Dims{2, 3, 5, 9}}) {
        SCOPED_TRACE(IrBuilder::join(size));
        if (size != Dims{1, 3, 8, 8}) net->reshape({std::vector<int>(size.begin(), size.end())});
        const auto x = random_values(count(size), 13);
        Dims out;
        auto want = conv_ref(x, size, w, ws, 2, 2, 1, 1, 1, 1, 1, 1, out);
        for (auto& v : want) v = std::max(v, 0.0f);
        ASSERT_EQ(net->input_size(0), x.size());
        ASSERT_EQ(net->outputs()[0].shape,
                  (std::vector<int>{static_cast<int>(size[0]),
                                    static_cast<int>(count(out) / static_cast<std::size_t>(size[0]))}));
        // The input pointer is asked for again after the reshape, as the buffer belongs to the
        // current plan and its size has changed.
        std::copy(x.begin(), x.end(), net->input(0));
        net->run();
        expect_near(std::vector<float>(net->output(0), net->output(0) + net->output_size(0)), want);
    }
    // A size the graph cannot take leaves the previous plan working.
    EXPECT_THROW(net->reshape({{1, 3, 4}}), ModelError);
    // Reshape takes one shape per input, so two shapes for this single input are refused.
    EXPECT_THROW(net->reshape({{1, 3, 8, 8}, {1}}), ModelError);
    // The count is that of the last accepted size, {2,3,5,9}; the run after it shows that the plan
    // can still be executed.
    EXPECT_EQ(net->input_size(0), std::size_t{2 * 3 * 5 * 9});
    net->run();
}

// Bad files raise ModelError naming the file and the problem, before any large allocation.
TEST(IrOperatorsTest, BadModelsAreRefusedWithTheReason) {
    // The smallest valid model: a parameter, a ReLU and a result, with no constants. Most of the
    // broken ones are made from its text by one change, so the refusal can be put down to that
    // change.
    const auto good = [] {
        IrBuilder b;
        const auto in = b.parameter("x", {1, 2});
        b.result(b.op("ReLU", {in}, {}, {1, 2}), "y");
        return b;
    }();
    const std::string xml = good.xml();
    // Replaces the first occurrence. A text that is not found is reported as a failure, since
    // otherwise a change in how the builder writes XML would leave the model intact and the case
    // without meaning.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string x = xml;
        const auto at = x.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? x : x.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::uint8_t> bin;
        const char* message;
    };
    const auto op_model = [](const std::string& type) {
        IrBuilder b;
        b.result(b.op(type, {b.parameter("x", {1, 2})}, {}, {1, 2}), "y");
        return b.xml();
    };
    // The builder writes the two floats as the first constant, at offset 0 with 8 bytes, and these
    // attributes are rewritten in the text. The weights are returned unchanged, so the text and
    // the data disagree.
    const auto const_model = [](const std::string& offset, const std::string& size) {
        IrBuilder b;
        const auto c = b.constant({2}, {1, 2});
        b.result(b.op("Add", {b.parameter("x", {2}), c}, {}, {2}), "y");
        std::string x = b.xml();
        x.replace(x.find("offset=\"0\""), 10, "offset=\"" + offset + "\"");
        x.replace(x.find("size=\"8\""), 8, "size=\"" + size + "\"");
        return std::make_pair(x, b.bin());
    };
    // The shapes agree with each other and the count of 10^10 values fits in 64 bits, so the size
    // limit itself has to refuse it.
    const std::string huge_input = [] {
        IrBuilder b;
        b.result(b.op("ReLU", {b.parameter("x", {100000, 100000})}, {}, {100000, 100000}), "y");
        return b.xml();
    }();
    // ReLU keeps its input's shape, so [1,2] is inferred while [2,1] is declared. The element
    // count is the same, which means that comparing counts would miss it.
    const std::string wrong_shape = [] {
        IrBuilder b;
        b.result(b.op("ReLU", {b.parameter("x", {1, 2})}, {}, {2, 1}), "y");
        return b.xml();
    }();
    // Offset 4 plus size 8 reaches byte 12 of 8.
    const auto [far_xml, far_bin] = const_model("4", "8");
    // The offset is 2^64 - 1; adding 8 in 64 bits wraps to 7, which would look as if it lay within
    // the 8 bytes of weights.
    const auto [huge_xml, huge_bin] = const_model("18446744073709551615", "8");
    // Four bytes lie within the weights but hold one float, while the shape asks for two.
    const auto [short_xml, short_bin] = const_model("0", "4");
    const Case cases[] = {
        {"unsupported operation", op_model("Elu"), {}, "unsupported operation Elu"},
        {"malformed XML", xml.substr(0, xml.size() / 2), {}, "malformed XML"},
        {"not IR", "<model/>", {}, "no <net> element"},
        {"old version", replaced("version=\"11\"", "version=\"7\""), {}, "unsupported IR version"},
        {"constant beyond the weights", far_xml, far_bin,
         "bad.bin: 8 bytes, too short for the constant data (offset 4, size 8) of layer"},
        {"offset that overflows", huge_xml, huge_bin, "constant without a valid offset"},
        {"size not matching the shape", short_xml, short_bin, "does not match its shape"},
        {"edge to a missing layer",
         replaced("from-layer=\"0\"", "from-layer=\"77\""),
         {},
         "names a layer that does not exist"},
        {"cycle", replaced("from-layer=\"0\" from-port=\"0\"", "from-layer=\"1\" from-port=\"1\""), {}, "cycle"},
        {"declared shape differs", wrong_shape, {}, "declared output shape [2,1] differs from the inferred [1,2]"},
        {"huge input", huge_input, {}, "too large"},
        {"bad dimension", replaced("<dim>2</dim>", "<dim>-2</dim>"), {}, "bad dimension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The name "bad.xml" stands for the file in messages, and the weights are reported
            // under the matching "bad.bin". Any exception other than ModelError is not caught here
            // and fails the test.
            Interpreter::load_ir_from_memory(c.xml, c.bin, "bad.xml", 1);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            const std::string what = e.what();
            // A weights file cut short is named itself; every other fault is the model file's.
            const std::string blamed = std::string(c.message).rfind("bad.bin: ", 0) == 0 ? "bad.bin: " : "bad.xml: ";
            // rfind at position 0 demands that the message begins with the blamed file, while the
            // reason may stand anywhere after it.
            EXPECT_EQ(what.rfind(blamed, 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
    // A missing weights file beside the model is named.
    const auto dir = std::filesystem::temp_directory_path() / ("ir_missing_bin_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the load below. No m.bin is written.
    std::ofstream(dir / "m.xml") << xml;
    try {
        Interpreter::load(dir / "m.xml", 1);
        ADD_FAILURE() << "loaded without weights";
    } catch (const ModelError& e) {
        // The model has no constants, yet its weights file is still required when loading from a
        // path.
        EXPECT_NE(std::string(e.what()).find("m.bin: cannot open the weights file"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gestrel::nn::test
