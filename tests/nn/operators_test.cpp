// Operators on small hand-built models, against straightforward reference computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/constant_data.hpp"
#include "test_models.hpp"

namespace gestrel::nn::test {
namespace {

// Element i is i * scale + offset, so a short call yields a ramp that crosses zero: 64 values with
// scale 1 and offset -40 run from -40 to 23. The tests lean on the sign change to exercise the
// negative side of activations and PRELUs.
std::vector<float> iota_values(std::size_t n, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale + offset;
    return v;
}

// TensorFlow's bilinear resize, one coordinate convention at a time.
std::vector<float> resize_reference(const std::vector<float>& in, int ih, int iw, int c, int oh, int ow, bool align,
                                    bool half) {
    // Maps an output index to a fractional source index. With align the first and last samples of
    // both sizes coincide: 3 rows to 5 gives scale 2/4 = 0.5, so output row 4 lands exactly on
    // source row 2. A single output sample falls back to the plain ratio, because out_size - 1
    // would divide by zero.
    const auto source = [&](int o, int in_size, int out_size) {
        const float scale = align && out_size > 1 ? static_cast<float>(in_size - 1) / static_cast<float>(out_size - 1)
                                                  : static_cast<float>(in_size) / static_cast<float>(out_size);
        // With half the pixel centres are matched instead of the corners. For 3 rows to 6 the
        // scale is 0.5, so output row 0 maps to 0.5 * 0.5 - 0.5 = -0.25, which is outside the map
        // and relies on the clamping of the neighbours.
        return half ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
    };
    std::vector<float> out(static_cast<std::size_t>(oh * ow * c));
    for (int y = 0; y < oh; ++y) {
        const float sy = source(y, ih, oh);
        // Both neighbours are held inside the map. For sy = -0.25 floor gives -1 and is raised to
        // 0, and ceil gives 0; for sy = 2.25 on 3 rows ceil gives 3 and is lowered to 2. In both
        // cases y0 equals y1, so edge rows repeat.
        const int y0 = std::max(static_cast<int>(std::floor(sy)), 0),
                  y1 = std::min(static_cast<int>(std::ceil(sy)), ih - 1);
        // The weight is taken from the unclamped floor. At sy = -0.25 it is 0.75, which does no
        // harm because both neighbours are then the same row and the interpolation difference is
        // zero.
        const float fy = sy - std::floor(sy);
        for (int x = 0; x < ow; ++x) {
            const float sx = source(x, iw, ow);
            const int x0 = std::max(static_cast<int>(std::floor(sx)), 0),
                      x1 = std::min(static_cast<int>(std::ceil(sx)), iw - 1);
            const float fx = sx - std::floor(sx);
            for (int k = 0; k < c; ++k) {
                // Channels vary fastest, then columns, then rows, with a batch of one left out of
                // the index.
                const auto at = [&](int yy, int xx) { return in[static_cast<std::size_t>((yy * iw + xx) * c + k)]; };
                // Interpolates along the row first, for the upper and the lower row, and then
                // between the two results by fy.
                const float top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * fx;
                const float bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * fx;
                out[static_cast<std::size_t>((y * ow + x) * c + k)] = top + (bottom - top) * fy;
            }
        }
    }
    return out;
}

// One resize to run: the two convention flags and the input and output sizes. Both flags false
// selects the plain ratio without any shift; both true is refused at load and has its own test.
struct ResizeCase {
    const char* name;
    bool align_corners, half_pixel;
    int ih, iw, oh, ow;
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

// Builds a model with a single resize and compares it with resize_reference for the same flags.
// Two channels make a mix-up between the channel and column strides visible.
TEST_P(ResizeTest, FollowsTheCoordinateConvention) {
    const auto p = GetParam();
    const int c = 2;
    ModelBuilder b;
    const int in = b.tensor("in", {1, p.ih, p.iw, c});
    // The output size is an int32 constant in the order height, width, and has to agree with the
    // declared shape of the output tensor.
    const int size = b.constant_i32("size", {2}, {p.oh, p.ow});
    const int out = b.tensor("out", {1, p.oh, p.ow, c});
    // The flags travel as one-byte option fields: field 2 is align_corners and field 3 is
    // half_pixel.
    b.op(code(OpCode::resize_bilinear), {in, size}, {out}, {opt_u8(2, p.align_corners), opt_u8(3, p.half_pixel)});
    b.inputs({in});
    b.outputs({out});
    const auto input = iota_values(static_cast<std::size_t>(p.ih * p.iw * c), 1.5f, -3.0f);
    const auto got = run_model(b, {input});
    expect_close(got[0], resize_reference(input, p.ih, p.iw, c, p.oh, p.ow, p.align_corners, p.half_pixel), 1e-4f);
}

// The sizes cover whole ratios (3x4 to 6x8) and fractional ones (2x3 to 5x7, scales 0.4 and 3/7),
// each with different height and width, so swapped axes would change the result.
INSTANTIATE_TEST_SUITE_P(Conventions, ResizeTest,
                         ::testing::Values(ResizeCase{"half_pixel", false, true, 3, 4, 6, 8},
                                           ResizeCase{"align_corners", true, false, 3, 4, 5, 7},
                                           ResizeCase{"legacy", false, false, 3, 4, 6, 8},
                                           ResizeCase{"half_pixel_odd", false, true, 2, 3, 5, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameterised tests are registered under the prefix of their instantiation, as
// Conventions/ResizeTest, so this plain TEST can use the same suite name without clashing with the
// fixture class.
TEST(ResizeTest, RefusesBothConventionsAtOnce) {
    ModelBuilder b;
    const int in = b.tensor("in", {1, 2, 2, 1});
    const int size = b.constant_i32("size", {2}, {4, 4});
    const int out = b.tensor("out", {1, 4, 4, 1});
    b.op(code(OpCode::resize_bilinear), {in, size}, {out}, {opt_u8(2, 1), opt_u8(3, 1)});
    b.inputs({in});
    b.outputs({out});
    // The refusal has to come from loading; the model is never run. An exception of another type
    // than ModelError fails the test too.
    EXPECT_THROW(Interpreter::load_from_memory(b.build(), "m.tflite", 1), ModelError);
}

// Concatenation runs as our own kernel between XNNPACK segments: at the output, mid-graph, with constants.
TEST(ConcatenationTest, JoinsAlongTheAxisAtOutputsAndMidGraph) {
    ModelBuilder b;
    const int x = b.tensor("x", {1, 2, 3});
    const int y = b.tensor("y", {1, 1, 3});
    // sx is a computed map, so the first concatenation joins an operator's result with a graph
    // input rather than two inputs.
    const int sx = b.tensor("sx", {1, 2, 3});
    const int cat1 = b.tensor("cat1", {1, 3, 3});  // axis 1, graph output
    b.op(code(OpCode::logistic), {x}, {sx});
    // Field 0 is the axis. No activation is given, so the negative values of y must reach cat1
    // unchanged: 2 rows of sx followed by 1 row of y.
    b.op(code(OpCode::concatenation), {sx, y}, {cat1}, {opt_i32(0, 1)});
    // Mid-graph: concatenation on the last axis with a constant, RELU, then an XNNPACK add.
    const int k = b.constant("k", {1, 3, 1}, {-5.0f, 0.5f, 2.0f});
    const int cat2 = b.tensor("cat2", {1, 3, 4});
    // Axis -1 counts from the end and means the channel axis here, giving 3 + 1 = 4 channels.
    // Field 1 holds the fused RELU. It applies to cat2 only: cat1 is a graph output as well, so
    // clamping its buffer in place would spoil the first result.
    b.op(code(OpCode::concatenation), {cat1, k}, {cat2}, {opt_i32(0, -1), opt_i8(1, 1)});
    // Four values against a 1x3x4 map broadcast over the rows, one per column.
    const int bias = b.constant("bias", {4}, {10.0f, 20.0f, 30.0f, 40.0f});
    const int sum = b.tensor("sum", {1, 3, 4});
    b.op(code(OpCode::add), {cat2, bias}, {sum});
    b.inputs({x, y});
    b.outputs({cat1, sum});

    const std::vector<float> xv = {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f, 3.0f}, yv = {-7.0f, 8.0f, -9.0f};
    const auto got = run_model(b, {xv, yv});
    std::vector<float> cat1_want;
    for (float v : xv) cat1_want.push_back(1.0f / (1.0f + std::exp(-v)));
    // With a leading dimension of 1, joining on axis 1 is a plain append in memory.
    cat1_want.insert(cat1_want.end(), yv.begin(), yv.end());
    expect_close(got[0], cat1_want);
    std::vector<float> sum_want;
    const float kv[3] = {-5.0f, 0.5f, 2.0f};
    // Each row of sum is three clamped values of cat1 plus 10, 20 and 30, then the clamped
    // constant plus 40. The last row starts from -7, 8, -9 and 2 and becomes 10, 28, 30 and 42.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            sum_want.push_back(std::max(cat1_want[static_cast<std::size_t>(r * 3 + c)], 0.0f) +
                               10.0f * static_cast<float>(c + 1));
        sum_want.push_back(std::max(kv[r], 0.0f) + 40.0f);
    }
    expect_close(got[1], sum_want);
}

TEST(ConcatenationTest, RefusesInconsistentInputs) {
    // A model that must be refused at load. Both inputs are 1x2x3, so a valid join is 1x4x3 on
    // axis 1 or 1x2x6 on axis 2, and each case departs from that in one respect.
    struct Case {
        const char* name;
        std::vector<int> out_shape;
        int axis;
        bool int_constant;
    };
    // In order: 2 + 2 rows cannot give 5; rank 3 allows axes up to 2, so 3 is out of range; 1x2x6
    // would suit axis 2 but not axis 1; and the last has fitting shapes but int32 data.
    const Case cases[] = {{"sizes do not add up", {1, 5, 3}, 1, false},
                          {"axis out of range", {1, 4, 3}, 3, false},
                          {"other dimension differs", {1, 2, 6}, 1, false},
                          {"integer constant input", {1, 4, 3}, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelBuilder b;
        const int x = b.tensor("x", {1, 2, 3});
        const int y = c.int_constant ? b.constant_i32("y", {1, 2, 3}, {1, 2, 3, 4, 5, 6}) : b.tensor("y", {1, 2, 3});
        const int out = b.tensor("out", c.out_shape);
        b.op(code(OpCode::concatenation), {x, y}, {out}, {opt_i32(0, c.axis)});
        // A constant carries its data in the model, so only x is listed as a graph input when y is
        // a constant.
        b.inputs(c.int_constant ? std::vector<int>{x} : std::vector<int>{x, y});
        b.outputs({out});
        // An explicit try block is used because the message is checked as well, which EXPECT_THROW
        // does not do. Anything other than a ModelError leaves the catch unmatched and fails the
        // test through the framework.
        try {
            Interpreter::load_from_memory(b.build(), "m.tflite", 1);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            // The message has to name the model file, the operator's index and its type, so that a
            // refusal can be traced to its operator. What follows the colon is left open.
            EXPECT_NE(std::string(e.what()).find("m.tflite: operator 0 CONCATENATION: "), std::string::npos)
                << e.what();
        }
    }
}

// Direct convolution reference, NHWC, TensorFlow padding; depthwise when `depthwise`.
std::vector<float> conv_reference(const std::vector<float>& in, int h, int w, int c, const std::vector<float>& filter,
                                  int kh, int kw, int oc, const std::vector<float>& bias, int stride, bool same,
                                  bool depthwise, float lo, float hi, int& oh, int& ow) {
    // SAME gives the input size divided by the stride, rounded up; VALID counts the positions
    // where the whole kernel fits. For height 8, kernel 3 and stride 2 that is 4 rows or 3. The
    // sizes are also handed back through oh and ow, which callers need for the output shapes.
    oh = same ? (h + stride - 1) / stride : (h - kh) / stride + 1;
    ow = same ? (w + stride - 1) / stride : (w - kw) / stride + 1;
    // The total padding is what the last window lacks, and the first side gets the smaller half.
    // For height 8, kernel 3, stride 2 it is 3 * 2 + 3 - 8 = 1, so the top gets 0 and the bottom
    // 1. The max keeps it from going negative when the stride exceeds the kernel.
    const int pad_t = same ? std::max((oh - 1) * stride + kh - h, 0) / 2 : 0;
    const int pad_l = same ? std::max((ow - 1) * stride + kw - w, 0) / 2 : 0;
    std::vector<float> out(static_cast<std::size_t>(oh * ow * oc));
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (int o = 0; o < oc; ++o) {
                // The sum is kept in double so that the reference adds little rounding of its own,
                // although each product is still a float.
                double acc = bias[static_cast<std::size_t>(o)];
                for (int i = 0; i < kh; ++i)
                    for (int j = 0; j < kw; ++j) {
                        const int yy = y * stride - pad_t + i, xx = x * stride - pad_l + j;
                        // Positions outside the map are skipped, which equals padding with zeros.
                        if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                        if (depthwise) {
                            // Each input channel feeds oc / c consecutive outputs. With 3 inputs
                            // and 6 outputs, outputs 0 and 1 read channel 0 and outputs 4 and 5
                            // read channel 2. The division assumes that oc is a multiple of c.
                            const int ci = o / (oc / c);
                            // A depthwise filter is laid out as height, width, output channel,
                            // whereas the full one below puts the output channel first and the
                            // input channel last.
                            acc += in[static_cast<std::size_t>((yy * w + xx) * c + ci)] *
                                   filter[static_cast<std::size_t>((i * kw + j) * oc + o)];
                        } else {
                            for (int ci = 0; ci < c; ++ci)
                                acc += in[static_cast<std::size_t>((yy * w + xx) * c + ci)] *
                                       filter[static_cast<std::size_t>(((o * kh + i) * kw + j) * c + ci)];
                        }
                    }
                // The bounds stand in for the fused activation; infinite ones leave the value
                // alone.
                out[static_cast<std::size_t>((y * ow + x) * oc + o)] = std::clamp(static_cast<float>(acc), lo, hi);
            }
    return out;
}

// One convolution to run. Where depthwise is set, oc has to be a multiple of c, since the quotient
// becomes the depth multiplier.
struct ConvCase {
    const char* name;
    bool depthwise;
    int h, w, c, kh, kw, oc, stride;
    bool same;
    int activation;  // 0 none, 1 relu, 3 relu6
    // Stores the filter as float16 and puts a DEQUANTIZE in front of the convolution, instead of a
    // float32 constant.
    bool half_weights;
};

class ConvolutionTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvolutionTest, MatchesDirectConvolution) {
    const auto p = GetParam();
    // A depthwise filter has one kernel per output channel, a full one has one per pair of output
    // and input channel.
    const std::size_t filter_size =
        static_cast<std::size_t>(p.depthwise ? p.kh * p.kw * p.oc : p.oc * p.kh * p.kw * p.c);
    std::vector<float> filter(filter_size);
    // The values step through the thirteen multiples of 1/8 from -0.75 to 0.75: i = 0 gives -0.75
    // and i = 1 gives 0.125. The cast to int comes before the subtraction because an unsigned
    // result below 6 would wrap around.
    for (std::size_t i = 0; i < filter_size; ++i)
        filter[i] = static_cast<float>(static_cast<int>(i * 7 % 13) - 6) / 8.0f;  // exact in float16
    std::vector<float> bias(static_cast<std::size_t>(p.oc));
    for (int o = 0; o < p.oc; ++o) bias[static_cast<std::size_t>(o)] = 0.25f * static_cast<float>(o) - 1.0f;
    const auto input = iota_values(static_cast<std::size_t>(p.h * p.w * p.c), 0.37f, -4.0f);
    // No activation means no bounds, any activation here starts at 0, and only value 3 adds the
    // upper limit of 6.
    const float lo = p.activation ? 0.0f : -INFINITY, hi = p.activation == 3 ? 6.0f : INFINITY;
    int oh = 0, ow = 0;
    // Runs before the model is built because it fills oh and ow, which give the output tensor its
    // shape.
    const auto want = conv_reference(input, p.h, p.w, p.c, filter, p.kh, p.kw, p.oc, bias, p.stride, p.same,
                                     p.depthwise, lo, hi, oh, ow);

    ModelBuilder b;
    const int in = b.tensor("in", {1, p.h, p.w, p.c});
    const std::vector<int> fshape =
        p.depthwise ? std::vector<int>{1, p.kh, p.kw, p.oc} : std::vector<int>{p.oc, p.kh, p.kw, p.c};
    int f;
    if (p.half_weights) {
        std::vector<std::uint16_t> halves;
        // Only zero and values inside float16's normal range survive this conversion.
        for (float v : filter) {  // these values are exact halves: sign, exponent, 10-bit mantissa
            // Reads the float's bit pattern so that sign, exponent and mantissa can be moved
            // separately.
            const auto bits = std::bit_cast<std::uint32_t>(v);
            const auto exp = static_cast<int>((bits >> 23) & 0xff);
            // The exponent bias is 127 in float32 and 15 in float16, hence the 112. For -0.75 the
            // exponent 126 becomes 14, the mantissa keeps its top 10 bits, and the result is
            // 0xBA00. Zero has exponent 0, which would go negative here, so only its sign is kept.
            halves.push_back(v == 0.0f ? static_cast<std::uint16_t>((bits >> 16) & 0x8000)
                                       : static_cast<std::uint16_t>(((bits >> 16) & 0x8000) | ((exp - 112) << 10) |
                                                                    ((bits >> 13) & 0x3ff)));
        }
        const int packed = b.constant_f16("filter_f16", fshape, halves);
        // The convolution sees an ordinary float filter; only its source differs between the two
        // branches.
        f = b.tensor("filter", fshape);
        b.op(code(OpCode::dequantize), {packed}, {f});
    } else {
        f = b.constant("filter", fshape, filter);
    }
    const int bi = b.constant("bias", {p.oc}, bias);
    const int out = b.tensor("out", {1, oh, ow, p.oc});
    // Field 0 is the padding, 0 for SAME and 1 for VALID, followed by the two strides, which are
    // equal in these cases.
    std::vector<OptionField> options = {opt_i8(0, p.same ? 0 : 1), opt_i32(1, p.stride), opt_i32(2, p.stride)};
    // The two operators number their fields differently: field 3 is the depth multiplier in a
    // depthwise convolution and the activation in a full one, so the activation moves to field 4.
    if (p.depthwise) {
        options.push_back(opt_i32(3, p.oc / p.c));
        options.push_back(opt_i8(4, p.activation));
    } else {
        options.push_back(opt_i8(3, p.activation));
    }
    b.op(code(p.depthwise ? OpCode::depthwise_conv_2d : OpCode::conv_2d), {in, f, bi}, {out}, options);
    b.inputs({in});
    b.outputs({out});
    expect_close(run_model(b, {input})[0], want, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvolutionTest,
    ::testing::Values(ConvCase{"conv_same_stride2_even", false, 8, 6, 3, 3, 3, 4, 2, true, 0, false},
                      ConvCase{"conv_valid_relu6_half", false, 7, 7, 2, 3, 2, 5, 1, false, 3, true},
                      ConvCase{"conv_1x1_relu", false, 5, 4, 6, 1, 1, 3, 1, true, 1, false},
                      ConvCase{"depthwise_multiplier2_same_stride2", true, 9, 8, 3, 5, 5, 6, 2, true, 0, true},
                      ConvCase{"depthwise_valid_relu", true, 6, 6, 4, 3, 3, 4, 1, false, 1, false},
                      ConvCase{"depthwise_same_wide_relu6", true, 9, 13, 16, 3, 3, 16, 1, true, 3, false},
                      ConvCase{"depthwise_5x5_stride2_24_channels_half", true, 10, 11, 24, 5, 5, 24, 2, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero PADs of height and width in front of convolutions: folded into the convolution's padding
// when the convolution alone reads them (our depthwise kernel, XNNPACK's convolution), kept when
// another operator reads the padded map too. Same results as padding first, at every thread count.
TEST(PadTest, PaddingFoldedIntoConvolutionsMatchesPaddingFirst) {
    const int h = 9, w = 10, c = 8;
    // Four amounts that are not symmetric on either axis, so exchanging top with bottom or left
    // with right changes the result.
    const int top = 1, bottom = 2, left = 2, right = 1;
    const int ph = h + top + bottom, pw = w + left + right;
    const auto input = iota_values(static_cast<std::size_t>(h * w * c), 0.11f, -3.0f);
    std::vector<float> padded(static_cast<std::size_t>(ph * pw * c), 0.0f);
    // Copies the input into a zeroed map at offset (top, left). The borders stay zero, which is
    // what the folded padding has to reproduce.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k)
                padded[static_cast<std::size_t>(((y + top) * pw + x + left) * c + k)] =
                    input[static_cast<std::size_t>((y * w + x) * c + k)];
    std::vector<float> dw_filter(static_cast<std::size_t>(9 * c)), conv_filter(static_cast<std::size_t>(4 * 9 * c));
    for (std::size_t i = 0; i < dw_filter.size(); ++i) dw_filter[i] = std::cos(0.7f * static_cast<float>(i));
    for (std::size_t i = 0; i < conv_filter.size(); ++i) conv_filter[i] = std::sin(0.3f * static_cast<float>(i));
    const std::vector<float> dw_bias(static_cast<std::size_t>(c), 0.5f), conv_bias(4, -0.25f);
    int dh = 0, dwid = 0, ch = 0, cw = 0;
    const float inf = INFINITY;
    // The references run on the map that is already padded, with VALID padding. At stride 2 the
    // 12x13 map gives 5x6 outputs, at stride 1 it gives 10x11 for the full convolution below.
    const auto want_dw =
        conv_reference(padded, ph, pw, c, dw_filter, 3, 3, c, dw_bias, 2, false, true, -inf, inf, dh, dwid);
    const auto want_conv =
        conv_reference(padded, ph, pw, c, conv_filter, 3, 3, 4, conv_bias, 1, false, false, -inf, inf, ch, cw);

    ModelBuilder b;
    const int in = b.tensor("in", {1, h, w, c});
    // One row per dimension, each holding the amount before and after: batch, height, width,
    // channels. The zero first and last rows make this a purely spatial pad.
    const int pads = b.constant_i32("pads", {4, 2}, {0, 0, top, bottom, left, right, 0, 0});
    // Three PADs of the same input, one per reader pattern: p1 is read by a depthwise convolution
    // alone, p2 by a full convolution alone, and p3 by two operators.
    const int p1 = b.tensor("p1", {1, ph, pw, c}), p2 = b.tensor("p2", {1, ph, pw, c}),
              p3 = b.tensor("p3", {1, ph, pw, c});
    b.op(code(OpCode::pad), {in, pads}, {p1});
    b.op(code(OpCode::pad), {in, pads}, {p2});
    b.op(code(OpCode::pad), {in, pads}, {p3});
    const int fd = b.constant("fd", {1, 3, 3, c}, dw_filter), bd = b.constant("bd", {c}, dw_bias);
    const int fc = b.constant("fc", {4, 3, 3, c}, conv_filter), bc = b.constant("bc", {4}, conv_bias);
    const int o1 = b.tensor("dw_of_pad", {1, dh, dwid, c}), o2 = b.tensor("conv_of_pad", {1, ch, cw, 4});
    const int o3 = b.tensor("dw_of_shared_pad", {1, dh, dwid, c}), sig = b.tensor("sig_of_shared_pad", {1, ph, pw, c});
    // VALID padding, stride 2 both ways, depth multiplier 1. The convolution adds no padding
    // itself, so the PAD supplies the whole border.
    const std::vector<OptionField> valid_s2 = {opt_i8(0, 1), opt_i32(1, 2), opt_i32(2, 2), opt_i32(3, 1)};
    b.op(code(OpCode::depthwise_conv_2d), {p1, fd, bd}, {o1}, valid_s2);
    b.op(code(OpCode::conv_2d), {p2, fc, bc}, {o2}, {opt_i8(0, 1), opt_i32(1, 1), opt_i32(2, 1)});
    b.op(code(OpCode::depthwise_conv_2d), {p3, fd, bd}, {o3}, valid_s2);
    b.op(code(OpCode::logistic), {p3}, {sig});  // a second reader keeps this PAD
    b.inputs({in});
    b.outputs({o1, o2, o3, sig});
    std::vector<float> want_sig(padded.size());
    // The borders of this map come out as 0.5, the logistic of zero, so losing the shared PAD
    // would show here at once.
    for (std::size_t i = 0; i < padded.size(); ++i) want_sig[i] = 1.0f / (1.0f + std::exp(-padded[i]));
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const auto got = run_model(b, {input}, threads);
        expect_close(got[0], want_dw, 1e-4f);
        expect_close(got[1], want_conv, 1e-3f);
        expect_close(got[2], want_dw, 1e-4f);
        expect_close(got[3], want_sig, 1e-5f);
    }
    // Only the shared PAD is still a step of its own.
    LoadOptions options;
    options.num_threads = 1;
    options.profile = true;
    const auto steps = Interpreter::load_from_memory(b.build(), "m.tflite", options)->profile();
    // Searching backwards from position 0 matches only at the start, so this counts the steps
    // whose description begins with PAD.
    EXPECT_EQ(
        std::count_if(steps.begin(), steps.end(), [](const StepProfile& s) { return s.what.rfind("PAD", 0) == 0; }), 1);
    // Seven operators went in and two PADs were folded away, leaving the shared PAD, the three
    // convolutions and the logistic.
    EXPECT_EQ(steps.size(), 5u);
}

// A depthwise convolution on our kernel with the PRELU after it folded in, and one whose result
// a second operator also reads (the PRELU then stays separate).
TEST(DepthwiseTest, PreluAfterDepthwiseMatchesAtEveryThreadCount) {
    const int h = 12, w = 14, c = 32;
    const auto input = iota_values(static_cast<std::size_t>(h * w * c), 0.013f, -2.5f);
    std::vector<float> filter(static_cast<std::size_t>(9 * c)), bias(static_cast<std::size_t>(c)),
        slope(static_cast<std::size_t>(c));
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.37f * static_cast<float>(i));
    // The slopes run from -0.05 to 0.13, so some channels flip the sign of negative values instead
    // of shrinking them.
    for (std::size_t i = 0; i < bias.size(); ++i) {
        bias[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
        slope[i] = 0.03f * static_cast<float>(i % 7) - 0.05f;
    }
    int oh = 0, ow = 0;
    const float inf = INFINITY;
    // No bounds are applied, as the raw result is the base of both the PRELU and the logistic
    // references.
    const auto conv = conv_reference(input, h, w, c, filter, 3, 3, c, bias, 1, true, true, -inf, inf, oh, ow);
    std::vector<float> want(conv.size()), want_sig(conv.size());
    for (std::size_t i = 0; i < conv.size(); ++i) {
        // Channels vary fastest, so i modulo c is the channel of element i and picks its slope.
        want[i] = conv[i] < 0 ? conv[i] * slope[i % static_cast<std::size_t>(c)] : conv[i];
        want_sig[i] = 1.0f / (1.0f + std::exp(-conv[i]));
    }
    ModelBuilder b;
    const int in = b.tensor("in", {1, h, w, c});
    const int f = b.constant("f", {1, 3, 3, c}, filter), bi = b.constant("b", {c}, bias),
              sl = b.constant("slope", {c}, slope);
    const int d1 = b.tensor("d1", {1, oh, ow, c}), a1 = b.tensor("a1", {1, oh, ow, c});
    const int d2 = b.tensor("d2", {1, oh, ow, c}), a2 = b.tensor("a2", {1, oh, ow, c}),
              s2 = b.tensor("s2", {1, oh, ow, c});
    const std::vector<OptionField> same = {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 1)};
    b.op(code(OpCode::depthwise_conv_2d), {in, f, bi}, {d1}, same);
    b.op(code(OpCode::prelu), {d1, sl}, {a1});
    // The same convolution again, but with two readers of d2. The logistic needs the values from
    // before the PRELU, so folding the PRELU into this convolution would feed it wrong numbers;
    // want_sig is taken from conv for that reason.
    b.op(code(OpCode::depthwise_conv_2d), {in, f, bi}, {d2}, same);
    b.op(code(OpCode::prelu), {d2, sl}, {a2});
    b.op(code(OpCode::logistic), {d2}, {s2});
    b.inputs({in});
    b.outputs({a1, a2, s2});
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const auto got = run_model(b, {input}, threads);
        expect_close(got[0], want, 1e-4f);
        expect_close(got[1], want, 1e-4f);
        expect_close(got[2], want_sig, 1e-5f);
    }
}

// The blocks of the hand and pose models: depthwise convolution, 1x1 convolution, residual ADD and
// PRELU run as one step; with the residual produced after the depthwise convolution, or the 1x1
// result read twice, the parts stay apart. Same results either way, at every thread count.
TEST(DepthwiseTest, DepthwisePointwiseResidualBlocksMatch) {
    const int h = 10, w = 18, c = 32, n = 32;  // a block worth joining: 32 output channels, rows of 18 pixels
    const auto input = iota_values(static_cast<std::size_t>(h * w * c), 0.017f, -1.5f);
    std::vector<float> dwf(static_cast<std::size_t>(25 * c)), pwf(static_cast<std::size_t>(n * c)),
        bias(static_cast<std::size_t>(n)), slope(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < dwf.size(); ++i) dwf[i] = std::cos(0.29f * static_cast<float>(i)) * 0.3f;
    for (std::size_t i = 0; i < pwf.size(); ++i) pwf[i] = std::sin(0.43f * static_cast<float>(i)) * 0.4f;
    for (std::size_t i = 0; i < bias.size(); ++i) {
        bias[i] = 0.05f * static_cast<float>(i % 6) - 0.1f;
        slope[i] = 0.02f * static_cast<float>(i % 9) - 0.07f;
    }
    // The depthwise part of the model has no bias, and the reference always takes one, so it gets
    // zeros.
    const std::vector<float> zeros(static_cast<std::size_t>(c), 0.0f);
    int oh = 0, ow = 0;
    const float inf = INFINITY;
    // SAME padding at stride 1 keeps the map at 10x18, which the residual needs in order to match
    // the input's shape.
    const auto dw = conv_reference(input, h, w, c, dwf, 5, 5, c, zeros, 1, true, true, -inf, inf, oh, ow);
    // oh and ow serve as input size and as result here. That works because the sizes go in by
    // value, and a 1x1 kernel at stride 1 writes the same numbers back.
    const auto pw = conv_reference(dw, oh, ow, c, pwf, 1, 1, n, bias, 1, true, false, -inf, inf, oh, ow);
    std::vector<float> want(pw.size()), want_sig(pw.size()), sig_in(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) sig_in[i] = 1.0f / (1.0f + std::exp(-input[i]));
    for (std::size_t i = 0; i < pw.size(); ++i) want_sig[i] = 1.0f / (1.0f + std::exp(-pw[i]));
    // The tail of the block in reference form: add the residual to the 1x1 result, then apply the
    // PRELU per channel. The residual must have as many elements as pw, which holds because c and
    // n are equal.
    const auto block = [&](const std::vector<float>& residual) {
        std::vector<float> out(pw.size());
        for (std::size_t i = 0; i < pw.size(); ++i) {
            const float v = pw[i] + residual[i];
            out[i] = v < 0 ? v * slope[i % static_cast<std::size_t>(n)] : v;
        }
        return out;
    };
    struct Variant {
        const char* name;
        bool late_residual, shared_pointwise;
        std::size_t steps;
    };
    // The first variant joins all four operators into one step. The other two have five operators
    // each, counting the added logistic, and are expected to load as three steps.
    for (const auto& v : {Variant{"fused", false, false, 1}, Variant{"residual computed later", true, false, 3},
                          Variant{"1x1 result read twice", false, true, 3}}) {
        SCOPED_TRACE(v.name);
        ModelBuilder b;
        const int in = b.tensor("in", {1, h, w, c});
        const int f1 = b.constant("dwf", {1, 5, 5, c}, dwf), f2 = b.constant("pwf", {n, 1, 1, c}, pwf),
                  bi = b.constant("bias", {n}, bias);
        const int sl = b.constant("slope", {1, 1, n}, slope);
        const int d = b.tensor("d", {1, oh, ow, c}), p = b.tensor("p", {1, oh, ow, n}),
                  sum = b.tensor("sum", {1, oh, ow, n}), act = b.tensor("act", {1, oh, ow, n});
        // An input index of -1 stands for an absent optional tensor, here the bias.
        b.op(code(OpCode::depthwise_conv_2d), {in, f1, -1}, {d},
             {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 1)});
        int residual = in;
        // The logistic is added after the depthwise convolution, so its result is not there yet
        // when that convolution would start. A joined step would have to read a residual that has
        // not been computed.
        if (v.late_residual) {
            residual = b.tensor("late", {1, h, w, c});
            b.op(code(OpCode::logistic), {in}, {residual});
        }
        b.op(code(OpCode::conv_2d), {d, f2, bi}, {p}, {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1)});
        b.op(code(OpCode::add), {p, residual}, {sum});
        b.op(code(OpCode::prelu), {sum, sl}, {act});
        std::vector<int> outputs = {act};
        // A second reader needs the plain 1x1 result in memory, whereas a joined step goes
        // straight on to the sum.
        if (v.shared_pointwise) {
            const int s = b.tensor("s", {1, oh, ow, n});
            b.op(code(OpCode::logistic), {p}, {s});
            outputs.push_back(s);
        }
        b.inputs({in});
        b.outputs(outputs);
        const auto want_act = block(v.late_residual ? sig_in : input);
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const auto got = run_model(b, {input}, threads);
            expect_close(got[0], want_act, 1e-4f);
            if (v.shared_pointwise) expect_close(got[1], want_sig, 1e-5f);
        }
        LoadOptions options;
        options.num_threads = 1;
        options.profile = true;
        const auto net = Interpreter::load_from_memory(b.build(), "m.tflite", options);
        EXPECT_EQ(net->profile().size(), v.steps);
        // The count covers the two convolutions and is the same however the operators are joined:
        // 180 pixels times 25 * 32 + 32 * 32 gives 328320. The ADD, PRELU and logistic add nothing
        // to it.
        EXPECT_EQ(net->multiply_adds(),
                  static_cast<std::uint64_t>(oh * ow) * (25u * c + static_cast<std::uint64_t>(c) * n));
    }
}

// 1x1 convolutions on their own run on our kernel, with the PRELU that alone reads them folded in:
// channel counts that split into every kind of block (24 = 16 + 8 lanes, 40, 12), maps whose pixels
// are shared out by chunks and ones shared out by channel blocks too, with and without bias and
// fused activation. Against a plain loop at every thread count, one step each.
// A 1x1 convolution alone, and with the residual ADD (and PRELU) after it, which runs inside the
// convolution's step unless the convolution's own PRELU comes between them.
TEST(PointwiseTest, StandaloneOneByOneConvolutionsMatchAPlainLoop) {
    // One 1x1 convolution with k input and n output channels, and what follows it. The trailing
    // members have defaults, so cases without an ADD leave them out.
    struct Case {
        const char* name;
        int h, w, k, n;
        bool bias, prelu;
        std::int8_t activation;  // 0 none, 1 RELU, 3 RELU6
        std::int8_t add = -1;    // the ADD's activation, -1: no ADD
        bool add_prelu = false;  // a PRELU after the ADD
    };
    for (const auto& p : {Case{"56x56 24 to 144 RELU6", 56, 56, 24, 144, true, false, 3},
                          Case{"14x14 80 to 24 PRELU", 14, 14, 80, 24, true, true, 0},
                          Case{"7x7 192 to 40 no bias", 7, 7, 192, 40, false, false, 0},
                          Case{"9x11 16 to 12 RELU and PRELU", 9, 11, 16, 12, true, true, 1},
                          Case{"14x14 672 to 112 ADD", 14, 14, 672, 112, true, false, 0, 0},
                          Case{"7x7 1152 to 192 RELU, ADD RELU6, PRELU", 7, 7, 1152, 192, true, false, 1, 3, true},
                          Case{"28x28 240 to 40 ADD RELU", 28, 28, 240, 40, false, false, 0, 1},
                          Case{"9x11 16 to 12 PRELU, ADD", 9, 11, 16, 12, true, true, 0, 0}}) {
        SCOPED_TRACE(p.name);
        const auto pixels = static_cast<std::size_t>(p.h * p.w);
        const auto k = static_cast<std::size_t>(p.k), n = static_cast<std::size_t>(p.n);
        const auto input = iota_values(pixels * k, 0.0007f, -1.3f);
        // The residual is a second graph input with the shape of the convolution's output.
        const auto residual = iota_values(pixels * n, 0.0011f, -2.1f);
        std::vector<float> filter(n * k), bias(n), slope(n), add_slope(n);
        for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::sin(0.41f * static_cast<float>(i)) * 0.3f;
        for (std::size_t i = 0; i < n; ++i) {
            bias[i] = 0.06f * static_cast<float>(i % 5) - 0.1f;
            slope[i] = 0.04f * static_cast<float>(i % 6) - 0.1f;
            add_slope[i] = 0.03f * static_cast<float>(i % 7) + 0.05f;
        }
        // The values are the same codes the model options use; any other code passes v through.
        const auto activate = [](float v, std::int8_t a) {
            if (a == 1) v = std::max(v, 0.0f);
            if (a == 3) v = std::clamp(v, 0.0f, 6.0f);
            return v;
        };
        std::vector<float> want(pixels * n);
        for (std::size_t q = 0; q < pixels; ++q)
            for (std::size_t o = 0; o < n; ++o) {
                double acc = p.bias ? bias[o] : 0.0;
                for (std::size_t i = 0; i < k; ++i) acc += double(input[q * k + i]) * filter[o * k + i];
                // The order is that of the operators: fused activation, PRELU, ADD with its own
                // activation, last PRELU. It matters where slopes are negative: for v = -2 and
                // slope -0.1, RELU first gives 0 and the PRELU keeps it, while PRELU first would
                // give 0.2.
                auto v = activate(static_cast<float>(acc), p.activation);
                if (p.prelu && v < 0) v *= slope[o];
                if (p.add >= 0) {
                    v = activate(v + residual[q * n + o], p.add);
                    if (p.add_prelu && v < 0) v *= add_slope[o];
                }
                want[q * n + o] = v;
            }
        ModelBuilder b;
        const int in = b.tensor("in", {1, p.h, p.w, p.k});
        const int f = b.constant("f", {p.n, 1, 1, p.k}, filter);
        const int bi = p.bias ? b.constant("b", {p.n}, bias) : -1;
        const int conv = b.tensor("conv", {1, p.h, p.w, p.n});
        b.op(code(OpCode::conv_2d), {in, f, bi}, {conv},
             {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i8(3, p.activation)});
        // out follows the last tensor of the chain, so the following operators and the graph
        // output attach to it. ops counts the operators up to and including the ADD, whose index
        // in the model is then ops - 1.
        int out = conv, ops = 1;
        if (p.prelu) {
            const int s = b.constant("s", {1, 1, p.n}, slope);
            out = b.tensor("out", {1, p.h, p.w, p.n});
            b.op(code(OpCode::prelu), {conv, s}, {out});
            ++ops;
        }
        const int res = p.add >= 0 ? b.tensor("res", {1, p.h, p.w, p.n}) : -1;
        if (p.add >= 0) {
            const int sum = b.tensor("sum", {1, p.h, p.w, p.n});
            b.op(code(OpCode::add), {out, res}, {sum}, {opt_i8(0, p.add)});
            out = sum;
            ++ops;
            // ops is not raised for this PRELU, since the expected description below takes the
            // ADD's index from it.
            if (p.add_prelu) {
                const int s = b.constant("s2", {1, 1, p.n}, add_slope);
                const int act = b.tensor("act", {1, p.h, p.w, p.n});
                b.op(code(OpCode::prelu), {sum, s}, {act});
                out = act;
            }
        }
        if (p.add >= 0)
            b.inputs({in, res});
        else
            b.inputs({in});
        b.outputs({out});
        // The order has to match the graph inputs declared above, the map first and the residual
        // second.
        std::vector<std::vector<float>> inputs = {input};
        if (p.add >= 0) inputs.push_back(residual);
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // With a residual the sums of hundreds of products reach into the hundreds, where float rounding
            // strays further from the double-precision reference.
            const float tolerance = p.add >= 0 ? 1e-4f * std::max(1.0f, float(p.k) / 80.0f) : 1e-4f;
            expect_close(run_model(b, inputs, threads)[0], want, tolerance);
        }
        LoadOptions options;
        options.num_threads = 1;
        options.profile = true;
        const auto steps = Interpreter::load_from_memory(b.build(), "m.tflite", options)->profile();
        // The ADD reads the PRELU's result here, so the convolution with its PRELU forms one step
        // and the ADD another. The loop moves on because the check of a single description does
        // not apply.
        if (p.add >= 0 && p.prelu) {
            EXPECT_EQ(steps.size(), 2u);  // the ADD cannot run before the PRELU between them
            continue;
        }
        // ASSERT rather than EXPECT, because the next check reads element 0.
        ASSERT_EQ(steps.size(), 1u);
        const std::string add =
            p.add >= 0 ? " + ADD #" + std::to_string(ops - 1) + (p.add_prelu ? " + PRELU" : "") : "";
        // The description lists the joined parts in running order. The case with ADD and a last
        // PRELU reads "CONV_2D #0 + ADD #1 + PRELU (ours)", the one with only a PRELU "CONV_2D #0
        // + PRELU (ours)".
        EXPECT_EQ(steps[0].what, std::string("CONV_2D #0") + (p.prelu ? " + PRELU" : "") + add + " (ours)");
    }
}

// Inverted residual blocks of the hand and pose models: expand 1x1 convolution (RELU6, or a PRELU
// after it), depthwise convolution, project 1x1 convolution, residual ADD and PRELU, on a map large
// enough to run band by band. The results match the same model run step by step; the block runs as
// one step unless the expanded map is read twice.
TEST(DepthwiseTest, ExpandDepthwiseProjectBlocksMatchTheStepsApart) {
    const int h = 64, w = 64, k = 16, c = 64, n = 16;  // a 1 MiB expanded map
    const auto input = iota_values(static_cast<std::size_t>(h * w * k), 0.0021f, -1.2f);
    std::vector<float> ef(static_cast<std::size_t>(c * k)), eb(static_cast<std::size_t>(c)),
        es(static_cast<std::size_t>(c));
    std::vector<float> dwf(static_cast<std::size_t>(9 * c)), pwf(static_cast<std::size_t>(n * c)),
        pb(static_cast<std::size_t>(n)), ps(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < ef.size(); ++i) ef[i] = std::sin(0.61f * static_cast<float>(i)) * 0.5f;
    for (std::size_t i = 0; i < eb.size(); ++i) {
        eb[i] = 0.04f * static_cast<float>(i % 5) - 0.1f;
        es[i] = 0.03f * static_cast<float>(i % 7) - 0.05f;
    }
    for (std::size_t i = 0; i < dwf.size(); ++i) dwf[i] = std::cos(0.29f * static_cast<float>(i)) * 0.3f;
    for (std::size_t i = 0; i < pwf.size(); ++i) pwf[i] = std::sin(0.43f * static_cast<float>(i)) * 0.2f;
    for (std::size_t i = 0; i < pb.size(); ++i) {
        pb[i] = 0.05f * static_cast<float>(i % 6) - 0.1f;
        ps[i] = 0.02f * static_cast<float>(i % 9) - 0.07f;
    }
    // expand_prelu replaces the expand's RELU6 by a separate PRELU, residual appends the ADD and
    // PRELU, and expanded_read_twice gives the expanded map a second reader.
    struct Variant {
        const char* name;
        bool expand_prelu, residual, expanded_read_twice;
    };
    for (const auto& v : {Variant{"RELU6 expand, residual and PRELU", false, true, false},
                          Variant{"PRELU after the expand", true, false, false},
                          Variant{"expanded map read twice", false, true, true}}) {
        SCOPED_TRACE(v.name);
        ModelBuilder b;
        const int in = b.tensor("in", {1, h, w, k});
        const int f1 = b.constant("ef", {c, 1, 1, k}, ef), b1 = b.constant("eb", {c}, eb),
                  s1 = b.constant("es", {1, 1, c}, es);
        const int f2 = b.constant("dwf", {1, 3, 3, c}, dwf);
        const int f3 = b.constant("pwf", {n, 1, 1, c}, pwf), b3 = b.constant("pb", {n}, pb),
                  s3 = b.constant("ps", {1, 1, n}, ps);
        const int e = b.tensor("e", {1, h, w, c}), d = b.tensor("d", {1, h, w, c}), p = b.tensor("p", {1, h, w, n});
        // The fused RELU6 is left out when a PRELU follows, so the expand has exactly one
        // activation in either form.
        b.op(code(OpCode::conv_2d), {in, f1, b1}, {e},
             {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i8(3, v.expand_prelu ? 0 : 3)});
        // x is the expanded map after its activation, whichever operator produced it. The
        // depthwise convolution and the extra logistic both read it.
        int x = e;
        if (v.expand_prelu) {
            x = b.tensor("x", {1, h, w, c});
            b.op(code(OpCode::prelu), {e, s1}, {x});
        }
        b.op(code(OpCode::depthwise_conv_2d), {x, f2, -1}, {d},
             {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 1)});
        b.op(code(OpCode::conv_2d), {d, f3, b3}, {p}, {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1)});
        std::vector<int> outputs;
        if (v.residual) {
            const int sum = b.tensor("sum", {1, h, w, n}), act = b.tensor("act", {1, h, w, n});
            // The graph input itself is the residual; k and n are both 16 and the strides are 1,
            // so the shapes agree.
            b.op(code(OpCode::add), {p, in}, {sum});
            b.op(code(OpCode::prelu), {sum, s3}, {act});
            outputs.push_back(act);
        } else {
            outputs.push_back(p);
        }
        // The logistic output needs the whole expanded map, which a block run in bands does not
        // leave behind.
        if (v.expanded_read_twice) {
            const int sig = b.tensor("sig", {1, h, w, c});
            b.op(code(OpCode::logistic), {x}, {sig});
            outputs.push_back(sig);
        }
        b.inputs({in});
        b.outputs(outputs);
        // Loads the model anew with the given settings, runs it once and returns copies of the
        // outputs. Passing a pointer for steps also turns profiling on and stores the number of
        // steps there; a null pointer leaves profiling off.
        const auto run = [&](bool fuse, int threads, std::size_t* steps) {
            LoadOptions options;
            options.num_threads = threads;
            options.fuse_blocks = fuse;
            options.profile = steps != nullptr;
            const auto net = Interpreter::load_from_memory(b.build(), "m.tflite", options);
            std::copy(input.begin(), input.end(), net->input(0));
            net->run();
            if (steps) *steps = net->profile().size();
            std::vector<std::vector<float>> out;
            // The values are copied out because the interpreter is gone once the lambda returns.
            for (std::size_t i = 0; i < net->outputs().size(); ++i)
                out.emplace_back(net->output(i), net->output(i) + net->output_size(i));
            return out;
        };
        // The reference is the same model with fusing off on one thread, not a separate loop. This
        // test therefore shows that both ways agree, while the plain arithmetic is checked by the
        // other tests.
        const auto want = run(false, 1, nullptr);
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const auto got = run(true, threads, nullptr);
            // Stops here on a mismatch, as the loop below indexes want by the outputs of got.
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) expect_close(got[i], want[i], 1e-4f);
        }
        std::size_t fused_steps = 0, apart_steps = 0;
        // These runs are only for the step counts, so their results are dropped.
        run(true, 1, &fused_steps);
        run(false, 1, &apart_steps);
        // Apart, the expand is a step of its own; the depthwise and project steps may still join
        // where the vector width suits the project's channels (AVX2: 16 of 16; AVX-512: not).
        EXPECT_GE(apart_steps, 2u);
        // With a second reader of the expanded map, turning fusing on must change nothing, so the
        // count is compared with the unfused one rather than a fixed number, which would depend on
        // the vector width.
        EXPECT_EQ(fused_steps, v.expanded_read_twice ? apart_steps : 1u);
    }
}

