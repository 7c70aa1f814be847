// Touch injection frames and the desktop touch handler.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_touch.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "gesture_event_handlers/touch.hpp"
#include "platform/system_messages.hpp"
#include "pointer_test_support.hpp"

namespace gestrel::test {
namespace {

using namespace platform;

// These values are compared whole with a contact's flags, so one extra or absent bit fails a test.
// kDown and kUpdate share the low bits 0x6 and differ in the high ones; kUp has none of the low
// bits.
constexpr std::uint32_t kDown = 0x10006;
constexpr std::uint32_t kUpdate = 0x20006;
constexpr std::uint32_t kUp = 0x40000;

// One contact of a frame as (id, flags, x, y).
struct Contact {
    std::uint32_t id;
    std::uint32_t flags;
    int x, y;
    // Lets whole lists of frames be compared in one expectation, where order and number of
    // contacts count as well.
    friend bool operator==(const Contact&, const Contact&) = default;
};
using Frame = std::vector<Contact>;

// Used by the test framework to print frames that differ. Hex is sticky on a stream, so std::dec
// must follow or the coordinates would be printed in hex too.
std::ostream& operator<<(std::ostream& os, const Contact& c) {
    return os << "{" << c.id << ", 0x" << std::hex << c.flags << std::dec << ", " << c.x << ", " << c.y << "}";
}

// The touch frames the desktop received, as contacts.
std::vector<Frame> contacts_of(const RecordingDesktop& desktop) {
    // A frame holds only the contacts passed to the injection, so its size shows which of the
    // three fingers took part.
    std::vector<Frame> out;
    for (const auto& f : desktop.touch_frames()) {
        Frame frame;
        for (const auto& c : f)
            frame.push_back({c.pointerInfo.pointerId, c.pointerInfo.pointerFlags, c.pointerInfo.ptPixelLocation.x,
                             c.pointerInfo.ptPixelLocation.y});
        out.push_back(frame);
    }
    return out;
}

class TouchTest : public PointerTest {
protected:
    std::vector<Frame> frames() const { return contacts_of(*desktop); }
    // The cursor moves that follow a release, as normalised coordinates. The flags are checked on
    // each, since the numbers mean something else for a relative move or one limited to the
    // primary monitor.
    std::vector<std::pair<int, int>> jiggles() const {
        std::vector<std::pair<int, int>> out;
        for (const auto& in : inputs()) {
            EXPECT_EQ(in.mi.dwFlags, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
            out.emplace_back(in.mi.dx, in.mi.dy);
        }
        return out;
    }
};

TEST_F(TouchTest, ConstructionPreparesThreeContactsAndInjectsNothing) {
    // Two radii show that the contact area is computed from the argument: radius 5 around (950,
    // 540) gives {945, 535, 955, 545}.
    for (int radius : {5, 10}) {
        // Lives for one round of the loop, so the capture is over before the next round or the
        // refused case below starts its own.
        ConsoleCapture console;
        desktop->clear_calls();
        Touch touch(radius, *desktop);
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"Initialized Touch Injection"}));
        const auto init = desktop->calls_named("initialize_touch_injection");
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].args["max_count"], 3);
        EXPECT_EQ(init[0].args["feedback_mode"], 1);
        EXPECT_TRUE(frames().empty());
        for (std::uint32_t k = 0; k < 3; ++k) {
            const PointerTouchInfo& c = touch.contacts()[k];
            EXPECT_EQ(c.pointerInfo.pointerType, PT_TOUCH);
            EXPECT_EQ(c.pointerInfo.pointerId, k);
            EXPECT_EQ(c.pointerInfo.pointerFlags, 0u);
            EXPECT_EQ(c.pointerInfo.ptPixelLocation, (Point{950, 540}));
            EXPECT_EQ(c.rcContact, (Rect{950 - radius, 540 - radius, 950 + radius, 540 + radius}));
            EXPECT_EQ(c.touchMask, 7u);
            EXPECT_EQ(c.orientation, 90u);
            EXPECT_EQ(c.pressure, 1024u) << "held at the largest pressure the injection accepts";
        }
    }
    // A refused initialisation does not throw. The object is still made, and the success line is
    // left out.
    desktop->fail_next("initialize_touch_injection", ERROR_ACCESS_DENIED);
    ConsoleCapture console;
    Touch refused(5, *desktop);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(TouchTest, FrameSequences) {
    const Point p{100, 200}, q{300, 200}, s{500, 250}, r{110, 200};
    struct Step {
        std::vector<Point> points;
        // With one point, false puts the finger down and true drags it. With several points, the
        // first frame is a down frame whichever value is given, because the change to
        // multi-contact decides it.
        bool press;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {"single down then drag", {{{p}, false}, {{r}, true}}, {{{0, kDown, 100, 200}}, {{0, kUpdate, 110, 200}}}},
        {"multi starting from single: up frame of contact 0 where it was, then both down, then updates",
         {{{p}, false}, {{r, q}, true}, {{r, q}, true}},
         {{{0, kDown, 100, 200}},
          {{0, kUp, 100, 200}},
          {{0, kDown, 110, 200}, {1, kDown, 300, 200}},
          {{0, kUpdate, 110, 200}, {1, kUpdate, 300, 200}}}},
        {"three fingers: no up frame first, as no contact is down",
         {{{p, q, s}, true}, {{p, q, s}, true}},
         {{{0, kDown, 100, 200}, {1, kDown, 300, 200}, {2, kDown, 500, 250}},
          {{0, kUpdate, 100, 200}, {1, kUpdate, 300, 200}, {2, kUpdate, 500, 250}}}},
        {"two points without press", {{{p, q}, false}}, {{{0, kDown, 100, 200}, {1, kDown, 300, 200}}}},
        {"one point after multi drags contact 0 alone",
         {{{p, q}, true}, {{p, q}, true}, {{r}, true}},
         {{{0, kDown, 100, 200}, {1, kDown, 300, 200}},
          {{0, kUpdate, 100, 200}, {1, kUpdate, 300, 200}},
          {{0, kUpdate, 110, 200}}}},
    };
    for (const auto& c : cases) {
        // A new object for each case, as contact flags and the multi-contact state carry over
        // between updates. The calls are cleared afterwards to drop those made by construction.
        Touch touch(5, *desktop);
        desktop->clear_calls();
        for (const auto& step : c.steps) touch.update(step.points, step.press);
        EXPECT_EQ(frames(), c.frames) << c.name;
        // Cursor moves belong to releases and taps; plain updates must leave the mouse alone.
        EXPECT_TRUE(inputs().empty()) << c.name << ": no cursor move";
    }
}

