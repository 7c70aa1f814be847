/*
 * Checks the pixel geometry and drawing of three overlay elements: the area-of-interest rectangle,
 * the nose box with its line and disc, and the calibration text for the nose bounds. A test passes
 * a JSON update, which sets an element's state, then calls update_display() on a grey frame and
 * samples pixels or compares the frame with a clone taken before. Elements hold their state
 * between calls, so refused and null updates are followed by a look at what was kept. Constructors
 * that take a frame size want height before width, while points and grey_frame() go width first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/errors.hpp"
#include "view/area_of_interest_element.hpp"
#include "view/nose_bound_element.hpp"
#include "view/nose_box_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

const cv::Vec3b kBlue = bgr(255, 0, 0);
const cv::Vec3b kGreen = bgr(0, 255, 0);
const cv::Vec3b kRed = bgr(0, 0, 255);
// Has to equal the default fill of grey_frame(), since the tests read this colour as a pixel that
// nothing was drawn on.
const cv::Vec3b kGrey = bgr(128, 128, 128);

// The spacings are the fractions of the frame's width and height that the rectangle spans, centred
// before any offset: 0.5 of 640 leaves 160 on both sides.
struct AoiCase {
    std::string mode;
    double width_spacing, height_spacing;
    cv::Point start, end;
};

// Offsets in the settings are x 10, y -20.
TEST(AreaOfInterestElement, CornersFollowSpacingsAndTheModesOffset) {
    // The table pins how the mode's name selects the offset: lower-case fps inside a name brings
    // it, upper-case FPS does not, and a suffix after pseudovr_spiderman loses it. Spacing 1.5
    // shows that corners are not clamped to the frame: 640 * (1 - 1.5) / 2 = -160. At 0.33 both
    // ends truncate, 214.4 to 214 and 425.6 to 425, so the two no longer add up to 640.
    const std::vector<AoiCase> cases{
        {"mouse", 0.5, 0.5, {160, 120}, {480, 360}},
        {"hand_fps_mode", 0.5, 0.5, {170, 100}, {490, 340}},
        {"FPS_upper", 0.5, 0.5, {160, 120}, {480, 360}},
        {"pseudovr_spiderman", 0.5, 0.5, {170, 100}, {490, 340}},
        {"pseudovr_spiderman_2", 0.5, 0.5, {160, 120}, {480, 360}},
        {"mouse", 1.0, 1.0, {0, 0}, {640, 480}},
        {"mouse", 1.5, 1.5, {-160, -120}, {800, 600}},
        // 640 * 0.7 * 0.5 = 224, 480 * 0.3 * 0.5 = 72: each corner truncated on its own.
        {"mouse", 0.3, 0.7, {224, 72}, {416, 408}},
        {"mouse", 0.33, 0.33, {214, 160}, {425, 319}},
    };
    FakeSettings settings;
    for (const auto& c : cases) {
        const std::string mode = c.mode;
        AreaOfInterestElement element(480, 640, settings.reader(), [mode] { return mode; });
        element.update({{"width_spacing", c.width_spacing}, {"height_spacing", c.height_spacing}});
        ASSERT_TRUE(element.aoi_start() && element.aoi_end()) << c.mode;
        EXPECT_EQ(*element.aoi_start(), c.start) << c.mode << " " << c.width_spacing;
        EXPECT_EQ(*element.aoi_end(), c.end) << c.mode << " " << c.width_spacing;
    }
}

TEST(AreaOfInterestElement, DrawsAOnePixelBlueOutlineAndHidesOnEmptyUpdate) {
    FakeSettings settings;
    int mode_reads = 0;
    AreaOfInterestElement element(480, 640, settings.reader(), [&] {
        ++mode_reads;
        return std::string("mouse");
    });
    element.update({{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    for (cv::Point p : {cv::Point(160, 120), cv::Point(480, 360), cv::Point(300, 120), cv::Point(160, 300)}) {
        EXPECT_EQ(px(frame, p.x, p.y), kBlue) << p;
    }
    EXPECT_EQ(px(frame, 161, 121), kGrey) << "outline only";
    EXPECT_EQ(px(frame, 300, 119), kGrey) << "one pixel thick";

    // Still one after a draw, so the mode is read in update() and not while drawing.
    EXPECT_EQ(mode_reads, 1);
    element.update(Json::object());
    EXPECT_EQ(mode_reads, 1) << "hiding reads no mode";
    cv::Mat hidden = grey_frame();
    const cv::Mat before = hidden.clone();
    element.update_display(hidden);
    EXPECT_TRUE(unchanged(hidden, before));
}

TEST(AreaOfInterestElement, FailedUpdatesKeepThePreviousRectangle) {
    FakeSettings settings;
    std::string mode = "mouse";
    AreaOfInterestElement element(480, 640, settings.reader(), [&] { return mode; });
    // The state that the three failing updates below must leave alone. A spacing of 0.8 would have
    // moved the start to about (64, 48), so a partial change would show.
    element.update({{"width_spacing", 0.5}, {"height_spacing", 0.5}});

    mode = "fps_mode";
    // The element already exists, so a KeyError from the next update means that the offset is read
    // from the live settings during update() and not once in the constructor.
    settings.doc->at("events").at("fps_mode_keys").at("aoi_coordinates").erase("y");
    EXPECT_THROW(element.update({{"width_spacing", 0.8}, {"height_spacing", 0.8}}), KeyError);
    settings.at("/events/fps_mode_keys/aoi_coordinates/y") = "up";
    EXPECT_THROW(element.update({{"width_spacing", 0.8}, {"height_spacing", 0.8}}), ValueError);
    // The bad y is still in the settings, so a TypeError shows that the missing spacing is noticed
    // before the offset is converted.
    EXPECT_THROW(element.update({{"width_spacing", 0.8}}), TypeError) << "one spacing alone";
    EXPECT_EQ(*element.aoi_start(), cv::Point(160, 120));
    EXPECT_EQ(*element.aoi_end(), cv::Point(480, 360));

    AreaOfInterestElement no_source(480, 640, settings.reader(), nullptr);
    no_source.update({{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    EXPECT_EQ(*no_source.aoi_start(), cv::Point(160, 120)) << "no mode controller: no offset";
}

TEST(NoseBoxElement, BoxLineAndNosePointFromTheFractions) {
    NoseBoxElement element(480, 640);
    // The size is a half extent taken per axis: 0.05 gives 32 of 640 and 24 of 480, so the centre
    // (288, 264) yields the corners (256, 240) and (320, 288).
    element.update({{"nose_box_size", 0.05}, {"nose_point", {0.3, 0.7}}, {"nose_box_centre", {0.45, 0.55}}});
    ASSERT_TRUE(element.nose_point());
    EXPECT_EQ(*element.nose_point(), cv::Point(192, 336));

    cv::Mat frame = grey_frame();
    element.update_display(frame);
    EXPECT_EQ(*element.nose_box_start(), cv::Point(256, 240));
    EXPECT_EQ(*element.nose_box_end(), cv::Point(320, 288));
    EXPECT_EQ(element.centre_pixels(), cv::Point(288, 264));
    // Corners of the two-pixel blue outline, its inside untouched.
    EXPECT_EQ(px(frame, 256, 240), kBlue);
    EXPECT_EQ(px(frame, 320, 288), kBlue);
    EXPECT_EQ(px(frame, 257, 241), kBlue) << "thickness 2";
    EXPECT_EQ(px(frame, 270, 250), kGrey);
    // The green line leaves the centre; the red disc of radius 5 sits on the nose point.
    EXPECT_EQ(px(frame, 288, 264), kGreen);
    // The samples at x 196 and 199 lie 4 and 7 pixels from the disc's centre, one on each side of
    // its radius.
    EXPECT_EQ(px(frame, 192, 336), kRed);
    EXPECT_EQ(px(frame, 196, 336), kRed);
    EXPECT_EQ(px(frame, 199, 336), kGrey);
}

TEST(NoseBoxElement, RemovedBoxDrawsNothingAndReturnsWithTheLastNosePoint) {
    NoseBoxElement element(480, 640);
    element.update({{"nose_box_size", 0.05}, {"nose_point", {0.3, 0.7}}, {"nose_box_centre", {0.45, 0.55}}});
    // Null means two things here: for the centre it removes the drawing, for the nose point it
    // keeps the last value, which the third update relies on.
    element.update({{"nose_box_size", nullptr}, {"nose_point", nullptr}, {"nose_box_centre", nullptr}});
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before)) << "no centre: neither box nor point";

    element.update({{"nose_box_size", 0.05}, {"nose_point", nullptr}, {"nose_box_centre", {0.45, 0.55}}});
    element.update_display(frame);
    EXPECT_EQ(px(frame, 192, 336), kRed) << "the disc returns at the last nose point";
    EXPECT_EQ(px(frame, 256, 240), kBlue);
}

TEST(NoseBoxElement, NonSquareFrameGivesANonSquareBoxAndACentreNeedsASize) {
    // Height comes first here but width first in grey_frame(). A size of 0.1 gives half extents of
    // 64 and 36 around (320, 180).
    NoseBoxElement element(360, 640);
    element.update({{"nose_box_size", 0.1}, {"nose_point", nullptr}, {"nose_box_centre", {0.5, 0.5}}});
    cv::Mat frame = grey_frame(640, 360);
    element.update_display(frame);
    EXPECT_EQ(*element.nose_box_start(), cv::Point(256, 144));
    EXPECT_EQ(*element.nose_box_end(), cv::Point(384, 216));

    EXPECT_THROW(element.update({{"nose_box_size", nullptr}, {"nose_point", nullptr}, {"nose_box_centre", {0.5, 0.5}}}),
                 TypeError);
    EXPECT_EQ(*element.nose_box_start(), cv::Point(256, 144)) << "state kept";
}

TEST(NoseBoundElement, TextForEachDirection) {
    // Matching is case-sensitive and unknown words fall back to the text for both ranges, which is
    // why "None" and "LEFT" give it, while lower-case "none" draws nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"both", "Both ranges calibrated"},     {"left", "left range is calibrated"},
        {"right", "right range is calibrated"}, {"None", "Both ranges calibrated"},
        {"LEFT", "Both ranges calibrated"},
    };
    for (const auto& [direction, text] : cases) {
        NoseBoundElement element;
        element.update({{"direction", direction}});
        cv::Mat frame = grey_frame();
        const cv::Mat before = frame.clone();
        element.update_display(frame);
        EXPECT_EQ(element.presented_text(), text) << direction;
        EXPECT_TEXT_AT(text_box(frame, before, text, {10, 440}, 0.7, 1), 4);
        EXPECT_GT(count_colour(frame, ink_box(frame, before), {255, 255, 255}, 40), 20);
    }
    NoseBoundElement none;
    none.update({{"direction", "none"}});
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    none.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before));
}

}  // namespace
}  // namespace gestrel::test
