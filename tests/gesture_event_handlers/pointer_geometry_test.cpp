// Smoothing, the monitor tracker and the area of interest.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "config/errors.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "gesture_event_handlers/smoother.hpp"
#include "pointer_test_support.hpp"

namespace gestrel::test {
namespace {

using platform::Rect;

// Until the window is full, the average is taken over the values received so far. With window 3,
// the inputs 1, 2, 3, 4 give 1, 3/2, 6/3 and then (2 + 3 + 4) / 3 = 3, the 1 having dropped out.
TEST(Smoother, MovingAverageFillsThenSlides) {
    struct Case {
        int window;
        std::vector<double> in;
        std::vector<double> out;
    };
    const std::vector<Case> cases = {
        {3, {1, 2, 3, 4}, {1, 1.5, 2, 3}},
        {1, {7, -2.5, 100}, {7, -2.5, 100}},
        {2, {0, 10, 10, 30}, {0, 5, 10, 20}},
        {4, {1, 2, 3, 4, 5, 6}, {1, 1.5, 2, 2.5, 3.5, 4.5}},
    };
    for (const auto& c : cases) {
        Smoother s(c.window);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            EXPECT_DOUBLE_EQ(s.smooth(c.in[i]), c.out[i]) << "window " << c.window << " step " << i;
        }
        // Old values are discarded, so the count stops at the window length: six inputs with
        // window 4 leave four.
        EXPECT_EQ(s.size(), std::min<std::size_t>(c.in.size(), static_cast<std::size_t>(c.window)));
    }
}

TEST(Smoother, RefusesWindowsBelowOneAndNonIntegers) {
    EXPECT_THROW(Smoother(0), ValueError);
    EXPECT_THROW(Smoother(-3), ValueError);
    EXPECT_EQ(Smoother::checked_window(Json(3), "k"), 3);
    // A whole number stored as a floating-point value is accepted; only a fractional part makes it
    // invalid.
    EXPECT_EQ(Smoother::checked_window(Json(2.0), "k"), 2);
    // Besides zero, negatives, fractions and other JSON types, large whole numbers are refused
    // too, 1001 among them. 1e12 wouldn't even fit a 32-bit int, so the range has to be checked
    // before any conversion.
    for (const Json& bad : {Json(0), Json(-1), Json(0.5), Json(2.5), Json("3"), Json(nullptr), Json(1e12), Json(1001),
                            Json(1000000000)}) {
        EXPECT_THROW(Smoother::checked_window(bad, "handlers/mouse/smoothing"), ValueError) << bad.dump();
    }
    // The message must name the setting that holds the bad value. A missing exception needs no
    // failure here, because the loop above already requires 0.5 to throw.
    try {
        Smoother::checked_window(Json(0.5), "handlers/mouse/smoothing");
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("handlers/mouse/smoothing"), std::string::npos) << e.what();
    }
}

class MonitorTrackerTest : public PointerTest {};

TEST_F(MonitorTrackerTest, CyclesThroughMonitorsInEnumerationOrder) {
    MonitorTracker one(*desktop);
    // With a single monitor the step wraps straight back to index 0.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(one.current_monitor(), 0);
        one.change_monitor();
    }
    // Index 1 lies to the left of the primary, so the expected order follows the list and not the
    // positions on the desktop.
    desktop->set_monitors({monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true),
                           monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}),
                           monitor({1920, -200, 3200, 824}, {1920, -200, 3200, 800})});
    MonitorTracker three(*desktop);
    std::vector<int> seen{three.current_monitor()};
    for (int i = 0; i < 4; ++i) {
        three.change_monitor();
        seen.push_back(three.current_monitor());
    }
    // Four steps from 0 pass the last index, 2, and wrap round to 0 and 1.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 0, 1}));
}