TEST_F(TouchTest, ContactPlacementWritesPointAndArea) {
    Touch touch(5, *desktop);
    touch.update({{100, 200}}, false);
    const auto sent = desktop->touch_frames().at(0).at(0);
    // The area is the point plus and minus the radius: 100 - 5 = 95 up to 100 + 5 = 105, and
    // likewise for y.
    EXPECT_EQ(sent.rcContact, (Rect{95, 195, 105, 205}));
    EXPECT_EQ(sent.touchMask, 7u);
    EXPECT_EQ(sent.orientation, 90u);
    EXPECT_EQ(sent.pressure, 1024u);
}

TEST_F(TouchTest, TouchUpInBothStates) {
    Touch touch(5, *desktop);
    touch.update({{100, 200}}, false);
    desktop->clear_calls();
    // The argument is where the cursor is sent. The finger itself is lifted where it was last
    // placed, (100, 200).
    EXPECT_TRUE(touch.touchup(Point{960, 540}));
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kUp, 100, 200}}}));
    // On one 1920 x 1080 monitor, 960 x 65536 / 1920 + 1 = 32769, and 540 of 1080 gives the same.
    EXPECT_EQ(jiggles(), (std::vector<std::pair<int, int>>{{32769, 32769}}));
    const auto sleeps = desktop->calls_named("sleep_for");
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(sleeps[0].args["seconds"].get<double>(), 0.1);
    // The flag is set on all three contacts, although only contact 0 was down and part of the
    // frame.
    for (const auto& c : touch.contacts()) EXPECT_EQ(c.pointerInfo.pointerFlags, kUp);

    touch.update({{100, 200}, {300, 200}}, true);
    desktop->clear_calls();
    touch.touchup(Point{500, 400});
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kUp, 100, 200}, {1, kUp, 300, 200}}})) << "contact 2 was never down";
    EXPECT_TRUE(touch.multitouch_activated()) << "a release keeps the multi-contact state";
    desktop->clear_calls();
    // As the multi-contact state is kept, the next two-point update continues with update frames
    // and no new down frame.
    touch.update({{120, 200}, {320, 200}}, true);
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kUpdate, 120, 200}, {1, kUpdate, 320, 200}}}));
}

