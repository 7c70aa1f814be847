/*
 * Checks the overlay texts for transcription, correction mode and speaker identification by
 * drawing them on a grey frame and measuring what changed. ink_box() gives the bounds of the
 * pixels that differ from an untouched frame, and most expected sizes come from getTextSize with
 * thickness 3, that of the outline, so the figures follow the font. One box covers all the ink, so
 * tests with several texts cut the frame into bands or look at the outer edges. Hidden states have
 * to leave the frame unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/correction_mode_element.hpp"
#include "view/speaker_id_element.hpp"
#include "view/transcribe_mode_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

TEST(TranscribeModeElement, RedTextAtBottomLeftOnlyWhileTranscribing) {
    TranscribeModeElement element;
    element.update({{"transcribing", true}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    EXPECT_TEXT_AT(text_box(frame, grey_frame(), "TRANSCRIPTION", {5, 470}, 0.6, 3), 4);  // with its outline
    // Colours are in BGR order, so this is pure red. The count also shows that the outline leaves
    // the letters visible.
    EXPECT_GT(count_colour(frame, ink_box(frame, grey_frame()), {0, 0, 255}, 40), 20);

    element.update({{"transcribing", false}});
    cv::Mat off = grey_frame();
    element.update_display(off);
    EXPECT_TRUE(unchanged(off, grey_frame()));
}

TEST(CorrectionModeElement, EachFlagDrawsItsOwnLine) {
    const std::string hint = "Correction mode requires Transcription. To activate say 'transcribe'";
    int baseline = 0;
    // For a Hershey font getTextSize derives the height from font, scale and thickness and not
    // from the letters, so a single C serves for both lines.
    const int h = cv::getTextSize("C", cv::FONT_HERSHEY_SIMPLEX, 0.5, 3, &baseline).height;  // with its outline
    struct Case {
        bool correction, required;
        int top, bottom;  // expected ink rows; 0, 0 for none
    };
    // The lines have their baselines at 450 and 460. With both flags the ink forms one box, from
    // the top of the first line to the descenders of the second.
    const std::vector<Case> cases{
        {true, false, 450 - h, 450},
        {false, true, 460 - h, 460 + baseline},  // the hint has descenders
        {true, true, 450 - h, 460 + baseline},
        {false, false, 0, 0},
    };
    for (const auto& c : cases) {
        CorrectionModeElement element;
        element.update({{"correction_mode", c.correction}, {"transcriber_required", c.required}});
        cv::Mat frame = grey_frame();
        element.update_display(frame);
        const cv::Rect ink = ink_box(frame, grey_frame());
        // Zero marks the case without ink. It cannot clash with a real top, as both lines sit near
        // the bottom of the frame.
        if (c.top == 0) {
            EXPECT_TRUE(ink.empty());
            continue;
        }
        EXPECT_NEAR(ink.y, c.top, 3) << c.correction << c.required;
        EXPECT_NEAR(ink.br().y, c.bottom, 4) << c.correction << c.required;  // the outline reaches below
        EXPECT_NEAR(ink.x, 5, 3);
        EXPECT_GT(count_colour(frame, ink, {255, 0, 0}, 40), 10);
    }
}

TEST(SpeakerIdElement, LockTextPlacementFromItsMeasuredSize) {
    // 640 - 7 - 150 = 483 keeps the right edge seven pixels inside the frame. The same sum for a
    // width of 700 gives -67 and is not clamped, so a long name loses its start and keeps its end.
    EXPECT_EQ(SpeakerIdElement::lock_text_origin({150, 10}), cv::Point(483, 37));
    EXPECT_EQ(SpeakerIdElement::hint_origin({150, 10}), cv::Point(389, 54));
    EXPECT_EQ(SpeakerIdElement::lock_text_origin({700, 10}).x, -67) << "too wide: cut at the left edge";

    SpeakerIdElement element;
    element.update(
        {{"speaker_identification", false}, {"speaker_locked", true}, {"spk_lock_id", "7"}, {"spk_lock_name", "Ann"}});
    EXPECT_EQ(element.lock_text(), "[7]Ann");
    int baseline = 0;
    EXPECT_EQ(element.get_text_size("[7]Ann"), cv::getTextSize("[7]Ann", cv::FONT_HERSHEY_SIMPLEX, 0.5, 3, &baseline));
    // Empty id and name are accepted and leave just the brackets.
    element.update(
        {{"speaker_identification", false}, {"speaker_locked", true}, {"spk_lock_id", ""}, {"spk_lock_name", ""}});
    EXPECT_EQ(element.lock_text(), "[]");
}

TEST(SpeakerIdElement, IdentifyingDrawsOnlyTheHeading) {
    SpeakerIdElement element;
    element.update(
        {{"speaker_identification", true}, {"speaker_locked", false}, {"spk_lock_id", ""}, {"spk_lock_name", ""}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    EXPECT_TEXT_AT(text_box(frame, grey_frame(), "SPEAKER IDENTIFICATION", {440, 22}, 0.5, 3), 4);
    const cv::Rect ink = ink_box(frame, grey_frame());
    EXPECT_GT(count_colour(frame, ink, {56, 159, 249}, 30), 10) << "orange2 text";
    EXPECT_GT(count_colour(frame, ink, {86, 86, 86}, 10), 10) << "gray outline";
}

TEST(SpeakerIdElement, LockedDrawsHeadingLockTextRightAlignedAndHint) {
    SpeakerIdElement element;
    element.update(
        {{"speaker_identification", false}, {"speaker_locked", true}, {"spk_lock_id", "7"}, {"spk_lock_name", "Ann"}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    // The measured size includes the outline and feeds both origins, so the bands below move with
    // the font.
    const cv::Size size = element.get_text_size("[7]Ann");
    const cv::Point lock = SpeakerIdElement::lock_text_origin(size);
    const cv::Point hint = SpeakerIdElement::hint_origin(size);

    // Heading alone in its band above the lock text.
    const cv::Rect heading_band(0, 0, 640, lock.y - size.height - 1);
    // The bands do not overlap: for a 150 x 10 text they cover rows 0 to 25, 26 to 39 and 42 to
    // 57. They start at x 0, so the x from ink_box() is also the frame's x, while its y counts
    // from the top of the band. Cutting the temporary grey_frame() works because a Mat view shares
    // ownership of the pixels.
    const cv::Rect heading = ink_box(frame(heading_band), grey_frame()(heading_band));
    EXPECT_NEAR(heading.x, 490, 3);
    // The lock text ends 7 pixels from the right edge.
    const cv::Rect lock_band(0, lock.y - size.height - 1, 640, size.height + 4);
    const cv::Rect lock_ink = ink_box(frame(lock_band), grey_frame()(lock_band));
    EXPECT_NEAR(lock_ink.br().x, 640 - 7, 3);
    EXPECT_NEAR(lock_ink.x, lock.x, 3);
    // The single-pass gray hint starts at x 389 on its own baseline.
    const cv::Rect hint_band(0, hint.y - 12, 640, 16);
    const cv::Rect hint_ink = ink_box(frame(hint_band), grey_frame()(hint_band));
    EXPECT_NEAR(hint_ink.x, 389, 3);
    EXPECT_EQ(count_colour(frame, hint_band, {56, 159, 249}, 30), 0) << "the hint is gray only";

    element.update(
        {{"speaker_identification", false}, {"speaker_locked", false}, {"spk_lock_id", ""}, {"spk_lock_name", ""}});
    cv::Mat off = grey_frame();
    element.update_display(off);
    EXPECT_TRUE(unchanged(off, grey_frame()));
}

TEST(SpeakerIdElement, BothFlagsDrawBothHeadingsOnOneBaseline) {
    SpeakerIdElement element;
    element.update(
        {{"speaker_identification", true}, {"speaker_locked", true}, {"spk_lock_id", "1"}, {"spk_lock_name", "B"}});
    cv::Mat frame = grey_frame();
    element.update_display(frame);
    // Rows 0 to 25 hold the headings and leave out the lock text beneath them.
    const cv::Rect band(0, 0, 640, 26);
    const cv::Rect ink = ink_box(frame(band), grey_frame()(band));
    EXPECT_NEAR(ink.x, 440, 3) << "SPEAKER IDENTIFICATION starts the band";
    int baseline = 0;
    const cv::Size locked = cv::getTextSize("SPEAKER LOCKED", cv::FONT_HERSHEY_SIMPLEX, 0.5, 3, &baseline);
    const cv::Size ident = cv::getTextSize("SPEAKER IDENTIFICATION", cv::FONT_HERSHEY_SIMPLEX, 0.5, 3, &baseline);
    // The headings start at x 440 and 490 and run into each other, so their inner edges cannot be
    // measured. The right edge of the ink belongs to whichever text reaches further.
    EXPECT_NEAR(ink.br().x, std::max(490 + locked.width, 440 + ident.width), 3);
}

}  // namespace
}  // namespace gestrel::test
