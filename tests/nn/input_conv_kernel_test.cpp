// Our first-layer convolution kernel against a plain loop, over the shapes of the hand and palm
// models' first layers and cases around them: one to four input channels, one to four vectors of
// output channels, filters of 2 to 7 taps, strides 1 and 2 and mixed, padding on every side, rows
// that leave tiles part full, two images, clamps and PRELU; on the calling thread and across a pool.
#include "nn/input_conv_kernel.hpp"

#include <gtest/gtest.h>
#include <pthreadpool.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace gestrel::nn {
namespace {

// As a clamp bound, an infinity leaves that side open: with -kInf and kInf the clamp changes no
// finite value.
constexpr float kInf = std::numeric_limits<float>::infinity();

// One shape to run. `name` becomes the end of the test's name, so it must be unique and hold only
// letters, digits and underscores. With `bias` or `slope` false the kernel gets a null pointer in
// that place, and the plain loop leaves that step out.
struct IcCase {
    const char* name;
    InputConvShape s;
    bool bias, slope;
    float lo, hi;
};

// Output size and padding before the input for TensorFlow's "same" padding.
InputConvShape same(std::size_t batch, std::size_t h, std::size_t w, std::size_t ic, std::size_t oc, std::size_t kh,
                    std::size_t kw, std::size_t sh, std::size_t sw) {
    // Output sizes round up and the padding is whatever the last filter position needs beyond the
    // input. For 192 rows, 5 taps and stride 2: 96 output rows, (95 * 2 + 5) - 192 = 3 rows of
    // padding, of which 3 / 2 = 1 goes on top and the other 2 fall below.
    InputConvShape s;
    s.batch = batch;
    s.in_h = h;
    s.in_w = w;
    s.in_c = ic;
    s.out_c = oc;
    s.kernel_h = kh;
    s.kernel_w = kw;
    s.stride_h = sh;
    s.stride_w = sw;
    s.out_h = (h + sh - 1) / sh;
    s.out_w = (w + sw - 1) / sw;
    // The subtraction is signed because the filter may need less than the input has; in unsigned
    // arithmetic that would wrap to a huge padding instead of being raised to 0. The halving
    // rounds down, so an odd row of padding goes after the input: 224 rows, 3 taps and stride 2
    // need 1, and get 0 on top.
    s.pad_top = std::max<std::ptrdiff_t>(
                    0, static_cast<std::ptrdiff_t>((s.out_h - 1) * sh + kh) - static_cast<std::ptrdiff_t>(h)) /
                2;
    s.pad_left = std::max<std::ptrdiff_t>(
                     0, static_cast<std::ptrdiff_t>((s.out_w - 1) * sw + kw) - static_cast<std::ptrdiff_t>(w)) /
                 2;
    return s;
}

// "Valid" padding: no padding, the output only where the whole filter fits.
InputConvShape valid(std::size_t h, std::size_t w, std::size_t ic, std::size_t oc, std::size_t k, std::size_t stride) {
    // Takes every other field from same(), then replaces the sizes and padding. For 17x19, 3 taps
    // and stride 2 this gives (17 - 3) / 2 + 1 = 8 rows and 9 columns. The filter must not be
    // larger than the input, or h - k wraps round.
    InputConvShape s = same(1, h, w, ic, oc, k, k, stride, stride);
    s.out_h = (h - k) / stride + 1;
    s.out_w = (w - k) / stride + 1;
    s.pad_top = s.pad_left = 0;
    return s;
}

class InputConvKernelTest : public ::testing::TestWithParam<IcCase> {};

// Computes the expected output once with nested loops, then runs one InputConv object twice over
// the same input, first without a pool and then with one, checking values and the space past the
// output each time.
TEST_P(InputConvKernelTest, MatchesAPlainLoop) {
    const auto p = GetParam();
    const auto& s = p.s;
    if (!InputConv::supported(s)) GTEST_SKIP() << "this processor lacks AVX-512";
    // Images are laid out as batch, row, column, channel, and the filter as output channel, row,
    // column, input channel. The index arithmetic in the loop below relies on both.
    std::vector<float> in(s.batch * s.in_h * s.in_w * s.in_c), filter(s.out_c * s.kernel_h * s.kernel_w * s.in_c),
        bias(s.out_c), slope(s.out_c);
    // Fixed waves give both signs, so that clamps and slopes have negative sums to act on, and the
    // data is the same on every run.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.53f * static_cast<float>(i)) * 0.4f;
    // Bias repeats every 5 channels and slope every 7, so no two of the at most 32 channels share
    // the same pair, and a kernel that mixes up channels shows. The slopes run from -0.08 to 0.10,
    // so some channels turn negative values positive.
    for (std::size_t o = 0; o < s.out_c; ++o) {
        bias[o] = 0.07f * static_cast<float>(o % 5) - 0.1f;
        slope[o] = 0.03f * static_cast<float>(o % 7) - 0.08f;
    }
    const std::size_t out_floats = s.batch * s.out_h * s.out_w * s.out_c;
    std::vector<float> want(out_floats);
    for (std::size_t n = 0; n < s.batch; ++n)
        for (std::size_t oy = 0; oy < s.out_h; ++oy)
            for (std::size_t ox = 0; ox < s.out_w; ++ox)
                for (std::size_t o = 0; o < s.out_c; ++o) {
                    // The sum is kept in double so that the reference adds next to no rounding
                    // error of its own to the comparison.
                    double acc = p.bias ? bias[o] : 0.0;
                    for (std::size_t ky = 0; ky < s.kernel_h; ++ky)
                        for (std::size_t kx = 0; kx < s.kernel_w; ++kx) {
                            // Signed, since padding puts the first taps before the image: with
                            // pad_top 1, output row 0 and tap 0 read input row -1.
                            const auto iy = static_cast<std::ptrdiff_t>(oy * s.stride_h + ky) -
                                            static_cast<std::ptrdiff_t>(s.pad_top);
                            const auto ix = static_cast<std::ptrdiff_t>(ox * s.stride_w + kx) -
                                            static_cast<std::ptrdiff_t>(s.pad_left);
                            // A tap outside the image is skipped, which equals padding with zeros.
                            if (iy < 0 || ix < 0 || iy >= static_cast<std::ptrdiff_t>(s.in_h) ||
                                ix >= static_cast<std::ptrdiff_t>(s.in_w))
                                continue;
                            for (std::size_t c = 0; c < s.in_c; ++c)
                                acc += double(in[((n * s.in_h + static_cast<std::size_t>(iy)) * s.in_w +
                                                  static_cast<std::size_t>(ix)) *
                                                     s.in_c +
                                                 c]) *
                                       filter[((o * s.kernel_h + ky) * s.kernel_w + kx) * s.in_c + c];
                        }
                    // The clamp comes before the slope, and the order matters: with lo = -2 and
                    // slope -0.08, a sum of -3 becomes -2 and then 0.16.
                    float v = std::clamp(static_cast<float>(acc), p.lo, p.hi);
                    if (p.slope && v < 0) v *= slope[o];
                    want[((n * s.out_h + oy) * s.out_w + ox) * s.out_c + o] = v;
                }
    // The 64 floats after the output keep this value unless the kernel writes too far.
    constexpr float guard = 555.0f;
    std::vector<float> out(out_floats + 64);
    // The unique_ptr destroys the pool even when a failed ASSERT leaves the test early. `conv` is
    // declared later and so is destroyed before it.
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    InputConv conv(s, filter.data(), p.bias ? bias.data() : nullptr, p.slope ? slope.data() : nullptr, p.lo, p.hi);
    for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
        SCOPED_TRACE(threads ? "three threads" : "calling thread");
        // Wipes the first run's results, so the second run cannot pass on values left in the
        // buffer.
        std::fill(out.begin(), out.end(), guard);
        conv.set_buffers(in.data(), out.data());
        conv.run(threads);
        // The tolerance is absolute up to 1 and relative above: 1e-4 for an expected 0.01, 2e-3
        // for an expected 20.
        for (std::size_t i = 0; i < out_floats; ++i)
            ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i])))
                << "pixel " << i / s.out_c << " channel " << i % s.out_c;
        for (std::size_t i = out_floats; i < out.size(); ++i)
            ASSERT_EQ(out[i], guard) << "written past the end at " << i;
    }
}

