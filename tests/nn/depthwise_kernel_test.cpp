// Our depthwise convolution kernel against a direct computation, over the shapes that take its
// different paths: edge columns, padded rows, tiles of several columns, blocks of mixed vector widths, threads; and
// the kernels that run it together with the 1x1 convolutions around it.
#include "nn/depthwise_kernel.hpp"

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

// One convolution to check. The clamp to [lo, hi] comes before the slope, so with lo at 0 the
// slope has no negative values left to scale.
struct DwCase {
    const char* name;
    std::size_t batch, h, w, c, k, stride, dilation, pad;  // square filter, same padding both sides
    bool slope;
    float lo, hi;
};

// Counts the positions of the dilated filter, which spans (k - 1) * dilation + 1 inputs, along the
// padded input. For in = 17, k = 3, stride 2, dilation 1 and pad 1 that is (17 + 2 - 3) / 2 + 1 =
// 9. The arithmetic is unsigned, so the padded input must be at least as long as the span or the
// subtraction wraps.
std::size_t out_size(std::size_t in, std::size_t k, std::size_t stride, std::size_t dilation, std::size_t pad) {
    return (in + 2 * pad - ((k - 1) * dilation + 1)) / stride + 1;
}

// Computes the expected output one element at a time. Maps are laid out as batch, row, column,
// channel and the filter as row, column, channel, so a channel is filtered by its own k * k
// weights. The tests of the fused kernels use it for their depthwise step too, with the slope
// switched off.
std::vector<float> reference(const DwCase& p, const std::vector<float>& in, const std::vector<float>& filter,
                             const std::vector<float>& bias, const std::vector<float>& slope) {
    const std::size_t oh = out_size(p.h, p.k, p.stride, p.dilation, p.pad),
                      ow = out_size(p.w, p.k, p.stride, p.dilation, p.pad);
    std::vector<float> out(p.batch * oh * ow * p.c);
    for (std::size_t n = 0; n < p.batch; ++n)
        for (std::size_t y = 0; y < oh; ++y)
            for (std::size_t x = 0; x < ow; ++x)
                for (std::size_t ch = 0; ch < p.c; ++ch) {
                    // Summing in double keeps the rounding of the reference far below the
                    // tolerance the kernels are compared with.
                    double acc = bias[ch];
                    for (std::size_t i = 0; i < p.k; ++i)
                        for (std::size_t j = 0; j < p.k; ++j) {
                            // The padding is subtracted in signed arithmetic because the result
                            // may lie before the map: y = 0, i = 0 and pad = 1 give row -1, which
                            // as an unsigned value would become a huge index.
                            const auto yy = static_cast<std::ptrdiff_t>(y * p.stride + i * p.dilation) -
                                            static_cast<std::ptrdiff_t>(p.pad);
                            const auto xx = static_cast<std::ptrdiff_t>(x * p.stride + j * p.dilation) -
                                            static_cast<std::ptrdiff_t>(p.pad);
                            // A position outside the map adds nothing, which is the same as
                            // padding with zeros.
                            if (yy < 0 || xx < 0 || yy >= static_cast<std::ptrdiff_t>(p.h) ||
                                xx >= static_cast<std::ptrdiff_t>(p.w))
                                continue;
                            acc +=
                                double(
                                    in[((n * p.h + static_cast<std::size_t>(yy)) * p.w + static_cast<std::size_t>(xx)) *
                                           p.c +
                                       ch]) *
                                filter[(i * p.k + j) * p.c + ch];
                        }
                    // The order matters: a value of -5 with lo = -2 and a slope of 0.05 becomes -2
                    // and then -0.1, whereas scaling first would give -0.25.
                    float v = std::clamp(static_cast<float>(acc), p.lo, p.hi);
                    if (p.slope && v < 0) v *= slope[ch];
                    out[((n * oh + y) * ow + x) * p.c + ch] = v;
                }
    return out;
}

// The fixture holds no state; it ties the suite to its parameter type. The cases come from the
// INSTANTIATE_TEST_SUITE_P that names it.
class DepthwiseKernelTest : public ::testing::TestWithParam<DwCase> {};