TEST_F(TouchTest, FailedUpdateFramesAreReportedAndReleasedWhenAsked) {
    const std::string text = "Failed with Error: " + system_message_text(ERROR_ACCESS_DENIED);
    struct Case {
        bool touchup_on_fail;
        int refusals;
        std::vector<std::string> lines;
        // Counts the injection attempts, refused ones included: the update alone, or the update
        // and the release after it.
        std::size_t frames;
        std::size_t jiggles;
    };
    // A failed update is always reported; with touchup_on_fail the release follows (itself failing
    // too here, as the system keeps refusing), with its cursor move to the first point.
    const std::vector<Case> cases = {{false, 1, {text}, 1, 0}, {true, 2, {text, text}, 2, 1}};
    for (const auto& c : cases) {
        set("general/touchup_on_fail", c.touchup_on_fail);
        Touch touch(5, *desktop);
        desktop->clear_calls();
        // Two refusals in the second case make the release fail as well, which explains its second
        // line of text.
        desktop->fail_next("inject_touch_input", ERROR_ACCESS_DENIED, c.refusals);
        ConsoleCapture console;
        // The result tells of the update itself, so it is false whether or not a release was
        // tried.
        EXPECT_FALSE(touch.update({{640, 360}}, false));
        EXPECT_EQ(console.lines(), c.lines) << "touchup_on_fail " << c.touchup_on_fail;
        EXPECT_EQ(frames().size(), c.frames);
        const auto moves = jiggles();
        EXPECT_EQ(moves.size(), c.jiggles);
        // The case without a release has no move, so the first element may be read only behind
        // this check.
        if (!moves.empty()) {
            // Integer division cuts 640 x 65536 / 1920 to 21845, and adding 1 gives 21846. The
            // same holds for 360 of 1080.
            EXPECT_EQ(moves[0], std::make_pair(640 * 65536 / 1920 + 1, 360 * 65536 / 1080 + 1));
        }
    }
}

TEST_F(TouchTest, AFailureTheDesktopHasAlreadyExplainedAddsNoLine) {
    // A missing touch device is said once by the desktop; every refused frame after it stays quiet.
    Touch touch(5, *desktop);
    desktop->clear_calls();
    // Marks the last error as already reported to the user, which is what keeps the failure lines
    // away.
    desktop->set_last_error_said(true);
    // Six refusals would cover an update and a release in each round. With touchup_on_fail off no
    // release is tried, so three are used.
    desktop->fail_next("inject_touch_input", ERROR_NOT_SUPPORTED, 6);
    ConsoleCapture console;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(touch.update({{640, 360}}, false));
    EXPECT_TRUE(console.lines().empty()) << console.lines().front();
    EXPECT_EQ(frames().size(), 3u) << "each frame was still offered";
}

TEST_F(TouchTest, MoreThanThreePointsAreRefusedWithoutAFrame) {
    Touch touch(5, *desktop);
    desktop->clear_calls();
    // The refusal comes after the first three points were placed, so the contacts have changed
    // even though no frame was sent.
    EXPECT_THROW(touch.update({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, true), ValueError);
    EXPECT_TRUE(frames().empty()) << "no contact was down, so none was lifted";
    // Contact 2 has left its starting point (950, 540) for the third point given.
    EXPECT_EQ(touch.contacts()[2].pointerInfo.ptPixelLocation, (Point{3, 3}));
}

TEST_F(TouchTest, SingleTapIsDownAndUpThenTheCursorMove) {
    Touch touch(5, *desktop);
    touch.update({{10, 10}, {20, 20}}, true);  // multi state is neither read nor changed
    desktop->clear_calls();
    EXPECT_TRUE(touch.singletap({700, 300}));
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kDown, 700, 300}}, {{0, kUp, 700, 300}}}));
    EXPECT_EQ(jiggles().size(), 1u);
    EXPECT_TRUE(touch.multitouch_activated());
    // A tap uses contact 0 alone, so the second finger of the earlier update keeps its position.
    EXPECT_EQ(touch.contacts()[1].pointerInfo.ptPixelLocation, (Point{20, 20}));

    desktop->clear_calls();
    // One refusal for the down frame and one for the up frame. The up frame is tried even when the
    // down frame was refused.
    desktop->fail_next("inject_touch_input", ERROR_INVALID_PARAMETER, 2);
    ConsoleCapture console;
    EXPECT_FALSE(touch.singletap({700, 300}));
    const std::string text = system_message_text(ERROR_INVALID_PARAMETER);
    // The two messages differ by the leading space: the first is from the down frame, the second
    // from the up frame.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{" Failed with Error: " + text, "Failed with Error: " + text}));
    EXPECT_EQ(frames().size(), 2u);
    // The cursor is moved even though both frames were refused.
    EXPECT_EQ(jiggles().size(), 1u);
}

