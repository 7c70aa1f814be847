/*
 * Checks the status texts laid over the preview: where they sit, what colour they have, when they
 * vanish and how they scale with the frame. Elements take values through update() and draw in
 * update_display(); a null name, frame rate or camera display flag keeps the stored one. Time
 * comes from an injected clock, so tests cross the ten-second limits without waiting. The two
 * timers differ: the notice runs on clock time and ends without an update, while the help hint
 * adds up the time between updates and leaves out long gaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "view/active_mode_name_element.hpp"
#include "view/change_camera_element.hpp"
#include "view/correction_mode_element.hpp"
#include "view/draw_fps_element.hpp"
#include "view/help_message_element.hpp"
#include "view/low_light_indicator_element.hpp"
#include "view/transcribe_mode_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

TEST(ActiveModeNameElement, DrawsTheNameInBlackAtTopLeftAndKeepsItOnNone) {
    ActiveModeNameElement element;
    cv::Mat frame = grey_frame();
    // clone() copies the pixels. A plain Mat copy would share the buffer and change along with the
    // frame, so the comparison would prove nothing.
    const cv::Mat before = frame.clone();
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before)) << "nothing before a name arrives";

    element.update({{"name", "Mouse"}});
    // Null means that there is no new name, so the stored one has to survive it.
    element.update({{"name", nullptr}});
    ASSERT_TRUE(element.active_mode_text().has_value());
    EXPECT_EQ(*element.active_mode_text(), "Mouse");
    element.update_display(frame);
    EXPECT_TEXT_AT(text_box(frame, before, "Mouse", {8, 22}, 0.6, 3), 4);  // with its outline
    EXPECT_GT(count_colour(frame, ink_box(frame, before), {0, 0, 0}, 40), 10);
}

// A refused mode switch is said under the mode name, in red, wrapped to the frame's width, for ten
// seconds; a name of no value keeps the shown name, and an empty notice takes the notice away.
TEST(ActiveModeNameElement, ShowsANoticeUnderTheNameForTenSeconds) {
    FakeClock clock;
    // The element receives a function that reads the fake clock, so advance() below changes the
    // time it sees.
    ActiveModeNameElement element(clock.clock());
    element.update({{"name", "Hand driving"}});
    const std::string notice =
        "Mode joystick could not be started, staying in hand_drive: GamingJoystick is unavailable: the "
        "virtual game controller needs write access to /dev/uinput";
    element.update({{"name", nullptr}, {"notice", notice}});
    EXPECT_EQ(*element.active_mode_text(), "Hand driving");
    ASSERT_EQ(element.notice(), notice);

    const cv::Mat blank = grey_frame();
    // A control drawing with the name alone proves that the name stays above row 34, so ink found
    // below that row in the other frame belongs to the notice.
    cv::Mat with_name = blank.clone();
    ActiveModeNameElement name_only(clock.clock());
    name_only.update({{"name", "Hand driving"}});
    name_only.update_display(with_name);
    cv::Mat frame = blank.clone();
    element.update_display(frame);
    const cv::Rect below_name(0, 34, 640, 446);
    EXPECT_TRUE(unchanged(with_name(below_name), blank(below_name))) << "the name alone draws nothing below it";
    const cv::Rect notice_ink = ink_box(frame(below_name), blank(below_name));
    EXPECT_GT(notice_ink.height, 30) << "a long notice takes more than one line";
    EXPECT_LE(notice_ink.x + notice_ink.width, 640 - 4) << "wrapped inside the frame";
    EXPECT_GT(count_colour(frame, below_name, {0, 0, 255}, 60), 50) << "in red";

    // No update() follows the clock's move, so notice() and update_display() must both find the
    // notice expired by themselves.
    clock.advance(ActiveModeNameElement::kNoticeSeconds + 0.5);
    EXPECT_FALSE(element.notice().has_value());
    cv::Mat later = blank.clone();
    element.update_display(later);
    EXPECT_TRUE(unchanged(later(below_name), blank(below_name)))
        << "the notice is gone after ten seconds " << ink_box(later(below_name), blank(below_name));

    // An expired notice does not block a later one, and the empty string ends that one at once,
    // without any time passing.
    element.update({{"name", nullptr}, {"notice", "again"}});
    EXPECT_TRUE(element.notice().has_value());
    element.update({{"name", nullptr}, {"notice", ""}});
    EXPECT_FALSE(element.notice().has_value());
}

// The notice stands clear of what else a dark preview shows at the start: the camera's own texts when no
// device was found ("No cameras detected", or the suggested numbers, from y = 30 to 115), the low-light
// warning and the frame rate.
TEST(ActiveModeNameElement, TheNoticeOverlapsNoOtherTextOfADarkPreview) {
    FakeClock clock;
    ActiveModeNameElement element(clock.clock());
    element.update({{"name", "Hand mouse"}});
    element.update({{"name", nullptr},
                    {"notice",
                     "Mode joystick could not be started, starting in hand_mouse instead: GamingJoystick "
                     "is unavailable: the virtual game controller needs write access to /dev/uinput "
                     "(\"joystick_button_a/triggers/press\" in /home/someone/gestrel/data/events.json)"}});
    // Level 0 is dark enough to bring up the low-light warning, so all the texts compared below
    // can appear on the same preview.
    const cv::Mat dark = grey_frame(640, 480, 0);
    cv::Mat with_notice = dark.clone();
    element.update_display(with_notice);
    const cv::Rect below_name(0, 34, 640, 446);
    // ink_box() on a cut region counts from the region's corner. Adding (0, 34) turns the result
    // back into frame coordinates, in which the other boxes are given.
    const cv::Rect notice = ink_box(with_notice(below_name), dark(below_name)) + cv::Point(0, 34);
    // An empty box overlaps nothing, so without this check and the two like it below, the
    // comparison at the end would also pass for a text that was not drawn.
    ASSERT_GT(notice.area(), 0);
    FakeSettings settings;
    LowLightIndicatorElement low_light(settings.reader());
    cv::Mat warned = dark.clone();
    // Drawing works without a prior update(): the settings come in through the constructor and the
    // brightness is taken from the frame.
    low_light.update_display(warned);
    const cv::Rect warning = ink_box(warned, dark);
    ASSERT_GT(warning.area(), 0);
    DrawFPSElement fps;
    fps.update({{"fps", "5"}});
    cv::Mat counted = dark.clone();
    fps.update_display(counted);
    const cv::Rect frame_rate = ink_box(counted, dark);
    ASSERT_GT(frame_rate.area(), 0);
    // The camera texts are not drawn here. This rectangle reserves rows 30 to 115 over the full
    // width in their place, so it has to follow them if their layout changes.
    const cv::Rect camera_texts(0, 30, 640, 86);
    for (const auto& [what, other] : {std::pair{"camera texts", camera_texts}, std::pair{"low-light warning", warning},
                                      std::pair{"frame rate", frame_rate}}) {
        // The & of two Rects is their intersection, which has zero area when they are apart.
        EXPECT_EQ((notice & other).area(), 0) << what << ": notice " << notice << ", " << other;
    }
}

// Every overlay text keeps its colour and carries a thin contrasting outline, so it reads on dark
// and light frames alike.
TEST(OverlayTexts, KeepTheirColourAndReadOnBlackAndOnWhite) {
    // Holds a factory and not an element, so that each background level starts with a new element
    // that has no earlier state.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<DisplayElement>()> make;
        Json args;
        cv::Scalar ink;
    };
    const std::vector<Case> cases{
        {"mode name", [] { return std::make_unique<ActiveModeNameElement>(); }, {{"name", "Mouse"}}, {0, 0, 0}},
        {"frame rate", [] { return std::make_unique<DrawFPSElement>(); }, {{"fps", "30"}}, {0, 0, 0}},
        {"transcription",
         [] { return std::make_unique<TranscribeModeElement>(); },
         {{"transcribing", true}},
         default_colour_table().at("red")},
        {"correction",
         [] { return std::make_unique<CorrectionModeElement>(); },
         {{"correction_mode", true}, {"transcriber_required", false}},
         default_colour_table().at("blue")},
    };
    for (const Case& c : cases) {
        // The two extremes: black text vanishes on level 0 unless its outline shows it, and on
        // level 255 the text itself brings the contrast.
        for (const int level : {0, 255}) {
            SCOPED_TRACE(testing::Message() << c.name << " on level " << level);
            auto element = c.make();
            element->update(c.args);
            cv::Mat frame = grey_frame(640, 480, level);
            const cv::Mat before = frame.clone();
            element->update_display(frame);
            const cv::Rect box = ink_box(frame, before);
            ASSERT_FALSE(box.empty());
            EXPECT_GT(count_colour(frame, box, c.ink, 40), 10) << "the text's own colour";
            // Pixels that stand out from the background by more than half the range.
            cv::Mat diff;
            // The difference is weighed as grey, which decides what may count as contrast. Pure
            // red on black reaches only 76 and pure blue 29, both under 128, so there the outline
            // has to supply the pixels. On white the same red differs by 179 and passes on its
            // own.
            cv::absdiff(frame(box), before(box), diff);
            cv::Mat gray;
            cv::cvtColor(diff, gray, cv::COLOR_BGR2GRAY);
            EXPECT_GT(cv::countNonZero(gray > 128), 20) << "cannot be read on this background";
        }
    }
}

TEST(LowLightIndicatorElement, BrightnessWeighsTheChannelsAsStored) {
    // The first stored channel gets the weight 0.299 and the third 0.114, although frames hold
    // blue first: 255 * 0.299 = 76 for a blue frame, 255 * 0.114 = 29 for a red one. Swapping the
    // channels before weighing would exchange these two results and shift the point at which
    // coloured scenes trigger the warning.
    const std::vector<std::pair<cv::Scalar, int>> cases{
        {{255, 0, 0}, 76}, {{0, 0, 255}, 29}, {{0, 255, 0}, 150}, {{255, 255, 255}, 255}, {{0, 0, 0}, 0}};
    for (const auto& [fill, expected] : cases) {
        // The expected values are whole numbers, and the tolerance of 0.5 accepts the unrounded
        // mean as well, such as 149.685 for green.
        const cv::Mat frame(480, 640, CV_8UC3, fill);
        EXPECT_NEAR(LowLightIndicatorElement::brightness(frame), expected, 0.5) << fill;
    }
}

TEST(LowLightIndicatorElement, WarnsStrictlyBelowTheThreshold) {
    FakeSettings settings;
    settings.at("/general/view/brightness_threshold") = 60;
    LowLightIndicatorElement element(settings.reader());
    element.update(Json::object());

    // The channel weights add up to 1, so a grey frame's brightness is its fill value. Levels 60
    // and 59 therefore sit exactly on the threshold and one step under it.
    cv::Mat at = grey_frame(640, 480, 60);
    const cv::Mat at_before = at.clone();
    element.update_display(at);
    EXPECT_TRUE(unchanged(at, at_before)) << "equal brightness draws no warning";

    cv::Mat dark = grey_frame(640, 480, 59);
    const cv::Mat dark_before = dark.clone();
    element.update_display(dark);
    const cv::Rect ink = ink_box(dark, dark_before);
    // Line 2 starts further left (130) than line 1 (160); line 1's top is near 230 - height.
    EXPECT_NEAR(ink.x, 130, 3);
    int baseline = 0;
    const int h = cv::getTextSize("Your camera", cv::FONT_HERSHEY_SIMPLEX, 0.6, 1, &baseline).height;
    EXPECT_NEAR(ink.y, 230 - h, 3);
    EXPECT_NEAR(ink.br().y, 255 + baseline, 4) << "line 2's descenders end the ink";
    EXPECT_GT(count_colour(dark, ink, {255, 255, 255}, 40), 50) << "the lines are white";
    // Rows 210 to 234 lie above the second line's letters, so a change here comes from the first
    // line.
    EXPECT_FALSE(unchanged(dark(cv::Rect(160, 210, 300, 25)), dark_before(cv::Rect(160, 210, 300, 25))));
}

TEST(LowLightIndicatorElement, SwitchedOffDrawsNothingHoweverDark) {
    FakeSettings settings;
    settings.at("/general/view/low_light_indicator_on") = false;
    LowLightIndicatorElement element(settings.reader());
    cv::Mat frame = grey_frame(640, 480, 0);
    element.update_display(frame);
    // countNonZero takes a single channel, and reshape(1) presents the three channels as one wide
    // plane without copying.
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0);
}

TEST(LowLightIndicatorElement, MissingSettingFailsConstruction) {
    FakeSettings settings;
    // The constructor itself looks the threshold up, so an incomplete configuration fails there
    // and not at the first dark frame.
    settings.doc->at("general").at("view").erase("brightness_threshold");
    EXPECT_THROW(LowLightIndicatorElement{settings.reader()}, KeyError);
}

// Ten seconds of preview frames.
TEST(HelpMessageElement, ShowsOutlinedHintForTenSecondsThenNeverAgain) {
    FakeClock clock;
    HelpMessageElement element(clock.clock());
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    element.update(Json::object());
    element.update_display(frame);
    // Right-aligned ten pixels from the right edge, as the 640 x 480 layout places it at x = 470.
    int baseline = 0;
    const int hint_width = cv::getTextSize("Press ? for Help", cv::FONT_HERSHEY_SIMPLEX, 0.6, 3, &baseline).width;
    EXPECT_TEXT_AT(text_box(frame, before, "Press ? for Help", {630 - hint_width, 22}, 0.6, 3), 3);
    // Ties the measured position to the fixed layout: a hint about 160 pixels wide, ending at x
    // 630, starts near x 470.
    EXPECT_NEAR(630 - hint_width, 470, 8);
    const cv::Rect ink = ink_box(frame, before);
    EXPECT_GT(count_colour(frame, ink, {255, 255, 255}, 40), 20) << "white text";
    EXPECT_GT(count_colour(frame, ink, {0, 0, 0}, 40), 20) << "black outline";

    // Half a second is exact in binary, so twenty steps add up to exactly 10.0 and the limit
    // itself is tested, with one more millisecond to cross it. Gaps of this length therefore have
    // to count in full as frame time.
    for (int i = 0; i < 20; ++i) {  // ten seconds of frames, two a second
        clock.advance(0.5);
        element.update(Json::object());
    }
    EXPECT_TRUE(element.shown()) << "exactly ten seconds keeps the hint";
    clock.advance(0.001);
    element.update(Json::object());
    EXPECT_FALSE(element.shown());
    // Turning the clock back must not revive the hint, so being hidden is a lasting state and not
    // a comparison made anew with the current time.
    clock.advance(-100);
    element.update(Json::object());
    EXPECT_FALSE(element.shown()) << "nothing brings it back";
    cv::Mat later = grey_frame();
    element.update_display(later);
    EXPECT_TRUE(unchanged(later, before));
}

TEST(DrawFPSElement, DrawsTheTextAtBottomRightAndKeepsItOnNone) {
    DrawFPSElement element;
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before));
    element.update({{"fps", "30"}});
    element.update({{"fps", nullptr}});
    element.update_display(frame);
    int baseline = 0;
    const int width = cv::getTextSize("30 fps", cv::FONT_HERSHEY_SIMPLEX, 0.7, 3, &baseline).width;
    // The right edge is fixed at x 630 and the left one follows from the width, so a longer figure
    // grows to the left and stays in the frame.
    EXPECT_TEXT_AT(text_box(frame, before, "30 fps", {630 - width, 470}, 0.7, 3), 4);
    EXPECT_GT(count_colour(frame, ink_box(frame, before), {0, 0, 0}, 40), 10);
    EXPECT_EQ(*element.fps_text(), "30") << "the label is drawn, not stored";
}

// Time the preview was not drawn (the program waiting on a dialog, a hidden view) leaves the hint's ten
// seconds as they were.
TEST(HelpMessageElement, TimeWithoutFramesDoesNotUseUpTheHint) {
    FakeClock clock;
    HelpMessageElement element(clock.clock());
    element.update(Json::object());
    // A single jump with no update() inside it. The 120 updates that follow are the four seconds
    // of frames.
    clock.advance(4.0);  // frames at 30 per second for four seconds
    for (int i = 0; i < 120; ++i) {
        clock.advance(1.0 / 30);
        element.update(Json::object());
    }
    clock.advance(60.0);  // a settings message read for a minute
    element.update(Json::object());
    EXPECT_TRUE(element.shown());
    for (int i = 0; i < 5 * 30; ++i) {
        clock.advance(1.0 / 30);
        element.update(Json::object());
    }
    // The clock has moved 73 s by now, of which 4 + 5 = 9 s passed in short steps. The gaps of 4 s
    // and 60 s may together add at most the one second that is left; counting even the shorter one
    // in full would give 13 s and hide the hint.
    EXPECT_TRUE(element.shown()) << "9 s of frames";
    for (int i = 0; i < 2 * 30; ++i) {
        clock.advance(1.0 / 30);
        element.update(Json::object());
    }
    EXPECT_FALSE(element.shown()) << "11 s of frames";
}

TEST(ChangeCameraElement, DrawsBothOutlinedLinesOnlyWithFlagAndIndex) {
    ChangeCameraElement element;
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();

    // The flag without an index is not enough to draw. The frame stays untouched and is used again
    // for the next step.
    element.update({{"display", true}, {"index", nullptr}});
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before)) << "no index stored yet";

    // Index 0 is a real camera, so a missing index has to be recognised by null and not by a zero
    // value.
    element.update({{"display", true}, {"index", 0}});
    element.update_display(frame);
    const cv::Rect ink = ink_box(frame, before);
    int baseline = 0;
    const cv::Size line1 = cv::getTextSize("Camera Switch Mode On", cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline);
    const cv::Size line2 = cv::getTextSize("Current Camera: 0", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
    EXPECT_NEAR(ink.x, 30, 3);
    EXPECT_NEAR(ink.y, 375 - line1.height, 3);
    EXPECT_NEAR(ink.br().x, 30 + std::max(line1.width, line2.width), 3);
    EXPECT_NEAR(ink.br().y, 400, 3) << "line 2 has no descenders";
    EXPECT_GT(count_colour(frame, ink, {255, 255, 255}, 40), 50);
    EXPECT_GT(count_colour(frame, ink, {0, 0, 0}, 40), 50);

    element.update({{"display", nullptr}, {"index", 3}});
    cv::Mat again = grey_frame();
    element.update_display(again);
    EXPECT_FALSE(unchanged(again, before)) << "display None keeps the flag";

    // An explicit false hides the lines even though an index is still given.
    element.update({{"display", false}, {"index", 3}});
    cv::Mat off = grey_frame();
    element.update_display(off);
    EXPECT_TRUE(unchanged(off, before));
}

// The texts laid out on a 640 x 480 frame keep their places on a frame of another size: the frame rate,
// labelled, in the bottom-right corner, the hint at the top right, the warning in the middle, the mode
// name at the top left, each scaled with the frame and inside it.
TEST(StatusElements, FixedTextsFollowTheFrameSize) {
    FakeSettings settings;
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{1280, 800}, Case{1920, 1080}, Case{320, 240}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const cv::Mat before = grey_frame(c.width, c.height, 10);  // dark: the warning shows
        // Draws each element on its own clone, so that a box holds the ink of one text and not of
        // its neighbours.
        const auto ink_of = [&](DisplayElement& e) {
            cv::Mat frame = before.clone();
            e.update_display(frame);
            return ink_box(frame, before);
        };
        DrawFPSElement fps;
        fps.update({{"fps", "6"}});
        // A clock that stands at zero keeps the hint within its ten seconds for the whole test.
        HelpMessageElement hint([] { return 0.0; });
        hint.update(Json::object());
        LowLightIndicatorElement low_light(settings.reader());
        ActiveModeNameElement name([] { return 0.0; });
        name.update({{"name", "Hand mouse"}});
        const cv::Rect f = ink_of(fps), h = ink_of(hint), w = ink_of(low_light), n = ink_of(name);
        const cv::Rect whole(0, 0, c.width, c.height);
        for (const cv::Rect& r : {f, h, w, n}) {
            ASSERT_FALSE(r.empty());
            // The intersection with the frame equals the box itself only if no part of the box
            // lies outside.
            EXPECT_EQ(r & whole, r) << "inside the frame: " << r;
        }
        EXPECT_GT(f.x, c.width * 3 / 4) << "frame rate at the right: " << f;
        EXPECT_GT(f.y, c.height * 9 / 10) << "frame rate at the bottom: " << f;
        EXPECT_GT(f.width, 2 * f.height) << "a number with its label, not a bare digit: " << f;
        EXPECT_GT(h.br().x, c.width * 9 / 10) << "hint at the right: " << h;
        EXPECT_LT(h.y, c.height / 10) << "hint at the top: " << h;
        EXPECT_NEAR(w.x + w.width / 2, c.width / 2, c.width / 8) << "warning across the middle: " << w;
        EXPECT_NEAR(w.y + w.height / 2, c.height / 2, c.height / 8) << "warning at the middle: " << w;
        EXPECT_LT(n.x, c.width / 20) << "mode name at the left: " << n;
        EXPECT_LT(n.br().y, c.height / 10) << "mode name at the top: " << n;
        // Scaled with the frame: the same share of its width as on 640 x 480.
        const double ratio = std::min(c.width / 640.0, c.height / 480.0);
        int baseline = 0;
        const int hint_640 = cv::getTextSize("Press ? for Help", cv::FONT_HERSHEY_SIMPLEX, 0.6, 3, &baseline).width;
        // The allowance grows with the scale, from 6 pixels at 0.5 to 16.5 at 2.25.
        EXPECT_NEAR(h.width, hint_640 * ratio, 6 * ratio + 3);
    }
}

}  // namespace
}  // namespace gestrel::test
