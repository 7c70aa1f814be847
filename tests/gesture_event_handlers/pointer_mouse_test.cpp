// The mouse handlers: smoothed absolute moves, relative moves, buttons, scroll and zoom, and the
// relative path of the AOI mouse in the game modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "gesture_event_handlers/aoi_mouse.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_mouse.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "pointer_test_support.hpp"

namespace gestrel::test {
namespace {

using namespace platform;

class MouseTest : public PointerTest {};

TEST_F(MouseTest, AbsoluteMovesAreSmoothedPerAxisAndTruncatedTowardZero) {
    // A monitor left of the primary one, so that a point just left of the primary's edge is on a monitor.
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024})});
    set("handlers/mouse/smoothing", 2);
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    EXPECT_EQ(mouse._smooth_mouse(0, 100), std::make_pair(0.0, 100.0));
    EXPECT_EQ(mouse._smooth_mouse(10, 100), std::make_pair(5.0, 100.0));

    set("handlers/mouse/smoothing", 1);
    DesktopMouse unsmoothed(tracker, *desktop);
    desktop->clear_calls();
    const std::vector<std::pair<double, double>> points = {{100.9, 200.1}, {-3.7, -0.2}, {1919.99, 5e12}};
    for (const auto& [x, y] : points) unsmoothed.move_cursor_pixel(x, y);
    // Far below every monitor: held at the primary's bottom row.
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{100, 200}, {-3, 0}, {1919, 1079}}));
    EXPECT_THROW(unsmoothed.move_cursor_pixel(std::nan(""), 0), ValueError);
}

TEST_F(MouseTest, DesktopMouseMapsMonitorFractionsAndKeepsThePointerOnTheMonitors) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024})});
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    mouse.move_cursor(0.5, 0.5);
    mouse.move_cursor(-0.25, 1.5);  // (-480, 1560): below the left monitor, nearest its bottom row
    tracker.change_monitor();
    mouse.move_cursor(0.5, 0.25);
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{960, 520}, {-480, 1023}, {-640, 256}}));
}

// Every move lands on a monitor, also where monitors of different sizes leave gaps in the box around them
// (a 1280x1024 monitor right of a 1920x1080 one) and when a relative move runs past an edge.
TEST_F(MouseTest, ThePointerIsKeptOnTheMonitors) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({1920, 0, 3200, 1024}, {1920, 0, 3200, 1024})});
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    struct Case {
        Point from;
        double dx, dy;
        Point lands;
        const char* where;
    };
    const Case cases[] = {
        {{960, 1070}, 0, 43, {960, 1079}, "past the bottom edge"},
        {{100, 10}, -300, -50, {0, 0}, "past the top left corner"},
        {{2500, 1000}, 0, 70, {2500, 1023}, "into the gap below the smaller monitor"},
        {{1900, 1060}, 400, 0, {2300, 1023}, "sideways into the gap, nearest the smaller monitor's bottom row"},
        {{3100, 500}, 500, 0, {3199, 500}, "past the right edge of the second monitor"},
        {{1910, 500}, 30, 0, {1940, 500}, "across the seam, from one monitor onto the other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        desktop->set_cursor(c.from);
        desktop->clear_calls();
        mouse.move_cursor_relative(c.dx, c.dy);
        EXPECT_EQ(cursor_sets(), (std::vector<Point>{c.lands}));
    }
}

TEST_F(MouseTest, EachHandlerHasItsOwnSmoothers) {
    set("handlers/mouse/smoothing", 2);
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    DesktopMouse desktop_mouse(tracker, *desktop);
    AOIMouse aoi_mouse(
        aoi, [] { return std::string("hand"); }, *desktop);
    desktop_mouse.move_cursor(0, 0);  // (0, 0)
    aoi_mouse.move_cursor(0.5, 0.5);  // (960, 540), not averaged with the other handler's point
    desktop_mouse.move_cursor(1, 1);  // mean of (0, 0) and (1920, 1080)
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{0, 0}, {960, 540}, {960, 540}}));
}