// Residual sums of two results, with and without a PRELU that only reads the sum, a fused RELU6,
// sums that are graph outputs or have several readers; large enough to split across threads.
TEST(AddTest, ResidualSumsAndPreluMatchAtEveryThreadCount) {
    const int h = 48, w = 50, c = 5;
    const std::vector<int> dims = {1, h, w, c};
    ModelBuilder b;
    const int x = b.tensor("x", dims);
    const int sig = b.tensor("sig", dims);
    b.op(code(OpCode::logistic), {x}, {sig});
    // One slope per channel, covering a shrinking, a sign-flipping, a zeroing and a steepening
    // one. A value of -2 becomes -1, 0.5, 0, -4 or -0.25 depending on its channel.
    const float slopes[c] = {0.5f, -0.25f, 0.0f, 2.0f, 0.125f};
    const int slope = b.constant("slope", {1, 1, c}, std::vector<float>(slopes, slopes + c));
    const int sum1 = b.tensor("sum1", dims), act1 = b.tensor("act1", dims);
    b.op(code(OpCode::add), {x, sig}, {sum1});
    b.op(code(OpCode::prelu), {sum1, slope}, {act1});  // sole reader of sum1
    const int sum2 = b.tensor("sum2", dims), act2 = b.tensor("act2", dims);
    // sum2 lies between 0 and 6 after the clamp, so the PRELU that follows leaves it as it is. As
    // sum2 is also a graph output, its own values have to be there when the run ends.
    b.op(code(OpCode::add), {act1, sig}, {sum2}, {opt_i8(0, 3)});  // RELU6; also a graph output
    b.op(code(OpCode::prelu), {sum2, slope}, {act2});
    const int sum3 = b.tensor("sum3", dims), act3 = b.tensor("act3", dims), sig3 = b.tensor("sig3", dims);
    // Both operands are results of earlier PRELUs, and act1 is still needed here after its first
    // use in sum2, so its memory must not be reused in between.
    b.op(code(OpCode::add), {act2, act1}, {sum3});
    b.op(code(OpCode::prelu), {sum3, slope}, {act3});  // sum3 has a second reader
    b.op(code(OpCode::logistic), {sum3}, {sig3});
    b.inputs({x});
    b.outputs({act3, sum2, sig3});

    const std::size_t n = static_cast<std::size_t>(h * w * c);
    std::vector<float> input(n);
    // A sine of amplitude 6 spreads both signs over all channels, since the period does not line
    // up with the five channels.
    for (std::size_t i = 0; i < n; ++i) input[i] = 6.0f * std::sin(0.37f * static_cast<float>(i));
    const auto prelu = [&](float v, std::size_t i) { return v < 0.0f ? v * slopes[i % c] : v; };
    std::vector<float> want_act3(n), want_sum2(n), want_sig3(n);
    // Follows the graph element by element. For i = 0 the input is 0, so s = 0.5, a1 = 0.5, sum2 =
    // 1, s3 = 1.5 and act3 = 1.5.
    for (std::size_t i = 0; i < n; ++i) {
        const float s = 1.0f / (1.0f + std::exp(-input[i]));
        const float a1 = prelu(input[i] + s, i);
        want_sum2[i] = std::clamp(a1 + s, 0.0f, 6.0f);
        const float s3 = prelu(want_sum2[i], i) + a1;
        want_act3[i] = prelu(s3, i);
        // Taken from s3 before the PRELU, because the logistic reads sum3 and not act3.
        want_sig3[i] = 1.0f / (1.0f + std::exp(-s3));
    }
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const auto got = run_model(b, {input}, threads);
        expect_close(got[0], want_act3, 1e-4f);
        expect_close(got[1], want_sum2, 1e-4f);
        expect_close(got[2], want_sig3, 1e-5f);
    }
}

