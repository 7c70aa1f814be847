/*
 * Four face overlays are fed Json updates and checked either through the points they compute,
 * axes() and arrows(), or through the pixels they leave on a grey frame. Landmarks are fractions
 * of the face box given by headTl and headBr, so the expected pixels follow from box corner plus
 * fraction times box size. An update replaces what the element held before, so leaving a value out
 * hides the overlay. Incomplete head or gaze input is expected to draw nothing rather than throw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/eye_gaze_element.hpp"
#include "view/face_box_element.hpp"
#include "view/face_land_mark_element.hpp"
#include "view/head_pos_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

// The background colour of grey_frame(); a pixel that still has it was not painted.
const cv::Vec3b kGrey = bgr(128, 128, 128);

TEST(FaceBoxElement, TruncatedCornersGreenTwoPixelsAndHiddenByAnEmptyUpdate) {
    FaceBoxElement element;
    // Fractions are cut, not rounded: 10.7 becomes 10 and 120.99 becomes 120.
    element.update({{"tl", {10.7, 20.2}}, {"br", {110.9, 120.99}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    EXPECT_EQ(px(frame, 10, 20), bgr(0, 255, 0));
    EXPECT_EQ(px(frame, 110, 120), bgr(0, 255, 0));
    EXPECT_EQ(px(frame, 60, 20), bgr(0, 255, 0));
    EXPECT_EQ(px(frame, 60, 70), kGrey) << "outline only";
    // The stroke reaches one pixel outside each edge, so the ink runs from x 9 to 111, which is
    // 103 columns, and from y 19 to 121, which is 103 rows.
    EXPECT_EQ(ink_box(frame, grey_frame()), cv::Rect(9, 19, 103, 103)) << "thickness 2 around (10,20)-(110,120)";

    element.update(Json::object());
    cv::Mat hidden = grey_frame();
    element.update_display(hidden);
    EXPECT_TRUE(unchanged(hidden, grey_frame()));
}

// One head pose with its face box and the expected pixel ends of the three axes, which all start
// at centre.
struct AxesCase {
    Json angles;
    Json tl, br;
    cv::Point centre, red, green, blue;
};

// Each axis offset is truncated on its own and then added to the already truncated centre.
// Truncating the sum instead would move some ends by a pixel: a roll of 30 puts green at 110 - 34
// = 76, whereas 110 - 34.64 would give 75.
TEST(HeadPosElement, AxisEndsFollowTheAnglesWithTruncationTowardZero) {
    const Json tl = {100, 50};
    const Json br = {200, 170};
    // The first box is 100 by 120 with axes 40 long. At yaw 30 red ends at 150 + 34, from 40 cos
    // 30 = 34.64. Blue ends at 169, not 170, because 40 sin 30 falls just short of 20 in floating
    // point and is cut to 19. Yaw -30 mirrors that to 131. In the last case the centre is 150.5,
    // cut to 150.
    const std::vector<AxesCase> cases{
        {{0, 0, 0}, tl, br, {150, 110}, {190, 110}, {150, 70}, {150, 110}},
        {{30, 0, 0}, tl, br, {150, 110}, {184, 110}, {150, 70}, {169, 110}},
        {{-30, 0, 0}, tl, br, {150, 110}, {184, 110}, {150, 70}, {131, 110}},
        {{0, 0, 30}, tl, br, {150, 110}, {184, 129}, {169, 76}, {150, 110}},
        {{0, 0, 0}, {101, 51}, {200, 170}, {150, 110}, {189, 110}, {150, 71}, {150, 110}},
    };
    for (const auto& c : cases) {
        HeadPosElement element;
        element.update({{"headInfo", c.angles}, {"headTl", c.tl}, {"headBr", c.br}});
        const auto axes = element.axes();
        // A fatal check, because the lines below dereference the optional.
        ASSERT_TRUE(axes) << c.angles;
        EXPECT_EQ(axes->centre, c.centre) << c.angles;
        EXPECT_EQ(axes->red, c.red) << c.angles;
        EXPECT_EQ(axes->green, c.green) << c.angles;
        EXPECT_EQ(axes->blue, c.blue) << c.angles;
    }
}

TEST(HeadPosElement, DrawsTheAxesAndThreeOutlinedTextLinesAtTopLeft) {
    HeadPosElement element;
    // The box is centred on (150, 260), so the axes stay well below the text in the top left
    // corner.
    element.update({{"headInfo", {0, 0, 0}}, {"headTl", {100, 200}}, {"headBr", {200, 320}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    EXPECT_EQ(px(frame, 189, 260), bgr(0, 0, 255)) << "red axis towards (190, 260)";
    EXPECT_EQ(px(frame, 150, 221), bgr(0, 255, 0)) << "green axis towards (150, 220)";

    const std::string text = HeadPosElement::pose_text(0, 0, 0);
    EXPECT_EQ(text, "yaw: 0 \r\n pitch: 0 \r\n roll: 0 \r\n");
    // Numbers print in their shortest form, without padding zeros, and each line keeps a space
    // before its break.
    EXPECT_EQ(HeadPosElement::pose_text(12.5, -3, 0.25), "yaw: 12.5 \r\n pitch: -3 \r\n roll: 0.25 \r\n");

    const cv::Rect text_area(0, 0, 100, 60);
    const cv::Mat top = frame(text_area);
    int baseline = 0;
    const int h = cv::getTextSize("yaw: 0 ", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
    // Three lines, each 1.5 line heights below the previous: the last ("roll: 0 ", no descenders) sits
    // on the baseline 4 h.
    const cv::Rect ink = ink_box(top, grey_frame(100, 60));
    // The text starts at the very top, so the first baseline is at h and two steps of 1.5 h lead
    // to 4 h.
    EXPECT_LE(ink.y, 2);
    EXPECT_LE(ink.x, 2);
    EXPECT_NEAR(ink.br().y, 4 * h, 5) << "outline strokes reach a few pixels past the baseline";
    // Both colours must remain visible: a wider black outline painted after the white text would
    // cover it.
    EXPECT_GT(count_colour(frame, text_area, {255, 255, 255}, 40), 10);
    EXPECT_GT(count_colour(frame, text_area, {0, 0, 0}, 40), 10);
}

TEST(HeadPosElement, DrawTextPlacesEachLineBelowThePrevious) {
    cv::Mat frame = grey_frame();
    HeadPosElement::TextStyle style;
    // Without an outline the ink box fits the bare glyphs, which keeps the tolerances below small.
    style.outline_color.reset();
    // The position is the top left corner of the text, not its baseline. Both "\r\n" and a lone
    // "\n" end a line.
    HeadPosElement::draw_text(frame, "AB\r\nCD\n", {20.5, 30.7}, style);
    int baseline = 0;
    const int h = cv::getTextSize("AB", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline).height;
    const cv::Rect ink = ink_box(frame, grey_frame());
    EXPECT_NEAR(ink.x, 20, 2);
    EXPECT_NEAR(ink.y, 30, 2);
    // Second line's origin: 30.7 + 1.5 h + h, truncated; no third line from the final break.
    EXPECT_NEAR(ink.br().y, static_cast<int>(30.7 + 1.5 * h + h), 2);
    EXPECT_EQ(count_colour(frame, ink, {0, 0, 0}, 60), 0) << "no outline when its colour is None";
}

TEST(HeadPosElement, IncompleteInputsDrawNothing) {
    // In turn: too few angles, null angles, a non-numeric angle, a corner with one coordinate, a
    // missing corner, and nothing at all. update() has to accept each of these without throwing.
    const std::vector<Json> updates{
        {{"headInfo", {10, 20}}, {"headTl", {0, 0}}, {"headBr", {100, 100}}},
        {{"headInfo", nullptr}, {"headTl", {0, 0}}, {"headBr", {100, 100}}},
        {{"headInfo", {1, "a", 3}}, {"headTl", {0, 0}}, {"headBr", {100, 100}}},
        {{"headInfo", {1, 2, 3}}, {"headTl", {0}}, {"headBr", {100, 100}}},
        {{"headInfo", {1, 2, 3}}, {"headTl", {0, 0}}},
        Json::object(),
    };
    for (const Json& update : updates) {
        HeadPosElement element;
        element.update(update);
        cv::Mat frame = grey_frame();
        element.update_display(frame);
        EXPECT_TRUE(unchanged(frame, grey_frame())) << update;
    }
}

TEST(FaceLandMarkElement, DotsAtFractionsOfTheFaceBox) {
    FaceLandMarkElement element;
    // The first dot lands at 100 + 0.5 * 100 = 150 and 50 + 0.25 * 120 = 80, the second at 133.3,
    // cut to 133, and 90. The last two entries are not coordinate pairs.
    element.update({{"landmarks", {{0.5, 0.25}, {1.0 / 3, 1.0 / 3}, "bad", {0.1}}},
                    {"headTl", {100, 50}},
                    {"headBr", {200, 170}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    const cv::Vec3b cyan = bgr(255, 255, 0);
    EXPECT_EQ(px(frame, 150, 80), cyan);
    EXPECT_EQ(px(frame, 133, 90), cyan);
    EXPECT_EQ(px(frame, 150 + 4, 80), cyan) << "radius 2 with a 4-pixel stroke";
    EXPECT_EQ(px(frame, 150 + 7, 80), kGrey);
    // The leftmost good dot begins near x 129, so any ink left of 120 would come from a bad entry,
    // such as 0.1 landing at x 110.
    EXPECT_EQ(ink_box(frame, grey_frame()) & cv::Rect(0, 0, 120, 480), cv::Rect()) << "bad points are skipped";

    // The landmarks of the previous update must not linger when a new one omits them.
    element.update({{"headTl", {100, 50}}, {"headBr", {200, 170}}});
    cv::Mat empty = grey_frame();
    element.update_display(empty);
    EXPECT_TRUE(unchanged(empty, grey_frame())) << "no landmarks: nothing, no error";
}

// A gaze with the expected start and end of the arrow for each eye.
struct GazeCase {
    Json gaze;
    cv::Point a_from, a_to, b_from, b_to;
};

// Each arrow starts midway between two landmarks: 0 and 1 give (0.3, 0.3), or pixel (130, 86), and
// 2 and 3 give (170, 86). The offset is 40 times the gaze with y flipped, so (-0.5, -0.25) moves
// both ends by (-20, +10). A zero gaze still yields arrows, with equal ends, and a third gaze
// component is ignored.
TEST(EyeGazeElement, ArrowsFromBothEyesShareOneOffset) {
    const std::vector<GazeCase> cases{
        {{0.5, 0.5}, {130, 86}, {150, 66}, {170, 86}, {190, 66}},
        {{-0.5, -0.25}, {130, 86}, {110, 96}, {170, 86}, {150, 96}},
        {{0, 0}, {130, 86}, {130, 86}, {170, 86}, {170, 86}},
        {{0.5, 0.5, 0.9}, {130, 86}, {150, 66}, {170, 86}, {190, 66}},
    };
    // The fifth landmark has no influence on the arrows.
    const Json landmarks = {{0.2, 0.3}, {0.4, 0.3}, {0.6, 0.3}, {0.8, 0.3}, {0.9, 0.9}};
    for (const auto& c : cases) {
        EyeGazeElement element;
        element.update({{"headTl", {100, 50}}, {"headBr", {200, 170}}, {"landmarks", landmarks}, {"gaze", c.gaze}});
        const auto arrows = element.arrows();
        ASSERT_TRUE(arrows) << c.gaze;
        EXPECT_EQ((*arrows)[0].first, c.a_from) << c.gaze;
        EXPECT_EQ((*arrows)[0].second, c.a_to) << c.gaze;
        EXPECT_EQ((*arrows)[1].first, c.b_from) << c.gaze;
        EXPECT_EQ((*arrows)[1].second, c.b_to) << c.gaze;
    }
    EyeGazeElement element;
    element.update({{"headTl", {100, 50}}, {"headBr", {200, 170}}, {"landmarks", landmarks}, {"gaze", {0.5, 0.5}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    // (140, 76) is the midpoint of (130, 86) and (150, 66), clear of the arrow head.
    EXPECT_EQ(px(frame, 140, 76), bgr(0, 255, 0)) << "on the first arrow's shaft";
    EXPECT_EQ(px(frame, 180, 76), bgr(0, 255, 0)) << "on the second arrow's shaft";
}

TEST(EyeGazeElement, MissingGazeOrLandmarksDrawNothing) {
    const Json four = {{0.2, 0.3}, {0.4, 0.3}, {0.6, 0.3}, {0.8, 0.3}};
    // Each row spoils one input of a set that would otherwise draw. Unlike the landmark dots,
    // where a bad point is merely skipped, one bad landmark among the four suppresses both arrows.
    const std::vector<Json> updates{
        {{"headTl", {100, 50}}, {"headBr", {200, 170}}, {"landmarks", four}},
        {{"headTl", {100, 50}}, {"headBr", {200, 170}}, {"landmarks", four}, {"gaze", {0.5}}},
        {{"headTl", {100, 50}}, {"headBr", {200, 170}}, {"gaze", {0.5, 0.5}}},
        {{"headTl", {100, 50}},
         {"headBr", {200, 170}},
         {"landmarks", {{0.2, 0.3}, {0.4, 0.3}, {0.6, 0.3}}},
         {"gaze", {0.5, 0.5}}},
        {{"headTl", {100, 50}},
         {"headBr", {200, 170}},
         {"landmarks", {{0.2, 0.3}, {0.4}, {0.6, 0.3}, {0.8, 0.3}}},
         {"gaze", {0.5, 0.5}}},
        {{"headBr", {200, 170}}, {"landmarks", four}, {"gaze", {0.5, 0.5}}},
    };
    for (const Json& update : updates) {
        EyeGazeElement element;
        element.update(update);
        cv::Mat frame = grey_frame();
        element.update_display(frame);
        EXPECT_TRUE(unchanged(frame, grey_frame())) << update;
    }
}

}  // namespace
}  // namespace gestrel::test