TEST_F(MouseTest, RelativeMoveStartsFromThePointerAsItIsNow) {
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    desktop->set_cursor({100, 100});
    mouse.move_cursor_relative(5, -7);
    desktop->set_cursor({300, 400});  // the physical mouse moved in between
    mouse.move_cursor_relative(-10.6, 2.9);
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{105, 93}, {289, 402}}));
    EXPECT_TRUE(inputs().empty());
}

TEST_F(MouseTest, ButtonsSendOnlyTheirFlagsWithoutMoving) {
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    struct Case {
        void (BaseMouse::*action)();
        std::vector<std::uint32_t> flags;
    };
    const std::vector<Case> cases = {
        {&BaseMouse::left_click, {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP}},
        {&BaseMouse::double_click,
         {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP}},
        {&BaseMouse::right_click, {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP}},
        {&BaseMouse::left_press, {MOUSEEVENTF_LEFTDOWN}},
        {&BaseMouse::left_release, {MOUSEEVENTF_LEFTUP}},
        {&BaseMouse::right_press, {MOUSEEVENTF_RIGHTDOWN}},
        {&BaseMouse::right_release, {MOUSEEVENTF_RIGHTUP}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        desktop->clear_calls();
        (mouse.*cases[i].action)();
        EXPECT_EQ(mouse_flags(), cases[i].flags) << "case " << i;
        EXPECT_EQ(desktop->calls_named("send_input").size(), cases[i].flags.size()) << "one record per call";
        for (const auto& in : inputs()) {
            EXPECT_EQ(in.mi.dx, 0);
            EXPECT_EQ(in.mi.dy, 0);
        }
        EXPECT_TRUE(cursor_sets().empty());
    }
}

// A button pressed and not released is let go when the mouse handler goes away; a released one is not
// sent again.
TEST_F(MouseTest, ButtonsStillHeldAreReleasedWhenTheHandlerGoesAway) {
    MonitorTracker tracker(*desktop);
    struct Case {
        std::vector<void (BaseMouse::*)()> actions;
        std::vector<std::uint32_t> at_end;
    };
    const std::vector<Case> cases = {
        {{&BaseMouse::left_press}, {MOUSEEVENTF_LEFTUP}},
        {{&BaseMouse::right_press}, {MOUSEEVENTF_RIGHTUP}},
        {{&BaseMouse::left_press, &BaseMouse::right_press}, {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_RIGHTUP}},
        {{&BaseMouse::left_press, &BaseMouse::left_release}, {}},
        {{&BaseMouse::right_press, &BaseMouse::right_release, &BaseMouse::left_click}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        {
            DesktopMouse mouse(tracker, *desktop);
            for (auto action : cases[i].actions) (mouse.*action)();
            desktop->clear_calls();
        }
        EXPECT_EQ(mouse_flags(), cases[i].at_end) << "case " << i;
    }
}

// A release lets go only of a button the handler holds down: a button that is not down gets no event,
// whatever came before (nothing, a click, a release already made, the other button's press).
TEST_F(MouseTest, AReleaseOfAButtonThatIsNotDownSendsNothing) {
    MonitorTracker tracker(*desktop);
    using Action = void (BaseMouse::*)();
    struct Case {
        const char* name;
        std::vector<Action> before;
        Action release;
    };
    const std::vector<Case> cases = {
        {"left, nothing before", {}, &BaseMouse::left_release},
        {"right, nothing before", {}, &BaseMouse::right_release},
        {"left after a click", {&BaseMouse::left_click}, &BaseMouse::left_release},
        {"left after a double click", {&BaseMouse::double_click}, &BaseMouse::left_release},
        {"right after a click", {&BaseMouse::right_click}, &BaseMouse::right_release},
        {"left a second time", {&BaseMouse::left_press, &BaseMouse::left_release}, &BaseMouse::left_release},
        {"left while only the right one is down", {&BaseMouse::right_press}, &BaseMouse::left_release},
        {"a press then a click leave the button up",
         {&BaseMouse::left_press, &BaseMouse::left_click},
         &BaseMouse::left_release},
    };
    for (const Case& c : cases) {
        DesktopMouse mouse(tracker, *desktop);
        for (Action a : c.before) (mouse.*a)();
        desktop->clear_calls();
        (mouse.*c.release)();
        EXPECT_TRUE(desktop->calls_named("send_input").empty()) << c.name;
        mouse.right_release();  // the case's own held button, so the next case starts with none
    }
}

TEST_F(MouseTest, ScrollTurnsTheWheelBySpeedTimesMultiplier) {
    struct Case {
        double multiplier;
        std::optional<double> speed;  // none: the default 5.0
        std::optional<int> data;      // none: nothing sent
    };
    const std::vector<Case> cases = {
        {5, std::nullopt, 3000}, {1, 1.0, 120},          {1, -0.5, -60},  {1, 0.004, 0},  // 0.48 truncated, still sent
        {1, 0.0, std::nullopt},  {0, 3.0, std::nullopt}, {-2, 1.0, -240}, {0.1, 1.0, 12},
    };
    MonitorTracker tracker(*desktop);
    for (const auto& c : cases) {
        set("handlers/scroll/speed", c.multiplier);
        DesktopMouse mouse(tracker, *desktop);
        desktop->clear_calls();
        if (c.speed) {
            mouse.scroll(*c.speed);
        } else {
            mouse.scroll();
        }
        const auto sent = inputs();
        if (!c.data) {
            EXPECT_TRUE(sent.empty()) << "multiplier " << c.multiplier;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, INPUT_MOUSE);
        EXPECT_EQ(sent[0].mi.dwFlags, MOUSEEVENTF_WHEEL);
        EXPECT_EQ(sent[0].mi.mouseData, *c.data) << "multiplier " << c.multiplier;
    }
}

TEST_F(MouseTest, ZoomHoldsCtrlAroundTheSmoothedWheelTurn) {
    set("handlers/zoom/smoothing", 3);
    set("handlers/zoom/speed", 2.0);
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    const std::uint16_t ctrl_scan = static_cast<std::uint16_t>(desktop->map_virtual_key(VK_CONTROL, MAPVK_VK_TO_VSC));
    // Products 2, 4, 6, 8 -> means 2, 3, 4, 6 notches.
    const std::vector<int> expected = {240, 360, 480, 720};
    for (int i = 0; i < 4; ++i) {
        desktop->clear_calls();
        mouse.zoom(i + 1.0);
        const auto sent = inputs();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].type, INPUT_KEYBOARD);
        EXPECT_EQ(sent[0].ki, (KeyboardInput{VK_CONTROL, ctrl_scan, 0, 0, 0}));
        EXPECT_EQ(sent[1].mi.dwFlags, MOUSEEVENTF_WHEEL);
        EXPECT_EQ(sent[1].mi.mouseData, expected[static_cast<std::size_t>(i)]);
        EXPECT_EQ(sent[2].ki, (KeyboardInput{VK_CONTROL, ctrl_scan, KEYEVENTF_KEYUP, 0, 0}));
    }
    desktop->clear_calls();
    mouse.zoom();  // default 5.0 x 2 = 10, averaged with 6 and 8
    EXPECT_EQ(inputs().at(1).mi.mouseData, 960);
}