TEST_F(MonitorTrackerTest, ConvertsWorkAreaFractionsToDesktopPixels) {
    // Primary with a 40-pixel taskbar at its bottom, one monitor left of it, one above it.
    desktop->set_monitors({monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true),
                           monitor({-1280, 0, 0, 1024}, {-1280, 0, 0, 984}),
                           monitor({0, -1080, 1920, 0}, {60, -1080, 1920, 0})});
    MonitorTracker tracker(*desktop);
    struct Case {
        int monitor;
        double fx, fy;
        double x, y;
    };
    // A fraction is scaled by the work area's size and added to its left or top edge. On monitor 2
    // the area is 60 to 1920, so x 0.5 gives 60 + 0.5 x 1860 = 990, and y 0.5 gives -1080 + 540 =
    // -540.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 0},
        {0, 0.5, 0.5, 960, 520},
        {0, 1, 1, 1920, 1040},       // y 1: the taskbar's top edge
        {0, 1.5, -0.5, 2880, -520},  // not clamped
        {1, 0, 0, -1280, 0},
        {1, 0.25, 1, -960, 984},
        {1, 1, 0.5, 0, 492},
        {2, 0, 0, 60, -1080},
        {2, 0.5, 0.5, 990, -540},
    };
    for (const auto& c : cases) {
        while (tracker.current_monitor() != c.monitor) tracker.change_monitor();
        const auto [x, y] = tracker.convert_xy(c.fx, c.fy);
        EXPECT_DOUBLE_EQ(x, c.x) << "monitor " << c.monitor << " (" << c.fx << ", " << c.fy << ")";
        EXPECT_DOUBLE_EQ(y, c.y) << "monitor " << c.monitor << " (" << c.fx << ", " << c.fy << ")";
    }
    while (tracker.current_monitor() != 0) tracker.change_monitor();
    // Ratio and size come from the work area, so the height is 1040 and not the monitor's full
    // 1080.
    EXPECT_DOUBLE_EQ(tracker.get_screen_ratio(), 1920.0 / 1040.0);
    EXPECT_EQ(tracker.get_monitor_size(), std::make_pair(1920, 1040));
    tracker.change_monitor();
    EXPECT_DOUBLE_EQ(tracker.get_screen_ratio(), 1280.0 / 984.0);
}

TEST_F(MonitorTrackerTest, RefusesNoMonitorAndEmptyWorkAreas) {
    desktop->set_monitors({});
    EXPECT_THROW(MonitorTracker{*desktop}, RuntimeError);
    // Zero width, zero height, and a right edge left of the left edge, which gives a width of -50.
    const std::vector<Rect> empty_areas = {{0, 0, 0, 1080}, {0, 0, 1920, 0}, {100, 0, 50, 1080}};
    for (const Rect& work : empty_areas) {
        // The bad area belongs to the second monitor, although a tracker starts on the first.
        // Construction therefore has to check the whole list, and its message has to give the
        // index of the faulty entry.
        desktop->set_monitors(
            {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({1920, 0, 3840, 1080}, work)});
        try {
            MonitorTracker tracker(*desktop);
            ADD_FAILURE() << "an empty work area was accepted";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("monitor 1"), std::string::npos) << e.what();
        }
    }
}

class AreaOfInterestTest : public PointerTest {};

TEST_F(AreaOfInterestTest, ShowsTheBoxAtTheStartingLevelWithTheMonitorsProportions) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    // ASSERT ends the test here if no update came, since the next lines index into the list.
    ASSERT_EQ(view.updates.size(), 1u);
    EXPECT_EQ(view.updates[0].first, "area_of_interest_element");
    // 0.5 x (1920 / 1080) / (640 / 480)
    EXPECT_NEAR(view.updates[0].second["width_spacing"].get<double>(), 2.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(view.updates[0].second["height_spacing"].get<double>(), 0.5);
    EXPECT_NEAR(aoi.current_width_spacing(), 2.0 / 3.0, 1e-12);
}

TEST_F(AreaOfInterestTest, MapsTheBoxOntoTheWorkAreaAndClampsToTheBounds) {
    set("handlers/aoi/screen_x_bound", 0.95);
    set("handlers/aoi/screen_y_bound", 0.9);
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    struct Case {
        double cx, cy;
        double x, y;
    };
    // At level 0 the box is 2/3 wide and 1/2 high around (0.5, 0.5), so its left edge is at 1/6
    // and its top edge at 0.25.
    const double w = 2.0 / 3.0;
    // Each point becomes a fraction of the box, is clamped between 0 and the bound, and is then
    // placed on the work area. The last case gives y (0.625 - 0.25) / 0.5 = 0.75, which is 810 of
    // 1080 pixels.
    const std::vector<Case> cases = {
        {0.5, 0.5, 960, 540},
        {0.5 - w / 2, 0.25, 0, 0},            // the box's top-left corner
        {0.9, 0.9, 0.95 * 1920, 0.9 * 1080},  // 1.1 and 1.3 before clamping
        {0.0, 0.1, 0, 0},                     // left of and above the box
        {0.5 + w / 4, 0.625, 0.75 * 1920, 0.75 * 1080},
    };
    for (const auto& c : cases) {
        const auto [x, y] = aoi.convert_xy(c.cx, c.cy);
        EXPECT_NEAR(x, c.x, 1e-9) << "(" << c.cx << ", " << c.cy << ")";
        EXPECT_NEAR(y, c.y, 1e-9) << "(" << c.cx << ", " << c.cy << ")";
    }
}