TEST_P(DepthwiseKernelTest, MatchesDirectComputationOnOneAndSeveralThreads) {
    const auto p = GetParam();
    DepthwiseShape s;
    s.batch = p.batch;
    s.in_h = p.h;
    s.in_w = p.w;
    s.channels = p.c;
    s.out_h = out_size(p.h, p.k, p.stride, p.dilation, p.pad);
    s.out_w = out_size(p.w, p.k, p.stride, p.dilation, p.pad);
    s.kernel_h = s.kernel_w = p.k;
    s.stride_h = s.stride_w = p.stride;
    s.dilation_h = s.dilation_w = p.dilation;
    s.pad_top = s.pad_left = p.pad;
    ASSERT_TRUE(DepthwiseConv::supported(s));

    // Inputs and weights come from sine and cosine of the index, so they are repeatable, take both
    // signs and differ between neighbours, and a kernel that mixes up positions or channels gives
    // visibly other sums. The bias repeats every 7 channels and the slope every 5, neither of
    // which divides a vector width. Slopes run from -0.1 to 0.1, so negative and zero ones are
    // covered as well.
    std::vector<float> in(p.batch * p.h * p.w * p.c), filter(p.k * p.k * p.c), bias(p.c), slope(p.c);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i)) * 0.5f;
    for (std::size_t i = 0; i < p.c; ++i) {
        bias[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
        slope[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
    }
    const auto want = reference(p, in, filter, bias, slope);

    // Outputs are written with a guard zone after them: nothing past the tensor may change.
    constexpr float guard = 12345.0f;
    // The 64 extra floats are four vectors of 16 lanes, enough to catch a tail that is written
    // with full-width vectors instead of partial ones.
    std::vector<float> out(want.size() + 64, guard);
    // The pool is declared before the loop, so it outlives every kernel that runs on it, and the
    // deleter frees it when an ASSERT leaves the test early.
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    // Each instruction set the machine offers runs once on the calling thread, selected by a null
    // pool, and once on the pool of three, always against the same expected values.
    for (const auto isa : {DepthwiseIsa::best, DepthwiseIsa::avx2, DepthwiseIsa::generic})
        for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
            if (!DepthwiseConv::available(isa)) continue;
            SCOPED_TRACE(std::string(threads ? "three threads, " : "calling thread, ") +
                         (isa == DepthwiseIsa::best   ? "widest vectors"
                          : isa == DepthwiseIsa::avx2 ? "AVX2"
                                                      : "portable"));
            DepthwiseConv conv(s, filter.data(), bias.data(), p.slope ? slope.data() : nullptr, p.lo, p.hi, isa);
            conv.set_buffers(in.data(), out.data());
            // NaN replaces the results of the previous pass. An element the kernel fails to write
            // then stays NaN and fails the comparison, since no distance to NaN is within a
            // tolerance. The guard zone is left as it is.
            std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size()),
                      std::numeric_limits<float>::quiet_NaN());
            conv.run(threads);
            // The tolerance is relative for large values and absolute for small ones: 5e-3 around
            // an expected 50, but 1e-4 around an expected 0.002, where cancelling terms make a
            // relative bound too strict.
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i]))) << "element " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], guard) << "written past the end at " << i;
        }
}

// Used as -kInf and kInf for a convolution without an activation, where the clamp leaves finite
// values unchanged.
constexpr float kInf = std::numeric_limits<float>::infinity();