TEST_F(MouseTest, ZoomReleasesCtrlWhenTheWheelFails) {
    MonitorTracker tracker(*desktop);
    DesktopMouse mouse(tracker, *desktop);
    // The wheel step throws: Ctrl still goes up, and the error reaches the caller.
    EXPECT_THROW(mouse.zoom(std::numeric_limits<double>::infinity()), ValueError);
    auto sent = inputs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ki.dwFlags, 0u);
    EXPECT_EQ(sent[1].ki.wVk, VK_CONTROL);
    EXPECT_EQ(sent[1].ki.dwFlags, KEYEVENTF_KEYUP);
    EXPECT_EQ(desktop->get_key_state(VK_CONTROL) & KEY_STATE_DOWN, 0);
    // The system refuses the wheel record: Ctrl still goes up.
    set("handlers/zoom/smoothing", 1);
    DesktopMouse fresh(tracker, *desktop);
    desktop->clear_calls();
    fresh.zoom(0.0);  // no wheel record for 0
    sent = inputs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].ki.dwFlags, KEYEVENTF_KEYUP);
    desktop->clear_calls();
    desktop->fail_next("send_input", ERROR_ACCESS_DENIED, 2);
    fresh.zoom(1.0);
    sent = inputs();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].ki.dwFlags, KEYEVENTF_KEYUP);
}