TEST_F(TouchTest, CursorMoveIsNormalisedOnTheVirtualDesktop) {
    struct Case {
        std::vector<MonitorInfo> monitors;
        Point point;
        std::pair<int, int> expected;
    };
    // Each coordinate is (value - start of the virtual desktop) x 65536 / its size + 1, in whole
    // numbers. For x = -1000 with a start of -1280 and a width of 3200 this is 280 x 65536 / 3200
    // + 1 = 5735. The full monitor area counts and not the work area, so the height is 1080 where
    // the work area ends at 1040.
    const std::vector<Case> cases = {
        {{monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)}, {960, 540}, {32769, 32769}},
        {{monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true)}, {0, 0}, {1, 1}},
        // A monitor left of the primary: the virtual desktop starts at x = -1280 and is 3200 wide.
        {{monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true), monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024})},
         {0, 540},
         {1280 * 65536 / 3200 + 1, 540 * 65536 / 1080 + 1}},
        {{monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true), monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024})},
         {-1000, 100},
         {280 * 65536 / 3200 + 1, 100 * 65536 / 1080 + 1}},
    };
    for (const auto& c : cases) {
        // The layout is set before the object is made, so both see the same virtual desktop.
        desktop->set_monitors(c.monitors);
        Touch touch(5, *desktop);
        desktop->clear_calls();
        touch.mousejiggle(c.point);
        EXPECT_EQ(jiggles(), (std::vector<std::pair<int, int>>{c.expected}));
        // The recording desktop follows absolute moves: the cursor lands where it was sent.
        EXPECT_NEAR(desktop->get_cursor_pos().x, c.point.x, 1);
        // Normalising and converting back both round, so one pixel of difference is allowed.
        EXPECT_NEAR(desktop->get_cursor_pos().y, c.point.y, 1);
    }
}

class DesktopTouchTest : public PointerTest {
protected:
    std::vector<Frame> frames() const { return contacts_of(*desktop); }
};

TEST_F(DesktopTouchTest, ConstructionDisarmsBothFailSafes) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    // The switches are process-wide and armed by the fixture. Checking them first proves that the
    // handler, and not an earlier test, disarmed them.
    ASSERT_TRUE(scan_code_fail_safe_armed());
    ASSERT_TRUE(virtual_key_fail_safe_armed());
    DesktopTouch handler(aoi, *desktop);
    EXPECT_FALSE(scan_code_fail_safe_armed());
    EXPECT_FALSE(virtual_key_fail_safe_armed());
    EXPECT_EQ(handler.touch().finger_radius(), 5);
}

TEST_F(DesktopTouchTest, NothingIsSentBeforeTheFirstMove) {
    MonitorTracker tracker(*desktop);
    // The tracker, the area and the handler are made in this order because each is passed to the
    // next; they are destroyed in reverse.
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopTouch handler(aoi, *desktop);
    desktop->clear_calls();
    handler.press();
    // An off-hand position does not stand in for the main finger's missing one, so this press is
    // dropped too.
    handler.press(std::make_pair(0.2, 0.2));
    handler.triple_swipe();
    EXPECT_TRUE(desktop->calls_named("inject_touch_input").empty());
}

