/*
 * Holds face::Equaliser to the exact bytes of OpenCV's CLAHE, which clahe() computes afresh for
 * each picture as the reference. An Equaliser is given a grey image with reset() and then asked
 * for the whole result or for a region, so reset() comes before every query. The vector row
 * functions are called directly on random tables and compared with a scalar loop written out in
 * the test. The last test fixes which settings and images must throw ValueError.
 */
#include "head_module/equalise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "head_module/head_media.hpp"

namespace gestrel {
namespace {

cv::Mat clahe(const cv::Mat& grey, double clip, cv::Size tiles) {
    cv::Mat out;
    cv::createCLAHE(clip, tiles)->apply(grey, out);
    return out;
}

// The comparison gives a mask with 255 where the bytes differ. Both pictures must have the same
// size and a single channel, or OpenCV throws instead of counting.
int differing(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a != b); }

// The fixed seed repeats the picture from run to run. Draws outside a byte are clamped, so with
// mean 20 and spread 12 a draw of -5 becomes 0 and dark pictures pile up in the lowest bin.
cv::Mat noise(cv::Size size, int mean, int spread, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(mean, spread);
    cv::Mat m(size, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) m.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(d(rng));
    return m;
}

// OpenCV's bytes on camera frames of faces, on noise (a dark room, a bright one), on flat pictures (every
// bin clipped) and on sizes without whole tiles; the interpolation's plain and vector paths both run
// (row lengths that are no multiple of eight).
TEST(Equaliser, GivesOpenCvsPixelsOnEveryKindOfImage) {
    struct Case {
        std::string what;
        cv::Mat grey;
        double clip;
        cv::Size tiles;
    };
    std::vector<Case> cases;
    for (const char* clip :
         {"liveportrait_d0_man_smile_eyes_512x512.mp4", "intel_head_pose_female_turning_head_480x270.mp4"}) {
        int k = 0;
        for (const cv::Mat& frame : test::mirrored_face_video(clip, 9, 6)) {
            cv::Mat grey;
            cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
            cases.push_back({std::string(clip) + " frame " + std::to_string(k++), grey, 2.0, {8, 8}});
        }
    }
    // Stops the test when frames are missing, which also keeps cases.front() below from reading an
    // empty vector.
    ASSERT_GE(cases.size(), 8u) << "the face videos of tests/fixtures/head";
    cases.push_back({"dark noise", noise({640, 480}, 20, 12, 1), 2.0, {8, 8}});
    cases.push_back({"bright noise", noise({640, 360}, 200, 40, 2), 2.0, {8, 8}});
    cases.push_back({"flat", cv::Mat(480, 640, CV_8UC1, cv::Scalar(77)), 2.0, {8, 8}});
    // 641 is 8 * 80 + 1 and 479 is 8 * 59 + 7, so neither side divides into eight tiles.
    cases.push_back({"no whole tiles", noise({641, 479}, 120, 60, 3), 2.0, {8, 8}});
    cases.push_back({"small, odd grid", noise({37, 23}, 90, 50, 4), 3.5, {5, 3}});
    cases.push_back({"high clip", cases.front().grey, 40.0, {8, 8}});
    face::Equaliser eq(2.0, {8, 8});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat want = clahe(c.grey, c.clip, c.tiles);
        face::Equaliser own(c.clip, c.tiles);
        own.reset(c.grey);
        EXPECT_EQ(differing(own.whole(), want), 0);
        // The shared object's clip and grid are fixed at construction, so only cases with the same
        // settings can go through it.
        if (c.clip == 2.0 && c.tiles == cv::Size(8, 8)) {
            eq.reset(c.grey);  // one object over images of several sizes
            EXPECT_EQ(differing(eq.whole(), want), 0);
        }
    }
}

// A region asked for is final however the image's other parts are asked for later or not at all.
TEST(Equaliser, ARegionIsFinalOnItsOwnAndTheRestFollowsOnDemand) {
    const cv::Mat grey = noise({640, 480}, 110, 50, 5);
    const cv::Mat want = clahe(grey, 2.0, {8, 8});
    face::Equaliser eq(2.0, {8, 8});
    for (const cv::Rect& r : {cv::Rect(200, 100, 220, 260), cv::Rect(0, 0, 1, 1), cv::Rect(630, 470, 50, 50),
                              cv::Rect(-20, 300, 100, 30)}) {
        SCOPED_TRACE(::testing::PrintToString(r));
        // The previous round ended with whole(), so the covers() check below passes only if
        // reset() forgets what was equalised, even for the same image.
        eq.reset(grey);
        // Two regions hang over the edge: (630, 470, 50, 50) is cut to 10 x 10 pixels. Indexing a
        // cv::Mat with the uncut rectangle would throw.
        const cv::Rect inside = r & cv::Rect(0, 0, 640, 480);
        EXPECT_FALSE(eq.covers(inside));
        const cv::Mat& e = eq.at_least(r);
        EXPECT_TRUE(eq.covers(inside));
        EXPECT_FALSE(eq.covers(cv::Rect(0, 0, 640, 480))) << "only the cells of the region were equalised";
        EXPECT_EQ(differing(e(inside), want(inside)), 0);
        EXPECT_EQ(differing(eq.whole(), want), 0);
    }
}

