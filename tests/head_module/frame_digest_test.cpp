// A frame met again is recognised by its digest, and a frame changed anywhere is not.
#include "head_module/frame_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gestrel {
namespace {

cv::Mat noise(int rows, int cols, int type, unsigned seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

TEST(FrameDigestTest, TheSameBytesInAnotherBufferOrAViewAreTheSameFrame) {
    const cv::Mat frame = noise(480, 640, CV_8UC3, 1);
    EXPECT_TRUE(face::digest_of(frame).same(face::digest_of(frame.clone())));
    // A view into a wider image (rows not continuous) against its own copy.
    const cv::Mat wide = noise(50, 300, CV_8UC3, 2);
    const cv::Mat view = wide(cv::Rect(7, 3, 101, 40));
    ASSERT_FALSE(view.isContinuous());
    EXPECT_TRUE(face::digest_of(view).same(face::digest_of(view.clone())));
    // Nothing is no frame, not even the same as nothing.
    EXPECT_FALSE(face::digest_of(cv::Mat()).same(face::digest_of(cv::Mat())));
}

TEST(FrameDigestTest, OneChangedByteAnywhereOrAnotherShapeIsAnotherFrame) {
    // Rows of 1920 bytes (whole 64-byte blocks), of 303 (a block and a tail of partial words) and of 21.
    struct Case {
        std::string name;
        cv::Mat frame;
    };
    const std::vector<Case> frames = {
        {"640x480 BGR", noise(480, 640, CV_8UC3, 3)},
        {"101x7 BGR", noise(7, 101, CV_8UC3, 4)},
        {"21x2 grey", noise(2, 21, CV_8UC1, 5)},
    };
    for (const Case& c : frames) {
        SCOPED_TRACE(c.name);
        const face::FrameDigest d = face::digest_of(c.frame);
        const int row = c.frame.cols * c.frame.channels();
        const std::vector<cv::Point> bytes = {{0, 0},
                                              {row - 1, 0},
                                              {row / 2, c.frame.rows / 2},
                                              {row - 1, c.frame.rows - 1},
                                              {63 % row, c.frame.rows - 1}};
        for (const cv::Point& b : bytes) {
            for (const int delta : {1, 128}) {
                cv::Mat changed = c.frame.clone();
                std::uint8_t& v = changed.ptr<std::uint8_t>(b.y)[b.x];
                v = static_cast<std::uint8_t>(v + delta);
                EXPECT_FALSE(d.same(face::digest_of(changed))) << "byte " << b.x << " of row " << b.y << " +" << delta;
            }
        }
        // The same bytes as another shape or type.
        EXPECT_FALSE(d.same(face::digest_of(c.frame.reshape(1, 1)))) << "as one row";
    }
    const cv::Mat zeros(4, 64, CV_8UC1, cv::Scalar(0));
    EXPECT_FALSE(face::digest_of(zeros).same(face::digest_of(cv::Mat(8, 32, CV_8UC1, cv::Scalar(0)))));
    EXPECT_FALSE(face::digest_of(zeros).same(face::digest_of(cv::Mat(4, 32, CV_8UC2, cv::Scalar(0, 0)))));
}

}  // namespace
}  // namespace gestrel