// After the name, the numbers are batch, height, width, channels, filter side, stride, dilation
// and padding, then the slope switch and the clamp. For example, k3_s2_no_padding_56_channels maps
// 9x17 to 4x8, as (9 - 3) / 2 + 1 = 4 and (17 - 3) / 2 + 1 = 8. The names become part of the test
// names, so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DepthwiseKernelTest,
    ::testing::Values(DwCase{"k3_s1_wide_row_16_channels", 1, 9, 23, 32, 3, 1, 1, 1, false, -kInf, kInf},
                      DwCase{"k3_s2_relu6_24_channels", 1, 16, 17, 24, 3, 2, 1, 1, false, 0.0f, 6.0f},
                      DwCase{"k5_s1_slope_48_channels", 1, 12, 14, 48, 5, 1, 1, 2, true, -kInf, kInf},
                      DwCase{"k5_s2_batch2_relu_slope", 2, 11, 13, 16, 5, 2, 1, 2, true, 0.0f, kInf},
                      DwCase{"k3_dilation2_4_channels", 1, 10, 12, 4, 3, 1, 2, 2, false, -kInf, kInf},
                      DwCase{"k3_valid_no_padding", 1, 7, 9, 8, 3, 1, 1, 0, false, -1.0f, 1.0f},
                      DwCase{"k7_runtime_size", 1, 9, 15, 12, 7, 1, 1, 3, true, -kInf, kInf},
                      DwCase{"filter_wider_than_input", 1, 2, 3, 16, 5, 1, 1, 2, false, -kInf, kInf},
                      DwCase{"single_column", 1, 6, 1, 20, 3, 1, 1, 1, true, -kInf, kInf},
                      // Channels split into blocks of 16, 8 and 4 lanes; rows long enough for tiles of
                      // 8, 4, 2 and 1 outputs after the edges; filter rows in the padding at the top
                      // and bottom; rows in pieces when blocks share cache lines.
                      DwCase{"k3_s1_24_channels_16_and_8", 1, 7, 23, 24, 3, 1, 1, 1, false, 0.0f, 6.0f},
                      DwCase{"k3_s2_40_channels_slope", 1, 9, 30, 40, 3, 2, 1, 1, true, -kInf, kInf},
                      DwCase{"k5_s1_72_channels_relu6", 1, 8, 22, 72, 5, 1, 1, 2, false, 0.0f, 6.0f},
                      DwCase{"k5_s2_28_channels_16_8_4", 1, 11, 27, 28, 5, 2, 1, 2, true, -kInf, kInf},
                      DwCase{"k3_s1_12_channels_8_and_4_slope", 2, 5, 19, 12, 3, 1, 1, 1, true, -2.0f, 2.0f},
                      DwCase{"k5_s1_20_channels_16_and_4", 1, 6, 16, 20, 5, 1, 1, 2, false, -kInf, kInf},
                      DwCase{"k3_s1_row_in_pieces_24_channels", 1, 4, 100, 24, 3, 1, 1, 1, false, -kInf, kInf},
                      // Inputs of few pixels and many channels: shared out by channel blocks over
                      // every row, as the 1x1 convolution before them shares out its output; and
                      // one of fewer channels, by rows.
                      DwCase{"k5_s2_small_map_160_channels", 1, 10, 10, 160, 5, 2, 1, 2, false, 0.0f, 6.0f},
                      DwCase{"k3_s1_small_map_192_channels_slope", 1, 7, 7, 192, 3, 1, 1, 1, true, -kInf, kInf},
                      DwCase{"k3_s1_small_map_112_channels_slope", 1, 7, 7, 112, 3, 1, 1, 1, true, -kInf, kInf},
                      DwCase{"k5_s2_row_in_pieces_40_channels", 1, 6, 61, 40, 5, 2, 1, 2, true, 0.0f, kInf},
                      DwCase{"k5_s1_seven_pixel_rows_48_channels", 1, 7, 7, 48, 5, 1, 1, 2, true, -kInf, kInf},
                      DwCase{"k3_s2_no_padding_56_channels", 1, 9, 17, 56, 3, 2, 1, 0, false, -kInf, kInf},
                      DwCase{"k5_s1_map_smaller_than_filter_24", 1, 2, 2, 24, 5, 1, 1, 2, true, -kInf, kInf},
                      // 5x5 rows of edge columns only, two on each side; and a row whose pieces
                      // (20 channels: blocks of 16 and 4) end one column before its last.
                      DwCase{"k5_s1_four_columns_all_edges_32", 1, 5, 4, 32, 5, 1, 1, 2, true, -kInf, kInf},
                      DwCase{"k5_s1_piece_ends_in_right_edge_20", 1, 4, 59, 20, 5, 1, 1, 2, false, 0.0f, 6.0f},
                      // Filter rows of every channel beyond the first-level cache: one channel block
                      // over all the rows at a time.
                      DwCase{"k5_s1_block_by_block_96_channels", 1, 9, 20, 96, 5, 1, 1, 2, true, -kInf, kInf},
                      DwCase{"k3_s1_block_by_block_batch2_64", 2, 6, 48, 64, 3, 1, 1, 1, false, 0.0f, 6.0f},
                      // Enough work to share out across the pool: maps of few rows by groups of
                      // channel blocks (a half block among them) as well as rows, taller ones by rows alone.
                      DwCase{"k3_s1_14x14_shared_by_channels_480", 1, 14, 14, 480, 3, 1, 1, 1, false, 0.0f, 6.0f},
                      DwCase{"k3_s1_14x14_shared_by_channels_200_16_and_8", 1, 14, 14, 200, 3, 1, 1, 1, true, -kInf,
                             kInf},
                      DwCase{"k5_s2_14x14_shared_by_channels_672", 1, 14, 14, 672, 5, 2, 1, 2, false, -kInf, kInf},
                      DwCase{"k5_s1_7x7_block_by_block_shared_1152", 1, 7, 7, 1152, 5, 1, 1, 2, true, -kInf, kInf},
                      DwCase{"k3_s1_40_rows_shared_by_rows_32", 1, 40, 24, 32, 3, 1, 1, 1, false, -kInf, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

// A depthwise convolution of c channels followed by a 1x1 convolution to n channels. The batch and
// the dilation are one and the padding is k / 2 in all these cases, so the struct does not carry
// them.
struct FusedCase {
    const char* name;
    std::size_t h, w, c, k, stride, n;
    bool residual, slope;
};

class DepthwisePointwiseTest : public ::testing::TestWithParam<FusedCase> {};

// Depthwise then 1x1 convolution (then a residual sum and PRELU), against the two steps computed
// directly: every pixel-count tail of the row (8, 4, 2, 1 pixels at a time), both block widths.
TEST_P(DepthwisePointwiseTest, MatchesTheTwoConvolutionsComputedDirectly) {
    const auto p = GetParam();
    // Describes the depthwise half to the reference with the settings the kernel gets below: no
    // slope and a clamp to [0, 6]. The two must be changed together.
    const DwCase dw_case{p.name, 1, p.h, p.w, p.c, p.k, p.stride, 1, p.k / 2, false, 0.0f, 6.0f};
    // Batch and dilation are left at their defaults here, so those have to agree with the ones
    // spelled out in dw_case.
    DepthwiseShape s;
    s.in_h = p.h;
    s.in_w = p.w;
    s.channels = p.c;
    s.out_h = out_size(p.h, p.k, p.stride, 1, p.k / 2);
    s.out_w = out_size(p.w, p.k, p.stride, 1, p.k / 2);
    s.kernel_h = s.kernel_w = p.k;
    s.stride_h = s.stride_w = p.stride;
    s.pad_top = s.pad_left = p.k / 2;
    std::vector<float> in(p.h * p.w * p.c), filter(p.k * p.k * p.c), bias(p.c), unused(p.c);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i)) * 0.5f;
    for (std::size_t i = 0; i < p.c; ++i) bias[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    // The slope argument is never read because dw_case switches the slope off; the vector just
    // fills the parameter.
    const auto dw = reference(dw_case, in, filter, bias, unused);  // clamped to [0, 6]
    const std::size_t pixels = s.out_h * s.out_w;
    // The 1x1 weights are stored by output channel: the c weights that make output o start at o *
    // c.
    std::vector<float> weights(p.n * p.c), pw_bias(p.n), slope(p.n), residual(pixels * p.n), want(pixels * p.n);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(0.13f * static_cast<float>(i)) * 0.25f;
    for (std::size_t i = 0; i < p.n; ++i) {
        pw_bias[i] = 0.05f * static_cast<float>(i % 3) - 0.5f;
        slope[i] = 0.1f * static_cast<float>(i % 4) - 0.15f;
    }
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = std::sin(0.71f * static_cast<float>(i));
    // The steps run in a fixed order: sum, first clamp, residual, second clamp, slope. For output
    // channel 2, whose slope is 0.05, a sum of -6.2 becomes -4, a residual of -0.5 makes it -4.5,
    // and the slope turns that into -0.225. Scaling before the residual would give a different
    // result.
    for (std::size_t q = 0; q < pixels; ++q)
        for (std::size_t o = 0; o < p.n; ++o) {
            double acc = pw_bias[o];
            for (std::size_t i = 0; i < p.c; ++i) acc += double(dw[q * p.c + i]) * weights[o * p.c + i];
            float v = std::clamp(static_cast<float>(acc), -4.0f, 4.0f);
            if (p.residual) v = std::clamp(v + residual[q * p.n + o], -5.0f, 5.0f);
            if (p.slope && v < 0) v *= slope[o];
            want[q * p.n + o] = v;
        }
    std::vector<float> out(want.size() + 64);
    constexpr float guard = 777.0f;
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    for (const auto isa : {DepthwiseIsa::best, DepthwiseIsa::avx2, DepthwiseIsa::generic})
        for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
            if (!DepthwiseConv::available(isa)) continue;
            SCOPED_TRACE(std::string(threads ? "three threads, " : "calling thread, ") +
                         (isa == DepthwiseIsa::best   ? "widest vectors"
                          : isa == DepthwiseIsa::avx2 ? "AVX2"
                                                      : "portable"));
            // The fused kernel takes ownership of the depthwise one, so both are built afresh for
            // every pass.
            auto depthwise = std::make_unique<DepthwiseConv>(s, filter.data(), bias.data(), nullptr, 0.0f, 6.0f, isa);
            DepthwisePointwise fused(std::move(depthwise), p.n, weights.data(), pw_bias.data(), -4.0f, 4.0f, p.residual,
                                     -5.0f, 5.0f, p.slope ? slope.data() : nullptr, 3, isa);
            // Here the guard value covers the whole buffer. Expected values lie within [-5, 5], so
            // an element left at 777 fails the comparison just as a stray write past the end fails
            // the check after it.
            std::fill(out.begin(), out.end(), guard);
            // The residual is a separate buffer in this test, not the block's input, so its shape
            // can follow the output whatever the stride and channel counts are.
            fused.set_buffers(in.data(), p.residual ? residual.data() : nullptr, out.data());
            fused.run(threads);
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i]))) << "element " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], guard) << "written past the end at " << i;
        }
}