// The vector rows give the plain loop's bytes on every stretch of a row (starts and ends inside a run of
// columns, runs shorter and longer than a vector), whichever instruction sets the processor has.
TEST(Equaliser, VectorRowsGiveThePlainLoopsBytes) {
    constexpr int kWidth = 300, kTiles = 5;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Two rows of five 256-byte tables, 2560 bytes, plus 4 spare: a four-byte load at the last
    // entry, 2559, ends at 2562 and stays inside the vector.
    std::vector<std::uint8_t> src(kWidth), luts(2 * kTiles * 256 + 4);
    for (auto& v : src) v = static_cast<std::uint8_t>(byte(rng));
    for (auto& v : luts) v = static_cast<std::uint8_t>(byte(rng));
    std::vector<int> ind1(kWidth), ind2(kWidth), run_end(kWidth);
    std::vector<float> xa(kWidth), xa1(kWidth);
    const float tile = static_cast<float>(kWidth) / kTiles;
    for (int x = 0; x < kWidth; ++x) {
        // Tiles are 60 wide with centres at 30, 90 and so on. Column 100 gives 1.167, hence tables
        // 1 and 2 with weight 0.167 on the second. Column 10 gives -0.333, which floor takes to -1
        // where a plain cast would give 0; the clamps below then pick table 0 twice.
        const float txf = static_cast<float>(x) / tile - 0.5f;
        const int tx1 = static_cast<int>(std::floor(txf));
        xa[x] = txf - static_cast<float>(tx1);
        xa1[x] = 1.0f - xa[x];
        ind1[x] = std::max(tx1, 0) * 256;
        ind2[x] = std::min(tx1 + 1, kTiles - 1) * 256;
    }
    // Runs from right to left because each column copies its right neighbour's end. Ends are
    // exclusive: columns 0 to 29 get 30, columns 30 to 89 get 90.
    for (int x = kWidth - 1; x >= 0; --x) {
        run_end[x] = x + 1 < kWidth && ind1[x + 1] == ind1[x] && ind2[x + 1] == ind2[x] ? run_end[x + 1] : x + 1;
    }
    const std::uint8_t* lut1 = luts.data();
    const std::uint8_t* lut2 = luts.data() + kTiles * 256;
    const float ya = 0.37f, ya1 = 1.0f - ya;
    std::vector<std::uint8_t> want(kWidth);
    for (int x = 0; x < kWidth; ++x) {
        const int v = src[x];
        const float res =
            (static_cast<float>(lut1[ind1[x] + v]) * xa1[x] + static_cast<float>(lut1[ind2[x] + v]) * xa[x]) * ya1 +
            (static_cast<float>(lut2[ind1[x] + v]) * xa1[x] + static_cast<float>(lut2[ind2[x] + v]) * xa[x]) * ya;
        want[x] = cv::saturate_cast<std::uint8_t>(res);
    }
    // The table pair changes at column 30, so 29 to 31 has one column on each side of a change,
    // and 30 to 95 starts on one change and crosses the next at 90.
    for (const auto& [x0, x1] : {std::pair{0, kWidth}, std::pair{1, 299}, std::pair{29, 31}, std::pair{30, 95},
                                 std::pair{100, 101}, std::pair{7, 250}}) {
        SCOPED_TRACE(std::to_string(x0) + " to " + std::to_string(x1));
        std::vector<std::uint8_t> got(kWidth, 0);
        // A false return skips the checks, so the test still passes where this function declines
        // to run.
        if (face::detail::equalise_row_avx2(src.data(), got.data(), x0, x1, lut1, lut2, ind1.data(), ind2.data(),
                                            xa.data(), xa1.data(), ya, ya1)) {
            EXPECT_TRUE(std::equal(got.begin() + x0, got.begin() + x1, want.begin() + x0)) << "AVX2";
            EXPECT_TRUE(std::all_of(got.begin(), got.begin() + x0, [](int v) { return v == 0; })) << "AVX2";
            EXPECT_TRUE(std::all_of(got.begin() + x1, got.end(), [](int v) { return v == 0; })) << "AVX2";
        }
        // Without clearing, the AVX2 result would let the checks below pass even if the next call
        // wrote nothing.
        std::fill(got.begin(), got.end(), 0);
        if (face::detail::equalise_row_avx512(src.data(), got.data(), x0, x1, lut1, lut2, ind1.data(), ind2.data(),
                                              run_end.data(), xa.data(), xa1.data(), ya, ya1)) {
            EXPECT_TRUE(std::equal(got.begin() + x0, got.begin() + x1, want.begin() + x0)) << "AVX-512";
            EXPECT_TRUE(std::all_of(got.begin(), got.begin() + x0, [](int v) { return v == 0; })) << "AVX-512";
            EXPECT_TRUE(std::all_of(got.begin() + x1, got.end(), [](int v) { return v == 0; })) << "AVX-512";
        }
    }
}

TEST(Equaliser, RefusesWhatItCannotEqualise) {
    EXPECT_THROW(face::Equaliser(0.0, {8, 8}), ValueError);
    EXPECT_THROW(face::Equaliser(2.0, {0, 8}), ValueError);
    face::Equaliser eq(2.0, {8, 8});
    EXPECT_THROW(eq.reset(cv::Mat()), ValueError);
    EXPECT_THROW(eq.reset(cv::Mat(480, 640, CV_8UC3)), ValueError);
    // cv::Mat takes rows first, so this is 4 rows for 8 tiles down.
    EXPECT_THROW(eq.reset(cv::Mat(4, 640, CV_8UC1)), ValueError) << "fewer rows than tiles";
}

}  // namespace
}  // namespace gestrel