// The sum of a result and a 2x2, stride-2 MAX_POOL of an earlier map, widened by a PAD of zero
// channels or not, with the PRELU after it (the palm detector's downsampling blocks): the pooling
// runs inside the sum where only the sum reads it, and apart where the pooled map has other readers.
TEST(AddTest, SumsWithAPooledMapMatchAtEveryThreadCount) {
    const int h = 20, w = 26, c = 6;
    struct Variant {
        const char* name;
        int out_c;          // channels of the sum: c, or more with a PAD of zero channels
        bool pooled_read;   // the pooled map is a graph output too
        std::size_t steps;  // steps of the loaded model
    };
    // The padded variants have six operators and the unpadded one five. Three steps remain where
    // the sum alone reads the pooled map, and five of the six where that map is also an output.
    for (const auto& v : {Variant{"padded to 16 channels", 16, false, 3}, Variant{"same channels", c, false, 3},
                          Variant{"pooled map also an output", 16, true, 5}}) {
        SCOPED_TRACE(v.name);
        ModelBuilder b;
        const int x = b.tensor("x", {1, h, w, c});
        const int sig = b.tensor("sig", {1, h, w, c});
        b.op(code(OpCode::logistic), {x}, {sig});
        const int pooled = b.tensor("pooled", {1, h / 2, w / 2, c});
        // Fields 1 and 2 are the strides, 3 and 4 the window. The 20x26 map divides evenly, giving
        // 10x13 with no partial windows.
        b.op(code(OpCode::max_pool_2d), {x}, {pooled},
             {opt_i8(0, 1), opt_i32(1, 2), opt_i32(2, 2), opt_i32(3, 2), opt_i32(4, 2)});  // VALID
        int widened = pooled;
        // Only the last row of the pads is non-zero: out_c - c zero channels are put after the
        // existing ones, 10 for the 16-channel variants.
        if (v.out_c != c) {
            const int pads = b.constant_i32("pads", {4, 2}, {0, 0, 0, 0, 0, 0, 0, v.out_c - c});
            widened = b.tensor("widened", {1, h / 2, w / 2, v.out_c});
            b.op(code(OpCode::pad), {pooled, pads}, {widened});
        }
        // The other operand: a stride-2 1x1 convolution of the logistic's map to out_c channels.
        std::vector<float> wts(static_cast<std::size_t>(v.out_c * c));
        for (std::size_t i = 0; i < wts.size(); ++i) wts[i] = std::cos(0.7f * static_cast<float>(i)) * 0.5f;
        const int filter = b.constant("filter", {v.out_c, 1, 1, c}, wts);
        const int other = b.tensor("other", {1, h / 2, w / 2, v.out_c});
        b.op(code(OpCode::conv_2d), {sig, filter, -1}, {other},
             {opt_i8(0, 1), opt_i32(1, 2), opt_i32(2, 2), opt_i8(3, 0)});  // VALID, stride 2
        std::vector<float> slopes(static_cast<std::size_t>(v.out_c));
        for (std::size_t i = 0; i < slopes.size(); ++i) slopes[i] = 0.1f * static_cast<float>(i % 4) - 0.15f;
        const int slope = b.constant("slope", {1, 1, v.out_c}, slopes);
        const int sum = b.tensor("sum", {1, h / 2, w / 2, v.out_c}), act = b.tensor("act", {1, h / 2, w / 2, v.out_c});
        b.op(code(OpCode::add), {other, widened}, {sum});
        b.op(code(OpCode::prelu), {sum, slope}, {act});
        b.inputs({x});
        // The pooled map as a graph output counts as a reader besides the sum, so it has to exist
        // in memory.
        if (v.pooled_read)
            b.outputs({act, pooled});
        else
            b.outputs({act});

        const std::size_t n = static_cast<std::size_t>(h * w * c);
        std::vector<float> input(n);
        for (std::size_t i = 0; i < n; ++i) input[i] = 4.0f * std::sin(0.41f * static_cast<float>(i));
        const auto at = [&](int y, int xx, int k) { return input[static_cast<std::size_t>((y * w + xx) * c + k)]; };
        const int oh = h / 2, ow = w / 2;
        std::vector<float> want(static_cast<std::size_t>(oh * ow * v.out_c)), want_pooled;
        for (int y = 0; y < oh; ++y)
            for (int xx = 0; xx < ow; ++xx) {
                // Adds all channels of one pixel before the sum below reads them, which keeps
                // want_pooled in row, column, channel order.
                for (int k = 0; k < c; ++k)
                    want_pooled.push_back(std::max(std::max(at(2 * y, 2 * xx, k), at(2 * y, 2 * xx + 1, k)),
                                                   std::max(at(2 * y + 1, 2 * xx, k), at(2 * y + 1, 2 * xx + 1, k))));
                // A 1x1 kernel with stride 2 and VALID padding reads only the top left pixel of
                // each 2x2 block, so the reference applies the logistic to the input at (2y, 2xx)
                // and weights it by channel.
                for (int o = 0; o < v.out_c; ++o) {
                    double acc = 0;
                    for (int k = 0; k < c; ++k)
                        acc += double(wts[static_cast<std::size_t>(o * c + k)]) /
                               (1.0 + std::exp(-double(at(2 * y, 2 * xx, k))));
                    // Channels from c upwards come from the zero padding, so there the sum is the
                    // convolution alone.
                    float s = static_cast<float>(acc) +
                              (o < c ? want_pooled[static_cast<std::size_t>((y * ow + xx) * c + o)] : 0.0f);
                    if (s < 0) s *= slopes[static_cast<std::size_t>(o)];
                    want[static_cast<std::size_t>((y * ow + xx) * v.out_c + o)] = s;
                }
            }
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const auto got = run_model(b, {input}, threads);
            expect_close(got[0], want, 1e-4f);
            // A tolerance of zero is right here, as max pooling only selects input values and does
            // no arithmetic on them.
            if (v.pooled_read) expect_close(got[1], want_pooled, 0.0f);
        }
        LoadOptions options;
        options.num_threads = 1;
        options.profile = true;
        const auto steps = Interpreter::load_from_memory(b.build(), "m.tflite", options)->profile();
        EXPECT_EQ(steps.size(), v.steps);
    }
}