TEST_F(AreaOfInterestTest, CentreMapsToTheCentreAtEveryLevelAndBoundOneReachesTheExclusiveEdge) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({-1280, -100, 0, 924}, {-1280, -100, 0, 884})});
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    for (int monitor_index = 0; monitor_index < 2; ++monitor_index) {
        for (int level = 0; level < 3; ++level) {
            // Setting the level again also resizes the box for the monitor selected in the outer
            // loop.
            aoi.update_spacing_level(level);
            const auto [x, y] = aoi.convert_xy(0.5, 0.5);
            const auto [cx, cy] = tracker.convert_xy(0.5, 0.5);
            EXPECT_DOUBLE_EQ(x, cx);
            EXPECT_DOUBLE_EQ(y, cy);
            // A point beyond the box reaches the work area's exclusive right and bottom edges.
            const auto [rx, by] = aoi.convert_xy(2.0, 2.0);
            // Fraction 1.0 is the edge itself, for example x 1920 on the first monitor, one past
            // its last pixel column, 1919.
            const auto [ex, ey] = tracker.convert_xy(1.0, 1.0);
            EXPECT_DOUBLE_EQ(rx, ex);
            EXPECT_DOUBLE_EQ(by, ey);
        }
        tracker.change_monitor();
    }
    // On the monitor left of the primary the points are negative.
    tracker.change_monitor();
    // The two steps in the loop led back to monitor 0, so the extra step selects monitor 1, whose
    // work area runs from x -1280 to 0.
    EXPECT_LT(aoi.convert_xy(0.1, 0.1).first, 0);
}

TEST_F(AreaOfInterestTest, InvalidLevelsAreRefusedWithTheirTextAndChangeNothing) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 1, *desktop);
    // Width and number of updates are kept from before the failed calls, to show afterwards that
    // neither the mapping nor the overlay has moved.
    const double w = aoi.current_width_spacing();
    const std::size_t shown = view.updates.size();
    for (int level : {3, -1, 10}) {
        try {
            aoi.update_spacing_level(level);
            ADD_FAILURE() << "level " << level << " accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Attempt to set AOI to an invalid spacing level: " +
                                                 std::to_string(level) + ". Available levels are 0 - 2");
        }
    }
    EXPECT_EQ(view.updates.size(), shown);
    EXPECT_DOUBLE_EQ(aoi.current_width_spacing(), w);
    // 0.3 is the height of level 1, the level given at construction.
    EXPECT_DOUBLE_EQ(aoi.current_height_spacing(), 0.3);
}

TEST_F(AreaOfInterestTest, ConstructionFailsOnAnInvalidStartingLevelOrAnEmptyTable) {
    MonitorTracker tracker(*desktop);
    try {
        AreaOfInterest aoi(view, tracker, 3, *desktop);
        ADD_FAILURE() << "starting level 3 accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Attempt to set AOI to an invalid spacing level: 3. Available levels are 0 - 2");
    }
    set("handlers/aoi/spacing_levels", Json::array());
    // The upper number in the message is the number of levels less one, so an empty table reads "0
    // - -1" and even level 0 is refused.
    try {
        AreaOfInterest aoi(view, tracker, 0, *desktop);
        ADD_FAILURE() << "empty table accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Attempt to set AOI to an invalid spacing level: 0. Available levels are 0 - -1");
    }
}

