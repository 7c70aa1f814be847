// Our 1x1 convolution kernel against a plain loop, over pixel counts that leave every tile tail,
// channel counts that split into blocks of one to four vectors with and without a half vector,
// residual sums and PRELU slopes; on the calling thread and shared out across a pool.
#include "nn/pointwise_kernel.hpp"

#include <gtest/gtest.h>
#include <pthreadpool.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nn/depthwise_kernel.hpp"

namespace gestrel::nn {
namespace {

// One shape and option set, used to build both the reference result and the kernel under test. The
// input holds m pixels of k channels, the output m pixels of n channels. The lo and hi bounds
// clamp the convolution itself; sum_lo and sum_hi matter to the reference only when residual is
// set.
struct PwCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::size_t m, k, n;
    // A cleared flag hands the kernel a null pointer for that array, and the reference loop skips
    // the same step.
    bool bias, residual, slope;
    float lo, hi, sum_lo, sum_hi;
};

// As a bound this turns a clamp into a no-op, so a case can leave either end open.
constexpr float kInf = std::numeric_limits<float>::infinity();

class PointwiseKernelTest : public ::testing::TestWithParam<PwCase> {};

TEST_P(PointwiseKernelTest, MatchesAPlainLoop) {
    const auto p = GetParam();
    std::vector<float> a(p.m * p.k), w(p.n * p.k), bias(p.n), slope(p.n), residual(p.m * p.n);
    // Fixed sine and cosine sequences give mixed signs without a random seed, so a failure repeats
    // exactly.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.53f * static_cast<float>(i)) * 0.4f;
    for (std::size_t i = 0; i < p.n; ++i) {
        bias[i] = 0.07f * static_cast<float>(i % 5) - 0.1f;
        // Slopes run from -0.08 to 0.10 over seven channels, so some negative values come out
        // positive. A period of seven does not line up with vectors of four or eight, which
        // exposes a slope applied to the wrong lane.
        slope[i] = 0.03f * static_cast<float>(i % 7) - 0.08f;
    }
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = std::cos(0.29f * static_cast<float>(i)) * 3.0f;
    std::vector<float> want(p.m * p.n);
    // Both maps store all channels of a pixel together, while the weights store all k inputs of
    // one output channel together.
    for (std::size_t q = 0; q < p.m; ++q)
        for (std::size_t o = 0; o < p.n; ++o) {
            // Summing in double keeps the reference's own rounding far below the tolerance, even
            // with 600 inputs.
            double acc = p.bias ? bias[o] : 0.0;
            for (std::size_t i = 0; i < p.k; ++i) acc += double(a[q * p.k + i]) * w[o * p.k + i];
            // The order of clamp, residual, second clamp and slope is part of what is checked.
            // With bounds of 3 and 4, a sum of 5 becomes 3, a residual of 2.5 makes it 5.5, and
            // the second clamp gives 4.
            float v = std::clamp(static_cast<float>(acc), p.lo, p.hi);
            if (p.residual) v = std::clamp(v + residual[q * p.n + o], p.sum_lo, p.sum_hi);
            // The slope comes after both clamps, so its result may lie outside them: -4 times
            // -0.08 gives 0.32 and is not clamped again.
            if (p.slope && v < 0) v *= slope[o];
            want[q * p.n + o] = v;
        }
    constexpr float guard = 555.0f;
    // The 64 extra floats catch writes past the last pixel.
    std::vector<float> out(want.size() + 64);
    // The deleter releases the pool even when a failed ASSERT returns early from the test.
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    for (const auto isa : {DepthwiseIsa::best, DepthwiseIsa::avx2, DepthwiseIsa::generic})
        for (pthreadpool_t threads : {static_cast<pthreadpool_t>(nullptr), pool.get()}) {
            // Instruction sets this machine lacks are skipped, not failed.
            if (!DepthwiseConv::available(isa)) continue;
            SCOPED_TRACE(std::string(threads ? "three threads, " : "calling thread, ") +
                         (isa == DepthwiseIsa::best   ? "widest vectors"
                          : isa == DepthwiseIsa::avx2 ? "AVX2"
                                                      : "portable"));
            const PointwiseConv conv(p.k, p.n, w.data(), p.bias ? bias.data() : nullptr, p.lo, p.hi, p.sum_lo, p.sum_hi,
                                     p.slope ? slope.data() : nullptr, isa);
            ASSERT_EQ(conv.k(), p.k);
            ASSERT_EQ(conv.n(), p.n);
            // Refilled for every combination, so results left by an earlier run cannot pass for
            // this one's.
            std::fill(out.begin(), out.end(), guard);
            conv.run(threads, a.data(), p.m, out.data(), p.residual ? residual.data() : nullptr);
            // The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted
            // value of 50 allows 0.005.
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(out[i], want[i], 1e-4f * std::max(1.0f, std::abs(want[i])))
                    << "pixel " << i / p.n << " channel " << i % p.n;
            // Exact comparison is right here, since an untouched guard value has been through no
            // arithmetic.
            for (std::size_t i = want.size(); i < out.size(); ++i)
                ASSERT_EQ(out[i], guard) << "written past the end at " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PointwiseKernelTest,
    ::testing::Values(
        PwCase{"one_pixel_one_input_4", 1, 1, 4, true, false, false, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_7_k_3_n_8", 7, 3, 8, true, false, false, 0.0f, 6.0f, -kInf, kInf},
        PwCase{"pixels_13_n_12_slope", 13, 17, 12, true, false, true, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_29_n_16_residual", 29, 16, 16, true, true, false, -1.0f, 1.0f, -2.0f, 2.0f},
        PwCase{"pixels_31_n_20_all", 31, 9, 20, true, true, true, -3.0f, 3.0f, -4.0f, 4.0f},
        PwCase{"pixels_45_n_24_residual_slope", 45, 144, 24, true, true, true, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_19_n_44_last_block_narrower", 19, 21, 44, true, true, false, -kInf, kInf, -1.0f, 1.0f},
        PwCase{"pixels_50_n_40_relu", 50, 24, 40, true, false, false, 0.0f, kInf, -kInf, kInf},
        PwCase{"pixels_11_n_48_no_bias", 11, 48, 48, false, false, true, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_23_n_64", 23, 33, 64, true, false, false, -2.0f, 2.0f, -kInf, kInf},
        PwCase{"pixels_17_n_72_residual", 17, 40, 72, true, true, false, -kInf, kInf, 0.0f, 6.0f},
        PwCase{"pixels_9_n_88_slope", 9, 5, 88, true, false, true, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_300_n_96_many_tasks", 300, 64, 96, true, true, true, -5.0f, 5.0f, -6.0f, 6.0f},
        PwCase{"pixels_6_k_600_n_36", 6, 600, 36, true, false, false, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_37_n_152", 37, 19, 152, true, false, true, -kInf, kInf, -kInf, kInf},
        // Widths that are not a multiple of four go through scratch rows: nothing of
        // the rounded-up width may reach the next pixel or past the map.
        PwCase{"pixels_300_k_48_n_39_many_tasks", 300, 48, 39, true, false, false, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_1100_n_2_several_pieces", 1100, 24, 2, true, false, false, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_13_n_6_slope", 13, 17, 6, true, false, true, -kInf, kInf, -kInf, kInf},
        PwCase{"pixels_9_n_1_relu6_no_bias", 9, 7, 1, false, false, false, 0.0f, 6.0f, -kInf, kInf}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PointwiseKernelTest, RefusesWidthsItCannotRun) {
    // Enough for the largest kernel built below, which reads 4 x 13 = 52 weights.
    const std::vector<float> w(64, 0.5f);
    // Zero outputs and, next, zero inputs must be refused at construction, before any run.
    EXPECT_THROW(PointwiseConv(4, 0, w.data(), nullptr, -kInf, kInf, -kInf, kInf, nullptr), std::invalid_argument);
    EXPECT_THROW(PointwiseConv(0, 4, w.data(), nullptr, -kInf, kInf, -kInf, kInf, nullptr), std::invalid_argument);
    // A residual sum needs a width that is a multiple of four, on the calling thread and on a pool.
    const PointwiseConv odd(4, 13, w.data(), nullptr, -kInf, kInf, -kInf, kInf, nullptr);
    // Sized for two pixels: 2 x 4 inputs and 2 x 13 outputs, so only the width can be the reason
    // for the throw.
    std::vector<float> a(8, 1.0f), out(26), residual(26);
    std::unique_ptr<pthreadpool, decltype(&pthreadpool_destroy)> pool(pthreadpool_create(3), pthreadpool_destroy);
    EXPECT_THROW(odd.run(a.data(), 2, out.data(), residual.data()), std::invalid_argument);
    EXPECT_THROW(odd.run(pool.get(), a.data(), 2, out.data(), residual.data()), std::invalid_argument);
    // The two queries differ for 13 channels because only the first has to allow for a residual
    // sum.
    EXPECT_FALSE(PointwiseConv::supported(13));
    EXPECT_TRUE(PointwiseConv::supported_without_residual(13));
}

}  // namespace
}  // namespace gestrel::nn