// The output widths choose the pixel tails: 15 is 8 + 4 + 2 + 1, 13 is 8 + 4 + 1, and the stride-2
// case turns a width of 14 into (14 + 2 - 3) / 2 + 1 = 7, which is 4 + 2 + 1. After the name come
// height, width, depthwise channels, filter side, stride and output channels.
INSTANTIATE_TEST_SUITE_P(Shapes, DepthwisePointwiseTest,
                         ::testing::Values(FusedCase{"row_of_15_pixels_32_to_32", 6, 15, 32, 5, 1, 32, true, true},
                                           FusedCase{"stride2_24_to_40", 9, 14, 24, 3, 2, 40, false, false},
                                           FusedCase{"one_pixel_rows_16_to_8", 4, 1, 16, 3, 1, 8, true, false},
                                           FusedCase{"narrow_4_to_12_slope", 5, 11, 4, 3, 1, 12, false, true},
                                           FusedCase{"row_of_13_pixels_16_to_24_three_vectors", 4, 13, 16, 3, 1, 24,
                                                     true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel field is the side of the square depthwise filter. The expand_slope switch adds a
// PRELU between the expand and the depthwise step, and slope adds one at the very end, after the
// residual.
struct BlockCase {
    const char* name;
    std::size_t batch, h, w, k, c, kernel, stride, dilation, n;  // input channels k, expanded c, output n
    bool residual, expand_slope, slope;
};

class ExpandDepthwisePointwiseTest : public ::testing::TestWithParam<BlockCase> {};

// Expand 1x1, depthwise, project 1x1 (then residual sum and PRELU) band by band, against the three
// steps computed directly: tall maps whose bands move on several times, rows wider than a band's
// budget, strides, dilation, batches; on one thread and on three (shares expanded twice at edges),
// each after a run of the same block on another input.
TEST_P(ExpandDepthwisePointwiseTest, MatchesTheThreeConvolutionsComputedDirectly) {
    const auto p = GetParam();
    // Half of what the dilated filter spans beyond one input, so that a stride of one keeps the
    // map's size, as the residual needs. A 3-wide filter with dilation 2 spans 5 inputs and gets a
    // padding of 2.
    const std::size_t pad = (p.kernel - 1) * p.dilation / 2;
    std::vector<float> in(p.batch * p.h * p.w * p.k), ew(p.c * p.k), eb(p.c), es(p.c);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    for (std::size_t i = 0; i < ew.size(); ++i) ew[i] = std::cos(0.53f * static_cast<float>(i)) * 0.4f;
    for (std::size_t i = 0; i < p.c; ++i) {
        eb[i] = 0.07f * static_cast<float>(i % 5) - 0.1f;
        es[i] = 0.03f * static_cast<float>(i % 7) - 0.08f;
    }
    // The expanded map, clamped to [-3, 3], then the expand's PRELU.
    std::vector<float> expanded(p.batch * p.h * p.w * p.c);
    // A 1x1 convolution looks at one pixel at a time, so batches, rows and columns can be walked
    // as a single run of pixels.
    for (std::size_t q = 0; q < p.batch * p.h * p.w; ++q)
        for (std::size_t o = 0; o < p.c; ++o) {
            double acc = eb[o];
            for (std::size_t i = 0; i < p.k; ++i) acc += double(in[q * p.k + i]) * ew[o * p.k + i];
            float v = std::clamp(static_cast<float>(acc), -3.0f, 3.0f);
            if (p.expand_slope && v < 0) v *= es[o];
            expanded[q * p.c + o] = v;
        }
    // The clamp to [-2, 6] differs from those of the expand and project steps, so limits applied
    // at the wrong step would show in the results.
    const DwCase dw_case{p.name, p.batch, p.h, p.w, p.c, p.kernel, p.stride, p.dilation, pad, false, -2.0f, 6.0f};
    std::vector<float> filter(p.kernel * p.kernel * p.c), bias(p.c), unused(p.c);
    for (std::size_t i = 0; i < filter.size(); ++i) filter[i] = std::cos(0.91f * static_cast<float>(i)) * 0.5f;
    for (std::size_t i = 0; i < p.c; ++i) bias[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    // The depthwise reference reads the complete expanded map, whereas the kernel under test holds
    // a band of it at a time.
    const auto dw = reference(dw_case, expanded, filter, bias, unused);
    DepthwiseShape s;
    s.batch = p.batch;
    s.in_h = p.h;
    s.in_w = p.w;
    s.channels = p.c;
    s.out_h = out_size(p.h, p.kernel, p.stride, p.dilation, pad);
    s.out_w = out_size(p.w, p.kernel, p.stride, p.dilation, pad);
    s.kernel_h = s.kernel_w = p.kernel;
    s.stride_h = s.stride_w = p.stride;
    s.dilation_h = s.dilation_w = p.dilation;
    s.pad_top = s.pad_left = pad;
    ASSERT_TRUE(DepthwiseConv::supported(s));
    // The residual is the block's input, so it has the output's shape only with a stride of one and
    // as many output channels as input ones.
    ASSERT_TRUE(!p.residual || (p.stride == 1 && p.n == p.k));
    const std::size_t pixels = p.batch * s.out_h * s.out_w;
    std::vector<float> pw(p.n * p.c), pb(p.n), slope(p.n), want(pixels * p.n);
    for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = std::cos(0.13f * static_cast<float>(i)) * 0.25f;
    for (std::size_t i = 0; i < p.n; ++i) {
        pb[i] = 0.05f * static_cast<float>(i % 3) - 0.5f;
        slope[i] = 0.1f * static_cast<float>(i % 4) - 0.15f;
    }
    // The residual is read from the input at the output's own index, q * n + o. That is in range
    // because of the assertion above: with equal channel counts and a stride of one, both maps
    // have the same layout.
    for (std::size_t q = 0; q < pixels; ++q)
        for (std::size_t o = 0; o < p.n; ++o) {
            double acc = pb[o];
            for (std::size_t i = 0; i < p.c; ++i) acc += double(dw[q * p.c + i]) * pw[o * p.c + i];
            float v = std::clamp(static_cast<float>(acc), -4.0f, 4.0f);
            if (p.residual) v = std::clamp(v + in[q * p.n + o], -5.0f, 5.0f);
            if (p.slope && v < 0) v *= slope[o];
            want[q * p.n + o] = v;
        }
    std::vector<float> out(want.size() + 64);
    constexpr float guard = 555.0f;
    // The input is also the residual operand, so the copy lets the test notice a kernel that
    // writes to it.
    const std::vector<float> in_copy = in;
    std::vector<float> other(in.size());
    // Mirrors the input around 0.75: a 2 becomes -0.5 and a -2 becomes 3.5. The two inputs agree
    // just where a value is 0.75, so rows left over from the first run would lead to different
    // sums.
    for (std::size_t i = 0; i < in.size(); ++i) other[i] = 1.5f - in[i];
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    for (const auto isa : {DepthwiseIsa::best, DepthwiseIsa::avx2, DepthwiseIsa::generic})
        for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
            if (!DepthwiseConv::available(isa)) continue;
            SCOPED_TRACE(std::string(threads ? "three threads, " : "calling thread, ") +
                         (isa == DepthwiseIsa::best   ? "widest vectors"
                          : isa == DepthwiseIsa::avx2 ? "AVX2"
                                                      : "portable"));
            // The first pair of limits applies to the convolution's sum and the second after a
            // residual has been added. The expand step adds none, so its second pair repeats the
            // first, while the project step below has -4..4 and then -5..5 as in the reference.
            auto expand = std::make_unique<PointwiseConv>(p.k, p.c, ew.data(), eb.data(), -3.0f, 3.0f, -3.0f, 3.0f,
                                                          p.expand_slope ? es.data() : nullptr, isa);
            auto depthwise = std::make_unique<DepthwiseConv>(s, filter.data(), bias.data(), nullptr, -2.0f, 6.0f, isa);
            auto project = std::make_unique<PointwiseConv>(p.c, p.n, pw.data(), pb.data(), -4.0f, 4.0f, -5.0f, 5.0f,
                                                           p.slope ? slope.data() : nullptr, isa);
            // The block takes over the three kernels, which is why they are made again for every
            // instruction set and thread setting.
            ExpandDepthwisePointwise block(std::move(expand), std::move(depthwise), std::move(project), p.residual, 3);
            // A run on another input first: no expanded row it leaves in the threads' bands is read again.
            block.set_buffers(other.data(), p.residual ? other.data() : nullptr, out.data());
            block.run(threads);
            // Wipes the output of the first run; otherwise elements that the second run failed to
            // write could hold plausible numbers. Expected values stay within [-5, 5], far from
            // 555.
            std::fill(out.begin(), out.end(), guard);
            block.set_buffers(in.data(), p.residual ? in.data() : nullptr, out.data());
            block.run(threads);
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i]))) << "element " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], guard) << "written past the end at " << i;
            // Compared exactly, without a tolerance, since the run must leave its input untouched.
            // This covers the residual cases, where the same buffer is passed twice.
            ASSERT_EQ(in, in_copy) << "the input was changed";
        }
}