class AOIMouseTest : public PointerTest {
protected:
    std::string mode = "hand";
    std::function<std::string()> mode_source() {
        return [this] { return mode; };
    }
    std::vector<std::pair<int, int>> motions() const {
        std::vector<std::pair<int, int>> out;
        for (const auto& in : inputs()) {
            EXPECT_EQ(in.mi.dwFlags, MOUSEEVENTF_MOVE) << "relative motion only";
            out.emplace_back(in.mi.dx, in.mi.dy);
        }
        return out;
    }
};

TEST_F(AOIMouseTest, PathFollowsTheModeNameCaseSensitively) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"fps", true},
        {"hand_fps_mode", true},
        {"pseudovr_spiderman", true},
        {"my_pseudovr", true},
        {"FPS", false},
        {"PseudoVR", false},
        {"hand", false},
        {"", false},
    };
    for (const auto& [name, relative] : cases) EXPECT_EQ(AOIMouse::is_relative_mode(name), relative) << name;
}

TEST_F(AOIMouseTest, RelativePathSetsTheReferenceFirstThenSendsDifferences) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    mode = "fps";
    AOIMouse mouse(aoi, mode_source(), *desktop);
    // Camera (0.5, 0.5) -> (960, 540); (0.51, 0.49) -> (998.4, 518.4); (0.52, 0.49) -> (1036.8, 518.4).
    mouse.move_cursor(0.5, 0.5);
    EXPECT_TRUE(inputs().empty()) << "the first move only sets the reference point";
    mouse.move_cursor(0.51, 0.49);
    mouse.move_cursor(0.51, 0.49);
    mouse.move_cursor(0.52, 0.49);
    // Fractions dropped by one motion are not lost for the next: 38.4 + 38.4 gives 38 and 38.
    EXPECT_EQ(motions(), (std::vector<std::pair<int, int>>{{38, -21}, {0, 0}, {38, 0}}));
    EXPECT_TRUE(cursor_sets().empty()) << "the relative path never places the pointer";
}

TEST_F(AOIMouseTest, ModeSwitchesTakeEffectAtTheNextMove) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    AOIMouse mouse(aoi, mode_source(), *desktop);
    mouse.move_cursor(0.5, 0.5);  // absolute
    mode = "fps";
    mouse.move_cursor(0.5, 0.5);  // reference only
    mouse.move_cursor(0.51, 0.5);
    mode = "pseudovr_spiderman";
    mouse.move_cursor(0.6, 0.6);  // another game mode: reference again
    mouse.move_cursor(0.61, 0.6);
    mode = "hand";
    mouse.move_cursor(0.5, 0.5);  // absolute again
    mode = "fps";
    mouse.move_cursor(0.7, 0.7);  // back in a game mode: no jump by the old difference
    EXPECT_EQ(cursor_sets(), (std::vector<Point>{{960, 540}, {960, 540}}));
    EXPECT_EQ(motions(), (std::vector<std::pair<int, int>>{{38, 0}, {38, 0}}));
}

}  // namespace
}  // namespace gestrel::test
