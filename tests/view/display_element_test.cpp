/*
 * Checks what display elements paint by comparing whole frames with a reference. The text tests
 * build the reference with cv::putText; the update tests take the element's own earlier drawing,
 * so stored state is judged only by the pixels it leads to. The kept-text test also turns text
 * layers off through a static switch shared by all elements, and has to turn them on again before
 * it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "support/temp_data_dir.hpp"
#include "view/active_mode_name_element.hpp"
#include "view/area_of_interest_element.hpp"
#include "view/change_camera_element.hpp"
#include "view/correction_mode_element.hpp"
#include "view/draw_fps_element.hpp"
#include "view/exercise_display_element.hpp"
#include "view/extremity_circles_element.hpp"
#include "view/help_message_element.hpp"
#include "view/in_air_keyboard_element.hpp"
#include "view/low_light_indicator_element.hpp"
#include "view/nose_bound_element.hpp"
#include "view/nose_box_element.hpp"
#include "view/speaker_id_element.hpp"
#include "view/transcribe_mode_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

// Both base operations throw instead of doing nothing, so an element that does not override one is
// noticed at the first call.
TEST(DisplayElement, BaseOperationsAreNotImplemented) {
    DisplayElement base;
    cv::Mat frame = grey_frame();
    // Copying a cv::Mat shares its pixels; without the clone `before` would change along with
    // `frame` and the comparison would prove nothing.
    const cv::Mat before = frame.clone();
    EXPECT_THROW(base.update(Json::object()), NotImplementedError);
    EXPECT_THROW(base.update_display(frame), NotImplementedError);
    EXPECT_TRUE(unchanged(frame, before));
}

TEST(DisplayElement, ColourTableHoldsTheNineNamedColours) {
    const DisplayElement element;
    // The values are in OpenCV's order of blue, green, red: {0, 165, 255} is full red with some
    // green. The size check below catches a colour added to the table but not listed here.
    const std::vector<std::pair<std::string, cv::Scalar>> expected{
        {"red", {0, 0, 255}},       {"blue", {255, 0, 0}},       {"green", {0, 255, 0}},
        {"orange", {0, 165, 255}},  {"orange2", {56, 159, 249}}, {"black", {0, 0, 0}},
        {"white", {255, 255, 255}}, {"gray", {86, 86, 86}},      {"lightGray", {114, 114, 114}},
    };
    EXPECT_EQ(default_colour_table().size(), expected.size());
    for (const auto& [name, colour] : expected) EXPECT_EQ(element.colour(name), colour) << name;
    EXPECT_THROW(element.colour("purple"), KeyError);
}

// Text over its contrasting outline sets the pixels of drawing both with putText, on any background,
// the first time and every time after, wherever it stands (by the edges too), as the text changes and
// after more texts than are kept in between.
TEST(DisplayElement, DrawTextSetsThePixelsOfTheOutlineAndTheTextDrawnDirectly) {
    const DisplayElement element;
    struct Case {
        std::string text;
        cv::Point origin;
        double scale;
        int thickness;
        int line_type;
    };
    // The origin is the left end of the text's baseline. So {-4, 30} starts four pixels outside
    // the frame, and at y 478 of 480 the tails of letters such as "y" are cut off at the bottom.
    std::vector<Case> cases{
        {"squat: 3", {10, 55}, 0.8, 2, 0},           {"arms_raise: 12", {10, 85}, 0.8, 2, 0},
        {"Wg|jy_!", {300, 240}, 1.3, 1, cv::LINE_8}, {"four", {200, 100}, 0.5, 3, cv::LINE_4},
        {"by the left edge", {-4, 30}, 0.8, 2, 0},   {"by the bottom right corner", {560, 478}, 0.9, 2, 0},
        {"smooth", {40, 400}, 0.6, 1, cv::LINE_AA},
    };
    // With the seven above this makes 17 different texts a round, so 16 others are drawn before
    // the same one comes again.
    for (int i = 0; i < 10; ++i) cases.push_back({"count " + std::to_string(i), {20, 120 + 20 * i}, 0.7, 2, 0});
    // The fixed seed gives the same noise in every run, so a failure can be repeated.
    cv::RNG rng(5);
    const std::vector<std::pair<const char*, cv::Scalar>> colours{
        {"blue", {255, 0, 0}}, {"black", {0, 0, 0}}, {"white", {255, 255, 255}}, {"orange", {0, 165, 255}}};
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text + ", round " + std::to_string(round));
            cv::Mat background(480, 640, CV_8UC3);
            rng.fill(background, cv::RNG::UNIFORM, 0, 256);
            // The colour moves on by one each round: for y 55 the index is 3, then 0, then 1, so
            // orange, blue, black. A text kept from an earlier round without regard to its colour
            // would show up as a difference.
            const cv::Scalar& colour = colours[static_cast<std::size_t>(round + c.origin.y) % colours.size()].second;
            // Weights for blue, green and red in that order. Blue gives 0.114 * 255 = 29, below
            // 128, and gets a white outline; orange gives 0.587 * 165 + 0.299 * 255 = 173 and gets
            // a black one.
            const double luminance = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
            const cv::Scalar outline = luminance < 128 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
            cv::Mat want = background.clone(), got = background.clone();
            // The outline goes first and two pixels thicker, so the text drawn over it leaves a
            // rim of about one pixel on each side.
            cv::putText(want, c.text, c.origin, cv::FONT_HERSHEY_SIMPLEX, c.scale, outline, c.thickness + 2,
                        c.line_type);
            cv::putText(want, c.text, c.origin, cv::FONT_HERSHEY_SIMPLEX, c.scale, colour, c.thickness, c.line_type);
            element.draw_text(got, c.text, c.origin, c.scale, colour, c.thickness, c.line_type);
            // NORM_INF is the largest difference in any channel of any pixel, so 0 means identical
            // images.
            EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0);
            // The images would also be equal if neither way had drawn anything; this rules that
            // out.
            EXPECT_FALSE(unchanged(got, background)) << "nothing was drawn";
        }
    }
}

// The pictures the kept texts are laid over: a photo, the same photo dark (where the low-light warning
// shows), noise, black and white.
std::vector<std::pair<std::string, cv::Mat>> text_backgrounds() {
    std::vector<std::pair<std::string, cv::Mat>> backgrounds;
    const cv::Mat photo = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    // ASSERT works only in functions that return void. A missing photo therefore fails the test
    // here, and the remaining backgrounds are still tried.
    EXPECT_FALSE(photo.empty());
    if (!photo.empty()) {
        backgrounds.emplace_back("photo", photo);
        cv::Mat dark;
        // -1 keeps the 8-bit depth; a level of 200 becomes 40.
        photo.convertTo(dark, -1, 0.2);
        backgrounds.emplace_back("dark photo", dark);
    }
    cv::Mat noise(480, 640, CV_8UC3);
    cv::RNG(9).fill(noise, cv::RNG::UNIFORM, 0, 256);
    backgrounds.emplace_back("noise", noise);
    backgrounds.emplace_back("black", grey_frame(640, 480, 0));
    backgrounds.emplace_back("white", grey_frame(640, 480, 255));
    return backgrounds;
}

cv::Mat put_parts(const cv::Mat& background, const std::vector<DisplayElement::TextPart>& parts) {
    // Parts are drawn in the order given, so an outline has to come before the thinner text that
    // lies on it. The clone leaves the background as it was for the next drawing.
    cv::Mat drawn = background.clone();
    for (const DisplayElement::TextPart& p : parts) {
        cv::putText(drawn, std::string(p.text), p.origin, cv::FONT_HERSHEY_SIMPLEX, p.scale, p.colour, p.thickness,
                    p.line_type);
    }
    return drawn;
}

// A text kept as a layer draws what putText draws: the same pixels wherever its strokes are solid or
// drawn without anti-aliasing, anti-aliased edges within kKeptTextLevels, and nothing beyond its ink;
// the first time, every time after, after more texts than are kept in between, and by the image's edges.
// Switched off, the kept texts are putText's own.
TEST(DisplayElement, KeptTextsDrawWhatPutTextDrawsFromALayerKeptAcrossFrames) {
    using Part = DisplayElement::TextPart;
    const cv::Scalar black(0, 0, 0), white(255, 255, 255), blue(255, 0, 0), grey(86, 86, 86), orange(56, 159, 249),
        red(0, 0, 255);
    struct Case {
        std::string name;
        std::vector<Part> parts;
    };
    // Where a case repeats its text, the first and thicker part is the outline: white 3 under
    // black 1 leaves a white rim. "low light" instead has two separate lines in one call, and only
    // the last case names a line type.
    const std::vector<Case> cases{
        {"mode name", {{"hand_mouse", {8, 22}, 0.6, white, 3}, {"hand_mouse", {8, 22}, 0.6, black, 1}}},
        {"help hint", {{"Press ? for Help", {482, 22}, 0.6, black, 3}, {"Press ? for Help", {482, 22}, 0.6, white, 1}}},
        {"low light",
         {{"Your camera may be disconnected", {160, 230}, 0.6, white, 1},
          {"Or there is not enough light where you are", {130, 255}, 0.6, white, 1}}},
        {"camera switch",
         {{"Camera Switch Mode On", {30, 375}, 1.0, black, 2}, {"Camera Switch Mode On", {30, 375}, 1.0, white, 1}}},
        {"speaker lock", {{"SPEAKER LOCKED", {490, 22}, 0.5, grey, 3}, {"SPEAKER LOCKED", {490, 22}, 0.5, orange, 1}}},
        {"notice",
         {{"Mouse off: hand lost", {8, 288}, 0.5, white, 3}, {"Mouse off: hand lost", {8, 288}, 0.5, red, 1}}},
        {"large", {{"Wg|jy_!", {300, 240}, 1.3, black, 4}, {"Wg|jy_!", {300, 240}, 1.3, white, 2}}},
        {"cut by the left edge",
         {{"by the left edge", {-4, 30}, 0.8, black, 3}, {"by the left edge", {-4, 30}, 0.8, white, 1}}},
        {"cut by the corner", {{"corner", {590, 478}, 0.9, white, 3}, {"corner", {590, 478}, 0.9, blue, 1}}},
        {"without anti-aliasing",
         {{"squat: 3", {10, 55}, 0.8, white, 4, cv::LINE_8}, {"squat: 3", {10, 55}, 0.8, blue, 2, cv::LINE_8}}},
    };
    const DisplayElement element;
    // Draws only after the layers are switched off, so it has drawn nothing with them before.
    const DisplayElement others;
    int worst = 0;
    for (const auto& [background_name, background] : text_backgrounds()) {
        for (int round = 0; round < 3; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name + " on " + background_name + ", round " + std::to_string(round));
                const cv::Mat want = put_parts(background, c.parts);
                cv::Mat got = background.clone();
                element.draw_kept_texts(got, c.parts);
                const int levels = static_cast<int>(cv::norm(want, got, cv::NORM_INF));
                // Kept over all backgrounds and rounds for the line printed below, which shows how
                // close the drawing comes to the limit.
                worst = std::max(worst, levels);
                // The first part's line type stands for the whole case, so the parts of one case
                // must share it.
                if (c.parts.front().line_type != cv::LINE_AA) {
                    EXPECT_EQ(levels, 0);
                } else {
                    EXPECT_LE(levels, DisplayElement::kKeptTextLevels);
                }
                // Solid strokes: pixels putText gives the same level on black and on white.
                const cv::Mat black_frame = grey_frame(640, 480, 0), white_frame = grey_frame(640, 480, 255);
                const cv::Mat on_black = put_parts(black_frame, c.parts), on_white = put_parts(white_frame, c.parts);
                cv::Mat solid;
                // A fully covered pixel has the text's level on both frames, say 86 and 86. Half
                // covered by white it has about 128 on black but 255 on white, and an untouched
                // one has 0 and 255; neither counts as solid. The comparison is made channel by
                // channel, so the mask has three channels like the image.
                cv::compare(on_black, on_white, solid, cv::CMP_EQ);
                cv::Mat solid_diff;
                cv::absdiff(want, got, solid_diff);
                // Clears the differences everywhere but on solid strokes, where the tolerance for
                // soft edges does not apply.
                solid_diff.setTo(0, ~solid);
                // countNonZero takes one channel only; reshape(1) presents the 640 pixels of a row
                // as 1920 single values without copying them.
                EXPECT_EQ(cv::countNonZero(solid_diff.reshape(1)), 0) << "a solid stroke pixel differs";
                // Beyond where putText reaches on black or on white the picture stays.
                const cv::Rect reach = ink_box(on_black, black_frame) | ink_box(on_white, white_frame);
                // `reach` is the smallest rectangle around both boxes. Both are needed because
                // white ink leaves no trace on a white frame, nor black ink on a black one.
                ASSERT_FALSE(reach.empty());
                cv::Mat outside = got.clone();
                // outside(reach) shares its pixels with `outside`, so this puts the background
                // back within the text's reach. Whatever still differs was drawn beyond it.
                background(reach).copyTo(outside(reach));
                EXPECT_TRUE(unchanged(outside, background)) << "drawn beyond the text";
            }
            // More texts than are kept, so the next round draws its layers afresh.
            for (int i = 0; i < 10; ++i) {
                // The picture is thrown away; the call matters only for the ten further texts it
                // makes `element` handle.
                cv::Mat scratch = background.clone();
                element.draw_kept_text(scratch, "other " + std::to_string(i), {20, 120 + 20 * i}, 0.7, blue);
            }
        }
    }
    std::cout << "kept texts: at most " << worst << " levels from putText's own\n";
    DisplayElement::set_text_layers(false);
    for (const Case& c : cases) {
        // The photo, or the noise when the photo could not be read.
        const cv::Mat background = text_backgrounds().front().second;
        const cv::Mat want = put_parts(background, c.parts);
        cv::Mat got = background.clone();
        others.draw_kept_texts(got, c.parts);
        // Exact equality is asked of anti-aliased texts too, unlike above, since no layer comes
        // between.
        EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0) << c.name << " drawn directly";
    }
    // Only EXPECT is used while the layers are off, so a failed comparison does not return early
    // and leave them off for later tests.
    DisplayElement::set_text_layers(true);
}

// Every element checks the names of its update map like a call: a missing required name or an unknown
// name is a TypeError naming it, and the stored state stays as it was.
TEST(DisplayElement, UpdateRejectsMissingAndUnknownNamesNamingThem) {
    // Some of the `make` functions below refer to these two, which therefore have to outlive the
    // elements; each element goes at the end of its turn in the loop.
    FakeSettings settings;
    FakeClock clock;
    // `good` must be accepted and `bad` refused, with `named` found in the message. `make` builds
    // the element only when its case is run.
    struct Case {
        std::string label;
        std::function<std::unique_ptr<DisplayElement>()> make;
        Json good;
        Json bad;
        std::string named;
    };
    // The quotes belong to the text looked for: a bare x would also be found in words such as
    // "index". Where `bad` both lacks a required name and holds an unknown one, as {"rate"} in
    // place of {"fps"}, the unknown one must be named. Keys count letter by letter: the exercise
    // element takes "exericses_repeats_dict" and must refuse "exercises_repeats_dict".
    const std::vector<Case> cases{
        {"mode name",
         [] { return std::make_unique<ActiveModeNameElement>(); },
         {{"name", "m"}},
         Json::object(),
         "\"name\""},
        {"low light",
         [&] { return std::make_unique<LowLightIndicatorElement>(settings.reader()); },
         Json::object(),
         {{"level", 1}},
         "\"level\""},
        {"help",
         [&] { return std::make_unique<HelpMessageElement>(clock.clock()); },
         Json::object(),
         {{"x", 1}},
         "\"x\""},
        {"fps", [] { return std::make_unique<DrawFPSElement>(); }, {{"fps", "30"}}, {{"rate", "30"}}, "\"rate\""},
        {"camera",
         [] { return std::make_unique<ChangeCameraElement>(); },
         {{"display", true}, {"index", 1}},
         {{"display", true}},
         "\"index\""},
        {"area",
         [&] { return std::make_unique<AreaOfInterestElement>(480, 640, settings.reader(), nullptr); },
         {{"width_spacing", 0.5}, {"height_spacing", 0.5}},
         {{"spacing", 0.5}},
         "\"spacing\""},
        {"nose box",
         [] { return std::make_unique<NoseBoxElement>(480, 640); },
         {{"nose_box_size", 0.05}, {"nose_point", {0.5, 0.5}}, {"nose_box_centre", {0.5, 0.5}}},
         {{"nose_box_size", 0.05}, {"nose_point", nullptr}},
         "\"nose_box_centre\""},
        {"nose bound",
         [] { return std::make_unique<NoseBoundElement>(); },
         {{"direction", "left"}},
         {{"direction", "left"}, {"extra", 1}},
         "\"extra\""},
        {"keyboard",
         [&] { return std::make_unique<InAirKeyboardElement>(settings.reader()); },
         {{"buttons", Json::object()}, {"hovered_keys", Json::array()}, {"clicked_keys", Json::array()}},
         {{"buttons", Json::object()}, {"hovered_keys", Json::array()}},
         "\"clicked_keys\""},
        {"exercise",
         [] { return std::make_unique<ExerciseDisplayElement>(); },
         {{"exericses_repeats_dict", {{"squat", 1}}}},
         {{"exercises_repeats_dict", Json::object()}},
         "\"exercises_repeats_dict\""},
        {"circles",
         [&] { return std::make_unique<ExtremityCirclesElement>(settings.reader()); },
         {{"extremity_circles_dict", {{"t", {{100, 100}, true, 1}}}}},
         Json::object(),
         "\"extremity_circles_dict\""},
        {"transcribe",
         [] { return std::make_unique<TranscribeModeElement>(); },
         {{"transcribing", true}},
         Json::object(),
         "\"transcribing\""},
        {"correction",
         [] { return std::make_unique<CorrectionModeElement>(); },
         {{"correction_mode", true}, {"transcriber_required", false}},
         {{"correction_mode", false}},
         "\"transcriber_required\""},
        {"speaker",
         [] { return std::make_unique<SpeakerIdElement>(); },
         {{"speaker_identification", true}, {"speaker_locked", true}, {"spk_lock_id", "7"}, {"spk_lock_name", "Ann"}},
         {{"speaker_identification", false}, {"speaker_locked", false}, {"spk_lock_id", ""}},
         "\"spk_lock_name\""},
    };
    for (const auto& c : cases) {
        auto element = c.make();
        // The accepted update comes first, so there is a known state that the refused one could
        // disturb.
        element->update(c.good);
        cv::Mat expected = grey_frame(640, 480, 40);
        element->update_display(expected);

        // The message has to be read, so the error is caught by hand; an error of another type
        // leaves the test body and fails it.
        try {
            element->update(c.bad);
            ADD_FAILURE() << c.label << ": bad update accepted";
        } catch (const TypeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.label << ": " << e.what();
        }
        // Starts from the same grey level as `expected`, so any difference comes from the element.
        // An update that stored some values before it found the bad name would show here if they
        // change the drawing.
        cv::Mat after = grey_frame(640, 480, 40);
        element->update_display(after);
        EXPECT_TRUE(unchanged(after, expected)) << c.label << ": state changed by a rejected update";
    }
}

TEST(DisplayElement, UpdateRejectsValuesOfTheWrongKindWithoutChangingState) {
    TranscribeModeElement transcribe;
    transcribe.update({{"transcribing", true}});
    // A text must not be taken for a truth value. The true stored just before makes a change
    // visible: had the refused call cleared it, nothing would be drawn below.
    EXPECT_THROW(transcribe.update({{"transcribing", "yes"}}), TypeError);
    cv::Mat frame = grey_frame();
    const cv::Mat before = frame.clone();
    transcribe.update_display(frame);
    EXPECT_FALSE(unchanged(frame, before)) << "the earlier true must still be drawn";

    ActiveModeNameElement mode;
    // A list has no names to check, yet it must end in the same TypeError as a wrong name.
    EXPECT_THROW(mode.update(Json::array({1, 2})), TypeError) << "an update map must be a map";
}

}  // namespace
}  // namespace gestrel::test