// The trailing numbers in most names are the input, expanded and output channels. In the stride-2
// case with 16 rows, the output has (16 + 2 - 3) / 2 + 1 = 8 rows, and the last one reads rows 13
// to 15, so the bottom padding is never used. The residual cases all keep a stride of one and
// equal input and output channels.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ExpandDepthwisePointwiseTest,
    ::testing::Values(BlockCase{"tall_k3_residual_slopes_16_96_16", 1, 30, 9, 16, 96, 3, 1, 1, 16, true, true, true},
                      BlockCase{"k5_stride2_24_144_40", 1, 23, 12, 24, 144, 5, 2, 1, 40, false, true, false},
                      BlockCase{"k3_stride2_even_rows_8_32_12", 1, 16, 10, 8, 32, 3, 2, 1, 12, false, false, true},
                      BlockCase{"batch2_k5_residual_32_64_32", 2, 13, 7, 32, 64, 5, 1, 1, 32, true, false, true},
                      BlockCase{"dilation2_k3_8_48_8", 1, 14, 8, 8, 48, 3, 1, 2, 8, true, true, false},
                      BlockCase{"row_wider_than_a_band_4_576_8", 1, 5, 64, 4, 576, 3, 1, 1, 8, false, false, false},
                      BlockCase{"fewer_rows_than_threads_8_16_4", 1, 2, 5, 8, 16, 3, 1, 1, 4, false, true, true},
                      BlockCase{"project_to_48_residual_48_72_48", 1, 9, 11, 48, 72, 3, 1, 1, 48, true, false, true},
                      BlockCase{"expand_to_24_project_to_24_24_24_24", 1, 12, 15, 24, 24, 3, 1, 1, 24, true, true,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share this name with the parameterised suite because the instantiated cases are
// registered under the prefix "Shapes/".
TEST(ExpandDepthwisePointwiseTest, RefusesChannelsThatDoNotChain) {
    // The depthwise kernel is built inside the checked expression and throws the same exception
    // type for a shape it cannot run. The shape must therefore be a supported one, so that the
    // channel mismatch is the reason for the throw.
    DepthwiseShape s;
    s.in_h = s.in_w = s.out_h = s.out_w = 4;
    s.kernel_h = s.kernel_w = 3;
    s.pad_top = s.pad_left = 1;
    s.channels = 8;
    // One weight array serves both 1x1 kernels: its 128 values cover the 4 * 16 of the expand and
    // the 8 * 4 of the project step.
    const std::vector<float> filter(9 * 8, 0.5f), w(16 * 8, 0.25f);
    auto expand = std::make_unique<PointwiseConv>(4, 16, w.data(), nullptr, -kInf, kInf, -kInf, kInf,
                                                  nullptr);  // 16, not 8, channels
    auto project = std::make_unique<PointwiseConv>(8, 4, w.data(), nullptr, -kInf, kInf, -kInf, kInf, nullptr);
    EXPECT_THROW(
        ExpandDepthwisePointwise(std::move(expand),
                                 std::make_unique<DepthwiseConv>(s, filter.data(), nullptr, nullptr, -kInf, kInf),
                                 std::move(project), false, 1),
        std::invalid_argument);
}

// A model's first layer (a 3x3, stride-2 convolution of three channels), depthwise and project 1x1
// band by band, against the three kernels run one after the other over whole maps: tall maps whose
// bands move on several times, both first-layer strides, batches; on one thread and on three.
TEST(ExpandDepthwisePointwiseTest, FirstLayerBlockMatchesTheThreeKernelsRunApart) {
    // The first-layer stride is stride; kernel is the side of the depthwise filter that follows,
    // which runs with a stride of one. The first layer makes c channels and the project step n.
    struct Case {
        std::size_t batch, h, w, stride, c, kernel, n;
    };
    for (const Case p : {Case{1, 61, 24, 2, 24, 3, 16}, Case{2, 19, 13, 1, 16, 5, 8}, Case{1, 40, 36, 2, 32, 3, 32}}) {
        SCOPED_TRACE("image " + std::to_string(p.h) + "x" + std::to_string(p.w) + ", batch " + std::to_string(p.batch) +
                     ", first-layer stride " + std::to_string(p.stride));
        InputConvShape f;
        f.batch = p.batch;
        f.in_h = p.h;
        f.in_w = p.w;
        f.in_c = 3;
        f.out_c = p.c;
        f.kernel_h = f.kernel_w = 3;
        f.stride_h = f.stride_w = p.stride;
        // The output size is the input size divided by the stride, rounded up: 61 rows at stride 2
        // give 31, and 19 at stride 1 stay 19.
        f.out_h = (p.h + p.stride - 1) / p.stride;
        f.out_w = (p.w + p.stride - 1) / p.stride;
        // Padding is what the filter positions need beyond the input, with the smaller half at the
        // top. For 61 rows, 30 * 2 + 3 = 63 needs 2, so 1 goes on top; for 40 rows, 19 * 2 + 3 =
        // 41 needs 1, so the top gets 0 and the extra row falls at the bottom. The min keeps the
        // unsigned subtraction from wrapping when nothing is needed.
        f.pad_top = ((f.out_h - 1) * p.stride + 3 - std::min(p.h, (f.out_h - 1) * p.stride + 3)) / 2;
        f.pad_left = ((f.out_w - 1) * p.stride + 3 - std::min(p.w, (f.out_w - 1) * p.stride + 3)) / 2;
        // GTEST_SKIP returns from the test function, so the remaining shapes are skipped as well.
        if (!InputConv::supported(f)) GTEST_SKIP() << "the first-layer kernel needs AVX-512";
        std::vector<float> in(p.batch * p.h * p.w * 3), fw(p.c * 9 * 3), fb(p.c);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
        for (std::size_t i = 0; i < fw.size(); ++i) fw[i] = std::cos(0.53f * static_cast<float>(i)) * 0.4f;
        for (std::size_t i = 0; i < p.c; ++i) fb[i] = 0.07f * static_cast<float>(i % 5) - 0.1f;
        DepthwiseShape s;
        s.batch = p.batch;
        // The depthwise input is the first layer's output, and an odd filter with padding of half
        // its side keeps that size, so input and output dimensions are set together.
        s.in_h = s.out_h = f.out_h;
        s.in_w = s.out_w = f.out_w;
        s.channels = p.c;
        s.kernel_h = s.kernel_w = p.kernel;
        s.pad_top = s.pad_left = p.kernel / 2;
        std::vector<float> dwf(p.kernel * p.kernel * p.c), dwb(p.c), pw(p.n * p.c), pb(p.n);
        for (std::size_t i = 0; i < dwf.size(); ++i) dwf[i] = std::cos(0.91f * static_cast<float>(i)) * 0.5f;
        for (std::size_t i = 0; i < p.c; ++i) dwb[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
        for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = std::cos(0.13f * static_cast<float>(i)) * 0.25f;
        for (std::size_t i = 0; i < p.n; ++i) pb[i] = 0.05f * static_cast<float>(i % 3) - 0.5f;
        // Apart: each kernel over the whole map.
        const std::size_t pixels = p.batch * s.out_h * s.out_w;
        // The expected result passes through two full-size intermediate maps, made by the same
        // kernels the block is built from. A difference therefore points at the banding or at the
        // hand-over between steps, not at the arithmetic of a single kernel.
        std::vector<float> first_map(pixels * p.c), dw_map(pixels * p.c), want(pixels * p.n);
        InputConv first(f, fw.data(), fb.data(), nullptr, 0.0f, 6.0f);
        first.set_buffers(in.data(), first_map.data());
        first.run(nullptr);
        DepthwiseConv depthwise(s, dwf.data(), dwb.data(), nullptr, -2.0f, 6.0f);
        depthwise.set_buffers(first_map.data(), dw_map.data());
        depthwise.run(nullptr);
        PointwiseConv project(p.c, p.n, pw.data(), pb.data(), -4.0f, 4.0f, -4.0f, 4.0f, nullptr);
        // The 1x1 kernel is given a plain pixel count, so one call covers all batches.
        project.run(dw_map.data(), pixels, want.data(), nullptr);
        std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
        for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
            SCOPED_TRACE(threads ? "three threads" : "calling thread");
            // The block owns its kernels, so it gets new ones built from the same weights and
            // limits as the three above, and those stay separate from it.
            ExpandDepthwisePointwise block(
                std::make_unique<InputConv>(f, fw.data(), fb.data(), nullptr, 0.0f, 6.0f),
                std::make_unique<DepthwiseConv>(s, dwf.data(), dwb.data(), nullptr, -2.0f, 6.0f),
                std::make_unique<PointwiseConv>(p.c, p.n, pw.data(), pb.data(), -4.0f, 4.0f, -4.0f, 4.0f, nullptr),
                false, 3);
            constexpr float guard = 555.0f;
            std::vector<float> out(want.size() + 64, guard);
            block.set_buffers(in.data(), nullptr, out.data());
            block.run(threads);
            // The tolerance is ten times tighter than against the direct computation, because both
            // sides run the same kernels and should round almost alike.
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-5f * std::max(1.0f, std::abs(want[i]))) << "element " << i;
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], guard) << "written past the end at " << i;
        }
    }
}