TEST_F(DesktopTouchTest, MoveSmoothsAndTheHeldFingerFollowsAtTheNextPress) {
    set("handlers/touch/smoothing", 2);
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopTouch handler(aoi, *desktop);
    handler.move_cursor(0.5, 0.5);  // (960, 540)
    // The area is 0.5 high around the centre, so 0.6 maps to (0.6 - 0.5) / 0.5 + 0.5 = 0.7, and
    // 0.7 x 1080 = 756. Smoothing over two values gives (540 + 756) / 2 = 648.
    handler.move_cursor(0.5, 0.6);  // y 756 -> mean 648
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{960, 540}, {960, 648}}));
    EXPECT_TRUE(desktop->touch_frames().empty()) << "a move sends no touch frame";
    desktop->set_cursor({10, 20});  // the physical mouse moved: the tap lands there
    handler.tap();
    handler.press();
    // The tap takes the desktop cursor, while the press takes the smoothed hand position. The
    // finger is still down, so it is dragged there by an update frame.
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kDown, 10, 20}}, {{0, kUpdate, 960, 648}}}));
}

TEST_F(DesktopTouchTest, TapThenPinchWithTheOffHand) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopTouch handler(aoi, *desktop);
    handler.move_cursor(0.5, 0.5);
    desktop->clear_calls();
    handler.tap();
    // A step of 1/12 of the camera width covers 240 pixels, which is 1/8 of 1920, as the area
    // spans 2/3 of the camera width here.
    handler.press(std::make_pair(0.5 + 1.0 / 12, 0.5));  // off hand at (1200, 540)
    handler.press(std::make_pair(0.5 + 1.0 / 12, 0.5));
    // Without an off hand only contact 0 is dragged. The multi-contact state remains and no up
    // frame is sent.
    handler.press();
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kDown, 960, 540}},
                                            {{0, kUp, 960, 540}},
                                            {{0, kDown, 960, 540}, {1, kDown, 1200, 540}},
                                            {{0, kUpdate, 960, 540}, {1, kUpdate, 1200, 540}},
                                            {{0, kUpdate, 960, 540}}}));
    // Release after a multi-finger run lifts the two fingers down and moves the cursor to where it is.
    handler.press(std::make_pair(0.5, 0.25));
    desktop->clear_calls();
    desktop->set_cursor({960, 540});
    // The release takes its cursor move from the desktop cursor, set just above, so 960 gives
    // 32769 as the normalised x.
    handler.release();
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].size(), 2u);
    for (const auto& c : f[0]) EXPECT_EQ(c.flags, kUp);
    ASSERT_EQ(inputs().size(), 1u);
    EXPECT_EQ(inputs()[0].mi.dx, 32769);
    // A second release finds nothing down: no frame, no cursor move.
    desktop->clear_calls();
    // Whether anything is down is judged from the contacts, which the first release marked as up.
    handler.release();
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(inputs().empty());
}

TEST_F(DesktopTouchTest, TripleSwipeHoldsThreeFingersInARow) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopTouch handler(aoi, *desktop);
    handler.move_cursor(0.5, 0.5);  // (960, 540)
    desktop->clear_calls();
    handler.triple_swipe();
    handler.triple_swipe();
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u) << "no finger was down before, so none is lifted first";
    // Contacts 1 and 2 lie 50 pixels to the right and to the left of contact 0, at the same
    // height.
    EXPECT_EQ(f[0], (Frame{{0, kDown, 960, 540}, {1, kDown, 1010, 540}, {2, kDown, 910, 540}}));
    EXPECT_EQ(f[1], (Frame{{0, kUpdate, 960, 540}, {1, kUpdate, 1010, 540}, {2, kUpdate, 910, 540}}));
}

TEST_F(DesktopTouchTest, SingleTapAtTheCursor) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopTouch handler(aoi, *desktop);
    // No move_cursor comes first: unlike press, a single tap needs only the desktop cursor's
    // position.
    desktop->set_cursor({300, 400});
    desktop->clear_calls();
    handler.singletap();
    EXPECT_EQ(frames(), (std::vector<Frame>{{{0, kDown, 300, 400}}, {{0, kUp, 300, 400}}}));
    EXPECT_EQ(inputs().size(), 1u);
}

}  // namespace
}  // namespace gestrel::test