TEST(SmallOperatorsTest, MeanFullyConnectedPreluPadPoolDepthToSpaceMul) {
    // in 1x4x4x4 -> PAD (1 row top, 1 col right) -> 1x5x5x4 -> MAX_POOL 2x2 SAME stride 2 -> 1x3x3x4
    // -> PRELU -> DEPTH_TO_SPACE 2 -> 1x6x6x1 ; separately MEAN(in) -> FC -> MUL by a broadcast constant.
    ModelBuilder b;
    const int in = b.tensor("in", {1, 4, 4, 4});
    // Row 1 pads the top by one and row 2 the right by one, so the 4x4 map becomes 5x5 with zeros
    // in its first row and last column.
    const int pads = b.constant_i32("pads", {4, 2}, {0, 0, 1, 0, 0, 1, 0, 0});
    const int padded = b.tensor("padded", {1, 5, 5, 4});
    b.op(code(OpCode::pad), {in, pads}, {padded});
    // SAME padding at stride 2 gives 5 / 2 rounded up, 3. The one missing row and column go to the
    // end, so the last windows hang over the edge.
    const int pooled = b.tensor("pooled", {1, 3, 3, 4});
    b.op(code(OpCode::max_pool_2d), {padded}, {pooled},
         {opt_i8(0, 0), opt_i32(1, 2), opt_i32(2, 2), opt_i32(3, 2), opt_i32(4, 2)});
    const int slope = b.constant("slope", {1, 1, 4}, {0.5f, 0.25f, 0.0f, -1.0f});
    const int act = b.tensor("act", {1, 3, 3, 4});
    b.op(code(OpCode::prelu), {pooled, slope}, {act});
    const int d2s = b.tensor("d2s", {1, 6, 6, 1});
    // Field 0 is the block size: the four channels of each pixel become a 2x2 square of one
    // channel.
    b.op(code(OpCode::depth_to_space), {act}, {d2s}, {opt_i32(0, 2)});
    // The axes are given out of order, width before height; the mean must not depend on that.
    const int axes = b.constant_i32("axes", {2}, {2, 1});
    const int mean = b.tensor("mean", {1, 4});
    // Field 0 switches off keeping the reduced dimensions, so the result is 1x4 rather than
    // 1x1x1x4.
    b.op(code(OpCode::mean), {in, axes}, {mean}, {opt_u8(0, 0)});
    // Two rows of four weights, one row per output.
    const int weights = b.constant("w", {2, 4}, {1.0f, 0.0f, -1.0f, 2.0f, 0.5f, 0.5f, 0.5f, 0.5f});
    const int fc = b.tensor("fc", {1, 2});
    b.op(code(OpCode::fully_connected), {mean, weights, -1}, {fc});
    const int scale = b.constant("scale", {1}, {3.0f});
    const int scaled = b.tensor("scaled", {1, 2});
    b.op(code(OpCode::mul), {fc, scale}, {scaled});
    b.inputs({in});
    b.outputs({d2s, scaled});

    const auto input = iota_values(64, 1.0f, -40.0f);  // values -40 .. 23
    const auto got = run_model(b, {input});

    // Reference: pad, pool, prelu, depth-to-space.
    const auto at_padded = [&](int y, int x, int c) {  // 5x5 with zero row 0 and zero column 4
        if (y == 0 || x == 4) return 0.0f;
        return input[static_cast<std::size_t>(((y - 1) * 4 + x) * 4 + c)];
    };
    const float slopes[4] = {0.5f, 0.25f, 0.0f, -1.0f};
    std::vector<float> want_d2s(36);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) {
                // Starts at minus infinity, not zero, so that a window of negative values yields
                // its true maximum and reaches the PRELU.
                float m = -INFINITY;
                // Positions beyond the 5x5 map are left out of the maximum instead of counting as
                // zero, which would hide negative values at the lower and right edge.
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j)
                        if (2 * y + i < 5 && 2 * x + j < 5) m = std::max(m, at_padded(2 * y + i, 2 * x + j, c));
                const float v = m >= 0 ? m : m * slopes[c];
                // Channel c goes to row c / 2 and column c % 2 of its 2x2 square. Channel 3 of the
                // pixel at y = 1, x = 2 lands in row 3, column 5, index 23.
                want_d2s[static_cast<std::size_t>((2 * y + c / 2) * 6 + 2 * x + c % 2)] = v;
            }
    expect_close(got[0], want_d2s);

    float channel_mean[4] = {0, 0, 0, 0};
    // Averages each channel over its 16 pixels, giving -10, -9, -8 and -7.
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c) channel_mean[c] += input[static_cast<std::size_t>(i * 4 + c)] / 16.0f;
    // The first weight row is 1, 0, -1, 2, which gives -10 + 8 - 14 = -16, and the broadcast scale
    // of 3 makes it -48. The second output is -17 and becomes -51.
    const float fc0 = channel_mean[0] - channel_mean[2] + 2.0f * channel_mean[3];
    const float fc1 = 0.5f * (channel_mean[0] + channel_mean[1] + channel_mean[2] + channel_mean[3]);
    expect_close(got[1], {3.0f * fc0, 3.0f * fc1}, 1e-4f);
}