// Channel counts chain correctly from 3 to 8 to 8 to 8 here, so the map size is what the block has
// to object to.
TEST(ExpandDepthwisePointwiseTest, RefusesAFirstLayerThatDoesNotMakeTheDepthwiseInput) {
    InputConvShape f;
    f.in_h = f.in_w = 8;
    f.in_c = 3;
    f.out_c = 8;
    f.kernel_h = f.kernel_w = 3;
    f.stride_h = f.stride_w = 2;
    // Four positions at stride 2 span 3 * 2 + 3 = 9 inputs, one more than the 8 there are, so the
    // last row and column of the filter reach into the padding.
    f.out_h = f.out_w = 4;
    if (!InputConv::supported(f)) GTEST_SKIP() << "the first-layer kernel needs AVX-512";
    DepthwiseShape s;
    // Taken alone this shape is consistent, since a 3x3 filter with a padding of one keeps 8x8.
    // The mismatch appears when it is joined to the first layer.
    s.in_h = s.in_w = s.out_h = s.out_w = 8;  // the first layer makes 4x4
    s.kernel_h = s.kernel_w = 3;
    s.pad_top = s.pad_left = 1;
    s.channels = 8;
    const std::vector<float> fw(8 * 9 * 3, 0.1f), filter(9 * 8, 0.5f), w(8 * 8, 0.25f);
    EXPECT_THROW(
        ExpandDepthwisePointwise(
            std::make_unique<InputConv>(f, fw.data(), nullptr, nullptr, -kInf, kInf),
            std::make_unique<DepthwiseConv>(s, filter.data(), nullptr, nullptr, -kInf, kInf),
            std::make_unique<PointwiseConv>(8, 8, w.data(), nullptr, -kInf, kInf, -kInf, kInf, nullptr), false, 1),
        std::invalid_argument);
}

// Changes one property at a time from a small shape, so each refusal has a single cause.
TEST(DepthwiseKernelTest, RefusesWhatItCannotRun) {
    DepthwiseShape s;
    s.in_h = s.in_w = s.out_h = s.out_w = 4;
    s.kernel_h = s.kernel_w = 3;
    s.pad_top = s.pad_left = 1;
    s.channels = 6;  // not a multiple of four
    EXPECT_FALSE(DepthwiseConv::supported(s));
    const std::vector<float> filter(9 * 6, 1.0f);
    // The constructor refuses the shape itself, so a caller that did not ask supported first gets
    // an exception rather than a kernel.
    EXPECT_THROW(DepthwiseConv(s, filter.data(), nullptr, nullptr, -kInf, kInf), std::invalid_argument);
    s.channels = 8;
    EXPECT_TRUE(DepthwiseConv::supported(s));
    // With a padding of 3, the first output column would cover input columns -3 to -1 and see
    // nothing but padding.
    s.pad_left = 3;  // padding wider than the filter
    EXPECT_FALSE(DepthwiseConv::supported(s));
}

}  // namespace
}  // namespace gestrel::nn
