// Frame preparation: the configured size, the mirror, and positions mapped back.
#include "camera/frame_fit.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace gestrel::test {
namespace {

cv::Mat noise(cv::Size size, int type = CV_8UC3) {
    cv::Mat image(size, type);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

TEST(MirrorCopy, EqualsOpenCvFlipForEveryWidthAndLayout) {
    // Widths around the 16-pixel blocks, a camera width, and a view into a wider image (rows with gaps).
    for (int width : {1, 2, 15, 16, 17, 31, 32, 33, 47, 640}) {
        SCOPED_TRACE(width);
        const cv::Mat source = noise({width, 5});
        cv::Mat expected, out;
        cv::flip(source, expected, 1);
        mirror_copy(source, out);
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
    }
    const cv::Mat wide = noise({100, 7});
    const cv::Mat view = wide(cv::Rect(3, 1, 37, 5));
    cv::Mat expected, out;
    cv::flip(view, expected, 1);
    mirror_copy(view, out);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
    // Other pixel types take OpenCV's path.
    const cv::Mat gray = noise({21, 3}, CV_8UC1);
    cv::flip(gray, expected, 1);
    mirror_copy(gray, out);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
}

// Into a part of a larger image: the part's pixels as OpenCV's flip gives them, the pixels around it untouched.
TEST(MirrorCopy, IntoAPartOfAnImageWritesThatPartOnly) {
    for (int width : {1, 15, 16, 17, 33, 231}) {
        SCOPED_TRACE(width);
        const cv::Mat source = noise({width, 6});
        cv::Mat canvas = noise({width + 20, 11});
        const cv::Mat before = canvas.clone();
        const cv::Rect part(7, 3, width, 6);
        cv::Mat target = canvas(part);
        mirror_into(source, target);
        EXPECT_EQ(target.data, canvas(part).data) << "written in place";
        cv::Mat expected = before.clone();
        cv::flip(source, expected(part), 1);
        EXPECT_EQ(cv::norm(canvas, expected, cv::NORM_INF), 0);
    }
}

TEST(MirrorCopy, NeverWritesIntoAnImageSomeoneElseHolds) {
    const cv::Mat source = noise({32, 4});
    cv::Mat out = noise({32, 4});
    const cv::Mat held = out;  // e.g. a frame handed out earlier
    const cv::Mat before = held.clone();
    mirror_copy(source, out);
    EXPECT_NE(out.data, held.data);
    EXPECT_EQ(cv::norm(held, before, cv::NORM_INF), 0);
}

// A source of another shape covers the frame: scaled, the excess cropped evenly, then mirrored; a
// mark in the source lands where the fit says and maps back to where it was.
TEST(FrameFitTest, OtherShapesCoverTheFrameAndPositionsMapBack) {
    struct Case {
        cv::Size source;
        double scale;
        cv::Point2d offset;
    };
    const cv::Size frame(640, 480);
    for (const Case& c : {Case{{1280, 720}, 480.0 / 720, {160, 0}}, Case{{640, 360}, 480.0 / 360, {80, 0}},
                          Case{{480, 640}, 640.0 / 480, {0, 140}}, Case{{320, 240}, 2.0, {0, 0}}}) {
        SCOPED_TRACE(testing::Message() << c.source);
        const FrameFit fit = FrameFit::of(c.source, frame);
        EXPECT_DOUBLE_EQ(fit.scale, c.scale);
        EXPECT_NEAR(fit.offset.x, c.offset.x, 1e-9);
        EXPECT_NEAR(fit.offset.y, c.offset.y, 1e-9);

        // A bright square in the mirrored source, at a known place inside the kept part.
        const cv::Point2d mark_mirrored(c.offset.x + 0.25 * frame.width / c.scale,
                                        c.offset.y + 0.6 * frame.height / c.scale);
        cv::Mat source = cv::Mat::zeros(c.source, CV_8UC3);
        const int r = 6;
        const cv::Point mark_raw(c.source.width - 1 - static_cast<int>(mark_mirrored.x),
                                 static_cast<int>(mark_mirrored.y));
        cv::rectangle(source, {mark_raw.x - r, mark_raw.y - r}, {mark_raw.x + r, mark_raw.y + r}, cv::Scalar::all(255),
                      cv::FILLED);
        cv::Mat out;
        prepare_frame(source, fit, out);
        ASSERT_EQ(out.size(), frame);
        cv::Mat gray;
        cv::cvtColor(out, gray, cv::COLOR_BGR2GRAY);
        const cv::Moments m = cv::moments(gray, false);
        ASSERT_GT(m.m00, 0);
        const cv::Point2d found(m.m10 / m.m00, m.m01 / m.m00);
        EXPECT_NEAR(found.x, 0.25 * frame.width, 2.0);
        EXPECT_NEAR(found.y, 0.6 * frame.height, 2.0);

        const cv::Point2d back = fit.to_source_normalized({found.x / frame.width, found.y / frame.height});
        EXPECT_NEAR(back.x * c.source.width, mark_mirrored.x, 2.0);
        EXPECT_NEAR(back.y * c.source.height, mark_mirrored.y, 2.0);
    }
}

TEST(FrameFitTest, TheConfiguredSizeIsOnlyMirrored) {
    const cv::Mat source = noise({640, 480});
    const FrameFit fit = FrameFit::of(source.size(), source.size());
    EXPECT_TRUE(fit.identity());
    EXPECT_EQ(fit.to_source_normalized({0.3, 0.7}), cv::Point2d(0.3, 0.7));
    cv::Mat out, expected;
    prepare_frame(source, fit, out);
    cv::flip(source, expected, 1);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace gestrel::test