TEST_F(AreaOfInterestTest, HidingTheBoxKeepsTheMapping) {
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 2, *desktop);
    const auto before = aoi.convert_xy(0.3, 0.7);
    // No level means hide: the overlay element gets an empty object, while the box used for
    // mapping stays at level 2.
    aoi.update_spacing_level(std::nullopt);
    ASSERT_EQ(view.updates.size(), 2u);
    EXPECT_EQ(view.updates[1].first, "area_of_interest_element");
    EXPECT_TRUE(view.updates[1].second.is_object());
    EXPECT_TRUE(view.updates[1].second.empty());
    // Exact equality is right here, because the same input goes through the same unchanged
    // numbers.
    EXPECT_EQ(aoi.convert_xy(0.3, 0.7), before);
}

TEST_F(AreaOfInterestTest, BoxKeepsOldProportionsAfterAMonitorChangeUntilResized) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true), monitor({1920, 0, 2944, 768}, {1920, 0, 2944, 768})});
    MonitorTracker tracker(*desktop);
    AreaOfInterest aoi(view, tracker, 0, *desktop);
    // The box width is worked out when a level is set, not when the monitor changes, so it stays
    // at 2/3 for now. The mapping does ask the tracker for its current monitor: the centre lands
    // at 1920 + 0.5 x 1024.
    tracker.change_monitor();
    EXPECT_NEAR(aoi.current_width_spacing(), 2.0 / 3.0, 1e-12);
    // Points already land on the new monitor.
    EXPECT_DOUBLE_EQ(aoi.convert_xy(0.5, 0.5).first, 1920 + 512);
    aoi.update_spacing_level(0);
    // The second monitor has the same 4:3 proportions as the 640 x 480 frame, so the ratios cancel
    // out and the width equals the height, 0.5.
    EXPECT_NEAR(aoi.current_width_spacing(), 0.5 * (1024.0 / 768.0) / (640.0 / 480.0), 1e-12);
}

TEST_F(AreaOfInterestTest, GameWindowMapsOntoTheVirtualScreen) {
    desktop->set_monitors(
        {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true), monitor({1920, 0, 3200, 1080}, {1920, 0, 3200, 1080})});
    MonitorTracker tracker(*desktop);
    {
        AreaOfInterest aoi(view, tracker, 0, *desktop);  // window 160..480 x 120..360
        struct Case {
            double cx, cy, x, y;
        };
        // The point is scaled to the 640 x 480 frame, taken as a fraction of the window, clamped,
        // and spread over the 3200 x 1080 pixels of both monitors. For (0.375, 0.625) that is (240
        // - 160) / 320 = 0.25 and (300 - 120) / 240 = 0.75, giving 800 and 810.
        const std::vector<Case> cases = {
            {0.5, 0.5, 1600, 540},    {0.1, 0.1, 0, 0},    {0.25, 0.25, 0, 0},
            {0.75, 0.75, 3200, 1080}, {0.9, 0.2, 3200, 0}, {0.375, 0.625, 800, 810},
        };
        for (const auto& c : cases) {
            const auto [x, y] = aoi.convert_xy_fps(c.cx, c.cy);
            EXPECT_NEAR(x, c.x, 1e-9) << c.cx << ", " << c.cy;
            EXPECT_NEAR(y, c.y, 1e-9) << c.cx << ", " << c.cy;
        }
    }
    set("events/fps_mode_keys/aoi_coordinates/x", 30);
    set("events/fps_mode_keys/aoi_coordinates/y", 50.9);  // truncated to 50
    // A second object is built after the settings change, so that it starts with the new offsets.
    AreaOfInterest shifted(view, tracker, 0, *desktop);
    // window_x = 30 x 16 / 15 + 160 = 192, window_y = 50 x 6 / 5 + 120 = 180
    const auto [x0, y0] = shifted.convert_xy_fps(192.0 / 640, 180.0 / 480);
    EXPECT_NEAR(x0, 0, 1e-9);
    EXPECT_NEAR(y0, 0, 1e-9);
    // The window keeps its size of 320 x 240, so its centre is now (192 + 160, 180 + 120). This
    // point also proves the truncation: with 50.9 the top would be 181.08 and y about 535, while
    // the corner point above would still be clamped to 0.
    const auto [x1, y1] = shifted.convert_xy_fps(352.0 / 640, 300.0 / 480);
    EXPECT_NEAR(x1, 1600, 1e-9);
    EXPECT_NEAR(y1, 540, 1e-9);
}

}  // namespace
}  // namespace gestrel::test
