/*
 * Two overlay elements are checked by drawing them onto a plain grey frame and reading the pixels
 * back. A test hands a Json object to update(), which stores the parsed entries, and then calls
 * update_display(), which paints them into the frame in place. A comparison therefore needs a
 * clone or a fresh grey frame as its "before" picture. Malformed entries are expected to throw
 * from update(), while a bad radius setting throws from update_display(), which reads it anew for
 * each frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/errors.hpp"
#include "view/exercise_display_element.hpp"
#include "view/extremity_circles_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

// Rows of ink: the vertical extents of the separate text lines drawn into a frame.
std::vector<std::pair<int, int>> ink_rows(const cv::Mat& after, const cv::Mat& before) {
    std::vector<std::pair<int, int>> rows;
    int start = -1;
    // The loop takes one step past the last row. That step counts as blank, so a run of ink
    // touching the bottom edge is still closed. The bounds test must come first, or row(y) would
    // be asked for a row that does not exist.
    for (int y = 0; y <= after.rows; ++y) {
        const bool ink = y < after.rows && !unchanged(after.row(y), before.row(y));
        if (ink && start < 0) start = y;
        if (!ink && start >= 0) {
            rows.emplace_back(start, y - 1);
            start = -1;
        }
    }
    return rows;
}

TEST(ExerciseDisplayElement, OneBlueLinePerExerciseThirtyPixelsApartInMapOrder) {
    ExerciseDisplayElement element;
    // The names are already in alphabetical order, so the expected lines are the same whether the
    // Json object sorts its keys or keeps them as written.
    element.update({{"exericses_repeats_dict", {{"Crunch", 0}, {"Jumping jack", 4}, {"March", 12}}}});
    ASSERT_EQ(element.repeats().size(), 3u);
    EXPECT_EQ(element.repeats()[0], (std::pair<std::string, long long>{"Crunch", 0}));
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    element.update_display(frame);

    const auto rows = ink_rows(frame, before);
    ASSERT_EQ(rows.size(), 3u);
    int baseline = 0;
    const int h = cv::getTextSize("S", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline).height;
    const std::vector<int> baselines{55, 85, 115};
    // Text rises from its baseline, so a line's top is the baseline less the text height. All
    // three tops are checked, but not the bottom of "Jumping jack", whose p and g hang below.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(rows[i].first, baselines[i] - h, 2) << i;
    EXPECT_NEAR(ink_box(frame, before).x, 10, 3);
    // "Crunch: 0" and "March: 12" have no descenders: their ink ends on the baseline.
    EXPECT_NEAR(rows[0].second, 55, 2);
    EXPECT_NEAR(rows[2].second, 115, 2);
    EXPECT_GT(count_colour(frame, ink_box(frame, before), {255, 0, 0}), 100) << "blue, not anti-aliased";
    // The top 62 rows hold the first line alone, since the next one, on baseline 85, starts
    // further down.
    EXPECT_TEXT_AT(
        text_box(frame(cv::Rect(0, 0, 640, 62)), before(cv::Rect(0, 0, 640, 62)), "Crunch: 0", {10, 55}, 0.8, 2), 3);
}

TEST(ExerciseDisplayElement, UpdatesReplaceTheListWhole) {
    ExerciseDisplayElement element;
    element.update({{"exericses_repeats_dict", {{"A", 1}, {"B", 2}}}});
    element.update({{"exericses_repeats_dict", {{"A", 1}, {"B", 3}}}});
    ASSERT_EQ(element.repeats().size(), 2u);
    EXPECT_EQ(element.repeats()[1], (std::pair<std::string, long long>{"B", 3})) << "second line stays second";
    // An empty object is valid and clears the list, so the draw that follows leaves no ink.
    element.update({{"exericses_repeats_dict", Json::object()}});
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before));
    EXPECT_THROW(element.update({{"exericses_repeats_dict", {{"A", "one"}}}}), TypeError);
}

TEST(ExtremityCirclesElement, FilledDiscsGreenWhenActivatedRedOtherwiseWithBlackCounts) {
    FakeSettings settings;
    settings.at("/modules/body/extremity_circle_radius") = 25.9;
    ExtremityCirclesElement element(settings.reader());
    element.update({{"extremity_circles_dict",
                     {{"left_hand_top", {{100, 200}, true, 0}}, {"right_hand_top", {{400, 200}, false, 7}}}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);

    // Radius 25: filled to 25 pixels from the centre, nothing at 27.
    EXPECT_EQ(px(frame, 100 + 25, 200), bgr(0, 255, 0));
    // The samples stay away from the centre, where the black count covers the fill.
    EXPECT_EQ(px(frame, 100, 200 - 20), bgr(0, 255, 0)) << "filled, not an outline";
    EXPECT_EQ(px(frame, 100 + 27, 200), bgr(128, 128, 128));
    EXPECT_EQ(px(frame, 400 - 25, 200), bgr(0, 0, 255));
    EXPECT_EQ(px(frame, 400, 200 + 22), bgr(0, 0, 255));
    EXPECT_GT(count_colour(frame, cv::Rect(85, 185, 30, 30), {0, 0, 0}), 10) << "count 0 is drawn too";
    EXPECT_GT(count_colour(frame, cv::Rect(385, 185, 30, 30), {0, 0, 0}), 10);
}

TEST(ExtremityCirclesElement, CountTextOriginUsesTheLargerMeasuringScale) {
    FakeSettings settings;
    ExtremityCirclesElement element(settings.reader());
    for (long long count : {0LL, 7LL, 42LL, 1234LL}) {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(std::to_string(count), cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
        EXPECT_EQ(element.count_origin({100, 200}, count), cv::Point(100 - size.width / 2, 200 + size.height / 2));
    }
    // The worked case: a text measured 41 by 17 at (100, 200) starts at (80, 208).
    EXPECT_EQ(ExtremityCirclesElement::count_origin({100, 200}, cv::Size(41, 17)), cv::Point(80, 208));
}

TEST(ExtremityCirclesElement, ReadsTheRadiusEveryFrameAndSkipsNegativeRadii) {
    FakeSettings settings;
    ExtremityCirclesElement element(settings.reader());
    element.update({{"extremity_circles_dict", Json::object()}});
    cv::Mat frame = grey_frame();
    // The counter is sampled after construction and update(), so reads made there do not blur the
    // count per frame.
    const int before_reads = *settings.reads;
    element.update_display(frame);
    element.update_display(frame);
    EXPECT_EQ(*settings.reads, before_reads + 2) << "read on every frame, even with no circles";

    // With radius 10 this disc would span x 620 to 640 and y -5 to 15, past both the right and the
    // top edge of the frame.
    element.update({{"extremity_circles_dict", {{"t", {{630, 5}, false, 1}}}}});
    settings.at("/modules/body/extremity_circle_radius") = 10;
    element.update_display(frame);
    EXPECT_EQ(px(frame, 639, 5), bgr(0, 0, 255)) << "a disc at the edge is clipped, no failure";
    EXPECT_EQ(px(frame, 630, 5 + 12), bgr(128, 128, 128));

    settings.at("/modules/body/extremity_circle_radius") = -3;
    cv::Mat negative = grey_frame();
    element.update_display(negative);
    // A negative radius suppresses the count text as well as the disc, so the whole frame stays
    // grey.
    EXPECT_TRUE(unchanged(negative, grey_frame()));

    settings.at("/modules/body/extremity_circle_radius") = "big";
    EXPECT_THROW(element.update_display(negative), ValueError);
    settings.doc->at("modules").at("body").erase("extremity_circle_radius");
    EXPECT_THROW(element.update_display(negative), KeyError);
}

TEST(ExtremityCirclesElement, LaterDiscsCoverEarlierOnesAndMalformedEntriesAreRejected) {
    FakeSettings settings;
    ExtremityCirclesElement element(settings.reader());
    element.update({{"extremity_circles_dict", {{"a", {{100, 100}, true, 1}}, {"b", {{120, 100}, false, 2}}}}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    // The point is about 21 pixels from b's centre and 32 from a's. A radius of 33 or more puts it
    // inside both discs, and red then means b was painted last.
    EXPECT_EQ(px(frame, 125, 120), bgr(0, 0, 255));
    EXPECT_THROW(element.update({{"extremity_circles_dict", {{"a", {{100}, true, 1}}}}}), TypeError);
    // The rejected update held one entry, so a size of 2 shows the earlier circles survived the
    // exception.
    EXPECT_EQ(element.circles().size(), 2u);
}

}  // namespace
}  // namespace gestrel::test
