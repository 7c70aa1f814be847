#include "head_module/equalise.hpp"

#include <gtest/gtest.h>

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

int differing(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a != b); }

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
    ASSERT_GE(cases.size(), 8u) << "the face videos of tests/fixtures/head";
    cases.push_back({"dark noise", noise({640, 480}, 20, 12, 1), 2.0, {8, 8}});
    cases.push_back({"bright noise", noise({640, 360}, 200, 40, 2), 2.0, {8, 8}});
    cases.push_back({"flat", cv::Mat(480, 640, CV_8UC1, cv::Scalar(77)), 2.0, {8, 8}});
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
        eq.reset(grey);
        const cv::Rect inside = r & cv::Rect(0, 0, 640, 480);
        EXPECT_FALSE(eq.covers(inside));
        const cv::Mat& e = eq.at_least(r);
        EXPECT_TRUE(eq.covers(inside));
        EXPECT_FALSE(eq.covers(cv::Rect(0, 0, 640, 480))) << "only the cells of the region were equalised";
        EXPECT_EQ(differing(e(inside), want(inside)), 0);
        EXPECT_EQ(differing(eq.whole(), want), 0);
    }
}

TEST(Equaliser, RefusesWhatItCannotEqualise) {
    EXPECT_THROW(face::Equaliser(0.0, {8, 8}), ValueError);
    EXPECT_THROW(face::Equaliser(2.0, {0, 8}), ValueError);
    face::Equaliser eq(2.0, {8, 8});
    EXPECT_THROW(eq.reset(cv::Mat()), ValueError);
    EXPECT_THROW(eq.reset(cv::Mat(480, 640, CV_8UC3)), ValueError);
    EXPECT_THROW(eq.reset(cv::Mat(4, 640, CV_8UC1)), ValueError) << "fewer rows than tiles";
}

}  // namespace
}  // namespace gestrel