TEST(SmallOperatorsTest, FullyConnectedKeepsDimensionsAndMeanKeepsDims) {
    ModelBuilder b;
    const int in = b.tensor("in", {1, 2, 2, 3});
    const int axes = b.constant_i32("axes", {2}, {1, 2});
    // The reduced axes stay as ones because field 0 of the MEAN is set below.
    const int mean = b.tensor("mean", {1, 1, 1, 3});
    b.op(code(OpCode::mean), {in, axes}, {mean}, {opt_u8(0, 1)});
    const int weights = b.constant("w", {2, 3}, {1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 1.0f});
    const int bias = b.constant("b", {2}, {0.5f, -0.5f});
    const int fc = b.tensor("fc", {1, 2, 2, 2});
    // Field 0 is a fused RELU, field 1 the default weight format, and field 2 keeps the leading
    // dimensions, so the weights apply to each of the four pixels and the output stays 1x2x2x2.
    b.op(code(OpCode::fully_connected), {in, weights, bias}, {fc}, {opt_i8(0, 1), opt_i8(1, 0), opt_u8(2, 1)});
    b.inputs({in});
    b.outputs({mean, fc});
    const auto input = iota_values(12, 1.0f, -6.0f);
    const auto got = run_model(b, {input});
    expect_close(got[0], {-1.5f, -0.5f, 0.5f}, 1e-5f);
    std::vector<float> want;
    // For the first pixel, -6, -5, -4, the first output is -27.5 and is clamped to 0, the second
    // is 6 - 4 - 0.5 = 1.5. For the last, 3, 4, 5, the first output is 26.5.
    for (int p = 0; p < 4; ++p) {
        const float* v = &input[static_cast<std::size_t>(p * 3)];
        want.push_back(std::max(v[0] + 2 * v[1] + 3 * v[2] + 0.5f, 0.0f));
        want.push_back(std::max(-v[0] + v[2] - 0.5f, 0.0f));
    }
    expect_close(got[1], want, 1e-5f);
}

}  // namespace
}  // namespace gestrel::nn::test