// Mixed strides and filters catch a swap of rows and columns. The 12x21 case with a 2x3 filter and
// strides 1 and 2 gives 12x11 outputs, with no padding on top and 1 column on the left.
INSTANTIATE_TEST_SUITE_P(
    Shapes, InputConvKernelTest,
    ::testing::Values(
        // The first layers of the palm detector (5x5, stride 2, PRELU) and the hand landmark model.
        IcCase{"palm_192x192x3_k5_s2_to_32_prelu", same(1, 192, 192, 3, 32, 5, 5, 2, 2), true, true, -kInf, kInf},
        IcCase{"hand_224x224x3_k3_s2_to_24", same(1, 224, 224, 3, 24, 3, 3, 2, 2), true, false, -kInf, kInf},
        IcCase{"one_channel_k3_s1_to_8_relu6", same(1, 9, 13, 1, 8, 3, 3, 1, 1), true, false, 0.0f, 6.0f},
        IcCase{"two_channels_k7_s2_to_16_two_images", same(2, 15, 17, 2, 16, 7, 7, 2, 2), true, true, -kInf, kInf},
        IcCase{"four_channels_k5_s1_to_24_no_bias", same(1, 11, 10, 4, 24, 5, 5, 1, 1), false, false, -kInf, kInf},
        IcCase{"rows_narrower_than_a_tile", same(1, 5, 3, 3, 32, 3, 3, 1, 1), true, true, -1.0f, 1.0f},
        IcCase{"strides_1_by_2_filter_2x3", same(1, 12, 21, 3, 8, 2, 3, 1, 2), true, false, -kInf, kInf},
        IcCase{"strides_2_by_1_filter_4x2", same(1, 14, 9, 3, 16, 4, 2, 2, 1), true, true, -kInf, kInf},
        IcCase{"valid_k3_s2", valid(17, 19, 3, 32, 3, 2), true, false, 0.0f, kInf},
        IcCase{"valid_k5_s1_one_channel", valid(9, 30, 1, 24, 5, 1), true, true, -kInf, kInf},
        // Three channels, filter rows of three taps and a stride of two along the row (the first
        // layers' taps fixed at compile time) with the other widths of outputs, filter heights and
        // row strides.
        IcCase{"three_channels_k3_s2_to_8_prelu_two_images", same(2, 13, 27, 3, 8, 3, 3, 2, 2), true, true, -2.0f,
               2.0f},
        IcCase{"three_channels_filter_5x3_strides_1_by_2_to_16", same(1, 10, 23, 3, 16, 5, 3, 1, 2), false, false,
               -kInf, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputConvKernelTest, RefusesShapesItCannotRun) {
    // 3136 floats, enough for the largest filter below (16 * 8 * 8 * 3 = 3072), so even a
    // constructor that read the weights before refusing would stay inside the vector.
    const std::vector<float> w(8 * 7 * 7 * 8, 0.5f);
    const auto ok = same(1, 8, 8, 3, 16, 3, 3, 2, 2);
    // A shape that must be accepted comes first: on a processor where supported() is false for
    // everything, the checks below would pass without testing the shape rules.
    if (!InputConv::supported(ok)) GTEST_SKIP() << "this processor lacks AVX-512";
    struct Bad {
        const char* what;
        InputConvShape s;
    };
    // Changing only the channel count of a good shape leaves the sizes and padding valid, so the
    // refusal can come only from that count.
    auto too_many_channels = ok;
    too_many_channels.in_c = 5;
    auto odd_outputs = ok;
    odd_outputs.out_c = 12;
    auto wide_outputs = ok;
    wide_outputs.out_c = 40;
    // Filter and stride changes go through same() again, because the output size and padding
    // depend on them.
    auto one_by_one = same(1, 8, 8, 3, 16, 1, 1, 1, 1);
    auto stride_three = same(1, 9, 9, 3, 16, 3, 3, 3, 3);
    auto big_filter = same(1, 9, 9, 3, 16, 8, 8, 1, 1);
    for (const auto& b : {Bad{"five input channels", too_many_channels}, Bad{"12 output channels", odd_outputs},
                          Bad{"40 output channels", wide_outputs}, Bad{"a 1x1 filter", one_by_one},
                          Bad{"stride 3", stride_three}, Bad{"an 8x8 filter", big_filter}}) {
        // The query and the constructor must agree: a caller that skips supported() still gets an
        // exception.
        EXPECT_FALSE(InputConv::supported(b.s)) << b.what;
        EXPECT_THROW(InputConv(b.s, w.data(), nullptr, nullptr, -kInf, kInf), std::invalid_argument) << b.what;
    }
}

}  // namespace
}  // namespace gestrel::nn