namespace gestrel::nn::test {
namespace {

// Sparse float16 weights as the pose detector stores them: DENSIFY, DEQUANTIZE, then a 1x1 convolution.
class SparseWeightsTest : public ::testing::TestWithParam<int> {};

TEST_P(SparseWeightsTest, DensifiedWeightsDriveTheConvolution) {
    // Filter 3x1x1x4 (out x h x w x in), last dimension compressed:
    // [0 2 0 1] [0 0 0 0] [-1 0 0.5 0]
    const std::vector<float> dense = {0, 2, 0, 1, 0, 0, 0, 0, -1, 0, 0.5f, 0};
    const std::vector<std::uint16_t> stored = {0x4000, 0x3c00, 0xbc00, 0x3800};  // 2, 1, -1, 0.5
    // The stored values go into the buffer as raw bytes, two per value, in the machine's own byte
    // order.
    std::vector<std::uint8_t> bytes(stored.size() * 2);
    std::memcpy(bytes.data(), stored.data(), bytes.size());
    Sparsity s;
    // Dimensions are walked in their natural order, so the stored values follow the rows of the
    // filter.
    s.traversal_order = {0, 1, 2, 3};
    // Three dense dimensions of 3, 1 and 1, then a compressed one with segment bounds and column
    // indices. Row r owns entries bounds[r] up to but not including bounds[r + 1]: row 0 has
    // entries 0 and 1 in columns 1 and 3, row 1 is empty because 2 equals 2, and row 2 has entries
    // 2 and 3 in columns 0 and 2.
    s.dimensions = {{false, 3, {}, {}}, {false, 1, {}, {}}, {false, 1, {}, {}}, {true, 0, {0, 2, 2, 4}, {1, 3, 0, 2}}};

    ModelBuilder b;
    const int in = b.tensor("in", {1, 2, 2, 4});
    // The 1 after the shape is the tensor type, FLOAT16 in the TFLite schema. The test parameter
    // picks the integer type that holds the segment bounds and indices, and the result must not
    // depend on it.
    const int sparse = b.sparse_constant("w_sparse", {3, 1, 1, 4}, 1, bytes, s, GetParam());
    const int half = b.tensor("w_half", {3, 1, 1, 4}, 1);
    b.op(code(OpCode::densify), {sparse}, {half});
    // The type is left out here, so w is a float32 tensor, as the convolution's filter is in the
    // other tests.
    const int w = b.tensor("w", {3, 1, 1, 4});
    b.op(code(OpCode::dequantize), {half}, {w});
    const int out = b.tensor("out", {1, 2, 2, 3});
    b.op(code(OpCode::conv_2d), {in, w, -1}, {out}, {opt_i8(0, 1), opt_i32(1, 1), opt_i32(2, 1)});
    b.inputs({in});
    b.outputs({out});

    const auto input = iota_values(16, 0.5f, -2.0f);
    std::vector<float> want;
    // For the first pixel, -2, -1.5, -1, -0.5, the outputs are 2 * -1.5 - 0.5 = -3.5, then 0 from
    // the empty row, then 2 - 0.5 = 1.5. A row shifted by wrong segment bounds would break the
    // zero.
    for (int p = 0; p < 4; ++p)
        for (int o = 0; o < 3; ++o) {
            float acc = 0;
            for (int c = 0; c < 4; ++c)
                acc += input[static_cast<std::size_t>(p * 4 + c)] * dense[static_cast<std::size_t>(o * 4 + c)];
            want.push_back(acc);
        }
    expect_close(run_model(b, {input})[0], want);
}

// Runs the same weights once per index type; the name function maps the schema's numbers to
// readable test names.
INSTANTIATE_TEST_SUITE_P(IndexTypes, SparseWeightsTest, ::testing::Values(1, 2, 3), [](const auto& info) {
    return std::string(info.param == 1 ? "int32" : info.param == 2 ? "uint16" : "uint8");
});

}  // namespace
}  // namespace gestrel::nn::test
